// Progress of a run, shown the way build tools show it: one status line on
// standard error, rewritten in place, and only on a terminal.
//
// The run loops build a ProgressSnapshot and hand it to a CProgressTicker,
// which passes it on to the display at most every kMinRedrawInterval (about
// ten redraws a second) and only when something changed. Displays:
//   CTerminalProgress  the status line (carriage return, erase to the end of
//                      the line), in colour unless NO_COLOR is set, and
//                      narrower than the terminal (a line that wraps could
//                      not be redrawn in place);
//   CPlainProgress     plain lines, one each tenth of the image (a log
//                      file, or TERM=dumb, under --progress);
//   CSilentProgress    nothing (--quiet, or standard error not a terminal).
// Tests use their own display to see what would be drawn.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace host {

struct NodeProgress {
  int node;     // node id
  int percent;  // 0..100: the mean over the node's bands of their latest percentages
  bool operator==(const NodeProgress&) const = default;
};

struct ProgressSnapshot {
  int linesPainted = 0;
  int linesTotal = 0;
  std::vector<NodeProgress> nodes;  // node runs only, in node order
  std::string label;                // before the counter ("render 3/20"); empty: none
  bool operator==(const ProgressSnapshot&) const = default;
};

class CProgressDisplay {
 public:
  virtual ~CProgressDisplay() = default;
  virtual void Show(const ProgressSnapshot& snapshot) = 0;
  // The run is over: take the status line away.
  virtual void Clear() = 0;
};

class CSilentProgress final : public CProgressDisplay {
 public:
  void Show(const ProgressSnapshot&) override {}
  void Clear() override {}
};

class CTerminalProgress final : public CProgressDisplay {
 public:
  CTerminalProgress(std::FILE* stream, bool colour) : m_stream(stream), m_colour(colour) {}
  void Show(const ProgressSnapshot& snapshot) override;
  void Clear() override;

  // The status line without control sequences other than colour, at most
  // columns - 1 characters wide (0: no limit): the nodes that do not fit
  // are summed up as "+N more".
  static std::string Format(const ProgressSnapshot& snapshot, bool colour, int columns = 0);

  // The width of the terminal behind `fd` (TIOCGWINSZ), else $COLUMNS,
  // else 80.
  static int TerminalColumns(int fd);

 private:
  std::FILE* m_stream;
  bool m_colour;
  bool m_shown = false;
};

class CPlainProgress final : public CProgressDisplay {
 public:
  explicit CPlainProgress(std::FILE* stream) : m_stream(stream) {}
  void Show(const ProgressSnapshot& snapshot) override;
  void Clear() override {}

 private:
  std::FILE* m_stream;
  int m_tenth = -1;     // the last tenth of the lines shown
  std::string m_label;  // of the last line shown
};

// Picks the display: silent under --quiet, and when the stream is not a
// terminal or TERM is "dumb" unless evenWithoutTerminal (--progress: a
// launcher that forwards standard error through a pipe to a terminal);
// then plain lines into a regular file or for TERM=dumb, else the line
// redrawn in place, in colour unless NO_COLOR is set to a non-empty value.
std::unique_ptr<CProgressDisplay> MakeProgressDisplay(bool quiet, bool evenWithoutTerminal = false);

class CProgressTicker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMinRedrawInterval{100};

  explicit CProgressTicker(CProgressDisplay& display) : m_display(display) {}

  // Shows the snapshot if it differs from the last one shown and the last
  // redraw is at least kMinRedrawInterval ago.
  void Tick(const ProgressSnapshot& snapshot, Clock::time_point now);
  void Tick(const ProgressSnapshot& snapshot) { Tick(snapshot, Clock::now()); }
  // Takes the line away; the next Tick draws it again, changed or not.
  void Clear() {
    m_display.Clear();
    m_any = false;
  }
  // Put in front of every snapshot shown from now on (repeated renders:
  // "render 3/20", so that a run of renders each shorter than the redraw
  // interval still shows where it is).
  void SetLabel(std::string label) { m_label = std::move(label); }

 private:
  CProgressDisplay& m_display;
  bool m_any = false;
  Clock::time_point m_last{};
  ProgressSnapshot m_shown;
  std::string m_label;
};

}  // namespace host
