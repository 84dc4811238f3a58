#include "host/base/machine_facts.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <utility>

#include "platform/cpu_features.h"

namespace host {
namespace {

// The start of a small file (the kernel's /proc files hold their figures
// in the first bytes), "" when it cannot be read. A plain read: the files
// are read at a run's start and end, where a stream's set-up would cost
// more than the reading.
std::string ReadStart(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

std::string CpuModel() {
  // The CPU's own name where it has one; /proc/cpuinfo shows the same
  // (its generation there takes tens of microseconds a processor).
  if (std::string brand = platform::CpuBrandString(); !brand.empty()) return brand;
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
  const std::string text = ReadStart("/proc/loadavg");
  if (std::sscanf(text.c_str(), "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load = {};
  return load;
}

// Seconds the machine's processors were busy since boot (all but idle and
// I/O wait; guest time is part of user time), or negative.
double MachineBusySeconds() {
  const std::string text = ReadStart("/proc/stat");
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (std::sscanf(text.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle, &iowait, &irq,
                  &softirq, &steal) != 8)
    return -1;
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
