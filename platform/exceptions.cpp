#include "platform/exceptions.h"

void ThrowInvalidArgException(const std::string& what) { throw CInvalidArgException("invalid argument: " + what); }

void ThrowMemoryException(const std::string& what) { throw CMemoryException("out of memory: " + what); }
