/*
 * Checks the WebDAV layer in two ways. The error mapping and the precondition check are called
 * directly with tables of cases; the rest goes over HTTP to a test server, and the outcome is
 * compared with the reply headers, the files on disk and the index rows. DavTest holds the server,
 * the account alice and helpers that sign requests as her, and UnmountedTest adds indexed content
 * and snapshots to compare around a folder renamed away. Failures are put in from below, through
 * the disk's rule, the tree's rename hook and the store's commit fault, and the last-moment ones
 * need them set in the right order. Several case tables run in order against one tree, so a row
 * may need what an earlier row made.
 */
#include "server/dav.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "server/testing.h"
#include "store/test_util.h"
#include "tree/disk.h"
#include "util/log.h"
#include "vfs/vfs.h"

namespace fh::server {
namespace {

using testing::BasicAuth;
using testing::Fields;
using testing::FilesURL;
using testing::Reply;
using testing::TestServer;

// ---- error mapping and preconditions ----

TEST(HttpStatusTest, FirstMatchingKindWins) {
  // Brings its own status and message, which must come back unchanged, bare or wrapped.
  const Error carrier = Error::WithStatus(412, "Precondition Failed");
  store::TempDir dir;
  // Busy and full errors come from a helper that works in a scratch directory, so the mapping is
  // tried on them and not on errors made up here. The directory is declared first and thus
  // outlives them.
  const store::LibraryErrors db = store::MakeLibraryErrors(dir.path());
  // Most kinds appear bare and wrapped, since added context must not hide the kind underneath. The
  // last two rows match no special kind and fall through to 500; EIO shows that having an errno is
  // not enough to get another answer.
  struct Case {
    const char* what;
    Error err;
    int code;
    const char* msg;
  } cases[] = {
      {"carrier", carrier, 412, "Precondition Failed"},
      {"wrapped carrier", Error::Wrap("finishing", carrier), 412, "Precondition Failed"},
      {"unmounted", vfs::ErrStorageUnavailable, 503, "Storage unavailable"},
      {"wrapped unmounted", Error::Wrap("ensure", vfs::ErrStorageUnavailable), 503,
       "Storage unavailable"},
      {"ENOENT", Error::FromErrno("open", "/x", ENOENT), 404, "Not Found"},
      {"ENOTDIR", Error::FromErrno("open", "/f/x", ENOTDIR), 404, "Not Found"},
      {"wrapped ENAMETOOLONG", Error::Wrap("look", Error::FromErrno("lstat", "/x", ENAMETOOLONG)),
       404, "Not Found"},
      {"EACCES", Error::FromErrno("open", "/x", EACCES), 403, "Forbidden"},
      {"EPERM", Error::FromErrno("rename", "/x", EPERM), 403, "Forbidden"},
      {"ENOSPC", Error::FromErrno("write", "/x", ENOSPC), 507, "Insufficient Storage"},
      {"EDQUOT", Error::FromErrno("write", "/x", EDQUOT), 507, "Insufficient Storage"},
      {"wrapped ENOSPC", Error::Wrap("copy", Error::FromErrno("write", "/x", ENOSPC)), 507,
       "Insufficient Storage"},
      {"database busy", db.busy, 503, "Service Unavailable"},
      {"wrapped database busy", Error::Wrap("reading the account", db.busy), 503,
       "Service Unavailable"},
      {"database full", db.full, 507, "Insufficient Storage"},
      {"wrapped database full", Error::Wrap("indexing", db.full), 507, "Insufficient Storage"},
      {"EIO", Error::FromErrno("fsync", "/x", EIO), 500, "Internal Server Error"},
      {"message only", Error::Msg("boom"), 500, "Internal Server Error"},
  };
  for (const Case& c : cases) {
    auto [code, msg] = httpStatus(c.err);
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_EQ(msg, c.msg) << c.what;
  }
}

// True means the write may go ahead. An If-Match list holds when one of its tags matches: with
// current tag "0123abcd", the list "other", "0123abcd" passes and "other" alone does not. When
// both headers are sent both must hold, so the row that names the current tag in each is refused
// by If-None-Match. Without a current tag, If-Match fails even for "*", while If-None-Match
// passes.
TEST(WritePreconditionsTest, IfMatchAndIfNoneMatchAgainstTheCurrentTag) {
  const std::optional<std::string> tag = "\"0123abcd\"";
  const std::optional<std::string> none;
  struct Case {
    const char* ifMatch;
    const char* ifNoneMatch;
    // A reference, so the rows share the two optionals above. The last row binds a temporary,
    // which lives as long as the array only because Case is an aggregate initialized with braces;
    // giving Case a constructor would end that.
    const std::optional<std::string>& current;
    bool want;
  } cases[] = {
      {"", "", tag, true},
      {"", "", none, true},
      {"\"0123abcd\"", "", tag, true},
      {"\"other\", \"0123abcd\"", "", tag, true},
      {"\"other\"", "", tag, false},
      {"W/\"0123abcd\"", "", tag, false},  // If-Match compares strongly
      {"\"0123abcd\"", "", none, false},
      {"*", "", tag, true},
      {"*", "", none, false},
      {"0123abcd", "", tag, true},  // sent without its quotes
      {"", "*", none, true},
      {"", "*", tag, false},
      {"", "\"0123abcd\"", tag, false},
      {"", "W/\"0123abcd\"", tag, false},  // If-None-Match compares weakly
      {"", "\"other\"", tag, true},
      {"", "\"0123abcd\"", none, true},
      {"\"0123abcd\"", "\"0123abcd\"", tag, false},
      {"\"a,b\"", "", std::optional<std::string>("\"a,b\""), true},  // comma inside quotes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writePreconditionsHold(c.ifMatch, c.ifNoneMatch, c.current), c.want)
        << "If-Match: " << c.ifMatch << " If-None-Match: " << c.ifNoneMatch
        << " current: " << c.current.value_or("(none)");
  }
}

// ---- through the server ----

class DavTest : public ::testing::Test {
 protected:
  DavTest() : srv_(withDisk(disk_)) {}
  // Builds the options in a function because srv_ needs them in the initializer list. They hold a
  // pointer to the disk, not a copy, so a rule set on disk_ later reaches the running server.
  static testing::TestServerOptions withDisk(tree::FaultDisk& d) {
    testing::TestServerOptions o;
    o.disk = &d;
    return o;
  }
  // Only alice exists at the start; tests that need a second account add bob themselves.
  void SetUp() override { srv_.AddUser("alice", "pw-alice"); }
  // A hook may refer to locals of the test body, which are gone by now, so it is dropped before
  // the server is taken down.
  void TearDown() override { srv_.srv().tree().SetRenameHookForTest({}); }
  // Runs `fn` inside the tree lock right before an upload's rename.
  void beforePutRename(std::function<void()> fn) {
    // Renames that are not an upload's pass through untouched. An empty function leaves a hook
    // that does nothing, so beforePutRename({}) switches an earlier one off.
    srv_.srv().tree().SetRenameHookForTest([fn = std::move(fn)](bool upload) {
      if (upload && fn) fn();
    });
  }

