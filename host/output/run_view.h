// What the HTML report and the trace show of a run, read from its record
// (host/record/run_recorder.h): the lanes (a local run's pool threads, or a node
// run's bands grouped by node) and one bar per part or stripe on its lane.
#pragma once

#include <string>
#include <vector>

#include "host/record/run_recorder.h"

namespace host {

struct RunLane {
  int pid = 0;       // node id (0: the master or the local run)
  int tid = 0;       // pool thread, or band number in the run
  std::string name;  // "thread 3", "band 5 (index 1)"
  std::string group; // "local", "node 2"
  bool noLines = false;  // got no lines at all
  bool missing = false;  // a band with lines whose final stripe never came
  double busyUs = 0;
  double finishUs = 0;   // end of its last bar (0: none)
  int lines = 0;
  int bars = 0;
  // The plugin's own seconds for the lane: a thread's parts summed, or the
  // band's report; not reported: a failed run, or a band that sent nothing.
  bool reported = false;
  double pluginSeconds = 0;
  // Node runs: the band's own computing, as its node reported it, drawn
  // ending at its final stripe's arrival (computeEndUs <= 0: not known).
  double computeStartUs = 0, computeEndUs = 0;
  int mismatches = 0;  // --verify: its stripes that differ from the master's
};

struct RunBar {
  int lane = 0;
  std::string name;  // "part 12", "stripe 3 of band 5"
  double startUs = 0, endUs = 0;
  int firstLine = -1, lastLine = -1, lines = 0;
  // A failed node run: lines a worker said it computed after its band's
  // last stripe that came (lines counts them); the stripe never arrived.
  bool partial = false;
  // --verify: 0 not compared, 1 same as the master's, 2 differs at
  // (diffX, diffY).
  int verified = 0;
  int diffX = -1, diffY = -1;
};

// A line a worker computed, when its progress message reached the master.
struct RunLineMark {
  int lane = 0;
  double us = 0;
  int percent = 0;
};

struct RunNodeSeconds {
  WORD node = 0;
  bool reported = false;
  double elapsed = 0;
  std::vector<double> bandSeconds;  // the plugin's report for its bands, in index order
  std::vector<bool> bandReported;   // whether the plugin reported the band
  double lastArrivalUs = 0;         // its bands' last stripe's arrival (0: none came)
};

// A stage of the command, or a moment of the run, on the timeline's axis.
struct RunPhase {
  std::string name;  // "load", "render", "encode", "write"
  double startUs = 0, endUs = 0;
};
struct RunMarker {
  std::string name;  // "dispatch", "first message", "timeout"
  double us = 0;
};

// Every time in the view is in microseconds from time 0: the start of the
// render (the command's render stage; the work order goes out, or the
// first part starts, a little after it). The load comes before it.
struct RunView {
  bool local = true;
  CRunRecorder::Clock::time_point zero{};  // time 0 on the steady clock
  std::vector<RunLane> lanes;
  std::vector<RunBar> bars;  // in lane order, then by start
  std::vector<RunNodeSeconds> nodes;
  std::vector<RunLineMark> lineMarks;  // node runs, in arrival order
  std::vector<RunPhase> phases;        // as the command timed them
  std::vector<RunMarker> markers;
  double firstUs = 0;  // the earliest time shown (the load's start, <= 0)
  double spanUs = 0;   // the latest: end of the last bar, phase or marker
  // Mean busy time of every lane that could have worked (every pool thread
  // of the run, every band given out) over the longest (0 when none
  // worked); idleLanes of them had no lines.
  double balance = 0;
  int balanceLanes = 0;
  int idleLanes = 0;
  // Wall clock: the lanes that ran something finished from firstFinishUs
  // to lastFinishUs; wallBalance is their mean finish over the last one.
  double firstFinishUs = 0, lastFinishUs = 0, wallBalance = 0;
  std::vector<std::string> noLines;  // as ranges: "parts 0-998 (999)", "node 2 bands 1-3 (3)"
  std::vector<std::string> missing;  // bands whose final stripe never came
  std::vector<std::string> notes;    // what the run said about how the work was divided
  // --verify: "node 2 band 0, stripe 0 (lines 0-49): first differing pixel (x 17, y 3)".
  std::vector<std::string> mismatches;
  int stripesChecked = 0;
};

// "0-3, 7, 9-12" of ascending numbers.
std::string RangesText(const std::vector<int>& numbers);

RunView BuildRunView(const CRunRecorder& recorder);


}  // namespace host
