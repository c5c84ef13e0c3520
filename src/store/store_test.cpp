#include "store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store/test_util.h"

namespace fh::store {
namespace {

// Names of the schema objects in the order the script creates them.
std::vector<std::string> schemaObjects(Store& st) {
  std::vector<std::string> names;
  auto c = st.Acquire();
  EXPECT_TRUE(c.has_value());
  auto q = (*c)->Query("SELECT name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  EXPECT_TRUE(q.has_value());
  while (true) {
    auto row = q->Step();
    EXPECT_TRUE(row.has_value());
    if (!row.has_value() || !*row) break;
    names.push_back(q->Text(0));
  }
  return names;
}

using StoreOpenTest = StoreTest;

TEST_F(StoreOpenTest, CreatesAllSixteenObjectsInOrder) {
  EXPECT_EQ(schemaObjects(*st_),
            (std::vector<std::string>{"meta", "users", "app_passwords", "app_passwords_user",
                                      "nodes", "nodes_dir", "nodes_dir_nocase", "nodes_mtime",
                                      "favorites", "favorites_node", "trash", "direct", "albums",
                                      "album_items", "album_items_node", "shares"}));
}

TEST_F(StoreOpenTest, EveryConnectionHasTheSettings) {
  // Hold several connections at once so that each pragma is read on more than one.
  std::vector<Lease> held;
  for (int i = 0; i < 3; ++i) {
    auto c = st_->Acquire();
    ASSERT_TRUE(c.has_value());
    held.push_back(std::move(*c));
  }
  for (Lease& c : held) {
    auto read = [&](const char* sql) {
      auto q = c->Query(sql);
      EXPECT_TRUE(q.has_value());
      EXPECT_TRUE(q->Step().value_or(false));
      return q->Text(0);
    };
    EXPECT_EQ(read("PRAGMA busy_timeout"), "10000");
    EXPECT_EQ(read("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(read("PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_EQ(read("PRAGMA foreign_keys"), "1");
  }
}

TEST_F(StoreOpenTest, ReopenKeepsRows) {
  ASSERT_TRUE(st_->SetMeta("k", "v").has_value());
  ASSERT_TRUE(st_->CreateUser("alice", "hash", true).has_value());
  // A database of a version before the index of times gets it when opened.
  {
    auto c = st_->Acquire();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->Exec("DROP INDEX nodes_mtime").has_value());
  }
  st_->Close();
  st_.reset();
  auto again = Store::Open(db_path_);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ((*again)->GetMeta("k"), "v");
  EXPECT_EQ((*again)->CountUsers(), 1);
  EXPECT_EQ(schemaObjects(**again).size(), 16u);
}

TEST(StoreOpenBadFileTest, NotADatabaseFailsWithoutTouchingTheFile) {
  TempDir dir;
  std::string path = dir.path() + "/junk.db";
  std::string junk(4096, 'x');
  std::ofstream(path) << junk;
  auto st = Store::Open(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("not a database"), std::string::npos)
      << st.error().message();
  std::ifstream in(path);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, junk);
}

TEST(StoreOpenBadFileTest, MissingFolderFails) {
  TempDir dir;
  auto st = Store::Open(dir.path() + "/no/such/folder/x.db");
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().message().empty());
}

using MetaTest = StoreTest;

TEST_F(MetaTest, GeneratesOnceAndKeepsTheFirstValue) {
  int calls = 0;
  auto gen = [&] {
    ++calls;
    return std::string("first");
  };
  auto v = st_->Meta("instance_id", gen);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "first");
  auto again = st_->Meta("instance_id", [&] {
    ++calls;
    return std::string("second");
  });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "first");
  EXPECT_EQ(calls, 1);
}

TEST_F(MetaTest, ConcurrentCreatorsAgreeOnOneValue) {
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto v = st_->Meta("secret", [i] { return "v" + std::to_string(i); });
      got[i] = v.has_value() ? *v : "error: " + v.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(got[0].front(), 'v');
}

