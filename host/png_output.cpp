/*
 * Converts between packed pixels and PNG bytes in memory, and puts finished bytes into a file or
 * on standard output. EncodePng and DecodePng own the buffers and hand plain pointers to EncodeRaw
 * and DecodeRaw, which drive libpng through callbacks and turn its errors into a return code and a
 * message. Output takes two steps: COutputFile::Open checks the path and creates a temporary file
 * beside the target, and Commit writes it and renames it into place. An object destroyed before a
 * successful Commit removes its temporary file.
 */
#include "host/png_output.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>

namespace host {
namespace {

// libpng reports errors by longjmp; nothing with a destructor may live in a
// frame that the jump leaves, so the encoder and decoder below keep their
// C++ objects outside the functions that call setjmp.
struct PngErrorState {
  // This text remains when a create call returns null without the error handler having run.
  char message[256] = "unknown libpng error";
};

// libpng requires that an error handler does not return, so this one jumps to the setjmp in
// EncodeRaw or DecodeRaw. The message is copied first, cut to fit, into a state that lives in the
// caller's frame and so outlasts the png struct.
void OnPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

// Passing a handler that does nothing keeps libpng from printing warnings to standard error, its
// default.
void OnPngWarning(png_structp, png_const_charp) {}

struct WriteSink {
  std::vector<BYTE>* out;
};

void WriteToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<WriteSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + length);
}

// Given a null flush function, libpng would use its own, which treats the I/O pointer as a FILE*;
// here that pointer is a WriteSink.
void FlushNothing(png_structp) {}

// Returns 0 on success; on failure the message is in state.
int EncodeRaw(const BYTE* rgb, int width, int height, png_text* texts, int textCount, const PngSettings& settings,
              WriteSink* sink, PngErrorState* state) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, OnPngError, OnPngWarning);
  if (png == nullptr) return 1;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return 1;
  }
  // Comes before the calls that may raise an error. It returns 0 at first and 1 after a jump from
  // OnPngError. Neither png nor info is changed after this point, so both still hold their values
  // for the cleanup.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 1;
  }
  png_set_write_fn(png, sink, WriteToVector, FlushNothing);
  png_set_compression_level(png, settings.zlibLevel);
  png_set_compression_strategy(png, settings.zlibStrategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, settings.filters);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  // The texts have to be set before png_write_info, which writes them ahead of the image data.
  if (textCount > 0) png_set_text(png, info, texts, textCount);
  png_write_info(png, info);
  // Rows are packed with 3 bytes a pixel and no padding: at width 5, row 2 starts at byte 30.
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  for (int y = 0; y < height; ++y) png_write_row(png, const_cast<BYTE*>(rgb + static_cast<std::size_t>(y) * stride));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return 0;
}

struct ReadSource {
  const std::vector<BYTE>* in;
  std::size_t offset;
};

void ReadFromVector(png_structp png, png_bytep data, png_size_t length) {
  auto* source = static_cast<ReadSource*>(png_get_io_ptr(png));
  // offset never passes the size, so the subtraction cannot wrap, whereas offset + length might.
  // png_error does not return, so the copy below runs only when enough bytes are left.
  if (source->in->size() - source->offset < length) png_error(png, "file ends early");
  std::memcpy(data, source->in->data() + source->offset, length);
  source->offset += length;
}

// Holds only pointers and plain functions, so DecodeRaw can have the caller's vectors resized and
// filled without a C++ object of its own in the frame that calls setjmp.
struct DecodedRaw {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  std::vector<BYTE>* rgb = nullptr;            // sized by the caller's callback
  void (*size)(DecodedRaw*, png_uint_32, png_uint_32) = nullptr;
  std::vector<PngText>* texts = nullptr;
  void (*addText)(DecodedRaw*, const char*, const char*, std::size_t) = nullptr;
};

