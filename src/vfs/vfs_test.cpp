/*
 * Runs the file tree over real folders in a temporary directory together with a real index
 * database, and checks that the two stay in step. The base fixture opens the store; a test then
 * calls Open, often with hooks that replace the disk look-up, the clock or the letter-case answer,
 * changes files straight on the disk and asks the tree about them. Rows are read back from the
 * store directly, and a write count taken before and after a call shows whether it touched the
 * index. The concurrency tests park a thread inside a hook, so that the order of events is fixed
 * and not left to timing. Later fixtures add a ready folder tree for walks and share helpers whose
 * changes take effect on a reload.
 */
#include "vfs/vfs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/test_util.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/strings.h"
#include "vfs/casefold.h"

namespace fh::vfs {
namespace {

namespace fs = std::filesystem;
using store::Node;

// Makes the parent folders first, so a test can name a deep path in one call, and truncates, so a
// second write replaces the content. It returns void because ASSERT_TRUE needs that; a failure
// ends this helper and marks the test failed, but the caller goes on.
void WriteFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

// Sets access and modification time to a whole second with no nanoseconds. Tests need this to
// compare Mtime exactly, and to tell apart two writes of the same size that would otherwise fall
// into the same second.
void SetMtime(const std::string& path, int64_t secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Uses lstat, so a link counts as existing even when its target does not. A look-up that fails for
// another reason than a missing name also gives false.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Describes an entry for SyncPath without needing it on the disk, which is how tests create rows
// that have no file behind them. The type bits in Mode agree with IsDir; size and time keep their
// defaults.
FileInfo Info(std::string name, bool isDir) {
  FileInfo fi;
  fi.Name = std::move(name);
  fi.IsDir = isDir;
  fi.Mode = isDir ? S_IFDIR | 0755 : S_IFREG | 0644;
  return fi;
}

// Keeps the order of the rows, so comparing the result with a literal list checks the sorting as
// well as the content.
std::vector<std::string> Paths(const std::vector<Node>& rows) {
  std::vector<std::string> out;
  for (const Node& n : rows) out.push_back(n.Path);
  return out;
}

// A look-up that behaves like a disk that ignores letter case: a name that is
// not there under its own spelling is found under a spelling that folds alike.
int FoldingLstat(const char* path, struct stat* st) {
  // The exact spelling is tried first and wins, as it must when two names that fold alike lie side
  // by side on the case-sensitive disk below.
  if (::lstat(path, st) == 0) return 0;
  // A failure other than a missing name is passed on with its errno, since searching the folder
  // could hide it.
  if (errno != ENOENT) return -1;
  fs::path p(path);
  std::error_code ec;
  // Only the last name is matched by folding; the folders above it must already be spelled right.
  // With a missing parent the error code swallows the failure, the loop has no entries, and the
  // answer is ENOENT.
  for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
    if (FoldEqual(e.path().filename().string(), p.filename().string())) {
      return ::lstat(e.path().c_str(), st);
    }
  }
  // Reading the folder may have changed errno, and callers decide by it.
  errno = ENOENT;
  return -1;
}

// The store is opened here, but the file tree is not: tests first choose hooks, and some move
// data_, before they call Open. A test may call Open several times; the file tree is replaced
// while the store and its rows stay, which is why looping tests use a new account name in each
// round.
class VfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() + "/data";
    ASSERT_TRUE(MkdirAll(data_, 0755).has_value());
    // The database lies beside the data folder and not in it, so a test can demand that the data
    // folder is empty.
    auto st = store::Store::Open(tmp_.path() + "/fernhold.db");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    st_ = std::move(*st);
  }

  // Builds the file tree over data_; case-sensitive unless the hooks say
  // otherwise.
  void Open(TestHooks hooks = {}) {
    // Fills in the value only when the test left it open, so a test that passes true keeps it.
    if (!hooks.CaseInsensitive.has_value()) hooks.CaseInsensitive = false;
    // Hooks usually capture locals of the test by reference. The file tree made here may therefore
    // be used only while those locals are alive.
    auto [v, loaded] = VFS::NewForTest(data_, *st_, std::move(hooks));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    vfs_ = std::move(v);
  }

  // The real path of `rel` in the files folder of `account`, built by hand.
  std::string Files(const std::string& account, const std::string& rel = "") const {
    // Reads data_ at the time of the call, so tests that point data_ at another disk or at a link
    // get paths there. For example Files("alice", "Docs/a.txt") is data_ +
    // "/alice/files/Docs/a.txt", and without the second argument there is no trailing slash.
    return rel.empty() ? data_ + "/" + account + "/files" : data_ + "/" + account + "/files/" + rel;
  }

  // Asks the index alone, without looking at the disk, so it shows what a call left behind. A
  // missing row and a failed query both give nothing, but the failed query also fails the test.
  // The error text is built only when the check fails, so error() is not touched on success.
  std::optional<Node> Row(const std::string& owner, const std::string& path) {
    auto n = st_->NodeByPath(owner, path);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n.has_value() ? *n : std::nullopt;
  }

  // The database's change counter as one connection sees it: it moves when
  // another connection commits a change, and stays for a transaction that
  // changes nothing.
  class Changes {
   public:
    explicit Changes(store::Store& st) : lease_(st.Acquire()) {}
    int64_t Version() {
      EXPECT_TRUE(lease_.has_value());
      // The failure is already recorded by the check above; -1 merely lets the caller continue
      // without reading a result that is not there.
      if (!lease_.has_value()) return -1;
      auto q = (*lease_)->Query("PRAGMA data_version");
      EXPECT_TRUE(q.has_value());
      if (!q.has_value()) return -1;
      auto row = q->Step();
      EXPECT_TRUE(row.has_value() && *row);
      return q->Int(0);
    }

   private:
    // Held for the life of the object, because SQLite's data_version can be compared only between
    // two reads on the same connection. A fresh connection for each read would make the numbers
    // meaningless.
    Result<store::Lease> lease_;
  };

  // Lists every folder on the way down to `path`, so that all of them are
  // indexed.
  void Index(const std::string& account, const std::string& path) {
    // For "Docs/Old" this lists "", then "Docs", then "Docs/Old". Listing a folder indexes its
    // direct entries, so after Index("alice", "") the row "Docs" exists but nothing below it does;
    // several tests rely on that difference.
    std::string cur;
    auto rows = vfs_->ListDir(account, cur);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    if (path.empty()) return;
    for (std::string_view seg : Split(path, '/')) {
      // The first segment is taken without a slash in front, since index paths are relative:
      // "Docs", then "Docs/Old".
      cur = cur.empty() ? std::string(seg) : cur + "/" + std::string(seg);
      rows = vfs_->ListDir(account, cur);
      ASSERT_TRUE(rows.has_value()) << cur << ": " << rows.error().message();
    }
  }

  // Members are destroyed in reverse order: first the file tree, which was built on a reference to
  // the store, then the store, then the temporary directory that holds the database file. Keep
  // this order when adding members.
  store::TempDir tmp_;
  std::string data_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<VFS> vfs_;
};

// ---- path cleaning ----

struct CleanCase {
  std::string in;
  std::optional<std::string> out;  // nothing: ErrBadPath
};

// Empty and "." segments are dropped, while a ".." segment is refused wherever it stands, even in
// "a/../b", which would stay inside. Names that merely begin with dots, such as "..x" or "...",
// are ordinary names and pass unchanged.
TEST(CleanRelTest, CleansOrRefuses) {
  // The two inputs with a zero byte are built with an explicit length. Without the 5, the string
  // made from the literal "a/b\0c" would end at the zero byte and the case would test plain "a/b".
  const CleanCase cases[] = {
      {"/a//b/./c/", "a/b/c"},
      {"", ""},
      {"/", ""},
      {"././/", ""},
      {"a", "a"},
      {".hidden/..x/...", ".hidden/..x/..."},
      {"a/../b", std::nullopt},
      {"a/b/..", std::nullopt},
      {"..", std::nullopt},
      {"/../", std::nullopt},
      {std::string("a/b\0c", 5), std::nullopt},
      {std::string("\0", 1), std::nullopt},
  };
  for (const CleanCase& c : cases) {
    auto got = CleanRel(c.in);
    if (c.out.has_value()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_TRUE(got.error().Is(ErrBadPath)) << c.in;
      // The whole text is compared, so the refused input must not appear in the message.
      EXPECT_EQ(got.error().message(), "bad path");
    }
  }
}

// A path is rewritten only when it has a leading, trailing or doubled slash. That is why "/a/./b"
// becomes "a/b", losing its "." segment on the way, while "a/./b" has no such slash and comes back
// untouched, unlike with CleanRel.
TEST(CleanIdxTest, RepairsOnlyWhatTheIndexRefuses) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a//b/", "a/b"}, {"a/b", "a/b"},    {"", ""},           {"//", ""},
      {"a//b", "a/b"},   {"/a/./b", "a/b"}, {"a/./b", "a/./b"}, {"./a", "./a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanIdx(in), out) << in;
}

// ---- layout ----

TEST_F(VfsTest, RealPathsFollowTheLayout) {
  // The two slashes added to the data directory must not show up in the results; the expected
  // paths are built from data_ without them.
  auto [v, loaded] = VFS::NewForTest(data_ + "//", *st_, TestHooks{.CaseInsensitive = false});
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(v->Real("alice", "Docs/a.txt"), data_ + "/alice/files/Docs/a.txt");
  EXPECT_EQ(v->Real("alice", ""), data_ + "/alice/files");
  EXPECT_EQ(v->FilesRoot("alice"), data_ + "/alice/files");
  EXPECT_EQ(v->TmpDir("alice"), data_ + "/alice/tmp");
  EXPECT_EQ(v->TrashPath("alice", 42), data_ + "/alice/trash/42");
}

