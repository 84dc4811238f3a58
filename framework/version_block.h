// The module's version block: key=value strings, each zero-terminated, in the
// read-only section named kVersionSectionName. Tools read it without loading
// the module (readelf -p .plugin_version Sprindaval.so).
#pragma once

inline constexpr const char* kVersionSectionName = ".plugin_version";

// The last key lists the escape kernels compiled into the module, in the
// order the module tries them, each with the CPU features it needs:
//   EscapeKernels=avx512:avx2 avx512f avx512dq avx512bw avx512vl;avx2:avx2;...;scalar:
// Kernels are separated by kKernelSeparator, a kernel's name from its
// features by kKernelFeaturesSeparator, features from each other by
// kFeatureSeparator; a kernel that needs nothing has an empty list. Names
// are lower-case letters, digits and '-'; the feature names are those of
// platform/cpu_features.h. The module runs the first kernel whose features
// the CPU and OS offer, else the last one (platform::FirstRunnable), so a
// host that reads this list knows the module's choice without loading code.
inline constexpr const char* kEscapeKernelsKey = "EscapeKernels";
inline constexpr char kKernelSeparator = ';';
inline constexpr char kKernelFeaturesSeparator = ':';
inline constexpr char kFeatureSeparator = ' ';

// Keys, in this order.
inline constexpr const char* kVersionKeys[] = {
    "FixedVersion", "FileType",    "OperatingSystem", "CompanyName",    "FileDescription",
    "FileVersion",  "InternalName", "LegalCopyright", "OriginalFilename", "ProductName",
    "ProductVersion", kEscapeKernelsKey};
