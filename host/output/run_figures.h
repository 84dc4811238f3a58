// The figures of one render command, as the session measured them: what was
// rendered, how, how long each stage took and what was written. The timing
// table's JSON summary, the HTML report and the trace all read this one
// record. With several renders (--repeat) the figures are the shown one's
// (the median render); load and write happen once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "host/base/machine_facts.h"
#include "platform/types.h"

namespace host {

// Minimum, median and maximum of a stage over the renders.
struct StageSpread {
  double min = 0.0, median = 0.0, max = 0.0;
};

struct RunFigures {
  std::optional<std::string> presetText;  // as typed (any bytes: writers make it valid UTF-8); none: not given
  std::string view;                       // DescribeView of the preset
  int iterationLimit = 0;
  std::string mode;                       // "local, 150 parts on 15 threads", ...
  std::string run = "local";              // "local", "nodes" or "mpi"
  int parts = 0;                          // local runs
  int threads = 0;                        // local runs
  std::vector<DWORD> nodeBands;           // node runs: the bands each worker node took, in node order
  std::string kernel;                     // the escape kernel the module computes with
  bool failed = false;
  std::string error;                      // failed: the run's failure line
  double loadSeconds = 0, renderSeconds = 0, encodeSeconds = 0, writeSeconds = 0;
  std::vector<double> everyRenderSeconds;  // every render's, in the order run
  std::vector<double> everyEncodeSeconds;  // every render's encode, in the order run
  int width = 0, height = 0;
  int repeats = 1;                        // renders in the process
  StageSpread render, encode;             // when repeats > 1
  int shownRun = 0;                       // which of them the figures are (0-based)
  std::string output;                     // the image's file, "-" for standard output
  std::size_t bytes = 0;                  // the image file's size
  std::vector<unsigned char> image;       // the image file's bytes, for the report; empty: none
  std::optional<MachineFacts> machine;    // the machine's facts and load around the renders
  // Where and when the run was made, for the report: UTC date and time
  // ("2026-12-24 12:50:11 UTC"), the program's version, the host, the
  // command line as typed, and (MPI) every rank's host by rank.
  std::string date, version, hostName;
  std::vector<std::string> commandLine;
  std::vector<std::string> nodeHosts;
  bool verify = false;  // --verify: every stripe was compared with the master's own image
};

}  // namespace host
