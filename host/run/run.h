// Driving the plugin through a run: locally in parts, or as master and
// worker nodes over a transport (host/transport/transport.h).
//
// Local run: one plugin object; SetupJob with a one-entry node list and the
// no-report flag clear; m_arrReports sized to the K parts; m_nRunsDone 0,
// m_nRunsExpected K, m_bRunning 1; the run lists filled under m_csRun (one
// execution handle per part, which the plugin closes in ResetRun); then a
// pool of T threads takes part indices 0..K-1 from a shared counter and runs
// one RunJob per part. Done when the last part's completion has delivered
// ReportCalcTimes and every thread has returned.
//
// Node run: the master node (RunMasterNode) and every worker node
// (ServeWorkerNode) each own one plugin object made by the module's factory,
// as on separate machines. A worker sets itself up (SetupNode) and announces
// its band count (kHello). The master builds the node list (entry 0 itself,
// then the workers in the transport's order, dwParallel = their band
// counts as named, or their share of the stripes where a count is an offer:
// host/run/band_spread.h), sets the job up with the no-report flag set and runs the
// dispatching RunJob with bDistribute 1, whose SendToNodes goes to every
// worker; each worker then runs one RunNode per record of the work order
// that names it (at most the count it announced), each on its own thread
// with dwIndex = the band's index. Band results reach the master's OnNodeData in
// the order they arrive. Done when the master's ReportCalcTimes has come and
// every worker has said kNodeDone; the master then tells the workers to
// finish.
//
// Stops: an interrupt (Ctrl-C) makes PutLine answer 0 for local parts and
// clears m_bRunning on every node; a node run that hears nothing for the
// timeout clears m_bRunning, names the bands whose final stripe never came
// and fails. Every exception a plugin call raises is caught and reported
// with its message. No function here returns while a thread it started
// still runs, and no plugin object outlives its run unless it lives in a
// CPluginSlot.
//
// Checks on the plugin's side of a run: a run whose plugin makes more than
// one timing report fails, and a node run that completes with lines no band
// painted fails naming the bands those lines belong to.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/base/image.h"
#include "host/module/module.h"
#include "host/base/status.h"
#include "host/record/run_recorder.h"
#include "host/transport/node_messages.h"
#include "host/transport/transport.h"
#include "platform/array.h"

