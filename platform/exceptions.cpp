/*
 * Builds the framework's exceptions and throws them.
 */
#include "platform/exceptions.h"

CMemoryException::CMemoryException(const char* cause) noexcept : m_text{} {
  static constexpr char kPrefix[] = "out of memory: ";
  std::size_t n = 0;
  // Stopping at n + 1 keeps a place for the terminator: the 15-character prefix leaves 144 for the
  // cause.
  for (const char* p = kPrefix; *p != '\0' && n + 1 < kTextCapacity; ++p) m_text[n++] = *p;
  for (const char* p = cause; p != nullptr && *p != '\0' && n + 1 < kTextCapacity; ++p) m_text[n++] = *p;
  m_text[n] = '\0';
}

void ThrowInvalidArgException(const std::string& what) { throw CInvalidArgException("invalid argument: " + what); }

void ThrowMemoryException(const char* cause) { throw CMemoryException(cause); }