// Goes through VFS::New and not the fixture's Open, because Open sets the letter-case answer
// itself and the probe would not decide it.
TEST_F(VfsTest, ProbeOnCaseSensitiveDiskLeavesNoFile) {
  // Test folders live on Linux file systems that keep letter case apart.
  auto [v, loaded] = VFS::New(data_, *st_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(v->CaseInsensitive());
  // Nothing was written to the data folder before, so whatever is found here comes from making the
  // file tree.
  for (const auto& e : fs::directory_iterator(data_)) {
    ADD_FAILURE() << "left behind: " << e.path();
  }

  // A data directory where the probe file cannot be made counts as
  // case-sensitive, and nothing is created for it.
  const std::string missing = tmp_.path() + "/absent";
  auto [w, loadedW] = VFS::New(missing, *st_);
  // Loading still succeeds: the shares come from the store, which does not depend on the data
  // directory.
  EXPECT_TRUE(loadedW.has_value());
  EXPECT_FALSE(w->CaseInsensitive());
  EXPECT_FALSE(Exists(missing));
}

// Runs a command through the shell; true when it exits with 0. What it
// printed goes to `out` when given.
bool Sh(const std::string& cmd, std::string* out = nullptr) {
  // The redirection is appended so that error messages reach the pipe too and can be shown as the
  // reason for a skip. The text goes to the shell as it is, so callers pass paths without blanks
  // or special characters.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return false;
  std::string text;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  // Called after the output was read to its end, so the command is not cut off while it is still
  // printing.
  const int status = ::pclose(p);
  if (out != nullptr) *out = text;
  // The wait status is 0 only for a normal exit with code 0; an end by signal or a failed pclose
  // gives something else and counts as failure.
  return status == 0;
}

// Checks the probe against a real file system that ignores letter case, made in an image file and
// mounted. Where root rights, a mkfs tool or loop mounts are lacking the test is skipped, as that
// says nothing about the code under test.
TEST_F(VfsTest, ProbeDetectsDiskThatIgnoresLetterCase) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a disk image needs root";
  std::string mkfs;
  if (Sh("command -v mkfs.vfat")) {
    mkfs = "mkfs.vfat";
  } else if (Sh("command -v mkfs.exfat")) {
    mkfs = "mkfs.exfat";
  } else {
    GTEST_SKIP() << "neither mkfs.vfat (dosfstools) nor mkfs.exfat is installed";
  }
  const std::string image = tmp_.path() + "/disk.img";
  const std::string mnt = tmp_.path() + "/mnt";
  ASSERT_TRUE(MkdirAll(mnt, 0755).has_value());
  ASSERT_TRUE(Sh("truncate -s 16M " + image));
  ASSERT_TRUE(Sh(mkfs + " " + image)) << mkfs << " failed";
  // A refused mount skips the test, while the steps before it are asserted: making an image is
  // expected to work once the tool is there, mounting one depends on the machine.
  if (std::string why; !Sh("mount -o loop " + image + " " + mnt, &why)) {
    GTEST_SKIP() << "mount -o loop of a " << mkfs << " image was refused here: " << why;
  }
  // Unmounts on every way out of the test, including a failed ASSERT, which returns early. As a
  // local it runs before the fixture's temporary directory is destroyed, so the disk is no longer
  // mounted when that folder goes; the file tree made below is destroyed before it.
  struct Unmount {
    std::string dir;
    ~Unmount() { Sh("umount " + dir); }
  } unmount{mnt};

  // From here on Files() gives paths on the mounted disk, while the database stays on the normal
  // one.
  data_ = mnt + "/data";
  ASSERT_TRUE(MkdirAll(data_, 0755).has_value());
  auto [v, loaded] = VFS::New(data_, *st_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(v->CaseInsensitive());
  for (const auto& e : fs::directory_iterator(data_)) {
    ADD_FAILURE() << "left behind: " << e.path();
  }

  ASSERT_TRUE(v->EnsureUser("alice").has_value());
  WriteFile(Files("alice", "Docs/a.txt"), "a");
  ASSERT_TRUE(v->ListDir("alice", "").has_value());  // indexes "Docs" only
  // Written after the root was listed, so neither "new.TXT" nor anything of "Photos" has a row.
  // The spellings expected below must therefore come from the disk, except for "Docs", which the
  // index knows.
  WriteFile(Files("alice", "Docs/new.TXT"), "n");
  WriteFile(Files("alice", "Photos/2024/Apfel.jpg"), "p");
  EXPECT_EQ(v->Canon("alice", "docs/New.txt"), "Docs/new.TXT");
  // "Fresh.txt" is neither indexed nor on the disk, so only its folder is corrected and the name
  // stays as given.
  EXPECT_EQ(v->Canon("alice", "docs/Fresh.txt"), "Docs/Fresh.txt");
  EXPECT_EQ(v->Canon("alice", "photos/2024/aPFEL.JPG"), "Photos/2024/Apfel.jpg");
  EXPECT_EQ(v->CanonParent("alice", "photos/2024/New Name"), "Photos/2024/New Name");
  auto rows = v->ListDir("alice", "PHOTOS");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(Paths(*rows), std::vector<std::string>{"Photos/2024"});
  // Listing under another spelling must not leave a second row for the same folder.
  EXPECT_FALSE(Row("alice", "PHOTOS").has_value());
}

// ---- accounts ----

TEST_F(VfsTest, EnsureUserCreatesTheAccountFolders) {
  Open();
  // The mask can be read only by setting it, so it is set to 0 and put back at once. It is needed
  // because mkdir takes its bits away from the requested mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(vfs_->EnsureUser("alice").has_value());
  for (const char* sub : {"/alice/files", "/alice/tmp", "/alice/trash"}) {
    struct stat st {};
    ASSERT_EQ(::stat((data_ + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    // With a mask of 022 the expected mode is 0755, with 077 it is 0700, so the test holds under
    // different masks.
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask) << sub;
  }
  // A second call finds the folders in place and must succeed as well.
  EXPECT_TRUE(vfs_->EnsureUser("alice").has_value());
}

// Rows without the folder they describe are taken as a sign of a missing disk and not of deleted
// files. The calls must refuse and leave both sides alone.
TEST_F(VfsTest, EnsureUserRefusesWhenTheDiskLooksUnmounted) {
  Open();
  WriteFile(Files("bob", "a.txt"), "a");
  Index("bob", "");
  // Removes the account's folder behind the index's back; the row for "a.txt" stays and is what
  // makes the account look unmounted.
  fs::remove_all(data_ + "/bob");
  const int64_t writes = st_->WriteCount();

  auto ensured = vfs_->EnsureUser("bob");
  ASSERT_FALSE(ensured.has_value());
  EXPECT_TRUE(ensured.error().Is(ErrStorageUnavailable));
  EXPECT_EQ(ensured.error().message(), "storage unavailable: the data disk looks unmounted");
  auto root = vfs_->NodeFor("bob", "");
  ASSERT_FALSE(root.has_value());
  EXPECT_TRUE(root.error().Is(ErrStorageUnavailable));
  auto listed = vfs_->ListDir("bob", "");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().Is(ErrStorageUnavailable));
  // Creating the folder here would do lasting harm: the next listing would find it empty and drop
  // the rows of all files that are merely out of reach.
  EXPECT_FALSE(Exists(data_ + "/bob"));
  EXPECT_EQ(st_->WriteCount(), writes);
  EXPECT_TRUE(Row("bob", "a.txt").has_value());

  // Only the root row is not counted: such an account gets its folders back.
  ASSERT_TRUE(vfs_->NodeFor("carol", "").has_value());
  fs::remove_all(data_ + "/carol");
  EXPECT_TRUE(vfs_->EnsureUser("carol").has_value());
  EXPECT_TRUE(Exists(data_ + "/carol/files"));
}

// Every look-up of an account whose files folder is gone while its rows
// remain says "unavailable", never "does not exist", and writes nothing; a
// name that is merely missing below a files folder that is there stays
// "does not exist".
TEST_F(VfsTest, LookupsRefuseWhenTheFilesFolderIsGone) {
  Open();
  WriteFile(Files("bob", "a.txt"), "a");
  WriteFile(Files("bob", "Sub/f.txt"), "f");
  Index("bob", "Sub");
  // Two ways to lose the folder: the whole account folder is away, or the account folder is there
  // and just its files folder is missing. Renaming keeps the content, so it can be put back after
  // each round.
  struct Gone {
    const char* from;
    const char* to;
  } gones[] = {{"/bob", "/bob.away"}, {"/bob/files", "/bob/files.away"}};
  for (const Gone& g : gones) {
    SCOPED_TRACE(g.from);
    ASSERT_EQ(::rename((data_ + g.from).c_str(), (data_ + g.to).c_str()), 0);
    const int64_t writes = st_->WriteCount();
    // The list mixes indexed paths with ones that never existed. With the folder gone the two
    // cannot be told apart, so "missing.txt" must be reported as unavailable as well.
    for (const char* path : {"", "a.txt", "Sub", "Sub/f.txt", "missing.txt", "Sub/missing"}) {
      auto node = vfs_->NodeFor("bob", path);
      ASSERT_FALSE(node.has_value()) << path;
      EXPECT_TRUE(node.error().Is(ErrStorageUnavailable)) << path << ": " << node.error().message();
    }
    for (const char* path : {"", "Sub"}) {
      auto listed = vfs_->ListDir("bob", path);
      ASSERT_FALSE(listed.has_value()) << path;
      EXPECT_TRUE(listed.error().Is(ErrStorageUnavailable)) << path;
    }
    EXPECT_TRUE(vfs_->CheckMounted("bob").error().Is(ErrStorageUnavailable));
    EXPECT_TRUE(vfs_->EnsureUser("bob").error().Is(ErrStorageUnavailable));
    vfs_->Rescan(CancelToken(), false);
    // Covers all calls since the rename, so a single row dropped or rewritten by one of them would
    // show.
    EXPECT_EQ(st_->WriteCount(), writes);
    EXPECT_FALSE(Exists(Files("bob")));
    EXPECT_TRUE(Row("bob", "Sub/f.txt").has_value());
    // Puts the tree back before the next round, and for the checks after the loop, which need the
    // mounted state.
    ASSERT_EQ(::rename((data_ + g.to).c_str(), (data_ + g.from).c_str()), 0);
  }
  EXPECT_TRUE(vfs_->CheckMounted("bob").has_value());
  for (const char* path : {"missing.txt", "Sub/missing"}) {
    auto node = vfs_->NodeFor("bob", path);
    ASSERT_FALSE(node.has_value()) << path;
    EXPECT_TRUE(node.error().Is(ErrorKind::kNotExist)) << path;
  }
  EXPECT_EQ(vfs_->NodeFor("bob", "Sub/f.txt")->Size, 1);

  // Without rows other than the root, a missing files folder is made again.
  ASSERT_TRUE(vfs_->NodeFor("carol", "").has_value());
  // Only the files folder goes; the account folder stays.
  fs::remove_all(Files("carol"));
  EXPECT_TRUE(vfs_->CheckMounted("carol").has_value());
  // Looking up a name below the missing folder gives a plain "does not exist", because no rows
  // speak for lost files. Asking for the root right after is what makes the folder again.
  auto missing = vfs_->NodeFor("carol", "x.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
  EXPECT_TRUE(vfs_->NodeFor("carol", "").has_value());
  EXPECT_TRUE(Exists(Files("carol")));
}

// Without an answer from the index nobody can tell a new account from one whose disk is missing.
// The call has to fail and must not create the folder, which would make a missing disk look like
// an empty account.
TEST_F(VfsTest, EnsureUserCreatesNothingWhenTheIndexCannotBeAsked) {
  Open();
  st_->Close();  // every query fails from here on
  auto ensured = vfs_->EnsureUser("dora");
  ASSERT_FALSE(ensured.has_value());
  EXPECT_FALSE(Exists(data_ + "/dora"));
}

// ---- structural changes ----

TEST_F(VfsTest, StructuralReturnsTheActionsResultAndReleasesTheLock) {
  Open();
  int runs = 0;
  Status failed = vfs_->Structural([&]() -> Status {
    ++runs;
    return Fail(Error::Msg("action failed"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "action failed");
  // Both would wait forever if the failed action had kept the lock.
  EXPECT_TRUE(vfs_->ListDir("alice", "").has_value());
  // Succeeds after the failed action, so one failure does not block later changes. The count of 2
  // below shows that each action ran once and that the failed one was not tried again.
  EXPECT_TRUE(vfs_->Structural([&] {
                    ++runs;
                    return Ok();
                  })
                  .has_value());
  EXPECT_EQ(runs, 2);
}

// Starts a listing from inside a structural change and checks that it waits until disk and index
// agree again. The hook on the tree lock tells the test that the listing is waiting, so no sleep
// is needed.
TEST_F(VfsTest, ListingWaitsForStructuralChange) {
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;  // the listing found the tree lock taken
  Open(TestHooks{.TreeLockWait = [&] {
    std::lock_guard lock(mu);
    waiting = true;
    cv.notify_all();
  }});
  WriteFile(Files("alice", "a.txt"), "a");
  Index("alice", "");
  // Remembered to show at the end that the row was moved and not dropped and made anew.
  const int64_t id = Row("alice", "a.txt").value().ID;

  bool listed = false;
  // Starts as true, so the final check also fails if the action never got as far as setting it.
  bool listedDuringMove = true;
  Result<std::vector<Node>> rows = Fail(Error::Msg("not listed"));
  std::thread lister;
  Status moved = vfs_->Structural([&]() -> Status {
    // Half way through a rename: the disk has the new name, the index the old.
    fs::rename(Files("alice", "a.txt"), Files("alice", "b.txt"));
    // Started inside the action, so the tree lock is surely held when the listing asks for it.
    lister = std::thread([&] {
      auto r = vfs_->ListDir("alice", "");
      std::lock_guard lock(mu);
      rows = std::move(r);
      listed = true;
      cv.notify_all();
    });
    {
      // Either the listing waits for this change, or it got through.
      std::unique_lock lock(mu);
      // Waits for either outcome. Waiting for the lock hook alone would hang the test, and not
      // fail it, if listings stopped taking the lock.
      cv.wait(lock, [&] { return waiting || listed; });
      listedDuringMove = listed;
    }
    // Brings the index in line with the rename. A listing let in before this step would have seen
    // "b.txt" as new and "a.txt" as gone, and the file would have got another id.
    return st_->MovePath("alice", "a.txt", "b.txt");
  });
  // Joined after Structural has returned. Joining inside the action would deadlock, since the
  // listing waits for the lock that the action holds.
  lister.join();
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_FALSE(listedDuringMove) << "a listing ran inside a structural change";
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(Paths(*rows), std::vector<std::string>{"b.txt"});
  EXPECT_EQ((*rows)[0].ID, id) << "the renamed file lost its id";
}

// Reading the disk and writing the index is one step that no structural
// change can split, both in NodeFor and in a listing: a file removed with its
// row in between would otherwise come back, with a new id, or be missed.
TEST_F(VfsTest, StructuralChangeWaitsForReadersBetweenDiskAndIndex) {
  // Each round uses its own account, because both rounds share one store and the first must not
  // leave rows for the second.
  for (const std::string reader : {"NodeFor", "ListDir"}) {
    SCOPED_TRACE(reader);
    const std::string account = "user-" + reader;
    const std::string target = data_ + "/" + account + "/files/gone.txt";
    std::mutex mu;
    std::condition_variable cv;
    // Set from the test and read in the hook without the mutex, hence atomic. It stays false
    // during the setup, so look-ups made there are not held up.
    std::atomic<bool> armed{false};
    bool paused = false, resume = false, removed = false, writerWaits = false;
    // Holds the first look-up of the file, after it has read the disk, until
    // the test lets it go on. NodeFor makes it in its own read, a listing of
    // the root in reading the folder's entries.
    TestHooks hooks;
    hooks.Lstat = [&](const char* p, struct stat* s) {
      // The real look-up comes first, so the reader goes on with the answer "the file is there"
      // although the file may be removed while it waits.
      int r = ::lstat(p, s);
      // Taking the mutex and waiting may change errno, so the look-up's value is saved here and
      // put back before returning.
      int err = errno;
      if (armed && target == p) {
        // Disarmed at once, so a later look-up of the same path passes straight through.
        armed = false;
        std::unique_lock lock(mu);
        paused = true;
        cv.notify_all();
        // Waiting releases the mutex, which the writer's lock hook and the test thread need in
        // order to report and to resume.
        cv.wait(lock, [&] { return resume; });
      }
      errno = err;
      return r;
    };
    // Only the structural change below can find the tree lock taken.
    hooks.TreeLockWait = [&] {
      std::lock_guard lock(mu);
      writerWaits = true;
      cv.notify_all();
    };
    Open(std::move(hooks));
    // Creates the account's folders and root row before the file is written. The file therefore
    // has no row yet, and the reader under test is the one that would add it.
    ASSERT_TRUE(vfs_->NodeFor(account, "").has_value());
    WriteFile(target, "x");

    armed = true;
    Status read = Fail(Error::Msg("not run"));
    std::thread readerThread([&] {
      if (reader == "NodeFor") {
        auto n = vfs_->NodeFor(account, "gone.txt");
        read = n.has_value() ? Ok() : Status(Fail(n.error()));
      } else {
        auto rows = vfs_->ListDir(account, "");
        read = rows.has_value() ? Ok() : Status(Fail(rows.error()));
      }
    });
    {
      std::unique_lock lock(mu);
      // From here the reader has seen the file on the disk but has not yet written its row.
      cv.wait(lock, [&] { return paused; });
    }
    Status change;
    std::thread writer([&] {
      // Removes the file and its row as one change. Were this to run while the reader is paused,
      // the reader would then add a row for a file that no longer exists.
      change = vfs_->Structural([&]() -> Status {
        ::unlink(target.c_str());
        FH_RETURN_IF_ERROR(st_->DeletePath(account, "gone.txt"));
        std::lock_guard lock(mu);
        removed = true;
        cv.notify_all();
        return Ok();
      });
    });
    bool removedWhilePaused;
    {
      // Either the change waits for the paused reader, or it got through.
      std::unique_lock lock(mu);
      // Either outcome ends the wait, so a lock that no longer holds the writer back gives a
      // failed check and not a hang.
      cv.wait(lock, [&] { return writerWaits || removed; });
      removedWhilePaused = removed;
      // Set after the outcome was noted and in both cases, since the reader would otherwise never
      // finish and the joins below would block.
      resume = true;
      cv.notify_all();
    }
    readerThread.join();
    writer.join();

    EXPECT_FALSE(removedWhilePaused) << "a structural change ran between reading and indexing";
    ASSERT_TRUE(change.has_value()) << change.error().message();
    EXPECT_TRUE(read.has_value()) << read.error().message();
    EXPECT_FALSE(Exists(target));
    // In the right order the reader first adds the row and the change then deletes it, so neither
    // file nor row is left.
    EXPECT_FALSE(Row(account, "gone.txt").has_value()) << "row re-created for a removed file";
  }
}

// ---- NodeFor ----

TEST_F(VfsTest, NodeForOfNewAccountRootCreatesFoldersAndRow) {
  // The account has no folders at first; asking for its root is enough to create them, without a
  // call to EnsureUser.
  Open();
  auto root = vfs_->NodeFor("alice", "");
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_TRUE(root->IsDir);
  EXPECT_EQ(root->Path, "");
  EXPECT_TRUE(Exists(data_ + "/alice/tmp"));
  EXPECT_TRUE(Exists(data_ + "/alice/trash"));
  auto row = Row("alice", "");
  ASSERT_TRUE(row.has_value());
  // The id handed out is the stored one, so a caller may keep it.
  EXPECT_EQ(row->ID, root->ID);
}

TEST_F(VfsTest, NodeForOfMissingPathDoesNotExistAndWritesNothing) {
  Open();
  WriteFile(Files("alice", "file.txt"), "f");
  ASSERT_TRUE(vfs_->NodeFor("alice", "").has_value());
  const int64_t writes = st_->WriteCount();
  // The last path goes through a plain file, for which the system reports "not a directory". It
  // must come out as "does not exist", like the names that are simply missing.
  for (const char* p : {"nope.txt", "nope/deeper.txt", "file.txt/below"}) {
    auto n = vfs_->NodeFor("alice", p);
    ASSERT_FALSE(n.has_value()) << p;
    EXPECT_TRUE(n.error().Is(ErrorKind::kNotExist)) << p << ": " << n.error().message();
    EXPECT_FALSE(Row("alice", p).has_value()) << p;
  }
  EXPECT_EQ(st_->WriteCount(), writes);
}

TEST_F(VfsTest, NodeForFollowsChangesOnDisk) {
  Open();
  const std::string file = Files("alice", "Docs/a.txt");
  WriteFile(file, "one");
  SetMtime(file, 1700000000);
  // Neither the root nor "Docs" was listed before, so a look-up must be able to index a deep path
  // by itself.
  auto first = vfs_->NodeFor("alice", "Docs/a.txt");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_FALSE(first->IsDir);
  EXPECT_EQ(first->Size, 3);
  EXPECT_EQ(first->Mtime, 1700000000);
  EXPECT_EQ(first->Dir, "Docs");

  const int64_t writes = st_->WriteCount();
  auto again = vfs_->NodeFor("alice", "Docs/a.txt");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(st_->WriteCount(), writes) << "unchanged file written again";
  EXPECT_EQ(again->ETag, first->ETag);

  // Same size, another second: a change, the id stays.
  WriteFile(file, "two");
  // "one" and "two" are both 3 bytes long, so the time is the one visible difference, and it is
  // set by hand because both writes can happen within a second.
  SetMtime(file, 1700000100);
  auto changed = vfs_->NodeFor("alice", "Docs/a.txt");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->ID, first->ID);
  EXPECT_NE(changed->ETag, first->ETag);
  EXPECT_EQ(changed->Mtime, 1700000100);

  // A file replaced by a folder keeps its id and becomes a folder.
  fs::remove(file);
  ASSERT_TRUE(MkdirAll(file, 0755).has_value());
  auto folder = vfs_->NodeFor("alice", "Docs/a.txt");
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->IsDir);
  EXPECT_EQ(folder->ID, first->ID);
}

// A folder's row changes with what is written below it while the folder
// itself looks the same on the disk to a status call: a row read before that
// must never be handed out again. Repeated reads of unchanged rows cost no
// database read.
TEST_F(VfsTest, NodeForGivesRowsCommittedSinceItsLastRead) {
  Open();
  WriteFile(Files("alice", "Docs/a.txt"), "one");
  ASSERT_TRUE(vfs_->NodeFor("alice", "Docs/a.txt").has_value());
  auto before = vfs_->NodeFor("alice", "Docs");
  ASSERT_TRUE(before.has_value()) << before.error().message();
  auto again = vfs_->NodeFor("alice", "Docs");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ETag, before->ETag);

  const std::string added = Files("alice", "Docs/b.txt");
  WriteFile(added, "two!");
  FileInfo fi;
  fi.Size = 4;
  fi.Mtime = 1700000000;
  // Goes to the store directly, so the file tree is not told about the change. The new row gives
  // the folder "Docs" another tag, and NodeFor must notice that the tag it read earlier is
  // outdated.
  ASSERT_TRUE(st_->SyncPath("alice", "Docs/b.txt", fi).has_value());
  auto after = vfs_->NodeFor("alice", "Docs");
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->ETag, before->ETag);

  // Reads alone leave the count, so the next read is served from memory.
  const int64_t commits = st_->CommitCount();
  ASSERT_TRUE(vfs_->NodeFor("alice", "Docs").has_value());
  ASSERT_TRUE(vfs_->NodeFor("alice", "Docs/a.txt").has_value());
  EXPECT_EQ(st_->CommitCount(), commits);
}

// The sub-folder rows of a listing that changed nothing are kept for NodeFor,
// which then reads no index for them, until this process commits a change.
// Another process's change (here a second store on the same file) is not
// counted, so it shows which answers came from memory.
TEST_F(VfsTest, ListingKeepsItsFolderRowsForNodeForUntilACommit) {
  Open();
  WriteFile(Files("alice", "Docs/a.txt"), "a");
  WriteFile(Files("alice", "Music/b.txt"), "b");
  ASSERT_TRUE(vfs_->ListDir("alice", "").has_value());  // indexes: a write
  // A second store on the same file commits without moving the first one's commit count. A tag
  // changed through it stays unseen as long as the first store answers from memory, which makes
  // the memory visible to the test.
  auto other = store::Store::Open(tmp_.path() + "/fernhold.db");
  ASSERT_TRUE(other.has_value()) << other.error().message();
  // Overwrites just the tag, so a look-up reveals by the tag it returns whether it read the
  // database.
  auto retag = [&](const char* path, const char* tag) {
    auto c = (*other)->Acquire();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->Exec("UPDATE nodes SET etag=? WHERE owner='alice' AND path=?", tag, path)
                    .has_value());
  };
  auto tagOf = [&](const char* path) {
    auto n = vfs_->NodeFor("alice", path);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n.has_value() ? n->ETag : std::string();
  };

  // The first listing wrote: what it read is not kept.
  retag("Docs", "outside1");
  // The new tag is seen, so this answer came from the database and not from the listing that did
  // the indexing.
  EXPECT_EQ(tagOf("Docs"), "outside1");

  // An unchanged listing keeps the rows it gives.
  auto listed = vfs_->ListDir("alice", "");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(Paths(*listed), (std::vector<std::string>{"Docs", "Music"}));
  retag("Docs", "outside2");
  retag("Music", "outside2");
  // The database says "outside2" by now; getting the tag of the listing proves that the row came
  // from memory.
  EXPECT_EQ(tagOf("Docs"), listed->at(0).ETag);
  EXPECT_EQ(tagOf("Music"), listed->at(1).ETag);

  // A change committed here makes both be read again.
  FileInfo fi;
  fi.Size = 1;
  fi.Mtime = 1700000000;
  // The change belongs to another account, yet it makes alice's kept rows outdated too: what
  // counts is that something was committed, not where.
  ASSERT_TRUE(st_->SyncPath("bob", "x.txt", fi).has_value());
  EXPECT_EQ(tagOf("Docs"), "outside2");
  EXPECT_EQ(tagOf("Music"), "outside2");
}

// A symbolic link below an account's files folder is invisible to access by
// path, wherever it sits on the way and whatever it points to, for a look-up
// and for a listing.
TEST_F(VfsTest, NodeForDoesNotReachThroughLinks) {
  Open();
  const std::string outside = tmp_.path() + "/outside";
  WriteFile(outside + "/secret.txt", "secret");
  WriteFile(outside + "/deep/hidden.txt", "hidden");
  WriteFile(Files("alice", "real/inner.txt"), "inner");
  ASSERT_TRUE(vfs_->NodeFor("alice", "").has_value());
  // Covers links out of the tree to a file and to a folder, links to places inside the account's
  // own tree, one without a target and one with a relative target. Being harmless in its target
  // does not make a link visible.
  const std::pair<std::string, std::string> links[] = {
      {"link.txt", outside + "/secret.txt"},      {"linkdir", outside},
      {"real/up", Files("alice", "real")},        {"dangling", outside + "/none"},
      {"self", Files("alice", "real/inner.txt")}, {"rel", "real"},
  };
  for (const auto& [name, to] : links) fs::create_symlink(to, Files("alice", name));
  // A pipe is no link, but neither is it a file or folder, so it is treated in the same way.
  ASSERT_EQ(::mkfifo(Files("alice", "pipe").c_str(), 0644), 0);
  const int64_t writes = st_->WriteCount();

  // Some of these paths end in a link and others pass through one, as "real/up/inner.txt" does.
  // The second kind needs a check of the folders on the way, since a look-up of the last name
  // alone would follow the link above it.
  for (const char* p : {"link.txt", "linkdir", "linkdir/secret.txt", "linkdir/deep", "real/up",
                        "real/up/inner.txt", "rel", "rel/inner.txt", "dangling", "self", "pipe"}) {
    auto n = vfs_->NodeFor("alice", p);
    ASSERT_FALSE(n.has_value()) << p << " was reached";
    EXPECT_TRUE(n.error().Is(ErrorKind::kNotExist)) << p << ": " << n.error().message();
    // The errno must be that of a missing name, so the answer does not reveal that something lies
    // there.
    EXPECT_EQ(n.error().errno_value(), ENOENT) << p;
  }
  for (const char* p : {"linkdir", "linkdir/deep", "real/up", "rel"}) {
    auto rows = vfs_->ListDir("alice", p);
    ASSERT_FALSE(rows.has_value()) << p << " was listed";
    EXPECT_TRUE(rows.error().Is(ErrorKind::kNotExist)) << p << ": " << rows.error().message();
  }
  EXPECT_EQ(st_->WriteCount(), writes);
  EXPECT_TRUE(vfs_->NodeFor("alice", "real/inner.txt").has_value());
  auto real = vfs_->ListDir("alice", "real");
  ASSERT_TRUE(real.has_value()) << real.error().message();
  // The folder holds the link "up" as well, which the listing leaves out.
  EXPECT_EQ(Paths(*real), std::vector<std::string>{"real/inner.txt"});
}

// The data directory, an account's folder and its files folder may be links
// that an administrator placed.
TEST_F(VfsTest, LinksAboveTheFilesFolderAreFollowed) {
  const std::string disk = tmp_.path() + "/disk";
  WriteFile(disk + "/alice/files/a.txt", "a");
  WriteFile(disk + "/elsewhere/bob/files/b.txt", "b");
  WriteFile(disk + "/carol-files/c.txt", "c");
  const std::string linked = tmp_.path() + "/linked-data";
  fs::create_symlink(disk, linked);
  fs::create_symlink(disk + "/elsewhere/bob", disk + "/bob");
  ASSERT_TRUE(MkdirAll(disk + "/carol", 0755).has_value());
  fs::create_symlink(disk + "/carol-files", disk + "/carol/files");
  // Changed before Open, so the data directory itself is reached through a link in all three
  // cases. On top of that bob's account folder is a link, and carol's folder is real with a link
  // as its files folder.
  data_ = linked;
  Open();

  const std::pair<std::string, std::string> cases[] = {
      {"alice", "a.txt"}, {"bob", "b.txt"}, {"carol", "c.txt"}};
  for (const auto& [account, name] : cases) {
    auto root = vfs_->ListDir(account, "");
    ASSERT_TRUE(root.has_value()) << account << ": " << root.error().message();
    EXPECT_EQ(Paths(*root), std::vector<std::string>{name}) << account;
    auto n = vfs_->NodeFor(account, name);
    ASSERT_TRUE(n.has_value()) << account << ": " << n.error().message();
    EXPECT_EQ(n->Size, 1) << account;
  }
}

TEST_F(VfsTest, PathsThatLeaveTheFilesFolderAreRefused) {
  Open();
  // The file really exists, so a path that slipped through would find it: from alice's files
  // folder, "../../bob/files/secret.txt" leads to bob's.
  WriteFile(Files("bob", "secret.txt"), "s");
  WriteFile(Files("alice", "a.txt"), "a");
  ASSERT_TRUE(vfs_->NodeFor("alice", "").has_value());
  // "x/../a.txt" would end inside the folder and is refused all the same; the rule is about the
  // segment and not about where the path ends. The length 3 keeps the zero byte in the last input.
  const std::vector<std::string> paths = {"../../bob/files/secret.txt", "x/../a.txt",
                                          std::string("a\0b", 3)};
  for (const std::string& p : paths) {
    auto n = vfs_->NodeFor("alice", p);
    ASSERT_FALSE(n.has_value()) << p;
    EXPECT_TRUE(n.error().Is(ErrBadPath)) << p << ": " << n.error().message();
  }
  auto l = vfs_->ListDir("alice", "../../bob/files");
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().Is(ErrBadPath)) << l.error().message();
  EXPECT_FALSE(Row("alice", "../../bob/files/secret.txt").has_value());
}

