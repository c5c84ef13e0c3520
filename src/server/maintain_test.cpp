/*
 * Checks the server's background upkeep: first one hourly pass called directly, then the loop that
 * schedules it on a thread of its own. The fixture gives each test a server with the user alice
 * and one fixed `now_`, from which file ages, trash times and link expiries are counted. A test
 * first plants old and young items side by side, then runs the upkeep and looks at what is left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "server/testing.h"
#include "util/cancel.h"

namespace fh::server {
namespace {

namespace fsys = std::filesystem;
using testing::TestServer;

class MaintainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.AddUser("alice", "pw-alice");
    now_ = srv_.st().now();
  }
  // Sets the modification time of a path to `secs` seconds before now.
  void age(const std::string& path, int64_t secs) {
    // Sets access and modification time alike. Creating a file inside a directory renews the
    // directory's own time, so call this after the last write below the path.
    const timespec ts[2] = {{now_ - secs, 0}, {now_ - secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  std::string tmp(std::string_view name) {
    return srv_.fs().TmpDir("alice") + "/" + std::string(name);
  }
  void write(const std::string& path) {
    fsys::create_directories(fsys::path(path).parent_path());
    std::ofstream(path) << "x";
  }

  TestServer srv_;
  int64_t now_ = 0;
};

TEST_F(MaintainTest, HourlyPassSweepsWhatIsOldAndKeepsWhatIsNot) {
  const int64_t hour = 3600;
  write(tmp("chunks/old/1"));
  write(tmp("chunks/young/1"));
  // The pass removes what is older than 86400 seconds: 25 hours are 90000 and go, 23 hours are
  // 82800 and stay.
  age(tmp("chunks/old"), 25 * hour);
  age(tmp("chunks/young"), 23 * hour);
  write(tmp("put-0123456789abcdef"));
  write(tmp("asm-0123456789ab"));
  write(tmp("put-fedcba9876543210"));
  age(tmp("put-0123456789abcdef"), 25 * hour);
  age(tmp("asm-0123456789ab"), 25 * hour);
  // A file of an upload still running is young.
  age(tmp("put-fedcba9876543210"), 60);

  std::ofstream(srv_.fs().Real("alice", "old.txt")) << "o";
  std::ofstream(srv_.fs().Real("alice", "new.txt")) << "n";
  // The store's clock dates the deletion, so it is set back to put one item into the trash 31 days
  // ago and the other one day ago. It must be set to `now_` again before the pass, which reads the
  // same clock.
  srv_.st().SetClock([&] { return now_ - 31 * 86400; });
  ASSERT_TRUE(srv_.srv().tree().Delete("alice", "old.txt").has_value());
  srv_.st().SetClock([&] { return now_ - 86400; });
  ASSERT_TRUE(srv_.srv().tree().Delete("alice", "new.txt").has_value());
  srv_.st().SetClock([&] { return now_; });
  Result<store::Node> node = srv_.fs().NodeFor("alice", "");
  ASSERT_TRUE(node.has_value());
  // Both links lead to the same node, so only their expiry tells them apart.
  ASSERT_TRUE(srv_.st().AddDirect("expired-token", "alice", node->ID, now_ - 10).has_value());
  ASSERT_TRUE(srv_.st().AddDirect("valid-token", "alice", node->ID, now_ + 3600).has_value());

  srv_.srv().HourlyPass();

  EXPECT_FALSE(fsys::exists(tmp("chunks/old")));
  EXPECT_TRUE(fsys::exists(tmp("chunks/young/1")));
  EXPECT_FALSE(fsys::exists(tmp("put-0123456789abcdef")));
  EXPECT_FALSE(fsys::exists(tmp("asm-0123456789ab")));
  EXPECT_TRUE(fsys::exists(tmp("put-fedcba9876543210")));
  Result<std::vector<store::TrashItem>> trash = srv_.st().trashQuery("ORDER BY id", {});
  ASSERT_TRUE(trash.has_value());
  ASSERT_EQ(trash->size(), 1u);
  EXPECT_EQ(trash->front().Name, "new.txt");
  EXPECT_FALSE(srv_.st().GetDirect("expired-token")->has_value());
  EXPECT_TRUE(srv_.st().GetDirect("valid-token")->has_value());
}

// The loop runs the hourly pass on its timer and the walk of never scanned
// accounts once after its delay, and returns when cancelled.
TEST_F(MaintainTest, LoopRunsItsTasksAndStopsWhenCancelled) {
  ASSERT_EQ(srv_.st().GetMeta("lastscan:alice"), "");
  write(tmp("chunks/old/1"));
  age(tmp("chunks/old"), 25 * 3600);
  CancelToken token;
  std::thread loop([&] {
    srv_.srv().Maintain(token, {.hourly = std::chrono::milliseconds(20),
                                .startupRescan = std::chrono::milliseconds(10)});
  });
  // Waits until both tasks have shown their effect, at most 500 * 10 ms = 5 seconds. The checks
  // after the join tell success from running out of time.
  for (int i = 0;
       i < 500 && (fsys::exists(tmp("chunks/old")) || srv_.st().GetMeta("lastscan:alice").empty());
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  token.Cancel();
  loop.join();
  EXPECT_FALSE(fsys::exists(tmp("chunks/old")));
  EXPECT_NE(srv_.st().GetMeta("lastscan:alice"), "");
}

// The startup walk waits 30 seconds on the token. Cancelling must end that wait without the walk,
// and Maintain joins the waiting thread before it returns, so the join here would otherwise hang
// for as long.
TEST_F(MaintainTest, StoppingBeforeTheStartupDelaySkipsTheWalk) {
  CancelToken token;
  std::thread loop([&] {
    srv_.srv().Maintain(
        token, {.hourly = std::chrono::hours(1), .startupRescan = std::chrono::seconds(30)});
  });
  token.Cancel();
  loop.join();
  EXPECT_EQ(srv_.st().GetMeta("lastscan:alice"), "");
}

}  // namespace
}  // namespace fh::server
