// Manual-reset events: once set, an event stays signalled until reset.
// CreateEventW returns a handle to close with CloseHandle, or null when the
// system cannot make one. All calls are thread-safe.
#pragma once

#include "platform/handle.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// Only manual-reset events exist here: bManualReset must be TRUE.
// lpEventAttributes and lpName must be null (unnamed, default security).
HANDLE CreateEventW(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, const WCHAR* lpName);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits until the event is signalled or the timeout in milliseconds passes.
// A timeout of 0 only polls the state.
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds);