  // Puts alice's credentials in front and keeps the given fields in their order. The fields are
  // taken by value, so a case table that passes its own can still use them afterwards.
  static Fields auth(Fields more = {}) {
    more.insert(more.begin(), BasicAuth("alice", "pw-alice"));
    return more;
  }
  Reply put(std::string_view path, std::string_view body, Fields extra = {}) {
    return srv_.Do("PUT", FilesURL("alice", path), auth(std::move(extra)), body);
  }
  // The method is a parameter so that HEAD and PROPFIND requests can share this helper.
  Reply get(std::string_view path, Fields extra = {}, std::string_view method = "GET") {
    return srv_.Do(method, FilesURL("alice", path), auth(std::move(extra)));
  }
  // The place on disk of a path in the owner's own terms. What alice calls "rw (bob)/x.txt" has to
  // be asked for as "rw/x.txt" with owner bob. The path need not exist, and tests use it to show
  // that something was not made.
  std::string real(std::string_view path, std::string_view owner = "alice") {
    return srv_.fs().Real(owner, path);
  }
  // Writes past the server, so the index learns of the file only through a later request or row().
  // The parent folder must exist already: a stream that fails to open drops the content without an
  // error.
  void writeFile(std::string_view path, std::string_view content) {
    std::ofstream(real(path), std::ios::binary) << content;
  }
  // Makes missing parents too and accepts a folder that is already there. Like writeFile it goes
  // past the server.
  void mkdir(std::string_view path, std::string_view owner = "alice") {
    std::filesystem::create_directories(real(path, owner));
  }
  // The index row of a path, brought in line with the disk.
  store::Node row(std::string_view path, std::string_view owner = "alice") {
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
    // empty row handed back; the comparisons that follow then fail as well.
    Result<store::Node> n = srv_.fs().NodeFor(owner, path);
    EXPECT_TRUE(n.has_value()) << path << ": " << n.error().message();
    return n.value_or(store::Node{});
  }
  // Working files of uploads by alice. Tests expect none once a request is over, whether it
  // succeeded or failed. The iterator throws if the folder itself is missing.
  std::vector<std::string> tmpEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(srv_.fs().TmpDir("alice"))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  // The three identity headers of a reply match the index row of `path`.
  void expectIdentity(const Reply& r, std::string_view path, std::string_view owner = "alice") {
    // The row is looked up now, not when the reply was sent, so call this before anything else
    // changes the path.
    const store::Node n = row(path, owner);
    // The row holds the tag bare and the headers carry it in quotes; the id goes through the
    // server's own formatting.
    EXPECT_EQ(r.headers.Get("OC-FileId"), srv_.srv().fileID(n.ID)) << path;
    EXPECT_EQ(r.headers.Get("OC-ETag"), "\"" + n.ETag + "\"") << path;
    EXPECT_EQ(r.headers.Get("ETag"), "\"" + n.ETag + "\"") << path;
  }
  // Shares a folder of bob's with alice, who then sees it as "path (bob)". The share is added to
  // the store directly, so the shares have to be reloaded before a request can use it. Create bob
  // and the folder first. A failed ASSERT here leaves only this helper, not the test.
  void share(std::string_view path, bool readOnly) {
    ASSERT_TRUE(srv_.st().AddShare("bob", path, "alice", readOnly).has_value());
    ASSERT_TRUE(srv_.fs().ReloadShares().has_value());
  }

  // Must stay above srv_: members are built in declaration order and destroyed in reverse, so the
  // disk is there before the server gets its address and is still there while the server shuts
  // down.
  tree::FaultDisk disk_;  // the tree operations' system calls, which a test may fail
  TestServer srv_;
};

TEST_F(DavTest, GetServesRangesConditionsAndIdentity) {
  std::string content;
  // One hundred bytes running through the alphabet, so a range cut at the wrong offset near the
  // start gives different text.
  for (int i = 0; i < 100; ++i) content += static_cast<char>('a' + i % 26);
  writeFile("page.html", content);

  // Both ends of a byte range are included: 0-9 is ten bytes, hence substr(0, 10), and the total
  // after the slash stays 100.
  Reply range = get("page.html", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, content.substr(0, 10));
  EXPECT_EQ(range.headers.Get("Content-Range"), "bytes 0-9/100");
  // A part carries the id and tag of the whole file, so a client can tell which version the part
  // belongs to.
  expectIdentity(range, "page.html");

  Reply whole = get("page.html");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.headers.Get("Content-Type"), "text/html");
  EXPECT_EQ(whole.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(whole.headers.Get("Last-Modified").empty());

  // Sends the tag from the reply straight back: nothing changed, so the answer is 304 and the
  // content is not sent again.
  Reply fresh = get("page.html", {{"If-None-Match", whole.headers.Get("ETag")}});
  EXPECT_EQ(fresh.status, 304);
  EXPECT_EQ(fresh.body, "");

  Reply stale = get("page.html", {{"If-Match", "\"0000000000000000\""}});
  EXPECT_EQ(stale.status, 412);
}

// An SVG can carry script, which a browser would run when the file is opened from the server's own
// address. The sandbox policy prevents that, and nosniff keeps the browser to the declared type.
// HEAD has to show the same headers as GET.
TEST_F(DavTest, FileContentCarriesTheContentGuards) {
  writeFile("x.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>1</script></svg>");
  for (std::string_view method : {"GET", "HEAD"}) {
    Reply r = get("x.svg", {}, method);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << method;
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "sandbox") << method;
    EXPECT_EQ(r.headers.Get("Content-Type"), "image/svg+xml") << method;
  }
  // HEAD sends no body but still has to announce the size of the file.
  Reply head = get("x.svg", {}, "HEAD");
  EXPECT_EQ(head.headers.Get("Content-Length"),
            std::to_string(testing::ReadFile(real("x.svg")).size()));
}

// Covers existence checks on folders, on a share's mount point and on paths that name nothing. The
// share is made before the loop, so "pub (bob)" is there when its row comes up.
TEST_F(DavTest, GetAndHeadOnFoldersAndMissingPaths) {
  mkdir("docs");
  writeFile("a.txt", "a");
  srv_.AddUser("bob", "pw-bob");
  mkdir("pub", "bob");
  share("pub", true);
  struct Case {
    const char* method;
    const char* path;
    int want;
  } cases[] = {
      // A folder (the root and a share's mount point too) answers 200 with
      // its identity and no body: the apps' existence check.
      {"GET", "docs", 200},
      {"HEAD", "docs", 200},
      {"HEAD", "", 200},
      {"GET", "", 200},
      {"HEAD", "pub (bob)", 200},
      {"HEAD", "nope", 404},
      {"GET", "nope.txt", 404},      // nothing there
      {"GET", "a.txt/inside", 404},  // a file on the way (ENOTDIR)
  };
  for (const Case& c : cases) {
    Reply r = get(c.path, {}, c.method);
    EXPECT_EQ(r.status, c.want) << c.method << " " << c.path;
    // A 404 has no index row to compare its headers with.
    if (r.status != 200) continue;
    EXPECT_EQ(r.body, "") << c.method << " " << c.path;
    EXPECT_EQ(r.headers.Get("Content-Length"), "0") << c.method << " " << c.path;
    EXPECT_EQ(r.headers.Get("Content-Type"), "httpd/unix-directory") << c.path;
    // The mount point has no place of that name in alice's tree, so the identity is looked up
    // under bob.
    if (std::string_view(c.path) == "pub (bob)") {
      expectIdentity(r, "pub", "bob");  // the shared folder's own row
    } else {
      expectIdentity(r, c.path);
    }
  }
  // The folder's entity tag is the one a listing reports, so it moves when
  // something inside changes.
  const std::string before = get("docs", {}, "HEAD").headers.Get("ETag");
  writeFile("docs/new.txt", "n");
  // The file went to the disk past the server; the listing lets the server notice it before the
  // folder's tag is read again.
  ASSERT_EQ(srv_.Do("PROPFIND", FilesURL("alice", "docs"), auth({{"Depth", "1"}})).status, 207);
  EXPECT_NE(get("docs", {}, "HEAD").headers.Get("ETag"), before);
}

// The status tells the client what is wrong: 405 for a target that is a folder, 409 for a parent
// that is missing or is no folder, 403 for a read-only share. Where two apply the order counts:
// the mount point "pub (bob)" is a folder too, yet it answers 403, while the writable "rw (bob)"
// answers 405.
TEST_F(DavTest, PutRefusesWhatItCannotWrite) {
  srv_.AddUser("bob", "pw-bob");
  mkdir("pub", "bob");
  mkdir("rw", "bob");
  share("pub", true);
  share("rw", false);
  mkdir("docs");
  writeFile("a.txt", "a");
  struct Case {
    const char* path;
    int want;
  } cases[] = {
      {"", 405},                 // the user's root
      {"pub (bob)", 403},        // a mount point, read-only: refused as read-only first
      {"rw (bob)", 405},         // a mount point, writable
      {"pub (bob)/x.txt", 403},  // inside a read-only share
      {"missing/x.txt", 409},    // no such parent
      {"a.txt/x.txt", 409},      // the parent is a file
      {"docs", 405},             // onto a folder
  };
  for (const Case& c : cases) {
    Reply r = put(c.path, "data", {{"Expect", "100-continue"}});
    EXPECT_EQ(r.status, c.want) << c.path;
  }
  // A refused upload must not reach the owner's tree, make the missing parent on the way or touch
  // the file that was named as a parent.
  EXPECT_FALSE(std::filesystem::exists(real("pub/x.txt", "bob")));
  EXPECT_FALSE(std::filesystem::exists(real("missing")));
  EXPECT_EQ(testing::ReadFile(real("a.txt")), "a");
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(DavTest, PutCreatesThenReplaces) {
  mkdir("docs");
  Reply created = put("docs/n.txt", "first");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "");
  EXPECT_EQ(created.headers.Get("Content-Length"), "0");
  expectIdentity(created, "docs/n.txt");
  EXPECT_EQ(testing::ReadFile(real("docs/n.txt")), "first");
  struct stat st {};
  ASSERT_EQ(::stat(real("docs/n.txt").c_str(), &st), 0);
  // The content arrives through a temporary file, so the permission bits of the finished file are
  // checked: 0644, written by its owner and readable by others.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  Reply replaced = put("docs/n.txt", "second, longer");
  EXPECT_EQ(replaced.status, 204);
  EXPECT_EQ(replaced.body, "");
  // A 204 may leave the length out; if it is there it must be 0.
  EXPECT_THAT(replaced.headers.Get("Content-Length"), ::testing::AnyOf("", "0"));
  expectIdentity(replaced, "docs/n.txt");
  // A replacement keeps the id, so a client sees the same file with new content, while the tag has
  // to change.
  EXPECT_EQ(replaced.headers.Get("OC-FileId"), created.headers.Get("OC-FileId"));
  EXPECT_NE(replaced.headers.Get("ETag"), created.headers.Get("ETag"));

  Reply back = get("docs/n.txt");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, "second, longer");
  // GET must report the tag that the PUT announced. Otherwise a client would take its own upload
  // for a change made by someone else and download it again.
  EXPECT_EQ(back.headers.Get("ETag"), replaced.headers.Get("ETag"));
  EXPECT_TRUE(tmpEntries().empty());
}

