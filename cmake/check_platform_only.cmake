# cmake -DSOURCE_DIR=DIR -P check_platform_only.cmake
# platform/ is the only folder that knows how locks, conditions and events
# are made: below host/, renderer/, plugin/, framework/ and fractal/ a
# header or source that names the standard library's (or POSIX's) lock,
# condition or semaphore types, or includes their headers, fails; it uses
# platform/critical_section.h, platform/condition_variable.h,
# platform/event.h or platform/spin_wait.h instead. Prints every such line
# and fails; prints nothing when none is found.
cmake_minimum_required(VERSION 3.25)
set(folders host renderer plugin framework fractal)
set(pattern "std::(recursive_|timed_|recursive_timed_|shared_|shared_timed_)?mutex|std::condition_variable"
            "|std::(lock_guard|unique_lock|scoped_lock|shared_lock)|std::(counting_|binary_)semaphore|std::latch"
            "|std::barrier|pthread_(mutex|cond|rwlock|spin|barrier)_"
            "|#[ \t]*include[ \t]*<(mutex|shared_mutex|condition_variable|semaphore|latch|barrier)>")
string(JOIN "" pattern ${pattern})

set(problems "")
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE files "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
    file(STRINGS "${file}" lines REGEX "${pattern}")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      string(APPEND problems "  ${shown}: ${line}\n")
    endforeach()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "Locks and conditions outside platform/ (use platform/critical_section.h, "
                      "platform/condition_variable.h, platform/event.h or platform/spin_wait.h):\n${problems}")
endif()