TEST_F(MetaTest, GetAndSet) {
  EXPECT_EQ(st_->GetMeta("missing"), "");
  ASSERT_TRUE(st_->SetMeta("lastscan:alice", "1700000000").has_value());
  ASSERT_TRUE(st_->SetMeta("lastscan:alice", "").has_value());
  EXPECT_EQ(st_->GetMeta("lastscan:alice"), "");
  ASSERT_TRUE(st_->SetMeta("index_fmt", "3").has_value());
  EXPECT_EQ(st_->GetMeta("index_fmt"), "3");
}

TEST_F(MetaTest, IncrementCountsFromZeroAndEveryCallCounts) {
  ASSERT_TRUE(st_->IncrementMeta("n").has_value());
  EXPECT_EQ(st_->GetMeta("n"), "1");
  ASSERT_TRUE(st_->IncrementMeta("n").has_value());
  EXPECT_EQ(st_->GetMeta("n"), "2");
  ASSERT_TRUE(st_->SetMeta("n", "not a number").has_value());
  ASSERT_TRUE(st_->IncrementMeta("n").has_value());
  EXPECT_EQ(st_->GetMeta("n"), "1");

  // Threads on this handle and on a second one, as another process would
  // have: no increment is lost.
  auto other = Store::Open(db_path_);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    Store& st = t % 2 == 0 ? *st_ : **other;
    threads.emplace_back([&st] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(st.IncrementMeta("n").has_value());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(st_->GetMeta("n"), std::to_string(1 + kThreads * kEach));
}

TEST_F(StoreOpenTest, AnEmptyViewIsBoundAsEmptyTextNotNull) {
  // A default std::string_view has no data pointer; it must still mean "".
  ASSERT_TRUE(st_->CreateUser("bob", std::string_view{}, false).has_value());
  auto u = st_->GetUser("bob");
  ASSERT_TRUE(u.has_value() && u->has_value());
  EXPECT_EQ((*u)->PassHash, "");
}

TEST(RandHexTest, LengthAndAlphabet) {
  for (size_t n : {size_t{5}, size_t{8}, size_t{32}}) {
    std::string h = randHex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  EXPECT_NE(randHex(8), randHex(8));
}

TEST(IsUniqueTest, RecognisesUniquenessViolations) {
  EXPECT_TRUE(isUnique(Error::Msg("UNIQUE constraint failed: users.name")));
  EXPECT_TRUE(isUnique(Error::Wrap("add", Error::Msg("unique constraint failed"))));
  EXPECT_FALSE(isUnique(Error::Msg("database is locked")));
}

// A busy and a full database are told apart from every other failure, on
// errors the library itself gave.
TEST(DatabaseErrorTest, BusyAndFullAreRecognised) {
  TempDir dir;
  const LibraryErrors lib = MakeLibraryErrors(dir.path());
  auto conn = Conn::Open(dir.path() + "/other.db", nullptr);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->Exec("CREATE TABLE t(x UNIQUE)").has_value());
  ASSERT_TRUE((*conn)->Exec("INSERT INTO t VALUES(1)").has_value());
  Result<int64_t> unique = (*conn)->Exec("INSERT INTO t VALUES(1)");
  ASSERT_FALSE(unique.has_value());
  Result<int64_t> missing = (*conn)->Exec("INSERT INTO nowhere VALUES(1)");
  ASSERT_FALSE(missing.has_value());

  struct Case {
    const char* what;
    Error err;
    bool busy;
    bool full;
  } cases[] = {
      {"busy", lib.busy, true, false},
      {"wrapped busy", Error::Wrap("reading", lib.busy), true, false},
      {"full", lib.full, false, true},
      {"wrapped full", Error::Wrap("writing", lib.full), false, true},
      {"unique", unique.error(), false, false},
      {"no such table", missing.error(), false, false},
      {"a disk error", Error::FromErrno("write", "/x", ENOSPC), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isBusy(c.err), c.busy) << c.what << ": " << c.err.message();
    EXPECT_EQ(isFull(c.err), c.full) << c.what << ": " << c.err.message();
  }
}

using PurgeBadPathsTest = StoreTest;

TEST_F(PurgeBadPathsTest, DeletesNonCanonicalRowsAndTheirFavorites) {
  auto c = st_->Acquire();
  ASSERT_TRUE(c.has_value());
  const char* paths[] = {"/a", "a/", "a//b", "a/b", ""};
  for (const char* p : paths) {
    ASSERT_TRUE((*c)->Exec("INSERT INTO nodes(owner,path,dir,is_dir,size,mtime,etag) "
                           "VALUES('alice',?,'',0,0,0,'e')",
                           p)
                    .has_value());
    ASSERT_TRUE((*c)->Exec("INSERT INTO favorites(user,node_id) VALUES('alice',?)",
                           (*c)->LastInsertID())
                    .has_value());
  }
  auto n = st_->PurgeBadPaths();
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 3);
  auto left = (*c)->Query(
      "SELECT group_concat(path, '|') FROM (SELECT path FROM nodes ORDER BY path)");
  ASSERT_TRUE(left->Step().value_or(false));
  EXPECT_EQ(left->Text(0), "|a/b");
  auto favs = (*c)->Query("SELECT COUNT(*) FROM favorites");
  ASSERT_TRUE(favs->Step().value_or(false));
  EXPECT_EQ(favs->Int(0), 2);
}