// Alice signs the request and names the path as she sees it, but the file and its index row belong
// to bob's tree.
TEST_F(DavTest, PutIntoWritableShareLandsInTheOwnersTree) {
  srv_.AddUser("bob", "pw-bob");
  mkdir("rw", "bob");
  share("rw", false);
  Reply r = put("rw (bob)/from-alice.txt", "hi bob");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(testing::ReadFile(real("rw/from-alice.txt", "bob")), "hi bob");
  expectIdentity(r, "rw/from-alice.txt", "bob");
}

TEST_F(DavTest, SameSizeRewriteInTheSameSecondGetsANewTag) {
  // The same client time makes size and modification time identical.
  const Fields mtime = {{"X-OC-Mtime", "1700000000"}};
  // Both bodies are four bytes long and carry the same time, so a tag made from size and
  // modification time alone would come out equal for "aaaa" and "bbbb".
  Reply one = put("same.txt", "aaaa", mtime);
  ASSERT_EQ(one.status, 201);
  Reply two = put("same.txt", "bbbb", mtime);
  ASSERT_EQ(two.status, 204);
  EXPECT_NE(two.headers.Get("ETag"), one.headers.Get("ETag"));
  EXPECT_EQ(two.headers.Get("OC-FileId"), one.headers.Get("OC-FileId"));

  // What an equal tag would cost: a client holding "aaaa" would be told 304 and never fetch
  // "bbbb".
  Reply again = get("same.txt", {{"If-None-Match", one.headers.Get("ETag")}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "bbbb");
}

TEST_F(DavTest, ClientModificationTimeOnlyWhenInRange) {
  // The first second of the year 2100 in UTC, used as a lower bound for the year 9999 case because
  // a file system may not be able to store that time exactly.
  constexpr int64_t kYear2100 = 4102444800;
  // Both limits are probed: 0 is refused, and 253402300799 is taken while one second more is not.
  // A fraction needs digits on both sides of the dot, so "1700000000." and ".5" fail. "17e8" has
  // the value 1700000000 but is refused for its form.
  struct Case {
    const char* value;
    bool applied;
  } cases[] = {
      {"1700000000", true},
      {"1700000000.0", true},   // the iOS app's form: a floating-point number
      {"1700000000.75", true},  // the fraction dropped
      {"253402300799", true},   // the last second of the year 9999
      {"1700000000.", false},
      {".5", false},
      {"1700000000.5x", false},
      {"253402300800", false},
      {"9223372036854775807", false},
      {"0", false},
      {"-5", false},
      {"soon", false},
      {"17e8", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new name for each case makes each PUT a creation, answered 201, and keeps the time of one
    // case from showing up in the next.
    const std::string name = "t" + std::to_string(i++) + ".txt";
    const int64_t before = ::time(nullptr);
    Reply r = put(name, "x", {{"X-OC-Mtime", c.value}});
    EXPECT_EQ(r.status, 201) << c.value;
    struct stat st {};
    ASSERT_EQ(::stat(real(name).c_str(), &st), 0);
    // The index has to hold the time the file really got, which can differ from the requested one
    // when the file system cannot store that.
    EXPECT_EQ(row(name).Mtime, st.st_mtim.tv_sec) << c.value;
    if (c.applied) {
      EXPECT_EQ(r.headers.Get("X-OC-MTime"), "accepted") << c.value;
      if (std::string_view(c.value).starts_with("1700000000")) {
        EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
      } else {
        // Far in the future, as far as the file system can record it.
        EXPECT_GT(st.st_mtim.tv_sec, kYear2100) << c.value;
      }
    } else {
      // A bad time does not fail the upload. The file is stored with the current time, and the
      // missing header tells the client that its value was not used.
      EXPECT_FALSE(r.headers.Has("X-OC-MTime")) << c.value;
      // File times come from the kernel's coarse clock, which may still be
      // in the second before the one time() read.
      EXPECT_GE(st.st_mtim.tv_sec, before - 1) << c.value;
      EXPECT_LE(st.st_mtim.tv_sec, ::time(nullptr)) << c.value;
    }
  }
}

// The rows that remain are what sets a lost disk apart from a new account, whose folders would
// simply be made; AccountWithoutRowsGetsItsFoldersBack covers that side.
TEST_F(DavTest, UnmountedDiskAnswers503) {
  mkdir("docs");
  writeFile("docs/old.txt", "old");
  row("docs/old.txt");  // indexed
  // The account's folder is gone while its rows remain: the disk is not mounted.
  std::filesystem::remove_all(std::filesystem::path(srv_.fs().FilesRoot("alice")).parent_path());
  // One target lies directly in the root and one in a folder that the index still knows; neither
  // may be taken for a missing parent and answered 409.
  for (std::string_view path : {"top.txt", "docs/new.txt"}) {
    Reply r = put(path, "data");
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, "Storage unavailable\n") << path;
    EXPECT_EQ(r.headers.Get("Retry-After"), "30") << path;
  }
  // Nothing was made on the bare mount point.
  EXPECT_FALSE(std::filesystem::exists(srv_.fs().FilesRoot("alice")));
}

// Run once over an existing file and once for a new name, because a half upload must neither
// replace the one nor create the other.
TEST_F(DavTest, CutOffUploadLeavesNothingBehind) {
  writeFile("keep.txt", "old content");
  for (std::string_view path : {"keep.txt", "new.txt"}) {
    testing::TestClient c = srv_.Connect();
    // Promises 100 bytes, of which 50 are sent before the sending side is closed. Only the
    // announced length lets the server see that the body is incomplete.
    Fields f = auth({{"Content-Length", "100"}});
    ASSERT_TRUE(c.Send("PUT", FilesURL("alice", path), f, std::string(50, 'z')).has_value());
    c.ShutdownWrite();
    // No reply at all: the client must not take it for success.
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(5))) << path;
    EXPECT_TRUE(tmpEntries().empty()) << path;
  }
  EXPECT_EQ(testing::ReadFile(real("keep.txt")), "old content");
  EXPECT_FALSE(std::filesystem::exists(real("new.txt")));
}

