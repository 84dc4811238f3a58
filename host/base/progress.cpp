/*
 * Shows how far a run has come, either as one line redrawn in place or as separate lines.
 * MakeProgressDisplay picks the display from its arguments, the environment and the kind of
 * standard error; CProgressTicker passes snapshots on to a display, dropping repeats and those
 * that come too soon. Format builds the text for both visible forms.
 */
#include "host/base/progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace host {
namespace {

const std::string kBold = "\x1b[1m";
const std::string kGreen = "\x1b[32m";
const std::string kReset = "\x1b[0m";

}  // namespace

std::string CTerminalProgress::Format(const ProgressSnapshot& s, bool colour, int columns) {
  // Visible characters only; the colour sequences take no column.
  std::size_t room = columns > 0 ? static_cast<std::size_t>(columns - 1) : std::string::npos;
  std::string label = s.label;
  if (!label.empty()) {
    if (s.linesTotal == 0) return colour ? kBold + label.substr(0, room) + kReset : label.substr(0, room);
    label += "  ";
    if (label.size() + 5 > room) label.clear();  // the label gives way to the counter
    if (room != std::string::npos) room -= label.size();
  }
  const std::string counter = "[" + std::to_string(s.linesPainted) + "/" + std::to_string(s.linesTotal) + "]";
  std::string rest = " lines painted";
  if (counter.size() + rest.size() > room) rest.clear();
  std::size_t width = counter.size() + rest.size();
  for (std::size_t i = 0; i < s.nodes.size(); ++i) {
    const NodeProgress& n = s.nodes[i];
    const std::string item = "  node " + std::to_string(n.node) + " " + std::to_string(n.percent) + "%";
    const std::size_t left = s.nodes.size() - i - 1;
    // The last node needs no room for the "+N more" after it.
    const std::string more = "  +" + std::to_string(left) + " more";
    // With 40 columns, no label and two nodes at 50%, "[50/100] lines painted" takes 22 of the 39
    // usable. The first node needs 12 and "  +1 more" 9, in all 43, so both nodes shrink to "+2
    // more".
    if (width + item.size() + (left > 0 ? more.size() : 0) <= room) {
      rest += item;
      width += item.size();
      continue;
    }
    const std::string all = "  +" + std::to_string(left + 1) + " more";
    if (width + all.size() <= room) rest += all;
    break;
  }
  std::string line = label + (colour ? std::string(kBold) + kGreen : std::string());
  line += counter.size() <= room ? counter : counter.substr(0, room);
  if (colour) line += kReset;
  return line + rest;
}

int CTerminalProgress::TerminalColumns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    const int n = std::atoi(columns);
    if (n > 0) return n;
  }
  return 80;
}

void CTerminalProgress::Show(const ProgressSnapshot& snapshot) {
  const int columns = TerminalColumns(fileno(m_stream));
  // Format leaves one column free, since after a wrapped line \r would return only to the start of
  // its second row. The erase after the text removes the tail of a longer earlier line.
  std::fprintf(m_stream, "\r%s\x1b[K", Format(snapshot, m_colour, columns).c_str());
  std::fflush(m_stream);
  m_shown = true;
}

void CTerminalProgress::Clear() {
  if (!m_shown) return;
  std::fputs("\r\x1b[K", m_stream);
  std::fflush(m_stream);
  m_shown = false;
}

void CPlainProgress::Show(const ProgressSnapshot& snapshot) {
  // 37 of 100 lines give tenth 3. A line is printed only when the tenth rises, so a jump from 2 to
  // 5 prints once; a new label restarts at -1, which lets its tenth 0 print.
  const int tenth = snapshot.linesTotal > 0 ? static_cast<int>(10LL * snapshot.linesPainted / snapshot.linesTotal) : 0;
  if (snapshot.label != m_label) {
    m_label = snapshot.label;
    m_tenth = -1;
  }
  if (tenth <= m_tenth) return;
  m_tenth = tenth;
  std::fprintf(m_stream, "%s\n", CTerminalProgress::Format(snapshot, false).c_str());
  std::fflush(m_stream);
}

std::unique_ptr<CProgressDisplay> MakeProgressDisplay(bool quiet, bool evenWithoutTerminal) {
  const char* term = std::getenv("TERM");
  const bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
  if (quiet || (!evenWithoutTerminal && (!isatty(STDERR_FILENO) || dumb))) return std::make_unique<CSilentProgress>();
  struct stat st {};
  // Without a terminal, this is reached only when evenWithoutTerminal is set: a regular file gets
  // separate lines, a pipe the redrawn one unless TERM is dumb.
  if (dumb || (fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode))) return std::make_unique<CPlainProgress>(stderr);
  const char* noColour = std::getenv("NO_COLOR");
  return std::make_unique<CTerminalProgress>(stderr, noColour == nullptr || *noColour == '\0');
}

void CProgressTicker::Tick(const ProgressSnapshot& given, Clock::time_point now) {
  ProgressSnapshot snapshot = given;
  if (snapshot.label.empty()) snapshot.label = m_label;
  // The first snapshot is shown at once. One dropped for coming too soon is not kept, so its
  // figures appear only if a later Tick brings them.
  if (m_any && (snapshot == m_shown || now - m_last < kMinRedrawInterval)) return;
  m_display.Show(snapshot);
  m_any = true;
  m_last = now;
  m_shown = std::move(snapshot);
}

}  // namespace host