TEST(BadPathTest, Forms) {
  for (const char* bad : {"/a", "a/", "a//b", "/", "//"}) EXPECT_TRUE(badPath(bad)) << bad;
  for (const char* good : {"", "a", "a/b", "a b/c.d"}) EXPECT_FALSE(badPath(good)) << good;
}

TEST(PoolTest, NeverMoreThanFourConnections) {
  TempDir dir;
  Pool pool(dir.path() + "/p.db", 4);
  std::vector<Lease> held;
  for (int i = 0; i < 4; ++i) {
    auto l = pool.Acquire();
    ASSERT_TRUE(l.has_value());
    held.push_back(std::move(*l));
  }
  const Conn* given_back = &*held.back();
  std::atomic<bool> done{false};
  const Conn* got = nullptr;
  std::thread waiter([&] {
    auto l = pool.Acquire();
    if (l.has_value()) got = &**l;
    done = true;
  });
  // The fifth caller blocks in Acquire: either it is seen waiting there, or
  // it came back without waiting, which fails below.
  while (pool.Waiting() == 0 && !done) std::this_thread::yield();
  EXPECT_FALSE(done.load());
  EXPECT_EQ(pool.Waiting(), 1);
  held.pop_back();
  waiter.join();
  EXPECT_EQ(got, given_back);  // the connection that came back, not a fifth one
  EXPECT_EQ(pool.Waiting(), 0);
}

