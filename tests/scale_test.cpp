// The scaling study: its statistics against synthetic sweeps whose answer
// is known, its JSON read with nlohmann-json and read back, comparisons of
// synthetic results, and the program's scale command end to end (one real
// sweep; no test here asserts a speed), in-process (tests/in_process_program.h)
// but for the stops by a signal, which the built program takes.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/scale/scale_output.h"
#include "host/scale/scale_stats.h"
#include "host/output/timing_table.h"
#include "tests/in_process_program.h"
#include "tests/run_program.h"

namespace {

using nlohmann::json;
using testing_support::ProgramResult;
using testing_support::ProgramRun;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

// A local point whose renders all take `seconds` (three renders: the
// value, 2% more and 2% less, so that it has a spread).
host::ScalePoint Local(int threads, double seconds, int preset = 1) {
  // Each field left unset here keeps its default, so the point is a local one unless the caller
  // changes `run`. With the same preset and thread count, two calls give points of equal key
  // whatever their `seconds`, which the merge and compare tests rely on.
  host::ScalePoint p;
  p.preset = preset;
  p.threads = threads;
  p.parts = threads * 10;
  p.pixels = 1250 * 750;
  // The first value is the median of the three, since the others lie 2% either side: Local(1, 0.1)
  // has median 0.1, minimum 0.098 and maximum 0.102. Two points thus overlap when their `seconds`
  // are within a few percent of each other.
  p.seconds = {seconds, seconds * 1.02, seconds * 0.98};
  return p;
}

// A sweep over 1, 2, 4, 8, 15 threads whose medians follow Amdahl's law with
// serial fraction f, each speed-up times (1 + noise[i]).
std::vector<host::ScalePoint> AmdahlSweep(double f, const std::vector<double>& noise = {}) {
  std::vector<host::ScalePoint> points;
  // The expectations below use these counts by value and by position: index 0 is the one-thread
  // baseline and index 4 is 15 threads.
  const int counts[] = {1, 2, 4, 8, 15};
  for (std::size_t i = 0; i < std::size(counts); ++i) {
    // A noise list shorter than the counts, or an empty one, leaves the remaining speed-ups
    // exactly on the law.
    const double speedup = host::AmdahlSpeedup(f, counts[i]) * (1.0 + (i < noise.size() ? noise[i] : 0.0));
    // The one-thread point takes 0.1 s and the others divide that by their speed-up. With f = 0.1
    // on 15 threads the speed-up is 1 / (0.1 + 0.9 / 15) = 6.25, so the median is 0.016 s.
    points.push_back(Local(counts[i], 0.1 / speedup));
  }
  return points;
}

// Goes the way a real result goes: points to figures, then points and figures together to series.
// The serial fraction put into the sweep must come back out of the fit, and the efficiency limits
// must be two of the measured counts, not values in between.
TEST(ScaleStatsTest, AmdahlFitAndEfficiencyThresholdOfSyntheticSweeps) {
  const struct {
    const char* name;
    std::vector<host::ScalePoint> points;
    // The exact sweeps allow only rounding error. The noisy one allows 0.01, since its speed-ups
    // no longer lie on one curve and the fit has to settle between them.
    double serialFraction, tolerance;
    // The last count still at half efficiency or better, and the first one under it. `firstUnder`
    // stays empty when the sweep ends before efficiency drops that far: in the noisy case 15
    // threads still reach 1 / 1.7 = 58.8%, less 3%, or about 57%.
    std::optional<int> upTo, firstUnder;
  } cases[] = {
      // S = n: efficiency 100% throughout.
      {"perfect scaling", AmdahlSweep(0.0), 0.0, 1e-6, 15, std::nullopt},
      // f = 0.1: efficiency 1 / (n f + 1 - f) is 58.8% on 8 threads, 41.7% on 15.
      {"serial fraction 0.1", AmdahlSweep(0.1), 0.1, 1e-6, 8, 15},
      // f = 0.4: 55.6% on 2 threads, 38.5% on 4.
      {"serial fraction 0.4", AmdahlSweep(0.4), 0.4, 1e-6, 2, 4},
      // f = 0.05 with speed-ups off by up to 4% either way.
      {"noisy, serial fraction 0.05", AmdahlSweep(0.05, {0.0, 0.03, -0.04, 0.02, -0.03}), 0.05, 0.01, 15, std::nullopt},
      // Better than linear (caches): the fit stops at 0.
      {"superlinear", AmdahlSweep(0.0, {0.0, 0.1, 0.2, 0.1, 0.1}), 0.0, 1e-6, 15, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<host::PointFigures> figures = host::FiguresOf(c.points);
    const std::vector<host::ScaleSeries> series = host::SeriesOf(c.points, figures);
    // The points share one preset and are all local, so they form a single series. This has to
    // stop the test on failure, because series[0] is read next.
    ASSERT_EQ(series.size(), 1u) << c.name;
    ASSERT_TRUE(series[0].serialFraction) << c.name;
    EXPECT_NEAR(*series[0].serialFraction, c.serialFraction, c.tolerance) << c.name;
    EXPECT_EQ(series[0].limit.upTo, c.upTo) << c.name;
    EXPECT_EQ(series[0].limit.firstUnder, c.firstUnder) << c.name;
    // The one-thread point is its own baseline, so its speed-up is 1. The noise lists start with
    // 0.0 to keep that baseline exact.
    EXPECT_NEAR(*figures[0].speedup, 1.0, 1e-12) << c.name;
  }
  // The fit's own 50% point: (1 + f) / f.
  EXPECT_NEAR(*host::HalfEfficiencyWorkers(0.1), 11.0, 1e-12);
  // With no serial part the efficiency stays at 100%, so there is no worker count at which it
  // reaches half and (1 + f) / f would divide by zero. The answer is empty instead.
  EXPECT_FALSE(host::HalfEfficiencyWorkers(0.0));
}

// Feeds the threshold search directly with pairs of worker count and efficiency, so the values at
// and around one half can be chosen exactly rather than through render times.
TEST(ScaleStatsTest, EfficiencyThresholdIsTheFirstFallUnderHalf) {
  const struct {
    std::vector<std::pair<int, double>> points;
    std::optional<int> upTo, firstUnder;
  } cases[] = {
      {{{1, 1.0}, {2, 0.9}, {4, 0.6}, {8, 0.45}, {15, 0.3}}, 4, 8},
      // A later recovery does not move the threshold.
      {{{1, 1.0}, {2, 0.7}, {4, 0.4}, {8, 0.6}}, 2, 4},
      // Exactly one half is not under.
      {{{1, 1.0}, {2, 0.5}}, 2, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const host::EfficiencyLimit limit = host::EfficiencyThreshold(c.points);
    EXPECT_EQ(limit.upTo, c.upTo);
    EXPECT_EQ(limit.firstUnder, c.firstUnder);
  }
}

// The baseline is looked up within the same preset. Here preset 1 has points for 1 and 4 threads,
// while preset 2 has only one for 4 threads and must not borrow the other preset's baseline.
TEST(ScaleStatsTest, FiguresNeedTheOneThreadPointOfTheSamePreset) {
  std::vector<host::ScalePoint> points{Local(1, 0.2, 1), Local(4, 0.05, 1), Local(4, 0.1, 2)};
  // Given out of order, so the median needs a sort: 0.04, 0.05, 0.06, 0.07 gives (0.05 + 0.06) / 2
  // = 0.055. Taking the middle of the unsorted list would give 0.045.
  points[1].seconds = {0.06, 0.04, 0.05, 0.07};  // even count: the middle two's mean
  const auto figures = host::FiguresOf(points);
  EXPECT_DOUBLE_EQ(figures[1].seconds.median, 0.055);
  EXPECT_DOUBLE_EQ(figures[1].seconds.min, 0.04);
  EXPECT_DOUBLE_EQ(figures[1].seconds.max, 0.07);
  // The baseline's median is 0.2 s, so the speed-up is about 3.64, and over 4 threads the
  // efficiency is about 91%.
  EXPECT_NEAR(*figures[1].speedup, 0.2 / 0.055, 1e-12);
  EXPECT_NEAR(*figures[1].efficiency, 0.2 / 0.055 / 4, 1e-12);
  // 1250 x 750 pixels are 0.9375 megapixels; over the median of 0.055 s that is about 17 a second,
  // or about 4.3 for each of the 4 workers.
  EXPECT_NEAR(figures[1].megapixelsPerSecond, 0.9375 / 0.055, 1e-9);
  EXPECT_NEAR(figures[1].megapixelsPerSecondPerWorker, 0.9375 / 0.055 / 4, 1e-9);
  // Preset 2 has no one-thread point: no speed-up, no fit.
  EXPECT_FALSE(figures[2].speedup);
  EXPECT_FALSE(figures[2].efficiency);
  const auto series = host::SeriesOf(points, figures);
  // Preset 2 still gets a series of its own, only without a serial fraction, so a reader of the
  // series has to test the optional first.
  ASSERT_EQ(series.size(), 2u);
  EXPECT_FALSE(series[1].serialFraction);
  // Node points count their bands as workers.
  host::ScalePoint nodes = Local(1, 0.05);
  nodes.run = "nodes";
  // The bands of all nodes add up to 15 workers, and they count instead of `threads`, which is
  // still 1 from Local.
  nodes.nodeBands = {5, 5, 5};
  EXPECT_EQ(host::Workers(nodes), 15);
  EXPECT_EQ(host::LayoutName(nodes), "nodes 5,5,5");
  // An equal worker count does not make two points the same: 15 bands on nodes and 15 local
  // threads have different keys, so their renders are kept apart when results are merged or
  // compared.
  EXPECT_NE(host::PointKey(nodes), host::PointKey(Local(15, 0.05)));
}

TEST(ScaleStatsTest, CompareCallsOverlappingRangesTheSame) {
  // Replaces Local's render times with the given ones but keeps its other fields, so points of the
  // two results pair up by thread count alone.
  auto times = [](int threads, std::vector<double> seconds) {
    host::ScalePoint p = Local(threads, 1);
    p.seconds = std::move(seconds);
    return p;
  };
  const std::vector<host::ScalePoint> base{times(1, {0.100, 0.104, 0.098}), times(2, {0.052, 0.050, 0.055}),
                                           times(4, {0.030, 0.031, 0.029}), times(8, {0.020, 0.021})};
  const std::vector<host::ScalePoint> here{times(1, {0.103, 0.106, 0.101}),  // ranges overlap: same
                                           times(2, {0.040, 0.041, 0.042}),  // all below the base's min: faster
                                           times(4, {0.035, 0.036, 0.040}),  // all above its max: slower
                                           times(15, {0.01})};
  const auto c = host::Compare(here, base);
  // Four points of `here` plus the one found only in the base. The list follows the order of
  // `here`, with the base's unmatched point at the end, which the expected verdicts below depend
  // on.
  ASSERT_EQ(c.size(), 5u);
  const host::Verdict expected[] = {host::Verdict::kSame, host::Verdict::kFaster, host::Verdict::kSlower, host::Verdict::kOnlyHere,
                                    host::Verdict::kOnlyBase};
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i].verdict, expected[i]) << "point " << i << ": " << host::VerdictName(c[i].verdict);
  // The ratio is the base's median over this result's median, so above 1 means faster than the
  // base: 0.052 / 0.041 is about 1.27.
  EXPECT_NEAR(c[1].ratio, 0.052 / 0.041, 1e-12);
  // The bounds pair opposite extremes. The lowest ratio sets the base's fastest render against the
  // slowest here, about 1.19, and the highest does the reverse, about 1.38. Both above 1 means
  // that the ranges do not overlap.
  EXPECT_NEAR(c[1].low, 0.050 / 0.042, 1e-12);
  EXPECT_NEAR(c[1].high, 0.055 / 0.040, 1e-12);
  // `base` is an index into the base's points; entry 3 is the point for 8 threads, which `here`
  // lacks.
  EXPECT_EQ(c[4].base, 3u);
  // A result compared with itself is the same everywhere.
  for (const host::PointComparison& p : host::Compare(base, base)) EXPECT_EQ(p.verdict, host::Verdict::kSame);
}

// Points are joined by key, not by their times: the second one-thread point is twice as slow, yet
// its three renders are added to the first one's three. The point for 2 threads has no partner and
// is appended.
TEST(ScaleStatsTest, MergeJoinsTheRendersOfTheSamePoint) {
  std::vector<host::ScalePoint> points{Local(1, 0.1)};
  host::MergePoints(points, {Local(1, 0.2), Local(2, 0.05)});
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].seconds.size(), 6u);
  EXPECT_EQ(points[1].threads, 2);
}