// ---- ListDir ----

TEST_F(VfsTest, FileCopiedOntoDiskShowsUpAndRetagsAncestors) {
  Open();
  WriteFile(Files("alice", "A/B/old.txt"), "old");
  Index("alice", "A/B");
  const Node old = Row("alice", "A/B/old.txt").value();
  std::vector<std::string> tags;
  // The tags of the root, "A" and "A/B" are taken before the new file appears. A change deep in
  // the tree has to alter all three, not just the folder that holds the file.
  for (const char* p : {"", "A", "A/B"}) tags.push_back(Row("alice", p).value().ETag);

  Changes changes(*st_);
  const int64_t version = changes.Version();
  WriteFile(Files("alice", "A/B/new.txt"), "new!");
  auto rows = vfs_->ListDir("alice", "A/B");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(Paths(*rows), (std::vector<std::string>{"A/B/new.txt", "A/B/old.txt"}));
  const Node& added = (*rows)[0];
  EXPECT_GT(added.ID, old.ID);
  EXPECT_EQ(added.Size, 4);
  EXPECT_EQ(added.Dir, "A/B");
  EXPECT_EQ(added.ETag.size(), 16u);
  // The file next to the new one did not change and must keep its tag.
  EXPECT_EQ((*rows)[1].ETag, old.ETag);
  int i = 0;
  for (const char* p : {"", "A", "A/B"}) EXPECT_NE(Row("alice", p).value().ETag, tags[i++]) << p;

  const int64_t changedVersion = changes.Version();
  // Shows that the counter does react to a write, without which the unchanged value checked below
  // would prove nothing.
  EXPECT_NE(changedVersion, version);
  auto again = vfs_->ListDir("alice", "A/B");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(changes.Version(), changedVersion) << "an unchanged listing changed the index";
}

