#include "host/base/standard_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>

namespace host {
namespace {

const char* g_program = "sprindaval";

// std::cout's buffer once the check is registered: bytes go to descriptor
// 1 with write(2), and the reason of the first failed write is kept for the
// message (the C++ stream keeps only that it failed). Not thread-safe, as
// std::cout is not when shared.
class CStandardOutputBuffer final : public std::streambuf {
 public:
  CStandardOutputBuffer() { setp(m_bytes, m_bytes + sizeof m_bytes); }
  int FirstError() const { return m_error; }

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  bool Drain() {
    const char* at = pbase();
    while (at < pptr()) {
      const ssize_t n = write(STDOUT_FILENO, at, static_cast<std::size_t>(pptr() - at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (m_error == 0) m_error = n < 0 ? errno : EIO;
        setp(m_bytes, m_bytes + sizeof m_bytes);  // what could not be written is dropped
        return false;
      }
      at += n;
    }
    setp(m_bytes, m_bytes + sizeof m_bytes);
    return true;
  }
  char m_bytes[1 << 16];
  int m_error = 0;
};

// Made once and never destroyed: the check at exit still flushes it.
CStandardOutputBuffer* g_buffer = nullptr;

// True when everything written to standard output reached it; otherwise
// the message is on standard error.
bool FlushAndClose() {
  std::cout.flush();
  const bool streamFailed = !std::cout.good();
  int error = g_buffer != nullptr ? g_buffer->FirstError() : 0;
  if (std::fflush(stdout) != 0 && error == 0) error = errno;
  const bool failed = streamFailed || error != 0 || std::ferror(stdout) != 0;
  if (!failed) {
    if (close(STDOUT_FILENO) == 0 || errno == EBADF) return true;
    error = errno;
  }
  std::cerr.flush();
  std::fprintf(stderr, "%s: cannot write to standard output: %s\n", g_program,
               error != 0 ? std::strerror(error) : "write error");
  std::fflush(stderr);
  return false;
}

extern "C" void CheckAtExit() {
  if (!FlushAndClose()) _exit(1);
}

}  // namespace

const char* ProgramName() { return g_program; }

void CheckStandardOutputAtExit(const char* program) {
  static bool registered = false;
  g_program = program;
  if (g_buffer == nullptr) {
    g_buffer = new CStandardOutputBuffer;
    std::cout.rdbuf(g_buffer);
  }
  if (!registered) registered = std::atexit(CheckAtExit) == 0;
}

void ExitAfterCheckingStandardOutput(int code) {
  const bool ok = FlushAndClose();
  std::cerr.flush();
  std::_Exit(ok ? code : 1);
}

}  // namespace host