// Shared by the output and command tests, which address its points by index: 0 to 4 are the local
// points for 1, 2, 4, 8 and 15 threads, and 5 is the node point. Adding or reordering points here
// shifts the expectations in those tests.
host::ScaleResult SyntheticResult() {
  host::ScaleResult r;
  // The quotation marks must be escaped in the JSON; the text is compared both after
  // nlohmann-json's parse and after the program's own reader.
  r.machine.cpu = "Test CPU \"quoted\" <b>";
  r.machine.hardwareThreads = 15;
  r.machine.kernel = "scalar";
  r.machine.version = "1.0.0";
  r.machine.date = "2026-12-24T12:00:00Z";
  r.machine.loadBefore = {0.5, 0.25, 0.125};
  r.machine.loadAfter = {1.5, 0.5, 0.25};
  r.machine.othersCpus = 0.25;
  r.repeat = 3;
  r.warmups = 1;
  r.points = AmdahlSweep(0.1);
  // A median of 0.02 s against the local one-thread 0.1 s gives a speed-up of 5 on 15 bands.
  host::ScalePoint nodes = Local(1, 0.02);
  nodes.run = "nodes";
  // Local filled in a thread count and parts; a node point has neither, and the CSV test expects
  // its threads column to be empty.
  nodes.threads = 0;
  nodes.parts = 0;
  nodes.nodeBands = {5, 5, 5};
  r.points.push_back(nodes);
  return r;
}

