#include "host/output/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "host/base/file_paths.h"
#include "host/base/standard_output.h"
#include "host/base/stop_signals.h"

namespace host {
namespace {

std::string Errno(int code = errno) { return std::strerror(code); }

// Writes every piece in order with as few calls as the system allows.
bool WriteAll(int fd, const std::vector<std::vector<BYTE>>& pieces) {
  std::vector<iovec> vectors;
  for (const auto& p : pieces)
    if (!p.empty()) vectors.push_back(iovec{const_cast<BYTE*>(p.data()), p.size()});
  std::size_t at = 0;
  while (at < vectors.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - at, IOV_MAX));
    const ssize_t n = writev(fd, vectors.data() + at, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Skip what was written, possibly ending inside a piece.
    std::size_t left = static_cast<std::size_t>(n);
    while (at < vectors.size() && left >= vectors[at].iov_len) left -= vectors[at++].iov_len;
    if (left > 0) {
      vectors[at].iov_base = static_cast<BYTE*>(vectors[at].iov_base) + left;
      vectors[at].iov_len -= left;
    }
  }
  return true;
}

// Follows `path` through every symbolic link to the name the bytes end up
// under (which need not exist yet). Empty with *error on a failure other
// than a missing final name (a missing folder is reported later, where the
// file is made).
std::string FollowLinks(const std::string& path, std::string* error) {
  std::string at = path;
  // The kernel's own limit on links followed in one lookup.
  for (int links = 0; links <= 40; ++links) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at;
      *error = Errno();
      return {};
    }
    if (!S_ISLNK(st.st_mode)) return at;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    const ssize_t n = readlink(at.c_str(), target.data(), target.size());
    if (n < 0) {
      *error = Errno();
      return {};
    }
    target.resize(static_cast<std::size_t>(n));
    at = !target.empty() && target[0] == '/' ? target : DirectoryOf(at) + "/" + target;
  }
  *error = Errno(ELOOP);
  return {};
}

// The descriptor a path names the way the shell reads it: /dev/stdout,
// /dev/stderr, /dev/fd/N and /proc/self/fd/N (what `>(cmd)` gives); -1
// for any other path.
int DescriptorNamed(const std::string& path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"), std::string("/proc/thread-self/fd/"),
                                   "/proc/" + std::to_string(getpid()) + "/fd/"}) {
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0 || path.size() > prefix.size() + 9)
      continue;
    int fd = 0;
    for (std::size_t i = prefix.size(); i < path.size(); ++i) {
      if (path[i] < '0' || path[i] > '9') return -1;
      fd = fd * 10 + (path[i] - '0');
    }
    return fd;
  }
  return -1;
}

// Whether fd is the file standard output is (a pipe, a FIFO, a socket or a
// regular file; not a device such as /dev/null that anything may share).
bool IsStandardOutputFile(const struct stat& mine) {
  struct stat out {};
  if (fstat(STDOUT_FILENO, &out) != 0) return false;
  return !S_ISCHR(mine.st_mode) && mine.st_dev == out.st_dev && mine.st_ino == out.st_ino;
}

}  // namespace

bool COutputFile::Fail(std::string* error, const std::string& reason) const {
  *error = (IsStandardOutput() ? std::string("cannot write the PNG to standard output") : "cannot write " + m_path) + ": " +
           reason;
  return false;
}

