// The module's version block: key=value strings, each zero-terminated, in the
// read-only section named kVersionSectionName. Tools read it without loading
// the module (readelf -p .plugin_version Sprindaval.so).
#pragma once

inline constexpr const char* kVersionSectionName = ".plugin_version";

// Keys, in this order.
inline constexpr const char* kVersionKeys[] = {
    "FixedVersion", "FileType",    "OperatingSystem", "CompanyName",    "FileDescription",
    "FileVersion",  "InternalName", "LegalCopyright", "OriginalFilename", "ProductName",
    "ProductVersion"};
