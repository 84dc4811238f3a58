/*
 * Puts progress and messages on one stream: m_drawn records that progress was handed to the
 * ticker, and Print goes by it to clear the line before writing.
 */
#include "host/base/status.h"

#include <ostream>

namespace host {

CStatus::CStatus(std::ostream& err, std::string program, std::unique_ptr<CProgressDisplay> display)
    : m_err(err), m_program(std::move(program)), m_display(std::move(display)), m_ticker(*m_display) {}

void CStatus::Progress(const ProgressSnapshot& snapshot, Clock::time_point now) {
  CSingleLock lock(m_lock);
  m_ticker.Tick(snapshot, now);
  m_drawn = true;
}

void CStatus::EndProgress() {
  CSingleLock lock(m_lock);
  if (m_label.empty()) EndProgressLocked();
}

void CStatus::SetLabel(const std::string& label) {
  CSingleLock lock(m_lock);
  m_label = label;
  m_ticker.SetLabel(label);
  if (!label.empty()) {
    // An empty snapshot is enough for the ticker to draw the label before a run reports anything.
    m_ticker.Tick(ProgressSnapshot{}, Clock::now());
    m_drawn = true;
  }
}

void CStatus::EndProgressLocked() {
  if (!m_drawn) return;
  m_ticker.Clear();
  m_drawn = false;
}

void CStatus::Message(const std::string& text) { Print(m_program + ": " + text + "\n"); }

void CStatus::Note(const std::string& text) {
  {
    // This scope ends before Message, whose Print takes the same lock.
    CSingleLock lock(m_lock);
    if (!m_notes.insert(text).second) return;
  }
  Message(text);
}

void CStatus::Print(const std::string& text) {
  CSingleLock lock(m_lock);
  EndProgressLocked();
  m_err << text;
  m_err.flush();
}

}  // namespace host
