// The host library's parts on their own: image bookkeeping, progress
// throttling, the timing table formats, the host messages, the in-process
// transport, preset reading, PNG output, seconds in messages and the module
// search.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/base/image.h"
#include "host/base/progress.h"
#include "host/base/seconds_text.h"
#include "host/module/module.h"
#include "host/output/output_file.h"
#include "host/output/png_output.h"
#include "host/output/timing_table.h"
#include "host/record/run_recorder.h"
#include "host/session/presets.h"
#include "host/transport/in_process_transport.h"
#include "host/transport/node_messages.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A uniquely named folder for one test, created on construction and removed with everything in it
// on destruction, so tests may leave files and subfolders behind. Keep one object per folder: a
// copy would hold the same path, and whichever of the two is destroyed first would delete the
// folder under the other.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters inside the buffer it is given, so the pattern has to
    // be a writable string; its result points into that buffer and is copied into path before the
    // buffer goes away.
    std::string pattern = (fs::temp_directory_path() / "sprindaval-host-test.XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// File names directly inside the folder, without descending into subfolders. They are sorted
// because directory_iterator promises no order and the tests compare the result with fixed lists.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// --- image -----------------------------------------------------------------

TEST(HostImageTest, StrayLinesAreCountedAndNotPainted) {
  CHostImage image;
  ASSERT_TRUE(image.Begin(4, 3));
  // Five colours for an image four wide, so that even the too-wide row below points at enough
  // memory.
  const DWORD line[5] = {1, 2, 3, 4, 5};
  struct Row {
    const char* name;
    int line, width;
    const DWORD* colours;
  };
  // Each row breaks one condition and keeps the others valid: the line must be 0 to 2, the width
  // exactly 4 and the colours non-null. A refusal therefore points to the one check that made it.
  const Row rows[] = {{"negative line", -1, 4, line},   {"line at height", 3, 4, line}, {"narrower", 0, 3, line},
                      {"wider", 0, 5, line},            {"no colours", 0, 4, nullptr}};
  int stray = 0;
  for (const Row& r : rows) {
    EXPECT_FALSE(image.PutLine(r.line, r.width, r.colours)) << r.name;
    // The expected count rises by one per row, so a refused line must be counted once, whichever
    // check refused it.
    EXPECT_EQ(image.StrayLines(), ++stray) << r.name;
    EXPECT_EQ(image.PaintedLines(), 0) << r.name;
  }
  // 4 x 3 gives 12 pixels, all still zero: Begin clears the image, and a refused line leaves no
  // partial write, not even the part of a wider line that would have fitted.
  EXPECT_EQ(image.Pixels(), std::vector<DWORD>(12, 0));
}

TEST(HostImageTest, UnpaintedRangesAfterPartialPainting) {
  CHostImage image;
  ASSERT_TRUE(image.Begin(2, 10));
  const DWORD line[2] = {0xABCDEF, 0x123456};
  // The second 5 must still return true: painting a line again is accepted, it just adds nothing
  // to the painted count.
  for (int y : {0, 1, 2, 5, 9, 5}) EXPECT_TRUE(image.PutLine(y, 2, line));
  EXPECT_EQ(image.PaintedLines(), 5);  // line 5 twice counts once
  const auto ranges = image.UnpaintedRanges();
  EXPECT_EQ(ranges, (std::vector<LineRange>{{3, 4}, {6, 8}}));
  EXPECT_EQ(DescribeRanges(ranges), "3-4, 6-8");
  // A range of one line prints as a single number, and the ranges come out in the order given,
  // without sorting.
  EXPECT_EQ(DescribeRanges({{748, 749}, {7, 7}}), "748-749, 7");
  EXPECT_EQ(image.Pixels()[18], 0xABCDEFu);
}

TEST(HostImageTest, RefusesSizesItCannotHold) {
  CHostImage image;
  // The last pair has both sides at the allowed maximum, so the side limit alone would accept it;
  // it is refused for the size of the whole image.
  for (auto [w, h] : {std::pair{0, 750}, {1250, 0}, {-1, 5}, {CHostImage::kMaxSide + 1, 1}, {CHostImage::kMaxSide, CHostImage::kMaxSide}})
    EXPECT_FALSE(image.Begin(w, h)) << w << " x " << h;
  // A refused Begin leaves the image not begun, and the same object can then begin with a valid
  // size.
  EXPECT_FALSE(image.Begun());
  EXPECT_TRUE(image.Begin(1250, 750));
}

// --- progress --------------------------------------------------------------

class RecordingDisplay final : public CProgressDisplay {
 public:
  // Keeps a copy of each snapshot in the order shown, so a test can check both how many redraws
  // happened and which snapshots got through.
  void Show(const ProgressSnapshot& s) override { shown.push_back(s); }
  void Clear() override { ++clears; }
  std::vector<ProgressSnapshot> shown;
  int clears = 0;
};

TEST(ProgressTickerTest, RedrawsAtMostTenTimesASecondAndOnlyOnChange) {
  RecordingDisplay display;
  CProgressTicker ticker(display);
  // The ticker is handed the time with each call, so the test runs without sleeping. Starting an
  // hour past the clock's epoch keeps the first tick far from a default time point, which a ticker
  // could otherwise take for a recent redraw.
  const auto t0 = CProgressTicker::Clock::time_point{} + 1h;
  // A snapshot every 10 ms for one second, the painted count rising each time.
  for (int i = 0; i < 100; ++i) ticker.Tick({i, 750, {}}, t0 + i * 10ms);
  // The ticks fall at 0, 10, ... 990 ms. Redraws at least 100 ms apart fit at 0, 100, ... 900 ms,
  // which makes ten; the second comes from the tick with i = 10, hence 10 lines painted.
  EXPECT_EQ(display.shown.size(), 10u);
  EXPECT_EQ(display.shown[1].linesPainted, 10);
  // No change: no redraw, however long the wait.
  const std::size_t before = display.shown.size();
  ticker.Tick(display.shown.back(), t0 + 10s);
  EXPECT_EQ(display.shown.size(), before);
  // Same time as the tick before, but a changed snapshot: it is drawn at once, so a tick skipped
  // for lack of change must not restart the 100 ms wait.
  ticker.Tick({100, 750, {{1, 50}}}, t0 + 10s);
  EXPECT_EQ(display.shown.size(), before + 1);
}

TEST(ProgressFormatTest, ColourOnlyWhenAsked) {
  const ProgressSnapshot s{412, 750, {{1, 45}, {2, 100}}};
  EXPECT_EQ(CTerminalProgress::Format(s, false), "[412/750] lines painted  node 1 45%  node 2 100%");
  const std::string coloured = CTerminalProgress::Format(s, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  // The colour codes must not split the count, which stays readable as one piece of text.
  EXPECT_NE(coloured.find("412/750"), std::string::npos);
}

// A band's percentage passes 100 when its last stripe reaches past the
// image (the plugin divides by an estimate of its lines): the progress line
// shows each node at most at 100, the record keeps what the worker sent.
TEST(ProgressFormatTest, NodesShowAtMostAHundredPercent) {
  CRunRecorder recorder;
  recorder.Dispatched({{1, 2}, {2, 1}}, 50, 750);
  recorder.ProgressArrived(1, 0, 107);
  recorder.ProgressArrived(1, 1, 123);
  recorder.ProgressArrived(2, 0, 50);
  // Both bands of node 1 are above 100, so 100 is expected whether the limit is applied to each
  // band or to the node's combined figure.
  EXPECT_EQ(recorder.Progress().nodes, (std::vector<NodeProgress>{{1, 100}, {2, 50}}));
  // One mark per arrival, in order of arrival; the second is node 1's other band with its 123
  // unchanged.
  ASSERT_EQ(recorder.LineMarks().size(), 3u);
  EXPECT_EQ(recorder.LineMarks()[1].percent, 123);
}

// --- timing table ----------------------------------------------------------

const std::vector<TimingRow> kNodeRows{
    {TimingRow::Kind::kBand, 1, 0, 0x53500001, 0.25},
    {TimingRow::Kind::kBand, 12, 1, 0x5350000C, 1.5},
    {TimingRow::Kind::kElapsed, 1, -1, 0x53500001, 0.5},
};

TEST(TimingTableTest, AlignedTable) {
  // Columns are as wide as their longest entry, with the kind aligned left and the numbers right.
  // The index -1 of an elapsed row means no index and prints as a dash here, as an empty field in
  // CSV and as null in JSON.
  EXPECT_EQ(FormatTimingTable(kNodeRows, TimingFormat::kTable, "nodes"),
            "kind     node  index         tag   seconds\n"
            "band        1      0  0x53500001  0.250000\n"
            "band       12      1  0x5350000C  1.500000\n"
            "elapsed     1      -  0x53500001  0.500000\n");
}

TEST(TimingTableTest, CsvAndJson) {
  EXPECT_EQ(FormatTimingTable(kNodeRows, TimingFormat::kCsv, "nodes"),
            "kind,node,index,tag,seconds\n"
            "band,1,0,0x53500001,0.250000\n"
            "band,12,1,0x5350000C,1.500000\n"
            "elapsed,1,,0x53500001,0.500000\n");
  // The mode text appears in JSON only, so that is where its quotation marks have to be escaped.
  EXPECT_EQ(FormatTimingTable({kNodeRows[0], kNodeRows[2]}, TimingFormat::kJson, "a \"b\""),
            "{\"mode\": \"a \\\"b\\\"\", \"rows\": ["
            "{\"kind\": \"band\", \"node\": 1, \"index\": 0, \"tag\": \"0x53500001\", \"seconds\": 0.250000}, "
            "{\"kind\": \"elapsed\", \"node\": 1, \"index\": null, \"tag\": \"0x53500001\", \"seconds\": 0.500000}]}\n");
  // Without rows the CSV is still its header line, so a reader of the output finds the columns in
  // an empty table too.
  EXPECT_EQ(FormatTimingTable({}, TimingFormat::kCsv, ""), "kind,node,index,tag,seconds\n");
}

// Four parts on two threads, one of them with no thread known.
std::vector<TimingRow> LocalRows() {
  std::vector<TimingRow> rows{
      {TimingRow::Kind::kPart, 0, 0, 0x53500000, 0.25},
      {TimingRow::Kind::kPart, 0, 1, 0x53500000, 0.5},
      {TimingRow::Kind::kPart, 0, 2, 0x53500000, 1.0},
      {TimingRow::Kind::kPart, 0, 3, 0x53500000, 0.125},
  };
  // Thread 1 gets two parts that are not neighbours, so grouping has to gather them from across
  // the list; -1 marks the part whose thread is unknown.
  const int threads[] = {1, 0, 1, -1};
  // The last part has a different line count, which tells its row apart from the others; the four
  // add up to 750.
  const int lines[] = {187, 187, 187, 189};
  for (int i = 0; i < 4; ++i) {
    rows[static_cast<std::size_t>(i)].thread = threads[i];
    rows[static_cast<std::size_t>(i)].lines = lines[i];
  }
  return rows;
}

TEST(TimingTableTest, LocalRunsGroupedByThreadUnlessEveryPartIsAsked) {
  struct Case {
    const char* name;
    TimingFormat format;
    bool everyPart;
    const char* expected;
  };
  // Grouping adds up parts, lines and seconds per thread: thread 1 ran parts 0 and 2, giving 187 +
  // 187 = 374 lines and 0.25 + 1.0 = 1.25 s. Rows are ordered by thread number, which puts the
  // unknown thread (-1) first.
  const Case cases[] = {
      {"grouped table", TimingFormat::kTable, false,
       "kind    thread  parts  lines   seconds\n"
       "thread       -      1    189  0.125000\n"
       "thread       0      1    187  0.500000\n"
       "thread       1      2    374  1.250000\n"},
      {"grouped csv", TimingFormat::kCsv, false,
       "kind,thread,parts,lines,seconds\n"
       "thread,,1,189,0.125000\n"
       "thread,0,1,187,0.500000\n"
       "thread,1,2,374,1.250000\n"},
      {"grouped json", TimingFormat::kJson, false,
       "{\"mode\": \"local\", \"rows\": ["
       "{\"kind\": \"thread\", \"thread\": null, \"parts\": 1, \"lines\": 189, \"seconds\": 0.125000}, "
       "{\"kind\": \"thread\", \"thread\": 0, \"parts\": 1, \"lines\": 187, \"seconds\": 0.500000}, "
       "{\"kind\": \"thread\", \"thread\": 1, \"parts\": 2, \"lines\": 374, \"seconds\": 1.250000}]}\n"},
      {"every part, table", TimingFormat::kTable, true,
       "kind  node  index         tag  thread  lines   seconds\n"
       "part     0      0  0x53500000       1    187  0.250000\n"
       "part     0      1  0x53500000       0    187  0.500000\n"
       "part     0      2  0x53500000       1    187  1.000000\n"
       "part     0      3  0x53500000       -    189  0.125000\n"},
      {"every part, csv", TimingFormat::kCsv, true,
       "kind,node,index,tag,thread,lines,seconds\n"
       "part,0,0,0x53500000,1,187,0.250000\n"
       "part,0,1,0x53500000,0,187,0.500000\n"
       "part,0,2,0x53500000,1,187,1.000000\n"
       "part,0,3,0x53500000,,189,0.125000\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTimingTable(LocalRows(), c.format, "local", c.everyPart), c.expected) << c.name;
  // The run's thread count: a thread that ran no part still gets its row.
  EXPECT_EQ(FormatTimingTable(LocalRows(), TimingFormat::kCsv, "local", false, 3),
            "kind,thread,parts,lines,seconds\n"
            "thread,,1,189,0.125000\n"
            "thread,0,1,187,0.500000\n"
            "thread,1,2,374,1.250000\n"
            "thread,2,0,0,0.000000\n");
  // Node runs have no parts: the choice changes nothing.
  EXPECT_EQ(FormatTimingTable(kNodeRows, TimingFormat::kCsv, "nodes", true), FormatTimingTable(kNodeRows, TimingFormat::kCsv, "nodes"));
}

// --- host messages and the in-process transport ------------------------------

TEST(NodeMessagesTest, PayloadsRoundTripAndWrongSizesAreRefused) {
  int index = 0, percent = 0;
  double seconds = 0;
  DWORD bands = 0;
  // A negative index and a percentage above 100 come back unchanged: the message carries signed
  // numbers and limits neither.
  ASSERT_TRUE(ReadProgressMessage(MakeProgressMessage(3, -2, 107), &index, &percent));
  EXPECT_EQ(index, -2);
  EXPECT_EQ(percent, 107);
  ASSERT_TRUE(ReadElapsedMessage(MakeElapsedMessage(3, 0.1), &seconds));
  // Exact comparison is intended. 0.1 has no exact binary form, so any detour through rounded text
  // or a float could change it; the double has to travel bit for bit.
  EXPECT_EQ(seconds, 0.1);
  // 70000 does not fit in 16 bits, so a band count narrowed to a WORD on the way would show.
  ASSERT_TRUE(ReadHelloMessage(MakeHelloMessage(3, 70000), &bands));
  EXPECT_EQ(bands, 70000u);
  // Starts as the opposite of the expected value, so the check passes only if the reader really
  // writes the flag.
  bool offer = true;
  ASSERT_TRUE(ReadHelloMessage(MakeHelloMessage(3, 8), &bands, &offer));
  EXPECT_FALSE(offer);
  ASSERT_TRUE(ReadHelloMessage(MakeHelloMessage(3, 8, true), &bands, &offer));
  EXPECT_TRUE(offer);
  CNodeMessage shortHello = MakeHelloMessage(3, 8);
  // Four bytes still hold the complete band count, yet the message is refused: the size must match
  // the full layout, and a reader may not settle for the fields that happen to be there.
  shortHello.data.resize(4);
  EXPECT_FALSE(ReadHelloMessage(shortHello, &bands));
  // The binding travels after the band count and the flags.
  const CNodeMessage bound = MakeHelloMessage(3, 1, true, {1, 15});
  // Four little-endian 32-bit values in a row: band count 1, flags 1, cpus 1, launcherCpus 15.
  // Changing their order or width changes what the two ends exchange.
  EXPECT_EQ(bound.data, (std::vector<BYTE>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 15, 0, 0, 0}));
  host::WorkerBinding binding;
  ASSERT_TRUE(ReadHelloMessage(bound, &bands, &offer, &binding));
  EXPECT_EQ(binding.cpus, 1u);
  EXPECT_EQ(binding.launcherCpus, 15u);
  // A binding is limited when the worker has fewer CPUs than the launcher, as with 1 of 15. Equal
  // counts are not limited, and neither is a launcher count of 0, which gives nothing to compare
  // with.
  EXPECT_TRUE(binding.Limited());
  EXPECT_FALSE((host::WorkerBinding{4, 4}).Limited());
  EXPECT_FALSE((host::WorkerBinding{1, 0}).Limited());
  CByteArray order;
  const BYTE bytes[] = {9, 8, 7};
  order.Append(bytes, 3);
  const CNodeMessage work = MakeWorkOrderMessage(1000, order);
  // The id comes first, low byte first (1000 is 0x03E8), and the order's bytes follow without a
  // length field, so the reader takes whatever remains as the order.
  EXPECT_EQ(work.data, (std::vector<BYTE>{0xE8, 0x03, 9, 8, 7}));
  WORD id = 0;
  CByteArray back;
  ASSERT_TRUE(ReadWorkOrderMessage(work, &id, &back));
  EXPECT_EQ(id, 1000);
  ASSERT_EQ(back.GetSize(), 3);
  EXPECT_EQ(back[2], 7);

  CNodeMessage shortProgress = MakeProgressMessage(3, 1, 2);
  shortProgress.data.pop_back();
  EXPECT_FALSE(ReadProgressMessage(shortProgress, &index, &percent));
  EXPECT_FALSE(ReadElapsedMessage(MakeProgressMessage(3, 1, 2), &seconds));  // wrong kind
  // One byte is too short for the two-byte id that starts a work order, so there is nothing valid
  // to read.
  CNodeMessage shortWork = MakeBareMessage(CMessageKind::kWorkOrder, 0);
  shortWork.data = {1};
  EXPECT_FALSE(ReadWorkOrderMessage(shortWork, &id, &back));
}

TEST(NodeMessagesTest, PeekBandResultReadsTheHeaderOnly) {
  // Exactly the header and no pixels after it: peeking must succeed without the band's data. The
  // values are set through their low bytes, which relies on little-endian fields at these offsets.
  std::vector<BYTE> header(32, 0);
  header[0] = 5;                 // dwBand
  header[8] = 2;                 // wNodeId
  header[10] = 1;                // wIndex
  header[16] = 1;                // bLast
  const auto peek = PeekBandResult(header);
  ASSERT_TRUE(peek.has_value());
  EXPECT_EQ(peek->dwBand, 5u);
  EXPECT_EQ(peek->wNodeId, 2);
  EXPECT_EQ(peek->wIndex, 1);
  EXPECT_TRUE(peek->bLast);
  // One byte short of the header gives no result, although all four fields checked above lie
  // within the first 31 bytes.
  header.resize(31);
  EXPECT_FALSE(PeekBandResult(header).has_value());
}

TEST(InProcessTransportTest, CopiesBytesKeepsOrderAndBroadcasts) {
  CInProcessNetwork net(3);
  // Node ids start at 1 while Worker() counts from 0, so Worker(1) below is node 2.
  EXPECT_EQ(net.Master().WorkerIds(), (std::vector<WORD>{1, 2, 3}));
  // 99 is no node of this network; the message must arrive with the sender's real id in its place.
  CNodeMessage m = MakeBareMessage(CMessageKind::kBandResult, 99);
  m.data = {1, 2, 3};
  net.Worker(1).Send(m);
  // If the transport queued a reference to the buffer, the first message would also arrive
  // starting with 42.
  m.data[0] = 42;  // the sender reuses its buffer
  net.Worker(1).Send(m);
  CNodeMessage got;
  ASSERT_EQ(net.Master().Receive(1s, &got), CReceiveStatus::kMessage);
  EXPECT_EQ(got.wNode, 2);  // the transport names the sender
  EXPECT_EQ(got.data, (std::vector<BYTE>{1, 2, 3}));
  ASSERT_EQ(net.Master().Receive(1s, &got), CReceiveStatus::kMessage);
  EXPECT_EQ(got.data[0], 42);
  // Both messages have been taken, so an open but empty queue reports a timeout after the wait,
  // which is distinct from closed.
  EXPECT_EQ(net.Master().Receive(10ms, &got), CReceiveStatus::kTimeout);

  net.Master().Broadcast(MakeBareMessage(CMessageKind::kStop, 0));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(net.Worker(i).Receive(1s, &got), CReceiveStatus::kMessage) << i;
    EXPECT_EQ(got.kind, CMessageKind::kStop) << i;
  }
}

TEST(InProcessTransportTest, ConcurrentSendersAndClose) {
  CInProcessNetwork net(4);
  std::vector<std::thread> senders;
  for (int w = 0; w < 4; ++w)
    senders.emplace_back([&, w] {
      // The percent field serves as a sequence number from 0 to 199, so the receiver can check the
      // order.
      for (int i = 0; i < 200; ++i) net.Worker(w).Send(MakeProgressMessage(0, w, i));
    });
  // The next number expected from each node; a node seen for the first time starts at 0.
  std::map<WORD, int> next;
  CNodeMessage got;
  // Four senders with 200 messages each. Their messages may interleave in any way; only the order
  // within one sender is checked.
  for (int n = 0; n < 800; ++n) {
    ASSERT_EQ(net.Master().Receive(60s, &got), CReceiveStatus::kMessage);  // a minute: only a hang fails
    int index = 0, percent = 0;
    ASSERT_TRUE(ReadProgressMessage(got, &index, &percent));
    EXPECT_EQ(percent, next[got.wNode]++) << "node " << got.wNode;  // each sender's order is kept
  }
  for (auto& t : senders) t.join();
  net.Master().Broadcast(MakeBareMessage(CMessageKind::kFinish, 0));
  net.Close();
  ASSERT_EQ(net.Worker(0).Receive(1s, &got), CReceiveStatus::kMessage);  // what was queued still arrives
  EXPECT_EQ(net.Worker(0).Receive(1s, &got), CReceiveStatus::kClosed);
  // All 800 messages were received above, so the master's queue is empty and closing shows at
  // once.
  EXPECT_EQ(net.Master().Receive(1s, &got), CReceiveStatus::kClosed);
}

// --- presets ---------------------------------------------------------------

TEST(PresetTextTest, ReadsLikeThePlugin) {
  struct Row {
    std::u16string text;
    int number;  // -1: the whole figure
    const char* note;
  };
  // Reading skips leading white space, takes one optional sign and then digits up to the first
  // other character; no digits give 0. A result outside 0 to 7 selects the whole figure. A note
  // appears when the text is not simply empty or the plain number of a preset. For example
  // 4294967297 is 2^32 + 1 and wraps to 1, while in "- 3" the space after the sign ends the number
  // before it starts.
  const Row rows[] = {
      {u"", 0, nullptr},
      {u"3", 3, nullptr},
      {u"7", 7, nullptr},
      {u"7x", 7, "'7x' reads as preset 7"},
      {u"abc", 0, "'abc' reads as preset 0"},
      {u"99", -1, "'99' selects the whole figure"},
      {u"8", -1, "'8' selects the whole figure"},
      {u"-1", -1, "'-1' selects the whole figure"},
      {u"  +5", 5, "'  +5' reads as preset 5"},
      {u"\t\n2", 2, "'\\t\\n2' reads as preset 2"},  // control characters escaped
      {u"07", 7, "'07' reads as preset 7"},
      {u"- 3", 0, "'- 3' reads as preset 0"},
      {u"4294967297", 1, "'4294967297' reads as preset 1"},  // wraps modulo 2^32
      {u"\u00a03", 0, "'\u00a03' reads as preset 0"},       // no-break space is not white space here
  };
  for (const Row& r : rows) {
    std::string typed;
    // Builds the text as typed, in UTF-8. The no-break space is the one character beyond ASCII in
    // these rows, so it stands for all such characters; a row with another one needs a real
    // conversion here.
    for (char16_t c : r.text) typed += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("\u00a0");
    const PresetReading reading = ReadPresetText(r.text, typed);
    EXPECT_EQ(reading.preset->number, r.number) << typed;
    // A missing note is compared as an empty string, so the rows without a note also fail if one
    // appears.
    EXPECT_EQ(reading.note.value_or(""), r.note ? r.note : "") << typed;
  }
}

TEST(PresetTextTest, TableAndDescriptions) {
  EXPECT_EQ(kHostPresets[1].maxIter, 1800);
  // Small extents are written out in plain decimals, not as 2e-05.
  EXPECT_EQ(DescribeView(kHostPresets[1]), "x -0.7717, y 0.11653, extent 0.00002");
  // The entry after the numbered presets is the whole figure. Whole numbers keep one decimal, as
  // in -2.0.
  EXPECT_EQ(DescribeView(kHostPresets[kHostPresetCount]), "x -2.0, y -1.25, extent 2.5");
}

// --- PNG output ------------------------------------------------------------

TEST(PngTest, RoundTripKeepsChannelsAndTexts) {
  // Colours are 0x00RRGGBB. The first pixel has three different channels (FF, 80, 01), so swapped
  // red and blue would show, and the six pixels all differ, so a mix-up of rows or columns would
  // too.
  const std::vector<DWORD> pixels{0x00FF8001, 0x00000000, 0x00FFFFFF, 0x00123456, 0x00A0A0A0, 0x000F0F0F};
  std::string error;
  // The accented letter checks that text beyond ASCII survives the PNG's text entries.
  const auto png = EncodePng(pixels, 3, 2, {{"Preset", "7x \u00e9"}, {"Mode", "local"}}, DefaultPngSettings(), &error);
  ASSERT_FALSE(png.empty()) << error;
  EXPECT_EQ(png_sig_cmp(png.data(), 0, 8), 0);
  std::vector<DWORD> back;
  int w = 0, h = 0;
  std::vector<PngText> texts;
  ASSERT_TRUE(DecodePng(png, &back, &w, &h, &texts, &error)) << error;
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(back, pixels);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].key, "Preset");
  EXPECT_EQ(texts[0].value, "7x \u00e9");
}

