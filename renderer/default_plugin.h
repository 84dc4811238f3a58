// The concrete plugin the module's factory creates.
#pragma once

#include "framework/plugin.h"
#include "framework/string_mixins.h"

class CDefaultPlugin : public CPlugin, public CStringSplit {
 public:
  CDefaultPlugin();
  ~CDefaultPlugin() override;
};
