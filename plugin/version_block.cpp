#include "framework/version_block.h"

// Placed in its own allocated, read-only section; "used" keeps it although no
// code refers to it.
extern "C" __attribute__((section(".plugin_version"), used)) const char kPluginVersionBlock[] =
    "FixedVersion=1.0.0.0\0"
    "FileType=dynamic library\0"
    "OperatingSystem=Linux x86-64\0"
    "CompanyName=Sprindaval developers\0"
    "FileDescription=Execution plugin for Vessad\0"
    "FileVersion=1.0.0.0\0"
    "InternalName=Plugin.dll\0"
    "LegalCopyright=Copyright (C) 2026 Sprindaval developers\0"
    "OriginalFilename=Plugin.dll\0"
    "ProductName=Sprindaval\0"
    "ProductVersion=1.0.0.0";
