/*
 * Drives the store's index of files and folders through a SQLite database and checks what each
 * call leaves in it. The usual pattern is to seed rows by plain SQL with a known tag, call one
 * store method, then read the rows back and compare ids, paths and tags. A tag that differs from
 * the seeded one shows that a row or an ancestor was touched. Differences in the store's write and
 * commit counters show how much work a call did, so a counter must be read just before the call it
 * measures. Some tests open a second raw SQLite connection to change rows or hold the write lock
 * between two store calls.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/test_util.h"

namespace fh::store {
namespace {

// It has the form of a real tag, 16 lower-case hex digits, so isTag accepts it. Checks on changes
// therefore have to compare against this value and not merely look at the form.
constexpr const char* kTag = "0123456789abcdef";

// The length is checked separately because an empty string also has no wrong character and would
// give npos. Upper-case hex digits are refused.
bool isTag(const std::string& s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The helpers that return a value use EXPECT and an early return, because gtest's ASSERT macros
// only work in functions returning void. A failing helper thus marks the test failed and lets it
// run on with a neutral value. The aliases further down give each group of tests its own suite
// name over this one fixture.
class NodesTest : public StoreTest {
 protected:
  // Runs one statement on a connection of its own; returns the id it inserted.
  template <typename... A>
  int64_t exec(std::string_view sql, const A&... args) {
    // Seeding this way goes past the store's own methods for nodes, so no ancestor gets a new tag
    // and no row below is removed as a side effect.
    auto c = st_->Acquire();
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c) return 0;
    auto r = (*c)->Exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
    // SQLite keeps the last inserted id per connection, so it has to be read from the connection
    // that ran the statement. Callers that run an UPDATE, DELETE or CREATE ignore the result.
    return (*c)->LastInsertID();
  }

  // The single integer a query returns.
  template <typename... A>
  int64_t count(std::string_view sql, const A&... args) {
    auto c = st_->Acquire();
    EXPECT_TRUE(c.has_value()) << c.error().message();
    // No COUNT can be -1, so a failure to connect or to prepare can't pass for the 0 or 1 a test
    // expects.
    if (!c) return -1;
    auto q = (*c)->Query(sql, args...);
    EXPECT_TRUE(q.has_value()) << sql << ": " << q.error().message();
    if (!q) return -1;
    auto row = q->Step();
    // A step can fail, or succeed without a row. Both are reported, since the query is expected to
    // return one row.
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return q->Int(0);
  }

  // A row put in directly, with a fixed tag, so that changes of the tag show.
  int64_t addNode(std::string_view owner, std::string_view path, bool is_dir, int64_t size = 0,
                  int64_t mtime = 1000) {
    // The folder column is derived from the path: "a/b/s.txt" gives "a/b", and "ab" gives "". The
    // root, whose own path is "", also gets "", so the root row has the same folder value as the
    // entries directly inside it.
    const size_t slash = path.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash);
    // Parents are neither required nor created. The default time of 1000 matters to later
    // listings: an entry given with the same size and time 1000 counts as unchanged.
    return exec("INSERT INTO nodes(owner,path,dir,is_dir,size,mtime,etag) VALUES(?,?,?,?,?,?,?)",
                owner, path, dir, is_dir ? 1 : 0, size, mtime, kTag);
  }
  int64_t addDirs(std::string_view owner, const std::vector<std::string>& paths) {
    // The result is the id of the last path only, and 0 for an empty list. Folders on the way must
    // be listed by the caller, as must the root, "", when its tag is to be watched.
    int64_t last = 0;
    for (const std::string& p : paths) last = addNode(owner, p, true);
    return last;
  }
  void addFavorite(std::string_view user, int64_t node) {
    exec("INSERT INTO favorites(user,node_id) VALUES(?,?)", user, node);
  }
  void addAlbumItem(int64_t album, int64_t node) {
    // No album is created first, so the tests choose any album number they like. The added and seq
    // columns are both 1 because no test here looks at their order.
    exec("INSERT INTO album_items(album_id,node_id,added,seq) VALUES(?,?,?,?)", album, node, 1, 1);
  }

  // Every path of an owner in byte order.
  std::vector<std::string> paths(std::string_view owner) {
    std::vector<std::string> out;
    auto c = st_->Acquire();
    EXPECT_TRUE(c.has_value());
    if (!c) return out;
    // Sorting in the query lets a test compare the whole index of an owner with one literal list,
    // so a row too many shows as clearly as a missing one. In byte order "." comes before "/" and
    // "/" before "0", and capitals come before small letters.
    auto q = (*c)->Query("SELECT path FROM nodes WHERE owner=? ORDER BY path", owner);
    EXPECT_TRUE(q.has_value());
    if (!q) return out;
    while (q->Step().value_or(false)) out.push_back(q->Text(0));
    return out;
  }
  // Path -> tag of every row of an owner.
  std::map<std::string, std::string> tags(std::string_view owner) {
    // Comparing two of these maps shows added, removed and retagged rows at once. It doesn't show
    // a changed size or time, which tests check through the row itself.
    std::map<std::string, std::string> out;
    auto c = st_->Acquire();
    EXPECT_TRUE(c.has_value());
    if (!c) return out;
    auto q = (*c)->Query("SELECT path,etag FROM nodes WHERE owner=?", owner);
    EXPECT_TRUE(q.has_value());
    if (!q) return out;
    while (q->Step().value_or(false)) out[q->Text(0)] = q->Text(1);
    return out;
  }
  std::string tag(std::string_view owner, std::string_view path) { return Row(owner, path).ETag; }

  Node sync(std::string_view owner, std::string_view path, const FileInfo& fi) {
    // The last argument of SyncPath is left out here, which stands for a file found on disk.
    // Content written by the server is tested with a direct call that passes true.
    auto n = st_->SyncPath(owner, path, fi);
    EXPECT_TRUE(n.has_value()) << path << ": " << n.error().message();
    return n.value_or(Node{});
  }
  std::vector<Node> reconcile(std::string_view owner, std::string_view folder,
                              const std::vector<FileInfo>& entries, const ExistsFn& exists = {}) {
    // Neither rows read ahead nor a place for the folder's own row is passed, so tests of those
    // call ReconcileDir directly. An empty predicate means that the listing alone decides what
    // exists.
    auto rows = st_->ReconcileDir(owner, folder, entries, exists);
    EXPECT_TRUE(rows.has_value()) << folder << ": " << rows.error().message();
    return rows.value_or(std::vector<Node>{});
  }
};

// EXPECT is used for each field so that one run shows all the differences between two rows, not
// just the first. The id is included, so a row deleted and inserted again under another id is
// noticed.
void expectSameNode(const Node& got, const Node& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Owner, want.Owner);
  EXPECT_EQ(got.Path, want.Path);
  EXPECT_EQ(got.Dir, want.Dir);
  EXPECT_EQ(got.IsDir, want.IsDir);
  EXPECT_EQ(got.Size, want.Size);
  EXPECT_EQ(got.Mtime, want.Mtime);
  EXPECT_EQ(got.ETag, want.ETag);
}

// ---- SyncPath ----

using NodesSyncTest = NodesTest;

TEST_F(NodesSyncTest, InsertOnAnEmptyIndexPassesOverMissingAncestors) {
  const Node n = sync("alice", "a/b.txt", File("b.txt", 12, 1500));
  EXPECT_GT(n.ID, 0);
  EXPECT_EQ(n.Owner, "alice");
  EXPECT_EQ(n.Path, "a/b.txt");
  EXPECT_EQ(n.Dir, "a");
  EXPECT_FALSE(n.IsDir);
  EXPECT_EQ(n.Size, 12);
  EXPECT_EQ(n.Mtime, 1500);
  EXPECT_TRUE(isTag(n.ETag)) << n.ETag;
  // The returned node is compared with a fresh read, so an answer that differs from what was
  // stored would fail here.
  expectSameNode(Row("alice", "a/b.txt"), n);
  // Touching "a" and the root found no rows and made none.
  EXPECT_EQ(paths("alice"), (std::vector<std::string>{"a/b.txt"}));
}

TEST_F(NodesSyncTest, RootRowComesFromTheRootsFolderInformation) {
  const Node root = sync("alice", "", Dir("", 1234));
  EXPECT_EQ(root.Path, "");
  EXPECT_EQ(root.Dir, "");
  EXPECT_TRUE(root.IsDir);
  EXPECT_EQ(root.Size, 0);  // the folder's own size on disk is not kept
  EXPECT_EQ(root.Mtime, 1234);
  expectSameNode(Row("alice", ""), root);
  const Node top = sync("alice", "x.txt", File("x.txt", 1, 1));
  // The folder of a top-level file is "", the same value the root row itself has. Code that
  // selects rows by folder has to tell the two apart.
  EXPECT_EQ(top.Dir, "");
  EXPECT_NE(tag("alice", ""), root.ETag);  // the root is an ancestor of every path
  // Alice has a root row and one file at this point, so a count of 0 shows that the root isn't
  // counted among an owner's folders.
  EXPECT_EQ(st_->UserUsage("alice").value().Folders, 0);
}

TEST_F(NodesSyncTest, AncestorsAllGetTheSameNewTag) {
  addDirs("alice", {"", "a", "a/b", "a/b/c", "other"});
  const int64_t sibling = addNode("alice", "a/b/s.txt", false, 3);
  // The file lies four levels below the root row counting the root itself, so four ancestor rows
  // must change: "", "a", "a/b" and "a/b/c". The folder "other" and the file beside "c" are not on
  // that path and keep their tags.
  const Node n = sync("alice", "a/b/c/d.txt", File("d.txt", 5, 1000));
  // The root's tag serves as the reference for the other ancestors, because the new value is not
  // known in advance.
  const std::string t = tag("alice", "");
  EXPECT_NE(t, kTag);
  EXPECT_TRUE(isTag(t));
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(tag("alice", p), t) << p;
  EXPECT_NE(n.ETag, t);  // the new row has a tag of its own
  EXPECT_EQ(tag("alice", "other"), kTag);
  EXPECT_EQ(Row("alice", "a/b/s.txt").ID, sibling);
  EXPECT_EQ(tag("alice", "a/b/s.txt"), kTag);
}

TEST_F(NodesSyncTest, WhatCountsAsAChange) {
  // A folder that reports 8192 bytes must be treated like one that reports none. Folder rows keep
  // size 0, so comparing the reported size with the stored one would find a change on each sync.
  FileInfo bigDir = Dir("e", 1000);
  bigDir.Size = 8192;
  struct Case {
    const char* name;
    FileInfo before;
    FileInfo after;
    bool newTag;        // the row gets a new tag
    bool ancestorsNew;  // "d" and the root get a new tag
    int64_t writes;     // statements written besides the transaction's own
  };
  // Three writes are the row plus one touch each for "d" and the root. A folder that turns into a
  // file costs six: these three and three deletes for what lay below it (rows, favorites, album
  // entries). Those deletes run even though nothing lies below here. A new folder time alone is
  // one write, since the row is stored but nothing is touched.
  const Case cases[] = {
      {"file unchanged", File("e", 10, 1000), File("e", 10, 1000), false, false, 0},
      {"file same size, other second", File("e", 10, 1000), File("e", 10, 1001), true, true, 3},
      {"file other size, same second", File("e", 10, 1000), File("e", 11, 1000), true, true, 3},
      {"file became folder", File("e", 10, 1000), Dir("e", 1000), true, true, 3},
      {"folder unchanged", Dir("e", 1000), Dir("e", 1000), false, false, 0},
      {"folder reports another size", Dir("e", 1000), bigDir, false, false, 0},
      {"folder time only", Dir("e", 1000), Dir("e", 2000), false, false, 1},
      {"folder became file", Dir("e", 1000), File("e", 7, 1000), true, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has an owner of its own, so its rows can't meet those of the case before, although
    // the paths are the same.
    const std::string owner = c.name;
    addDirs(owner, {"", "d"});
    const Node first = sync(owner, "d/e", c.before);
    // Inserting the entry has just given it and its ancestors new tags. All are set back to the
    // known one, the row "d/e" included, so that the checks below see only the second sync. The
    // write counter is read after this statement for the same reason.
    exec("UPDATE nodes SET etag=? WHERE owner=?", kTag, owner);  // the ancestors' known tags

    const int64_t w = st_->WriteCount();
    const Node second = sync(owner, "d/e", c.after);
    EXPECT_EQ(st_->WriteCount() - w, c.writes);
    expectSameNode(Row(owner, "d/e"), second);
    // The id must survive even a change between file and folder, because favorites and album
    // entries refer to a node by it.
    EXPECT_EQ(second.ID, first.ID);
    EXPECT_EQ(second.IsDir, c.after.IsDir);
    EXPECT_EQ(second.Size, c.after.IsDir ? 0 : c.after.Size);
    EXPECT_EQ(second.Mtime, c.after.Mtime);
    EXPECT_EQ(second.ETag != kTag, c.newTag) << second.ETag;
    for (const char* p : {"d", ""}) EXPECT_EQ(tag(owner, p) != kTag, c.ancestorsNew) << p;
    if (c.ancestorsNew) {
      // One call makes one tag for the whole chain of ancestors, so the folder and the root must
      // agree.
      EXPECT_EQ(tag(owner, "d"), tag(owner, ""));
    }
  }
}

TEST_F(NodesSyncTest, ContentWrittenHereAlwaysGetsANewTag) {
  sync("alice", "", Dir("", 1));
  // Size and time in whole seconds are all there is to compare. A file rewritten within the same
  // second at the same length looks unchanged, so the caller has to say that the content is new.
  Node before = sync("alice", "f.txt", File("f.txt", 10, 1700000000));
  const std::string rootTag = tag("alice", "");
  // Found on disk: same size, same second, so nothing changed.
  EXPECT_EQ(sync("alice", "f.txt", File("f.txt", 10, 1700000000)).ETag, before.ETag);
  // Written by the server: a new tag for the file and its ancestors, same id.
  Node after = *st_->SyncPath("alice", "f.txt", File("f.txt", 10, 1700000000), true);
  EXPECT_EQ(after.ID, before.ID);
  EXPECT_NE(after.ETag, before.ETag);
  EXPECT_NE(tag("alice", ""), rootTag);
}

TEST_F(NodesSyncTest, FolderTimeAloneKeepsEveryTag) {
  addDirs("alice", {"", "d", "d/sub"});
  // The folder was seeded with time 1000 and is now given 5000. The time is stored, but a folder's
  // time is not treated as content, so neither its own tag nor those of "d" and the root move.
  const Node n = sync("alice", "d/sub", Dir("sub", 5000));
  EXPECT_EQ(n.Mtime, 5000);
  EXPECT_EQ(Row("alice", "d/sub").Mtime, 5000);
  for (const auto& [path, t] : tags("alice")) EXPECT_EQ(t, kTag) << path;
}

TEST_F(NodesSyncTest, NonCanonicalPathsAreRefusedBeforeAnyWrite) {
  addDirs("alice", {"", "a"});
  const FileInfo f = File("x", 1, 1);
  // These cover a leading, a trailing and a doubled slash, and a slash alone. The empty path is
  // not among them, because it is the valid path of the root.
  for (const char* bad : {"/a", "a/", "a//b", "/"}) {
    SCOPED_TRACE(bad);
    const int64_t w = st_->WriteCount();
    // For the calls that take two paths, the bad one is tried in both positions, so source and
    // destination must each be checked before anything is written.
    std::vector<Status> results = {
        st_->MovePath("alice", bad, "b"),
        st_->MovePath("alice", "a", bad),
        st_->RekeyTree("alice", bad, "~trash:alice", "1"),
        st_->RekeyTree("~trash:alice", "1", "alice", bad),
        st_->DeletePath("alice", bad),
        st_->PurgeTree("alice", bad),
    };
    // These two calls return data and not a plain Status, so they can't go into the list above and
    // are checked on their own.
    auto synced = st_->SyncPath("alice", bad, f);
    ASSERT_FALSE(synced.has_value());
    EXPECT_TRUE(synced.error().Is(ErrNonCanonical));
    EXPECT_EQ(synced.error().message(), "refusing to index a non-canonical path");
    auto listed = st_->ReconcileDir("alice", bad, {f}, {});
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(listed.error().Is(ErrNonCanonical));
    for (size_t i = 0; i < results.size(); ++i) {
      ASSERT_FALSE(results[i].has_value()) << i;
      EXPECT_TRUE(results[i].error().Is(ErrNonCanonical)) << i;
    }
    EXPECT_EQ(st_->WriteCount(), w);  // not even a transaction was begun
  }
  // A listed name is a single segment.
  for (const char* name : {"", "x/y", "/x", "x/"}) {
    SCOPED_TRACE(name);
    const int64_t w = st_->WriteCount();
    // A good entry stands before the bad one. The unchanged counter, and the final list of paths
    // without "a/ok", show that the names are checked before the first row is stored.
    auto listed = st_->ReconcileDir("alice", "a", {File("ok", 1, 1), File(name, 1, 1)}, {});
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(listed.error().Is(ErrNonCanonical));
    EXPECT_EQ(st_->WriteCount(), w);
  }
  EXPECT_EQ(paths("alice"), (std::vector<std::string>{"", "a"}));
}

// ---- ReconcileDir ----

using NodesReconcileTest = NodesTest;

TEST_F(NodesReconcileTest, FirstListingInsertsAndReturnsRowsInEntryOrder) {
  addDirs("alice", {"", "docs", "other"});
  // The order is neither alphabetical nor that of the bytes, so rows returned in the order of the
  // database would fail the comparison by position.
  const std::vector<FileInfo> listing = {File("b.txt", 3, 100), Dir("Sub", 200),
                                         File("a.txt", 4, 300)};
  const std::vector<Node> rows = reconcile("alice", "docs", listing);
  ASSERT_EQ(rows.size(), 3u);
  const char* want[] = {"docs/b.txt", "docs/Sub", "docs/a.txt"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Path, want[i]);
    EXPECT_EQ(rows[i].Dir, "docs");
    EXPECT_EQ(rows[i].Owner, "alice");
    EXPECT_TRUE(isTag(rows[i].ETag));
    expectSameNode(Row("alice", want[i]), rows[i]);
  }
  EXPECT_TRUE(rows[1].IsDir);
  EXPECT_EQ(rows[1].Size, 0);
  // The folder and its ancestors: one new tag for all, in one call.
  const std::string t = tag("alice", "docs");
  // The new tag reaches the listed folder and the root, but not "other", which is only a
  // neighbour.
  EXPECT_NE(t, kTag);
  EXPECT_EQ(tag("alice", ""), t);
  EXPECT_EQ(tag("alice", "other"), kTag);
}

TEST_F(NodesReconcileTest, EveryTagOfABigListingIsNew) {
  // Many entries, inserted and then all changed: every row and the folder
  // get a tag none had before.
  addDirs("alice", {"", "docs"});
  std::vector<FileInfo> listing;
  for (int i = 0; i < 150; ++i) listing.push_back(File("f" + std::to_string(1000 + i), 1, 100));
  // The set lives across both rounds, so a tag given in the first must not come back in the
  // second. Two rounds of 150 rows plus the folder's tag make 302 distinct values. The root is
  // left out because it shares the folder's tag.
  std::set<std::string> seen;
  for (int64_t size : {1, 2}) {
    SCOPED_TRACE(size == 1 ? "inserted" : "changed");
    // The names and times stay the same. In the first round the rows are inserted with size 1, and
    // in the second the new size 2 alone makes each of them changed.
    for (FileInfo& fi : listing) fi.Size = size;
    const std::vector<Node> rows = reconcile("alice", "docs", listing);
    ASSERT_EQ(rows.size(), listing.size());
    for (const Node& r : rows) {
      EXPECT_TRUE(isTag(r.ETag)) << r.ETag;
      EXPECT_TRUE(seen.insert(r.ETag).second) << r.Path << " " << r.ETag;
    }
    EXPECT_TRUE(seen.insert(tag("alice", "docs")).second);
  }
}

TEST_F(NodesReconcileTest, UnchangedRelistWritesNothing) {
  addDirs("alice", {"", "docs", "docs/sub"});
  exec("INSERT INTO nodes(owner,path,dir,is_dir,size,mtime,etag) VALUES(?,?,?,?,?,?,?)", "alice",
       "docs/sub/deep.txt", "docs/sub", 0, 9, 1, kTag);
  // The sub-folder is listed with time 1000, the time it was seeded with, so it is unchanged from
  // the start. The file with size 0 and time 0 checks that such values are stored and compared
  // like others, not taken for missing ones.
  const std::vector<FileInfo> listing = {File("a.txt", 4, 300), Dir("sub", 1000),
                                         File("b.txt", 0, 0)};
  const std::vector<Node> first = reconcile("alice", "docs", listing);
  const auto before = tags("alice");

  const int64_t w = st_->WriteCount();
  const std::vector<Node> again = reconcile("alice", "docs", listing);
  EXPECT_EQ(st_->WriteCount() - w, 0);
  ASSERT_EQ(again.size(), first.size());
  for (size_t i = 0; i < again.size(); ++i) expectSameNode(again[i], first[i]);
  EXPECT_EQ(tags("alice"), before);
  // The six are the root, docs, docs/sub, docs/sub/deep.txt and the two listed files. A row deeper
  // down is absent from the listing but must not be taken for a removed entry.
  EXPECT_EQ(paths("alice").size(), 6u);  // the sub-folder's content is not read or dropped
}

TEST_F(NodesReconcileTest, OneStatementPerChangedEntryAndOneTouch) {
  addDirs("alice", {"", "docs"});
  reconcile("alice", "docs",
            {File("same.txt", 1, 1), File("edit.txt", 1, 1), Dir("sub", 1), File("c.txt", 1, 1)});
  exec("INSERT INTO nodes(owner,path,dir,is_dir,size,mtime,etag) VALUES(?,?,?,?,?,?,?)", "alice",
       "docs/sub/deep.txt", "docs/sub", 0, 9, 1, kTag);
  // The first listing and its inserts have changed the tags. Setting them all back makes each
  // later tag change attributable to one of the two listings that follow.
  exec("UPDATE nodes SET etag=? WHERE owner=?", kTag, "alice");

  int64_t w = st_->WriteCount();
  // Only a sub-folder's time: stored, but no tag moves.
  reconcile("alice", "docs",
            {File("same.txt", 1, 1), File("edit.txt", 1, 1), Dir("sub", 50), File("c.txt", 1, 1)});
  EXPECT_EQ(st_->WriteCount() - w, 1);
  EXPECT_EQ(Row("alice", "docs/sub").Mtime, 50);
  for (const auto& [path, t] : tags("alice")) EXPECT_EQ(t, kTag) << path;

  w = st_->WriteCount();
  // Four entries give four different outcomes: same.txt needs no write, edit.txt has a new size,
  // sub has a new time only, and "new" is inserted. c.txt is no longer listed. The counter counts
  // statements and not rows, so removing c.txt costs six deletes although it has no favorites, no
  // album entries and nothing below it. The sum is 11.
  const std::vector<Node> rows = reconcile(
      "alice", "docs",
      {File("same.txt", 1, 1), File("edit.txt", 2, 1), Dir("sub", 60), File("new", 1, 1)});
  // edit.txt, sub's time, new, c.txt's six deletes, then docs and the root.
  EXPECT_EQ(st_->WriteCount() - w, 1 + 1 + 1 + 6 + 2);
  ASSERT_EQ(rows.size(), 4u);
  // Unlisted and edited neighbours don't matter to an unchanged entry: same.txt keeps its tag, and
  // sub keeps its own although its time was stored.
  EXPECT_EQ(rows[0].ETag, kTag);
  EXPECT_NE(rows[1].ETag, kTag);
  EXPECT_EQ(rows[1].Size, 2);
  EXPECT_EQ(rows[2].ETag, kTag);
  EXPECT_EQ(rows[2].Mtime, 60);
  EXPECT_EQ(tag("alice", "docs"), tag("alice", ""));
  EXPECT_NE(tag("alice", "docs"), kTag);
  EXPECT_EQ(tag("alice", "docs/sub/deep.txt"), kTag);
  EXPECT_EQ(paths("alice"),
            (std::vector<std::string>{"", "docs", "docs/edit.txt", "docs/new", "docs/same.txt",
                                      "docs/sub", "docs/sub/deep.txt"}));
}

TEST_F(NodesReconcileTest, RootListingKeepsTheRootRow) {
  addDirs("alice", {"", "gone", "gone/x"});
  // The root row has the folder value "", just like its children, and the listing never names it.
  // It must be left out of the removal of unlisted names, or listing the root would delete the
  // root. "gone" is removed together with "gone/x", which isn't directly inside.
  const std::vector<Node> rows = reconcile("alice", "", {File("top.txt", 1, 1)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Path, "top.txt");
  EXPECT_EQ(rows[0].Dir, "");
  EXPECT_EQ(paths("alice"), (std::vector<std::string>{"", "top.txt"}));
  EXPECT_NE(tag("alice", ""), kTag);

  // The root needs no row of its own to be listed.
  const std::vector<Node> bob = reconcile("bob", "", {Dir("d", 1)});
  // Bob has no rows at all, and the listing is still accepted and creates no root row. Another
  // folder without a row is refused as a stale snapshot.
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(paths("bob"), (std::vector<std::string>{"d"}));
}

TEST_F(NodesReconcileTest, NameListedTwiceIsOneRow) {
  addDirs("alice", {"", "d"});
  // The listing gives this file the same size and time 1000, so it is an unchanged row standing
  // between the two equal names.
  addNode("alice", "d/old", false, 1);
  for (int round = 0; round < 2; ++round) {  // first as a new row, then as a stored one
    SCOPED_TRACE(round);
    const std::vector<Node> rows =
        reconcile("alice", "d", {File("twice", 1, 1), File("old", 1, 1000), File("twice", 1, 1)});
    ASSERT_EQ(rows.size(), 3u);
    expectSameNode(rows[0], Row("alice", "d/twice"));
    // The result has one element per entry, so the repeated name appears twice and both elements
    // are the same row with the same id. Inserting the name a second time would give another id or
    // break on the existing path.
    expectSameNode(rows[2], rows[0]);
    EXPECT_EQ(rows[1].Path, "d/old");
  }
  EXPECT_EQ(paths("alice"), (std::vector<std::string>{"", "d", "d/old", "d/twice"}));
}

// Rows stored in no particular order meet a listing in another order: each
// entry finds its own row (by id), new ones are added in place, and the rows
// of names no longer listed (first, last and between) are removed.
TEST_F(NodesReconcileTest, RowsAndEntriesInAnyOrderMeetByName) {
  addDirs("alice", {"", "d", "d2"});
  // Only seeded names are entered here. In the loop below, a listed name that isn't found is one
  // of the three new ones, for which no id is known in advance.
  std::map<std::string, int64_t> ids;
  for (const char* name : {"m", "a", "z", "c", "gone-b", "x", "0gone", "~gone"}) {
    ids[name] = addNode("alice", std::string("d/") + name, false, 1, 1000);
  }
  addNode("alice", "d2/a", false, 1, 1000);  // a neighbour folder's row, never touched
  // "A" and "a" are both listed and must become two rows, so names are matched with regard to
  // case. Of the eight entries five are stored already and three are new.
  const std::vector<FileInfo> listing = {File("x", 1, 1000), File("new2", 1, 1), File("a", 1, 1000),
                                         File("m", 1, 1000), File("c", 1, 1000), File("new1", 1, 1),
                                         File("z", 1, 1000), File("A", 1, 1)};
  const std::vector<Node> rows = reconcile("alice", "d", listing);
  ASSERT_EQ(rows.size(), listing.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Path, "d/" + listing[i].Name);
    expectSameNode(Row("alice", rows[i].Path), rows[i]);
    if (auto it = ids.find(listing[i].Name); it != ids.end()) {
      EXPECT_EQ(rows[i].ID, it->second) << listing[i].Name;
    }
  }
  EXPECT_EQ(paths("alice"), (std::vector<std::string>{"", "d", "d/A", "d/a", "d/c", "d/m", "d/new1",
                                                      "d/new2", "d/x", "d/z", "d2", "d2/a"}));
}

// Rows read ahead are used when nothing was committed since, and read again
// when another connection changed the index in between (here it added the
// row of a listed name and removed one: stale rows would insert that name a
// second time and bring nothing back for the other). Rows read for another
// folder are not taken.
TEST_F(NodesReconcileTest, RowsReadAheadAreTakenOnlyWhileCurrent) {
  addDirs("alice", {"", "d", "e"});
  // The seeded size and time agree with the listing, so this row needs no write in any of the
  // cases. Only d/gone is left to be removed.
  const int64_t keep = addNode("alice", "d/keep", false, 1, 1000);
  const int64_t gone = addNode("alice", "d/gone", false, 1, 1000);
  addNode("alice", "e/other", false, 1, 1000);
  const std::vector<FileInfo> listing = {File("keep", 1, 1000), File("new", 1, 1000)};
  struct Case {
    const char* name;
    const char* aheadOf;
    bool changeBetween;
  } cases[] = {
      {"unchanged", "d", false},
      {"changed by another connection", "d", true},
      {"read for another folder", "e", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one owner, so the first lines bring back the starting state. The previous
    // case has removed d/gone, which is inserted again under its old id. d/new is replaced by a
    // row that agrees with the listing.
    exec("DELETE FROM nodes WHERE owner='alice' AND path='d/new'");
    if (count("SELECT COUNT(*) FROM nodes WHERE path='d/gone'") == 0) {
      exec("INSERT INTO nodes(id,owner,path,dir,is_dir,size,mtime,etag) VALUES(?,?,?,?,?,?,?,?)",
           gone, "alice", "d/gone", "d", 0, 1, 1000, kTag);
    }
    exec("INSERT INTO nodes(owner,path,dir,is_dir,size,mtime,etag) VALUES(?,?,?,?,?,?,?)", "alice",
         "d/new", "d", 0, 1, 1000, kTag);
    auto ahead = st_->ReadDirRows("alice", c.aheadOf);
    ASSERT_TRUE(ahead.has_value()) << ahead.error().message();
    int64_t newID = Row("alice", "d/new").ID;
    // The change comes after the rows were read ahead, so those rows still contain the old d/new
    // and the d/gone that is removed here. The id expected for d/new is taken again from the new
    // insert.
    if (c.changeBetween) {
      exec("DELETE FROM nodes WHERE owner='alice' AND path='d/new'");
      newID = exec("INSERT INTO nodes(owner,path,dir,is_dir,size,mtime,etag) VALUES(?,?,?,?,?,?,?)",
                   "alice", "d/new", "d", 0, 1, 1000, kTag);
      exec("DELETE FROM nodes WHERE owner='alice' AND path='d/gone'");
    }
    const int64_t w = st_->WriteCount();
    // In the last case the rows belong to "e". If they were used for "d", e/other would look like
    // an unlisted entry, yet the final list of paths must still contain it.
    auto rows = st_->ReconcileDir("alice", "d", listing, {}, &*ahead);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].ID, keep);
    EXPECT_EQ((*rows)[1].ID, newID);
    expectSameNode((*rows)[1], Row("alice", "d/new"));
    // Only the removal of d/gone (its row, favorites and album entries, each
    // for itself and below it) and the touch of the folder and the root, when
    // it was still there.
    EXPECT_EQ(st_->WriteCount() - w, c.changeBetween ? 0 : 8);
    EXPECT_EQ(paths("alice"),
              (std::vector<std::string>{"", "d", "d/keep", "d/new", "e", "e/other"}));
  }
}

// The folder's own row comes back as the listing leaves it. An unchanged
// folder whose rows were read ahead is reconciled without the write lock: it
// is listed while another connection holds that lock, which a transaction
// would wait for (and, after the busy timeout, fail on).
TEST_F(NodesReconcileTest, FolderRowComesWithTheListingAndUnchangedOnesTakeNoLock) {
  addDirs("alice", {"", "d"});
  const std::vector<FileInfo> listing = {File("a", 1, 1000), Dir("s", 1000)};
  // The folder "d" is listed with its seeded time, so the root's listing changes nothing. The next
  // call stores "a" and "s", after which both folders agree with the entries used in the unchanged
  // cases.
  reconcile("alice", "", {Dir("d", 1000)});
  reconcile("alice", "d", listing);
  // A connection outside the store is needed, because the lock must be held by someone else while
  // the store works.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &other), SQLITE_OK);
  struct Case {
    const char* name;
    const char* folder;
    std::vector<FileInfo> entries;
    bool lockHeld;
  };
  // The cases build on one another: the last one changes the size of "a" in the listing that the
  // case before extended by "b". Their order must therefore stay as it is.
  const Case cases[] = {
      {"unchanged", "d", listing, true},
      {"the root, unchanged", "", {Dir("d", 1000)}, true},
      {"a file added", "d", {File("a", 1, 1000), File("b", 2, 1000), Dir("s", 1000)}, false},
      {"a file changed", "d", {File("a", 3, 1000), File("b", 2, 1000), Dir("s", 1000)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = tag("alice", c.folder);
    auto ahead = st_->ReadDirRows("alice", c.folder);
    ASSERT_TRUE(ahead.has_value()) << ahead.error().message();
    if (c.lockHeld) {
      // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything. Reads by
      // other connections go on, but another write transaction can't start.
      ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    Node self;
    auto rows = st_->ReconcileDir("alice", c.folder, c.entries, {}, &*ahead, &self);
    if (c.lockHeld) {
      // The lock is given back before the result is asserted. A failed assertion would leave the
      // test at once and would otherwise leave the transaction open.
      ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_EQ(rows->size(), c.entries.size());
    for (const Node& r : *rows) expectSameNode(r, Row("alice", r.Path));
    expectSameNode(self, Row("alice", c.folder));
    // The flag also says whether the case is unchanged: the lock is held just where nothing has to
    // be written, so the tag must stay there and must differ in the other cases.
    EXPECT_EQ(self.ETag == before, c.lockHeld);  // a change gives the folder a new tag
  }
  sqlite3_close(other);
}

// The folder's own row is read with the rows, in one read transaction that
// counts no commit (so the file tree's cache of rows, kept while the count
// stands, survives a listing); when another connection changes that row
// before the reconciling, the reconciling answers the changed row.
TEST_F(NodesReconcileTest, AFolderRowReadAheadIsNeverHandedOutStale) {
  addDirs("alice", {"", "d"});
  const std::vector<FileInfo> listing = {File("a", 1, 1000)};
  reconcile("alice", "d", listing);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &other), SQLITE_OK);
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed meanwhile" : "unchanged");
    // The counter is compared right after reading the rows, before the second connection or the
    // reconciling could add a commit.
    const int64_t commits = st_->CommitCount();
    auto ahead = st_->ReadDirRows("alice", "d");
    ASSERT_TRUE(ahead.has_value()) << ahead.error().message();
    EXPECT_EQ(st_->CommitCount(), commits);
    if (changed) {
      // The listing itself still agrees with the rows, so nothing but this update of the folder's
      // row can reveal that the rows read ahead are out of date.
      ASSERT_EQ(sqlite3_exec(other,
                             "UPDATE nodes SET etag='00000000000000ee' "
                             "WHERE owner='alice' AND path='d'",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    Node self;
    auto rows = st_->ReconcileDir("alice", "d", listing, {}, &*ahead, &self);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    // The folder's row is compared with a fresh read in both rounds. The literal tag below also
    // proves that the other connection's change was really there to be seen.
    expectSameNode(self, Row("alice", "d"));
    if (changed) {
      EXPECT_EQ(self.ETag, "00000000000000ee");
    }
  }
  sqlite3_close(other);
}

// Rows read before are kept for the next listing of the same folder, and
// never outlive a change: one made on the same connection (by the store
// itself, which counts no commit of another connection), one committed by
// another connection, and a change of the schema are each seen by the next
// read.
TEST_F(NodesReconcileTest, RowsReadBeforeAreReadAgainAfterAnyChange) {
  addDirs("alice", {"", "d"});
  const std::vector<FileInfo> listing = {File("a", 1, 1000), File("b", 2, 1000)};
  reconcile("alice", "d", listing);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &other), SQLITE_OK);
  // Both ways leave d/b with the size and time of the listing, so the listing finds nothing to
  // correct. Only the id and the tag can tell an old row from the current one. An ASSERT in this
  // lambda ends the lambda, not the test.
  auto replaceB = [&](bool here) {
    if (here) {
      ASSERT_TRUE(st_->DeletePath("alice", "d/b").has_value());
      ASSERT_TRUE(st_->SyncPath("alice", "d/b", File("b", 2, 1000)).has_value());
    } else {
      ASSERT_EQ(sqlite3_exec(other,
                             "UPDATE nodes SET id=id+1000, etag='00000000000000ff' "
                             "WHERE owner='alice' AND path='d/b'",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
  };
  for (bool here : {true, false}) {
    SCOPED_TRACE(here ? "changed by the store" : "changed by another connection");
    { auto primed = st_->ReadDirRows("alice", "d"); }
    // The read just before is dropped at once. It serves only to make the store hold rows for this
    // folder, which the change now makes out of date.
    replaceB(here);
    auto ahead = st_->ReadDirRows("alice", "d");
    ASSERT_TRUE(ahead.has_value()) << ahead.error().message();
    auto rows = st_->ReconcileDir("alice", "d", listing, {}, &*ahead);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    // Row reads the database again, so a row kept from before the change would differ in its id or
    // tag.
    for (const Node& r : *rows) expectSameNode(r, Row("alice", r.Path));
  }
  sqlite3_close(other);
  { auto primed = st_->ReadDirRows("alice", "d"); }
  ExecOn(*st_, "ALTER TABLE nodes RENAME TO gone");
  // The rows were read successfully a moment ago, but with the table renamed the read must fail.
  // An answer from kept rows would hide the change of the schema.
  EXPECT_FALSE(st_->ReadDirRows("alice", "d").has_value());
  ExecOn(*st_, "ALTER TABLE gone RENAME TO nodes");
}

TEST_F(NodesReconcileTest, StaleSnapshotWritesNothing) {
  addDirs("alice", {"", "dir"});
  addNode("alice", "file", false, 5);
  struct Case {
    const char* name;
    const char* folder;
    bool folderOnDisk;
  };
  // The first two are refused by the index: there is no row for "missing", and the row of "file"
  // is not a folder. The third has a proper folder row, and only the predicate says that the
  // folder is gone.
  const Case cases[] = {
      {"not indexed", "missing", true},
      {"indexed as a file", "file", true},
      {"gone from disk", "dir", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = tags("alice");
    const int64_t w = st_->WriteCount();
    auto r = st_->ReconcileDir("alice", c.folder, {File("x", 1, 1)}, [&](const std::string& p) {
      // The answer is true for any path but the folder's own, so the entry "x" is never the reason
      // for the refusal.
      return p != c.folder || c.folderOnDisk;
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrStaleSnapshot));
    EXPECT_EQ(r.error().message(), "stale directory snapshot");
    EXPECT_EQ(st_->WriteCount() - w, 0);
    EXPECT_EQ(tags("alice"), before);
  }
  // Without a predicate only the index decides.
  auto r = st_->ReconcileDir("alice", "file", {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrStaleSnapshot));
  // An empty listing of an indexed folder is valid and simply means that the folder is empty. Only
  // the folder's own state makes a snapshot stale.
  EXPECT_TRUE(st_->ReconcileDir("alice", "dir", {}, {}).has_value());
}

TEST_F(NodesReconcileTest, ExistsPredicateCoversEntriesThatMovedMeanwhile) {
  addDirs("alice", {"", "d"});
  const int64_t appeared = addNode("alice", "d/appeared.txt", false, 1);
  addNode("alice", "d/gone.txt", false, 1);
  // Time 1 and size 1 are what the listing below gives, so this row is neither changed nor written
  // again.
  const int64_t kept = addNode("alice", "d/kept.txt", false, 1, 1);
  // The predicate sees only appeared.txt (written after the folder was read);
  // vanished.txt and kept.txt were listed but are gone by now.
  auto onDisk = [](const std::string& p) { return p == "d" || p == "d/appeared.txt"; };
  // The predicate is asked in both directions. An unlisted row stays if its file is on disk
  // (appeared.txt) and goes if it is not (gone.txt). A listed name without a row is stored only if
  // it is on disk, so vanished.txt is passed over.
  const std::vector<Node> rows =
      reconcile("alice", "d", {File("vanished.txt", 1, 1), File("kept.txt", 1, 1)}, onDisk);
  // With a predicate the result can be shorter than the listing, so a caller can't match rows to
  // entries by position and has to go by the path.
  ASSERT_EQ(rows.size(), 1u);   // vanished.txt is neither stored nor returned
  EXPECT_EQ(rows[0].ID, kept);  // a row present is used even when the predicate says gone
  EXPECT_EQ(paths("alice"), (std::vector<std::string>{"", "d", "d/appeared.txt", "d/kept.txt"}));
  EXPECT_EQ(Row("alice", "d/appeared.txt").ID, appeared);
  EXPECT_NE(tag("alice", "d"), kTag);  // gone.txt's removal is a change

  // Without a predicate the same listing stores vanished.txt and drops appeared.txt.
  reconcile("alice", "d", {File("vanished.txt", 1, 1), File("kept.txt", 1, 1)});
  EXPECT_EQ(paths("alice"), (std::vector<std::string>{"", "d", "d/kept.txt", "d/vanished.txt"}));
}

TEST_F(NodesReconcileTest, AFailingStatementLeavesTheIndexAsItWas) {
  addDirs("alice", {"", "d", "d/old"});
  const int64_t child = addNode("alice", "d/old/x", false, 1);
  // A delete trigger in SQLite runs per row, so it fires only if there is an album entry to
  // delete. This one lies below d/old, which the listing leaves out.
  addAlbumItem(1, child);
  exec(
      "CREATE TRIGGER keep_items BEFORE DELETE ON album_items BEGIN SELECT RAISE(ABORT,'kept'); "
      "END");
  const auto before = tags("alice");
  auto r = st_->ReconcileDir("alice", "d", {File("new.txt", 1, 1)}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("kept"), std::string::npos) << r.error().message();
  // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open. Getting
  // back the earlier state in full therefore depends on the store rolling back the whole
  // transaction.
  EXPECT_EQ(tags("alice"), before);  // new.txt's insert went back too
}

// ---- removing trees ----

using NodesDeleteTest = NodesTest;

TEST_F(NodesDeleteTest, SubtreeGoesWithItsFavoritesAndAlbumItems) {
  enum class Op { kListing, kDeletePath, kPurgeTree };
  struct Case {
    const char* name;
    Op op;
    // PurgeTree removes the same rows as the other two ways but leaves the ancestors' tags alone,
    // so a caller can't rely on it to announce a change.
    bool touches;
  };
  const Case cases[] = {
      {"listing without it", Op::kListing, true},
      {"DeletePath", Op::kDeletePath, true},
      {"PurgeTree", Op::kPurgeTree, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string owner = c.name;
    addDirs(owner, {"", "top", "top/d", "top/d/old", "top/d/old/y"});
    const int64_t old = Row(owner, "top/d/old").ID;
    const int64_t x = addNode(owner, "top/d/old/x", false, 1);
    const int64_t z = addNode(owner, "top/d/old/y/z", false, 2);
    // Names that share the prefix but lie outside the subtree.
    const int64_t dot = addNode(owner, "top/d/old.txt", false, 3);
    // In byte order "." comes just before "/" and "0" just after it. The two names thus sit right
    // at the edges of the range below "top/d/old/", and a match on the bare prefix "top/d/old"
    // would take them too.
    const int64_t zero = addNode(owner, "top/d/old0", false, 4);
    // The same path under another owner must stay, so the deletes have to be limited by owner and
    // not only by path.
    const int64_t elsewhere = addNode(owner + " too", "top/d/old/x", false, 5);
    for (int64_t id : {old, x, z, dot, zero, elsewhere}) {
      addFavorite("fan", id);
      addAlbumItem(7, id);
    }

    // In the listing case this stays at its default, which counts as success, because the
    // reconcile helper has already checked its own result.
    Status s;
    switch (c.op) {
      case Op::kListing:
        // Both files are listed with their seeded sizes and time 1000, so the missing "old" is the
        // only change. The retagged ancestors can come from nothing else.
        reconcile(owner, "top/d", {File("old.txt", 3, 1000), File("old0", 4, 1000)});
        break;
      case Op::kDeletePath:
        s = st_->DeletePath(owner, "top/d/old");
        break;
      case Op::kPurgeTree:
        s = st_->PurgeTree(owner, "top/d/old");
        break;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(paths(owner),
              (std::vector<std::string>{"", "top", "top/d", "top/d/old.txt", "top/d/old0"}));
    for (int64_t id : {old, x, z}) {
      EXPECT_FALSE(st_->NodeExists(id)) << id;
      EXPECT_EQ(count("SELECT COUNT(*) FROM favorites WHERE node_id=?", id), 0) << id;
      EXPECT_EQ(count("SELECT COUNT(*) FROM album_items WHERE node_id=?", id), 0) << id;
    }
    for (int64_t id : {dot, zero, elsewhere}) {
      EXPECT_TRUE(st_->NodeExists(id)) << id;
      EXPECT_EQ(count("SELECT COUNT(*) FROM favorites WHERE node_id=?", id), 1) << id;
      EXPECT_EQ(count("SELECT COUNT(*) FROM album_items WHERE node_id=?", id), 1) << id;
    }
    for (const char* p : {"top/d", "top", ""}) {
      EXPECT_EQ(tag(owner, p) != kTag, c.touches) << p;
      if (c.touches) {
        EXPECT_EQ(tag(owner, p), tag(owner, "")) << p;
      }
    }
    EXPECT_EQ(tag(owner, "top/d/old.txt"), kTag);
    // Later cases use the same user and album number, so both tables are emptied to start them
    // without leftovers.
    exec("DELETE FROM favorites");
    exec("DELETE FROM album_items");
  }
}

TEST_F(NodesDeleteTest, FolderThatBecameAFileLosesTheRowsBelowIt) {
  enum class Via { kSyncPath, kListing };
  for (Via via : {Via::kSyncPath, Via::kListing}) {
    const std::string owner = via == Via::kSyncPath ? "sync" : "listing";
    SCOPED_TRACE(owner);
    addDirs(owner, {"", "d", "d/p", "d/p/q"});
    const int64_t p = Row(owner, "d/p").ID;
    const int64_t x = addNode(owner, "d/p/x", false, 100);
    const int64_t y = addNode(owner, "d/p/q/y", false, 200);
    const int64_t sibling = addNode(owner, "d/p.txt", false, 10);
    // This name sorts directly after the range of paths below "d/p". Together with "d/p.txt" it
    // checks both edges of the range when the rows below are removed.
    const int64_t zero = addNode(owner, "d/p0", false, 20);
    for (int64_t id : {p, x, y, sibling}) {
      addFavorite("fan", id);
      addAlbumItem(3, id);
    }
    // The total is 100 + 200 for the two files below d/p, plus 10 and 20 for the files beside it.
    ASSERT_EQ(st_->DirSize(owner, "d"), 330);

    Node now;
    if (via == Via::kSyncPath) {
      now = sync(owner, "d/p", File("p", 7, 1000));
    } else {
      // The other two files are listed as they were seeded. Leaving them out would remove them and
      // spoil the comparison with the SyncPath round.
      const std::vector<Node> rows = reconcile(
          owner, "d", {File("p", 7, 1000), File("p.txt", 10, 1000), File("p0", 20, 1000)});
      ASSERT_EQ(rows.size(), 3u);
      now = rows[0];
    }
    // The row is changed in place and not replaced. This is why favorites and album entries of the
    // node itself remain while those of the nodes below it go.
    EXPECT_EQ(now.ID, p);
    EXPECT_FALSE(now.IsDir);
    EXPECT_EQ(now.Size, 7);
    EXPECT_NE(now.ETag, kTag);
    expectSameNode(Row(owner, "d/p"), now);
    EXPECT_EQ(paths(owner), (std::vector<std::string>{"", "d", "d/p", "d/p.txt", "d/p0"}));
    // The two files below are gone and "p" now counts as a file itself: 7 + 10 + 20 = 37.
    EXPECT_EQ(st_->DirSize(owner, "d"), 37);
    EXPECT_EQ(st_->UserUsage(owner).value().Files, 3);
    for (int64_t id : {x, y}) {
      auto byId = st_->NodeByID(id);
      // NodeByID answers in two layers: the outer one says that the query worked, the inner one
      // whether there is such a row. An absent node is not an error.
      ASSERT_TRUE(byId.has_value());
      EXPECT_FALSE(byId->has_value()) << id;
      EXPECT_EQ(count("SELECT COUNT(*) FROM favorites WHERE node_id=?", id), 0);
      EXPECT_EQ(count("SELECT COUNT(*) FROM album_items WHERE node_id=?", id), 0);
    }
    // The row itself keeps what refers to it, and so does the sibling.
    for (int64_t id : {p, sibling}) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM favorites WHERE node_id=?", id), 1);
      EXPECT_EQ(count("SELECT COUNT(*) FROM album_items WHERE node_id=?", id), 1);
    }
    EXPECT_EQ(Row(owner, "d/p0").ID, zero);
    EXPECT_EQ(tag(owner, "d"), tag(owner, ""));
    EXPECT_NE(tag(owner, "d"), kTag);
  }
}

TEST_F(NodesDeleteTest, RootThatBecameAFileLosesEveryOtherRowOfItsOwner) {
  addDirs("alice", {"", "a"});
  const int64_t f = addNode("alice", "a/f", false, 1);
  addFavorite("alice", f);
  addNode("bob", "a/f", false, 1);
  // Paths below the root don't start with a slash, so a search for the prefix "path/" would look
  // for "/" and find nothing. For the root, the rows below it are all others of the same owner,
  // while bob's row at the same path stays.
  const Node root = sync("alice", "", File("", 9, 1));
  EXPECT_FALSE(root.IsDir);
  EXPECT_EQ(paths("alice"), (std::vector<std::string>{""}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorites"), 0);
  EXPECT_EQ(paths("bob"), (std::vector<std::string>{"a/f"}));
}

// ---- moving trees ----

using NodesMoveTest = NodesTest;

TEST_F(NodesMoveTest, MoveKeepsIdsAndTagsAndReplacesTheDestination) {
  // "ab" here and "a0" below begin with the letter of the folder to be moved but are not inside
  // it. They must keep their paths.
  addDirs("alice", {"", "a", "a/x", "b", "ab"});
  const int64_t a = Row("alice", "a").ID;
  const int64_t ax = Row("alice", "a/x").ID;
  const int64_t axy = addNode("alice", "a/x/y", false, 5, 77);
  const int64_t oldB = Row("alice", "b").ID;
  // The destination already has a row below it. It isn't part of the moved tree, so it must
  // disappear with its favorite and not be mixed with the rows that arrive.
  const int64_t oldBChild = addNode("alice", "b/old", false, 1);
  addFavorite("alice", oldBChild);
  const int64_t zero = addNode("alice", "a0", false, 1);
  addNode("bob", "a/x/y", false, 1);

  ASSERT_TRUE(st_->MovePath("alice", "a", "b").has_value());
  struct Want {
    const char* path;
    const char* dir;
    int64_t id;
  };
  // The new path is the destination plus what followed the source: "a/x/y" becomes "b/x/y", and
  // its folder "a/x" becomes "b/x". The top row's folder comes from the destination path itself.
  // The rows keep their tags, since their content hasn't changed.
  for (const Want& w : {Want{"b", "", a}, Want{"b/x", "b", ax}, Want{"b/x/y", "b/x", axy}}) {
    const Node n = Row("alice", w.path);
    EXPECT_EQ(n.ID, w.id) << w.path;
    EXPECT_EQ(n.Dir, w.dir) << w.path;
    EXPECT_EQ(n.ETag, kTag) << w.path;
  }
  EXPECT_EQ(Row("alice", "b/x/y").Size, 5);
  EXPECT_EQ(Row("alice", "b/x/y").Mtime, 77);
  EXPECT_FALSE(st_->NodeExists(oldB));
  EXPECT_FALSE(st_->NodeExists(oldBChild));
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorites"), 0);
  EXPECT_EQ(paths("alice"), (std::vector<std::string>{"", "a0", "ab", "b", "b/x", "b/x/y"}));
  EXPECT_EQ(Row("alice", "a0").ID, zero);
  EXPECT_EQ(tag("alice", "ab"), kTag);
  EXPECT_NE(tag("alice", ""), kTag);
  EXPECT_EQ(paths("bob"), (std::vector<std::string>{"a/x/y"}));
}

TEST_F(NodesMoveTest, OldAndNewAncestorsGetATagEach) {
  addDirs("alice", {"", "p", "p/q", "r"});
  addNode("alice", "p/q/f", false, 1);
  // The file changes both folder and name. The old side consists of p/q, p and the root, the new
  // side of r and the root, so each side has a folder the other lacks.
  ASSERT_TRUE(st_->MovePath("alice", "p/q/f", "r/g").has_value());
  const std::string oldSide = tag("alice", "p");
  EXPECT_NE(oldSide, kTag);
  EXPECT_EQ(tag("alice", "p/q"), oldSide);
  const std::string newSide = tag("alice", "r");
  EXPECT_NE(newSide, kTag);
  EXPECT_NE(newSide, oldSide);
  EXPECT_EQ(tag("alice", ""), newSide);  // the root is touched on both sides, the new one last
  EXPECT_EQ(Row("alice", "r/g").Dir, "r");
}

TEST_F(NodesMoveTest, MoveOntoItselfKeepsTheTree) {
  addDirs("alice", {"", "a"});
  const int64_t f = addNode("alice", "a/f", false, 1);
  // A move replaces what is at its destination. With source and destination equal, clearing the
  // destination first would delete the very tree to be moved, so this must do nothing and touch no
  // ancestor.
  ASSERT_TRUE(st_->MovePath("alice", "a", "a").has_value());
  ASSERT_TRUE(st_->RekeyTree("alice", "a", "alice", "a").has_value());
  EXPECT_EQ(Row("alice", "a/f").ID, f);
  for (const auto& [path, t] : tags("alice")) EXPECT_EQ(t, kTag) << path;
}

TEST_F(NodesMoveTest, RekeyToTheTrashAndBackKeepsEveryId) {
  addDirs("alice", {"", "docs", "docs/t", "docs/t/sub"});
  const int64_t t = Row("alice", "docs/t").ID;
  const int64_t sub = Row("alice", "docs/t/sub").ID;
  const int64_t f = addNode("alice", "docs/t/sub/f", false, 3);
  addFavorite("alice", f);
  const int64_t stale = addNode("~trash:alice", "7", false, 1);  // left from an older item

  // The trash is simply another owner, and the path given there is the new top of the tree.
  // "docs/t/sub/f" becomes "7/sub/f", and the stale row at "7" is replaced like the destination of
  // a move.
  ASSERT_TRUE(st_->RekeyTree("alice", "docs/t", "~trash:alice", "7").has_value());
  EXPECT_EQ(paths("alice"), (std::vector<std::string>{"", "docs"}));
  EXPECT_EQ(paths("~trash:alice"), (std::vector<std::string>{"7", "7/sub", "7/sub/f"}));
  EXPECT_FALSE(st_->NodeExists(stale));
  auto trashed = st_->NodeByID(f);
  ASSERT_TRUE(trashed.has_value() && trashed->has_value());
  EXPECT_EQ((*trashed)->Owner, "~trash:alice");
  EXPECT_EQ((*trashed)->Path, "7/sub/f");
  EXPECT_EQ((*trashed)->Dir, "7/sub");
  EXPECT_EQ(Row("~trash:alice", "7").Dir, "");
  // The tree has left alice's folder, so its ancestors there are touched. The trash has no root
  // row to touch, and the list of paths above shows that none is created.
  EXPECT_NE(tag("alice", "docs"), kTag);
  EXPECT_EQ(tag("alice", "docs"), tag("alice", ""));

  ASSERT_TRUE(st_->RekeyTree("~trash:alice", "7", "alice", "docs/t").has_value());
  EXPECT_TRUE(paths("~trash:alice").empty());
  EXPECT_EQ(Row("alice", "docs/t").ID, t);
  EXPECT_EQ(Row("alice", "docs/t/sub").ID, sub);
  EXPECT_EQ(Row("alice", "docs/t/sub/f").ID, f);
  EXPECT_EQ(Row("alice", "docs/t/sub/f").Dir, "docs/t/sub");
  // The favorite refers to the id alone, so it needs no change of its own as long as both rekeys
  // move the rows and don't copy them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorites WHERE node_id=?", f), 1);
}

// ---- lookups ----

using NodesLookupTest = NodesTest;

TEST_F(NodesLookupTest, ByPathAndById) {
  const Node n = sync("~trash:alice", "3/f.txt", File("f.txt", 8, 99));
  auto byPath = st_->NodeByPath("~trash:alice", "3/f.txt");
  ASSERT_TRUE(byPath.has_value() && byPath->has_value());
  expectSameNode(**byPath, n);
  auto byId = st_->NodeByID(n.ID);
  ASSERT_TRUE(byId.has_value() && byId->has_value());
  expectSameNode(**byId, n);  // the owner comes from the row
  EXPECT_TRUE(st_->NodeExists(n.ID));

  // The same path under another owner gives a successful answer without a row, the same as for an
  // unknown path.
  auto otherOwner = st_->NodeByPath("alice", "3/f.txt");
  ASSERT_TRUE(otherOwner.has_value());
  EXPECT_FALSE(otherOwner->has_value());
  // Only one row exists, so the next number is an id that no row has.
  auto noId = st_->NodeByID(n.ID + 1);
  ASSERT_TRUE(noId.has_value());
  EXPECT_FALSE(noId->has_value());
  EXPECT_FALSE(st_->NodeExists(n.ID + 1));
}

TEST_F(NodesLookupTest, PathNoCaseFoldsAsciiLettersOnly) {
  addDirs("alice", {"", "Docs"});
  addNode("alice", "Docs/README.txt", false);
  addNode("alice", "Docs/Été.txt", false);
  addNode("alice", "Docs/Sub/README.txt", false);
  // An empty expected path means that nothing matches. The result is the stored spelling, not the
  // one asked for.
  struct Case {
    const char* folder;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"Docs", "readme.TXT", "Docs/README.txt"},
      {"", "docs", "Docs"},
      {"Docs", "ÉTé.TXT", "Docs/Été.txt"},
      {"Docs", "été.txt", ""},         // É and é differ outside ASCII
      {"Docs", "sub/readme.txt", ""},  // only rows directly inside the folder
      {"docs", "README.txt", ""},      // the folder is matched exactly
      {"Docs", "missing", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(st_->PathNoCase("alice", c.folder, c.name), c.want) << c.folder << " " << c.name;
  }
  EXPECT_EQ(st_->PathNoCase("bob", "Docs", "readme.txt"), "");
}

TEST_F(NodesLookupTest, ChildDirsAreFoldersOrderedIgnoringCase) {
  // "C" is there because byte order would put it before "a" and "b". The root has the same folder
  // value as these three and must not show up among its own children.
  addDirs("alice", {"", "b", "C", "a", "a/inner"});
  addNode("alice", "file", false);
  addDirs("bob", {"z"});
  auto top = st_->ChildDirs("alice", "");
  ASSERT_TRUE(top.has_value()) << top.error().message();
  std::vector<std::string> got;
  for (const Node& n : *top) {
    EXPECT_TRUE(n.IsDir);
    EXPECT_EQ(n.Owner, "alice");
    got.push_back(n.Path);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "C"}));
  auto inner = st_->ChildDirs("alice", "a");
  ASSERT_TRUE(inner.has_value());
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ((*inner)[0].Path, "a/inner");
}

TEST_F(NodesLookupTest, SizesAndStatsCountIndexedFilesOnly) {
  addDirs("alice", {"", "a", "a/b"});
  addNode("alice", "a/f", false, 1);
  addNode("alice", "a/b/g", false, 10);
  addNode("alice", "a/b/h", false, 100);
  // Its 5000 bytes would show in any total that adds up folder rows as well as files.
  addNode("alice", "a/odd", true, 5000);  // a folder row that carries a size anyway
  addNode("alice", "ab", false, 1000);
  addNode("alice", "a.txt", false, 10000);
  addNode("bob", "a/f", false, 100000);
  struct Case {
    const char* path;
    int64_t want;
  };
  // The total for "a" is 1 + 10 + 100, without "ab" and "a.txt", which only share its first
  // letter. The root adds 1000 and 10000 to that. A file's path gives 0, as nothing lies below it,
  // and so does an unknown path.
  for (const Case& c :
       {Case{"a", 111}, Case{"a/b", 110}, Case{"a/b/g", 0}, Case{"", 11111}, Case{"none", 0}}) {
    EXPECT_EQ(st_->DirSize("alice", c.path), c.want) << c.path;
  }
  // The totals of a folder's child folders at once are DirSize of each.
  using Sizes = std::unordered_map<std::string, int64_t>;
  // Files directly inside the folder, here "ab" and "a.txt", belong to no child folder and are
  // left out. A child without files, such as "a/odd", is absent from the map and not listed with
  // 0.
  EXPECT_EQ(st_->ChildDirSizes("alice", ""), (Sizes{{"a", 111}}));
  EXPECT_EQ(st_->ChildDirSizes("alice", "a"), (Sizes{{"b", 110}}));
  EXPECT_EQ(st_->ChildDirSizes("alice", "a/b"), Sizes{});
  EXPECT_EQ(st_->ChildDirSizes("carol", ""), Sizes{});
  const Usage u = st_->UserUsage("alice").value();
  EXPECT_EQ(u.Files, 5);
  EXPECT_EQ(u.Folders, 3);  // a, a/b, a/odd; not the root
  EXPECT_EQ(u.Bytes, 11111);
  const Usage none = st_->UserUsage("carol").value();
  EXPECT_EQ(none.Files, 0);
  EXPECT_EQ(none.Folders, 0);
  EXPECT_EQ(none.Bytes, 0);
}

TEST_F(NodesLookupTest, UsageOfEveryOwnerAtOnceAgreesWithEachOwnersUsage) {
  addDirs("alice", {"", "a", "a/b"});
  addNode("alice", "a/f", false, 1);
  addNode("alice", "a/b/g", false, 10);
  addNode("alice", "a/odd", true, 5000);  // a folder's size never counts
  addDirs("bob", {""});                   // the root alone: no files, no folders
  addDirs("~trash:alice", {"", "old"});
  addNode("~trash:alice", "old/x", false, 7);
  // The owners come from the rows themselves, so the trash appears as an owner of its own beside
  // alice.
  auto all = st_->UsageByOwner();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  for (const char* owner : {"alice", "bob", "~trash:alice"}) {
    ASSERT_TRUE(all->contains(owner)) << owner;
    const Usage one = st_->UserUsage(owner).value();
    const Usage& grouped = all->at(owner);
    EXPECT_EQ(grouped.Files, one.Files) << owner;
    EXPECT_EQ(grouped.Folders, one.Folders) << owner;
    EXPECT_EQ(grouped.Bytes, one.Bytes) << owner;
  }
  // The three folders are a, a/b and a/odd, without the root. The bytes are 1 + 10, without the
  // folder's 5000.
  EXPECT_EQ(all->at("alice").Files, 2);
  EXPECT_EQ(all->at("alice").Folders, 3);
  EXPECT_EQ(all->at("alice").Bytes, 11);
  EXPECT_EQ(all->at("bob").Folders, 0);
  // An owner without rows is missing from this map, while UserUsage answers such an owner with
  // zeros.
  EXPECT_FALSE(all->contains("carol"));
  // A database that fails is an error, never an empty map.
  ExecOn(*st_, "ALTER TABLE nodes RENAME TO nodes_away");
  EXPECT_FALSE(st_->UsageByOwner().has_value());
}

TEST_F(NodesLookupTest, ChildFolderTotalsAtOnceAgreeWithEachFoldersTotal) {
  // Names that sort next to the folder's range bounds ("x/" and "x0"), that
  // hold blanks and letters of several bytes, and deep files.
  addDirs("alice",
          {"", "x", "x/a", "x/a b", "x/a0", "x/é", "x/é/deep", "x/é/deep/er", "x0", "x.d"});
  // Each size uses a different decimal digit, so a wrong total tells at once which file was
  // counted or left out.
  addNode("alice", "x/a/1", false, 1);
  addNode("alice", "x/a b/2", false, 20);
  addNode("alice", "x/a0/3", false, 300);
  addNode("alice", "x/é/deep/er/4", false, 4000);
  addNode("alice", "x/é/5", false, 50000);
  addNode("alice", "x/top", false, 600000);  // directly inside: no child folder's
  addNode("alice", "x0/6", false, 7000000);
  addNode("alice", "x.d/7", false, 80000000);
  addNode("bob", "x/a/1", false, 900000000);
  for (const char* folder : {"", "x", "x/é", "x/é/deep"}) {
    auto sizes = st_->ChildDirSizes("alice", folder);
    ASSERT_TRUE(sizes.has_value()) << sizes.error().message();
    auto dirs = st_->ChildDirs("alice", folder);
    ASSERT_TRUE(dirs.has_value());
    size_t nonEmpty = 0;
    for (const Node& d : *dirs) {
      // For a top-level path rfind returns npos, and adding 1 wraps around to 0, so the whole path
      // is taken as the name.
      const std::string name = d.Path.substr(d.Path.rfind('/') + 1);
      const int64_t want = *st_->DirSize("alice", d.Path);
      auto it = sizes->find(name);
      // A child folder missing from the map has to be one whose own total is 0.
      EXPECT_EQ(it == sizes->end() ? 0 : it->second, want) << folder << " / " << name;
      nonEmpty += want > 0;
    }
    // Counting the children with a positive total checks the other direction: the map holds no
    // empty folder and no name that isn't a child folder.
    EXPECT_EQ(sizes->size(), nonEmpty) << folder;
  }
  using Sizes = std::unordered_map<std::string, int64_t>;
  // The total for "é" is 4000 from three levels down plus 50000 directly inside it. "x/top" lies
  // in the folder itself, and "x0/6" and "x.d/7" lie outside it.
  EXPECT_EQ(st_->ChildDirSizes("alice", "x"),
            (Sizes{{"a", 1}, {"a b", 20}, {"a0", 300}, {"é", 54000}}));
}

// Totals given before are given again only while nothing has changed: a
// file's new size written by the store itself, or by another connection,
// and a schema change are each seen by the next call.
TEST_F(NodesLookupTest, ChildFolderTotalsAreComputedAgainAfterAnyChange) {
  addDirs("alice", {"", "d", "d/s"});
  addNode("alice", "d/s/f", false, 5);
  using Sizes = std::unordered_map<std::string, int64_t>;
  // This first call is what gives the store a total it could hand out again, so each change below
  // has to make that total invalid.
  ASSERT_EQ(st_->ChildDirSizes("alice", "d"), (Sizes{{"s", 5}}));
  ASSERT_TRUE(st_->SyncPath("alice", "d/s/f", File("f", 7, 1)).has_value());
  EXPECT_EQ(st_->ChildDirSizes("alice", "d"), (Sizes{{"s", 7}}));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &other), SQLITE_OK);
  // This change doesn't pass through the store, so the store can learn of it only from the
  // database.
  ASSERT_EQ(
      sqlite3_exec(other, "UPDATE nodes SET size=9 WHERE path='d/s/f'", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(st_->ChildDirSizes("alice", "d"), (Sizes{{"s", 9}}));
  ExecOn(*st_, "ALTER TABLE nodes RENAME TO gone");
  // The totals were given successfully before, so a failure here shows that they are not handed
  // out once the table they came from is gone.
  EXPECT_FALSE(st_->ChildDirSizes("alice", "d").has_value());
  ExecOn(*st_, "ALTER TABLE gone RENAME TO nodes");
}

TEST_F(NodesLookupTest, PlainResultsHideErrorsAndTheOthersReportThem) {
  const Node n = sync("alice", "f", File("f", 5, 1));
  st_->Close();
  EXPECT_FALSE(st_->DirSize("alice", "").has_value());
  EXPECT_FALSE(st_->ChildDirSizes("alice", "").has_value());
  EXPECT_FALSE(st_->UserUsage("alice").has_value());
  // These two return a bare bool and a string, so a failing database looks just like "not found".
  // The node and a matching name do exist, yet the answers are false and "". A caller who needs to
  // know the difference has to use one of the calls that report errors.
  EXPECT_FALSE(st_->NodeExists(n.ID));
  EXPECT_EQ(st_->PathNoCase("alice", "", "F"), "");
  EXPECT_FALSE(st_->NodeByPath("alice", "f").has_value());
  EXPECT_FALSE(st_->NodeByID(n.ID).has_value());
  EXPECT_FALSE(st_->ChildDirs("alice", "").has_value());
  // The calls that write report the closed store as well, so a change that wasn't stored can't be
  // taken for one that was.
  EXPECT_FALSE(st_->SyncPath("alice", "g", File("g", 1, 1)).has_value());
  EXPECT_FALSE(st_->ReconcileDir("alice", "", {}, {}).has_value());
  EXPECT_FALSE(st_->DeletePath("alice", "f").has_value());
}

}  // namespace
}  // namespace fh::store
