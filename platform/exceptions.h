// The two failures the framework raises. Plugin code never catches them; they
// travel to the host, which catches every framework failure through
// CException (or std::exception) in one place.
//
// The classes are matched across the module boundary by type name, so a host
// built from these headers catches what the module throws.
#pragma once

#include <stdexcept>
#include <string>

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