// A disk call failing in the middle of a change: a full disk answers 507,
// any other failure 500, and the tree is as it was, with no working file.
TEST_F(DavTest, FailedDiskCallAnswersAnErrorAndLeavesNothingBehind) {
  // keep.txt is a target and also the file that must survive each case. The nested folder makes a
  // copy create folders as well as write a file, so both kinds of call can fail in it.
  writeFile("keep.txt", "old content");
  mkdir("dir/sub");
  writeFile("dir/sub/f.txt", "f");
  // Each row names the system call to fail, the errno it fails with and the expected answer. The
  // delete case fails a rename, because deleting moves the file into the trash.
  struct Case {
    const char* what;
    tree::Call call;
    int err;
    const char* method;
    const char* path;
    const char* dest;  // for MOVE and COPY
    int want;
  } cases[] = {
      {"upload, disk full", tree::Call::kWrite, ENOSPC, "PUT", "keep.txt", nullptr, 507},
      {"upload, quota", tree::Call::kWrite, EDQUOT, "PUT", "new.txt", nullptr, 507},
      {"upload, I/O error", tree::Call::kFsync, EIO, "PUT", "keep.txt", nullptr, 500},
      {"copy, disk full", tree::Call::kWrite, ENOSPC, "COPY", "dir", "copied", 507},
      {"copy, no room for a folder", tree::Call::kMkdir, ENOSPC, "COPY", "dir", "copied", 507},
      {"folder, disk full", tree::Call::kMkdir, ENOSPC, "MKCOL", "made", nullptr, 507},
      {"move, I/O error", tree::Call::kRename, EIO, "MOVE", "dir", "moved", 500},
      {"delete, I/O error", tree::Call::kRename, EIO, "DELETE", "keep.txt", nullptr, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read before the rule is set, since the rule goes by the kind of call and not by the path.
    const store::Node keep = row("keep.txt");
    // The rule returns the errno to fail with, or 0 to let the call through. It refers to the
    // current case and is removed before the loop moves on.
    disk_.SetRule([&](const tree::CallInfo& call) { return call.call == c.call ? c.err : 0; });
    Fields extra;
    if (c.dest != nullptr) {
      extra.emplace_back("Destination", "http://" + srv_.Addr() + FilesURL("alice", c.dest));
    }
    Reply r = std::string_view(c.method) == "PUT"
                  ? put(c.path, std::string(300000, 'q'))
                  : srv_.Do(c.method, FilesURL("alice", c.path), auth(std::move(extra)));
    // Removed before the checks, so that they and the next case work with a sound disk.
    disk_.SetRule({});
    EXPECT_EQ(r.status, c.want) << r.body;
    EXPECT_EQ(testing::ReadFile(real("keep.txt")), "old content");
    // Same content is not enough: a changed tag would make clients download the file again after
    // an upload that failed.
    EXPECT_EQ(row("keep.txt").ETag, keep.ETag);
    EXPECT_EQ(testing::ReadFile(real("dir/sub/f.txt")), "f");
    for (const char* absent : {"new.txt", "copied", "made", "moved"}) {
      EXPECT_FALSE(std::filesystem::exists(real(absent))) << absent;
    }
    EXPECT_TRUE(tmpEntries().empty());
    // Id 0 only serves to build a path whose parent is the trash folder. Nothing may be left there
    // after the failed delete.
    EXPECT_TRUE(std::filesystem::is_empty(
        std::filesystem::path(srv_.fs().TrashPath("alice", 0)).parent_path()));
  }
}

// The index cannot take the new file once it is in place: the upload is
// answered as a full disk is, and the file that was there is back, content
// and tag.
TEST_F(DavTest, FullDatabaseAtAnUploadKeepsTheOldFile) {
  writeFile("keep.txt", "old content");
  // Also gets keep.txt into the index while commits still work.
  const store::Node before = row("keep.txt");
  store::TempDir scratch;
  const Error full = store::MakeLibraryErrors(scratch.path()).full;
  // The fault is set by the rename hook, so for the first upload everything before the rename
  // commits as usual and the failure strikes when the file is about to take its place. It is not
  // cleared between the two targets.
  beforePutRename([&] { srv_.st().SetCommitFaultForTest([&]() -> Status { return Fail(full); }); });
  for (const char* target : {"keep.txt", "new.txt"}) {
    SCOPED_TRACE(target);
    Reply r = put(target, "new content");
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(r.body, "Insufficient Storage\n");
  }
  // Cleared before row() is called, which may need to write to the index itself.
  srv_.st().SetCommitFaultForTest({});
  EXPECT_EQ(testing::ReadFile(real("keep.txt")), "old content");
  EXPECT_EQ(row("keep.txt").ETag, before.ETag);
  EXPECT_FALSE(std::filesystem::exists(real("new.txt")));
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(DavTest, PutPreconditionsAreCheckedBeforeTheBody) {
  writeFile("have.txt", "current");
  // Taken once for the whole table. The last row replaces have.txt and so makes this tag stale,
  // which means new rows that rely on it belong above that one.
  const std::string tag = "\"" + row("have.txt").ETag + "\"";
  struct Case {
    const char* path;
    Fields fields;
    int want;
  } cases[] = {
      {"have.txt", {{"If-Match", "\"0000000000000000\""}}, 412},
      {"have.txt", {{"If-Match", "W/" + tag}}, 412},
      {"have.txt", {{"If-None-Match", "*"}}, 412},
      {"have.txt", {{"If-None-Match", tag}}, 412},
      {"missing.txt", {{"If-Match", "*"}}, 412},
      {"missing.txt", {{"If-Match", tag}}, 412},
      {"missing.txt", {{"If-None-Match", "*"}}, 201},
      {"have.txt", {{"If-Match", tag}}, 204},
  };
  for (const Case& c : cases) {
    // A new connection for each case: after a refusal the announced body is still unsent, which
    // leaves the old connection in no state for another request.
    testing::TestClient client = srv_.Connect();
    Fields f = auth(c.fields);
    const std::string body = "replacement";
    // With this header the client sends the head alone and waits. The first reply then shows when
    // the decision was made: 412 at once, or 100 as the invitation to send the body.
    f.emplace_back("Expect", "100-continue");
    f.emplace_back("Content-Length", std::to_string(body.size()));
    ASSERT_TRUE(client.Send("PUT", FilesURL("alice", c.path), f).has_value());
    Result<Reply> first = client.Read();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    if (c.want == 412) {
      // Answered without inviting the body.
      EXPECT_EQ(first->status, 412) << c.path << " " << c.fields[0].first;
      continue;
    }
    // The checks passed, so the body goes out now and a second reply brings the final status.
    ASSERT_EQ(first->status, 100) << c.path;
    ASSERT_TRUE(client.SendRaw(body).has_value());
    Result<Reply> last = client.Read();
    ASSERT_TRUE(last.has_value()) << last.error().message();
    EXPECT_EQ(last->status, c.want) << c.path << " " << c.fields[0].first;
    EXPECT_EQ(testing::ReadFile(real(c.path)), body);
    // The cases that follow expect no missing.txt.
    if (std::string_view(c.path) == "missing.txt") std::filesystem::remove(real(c.path));
  }
  EXPECT_FALSE(std::filesystem::exists(real("missing.txt")));
  EXPECT_TRUE(tmpEntries().empty());
}

// A PUT of a range would otherwise store the range as the whole file.
TEST_F(DavTest, PutWithContentRangeIsRefusedBeforeTheBody) {
  writeFile("keep.txt", "old content");
  const store::Node before = row("keep.txt");
  // The ranges cover a known total, an unknown total and the form without positions, with one
  // header name in lower case. The last row, bytes 0-2/3 with a body of three bytes, describes a
  // complete file and is refused all the same: the header alone decides.
  struct Case {
    const char* path;
    const char* name;
    const char* range;
  } cases[] = {
      {"keep.txt", "Content-Range", "bytes 0-2/11"},
      {"keep.txt", "Content-Range", "bytes 4-6/*"},
      {"keep.txt", "content-range", "bytes */11"},
      {"new.txt", "Content-Range", "bytes 0-2/3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.range);
    testing::TestClient client = srv_.Connect();
    Fields f = auth({{c.name, c.range}, {"Expect", "100-continue"}, {"Content-Length", "3"}});
    ASSERT_TRUE(client.Send("PUT", FilesURL("alice", c.path), f).has_value());
    Result<Reply> first = client.Read();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // Answered without inviting the body.
    EXPECT_EQ(first->status, 400);
    EXPECT_EQ(first->body, "Bad Request\n");
  }
  // The same when the body comes with the request.
  EXPECT_EQ(put("keep.txt", "new", {{"Content-Range", "bytes 0-2/11"}}).status, 400);
  // Content and tag are compared after all the refusals, so a single one that wrote something
  // would show here.
  EXPECT_EQ(testing::ReadFile(real("keep.txt")), "old content");
  EXPECT_EQ(row("keep.txt").ETag, before.ETag);
  EXPECT_FALSE(std::filesystem::exists(real("new.txt")));
  EXPECT_TRUE(tmpEntries().empty());
  // A PUT without the header still stores the whole body.
  EXPECT_EQ(put("keep.txt", "whole").status, 204);
  EXPECT_EQ(testing::ReadFile(real("keep.txt")), "whole");
}

// The first check runs before the body arrives, and another client can change the file while it
// does. Without a second check at the rename, the slow client would overwrite that change despite
// its condition.
TEST_F(DavTest, PutPreconditionsAreCheckedAgainAtTheRename) {
  writeFile("doc.txt", "v1");
  const std::string tag = "\"" + row("doc.txt").ETag + "\"";
  struct Case {
    const char* path;
    Fields fields;
  } cases[] = {
      {"doc.txt", {{"If-Match", tag}}},         // someone else replaces it meanwhile
      {"fresh.txt", {{"If-None-Match", "*"}}},  // someone else creates it meanwhile
  };
  for (const Case& c : cases) {
    testing::TestClient slow = srv_.Connect();
    const std::string body = "from the slow client";
    Fields f = auth(c.fields);
    f.emplace_back("Expect", "100-continue");
    f.emplace_back("Content-Length", std::to_string(body.size()));
    ASSERT_TRUE(slow.Send("PUT", FilesURL("alice", c.path), f).has_value());
    // "100 Continue": the first check passed and the body is being read.
    Result<Reply> go = slow.Read();
    ASSERT_TRUE(go.has_value()) << go.error().message();
    ASSERT_EQ(go->status, 100) << c.path;

    // Runs from start to end while the slow upload waits for its body. It answers 204 for doc.txt,
    // which it replaces, and 201 for fresh.txt, which it creates; either way the slow client's
    // condition no longer holds.
    Reply other = put(c.path, "from the fast client");
    ASSERT_TRUE(other.status == 201 || other.status == 204) << other.status;

    ASSERT_TRUE(slow.SendRaw(body).has_value());
    Result<Reply> last = slow.Read();
    ASSERT_TRUE(last.has_value()) << last.error().message();
    EXPECT_EQ(last->status, 412) << c.path;
    EXPECT_EQ(testing::ReadFile(real(c.path)), "from the fast client") << c.path;
    // The tag is still the one the fast client was given, so the late refusal left the index alone
    // too.
    EXPECT_EQ(get(c.path).headers.Get("ETag"), other.headers.Get("ETag")) << c.path;
  }
  EXPECT_TRUE(tmpEntries().empty());
}

// A folder that takes the name after a PUT's checks stays as it is, and the
// upload is answered as a PUT onto a folder is: 405. It may come while the
// body is still arriving, through MKCOL or made on the disk with an entry the
// index does not know, or on the disk at the last moment before the rename.
TEST_F(DavTest, FolderMadeDuringAPutIsKept) {
  // The three moments at which the folder can appear. The first goes through the server, so the
  // index knows the folder; the other two happen on the disk only.
  enum class When { kMkcolMidBody, kDiskMidBody, kDiskBeforeRename };
  struct Case {
    const char* name;
    When when;
  } cases[] = {
      {"by-mkcol", When::kMkcolMidBody},
      {"on-disk", When::kDiskMidBody},
      {"at-rename", When::kDiskBeforeRename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string inside = std::string(c.name) + "/inside.txt";
    // Puts a file into the folder as well, so the test can tell a folder that was kept from one
    // that was removed and made again.
    auto makeOnDisk = [&] {
      mkdir(c.name);
      writeFile(inside, "kept");
    };
    if (c.when == When::kDiskBeforeRename) beforePutRename(makeOnDisk);
    testing::TestClient slow = srv_.Connect();
    const std::string body = "first half, second half";
    Fields f = auth({{"Expect", "100-continue"}, {"Content-Length", std::to_string(body.size())}});
    ASSERT_TRUE(slow.Send("PUT", FilesURL("alice", c.name), f).has_value());
    // "100 Continue": the checks passed and the body is being read.
    Result<Reply> go = slow.Read();
    ASSERT_TRUE(go.has_value()) << go.error().message();
    ASSERT_EQ(go->status, 100);
    // The first 11 bytes are "first half,"; the folder is made before the other 12 are sent, so
    // the upload cannot have finished yet.
    ASSERT_TRUE(slow.SendRaw(body.substr(0, 11)).has_value());
    if (c.when == When::kMkcolMidBody) {
      ASSERT_EQ(srv_.Do("MKCOL", FilesURL("alice", c.name), auth()).status, 201);
    } else if (c.when == When::kDiskMidBody) {
      makeOnDisk();
    }
    ASSERT_TRUE(slow.SendRaw(body.substr(11)).has_value());
    Result<Reply> last = slow.Read();
    // Cleared in each round, and before an ASSERT can leave the test, because the hook refers to
    // the case of this round.
    beforePutRename({});
    ASSERT_TRUE(last.has_value()) << last.error().message();
    EXPECT_EQ(last->status, 405);
    EXPECT_TRUE(std::filesystem::is_directory(real(c.name)));
    // The index must agree with the disk that the name is a folder, also where the folder was made
    // without the server.
    EXPECT_TRUE(row(c.name).IsDir);
    // The folder made by MKCOL is empty, so there is no entry to look for.
    if (c.when != When::kMkcolMidBody) {
      EXPECT_EQ(testing::ReadFile(real(inside)), "kept");
    }
  }
  EXPECT_TRUE(tmpEntries().empty());
}

// Names the system cannot hold: a name of 256 bytes; a path past the
// system's path limit below folders that exist, its last name or the one
// above it crossing the limit; and more than 4096 bytes of short names of
// which none exists. Looked up they name nothing (404); to be created they are
// the client's mistake (400), which a client must not retry. Neither is a
// fault of the server: no error line is logged.
TEST_F(DavTest, NamesTooLongAreNotFoundOrRefused) {
  writeFile("src.txt", "content");
  const std::string seg(50, 's');
  // Grows by 51 bytes a step, a slash and 50 letters, and stops before the full path comes within
  // 100 bytes of the limit. With a PATH_MAX of 4096 the path on disk ends up between 3945 and 3995
  // bytes, short enough to be created.
  std::string deep = seg;
  while (real(deep + "/" + seg).size() < PATH_MAX - 100) deep += "/" + seg;
  mkdir(deep);
  // Adds 201 bytes, which brings the path to at least 4146 and over the limit. The name itself, at
  // 200 bytes, is one the file system accepts, so only the length of the whole path is at fault.
  const std::string beyond = deep + "/" + std::string(200, 'f');
  ASSERT_LT(real(deep).size(), size_t{PATH_MAX});
  ASSERT_GT(real(beyond).size(), size_t{PATH_MAX});
  // Here the path is too long even without the data directory in front: 4 bytes and 81 steps of 51
  // make 4135 when PATH_MAX is 4096. Its first folder is missing already.
  std::string nowhere = "none";
  while (nowhere.size() <= PATH_MAX) nowhere += "/" + seg;
  // The first name is one byte longer than the 255 that common Linux file systems allow.
  const std::string targets[] = {std::string(256, 'n'), beyond, beyond + "/" + seg + "/x.txt",
                                 nowhere};

  // Says which part of the request carries the long name. MOVE and COPY come up twice, because a
  // long source is something not found and a long destination something that cannot be created.
  enum class Role { kTarget, kSource, kDestination };
  struct Case {
    const char* method;
    Role role;
    int want;
  } cases[] = {
      {"GET", Role::kTarget, 404},       {"HEAD", Role::kTarget, 404},
      {"PROPFIND", Role::kTarget, 404},  {"PROPPATCH", Role::kTarget, 404},
      {"DELETE", Role::kTarget, 404},    {"MOVE", Role::kSource, 404},
      {"COPY", Role::kSource, 404},      {"PUT", Role::kTarget, 400},
      {"MKCOL", Role::kTarget, 400},     {"MOVE", Role::kDestination, 400},
      {"COPY", Role::kDestination, 400},
  };
  // A well-formed change, so that the 404 for PROPPATCH can only come from the name.
  const std::string favorite =
      "<?xml version=\"1.0\"?><d:propertyupdate xmlns:d=\"DAV:\" "
      "xmlns:oc=\"http://owncloud.org/ns\"><d:set><d:prop><oc:favorite>1</oc:favorite>"
      "</d:prop></d:set></d:propertyupdate>";

  // Guards the list, as log lines can come from the server's threads while requests run.
  std::mutex mu;
  std::vector<std::string> errors;
  // The sink refers to the mutex and the list on this stack frame and must be taken out before
  // they go. The loop below therefore uses EXPECT only: an ASSERT would leave the test with the
  // sink still set.
  SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.find(" ERROR ") != std::string_view::npos) errors.emplace_back(line);
  });
  for (const std::string& target : targets) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) +
                   (c.role == Role::kSource        ? " from"
                    : c.role == Role::kDestination ? " to"
                                                   : " on") +
                   " a path of " + std::to_string(target.size()) + " bytes");
      Fields f = auth();
      std::string body;
      if (std::string_view(c.method) == "PROPFIND") f.emplace_back("Depth", "0");
      // A long source gets a short, valid destination, so the source alone decides the answer. For
      // the long destination the request is sent to src.txt, which exists, for the same reason.
      if (c.role == Role::kSource) f.emplace_back("Destination", FilesURL("alice", "moved.txt"));
      if (c.role == Role::kDestination) f.emplace_back("Destination", FilesURL("alice", target));
      if (std::string_view(c.method) == "PUT") body = "new content";
      if (std::string_view(c.method) == "PROPPATCH") body = favorite;
      const Reply r = srv_.Do(
          c.method, FilesURL("alice", c.role == Role::kDestination ? "src.txt" : target), f, body);
      EXPECT_EQ(r.status, c.want);
    }
  }
  SetLogSink(nullptr);
  EXPECT_THAT(errors, ::testing::IsEmpty());
  // Twelve long-name requests tried to move or copy something; the source must still be in place
  // and nothing may have arrived at the destination.
  EXPECT_EQ(testing::ReadFile(real("src.txt")), "content");
  EXPECT_FALSE(std::filesystem::exists(real("moved.txt")));
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(DavTest, RequestsLeaveNoDescriptorsOpen) {
  testing::TestClient c = srv_.Connect();
  // Each round opens files in different ways: a full upload, a ranged read, a HEAD, an upload
  // refused by its condition and one into a folder that does not exist. The early exits matter
  // most, since a descriptor is easily left open there. Three names are used in turn, so the
  // rounds replace files as well as create them.
  auto batch = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      const std::string url = FilesURL("alice", "f" + std::to_string(i % 3) + ".txt");
      ASSERT_TRUE(c.Do("PUT", url, auth(), "body " + std::to_string(i)).has_value());
      Result<Reply> g = c.Do("GET", url, auth({{"Range", "bytes=0-1"}}));
      ASSERT_TRUE(g.has_value());
      EXPECT_EQ(g->status, 206);
      ASSERT_TRUE(c.Do("HEAD", url, auth()).has_value());
      Result<Reply> refused = c.Do("PUT", url, auth({{"If-None-Match", "*"}}), "x");
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->status, 412);
      ASSERT_TRUE(c.Do("PUT", FilesURL("alice", "none/x"), auth(), "x").has_value());
    }
  };
  batch(3);  // the database connections and workers the batch needs are open now
  const int before = testing::CountOpenFds();
  // One descriptor left open per round would show as twenty more in the count.
  batch(20);
  EXPECT_EQ(testing::CountOpenFds(), before);
}

