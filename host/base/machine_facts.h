// What a measurement says about the machine it was taken on, so that
// results from different machines and days can be told apart: the CPU, its
// hardware threads, the escape kernel, the program's version, the date, and
// how busy the machine was (the load averages before and after, and the
// processors other processes kept busy while the work ran).
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <utility>

namespace host {

struct MachineFacts {
  std::string cpu;          // the CPU's name, as /proc/cpuinfo's first "model name" ("" when not known)
  int hardwareThreads = 0;  // available to this process
  std::string kernel;       // the escape kernel the module computes with
  std::string version;      // the program's
  std::string date;         // when the work began, UTC, "2026-12-24T12:00:00Z"
  std::array<double, 3> loadBefore{};  // /proc/loadavg: 1, 5 and 15 minutes
  std::array<double, 3> loadAfter{};
  // Processors busy with other processes, on average over the work: the
  // machine's busy time (/proc/stat) less this process's own (getrusage),
  // over the wall time; negative when not known (work shorter than half a
  // second: /proc/stat counts in ticks of 10 ms a processor).
  double othersCpus = -1;
};

// Busy: other processes kept half a processor or more busy during the work,
// or (that not known) the one-minute load was 1 or more before it.
bool MachineWasBusy(const MachineFacts& facts);

// Measures around a piece of work: the constructor takes the facts known
// before it (the caller names the kernel, the hardware threads and the
// version), Finish adds the load after it and the other processes' share.
class CMachineWatch {
 public:
  CMachineWatch(std::string kernel, int hardwareThreads, std::string version);
  // The kernel, when it is known only once the watch has begun.
  void SetKernel(std::string kernel) { m_facts.kernel = std::move(kernel); }
  MachineFacts Finish() const;

 private:
  MachineFacts m_facts;
  std::chrono::steady_clock::time_point m_start;
  double m_machineBusy = -1;  // seconds, from /proc/stat
  double m_ownBusy = 0;       // seconds, from getrusage
};

}  // namespace host