TEST_F(VfsTest, FileRemovedFromDiskLeavesTheIndexWithItsFavoriteAndAlbumEntry) {
  Open();
  WriteFile(Files("alice", "Docs/keep.txt"), "k");
  WriteFile(Files("alice", "Docs/gone.txt"), "g");
  WriteFile(Files("alice", "Docs/Old/deep.txt"), "d");
  Index("alice", "Docs/Old");
  // The id is read now because the row that holds it is about to vanish, while the favorite and
  // the album entry are checked by id.
  const int64_t gone = Row("alice", "Docs/gone.txt").value().ID;
  ASSERT_TRUE(st_->SetFavorite("alice", gone, true).has_value());
  auto album = st_->CreateAlbum("alice", "Holiday");
  ASSERT_TRUE(album.has_value()) << album.error().message();
  ASSERT_TRUE(st_->AlbumAdd(album->ID, gone).has_value());

  fs::remove(Files("alice", "Docs/gone.txt"));
  // Removes a folder with an indexed file in it. Listing "Docs" has to drop the rows below
  // "Docs/Old" too, although that folder itself is not listed again.
  fs::remove_all(Files("alice", "Docs/Old"));
  auto rows = vfs_->ListDir("alice", "Docs");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(Paths(*rows), std::vector<std::string>{"Docs/keep.txt"});
  EXPECT_FALSE(Row("alice", "Docs/gone.txt").has_value());
  EXPECT_FALSE(Row("alice", "Docs/Old/deep.txt").has_value());
  EXPECT_FALSE(st_->FavoriteSet("alice").value().contains(gone));
  auto items = st_->AlbumItems(album->ID);
  ASSERT_TRUE(items.has_value());
  EXPECT_TRUE(items->empty());
}

