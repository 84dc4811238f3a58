#include "host/base/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iterator>

namespace host {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> g_interrupted{false};
CSignalRecord g_signal;
std::atomic<bool (*)(int)> g_onSignal{nullptr};
struct sigaction g_previous[std::size(kStopSignals)] {};

// The open CStopEndsProcess section: its three messages (SIGINT, SIGTERM,
// SIGHUP), written before the flag is set and read by the handler only
// while it is.
std::atomic<bool> g_endsProcess{false};
std::string g_endMessages[std::size(kStopSignals)];
std::atomic<const char*> g_temporaryNames[8];

[[noreturn]] void EndNow(int signal) {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
    if (kStopSignals[i] == signal) {
      const std::string& text = g_endMessages[i];
      const char* at = text.data();
      std::size_t left = text.size();
      while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, at, left);
        if (n <= 0) break;
        at += n;
        left -= static_cast<std::size_t>(n);
      }
    }
  for (auto& name : g_temporaryNames)
    if (const char* path = name.load(); path != nullptr) unlink(path);
  _exit(128 + signal);
}

extern "C" void OnStopSignal(int signal) {
  // A section ends the process whatever the run would make of the signal:
  // nothing is left to finish cleanly.
  if (g_endsProcess.load()) {
    g_signal.Note(signal);
    EndNow(signal);
  }
  if (bool (*filter)(int) = g_onSignal.load(); filter != nullptr && !filter(signal)) return;
  g_signal.Note(signal);
  g_interrupted.store(true);
  // A section that began while the handler ran: the section's own check
  // may have missed the note.
  if (g_endsProcess.load()) EndNow(signal);
}

}  // namespace

CInterruptGuard::CInterruptGuard(bool (*onSignal)(int)) {
  g_interrupted.store(false);
  g_signal.Clear();
  g_onSignal.store(onSignal);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  // The next signal of the same kind takes the default action.
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &action, &g_previous[i]);
}

CInterruptGuard::~CInterruptGuard() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &g_previous[i], nullptr);
  g_onSignal.store(nullptr);
}

const std::atomic<bool>* CInterruptGuard::Flag() const { return &g_interrupted; }

CStopEndsProcess::CStopEndsProcess(const char* program, const std::string& what) {
  static const char* const kBy[] = {"", " by SIGTERM", " by SIGHUP"};
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
    g_endMessages[i] = std::string(program) + ": interrupted" + kBy[i] + " while " + what + "\n";
  g_endsProcess.store(true);
  // Sequentially consistent with the handler's note and its look at the
  // flag: a signal is either seen here or by the handler.
  if (const int signal = g_signal.Signal(); signal != 0) EndNow(signal);
}

CStopEndsProcess::~CStopEndsProcess() { g_endsProcess.store(false); }

void RememberTemporaryName(const char* path) {
  for (auto& name : g_temporaryNames) {
    const char* none = nullptr;
    if (name.compare_exchange_strong(none, path)) return;
  }
}

void ForgetTemporaryName(const char* path) {
  for (auto& name : g_temporaryNames) {
    const char* mine = path;
    if (name.compare_exchange_strong(mine, nullptr)) return;
  }
}

int CaughtStopSignal() { return g_signal.Signal(); }

int StoppedExitCode() { return g_signal.ExitCode(130); }

const char* StoppedText() {
  switch (CaughtStopSignal()) {
    case SIGTERM:
      return "interrupted by SIGTERM";
    case SIGHUP:
      return "interrupted by SIGHUP";
    default:
      return "interrupted";
  }
}

void HoldInterruptsUntilExit() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace host