TEST(ScaleOutputTest, JsonHoldsEveryRenderAndTheStatisticsAndReadsBack) {
  const host::ScaleResult r = SyntheticResult();
  // Parsed by nlohmann-json first, so a mistake shared by the program's writer and reader cannot
  // hide; the reader has its turn further down.
  const json doc = json::parse(host::FormatScaleJson(r, nullptr));
  EXPECT_EQ(doc["scale"], 1);
  EXPECT_EQ(doc["machine"]["cpu"], r.machine.cpu);
  EXPECT_EQ(doc["machine"]["hardware_threads"], 15);
  EXPECT_EQ(doc["machine"]["load_after"][0], 1.5);
  EXPECT_EQ(doc["machine"]["busy"], false);
  EXPECT_EQ(doc["repeat"], 3);
  ASSERT_EQ(doc["points"].size(), r.points.size());
  for (std::size_t i = 0; i < r.points.size(); ++i) {
    const json& p = doc["points"][i];
    ASSERT_EQ(p["seconds"].size(), 3u) << i;
    // Compared to within a microsecond, so the written text need not carry every digit of the
    // double.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(p["seconds"][k].get<double>(), r.points[i].seconds[k], 1e-6) << i;
    EXPECT_EQ(p["preset"], 1);
    EXPECT_EQ(p["pixels"], 937500);
  }
  EXPECT_EQ(doc["points"][4]["threads"], 15);
  EXPECT_NEAR(doc["points"][4]["speedup"].get<double>(), host::AmdahlSpeedup(0.1, 15), 1e-3);
  EXPECT_EQ(doc["points"][5]["run"], "nodes");
  EXPECT_EQ(doc["points"][5]["node_bands"], json::array({5, 5, 5}));
  EXPECT_EQ(doc["points"][5]["workers"], 15);
  // Local and node runs of one preset are separate series, each with its own fit.
  ASSERT_EQ(doc["series"].size(), 2u);
  EXPECT_NEAR(doc["series"][0]["serial_fraction"].get<double>(), 0.1, 1e-5);
  EXPECT_EQ(doc["series"][0]["efficiency_half"]["up_to"], 8);
  EXPECT_EQ(doc["series"][0]["efficiency_half"]["first_under"], 15);
  // One node point, speed-up 5 on 15 bands against the local thread: the
  // law solved for f, (n / S - 1) / (n - 1) = 1/7.
  EXPECT_NEAR(doc["series"][1]["serial_fraction"].get<double>(), 1.0 / 7.0, 1e-5);

  host::ScaleResult back;
  std::string error;
  // The second argument is the name that the reader puts into its messages, not a file to open:
  // the text itself is passed in.
  ASSERT_TRUE(host::ReadScaleJson(host::FormatScaleJson(r, nullptr), "r.json", &back, &error)) << error;
  ASSERT_EQ(back.points.size(), r.points.size());
  // Keys and order must survive the round trip, because merging and comparing saved results match
  // points by key.
  for (std::size_t i = 0; i < r.points.size(); ++i) EXPECT_EQ(host::PointKey(back.points[i]), host::PointKey(r.points[i]));
  EXPECT_EQ(back.machine.cpu, r.machine.cpu);
  EXPECT_DOUBLE_EQ(back.machine.othersCpus, 0.25);

  // CSV: a line a render.
  const std::string csv = host::FormatScaleCsv(r);
  // Six points of three renders each and one further line: 19 line ends.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 6 * 3);
  // The node point's row: preset 1, an empty threads column, and the bands in quotation marks
  // since their commas would otherwise split the field, then the 15 workers.
  EXPECT_NE(csv.find("1,nodes,,\"5,5,5\",15,2,"), std::string::npos) << csv;
}