TEST_F(VfsTest, ListingShowsOnlyFilesAndFolders) {
  Open();
  const std::string outside = tmp_.path() + "/outside";
  WriteFile(outside + "/secret.txt", "s");
  WriteFile(Files("alice", "file.txt"), "f");
  ASSERT_TRUE(MkdirAll(Files("alice", "folder"), 0755).has_value());
  fs::create_symlink(outside + "/secret.txt", Files("alice", "to-file"));
  fs::create_symlink(outside, Files("alice", "to-folder"));
  fs::create_symlink(Files("alice", "file.txt"), Files("alice", "to-own-file"));
  fs::create_symlink(outside + "/none", Files("alice", "dangling"));
  ASSERT_EQ(::mkfifo(Files("alice", "pipe").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = Files("alice", "sock");
  // The path field of a socket address is short, and a long temporary directory could overflow it.
  // The strict comparison also leaves room for the ending zero byte, which the zeroed structure
  // supplies.
  ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  // Binding creates the socket's entry in the folder, and closing the descriptor does not remove
  // it, so the listing finds it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(sock);

  auto rows = vfs_->ListDir("alice", "");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(Paths(*rows), (std::vector<std::string>{"file.txt", "folder"}));
  for (const char* p : {"to-file", "to-folder", "to-own-file", "dangling", "pipe", "sock"}) {
    EXPECT_FALSE(Row("alice", p).has_value()) << p;
  }

  // A file that becomes a link leaves the index with the next listing.
  fs::remove(Files("alice", "file.txt"));
  fs::create_symlink(outside + "/secret.txt", Files("alice", "file.txt"));
  rows = vfs_->ListDir("alice", "");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(Paths(*rows), std::vector<std::string>{"folder"});
  EXPECT_FALSE(Row("alice", "file.txt").has_value());
}

TEST_F(VfsTest, ListingIsSortedByPathBytes) {
  Open();
  for (const char* name : {"b", "B", "a", "_x", "Z", "ä", "10", "9"}) {
    WriteFile(Files("alice", std::string("Dir/") + name), "x");
  }
  auto rows = vfs_->ListDir("alice", "Dir");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // The bytes decide, not the alphabet or the numbers: "10" comes before "9", capitals before "_"
  // (0x5F) and small letters, and "ä" last, as it starts with the byte 0xC3 in UTF-8.
  EXPECT_EQ(Paths(*rows), (std::vector<std::string>{"Dir/10", "Dir/9", "Dir/B", "Dir/Z", "Dir/_x",
                                                    "Dir/a", "Dir/b", "Dir/ä"}));
}

TEST_F(VfsTest, ListDirOfFileFailsToReadAFolder) {
  Open();
  WriteFile(Files("alice", "file.txt"), "f");
  auto rows = vfs_->ListDir("alice", "file.txt");
  ASSERT_FALSE(rows.has_value());
  // A path that is a file is told apart from a path that is missing, which gives "does not exist"
  // below.
  EXPECT_EQ(rows.error().errno_value(), ENOTDIR) << rows.error().message();
  auto missing = vfs_->ListDir("alice", "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
}

// A listing that cannot look at one entry, for a reason other than the entry
// being gone, fails whole: reconciling it would delete the rows of that entry
// and of everything below it.
TEST_F(VfsTest, FailedLookupFailsTheListingAndDeletesNothing) {
  // The hook may run on other threads than the test's, so the path and the error it compares
  // against are guarded.
  std::mutex mu;
  std::string failPath;
  int failErr = 0;
  Open(TestHooks{.Lstat = [&](const char* p, struct stat* s) {
    {
      std::lock_guard lock(mu);
      if (failPath == p) {
        errno = failErr;
        return -1;
      }
    }
    return ::lstat(p, s);
  }});
  auto failOn = [&](const std::string& path, int err) {
    std::lock_guard lock(mu);
    failPath = path;
    failErr = err;
  };
  WriteFile(Files("alice", "Docs/a.txt"), "a");
  WriteFile(Files("alice", "Docs/Sub/x.txt"), "x");
  WriteFile(Files("alice", "Docs/vanishing.txt"), "v");
  Index("alice", "Docs/Sub");
  // With this file gone, a listing that succeeded would delete its row. Finding the row afterwards
  // shows that the failed listing applied no part of its result.
  fs::remove(Files("alice", "Docs/a.txt"));  // a good listing would drop it

  // None of these errors says that the entry is missing, so none may lead to deleted rows.
  for (int err : {EIO, EACCES, ENAMETOOLONG, ELOOP}) {
    failOn(Files("alice", "Docs/Sub"), err);
    const int64_t writes = st_->WriteCount();
    auto rows = vfs_->ListDir("alice", "Docs");
    ASSERT_FALSE(rows.has_value()) << "errno " << err;
    // The caller gets the system's own error and not a general one.
    EXPECT_EQ(rows.error().errno_value(), err) << rows.error().message();
    EXPECT_EQ(st_->WriteCount(), writes) << "errno " << err;
    for (const char* p : {"Docs/a.txt", "Docs/Sub", "Docs/Sub/x.txt"}) {
      EXPECT_TRUE(Row("alice", p).has_value()) << p << " lost on errno " << err;
    }
  }

  // An entry that vanished between reading the folder and looking at it is
  // simply not there.
  failOn(Files("alice", "Docs/vanishing.txt"), ENOENT);
  auto rows = vfs_->ListDir("alice", "Docs");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(Paths(*rows), std::vector<std::string>{"Docs/Sub"});
  EXPECT_FALSE(Row("alice", "Docs/a.txt").has_value());
  EXPECT_FALSE(Row("alice", "Docs/vanishing.txt").has_value());
}

// Folders big enough to be looked at by helper threads (the smaller one has
// its index rows read while the helpers work, the bigger one from the start):
// every entry is listed with its own size once, links and pipes are left out,
// an entry that vanished is simply not there, and a failed look-up anywhere
// (here near the end of the folder's names) fails the listing without a
// write.
TEST_F(VfsTest, BigFolderIsListedWholeByItsThreads) {
  std::mutex mu;
  std::string failPath;
  int failErr = 0;
  // Counted outside the mutex by several threads at once, hence atomic.
  std::atomic<int> looks{0};
  std::set<std::thread::id> threads;
  Open(TestHooks{.Lstat = [&](const char* p, struct stat* s) {
    ++looks;
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      if (failPath == p) {
        errno = failErr;
        return -1;
      }
    }
    return ::lstat(p, s);
  }});
  for (int files : {600, 2600}) {
    SCOPED_TRACE(std::to_string(files) + " files");
    const std::string folder = "Big" + std::to_string(files);
    char name[32];
    std::vector<std::string> want;
    for (int i = 0; i < files; ++i) {
      // Five digits with leading zeros make the order of the names equal to the order of the
      // numbers.
      std::snprintf(name, sizeof name, "/f%05d", i);
      // Sizes run from 0 to 6 in turn, so neighbours differ and a result put at the wrong entry by
      // a helper thread would show.
      WriteFile(Files("alice", folder + name), std::string(static_cast<size_t>(i % 7), 'x'));
      want.push_back(folder + name);
    }
    ASSERT_EQ(::mkdir(Files("alice", folder + "/g-sub").c_str(), 0755), 0);
    want.push_back(folder + "/g-sub");
    fs::create_symlink("f00001", Files("alice", folder + "/e-link"));
    ASSERT_EQ(::mkfifo(Files("alice", folder + "/e-pipe").c_str(), 0644), 0);
    std::sort(want.begin(), want.end());
    // Indexed beforehand, so the listing measured below has all rows in place and nothing to add.
    Index("alice", folder);

    looks = 0;
    {
      std::lock_guard lock(mu);
      threads.clear();
    }
    auto rows = vfs_->ListDir("alice", folder);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(Paths(*rows), want);
    // The 3 stands for the sub-folder, the link and the pipe: with 600 files at least 603 look-ups
    // are due, since what kind an entry is must be learned even for those left out.
    EXPECT_GE(looks.load(), files + 3);
    EXPECT_GT(threads.size(), 1u);  // or this test would not test what it says
    for (const Node& n : *rows) {
      if (n.IsDir) continue;
      // Skips the folder name and "/f" to reach the digits: "Big600/f00043" gives 43, and 43 % 7
      // is a size of 1.
      const int i = std::atoi(n.Path.c_str() + folder.size() + 2);
      EXPECT_EQ(n.Size, i % 7) << n.Path;
    }

    // With 600 files this is "/f00590", close to the end, so the error turns up after much of the
    // folder has been read.
    std::snprintf(name, sizeof name, "/f%05d", files - 10);
    const std::string late = folder + name;
    for (int err : {EIO, EACCES}) {
      {
        std::lock_guard lock(mu);
        failPath = Files("alice", late);
        failErr = err;
      }
      const int64_t writes = st_->WriteCount();
      auto failed = vfs_->ListDir("alice", folder);
      ASSERT_FALSE(failed.has_value()) << "errno " << err;
      EXPECT_EQ(failed.error().errno_value(), err) << failed.error().message();
      EXPECT_EQ(st_->WriteCount(), writes) << "errno " << err;
    }
    {
      std::lock_guard lock(mu);
      // Same entry, but now reported as gone, which turns the failure into a listing with one name
      // less.
      failErr = ENOENT;
    }
    rows = vfs_->ListDir("alice", folder);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    want.erase(std::find(want.begin(), want.end(), late));
    EXPECT_EQ(Paths(*rows), want);
    EXPECT_FALSE(Row("alice", late).has_value());
    {
      std::lock_guard lock(mu);
      // Lets the look-ups of the next round reach the disk again.
      failPath.clear();
    }
  }
}

// Reconciling asks whether an indexed entry missing from the listing exists
// now; only a look-up that says "gone" lets its rows go.
TEST_F(VfsTest, UnlistedRowIsKeptUnlessTheDiskSaysItIsGone) {
  // Pairs the error of the second look-up with whether the rows may stay. ENOTDIR counts as gone,
  // since nothing can exist below something that is not a folder.
  struct Case {
    int err;
    bool kept;
  };
  const Case cases[] = {
      {ENOENT, false}, {ENOTDIR, false}, {EIO, true}, {EACCES, true}, {ENAMETOOLONG, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("errno " + std::to_string(c.err));
    // The error number makes the account name unique, so rows kept in one round cannot affect the
    // next.
    const std::string account = "user" + std::to_string(c.err);
    const std::string watched = Files(account, "Docs/Old");
    Open(TestHooks{.Lstat = [&](const char* p, struct stat* s) {
      if (watched == p) {
        errno = c.err;
        return -1;
      }
      return ::lstat(p, s);
    }});
    WriteFile(Files(account, "Docs/keep.txt"), "k");
    ASSERT_TRUE(vfs_->ListDir(account, "").has_value());
    // Indexed, and no longer on disk.
    ASSERT_TRUE(st_->SyncPath(account, "Docs/Old", Info("Old", true)).has_value());
    // Gives the missing folder a row below it, to check that the folder and its content are kept
    // or dropped together.
    ASSERT_TRUE(st_->SyncPath(account, "Docs/Old/deep.txt", Info("deep.txt", false)).has_value());

    auto rows = vfs_->ListDir(account, "Docs");
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    // The entry is left out of the answer in all cases, even when its rows stay: the listing shows
    // what was seen on the disk.
    EXPECT_EQ(Paths(*rows), std::vector<std::string>{"Docs/keep.txt"});
    EXPECT_EQ(Row(account, "Docs/Old").has_value(), c.kept);
    EXPECT_EQ(Row(account, "Docs/Old/deep.txt").has_value(), c.kept);
  }
}

// A folder that keeps changing while it is reconciled is tried three times
// and then does not exist.
TEST_F(VfsTest, ListDirRetriesStaleSnapshotsThreeTimes) {
  for (int stale : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(stale) + " stale attempts");
    const std::string account = "stale" + std::to_string(stale);
    const std::string folder = Files(account, "Docs");
    std::atomic<int> calls{0};
    // Every look-up of the folder alternates: NodeFor sees it, then the
    // reconciling check finds it gone, for the first `stale` attempts.
    Open(TestHooks{.Lstat = [&](const char* p, struct stat* s) {
      if (folder == p) {
        int n = ++calls;
        // Counts only look-ups of the folder itself. The even ones are the second look of an
        // attempt, and n / 2 is the number of the attempt: with stale = 1 call 2 fails and calls 3
        // and 4 succeed.
        if (n % 2 == 0 && n / 2 <= stale) {
          errno = ENOENT;
          return -1;
        }
      }
      return ::lstat(p, s);
    }});
    WriteFile(folder + "/a.txt", "a");
    auto rows = vfs_->ListDir(account, "Docs");
    if (stale < 3) {
      ASSERT_TRUE(rows.has_value()) << rows.error().message();
      EXPECT_EQ(Paths(*rows), std::vector<std::string>{"Docs/a.txt"});
      // Two look-ups for each failed attempt and two for the good one: 4 calls for one stale
      // attempt, 6 for two.
      EXPECT_EQ(calls, 2 * stale + 2);
    } else {
      ASSERT_FALSE(rows.has_value());
      EXPECT_TRUE(rows.error().Is(ErrorKind::kNotExist)) << rows.error().message();
      EXPECT_EQ(rows.error().errno_value(), ENOENT);
      // Three attempts with two look-ups each, so there is no fourth attempt.
      EXPECT_EQ(calls, 6);
      // A listing that gives up must not leave rows from a snapshot it found to be outdated.
      EXPECT_FALSE(Row(account, "Docs/a.txt").has_value());
    }
  }
}

// ---- Walk and Rescan ----

class WalkTest : public VfsTest {
 protected:
  // The files are written before the file tree is opened and have no rows, so a row found later
  // was made by the walk. The tree has "top.txt", "a" and "b" at the top, and "a" has the
  // sub-folders "x" and "y".
  void SetUp() override {
    VfsTest::SetUp();
    for (const char* p : {"top.txt", "a/a.txt", "a/x/ax.txt", "a/y/ay.txt", "b/b.txt"}) {
      WriteFile(Files("alice", p), "w");
    }
  }
};

TEST_F(WalkTest, VisitsFoldersDepthFirstAndIndexesThem) {
  Open();
  CancelToken token;
  std::vector<std::string> seen;
  Status s = vfs_->Walk(token, "alice", "", [&](const std::string& folder, const auto& rows) {
    seen.push_back(folder + ":" + std::to_string(rows.size()));
    return true;
  });
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The numbers count direct entries: the root has "top.txt", "a" and "b", and "a" has "a.txt",
  // "x" and "y". Both sub-folders of "a" come before "b".
  EXPECT_EQ(seen, (std::vector<std::string>{":3", "a:3", "a/x:1", "a/y:1", "b:1"}));
  EXPECT_TRUE(Row("alice", "a/x/ax.txt").has_value());

  // Without a visitor it indexes all the same.
  WriteFile(Files("alice", "b/new.txt"), "n");
  EXPECT_TRUE(vfs_->Walk(token, "alice", "", Visitor()).has_value());
  EXPECT_TRUE(Row("alice", "b/new.txt").has_value());
}

// Checks lower bounds only, as a pause may last longer than asked on a busy machine.
TEST_F(WalkTest, TimeInThePausesIsCountedOncePerSubfolder) {
  Open();
  CancelToken token;
  // "b" has no sub-folder: nothing to wait for.
  ASSERT_TRUE(vfs_->Walk(token, "alice", "b", Visitor()).has_value());
  EXPECT_EQ(vfs_->WalkPaused().count(), 0);
  // a, a/x, a/y and b: four pauses of at least 2 ms.
  ASSERT_TRUE(vfs_->Walk(token, "alice", "", Visitor()).has_value());
  const auto once = vfs_->WalkPaused();
  EXPECT_GE(once, std::chrono::milliseconds(8));
  // Counted across walks.
  ASSERT_TRUE(vfs_->Walk(token, "alice", "a", Visitor()).has_value());
  // "a" has two sub-folders, hence two pauses of 2 ms. Subtracting the earlier total shows that
  // the sum goes on growing and does not start again.
  EXPECT_GE(vfs_->WalkPaused() - once, std::chrono::milliseconds(4));
}

TEST_F(WalkTest, VisitorThatSaysStopEndsTheWholeWalk) {
  Open();
  // Stops at the root, in a folder below it and two levels down, since a stop deep inside has to
  // be passed up through all levels.
  for (const std::string stopAt : {"", "a", "a/x"}) {
    SCOPED_TRACE("stop at \"" + stopAt + "\"");
    CancelToken token;
    std::vector<std::string> seen;
    Status s = vfs_->Walk(token, "alice", "", [&](const std::string& folder, const auto&) {
      seen.push_back(folder);
      return folder != stopAt;
    });
    ASSERT_FALSE(s.has_value());
    // A stop by the visitor is reported as a cancelled walk, so a caller can tell it from a
    // complete one.
    EXPECT_TRUE(s.error().Is(ErrCancelled));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), stopAt);
    // "b" comes after "a" and everything in it, so seeing it would mean that the stop ended just
    // one branch.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "b"), 0);
  }
}

