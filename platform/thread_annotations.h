// Lock annotations for clang's -Wthread-safety analysis; empty elsewhere.
#pragma once

#if defined(__clang__)
#define SPR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SPR_THREAD_ANNOTATION(x)
#endif

#define SPR_CAPABILITY(x) SPR_THREAD_ANNOTATION(capability(x))
#define SPR_SCOPED_CAPABILITY SPR_THREAD_ANNOTATION(scoped_lockable)
#define SPR_GUARDED_BY(x) SPR_THREAD_ANNOTATION(guarded_by(x))
#define SPR_ACQUIRE(...) SPR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SPR_RELEASE(...) SPR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SPR_EXCLUDES(...) SPR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define SPR_REQUIRES(...) SPR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// For code the analysis cannot follow (a re-entrant lock entered again).
#define SPR_NO_THREAD_SAFETY_ANALYSIS SPR_THREAD_ANNOTATION(no_thread_safety_analysis)
