// PNG encoding of the host's image and the file it goes to.
//
// EncodePng: 8-bit RGB, pixel (R, G, B) = bits 16-23, 8-15, 0-7 of the
// colour word; the texts go into uncompressed iTXt chunks (UTF-8) before the
// image data. The compression settings are chosen for speed: the image must
// be encoded and written in less time than the render on all cores (see
// kDefaultPngSettings for the measurements).
//
// COutputFile: the output is checked before the render by creating the
// temporary file it will be written to, beside the target (".NAME.XXXXXX"),
// so a render never runs for a file that cannot be written. Commit writes
// the bytes, gives the file the usual permissions (0666 less the umask) and
// renames it over the target; a COutputFile destroyed without a successful
// Commit removes its temporary file, so an interrupted or failed run leaves
// no partial file. "-" writes to standard output instead (no temporary).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

namespace host {

struct PngText {
  std::string key;    // 1-79 Latin-1 letters, digits and spaces
  std::string value;  // UTF-8
};

struct PngSettings {
  int zlibLevel;     // 0..9
  int zlibStrategy;  // Z_DEFAULT_STRATEGY, Z_FILTERED, Z_RLE, ...
  int filters;       // PNG_FILTER_* mask
};

// Level 1, run-length strategy, Sub filter. Measured on the default preset
// and on preset 1 (1250 x 750): see the host program's section of the README
// for the table of levels, strategies and filters that led to this choice.
PngSettings DefaultPngSettings();

// The encoded file, or an empty vector with *error set.
std::vector<BYTE> EncodePng(const std::vector<DWORD>& pixels, int width, int height, const std::vector<PngText>& texts,
                            const PngSettings& settings, std::string* error);

// Decodes an 8-bit RGB PNG back into colour words and its texts; for tests
// and tools. False with *error set on anything else.
bool DecodePng(const std::vector<BYTE>& file, std::vector<DWORD>* pixels, int* width, int* height,
               std::vector<PngText>* texts, std::string* error);

class COutputFile {
 public:
  // Null with *error ("cannot write PATH: reason") when the target cannot be
  // written: a missing or unwritable folder, a target that is a folder.
  static std::unique_ptr<COutputFile> Open(const std::string& path, std::string* error);
  ~COutputFile();
  COutputFile(const COutputFile&) = delete;
  COutputFile& operator=(const COutputFile&) = delete;

  const std::string& Path() const { return m_path; }
  bool IsStandardOutput() const { return m_path == "-"; }
  bool Commit(const std::vector<BYTE>& bytes, std::string* error);

 private:
  COutputFile(std::string path, std::string temporary, int fd)
      : m_path(std::move(path)), m_temporary(std::move(temporary)), m_fd(fd) {}
  std::string m_path;
  std::string m_temporary;  // empty for standard output
  int m_fd;
  bool m_committed = false;
};

}  // namespace host
