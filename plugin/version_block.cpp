#include <array>
#include <cstddef>

#include "fractal/kernel_table.h"
#include "framework/version_block.h"

namespace {

// Every key but the last, each value zero-terminated, then the last key's
// name: its value is the kernel list, made from the kernel table.
constexpr char kFixedKeys[] =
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
    "ProductVersion=1.0.0.0\0"
    "EscapeKernels=";
constexpr std::size_t kFixedLength = sizeof kFixedKeys - 1;  // without the literal's own terminator
constexpr auto kKernelList = fractal::EscapeKernelListText();

// The block: the fixed keys, the list and one terminator.
constexpr std::array<char, kFixedLength + kKernelList.size() + 1> MakeBlock() {
  std::array<char, kFixedLength + kKernelList.size() + 1> block{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < kFixedLength; ++i) block[n++] = kFixedKeys[i];
  for (char c : kKernelList) block[n++] = c;
  block[n] = '\0';
  return block;
}

}  // namespace

// Placed in its own allocated, read-only section; "used" keeps it although no
// code refers to it.
extern "C" __attribute__((section(".plugin_version"), used)) constexpr auto kPluginVersionBlock = MakeBlock();
