#include "tree/tree.h"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/test_util.h"
#include "util/cancel.h"
#include "util/fs.h"

namespace fh::tree {
namespace {

namespace fsys = std::filesystem;

constexpr int64_t kNow = 1700000000;

TEST(RestoreCandidateTest, Names) {
  struct Case {
    const char* name;
    int k;
    const char* want;
  } cases[] = {
      {"a.txt", 0, "a.txt"},
      {"a.txt", 1, "a (restored).txt"},
      {"a.txt", 2, "a (restored 2).txt"},
      {"a.txt", 3, "a (restored 3).txt"},
      {"x.tar.gz", 1, "x.tar (restored).gz"},
      {"noext", 1, "noext (restored)"},
      {".profile", 1, " (restored).profile"},
  };
  for (const Case& c : cases) EXPECT_EQ(RestoreCandidate(c.name, c.k), c.want) << c.name << c.k;
}

// A data directory with alice's tree, its index, and the tree operations
// over a disk whose calls a test can fail. Fresh for every case.
class World {
 public:
  explicit World(int64_t trashDays = 30) {
    data_ = tmp_.path() + "/data";
    if (!MkdirAll(data_, 0755)) std::abort();
    auto st = store::Store::Open(tmp_.path() + "/fernhold.db");
    if (!st) std::abort();
    st_ = std::move(*st);
    st_->SetClock([] { return kNow; });
    for (const char* u : {"alice", "bob"}) {
      if (!st_->CreateUser(u, "hash", false)) std::abort();
    }
    vfs::TestHooks hooks;
    hooks.CaseInsensitive = false;
    auto [v, loaded] = vfs::VFS::NewForTest(data_, *st_, std::move(hooks));
    if (!loaded) std::abort();
    vfs_ = std::move(v);
    tree_ = std::make_unique<Tree>(*vfs_, *st_, Options{.TrashDays = trashDays}, disk_);
    for (const char* u : {"alice", "bob"}) {
      if (!vfs_->EnsureUser(u)) std::abort();
    }
  }

  Tree& tree() { return *tree_; }
  FaultDisk& disk() { return disk_; }
  store::Store& st() { return *st_; }
  vfs::VFS& fs() { return *vfs_; }
  const std::string& data() const { return data_; }
  std::string real(std::string_view path, std::string_view owner = "alice") {
    return vfs_->Real(owner, path);
  }

  void write(std::string_view path, std::string_view content, std::string_view owner = "alice") {
    fsys::create_directories(fsys::path(real(path, owner)).parent_path());
    std::ofstream(real(path, owner), std::ios::binary) << content;
  }
  void mkdir(std::string_view path) { fsys::create_directories(real(path)); }
  // Indexes everything on the disk, so that later look-ups change nothing.
  void index() {
    for (const char* u : {"alice", "bob"}) {
      if (!vfs_->Walk(CancelToken(), u, "", {})) std::abort();
    }
  }
  store::TrashItem lastTrashed() {
    auto items = st_->trashQuery("ORDER BY id DESC LIMIT 1", {});
    if (!items || items->empty()) return {};
    return items->front();
  }

  // Everything an operation may change: the accounts' files and trash on
  // the disk, the index rows and the trash records. Without `tags`, entity
  // tags and modification times are left out, which differ between worlds.
  std::string state(bool tags = true) {
    std::ostringstream out;
    for (const char* u : {"alice", "bob"}) {
      for (const char* part : {"files", "trash"}) {
        const fsys::path top = data_ + "/" + u + "/" + part;
        std::map<std::string, std::string> seen;
        for (auto it = fsys::recursive_directory_iterator(top); it != fsys::end(it); ++it) {
          const std::string rel = fsys::relative(it->path(), top).string();
          if (it->is_directory()) {
            seen[rel] = "/";
          } else {
            std::ifstream in(it->path(), std::ios::binary);
            seen[rel] = std::string(std::istreambuf_iterator<char>(in), {});
          }
        }
        for (const auto& [k, v] : seen) out << u << "/" << part << "/" << k << "=" << v << "\n";
      }
    }
    auto c = st_->Acquire();
    if (!c) std::abort();
    auto rows = (*c)->Query(tags ? "SELECT owner,path,is_dir,size,id,etag,mtime FROM nodes "
                                   "ORDER BY owner,path"
                                 : "SELECT owner,path,is_dir,size,id,'','' FROM nodes "
                                   "ORDER BY owner,path");
    if (!rows) std::abort();
    while (rows->Step().value_or(false)) {
      for (int i = 0; i < 7; ++i) out << rows->Text(i) << "|";
      out << "\n";
    }
    auto trash = (*c)->Query(
        "SELECT id,owner,name,orig_dir,is_dir,size,deleted_at FROM trash "
        "ORDER BY id");
    if (!trash) std::abort();
    while (trash->Step().value_or(false)) {
      for (int i = 0; i < 7; ++i) out << trash->Text(i) << "|";
      out << "\n";
    }
    return out.str();
  }
  // The names in alice's tmp folder.
  std::vector<std::string> tmpLeft(std::string_view owner = "alice") {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(vfs_->TmpDir(owner))) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

