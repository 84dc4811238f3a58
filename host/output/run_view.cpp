/*
 * Turns a run's raw record into the lanes, bars and totals that a timeline needs, with its times
 * shifted to one common zero. BuildRunView first settles that zero, then fills lanes and bars
 * along one of two paths, threads with parts or bands with stripes, and at the end sorts the bars
 * and derives the totals both paths share. Bars refer to lanes by position, so lanes must not be
 * reordered once pushed. The per-lane sums must be complete before the balance and finish figures
 * are taken from them.
 */
#include "host/output/run_view.h"

#include <algorithm>
#include <cstdio>


namespace host {
// Takes one run of consecutive numbers per pass, from index i to index j. {0, 1, 2, 3, 7, 8} gives
// 0–3, 7, 8: a run of two is written as two numbers, and only three or more get a dash. A repeated
// number does not extend a run, so it is printed again; an empty list gives an empty string.
std::string RangesText(const std::vector<int>& numbers) {
  std::string text;
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(numbers[i]);
    // The dash is spelled as its UTF-8 bytes, so the text does not depend on the encoding of the
    // source file.
    if (j > i) text += (j == i + 1 ? ", " : "\xE2\x80\x93") + std::to_string(numbers[j]);
    i = j + 1;
  }
  return text;
}

namespace {

// "parts 0-998 (999)", "part 7".
std::string Counted(const std::string& one, const std::string& many, const std::vector<int>& numbers) {
  // The count appears only from three numbers on. An empty list would leave the plural word with
  // nothing after it, so callers pass at least one number.
  return (numbers.size() == 1 ? one : many) + " " + RangesText(numbers) +
         (numbers.size() > 2 ? " (" + std::to_string(numbers.size()) + ")" : "");
}

// Node runs: "node 2 bands 1-3 (3); node 3 band 0" of (node, index) pairs in node order.
std::vector<std::string> ByNode(const std::vector<std::pair<WORD, int>>& bands) {
  // Groups neighbours only: the inner loop moves i past the pairs of one node, which is why the
  // outer loop has no step of its own. A node that turned up again later would get a second entry.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < bands.size();) {
    std::vector<int> indexes;
    const WORD node = bands[i].first;
    for (; i < bands.size() && bands[i].first == node; ++i) indexes.push_back(bands[i].second);
    out.push_back("node " + std::to_string(node) + " " + Counted("band", "bands", indexes));
  }
  return out;
}

}  // namespace

