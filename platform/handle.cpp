/*
 * Destroys kernel objects through their virtual destructor, whatever the derived class.
 */
#include "platform/handle.h"

BOOL CloseHandle(HANDLE handle) {
  if (handle == nullptr) return FALSE;
  delete handle;
  return TRUE;
}