// ---- the data disk gone ----

// The account's folder, or its files folder, renamed away after the index has
// rows: what an unmounted data disk looks like. Every request must say
// "unavailable": a 404 would tell a sync client that its files were deleted.
class UnmountedTest : public DavTest {
 protected:
  void SetUp() override {
    DavTest::SetUp();
    mkdir("docs");
    writeFile("docs/old.txt", "old");
    writeFile("top.txt", "top");
    // A listing of the whole tree gives the files their rows. Without rows the account would count
    // as new, and the missing folders would be made again instead of reported.
    ASSERT_EQ(get("", {{"Depth", "infinity"}}, "PROPFIND").status, 207);  // indexed
  }
  // Where an unmount takes the folders away, relative to the data directory.
  struct Gone {
    const char* what;
    const char* from;
    const char* to;
  };
  // Two depths, because the account folder may still stand while the files folder in it is gone; a
  // check of only the outer one would miss that.
  static constexpr Gone kGone[] = {
      {"account folder", "alice", "alice.away"},
      {"files folder", "alice/files", "alice/files.away"},
  };
  std::string data(std::string_view rel) { return srv_.cfg().DataDir + "/" + std::string(rel); }
  // A rename keeps the content, so the folder can come back unchanged, as a disk does when it is
  // mounted again.
  void move(const char* from, const char* to) {
    ASSERT_EQ(::rename(data(from).c_str(), data(to).c_str()), 0) << from << ": " << errno;
  }
  // Every index row of alice: path, id, tag, size, whether a folder.
  std::vector<std::string> rows() {
    // Reads the table directly. row() would not do here, since it brings the index in line with
    // the disk and could itself cause the change being looked for.
    std::vector<std::string> out;
    auto c = srv_.st().Acquire();
    EXPECT_TRUE(c.has_value());
    if (!c) return out;
    auto q = (*c)->Query(
        "SELECT path, id, etag, size, is_dir FROM nodes WHERE owner=? ORDER BY path", "alice");
    EXPECT_TRUE(q.has_value());
    if (!q) return out;
    // A step yields an error, false at the end or true with a row to read; the first two both end
    // the loop, and an error has been recorded by then.
    while (true) {
      auto more = q->Step();
      EXPECT_TRUE(more.has_value());
      if (!more || !*more) break;
      out.push_back(q->Text(0) + "|" + q->Text(1) + "|" + q->Text(2) + "|" + q->Text(3) + "|" +
                    q->Text(4));
    }
    return out;
  }
  // Everything below the data directory: each entry with its content.
  std::vector<std::string> disk() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(srv_.cfg().DataDir)) {
      std::string line = std::filesystem::relative(e.path(), srv_.cfg().DataDir).string();
      if (e.is_regular_file()) line += "=" + testing::ReadFile(e.path().string());
      out.push_back(std::move(line));
    }
    // Directory iteration has no fixed order, so two snapshots can be compared only once they are
    // sorted.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(UnmountedTest, EveryMethodAnswers503AndChangesNothing) {
  const std::string dest = FilesURL("alice", "docs/moved.txt");
  const std::string patch =
      "<?xml version=\"1.0\"?><d:propertyupdate xmlns:d=\"DAV:\" "
      "xmlns:oc=\"http://owncloud.org/ns\">"
      "<d:set><d:prop><oc:favorite>1</oc:favorite></d:prop></d:set></d:propertyupdate>";
  // The answers under "mounted" hold only in this order: COPY makes the docs/copy.txt that the
  // last row deletes, and MOVE uses up top.txt.
  struct Case {
    const char* method;
    const char* path;
    Fields fields;
    std::string body;
    int mounted;  // the answer once the folder is back
  } cases[] = {
      {"GET", "docs/old.txt", {}, "", 200},
      {"HEAD", "docs/old.txt", {}, "", 200},
      {"GET", "docs/none.txt", {}, "", 404},
      {"PROPFIND", "docs", {{"Depth", "0"}}, "", 207},
      {"PROPFIND", "docs", {{"Depth", "1"}}, "", 207},
      {"PROPFIND", "", {{"Depth", "0"}}, "", 207},
      {"PROPFIND", "", {{"Depth", "1"}}, "", 207},
      {"PROPPATCH", "docs/old.txt", {}, patch, 207},
      {"COPY", "docs/old.txt", {{"Destination", FilesURL("alice", "docs/copy.txt")}}, "", 201},
      {"MOVE", "top.txt", {{"Destination", dest}}, "", 201},
      {"MKCOL", "made", {}, "", 201},
      {"PUT", "docs/new.txt", {}, "new", 201},
      {"PUT", "fresh.txt", {}, "fresh", 201},
      {"DELETE", "docs/copy.txt", {}, "", 204},
  };
  const std::vector<std::string> before = rows();
  ASSERT_FALSE(before.empty());
  for (const Gone& g : kGone) {
    SCOPED_TRACE(g.what);
    move(g.from, g.to);
    // Taken after the move, because the folder's new name is part of the snapshot. It would also
    // reveal a folder made anew at the old place.
    const std::vector<std::string> away = disk();
    for (const Case& c : cases) {
      Reply r = srv_.Do(c.method, FilesURL("alice", c.path), auth(c.fields), c.body);
      EXPECT_EQ(r.status, 503) << c.method << " " << c.path;
      EXPECT_EQ(r.headers.Get("Retry-After"), "30") << c.method << " " << c.path;
    }
    // Unchanged rows are the heart of the test: dropping them because the files are not found
    // would lose ids and tags, and clients would see deletions once the disk is back.
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(disk(), away);
    // The PROPPATCH case asks for a favorite, which is not among the columns that rows() reads, so
    // it is checked separately.
    EXPECT_TRUE(srv_.st().FavoriteSet("alice").value().empty());
    move(g.to, g.from);
  }
  // Back in place: everything answers as it did before.
  for (const Case& c : cases) {
    // The same requests now succeed, or give their usual 404, which shows that the 503 came from
    // the missing folder and not from the requests.
    Reply r = srv_.Do(c.method, FilesURL("alice", c.path), auth(c.fields), c.body);
    EXPECT_EQ(r.status, c.mounted) << c.method << " " << c.path;
  }
  EXPECT_EQ(testing::ReadFile(real("docs/moved.txt")), "top");
  EXPECT_EQ(testing::ReadFile(real("docs/new.txt")), "new");
  EXPECT_FALSE(std::filesystem::exists(real("docs/copy.txt")));
}

