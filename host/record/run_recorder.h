// The record of one run's events as the host saw them: the parts of a local
// run (which pool thread ran each, when it started and returned, the lines
// it painted), or the stripes of a node run (when each band's first progress
// message and each stripe's result reached the master, the lines each
// stripe painted), the nodes' own seconds and the plugin's timing report.
// The run drivers feed it (host/run/local_run.cpp, host/run/master_node.cpp: the
// in-process and MPI node runs both go through the master node); the
// progress line, the timing table, the HTML report and the trace read it.
//
// Times are steady-clock points; readers take them relative to Origin(),
// the moment the run's render started.
//
// Thread-safety:
//   - BeginLocal / BeginNodes / SetReports / End: the run's main thread,
//     while no part runs.
//   - PartStarted, LinePainted, PartFinished: the pool thread that runs the
//     part; every part has its own record, written only by that thread, so
//     these take no lock. The part's record is read only after every pool
//     thread has returned (the pool's wait orders it).
//   - The node-run calls (Dispatched, ProgressArrived, StripeArrived,
//     StripeDelivered, ElapsedArrived, NodeDone) and LinePainted between
//     StripeArrived and StripeDelivered: the master's receiving thread only.
//   - Progress: the thread that feeds the run (the local run's waiting
//     thread reads only the image's atomic line count and nothing of the
//     parts).
//   - Note, MarkPhase: the run's main thread, before or after the run's work.
//   - TimedOut, StripeChecked: the master's receiving thread, after the
//     work (StripeChecked once the run's stripes are all in).
//   - Everything else: after the run has returned.
// Cost: two clock reads and a few stores a part; one clock read and a
// 24-byte record a message on the master (bench/report_bench.cpp measures it against the render).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "framework/plugin.h"
#include "host/base/progress.h"

namespace host {

class CHostImage;

inline constexpr WORD kMasterNodeId = 0;

// The tag the host gives a node: "SP" in the upper half, the id below.
inline constexpr DWORD NodeTag(WORD node) { return 0x53500000u | node; }

struct TimingRow {
  enum class Kind { kPart, kBand, kElapsed, kThread };
  Kind kind;
  WORD node;
  int index;  // part or band index; -1 for a node's elapsed seconds and a thread's sum
  DWORD tag;
  double seconds;
  // Local runs: the host thread (0 .. T-1) that ran the part, -1 if not
  // known, and the lines the part painted; a kThread row sums its parts.
  int thread = -1;
  int lines = -1;
  int parts = 0;  // kThread: the parts summed
  // kBand with --verify: how many of the band's stripes differ from the
  // master's own render; -1: not compared.
  int differing = -1;
};

class CRunRecorder {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Mode { kNone, kLocal, kNodes };

  // The lines one part or stripe painted through PutLine.
  struct Lines {
    int count = 0;
    int first = -1;  // lowest line painted, -1 for none
    int last = -1;   // highest line painted
  };

  // A cache line each: a pool thread counts its part's lines as it paints
  // them, and the parts beside it are being painted by other threads.
  struct alignas(64) Part {
    int thread = -1;  // pool thread, -1: never started
    Clock::time_point start{}, end{};
    bool finished = false;
    Lines lines;
  };

  struct Stripe {
    WORD node = 0;
    WORD index = 0;  // the band's index on its node
    int band = 0;    // the band's number in the run (0 .. N-1)
    int chunk = 0;   // the stripe's number within its band
    bool last = false;
    Clock::time_point start{}, end{};  // first progress of its lines .. its result
    Lines lines;
    // --verify: whether the stripe's lines were compared with the master's
    // own image, and the first pixel that differs (x, y; -1: none).
    bool checked = false;
    int diffX = -1, diffY = -1;
  };

  // A stage of the render command (load, render, encode, write), as the
  // command timed it.
  struct Phase {
    std::string name;
    Clock::time_point start{}, end{};
  };

  struct Band {
    WORD node = 0;
    WORD index = 0;
    int band = 0;
    bool hasLines = true;  // the plugin's layout gives it lines at all
    bool final = false;    // its final stripe came
    int stripes = 0;
    int lines = 0;
    int percent = 0;                   // latest progress
    Clock::time_point open{};          // first progress after its last stripe; {} none
    Clock::time_point previousEnd{};   // its last stripe's arrival
    Clock::time_point firstSeen{}, lastSeen{};
  };

