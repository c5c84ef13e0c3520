/*
 * Drives the trash through the server's tree, not through the functions of trash.h, against real
 * folders and a real index. Tests write content to disk, let a lookup give it an index row, then
 * delete, restore or purge it and compare the disk, the rows of the owner and of the trash owner,
 * and the trash record. Failures are forced in the database, by an overflowing sum or a trigger,
 * and ages are set through the store's clock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/testing.h"
#include "tree/tree.h"

namespace fh::server {
namespace {

using testing::TestServer;
using testing::TestServerOptions;

// Each test gets its own server with one account, alice. Both id helpers give 0 when there is no
// row or the lookup fails.
class TrashTest : public ::testing::Test {
 protected:
  explicit TrashTest(TestServerOptions options = {}) : srv_(std::move(options)) {}
  void SetUp() override { srv_.AddUser("alice", "pw-alice"); }

  std::string real(std::string_view path) { return srv_.fs().Real("alice", path); }
  // Writes straight to the disk, not through the server; tests call idOf where they need the
  // file's row.
  void writeFile(std::string_view path, std::string_view content) {
    std::filesystem::create_directories(std::filesystem::path(real(path)).parent_path());
    std::ofstream(real(path), std::ios::binary) << content;
  }
  // Uses lstat, so a dangling link still counts as present.
  bool onDisk(const std::string& real_path) {
    struct stat st {};
    return ::lstat(real_path.c_str(), &st) == 0;
  }
  // Also called for its effect: the lookup gives a file just written its index row.
  int64_t idOf(std::string_view path) {
    Result<store::Node> n = srv_.fs().NodeFor("alice", path);
    return n ? n->ID : 0;
  }
  // Asks the index alone, by exact owner and path, so it can look at the rows of "~trash:alice" as
  // well.
  int64_t rowID(std::string_view owner, std::string_view path) {
    Result<std::optional<store::Node>> n = srv_.st().NodeByPath(owner, path);
    return n && n->has_value() ? (*n)->ID : 0;
  }
  // Trashes `path` and gives its record.
  store::TrashItem trashIt(std::string_view path) {
    Status s = srv_.srv().tree().Delete("alice", path);
    EXPECT_TRUE(s.has_value()) << path << ": " << (s ? "" : s.error().message());
    // The highest id is taken as the record just made, so nothing else may trash alice's items
    // meanwhile. EXPECT does not stop the test: on failure an empty record is returned.
    Result<std::vector<store::TrashItem>> items =
        srv_.st().trashQuery("WHERE owner=? ORDER BY id DESC LIMIT 1", {std::string("alice")});
    EXPECT_TRUE(items.has_value() && !items->empty());
    return items && !items->empty() ? items->front() : store::TrashItem{};
  }
  bool recordExists(int64_t id) {
    Result<std::optional<store::TrashItem>> r = srv_.st().TrashByID(id);
    return r && r->has_value();
  }

  TestServer srv_;
};

// The empty path is the root. Its refusal must leave no trace: no record, and the files root still
// there.
TEST_F(TrashTest, RootIsRefused) {
  Status s = srv_.srv().tree().Delete("alice", "");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "Forbidden");
  EXPECT_EQ(srv_.st().trashQuery("", {})->size(), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(srv_.fs().FilesRoot("alice")));
}

TEST_F(TrashTest, RestoringTwiceToOneNameGivesTwoNamesAndKeepsIds) {
  writeFile("docs/a.txt", "first");
  const int64_t first = idOf("docs/a.txt");
  const store::TrashItem one = trashIt("docs/a.txt");
  writeFile("docs/a.txt", "second");
  const int64_t second = idOf("docs/a.txt");
  const store::TrashItem two = trashIt("docs/a.txt");
  // A third file holds the name again, so both restores must step aside: the first takes "
  // (restored)", the second finds that taken too and gets " (restored 2)".
  writeFile("docs/a.txt", "third, in place");

  Result<std::string> p1 = srv_.srv().tree().Restore(one);
  ASSERT_TRUE(p1.has_value()) << p1.error().message();
  EXPECT_EQ(*p1, "docs/a (restored).txt");
  Result<std::string> p2 = srv_.srv().tree().Restore(two);
  ASSERT_TRUE(p2.has_value()) << p2.error().message();
  EXPECT_EQ(*p2, "docs/a (restored 2).txt");

  EXPECT_EQ(testing::ReadFile(real("docs/a.txt")), "third, in place");
  EXPECT_EQ(testing::ReadFile(real(*p1)), "first");
  EXPECT_EQ(testing::ReadFile(real(*p2)), "second");
  // The ids from before the deletion prove that the rows were moved back, not made anew.
  EXPECT_EQ(rowID("alice", *p1), first);
  EXPECT_EQ(rowID("alice", *p2), second);
  EXPECT_FALSE(recordExists(one.ID));
  EXPECT_FALSE(recordExists(two.ID));
}

TEST_F(TrashTest, RestoreIntoAVanishedFolderLandsAtTheRoot) {
  writeFile("gone/keep.txt", "k");
  const int64_t id = idOf("gone/keep.txt");
  const store::TrashItem item = trashIt("gone/keep.txt");
  // The folder goes without the server being told, while the record still names "gone" as the
  // origin.
  std::filesystem::remove_all(real("gone"));
  Result<std::string> p = srv_.srv().tree().Restore(item);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*p, "keep.txt");
  EXPECT_EQ(rowID("alice", "keep.txt"), id);
}

// A folder's total that cannot be read stops the removal: a trash record
// with a wrong size is not made, and the folder stays where it was.
TEST_F(TrashTest, UnreadableFolderTotalLeavesTheFolderInPlace) {
  writeFile("d/a.txt", "a");
  writeFile("d/b.txt", "b");
  const int64_t a = idOf("d/a.txt");
  // Called for the row alone: the sum overflows only with two sizes of 2^63 - 1, as a single one
  // still fits.
  idOf("d/b.txt");
  // The sum of the sizes overflows: a real error of the database.
  store::ExecOn(srv_.st(), "UPDATE nodes SET size=9223372036854775807 WHERE is_dir=0");
  Status s = srv_.srv().tree().Delete("alice", "d");
  ASSERT_FALSE(s.has_value());
  // The database's own message has to come through, which shows that the removal stopped at the
  // total and not at some other step.
  EXPECT_NE(s.error().message().find("integer overflow"), std::string::npos) << s.error().message();
  EXPECT_TRUE(onDisk(real("d/a.txt")));
  EXPECT_EQ(rowID("alice", "d/a.txt"), a);
  Result<std::vector<store::TrashItem>> items =
      srv_.st().trashQuery("WHERE owner=?", {std::string("alice")});
  ASSERT_TRUE(items.has_value());
  EXPECT_TRUE(items->empty());
}

TEST_F(TrashTest, FailedIndexUpdateLeavesTheItemInTheTrash) {
  writeFile("a.txt", "a");
  const store::TrashItem item = trashIt("a.txt");
  {
    // The inner block ends the lease before the restore below needs the store.
    Result<store::Lease> c = srv_.st().Acquire();
    ASSERT_TRUE(c.has_value());
    // Updates of rows in nodes are refused, so the restore cannot rekey them. The content must
    // then be back at its trash path, or the rows would point at something that is elsewhere.
    ASSERT_TRUE((*c)->Exec("CREATE TRIGGER fail_updates BEFORE UPDATE ON nodes "
                           "BEGIN SELECT RAISE(ABORT, 'index update refused'); END")
                    .has_value());
  }
  EXPECT_FALSE(srv_.srv().tree().Restore(item).has_value());
  EXPECT_TRUE(onDisk(srv_.fs().TrashPath("alice", item.ID)));
  EXPECT_FALSE(onDisk(real("a.txt")));
  EXPECT_TRUE(recordExists(item.ID));
  {
    Result<store::Lease> c = srv_.st().Acquire();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->Exec("DROP TRIGGER fail_updates").has_value());
  }
  Result<std::string> p = srv_.srv().tree().Restore(item);  // the caller may try again
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*p, "a.txt");
}

TEST_F(TrashTest, PurgeThenRestoreFailsCleanly) {
  writeFile("d/x.txt", "x");
  // Gives the child a row of its own, so the purge has more than the folder's row to delete.
  ASSERT_NE(idOf("d/x.txt"), 0);
  const store::TrashItem item = trashIt("d");
  const std::string n = std::to_string(item.ID);
  // Rows below a trashed folder follow it: "d/x.txt" is now "<id>/x.txt" under the trash owner.
  ASSERT_NE(rowID("~trash:alice", n + "/x.txt"), 0);

  ASSERT_TRUE(srv_.srv().tree().Purge(item).has_value());
  EXPECT_FALSE(onDisk(srv_.fs().TrashPath("alice", item.ID)));
  EXPECT_EQ(rowID("~trash:alice", n), 0);
  EXPECT_EQ(rowID("~trash:alice", n + "/x.txt"), 0);
  EXPECT_FALSE(recordExists(item.ID));
  // Nothing hidden is left behind in the trash folder.
  EXPECT_TRUE(std::filesystem::is_empty(
      std::filesystem::path(srv_.fs().TrashPath("alice", 0)).parent_path()));

  // `item` is now a copy of a record that is gone. Restoring from it must fail and put nothing at
  // the old path, on disk or in the index.
  EXPECT_FALSE(srv_.srv().tree().Restore(item).has_value());
  EXPECT_FALSE(onDisk(real("d")));
  EXPECT_EQ(rowID("alice", "d"), 0);
  EXPECT_TRUE(srv_.srv().tree().Purge(item).has_value());  // again: nothing left, no error
}

// Purges of an earlier version moved the content aside inside the trash
// folder before removing it; what such a purge left goes at start.
TEST_F(TrashTest, RepairRemovesWhatAnOldStoppedPurgeLeft) {
  writeFile("d/x.txt", "x");
  const store::TrashItem item = trashIt("d");
  const std::string path = srv_.fs().TrashPath("alice", item.ID);
  // Built like the hidden name in trashPurge: the item's id, then sixteen hex digits.
  const std::string hidden = std::filesystem::path(path).parent_path().string() + "/.purge-" +
                             std::to_string(item.ID) + "-0123456789abcdef";
  std::filesystem::rename(path, hidden);
  // The record still stands while its content has left the trash path, so the repair has to finish
  // the purge: leftover and record both go.
  ASSERT_TRUE(srv_.srv().tree().RepairTrash().has_value());
  EXPECT_FALSE(onDisk(hidden));
  EXPECT_FALSE(recordExists(item.ID));
}

TEST_F(TrashTest, PurgeNeverFollowsLinks) {
  const std::string outside = srv_.Root() + "/outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/precious.txt") << "keep me";
  writeFile("d/x.txt", "x");
  const store::TrashItem item = trashIt("d");
  const std::string inTrash = srv_.fs().TrashPath("alice", item.ID);
  // Added once the folder is in the trash, so the purge meets the link on its way down and must
  // unlink it without entering `outside`.
  std::filesystem::create_directory_symlink(outside, inTrash + "/link");
  ASSERT_TRUE(srv_.srv().tree().Purge(item).has_value());
  EXPECT_FALSE(onDisk(inTrash));
  EXPECT_EQ(testing::ReadFile(outside + "/precious.txt"), "keep me");
}

TEST_F(TrashTest, AgedItemsArePurgedHourly) {
  // The ages below fit a limit of 30 days only: 31 is past it and 29 is within.
  ASSERT_EQ(srv_.cfg().TrashDays, 30);
  const int64_t now = srv_.srv().clock().UnixNow();
  writeFile("old.txt", "o");
  writeFile("new.txt", "n");
  // Only the store's clock is set back, so the deletion time lies in the past while the purge is
  // given the server's present time.
  srv_.st().SetClock([&] { return now - 31 * 86400; });
  const store::TrashItem old = trashIt("old.txt");
  srv_.st().SetClock([&] { return now - 29 * 86400; });
  const store::TrashItem young = trashIt("new.txt");
  // One run is called by hand; no timer is waited for.
  srv_.srv().tree().PurgeExpired(srv_.srv().clock().UnixNow());
  EXPECT_FALSE(recordExists(old.ID));
  EXPECT_FALSE(onDisk(srv_.fs().TrashPath("alice", old.ID)));
  EXPECT_TRUE(recordExists(young.ID));
  EXPECT_TRUE(onDisk(srv_.fs().TrashPath("alice", young.ID)));
}

class TrashKeptTest : public TrashTest {
 protected:
  // The setting goes in through the options because srv_ is already built when this constructor's
  // body runs.
  TrashKeptTest() : TrashTest({.config = [](config::Config& c) { c.TrashDays = 0; }}) {}
};

TEST_F(TrashKeptTest, NothingIsPurgedAutomatically) {
  const int64_t now = srv_.srv().clock().UnixNow();
  writeFile("old.txt", "o");
  // Ten years back, far past the 30 days of the test above, so only the setting of 0 can keep the
  // item.
  srv_.st().SetClock([&] { return now - 3650 * 86400; });
  const store::TrashItem old = trashIt("old.txt");
  srv_.srv().tree().PurgeExpired(srv_.srv().clock().UnixNow());
  EXPECT_TRUE(recordExists(old.ID));
  EXPECT_TRUE(onDisk(srv_.fs().TrashPath("alice", old.ID)));
}

}  // namespace
}  // namespace fh::server