TEST_F(UnmountedTest, DirectLinkAnswers503) {
  const store::Node file = row("docs/old.txt");
  // The link refers to the file by id and is valid for 3600 seconds, an hour, so it cannot run out
  // during the test.
  ASSERT_TRUE(srv_.st().AddDirect("tok", "alice", file.ID, ::time(nullptr) + 3600).has_value());
  const std::vector<std::string> before = rows();
  for (const Gone& g : kGone) {
    SCOPED_TRACE(g.what);
    move(g.from, g.to);
    // Sent without credentials, as the token in the path is what gives access.
    Reply r = srv_.Do("GET", "/remote.php/direct/tok");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.headers.Get("Retry-After"), "30");
    EXPECT_EQ(rows(), before);
    move(g.to, g.from);
  }
  // The same token still works, so the failed attempts did not use it up.
  Reply back = srv_.Do("GET", "/remote.php/direct/tok");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, "old");
}

TEST_F(UnmountedTest, UploadAcrossTheUnmountAnswers503AndLeavesNoTemporaryFile) {
  const std::vector<std::string> before = rows();
  for (const Gone& g : kGone) {
    SCOPED_TRACE(g.what);
    // One upload replaces a file, one creates a file in a folder and one creates a file in the
    // root.
    for (std::string_view path : {"docs/old.txt", "docs/up.txt", "up.txt"}) {
      SCOPED_TRACE(path);
      testing::TestClient c = srv_.Connect();
      // Announces 8 bytes and sends the 4 of "half", which keeps the upload open until "rest"
      // follows.
      ASSERT_TRUE(c.Send("PUT", FilesURL("alice", path), auth({{"Content-Length", "8"}}), "half")
                      .has_value());
      // The upload is streaming into its temporary file.
      for (int i = 0; i < 1000 && tmpEntries().empty(); ++i) ::usleep(10000);
      // The wait above ends after at most 1000 pauses of 10 ms, about ten seconds. Without a
      // working file at this point the folder would be moved too early and the test would show
      // nothing about an upload in progress.
      ASSERT_EQ(tmpEntries().size(), 1u);
      move(g.from, g.to);
      ASSERT_TRUE(c.SendRaw("rest").has_value());
      Result<Reply> r = c.Read();
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->status, 503);
      EXPECT_EQ(r->headers.Get("Retry-After"), "30");
      // Brought back before the checks, which look below the folder's usual place.
      move(g.to, g.from);
      EXPECT_TRUE(tmpEntries().empty());
      EXPECT_EQ(rows(), before);
      EXPECT_EQ(testing::ReadFile(real("docs/old.txt")), "old");
      EXPECT_FALSE(std::filesystem::exists(real("docs/up.txt")));
      EXPECT_FALSE(std::filesystem::exists(real("up.txt")));
    }
  }
  // Shows that the failed attempts do not stand in the way of a later upload to the same name.
  EXPECT_EQ(put("docs/up.txt", "whole").status, 201);
  EXPECT_EQ(testing::ReadFile(real("docs/up.txt")), "whole");
  EXPECT_TRUE(tmpEntries().empty());
}