 private:
  store::TempDir tmp_;
  std::string data_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<vfs::VFS> vfs_;
  FaultDisk disk_;
  std::unique_ptr<Tree> tree_;
};

Status upload(Tree& t, std::string_view path, std::string_view body,
              Replaced replaced = Replaced::kDiscarded) {
  FH_ASSIGN_OR_RETURN(std::unique_ptr<Upload> up, t.StartUpload("alice", path));
  FH_RETURN_IF_ERROR(up->Append(body.data(), body.size()));
  FH_ASSIGN_OR_RETURN(Written w, t.CommitUpload(*up, std::nullopt, {}, replaced));
  (void)w;
  return Ok();
}

Status moveCopy(Tree& t, std::string_view from, std::string_view to, bool move,
                std::string_view user = "alice") {
  MoveCopy how;
  how.move = move;
  Result<Placed> p = t.MoveOrCopy(user, from, to, how);
  if (!p) return Fail(p.error());
  return Ok();
}

// One operation on a world made for it: `setup` before the state is taken,
// `run` the operation that must either complete or change nothing.
struct Op {
  const char* name;
  int64_t trashDays;
  std::function<void(World&)> setup;
  std::function<Status(World&)> run;
};

// alice has a.txt, c.txt, dir/{x.txt,sub/y.txt}; bob has shared.txt.
void baseTree(World& w) {
  w.write("a.txt", "alpha");
  w.write("c.txt", "charlie");
  w.write("dir/x.txt", "x-ray");
  w.write("dir/sub/y.txt", "yankee");
  w.write("shared.txt", "bob's", "bob");
  w.index();
}

std::vector<Op> operations() {
  auto trashA = [](World& w) {
    baseTree(w);
    if (!w.tree().Delete("alice", "dir")) std::abort();
  };
  return {
      {"upload a new file", 30, baseTree,
       [](World& w) { return upload(w.tree(), "new.txt", "fresh"); }},
      {"upload over a file", 30, baseTree,
       [](World& w) { return upload(w.tree(), "a.txt", "replaced"); }},
      {"upload over a file to the trash", 30, baseTree,
       [](World& w) { return upload(w.tree(), "a.txt", "replaced", Replaced::kTrashed); }},
      {"upload over a file, no trash", -1, baseTree,
       [](World& w) { return upload(w.tree(), "a.txt", "replaced", Replaced::kTrashed); }},
      {"make a folder", 30, baseTree,
       [](World& w) -> Status {
         auto n = w.tree().MakeFolder("alice", "made");
         if (!n) return Fail(n.error());
         return Ok();
       }},
      {"delete a file", 30, baseTree, [](World& w) { return w.tree().Delete("alice", "a.txt"); }},
      {"delete a folder", 30, baseTree, [](World& w) { return w.tree().Delete("alice", "dir"); }},
      {"delete for good", -1, baseTree, [](World& w) { return w.tree().Delete("alice", "dir"); }},
      {"move", 30, baseTree, [](World& w) { return moveCopy(w.tree(), "dir", "moved", true); }},
      {"move over a file", 30, baseTree,
       [](World& w) { return moveCopy(w.tree(), "a.txt", "c.txt", true); }},
      {"move over for good", -1, baseTree,
       [](World& w) { return moveCopy(w.tree(), "a.txt", "c.txt", true); }},
      {"copy a folder", 30, baseTree,
       [](World& w) { return moveCopy(w.tree(), "dir", "copied", false); }},
      {"copy over a file", 30, baseTree,
       [](World& w) { return moveCopy(w.tree(), "a.txt", "c.txt", false); }},
      {"restore", 30, trashA,
       [](World& w) -> Status {
         Result<std::string> p = w.tree().Restore(w.lastTrashed());
         if (!p) return Fail(p.error());
         return Ok();
       }},
      {"purge", 30, trashA, [](World& w) { return w.tree().Purge(w.lastTrashed()); }},
  };
}

// With the index unable to grow, every operation fails with the database's
// error and leaves the disk, the index and the trash as they were, with no
// working file left behind.
TEST(TreeFaultTest, DatabaseFullChangesNothing) {
  store::TempDir scratch;
  const Error full = store::MakeLibraryErrors(scratch.path()).full;
  for (const Op& op : operations()) {
    SCOPED_TRACE(op.name);
    World w(op.trashDays);
    op.setup(w);
    const std::string before = w.state();
    w.st().SetCommitFaultForTest([&]() -> Status { return Fail(full); });
    Status s = op.run(w);
    w.st().SetCommitFaultForTest({});
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(store::isFull(s.error())) << s.error().message();
    EXPECT_EQ(w.state(), before);
    EXPECT_EQ(w.tmpLeft(), std::vector<std::string>{});
  }
}

// Each disk call of each operation failed in turn (a full disk for writes,
// a rename across file systems, an I/O error otherwise): the operation
// either completes as it does with a healthy disk or changes nothing.
TEST(TreeFaultTest, AFailingDiskCallAnywhereLeavesAllOrNothing) {
  for (const Op& op : operations()) {
    SCOPED_TRACE(op.name);
    std::string done;
    int calls = 0;
    {
      World w(op.trashDays);
      op.setup(w);
      w.disk().SetRule([&](const CallInfo&) {
        ++calls;
        return 0;
      });
      Status s = op.run(w);
      ASSERT_TRUE(s.has_value()) << s.error().message();
      w.disk().SetRule({});
      done = w.state(false);
    }
    ASSERT_GT(calls, 0);
    for (int k = 1; k <= calls; ++k) {
      World w(op.trashDays);
      op.setup(w);
      const std::string before = w.state();
      int seen = 0;
      Call failed{};
      w.disk().SetRule([&](const CallInfo& c) {
        if (++seen != k) return 0;
        failed = c.call;
        return c.call == Call::kWrite ? ENOSPC : c.call == Call::kRename ? EXDEV : EIO;
      });
      Status s = op.run(w);
      w.disk().SetRule({});
      const std::string after = w.state();
      SCOPED_TRACE("call " + std::to_string(k) + " of " + std::to_string(calls) + ", kind " +
                   std::to_string(static_cast<int>(failed)));
      if (s) {
        EXPECT_EQ(w.state(false), done);
      } else if (after != before) {
        // Failing once the change is in place (a flush of the folder): done,
        // and said to have failed, never half done.
        EXPECT_EQ(w.state(false), done) << s.error().message();
      }
    }
  }
}

TEST(TreeFaultTest, AFullDiskKeepsItsErrorForTheReply) {
  World w;
  baseTree(w);
  w.disk().SetRule([](const CallInfo& c) { return c.call == Call::kWrite ? ENOSPC : 0; });
  for (auto run : std::vector<std::function<Status()>>{
           [&] { return upload(w.tree(), "new.txt", "body"); },
           [&] { return moveCopy(w.tree(), "dir", "copied", false); },
       }) {
    Status s = run();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().errno_value(), ENOSPC) << s.error().message();
  }
  EXPECT_EQ(w.tmpLeft(), std::vector<std::string>{});
}

// A file system that cannot exchange two names (exFAT, say, on a USB disk):
// an upload over a file moves the old one aside first, and puts it back
// when the index cannot take the new one.
TEST(TreeFaultTest, UploadsOverAFileWithoutExchange) {
  store::TempDir scratch;
  const Error full = store::MakeLibraryErrors(scratch.path()).full;
  for (bool dbFull : {false, true}) {
    SCOPED_TRACE(dbFull ? "database full" : "healthy");
    World w;
    baseTree(w);
    const std::string before = w.state();
    w.disk().SetRule([](const CallInfo& c) {
      return c.call == Call::kRename && c.flags == RENAME_EXCHANGE ? EINVAL : 0;
    });
    if (dbFull) w.st().SetCommitFaultForTest([&]() -> Status { return Fail(full); });
    Status s = upload(w.tree(), "a.txt", "replaced");
    w.st().SetCommitFaultForTest({});
    w.disk().SetRule({});
    std::ifstream in(w.real("a.txt"));
    const std::string now(std::istreambuf_iterator<char>(in), {});
    if (dbFull) {
      ASSERT_FALSE(s.has_value());
      EXPECT_TRUE(store::isFull(s.error()));
      EXPECT_EQ(w.state(), before);
    } else {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ(now, "replaced");
    }
    EXPECT_EQ(w.tmpLeft(), std::vector<std::string>{});
  }
}

// What an upload over a file does with the old one: gone (the clients' PUT),
// in the trash with its id and name, or destroyed when there is no trash.
// A new name is the same in every mode.
TEST(TreeTest, UploadOverAFileKeepsTheOldOneOnlyInTrashMode) {
  struct Case {
    const char* what;
    Replaced replaced;
    int64_t trashDays;
    bool trashed;
  } cases[] = {
      {"discarded", Replaced::kDiscarded, 30, false},
      {"to the trash", Replaced::kTrashed, 30, true},
      {"no trash", Replaced::kTrashed, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w(c.trashDays);
    baseTree(w);
    auto old = w.st().NodeByPath("alice", "a.txt");
    ASSERT_TRUE(old.has_value() && old->has_value());
    ASSERT_TRUE(upload(w.tree(), "a.txt", "replaced", c.replaced).has_value());
    ASSERT_TRUE(upload(w.tree(), "fresh.txt", "new", c.replaced).has_value());
    std::ifstream in(w.real("a.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "replaced");
    auto now = w.st().NodeByPath("alice", "a.txt");
    ASSERT_TRUE(now.has_value() && now->has_value());
    EXPECT_EQ((*now)->Size, 8);
    auto items = w.st().trashQuery("ORDER BY id", {});
    ASSERT_TRUE(items.has_value());
    if (c.trashed) {
      ASSERT_EQ(items->size(), 1u);
      const store::TrashItem item = items->front();
      EXPECT_EQ(item.Name, "a.txt");
      EXPECT_EQ(item.OrigDir, "");
      EXPECT_EQ(item.Size, 5);
      std::ifstream kept(w.fs().TrashPath("alice", item.ID));
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "alpha");
      // The old version kept its file id, in the trash; the new one has its own.
      auto trashed = w.st().NodeByPath(TrashOwner("alice"), std::to_string(item.ID));
      ASSERT_TRUE(trashed.has_value() && trashed->has_value());
      EXPECT_EQ((*trashed)->ID, (*old)->ID);
      EXPECT_NE((*now)->ID, (*old)->ID);
      // And it comes back beside the new one.
      Result<std::string> back = w.tree().Restore(item);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(*back, "a (restored).txt");
    } else {
      EXPECT_TRUE(items->empty());
    }
    EXPECT_EQ(w.tmpLeft(), std::vector<std::string>{});
  }
}

// Two moves onto one absent destination at once, overwrite allowed: both
// succeed, whichever comes second replacing the first, whose result goes to
// the trash. Neither may be refused because the other got there first.
TEST(TreeTest, RacingMovesOntoOneDestinationBothSucceed) {
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    World w;
    w.write("one.txt", "1");
    w.write("two.txt", "2");
    w.index();
    const MoveCopy how{.move = true, .overwrite = true};
    Result<Placed> first = Fail("not run");
    Result<Placed> second = Fail("not run");
    std::thread a([&] { first = w.tree().MoveOrCopy("alice", "one.txt", "dest.txt", how); });
    std::thread b([&] { second = w.tree().MoveOrCopy("alice", "two.txt", "dest.txt", how); });
    a.join();
    b.join();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_NE(first->replaced, second->replaced);
    std::ifstream in(w.real("dest.txt"));
    const std::string now(std::istreambuf_iterator<char>(in), {});
    const store::TrashItem item = w.lastTrashed();
    EXPECT_EQ(item.Name, "dest.txt");
    std::ifstream old(w.fs().TrashPath("alice", item.ID));
    const std::string trashed(std::istreambuf_iterator<char>(old), {});
    EXPECT_EQ(now + trashed == "12" || now + trashed == "21", true) << now << " " << trashed;
  }
}

// A copy is written where no listing looks and appears whole: while it is
// being put in place, the destination folder holds nothing of it.
TEST(TreeTest, ACopyInProgressIsNotInItsDestinationFolder) {
  World w;
  baseTree(w);
  const auto names = [&](const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> files = names(w.fs().FilesRoot("alice"));
  std::vector<std::string> during;
  std::vector<std::string> tmpDuring;
  w.tree().SetRenameHookForTest([&](bool) {
    during = names(w.fs().FilesRoot("alice"));
    tmpDuring = w.tmpLeft();
  });
  ASSERT_TRUE(moveCopy(w.tree(), "dir", "copied", false).has_value());
  EXPECT_EQ(during, files);
  ASSERT_EQ(tmpDuring.size(), 1u);
  EXPECT_TRUE(tmpDuring[0].starts_with("copy-")) << tmpDuring[0];
  EXPECT_EQ(w.tmpLeft(), std::vector<std::string>{});
  EXPECT_TRUE(fsys::exists(w.real("copied/sub/y.txt")));
}

TEST(TreeTest, SweepTmpRemovesOnlyWhatUnfinishedRequestsLeft) {
  World w;
  const std::string& data = w.data();
  auto put = [&](const std::string& rel, std::string_view content) {
    fsys::create_directories(fsys::path(data + "/" + rel).parent_path());
    std::ofstream(data + "/" + rel, std::ios::binary) << content;
  };
  const std::vector<std::string> gone = {
      "alice/tmp/put-0a1b",          "alice/tmp/asm-0123456789ab", "bob/tmp/put-ff",
      "alice/tmp/copy-12/sub/f.txt", "alice/tmp/del-34/x",         "bob/tmp/purge-7-ab",
  };
  for (const std::string& f : gone) put(f, "partial");
  // What must stay: a chunked upload in progress, other names, the same
  // names outside tmp, a folder and a link named like a file leftover, and
  // the file such a link points at.
  const std::vector<std::string> kept = {"alice/tmp/chunks/T/1", "alice/tmp/chunks/T/put-1",
                                         "alice/tmp/other",      "alice/files/put-mine",
                                         "alice/tmp/put-dir/x",  "outside.txt"};
  for (const std::string& f : kept) put(f, "keep");
  ASSERT_EQ(::symlink((data + "/outside.txt").c_str(), (data + "/alice/tmp/put-link").c_str()), 0);
  ASSERT_EQ(::symlink((data + "/alice/files").c_str(), (data + "/alice/tmp/copy-link").c_str()), 0);
  put("stray-file", "not an account");

  EXPECT_EQ(w.tree().SweepTmp(), 6u);
  for (const char* top : {"alice/tmp/copy-12", "alice/tmp/del-34"}) {
    EXPECT_FALSE(fsys::exists(data + "/" + top)) << top;
  }
  for (const std::string& f : gone) EXPECT_FALSE(fsys::exists(data + "/" + f)) << f;
  for (const std::string& f : kept) EXPECT_TRUE(fsys::exists(data + "/" + f)) << f;
  for (const char* link : {"alice/tmp/put-link", "alice/tmp/copy-link"}) {
    EXPECT_TRUE(fsys::is_symlink(data + "/" + link)) << link;
  }
  EXPECT_TRUE(fsys::exists(data + "/alice/files"));
  EXPECT_EQ(w.tree().SweepTmp(), 0u);
}

// A run that died between a rename into the trash and its commit left
// content under the id the next record gets; the start-up repair did not run
// (the disk was away then). A deletion still succeeds, and that content
// gets a record of its own.
TEST(TreeTest, ContentUnderTheNextTrashIdIsAdoptedNotAnObstacle) {
  World w;
  baseTree(w);
  ASSERT_TRUE(w.tree().Delete("alice", "a.txt").has_value());
  const int64_t last = w.lastTrashed().ID;
  std::ofstream(w.fs().TrashPath("alice", last + 1)) << "left by a crash";
  ASSERT_TRUE(w.tree().Delete("alice", "c.txt").has_value());
  const store::TrashItem item = w.lastTrashed();
  EXPECT_EQ(item.ID, last + 2);
  EXPECT_EQ(item.Name, "c.txt");
  auto adopted = w.st().TrashByID(last + 1);
  ASSERT_TRUE(adopted.has_value() && adopted->has_value());
  EXPECT_EQ((*adopted)->Name, std::to_string(last + 1));
  EXPECT_EQ((*adopted)->Size, 15);
  std::ifstream in(w.fs().TrashPath("alice", item.ID));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "charlie");
}

// What a process killed between the steps of a deletion, a restore or a
// purge leaves: records without content and content without a record.
TEST(TreeTest, RepairTrashReconcilesRecordsAndContent) {
  World w;
  baseTree(w);
  ASSERT_TRUE(w.tree().Delete("alice", "a.txt").has_value());
  const store::TrashItem kept = w.lastTrashed();
  ASSERT_TRUE(w.tree().Delete("alice", "dir").has_value());
  const store::TrashItem lost = w.lastTrashed();
  // The content of one item vanished; one item came without a record.
  fsys::remove_all(w.fs().TrashPath("alice", lost.ID));
  const int64_t orphanID = lost.ID + 40;
  fsys::create_directories(w.fs().TrashPath("alice", orphanID) + "/inner");
  std::ofstream(w.fs().TrashPath("alice", orphanID) + "/inner/f.txt") << "12345";
  std::ofstream(w.fs().TrashPath("alice", 0).substr(0, w.fs().TrashPath("alice", 0).size() - 1) +
                "not-a-number")
      << "left alone";
  // bob's disk is missing: nothing of his may be dropped.
  ASSERT_TRUE(w.tree().Delete("bob", "shared.txt").has_value());
  const store::TrashItem bobs = w.lastTrashed();
  fsys::rename(w.data() + "/bob", w.data() + "/bob.away");

  Result<TrashRepair> r = w.tree().RepairTrash();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->dropped, 1);
  EXPECT_EQ(r->adopted, 1);
  EXPECT_TRUE(w.st().TrashByID(kept.ID)->has_value());
  EXPECT_FALSE(w.st().TrashByID(lost.ID)->has_value());
  EXPECT_FALSE(w.st().NodeByPath(TrashOwner("alice"), std::to_string(lost.ID))->has_value());
  EXPECT_FALSE(
      w.st().NodeByPath(TrashOwner("alice"), std::to_string(lost.ID) + "/x.txt")->has_value());
  auto adopted = w.st().TrashByID(orphanID);
  ASSERT_TRUE(adopted.has_value() && adopted->has_value());
  EXPECT_EQ((*adopted)->Name, std::to_string(orphanID));
  EXPECT_EQ((*adopted)->OrigDir, "");
  EXPECT_TRUE((*adopted)->IsDir);
  EXPECT_EQ((*adopted)->Size, 5);
  EXPECT_TRUE(w.st().TrashByID(bobs.ID)->has_value());

  // An adopted item restores like any other, and the ids go on past it.
  Result<std::string> back = w.tree().Restore(**adopted);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(fsys::exists(w.real(*back + "/inner/f.txt")));
  ASSERT_TRUE(w.tree().Delete("alice", "c.txt").has_value());
  EXPECT_GT(w.lastTrashed().ID, orphanID);

  fsys::rename(w.data() + "/bob.away", w.data() + "/bob");
  r = w.tree().RepairTrash();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dropped, 0);
  EXPECT_EQ(r->adopted, 0);
  EXPECT_TRUE(w.st().TrashByID(bobs.ID)->has_value());
}

}  // namespace
}  // namespace fh::tree
