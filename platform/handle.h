// System handles. A HANDLE designates a kernel object (an event, a thread
// record of the host, ...); CloseHandle releases the caller's reference and
// destroys the object. Closing a null handle fails and does nothing.
// Closing a handle never waits for anything the object stands for.
#pragma once

#include "platform/types.h"

class CKernelObject {
 public:
  CKernelObject() = default;
  CKernelObject(const CKernelObject&) = delete;
  CKernelObject& operator=(const CKernelObject&) = delete;
  virtual ~CKernelObject() = default;
};

using HANDLE = CKernelObject*;

BOOL CloseHandle(HANDLE handle);