// A shared folder lives on its owner's disk: when that one is gone, the
// requests of the account it is shared with answer 503 as well.
TEST_F(UnmountedTest, ShareOfAnOwnerWithoutDisk) {
  srv_.AddUser("bob", "pw-bob");
  mkdir("rw", "bob");
  std::ofstream(real("rw/b.txt", "bob"), std::ios::binary) << "b";
  share("rw", false);
  // The listing goes through alice's view but gives bob his rows, which he needs for his missing
  // folder to count as unmounted.
  ASSERT_EQ(get("rw (bob)", {{"Depth", "1"}}, "PROPFIND").status, 207);  // bob's rows
  const std::string into = FilesURL("alice", "rw (bob)/x.txt");
  // The order matters: COPY creates x.txt with the content "old", and MOVE then replaces it, hence
  // 204 and not 201.
  struct Case {
    const char* method;
    const char* path;
    Fields fields;
    int mounted;
  } cases[] = {
      {"GET", "rw (bob)/b.txt", {}, 200},
      {"PROPFIND", "rw (bob)", {{"Depth", "1"}}, 207},
      {"PUT", "rw (bob)/p.txt", {}, 201},
      {"MKCOL", "rw (bob)/made", {}, 201},
      {"COPY", "docs/old.txt", {{"Destination", into}}, 201},
      {"MOVE", "top.txt", {{"Destination", into}, {"Overwrite", "T"}}, 204},
  };
  // Only bob's folders go away; alice's own disk stays, so the 503 has to come from the owner of
  // the target.
  for (const Gone& g : {Gone{"account folder", "bob", "bob.away"},
                        Gone{"files folder", "bob/files", "bob/files.away"}}) {
    SCOPED_TRACE(g.what);
    move(g.from, g.to);
    const std::vector<std::string> away = disk();
    for (const Case& c : cases) {
      Reply r = srv_.Do(c.method, FilesURL("alice", c.path), auth(c.fields), "data");
      EXPECT_EQ(r.status, 503) << c.method << " " << c.path;
      EXPECT_EQ(r.headers.Get("Retry-After"), "30") << c.method << " " << c.path;
    }
    // Covers alice's side as well: top.txt must still be there after a MOVE that could not reach
    // its destination.
    EXPECT_EQ(disk(), away);
    move(g.to, g.from);
  }
  for (const Case& c : cases) {
    Reply r = srv_.Do(c.method, FilesURL("alice", c.path), auth(c.fields), "data");
    EXPECT_EQ(r.status, c.mounted) << c.method << " " << c.path;
  }
  // The content comes from the MOVE, which ran last; "old" would mean that the earlier COPY was
  // never replaced.
  EXPECT_EQ(testing::ReadFile(real("rw/x.txt", "bob")), "top");
}