int DecodeRaw(ReadSource* source, DecodedRaw* out, PngErrorState* state) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state, OnPngError, OnPngWarning);
  if (png == nullptr) return 1;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return 1;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return 1;
  }
  png_set_read_fn(png, source, ReadFromVector);
  png_read_info(png, info);
  int depth = 0, colour = 0, interlace = 0;
  png_uint_32 w = 0, h = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  // The row size and the unpacking in DecodePng rely on exactly 3 bytes a pixel, so palette, grey,
  // alpha and 16-bit images are refused. The error goes through the jump above, which frees the
  // structs.
  if (depth != 8 || colour != PNG_COLOR_TYPE_RGB || interlace != PNG_INTERLACE_NONE)
    png_error(png, "not an 8-bit RGB non-interlaced image");
  // Must run before the first row is read, because png_read_row writes straight into this buffer.
  out->size(out, w, h);
  const std::size_t stride = static_cast<std::size_t>(w) * 3;
  for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, out->rgb->data() + y * stride, nullptr);
  // Also reads the chunks after the image data, so texts placed there are found below.
  png_read_end(png, info);
  png_textp texts = nullptr;
  const int count = png_get_text(png, info, &texts, nullptr);
  for (int i = 0; i < count; ++i) {
    // libpng keeps the length of an iTXt entry in a field of its own; tEXt and zTXt entries use
    // text_length.
    const std::size_t length = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE ? texts[i].itxt_length : texts[i].text_length;
    out->addText(out, texts[i].key, texts[i].text, length);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}

std::string Errno() { return std::strerror(errno); }

// "out.png" gives ".", "/out.png" gives "/" and "a/b.png" gives "a".
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// write may take fewer bytes than asked: if 4 of 10 go out, the next round sends the other 6. A
// call interrupted by a signal is repeated. On false, errno tells the caller why.
bool WriteAll(int fd, const BYTE* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The Sub filter stores differences to the pixel on the left, so even areas become runs of zeros,
// which Z_RLE packs quickly at level 1.
PngSettings DefaultPngSettings() { return PngSettings{1, Z_RLE, PNG_FILTER_SUB}; }

std::vector<BYTE> EncodePng(const std::vector<DWORD>& pixels, int width, int height, const std::vector<PngText>& texts,
                            const PngSettings& settings, std::string* error) {
  if (width < 1 || height < 1 || pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    *error = "cannot encode an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
    return {};
  }
  std::vector<BYTE> rgb(pixels.size() * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // 0x00112233 becomes the bytes 0x11, 0x22, 0x33; the top byte is dropped.
    rgb[3 * i] = static_cast<BYTE>(pixels[i] >> 16);
    rgb[3 * i + 1] = static_cast<BYTE>(pixels[i] >> 8);
    rgb[3 * i + 2] = static_cast<BYTE>(pixels[i]);
  }
  std::vector<png_text> chunks(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    chunks[i] = png_text{};
    chunks[i].compression = PNG_ITXT_COMPRESSION_NONE;
    // The entries only borrow the strings in texts, which stay alive until EncodeRaw is done.
    chunks[i].key = const_cast<char*>(texts[i].key.c_str());
    chunks[i].text = const_cast<char*>(texts[i].value.c_str());
    chunks[i].itxt_length = texts[i].value.size();
    chunks[i].lang = const_cast<char*>("");
    chunks[i].lang_key = const_cast<char*>("");
  }
  std::vector<BYTE> out;
  out.reserve(rgb.size() / 4);
  WriteSink sink{&out};
  PngErrorState state;
  if (EncodeRaw(rgb.data(), width, height, chunks.data(), static_cast<int>(chunks.size()), settings, &sink, &state) != 0) {
    *error = std::string("cannot encode the PNG: ") + state.message;
    return {};
  }
  return out;
}

bool DecodePng(const std::vector<BYTE>& file, std::vector<DWORD>* pixels, int* width, int* height,
               std::vector<PngText>* texts, std::string* error) {
  std::vector<BYTE> rgb;
  std::vector<PngText> decodedTexts;
  DecodedRaw raw;
  raw.rgb = &rgb;
  raw.texts = &decodedTexts;
  raw.size = [](DecodedRaw* r, png_uint_32 w, png_uint_32 h) {
    r->width = w;
    r->height = h;
    r->rgb->assign(static_cast<std::size_t>(w) * h * 3, 0);
  };
  raw.addText = [](DecodedRaw* r, const char* key, const char* text, std::size_t length) {
    r->texts->push_back(PngText{key, std::string(text, length)});
  };
  ReadSource source{&file, 0};
  PngErrorState state;
  if (DecodeRaw(&source, &raw, &state) != 0) {
    *error = std::string("cannot decode the PNG: ") + state.message;
    return false;
  }
  // The caller's outputs are touched only from here on, so a failed decode leaves them as they
  // were. The top byte of each pixel comes back as 0.
  pixels->resize(static_cast<std::size_t>(raw.width) * raw.height);
  for (std::size_t i = 0; i < pixels->size(); ++i)
    (*pixels)[i] = (DWORD{rgb[3 * i]} << 16) | (DWORD{rgb[3 * i + 1]} << 8) | DWORD{rgb[3 * i + 2]};
  *width = static_cast<int>(raw.width);
  *height = static_cast<int>(raw.height);
  if (texts != nullptr) *texts = std::move(decodedTexts);
  return true;
}

std::unique_ptr<COutputFile> COutputFile::Open(const std::string& path, std::string* error) {
  if (path == "-") {
    if (isatty(STDOUT_FILENO)) {
      *error = "cannot write the PNG to standard output: it is a terminal (redirect it or name a file with -o)";
      return nullptr;
    }
    return std::unique_ptr<COutputFile>(new COutputFile(path, "", STDOUT_FILENO));
  }
  // The test for empty has to come first, as back() on an empty string is undefined.
  if (path.empty() || path.back() == '/') {
    *error = "cannot write '" + path + "': not a file name";
    return nullptr;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = "cannot write " + path + ": it is a folder";
    return nullptr;
  }
  // For "out/a.png" the pattern is "out/.a.png.XXXXXX". It lies in the target's folder because
  // rename cannot cross file systems. mkostemp replaces the X's in this string, which then holds
  // the real name.
  std::string temporary = DirectoryOf(path) + "/." + BaseName(path) + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot write " + path + ": " + Errno();
    return nullptr;
  }
  return std::unique_ptr<COutputFile>(new COutputFile(path, std::move(temporary), fd));
}

