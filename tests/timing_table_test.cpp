// The timing table after a run: its rows in the three formats, local runs
// grouped by thread, and the JSON summary of the run's figures.
#include <gtest/gtest.h>

#include "host/output/timing_table.h"

namespace host {
namespace {

// --- timing table ----------------------------------------------------------

const std::vector<TimingRow> kNodeRows{
    {TimingRow::Kind::kBand, 1, 0, 0x53500001, 0.25},
    {TimingRow::Kind::kBand, 12, 1, 0x5350000C, 1.5},
    {TimingRow::Kind::kElapsed, 1, -1, 0x53500001, 0.5},
};

// Cells are padded to the widest entry in their column, heading included: "elapsed" makes the
// first column 7 wide, and 0.250000 makes the last one 8. Kind is left-aligned, the rest
// right-aligned, with two spaces between columns. The index of -1 in the elapsed row prints as
// "-".
TEST(TimingTableTest, AlignedTable) {
  EXPECT_EQ(FormatTimingTable(kNodeRows, TimingFormat::kTable, "nodes"),
            "kind     node  index         tag   seconds\n"
            "band        1      0  0x53500001  0.250000\n"
            "band       12      1  0x5350000C  1.500000\n"
            "elapsed     1      -  0x53500001  0.500000\n");
}

TEST(TimingTableTest, CsvAndJson) {
  // The same index of -1 becomes an empty field here, so each line keeps its five fields. The mode
  // "nodes" appears nowhere in this format.
  EXPECT_EQ(FormatTimingTable(kNodeRows, TimingFormat::kCsv, "nodes"),
            "kind,node,index,tag,seconds\n"
            "band,1,0,0x53500001,0.250000\n"
            "band,12,1,0x5350000C,1.500000\n"
            "elapsed,1,,0x53500001,0.500000\n");
  // The mode is text inside a JSON string, so its quotes must come out escaped. The two rows
  // picked cover an index that is present and one that is null.
  EXPECT_EQ(FormatTimingTable({kNodeRows[0], kNodeRows[2]}, TimingFormat::kJson, "a \"b\""),
            "{\"mode\": \"a \\\"b\\\"\", \"rows\": ["
            "{\"kind\": \"band\", \"node\": 1, \"index\": 0, \"tag\": \"0x53500001\", \"seconds\": 0.250000}, "
            "{\"kind\": \"elapsed\", \"node\": 1, \"index\": null, \"tag\": \"0x53500001\", \"seconds\": 0.500000}]}\n");
  // With no rows the header line is still written.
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
  // Entry i belongs to part i, and -1 marks the part whose thread is not known. Thread 1 has parts
  // 0 and 2, so its group must add up to 187 + 187 = 374 lines and 0.25 + 1.0 = 1.25 seconds.
  // These seconds are exact in binary, so the sums print without rounding.
  const int threads[] = {1, 0, 1, -1};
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
    // False sums the parts into one row per thread; true keeps one row per part, in the order
    // given, and adds the thread and lines columns.
    bool everyPart;
    const char* expected;
  };
  // Groups are ordered by thread number with the unknown thread first, although its part comes
  // last in the input. That thread is "-" in the table, empty in CSV and null in JSON.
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
  // No thread count is passed here, so only threads that appear in the rows get a group.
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

}  // namespace
}  // namespace host
