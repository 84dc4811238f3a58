// Runs a program as a child process for end-to-end tests: arguments,
// environment changes and working folder in; exit code (or 128 + signal),
// standard output and standard error out. Both streams are drained together
// so a large output cannot block the child. The child's standard input is
// /dev/null; standard error is a pipe, so the program sees no terminal;
// descriptors of the test's own may replace standard output or be added. The
// child leads a process group of its own: a run still going after its
// deadline (a minute unless the test says otherwise: a hang, never a slow
// machine) is ended with its whole group and fails the test, naming the
// command line and what it printed.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  explicit TempDir(const char* prefix = "sprindaval-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The names of the entries, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::filesystem::path path;
};

// A file's bytes ("" when it cannot be read, also when it goes while it is
// read: a /proc entry of a process that ends then fails the read with
// ESRCH, which the stream raises as an exception), and a file made of
// `text`.
inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return "";
  }
}
inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct ProgramResult {
  int code = -1;
  std::string out;
  std::string err;
  bool hung = false;  // killed at the deadline (the test has failed)
  bool acted = false;  // `act` returned true
  // From the moment `act` returned true to the child's exit (zero if it
  // never did).
  std::chrono::steady_clock::duration afterAct{};
};

struct ProgramRun {
  std::vector<std::string> args;                          // args[0] is the program's path
  std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
  std::string cwd;                                        // empty: the test's own
  // Shown the child's pid and its standard error so far, about every 20 ms
  // and as output comes, until it returns true (it has acted): a signal
  // sent then lands at a point the program showed, never after a guessed
  // delay.
  std::function<bool(pid_t, const std::string& err)> act;
  std::string stdoutPath;            // non-empty: standard output goes to this file instead of the pipe
  // The child's descriptor number -> a descriptor of the test's that it
  // becomes (1: in place of the standard output pipe; 3: what `>(cmd)`
  // passes). The test keeps its own open during the run and closes it.
  std::map<int, int> descriptors;
  // The largest file the child may write, in bytes (RLIMIT_FSIZE, with
  // SIGXFSZ ignored: a write past it fails with EFBIG, as on a full disk);
  // -1: no limit.
  long fileSizeLimit = -1;
  std::optional<unsigned> user;      // run as this user id (and as the group of the same number)
  std::chrono::seconds deadline{60};
};

// `program` with `words` after it, in folder `cwd`, loading `module`
// through SPRINDAVAL_MODULE (nullopt: unset, so the program finds the module
// as it does without one).
inline ProgramRun ProgramIn(const std::filesystem::path& cwd, const std::string& program,
                            const std::vector<std::string>& words, const std::optional<std::string>& module) {
  ProgramRun run;
  run.args = {program};
  run.args.insert(run.args.end(), words.begin(), words.end());
  run.env["SPRINDAVAL_MODULE"] = module;
  run.cwd = cwd.string();
  return run;
}

// An `act` that sends `signal` to the child once `text` has appeared on its
// standard error.
inline std::function<bool(pid_t, const std::string&)> SignalWhenShown(std::string text, int signal) {
  return [text = std::move(text), signal](pid_t pid, const std::string& err) {
    if (err.find(text) == std::string::npos) return false;
    kill(pid, signal);
    return true;
  };
}

// The command line as a shell would show it, for failure messages.
inline std::string CommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    const bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\$`") == std::string::npos;
    line += plain ? a : "'" + a + "'";
  }
  return line;
}

// Reads a child's standard output and error into *out and *err until both
// pipes close, then closes the read ends. tick runs about every 20 ms and
// after each read; returning false stops reading early.
inline void DrainPipes(int outFd, int errFd, std::string* out, std::string* err, const std::function<bool()>& tick) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open = 2;
  while (open > 0 && tick()) {
    if (poll(fds, 2, 20) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
}

inline ProgramResult RunProgram(const ProgramRun& run) {
  using Clock = std::chrono::steady_clock;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make pipes for " << CommandLine(run.args);
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(outPipe[1], STDOUT_FILENO);
    if (!run.stdoutPath.empty()) {
      const int fd = open(run.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(125);
      dup2(fd, STDOUT_FILENO);
    }
    for (const auto& [number, fd] : run.descriptors) {
      if (fd == number)
        fcntl(fd, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
      else
        dup2(fd, number);
    }
    dup2(errPipe[1], STDERR_FILENO);
    if (run.fileSizeLimit >= 0) {
      signal(SIGXFSZ, SIG_IGN);  // kept across exec: the write fails instead
      const rlimit limit{static_cast<rlim_t>(run.fileSizeLimit), static_cast<rlim_t>(run.fileSizeLimit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(123);
    }
    if (run.user && (setgroups(0, nullptr) != 0 || setgid(*run.user) != 0 || setuid(*run.user) != 0)) _exit(124);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    for (const auto& [key, value] : run.env) {
      if (value)
        setenv(key.c_str(), value->c_str(), 1);
      else
        unsetenv(key.c_str());
    }
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (const std::string& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  setpgid(pid, pid);  // also here: the group exists before any kill below
  close(outPipe[1]);
  close(errPipe[1]);
  ProgramResult result;
  const Clock::time_point start = Clock::now();
  const auto pastDeadline = [&] {
    if (Clock::now() - start < run.deadline) return false;
    result.hung = true;
    kill(-pid, SIGKILL);
    return true;
  };
  bool acted = !run.act;
  Clock::time_point actedAt{};
  DrainPipes(outPipe[0], errPipe[0], &result.out, &result.err, [&] {
    if (!acted && run.act(pid, result.err)) {
      acted = true;
      actedAt = Clock::now();
    }
    return !pastDeadline();
  });
  // The pipes close when the child and every process that inherited them
  // have gone or closed them; the child itself may still be running.
  int status = 0;
  while (waitpid(pid, &status, result.hung ? 0 : WNOHANG) == 0)
    if (!pastDeadline()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  result.acted = run.act && acted;
  if (result.acted) result.afterAct = Clock::now() - actedAt;
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (result.hung)
    ADD_FAILURE() << CommandLine(run.args) << "\nstill running after " << run.deadline.count()
                  << " s: killed with its process group\n--- stdout\n"
                  << result.out << "\n--- stderr\n"
                  << result.err;
  return result;
}

}  // namespace testing_support
