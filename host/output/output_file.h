// The file a render's PNG goes to, written as a shell's `>` would write it,
// except that a regular file is never left half-written.
//
// Open looks at the target before the render, so that a render never runs
// for a file that cannot be written:
//  - "-": standard output (refused when it is a terminal).
//  - A name of a pipe, FIFO, socket or device, also through /dev/stdout,
//    /dev/fd/N or /proc/self/fd/N (which the shell reads as the descriptor,
//    and whose /proc link text, "pipe:[N]", is no path): opened as the
//    shell would (those names: the descriptor itself, duplicated) and
//    written as it is, in place: no temporary file, no rename, so a device
//    stays a device and a FIFO's reader gets the whole file. Opening and
//    writing it may wait on another process: a stop signal then ends the
//    process at once (host/stop_signals.h).
//  - A symbolic link is followed to its final target (the whole chain, each
//    relative link read against its own folder); the links stay.
//  - A regular file or a new name: the bytes go to a file without a name in
//    the final target's folder (O_TMPFILE), which Commit names ".NAME.XXXXXX"
//    and puts in the target's place (an existing target: exchanged with it,
//    then the old file removed; else renamed), so a process killed before, by SIGKILL
//    too, leaves nothing (where the file system has no nameless files, a
//    named ".NAME.XXXXXX" is made at Open instead); a
//    COutputFile destroyed without a successful Commit removes its
//    temporary file, so an interrupted or failed run leaves the target as it
//    was. A new file gets the usual permissions (0666 less the umask); an
//    existing one keeps its mode, and its owner and group where the process
//    may give them (root: both; others: the group if they belong to it).
//  - An existing regular file that the user could not open for writing
//    (what `>` needs) is refused; root may write a read-only file, as with
//    `>`. One the user may write in a folder where no temporary file can be
//    made, and one with more than one hard link (which a rename would split
//    off from the others), is written in place at Commit, as `>` does.
// Every failure is one message, "cannot write PATH: reason" with PATH as
// given.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/output/file_pieces.h"
#include "platform/types.h"

namespace host {

class COutputFile {
 public:
  // standardOutputIsTerminal: for "-", whether the bytes would reach a
  // terminal; unset: whether standard output is one.
  static std::unique_ptr<COutputFile> Open(const std::string& path, std::string* error,
                                           std::optional<bool> standardOutputIsTerminal = std::nullopt);
  ~COutputFile();
  COutputFile(const COutputFile&) = delete;
  COutputFile& operator=(const COutputFile&) = delete;

  const std::string& Path() const { return m_path; }
  bool IsStandardOutput() const { return m_path == "-"; }
  // "-", or a name of the file standard output is (/dev/stdout, the file
  // it was redirected to): then nothing else should go to standard output.
  bool SharesStandardOutput() const { return IsStandardOutput() || m_sharesStandardOutput; }
  // For a regular file written in place: the note to give before the
  // render ("PATH is written in place (it has 2 hard links, ...): a failed
  // write cannot keep its old content"); a failed Commit then says the file
  // is damaged.
  std::optional<std::string> InPlaceNote() const;
  bool Commit(const std::vector<BYTE>& bytes, std::string* error);
  bool Commit(const CFilePieces& file, std::string* error);

 private:
  enum class Kind {
    kStandardOutput,  // fd 1, not closed
    kTemporary,       // m_fd is m_temporary's; renamed over m_target
    kInPlace,         // m_fd is the target's own, truncated at Commit
    kStream,          // m_fd is a device's or FIFO's: written as it is
  };
  COutputFile(std::string path, Kind kind, int fd) : m_path(std::move(path)), m_kind(kind), m_fd(fd) {}
  bool Fail(std::string* error, const std::string& reason) const;
  bool NameTheFile();
  bool MoveIntoPlace();

  std::string m_path;
  Kind m_kind;
  int m_fd;
  std::string m_target;     // kTemporary: the final target, links followed
  std::string m_temporary;  // kTemporary; empty while the file has no name (O_TMPFILE)
  // kTemporary over an existing file: what it keeps.
  bool m_keep = false;
  mode_t m_mode = 0;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  bool m_committed = false;
  bool m_sharesStandardOutput = false;
  std::string m_inPlaceWhy;  // kInPlace: why no new file
};

// For a process started by an MPI launcher, whose standard output is a
// terminal the launcher made (Open MPI gives every rank one, whatever its
// own output is): whether the launcher's own standard output is a terminal,
// when the launcher is the parent process (ranks on the launcher's machine);
// nothing when that cannot be known (then "-" is allowed).
std::optional<bool> LauncherOutputIsTerminal();

}  // namespace host
