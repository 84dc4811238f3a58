// What a node allocates and computes for messages from other machines: a
// worker refuses records whose view or band geometry is outside a node's
// bounds, and neither end allocates beyond what a message justifies. Storage
// that cannot be had ends an operation in CMemoryException, never in a raw
// std::bad_alloc, and the master's band table survives a node list whose
// bands cannot be stored.
//
// The binary replaces the global operator new to see the largest single
// request made while a message is handled; requests above kRefusedBytes
// fail with std::bad_alloc rather than being tried, so a fault shows as a
// failed expectation, not as an 8 GiB allocation. It can also refuse every
// request, as exhausted storage does.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "framework/messages.h"
#include "tests/render_harness.h"

namespace {

constexpr std::size_t kRefusedBytes = std::size_t{256} << 20;

std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_refused{0};
std::atomic<bool> g_refuseEvery{false};

void* Allocate(std::size_t bytes) {
  if (g_refuseEvery.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (g_tracking.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (bytes > seen && !g_largest.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
    }
    if (bytes > kRefusedBytes) {
      g_refused.fetch_add(1, std::memory_order_relaxed);
      throw std::bad_alloc();
    }
  }
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}

// The largest single allocation made while `body` runs.
std::size_t LargestAllocation(const std::function<void()>& body) {
  g_largest.store(0);
  g_refused.store(0);
  struct Tracking {
    Tracking() { g_tracking.store(true); }
    ~Tracking() { g_tracking.store(false); }
  } tracking;
  body();
  return g_largest.load();
}

// Runs `body` while every request for storage is refused.
void WithEveryRequestRefused(const std::function<void()>& body) {
  struct Refusing {
    Refusing() { g_refuseEvery.store(true); }
    ~Refusing() { g_refuseEvery.store(false); }
  } refusing;
  body();
}

}  // namespace

void* operator new(std::size_t bytes) { return Allocate(bytes); }
void* operator new[](std::size_t bytes) { return Allocate(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using testing_support::DistributedRun;
using testing_support::RecordingHost;

// A view in which every pixel escapes at its first test: lines cost nothing
// at any iteration limit or width.
void CheapView(_VIEW_PARAMS& v) {
  v.dOriginX = 10.0;
  v.dOriginY = 10.0;
  v.dExtent = 1.0;
}

// One worker execution of band 0 (node 100, index 0) on a work order of four
// bands whose first record a row has changed. The host stops the execution
// after its first line, so accepted records cost one line.
class WorkerBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DistributedRun dispatcher(std::vector<DWORD>(1, 4));
    dispatcher.Dispatch(u"8");
    order = dispatcher.workOrders[0];
    worker.m_pHost = &host;
    host.onProgress = [this](int, int) { worker.m_bRunning.store(0); };
  }

  CByteArray WithFirstRecord(const std::function<void(_WORK_ORDER&)>& change) const {
    CByteArray bytes(order);
    _WORK_ORDER record{};
    ReadWorkOrderRecord(bytes, 0, &record);
    CheapView(record.view);
    change(record);
    std::memcpy(bytes.GetData(), &record, sizeof record);
    return bytes;
  }

  void Run(const CByteArray& workOrder) {
    const _NODE_SETUP setup{100, 0, 0};
    worker.SetupNode(&setup);
    worker.m_nRunsDone.Set(0);
    worker.m_nRunsExpected.Set(1);
    worker.m_bRunning.store(1);
    worker.m_dSeconds.store(-1.0);
    host.Clear();
    CPlugin::_PLUGIN_PARAMS params;
    params.dwIndex = 0;
    params.baData = workOrder;
    worker.RunNode(&params);
  }

  CByteArray order;
  RecordingHost host;
  CDefaultPlugin worker;
};

TEST_F(WorkerBoundsTest, RecordsOutsideTheBoundsAreRefused) {
  using R = _WORK_ORDER&;
  const struct {
    const char* name;
    std::function<void(R)> change;
    bool accepted;
  } rows[] = {
      {"as dispatched", [](R) {}, true},
      {"iteration limit 0", [](R r) { r.view.nMaxIter = 0; }, true},
      {"iteration limit 524,416", [](R r) { r.view.nMaxIter = 524416; }, true},
      {"iteration limit 524,417", [](R r) { r.view.nMaxIter = 524417; }, false},
      {"iteration limit 2^31 - 2 (an 8 GiB table)", [](R r) { r.view.nMaxIter = INT_MAX - 1; }, false},
      {"iteration limit 2^31 - 1", [](R r) { r.view.nMaxIter = INT_MAX; }, false},
      {"iteration limit -1", [](R r) { r.view.nMaxIter = -1; }, false},
      {"iteration limit -2^31", [](R r) { r.view.nMaxIter = INT_MIN; }, false},
      {"width 1", [](R r) { r.view.nWidth = 1; }, true},
      {"width 65,536", [](R r) { r.view.nWidth = 65536; }, true},
      {"width 65,537", [](R r) { r.view.nWidth = 65537; }, false},
      {"width 0", [](R r) { r.view.nWidth = 0; }, false},
      {"width -1", [](R r) { r.view.nWidth = -1; }, false},
      {"width 2^31 - 1", [](R r) { r.view.nWidth = INT_MAX; }, false},
      {"height 2^24", [](R r) { r.view.nHeight = 1 << 24; }, true},
      {"height 2^24 + 1", [](R r) { r.view.nHeight = (1 << 24) + 1; }, false},
      {"height -1", [](R r) { r.view.nHeight = -1; }, false},
      {"height 0: nothing to compute", [](R r) { r.view.nHeight = 0; }, false},
      {"stripe of 0 lines", [](R r) { r.nodeInit.dwStripeLines = 0; }, false},
      {"stripe of 1 line", [](R r) { r.nodeInit.dwStripeLines = 1; }, true},
      {"stripe of 256 x 65,536 = 16 Mi colours", [](R r) {
         r.view.nWidth = 65536;
         r.nodeInit.dwStripeLines = 256;
       }, true},
      {"stripe of 257 x 65,536 colours", [](R r) {
         r.view.nWidth = 65536;
         r.nodeInit.dwStripeLines = 257;
       }, false},
      {"stripe of 16 Mi lines of 1 colour", [](R r) {
         r.view.nWidth = 1;
         r.nodeInit.dwStripeLines = 16u << 20;
       }, true},
      {"stripe of 16 Mi + 1 lines of 1 colour", [](R r) {
         r.view.nWidth = 1;
         r.nodeInit.dwStripeLines = (16u << 20) + 1;
       }, false},
      {"stripe of 2^32 - 1 lines", [](R r) { r.nodeInit.dwStripeLines = 0xFFFFFFFF; }, false},
      {"stride 0", [](R r) { r.nodeInit.dwLineStride = 0; }, false},
      {"stride 2^32 - 1: one stripe", [](R r) { r.nodeInit.dwLineStride = 0xFFFFFFFF; }, true},
      {"first line 2^32 - 1: beyond the image", [](R r) { r.nodeInit.dwFirstLine = 0xFFFFFFFF; }, false},
      {"announces 2^32 - 1 records", [](R r) { r.dwRecords = 0xFFFFFFFF; }, true},
  };
  for (const auto& row : rows) {
    EXPECT_NO_THROW(Run(WithFirstRecord(row.change))) << row.name;
    EXPECT_EQ(host.CallsNamed("ReportProgress").empty(), !row.accepted) << row.name;
    if (!row.accepted) {
      EXPECT_TRUE(host.CallsNamed("SendToMaster").empty()) << row.name;
      EXPECT_EQ(worker.m_dSeconds.load(), -1.0) << row.name << ": no band seconds";
    }
    EXPECT_EQ(worker.m_nRunsDone.Get(), 1u) << row.name << ": ends through the completion check";
    EXPECT_EQ(worker.m_bRunning.load(), 0) << row.name;
  }
}

TEST_F(WorkerBoundsTest, OneRecordAnnouncingMoreIsUsedAlone) {
  CByteArray one;
  one.Append(order.GetData(), kWorkOrderRecordSize);
  const DWORD announced = 0xFFFFFFFF;
  std::memcpy(one.GetData() + 4, &announced, 4);
  host.onProgress = nullptr;
  const std::size_t largest = LargestAllocation([&] { Run(one); });
  EXPECT_EQ(host.CallsNamed("SendToMaster").size(), 4u) << "band 0's four stripes";
  EXPECT_LE(largest, std::size_t{4} << 20) << "nothing sized by the announced count";
}

TEST_F(WorkerBoundsTest, AllocationsStayWithinTheBounds) {
  using R = _WORK_ORDER&;
  const struct {
    const char* name;
    std::function<void(R)> change;
    std::size_t most;  // bytes, for the largest single allocation
  } rows[] = {
      {"refused: iteration limit 2^31 - 2", [](R r) { r.view.nMaxIter = INT_MAX - 1; }, 64 << 10},
      {"refused: width 2^31 - 1", [](R r) { r.view.nWidth = INT_MAX; }, 64 << 10},
      {"refused: 2^32 - 1 stripe lines", [](R r) { r.nodeInit.dwStripeLines = 0xFFFFFFFF; }, 64 << 10},
      {"accepted: iteration limit 524,416, a 2 MiB table", [](R r) { r.view.nMaxIter = 524416; }, 4 * 524417},
  };
  for (const auto& row : rows) {
    const CByteArray bytes = WithFirstRecord(row.change);
    std::size_t largest = 0;
    EXPECT_NO_THROW(largest = LargestAllocation([&] { Run(bytes); })) << row.name;
    EXPECT_LE(largest, row.most) << row.name;
    EXPECT_EQ(g_refused.load(), 0u) << row.name;
    EXPECT_EQ(worker.m_nRunsDone.Get(), 1u) << row.name;
  }
}

// The master copies a band result's colours only after checking that the
// message holds them, so its largest allocation is bounded by the message.
TEST(MasterBoundsTest, ResultsAllocateNoMoreThanTheyHold) {
  const struct {
    const char* name;
    DWORD pixels;
    int colourBytes;
    bool painted;
  } rows[] = {
      {"announces 2^32 - 1 colours, holds one stripe", 0xFFFFFFFF, 250000, false},
      {"announces 2^31 colours, holds none", 0x80000000, 0, false},
      {"one stripe", 62500, 250000, true},
      {"twice the colours of a stripe", 125000, 500000, true},
  };
  for (const auto& row : rows) {
    DistributedRun run(std::vector<DWORD>(1, 4));
    run.Dispatch(u"8");
    _BAND_RESULT h{};
    h.dwBand = 1;
    h.wNodeId = 100;
    h.wIndex = 1;
    h.dwPixels = row.pixels;
    CByteArray message;
    message.SetSize(kBandResultHeaderSize + row.colourBytes);
    std::memcpy(message.GetData(), &h, sizeof h);
    const std::size_t largest = LargestAllocation([&] { run.master.OnNodeData(message); });
    EXPECT_LE(largest, static_cast<std::size_t>(message.GetSize())) << row.name;
    EXPECT_EQ(g_refused.load(), 0u) << row.name;
    EXPECT_EQ(run.masterHost.putLineCount, row.painted ? 50 : 0) << row.name;
  }
}

// A node list whose bands cannot all be stored: by the size of one work
// order (at most INT_MAX bytes, 24,403,223 records), or because the storage
// is refused. The 32-bit band total may wrap while the list still asks for
// every band. The run ends in the out-of-memory exception, the previous band
// table and counters stay, nothing is sent and no completion is counted.
TEST(DispatchBoundsTest, BandsThatCannotBeStoredAreRefusedAndChangeNothing) {
  const struct {
    const char* name;
    std::vector<DWORD> bands;
    bool storageRefused;  // asked for and refused, rather than never asked for
  } rows[] = {
      {"2^32 - 1 and 2 bands: the total wraps to 1", {0xFFFFFFFF, 2}, false},
      {"2^32 - 1 and 1 band: the total wraps to 0", {0xFFFFFFFF, 1}, false},
      {"2^32 - 1 bands on one node", {0xFFFFFFFF}, false},
      {"24,403,224 bands: one more than a work order holds", {24403224}, false},
      {"the same over two nodes", {12201612, 12201612}, false},
      {"7,000,000 bands: a 280 MB band table, refused", {7000000}, true},
  };
  for (const auto& row : rows) {
    DistributedRun run(row.bands);
    const CNodeDataArray nodes = run.NodeList();
    ASSERT_TRUE(run.master.SetupJob(&nodes, FALSE)) << row.name;
    _NODEINIT previous{};
    previous.dwBand = 77;
    {
      CSingleLock lock(run.master.m_csResults);
      run.master.m_arrNodeInit.Add(previous);
    }
    run.master.m_nBandsTotal.Set(7);
    run.master.m_nBandsDone.Set(5);
    run.master.m_nRunsDone.Set(0);
    run.master.m_nRunsExpected.Set(1);
    CPlugin::_PLUGIN_PARAMS params;
    params.bDistribute = 1;
    params.baData = testing_support::PresetBytes(u"8");
    const std::size_t largest =
        LargestAllocation([&] { EXPECT_THROW(run.master.RunJob(&params), CMemoryException) << row.name; });
    EXPECT_EQ(g_refused.load() > 0, row.storageRefused) << row.name;
    if (!row.storageRefused) {
      EXPECT_LE(largest, std::size_t{64} << 10) << row.name << ": refused before any band storage";
    }
    {
      CSingleLock lock(run.master.m_csResults);
      ASSERT_EQ(run.master.m_arrNodeInit.GetSize(), 1) << row.name << ": the previous table stays";
      EXPECT_EQ(run.master.m_arrNodeInit[0].dwBand, 77u) << row.name;
    }
    EXPECT_EQ(run.master.m_nBandsTotal.Get(), 7u) << row.name;
    EXPECT_EQ(run.master.m_nBandsDone.Get(), 5u) << row.name;
    EXPECT_TRUE(run.workOrders.empty()) << row.name << ": nothing sent";
    EXPECT_EQ(run.master.m_nRunsDone.Get(), 0u) << row.name << ": no completion check";
  }
}

// Storage refused, whether one request is too large or every request is
// refused as under real exhaustion: the operation ends in the out-of-memory
// exception, raised without asking for storage itself, never in
// std::bad_alloc. Nothing inside the refusing scope may allocate, so the
// outcome is noted in plain variables and checked after it.
TEST(StorageRefusedTest, EndsInTheOutOfMemoryExceptionWithoutAllocating) {
  enum class Outcome { kNone, kMemory, kBadAlloc, kOther };
  const struct {
    const char* name;
    bool everyRequest;  // else only the one request beyond kRefusedBytes
    std::function<void()> body;
    const char* text;
  } rows[] = {
      {"an array grown beyond the refusal size", false, [] {
         CDWordArray a;
         a.SetSize(static_cast<int>(kRefusedBytes / 2));
       }, "out of memory: array storage"},
      {"an array of one element, every request refused", true, [] {
         CDWordArray a;
         a.Add(1);
       }, "out of memory: array storage"},
      {"a string copied, every request refused", true, [] {
         CStringW s(u"a text longer than any short-string buffer holds");
       }, "out of memory: string storage"},
  };
  for (const auto& row : rows) {
    Outcome outcome = Outcome::kNone;
    char text[64] = {};
    auto body = [&] {
      try {
        row.body();
      } catch (const CMemoryException& e) {
        outcome = Outcome::kMemory;
        std::strncpy(text, e.what(), sizeof text - 1);
      } catch (const std::bad_alloc&) {
        outcome = Outcome::kBadAlloc;
      } catch (...) {
        outcome = Outcome::kOther;
      }
    };
    if (row.everyRequest) {
      WithEveryRequestRefused(body);
    } else {
      LargestAllocation(body);
    }
    EXPECT_EQ(outcome, Outcome::kMemory) << row.name << (outcome == Outcome::kBadAlloc ? ": std::bad_alloc escaped" : "");
    EXPECT_STREQ(text, row.text) << row.name;
  }
}

// The preset text arrives as the execution's payload, of any length; text
// that cannot be stored ends the execution in the out-of-memory exception.
TEST(PresetBoundsTest, PayloadBeyondTheStorageIsRefused) {
  RecordingHost host;
  CDefaultPlugin plugin;
  plugin.m_pHost = &host;
  testing_support::StartLocalRun(plugin, 1);
  CPlugin::_PLUGIN_PARAMS params;
  params.dwCount = 1;
  params.baData.SetSize(static_cast<int>(kRefusedBytes) + 2);
  LargestAllocation([&] { EXPECT_THROW(plugin.RunJob(&params), CMemoryException); });
  EXPECT_EQ(host.putLineCount, 0);
  EXPECT_EQ(plugin.m_nRunsDone.Get(), 0u);
}

}  // namespace