std::unique_ptr<COutputFile> COutputFile::Open(const std::string& path, std::string* error,
                                               std::optional<bool> standardOutputIsTerminal) {
  if (path == "-") {
    if (standardOutputIsTerminal.value_or(isatty(STDOUT_FILENO) != 0)) {
      *error = "cannot write the PNG to standard output: it is a terminal (redirect it or name a file with -o)";
      return nullptr;
    }
    return std::unique_ptr<COutputFile>(new COutputFile(path, Kind::kStandardOutput, STDOUT_FILENO));
  }
  const std::string cannot = "cannot write " + path + ": ";
  if (path.empty() || path.back() == '/') {
    *error = "cannot write '" + path + "': not a file name";
    return nullptr;
  }
  // A pipe, FIFO, socket or device, also one reached through a descriptor's
  // link in /proc (whose text, "pipe:[N]", is no path): opened as the shell
  // would, written as it is.
  if (struct stat st {}; stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    int fd = -1, why = 0;
    {
      // A FIFO's open waits for a reader, as the shell's does.
      CStopEndsProcess stop(ProgramName(), "opening " + path);
      const int named = DescriptorNamed(path);
      fd = named >= 0 ? fcntl(named, F_DUPFD_CLOEXEC, 3) : open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      why = errno;
    }
    if (fd < 0) {
      *error = cannot + Errno(why);
      return nullptr;
    }
    std::unique_ptr<COutputFile> file(new COutputFile(path, Kind::kStream, fd));
    file->m_sharesStandardOutput = IsStandardOutputFile(st);
    return file;
  }
  std::string reason;
  const std::string target = FollowLinks(path, &reason);
  if (target.empty()) {
    *error = cannot + reason;
    return nullptr;
  }
  struct stat st {};
  const bool exists = stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    *error = cannot + "it is a folder";
    return nullptr;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // Made between the two looks: not written.
    *error = cannot + "it changed while it was opened";
    return nullptr;
  }
  // An existing file: the user must be allowed to write it, as `>` needs.
  int own = -1;
  if (exists) {
    own = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (own < 0) {
      *error = cannot + Errno();
      return nullptr;
    }
    if (st.st_nlink > 1) {
      std::unique_ptr<COutputFile> file(new COutputFile(path, Kind::kInPlace, own));
      file->m_sharesStandardOutput = IsStandardOutputFile(st);
      file->m_inPlaceWhy = "it has " + std::to_string(st.st_nlink) + " hard links, which a new file would split";
      return file;
    }
  }
  // A file without a name in the target's folder where the file system
  // has them (it gets its temporary name at Commit: a process killed
  // before, by SIGKILL too, leaves nothing), else a named temporary file.
  std::string temporary;
  int fd = open(DirectoryOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    temporary = DirectoryOf(target) + "/." + BaseName(target) + ".XXXXXX";
    fd = mkostemp(temporary.data(), O_CLOEXEC);
  }
  if (fd < 0) {
    const int why = errno;
    if (own >= 0 && (why == EACCES || why == EPERM || why == EROFS)) {
      std::unique_ptr<COutputFile> file(new COutputFile(path, Kind::kInPlace, own));
      file->m_inPlaceWhy = "no new file can be made in its folder";
      return file;
    }
    if (own >= 0) close(own);
    *error = cannot + Errno(why);
    return nullptr;
  }
  if (own >= 0) close(own);
  std::unique_ptr<COutputFile> file(new COutputFile(path, Kind::kTemporary, fd));
  file->m_target = target;
  file->m_temporary = std::move(temporary);
  if (exists) {
    file->m_sharesStandardOutput = IsStandardOutputFile(st);
    file->m_keep = true;
    file->m_mode = st.st_mode & 07777;
    file->m_uid = st.st_uid;
    file->m_gid = st.st_gid;
  }
  return file;
}

COutputFile::~COutputFile() {
  if (m_kind == Kind::kStandardOutput) return;
  if (m_fd >= 0) close(m_fd);
  if (m_kind == Kind::kTemporary && !m_temporary.empty()) {
    ForgetTemporaryName(m_temporary.c_str());
    if (!m_committed) unlink(m_temporary.c_str());
  }
}