TEST_F(WalkTest, CancelledTokenStopsBeforeTheNextSubfolder) {
  Open();
  CancelToken token;
  std::vector<std::string> seen;
  Status s = vfs_->Walk(token, "alice", "", [&](const std::string& folder, const auto&) {
    seen.push_back(folder);
    // The visitor cancels but still returns true, so it is the token and not the visitor's answer
    // that ends the walk.
    if (folder == "a") token.Cancel();
    return true;
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrCancelled));
  EXPECT_EQ(seen, (std::vector<std::string>{"", "a"}));
  // The folder "a" was listed, so "a/x" may have a row, but the walk must not have gone into it.
  EXPECT_FALSE(Row("alice", "a/x/ax.txt").has_value());
}

TEST_F(WalkTest, SubfolderThatCannotBeListedIsPassedOver) {
  // One unreadable file makes the listing of its folder fail as a whole. The walk then passes over
  // "a" with "a/x" and "a/y" and goes on with "b".
  const std::string broken = Files("alice", "a/a.txt");
  Open(TestHooks{.Lstat = [&](const char* p, struct stat* s) {
    if (broken == p) {
      errno = EIO;
      return -1;
    }
    return ::lstat(p, s);
  }});
  CancelToken token;
  std::vector<std::string> seen;
  Status s = vfs_->Walk(token, "alice", "", [&](const std::string& folder, const auto&) {
    seen.push_back(folder);
    return true;
  });
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"", "b"}));
  EXPECT_TRUE(Row("alice", "b/b.txt").has_value());

  // The same folder as the starting point gives its error back, for here the walk has nothing else
  // to offer.
  auto top = vfs_->Walk(token, "alice", "a", Visitor());
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().errno_value(), EIO);
}

