/*
 * Opens an ELF file, checks its header and section table, and hands out section bytes and exported
 * names on request. Open never throws for a bad file: it returns an object whose m_error is set,
 * and the public readers then give empty results. File contents are fetched through ReadExactly,
 * with RangeOk applied first to sizes taken from the file. No descriptor is kept between calls;
 * ReadSection opens the stored path again each time.
 */
#include "host/module/elf_file.h"

#include <elf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host {
namespace {

// Compares by subtraction because offset + size could wrap around in 64 bits. For a 100-byte file,
// offset 90 and size 20 fail since 20 > 10; offset 100 with size 0 passes. The first test keeps
// the subtraction from going below zero.
bool RangeOk(std::uint64_t fileSize, std::uint64_t offset, std::uint64_t size) {
  return offset <= fileSize && size <= fileSize - offset;
}

// An index past the table gives an empty name, and strnlen stops at the table's end when the last
// string has no terminator.
std::string CString(const std::string& table, std::uint64_t index) {
  if (index >= table.size()) return {};
  const char* begin = table.data() + index;
  return std::string(begin, strnlen(begin, static_cast<std::size_t>(table.size() - index)));
}

// Reads exactly `size` bytes at `offset`; false on a short read or an error.
bool ReadExactly(int fd, std::uint64_t offset, std::uint64_t size, std::string* out) {
  // The whole size is allocated before reading, so a size that comes from the file must pass
  // RangeOk first.
  out->assign(static_cast<std::size_t>(size), '\0');
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, out->data() + done, static_cast<std::size_t>(size - done), static_cast<off_t>(offset + done));
    // A signal can interrupt the read before any byte arrives; that is retried, while 0 means the
    // file ended early and counts as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// An open descriptor, closed when it goes.
class CFileReader {
 public:
  explicit CFileReader(const std::string& path) : m_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~CFileReader() {
    if (m_fd >= 0) close(m_fd);
  }
  CFileReader(const CFileReader&) = delete;
  CFileReader& operator=(const CFileReader&) = delete;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

// Only the ELF header, the section table and the section names are read
// here (a few kilobytes, whatever the file's size: a module with its debug
// information is megabytes, and every render reads its version block); the
// bytes of a section are read when asked for.
ElfFile ElfFile::Open(const std::string& path) {
  ElfFile file;
  file.m_path = path;
  const CFileReader in(path);
  struct stat st {};
  if (in.fd() < 0 || fstat(in.fd(), &st) != 0) {
    file.m_error = path + ": cannot open: " + std::strerror(errno);
    return file;
  }
  file.m_size = static_cast<std::uint64_t>(st.st_size);
  std::string ident;
  Elf64_Ehdr eh{};
  // Reading at most the file's length lets a tiny file fail as "not an ELF file" instead of as a
  // read error. A 20-byte file with a valid ELF64 identification passes here and is reported as
  // damaged below, because it cannot hold the full header.
  if (!ReadExactly(in.fd(), 0, std::min<std::uint64_t>(file.m_size, sizeof eh), &ident) || ident.size() < EI_NIDENT ||
      std::memcmp(ident.data(), ELFMAG, SELFMAG) != 0) {
    file.m_error = path + ": not an ELF file";
    return file;
  }
  // Must precede the copy into Elf64_Ehdr: the fields are used as they lie in the file, so another
  // class or byte order would be misread.
  if (static_cast<unsigned char>(ident[EI_CLASS]) != ELFCLASS64 ||
      static_cast<unsigned char>(ident[EI_DATA]) != ELFDATA2LSB) {
    file.m_error = path + ": not a 64-bit little-endian ELF file";
    return file;
  }
  std::string table;
  bool ok = ident.size() == sizeof eh;
  if (ok) std::memcpy(&eh, ident.data(), sizeof eh);
  // Each test protects the next one. e_shnum has 16 bits, so the product stays small and cannot
  // overflow. A file with no sections fails the last test, as no index is below zero.
  ok = ok && eh.e_shentsize == sizeof(Elf64_Shdr) &&
       RangeOk(file.m_size, eh.e_shoff, static_cast<std::uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr)) &&
       ReadExactly(in.fd(), eh.e_shoff, static_cast<std::uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr), &table) &&
       eh.e_shstrndx < eh.e_shnum;
  if (ok) {
    file.m_headers.resize(eh.e_shnum);
    std::memcpy(file.m_headers.data(), table.data(), table.size());
    const Elf64_Shdr& names = file.m_headers[eh.e_shstrndx];
    // A NOBITS section takes no space in the file, so its offset and size describe nothing that
    // could be read.
    ok = names.sh_type != SHT_NOBITS && RangeOk(file.m_size, names.sh_offset, names.sh_size) &&
         ReadExactly(in.fd(), names.sh_offset, names.sh_size, &file.m_names);
  }
  if (!ok) {
    // Drops the headers that may already have been filled in, so a failed object carries no
    // half-checked table.
    file.m_headers.clear();
    file.m_error = path + ": damaged section table";
  }
  return file;
}

// Checks against the length seen at Open; if the file has shrunk since, the short read gives
// nothing. An empty section is different: it returns an empty string, not nullopt.
std::optional<std::string> ElfFile::ReadSection(const Elf64_Shdr& sh) const {
  if (sh.sh_type == SHT_NOBITS || !RangeOk(m_size, sh.sh_offset, sh.sh_size)) return std::nullopt;
  const CFileReader in(m_path);
  std::string bytes;
  if (in.fd() < 0 || !ReadExactly(in.fd(), sh.sh_offset, sh.sh_size, &bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> ElfFile::Section(const std::string& name) const {
  if (!ok()) return std::nullopt;
  for (const Elf64_Shdr& sh : m_headers) {
    // The first match decides, even when its bytes cannot be read; a later section of the same
    // name is not tried.
    if (CString(m_names, sh.sh_name) == name) return ReadSection(sh);
  }
  return std::nullopt;
}

std::vector<ElfExport> ElfFile::DefinedDynamicSymbols() const {
  std::vector<ElfExport> result;
  if (!ok()) return result;
  for (const Elf64_Shdr& sh : m_headers) {
    // sh_link is the index of the string table that holds this table's names, so it is checked
    // before it is used below.
    if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= m_headers.size() || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
    const std::optional<std::string> symbols = ReadSection(sh);
    const std::optional<std::string> strings = ReadSection(m_headers[sh.sh_link]);
    if (!symbols || !strings) continue;
    // A partial entry at the end is ignored: with 24-byte entries, 50 bytes give the entries at 0
    // and 24. The memcpy avoids relying on the buffer's alignment.
    for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= symbols->size(); off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym{};
      std::memcpy(&sym, symbols->data() + off, sizeof sym);
      const unsigned bind = ELF64_ST_BIND(sym.st_info);
      // Undefined entries are imports the module expects from elsewhere, and local ones are not
      // visible to the loader's lookups.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE)) continue;
      ElfExport e;
      e.name = CString(*strings, sym.st_name);
      e.isFunction = ELF64_ST_TYPE(sym.st_info) == STT_FUNC;
      result.push_back(e);
    }
  }
  return result;
}

// Splits at the first '=' only, keeps order and duplicates, and skips empty strings such as
// padding. For example "a=1", "", "b=x=y", "c" become (a, 1), (b, x=y) and (c, empty). The last
// string needs no terminator.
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
