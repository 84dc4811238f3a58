// Mixin bases of the plugin object. Nothing uses them beyond construction and
// destruction; they keep the object's shape that the host expects.
#pragma once

#include "platform/array.h"
#include "platform/wide_string.h"

class CStringConvert {
 public:
  virtual ~CStringConvert() = default;
};

class CStringSplit {
 public:
  virtual ~CStringSplit() = default;

 protected:
  CArray<CStringW> m_arrItems;
};