// Standard output is not this object's to close. After a successful Commit the temporary name is
// gone, so nothing is unlinked.
COutputFile::~COutputFile() {
  if (IsStandardOutput()) return;
  if (m_fd >= 0) close(m_fd);
  if (!m_committed) unlink(m_temporary.c_str());
}

bool COutputFile::Commit(const std::vector<BYTE>& bytes, std::string* error) {
  if (IsStandardOutput()) {
    if (!WriteAll(m_fd, bytes.data(), bytes.size())) {
      *error = "cannot write the PNG to standard output: " + Errno();
      return false;
    }
    m_committed = true;
    return true;
  }
  // umask can only be read by setting it, hence the second call to restore it. mkostemp creates
  // files for the owner alone; with a mask of 022 the fchmod below gives the usual 0644.
  const mode_t mask = umask(0);
  umask(mask);
  if (!WriteAll(m_fd, bytes.data(), bytes.size()) || fchmod(m_fd, 0666 & ~mask) != 0) {
    *error = "cannot write " + m_path + ": " + Errno();
    return false;
  }
  const int fd = m_fd;
  // Cleared before close, so that the destructor does not close the same descriptor again even if
  // close fails. A delayed write error may show up only at close, which is why its result counts.
  m_fd = -1;
  if (close(fd) != 0) {
    *error = "cannot write " + m_path + ": " + Errno();
    return false;
  }
  // rename replaces an existing target in one step, so a reader sees the old file or the complete
  // new one, and any failure up to here leaves the old one in place.
  if (rename(m_temporary.c_str(), m_path.c_str()) != 0) {
    *error = "cannot write " + m_path + ": " + Errno();
    return false;
  }
  m_committed = true;
  return true;
}

}  // namespace host
