#include "host/base/machine_facts.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <utility>

namespace host {
namespace {

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) break;
    std::size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return {};
}

std::array<double, 3> LoadAverages() {
  std::array<double, 3> load{};
  std::ifstream in("/proc/loadavg");
  in >> load[0] >> load[1] >> load[2];
  return load;
}

// Seconds the machine's processors were busy since boot (all but idle and
// I/O wait; guest time is part of user time), or negative.
double MachineBusySeconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (!(in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) || cpu != "cpu") return -1;
  const long hz = sysconf(_SC_CLK_TCK);
  return hz > 0 ? static_cast<double>(user + nice + system + irq + softirq + steal) / static_cast<double>(hz) : -1;
}

double OwnBusySeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

bool MachineWasBusy(const MachineFacts& f) {
  if (f.othersCpus >= 0) return f.othersCpus >= 0.5;
  return f.loadBefore[0] >= 1.0;
}

CMachineWatch::CMachineWatch(std::string kernel, int hardwareThreads, std::string version)
    : m_start(std::chrono::steady_clock::now()) {
  m_facts.cpu = CpuModel();
  m_facts.hardwareThreads = hardwareThreads;
  m_facts.kernel = std::move(kernel);
  m_facts.version = std::move(version);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
  m_facts.date = date;
  m_facts.loadBefore = LoadAverages();
  m_machineBusy = MachineBusySeconds();
  m_ownBusy = OwnBusySeconds();
}

MachineFacts CMachineWatch::Finish() const {
  MachineFacts f = m_facts;
  f.loadAfter = LoadAverages();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  const double machine = MachineBusySeconds();
  if (m_machineBusy >= 0 && machine >= 0 && wall >= 0.5)
    f.othersCpus = std::max(0.0, ((machine - m_machineBusy) - (OwnBusySeconds() - m_ownBusy)) / wall);
  return f;
}

}  // namespace host
