/*
 * Checks the plugin through the calls a host makes, one thread at a time: preset text to view, job
 * setup, local parts, dispatching, worker bands and the master's collecting. A recording host
 * keeps the calls it receives, and the tests compare that record, the painted lines and the
 * plugin's public members with fixed numbers or with an image computed directly by the engine.
 * Local parts need the run's counters and timing table set up first, which the start helper does
 * after the job setup. Distributed tests must dispatch first, because the captured work order is
 * the workers' input and the band table it builds is what results are matched against.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "framework/messages.h"
#include "tests/fake_perf_counter.h"
#include "tests/render_harness.h"

namespace {

using testing_support::DistributedRun;
using testing_support::EngineImage;
using testing_support::HostCall;
using testing_support::PaintedImage;
using testing_support::PresetBytes;
using testing_support::RecordingHost;

// The whole figure at 50 iterations: cheap enough for whole images.
constexpr char16_t kCheapPreset[] = u"8";

// 1250 x 750 is the size a newly built plugin has, so this view equals the one an unresized plugin
// should derive from the same text.
_VIEW_PARAMS DefaultSizedView(std::u16string_view preset) { return renderer::SelectView(PresetBytes(preset), 1250, 750); }

// Computed on the first call and kept for the whole test program, since the engine has to run over
// 750 lines. Callers share the one image through the const reference.
const std::vector<DWORD>& CheapReference() {
  static const std::vector<DWORD> image = EngineImage(DefaultSizedView(kCheapPreset));
  return image;
}

TEST(IdentityTest, ImageSettingsAndInformationBlock) {
  CDefaultPlugin plugin;
  EXPECT_EQ(plugin.m_nWidth, 1250);
  EXPECT_EQ(plugin.m_nHeight, 750);
  EXPECT_EQ(plugin.m_nStripeLines, 50);
  // The filler shows how far the description is written: 28 characters and the terminator take
  // indexes 0 to 28, so index 29 must still hold the filler.
  std::fill(std::begin(plugin.m_info.szDescription), std::end(plugin.m_info.szDescription), u'#');
  // The second call checks that filling the block again gives the same values and again stays
  // within the 29 units.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(plugin.InitPluginInfo(), TRUE);
    EXPECT_EQ(plugin.m_info.wPluginId, 1000);
    EXPECT_EQ(plugin.m_info.wValue1, 1);
    EXPECT_EQ(plugin.m_info.wValue2, 1);
    EXPECT_EQ(plugin.m_info.dwValue1, 1u);
    EXPECT_EQ(plugin.m_info.dwValue2, 5000u);
    EXPECT_EQ(std::u16string(plugin.m_info.szDescription), u"Sprindaval rendering plugin.") << "call " << call;
    EXPECT_EQ(plugin.m_info.szDescription[29], u'#') << "units after the terminator are not written";
  }
}

TEST(PresetTest, TextSelectsView) {
  struct Row {
    const char* name;
    std::vector<BYTE> bytes;
    int maxIter;
    double x, y, extent;
  };
  // Gives the raw bytes a host would pass. The rows written out by hand use the same
  // low-byte-first layout: 0x35 0x00 is the digit 5, and the lone 0x41 after it is half a code
  // unit, which must not disturb the number.
  auto utf16 = [](std::u16string_view t) {
    CByteArray b = PresetBytes(t);
    return std::vector<BYTE>(b.GetData(), b.GetData() + b.GetSize());
  };
  // The two fallbacks differ. Text without any number gives the 1000-iteration view at -1.825,
  // while the numbers 8, 99 and -1 give the whole figure at 50 iterations. Leading blanks, a sign
  // and leading zeros are accepted, and reading ends at the first unit that is not a digit. The
  // value is kept in 32 bits: 4294967300 less 2^32 is 4, so that row expects the same view as the
  // row that starts with the digit 4.
  const Row rows[] = {
      {"digit 3", utf16(u"3"), 900, -0.7465, 0.1045, 0.0015},
      {"empty", {}, 1000, -1.825, -0.05, 0.1},
      {"letters only", utf16(u"abc"), 1000, -1.825, -0.05, 0.1},
      {"7 then a letter", utf16(u"7x"), 500, -0.3824, -1.2824, 0.7824},
      {"8", utf16(u"8"), 50, -2.0, -1.25, 2.5},
      {"99", utf16(u"99"), 50, -2.0, -1.25, 2.5},
      {"-1", utf16(u"-1"), 50, -2.0, -1.25, 2.5},
      {"5 and a stray byte", {0x35, 0x00, 0x41}, 600, -0.7525, 0.1875, 0.0415},
      {"space and plus", utf16(u"  +1"), 1800, -0.7717, 0.11653, 0.00002},
      {"tab", utf16(u"\t2"), 500, -0.712, -0.274, 0.0015},
      {"sign without digits", utf16(u"-x"), 1000, -1.825, -0.05, 0.1},
      {"zero code unit stops", {0x34, 0x00, 0x00, 0x00, 0x35, 0x00}, 1000, -1.2458, -0.1894, 0.023},
      {"6 with leading zeros", utf16(u"0006"), 500, -0.7824, 0.1267, 0.0102},
      {"wraps past 32 bits to 4", utf16(u"4294967300"), 1000, -1.2458, -0.1894, 0.023},
  };
  for (const Row& row : rows) {
    CByteArray bytes;
    bytes.Append(row.bytes.data(), static_cast<int>(row.bytes.size()));
    const _VIEW_PARAMS v = renderer::SelectView(bytes, 1250, 750);
    EXPECT_EQ(v.nMaxIter, row.maxIter) << row.name;
    // Exact comparison of doubles is intended: the coordinates are constants that must arrive
    // unchanged, so a tolerance would only hide a wrong digit.
    EXPECT_EQ(v.dOriginX, row.x) << row.name;
    EXPECT_EQ(v.dOriginY, row.y) << row.name;
    EXPECT_EQ(v.dExtent, row.extent) << row.name;
    EXPECT_EQ(v.nWidth, 1250) << row.name;
    EXPECT_EQ(v.nHeight, 750) << row.name;
  }
}

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override { plugin.m_pHost = &host; }
  // Declared before the plugin, so it is destroyed after it and the plugin's host pointer stays
  // valid for the plugin's whole life.
  RecordingHost host;
  CDefaultPlugin plugin;
};

TEST_F(JobTest, SetupJobStoresTheJobAndAnnouncesIt) {
  CNodeDataArray nodes;
  // The ids and their order matter below: the stored list has to keep the sequence 7, 8, 9, since
  // bands are later laid out in node list order.
  for (WORD id : {7, 8, 9}) nodes.Add(testing_support::Node(id, id * 10u, 1));
  ASSERT_EQ(plugin.SetupJob(&nodes, FALSE), TRUE);
  EXPECT_EQ(plugin.m_job.strName.Str(), u"Sprindaval");
  EXPECT_EQ(plugin.m_job.dwExtra, 0u);
  ASSERT_EQ(plugin.m_job.nodes.GetSize(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(plugin.m_job.nodes[i].wNodeId, 7 + i) << "node " << i;
  // BeginImage has to come first because its answer decides whether the job goes on; the two
  // notifications may follow only after the host has agreed.
  EXPECT_EQ(host.CallNames(), (std::vector<std::string>{"BeginImage", "NotifyJobSetup", "NotifyJobReady"}));
  EXPECT_EQ(host.CallsNamed("BeginImage")[0].text, u"Sprindaval");
}

TEST_F(JobTest, SetupJobRefusedByTheHost) {
  host.beginImageResult = FALSE;
  CNodeDataArray nodes;
  // An empty node list is no obstacle here. The FALSE comes from the host's answer alone, and
  // neither notification is sent after it.
  EXPECT_EQ(plugin.SetupJob(&nodes, FALSE), FALSE);
  EXPECT_EQ(host.CallNames(), std::vector<std::string>{"BeginImage"});
}

TEST_F(JobTest, OnJobCompleteReportsUnlessNoReport) {
  CNodeDataArray nodes;
  plugin.SetupJob(&nodes, FALSE);
  // Completion hands over the timing table at the size it finds, so two entries set here must come
  // back as two reports.
  plugin.m_arrReports.SetSize(2);
  host.Clear();
  EXPECT_EQ(plugin.OnJobComplete(), TRUE);
  EXPECT_EQ(host.CallNames(), (std::vector<std::string>{"EndImage", "ReportCalcTimes"}));
  EXPECT_EQ(host.CallsNamed("ReportCalcTimes")[0].reports.size(), 2u);
  // The same plugin now gets a no-report job. Completion still returns TRUE but makes no host call
  // at all, so even EndImage is left out.
  plugin.SetupJob(&nodes, TRUE);
  host.Clear();
  EXPECT_EQ(plugin.OnJobComplete(), TRUE);
  EXPECT_TRUE(host.Calls().empty());
}

// Local runs: every part executed in turn on this thread.
class LocalRunTest : public JobTest {
 protected:
  // Starts a run for the fixture. The node id and tag are set after the job setup and differ from
  // the helper's node list entry (1 and 1), so a timing entry that carries them must have read the
  // job's own fields. Clearing the host last removes the setup calls, and the tests then count
  // only what the parts cause.
  void Start(DWORD parts, BOOL noReport = FALSE, int reports = -1) {
    testing_support::StartLocalRun(plugin, parts, noReport, reports);
    plugin.m_job.wNodeId = 0x0102;
    plugin.m_job.dwNodeTag = 0x0A0B0C0D;
    host.Clear();
  }
  void RunPart(DWORD index, DWORD parts, std::u16string_view preset = kCheapPreset) {
    testing_support::RunLocalPart(plugin, index, parts, preset);
  }
};

TEST_F(LocalRunTest, EveryPartCountPaintsEveryLineOnce) {
  // Each part gets 750 / parts lines, cut to a whole number, and the last part also takes the
  // rest. Seven parts give 107 lines each and 108 for the last; 1000 parts give 0 lines each, so
  // part 999 paints all 750.
  for (DWORD parts : {1u, 3u, 4u, 7u, 750u, 1000u}) {
    SCOPED_TRACE("parts " + std::to_string(parts));
    Start(parts);
    for (DWORD i = 0; i < parts; ++i) RunPart(i, parts);
    EXPECT_EQ(PaintedImage(host, 1250, 750), CheapReference());
    const auto reports = host.CallsNamed("ReportCalcTimes");
    ASSERT_EQ(reports.size(), 1u) << "the last part completes the run once";
    ASSERT_EQ(reports[0].reports.size(), parts);
    for (DWORD i = 0; i < parts; ++i) {
      // Parts without lines must leave an entry too: with 1000 parts, 999 of these entries come
      // from parts that painted nothing.
      EXPECT_EQ(reports[0].reports[i].wIndex, static_cast<WORD>(i));
      EXPECT_EQ(reports[0].reports[i].wNodeId, 0x0102);
      EXPECT_EQ(reports[0].reports[i].dwNodeTag, 0x0A0B0C0Du);
    }
    // The part that completes the run clears the flag, so each pass of the loop depends on Start
    // to set it again.
    EXPECT_EQ(plugin.m_bRunning.load(), 0);
  }
}

TEST_F(LocalRunTest, OnePartPaintsLinesInOrder) {
  Start(1);
  RunPart(0, 1, u"7");
  const auto puts = host.CallsNamed("PutLine");
  ASSERT_EQ(puts.size(), 750u);
  // The record of a PutLine call holds the line number and then the width, so this checks both the
  // order of the calls and the length of each line.
  for (int y = 0; y < 750; ++y) EXPECT_EQ(puts[y].ints, (std::vector<std::int64_t>{y, 1250})) << "call " << y;
  EXPECT_EQ(PaintedImage(host, 1250, 750), EngineImage(DefaultSizedView(u"7")));
}

// The parts of a run compute with one engine, built by the first of them:
// a part whose view differs from that engine's (here parts of one run
// given two presets, with no SetupJob between) must compute with its own,
// whichever view came first; a new job's parts with their new view.
TEST_F(LocalRunTest, EveryPartComputesItsOwnView) {
  // Both arrays use the same index, 0 for the cheap view and 1 for the other, so one number in a
  // row selects a part's preset and the image it must match.
  const std::vector<DWORD> views[] = {CheapReference(), EngineImage(DefaultSizedView(u"7"))};
  const std::u16string_view presets[] = {kCheapPreset, u"7"};
  const struct {
    const char* name;
    int view[3];  // of parts 0, 1, 2, run in that order
    bool newJobBefore;
  } rows[] = {
      {"the cheap view first", {0, 1, 0}, false},
      {"the other view first", {1, 0, 1}, false},
      {"a new job after the cheap view's", {1, 1, 1}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A full run with the cheap view leaves its engine behind in the plugin. The parts of the next
    // job all use the other view and would paint the old figure if that engine were taken over
    // unchecked.
    if (row.newJobBefore) {
      Start(3);
      for (DWORD i = 0; i < 3; ++i) RunPart(i, 3);
    }
    Start(3);
    for (DWORD i = 0; i < 3; ++i) RunPart(i, 3, presets[row.view[i]]);
    const std::vector<DWORD> painted = PaintedImage(host, 1250, 750);
    for (int i = 0; i < 3; ++i) {
      // Three parts own 250 lines each, which is 312500 colours: part 1 covers 312500 up to
      // 625000. Only a part's own range is compared, because the painted image mixes two views.
      const auto from = static_cast<std::ptrdiff_t>(i) * 250 * 1250, to = from + 250 * 1250;
      EXPECT_TRUE(std::equal(painted.begin() + from, painted.begin() + to, views[row.view[i]].begin() + from)) << "part " << i;
    }
  }
}

TEST_F(LocalRunTest, LastPartTakesTheLeftoverLines) {
  Start(4);
  RunPart(3, 4);
  ASSERT_EQ(host.lines.size(), 750u - 561u);
  EXPECT_EQ(host.lines.begin()->first, 561);
  EXPECT_EQ(host.lines.rbegin()->first, 749);
}

// Part indexes beyond the part count: the lines are dwIndex x P up to
// (dwIndex + 1) x P in unsigned 32 bits, handed over as int, whatever lies
// outside the image. The host answers 1 throughout; it refuses only once a
// part has handed over more lines than it owns, so that a block loop that
// wraps past 2^32 fails here instead of running for 2^32 lines.
TEST_F(LocalRunTest, PartIndexesBeyondTheCountRenderTheirOwnLines) {
  // P is 1 for 750 parts and 2 for 375. In the last row 0x7FFFFFFE x 2 is 2^32 - 4 and the end is
  // 2^32 - 2, so two lines result, which read as int are -4 and -3. In the row before it the end
  // wraps to 0, below the start, and the part has no lines. An index beyond the count takes no
  // leftover lines.
  const struct {
    const char* name;
    DWORD count, index;
    std::vector<int> lines;  // handed over, in order
  } rows[] = {
      {"750 parts, index 750: the line below the image", 750, 750, {750}},
      {"750 parts, index 2^32 - 2: line 2^32 - 2, handed over as -2", 750, 0xFFFFFFFE, {-2}},
      {"750 parts, index 2^32 - 1: the range wraps to nothing", 750, 0xFFFFFFFF, {}},
      {"375 parts, index 2^31 - 2: lines 2^32 - 4 and 2^32 - 3", 375, 0x7FFFFFFE, {-4, -3}},
  };
  for (const auto& row : rows) {
    Start(row.count);
    host.putLineAnswer = [this, &row](int) { return host.putLineCount <= static_cast<int>(row.lines.size()) ? TRUE : FALSE; };
    RunPart(row.index, row.count);
    std::vector<int> handed;
    for (const HostCall& c : host.CallsNamed("PutLine")) handed.push_back(static_cast<int>(c.ints[0]));
    EXPECT_EQ(handed, row.lines) << row.name;
  }
}

TEST_F(LocalRunTest, ZeroPartsRenderNothingAndStillComplete) {
  Start(1);
  // A part count of 0 must not reach the division of 750 lines by the parts. The run was started
  // with one expected execution, so this empty part is also the one that completes it.
  RunPart(0, 0);
  EXPECT_EQ(host.putLineCount, 0);
  EXPECT_EQ(plugin.m_nRunsDone.Get(), 1u);
  EXPECT_EQ(host.CallsNamed("ReportCalcTimes").size(), 1u);
}

TEST_F(LocalRunTest, PutLineRefusalStopsThePartAfterThatLine) {
  Start(2);
  host.putLineAnswer = [](int) { return FALSE; };
  RunPart(0, 2);
  EXPECT_EQ(host.putLineCount, 1);
  RunPart(1, 2);
  EXPECT_EQ(host.putLineCount, 2) << "other parts go on";
  EXPECT_EQ(host.lines.count(375), 1u);
  const auto reports = host.CallsNamed("ReportCalcTimes");
  ASSERT_EQ(reports.size(), 1u) << "both parts still wrote entries and completed";
  EXPECT_EQ(reports[0].reports[1].wIndex, 1);
}

// Lines are computed in blocks but handed over one by one: a refusal at any
// line of a block stops the part right after it, and every line handed over
// is the reference's, in order.
TEST_F(LocalRunTest, RefusalAtEveryLineOfABlockStopsRightAfterIt) {
  const auto reference = CheapReference();
  // The lines lie around the edges of the eight-line blocks: 7 ends the first block, 8 begins the
  // second and 16 the third. A part of 75 lines is 9 blocks of eight and one of three, and 74 is
  // the last line of that short block.
  for (int refused : {0, 1, 6, 7, 8, 9, 15, 16, 17, 74}) {
    SCOPED_TRACE("refused line " + std::to_string(refused));
    Start(10);  // parts of 75 lines
    host.putLineAnswer = [refused](int line) { return line == refused ? FALSE : TRUE; };
    RunPart(0, 10);
    const auto names = host.CallsNamed("PutLine");
    ASSERT_EQ(names.size(), static_cast<size_t>(refused + 1));
    for (int i = 0; i <= refused; ++i) {
      ASSERT_EQ(names[static_cast<size_t>(i)].ints[0], i);
      ASSERT_EQ(host.lines[i].size(), 1u);
      ASSERT_TRUE(std::equal(host.lines[i][0].begin(), host.lines[i][0].end(), reference.begin() + static_cast<long>(i) * 1250)) << "line " << i;
    }
  }
}

// A timing entry needs a job that reports, a plugin that is the master and an index inside the
// table. The part is counted as done under a looser rule: the job only has to report, so a part
// whose entry was skipped still counts.
TEST_F(LocalRunTest, TimingEntryOnlyUnderItsConditions) {
  struct Row {
    const char* name;
    BOOL noReport;
    int reports;
    DWORD index;
    bool clearMaster;
    bool written;
  } rows[] = {
      {"written", FALSE, 4, 3, false, true},
      {"index beyond the table", FALSE, 2, 3, false, false},
      {"no-report job", TRUE, 4, 3, false, false},
      {"not the master", FALSE, 4, 3, true, false},
  };
  for (const Row& row : rows) {
    Start(1000, row.noReport, row.reports);
    if (row.clearMaster) plugin.m_bMaster = 0;
    // Marks the entries with a tag no part writes here, so an untouched entry can be told from a
    // written one.
    for (int i = 0; i < row.reports; ++i) plugin.m_arrReports[i].dwNodeTag = 0xFFFFFFFF;
    RunPart(row.index, 1000);  // 1000 parts: no line, only the entry
    EXPECT_EQ(host.putLineCount, 0) << row.name;
    // The index is compared with the table size first, since in the second row index 3 lies
    // outside a table of two entries.
    const bool written = row.index < static_cast<DWORD>(row.reports) && plugin.m_arrReports[static_cast<int>(row.index)].dwNodeTag == 0x0A0B0C0D;
    EXPECT_EQ(written, row.written) << row.name;
    EXPECT_EQ(plugin.m_arrReports.GetSize(), row.reports) << row.name << ": never resized";
    // The run expects 1000 parts, so one part never completes it and the counter keeps the value
    // this part left.
    EXPECT_EQ(plugin.m_nRunsDone.Get(), row.noReport ? 0u : 1u) << row.name;
  }
}

TEST(LocalTimingTest, EachPartMeasuresFromItsOwnStart) {
  // The clock exists before the plugin, so its stopwatch counts in microseconds.
  CFakePerformanceCounter clock(1000000);
  RecordingHost host;
  CDefaultPlugin plugin;
  plugin.m_pHost = &host;
  testing_support::StartLocalRun(plugin, 2);
  auto runPart = [&](DWORD index) { testing_support::RunLocalPart(plugin, index, 2, kCheapPreset); };
  // While part 0 hands over its first line, part 1 runs whole and restarts the
  // shared stopwatch at 1000 us; that host call itself takes those 1000 us.
  bool nested = false;
  // Part 0 starts at count 0 and part 1 at 1000. Were part 0 measured from the shared start, it
  // would get 0 us less the 1000 us spent in the host, which is -0.001 s instead of 0. The lines
  // of part 1, 375 to 749, pass through this same callback and are simply accepted.
  host.putLineAnswer = [&](int line) {
    if (line == 0 && !nested) {
      nested = true;
      clock.SetCount(1000);
      runPart(1);
    }
    return TRUE;
  };
  runPart(0);
  EXPECT_EQ(plugin.m_stopwatch.StartCount(), 1000) << "the shared member holds the latest start";
  const auto reports = host.CallsNamed("ReportCalcTimes");
  // Part 1 finishes inside part 0's first host call and is only the first of two. The single
  // report therefore comes at the end of part 0, when both entries are written.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].reports[0].dSeconds, 0.0) << "part 0: 1000 us since its own start less 1000 us in the host";
  EXPECT_EQ(reports[0].reports[1].dSeconds, 0.0);
}

// A part refused at a line stops its clock there: of the refused line's block
// (eight lines computed together at the default width, three in the last
// block of a 75-line part) only the lines up to the refused one count, each
// an equal share of the block's time. The counter moves 800 us at every
// read, so every interval the part times is a known number of reads long: a
// block's computation one read (800 us, 100 us a line of eight), each PutLine
// one. Counted are the reads from the part's start to its end less the
// accepted PutLines: the start, then per whole block before the refused
// line's its computation and eight line gaps, then the refused block's
// computation, the gaps of the lines before the refused one and the refused
// call.
TEST(LocalTimingTest, RefusedLineStopsThePartsClockWithinItsBlock) {
  const struct {
    int refused;
    double seconds;
  } rows[] = {
      {0, 0.0025},     // 4 x 800 less the 7 eighths after line 0
      {3, 0.0052},     // 7 x 800 less 4 eighths
      {7, 0.0088},     // 11 x 800: the whole block counts
      {8, 0.0105},     // 14 x 800 less 7 eighths of the second block
      {73, 0.075734},  // 95 x 800 less a third of the 3-line block (266 us)
  };
  for (const auto& row : rows) {
    RecordingHost host;
    CDefaultPlugin plugin;
    plugin.m_pHost = &host;
    testing_support::StartLocalRun(plugin, 10);  // parts of 75 lines
    host.putLineAnswer = [&row](int line) { return line == row.refused ? FALSE : TRUE; };
    {
      // The clock exists only while the part runs. Each read moves it, so the setup is done before
      // it is created and adds nothing to the measured time.
      CFakePerformanceCounter clock(1000000);
      clock.AdvanceOnEveryRead(800);
      testing_support::RunLocalPart(plugin, 0, 10, kCheapPreset);
    }
    ASSERT_EQ(host.putLineCount, row.refused + 1);
    EXPECT_EQ(plugin.m_arrReports[0].dSeconds, row.seconds) << "refused at line " << row.refused;
  }
}

TEST_F(LocalRunTest, NoReportRendersWithoutEntryOrCompletion) {
  Start(1, TRUE);
  RunPart(0, 1);
  EXPECT_EQ(host.putLineCount, 750);
  // A no-report part does not count itself, so the one expected execution is never reached and
  // completion does not start.
  EXPECT_EQ(plugin.m_nRunsDone.Get(), 0u);
  EXPECT_TRUE(host.CallsNamed("ReportCalcTimes").empty());
}

// ---- Bands and the work order ----

std::vector<BYTE> Hex(const std::string& hex) {
  // Two hex digits make one byte. The loop needs a full pair, so an odd digit at the end would be
  // dropped, and the size check on the expected bytes would then fail.
  std::vector<BYTE> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The two-and-one node list at the defaults: the master, node 100 with two
// bands and node 101 with one; N = 3, stride 150, 264 bytes.
TEST(DispatchTest, TwoAndOneNodeListWorkOrderBytes) {
  DistributedRun run({2, 1});
  run.Dispatch(u"");
  const CByteArray& order = run.workOrders[0];
  const std::vector<BYTE> expected = Hex(
      "020000000300000000000000000000009600000032000000640000000000000000a000000000000000000000"
      "00000000333333333333fdbf9a9999999999a9bf9a9999999999b93fe8030000ee020000e204000000000000"
      "020000000300000001000000320000009600000032000000640001000000000000a000000000000000000000"
      "00000000333333333333fdbf9a9999999999a9bf9a9999999999b93fe8030000ee020000e204000000000000"
      "020000000300000002000000640000009600000032000000650000000000000001a000000000000000000000"
      "00000000333333333333fdbf9a9999999999a9bf9a9999999999b93fe8030000ee020000e204000000000000");
  ASSERT_EQ(expected.size(), 264u);
  EXPECT_EQ(std::vector<BYTE>(order.GetData(), order.GetData() + order.GetSize()), expected);
  EXPECT_EQ(run.masterHost.CallsNamed("SendToNodes")[0].ints, std::vector<std::int64_t>{1000});
  // The band table is shared with the calls that receive results, so it is read under m_csResults
  // here and in the other tests.
  CSingleLock lock(run.master.m_csResults);
  ASSERT_EQ(run.master.m_arrNodeInit.GetSize(), 3);
  // A record in the order is 88 bytes long. Skipping two records and the first 8 bytes of the
  // third reaches the 40 bytes that must equal the master's own table entry for band 2.
  EXPECT_EQ(std::memcmp(&run.master.m_arrNodeInit[2], order.GetData() + 2 * 88 + 8, 40), 0);
  EXPECT_EQ(run.master.m_nBandsTotal.Get(), 3u);
  EXPECT_EQ(run.master.m_nBandsDone.Get(), 0u);
}

TEST(DispatchTest, BandCountsAndStrides) {
  const struct {
    const char* name;
    std::vector<DWORD> bands;
    DWORD total, stride, emptyBands;
  } rows[] = {
      {"one band", {1}, 1, 50, 0},
      {"fifteen bands", {5, 5, 5}, 15, 750, 0},
      {"sixteen bands", {16}, 16, 800, 1},
      {"forty bands", {40}, 40, 2000, 25},
      {"no bands", {0, 0}, 0, 0, 0},
  };
  for (const auto& row : rows) {
    DistributedRun run(row.bands);
    run.Dispatch(kCheapPreset);
    EXPECT_EQ(run.workOrders[0].GetSize(), static_cast<int>(88 * row.total)) << row.name;
    EXPECT_EQ(run.master.m_nBandsTotal.Get(), row.total) << row.name;
    // A band without lines has no final stripe to send. If it were not counted at dispatch, the
    // finished count could never reach the total and the run would not complete.
    EXPECT_EQ(run.master.m_nBandsDone.Get(), row.emptyBands) << row.name << ": bands without lines count as finished";
    CSingleLock lock(run.master.m_csResults);
    for (int b = 0; b < run.master.m_arrNodeInit.GetSize(); ++b) {
      const _NODEINIT& n = run.master.m_arrNodeInit[b];
      EXPECT_EQ(n.dwBand, static_cast<DWORD>(b)) << row.name;
      EXPECT_EQ(n.dwFirstLine, static_cast<DWORD>(50 * b)) << row.name;
      EXPECT_EQ(n.dwLineStride, row.stride) << row.name;
      EXPECT_EQ(n.dwStripeLines, 50u) << row.name;
    }
  }
}

TEST(DispatchTest, IndexWrapsAtSixteenBits) {
  // Band 65536 gets the same node id and index as band 0, because the index has only 16 bits. The
  // full dwBand value is what keeps the two apart.
  DistributedRun run({65537});
  run.Dispatch(kCheapPreset);
  CSingleLock lock(run.master.m_csResults);
  EXPECT_EQ(run.master.m_arrNodeInit[65535].wIndex, 65535);
  EXPECT_EQ(run.master.m_arrNodeInit[65536].wIndex, 0);
}

TEST(DispatchTest, EmptyNodeListRaisesAndChangesNothing) {
  DistributedRun run({2});
  run.Dispatch(kCheapPreset);
  CNodeDataArray empty;
  run.master.SetupJob(&empty, FALSE);
  // These values are set after the job setup, so a change made by the failing execution would
  // show. The expected count of 1 means that even a single counted execution would be noticed.
  run.master.m_nBandsTotal.Set(2);
  run.master.m_nRunsDone.Set(0);
  run.master.m_nRunsExpected.Set(1);
  CPlugin::_PLUGIN_PARAMS params;
  params.bDistribute = 1;
  // The exception has to come before anything is sent or stored. A list whose nodes have zero
  // bands is a different case and is dispatched normally; only a list without entries raises.
  EXPECT_THROW(run.master.RunJob(&params), CInvalidArgException);
  EXPECT_EQ(run.master.m_nBandsTotal.Get(), 2u);
  // The one order here is from the first dispatch.
  EXPECT_EQ(run.workOrders.size(), 1u) << "nothing sent";
  EXPECT_EQ(run.master.m_nRunsDone.Get(), 0u) << "no completion check";
}

// ---- Distributed runs end to end ----

TEST(DistributedTest, SameImageAsLocalAndOneReportInBandOrder) {
  // The layouts cover one node and several, and 16 and 40 bands include bands without lines. Those
  // bands paint nothing but still need their entry in the report, which is why the report size is
  // compared with the full total.
  const std::vector<std::vector<DWORD>> layouts = {{1}, {2, 1}, {5, 5, 5}, {16}, {2, 1, 4}, {40}};
  for (const auto& layout : layouts) {
    DistributedRun run(layout);
    DWORD total = 0;
    for (DWORD b : layout) total += b;
    SCOPED_TRACE("bands " + std::to_string(total));
    run.Dispatch(kCheapPreset);
    run.RunWorkers(false);
    EXPECT_EQ(PaintedImage(run.masterHost, 1250, 750), CheapReference());
    const auto names = run.masterHost.CallNames();
    ASSERT_GE(names.size(), 2u);
    // The image has to be closed before the times are reported, and nothing may follow the report,
    // even when later bands have no lines to deliver.
    EXPECT_EQ(names[names.size() - 2], "EndImage");
    EXPECT_EQ(names.back(), "ReportCalcTimes");
    const auto reports = run.masterHost.CallsNamed("ReportCalcTimes");
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].reports.size(), total);
    // The band number runs on across the workers while k starts again at 0 for each node. In the
    // layout {2, 1, 4}, band 3 is index 0 of node 102.
    DWORD band = 0;
    for (std::size_t w = 0; w < layout.size(); ++w)
      for (DWORD k = 0; k < layout[w]; ++k, ++band) {
        const _CALCREPORT& r = reports[0].reports[band];
        EXPECT_EQ(r.wNodeId, 100 + w) << "band " << band;
        EXPECT_EQ(r.wIndex, k) << "band " << band;
        EXPECT_EQ(r.dwNodeTag, 0xA000 + w) << "band " << band;
      }
    for (std::size_t w = 0; w < layout.size(); ++w) {
      // A worker reports its elapsed time once for all its bands, not once per band, because only
      // the execution that reaches the expected count does it.
      EXPECT_EQ(run.workerHosts[w]->CallsNamed("ReportElapsed").size(), 1u) << "worker " << w;
      EXPECT_EQ(run.workers[w]->m_bRunning.load(), 0) << "worker " << w;
    }
  }
}

TEST(DistributedTest, BandSecondsComeFromEachFinalMessage) {
  DistributedRun run({2});
  run.Dispatch(kCheapPreset);
  // Without threads band 0 runs to its end before band 1 starts. The final messages are therefore
  // recorded in band order, and finals[1] is also the last one sent.
  run.RunWorkers(false);
  std::vector<double> finals;
  for (const HostCall& c : run.workerHosts[0]->CallsNamed("SendToMaster")) {
    _BAND_RESULT h{};
    std::memcpy(&h, c.bytes.data(), sizeof h);
    // Earlier stripes carry a seconds field as well, but only the value in a band's final message
    // may end up in the report.
    if (h.bLast) finals.push_back(h.dSeconds);
  }
  const auto reports = run.masterHost.CallsNamed("ReportCalcTimes");
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(reports[0].reports[0].dSeconds, finals[0]);
  EXPECT_EQ(reports[0].reports[1].dSeconds, finals[1]);
  EXPECT_EQ(run.workerHosts[0]->CallsNamed("ReportElapsed")[0].seconds, finals[1]) << "the band whose final stripe came last";
}

TEST(DistributedTest, MasterPaintsOnlyLinesInsideTheImage) {
  DistributedRun run({3});
  run.master.m_nHeight = 740;  // not a multiple of the stripe height
  run.Dispatch(kCheapPreset);
  run.RunWorkers(false);
  EXPECT_EQ(run.masterHost.lines.size(), 740u);
  EXPECT_EQ(run.masterHost.lines.rbegin()->first, 739);
  EXPECT_EQ(run.masterHost.CallsNamed("ReportCalcTimes").size(), 1u);
}

// ---- The worker side ----

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One node with four bands, hence a stride of 200. The parentheses matter: braces around 1 and
    // 4 would make two nodes with one and four bands. Only the captured order outlives this
    // function.
    DistributedRun dispatcher(std::vector<DWORD>(1, 4));
    dispatcher.Dispatch(kCheapPreset);
    order = dispatcher.workOrders[0];
    worker.m_pHost = &host;
  }
  // Runs one band as a complete run of its own: with one expected execution, each call ends
  // through the completion check. The tests set their progress callbacks before calling this, so
  // clearing the host's record must leave the callbacks in place.
  void RunBand(DWORD index, DWORD nodeId = 100) {
    const _NODE_SETUP setup{nodeId, 0, 0};
    worker.SetupNode(&setup);
    worker.m_nRunsDone.Set(0);
    worker.m_nRunsExpected.Set(1);
    worker.m_bRunning.store(1);
    host.Clear();
    CPlugin::_PLUGIN_PARAMS params;
    params.dwIndex = index;
    params.baData = order;
    worker.RunNode(&params);
  }
  std::vector<_BAND_RESULT> Headers() {
    std::vector<_BAND_RESULT> headers;
    for (const HostCall& c : host.CallsNamed("SendToMaster")) {
      _BAND_RESULT h{};
      EXPECT_GE(c.bytes.size(), sizeof h);
      std::memcpy(&h, c.bytes.data(), sizeof h);
      // A message is a 32-byte header and 4 bytes for each colour: a stripe of 50 x 1250 = 62500
      // colours takes 250032 bytes.
      EXPECT_EQ(c.bytes.size(), 32u + 4u * h.dwPixels);
      headers.push_back(h);
    }
    return headers;
  }
  CByteArray order;
  RecordingHost host;
  CDefaultPlugin worker;
};

TEST_F(WorkerTest, SetupNodeNotifiesFirst) {
  // A value other than zero shows that the setup resets the time, so a node does not carry over
  // seconds from an earlier run.
  worker.m_dSeconds.store(2.0);
  const _NODE_SETUP setup{5, 6, 7};
  EXPECT_EQ(worker.SetupNode(&setup), TRUE);
  EXPECT_EQ(host.CallNames(), std::vector<std::string>{"NotifyNodeSetup"});
  // The host is told the second field of the setup, the one stored as m_dwNodeValue, and not the
  // node id.
  EXPECT_EQ(host.Calls()[0].ints, std::vector<std::int64_t>{6});
  EXPECT_EQ(worker.m_dwNodeId, 5u);
  EXPECT_EQ(worker.m_dwNodeValue, 6u);
  EXPECT_EQ(worker.m_dSeconds.load(), 0.0);
}

TEST_F(WorkerTest, FourBandStripesAndProgress) {
  const struct {
    DWORD band;
    std::vector<DWORD> chunks;
    std::int64_t expected;  // the progress divisor E
    std::int64_t last;      // the band's last percentage
  } rows[] = {{0, {0, 1, 2, 3}, 187, 106}, {3, {0, 1, 2}, 150, 100}};
  for (const auto& row : rows) {
    RunBand(row.band);
    const auto headers = Headers();
    ASSERT_EQ(headers.size(), row.chunks.size()) << "band " << row.band;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      EXPECT_EQ(headers[i].dwBand, row.band);
      EXPECT_EQ(headers[i].dwChunk, row.chunks[i]);
      EXPECT_EQ(headers[i].wNodeId, 100);
      EXPECT_EQ(headers[i].wIndex, row.band);
      EXPECT_EQ(headers[i].dwPixels, 62500u);
      EXPECT_EQ(headers[i].bLast, i + 1 == headers.size() ? 1 : 0) << "band " << row.band << " stripe " << i;
    }
    const auto progress = host.CallsNamed("ReportProgress");
    ASSERT_EQ(progress.size(), 50 * row.chunks.size());
    const std::int64_t lines = static_cast<std::int64_t>(progress.size());
    // Lines count from 1, so the first report already covers a finished line, and the percentage
    // is cut to a whole number each time.
    for (std::int64_t k = 1; k <= lines; ++k) EXPECT_EQ(progress[k - 1].ints[1], 100 * k / row.expected) << "line " << k;
    EXPECT_EQ(progress.back().ints[1], row.last) << "band " << row.band;
    // The elapsed time may be reported only after the last stripe has gone out and the run is
    // complete.
    EXPECT_EQ(host.CallNames().back(), "ReportElapsed");
  }
}

// Progress divides by E = (end - first) / stride x stripe lines, divided
// first and truncated, so a band whose last stripe reaches past the image
// ends above 100; nothing is clamped. A band with E = 0 divides by the lines
// it computes.
TEST(WorkerProgressTest, PercentagesDivideByTheExpectedLineCount) {
  // The quotient keeps its fraction until it has been multiplied: 700 / 200 is 3.5 and gives 175,
  // not 150. With 51 bands the stride is 2550, so band 0 gets 14.7, cut to 14, and ends at 100 x
  // 50 / 14 = 357. Band 14 gets 0.98, cut to 0, which cannot be a divisor, so its own 50 lines are
  // used.
  const struct {
    const char* name;
    std::vector<DWORD> layout;  // bands per worker node, nodes 100, 101, ...
    WORD node, index;
    std::int64_t expected;  // the divisor
    std::int64_t lines;     // lines the band computes
    std::int64_t last;      // its last percentage
  } rows[] = {
      {"four bands, band 1: 700 / 200 x 50", {4}, 100, 1, 175, 200, 114},
      {"four bands, band 2: 650 / 200 x 50", {4}, 100, 2, 162, 200, 123},
      {"two and one, band 0: 750 / 150 x 50", {2, 1}, 100, 0, 250, 250, 100},
      {"two and one, band 1: 700 / 150 x 50", {2, 1}, 100, 1, 233, 250, 107},
      {"two and one, band 2: 650 / 150 x 50", {2, 1}, 101, 0, 216, 250, 115},
      {"one band", {1}, 100, 0, 750, 750, 100},
      {"51 bands, band 0: 750 / 2550 x 50", {51}, 100, 0, 14, 50, 357},
      {"51 bands, band 14: E = 0, the 50 lines it computes", {51}, 100, 14, 50, 50, 100},
  };
  for (const auto& row : rows) {
    DistributedRun dispatcher(row.layout);
    dispatcher.Dispatch(kCheapPreset);
    RecordingHost host;
    CDefaultPlugin worker;
    worker.m_pHost = &host;
    const _NODE_SETUP setup{row.node, 0, 0};
    worker.SetupNode(&setup);
    worker.m_nRunsExpected.Set(1);
    worker.m_bRunning.store(1);
    CPlugin::_PLUGIN_PARAMS params;
    params.dwIndex = row.index;
    params.baData = dispatcher.workOrders[0];
    worker.RunNode(&params);
    const auto progress = host.CallsNamed("ReportProgress");
    ASSERT_EQ(static_cast<std::int64_t>(progress.size()), row.lines) << row.name;
    for (std::int64_t k = 1; k <= row.lines; ++k)
      ASSERT_EQ(progress[static_cast<std::size_t>(k - 1)].ints[1], 100 * k / row.expected) << row.name << ", line " << k;
    EXPECT_EQ(progress.back().ints[1], row.last) << row.name;
  }
}

TEST_F(WorkerTest, StripesHoldTheEngineLines) {
  RunBand(2);
  const auto sends = host.CallsNamed("SendToMaster");
  const std::vector<DWORD>& image = CheapReference();
  for (std::size_t s = 0; s < sends.size(); ++s) {
    const std::size_t firstLine = 100 + 200 * s;
    EXPECT_EQ(std::memcmp(sends[s].bytes.data() + 32, image.data() + firstLine * 1250, 4 * 62500), 0) << "stripe " << s;
  }
}

TEST_F(WorkerTest, MatchingUsesTheLowSixteenBits) {
  RunBand(0x00020001, 0x00070064);  // node 100, band 1, with upper halves set
  const auto headers = Headers();
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers[0].wIndex, 1);
  // Only the comparison with the records is cut to 16 bits. Progress carries the full index,
  // 131073, so the host can recognise the execution it started.
  EXPECT_EQ(host.CallsNamed("ReportProgress")[0].ints[0], static_cast<std::int64_t>(static_cast<int>(0x00020001))) << "the index is reported whole";
}

TEST_F(WorkerTest, NoOwnRecordSendsNothing) {
  // The order holds records for node 100 only. A node that finds none of its own must still count
  // its execution, or the run would stay open.
  RunBand(0, 101);
  EXPECT_TRUE(host.CallsNamed("SendToMaster").empty());
  EXPECT_TRUE(host.CallsNamed("ReportProgress").empty());
  EXPECT_EQ(worker.m_nRunsDone.Get(), 1u) << "still ends through the completion check";
}

TEST_F(WorkerTest, StopBetweenLinesDropsTheStripe) {
  host.onProgress = [&](int, int) {
    // 75 lines are one whole stripe and half of the second. The flag falls during the 75th report,
    // so no 76th line is reported and the 25 lines already gathered are given up.
    if (host.CallsNamed("ReportProgress").size() == 75) worker.m_bRunning.store(0);
  };
  RunBand(0);
  EXPECT_EQ(host.CallsNamed("SendToMaster").size(), 1u) << "only the stripe finished before the stop";
  EXPECT_EQ(host.CallsNamed("ReportProgress").size(), 75u);
  EXPECT_TRUE(host.CallsNamed("ReportElapsed").empty()) << "a stopped node reports no time";
  EXPECT_EQ(worker.m_dSeconds.load(), 0.0);
}

// The running flag is read before every line joins a stripe, also inside a
// block of lines computed together: a stop after n lines reports exactly n.
TEST_F(WorkerTest, StopAtEveryLineOfABlockReportsExactlyTheLinesBefore) {
  // A block is eight lines and a stripe 50, so the values lie on both sides of those edges. After
  // 49 lines nothing is sent. After 50 the flag falls on the stripe's last line, and that stripe
  // is still sent: 50 / 50 = 1.
  for (size_t stopAfter : {1u, 2u, 7u, 8u, 9u, 16u, 17u, 49u, 50u, 51u}) {
    SCOPED_TRACE("stop after " + std::to_string(stopAfter) + " lines");
    host.onProgress = [&](int, int) {
      if (host.CallsNamed("ReportProgress").size() == stopAfter) worker.m_bRunning.store(0);
    };
    RunBand(0);
    EXPECT_EQ(host.CallsNamed("ReportProgress").size(), stopAfter);
    EXPECT_EQ(host.CallsNamed("SendToMaster").size(), stopAfter / 50) << "only whole stripes are sent";
  }
}

// A record is used only when all its 88 bytes are present, whatever count the order announces.
// With 88 bytes left of four records the first still runs, and 87 bytes run nothing. An announced
// count of 0 is obeyed even though records follow.
TEST_F(WorkerTest, MalformedWorkOrdersAreNotReadPastTheirEnd) {
  const int full = order.GetSize();
  struct Row {
    const char* name;
    int keepBytes;           // buffer length after truncation
    bool setCount;           // overwrite dwRecords of record 0 with `count`
    DWORD count;
    bool zeroStride;         // zero dwLineStride of record 0 (band 0)
    bool expectMessages;     // band 0 of node 100 sends stripes
  } rows[] = {
      {"empty", 0, false, 0, false, false},
      {"shorter than the count", 7, false, 0, false, false},
      {"count only", 8, false, 0, false, false},
      {"first record cut", 87, false, 0, false, false},
      {"first record whole", 88, false, 0, false, true},
      {"announces more than present", full, true, 1000, false, true},
      {"announces none", full, true, 0, false, false},
      {"zero stride", full, false, 0, true, false},
  };
  for (const Row& row : rows) {
    CByteArray bytes;
    bytes.Append(order.GetData(), row.keepBytes);
    if (row.setCount) std::memcpy(bytes.GetData() + 4, &row.count, 4);
    // With a stride of 0 a band would never move past its first stripe, so such a record must be
    // skipped and not run.
    if (row.zeroStride) {
      const DWORD zero = 0;
      std::memcpy(bytes.GetData() + 16, &zero, 4);
    }
    // RunBand reads the fixture's order, so the altered bytes are swapped in for one run and
    // swapped back afterwards. The next row then starts again from the whole order.
    std::swap(order, bytes);
    RunBand(0);
    std::swap(order, bytes);
    EXPECT_EQ(!host.CallsNamed("SendToMaster").empty(), row.expectMessages) << row.name;
    EXPECT_EQ(worker.m_nRunsDone.Get(), 1u) << row.name << ": always ends through the completion check";
  }
}

// ---- The master painting and counting band results ----

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override { run.Dispatch(kCheapPreset); }

  // A band result for band 2 (node 100, index 2), stripe `chunk`.
  CByteArray Message(DWORD chunk, BOOL last, DWORD pixels, int colourBytes, DWORD band = 2, WORD index = 2) {
    // The announced colour count and the actual number of colour bytes are separate parameters, so
    // a test can make them disagree. The seconds are filled in for non-final messages too, which
    // lets a test show that they are ignored there.
    _BAND_RESULT h{};
    h.dwBand = band;
    h.dwChunk = chunk;
    h.wNodeId = 100;
    h.wIndex = index;
    h.dwPixels = pixels;
    h.bLast = last;
    h.dSeconds = 4.25;
    CByteArray bytes;
    bytes.SetSize(32 + colourBytes);
    std::memcpy(bytes.GetData(), &h, 32);
    for (int i = 32; i < bytes.GetSize(); ++i) bytes[i] = static_cast<BYTE>(i);
    return bytes;
  }
  DistributedRun run{std::vector<DWORD>(1, 4)};
};

TEST_F(CollectTest, StripeThreePaintsItsLines) {
  run.master.OnNodeData(Message(3, FALSE, 62500, 250000));
  ASSERT_EQ(run.masterHost.lines.size(), 50u);
  EXPECT_EQ(run.masterHost.lines.begin()->first, 700) << "first line 100 + 3 x stride 200";
  EXPECT_EQ(run.masterHost.lines.rbegin()->first, 749);
}

TEST_F(CollectTest, MalformedResultsAreDroppedWhole) {
  // The rows built by Message are marked final, so one wrongly accepted would also raise the
  // finished count. For 2^32 - 1 colours a size computed in 32 bits would wrap to 28 bytes and
  // seem to fit. The row with 62499 colours has a matching length but is not a whole stripe, and
  // in the row after it index 3 does not belong to band 2.
  const struct {
    const char* name;
    CByteArray message;
  } rows[] = {
      {"shorter than the header", [] {
         CByteArray b;
         b.SetSize(31);
         return b;
       }()},
      {"colours cut short", Message(0, TRUE, 62500, 249999)},
      {"announces 2^32-1 colours", Message(0, TRUE, 0xFFFFFFFF, 250000)},
      {"fewer colours than a stripe", Message(0, TRUE, 62499, 62499 * 4)},
      {"band matches, index does not", Message(0, TRUE, 62500, 250000, 2, 3)},
      {"unknown band", Message(0, TRUE, 62500, 250000, 9, 2)},
  };
  for (const auto& row : rows) {
    run.master.OnNodeData(row.message);
    EXPECT_EQ(run.masterHost.putLineCount, 0) << row.name;
    EXPECT_EQ(run.master.m_nBandsDone.Get(), 0u) << row.name;
  }
}

TEST_F(CollectTest, OnlyFinalStripesCountAndOnlyOnce) {
  run.master.OnNodeData(Message(0, FALSE, 62500, 250000));
  EXPECT_EQ(run.master.m_nBandsDone.Get(), 0u);
  {
    CSingleLock lock(run.master.m_csResults);
    EXPECT_EQ(run.master.m_arrNodeInit[2].dSeconds, 0.0) << "non-final seconds are not read";
  }
  run.master.OnNodeData(Message(2, TRUE, 62500, 250000));
  run.master.OnNodeData(Message(2, TRUE, 62500, 250000));
  EXPECT_EQ(run.master.m_nBandsDone.Get(), 1u) << "a repeated final stripe counts once";
  CSingleLock lock(run.master.m_csResults);
  EXPECT_EQ(run.master.m_arrNodeInit[2].dSeconds, 4.25);
}

// Setting up a job empties the band table and with it the record of which
// final stripes were counted: a host that then lays out the same bands
// itself, in the shared members, gets each final counted again.
TEST_F(CollectTest, ANewJobForgetsWhichFinalStripesWereCounted) {
  run.master.OnNodeData(Message(2, TRUE, 62500, 250000));
  ASSERT_EQ(run.master.m_nBandsDone.Get(), 1u);
  CNodeInitArray table;
  {
    CSingleLock lock(run.master.m_csResults);
    // The table is copied out now because the job setup below empties it. Putting the copy back
    // gives the same bands without a dispatch.
    table = run.master.m_arrNodeInit;
  }
  const CNodeDataArray nodes = run.NodeList();
  ASSERT_TRUE(run.master.SetupJob(&nodes, TRUE));
  {
    CSingleLock lock(run.master.m_csResults);
    EXPECT_EQ(run.master.m_arrNodeInit.GetSize(), 0);
    run.master.m_arrNodeInit = table;
  }
  // The counters are set by hand because no dispatch does it here. The message sent next is the
  // same as before, so if the record of counted finals had survived the setup, it would be taken
  // for a repeat and the count would stay at 0.
  run.master.m_nBandsTotal.Set(4);
  run.master.m_nBandsDone.Set(0);
  run.master.OnNodeData(Message(2, TRUE, 62500, 250000));
  EXPECT_EQ(run.master.m_nBandsDone.Get(), 1u) << "band 2's final stripe of the new job";
}

TEST_F(CollectTest, PutLineRefusalDoesNotStopPainting) {
  // Unlike a local part, which stops at the first refused line, the master goes on and offers all
  // 50 lines of the stripe.
  run.masterHost.putLineAnswer = [](int) { return FALSE; };
  run.master.OnNodeData(Message(1, FALSE, 62500, 250000));
  EXPECT_EQ(run.masterHost.putLineCount, 50);
}

}  // namespace