TEST(ScaleOutputTest, ComparisonInTheJsonAndTheTable) {
  host::ScaleComparison cmp;
  cmp.baseName = "base.json";
  cmp.base = SyntheticResult();
  host::ScaleResult here = SyntheticResult();
  // Changed before Compare runs, since the verdicts are worked out there and only formatted later.
  // Halving the 2-thread times moves their range to 0.49 to 0.51 of the old median, clear of the
  // base's 0.98 to 1.02, so the verdict is faster with a ratio of 2.
  for (double& s : here.points[1].seconds) s *= 0.5;
  cmp.points = host::Compare(here.points, cmp.base.points);
  const json doc = json::parse(host::FormatScaleJson(here, &cmp));
  ASSERT_EQ(doc["comparison"]["points"].size(), 6u);
  EXPECT_EQ(doc["comparison"]["points"][0]["verdict"], "same");
  EXPECT_EQ(doc["comparison"]["points"][1]["verdict"], "faster");
  EXPECT_NEAR(doc["comparison"]["points"][1]["ratio"].get<double>(), 2.0, 1e-4);
  const std::string table = host::FormatScaleTable(here, &cmp);
  EXPECT_NE(table.find("points: 5 same, 1 faster"), std::string::npos) << table;
}

// The timing output of a single render has a summary instead of a list of points, and the scale
// reader accepts it as a result with one point. This ties the two formats together: a field
// renamed in the timing table would fail here.
TEST(ScaleOutputTest, RenderTimingJsonIsOnePoint) {
  host::RunFigures s;
  s.presetText = "3";
  s.run = "mpi";
  s.nodeBands = {4, 4, 4, 3};
  s.everyRenderSeconds = {0.012};
  s.renderSeconds = 0.012;
  s.width = 1250;
  s.height = 750;
  host::MachineFacts m;
  m.cpu = "Test CPU";
  m.hardwareThreads = 32;
  // The machine facts travel in the same output; the hardware thread count is checked after
  // reading to show that they arrive.
  s.machine = m;
  const std::string text = host::FormatTimingTable({}, host::TimingFormat::kJson, "mpi", false, 0, &s);
  host::ScaleResult r;
  std::string error;
  ASSERT_TRUE(host::ReadScaleJson(text, "job.json", &r, &error)) << error << "\n" << text;
  ASSERT_EQ(r.points.size(), 1u);
  EXPECT_EQ(r.points[0].preset, 3);
  EXPECT_EQ(r.points[0].run, "mpi");
  EXPECT_EQ(r.points[0].nodeBands, (std::vector<int>{4, 4, 4, 3}));
  EXPECT_EQ(r.points[0].seconds, std::vector<double>{0.012});
  EXPECT_EQ(r.points[0].pixels, 937500);
  EXPECT_EQ(r.machine.hardwareThreads, 32);
  // The preset text as the plugin reads it: none is preset 0, "99" the whole figure.
  EXPECT_EQ(host::PresetRow(""), 0);
  // The leading digits count and the rest of the text is ignored.
  EXPECT_EQ(host::PresetRow("7x"), 7);
  EXPECT_EQ(host::PresetRow("99"), 8);
}

