/*
 * Draws a run's progress as a single terminal line that is rewritten in place. MakeProgressDisplay
 * picks the terminal or the silent display, and CProgressTicker decides which snapshots reach its
 * Show.
 */
#include "host/progress.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace host {
namespace {

constexpr const char* kBold = "\x1b[1m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kReset = "\x1b[0m";

}  // namespace

std::string CTerminalProgress::Format(const ProgressSnapshot& s, bool colour) {
  std::string line = colour ? std::string(kBold) + kGreen : std::string();
  line += "[" + std::to_string(s.linesPainted) + "/" + std::to_string(s.linesTotal) + "]";
  if (colour) line += kReset;
  line += " lines painted";
  for (const NodeProgress& n : s.nodes) line += "  node " + std::to_string(n.node) + " " + std::to_string(n.percent) + "%";
  return line;
}

void CTerminalProgress::Show(const ProgressSnapshot& snapshot) {
  // The carriage return overwrites the previous text, and the erase sequence after it removes the
  // tail a longer line would leave.
  std::fprintf(m_stream, "\r%s\x1b[K", Format(snapshot, m_colour).c_str());
  std::fflush(m_stream);
  m_shown = true;
}

void CTerminalProgress::Clear() {
  if (!m_shown) return;
  std::fputs("\r\x1b[K", m_stream);
  std::fflush(m_stream);
  m_shown = false;
}

std::unique_ptr<CProgressDisplay> MakeProgressDisplay(bool quiet, bool evenWithoutTerminal) {
  const char* term = std::getenv("TERM");
  if (quiet || (!evenWithoutTerminal && !isatty(STDERR_FILENO)) || (term != nullptr && std::strcmp(term, "dumb") == 0))
    return std::make_unique<CSilentProgress>();
  // An empty NO_COLOR counts as unset, so colour stays on.
  const char* noColour = std::getenv("NO_COLOR");
  return std::make_unique<CTerminalProgress>(stderr, noColour == nullptr || *noColour == '\0');
}

void CProgressTicker::Tick(const ProgressSnapshot& snapshot, Clock::time_point now) {
  // The first snapshot is drawn at once. A skipped one is not stored, so later ticks still compare
  // with what is on screen, and a change inside the interval appears only if another tick follows.
  if (m_any && (snapshot == m_shown || now - m_last < kMinRedrawInterval)) return;
  m_display.Show(snapshot);
  m_any = true;
  m_last = now;
  m_shown = snapshot;
}

}  // namespace host
