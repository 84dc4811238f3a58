// Reads what the host needs from a 64-bit little-endian ELF file without
// loading it: the bytes of a named section and the names of the dynamic
// symbols the file defines (its exports). Every offset and size is checked
// against the file's length before it is used. Open reads the headers
// only; Section and DefinedDynamicSymbols read their bytes from the file
// again, so the file must stay in place meanwhile (an error reads as absent).
#pragma once

#include <elf.h>

#include <cstdint>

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
  // Reads the headers; ok() tells whether it is a usable ELF64 LE file.
  static ElfFile Open(const std::string& path);

  bool ok() const { return m_error.empty(); }
  const std::string& error() const { return m_error; }

  // The bytes of the first section with this name, or nothing.
  std::optional<std::string> Section(const std::string& name) const;
  // Defined symbols of .dynsym with global or weak binding.
  std::vector<ElfExport> DefinedDynamicSymbols() const;

 private:
  std::optional<std::string> ReadSection(const Elf64_Shdr& sh) const;

  std::string m_path;
  std::uint64_t m_size = 0;           // the file's length at Open
  std::vector<Elf64_Shdr> m_headers;  // the section table
  std::string m_names;                // the section names' string table
  std::string m_error;
};

// Splits a block of zero-terminated key=value strings.
std::vector<std::pair<std::string, std::string>> ParseKeyValueBlock(const std::string& block);

}  // namespace host
