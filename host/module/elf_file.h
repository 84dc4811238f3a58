// Reads what the host needs from a 64-bit little-endian ELF file without
// loading it: the bytes of a named section and the names of the dynamic
// symbols the file defines (its exports). Every offset and size is checked
// against the file's length before it is used.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace host {

struct ElfReadResult {
  bool ok = false;
  std::string error;  // when !ok: names the file and what is wrong
};

struct ElfExport {
  std::string name;
  bool isFunction = false;
};

class ElfFile {
 public:
  // Reads the whole file; ok() tells whether it is a usable ELF64 LE file.
  static ElfFile Open(const std::string& path);

  bool ok() const { return m_error.empty(); }
  const std::string& error() const { return m_error; }

  // The bytes of the first section with this name, or nothing.
  std::optional<std::string> Section(const std::string& name) const;
  // Defined symbols of .dynsym with global or weak binding.
  std::vector<ElfExport> DefinedDynamicSymbols() const;

 private:
  std::string m_path;
  std::string m_bytes;
  std::string m_error;
};

// Splits a block of zero-terminated key=value strings.
std::vector<std::pair<std::string, std::string>> ParseKeyValueBlock(const std::string& block);

}  // namespace host
