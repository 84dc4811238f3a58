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
  int lines = 0;
  int bars = 0;
};

struct RunBar {
  int lane = 0;
  std::string name;  // "part 12", "stripe 3 of band 5"
  double startUs = 0, endUs = 0;
  int firstLine = -1, lastLine = -1, lines = 0;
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
};

struct RunView {
  bool local = true;
  std::vector<RunLane> lanes;
  std::vector<RunBar> bars;  // in lane order, then by start
  std::vector<RunNodeSeconds> nodes;
  std::vector<RunLineMark> lineMarks;  // node runs, in arrival order
  double spanUs = 0;   // end of the last bar (or of the run)
  // Mean busy time of the lanes that had lines over the longest (0 when
  // none worked); the lanes with no lines are left out.
  double balance = 0;
  int balanceLanes = 0;  // the lanes it is taken over
  std::vector<std::string> noLines;  // "part 7", "node 2 band 1"
  std::vector<std::string> missing;  // bands whose final stripe never came
};

RunView BuildRunView(const CRunRecorder& recorder);


}  // namespace host