// Gives the nameless file m_fd a temporary name beside the target,
// ".NAME.XXXXXX" with a random suffix that no file has yet.
bool COutputFile::NameTheFile() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  const std::string proc = "/proc/self/fd/" + std::to_string(m_fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = DirectoryOf(m_target) + "/." + BaseName(m_target) + ".";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    // By the descriptor where the process may (CAP_DAC_READ_SEARCH), else
    // through /proc.
    if (linkat(m_fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ||
        (errno != EEXIST && linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
      m_temporary = std::move(name);
      RememberTemporaryName(m_temporary.c_str());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

// Over an existing file, the finished temporary file and the target are
// exchanged (renameat2 RENAME_EXCHANGE) and the old file, now under the
// temporary name, removed. A rename over an existing file would do the same
// in one call, but ext4 then writes the new file's data out before the
// rename returns (its guard for programs that replace files without
// syncing): 0.2 to 3.8 ms for a 659 KB image here, most of the write.
// Neither way syncs, as the shell's `>` does not. A process killed at any
// point leaves the old file or the new one under the target's name (killed
// between the exchange and the removal, by SIGKILL, also the old one under
// the hidden temporary name; other stops remove that name). Where
// the exchange fails (no such call, a file system without it, the target
// gone meanwhile), a plain rename.
bool COutputFile::MoveIntoPlace() {
  if (m_keep && renameat2(AT_FDCWD, m_temporary.c_str(), AT_FDCWD, m_target.c_str(), RENAME_EXCHANGE) == 0) {
    if (unlink(m_temporary.c_str()) == 0) return true;
    // What came out is no file (a folder made there meanwhile): put it
    // back, and let the rename give the reason.
    if (renameat2(AT_FDCWD, m_temporary.c_str(), AT_FDCWD, m_target.c_str(), RENAME_EXCHANGE) != 0) return false;
  }
  return rename(m_temporary.c_str(), m_target.c_str()) == 0;
}

bool COutputFile::Commit(const std::vector<BYTE>& bytes, std::string* error) {
  CFilePieces pieces;
  pieces.Add(bytes);
  return Commit(pieces, error);
}

bool COutputFile::Commit(const CFilePieces& file, std::string* error) {
  if (m_kind == Kind::kStandardOutput || m_kind == Kind::kStream) {
    // A pipe's reader may hold the write as long as it likes.
    bool written = false;
    int why = 0;
    {
      CStopEndsProcess stop(ProgramName(), "writing " + (IsStandardOutput() ? std::string("standard output") : m_path));
      written = WriteAll(m_fd, file.Buffers());
      why = errno;
    }
    if (!written) return Fail(error, Errno(why));
    if (m_kind == Kind::kStandardOutput) {
      m_committed = true;
      return true;
    }
  }
  if (m_kind == Kind::kInPlace && ftruncate(m_fd, 0) != 0) return Fail(error, Errno());
  if (m_kind != Kind::kStream && !WriteAll(m_fd, file.Buffers())) {
    // Cut to nothing first: what is there now is part of the new bytes.
    if (m_kind == Kind::kInPlace) return Fail(error, Errno() + "; " + m_path + " is left damaged, its old content lost");
    return Fail(error, Errno());
  }
  if (m_kind == Kind::kTemporary) {
    if (m_keep) {
      // The owner first: a change of owner may clear set-id bits that the
      // mode then puts back. Giving a file away needs privilege; a group
      // the user belongs to does not; either may be refused, which leaves
      // the user's own.
      if (fchown(m_fd, geteuid() == 0 ? m_uid : static_cast<uid_t>(-1), m_gid) != 0 && geteuid() == 0)
        return Fail(error, Errno());
      if (fchmod(m_fd, m_mode) != 0) return Fail(error, Errno());
    } else {
      const mode_t mask = umask(0);
      umask(mask);
      if (fchmod(m_fd, 0666 & ~mask) != 0) return Fail(error, Errno());
    }
  }
  if (m_kind == Kind::kTemporary && m_temporary.empty() && !NameTheFile()) return Fail(error, Errno());
  const int fd = m_fd;
  m_fd = -1;
  if (close(fd) != 0) return Fail(error, Errno());
  if (m_kind == Kind::kTemporary && !MoveIntoPlace()) return Fail(error, Errno());
  m_committed = true;
  return true;
}

std::optional<std::string> COutputFile::InPlaceNote() const {
  if (m_kind != Kind::kInPlace) return std::nullopt;
  return m_path + " is written in place (" + m_inPlaceWhy + "): a failed write cannot keep its old content";
}

std::optional<bool> LauncherOutputIsTerminal() {
  const pid_t parent = getppid();
  std::ifstream comm("/proc/" + std::to_string(parent) + "/comm");
  std::string name;
  if (!std::getline(comm, name)) return std::nullopt;
  if (name != "mpirun" && name != "mpiexec" && name != "orterun" && name != "prterun") return std::nullopt;
  struct stat st {};
  if (stat(("/proc/" + std::to_string(parent) + "/fd/1").c_str(), &st) != 0) return std::nullopt;
  if (!S_ISCHR(st.st_mode)) return false;
  // Terminals: the pseudo-terminal slaves (136-143), the serial and virtual
  // consoles (4) and /dev/tty, /dev/console (5).
  const unsigned m = major(st.st_rdev);
  return (m >= 136 && m <= 143) || m == 4 || m == 5;
}

}  // namespace host
