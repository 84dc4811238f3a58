#include "host/output/run_view.h"

#include <algorithm>
#include <cstdio>


namespace host {
RunView BuildRunView(const CRunRecorder& r) {
  RunView v;
  v.local = r.GetMode() != CRunRecorder::Mode::kNodes;
  if (v.local) {
    for (int t = 0; t < r.Threads(); ++t) {
      RunLane lane;
      lane.tid = t;
      lane.name = "thread " + std::to_string(t);
      lane.group = "local";
      v.lanes.push_back(lane);
    }
    const auto& parts = r.Parts();
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const CRunRecorder::Part& p = parts[k];
      if (p.lines.count == 0) v.noLines.push_back("part " + std::to_string(k));
      if (p.thread < 0 || p.thread >= static_cast<int>(v.lanes.size())) continue;
      RunBar bar;
      bar.lane = p.thread;
      bar.name = "part " + std::to_string(k);
      bar.startUs = r.Micros(p.start);
      bar.endUs = p.finished ? r.Micros(p.end) : r.Micros(r.EndTime());
      bar.firstLine = p.lines.first;
      bar.lastLine = p.lines.last;
      bar.lines = p.lines.count;
      v.bars.push_back(bar);
    }
  } else {
    const auto& bands = r.Bands();
    std::vector<int> laneOfBand(bands.size(), -1);
    for (std::size_t b = 0; b < bands.size(); ++b) {
      const CRunRecorder::Band& band = bands[b];
      RunLane lane;
      lane.pid = band.node;
      lane.tid = band.band;
      lane.name = "band " + std::to_string(band.band) + " (index " + std::to_string(band.index) + ")";
      lane.group = "node " + std::to_string(band.node);
      const std::string who = "node " + std::to_string(band.node) + " band " + std::to_string(band.index);
      lane.noLines = !band.hasLines;
      lane.missing = band.hasLines && !band.final;
      if (lane.noLines) v.noLines.push_back(who);
      if (lane.missing) v.missing.push_back(who);
      laneOfBand[b] = static_cast<int>(v.lanes.size());
      v.lanes.push_back(lane);
    }
    for (const CRunRecorder::Stripe& s : r.Stripes()) {
      if (s.band < 0 || static_cast<std::size_t>(s.band) >= bands.size()) continue;
      RunBar bar;
      bar.lane = laneOfBand[static_cast<std::size_t>(s.band)];
      bar.name = "stripe " + std::to_string(s.chunk) + " of band " + std::to_string(s.band);
      bar.startUs = r.Micros(s.start);
      bar.endUs = r.Micros(s.end);
      bar.firstLine = s.lines.first;
      bar.lastLine = s.lines.last;
      bar.lines = s.lines.count;
      v.bars.push_back(bar);
    }
    v.lineMarks.reserve(r.LineMarks().size());
    for (const CRunRecorder::LineMark& m : r.LineMarks())
      if (m.band >= 0 && static_cast<std::size_t>(m.band) < bands.size())
        v.lineMarks.push_back(RunLineMark{laneOfBand[static_cast<std::size_t>(m.band)], r.Micros(m.at), m.percent});
    for (const CRunRecorder::Node& n : r.Nodes()) {
      RunNodeSeconds ns;
      ns.node = n.id;
      ns.reported = n.elapsedReported;
      ns.elapsed = n.elapsed;
      ns.bandSeconds.assign(n.bands, 0.0);
      for (const _CALCREPORT& rep : r.Reports())
        if (rep.wNodeId == n.id && rep.wIndex < n.bands) ns.bandSeconds[rep.wIndex] = rep.dSeconds;
      v.nodes.push_back(ns);
    }
  }
  std::stable_sort(v.bars.begin(), v.bars.end(), [](const RunBar& a, const RunBar& b) {
    return a.lane != b.lane ? a.lane < b.lane : a.startUs < b.startUs;
  });
  for (const RunBar& bar : v.bars) {
    RunLane& lane = v.lanes[static_cast<std::size_t>(bar.lane)];
    lane.busyUs += std::max(0.0, bar.endUs - bar.startUs);
    lane.lines += bar.lines;
    ++lane.bars;
    v.spanUs = std::max(v.spanUs, bar.endUs);
  }
  if (v.local)
    for (RunLane& lane : v.lanes) lane.noLines = lane.lines == 0;
  // Balance over the lanes that had lines to paint: a band the plugin's
  // layout gives no lines, or a thread that ran no part with lines, is idle
  // by design and would only lower the mean.
  double longest = 0, sum = 0;
  for (const RunLane& lane : v.lanes) {
    if (lane.noLines) continue;
    ++v.balanceLanes;
    longest = std::max(longest, lane.busyUs);
    sum += lane.busyUs;
  }
  if (longest > 0 && v.balanceLanes > 0) v.balance = sum / static_cast<double>(v.balanceLanes) / longest;
  if (v.spanUs <= 0 && r.EndTime() != CRunRecorder::Clock::time_point{}) v.spanUs = r.Micros(r.EndTime());
  return v;
}

}  // namespace host