TEST(ScaleOutputTest, UnreadableResultsAreRefusedNamingTheProblem) {
  // A valid point, put before a broken one in a case below: the message must then say point 2,
  // which shows that points are counted from 1 and that the good one was passed over.
  const std::string point = R"({"preset": 1, "run": "local", "threads": 2, "pixels": 100, "seconds": [0.1]})";
  const struct {
    std::string text, message;
  } cases[] = {
      {"not json", "r.json: not a result that can be read"},
      {"[1, 2]", "r.json: not a JSON object"},
      {"{}", "neither a scale result"},
      {R"({"points": [{"preset": 9, "run": "local", "threads": 2, "pixels": 100, "seconds": [0.1]}]})", "\"preset\" is not a whole number from 0 to 8"},
      {R"({"points": [{"preset": 1, "run": "local", "threads": 2, "pixels": 100, "seconds": [-0.1]}]})", "not a positive number of seconds"},
      {R"({"points": [{"preset": 1, "run": "local", "threads": 2, "pixels": 100, "seconds": []}]})", "is not a list of render times"},
      {R"({"points": [{"preset": 1, "run": "cloud", "threads": 2, "pixels": 100, "seconds": [0.1]}]})", "\"run\" is not"},
      {R"({"points": [{"preset": 1, "run": "nodes", "pixels": 100, "seconds": [0.1]}]})", "has no \"node_bands\""},
      {R"({"points": [)" + point + R"(, {"preset": 1}]})", "point 2 has no \"run\""},
      {R"({"summary": {"preset": null, "run": "mpi", "node_bands": [2], "seconds": {"render": 0.1}}})", "has no \"width\""},
  };
  for (const auto& c : cases) {
    host::ScaleResult r;
    std::string error;
    EXPECT_FALSE(host::ReadScaleJson(c.text, "r.json", &r, &error)) << c.text;
    // Only a part of the message is compared, so wording around it may change without breaking the
    // test.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n" << error;
  }
}

