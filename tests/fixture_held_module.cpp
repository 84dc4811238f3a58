// A module whose plugin is the real renderer, except that a run holds at a
// known point until it is stopped, so that a test can stop a run in the
// middle on any machine, however fast, without racing a delay against the
// work.
//
// SPRINDAVAL_FIXTURE_HOLD_AFTER=N (default 1; 0: never hold) is read at each
// SetupJob and SetupNode. Once N lines have been done in this process since
// then (painted by a local part through PutLine, or computed by a worker's
// band and reported through ReportProgress), the plugin writes one line
//   fixture: held after N lines
// to standard error and every further line waits there for the stop:
//  - a local part keeps painting its current line again until PutLine
//    answers 0 (the host's stop answer), then ends as the real part does;
//  - a worker's band waits until m_bRunning is cleared (the host's stop),
//    then ends as the real band does on the next line.
// The lines the master paints for node runs (OnNodeData) are not counted
// and never held. The count is shared by every plugin object of the
// process (in-process worker nodes are several objects).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "renderer/default_plugin.h"
#include "tests/fixture_renderer_module.h"

namespace {

std::atomic<long> g_lines{0};
std::atomic<long> g_holdAfter{1};
thread_local bool t_inRunJob = false;

long HoldAfterFromEnvironment() {
  const char* text = std::getenv("SPRINDAVAL_FIXTURE_HOLD_AFTER");
  if (text == nullptr || *text == '\0') return 1;
  return std::strtol(text, nullptr, 10);
}

// Counts one line; true when the line is at or beyond the hold point. The
// line that reaches it announces the hold.
bool CountLine() {
  const long hold = g_holdAfter.load();
  if (hold <= 0) return false;
  const long n = g_lines.fetch_add(1) + 1;
  if (n == hold) {
    const std::string text = "fixture: held after " + std::to_string(n) + " lines\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
  }
  return n >= hold;
}

// The host's services as the plugin sees them: everything is passed on;
// PutLine and ReportProgress hold once the hold point is reached.
class CHoldingHost final : public fixture::CPassThroughHost {
 public:
  CHoldingHost(CPluginHost* inner, const std::atomic<BOOL>& running) : CPassThroughHost(inner), m_running(running) {}

  BOOL PutLine(int line, int width, const DWORD* colours) override {
    BOOL answer = Inner()->PutLine(line, width, colours);
    if (!t_inRunJob || !CountLine()) return answer;
    while (answer != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      answer = Inner()->PutLine(line, width, colours);
    }
    return answer;
  }
  void ReportProgress(int index, int percent) override {
    Inner()->ReportProgress(index, percent);
    if (!CountLine()) return;
    while (m_running.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  const std::atomic<BOOL>& m_running;
};

class CHeldPlugin final : public CDefaultPlugin {
 public:
  BOOL SetupJob(const CNodeDataArray* nodes, BOOL bNoReport) override {
    Interpose();
    return CDefaultPlugin::SetupJob(nodes, bNoReport);
  }
  BOOL SetupNode(const _NODE_SETUP* setup) override {
    Interpose();
    return CDefaultPlugin::SetupNode(setup);
  }
  int RunJob(_PLUGIN_PARAMS* params) override {
    t_inRunJob = true;
    const int result = CDefaultPlugin::RunJob(params);
    t_inRunJob = false;
    return result;
  }

 private:
  // A run starts with the host's services in m_pHost (the host sets them
  // before the set-up call); the holding services go in front of them.
  // No execution of an earlier run is still running here.
  void Interpose() {
    fixture::PutInFront(m_pHost, m_holding, m_bRunning);
    g_holdAfter.store(HoldAfterFromEnvironment());
    g_lines.store(0);
  }

  std::unique_ptr<CHoldingHost> m_holding;
};

}  // namespace

SPRINDAVAL_FIXTURE_MODULE(CHeldPlugin)
