#include "renderer/default_plugin.h"

CDefaultPlugin::CDefaultPlugin() = default;

CDefaultPlugin::~CDefaultPlugin() = default;
