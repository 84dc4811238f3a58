// The two failures the framework raises. Plugin code never catches them; they
// travel to the host, which catches every framework failure through
// CException (or std::exception) in one place.
//
// The classes are matched across the module boundary by type name, so a host
// built from these headers catches what the module throws.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

class CException : public std::exception {
 public:
  const char* what() const noexcept override = 0;
};

// A failed index or argument check. Its text is built on the heap like any
// other; a check that fails does not mean storage is short.
class CInvalidArgException : public CException {
 public:
  explicit CInvalidArgException(const std::string& what) : m_text(what) {}
  const char* what() const noexcept override { return m_text.what(); }

 private:
  std::runtime_error m_text;  // a copy that cannot throw
};

// Storage exhausted, or a system object (lock, event) that cannot be made.
// Raised where storage may be gone altogether, so it never asks for any: the
// text "out of memory: " and the cause is held inside the object itself,
// cut to kTextCapacity - 1 characters. (The exception object is allocated by
// the runtime, which falls back on its own reserve when the heap is empty.)
class CMemoryException : public CException {
 public:
  static constexpr std::size_t kTextCapacity = 160;
  explicit CMemoryException(const char* cause) noexcept;
  const char* what() const noexcept override { return m_text; }

 private:
  char m_text[kTextCapacity];
};

[[noreturn]] void ThrowInvalidArgException(const std::string& what);
// `cause` is copied into the exception; nothing is allocated.
[[noreturn]] void ThrowMemoryException(const char* cause);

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
