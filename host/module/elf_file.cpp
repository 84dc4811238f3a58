#include "host/module/elf_file.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace host {
namespace {

template <typename T>
bool ReadAt(const std::string& bytes, std::uint64_t offset, T* out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

bool RangeOk(const std::string& bytes, std::uint64_t offset, std::uint64_t size) {
  return offset <= bytes.size() && size <= bytes.size() - offset;
}

std::string CString(const std::string& bytes, std::uint64_t tableOffset, std::uint64_t tableSize, std::uint64_t index) {
  if (index >= tableSize || !RangeOk(bytes, tableOffset, tableSize)) return {};
  const char* begin = bytes.data() + tableOffset + index;
  const std::size_t max = static_cast<std::size_t>(tableSize - index);
  return std::string(begin, strnlen(begin, max));
}

struct Sections {
  std::vector<Elf64_Shdr> headers;
  Elf64_Shdr names{};
};

bool LoadSections(const std::string& bytes, Sections* out) {
  Elf64_Ehdr eh{};
  if (!ReadAt(bytes, 0, &eh)) return false;
  if (eh.e_shentsize != sizeof(Elf64_Shdr)) return false;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh{};
    if (!ReadAt(bytes, eh.e_shoff + static_cast<std::uint64_t>(i) * sizeof(Elf64_Shdr), &sh)) return false;
    out->headers.push_back(sh);
  }
  if (eh.e_shstrndx >= out->headers.size()) return false;
  out->names = out->headers[eh.e_shstrndx];
  return true;
}

}  // namespace

ElfFile ElfFile::Open(const std::string& path) {
  ElfFile file;
  file.m_path = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    file.m_error = path + ": cannot open: " + std::strerror(errno);
    return file;
  }
  // In blocks: a character at a time costs milliseconds on a module with
  // its debug information, and every render reads its module's version block.
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0) file.m_bytes.append(block, static_cast<std::size_t>(in.gcount()));
  const std::string& b = file.m_bytes;
  if (b.size() < EI_NIDENT || std::memcmp(b.data(), ELFMAG, SELFMAG) != 0) {
    file.m_error = path + ": not an ELF file";
  } else if (static_cast<unsigned char>(b[EI_CLASS]) != ELFCLASS64 || static_cast<unsigned char>(b[EI_DATA]) != ELFDATA2LSB) {
    file.m_error = path + ": not a 64-bit little-endian ELF file";
  } else {
    Sections s;
    if (!LoadSections(b, &s)) file.m_error = path + ": damaged section table";
  }
  return file;
}

std::optional<std::string> ElfFile::Section(const std::string& name) const {
  Sections s;
  if (!ok() || !LoadSections(m_bytes, &s)) return std::nullopt;
  for (const Elf64_Shdr& sh : s.headers) {
    if (CString(m_bytes, s.names.sh_offset, s.names.sh_size, sh.sh_name) != name) continue;
    if (sh.sh_type == SHT_NOBITS || !RangeOk(m_bytes, sh.sh_offset, sh.sh_size)) return std::nullopt;
    return m_bytes.substr(sh.sh_offset, sh.sh_size);
  }
  return std::nullopt;
}

std::vector<ElfExport> ElfFile::DefinedDynamicSymbols() const {
  std::vector<ElfExport> result;
  Sections s;
  if (!ok() || !LoadSections(m_bytes, &s)) return result;
  for (const Elf64_Shdr& sh : s.headers) {
    if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= s.headers.size()) continue;
    const Elf64_Shdr& strtab = s.headers[sh.sh_link];
    if (sh.sh_entsize != sizeof(Elf64_Sym) || !RangeOk(m_bytes, sh.sh_offset, sh.sh_size)) continue;
    for (std::uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym{};
      ReadAt(m_bytes, sh.sh_offset + off, &sym);
      const unsigned bind = ELF64_ST_BIND(sym.st_info);
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE)) continue;
      ElfExport e;
      e.name = CString(m_bytes, strtab.sh_offset, strtab.sh_size, sym.st_name);
      e.isFunction = ELF64_ST_TYPE(sym.st_info) == STT_FUNC;
      result.push_back(e);
    }
  }
  return result;
}

std::vector<std::pair<std::string, std::string>> ParseKeyValueBlock(const std::string& block) {
  std::vector<std::pair<std::string, std::string>> result;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find('\0', pos);
    if (end == std::string::npos) end = block.size();
    const std::string item = block.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) result.emplace_back(item, "");
    else result.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  return result;
}

}  // namespace host