TEST(PngTest, EncodingRefusesAMismatchedImage) {
  std::string error;
  // Five pixels cannot fill 3 x 2. Failure is reported by an empty result, and the message names
  // the size asked for.
  EXPECT_TRUE(EncodePng(std::vector<DWORD>(5), 3, 2, {}, DefaultPngSettings(), &error).empty());
  EXPECT_NE(error.find("3 x 2"), std::string::npos);
  std::vector<DWORD> pixels;
  int w = 0, h = 0;
  // Three bytes are shorter than the eight-byte PNG signature, so decoding has to fail on the
  // input's length or start.
  EXPECT_FALSE(DecodePng({1, 2, 3}, &pixels, &w, &h, nullptr, &error));
}

TEST(OutputFileTest, NamelessUntilCommittedThenRenamed) {
  TempDir dir;
  const std::string target = (dir.path / "image.png").string();
  std::string error;
  {
    // The file being written has no name in the folder (a process killed
    // now, even by SIGKILL, leaves nothing there).
    auto out = COutputFile::Open(target, &error);
    ASSERT_TRUE(out) << error;
    EXPECT_TRUE(Entries(dir.path).empty());
  }
  EXPECT_TRUE(Entries(dir.path).empty());  // dropped without a commit: nothing left
  {
    auto out = COutputFile::Open(target, &error);
    ASSERT_TRUE(out) << error;
    // Commit writes the bytes and gives the file its name; without it, as in the block above,
    // destroying the object drops the data.
    ASSERT_TRUE(out->Commit({1, 2, 3}, &error)) << error;
  }
  EXPECT_EQ(Entries(dir.path), std::vector<std::string>{"image.png"});
  EXPECT_EQ(fs::file_size(target), 3u);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process: a file created by another thread in between would get the wrong mode.
  const mode_t mask = umask(0);
  umask(mask);
  // The result has the mode of an ordinarily created file, for example 0644 under a umask of 022,
  // rather than the owner-only mode usual for temporary files.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(OutputFileTest, TargetsThatCannotBeWritten) {
  TempDir dir;
  fs::create_directory(dir.path / "folder");
  struct Row {
    std::string path;
    const char* reason;
  };
  // Open itself must fail for these targets, so a bad path is known before there is any data to
  // commit. The same folder gives a different reason with a trailing slash, since the path then
  // ends without a file name.
  const Row rows[] = {
      {(dir.path / "missing" / "x.png").string(), "No such file or directory"},
      {(dir.path / "folder").string(), "it is a folder"},
      {(dir.path / "folder").string() + "/", "not a file name"},
  };
  for (const Row& r : rows) {
    std::string error;
    EXPECT_FALSE(COutputFile::Open(r.path, &error)) << r.path;
    EXPECT_NE(error.find(r.reason), std::string::npos) << r.path << ": " << error;
  }
  if (geteuid() != 0) {  // root writes anywhere
    // Reading and entering the folder stay allowed and only writing is removed, so the failure
    // comes from creating the file and not from reaching the folder.
    fs::permissions(dir.path / "folder", fs::perms::owner_read | fs::perms::owner_exec);
    std::string error;
    EXPECT_FALSE(COutputFile::Open((dir.path / "folder" / "x.png").string(), &error));
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    // Write permission returns before the folder is cleaned up, since deleting anything inside it
    // would need that permission.
    fs::permissions(dir.path / "folder", fs::perms::owner_all);
  }
}

