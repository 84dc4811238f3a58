#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <iostream>
#include <string>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/array.h"
#include "platform/cpu_features.h"
#include "platform/condition_variable.h"
#include "platform/event.h"
#include "platform/perf_counter.h"
#include "platform/wide_string.h"

namespace {

struct Record {
  DWORD a;
  double b;
  CByteArray buffer;
};

TEST(ArrayTest, NewElementsAreZeroAndBuffersEmpty) {
  CArray<Record> records;
  records.SetSize(3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].a, 0u) << "element " << i;
    EXPECT_EQ(records[i].b, 0.0) << "element " << i;
    EXPECT_EQ(records[i].buffer.GetSize(), 0) << "element " << i;
  }
  records[1].a = 7;
  records.SetSize(5);
  EXPECT_EQ(records[1].a, 7u);
  EXPECT_EQ(records[4].a, 0u);
}

TEST(ArrayTest, BadIndexAndSizeRaiseInvalidArgument) {
  CArray<DWORD> values;
  EXPECT_THROW(values.GetAt(0), CInvalidArgException);
  values.Add(1);
  EXPECT_NO_THROW(values.GetAt(0));
  EXPECT_THROW(values.GetAt(1), CInvalidArgException);
  EXPECT_THROW(values.ElementAt(-1), CInvalidArgException);
  EXPECT_THROW(values.SetSize(-1), CInvalidArgException);
  EXPECT_THROW(values.Append(nullptr, 2), CInvalidArgException);
  // Both failures are caught through the common base, as a host does.
  EXPECT_THROW(values.GetAt(5), CException);
}

// Storage the standard library cannot give, and growth that GetSize could
// not count, leave as the framework's out-of-memory exception.
TEST(ArrayTest, StorageFailuresRaiseTheOutOfMemoryException) {
  EXPECT_THROW(platform::WithStorage("test", []() -> int { throw std::bad_alloc(); }), CMemoryException);
  EXPECT_THROW(platform::WithStorage("test", []() -> int { throw std::length_error("too long"); }), CMemoryException);
  EXPECT_THROW(platform::WithStorage("test", []() -> int { ThrowInvalidArgException("kept"); }), CInvalidArgException);
  EXPECT_EQ(platform::WithStorage("test", [] { return 42; }), 42);
  const struct {
    std::size_t size, count;
    bool fits;
  } rows[] = {{0, INT_MAX, true}, {INT_MAX - 1, 1, true}, {INT_MAX, 0, true}, {INT_MAX, 1, false}, {1, INT_MAX, false}};
  for (const auto& row : rows) {
    if (row.fits) {
      EXPECT_NO_THROW(platform_detail::CheckGrowth(row.size, row.count)) << row.size << " + " << row.count;
    } else {
      EXPECT_THROW(platform_detail::CheckGrowth(row.size, row.count), CMemoryException) << row.size << " + " << row.count;
    }
  }
}

// The out-of-memory text lives in the exception itself: a long cause is cut
// to the capacity, and the growth check names its sizes.
TEST(ArrayTest, OutOfMemoryTextIsHeldInTheException) {
  const std::string longCause(300, 'x');
  const CMemoryException cut(longCause.c_str());
  EXPECT_EQ(std::string(cut.what()), "out of memory: " + longCause.substr(0, CMemoryException::kTextCapacity - 1 - 15));
  try {
    platform_detail::CheckGrowth(INT_MAX, 1);
    ADD_FAILURE() << "no exception";
  } catch (const CMemoryException& e) {
    EXPECT_STREQ(e.what(), "out of memory: array of 2147483647 elements grown by 1, beyond 2147483647");
  }
}

TEST(ArrayTest, RemoveAllReleasesStorage) {
  CArray<DWORD> values;
  values.SetSize(100);
  values.RemoveAll();
  EXPECT_EQ(values.GetSize(), 0);
  EXPECT_EQ(values.GetData(), nullptr);
}

TEST(ObjectArrayTest, HoldsObjectsThatCannotMove) {
  CObjectArray<std::mutex> locks;
  locks.SetSize(2);
  locks[1].lock();
  locks[1].unlock();
  EXPECT_THROW(locks[2], CInvalidArgException);
  locks.SetSize(0);
  EXPECT_EQ(locks.GetSize(), 0);
}

TEST(EventTest, ManualResetStaysSignalledUntilReset) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0) << "manual reset: a wait does not consume the signal";
  EXPECT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(EventTest, WaitWakesWhenAnotherThreadSets) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread setter([e] { SetEvent(e); });
  EXPECT_EQ(WaitForSingleObject(e, 60000), WAIT_OBJECT_0);  // a minute: only a hang fails
  setter.join();
  CloseHandle(e);
}

