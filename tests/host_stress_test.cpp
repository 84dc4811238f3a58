// Stress: one host process renders many images in a row on the same plugin
// objects (one master object, one per worker node), alternating local runs
// of random part and thread counts with node runs of random node and band
// counts (1 to 40 bands, so also more bands than stripes), some of them
// with band results reordered or duplicated on the way, and some stopped at
// a random point. Every run that completes matches the engine's image and
// reports once; every run ends with its executions through the completion
// check and no thread left behind. A stopped local run renders with the
// holding fixture (tests/fixture_held_module.cpp, on master objects of its
// own), held after a random number of lines, so the stop always lands
// inside it; a node run is stopped by the n-th message of a kind, which
// lands inside the run when the run has that many (else after its end).
//
// The program itself is then stopped at random points with SIGINT, SIGTERM
// or SIGHUP: held by the fixture after a random number of lines, it is
// signalled once it says so; every one exits with 128 + the signal and
// leaves no file.
//
// SPRINDAVAL_STRESS_RENDERS sets the number of renders (default 40),
// SPRINDAVAL_STRESS_STOPS the number of stopped programs (default 6) and
// SPRINDAVAL_STRESS_SEED the random seed (default 2026); a failure names the
// render and the seed to repeat it with.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "host/module/module.h"
#include "platform/wide_string.h"
#include "tests/node_run_harness.h"
#include "tests/promises.h"
#include "tests/run_program.h"

#if !defined(SPRINDAVAL_MODULE_PATH) || !defined(SPRINDAVAL_PROGRAM) || !defined(FIXTURE_HELD_MODULE)
#error "SPRINDAVAL_MODULE_PATH, SPRINDAVAL_PROGRAM and FIXTURE_HELD_MODULE must name the built module, program and holding fixture"
#endif

