// The parts of a sprindaval-mpi rank that need no MPI job: the rank the
// launcher names and the run's mode line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "host/mpi/launcher.h"
#include "host/mpi/mpi_master.h"

namespace host::mpi_job {
namespace {

// The position in this array is the index that Set and m_saved use, so a variable added here also
// needs the bound 3 and the size of m_saved changed.
constexpr const char* kRankVariables[] = {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"};

// Sets the launchers' rank variables for one case and puts back what the
// test process had.
class RankEnvironment {
 public:
  RankEnvironment() {
    // Each value is copied into a string, because a later setenv or unsetenv may invalidate the
    // pointer getenv returned. Nothing is cleared here, so a case must set all three variables
    // itself.
    for (int i = 0; i < 3; ++i)
      if (const char* v = std::getenv(kRankVariables[i])) m_saved[i] = v;
  }
  ~RankEnvironment() {
    for (int i = 0; i < 3; ++i) Set(i, m_saved[i]);
  }
  // No value removes the variable, while an empty string leaves it set but empty; the table tests
  // these as two different cases.
  void Set(int i, const std::optional<std::string>& value) {
    if (value)
      setenv(kRankVariables[i], value->c_str(), 1);
    else
      unsetenv(kRankVariables[i]);
  }

 private:
  std::optional<std::string> m_saved[3];
};

TEST(LauncherRankTest, FirstWholeNumberAmongTheLaunchersVariables) {
  struct Row {
    const char* name;
    std::optional<std::string> ompi, pmix, pmi;
    int rank;
  };
  // A value counts only if all of it is a number: "1x" gives -1, not 1, and "-1" falls through to
  // the next variable, giving 8.
  const Row rows[] = {
      {"none set", std::nullopt, std::nullopt, std::nullopt, -1},
      {"Open MPI", "3", std::nullopt, std::nullopt, 3},
      {"rank 0", "0", std::nullopt, std::nullopt, 0},
      {"PMIx only", std::nullopt, "5", std::nullopt, 5},
      {"Hydra only", std::nullopt, std::nullopt, "7", 7},
      {"Open MPI before PMIx", "2", "9", std::nullopt, 2},
      {"empty is skipped", "", "4", std::nullopt, 4},
      {"not a number is skipped", "x1", std::nullopt, "6", 6},
      {"trailing text is skipped", "1x", std::nullopt, std::nullopt, -1},
      {"negative is skipped", "-1", "8", std::nullopt, 8},
  };
  for (const Row& row : rows) {
    RankEnvironment env;
    env.Set(0, row.ompi);
    env.Set(1, row.pmix);
    env.Set(2, row.pmi);
    EXPECT_EQ(LauncherRank(), row.rank) << row.name;
  }
}

TEST(ModeTextTest, RanksAndTheBandsEachServed) {
  auto band = [](WORD node, int index) { return TimingRow{TimingRow::Kind::kBand, node, index, 0, 0.1}; };
  // Node 1 lies within the one-worker world of its case, so only the kind of this row can keep it
  // out of the band counts.
  const TimingRow elapsed{TimingRow::Kind::kElapsed, 1, -1, 0, 0.5};
  struct Row {
    const char* name;
    std::vector<TimingRow> rows;
    int workers;
    const char* mode;
  };
  // Counts are listed by node from 1: two rows for node 1, one for node 2 and three for node 3
  // give "2,1,3". A node without rows shows 0, but with no band rows at all the list is left out.
  const Row rows[] = {
      {"before the run", {}, 3, "mpi, 3 worker ranks"},
      {"one rank", {}, 1, "mpi, 1 worker rank"},
      {"bands per rank", {band(1, 0), band(1, 1), band(2, 0), band(3, 0), band(3, 1), band(3, 2)}, 3,
       "mpi, 3 worker ranks, bands 2,1,3"},
      {"a rank without bands", {band(2, 0)}, 2, "mpi, 2 worker ranks, bands 0,1"},
      {"elapsed rows are not bands", {elapsed}, 1, "mpi, 1 worker rank"},
      {"nodes outside the world are not counted", {band(0, 0), band(4, 0), band(1, 0)}, 2,
       "mpi, 2 worker ranks, bands 1,0"},
  };
  for (const Row& row : rows) EXPECT_EQ(ModeText(row.rows, row.workers), row.mode) << row.name;
}

}  // namespace
}  // namespace host::mpi_job