  // A progress message: a worker computed one more line of a band (it
  // sends one a line), as the master received it.
  struct LineMark {
    Clock::time_point at{};
    int band = 0;     // the band's number in the run
    int percent = 0;  // of the band's lines, as the worker counted
  };

  struct Node {
    WORD id = 0;
    DWORD bands = 0;
    bool elapsedReported = false;
    double elapsed = 0.0;
    bool done = false;
    Clock::time_point doneAt{};
  };

  void SetImage(const CHostImage* image) { m_image = image; }

  // Local run of `parts` parts on `threads` threads, about to start.
  void BeginLocal(int parts, int threads);
  void PartStarted(int part, int thread);
  void PartFinished(int part);

  // Node run: the work order is about to go out to `nodes` (id, bands; in
  // node-list order). stripeLines, height: the plugin's own layout (band L
  // of N paints lines L*S + k*N*S ..).
  void Dispatched(const std::vector<std::pair<WORD, DWORD>>& nodes, int stripeLines, int height);
  void ProgressArrived(WORD node, int index, int percent);
  // A band result reached the master; the lines it paints are counted by
  // LinePainted until StripeDelivered.
  void StripeArrived(WORD node, WORD index, DWORD band, DWORD chunk, bool last);
  void StripeDelivered();
  void ElapsedArrived(WORD node, double seconds);
  void NodeDone(WORD node);

  // PutLine painted `line`: counted for the part or stripe being painted on
  // this thread (none: not counted).
  static void LinePainted(int line);

  void SetReports(const std::vector<_CALCREPORT>& reports) { m_reports = reports; }
  // A line the run told the user about how the work is divided ("32 bands
  // for 15 stripes ...").
  void Note(const std::string& text) { m_notes.push_back(text); }
  void MarkPhase(const std::string& name, Clock::time_point start, Clock::time_point end) {
    m_phases.push_back({name, start, end});
  }
  // The node run heard nothing for its timeout: now.
  void TimedOut() { m_timedOut = Clock::now(); }
  // Stripe `stripe` (position in Stripes()) was compared; diffX < 0: equal.
  void StripeChecked(std::size_t stripe, int diffX, int diffY);
  void End() { m_end = Clock::now(); }

  // Reading.
  Mode GetMode() const { return m_mode; }
  Clock::time_point Origin() const { return m_origin; }
  Clock::time_point EndTime() const { return m_end; }
  int Threads() const { return m_threads; }
  int StripeLines() const { return m_stripeLines; }
  const std::vector<Part>& Parts() const { return m_parts; }
  const std::vector<Stripe>& Stripes() const { return m_stripes; }
  const std::vector<Band>& Bands() const { return m_bands; }  // in band order
  const std::vector<Node>& Nodes() const { return m_nodes; }  // in node-list order
  const std::vector<LineMark>& LineMarks() const { return m_lineMarks; }  // in arrival order
  const std::vector<_CALCREPORT>& Reports() const { return m_reports; }
  const std::vector<std::string>& Notes() const { return m_notes; }
  const std::vector<Phase>& Phases() const { return m_phases; }
  Clock::time_point FirstMessage() const { return m_firstMessage; }  // {}: none came
  Clock::time_point TimeoutAt() const { return m_timedOut; }          // {}: no timeout
  // What the progress line shows now.
  ProgressSnapshot Progress() const;
  // The timing table's rows: the plugin's report, with each local part's
  // thread and lines, and each node's own seconds after its bands.
  std::vector<TimingRow> TimingRows() const;
  // Microseconds from the origin.
  double Micros(Clock::time_point t) const { return std::chrono::duration<double, std::micro>(t - m_origin).count(); }

 private:
  Band* FindBand(WORD node, WORD index);
  Node* FindNode(WORD node);

  const CHostImage* m_image = nullptr;
  Mode m_mode = Mode::kNone;
  Clock::time_point m_origin = Clock::now();
  Clock::time_point m_end{};
  int m_threads = 0;
  std::vector<Part> m_parts;
  int m_stripeLines = 0;
  int m_height = 0;
  bool m_dispatched = false;
  std::vector<Node> m_nodes;
  std::vector<Band> m_bands;
  std::map<std::pair<WORD, WORD>, std::size_t> m_bandAt;  // (node, index) -> position in m_bands
  std::vector<Stripe> m_stripes;
  std::vector<LineMark> m_lineMarks;
  std::vector<_CALCREPORT> m_reports;
  std::vector<std::string> m_notes;
  std::vector<Phase> m_phases;
  Clock::time_point m_firstMessage{}, m_timedOut{};
};

}  // namespace host