// Commits that leave the mark's pages in the log have it copied into the
// database file by the checkpointer's thread, and the log then starts again
// from its beginning: its file stays near the mark in size however much is
// written, and nothing written is lost.
TEST(PoolTest, TheLogIsCheckpointedOnAThreadOfItsOwn) {
  TempDir dir;
  const std::string path = dir.path() + "/c.db";
  constexpr int kMark = 8;
  constexpr int kCommits = 300;
  {
    Pool pool(path, 2, kMark);
    {
      auto l = pool.Acquire();
      ASSERT_TRUE(l.has_value());
      ASSERT_TRUE((*l)->ExecScript("CREATE TABLE t(x BLOB)").has_value());
    }
    const std::string blob(3000, 'x');
    for (int i = 0; i < kCommits; ++i) {
      auto tx = Tx::Begin(pool);
      ASSERT_TRUE(tx.has_value()) << tx.error().message();
      ASSERT_TRUE((*tx)->Exec("INSERT INTO t(x) VALUES(?)", blob).has_value());
      ASSERT_TRUE(tx->Commit().has_value());
      // A thread that keeps up: no commit ever needs to checkpoint itself.
      pool.Checkpoints().WaitIdleForTest();
    }
    EXPECT_GT(pool.Checkpoints().Runs(), 0);
    EXPECT_EQ(pool.Checkpoints().InlineRuns(), 0);
    // Without checkpoints the log would hold every commit's pages, megabytes;
    // with them it starts again once it has passed the mark.
    constexpr int64_t kFrame = 24 + 4096;
    const auto wal = std::filesystem::file_size(path + "-wal");
    EXPECT_LT(wal, (kMark + 8) * kFrame) << wal;
  }
  Pool again(path, 1);
  auto l = again.Acquire();
  ASSERT_TRUE(l.has_value());
  auto q = (*l)->Query("SELECT count(*) FROM t");
  ASSERT_TRUE(q.has_value());
  ASSERT_TRUE(q->Step().value_or(false));
  EXPECT_EQ(q->Int(0), kCommits);
}

TEST(TxTest, RollsBackUnlessCommitted) {
  TempDir dir;
  auto st = Store::Open(dir.path() + "/t.db");
  ASSERT_TRUE(st.has_value());
  Pool pool(dir.path() + "/t.db", 1);
  {
    auto tx = Tx::Begin(pool);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Exec("INSERT INTO meta(k,v) VALUES('a','1')").has_value());
  }
  {
    auto tx = Tx::Begin(pool);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Exec("INSERT INTO meta(k,v) VALUES('b','2')").has_value());
    ASSERT_TRUE(tx->Commit().has_value());
  }
  EXPECT_EQ((*st)->GetMeta("a"), "");
  EXPECT_EQ((*st)->GetMeta("b"), "2");
}

// Transactions one after another on one connection, each rolled back or
// committed, and one that cannot begin while another connection writes: each
// ends as it should, and a commit tells the count it made, which the next
// commit moves on.
TEST(TxTest, TransactionsAgainAndAgainOnOneConnection) {
  TempDir dir;
  auto st = Store::Open(dir.path() + "/t.db");
  ASSERT_TRUE(st.has_value());
  Pool pool(dir.path() + "/t.db", 1);
  int64_t last = pool.CommitCount();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    {
      auto tx = Tx::Begin(pool);
      ASSERT_TRUE(tx.has_value()) << tx.error().message();
      ASSERT_TRUE((*tx)->Exec("INSERT INTO meta(k,v) VALUES(?,'x')", "gone" + n).has_value());
    }
    {
      // Another connection holds the write lock: this one cannot begin.
      auto held = (*st)->Acquire();
      ASSERT_TRUE(held.has_value());
      auto other = Tx::Begin(std::move(*held));
      ASSERT_TRUE(other.has_value());
      auto lease = pool.Acquire();
      ASSERT_TRUE(lease.has_value());
      ASSERT_TRUE((*lease)->ExecScript("PRAGMA busy_timeout=0").has_value());
      auto busy = Tx::Begin(std::move(*lease));
      ASSERT_FALSE(busy.has_value());
      EXPECT_TRUE(isBusy(busy.error())) << busy.error().message();
    }
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->ExecScript("PRAGMA busy_timeout=10000").has_value());
    auto tx = Tx::Begin(std::move(*lease));
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    ASSERT_TRUE((*tx)->Exec("INSERT INTO meta(k,v) VALUES(?,'y')", "kept" + n).has_value());
    ASSERT_TRUE(tx->Commit().has_value());
    EXPECT_GT(pool.CommitCount(), last);
    last = pool.CommitCount();
    EXPECT_EQ((*st)->GetMeta("gone" + n), "");
    EXPECT_EQ((*st)->GetMeta("kept" + n), "y");
  }
}

}  // namespace
}  // namespace fh::store
