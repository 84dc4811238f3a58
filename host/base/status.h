// What the program tells the user while it runs, all on standard error: the
// progress line of a run and the message lines (notes, warnings, the
// failure), as build tools keep their status.
//
// The progress line is a display's (host/base/progress.h): redrawn in place
// on a terminal, nothing elsewhere. Anything else that is written first
// takes the progress line away, so that no text lands behind it on its
// line, and the next progress draws it anew below. Message lines start with
// the program's name ("sprindaval: ..."); a note is said once however often
// it comes (the renders of --repeat each make the same); Print writes text
// as it is given (the summary lines after a render). While a label is set
// ("render 3/20") the line stays up between runs: EndProgress leaves it
// until the label is cleared.
//
// Thread-safety: any thread may call any member; one lock orders them, so
// lines never interleave.
#pragma once

#include <iosfwd>
#include <memory>
#include <set>
#include <string>

#include "host/base/progress.h"
#include "platform/critical_section.h"

namespace host {

class CStatus {
 public:
  using Clock = CProgressTicker::Clock;

  CStatus(std::ostream& err, std::string program, std::unique_ptr<CProgressDisplay> display);
  CStatus(const CStatus&) = delete;
  CStatus& operator=(const CStatus&) = delete;

  const std::string& Program() const { return m_program; }

  // The progress line shows `snapshot`: at most every kMinRedrawInterval,
  // and only when it changed since it was last drawn.
  void Progress(const ProgressSnapshot& snapshot) { Progress(snapshot, Clock::now()); }
  void Progress(const ProgressSnapshot& snapshot, Clock::time_point now);
  // The run is over: the progress line goes away (not while a label is set).
  void EndProgress();
  // Put in front of the progress from now on, and shown at once; "" clears
  // it.
  void SetLabel(const std::string& label);

  // One line: "program: text".
  void Message(const std::string& text);
  // The same, once for each text.
  void Note(const std::string& text);
  // Text as it is, whole lines.
  void Print(const std::string& text);

 private:
  void EndProgressLocked() SPR_REQUIRES(m_lock);

  CCriticalSection m_lock;
  std::ostream& m_err SPR_GUARDED_BY(m_lock);
  const std::string m_program;
  std::unique_ptr<CProgressDisplay> m_display;
  CProgressTicker m_ticker SPR_GUARDED_BY(m_lock);
  bool m_drawn SPR_GUARDED_BY(m_lock) = false;
  std::string m_label SPR_GUARDED_BY(m_lock);
  std::set<std::string> m_notes SPR_GUARDED_BY(m_lock);
};

}  // namespace host