namespace {

using namespace std::chrono_literals;
using host::RunStatus;
using testing_support::ExpectNodeRows;
using testing_support::ExpectWorkersEnded;
using testing_support::NodeRunFaults;
using testing_support::ReferenceImage;
using testing_support::RunNodes;
using testing_support::ThreadCountSettled;

unsigned long EnvNumber(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

const host::HostPreset& Preset(int number) { return host::kHostPresets[number < 0 ? host::kHostPresetCount : number]; }

struct Totals {
  int local = 0, node = 0, stopped = 0, stopsAfterTheEnd = 0;
  long parts = 0, bands = 0, reordered = 0, duplicated = 0;
};

TEST(HostStressTest, RendersInARowOnTheSameObjects) {
  const int renders = static_cast<int>(EnvNumber("SPRINDAVAL_STRESS_RENDERS", 40));
  const unsigned seed = static_cast<unsigned>(EnvNumber("SPRINDAVAL_STRESS_SEED", 2026));
  std::string error;
  const auto module = host::CModule::Load(SPRINDAVAL_MODULE_PATH, &error);
  ASSERT_TRUE(module) << error;
  const auto held = host::CModule::Load(FIXTURE_HELD_MODULE, &error);
  ASSERT_TRUE(held) << error;
  host::CPluginSlot master, heldMaster;
  std::vector<host::CPluginSlot> workers(8);
  const int threadsBefore = testing_support::BaselineThreadCount();
  std::mt19937 random(seed);
  auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  Totals totals;

  for (int i = 0; i < renders && !HasFailure(); ++i) {
    const bool local = i % 2 == 0;
    // One run in eight is stopped.
    const bool stop = uniform(0, 7) == 0;
    const int presetNumber = stop ? 1 : (uniform(0, 2) == 0 ? 0 : -1);
    const std::u16string presetText = presetNumber < 0 ? u"8" : platform::Utf8ToUtf16(std::to_string(presetNumber));
    std::atomic<bool> interrupt{false};
    host::CHostImage image;
    host::CPluginSlot& slot = local && stop ? heldMaster : master;
    host::RunContext ctx;
    ctx.image = &image;
    ctx.plugin = &slot;
    ctx.interrupt = &interrupt;
    std::string what = "render " + std::to_string(i) + " (seed " + std::to_string(seed) + ")";
    host::RunOutcome outcome;
    std::vector<DWORD> bands;
    int parts = 0;

    if (local) {
      parts = uniform(1, 1000);
      const int threads = uniform(1, 8);
      what += ", local " + std::to_string(parts) + " parts on " + std::to_string(threads) + " threads";
      std::thread trigger;
      if (stop) {
        const int afterLines = uniform(1, 700);
        what += ", stopped after " + std::to_string(afterLines) + " lines";
        setenv("SPRINDAVAL_FIXTURE_HOLD_AFTER", std::to_string(afterLines).c_str(), 1);
        trigger = std::thread([&image, &interrupt, afterLines] {
          // The held line is painted before the part waits.
          while (image.PaintedLines() < afterLines && !interrupt.load()) std::this_thread::sleep_for(1ms);
          interrupt.store(true);
        });
      }
      if (slot.instance) (*slot.instance)->m_arrReports.RemoveAll();
      outcome = host::RunLocal(stop ? *held : *module, platform::ToUtf16LeBytes(presetText), {parts, threads}, ctx);
      if (trigger.joinable()) {
        interrupt.store(true);  // a run that failed also ends the trigger
        trigger.join();
        unsetenv("SPRINDAVAL_FIXTURE_HOLD_AFTER");
      }
      ++totals.local;
      totals.parts += parts;
    } else {
      const int total = uniform(1, 40);
      bands.assign(static_cast<std::size_t>(uniform(1, std::min(total, 8))), 1);
      for (int extra = total - static_cast<int>(bands.size()); extra > 0; --extra)
        ++bands[static_cast<std::size_t>(uniform(0, static_cast<int>(bands.size()) - 1))];
      what += ", nodes";
      for (DWORD b : bands) what += " " + std::to_string(b);
      NodeRunFaults faults;
      faults.plan.seed = static_cast<unsigned>(random());
      faults.plan.reorder = uniform(0, 2) == 0;
      const int duplicateOneIn = uniform(0, 3) == 0 ? uniform(1, 4) : 0;
      faults.plan.copies = [duplicateOneIn](const host::BandResultHeader&, int n) {
        return duplicateOneIn > 0 && n % duplicateOneIn == 0 ? 2 : 1;
      };
      if (faults.plan.reorder) what += ", reordered";
      if (duplicateOneIn > 0) what += ", one result in " + std::to_string(duplicateOneIn) + " twice";
      if (stop) {
        const int kind = uniform(0, 2);
        const int n = kind == 0 ? uniform(1, 2000) : uniform(1, total * 2);
        auto after = std::make_shared<std::atomic<int>>(0);
        if (kind == 0) {
          what += ", stopped after " + std::to_string(n) + " lines";
          faults.onWorkerSend = [&interrupt, after, n](const host::CNodeMessage& m) {
            if (m.kind == host::CMessageKind::kProgress && after->fetch_add(1) + 1 == n) interrupt.store(true);
          };
        } else if (kind == 1) {
          what += ", stopped after " + std::to_string(n) + " results sent";
          faults.onWorkerSend = [&interrupt, after, n](const host::CNodeMessage& m) {
            if (m.kind == host::CMessageKind::kBandResult && after->fetch_add(1) + 1 == n) interrupt.store(true);
          };
        } else {
          what += ", stopped after " + std::to_string(n) + " results collected";
          faults.plan.onDeliver = [&interrupt, after, n](const host::CNodeMessage& m) {
            if (m.kind == host::CMessageKind::kBandResult && after->fetch_add(1) + 1 == n) interrupt.store(true);
          };
        }
      }
      outcome = RunNodes(*module, platform::ToUtf16LeBytes(presetText), bands, ctx, &workers, faults);
      ++totals.node;
      totals.bands += total;
      totals.reordered += faults.reordered;
      totals.duplicated += faults.duplicated;
    }

    SCOPED_TRACE(what);
    EXPECT_EQ(ThreadCountSettled(threadsBefore), threadsBefore) << "a thread was left";
    CPlugin& m = **slot.instance;
    EXPECT_EQ(m.m_pHost, nullptr) << "the master object is still bound to the run's services";
    if (!bands.empty()) ExpectWorkersEnded(workers, bands, what);
    if (stop && outcome.status == RunStatus::kInterrupted) {
      ++totals.stopped;
      if (local) {
        // Each part that ran wrote its timing entry and went through the
        // completion check once.
        DWORD ran = 0;
        for (int p = 0; p < m.m_arrReports.GetSize(); ++p) ran += m.m_arrReports[p].dwNodeTag == host::NodeTag(0) ? 1 : 0;
        EXPECT_EQ(m.m_nRunsDone.Get(), ran);
      }
      continue;
    }
    EXPECT_FALSE(local && stop) << "a held local run was not stopped: " << outcome.error;
    if (stop) ++totals.stopsAfterTheEnd;
    ASSERT_EQ(outcome.status, RunStatus::kOk) << outcome.error;
    EXPECT_TRUE(image.Pixels() == ReferenceImage(Preset(presetNumber))) << "the image differs from the engine's";
    EXPECT_EQ(image.StrayLines(), 0);
    if (local) {
      ASSERT_EQ(outcome.rows.size(), static_cast<std::size_t>(parts));
      for (int p = 0; p < parts; ++p) EXPECT_EQ(outcome.rows[static_cast<std::size_t>(p)].index, p);
      EXPECT_EQ(m.m_nRunsDone.Get(), static_cast<DWORD>(parts));
      EXPECT_EQ(m.m_bRunning.load(), 0) << "the run's completion did not run";
    } else {
      ExpectNodeRows(outcome, bands, what);
      EXPECT_EQ(m.m_nBandsDone.Get(), m.m_nBandsTotal.Get()) << "final stripes counted other than once";
    }
  }
  std::printf("stress: %d renders with seed %u: %d local (%ld parts), %d node runs (%ld bands, %ld results reordered, %ld "
              "duplicated), %d stopped inside the run, %d stops after its end\n",
              totals.local + totals.node, seed, totals.local, totals.parts, totals.node, totals.bands, totals.reordered,
              totals.duplicated, totals.stopped, totals.stopsAfterTheEnd);
  workers.clear();
  master.instance.reset();
  heldMaster.instance.reset();
}

TEST(HostStressTest, ProgramStoppedAtRandomPoints) {
  namespace fs = std::filesystem;
  const int stops = static_cast<int>(EnvNumber("SPRINDAVAL_STRESS_STOPS", 6));
  const unsigned seed = static_cast<unsigned>(EnvNumber("SPRINDAVAL_STRESS_SEED", 2026));
  std::mt19937 random(seed);
  auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  std::string pattern = (fs::temp_directory_path() / "sprindaval-stops.XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  int bySignal[3] = {0, 0, 0};
  double longest = 0.0;  // seconds from a signal to the program's end
  for (int i = 0; i < stops; ++i) {
    std::vector<std::string> args = {SPRINDAVAL_PROGRAM, "render", "--preset", "1", "-o", "out.png", "--quiet"};
    if (uniform(0, 1) == 0) {
      const int parts = uniform(1, 64);
      const int threads = uniform(1, 4);
      args.insert(args.end(), {"--parts", std::to_string(parts), "--threads", std::to_string(threads)});
    } else {
      const int first = uniform(1, 4);
      const int second = uniform(1, 4);
      args.insert(args.end(), {"--nodes", std::to_string(first) + "," + std::to_string(second)});
    }
    const bool nodes = args.back().find(',') != std::string::npos;
    // Every line of the image is painted (local) or computed (nodes) once,
    // so the hold point is always reached before the run could end.
    const int holdAfter = uniform(1, 750);
    const int which = uniform(0, 2);
    const int signal = signals[which];
    std::string what = "stop " + std::to_string(i) + " (seed " + std::to_string(seed) + ") by signal " +
                       std::to_string(signal) + " after " + std::to_string(holdAfter) + " lines:";
    for (std::size_t a = 1; a < args.size(); ++a) what += " " + args[a];
    testing_support::ProgramRun run;
    run.args = args;
    run.env["SPRINDAVAL_MODULE"] = FIXTURE_HELD_MODULE;
    run.env["SPRINDAVAL_FIXTURE_HOLD_AFTER"] = std::to_string(holdAfter);
    run.cwd = dir.string();
    run.act = testing_support::SignalWhenShown("fixture: held after", signal);
    const testing_support::ProgramResult r = testing_support::RunProgram(run);
    // The README's promise: the program ends within 30 s of the signal (a
    // node run: --timeout, 30 s by default, + 30 s).
    const auto promise = testing_support::kEndsWithin + (nodes ? std::chrono::seconds(30) : std::chrono::seconds(0));
    longest = std::max(longest, std::chrono::duration<double>(r.afterAct).count());
    EXPECT_LT(r.afterAct, promise) << what << ": ended after " << std::chrono::duration<double>(r.afterAct).count() << " s";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::string names;
    for (const std::string& name : left) names += " " + name;
    EXPECT_EQ(r.code, 128 + signal) << what << ": " << r.err;
    EXPECT_TRUE(left.empty()) << what << ": left" << names << "; " << r.err;
    if (r.code == 128 + signal) ++bySignal[which];
    for (const std::string& name : left) fs::remove(dir / name);
  }
  fs::remove_all(dir);
  std::printf("stress: %d programs stopped with seed %u: %d ended by the stop (%d SIGINT, %d SIGTERM, %d SIGHUP), "
              "the longest %.2f s after its signal (promise: 30 s, a node run 60 s)\n",
              stops, seed, bySignal[0] + bySignal[1] + bySignal[2], bySignal[0], bySignal[1], bySignal[2], longest);
}

}  // namespace
