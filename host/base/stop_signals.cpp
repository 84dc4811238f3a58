#include "host/base/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <iterator>

namespace host {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> g_interrupted{false};
CSignalRecord g_signal;
std::atomic<bool (*)(int)> g_onSignal{nullptr};
struct sigaction g_previous[std::size(kStopSignals)] {};

extern "C" void OnStopSignal(int signal) {
  if (bool (*filter)(int) = g_onSignal.load(); filter != nullptr && !filter(signal)) return;
  g_signal.Note(signal);
  g_interrupted.store(true);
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
