/*
 * Checks how durations are worded and how a Job's raw counters become the strings and flags of its
 * JobView. The jobs are filled in field by field with no runner, and view() is handed the time as
 * an argument, so elapsed times and estimates do not depend on the real clock. Two of the tests
 * start from the partly done job of fillPreviews and then alter its fields to reach the edge
 * cases.
 */
#include "admin/jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace fh::admin {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, WholeSecondsWithInnerZeroUnitsKept) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Rounding to whole seconds comes before the split into units: 59.6s becomes 60s and so reads
  // 1m0s. A half second goes up, a negative span reads 0s, and hours run past 24 with no unit for
  // days.
  for (const Case& c : {Case{0ns, "0s"}, Case{400ms, "0s"}, Case{500ms, "1s"}, Case{45s, "45s"},
                        Case{120s, "2m0s"}, Case{3605s, "1h0m5s"}, Case{3600s, "1h0m0s"},
                        Case{59s + 600ms, "1m0s"}, Case{-5s, "0s"}, Case{100h + 1s, "100h0m1s"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

// A job with its counters set by hand, as the runner would have left them.
void fillPreviews(Job& j) {
  j.Kind = "previews";
  j.Users = {"alice", "bob"};
  j.Sizes = {{1024, 1024, false}, {256, 256, true}};
  j.State = "running";
  j.Phase = "rendering";
  j.Started = Instant() + 1h;
  j.Total = 10;
  j.Done = 4;
  j.Rendered = 4;
  j.busy = 20s;
}

TEST(JobViewTest, EstimateIsTheAverageRenderTimesTheFilesLeft) {
  Job j;
  fillPreviews(j);
  // The estimate is busy / Rendered times the files left: 20s / 4 = 5s a file, times 10 - 4 = 6
  // files, gives 30s.
  JobView v = j.view(Instant() + 1h + 65s);
  EXPECT_EQ(v.ETA, "at most ~30s");
  EXPECT_EQ(v.Elapsed, "1m5s");
  EXPECT_TRUE(v.Running);
  EXPECT_TRUE(v.Determinate);
  EXPECT_TRUE(v.IsPreviews);
  EXPECT_EQ(v.Title, "Previews (1024x1024, 256x256c): alice, bob");

  // No estimate without a rendered file, once all are done, or when over.
  j.Rendered = 0;
  EXPECT_EQ(j.view(Instant() + 2h).ETA, "");
  j.Rendered = 4;
  j.Done = 10;
  EXPECT_EQ(j.view(Instant() + 2h).ETA, "");
  j.Done = 4;
  j.State = "cancelled";
  j.Finished = Instant() + 1h + 5s;
  v = j.view(Instant() + 5h);
  EXPECT_EQ(v.ETA, "");
  EXPECT_EQ(v.Elapsed, "5s");  // to its end, not to now
  EXPECT_FALSE(v.Running);
}

TEST(JobViewTest, TitleNamesTheTarget) {
  struct Case {
    std::vector<std::string> users;
    bool all;
    std::string path;
    const char* want;
  };
  // The first case lists users too, and the all flag wins over them.
  for (const Case& c : {Case{{"alice", "bob"}, true, "", "Index scan: all users"},
                        Case{{"alice"}, false, "", "Index scan: alice"},
                        Case{{"alice"}, false, "Photos/2024", "Index scan: alice/Photos/2024"}}) {
    Job j;
    j.Kind = "scan";
    j.Users = c.users;
    j.AllUsrs = c.all;
    j.Path = c.path;
    j.State = "running";
    j.Phase = "indexing alice";
    j.Bytes = 2048;
    const JobView v = j.view(Instant());
    EXPECT_EQ(v.Title, c.want);
    EXPECT_FALSE(v.Determinate);  // a scan never knows its total
    EXPECT_FALSE(v.IsPreviews);
    EXPECT_EQ(v.Bytes, "2.0 KiB");
  }
}

TEST(JobViewTest, DerivedCountsFromTheJobsStart) {
  Job j;
  fillPreviews(j);
  EXPECT_EQ(j.view(Instant()).Derived, 0);  // no counter yet
  int64_t counter = 17;
  j.derivedFn = [&counter] { return counter; };
  // Derived is the counter less this base: 17 - 12 = 5.
  j.derivedBase = 12;
  EXPECT_EQ(j.view(Instant()).Derived, 5);
  // Counting phase: indeterminate whatever the total.
  j.Phase = "counting";
  EXPECT_FALSE(j.view(Instant()).Determinate);
}

}  // namespace
}  // namespace fh::admin