// An account that never had rows is not "unmounted": its folders are made.
TEST_F(DavTest, AccountWithoutRowsGetsItsFoldersBack) {
  srv_.AddUser("bob", "pw-bob");
  // First the files folder alone, then the whole account folder. Nothing is ever stored in bob's
  // tree, so there is no content whose loss would have to be reported.
  for (const char* gone : {"bob/files", "bob"}) {
    std::filesystem::remove_all(srv_.cfg().DataDir + "/" + gone);
    // Built by hand because auth() signs as alice.
    Reply r =
        srv_.Do("PROPFIND", FilesURL("bob", ""), {BasicAuth("bob", "pw-bob"), {"Depth", "1"}});
    EXPECT_EQ(r.status, 207) << gone;
    EXPECT_TRUE(std::filesystem::is_directory(srv_.fs().FilesRoot("bob"))) << gone;
  }
}

TEST_F(DavTest, CapabilitiesWithoutCredentialsAndTheDavRoot) {
  // The root with and without its slash, and a file that was never made: OPTIONS describes the
  // server and needs neither credentials nor an existing target.
  for (std::string_view target :
       {"/remote.php/dav", "/remote.php/dav/", "/remote.php/dav/files/alice/x.txt"}) {
    Reply r = srv_.Do("OPTIONS", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.headers.Get("DAV"), "1, 3, extended-mkcol") << target;
    // The root adds SEARCH, which the apps look for before they search.
    const bool root =
        target.starts_with("/remote.php/dav") && !target.starts_with("/remote.php/dav/files");
    // The whole value is compared, so the order of the methods counts. The first two targets end
    // in ", SEARCH" and the third ends in REPORT.
    EXPECT_EQ(
        r.headers.Get("Allow"),
        std::string("OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, MOVE, COPY, PROPFIND, PROPPATCH, "
                    "REPORT") +
            (root ? ", SEARCH" : ""))
        << target;
    EXPECT_EQ(r.headers.Get("Content-Length"), "0") << target;
    EXPECT_EQ(r.body, "") << target;
  }
  Reply root = srv_.Do("PROPFIND", "/remote.php/dav/", auth({{"Depth", "0"}}));
  EXPECT_EQ(root.status, 207);
  EXPECT_EQ(root.headers.Get("Content-Type"), "application/xml; charset=utf-8");
  // Compared byte for byte, so a change of prefix, whitespace or property order in the output
  // shows up here.
  EXPECT_EQ(root.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/remote.php/dav/</d:href>"
            "<d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
            "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>\n");
  // The same request without credentials is turned away: the capabilities are open, the listing is
  // not.
  EXPECT_EQ(srv_.Do("PROPFIND", "/remote.php/dav/").status, 401);
}

}  // namespace
}  // namespace fh::server