TEST(EventTest, OnlyUnnamedManualResetEventsAreMade) {
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"name"), nullptr);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
}

// Two threads hand a turn back and forth through one section and one
// condition: a lost wake or a wait that does not leave the section hangs.
TEST(ConditionVariableTest, TurnsPassBetweenThreadsWithoutALostWake) {
  CCriticalSection cs;
  CConditionVariable changed;
  int turn = 0;  // even: the main thread's, odd: the other's
  constexpr int kTurns = 2000;
  std::thread other([&] {
    for (int i = 1; i < kTurns; i += 2) {
      CSingleLock lock(cs);
      while (turn != i) changed.Wait(cs);
      ++turn;
      changed.WakeOne();
    }
  });
  for (int i = 0; i < kTurns; i += 2) {
    CSingleLock lock(cs);
    while (turn != i) changed.Wait(cs);
    ++turn;
    changed.WakeOne();
  }
  other.join();
  EXPECT_EQ(turn, kTurns);
}

TEST(ConditionVariableTest, WakeAllReleasesEveryWaiter) {
  CCriticalSection cs;
  CConditionVariable changed;
  bool go = false;
  int released = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i)
    waiters.emplace_back([&] {
      CSingleLock lock(cs);
      while (!go) changed.WaitFor(cs, std::chrono::nanoseconds::max());
      ++released;
    });
  {
    CSingleLock lock(cs);
    go = true;
  }
  changed.WakeAll();  // after the section is left: the state is what counts
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(released, 8);
}

