// The two failures the framework raises. Plugin code never catches them; they
// travel to the host, which catches every framework failure through
// CException (or std::exception) in one place.
//
// The classes are matched across the module boundary by type name, so a host
// built from these headers catches what the module throws.
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

class CException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed index or argument check.
class CInvalidArgException : public CException {
 public:
  using CException::CException;
};

// Storage exhausted, or a system object (lock, event) that cannot be made.
class CMemoryException : public CException {
 public:
  using CException::CException;
};

[[noreturn]] void ThrowInvalidArgException(const std::string& what);
[[noreturn]] void ThrowMemoryException(const std::string& what);

namespace platform {

// Runs f, which obtains storage through the standard library, and returns
// its result. The library's allocation failures (std::bad_alloc, and
// std::length_error for a size beyond what a container can hold) leave as
// CMemoryException naming `what`, so no plugin operation ends in a raw
// standard exception. Every standard container of the plugin that can grow
// obtains its storage through here.
template <typename F>
decltype(auto) WithStorage(const char* what, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const std::bad_alloc&) {
    ThrowMemoryException(what);
  } catch (const std::length_error&) {
    ThrowMemoryException(what);
  }
}

}  // namespace platform
