// Escape kernels side by side: pixel-iterations per second, single thread,
// for every view preset and every kernel this CPU supports, then the ratio
// of each kernel against the scalar one per view and their geometric mean.
//
// A pixel-iteration is one step z <- z^2 + c of the definition, so a view's
// work is the sum of its escape counts, the same for every kernel. Each
// benchmark computes a fixed sample of lines (blocks of 8 lines, one every
// 50 lines of the image: 120 lines) with the kernel named in the benchmark,
// a block a call as the renderer calls it ("view/kernel"), or one line a call
// ("view/kernel:line"); the colour lookup is included, as in real rendering.
//
// Runs are interleaved at random and repeated (default 5 repetitions) so that
// the medians compared come from the same stretch of a noisy shared machine.
//   kernel_bench [--benchmark_repetitions=N] [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fractal/escape_kernels.h"
#include "fractal/fractal.h"

namespace {

struct BENCH_VIEW {
  const char* name;
  _VIEW_PARAMS view;
};

const BENCH_VIEW kViews[] = {
    {"preset0", {-1.825, -0.05, 0.1, 1000, 750, 1250, 0}},
    {"preset1", {-0.7717, 0.11653, 0.00002, 1800, 750, 1250, 0}},
    {"preset2", {-0.712, -0.274, 0.0015, 500, 750, 1250, 0}},
    {"preset3", {-0.7465, 0.1045, 0.0015, 900, 750, 1250, 0}},
    {"preset4", {-1.2458, -0.1894, 0.023, 1000, 750, 1250, 0}},
    {"preset5", {-0.7525, 0.1875, 0.0415, 600, 750, 1250, 0}},
    {"preset6", {-0.7824, 0.1267, 0.0102, 500, 750, 1250, 0}},
    {"preset7", {-0.3824, -1.2824, 0.7824, 500, 750, 1250, 0}},
    {"fallback", {-2.0, -1.25, 2.5, 50, 750, 1250, 0}},
};
constexpr int kBlockStep = 50;
constexpr int kBlockLines = 8;

double SampleWork(const _VIEW_PARAMS& view) {
  double work = 0.0;
  std::vector<int> counts(static_cast<size_t>(view.nWidth));
  for (int first = 0; first < view.nHeight; first += kBlockStep) {
    for (int line = first; line < first + kBlockLines; ++line) {
      const double cy = ((static_cast<double>(line) * view.dExtent) / static_cast<double>(view.nHeight)) + view.dOriginY;
      const fractal::ESCAPE_BLOCK b{view.dOriginX, view.dExtent, static_cast<double>(view.nWidth), &cy, 1, view.nMaxIter};
      fractal::EscapeCountsScalar(b, 0, view.nWidth, counts.data());
      for (int i = 0; i < view.nWidth; ++i) work += counts[static_cast<size_t>(i)];
    }
  }
  return work;
}

void RunKernel(benchmark::State& state, const BENCH_VIEW* v, fractal::PFN_ESCAPE_COUNTS kernel, double work, int linesPerCall) {
  CSprindaval engine;
  engine.m_Params = v->view;
  engine.InitPalette();
  engine.InitIterColors();
  std::vector<DWORD> words(static_cast<size_t>(v->view.nWidth) * kBlockLines);
  for (auto _ : state) {
    for (int first = 0; first < v->view.nHeight; first += kBlockStep) {
      for (int line = first; line < first + kBlockLines; line += linesPerCall) {
        fractal::CalcLinesWithKernel(engine, kernel, line, linesPerCall, words.data());
      }
      benchmark::DoNotOptimize(words.data());
    }
    benchmark::ClobberMemory();
  }
  state.counters["pixel_iter_per_s"] = benchmark::Counter(work, benchmark::Counter::kIsIterationInvariantRate);
}

// Keeps the median of every benchmark's repetitions (or its only run).
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (!median && !single) continue;
      auto it = r.counters.find("pixel_iter_per_s");
      if (it != r.counters.end()) rates[r.run_name.function_name] = it->second.value;
    }
  }
  std::map<std::string, double> rates;  // "view/kernel" -> pixel-iterations per second
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool hasRepetitions = false, hasInterleave = false;
  for (char* a : args) {
    const std::string s(a);
    hasRepetitions |= s.rfind("--benchmark_repetitions", 0) == 0;
    hasInterleave |= s.rfind("--benchmark_enable_random_interleaving", 0) == 0;
  }
  std::string repetitions = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
  if (!hasRepetitions) args.push_back(repetitions.data());
  if (!hasInterleave) args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  std::vector<const fractal::ESCAPE_KERNEL*> kernels;
  for (int i = 0; i < fractal::EscapeKernelCount(); ++i) {
    const auto& k = fractal::EscapeKernelAt(i);
    if (k.bSupported) kernels.push_back(&k);
  }
  for (const auto& v : kViews) {
    const double work = SampleWork(v.view);
    for (const auto* k : kernels) {
      benchmark::RegisterBenchmark((std::string(v.name) + "/" + k->pszName).c_str(), RunKernel, &v, k->pfnCounts, work, kBlockLines)
          ->Unit(benchmark::kMillisecond);
      if (std::string(k->pszName) != "scalar") {
        benchmark::RegisterBenchmark((std::string(v.name) + "/" + k->pszName + ":line").c_str(), RunKernel, &v, k->pfnCounts, work, 1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nMedian pixel-iterations per second (millions) and ratio against scalar, single thread\n");
  std::printf("%-10s", "view");
  for (const auto* k : kernels) std::printf(" %12s", k->pszName);
  for (const auto* k : kernels) {
    if (std::string(k->pszName) != "scalar") std::printf(" %10s", (std::string(k->pszName) + "/sc").c_str());
  }
  std::printf("\n");
  std::map<std::string, std::vector<double>> ratios;
  for (const auto& v : kViews) {
    const auto base = reporter.rates.find(std::string(v.name) + "/scalar");
    if (base == reporter.rates.end()) continue;
    std::printf("%-10s", v.name);
    for (const auto* k : kernels) {
      const auto it = reporter.rates.find(std::string(v.name) + "/" + k->pszName);
      std::printf(" %12.1f", it == reporter.rates.end() ? 0.0 : it->second / 1e6);
    }
    for (const auto* k : kernels) {
      if (std::string(k->pszName) == "scalar") continue;
      const auto it = reporter.rates.find(std::string(v.name) + "/" + k->pszName);
      const double ratio = it == reporter.rates.end() ? 0.0 : it->second / base->second;
      if (ratio > 0) ratios[k->pszName].push_back(ratio);
      std::printf(" %9.2fx", ratio);
    }
    std::printf("\n");
  }
  for (const auto& [name, list] : ratios) {
    double logSum = 0.0, lowest = list.empty() ? 0.0 : list[0];
    for (double r : list) {
      logSum += std::log(r);
      lowest = r < lowest ? r : lowest;
    }
    std::printf("%s vs scalar: geometric mean %.2fx over %zu views, lowest %.2fx\n", name.c_str(),
                std::exp(logSum / static_cast<double>(list.size())), list.size(), lowest);
  }
  return 0;
}
