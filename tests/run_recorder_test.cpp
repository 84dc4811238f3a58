// The record of a run's events, as the progress line reads it.
#include <gtest/gtest.h>

#include "host/record/run_recorder.h"

namespace host {
namespace {

// A band's percentage passes 100 when its last stripe reaches past the
// image (the plugin divides by an estimate of its lines): the progress line
// shows each node at most at 100, the record keeps what the worker sent.
TEST(ProgressFormatTest, NodesShowAtMostAHundredPercent) {
  CRunRecorder recorder;
  recorder.Dispatched({{1, 2}, {2, 1}}, 50, 750);
  recorder.ProgressArrived(1, 0, 107);
  recorder.ProgressArrived(1, 1, 123);
  recorder.ProgressArrived(2, 0, 50);
  EXPECT_EQ(recorder.Progress().nodes, (std::vector<NodeProgress>{{1, 100}, {2, 50}}));
  ASSERT_EQ(recorder.LineMarks().size(), 3u);
  EXPECT_EQ(recorder.LineMarks()[1].percent, 123);
}

TEST(RunRecorderTest, ABandWithoutLinesCountsAsDone) {
  // Stripes of 50 lines in an image of 100: bands 0 and 1 (node 1) have
  // lines, node 1's third band and both of node 2's have none.
  CRunRecorder recorder;
  recorder.Dispatched({{1, 3}, {2, 2}}, 50, 100);
  EXPECT_EQ(recorder.Progress().nodes, (std::vector<NodeProgress>{{1, 33}, {2, 100}}));
  recorder.ProgressArrived(1, 0, 100);
  recorder.ProgressArrived(1, 1, 100);
  EXPECT_EQ(recorder.Progress().nodes, (std::vector<NodeProgress>{{1, 100}, {2, 100}}));
}

}  // namespace
}  // namespace host