namespace host {

enum class RunStatus { kOk, kFailed, kInterrupted };

struct RunOutcome {
  RunStatus status = RunStatus::kOk;
  std::string error;  // kFailed: one line saying what went wrong
  std::vector<TimingRow> rows;
  // Local runs: when the last part had returned (the render's end; the
  // pool's threads may have gone on with afterParts).
  std::chrono::steady_clock::time_point partsDone{};
  // Local runs: the run's threads (each gets a timing row, also one that
  // ran no part). Node runs: the bands each worker node took, in node
  // order.
  int threads = 0;
  std::vector<DWORD> nodeBands;
  int mismatches = -1;  // ctx.verify: the stripes that differ from the master's own render (the record names them); -1: not compared
  int parts = 0;  // local runs: the parts the image was cut into
};

// A plugin object kept over several runs, as a host that stays up for many
// jobs keeps it. A run given a slot takes the object from it, making it on
// first use, binds it to the run's services and leaves it in the slot,
// bound to none (m_pHost null), when the run ends. The slot must not outlive
// the module, and serves one run at a time.
struct CPluginSlot {
  std::unique_ptr<CPluginInstance> instance;
};

class CWorkPool;

struct RunContext {
  CHostImage* image = nullptr;
  CPluginSlot* plugin = nullptr;                 // the master's object; null: one per run
  // Where the run shows its progress line and its notes (null: nowhere).
  // The run leaves the progress line up; the caller ends it.
  CStatus* status = nullptr;
  const std::atomic<bool>* interrupt = nullptr;  // null: never interrupted
  std::chrono::milliseconds timeout{30000};      // node runs: the longest silence
  // In-process node runs: the band counts are what each node offers (its
  // share of the machine), and the master gives out at most one band per
  // stripe (host/run/band_spread.h); false: every worker takes its count.
  bool bandsAreOffers = false;
  // Local runs: the threads to run the parts on (null: the run starts its
  // own); a pool larger than the run's thread count lends the others to
  // afterParts only.
  CWorkPool* pool = nullptr;
  // In-process node runs: worker node i runs its bands on nodePools[i]
  // (empty: every node starts a pool of its own).
  std::vector<CWorkPool*> nodePools;
  // In-process node runs: the caller holds a platform::CCpuClaim for the
  // master's thread and every node's message thread (one CPU each), as
  // the render command does before it decides whether the band threads
  // may spin; false: the run claims them itself while it lasts.
  bool messageThreadsClaimed = false;
  // Local runs: what each pool thread does once no part is left for it,
  // before the run ends (not after a stop); partsRunning tells whether some
  // part is still running on another thread.
  std::function<void(const std::function<bool()>& partsRunning)> afterParts;
  // Where the run records its events (null: a record of its own, which
  // only the outcome's rows outlive). Emptied at the run's start.
  CRunRecorder* recorder = nullptr;
  // Node runs: the master renders the image itself while the workers
  // compute and compares every stripe that came with its own
  // (host/run/stripe_check.h); the outcome counts those that differ.
  bool verify = false;
};

struct LocalRunOptions {
  int parts = 1;    // 0: DefaultLocalParts(threads, the plugin's lines)
  int threads = 1;
};

// presetBytes: the preset text as UTF-16LE, the payload of every RunJob.
RunOutcome RunLocal(const CModule& module, const CByteArray& presetBytes, const LocalRunOptions& options, RunContext& ctx);

RunOutcome RunMasterNode(const CModule& module, const CByteArray& presetBytes, CMasterEndpoint& endpoint,
                         RunContext& ctx);

// Serves one worker node until the master says kFinish or the transport
// closes. Failures are reported to the master as kNodeFailed. With a slot,
// the node's plugin object comes from it and stays in it.
// offer: `bands` is what the node could run (its hardware threads), and the
// master may give it fewer; otherwise the user named the count. binding:
// what the process may run on, for the master's note on a bound worker.
// pool: the threads the bands run on, one job per work order; a pool with
// fewer threads than bands runs the rest in turn on the threads it has.
// Null: a thread a band, started when the work order comes. A pool pays
// where its threads may spin until the work order comes (BandPoolFits);
// threads that would sleep instead are better started afresh: the kernel
// puts a new thread on the least loaded CPU, and wakes a sleeping one next
// to its waker (measured on two busy CPUs: node renders 1.2 times as long
// with sleeping pool threads).
void ServeWorkerNode(const CModule& module, CWorkerEndpoint& endpoint, DWORD bands, CPluginSlot* slot = nullptr,
                     bool offer = false, WorkerBinding binding = {}, CWorkPool* pool = nullptr);

// Whether pools of `threads` band threads in all would spin, beside the
// threads running and the CPUs claimed in the process now.
bool BandPoolFits(int threads);

// Master and one worker per entry of `bands` in this process, over
// CInProcessNetwork. The nodes' message threads spin for a message (for
// the pools' spin bound after the last one) while the CPUs claimed and the
// spinning threads of the process are at most its CPUs, and sleep
// otherwise; the master's thread sleeps while it waits.
RunOutcome RunInProcessNodes(const CModule& module, const CByteArray& presetBytes, const std::vector<DWORD>& bands,
                             RunContext& ctx);

// Machine's hardware threads available to this process (at least 1).
int HardwareThreads();

// The parts of a local run on `threads` threads when none are asked for:
// one part on one thread; otherwise the smallest divisor of the image's
// `lines` (the plugin's height) that gives every thread at least ten parts,
// as long as its parts keep eight lines or more (the default plugin's
// kernel takes eight lines of 1250 a call, and on AVX-512 a call of fewer
// than seven computes each pixel about 15% slower); else the most parts of
// eight lines or more whose last part, which takes what the division
// leaves, has less than twice the others' lines (93 parts of 750 lines on
// 15 threads, the last of 14); and a part for every thread at the least.
// Parts are handed out from a shared counter, so a thread that drew heavy
// lines takes fewer parts and none waits long at the end. See
// docs/performance.md (Local parts) for the measurements.
int DefaultLocalParts(int threads, int lines);

}  // namespace host