// A passed deadline returns false and holds the section again, entered once
// (a second wait would throw otherwise).
TEST(ConditionVariableTest, PassedDeadlineReturnsFalseHoldingTheSection) {
  CCriticalSection cs;
  CConditionVariable changed;
  CSingleLock lock(cs);
  EXPECT_FALSE(changed.WaitUntil(cs, CConditionVariable::Clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(changed.WaitFor(cs, std::chrono::nanoseconds::zero()));
  EXPECT_FALSE(changed.WaitFor(cs, std::chrono::milliseconds(-5)));
}

// Entered twice, the section would stay held while the waiter sleeps: the
// wait refuses and leaves both entries as they were. (The analysis counts
// no re-entry, so it is told to look away.)
void WaitEnteredTwice(CCriticalSection& cs, CConditionVariable& changed) SPR_NO_THREAD_SAFETY_ANALYSIS {
  CSingleLock outer(cs);
  CSingleLock inner(cs);
  EXPECT_THROW(changed.WaitFor(cs, std::chrono::seconds(60)), std::logic_error);
  EXPECT_THROW(changed.Wait(cs), std::logic_error);
}

TEST(ConditionVariableTest, WaitWithTheSectionEnteredTwiceThrows) {
  CCriticalSection cs;
  CConditionVariable changed;
  WaitEnteredTwice(cs, changed);
  // Both entries are left: another thread gets the section, and so does a
  // wait here once entered once.
  std::thread other([&] { CSingleLock lock(cs); });
  other.join();
  CSingleLock once(cs);
  EXPECT_FALSE(changed.WaitFor(cs, std::chrono::nanoseconds::zero()));
}

// Timeouts of every unit the callers use, the largest and smallest too
// (converted to nanoseconds naively, milliseconds::max() would wrap).
TEST(ConditionVariableTest, DeadlineSaturatesAtTheClocksEnd) {
  using Clock = CConditionVariable::Clock;
  using std::chrono::nanoseconds;
  const struct {
    const char* name;
    Clock::time_point (*deadline)();
    nanoseconds timeout;  // what it should add to now; unused when forever
    bool forever;
  } cases[] = {
      {"ns max", [] { return CConditionVariable::Deadline(nanoseconds::max()); }, {}, true},
      {"ms max", [] { return CConditionVariable::Deadline(std::chrono::milliseconds::max()); }, {}, true},
      {"hours max", [] { return CConditionVariable::Deadline(std::chrono::hours::max()); }, {}, true},
      {"10 s", [] { return CConditionVariable::Deadline(std::chrono::seconds(10)); }, std::chrono::seconds(10), false},
      {"250 us", [] { return CConditionVariable::Deadline(std::chrono::microseconds(250)); }, std::chrono::microseconds(250), false},
      {"zero", [] { return CConditionVariable::Deadline(nanoseconds::zero()); }, nanoseconds::zero(), false},
      {"ns min", [] { return CConditionVariable::Deadline(nanoseconds::min()); }, nanoseconds::zero(), false},
      {"ms min", [] { return CConditionVariable::Deadline(std::chrono::milliseconds::min()); }, nanoseconds::zero(), false},
  };
  for (const auto& c : cases) {
    const Clock::time_point before = Clock::now();
    const Clock::time_point deadline = c.deadline();
    const Clock::time_point after = Clock::now();
    if (c.forever) {
      EXPECT_EQ(deadline, Clock::time_point::max()) << c.name;
    } else {
      EXPECT_GE(deadline, before + c.timeout) << c.name;
      EXPECT_LE(deadline, after + c.timeout) << c.name;
    }
  }
}

TEST(PerfCounterTest, SystemCounterIsMonotonic) {
  LONGLONG f = 0, a = 0, b = 0;
  QueryPerformanceFrequency(&f);
  EXPECT_GT(f, 0);
  QueryPerformanceCounter(&a);
  QueryPerformanceCounter(&b);
  EXPECT_LE(a, b);
}

TEST(WideStringTest, Utf8RoundTripsThroughUtf16) {
  const struct {
    const char* utf8;
    std::u16string utf16;
  } rows[] = {
      {"", u""},
      {"7x", u"7x"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(platform::Utf8ToUtf16(row.utf8), row.utf16) << row.utf8;
    EXPECT_EQ(platform::Utf16ToUtf8(row.utf16), row.utf8) << row.utf8;
  }
}

TEST(WideStringTest, InvalidUtf8BecomesReplacement) {
  EXPECT_EQ(platform::Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(platform::Utf8ToUtf16("\xC3"), u"\uFFFD") << "truncated sequence at the end";
  EXPECT_EQ(platform::Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD") << "overlong form";
}

TEST(WideStringTest, LittleEndianBytes) {
  CByteArray bytes = platform::ToUtf16LeBytes(u"5\u0102");
  ASSERT_EQ(bytes.GetSize(), 4);
  EXPECT_EQ(bytes[0], 0x35);
  EXPECT_EQ(bytes[1], 0x00);
  EXPECT_EQ(bytes[2], 0x02);
  EXPECT_EQ(bytes[3], 0x01);
  const BYTE odd[] = {0x35, 0x00, 0x41};
  EXPECT_EQ(platform::FromUtf16LeBytes(odd, 3), u"5") << "an odd last byte is ignored";
}

// ---- CPU features ----

// Each feature needs its CPUID bit and the OS saving the register state it
// uses; a bit without its state (or without OSXSAVE, when XCR0 means
// nothing) counts for nothing.
TEST(CpuFeaturesTest, EachFeatureNeedsItsBitAndTheSavedState) {
  using namespace platform;
  constexpr unsigned kOsxsave = 1u << 27, kAvx = 1u << 28, kSse2 = 1u << 26;
  constexpr unsigned kAvx2 = 1u << 5;
  constexpr unsigned kAvx512 = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
  constexpr unsigned long long kAll = 0xE7;  // x87, SSE, AVX, opmask, ZMM_Hi256, Hi16_ZMM
  constexpr CpuFeatureSet kEvery = kCpuSse2 | kCpuAvx2 | kCpuAvx512F | kCpuAvx512Dq | kCpuAvx512Bw | kCpuAvx512Vl;
  constexpr CpuFeatureSet kAnyAvx512 = kCpuAvx512F | kCpuAvx512Dq | kCpuAvx512Bw | kCpuAvx512Vl;
  const struct {
    const char* row;
    unsigned ecx1, edx1, ebx7;
    unsigned long long xcr0;
    CpuFeatureSet features;
  } rows[] = {
      {"everything", kOsxsave | kAvx, kSse2, kAvx2 | kAvx512, kAll, kEvery},
      {"every bit set", ~0u, ~0u, ~0u, ~0ULL, kEvery},
      {"nothing", 0, 0, 0, 0, 0},
      {"SSE2 needs no saved state", 0, kSse2, kAvx2 | kAvx512, kAll, kCpuSse2},
      {"no OSXSAVE: XCR0 is not read", kAvx, kSse2, kAvx2 | kAvx512, kAll, kCpuSse2},
      {"AVX2 without AVX", kOsxsave, kSse2, kAvx2, kAll, kCpuSse2},
      {"AVX2", kOsxsave | kAvx, kSse2, kAvx2, 0x7, kCpuSse2 | kCpuAvx2},
      {"AVX2 without the AVX state", kOsxsave | kAvx, kSse2, kAvx2, 0x3, kCpuSse2},
      {"AVX2 without the SSE state", kOsxsave | kAvx, kSse2, kAvx2, 0x5, kCpuSse2},
      {"AVX-512 bits, an OS that saves only the AVX state", kOsxsave | kAvx, kSse2, kAvx2 | kAvx512, 0x7,
       kCpuSse2 | kCpuAvx2},
      {"no opmask state", kOsxsave | kAvx, kSse2, kAvx2 | kAvx512, kAll & ~0x20ULL, kCpuSse2 | kCpuAvx2},
      {"no ZMM_Hi256 state", kOsxsave | kAvx, kSse2, kAvx2 | kAvx512, kAll & ~0x40ULL, kCpuSse2 | kCpuAvx2},
      {"no Hi16_ZMM state", kOsxsave | kAvx, kSse2, kAvx2 | kAvx512, kAll & ~0x80ULL, kCpuSse2 | kCpuAvx2},
      {"no AVX state: neither AVX2 nor AVX-512", kOsxsave | kAvx, kSse2, kAvx2 | kAvx512, kAll & ~0x4ULL, kCpuSse2},
      {"F only", kOsxsave | kAvx, kSse2, kAvx2 | (1u << 16), kAll, kCpuSse2 | kCpuAvx2 | kCpuAvx512F},
      {"DQ only", kOsxsave, 0, 1u << 17, kAll, kCpuAvx512Dq},
      {"BW only", kOsxsave, 0, 1u << 30, kAll, kCpuAvx512Bw},
      {"VL only", kOsxsave, 0, 1u << 31, kAll, kCpuAvx512Vl},
      {"AVX-512 without AVX2", kOsxsave | kAvx, 0, kAvx512, kAll, kAnyAvx512},
  };
  for (const auto& r : rows) EXPECT_EQ(CpuFeaturesFrom(r.ecx1, r.edx1, r.ebx7, r.xcr0), r.features) << r.row;
#if defined(__x86_64__)
  EXPECT_TRUE(HasCpuFeatures(ThisCpuFeatures(), kCpuSse2)) << "the x86-64 baseline";
#endif
}

// The brand string is read from CPUID in place of /proc/cpuinfo, which
// Linux fills from the same leaves: the two agree wherever both exist.
TEST(CpuFeaturesTest, BrandStringIsTheModelNameLinuxShows) {
  std::ifstream in("/proc/cpuinfo");
  std::string line, model;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 1);
      break;
    }
  const auto trim = [](std::string t) {
    t.erase(0, t.find_first_not_of(" \t"));
    t.erase(t.find_last_not_of(" \t") + 1);
    return t;
  };
  const std::string brand = platform::CpuBrandString();
  std::cout << "brand string: \"" << brand << "\"\n";
  EXPECT_EQ(brand, trim(brand));
#if defined(__x86_64__)
  if (model.empty()) GTEST_SKIP() << "/proc/cpuinfo names no model";
  EXPECT_EQ(brand, trim(model));
#else
  EXPECT_EQ(brand, "");
#endif
}

TEST(CpuFeaturesTest, NamesAndTheChoiceRule) {
  using namespace platform;
  for (const CPU_FEATURE_NAME& f : kCpuFeatureNames) EXPECT_EQ(CpuFeatureNamed(f.pszName), f.feature) << f.pszName;
  for (const char* unknown : {"", "AVX2", "avx2 ", "avx", "avx512", "neon"})
    EXPECT_EQ(CpuFeatureNamed(unknown), kCpuUnknownFeature) << "'" << unknown << "'";

  const CpuFeatureSet paths[] = {kCpuAvx2 | kCpuAvx512F, kCpuAvx2, kCpuSse2, kCpuUnknownFeature};
  const struct {
    CpuFeatureSet have;
    std::size_t chosen;
  } rows[] = {
      {kCpuAvx2 | kCpuAvx512F | kCpuSse2, 0},
      {kCpuAvx512F, 3},  // neither AVX2 nor SSE2: none runs, so the last
      {kCpuAvx2, 1},
      {kCpuSse2 | kCpuAvx512F, 2},
      {0, 3},
      {~kCpuUnknownFeature, 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(FirstRunnable(std::size(paths), r.have, [&paths](std::size_t i) { return paths[i]; }), r.chosen) << r.have;
  EXPECT_EQ(FirstRunnable(1, 0, [](std::size_t) { return kCpuAvx2; }), 0u) << "a single path is the last";
}

}  // namespace