// The program's scale command.
ProgramResult Scale(const std::vector<std::string>& args) {
  ProgramRun run;
  // The module option stands before the command word, and the caller's arguments follow it, so
  // they are read as options of the scale command.
  run.args = {SPRINDAVAL_PROGRAM, "--module", SPRINDAVAL_MODULE_PATH, "scale"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  return testing_support::RunInProcess(run);
}

TEST(ScaleCommandTest, ARealSweepOfTwoThreadCountsAndTwoRepeats) {
  TempDir dir;
  const std::string result = (dir.path / "result.json").string();
  const std::string report = (dir.path / "scale.html").string();
  // The thread counts are given in descending order on purpose; the points are expected back in
  // ascending order.
  ProgramResult r = Scale({"--threads-list", "2,1", "--repeat", "2", "--preset", "2", "--timing", "json", "--report", report});
  ASSERT_EQ(r.code, 0) << r.err;
  // Saved for the self-comparison below, which reads standard output as a result file; anything
  // else printed there would make it unreadable.
  WriteText(result, r.out);
  const json doc = json::parse(r.out);
  ASSERT_EQ(doc["points"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const json& p = doc["points"][i];
    EXPECT_EQ(p["threads"], static_cast<int>(i + 1)) << "points in thread order";
    EXPECT_EQ(p["preset"], 2);
    EXPECT_EQ(p["pixels"], 1250 * 750);
    // One time for each of the two repeats: a warm-up render must not appear among them.
    ASSERT_EQ(p["seconds"].size(), 2u);
    for (const json& s : p["seconds"]) EXPECT_GT(s.get<double>(), 0.0);
    EXPECT_FALSE(p["speedup"].is_null());
  }
  EXPECT_NEAR(doc["points"][0]["speedup"].get<double>(), 1.0, 1e-9);
  // The value depends on the machine, so only its range is checked: the fit has to stay within 0
  // and 1 even when two threads are slower than one.
  const double f = doc["series"][0]["serial_fraction"].get<double>();
  EXPECT_GE(f, 0.0);
  EXPECT_LE(f, 1.0);
  EXPECT_GE(doc["machine"]["hardware_threads"].get<int>(), 1);
  EXPECT_FALSE(doc["machine"]["version"].get<std::string>().empty());
  const std::string page = ReadText(report);
  for (const char* plot : {"id=\"speedup\"", "id=\"efficiency\"", "id=\"throughput\"", "id=\"distribution\""})
    EXPECT_NE(page.find(plot), std::string::npos) << plot;

  // The result compared with itself, read back from its file: every point the same.
  r = Scale({"--merge", result, "--compare", result});
  ASSERT_EQ(r.code, 0) << r.err;
  // The line end right after "same" matters: it shows that no other verdict was counted.
  EXPECT_NE(r.out.find("points: 2 same\n"), std::string::npos) << r.out;
  // The table and CSV of a sweep.
  r = Scale({"--threads-list", "1", "--repeat", "2", "--timing", "csv", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Two renders and one further line, as in the synthetic CSV.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
  r = Scale({"--threads-list", "1", "--nodes-list", "2", "--repeat", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("1 thread "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nodes "), std::string::npos) << r.out;
  // Without a preset option the sweep takes preset 0. Its local series has only the one-thread
  // point, where the law solved for f, (n / S - 1) / (n - 1), would be 0 / 0, so the table says so
  // in words.
  EXPECT_NE(r.out.find("preset 0, local: no speed-ups"), std::string::npos) << r.out;
}

TEST(ScaleCommandTest, CompareOfSyntheticResultsFromFiles) {
  TempDir dir;
  host::ScaleResult base = SyntheticResult(), here = SyntheticResult();
  // At 0.8 the slowest render is 0.816 of the base's median, below the base's fastest at 0.98; at
  // 1.3 in the next line the fastest is 1.274, above the base's slowest at 1.02. Both ranges are
  // clear of the base's, so the verdicts do not hinge on rounding in the files.
  for (double& s : here.points[2].seconds) s *= 0.8;  // 4 threads: faster
  for (double& s : here.points[3].seconds) s *= 1.3;  // 8 threads: slower
  WriteText(dir.path / "base.json", host::FormatScaleJson(base, nullptr));
  WriteText(dir.path / "here.json", host::FormatScaleJson(here, nullptr));
  const ProgramResult r = Scale({"--merge", (dir.path / "here.json").string(), "--compare", (dir.path / "base.json").string(),
                                 "--timing", "json", "--report", (dir.path / "c.html").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const json doc = json::parse(r.out);
  std::vector<std::string> verdicts;
  for (const json& p : doc["comparison"]["points"]) verdicts.push_back(p["verdict"]);
  // In point order: 1, 2, 4, 8 and 15 threads, then the node point.
  EXPECT_EQ(verdicts, (std::vector<std::string>{"same", "same", "faster", "slower", "same", "same"}));
  EXPECT_NE(ReadText(dir.path / "c.html").find("id=\"comparison\""), std::string::npos);
  // A render's --timing json merges into the same kind of result.
  const ProgramResult render = [&] {
    ProgramRun run;
    run.args = {SPRINDAVAL_PROGRAM, "--module", SPRINDAVAL_MODULE_PATH, "render", "-q", "--threads", "2", "--repeat", "2",
                "--timing", "json", "-o", (dir.path / "x.png").string()};
    return testing_support::RunInProcess(run);
  }();
  ASSERT_EQ(render.code, 0) << render.err;
  WriteText(dir.path / "render.json", render.out);
  // The thread count and both repeats of the render have to come through the merge as one point,
  // as if a sweep had measured it.
  const ProgramResult merged = Scale({"--merge", (dir.path / "render.json").string(), "--timing", "json"});
  ASSERT_EQ(merged.code, 0) << merged.err;
  const json m = json::parse(merged.out);
  ASSERT_EQ(m["points"].size(), 1u);
  EXPECT_EQ(m["points"][0]["threads"], 2);
  EXPECT_EQ(m["points"][0]["seconds"].size(), 2u);
}

// Exit code 2 stands for a command line that cannot be used, 1 for a file that cannot be read. The
// merge of a.json with a thread list expects 2 although no such file is made here, so options are
// checked against each other before files are opened.
TEST(ScaleCommandTest, UsageAndFileErrors) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"--presets", "9"}, 2, "--presets: '9' is not a list of presets or ranges from 0 to 8"},
      {{"--presets", "3-1"}, 2, "--presets: '3-1' is not a list"},
      {{"--threads-list", "1,,2"}, 2, "--threads-list: '1,,2' is not a list"},
      {{"--threads-list", "0"}, 2, "--threads-list: '0' is not a list"},
      {{"--repeat", "0"}, 2, "--repeat: '0' is not a whole number from 1 to 10000"},
      {{"--preset", "1", "--presets", "all"}, 2, "cannot be used with"},
      {{"--merge", "a.json", "--threads-list", "1"}, 2, "cannot be used with"},
      {{"--compare", "/nonexistent/base.json"}, 1, "cannot read /nonexistent/base.json"},
      {{"--merge", "/nonexistent/a.json"}, 1, "cannot read /nonexistent/a.json"},
  };
  for (const auto& c : cases) {
    const ProgramResult r = Scale(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Errors go to standard error alone, so a caller that redirects standard output to a file does
    // not get a message in place of a result.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST(ScaleCommandTest, AStoppedOrFailedSweepWritesNoResult) {
  // Stopped once the holding module says its render is held: the program
  // ends with 128 + the signal and an existing report file keeps its bytes.
  const struct {
    const char* name;
    int signal;
    // One case is stopped in a sweep of a single point, the other with further local and node
    // points still to come, which must not be started or reported.
    std::vector<std::string> points;
  } cases[] = {{"SIGINT", SIGINT, {"--threads-list", "2"}}, {"SIGTERM", SIGTERM, {"--threads-list", "1,2", "--nodes-list", "2"}}};
  for (const auto& c : cases) {
    TempDir dir;
    WriteText(dir.path / "scale.html", "the report before");
    ProgramRun run;
    run.args = {SPRINDAVAL_PROGRAM, "--module", FIXTURE_HELD_MODULE, "scale", "--report", (dir.path / "scale.html").string()};
    run.args.insert(run.args.end(), c.points.begin(), c.points.end());
    // Held in the first point's warm-up.
    run.env["SPRINDAVAL_FIXTURE_HOLD_AFTER"] = "1";
    // The signal waits for the module's own message, so it arrives while a render is under way.
    // Sent at once, it could hit the program before it was ready to handle it.
    run.act = testing_support::SignalWhenShown("fixture: held after", c.signal);
    // A real child process is needed here: the signal goes to the process that renders, which for
    // an in-process run would be the test itself.
    const ProgramResult r = testing_support::RunProgram(run);
    // 130 for SIGINT and 143 for SIGTERM. RunProgram reports the same numbers for a child killed
    // outright by the signal, so the message checked next is what shows that the program ended in
    // its own way.
    EXPECT_EQ(r.code, 128 + c.signal) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("no result written"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.name << ": " << r.out;
    // The report must be the only entry: a partly written or temporary file left beside it would
    // show up here.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"scale.html"}) << c.name;
    EXPECT_EQ(ReadText(dir.path / "scale.html"), "the report before") << c.name;
  }
  // A plugin that throws: one line naming the point, exit 1.
  ProgramRun run;
  run.args = {SPRINDAVAL_PROGRAM, "--module", FIXTURE_THROWING_MODULE, "scale", "--threads-list", "1"};
  const ProgramResult r = testing_support::RunInProcess(run);
  EXPECT_EQ(r.code, 1) << r.err;
  // A search from position 0 that must match at 0 means that standard error starts with this text,
  // with no other output before it.
  EXPECT_EQ(r.err.rfind("sprindaval: preset 0, 1 thread: the plugin raised an exception", 0), 0u) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

}  // namespace