TEST_F(VfsTest, RescanOnlyNewSkipsScannedAccounts) {
  FakeClock clock(1800000000);
  Open(TestHooks{.UnixClock = &clock});
  for (const char* u : {"alice", "bob"}) {
    ASSERT_TRUE(st_->CreateUser(u, "hash", false).has_value());
    WriteFile(Files(u, "Sub/f.txt"), "f");
  }
  // The mere presence of a value marks the account as scanned.
  ASSERT_TRUE(st_->SetMeta("lastscan:alice", "123").has_value());

  CancelToken token;
  // With true, accounts that have a recorded scan are left out: alice keeps her "123" and gets no
  // rows, while bob is scanned and gets the clock's time.
  vfs_->Rescan(token, true);
  EXPECT_EQ(st_->GetMeta("lastscan:alice"), "123");
  EXPECT_FALSE(Row("alice", "Sub/f.txt").has_value());
  EXPECT_EQ(st_->GetMeta("lastscan:bob"), "1800000000");
  EXPECT_TRUE(Row("bob", "Sub/f.txt").has_value());

  clock.Advance(std::chrono::seconds(60));
  vfs_->Rescan(token, false);
  // The clock moved on by 60 seconds, so the new value proves a second scan and not a leftover of
  // the first.
  EXPECT_EQ(st_->GetMeta("lastscan:alice"), "1800000060");
  EXPECT_EQ(st_->GetMeta("lastscan:bob"), "1800000060");
  EXPECT_TRUE(Row("alice", "Sub/f.txt").has_value());
}

TEST_F(VfsTest, RescanRecordsOnlyCompleteWalks) {
  FakeClock clock(1800000000);
  CancelToken token;
  // The slash at the end keeps the hook from firing on the files folder itself; the token is
  // cancelled at the first look at something inside it, in the middle of bob's walk.
  const std::string bobFiles = Files("bob") + "/";
  Open(TestHooks{.Lstat =
                     [&](const char* p, struct stat* s) {
                       if (std::string_view(p).starts_with(bobFiles)) token.Cancel();
                       return ::lstat(p, s);
                     },
                 .UnixClock = &clock});
  for (const char* u : {"alice", "bob", "carol", "dave"}) {
    ASSERT_TRUE(st_->CreateUser(u, "hash", false).has_value());
    // All accounts start with the same old value, so an account whose walk was not recorded still
    // shows "77".
    ASSERT_TRUE(st_->SetMeta(std::string("lastscan:") + u, "77").has_value());
  }
  for (const char* u : {"alice", "bob", "carol"}) WriteFile(Files(u, "Sub/f.txt"), "f");
  // alice's tree is there but her folder is gone: the disk looks unmounted.
  ASSERT_TRUE(st_->SyncPath("alice", "old.txt", Info("old.txt", false)).has_value());
  fs::remove_all(data_ + "/alice");

  vfs_->Rescan(token, false);
  EXPECT_EQ(st_->GetMeta("lastscan:alice"), "77") << "a failed walk was recorded";
  EXPECT_EQ(st_->GetMeta("lastscan:bob"), "77") << "a cancelled walk was recorded";
  EXPECT_EQ(st_->GetMeta("lastscan:carol"), "77");
  EXPECT_FALSE(Row("carol", "Sub/f.txt").has_value()) << "rescan went on after cancelling";
  // The scan must not create the missing folder either, as an empty one would hide that the disk
  // is away.
  EXPECT_FALSE(Exists(data_ + "/alice"));
}

// ---- letter case ----

TEST_F(VfsTest, CanonOnCaseSensitiveDiskOnlyCleans) {
  Open();
  WriteFile(Files("alice", "docs/a.txt"), "a");
  Index("alice", "docs");
  // "docs" is indexed, yet "Docs" is not changed into it: on this disk the two are different
  // folders.
  EXPECT_EQ(vfs_->Canon("alice", "Docs/x"), "Docs/x");
  EXPECT_EQ(vfs_->Canon("alice", "/Docs//x/"), "Docs/x");
  EXPECT_EQ(vfs_->Canon("alice", "docs/A.TXT"), "docs/A.TXT");
  EXPECT_EQ(vfs_->CanonParent("alice", "Docs/Report"), "Docs/Report");
  EXPECT_FALSE(vfs_->NodeFor("alice", "Docs/a.txt").has_value());
}

