/*
 * Checks creating, deleting, moving and copying of files by sending requests to a test server;
 * only the name check and the tree copy are called directly. Tests built on the shared fixture
 * start with two users and two shares, and put files straight onto the disk, past the index. They
 * then compare three views that must agree: the reply, the real files, and the index rows,
 * including those of trashed items. Paths in requests are in alice's view, while the disk and
 * index helpers take an owner and that owner's own path, so a shared item has a different path on
 * each side.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/testing.h"
#include "store/test_util.h"
#include "tree/copy.h"
#include "tree/tree.h"

namespace fh::server {
namespace {

using testing::BasicAuth;
using testing::Fields;
using testing::FilesURL;
using testing::Reply;
using testing::TestServer;
using testing::TestServerOptions;

// The two long names sit on either side of the limit: 255 bytes pass and 256 do not. Only the
// exact names "." and ".." are refused, so "..." and ".hidden" pass, and so do bytes that are not
// valid UTF-8.
TEST(FileopsValidNameTest, AcceptsOnlyUsableNames) {
  struct Case {
    // A std::string and not a char pointer, because one entry holds a NUL in the middle. Its
    // explicit length of 5 keeps the bytes after "nul", which a C string would lose, leaving the
    // valid name "nul".
    std::string name;
    bool want;
  } cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {std::string(256, 'a'), false},
      {std::string(255, 'a'), true},
      {"a/b", false},
      {"dir/", false},
      {"a\\b", false},
      {"tab\there", false},
      {std::string("nul\0x", 5), false},
      {"line\nbreak", false},
      {"with blanks .txt", true},
      {"Ärger über Straße", true},
      {"\xff\xfe broken utf-8", true},
      {"...", true},
      {".hidden", true},
  };
  // The brackets keep an empty name or one with blanks at its ends visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(tree::ValidName(c.name), c.want) << "[" << c.name << "]";
}

TEST(CopyTreeTest, ALinkIsNotFollowedEvenAtTheTop) {
  store::TempDir dir;
  const std::string d = dir.path();
  std::filesystem::create_directories(d + "/folder");
  std::ofstream(d + "/folder/f.txt") << "f";
  std::ofstream(d + "/file.txt") << "x";
  std::filesystem::create_directory_symlink(d + "/folder", d + "/dirlink");
  std::filesystem::create_symlink(d + "/file.txt", d + "/filelink");
  for (const char* link : {"dirlink", "filelink"}) {
    const std::string to = d + "/copy-of-" + link;
    std::vector<std::pair<std::string, FileInfo>> entries;
    Status s = tree::CopyTree(tree::SystemDisk(), d + "/" + link, to, false, &entries);
    // An assertion, since the next line reads the error, which exists only when the copy failed.
    ASSERT_FALSE(s.has_value()) << link;
    EXPECT_TRUE(s.error().Is(ErrorKind::kNotExist)) << link;
    // symlink_status looks at the entry itself, so even a dangling link left at the target would
    // count as something created.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(to))) << link;
  }
}

// The server with alice, and bob who shares "pub" read-only and "rw" writable
// with her (she sees them as "pub (bob)" and "rw (bob)").
class FileopsTest : public ::testing::Test {
 protected:
  // Derived fixtures pass options here because the server is built with them; SetUp runs only
  // after that.
  explicit FileopsTest(TestServerOptions options = {}) : srv_(std::move(options)) {}

  // The shared folders are made on bob's disk first, then the shares are stored. The last argument
  // of AddShare makes the share read-only, so "pub" refuses alice's changes and "rw" takes them.
  // The shares are written to the store directly, and ReloadShares has the file layer take them up
  // before the first request.
  void SetUp() override {
    srv_.AddUser("alice", "pw-alice");
    srv_.AddUser("bob", "pw-bob");
    mkdir("pub", "bob");
    mkdir("rw", "bob");
    writeFile("pub/shared.txt", "from bob", "bob");
    ASSERT_TRUE(srv_.st().AddShare("bob", "pub", "alice", true).has_value());
    ASSERT_TRUE(srv_.st().AddShare("bob", "rw", "alice", false).has_value());
    ASSERT_TRUE(srv_.fs().ReloadShares().has_value());
  }
  // Hooks set by tests capture local variables of the test body by reference. Those are gone by
  // now while the server still lives, so the hook must not stay installed.
  void TearDown() override { srv_.srv().tree().SetRenameHookForTest({}); }
  // Runs `fn` inside the tree lock right before a move's rename.
  void beforeMoveRename(std::function<void()> fn) {
    // The tree calls the same hook for uploads too, telling them apart by the flag; only the
    // rename of a move runs `fn`.
    srv_.srv().tree().SetRenameHookForTest([fn = std::move(fn)](bool upload) {
      if (!upload) fn();
    });
  }

  static Fields auth(Fields more = {}) {
    more.insert(more.begin(), BasicAuth("alice", "pw-alice"));
    return more;
  }
  // Sends the request as alice, with `path` in her view, so an item of bob's is named through its
  // share, as in "rw (bob)/a.txt".
  Reply req(std::string_view method, std::string_view path, Fields extra = {}) {
    return srv_.Do(method, FilesURL("alice", path), auth(std::move(extra)));
  }
  std::string destURL(std::string_view path) {
    // An absolute URL with the server's own address, the form in which the tests send a
    // Destination.
    return "http://" + srv_.Addr() + FilesURL("alice", path);
  }
  Reply moveCopy(std::string_view method, std::string_view from, std::string_view to,
                 Fields extra = {}) {
    // `extra` goes in ahead of the Destination, so a test can add Overwrite, Depth or
    // preconditions without building the URL itself.
    extra.emplace_back("Destination", destURL(to));
    return req(method, from, std::move(extra));
  }
  // Takes the owner's own path and not alice's view: what she calls "rw (bob)/a.txt" is
  // real("rw/a.txt", "bob").
  std::string real(std::string_view path, std::string_view owner = "alice") {
    return srv_.fs().Real(owner, path);
  }
  void writeFile(std::string_view path, std::string_view content,
                 std::string_view owner = "alice") {
    // Writes past the server, so the index learns of the file only when something looks it up,
    // such as idOf or a request. The temporary stream closes at the end of the statement, so the
    // content is on disk before the next one.
    std::ofstream(real(path, owner), std::ios::binary) << content;
  }
  void mkdir(std::string_view path, std::string_view owner = "alice") {
    std::filesystem::create_directories(real(path, owner));
  }
  bool onDisk(std::string_view path, std::string_view owner = "alice") {
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as present whatever it points to.
    return ::lstat(real(path, owner).c_str(), &st) == 0;
  }
  // The id of a path's row, brought in line with the disk first; 0 if none.
  int64_t idOf(std::string_view path, std::string_view owner = "alice") {
    Result<store::Node> n = srv_.fs().NodeFor(owner, path);
    return n ? n->ID : 0;
  }
  // The id stored in the index for a path, without looking at the disk.
  int64_t rowID(std::string_view owner, std::string_view path) {
    Result<std::optional<store::Node>> n = srv_.st().NodeByPath(owner, path);
    // A failed query and a path without a row both give 0, so tests that expect an id to survive
    // compare with one taken beforehand through idOf.
    return n && n->has_value() ? (*n)->ID : 0;
  }
  // Lists the owner's trash in order of id. A failed query is reported as a test failure and then
  // yields an empty list.
  std::vector<store::TrashItem> trash(std::string_view owner = "alice") {
    Result<std::vector<store::TrashItem>> items =
        srv_.st().trashQuery("WHERE owner=? ORDER BY id", {std::string(owner)});
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so work only in
    // void functions.
    EXPECT_TRUE(items.has_value());
    return items.value_or(std::vector<store::TrashItem>{});
  }
  // Checks that the reply describes the item as it is indexed now. `path` is the owner's own, so
  // an item put into bob's share is passed as "rw/a.txt" with "bob". The ASSERT inside leaves only
  // this helper; the calling test goes on.
  void expectIdentity(const Reply& r, std::string_view path, std::string_view owner = "alice") {
    Result<store::Node> n = srv_.fs().NodeFor(owner, path);
    ASSERT_TRUE(n.has_value()) << path;
    EXPECT_EQ(r.headers.Get("OC-FileId"), srv_.srv().fileID(n->ID)) << path;
    EXPECT_EQ(r.headers.Get("ETag"), "\"" + n->ETag + "\"") << path;
  }
  TestServer srv_;
};

// ---- MKCOL ----

using MkcolTest = FileopsTest;

// The first request creates "docs", which the table then expects to exist. A parent that is a file
// gives the same 409 as one that is missing. The root and a share's mount point both answer 405,
// but with different bodies.
TEST_F(MkcolTest, CreatesOnceAndRefusesWhatItCannot) {
  Reply made = req("MKCOL", "docs");
  EXPECT_EQ(made.status, 201);
  EXPECT_TRUE(std::filesystem::is_directory(real("docs")));
  expectIdentity(made, "docs");
  writeFile("a.txt", "a");
  struct Case {
    const char* path;
    int want;
    const char* body;
  } cases[] = {
      {"docs", 405, "Already exists\n"},
      {"a.txt", 405, "Already exists\n"},
      {"missing/sub", 409, "Parent folder does not exist\n"},
      {"a.txt/sub", 409, "Parent folder does not exist\n"},
      {"", 405, "Method Not Allowed\n"},
      {"pub (bob)/new", 403, "Forbidden\n"},
      {"rw (bob)", 405, "Already exists\n"},
  };
  for (const Case& c : cases) {
    Reply r = req("MKCOL", c.path);
    EXPECT_EQ(r.status, c.want) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // "pub (bob)/new" in alice's view would have appeared here, in bob's own tree.
  EXPECT_FALSE(onDisk("pub/new", "bob"));
  EXPECT_EQ(req("MKCOL", "rw (bob)/fromalice").status, 201);
  EXPECT_TRUE(std::filesystem::is_directory(real("rw/fromalice", "bob")));
}

// ---- DELETE ----

using DeleteTest = FileopsTest;

// Trashing moves the index rows along with the files, so ids survive. The ids are read first
// because the files were written past the index and have no rows until looked up.
TEST_F(DeleteTest, FolderGoesToTheTrashWithItsIds) {
  mkdir("Docs/sub");
  writeFile("Docs/sub/report.pdf", "pdf!");
  const int64_t folderID = idOf("Docs/sub");
  const int64_t fileID = idOf("Docs/sub/report.pdf");
  // Without a real id the comparisons below could pass as 0 against 0.
  ASSERT_NE(fileID, 0);

  EXPECT_EQ(req("DELETE", "Docs/sub").status, 204);
  EXPECT_FALSE(onDisk("Docs/sub"));
  std::vector<store::TrashItem> items = trash();
  ASSERT_EQ(items.size(), 1u);
  const store::TrashItem& it = items[0];
  EXPECT_EQ(it.Name, "sub");
  EXPECT_EQ(it.OrigDir, "Docs");
  EXPECT_TRUE(it.IsDir);
  // The size of a trashed folder is that of its content: the one file holds the 4 bytes "pdf!".
  EXPECT_EQ(it.Size, 4);
  // Rows of trashed items belong to the owner name "~trash:alice", and their path starts with the
  // number of the trash item instead of the old name. For item 7, the report would be found at
  // "7/report.pdf".
  const std::string n = std::to_string(it.ID);
  EXPECT_EQ(testing::ReadFile(srv_.fs().TrashPath("alice", it.ID) + "/report.pdf"), "pdf!");
  EXPECT_EQ(rowID("~trash:alice", n), folderID);
  EXPECT_EQ(rowID("~trash:alice", n + "/report.pdf"), fileID);
  EXPECT_EQ(rowID("alice", "Docs/sub/report.pdf"), 0);
}

TEST_F(DeleteTest, RefusesRootsSharesAndMissingItems) {
  struct Case {
    const char* path;
    int want;
  } cases[] = {
      {"", 403},         {"rw (bob)", 403}, {"pub (bob)", 403}, {"pub (bob)/shared.txt", 403},
      {"nope.txt", 404},
  };
  for (const Case& c : cases) EXPECT_EQ(req("DELETE", c.path).status, c.want) << c.path;
  EXPECT_TRUE(onDisk("pub/shared.txt", "bob"));
  EXPECT_TRUE(trash().empty());
  // A deleted item goes to the trash of its owner, so a wrongly accepted delete inside a share
  // would show up in bob's trash and not in alice's.
  EXPECT_TRUE(trash("bob").empty());
}

class DeleteWithoutTrashTest : public FileopsTest {
 protected:
  // With TrashDays at -1 a delete removes the item at once instead of moving it to the trash.
  DeleteWithoutTrashTest() : FileopsTest({.config = [](config::Config& c) { c.TrashDays = -1; }}) {}
};

TEST_F(DeleteWithoutTrashTest, RemovesAtOnce) {
  mkdir("d/e");
  writeFile("d/e/x.txt", "x");
  // Makes sure the rows exist before the delete; otherwise finding none afterwards would prove
  // nothing.
  ASSERT_NE(idOf("d/e/x.txt"), 0);
  EXPECT_EQ(req("DELETE", "d").status, 204);
  EXPECT_FALSE(onDisk("d"));
  EXPECT_EQ(rowID("alice", "d"), 0);
  EXPECT_EQ(rowID("alice", "d/e/x.txt"), 0);
  EXPECT_TRUE(trash().empty());
  // The id 0 serves only to form a path; its parent is the folder that holds all of alice's
  // trashed items. It must exist and be empty, as is_empty throws for a missing folder.
  EXPECT_TRUE(std::filesystem::is_empty(
      std::filesystem::path(srv_.fs().TrashPath("alice", 0)).parent_path()));
}

// The link sits in alice's folder and leads to one bob does not share. With the trash off, a
// delete that followed it would destroy his file for good, so a path through a link has to count
// as not found.
TEST_F(DeleteWithoutTrashTest, RemovesNothingThroughALinkedFolder) {
  mkdir("private", "bob");
  writeFile("private/diary.txt", "dear diary", "bob");
  std::filesystem::create_directory_symlink(real("private", "bob"), real("boblink"));
  EXPECT_EQ(req("DELETE", "boblink/diary.txt").status, 404);
  EXPECT_EQ(testing::ReadFile(real("private/diary.txt", "bob")), "dear diary");
}

// ---- MOVE ----

using MoveTest = FileopsTest;

// A move within one owner's tree is a rename: the row changes its path and keeps its id, and the
// OC-FileId in the reply is built from that same id.
TEST_F(MoveTest, RenameKeepsTheFileID) {
  writeFile("a.txt", "content a");
  const int64_t id = idOf("a.txt");
  Reply r = moveCopy("MOVE", "a.txt", "b.txt");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(rowID("alice", "b.txt"), id);
  EXPECT_EQ(rowID("alice", "a.txt"), 0);
  EXPECT_FALSE(onDisk("a.txt"));
  EXPECT_EQ(testing::ReadFile(real("b.txt")), "content a");
  EXPECT_EQ(r.headers.Get("OC-FileId"), srv_.srv().fileID(id));
  expectIdentity(r, "b.txt");
}

TEST_F(MoveTest, OverwriteHeaderDecidesAboutAnExistingDestination) {
  writeFile("a.txt", "new");
  writeFile("b.txt", "old");
  const int64_t oldB = idOf("b.txt");
  // The header's value is compared without regard to letter case, so both spellings refuse, and
  // neither attempt may touch either file.
  for (const char* f : {"F", "f"}) {
    Reply r = moveCopy("MOVE", "a.txt", "b.txt", {{"Overwrite", f}});
    EXPECT_EQ(r.status, 412) << f;
    EXPECT_EQ(r.body, "Destination already exists\n") << f;
  }
  EXPECT_EQ(testing::ReadFile(real("a.txt")), "new");
  EXPECT_EQ(testing::ReadFile(real("b.txt")), "old");

  const int64_t id = idOf("a.txt");
  Reply r = moveCopy("MOVE", "a.txt", "b.txt", {{"Overwrite", "T"}});
  // 204 and not 201, because something was replaced. The moved file brings its own id to the name,
  // while the old file keeps its id in the trash.
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(testing::ReadFile(real("b.txt")), "new");
  EXPECT_EQ(rowID("alice", "b.txt"), id);
  expectIdentity(r, "b.txt");
  std::vector<store::TrashItem> items = trash();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Name, "b.txt");
  EXPECT_EQ(testing::ReadFile(srv_.fs().TrashPath("alice", items[0].ID)), "old");
  EXPECT_EQ(rowID("~trash:alice", std::to_string(items[0].ID)), oldB);

  writeFile("c.txt", "c");
  EXPECT_EQ(moveCopy("MOVE", "c.txt", "b.txt").status, 204);  // no header: overwrite
}

// Every row is refused, so all of them run against the same layout and leave the trash empty. The
// bodies matter as much as the codes: several rules answer 403, and only the text shows which of
// them was applied.
TEST_F(MoveTest, RulesInOrder) {
  mkdir("dir/sub");
  mkdir("a/b");
  writeFile("a/b/f.txt", "f");
  writeFile("x.txt", "x");
  struct Case {
    const char* method;
    const char* from;
    const char* to;
    int want;
    const char* body;
  } cases[] = {
      {"MOVE", "", "z", 403, "A top-level folder cannot be used here\n"},
      {"MOVE", "x.txt", "", 403, "A top-level folder cannot be used here\n"},
      {"COPY", "x.txt", "pub (bob)/x.txt", 403, "The destination is read-only\n"},
      {"MOVE", "x.txt", "rw (bob)", 403,
       "Put the item inside the shared folder, not in its place\n"},
      {"MOVE", "pub (bob)/shared.txt", "s.txt", 403,
       "The source is read-only: copy it instead of moving\n"},
      {"MOVE", "rw (bob)", "moved", 403, "A shared folder itself cannot be moved or renamed\n"},
      {"COPY", "x.txt", "x.txt", 403, "Source and destination are the same\n"},
      {"MOVE", "dir", "dir/sub/dir", 403, "A folder cannot be moved or copied into itself\n"},
      {"COPY", "dir", "dir/dir", 403, "A folder cannot be moved or copied into itself\n"},
      // Onto an ancestor of the source: the source would go to the trash with it.
      {"MOVE", "a/b", "a", 403, "An item cannot replace a folder it is in\n"},
      {"COPY", "a/b/f.txt", "a", 403, "An item cannot replace a folder it is in\n"},
      {"MOVE", "x.txt", "nowhere/x.txt", 409, "Destination folder does not exist\n"},
      {"MOVE", "missing.txt", "m.txt", 404, "Not Found\n"},
  };
  for (const Case& c : cases) {
    Reply r = moveCopy(c.method, c.from, c.to);
    EXPECT_EQ(r.status, c.want) << c.method << " " << c.from << " -> " << c.to;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.from << " -> " << c.to;
  }
  EXPECT_TRUE(onDisk("a/b/f.txt"));
  EXPECT_TRUE(trash().empty());
  // A sibling whose name merely starts like the source is no subfolder.
  EXPECT_EQ(moveCopy("MOVE", "dir", "dir2").status, 201);
  // "dir2" begins with "dir", so the test for a subfolder must compare whole path segments and not
  // just leading characters.
  EXPECT_TRUE(std::filesystem::is_directory(real("dir2/sub")));
  // A Destination outside the request's base.
  Reply bad = req("MOVE", "x.txt", {{"Destination", "http://" + srv_.Addr() + "/elsewhere/x"}});
  // A Destination that cannot be mapped to a path of the user is a malformed request, so it gets
  // 400 and not one of the refusals above.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Bad Request\n");
}

// The two names are hard links to one file, which comparing paths cannot reveal; the file on disk
// has to be compared. Replacing one name by the other is refused even though overwriting is the
// default.
TEST_F(MoveTest, TwoNamesOfOneFileAreNotReplaced) {
  writeFile("a.txt", "one file");
  ASSERT_EQ(::link(real("a.txt").c_str(), real("b.txt").c_str()), 0);
  for (const char* m : {"MOVE", "COPY"}) {
    Reply r = moveCopy(m, "a.txt", "b.txt");
    EXPECT_EQ(r.status, 403) << m;
    EXPECT_EQ(r.body, "Source and destination are the same\n") << m;
  }
  EXPECT_EQ(testing::ReadFile(real("a.txt")), "one file");
  EXPECT_EQ(testing::ReadFile(real("b.txt")), "one file");
  EXPECT_TRUE(trash().empty());
}

// Between owners a move is a copy followed by trashing the source. The new file in bob's tree gets
// an id of its own, and the old id goes with the original into alice's trash.
TEST_F(MoveTest, AcrossAWritableShareCopiesAndTrashesTheSource) {
  writeFile("a.txt", "for bob");
  const int64_t id = idOf("a.txt");
  Reply r = moveCopy("MOVE", "a.txt", "rw (bob)/a.txt");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(testing::ReadFile(real("rw/a.txt", "bob")), "for bob");
  expectIdentity(r, "rw/a.txt", "bob");
  EXPECT_FALSE(onDisk("a.txt"));
  std::vector<store::TrashItem> items = trash();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Name, "a.txt");
  EXPECT_EQ(rowID("~trash:alice", std::to_string(items[0].ID)), id);
  EXPECT_NE(rowID("bob", "rw/a.txt"), id);
}

// The destination is free when the move checks it and is created just before the rename. No
// Overwrite header is sent, so replacing is allowed, yet the late file must stay: it has not been
// moved to the trash, and renaming over it would lose it.
TEST_F(MoveTest, ADestinationThatAppearsBeforeTheRenameIsKept) {
  writeFile("a.txt", "mine");
  const int64_t id = idOf("a.txt");
  const std::string intruder = real("b.txt");
  beforeMoveRename([&] { std::ofstream(intruder, std::ios::binary) << "theirs"; });
  Reply r = moveCopy("MOVE", "a.txt", "b.txt");
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.body, "Destination already exists\n");
  EXPECT_EQ(testing::ReadFile(real("b.txt")), "theirs");
  EXPECT_EQ(testing::ReadFile(real("a.txt")), "mine");
  EXPECT_EQ(rowID("alice", "a.txt"), id);
}

// The rename on disk and the change in the index must succeed or fail together. When the commit
// fails, the folder goes back to its old name and the rows keep their ids.
TEST_F(MoveTest, IndexFailureUndoesTheRename) {
  mkdir("d");
  writeFile("d/a.txt", "stay");
  const int64_t id = idOf("d/a.txt");
  ASSERT_NE(idOf("d"), 0);
  // The index cannot grow any more once the move is under way.
  store::TempDir scratch;
  const Error full = store::MakeLibraryErrors(scratch.path()).full;
  // The fault is set from inside the hook, so commits made before the rename still succeed and the
  // failure hits the move itself.
  beforeMoveRename(
      [&] { srv_.st().SetCommitFaultForTest([&]() -> Status { return Fail(full); }); });
  Reply r = moveCopy("MOVE", "d", "e");
  // The fault would fail every later commit too, and it refers to the local `full`, so it is taken
  // out as soon as the reply is there.
  srv_.st().SetCommitFaultForTest({});
  // 507 is Insufficient Storage: the error for a full index reaches the client as such.
  EXPECT_EQ(r.status, 507);
  EXPECT_TRUE(onDisk("d/a.txt"));
  EXPECT_FALSE(onDisk("e"));
  EXPECT_EQ(rowID("alice", "d/a.txt"), id);
}

// A link to a file outside the data directory, a link to a folder of bob that
// he does not share, and a link in bob's shared folder: none of them leads
// anywhere, as source or as a folder on the way to it, whatever the
// destination's owner.
TEST_F(MoveTest, SymbolicLinksAsSourcesAreNotFound) {
  const std::string outside = srv_.Root() + "/outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/secret.txt") << "secret";
  mkdir("private", "bob");
  writeFile("private/diary.txt", "dear diary", "bob");
  std::filesystem::create_symlink(outside + "/secret.txt", real("filelink"));
  std::filesystem::create_directory_symlink(outside, real("outlink"));
  std::filesystem::create_directory_symlink(real("private", "bob"), real("boblink"));
  std::filesystem::create_symlink(outside + "/secret.txt", real("rw/link", "bob"));
  // Covers a link as the source itself and a link as a folder on the way to it, in alice's own
  // tree and inside a share. With two methods and two destinations each source is tried four
  // times, 24 requests in all.
  const char* sources[] = {"filelink", "outlink",           "outlink/secret.txt",
                           "boblink",  "boblink/diary.txt", "rw (bob)/link"};
  for (const char* method : {"MOVE", "COPY"}) {
    for (const char* from : sources) {
      for (const char* to : {"got", "rw (bob)/got"}) {
        Reply r = moveCopy(method, from, to);
        EXPECT_EQ(r.status, 404) << method << " " << from << " -> " << to;
      }
    }
  }
  EXPECT_FALSE(onDisk("got"));
  EXPECT_FALSE(onDisk("rw/got", "bob"));
  for (const char* link : {"filelink", "outlink", "boblink"}) {
    // The links must still be in place as links: a move may not take the link itself either.
    EXPECT_TRUE(std::filesystem::is_symlink(real(link))) << link;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(real("rw/link", "bob")));
  EXPECT_EQ(testing::ReadFile(outside + "/secret.txt"), "secret");
  EXPECT_EQ(testing::ReadFile(real("private/diary.txt", "bob")), "dear diary");
  EXPECT_TRUE(trash().empty());
  EXPECT_TRUE(trash("bob").empty());
}

// If-Match, If-None-Match and the entity tags of If, tested against the
// source (the request's own resource) of DELETE, MOVE and COPY.
TEST_F(MoveTest, PreconditionsOnTheSource) {
  writeFile("a.txt", "current");
  Result<store::Node> node = srv_.fs().NodeFor("alice", "a.txt");
  ASSERT_TRUE(node.has_value());
  // An entity tag is sent in double quotes, which the stored ETag does not contain.
  const std::string tag = "\"" + node->ETag + "\"";
  const std::string self = destURL("a.txt");
  // In If, conditions within one pair of parentheses must all hold, while one matching list among
  // several is enough. So a lock token beside the right tag gives 412, but the same two in
  // separate lists go ahead. Lists under the URL of another resource are not held against the
  // source. Weak tags (W/) do not match, and broken syntax, or a list without a URL followed by
  // one with a URL, is 400.
  struct Case {
    Fields headers;
    int want;  // 0: the operation goes ahead
  } cases[] = {
      {{{"If-Match", "\"stale\""}}, 412},
      {{{"If-Match", "\"stale\", " + tag}}, 0},
      {{{"If-Match", "*"}}, 0},
      {{{"If-Match", "W/" + tag}}, 412},
      {{{"If-None-Match", tag}}, 412},
      {{{"If-None-Match", "*"}}, 412},
      {{{"If-None-Match", "\"stale\""}}, 0},
      {{{"If", "([" + tag + "])"}}, 0},
      {{{"If", "([\"stale\"])"}}, 412},
      {{{"If", "([W/" + tag + "])"}}, 412},
      {{{"If", "(Not [" + tag + "])"}}, 412},
      {{{"If", "(not [\"stale\"])"}}, 0},
      {{{"If", "([\"stale\"]) ([" + tag + "])"}}, 0},
      {{{"If", "(<opaquelocktoken:f81d4fae-7dec>)"}}, 412},
      {{{"If", "(Not <opaquelocktoken:f81d4fae-7dec>)"}}, 0},
      {{{"If", "(<opaquelocktoken:f81d4fae-7dec> [" + tag + "])"}}, 412},
      {{{"If", "(<opaquelocktoken:f81d4fae-7dec>) ([" + tag + "])"}}, 0},
      {{{"If", "<" + self + "> ([\"stale\"])"}}, 412},
      {{{"If", "<" + self + "> ([\"stale\"]) ([" + tag + "])"}}, 0},
      {{{"If", "<" + FilesURL("alice", "a.txt") + "> ([" + tag + "])"}}, 0},
      {{{"If", "<" + destURL("other.txt") + "> ([\"stale\"])"}}, 0},
      {{{"If", "<" + destURL("other.txt") + "> ([\"stale\"]) <" + self + "> ([" + tag + "])"}}, 0},
      {{{"If", "([" + tag + "])"}, {"If-Match", "\"stale\""}}, 412},
      {{{"If", "[" + tag + "]"}}, 400},
      {{{"If", "([" + tag + "]"}}, 400},
      {{{"If", "()"}}, 400},
      {{{"If", "([stale])"}}, 400},
      {{{"If", "(<opaquelocktoken:x)"}}, 400},
      {{{"If", "<" + self + ">"}}, 400},
      {{{"If", "([" + tag + "]) <" + self + "> ([" + tag + "])"}}, 400},
  };
  int copies = 0;
  for (const Case& c : cases) {
    std::string what;
    for (const auto& [k, v] : c.headers) what += k + ": " + v + "; ";
    if (c.want == 0) {
      // Checked with COPY, which leaves the source as it is.
      const std::string to = "copy" + std::to_string(++copies) + ".txt";
      // Each copy gets a fresh name, so success is 201; reusing a name would replace the earlier
      // copy, answer 204 and fill the trash.
      EXPECT_EQ(moveCopy("COPY", "a.txt", to, c.headers).status, 201) << what;
      EXPECT_EQ(testing::ReadFile(real(to)), "current") << what;
      continue;
    }
    // The same refusal is expected from all three methods. None of them may change the source, as
    // the following rows still depend on its tag.
    EXPECT_EQ(req("DELETE", "a.txt", c.headers).status, c.want) << what;
    EXPECT_EQ(moveCopy("MOVE", "a.txt", "moved.txt", c.headers).status, c.want) << what;
    EXPECT_EQ(moveCopy("COPY", "a.txt", "copied.txt", c.headers).status, c.want) << what;
  }
  EXPECT_EQ(testing::ReadFile(real("a.txt")), "current");
  EXPECT_FALSE(onDisk("moved.txt"));
  EXPECT_FALSE(onDisk("copied.txt"));
  EXPECT_TRUE(trash().empty());

  // A folder's own tag counts for the folder.
  mkdir("d");
  Result<store::Node> dir = srv_.fs().NodeFor("alice", "d");
  ASSERT_TRUE(dir.has_value());
  const std::string dtag = "\"" + dir->ETag + "\"";
  // `tag` belongs to a.txt, so it does not match the folder; only the folder's own tag lets the
  // move through.
  EXPECT_EQ(moveCopy("MOVE", "d", "e", {{"If-Match", tag}}).status, 412);
  EXPECT_TRUE(onDisk("d"));
  EXPECT_EQ(moveCopy("MOVE", "d", "e", {{"If-Match", dtag}}).status, 201);

  // When they hold, MOVE and DELETE go ahead.
  EXPECT_EQ(moveCopy("MOVE", "a.txt", "b.txt", {{"If", "([" + tag + "])"}}).status, 201);
  // The tag read from a.txt still matches under the new name, since a rename leaves the ETag as it
  // was.
  EXPECT_EQ(req("DELETE", "b.txt", {{"If-Match", tag}}).status, 204);
  EXPECT_FALSE(onDisk("b.txt"));
  EXPECT_EQ(trash().size(), 1u);
}

// A data directory that ignores letter case (the probe's answer replaced).
class MoveCaseBlindTest : public FileopsTest {
 protected:
  // Only the setting is replaced and not the disk, so the rules for names that differ in letter
  // case alone can be tested on a file system that tells them apart.
  MoveCaseBlindTest() : FileopsTest({.vfs = {.CaseInsensitive = true}}) {}
};

// The copy comes first because its refusal leaves the file alone. The move is then a plain rename:
// 201 and not 204, the id kept, and nothing in the trash, as the existing "Photo.jpg" is the
// source and not a second item.
TEST_F(MoveCaseBlindTest, ChangingLetterCaseIsARenameNotAReplacement) {
  writeFile("Photo.jpg", "jpeg");
  const int64_t id = idOf("Photo.jpg");
  Reply copy = moveCopy("COPY", "Photo.jpg", "photo.jpg");
  EXPECT_EQ(copy.status, 403);
  EXPECT_EQ(copy.body, "Source and destination are the same\n");
  Reply move = moveCopy("MOVE", "Photo.jpg", "photo.jpg");
  EXPECT_EQ(move.status, 201);
  EXPECT_EQ(rowID("alice", "photo.jpg"), id);
  EXPECT_EQ(testing::ReadFile(real("photo.jpg")), "jpeg");
  EXPECT_TRUE(trash().empty());
}

TEST_F(MoveCaseBlindTest, AnAncestorIsRecognisedInAnyLetterCase) {
  mkdir("Album/b");
  writeFile("Album/b/f.txt", "f");
  // "album" names the same folder as "Album" here, so it holds the source and may not be replaced
  // by it.
  Reply r = moveCopy("MOVE", "Album/b", "album");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "An item cannot replace a folder it is in\n");
  EXPECT_EQ(testing::ReadFile(real("Album/b/f.txt")), "f");
  EXPECT_TRUE(trash().empty());
}

// ---- COPY ----

using CopyTest = FileopsTest;

TEST_F(CopyTest, FolderTreeGetsNewIdsAndKeepsTimes) {
  mkdir("src/sub");
  writeFile("src/one.txt", "1");
  writeFile("src/sub/two.txt", "22");
  // Access time and modification time, in that order. They are set after all files are written,
  // because creating an entry in a folder changes the folder's own modification time.
  const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  for (const char* p : {"src/sub/two.txt", "src/sub", "src"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, real(p).c_str(), old, 0), 0);
  }
  const int64_t srcTwo = idOf("src/sub/two.txt");
  Reply r = moveCopy("COPY", "src", "dst");
  EXPECT_EQ(r.status, 201);
  expectIdentity(r, "dst");
  EXPECT_EQ(testing::ReadFile(real("dst/one.txt")), "1");
  EXPECT_EQ(testing::ReadFile(real("dst/sub/two.txt")), "22");
  const int64_t dstTwo = rowID("alice", "dst/sub/two.txt");  // indexed by the copy itself
  EXPECT_NE(dstTwo, 0);
  EXPECT_NE(dstTwo, srcTwo);
  EXPECT_EQ(rowID("alice", "src/sub/two.txt"), srcTwo);
  // The folders are checked as well as the file: putting entries into a copied folder changes its
  // time, so the copy has to set that time after filling it.
  for (const char* p : {"dst/sub/two.txt", "dst/sub", "dst"}) {
    struct stat st {};
    ASSERT_EQ(::stat(real(p).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << p;
  }
  // No temporary names are left behind.
  for (const auto& e : std::filesystem::recursive_directory_iterator(real("dst"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".fh-copy-")) << e.path();
  }
  // Replacing with COPY: 204 and the old copy in the trash.
  EXPECT_EQ(moveCopy("COPY", "src", "dst").status, 204);
  // The replaced folder is one trash item, however many files it holds.
  EXPECT_EQ(trash().size(), 1u);
}

// A copy that followed the links would bring content from outside the data directory into the
// user's tree. They are skipped without failing the copy, so the plain file still arrives.
TEST_F(CopyTest, LinksInsideAreNotFollowed) {
  mkdir("src");
  writeFile("src/plain.txt", "p");
  const std::string outside = srv_.Root() + "/outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/secret.txt") << "secret";
  std::filesystem::create_directory_symlink(outside, real("src/dirlink"));
  std::filesystem::create_symlink(outside + "/secret.txt", real("src/filelink"));
  EXPECT_EQ(moveCopy("COPY", "src", "dst").status, 201);
  EXPECT_EQ(testing::ReadFile(real("dst/plain.txt")), "p");
  EXPECT_FALSE(onDisk("dst/dirlink"));
  EXPECT_FALSE(onDisk("dst/filelink"));
}

TEST_F(CopyTest, DepthZeroCopiesAFolderAloneAndOneLevelIsRefused) {
  mkdir("src/sub");
  writeFile("src/one.txt", "1");
  writeFile("src/sub/two.txt", "22");
  writeFile("f.txt", "file");
  const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, real("src").c_str(), old, 0), 0);
  // The rows run in order on one source folder. The move must stay last, since it takes "src" away
  // from the rows before it.
  struct Case {
    const char* method;
    const char* from;
    const char* to;     // in alice's view
    const char* depth;  // nullptr: no Depth header
    int want;
    const char* inside;  // a path below `to` that must be there, or nullptr
    bool alone;          // `to` must be an empty folder with the source's time
  } cases[] = {
      {"COPY", "src", "zero", "0", 201, nullptr, true},
      {"COPY", "src", "rw (bob)/zero", "0", 201, nullptr, true},
      {"COPY", "src", "inf", "infinity", 201, "sub/two.txt", false},
      {"COPY", "src", "Inf2", "Infinity", 201, "sub/two.txt", false},
      {"COPY", "src", "none", nullptr, 201, "sub/two.txt", false},
      {"COPY", "f.txt", "f0.txt", "0", 201, nullptr, false},
      {"COPY", "src", "one", "1", 400, nullptr, false},
      {"COPY", "f.txt", "f1.txt", "1", 400, nullptr, false},
      {"COPY", "src", "two", "2", 400, nullptr, false},
      {"COPY", "src", "junk", "deep", 400, nullptr, false},
      // A move takes the whole folder whatever Depth says, also between owners.
      {"MOVE", "src", "rw (bob)/moved", "0", 201, "sub/two.txt", false},
  };
  for (const Case& c : cases) {
    Fields h;
    // No header at all is a case of its own and copies the whole folder, just as "infinity" does.
    if (c.depth != nullptr) h.emplace_back("Depth", c.depth);
    const std::string what = std::string(c.method) + " " + c.from + " -> " + c.to + " Depth " +
                             (c.depth != nullptr ? c.depth : "(none)");
    Reply r = moveCopy(c.method, c.from, c.to, h);
    EXPECT_EQ(r.status, c.want) << what;
    std::string to = c.to;
    std::string owner = "alice";
    if (to.starts_with("rw (bob)/")) {
      // "rw (bob)/" is 9 characters long, so "rw (bob)/zero" in alice's view becomes "rw/zero" in
      // bob's tree, the form the disk helpers need.
      to = "rw/" + to.substr(9);
      owner = "bob";
    }
    // A refused Depth must leave nothing at the destination, not even an empty folder.
    if (c.want != 201) {
      EXPECT_FALSE(onDisk(to, owner)) << what;
      continue;
    }
    if (c.inside != nullptr) {
      EXPECT_TRUE(onDisk(to + "/" + c.inside, owner)) << what;
    }
    if (c.alone) {
      ASSERT_TRUE(std::filesystem::is_directory(real(to, owner))) << what;
      EXPECT_TRUE(std::filesystem::is_empty(real(to, owner))) << what;
      struct stat st {};
      ASSERT_EQ(::stat(real(to, owner).c_str(), &st), 0) << what;
      EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << what;
      // The reply has to describe the new folder even when it lies in bob's tree, so the owner's
      // path is used.
      expectIdentity(r, to, owner);
    }
  }
  EXPECT_EQ(testing::ReadFile(real("f0.txt")), "file");
  // The last row moved the whole folder although it sent Depth 0, so the source is gone and its
  // files are with bob.
  EXPECT_FALSE(onDisk("src"));
  EXPECT_EQ(testing::ReadFile(real("rw/moved/one.txt", "bob")), "1");
}

// Being read-only limits only what is written into the share: reading from it is enough for a
// copy, and the original stays.
TEST_F(CopyTest, ReadOnlyShareCanBeCopiedFromNotInto) {
  EXPECT_EQ(moveCopy("COPY", "pub (bob)/shared.txt", "mine.txt").status, 201);
  EXPECT_EQ(testing::ReadFile(real("mine.txt")), "from bob");
  EXPECT_TRUE(onDisk("pub/shared.txt", "bob"));
  EXPECT_EQ(moveCopy("COPY", "mine.txt", "pub (bob)/mine.txt").status, 403);
  EXPECT_FALSE(onDisk("pub/mine.txt", "bob"));
}

TEST_F(CopyTest, FailureRemovesWhatTheCopyCreated) {
  // A source deep enough that its copy under a longer name exceeds the
  // longest path the system takes: the copy fails part-way down.
  std::string deep = "s";
  // The loop adds "/" and 200 characters at a time, 201 in all, and stops before the real path
  // reaches 4000, so the source itself can still be created.
  const std::string seg(200, 'd');
  while (real(deep).size() + seg.size() + 1 < 4000) deep += "/" + seg;
  mkdir(deep);
  writeFile("s/top.txt", "t");
  // At 250 bytes the name is itself valid, being under the 256 limit. It replaces the one-letter
  // "s", so each path in the copy is 249 bytes longer than its source.
  const std::string longName(250, 'L');
  Reply r = moveCopy("COPY", "s", longName);
  EXPECT_EQ(r.status, 400);
  // The top folder is gone too, and with it whatever had been copied before the failure.
  EXPECT_FALSE(onDisk(longName));
  EXPECT_TRUE(onDisk(deep));
}

}  // namespace
}  // namespace fh::server