RunView BuildRunView(const CRunRecorder& r) {
  RunView v;
  v.local = r.GetMode() != CRunRecorder::Mode::kNodes;
  // Time 0: the render stage's start when the command timed it, else the
  // record's origin.
  double zero = 0;
  // v.zero and zero are the same moment in two forms, a clock time and microseconds on the
  // recorder's scale, so they must change together. If several phases are named render, the last
  // one wins.
  v.zero = r.Origin();
  for (const CRunRecorder::Phase& p : r.Phases())
    if (p.name == "render") {
      zero = r.Micros(p.start);
      v.zero = p.start;
    }
  // Reads zero by reference, so it may be called only after the loop above has settled it. With
  // the render starting at 2000, a load that started at 500 comes out as -1500.
  const auto at = [&](CRunRecorder::Clock::time_point t) { return r.Micros(t) - zero; };
  // A default-constructed time point stands for a moment that was not recorded.
  const auto known = [](CRunRecorder::Clock::time_point t) { return t != CRunRecorder::Clock::time_point{}; };
  for (const CRunRecorder::Phase& p : r.Phases()) v.phases.push_back({p.name, at(p.start), at(p.end)});
  v.notes = r.Notes();
  if (v.local) {
    // Every thread gets a lane, even one that ran nothing, so a thread's number is also its lane's
    // position.
    for (int t = 0; t < r.Threads(); ++t) {
      RunLane lane;
      lane.tid = t;
      lane.name = "thread " + std::to_string(t);
      lane.group = "local";
      v.lanes.push_back(lane);
    }
    const auto& parts = r.Parts();
    std::vector<int> noLines;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const CRunRecorder::Part& p = parts[k];
      // Noted before the thread check, so a part without a valid thread is still listed here
      // although it gets no bar.
      if (p.lines.count == 0) noLines.push_back(static_cast<int>(k));
      if (p.thread < 0 || p.thread >= static_cast<int>(v.lanes.size())) continue;
      RunBar bar;
      bar.lane = p.thread;
      bar.name = "part " + std::to_string(k);
      bar.startUs = at(p.start);
      // A part that did not finish is drawn up to the end of the run.
      bar.endUs = p.finished ? at(p.end) : at(r.EndTime());
      bar.firstLine = p.lines.first;
      bar.lastLine = p.lines.last;
      bar.lines = p.lines.count;
      v.bars.push_back(bar);
    }
    if (!noLines.empty()) v.noLines.push_back(Counted("part", "parts", noLines));
    // The plugin reports part k at position k.
    const auto& reports = r.Reports();
    // Bounded by both lengths, since a run may hold fewer reports than parts. The seconds of a
    // thread's parts add up on its lane.
    for (std::size_t k = 0; k < reports.size() && k < parts.size(); ++k) {
      const int t = parts[k].thread;
      if (t < 0 || t >= static_cast<int>(v.lanes.size())) continue;
      v.lanes[static_cast<std::size_t>(t)].reported = true;
      v.lanes[static_cast<std::size_t>(t)].pluginSeconds += reports[k].dSeconds;
    }
  } else {
    if (known(r.Origin())) v.markers.push_back({"dispatch", at(r.Origin())});
    if (known(r.FirstMessage())) v.markers.push_back({"first message", at(r.FirstMessage())});
    if (known(r.TimeoutAt())) v.markers.push_back({"timeout", at(r.TimeoutAt())});
    const auto& bands = r.Bands();
    // Stripes and line marks name their band by its position in Bands(); this maps that position
    // to a lane.
    std::vector<int> laneOfBand(bands.size(), -1);
    std::vector<std::pair<WORD, int>> noLines, missing;
    for (std::size_t b = 0; b < bands.size(); ++b) {
      const CRunRecorder::Band& band = bands[b];
      RunLane lane;
      lane.pid = band.node;
      lane.tid = band.band;
      lane.name = "band " + std::to_string(band.band) + " (index " + std::to_string(band.index) + ")";
      lane.group = "node " + std::to_string(band.node);
      lane.noLines = !band.hasLines;
      // A band without lines owes no stripe, so it counts as idle and not as missing.
      lane.missing = band.hasLines && !band.final;
      if (lane.noLines) noLines.emplace_back(band.node, band.index);
      if (lane.missing) missing.emplace_back(band.node, band.index);
      laneOfBand[b] = static_cast<int>(v.lanes.size());
      v.lanes.push_back(lane);
    }
    v.noLines = ByNode(noLines);
    v.missing = ByNode(missing);
    const auto& stripes = r.Stripes();
    for (const CRunRecorder::Stripe& s : stripes) {
      // A stripe whose band is outside the list has no lane to sit on and is left out.
      if (s.band < 0 || static_cast<std::size_t>(s.band) >= bands.size()) continue;
      RunBar bar;
      bar.lane = laneOfBand[static_cast<std::size_t>(s.band)];
      bar.name = "stripe " + std::to_string(s.chunk) + " of band " + std::to_string(s.band);
      bar.startUs = at(s.start);
      bar.endUs = at(s.end);
      bar.firstLine = s.lines.first;
      bar.lastLine = s.lines.last;
      bar.lines = s.lines.count;
      if (s.checked) {
        ++v.stripesChecked;
        // A negative diffX means that the comparison found no differing pixel.
        bar.verified = s.diffX < 0 ? 1 : 2;
        bar.diffX = s.diffX;
        bar.diffY = s.diffY;
        if (bar.verified == 2) {
          ++v.lanes[static_cast<std::size_t>(bar.lane)].mismatches;
          v.mismatches.push_back("node " + std::to_string(s.node) + " band " + std::to_string(s.index) + ", stripe " +
                                 std::to_string(s.chunk) + " (lines " + std::to_string(s.lines.first) + "\xE2\x80\x93" +
                                 std::to_string(s.lines.last) + "): first differing pixel x " + std::to_string(s.diffX) +
                                 ", y " + std::to_string(s.diffY));
        }
      }
      v.bars.push_back(bar);
    }
    v.lineMarks.reserve(r.LineMarks().size());
    for (const CRunRecorder::LineMark& m : r.LineMarks())
      if (m.band >= 0 && static_cast<std::size_t>(m.band) < bands.size())
        v.lineMarks.push_back(RunLineMark{laneOfBand[static_cast<std::size_t>(m.band)], at(m.at), m.percent});
    // The lines a band's worker said it computed after the band's last
    // stripe that came: work done whose result never arrived (a failed or
    // timed-out run).
    {
      // The very low start value makes every mark count as late on a band that delivered no stripe
      // at all.
      std::vector<double> lastEnd(v.lanes.size(), -1e300);
      for (const RunBar& bar : v.bars) lastEnd[static_cast<std::size_t>(bar.lane)] = std::max(lastEnd[static_cast<std::size_t>(bar.lane)], bar.endUs);
      std::vector<RunBar> partial(v.lanes.size());
      // Builds at most one extra bar per lane from the marks strictly later than its last stripe.
      // With that stripe ending at 900 and marks at 850, 950 and 1000, the bar runs from 950 to
      // 1000 and counts 2 lines. This relies on the marks being in time order.
      for (const RunLineMark& m : v.lineMarks) {
        const auto l = static_cast<std::size_t>(m.lane);
        if (m.us <= lastEnd[l]) continue;
        RunBar& p = partial[l];
        if (p.lines == 0) p.startUs = m.us;
        p.endUs = m.us;
        ++p.lines;
      }
      for (std::size_t l = 0; l < partial.size(); ++l) {
        // Late marks alone are not enough: a band whose final stripe came has lost no work, so it
        // gets no extra bar.
        if (partial[l].lines == 0 || !v.lanes[l].missing) continue;
        RunBar& p = partial[l];
        p.lane = static_cast<int>(l);
        p.partial = true;
        p.name = std::to_string(p.lines) + " lines computed after the last stripe that came; their stripe never arrived";
        v.bars.push_back(p);
      }
    }
    for (const CRunRecorder::Node& n : r.Nodes()) {
      RunNodeSeconds ns;
      ns.node = n.id;
      ns.reported = n.elapsedReported;
      ns.elapsed = n.elapsed;
      // Sized by the node's band count so that a report's index is its position; the loop below
      // skips larger indexes. The separate flags tell a band that reported 0 seconds from one that
      // did not report.
      ns.bandSeconds.assign(n.bands, 0.0);
      ns.bandReported.assign(n.bands, false);
      for (const _CALCREPORT& rep : r.Reports())
        if (rep.wNodeId == n.id && rep.wIndex < n.bands) {
          ns.bandSeconds[rep.wIndex] = rep.dSeconds;
          ns.bandReported[rep.wIndex] = true;
        }
      v.nodes.push_back(ns);
    }
    // Matches on node and index together, because the index counts within a node and repeats from
    // one node to the next.
    for (std::size_t b = 0; b < bands.size(); ++b)
      for (const RunNodeSeconds& ns : v.nodes)
        if (ns.node == bands[b].node && bands[b].index < ns.bandReported.size() && ns.bandReported[bands[b].index]) {
          RunLane& lane = v.lanes[static_cast<std::size_t>(laneOfBand[b])];
          lane.reported = true;
          lane.pluginSeconds = ns.bandSeconds[bands[b].index];
        }
  }
  // Puts the partial bars, which were appended last, among their lane's other bars. Bars with
  // equal starts keep the order in which they were added.
  std::stable_sort(v.bars.begin(), v.bars.end(), [](const RunBar& a, const RunBar& b) {
    return a.lane != b.lane ? a.lane < b.lane : a.startUs < b.startUs;
  });
  // A partial bar stretches the time axis but adds nothing to busy time, finish or lines, since
  // its result did not arrive.
  for (const RunBar& bar : v.bars) {
    RunLane& lane = v.lanes[static_cast<std::size_t>(bar.lane)];
    v.spanUs = std::max(v.spanUs, bar.endUs);
    if (bar.partial) continue;
    lane.busyUs += std::max(0.0, bar.endUs - bar.startUs);
    lane.finishUs = std::max(lane.finishUs, bar.endUs);
    lane.lines += bar.lines;
    ++lane.bars;
  }
  // Known only now that the bars are summed; it also covers threads that took no part.
  if (v.local)
    for (RunLane& lane : v.lanes) lane.noLines = lane.lines == 0;
  // Counts back from the last arrival: a finish at 500000 with 0.3 reported seconds gives a start
  // at 200000. A band without stripes has no finish to count from and keeps zeros.
  for (RunLane& lane : v.lanes)
    if (!v.local && lane.reported && lane.finishUs > 0) {
      lane.computeEndUs = lane.finishUs;
      lane.computeStartUs = lane.finishUs - lane.pluginSeconds * 1e6;
    }
  for (RunNodeSeconds& ns : v.nodes)
    for (const RunLane& lane : v.lanes)
      if (lane.pid == ns.node) ns.lastArrivalUs = std::max(ns.lastArrivalUs, lane.finishUs);
  // Balance over every lane that could have worked: a thread that ran only
  // parts with no lines, or a band the layout gives none, waited while
  // another worked, and lowers it.
  double longest = 0, sum = 0;
  // Busy times of 4, 2 and 0 give 6 / 3 / 4 = 0.5, so the idle lane pulls the figure down.
  for (const RunLane& lane : v.lanes) {
    ++v.balanceLanes;
    if (lane.noLines) ++v.idleLanes;
    longest = std::max(longest, lane.busyUs);
    sum += lane.busyUs;
  }
  if (longest > 0 && v.balanceLanes > 0) v.balance = sum / static_cast<double>(v.balanceLanes) / longest;
  // Wall clock: when each lane that ran something was done, from time 0.
  int finished = 0;
  double finishSum = 0;
  // A high start value for the minimum below; it is set back to 0 if no lane ran a bar, so it does
  // not reach the result.
  v.firstFinishUs = 1e300;
  for (const RunLane& lane : v.lanes) {
    if (lane.bars == 0) continue;
    ++finished;
    finishSum += lane.finishUs;
    v.firstFinishUs = std::min(v.firstFinishUs, lane.finishUs);
    v.lastFinishUs = std::max(v.lastFinishUs, lane.finishUs);
  }
  if (finished == 0) v.firstFinishUs = 0;
  // Finishes at 80 and 100 give 90 / 100 = 0.9. Unlike the balance above, lanes without bars are
  // left out.
  if (finished > 0 && v.lastFinishUs > 0) v.wallBalance = finishSum / finished / v.lastFinishUs;
  // Without a bar to set the span, the axis falls back to the recorded end of the run.
  if (v.spanUs <= 0 && known(r.EndTime())) v.spanUs = at(r.EndTime());
  for (const RunPhase& p : v.phases) {
    // firstUs starts at 0, so only a phase that began before the render can move it, and it stays
    // at or below 0.
    v.firstUs = std::min(v.firstUs, p.startUs);
    v.spanUs = std::max(v.spanUs, p.endUs);
  }
  for (const RunMarker& m : v.markers) v.spanUs = std::max(v.spanUs, m.us);
  return v;
}

}  // namespace host