// With the flag forced on over a case-sensitive disk, every look-up that the
// index answers behaves as on a disk that ignores letter case.
TEST_F(VfsTest, CanonTakesTheIndexSpelling) {
  Open(TestHooks{.CaseInsensitive = true});
  WriteFile(Files("alice", "Docs/Reports/q1.txt"), "q");
  Index("alice", "Docs/Reports");
  // Each name on the way is replaced by its indexed spelling as far as one is found. In
  // "docs/sub/Deeper.txt" the first becomes "Docs"; "sub" is unknown, so it and what follows stay
  // as given.
  const std::pair<std::string, std::string> cases[] = {
      {"docs/New.txt", "Docs/New.txt"},  // New.txt is not on disk: kept as given
      {"DOCS", "Docs"},
      {"/docs//", "Docs"},
      {"Docs/reports/Q1.TXT", "Docs/Reports/q1.txt"},
      {"docs/sub/Deeper.txt", "Docs/sub/Deeper.txt"},
      {"docs/reports/new/a.txt", "Docs/Reports/new/a.txt"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vfs_->Canon("alice", in), out) << in;

  EXPECT_EQ(vfs_->CanonParent("alice", "docs/Report"), "Docs/Report");
  // Corrects the folders and leaves the last name as the caller wrote it, which is what is wanted
  // for a new name. "report" alone has no folder in front and comes back unchanged.
  EXPECT_EQ(vfs_->CanonParent("alice", "docs/reports/New Name"), "Docs/Reports/New Name");
  EXPECT_EQ(vfs_->CanonParent("alice", "report"), "report");
  EXPECT_EQ(vfs_->realName("alice", "Docs", "REPORTS"), "Reports");
  // A name that is not found gives nothing, so the caller can tell it from a name that was already
  // spelled right.
  EXPECT_EQ(vfs_->realName("alice", "Docs", "Missing"), std::nullopt);

  auto rows = vfs_->ListDir("alice", "docs/REPORTS");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(Paths(*rows), std::vector<std::string>{"Docs/Reports/q1.txt"});
  auto n = vfs_->NodeFor("alice", "DOCS/reports/Q1.txt");
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // The row carries the true spelling and not the one asked for.
  EXPECT_EQ(n->Path, "Docs/Reports/q1.txt");
}

// Entries not yet indexed are found in their folder on disk. The look-up by
// the spelling as given is what the disk answers; here it is made to answer
// as a disk that ignores letter case would, so that the folder listing and the
// choice among its names are exercised over a case-sensitive disk.
TEST_F(VfsTest, CanonFindsUnindexedSpellingOnDisk) {
  Open(TestHooks{.CaseInsensitive = true, .Lstat = FoldingLstat});
  WriteFile(Files("alice", "Docs/a.txt"), "a");
  Index("alice", "");  // "Docs" is indexed, nothing in it is
  WriteFile(Files("alice", "Docs/new.TXT"), "n");
  WriteFile(Files("alice", "Photos/2024/a.jpg"), "p");
  WriteFile(Files("alice", "Ärger/x"), "x");
  WriteFile(Files("alice", "Straße/y"), "y");
  WriteFile(Files("alice", "Both/Photos/1"), "1");
  WriteFile(Files("alice", "Both/photos/2"), "2");

  // The exact spelling decides before folding does: "both/photos" finds the small one, while
  // "both/PHOTOS" matches neither exactly and takes "Photos", since a capital P sorts before a
  // small one.
  const std::pair<std::string, std::string> cases[] = {
      {"docs/New.txt", "Docs/new.TXT"},
      {"photos", "Photos"},
      {"PHOTOS/2024/A.JPG", "Photos/2024/a.jpg"},
      {"ärger/X", "Ärger/x"},
      {"STRASSE/y", "STRASSE/y"},      // no one-to-one folding makes "ß" of "SS"
      {"both/photos", "Both/photos"},  // the exact spelling wins
      {"both/PHOTOS", "Both/Photos"},  // else the first in name order
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vfs_->Canon("alice", in), out) << in;
  EXPECT_EQ(vfs_->CanonParent("alice", "photos/2024/New"), "Photos/2024/New");
}

// ---- shares and mounts ----

class MountTest : public VfsTest {
 protected:
  // Writes to the store only; the mounts of the file tree do not change until Reload is called.
  void Share(const std::string& owner, const std::string& path, const std::string& target,
             bool readOnly = false) {
    ASSERT_TRUE(st_->AddShare(owner, path, target, readOnly).has_value());
  }
  void Reload() {
    Status s = vfs_->ReloadShares();
    ASSERT_TRUE(s.has_value()) << s.error().message();
  }
  // Puts name, owner and path into one string, such as "Work (user1)=user1:Work", so a failed
  // comparison shows the whole mount at a glance.
  static std::vector<std::string> Names(const std::vector<Mount>& ms) {
    std::vector<std::string> out;
    for (const Mount& m : ms) out.push_back(m.Name + "=" + m.Owner + ":" + m.Path);
    return out;
  }
};

TEST_F(MountTest, MountNamesAreNumberedInShareOrder) {
  Open();
  Share("user1", "Photos/Family", "target");
  // The trailing slash is given on purpose: the mount's path and name must come out as plain
  // "Family".
  Share("user2", "Family/", "target");
  Share("user1", "Old/Family", "target");
  Share("user1", "X/Family", "target");
  Share("user1", "Old/Family", "other");
  Share("user1", "Work", "target", true);
  Reload();
  // A mount is named after the last part of its path with the owner in brackets. The first
  // "Family" of user1 gets no number, the next ones get 2 and 3, and user2's is free as the owner
  // differs. Numbers count within one recipient, so for "other" the same share is again "Family
  // (user1)".
  EXPECT_EQ(
      Names(*vfs_->Mounts("target")),
      (std::vector<std::string>{"Family (user1)=user1:Photos/Family", "Family (user2)=user2:Family",
                                "Family (user1 2)=user1:Old/Family",
                                "Family (user1 3)=user1:X/Family", "Work (user1)=user1:Work"}));
  EXPECT_EQ(Names(*vfs_->Mounts("other")),
            std::vector<std::string>{"Family (user1)=user1:Old/Family"});
  // An account without shares gets an empty list and not a null pointer, so callers need no extra
  // check.
  EXPECT_TRUE(vfs_->Mounts("nobody")->empty());
  const auto target = vfs_->Mounts("target");
  EXPECT_FALSE((*target)[0].ReadOnly);
  EXPECT_TRUE(target->back().ReadOnly);
}

TEST_F(MountTest, ResolveEntersMountsByExactName) {
  Open();
  Share("user1", "Photos/Family", "target");
  Share("user1", "Work", "target", true);
  Reload();
  struct Case {
    std::string path;
    // The three flags in the table below are, in this order, ReadOnly, MountRoot and InMount.
    Resolved want;
  };
  // The first segment is compared with the mount names byte by byte and in full, so "family
  // (user1)" and "Family (user1)x" stay paths in the user's own tree. On a match the shared path
  // takes its place: "Family (user1)/2024" becomes "Photos/Family/2024" of user1.
  const Case cases[] = {
      {"", {"target", "", false, false, false}},
      {"Docs/a.txt", {"target", "Docs/a.txt", false, false, false}},
      {"Family (user1)/2024", {"user1", "Photos/Family/2024", false, false, true}},
      {"Family (user1)/2024/a.jpg", {"user1", "Photos/Family/2024/a.jpg", false, false, true}},
      {"Family (user1)", {"user1", "Photos/Family", false, true, true}},
      {"family (user1)/x", {"target", "family (user1)/x", false, false, false}},
      {"Family (user1)x/y", {"target", "Family (user1)x/y", false, false, false}},
      {"Work (user1)", {"user1", "Work", true, true, true}},
      {"Work (user1)/plan.txt", {"user1", "Work/plan.txt", true, false, true}},
  };
  for (const Case& c : cases) {
    Resolved r = vfs_->Resolve("target", c.path);
    EXPECT_EQ(r.Owner, c.want.Owner) << c.path;
    EXPECT_EQ(r.Path, c.want.Path) << c.path;
    EXPECT_EQ(r.ReadOnly, c.want.ReadOnly) << c.path;
    EXPECT_EQ(r.MountRoot, c.want.MountRoot) << c.path;
    EXPECT_EQ(r.InMount, c.want.InMount) << c.path;
  }
}

TEST_F(MountTest, AccessAndVisiblePathFollowTheMounts) {
  Open();
  Share("user1", "Photos/Family", "target");
  Share("user1", "Work", "target", true);
  Reload();
  struct Case {
    std::string owner, path;
    bool allowed, readOnly;
    std::string visible;  // "" when not found
  };
  // A share covers its folder and what lies below it. "Photos/Familyx" merely begins with the same
  // letters and the parent "Photos" lies above, so both are refused, as is the owner
  // "~trash:user1", which is not the owner of the share.
  const Case cases[] = {
      {"target", "Docs/a.txt", true, false, "Docs/a.txt"},
      {"target", "", true, false, ""},
      {"user1", "Photos/Family", true, false, "Family (user1)"},
      {"user1", "Photos/Family/2024/a.jpg", true, false, "Family (user1)/2024/a.jpg"},
      {"user1", "Photos/Familyx/a.jpg", false, false, ""},
      {"user1", "Photos", false, false, ""},
      {"user1", "Work/plan.txt", true, true, "Work (user1)/plan.txt"},
      {"user2", "Photos/Family/a.jpg", false, false, ""},
      {"~trash:user1", "Photos/Family/a.jpg", false, false, ""},
  };
  for (const Case& c : cases) {
    // The node is made by hand; no file or row for it is set up in this test.
    Node n;
    n.ID = 1;
    n.Owner = c.owner;
    n.Path = c.path;
    Access a = vfs_->CanAccess("target", n);
    EXPECT_EQ(a.Allowed, c.allowed) << c.owner << ":" << c.path;
    EXPECT_EQ(a.ReadOnly, c.readOnly) << c.owner << ":" << c.path;
    Visible v = vfs_->VisiblePath("target", n);
    // Found is checked on its own because an empty path is ambiguous: the user's own root is
    // visible with the path "".
    EXPECT_EQ(v.Found, c.allowed) << c.owner << ":" << c.path;
    EXPECT_EQ(v.Path, c.visible) << c.owner << ":" << c.path;
    EXPECT_EQ(v.ReadOnly, c.readOnly) << c.owner << ":" << c.path;
  }
}

TEST_F(MountTest, MountPathsTakeTheOwnersSpelling) {
  Open(TestHooks{.CaseInsensitive = true});
  WriteFile(Files("user1", "Photos/Family/a.jpg"), "a");
  Index("user1", "Photos");
  // The share is stored in another spelling than the folder on the disk. The mount's path takes
  // the owner's real spelling, so it leads to the indexed rows, while the mount's name keeps the
  // spelling of the share.
  Share("user1", "photos/family", "target");
  Reload();
  EXPECT_EQ(Names(*vfs_->Mounts("target")),
            std::vector<std::string>{"family (user1)=user1:Photos/Family"});
}

TEST_F(MountTest, ListsHandedOutSurviveReloads) {
  Open();
  Share("user1", "Photos/Family", "target");
  Reload();
  // Kept across the reload as a reader in the middle of a request would do. The reload has to put
  // a new list in place and leave this one unchanged.
  const auto before = vfs_->Mounts("target");
  auto shares = st_->ListShares();
  ASSERT_TRUE(shares.has_value());
  ASSERT_TRUE(st_->DeleteShare(shares->at(0).ID).has_value());
  Reload();
  EXPECT_TRUE(vfs_->Mounts("target")->empty());
  EXPECT_EQ(Names(*before), std::vector<std::string>{"Family (user1)=user1:Photos/Family"});
  EXPECT_FALSE(vfs_->Resolve("target", "Family (user1)").InMount);
}

TEST_F(MountTest, FailedReloadKeepsTheMounts) {
  Open();
  Share("user1", "Photos/Family", "target");
  Reload();
  {
    auto c = st_->Acquire();
    ASSERT_TRUE(c.has_value());
    // Makes the next query for shares fail. The block ends before the reload, so the connection is
    // given back by then.
    ASSERT_TRUE((*c)->Exec("DROP TABLE shares").has_value());
  }
  EXPECT_FALSE(vfs_->ReloadShares().has_value());
  // The old mounts stay in force: dropping them would take shared folders away from users because
  // of a failed read.
  EXPECT_EQ(Names(*vfs_->Mounts("target")),
            std::vector<std::string>{"Family (user1)=user1:Photos/Family"});

  // A file tree whose first load fails is usable all the same.
  auto [v, loaded] = VFS::NewForTest(data_, *st_, TestHooks{.CaseInsensitive = false});
  EXPECT_FALSE(loaded.has_value());
  // The file tree and the result of loading are returned side by side, so a failed load still
  // gives an object that serves the accounts' own files, just without mounts.
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->Mounts("target")->empty());
  EXPECT_TRUE(v->ListDir("alice", "").has_value());
}

}  // namespace
}  // namespace fh::vfs