// --- seconds in messages ---------------------------------------------------

TEST(SecondsTextTest, BothStyles) {
  struct Row {
    long long ms;
    const char* shortest;
    const char* milliseconds;
  };
  // The shortest style keeps six significant digits and drops trailing zeros, so 1234567 ms
  // becomes 1234.57. The millisecond style prints three decimals, except for whole seconds, which
  // have none: 1500 ms is 1.500 but 30000 ms is 30.
  const Row rows[] = {
      {0, "0", "0"},         {1, "0.001", "0.001"},     {250, "0.25", "0.250"},      {1000, "1", "1"},
      {1500, "1.5", "1.500"}, {30000, "30", "30"},      {1234567, "1234.57", "1234.567"},
  };
  for (const Row& row : rows) {
    const std::chrono::milliseconds ms(row.ms);
    EXPECT_EQ(SecondsText(ms), row.shortest) << row.ms << " ms";
    EXPECT_EQ(SecondsText(ms, SecondsStyle::kMilliseconds), row.milliseconds) << row.ms << " ms";
  }
}

// --- module search ---------------------------------------------------------

TEST(ModuleSearchTest, OrderOfThePlacesLookedAt) {
  TempDir dir;
  fs::create_directories(dir.path / "bin");
  fs::create_directories(dir.path / "lib" / "sprindaval");
  // No program is created at this path: the search uses only its text to work out the folder
  // beside it and the lib folder next to bin.
  const std::string exe = (dir.path / "bin" / "sprindaval").string();
  const std::string besideExe = (dir.path / "bin" / kModuleFileName).string();
  const std::string installed = (dir.path / "lib" / "sprindaval" / kModuleFileName).string();
  std::string error;

  // The three inputs are the path given by option, the one from the environment and the program's
  // own path. With nothing found, the message lists both places tried and the option that would
  // name a module.
  EXPECT_FALSE(FindModule({std::nullopt, std::nullopt, exe}, &error));
  EXPECT_NE(error.find(besideExe), std::string::npos) << error;
  EXPECT_NE(error.find(installed), std::string::npos) << error;
  EXPECT_NE(error.find("--module"), std::string::npos) << error;

  // One byte is enough because the search looks for the file and does not load it. The temporary
  // stream closes at the end of the statement, so the file is there for the next call.
  std::ofstream(installed).put('x');
  EXPECT_EQ(FindModule({std::nullopt, std::nullopt, exe}, &error).value_or(""), installed);
  std::ofstream(besideExe).put('x');
  // Both files exist now, so this checks that the one beside the program comes before the
  // installed one.
  EXPECT_EQ(FindModule({std::nullopt, std::nullopt, exe}, &error).value_or(""), besideExe);
  // The test creates neither this path nor the one under /opt, yet they are returned: an
  // explicitly named module is taken as given, without falling back to the files that do exist.
  // The option outranks the environment.
  EXPECT_EQ(FindModule({std::nullopt, "/env/m.so", exe}, &error).value_or(""), "/env/m.so");
  EXPECT_EQ(FindModule({"/opt/m.so", "/env/m.so", exe}, &error).value_or(""), "/opt/m.so");
}

}  // namespace
}  // namespace host
