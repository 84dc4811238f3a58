/*
 * Turns a run's events into timed records of parts, or of bands and their stripes, with the lines
 * each painted. PartStarted or StripeArrived points a thread-local pointer at the current record,
 * LinePainted counts through it, and PartFinished or StripeDelivered clears it. BeginLocal must
 * size the parts, and Dispatched the bands, before their events arrive. Progress and TimingRows
 * derive their results from these records, the image's line count and the plugin's reports.
 */
#include "host/record/run_recorder.h"

#include <algorithm>

#include "host/base/image.h"

namespace host {
namespace {

// The part or stripe whose lines this thread is painting.
thread_local CRunRecorder::Lines* t_lines = nullptr;

}  // namespace

void CRunRecorder::BeginLocal(int parts, int threads) {
  m_mode = Mode::kLocal;
  m_threads = threads;
  m_parts.assign(static_cast<std::size_t>(std::max(parts, 0)), Part{});
  m_origin = Clock::now();
}

// `part` must be below the count given to BeginLocal. The thread holds a pointer into m_parts
// until PartFinished, so the vector must not be resized meanwhile.
void CRunRecorder::PartStarted(int part, int thread) {
  Part& p = m_parts[static_cast<std::size_t>(part)];
  p.thread = thread;
  p.start = Clock::now();
  t_lines = &p.lines;
}

void CRunRecorder::PartFinished(int part) {
  Part& p = m_parts[static_cast<std::size_t>(part)];
  p.end = Clock::now();
  p.finished = true;
  t_lines = nullptr;
}

void CRunRecorder::LinePainted(int line) {
  Lines* l = t_lines;
  if (l == nullptr) return;
  ++l->count;
  if (l->first < 0 || line < l->first) l->first = line;
  l->last = std::max(l->last, line);
}

void CRunRecorder::Dispatched(const std::vector<std::pair<WORD, DWORD>>& nodes, int stripeLines, int height) {
  m_mode = Mode::kNodes;
  m_nodes.clear();
  for (const auto& [id, bands] : nodes) {
    Node n;
    n.id = id;
    n.bands = bands;
    m_nodes.push_back(n);
  }
  // Set before the bands are built, because each band's previousEnd starts from it.
  m_origin = Clock::now();
  m_stripeLines = stripeLines;
  m_height = height;
  m_dispatched = true;
  m_bands.clear();
  m_bandAt.clear();
  int total = 0;
  for (const Node& n : m_nodes) total += static_cast<int>(n.bands);
  // Band numbers run on across nodes: nodes with 2 and 1 bands get numbers 0, 1 and 2, while the
  // index restarts at 0 on each node.
  int number = 0;
  for (const Node& n : m_nodes)
    for (DWORD k = 0; k < n.bands; ++k, ++number) {
      Band b;
      b.node = n.id;
      b.index = static_cast<WORD>(k);
      b.band = number;
      // A band's first line is its number times stripeLines. With 50-line stripes and height 120,
      // band 2 starts at 100 and has lines; band 3 would start at 150 and has none.
      b.hasLines = static_cast<long>(number) * stripeLines < height;
      b.previousEnd = m_origin;
      // The size before the push is the position the band is about to take.
      m_bandAt[{n.id, b.index}] = m_bands.size();
      m_bands.push_back(b);
    }
  // At most one stripe a band for every S * N lines, plus the final ones.
  if (stripeLines > 0 && total > 0)
    m_stripes.reserve(static_cast<std::size_t>(height / stripeLines + 1 + total));
  // One progress message a line, and a few over for a band that starts
  // again.
  m_lineMarks.clear();
  if (height > 0) m_lineMarks.reserve(static_cast<std::size_t>(height) + static_cast<std::size_t>(total) + 16);
}

CRunRecorder::Band* CRunRecorder::FindBand(WORD node, WORD index) {
  const auto it = m_bandAt.find({node, index});
  return it == m_bandAt.end() ? nullptr : &m_bands[it->second];
}

CRunRecorder::Node* CRunRecorder::FindNode(WORD node) {
  for (Node& n : m_nodes)
    if (n.id == node) return &n;
  return nullptr;
}

void CRunRecorder::ProgressArrived(WORD node, int index, int percent) {
  Band* b = FindBand(node, static_cast<WORD>(index));
  if (b == nullptr) return;
  const auto now = Clock::now();
  // A default time point means "not set yet", here and in the band's fields below.
  if (m_firstMessage == Clock::time_point{}) m_firstMessage = now;
  b->percent = percent;
  // `open` marks the start of the current stripe and is cleared when that stripe arrives;
  // firstSeen stays for the whole band.
  if (b->open == Clock::time_point{}) b->open = now;
  if (b->firstSeen == Clock::time_point{}) b->firstSeen = now;
  b->lastSeen = now;
  m_lineMarks.push_back(LineMark{now, b->band, percent});
}

void CRunRecorder::StripeArrived(WORD node, WORD index, DWORD band, DWORD chunk, bool last) {
  const auto now = Clock::now();
  Stripe s;
  s.node = node;
  s.index = index;
  s.band = static_cast<int>(band);
  s.chunk = static_cast<int>(chunk);
  s.last = last;
  s.end = now;
  s.start = now;
  if (m_firstMessage == Clock::time_point{}) m_firstMessage = now;
  if (Band* b = FindBand(node, index)) {
    // From the first progress of its lines; a stripe with no progress
    // before it starts where the band's previous stripe ended.
    s.start = b->open != Clock::time_point{} ? b->open : b->previousEnd;
    // Cleared so that the next progress message opens the next stripe.
    b->open = {};
    b->previousEnd = now;
    b->final = b->final || last;
    ++b->stripes;
    if (b->firstSeen == Clock::time_point{}) b->firstSeen = s.start;
    b->lastSeen = now;
  }
  // A stripe from an unknown band is recorded too, with start equal to end.
  m_stripes.push_back(s);
  // Taken after the push, which may move the stripes to new storage.
  t_lines = &m_stripes.back().lines;
}

void CRunRecorder::StripeDelivered() {
  // Adds the count to the band only while this thread still points at the newest stripe, so a
  // second call adds nothing.
  if (t_lines != nullptr && !m_stripes.empty() && t_lines == &m_stripes.back().lines) {
    if (Band* b = FindBand(m_stripes.back().node, m_stripes.back().index)) b->lines += t_lines->count;
  }
  t_lines = nullptr;
}

void CRunRecorder::ElapsedArrived(WORD node, double seconds) {
  if (Node* n = FindNode(node)) {
    n->elapsedReported = true;
    n->elapsed = seconds;
  }
}

void CRunRecorder::NodeDone(WORD node) {
  if (Node* n = FindNode(node)) {
    n->done = true;
    n->doneAt = Clock::now();
  }
}

void CRunRecorder::StripeChecked(std::size_t stripe, int diffX, int diffY) {
  if (stripe >= m_stripes.size()) return;
  Stripe& s = m_stripes[stripe];
  s.checked = true;
  s.diffX = diffX;
  s.diffY = diffY;
}

ProgressSnapshot CRunRecorder::Progress() const {
  ProgressSnapshot s;
  if (m_image != nullptr && m_image->Begun()) {
    s.linesPainted = m_image->PaintedLines();
    s.linesTotal = m_image->Height();
  }
  if (m_mode == Mode::kNodes && m_dispatched) {
    // Walks m_bands in step with the nodes, relying on Dispatched having stored the bands in node
    // order.
    std::size_t at = 0;
    for (const Node& n : m_nodes) {
      long sum = 0;
      // A band whose stripes lie below the image has nothing to do: done.
      for (DWORD k = 0; k < n.bands; ++k, ++at) sum += m_bands[at].hasLines ? std::clamp(m_bands[at].percent, 0, 100) : 100;
      // The average is rounded down: one band at 50 and one without lines give (50 + 100) / 2 =
      // 75. A node with no bands shows 100.
      s.nodes.push_back({n.id, n.bands > 0 ? static_cast<int>(sum / static_cast<long>(n.bands)) : 100});
    }
  }
  return s;
}

std::vector<TimingRow> CRunRecorder::TimingRows() const {
  std::vector<TimingRow> rows;
  const TimingRow::Kind kind = m_mode == Mode::kLocal ? TimingRow::Kind::kPart : TimingRow::Kind::kBand;
  for (const _CALCREPORT& r : m_reports) rows.push_back(TimingRow{kind, r.wNodeId, r.wIndex, r.dwNodeTag, r.dSeconds});
  if (m_mode == Mode::kLocal) {
    // The plugin reports part k at position k of m_arrReports.
    for (std::size_t k = 0; k < rows.size() && k < m_parts.size(); ++k) {
      rows[k].thread = m_parts[k].thread;
      rows[k].lines = m_parts[k].lines.count;
    }
    return rows;
  }
  // The first compared stripe lifts a row from -1 to 0 before adding. Stripes with diffX -1, 4, -1
  // give 0, 1, 1; a row with no compared stripe keeps -1.
  for (TimingRow& row : rows)
    for (const Stripe& s : m_stripes)
      if (s.checked && s.node == row.node && s.index == row.index)
        row.differing = std::max(row.differing, 0) + (s.diffX >= 0 ? 1 : 0);
  for (const Node& n : m_nodes)
    if (n.elapsedReported) rows.push_back(TimingRow{TimingRow::Kind::kElapsed, n.id, -1, NodeTag(n.id), n.elapsed});
  return rows;
}

}  // namespace host
