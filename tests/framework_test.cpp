/*
 * Checks a plugin framework from its smallest parts upward: lock-guarded scalars and the events
 * built on them, a stopwatch, the byte layout of messages, then a plugin's run from setup to
 * completion. Clock tests put a fake performance counter in scope before the watch they measure,
 * so the arithmetic has exact inputs. Layout tests compare records with literal bytes, which pins
 * the format independently of the code that writes and reads it. Plugin tests share a fixture in
 * which a recording host stands behind the plugin; a run is armed with an expected count,
 * executions count themselves off, and the one that reaches the count triggers the completion
 * hook.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "framework/interlocked.h"
#include "framework/messages.h"
#include "framework/plugin.h"
#include "framework/stopwatch.h"
#include "tests/fake_perf_counter.h"
#include "tests/fake_host.h"

namespace {

using testing_support::RecordingHost;

// Records every hook call; a hook may also throw.
template <typename T>
class CRecordingScalar : public CInterlockedScalar<T> {
 public:
  std::vector<std::pair<T, T>> changes;
  bool throwOnChange = false;
  // -1 means that no hook has run yet, so a hook that saw the lock free (0) can be told apart from
  // one that was not called.
  int lockCountInHook = -1;

 protected:
  void OnChange(const T& newValue, const T& oldValue) override {
    // The change and the lock count are recorded before the throw, so a throwing hook still leaves
    // its trace. The `this->` is needed because the base class depends on T and its members are
    // not found by plain name.
    changes.emplace_back(newValue, oldValue);
    lockCountInHook = this->m_nLockCount;
    if (throwOnChange) ThrowInvalidArgException("hook");
  }
};

TEST(InterlockedScalarTest, SetCallsHookOnlyOnChange) {
  CRecordingScalar<DWORD> v;
  // A new scalar holds 0, so setting 0 is no change. The return value is still the value now held.
  EXPECT_EQ(v.Set(0), 0u);
  EXPECT_TRUE(v.changes.empty()) << "same value: no hook";
  EXPECT_EQ(v.Set(5), 5u);
  ASSERT_EQ(v.changes.size(), 1u);
  EXPECT_EQ(v.changes[0], std::make_pair(DWORD{5}, DWORD{0})) << "new value first";
  EXPECT_EQ(v.lockCountInHook, 1) << "the hook runs under the lock";
  EXPECT_EQ(v.Get(), 5u);
}

TEST(InterlockedScalarTest, IncrementWrapsAndAlwaysCallsHook) {
  CRecordingScalar<DWORD> v;
  v.Set(0xFFFFFFFFu);
  // The Set that prepares the value calls the hook as well; clearing its entry leaves just what
  // Increment adds.
  v.changes.clear();
  EXPECT_EQ(v.Increment(), 0u);
  ASSERT_EQ(v.changes.size(), 1u);
  EXPECT_EQ(v.changes[0], std::make_pair(DWORD{0}, DWORD{0xFFFFFFFFu}));
}

TEST(InterlockedScalarTest, ThrowingHookKeepsValueAndReleasesLock) {
  CRecordingScalar<DWORD> v;
  v.throwOnChange = true;
  // Set stores 9 first and calls the hook second, so the exception passes through Set with the new
  // value already in place. The lock has to be given back during unwinding, which the count of 0
  // shows.
  EXPECT_THROW(v.Set(9), CInvalidArgException);
  EXPECT_EQ(v.LockCountForTesting(), 0);
  // The lock is free for another thread.
  DWORD seen = 0;
  // The read needs a second thread: a lock that its own thread may enter again would let this one
  // in even if still held. With a leaked lock the reader would block and the join would hang.
  std::thread reader([&] { seen = v.Get(); });
  reader.join();
  EXPECT_EQ(seen, 9u) << "the stored value stays";
}

TEST(InterlockedScalarTest, CountOneWrapsAndCallsNoHook) {
  CRecordingScalar<DWORD> v;
  // Two steps below the wrap: the first CountOne gives 0xFFFFFFFF, the second 0. Unlike Increment,
  // neither reaches the hook, so code that must see a change cannot rely on CountOne to announce
  // it.
  v.Set(0xFFFFFFFEu);
  v.changes.clear();
  EXPECT_EQ(v.CountOne(), 0xFFFFFFFFu);
  EXPECT_EQ(v.CountOne(), 0u);
  EXPECT_EQ(v.Load(), 0u);
  EXPECT_EQ(v.Get(), 0u);
  EXPECT_TRUE(v.changes.empty());
}

// Threads counting with the lock and without it at once: no count is lost,
// and each CountOne returns a value no other got (an Increment returns the
// value as it left the lock, which may hold others' counts too).
TEST(InterlockedScalarTest, ConcurrentCountsAreNotLost) {
  CInterlockedScalar<DWORD> v;
  constexpr int kThreads = 8, kCounts = 10000;
  // The outer vector gets its full size before the threads start and each thread appends to its
  // own inner vector, so collecting the results needs no lock.
  std::vector<std::vector<DWORD>> returned(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCounts; ++i) {
        // Even threads count under the lock and odd ones without it: 4 * 10000 each way, 80000
        // together. Mixing the two on one scalar is the point, since each must respect the other's
        // update.
        if (t % 2 == 0) {
          v.Increment();
        } else {
          returned[static_cast<std::size_t>(t)].push_back(v.CountOne());
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(v.Get(), DWORD{kThreads * kCounts});
  std::vector<DWORD> all;
  for (const auto& r : returned) all.insert(all.end(), r.begin(), r.end());
  // Sorting puts equal values next to each other, so adjacent_find reaches the end exactly when
  // the 40000 returned values are all different.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "two counts returned the same value";
}

// A timeout of 0 makes the wait a poll that returns at once. A timeout and a failed wait both come
// out as false.
bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

TEST(ZeroEventTest, EventsFollowZeroAndNonZero) {
  CZeroEvent<short> e;
  EXPECT_EQ(e.Get(), 0);
  EXPECT_TRUE(Signalled(e.ZeroHandle()));
  EXPECT_FALSE(Signalled(e.NonZeroHandle()));
  // The steps cover each kind of move: zero to non-zero, non-zero to non-zero (3 to 7), back to
  // zero, and a negative value, which counts as non-zero.
  const struct {
    short value;
    bool zero;
  } steps[] = {{3, false}, {7, false}, {0, true}, {-1, false}, {0, true}};
  for (const auto& s : steps) {
    e.Set(s.value);
    // The two events are opposites after each Set: exactly one of them is signalled.
    EXPECT_EQ(Signalled(e.ZeroHandle()), s.zero) << "after Set(" << s.value << ")";
    EXPECT_EQ(Signalled(e.NonZeroHandle()), !s.zero) << "after Set(" << s.value << ")";
  }
  e.Set(0x7FFF);
  e.Increment();  // wraps to -32768: non-zero to non-zero
  EXPECT_FALSE(Signalled(e.ZeroHandle()));
}

// The test's counter (tests/fake_perf_counter.cpp) takes the place of the
// system's on the link line.
TEST(PerfCounterTest, FakeCounterIsInjectedAndRemoved) {
  {
    // The fake lives until the inner block closes. Its destructor takes it out again, which the
    // frequency read after the block confirms.
    CFakePerformanceCounter fake(10000000, 500);
    LONGLONG f = 0, c = 0;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    EXPECT_EQ(f, 10000000);
    EXPECT_EQ(c, 500);
    fake.Advance(25);
    QueryPerformanceCounter(&c);
    EXPECT_EQ(c, 525);
    // The step is applied after the read, not before: the first read still returns 525 and the
    // next one 528.
    fake.AdvanceOnEveryRead(3);
    QueryPerformanceCounter(&c);
    EXPECT_EQ(c, 525);
    QueryPerformanceCounter(&c);
    EXPECT_EQ(c, 528);
  }
  LONGLONG f = 0;
  QueryPerformanceFrequency(&f);
  EXPECT_EQ(f, kPerformanceCounterFrequency);
}

TEST(StopwatchTest, MicrosecondArithmeticWithInjectedFrequency) {
  // The fake is created ahead of the watch, so whenever the watch asks for the frequency it gets
  // the injected one.
  CFakePerformanceCounter fake(10000000, 1000);
  CStopwatch sw;
  EXPECT_EQ(sw.Frequency(), 10000000);
  sw.Start();
  EXPECT_EQ(sw.ElapsedMicroseconds(), 0);
  // At 10,000,000 ticks per second a microsecond is 10 ticks, so 25 ticks are 2.5 us and integer
  // division drops the half.
  fake.Advance(25);
  EXPECT_EQ(sw.ElapsedMicroseconds(), 2) << "2.5 truncated";
  // Tops the total up to 10,000,000 ticks, one full second. The result is exact because it is
  // computed from the start, not summed from the truncated 2 us.
  fake.Advance(10000000 - 25);
  EXPECT_EQ(sw.ElapsedMicroseconds(), 1000000);
}

TEST(StopwatchTest, MultiplicationBeforeDivision) {
  // 3 ticks at 3,000,000 per second: (3 * 10^6) / (3 * 10^6) = 1 us; dividing
  // first would give 0.
  CFakePerformanceCounter fake(3000000);
  CStopwatch sw;
  sw.Start();
  fake.Advance(3);
  EXPECT_EQ(sw.ElapsedMicroseconds(), 1);
}

TEST(StopwatchTest, NegativeDifferenceTruncatesTowardZero) {
  CFakePerformanceCounter fake(3000000, 100);
  CStopwatch sw;
  const LONGLONG start = sw.Start();
  // The count may lie before the start: (96 - 100) * 10^6 / (3 * 10^6) is -1.33, which becomes -1.
  // Rounding down would give -2.
  fake.SetCount(96);  // -4 ticks: -1.33 us
  EXPECT_EQ(sw.ElapsedMicrosecondsSince(start), -1);
}

TEST(StopwatchTest, LongIntervalsAtTheSystemFrequencyAreExact) {
  LONGLONG frequency = 0;
  QueryPerformanceFrequency(&frequency);  // the system counter's, before the fake
  const struct {
    const char* name;
    LONGLONG seconds;
  } rows[] = {
      {"one second", 1},
      {"three hours", 3LL * 60 * 60},
      {"thirty days", 30LL * 24 * 60 * 60},
  };
  for (const auto& row : rows) {
    // The counter starts where a machine up for a year would have it.
    CFakePerformanceCounter fake(frequency, 365LL * 24 * 60 * 60 * frequency);
    CStopwatch sw;
    const LONGLONG start = sw.Start();
    fake.Advance(row.seconds * frequency);
    EXPECT_EQ(sw.ElapsedMicroseconds(), row.seconds * 1000000) << row.name << " at " << frequency << " ticks per second";
    EXPECT_EQ(sw.ElapsedMicrosecondsSince(start), row.seconds * 1000000) << row.name;
  }
}

TEST(StopwatchTest, ZeroFrequencyYieldsZero) {
  // A frequency of 0 would be a division by zero; the watch must report 0 instead, even though
  // 1000 ticks have passed.
  CFakePerformanceCounter fake(0);
  CStopwatch sw;
  sw.Start();
  fake.Advance(1000);
  EXPECT_EQ(sw.ElapsedMicroseconds(), 0);
}

TEST(StopwatchTest, RestartMeasuresFromTheLatestStartWhileOwnStartsStay) {
  CFakePerformanceCounter fake(1000000);
  CStopwatch sw;
  // Start also returns the count it stored. A caller that keeps it can measure from its own start
  // after someone restarts the watch: at one tick per microsecond, 5 from the latest start and 10
  // + 5 = 15 from the first.
  const LONGLONG first = sw.Start();
  fake.Advance(10);
  sw.Start();
  fake.Advance(5);
  EXPECT_EQ(sw.ElapsedMicroseconds(), 5);
  EXPECT_EQ(sw.ElapsedMicrosecondsSince(first), 15);
}

// memcpy takes the object as it lies in memory, gaps between fields included, so the comparisons
// cover size, offsets and byte order at once. T has to be trivially copyable.
template <typename T>
std::vector<BYTE> BytesOf(const T& record) {
  std::vector<BYTE> bytes(sizeof(T));
  std::memcpy(bytes.data(), &record, sizeof(T));
  return bytes;
}

// A node record with every field distinct, and its bytes.
_NODEINIT SampleNodeInit() {
  _NODEINIT n{};
  n.dwBand = 0x04030201;
  n.dwFirstLine = 0x08070605;
  n.dwLineStride = 150;
  n.dwStripeLines = 50;
  n.wNodeId = 0x1234;
  n.wIndex = 0xBEEF;
  n.dwNodeTag = 0xCAFEF00D;
  n.dSeconds = 1.5;  // 0x3FF8000000000000
  return n;
}
// 40 bytes, low byte first, so 150 appears as 96 00 00 00. Bytes 20 to 23 and 28 to 31 belong to
// no field set above and are zero; the tag sits at 24 and the double at 32.
const std::vector<BYTE> kSampleNodeInitBytes = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x96, 0x00, 0x00, 0x00, 0x32, 0x00,
    0x00, 0x00, 0x34, 0x12, 0xEF, 0xBE, 0x00, 0x00, 0x00, 0x00, 0x0D, 0xF0, 0xFE, 0xCA,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F};

TEST(RecordLayoutTest, NodeInitBytes) { EXPECT_EQ(BytesOf(SampleNodeInit()), kSampleNodeInitBytes); }

TEST(RecordLayoutTest, CalcReportBytes) {
  _CALCREPORT r{0x0102, 0x0304, 0x05060708, -2.0};  // -2.0 = 0xC000000000000000
  const std::vector<BYTE> expected = {0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0};
  EXPECT_EQ(BytesOf(r), expected);
}

TEST(RecordLayoutTest, NodeDataBytes) {
  _NODE_DATA d{};
  d.dwNodeTag = 0x11223344;
  d.wNodeId = 0x0A0B;
  d.dwParallel = 3;
  // The last reserved byte lands at 87, so the array starts at 16 and the record ends right after
  // it, at 88 bytes. The id at offset 6 and the count at 12 have zero bytes in front of them.
  d.abHostReserved[71] = 0xEE;
  const std::vector<BYTE> bytes = BytesOf(d);
  ASSERT_EQ(bytes.size(), 88u);
  EXPECT_EQ(std::vector<BYTE>(bytes.begin(), bytes.begin() + 16),
            (std::vector<BYTE>{0x44, 0x33, 0x22, 0x11, 0, 0, 0x0B, 0x0A, 0, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(bytes[87], 0xEE);
}

// --- the node messages: golden bytes and the one reading of them ----------

TEST(RecordLayoutTest, WorkOrderRecordBytes) {
  _WORK_ORDER w{};
  w.dwWorkers = 2;
  w.dwRecords = 3;
  w.nodeInit = SampleNodeInit();
  w.view = _VIEW_PARAMS{-2.0, 0.5, 4.0, 500, 750, 1250, 0xDDCCBBAA};
  CByteArray buffer;
  // The buffer gets its size before the write. A record is 88 bytes: 8 for the two counts, 40 for
  // the node part and 40 for the view.
  buffer.SetSize(kWorkOrderRecordSize);
  WriteWorkOrderRecord(buffer, 0, w);
  std::vector<BYTE> expected = {0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};  // workers, records
  expected.insert(expected.end(), kSampleNodeInitBytes.begin(), kSampleNodeInitBytes.end());
  const std::vector<BYTE> view = {
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0,                          // origin x -2
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F,                          // origin y 0.5
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x40,                          // extent 4
      0xF4, 0x01, 0x00, 0x00, 0xEE, 0x02, 0x00, 0x00, 0xE2, 0x04, 0x00, 0x00,  // limit 500, 750 x 1250
      0xAA, 0xBB, 0xCC, 0xDD};
  expected.insert(expected.end(), view.begin(), view.end());
  EXPECT_EQ(std::vector<BYTE>(buffer.GetData(), buffer.GetData() + buffer.GetSize()), expected);
  _WORK_ORDER back{};
  // Reading back is compared with the literal bytes, not just with the writer's input, so reader
  // and writer cannot agree on a wrong layout.
  ASSERT_TRUE(ReadWorkOrderRecord(buffer, 0, &back));
  EXPECT_EQ(BytesOf(back), expected);
  // From position 1 the buffer no longer holds a whole record, so the read is refused.
  EXPECT_FALSE(ReadWorkOrderRecord(buffer, 1, &back));
}

TEST(RecordLayoutTest, BandResultBytes) {
  _BAND_RESULT h{};
  h.dwBand = 5;
  h.dwChunk = 0x0102;
  h.wNodeId = 0x0304;
  h.wIndex = 7;
  h.dwPixels = 2;
  h.bLast = 1;
  h.dSeconds = 1.5;
  const DWORD colours[] = {0x00112233, 0xFFEEDDCC};
  // The message starts empty and WriteBandResult gives it its size: a 32-byte header and 2 colours
  // of 4 bytes, 40 in all.
  CByteArray message;
  WriteBandResult(message, h, colours);
  const std::vector<BYTE> expected = {
      0x05, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x04, 0x03, 0x07, 0x00,  // band, chunk, node, index
      0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // pixels, last, gap
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,                          // seconds 1.5
      0x33, 0x22, 0x11, 0x00, 0xCC, 0xDD, 0xEE, 0xFF};                         // the colours
  const std::vector<BYTE> bytes(message.GetData(), message.GetData() + message.GetSize());
  EXPECT_EQ(bytes, expected);

  _BAND_RESULT back{};
  ASSERT_TRUE(ReadBandResultHeader(message, &back));
  EXPECT_EQ(BytesOf(back), std::vector<BYTE>(expected.begin(), expected.begin() + kBandResultHeaderSize));
  // The header announces 2 pixels, so 32 + 2 * 4 = 40 bytes suffice and 39 do not. This check is
  // separate from reading the header, which succeeds without looking at the colours.
  EXPECT_TRUE(HoldsBandResultColours(bytes.size(), back));
  EXPECT_FALSE(HoldsBandResultColours(bytes.size() - 1, back));  // the last colour cut
  EXPECT_FALSE(ReadBandResultHeader(bytes.data(), kBandResultHeaderSize - 1, &back));
  // Any bLast but 0 is final, for the collector and the host alike.
  for (const BOOL last : {0, 1, 2}) {
    h.bLast = last;
    EXPECT_EQ(IsFinalStripe(h), last != 0) << last;
  }
}

// The worker and the host read the same records of a work order: as many
// as record 0 announces, at most the wholly present ones.
TEST(WorkOrderReadingTest, TheRecordsThatNameANode) {
  struct Row {
    const char* name;
    std::vector<WORD> nodes;  // one record each, every other byte 0xAB
    DWORD announced;          // record 0's dwRecords; 0xABABABAB: the filler
    int size;                 // the buffer's bytes; -1: all the records
    WORD node;
    // usable counts the records that are both whole and announced; count is how many of those name
    // the node.
    DWORD usable, count;
  };
  // Read as an announced count, the filler is about 2.9 billion, so in rows that use it the
  // buffer's length sets the limit.
  const DWORD filler = 0xABABABAB;
  // In the cut rows, 88 + 30 bytes hold one whole record, so one of the two counts. With 7 bytes
  // the announced count, at offsets 4 to 7, is itself incomplete, and nothing is usable.
  const Row rows[] = {
      {"three of five", {1, 1, 2, 3, 1}, filler, -1, 1, 5, 3},
      {"none of five", {1, 1, 2, 3, 1}, filler, -1, 4, 5, 0},
      {"both bytes of the id", {0x0102}, filler, -1, 0x0102, 1, 1},
      {"only the low byte", {0x0102}, filler, -1, 0x0002, 1, 0},
      {"an empty order", {}, filler, -1, 1, 0, 0},
      {"a cut last record", {2, 2}, filler, 88 + 30, 2, 1, 1},
      {"records past the announced count", {1, 1, 1}, 2, -1, 1, 2, 2},
      {"none announced", {1, 1}, 0, -1, 1, 0, 0},
      {"the count itself cut off", {1}, filler, 7, 1, 0, 0},
  };
  for (const Row& r : rows) {
    CByteArray order;
    for (std::size_t i = 0; i < r.nodes.size(); ++i) {
      std::vector<BYTE> record(88, 0xAB);
      // Offset 24 is the 8 bytes of counts plus 16 into the node part. A changed record layout has
      // to be followed here by hand.
      std::memcpy(record.data() + 24, &r.nodes[i], 2);  // nodeInit.wNodeId
      // The count is written into record 0 alone; later records keep the filler there, so a reader
      // that took it from one of them would get a different limit.
      if (i == 0) std::memcpy(record.data() + 4, &r.announced, 4);
      order.Append(record.data(), static_cast<int>(record.size()));
    }
    // Cutting comes after all records are in place, so it removes bytes from the end.
    if (r.size >= 0) order.SetSize(r.size);
    EXPECT_EQ(UsableWorkOrderRecords(order), r.usable) << r.name;
    EXPECT_EQ(CountWorkOrderRecords(order, r.node), r.count) << r.name;
  }
}

// A plugin that counts its completion hooks.
class CCountingPlugin : public CPlugin {
 public:
  std::atomic<int> jobCompletions{0};
  std::atomic<int> nodeCompletions{0};
  BOOL OnJobComplete() override {
    ++jobCompletions;
    return TRUE;
  }
  BOOL OnNodeComplete() override {
    ++nodeCompletions;
    return TRUE;
  }
};

// A handle whose closing is logged.
class CLoggedHandle : public CKernelObject {
 public:
  CLoggedHandle(std::vector<int>* log, int id) : m_log(log), m_id(id) {}
  // Destruction is the closing, so the log shows both that a handle was deleted and in what order.
  // The log must outlive the handle.
  ~CLoggedHandle() override { m_log->push_back(m_id); }

 private:
  std::vector<int>* m_log;
  int m_id;
};

class PluginBaseTest : public ::testing::Test {
 protected:
  void SetUp() override { plugin.m_pHost = &host; }

  // Arms a run: nothing done yet, the given number expected, and the running flag raised once both
  // counts are ready. It must come before the first execution counts itself, or that count would
  // be wiped out.
  void StartRun(DWORD executions) {
    plugin.m_nRunsDone.Set(0);
    plugin.m_nRunsExpected.Set(executions);
    plugin.m_bRunning.store(1);
  }

  // The plugin holds a pointer to the host. Members are destroyed in reverse order, so declaring
  // the host first keeps it alive for as long as the plugin.
  RecordingHost host;
  CCountingPlugin plugin;
};

TEST_F(PluginBaseTest, CompletionNeverFiresWithZeroExpected) {
  StartRun(0);
  // The done count moves past an expected count of 0 without completing anything, and the run
  // stays marked as running.
  for (int i = 0; i < 5; ++i) plugin.CheckCompletion();
  EXPECT_EQ(plugin.nodeCompletions + plugin.jobCompletions, 0);
  EXPECT_EQ(plugin.m_bRunning.load(), 1);
}

TEST_F(PluginBaseTest, CompletionFiresOnTheThirdOfThree) {
  StartRun(3);
  plugin.CheckCompletion();
  plugin.CheckCompletion();
  EXPECT_EQ(plugin.nodeCompletions, 0);
  EXPECT_EQ(plugin.m_bRunning.load(), 1);
  plugin.CheckCompletion();
  EXPECT_EQ(plugin.nodeCompletions, 1) << "m_bMaster 0 selects the node hook";
  EXPECT_EQ(plugin.jobCompletions, 0);
  EXPECT_EQ(plugin.m_bRunning.load(), 0);
}

TEST_F(PluginBaseTest, CompletionFiresOnceAmongManyConcurrentFinishers) {
  for (int round = 0; round < 20; ++round) {
    plugin.nodeCompletions = 0;
    constexpr int kThreads = 16;
    StartRun(kThreads);
    // The threads spin on this gate until all of them exist, so they finish close together and
    // compete for the last count.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // The inherited RunNode does no work of its own here, but it counts one finish, even with
        // null parameters.
        plugin.RunNode(nullptr);
      });
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(plugin.nodeCompletions, 1) << "round " << round;
  }
}

// Every execution writes its own slot (plain memory) before it counts
// itself; the completion hook reads every slot. The count's ordering makes
// the writes visible to whichever execution completes: the hook sees every
// value, and under ThreadSanitizer no read races a write.
class CWritingPlugin : public CPlugin {
 public:
  std::vector<int> written;
  std::vector<int> seenByHook;
  int completions = 0;  // written by the hook only
  int RunNode(_PLUGIN_PARAMS* params) override {
    // Adding 1 makes a written slot differ from the initial 0, even for index 0. The write has to
    // stay ahead of CheckCompletion: once this execution is counted, another thread may run the
    // hook and copy the slots.
    written[params->dwIndex] = static_cast<int>(params->dwIndex) + 1;
    CheckCompletion();
    return 0;
  }
  BOOL OnNodeComplete() override {
    ++completions;
    seenByHook = written;
    return TRUE;
  }
};

TEST(PluginCompletionTest, TheCompletingExecutionSeesEveryExecutionsData) {
  constexpr int kExecutions = 16;
  std::vector<int> expected;
  for (int i = 0; i < kExecutions; ++i) expected.push_back(i + 1);
  for (int round = 0; round < 20; ++round) {
    CWritingPlugin plugin;
    // The slots are laid out before any thread starts, so the threads write to separate elements
    // of a vector that does not move.
    plugin.written.assign(kExecutions, 0);
    std::vector<CPlugin::_PLUGIN_PARAMS> params(kExecutions);
    for (int i = 0; i < kExecutions; ++i) params[static_cast<std::size_t>(i)].dwIndex = static_cast<DWORD>(i);
    plugin.m_nRunsDone.Set(0);
    plugin.m_nRunsExpected.Set(kExecutions);
    plugin.m_bRunning.store(1);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kExecutions; ++i)
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        plugin.RunNode(&params[static_cast<std::size_t>(i)]);
      });
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(plugin.completions, 1) << "round " << round;
    EXPECT_EQ(plugin.seenByHook, expected) << "round " << round;
    EXPECT_EQ(plugin.m_bRunning.load(), 0) << "round " << round;
  }
}

TEST_F(PluginBaseTest, MasterSelectsJobHookAndCompletionEmptiesRunLists) {
  _JOB_DATA job;
  // InitJob marks the plugin as master, which is what makes completion choose the job hook.
  ASSERT_TRUE(plugin.InitJob(job));
  StartRun(1);
  std::vector<int> closed;
  {
    // The run lists are touched under m_csRun. The block releases it before CheckCompletion, which
    // empties the same lists.
    CSingleLock lock(plugin.m_csRun);
    // The list takes ownership: emptying it deletes the object, which the log shows to happen
    // once.
    plugin.m_arrHandles.Add(new CLoggedHandle(&closed, 1));
    plugin.m_arrIds.Add(77);
    plugin.m_arrParams.SetSize(1);
  }
  plugin.CheckCompletion();
  EXPECT_EQ(plugin.jobCompletions, 1);
  EXPECT_EQ(plugin.nodeCompletions, 0);
  EXPECT_EQ(plugin.m_bRunning.load(), 0);
  CSingleLock lock(plugin.m_csRun);
  EXPECT_EQ(plugin.m_arrHandles.GetSize(), 0);
  EXPECT_EQ(plugin.m_arrIds.GetSize(), 0);
  EXPECT_EQ(plugin.m_arrParams.GetSize(), 0);
  EXPECT_EQ(closed, std::vector<int>{1});
}

TEST_F(PluginBaseTest, ResetRunWithoutHandlesKeepsOtherLists) {
  CSingleLock lock(plugin.m_csRun);
  plugin.m_arrIds.Add(1);
  plugin.m_arrParams.SetSize(2);
  // With no handles in the list ResetRun leaves the ids and parameters as they are, so entries
  // added without a handle survive it.
  plugin.ResetRun();
  EXPECT_EQ(plugin.m_arrIds.GetSize(), 1);
  EXPECT_EQ(plugin.m_arrParams.GetSize(), 2);
}

TEST_F(PluginBaseTest, ResetRunClosesHandlesInListOrder) {
  std::vector<int> closed;
  CSingleLock lock(plugin.m_csRun);  // re-entrant: ResetRun takes it again
  plugin.m_arrHandles.Add(new CLoggedHandle(&closed, 1));
  plugin.m_arrHandles.Add(new CLoggedHandle(&closed, 2));
  plugin.m_arrIds.Add(5);
  plugin.m_arrParams.SetSize(1);
  plugin.m_arrParams[0].baData.SetSize(10);
  plugin.ResetRun();
  EXPECT_EQ(closed, (std::vector<int>{1, 2}));
  EXPECT_EQ(plugin.m_arrHandles.GetSize(), 0);
  EXPECT_EQ(plugin.m_arrIds.GetSize(), 0);
  EXPECT_EQ(plugin.m_arrParams.GetSize(), 0);
}

TEST_F(PluginBaseTest, DefaultRunJobWithNoReportCountsNothing) {
  // With m_bNoReport set, RunJob returns 0 without counting itself, so such a run does not
  // complete through it. Once the flag is cleared, the same call counts.
  plugin.m_bNoReport = 1;
  StartRun(1);
  EXPECT_EQ(plugin.RunJob(nullptr), 0);
  EXPECT_EQ(plugin.m_nRunsDone.Get(), 0u);
  plugin.m_bNoReport = 0;
  plugin.RunJob(nullptr);
  EXPECT_EQ(plugin.m_nRunsDone.Get(), 1u);
}

TEST_F(PluginBaseTest, DefaultOperations) {
  EXPECT_EQ(plugin.InitPluginInfo(), TRUE);
  EXPECT_EQ(plugin.SetupJob(nullptr, 0), TRUE);
  CByteArray data;
  plugin.OnNodeData(data);
  EXPECT_TRUE(host.Calls().empty()) << "the base operations call nothing on the host";
}

_JOB_DATA ThreeNodeJob() {
  _JOB_DATA job;
  job.strName = CStringW(u"Job");
  job.dwExtra = 42;
  job.bNoReport = 1;
  // The job's own node id and tag are non-zero so that a test can tell whether InitJob copied
  // them.
  job.wNodeId = 9;
  job.dwNodeTag = 99;
  job.nodes.SetSize(3);
  for (int i = 0; i < 3; ++i) {
    job.nodes[i].wNodeId = static_cast<WORD>(10 + i);
    job.nodes[i].abHostReserved[0] = static_cast<BYTE>(i);
  }
  return job;
}

TEST_F(PluginBaseTest, InitJobStoresJobAndOpensImage) {
  // The image size must be set before InitJob, which passes it to BeginImage together with
  // dwExtra. The band counts start non-zero to make their reset visible.
  plugin.m_nWidth = 1250;
  plugin.m_nHeight = 750;
  plugin.m_nBandsTotal.Set(4);
  plugin.m_nBandsDone.Set(2);
  // The job passed in is a temporary that is gone after this statement, so what is checked below
  // is the plugin's own copy.
  ASSERT_TRUE(plugin.InitJob(ThreeNodeJob()));
  EXPECT_EQ(plugin.m_bMaster, 1);
  EXPECT_EQ(plugin.m_bNoReport, 1);
  EXPECT_EQ(plugin.m_nBandsTotal.Get(), 0u);
  EXPECT_EQ(plugin.m_nBandsDone.Get(), 0u);
  EXPECT_EQ(plugin.m_job.strName.Str(), u"Job");
  EXPECT_EQ(plugin.m_job.dwExtra, 42u);
  EXPECT_EQ(plugin.m_job.wNodeId, 0) << "not taken over";
  EXPECT_EQ(plugin.m_job.dwNodeTag, 0u) << "not taken over";
  ASSERT_EQ(plugin.m_job.nodes.GetSize(), 3);
  EXPECT_EQ(plugin.m_job.nodes[2].wNodeId, 12);
  EXPECT_EQ(plugin.m_job.nodes[2].abHostReserved[0], 2) << "carried along byte for byte";
  EXPECT_EQ(host.CallNames(), (std::vector<std::string>{"BeginImage", "NotifyJobSetup"}));
  const auto begin = host.CallsNamed("BeginImage")[0];
  EXPECT_EQ(begin.text, u"Job");
  EXPECT_EQ(begin.ints, (std::vector<std::int64_t>{1250, 750, 42}));
}

TEST_F(PluginBaseTest, InitJobRefusedByBeginImage) {
  host.beginImageResult = FALSE;
  // The job is stored before the host is asked, and a refusal does not undo that. A caller that
  // gets FALSE finds the new job in the plugin, not the previous one.
  EXPECT_EQ(plugin.InitJob(ThreeNodeJob()), FALSE);
  EXPECT_EQ(host.CallNames(), std::vector<std::string>{"BeginImage"}) << "no NotifyJobSetup";
  EXPECT_EQ(plugin.m_bMaster, 1) << "what was stored stays";
  EXPECT_EQ(plugin.m_job.nodes.GetSize(), 3);
}

TEST_F(PluginBaseTest, InitJobGivenItsOwnJobKeepsNodes) {
  ASSERT_TRUE(plugin.InitJob(ThreeNodeJob()));
  // The argument is the very object being written to. Clearing m_job.nodes before copying from the
  // argument would lose all three nodes.
  ASSERT_TRUE(plugin.InitJob(plugin.m_job));
  EXPECT_EQ(plugin.m_job.nodes.GetSize(), 3);
  EXPECT_EQ(plugin.m_job.strName.Str(), u"Job");
}

TEST_F(PluginBaseTest, SetupNodeKeepsIdAndValueAndZeroesSeconds) {
  // InitJob leaves m_bMaster at 1, and the seconds are set to 3.5, so both zeros checked below
  // must come from SetupNode.
  ASSERT_TRUE(plugin.InitJob(_JOB_DATA{}));
  plugin.m_dSeconds.store(3.5);
  // The id has bits in both halves, which shows that all 32 are kept and not just the low 16.
  const _NODE_SETUP setup{0x00050003, 17, 99};
  EXPECT_EQ(plugin.SetupNode(&setup), TRUE);
  EXPECT_EQ(plugin.m_dwNodeId, 0x00050003u);
  EXPECT_EQ(plugin.m_dwNodeValue, 17u);
  EXPECT_EQ(plugin.m_dSeconds.load(), 0.0);
  EXPECT_EQ(plugin.m_bMaster, 0);
}

}  // namespace
