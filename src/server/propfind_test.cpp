#include "server/propfind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/date.h"
#include "server/dav.h"
#include "server/testing.h"
#include "server/text.h"
#include "util/crypto.h"

namespace fh::server {
namespace {

using testing::BasicAuth;
using testing::Fields;
using testing::FilesURL;
using testing::Reply;
using testing::TestServer;

constexpr int64_t kMtime = 1700000000;
constexpr const char* kDate = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<d:multistatus xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\" "
    "xmlns:oc=\"http://owncloud.org/ns\" xmlns:nc=\"http://nextcloud.org/ns\">";
constexpr const char* kPatchHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<d:multistatus xmlns:d=\"DAV:\" xmlns:oc=\"http://owncloud.org/ns\" "
    "xmlns:nc=\"http://nextcloud.org/ns\">";
constexpr const char* kTail = "</d:multistatus>";
// The favorites REPORT the clients send.
constexpr const char* kFavReport =
    "<?xml version=\"1.0\"?><oc:filter-files xmlns:d=\"DAV:\" xmlns:oc=\"http://owncloud.org/ns\">"
    "<oc:filter-rules><oc:favorite>\n 1 \n</oc:favorite></oc:filter-rules></oc:filter-files>";

int count(std::string_view hay, std::string_view needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The response element the server should write, spelled out property by
// property so that the expectation does not share code with the server.
struct Want {
  std::string href{};  // already escaped for XML
  bool dir = false;
  int64_t id = 0;
  std::string etag{};
  int64_t size = 0;
  std::string type{};  // files only
  std::string perms{};
  bool fav = false;
  std::string owner = "alice";
  bool preview = false;
};

std::string entry(const Want& e, const std::string& instance) {
  std::string s = "<d:response><d:href>" + e.href + "</d:href><d:propstat><d:prop>";
  s += std::string("<d:getlastmodified>") + kDate + "</d:getlastmodified>";
  if (e.dir) {
    s += "<d:resourcetype><d:collection/></d:resourcetype><d:quota-used-bytes>" +
         std::to_string(e.size) +
         "</d:quota-used-bytes><d:quota-available-bytes>-3</d:quota-available-bytes>";
  } else {
    s += "<d:resourcetype/><d:getcontentlength>" + std::to_string(e.size) +
         "</d:getcontentlength><d:getcontenttype>" + e.type + "</d:getcontenttype>";
  }
  char id[32];
  std::snprintf(id, sizeof id, "%08lld", static_cast<long long>(e.id));
  s += "<d:getetag>\"" + e.etag + "\"</d:getetag><oc:id>" + id + instance + "</oc:id><oc:fileid>" +
       std::to_string(e.id) + "</oc:fileid><oc:permissions>" + e.perms +
       "</oc:permissions><oc:size>" + std::to_string(e.size) + "</oc:size><oc:favorite>" +
       (e.fav ? "1" : "0") + "</oc:favorite><oc:owner-id>" + e.owner +
       "</oc:owner-id><oc:owner-display-name>" + e.owner +
       "</oc:owner-display-name><oc:comments-unread>0</oc:comments-unread><oc:share-types/>"
       "<nc:has-preview>" +
       (e.preview ? "true" : "false") +
       "</nc:has-preview><nc:is-encrypted>0</nc:is-encrypted><nc:creation_time>" +
       std::to_string(kMtime) + "</nc:creation_time><nc:upload_time>" + std::to_string(kMtime) +
       "</nc:upload_time></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
  return s;
}

class PropfindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.AddUser("alice", "pw-alice");
    srv_.AddUser("bob", "pw-bob");
  }

  static Fields auth(Fields more = {}) {
    more.insert(more.begin(), BasicAuth("alice", "pw-alice"));
    return more;
  }
  Reply dav(std::string_view method, std::string_view path, Fields extra = {},
            std::string_view body = {}) {
    return srv_.Do(method, FilesURL("alice", path), auth(std::move(extra)), body);
  }
  std::string real(std::string_view path, std::string_view owner) {
    return srv_.fs().Real(owner, path);
  }
  // A file or folder on disk with the fixed modification time.
  void file(std::string_view path, std::string_view content, std::string_view owner = "alice") {
    std::ofstream(real(path, owner), std::ios::binary) << content;
    stamp(path, owner);
  }
  void dir(std::string_view path, std::string_view owner = "alice") {
    std::filesystem::create_directories(real(path, owner));
    stamp(path, owner);
  }
  void stamp(std::string_view path, std::string_view owner) {
    const utimbuf t{.actime = kMtime, .modtime = kMtime};
    ASSERT_EQ(::utime(real(path, owner).c_str(), &t), 0) << path;
  }
  store::Node row(std::string_view path, std::string_view owner = "alice") {
    Result<store::Node> n = srv_.fs().NodeFor(owner, path);
    EXPECT_TRUE(n.has_value()) << path;
    return n.value_or(store::Node{});
  }
  void share(std::string_view path, bool readOnly) {
    ASSERT_TRUE(srv_.st().AddShare("bob", path, "alice", readOnly).has_value());
    ASSERT_TRUE(srv_.fs().ReloadShares().has_value());
  }
  static std::string perms(const Reply& r) {
    std::string out;
    for (size_t p = r.body.find("<oc:permissions>"); p != std::string::npos;
         p = r.body.find("<oc:permissions>", p + 1)) {
      const size_t b = p + 16;
      out += r.body.substr(b, r.body.find('<', b) - b) + " ";
    }
    return out;
  }
  static std::string tagOf(const Reply& r, std::string_view href) {
    const size_t at = r.body.find("<d:href>" + std::string(href) + "</d:href>");
    if (at == std::string::npos) return "";
    const size_t b = r.body.find("<d:getetag>", at) + 11;
    return r.body.substr(b, r.body.find('<', b) - b);
  }

  TestServer srv_;
};

TEST_F(PropfindTest, RootListingWithSharesByteForByte) {
  const std::string name = "a b&c\xC3\xA9.txt";
  file(name, "hello");
  dir("x");
  file("x/inner.bin", "0123456789");
  dir("pub", "bob");
  file("pub/p.txt", "abc", "bob");
  dir("team", "bob");
  share("pub", true);
  share("team", false);
  // A real folder named like a mount stays hidden behind the mount.
  dir("pub (bob)");
  for (const char* d : {"", "x"}) stamp(d, "alice");
  for (const char* d : {"pub", "team"}) stamp(d, "bob");
  // Sizes count indexed files only: index the ones no listing reaches.
  row("x/inner.bin");
  row("pub/p.txt", "bob");

  Reply r = dav("PROPFIND", "", {{"Depth", "1"}});
  ASSERT_EQ(r.status, 207) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/xml; charset=utf-8");

  const std::string inst = srv_.srv().instanceID();
  const store::Node root = row(""), f = row(name), x = row("x");
  const store::Node pub = row("pub", "bob"), team = row("team", "bob");
  const std::string rootTag = sha256hex(root.ETag + pub.ETag + team.ETag).substr(0, 16);
  std::string want = kHead;
  want += entry({.href = "/remote.php/dav/files/alice/",
                 .dir = true,
                 .id = root.ID,
                 .etag = rootTag,
                 .size = 5 + 10 + 3,
                 .perms = "RGDNVCK"},
                inst);
  want += entry({.href = "/remote.php/dav/files/alice/a%20b&amp;c%C3%A9.txt",
                 .id = f.ID,
                 .etag = f.ETag,
                 .size = 5,
                 .type = "text/plain",
                 .perms = "RGDNVW"},
                inst);
  want += entry({.href = "/remote.php/dav/files/alice/x/",
                 .dir = true,
                 .id = x.ID,
                 .etag = x.ETag,
                 .size = 10,
                 .perms = "RGDNVCK"},
                inst);
  want += entry({.href = "/remote.php/dav/files/alice/pub%20%28bob%29/",
                 .dir = true,
                 .id = pub.ID,
                 .etag = pub.ETag,
                 .size = 3,
                 .perms = "G",
                 .owner = "bob"},
                inst);
  want += entry({.href = "/remote.php/dav/files/alice/team%20%28bob%29/",
                 .dir = true,
                 .id = team.ID,
                 .etag = team.ETag,
                 .size = 0,
                 .perms = "GCK",
                 .owner = "bob"},
                inst);
  want += kTail;
  EXPECT_EQ(r.body, want);
}

// The listed folder's total counts everything indexed below it, files in
// its sub-folders and in a folder hidden behind a mount alike, at every
// depth the same.
TEST_F(PropfindTest, FolderTotalsCountEverythingBelow) {
  dir("pub", "bob");
  share("pub", true);
  dir("pub (bob)");
  file("pub (bob)/h.txt", "hidden!");  // 7 bytes
  dir("t");
  file("t/a.txt", "12345");
  dir("t/s");
  file("t/s/b.txt", "123");
  dir("t/s/deep");
  file("t/s/deep/c.txt", "1");
  // Sizes count indexed files only: index them all.
  for (const char* p : {"pub (bob)/h.txt", "t/a.txt", "t/s/b.txt", "t/s/deep/c.txt"}) row(p);
  auto total = [&](std::string_view path, const char* depth) {
    Reply r = dav("PROPFIND", path, {{"Depth", depth}});
    EXPECT_EQ(r.status, 207) << path;
    const size_t at = r.body.find("<d:quota-used-bytes>");
    if (at == std::string::npos) return std::string("none");
    const size_t b = at + 20;
    return r.body.substr(b, r.body.find('<', b) - b);
  };
  for (const char* depth : {"0", "1"}) {
    SCOPED_TRACE(depth);
    EXPECT_EQ(total("t", depth), "9");
    EXPECT_EQ(total("t/s", depth), "4");
    // The root: its own files below, the hidden folder's too, and the share.
    EXPECT_EQ(total("", depth), std::to_string(7 + 9 + 0));
  }
}

// A total or a favorite flag that the database cannot give is an error
// reply, never a listing that shows 0 bytes or no favorites. The totals fail
// with a real error of the database: the sum of the sizes overflows.
TEST_F(PropfindTest, UnreadableTotalsAndFavoritesAnswerAnError) {
  dir("t");
  file("t/a.txt", "12345");
  file("t/b.txt", "123");
  dir("pub", "bob");
  file("pub/s.txt", "s", "bob");
  file("pub/u.txt", "u", "bob");
  share("pub", true);
  for (const auto& [owner, path] :
       std::vector<std::pair<std::string, std::string>>{{"alice", "t/a.txt"},
                                                        {"alice", "t/b.txt"},
                                                        {"bob", "pub/s.txt"},
                                                        {"bob", "pub/u.txt"}}) {
    row(path, owner);
  }
  ASSERT_TRUE(srv_.st().SetFavorite("alice", row("t").ID, true).has_value());
  // Two rows whose sizes add up past what a total can hold.
  auto overflow = [&](std::string_view owner, bool on) {
    store::ExecOn(srv_.st(), std::string("UPDATE nodes SET size=") +
                                 (on ? "9223372036854775807" : "1") + " WHERE owner='" +
                                 std::string(owner) + "' AND is_dir=0");
  };
  struct Case {
    const char* method;
    const char* path;
    const char* depth;
    int want;
  };
  auto expect = [&](std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " /" + c.path + " depth " + c.depth);
      Reply r = dav(c.method, c.path, {{"Depth", c.depth}},
                    std::string_view(c.method) == "REPORT" ? kFavReport : "");
      EXPECT_EQ(r.status, c.want);
      if (c.want == 500) {
        EXPECT_EQ(r.body, "Internal Server Error\n");
      }
    }
  };

  // The shared folder's total: the root, both with and without its entries.
  overflow("bob", true);
  expect({{"PROPFIND", "", "0", 500}, {"PROPFIND", "", "1", 500}, {"PROPFIND", "t", "1", 207}});
  overflow("bob", false);

  // A listed folder's total, the target's own, a favorite folder's.
  overflow("alice", true);
  expect({{"PROPFIND", "", "1", 500},
          {"PROPFIND", "t", "0", 500},
          {"REPORT", "", "0", 500},
          {"PROPFIND", "t/a.txt", "0", 207}});  // a file's size is its own row's
  overflow("alice", false);

  // The favorite flags.
  store::ExecOn(srv_.st(), "ALTER TABLE favorites RENAME TO gone");
  expect({{"PROPFIND", "t", "0", 500}, {"PROPFIND", "t", "1", 500}});
  store::ExecOn(srv_.st(), "ALTER TABLE gone RENAME TO favorites");
  expect({{"PROPFIND", "", "1", 207}, {"PROPFIND", "t", "0", 207}, {"REPORT", "", "0", 207}});
}

// A listing that finds a change on disk gives the folder a new tag, and the
// folder's own entry shows that tag, as its row holds it.
TEST_F(PropfindTest, TheListedFolderShowsTheTagItsListingGaveIt) {
  dir("t");
  file("t/a.txt", "1");
  const std::string href = "/remote.php/dav/files/alice/t/";
  std::vector<std::string> seen;
  for (const char* added : {"", "t/b.txt", ""}) {
    SCOPED_TRACE(seen.size());
    if (*added != '\0') file(added, "22");  // behind the server's back
    Reply r = dav("PROPFIND", "t", {{"Depth", "1"}});
    ASSERT_EQ(r.status, 207);
    seen.push_back(tagOf(r, href));
    EXPECT_EQ(seen.back(), "\"" + row("t").ETag + "\"");
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
}

// The row of a shared folder shown at the root is brought up to date while
// the root is listed. A shared folder its owner removed is left out; one
// whose row the database cannot give is an error reply, never a root whose
// total and tag leave the share out. The database fails just as the shared
// folder is looked at on disk: its table of rows is renamed away.
TEST(PropfindShareRowTest, AnUnreadableShareRowIsAnErrorAndARemovedShareIsLeftOut) {
  std::atomic<bool> breakAtShare{false};
  TestServer* server = nullptr;
  std::string shared;
  testing::TestServerOptions options;
  options.vfs.Lstat = [&](const char* path, struct stat* st) {
    if (path == shared && breakAtShare.exchange(false)) {
      store::ExecOn(server->st(), "ALTER TABLE nodes RENAME TO gone");
    }
    return ::lstat(path, st);
  };
  TestServer srv(std::move(options));
  server = &srv;
  srv.AddUser("alice", "pw-alice");
  srv.AddUser("bob", "pw-bob");
  shared = srv.fs().Real("bob", "pub");
  std::filesystem::create_directories(shared);
  ASSERT_TRUE(srv.st().AddShare("bob", "pub", "alice", false).has_value());
  ASSERT_TRUE(srv.fs().ReloadShares().has_value());
  const std::string mount = "<d:href>/remote.php/dav/files/alice/pub%20%28bob%29/</d:href>";
  auto root = [&](const char* depth) {
    return srv.Do("PROPFIND", FilesURL("alice", ""),
                  {BasicAuth("alice", "pw-alice"), {"Depth", depth}});
  };
  for (const char* depth : {"0", "1"}) {
    SCOPED_TRACE(depth);
    ASSERT_EQ(count(root(depth).body, mount), std::string_view(depth) == "1" ? 1 : 0);
    breakAtShare = true;
    Reply r = root(depth);
    store::ExecOn(srv.st(), "ALTER TABLE gone RENAME TO nodes");
    EXPECT_FALSE(breakAtShare);  // or the shared folder was not looked at
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error\n");
  }
  std::filesystem::remove_all(shared);
  Reply r = root("1");
  EXPECT_EQ(r.status, 207);
  EXPECT_EQ(count(r.body, mount), 0);
}

TEST_F(PropfindTest, DepthZeroAndOneOnAFolderAndAFile) {
  dir("x");
  file("x/photo.jpg", "jpegbytes");
  file("x/notes.txt", "1234");
  dir("x/sub");
  stamp("x", "alice");
  struct Case {
    const char* path;
    const char* depth;
    int responses;
  } cases[] = {
      {"x", "0", 1},
      {"x", "1", 4},
      {"x/photo.jpg", "0", 1},
      {"x/photo.jpg", "1", 1},
  };
  for (const Case& c : cases) {
    Reply r = dav("PROPFIND", c.path, {{"Depth", c.depth}});
    ASSERT_EQ(r.status, 207) << c.path << " " << c.depth;
    EXPECT_EQ(count(r.body, "<d:response>"), c.responses) << c.path << " " << c.depth;
    EXPECT_EQ(count(r.body, "<d:getlastmodified>"), c.responses);
    EXPECT_EQ(count(r.body, "<nc:upload_time>"), c.responses);
  }
  Reply folder = dav("PROPFIND", "x", {{"Depth", "0"}});
  EXPECT_NE(folder.body.find("<d:href>/remote.php/dav/files/alice/x/</d:href>"), std::string::npos);
  EXPECT_NE(folder.body.find("<d:quota-used-bytes>13</d:quota-used-bytes>"
                             "<d:quota-available-bytes>-3</d:quota-available-bytes>"),
            std::string::npos);
  EXPECT_NE(folder.body.find("<oc:size>13</oc:size>"), std::string::npos);

  const store::Node photo = row("x/photo.jpg");
  Reply one = dav("PROPFIND", "x/photo.jpg", {{"Depth", "0"}});
  EXPECT_EQ(one.body, kHead +
                          entry({.href = "/remote.php/dav/files/alice/x/photo.jpg",
                                 .id = photo.ID,
                                 .etag = photo.ETag,
                                 .size = 9,
                                 .type = "image/jpeg",
                                 .perms = "RGDNVW",
                                 .preview = true},
                                srv_.srv().instanceID()) +
                          kTail);

  Reply listing = dav("PROPFIND", "x", {{"Depth", "1"}});
  const size_t at = listing.body.find("<d:href>/remote.php/dav/files/alice/x/notes.txt</d:href>");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(listing.body.find("<nc:has-preview>false</nc:has-preview>", at), std::string::npos);
  EXPECT_NE(listing.body.find("<d:href>/remote.php/dav/files/alice/x/sub/</d:href>"),
            std::string::npos);
  // The children come in path order after the target.
  EXPECT_LT(listing.body.find("x/notes.txt<"), listing.body.find("x/photo.jpg<"));
  EXPECT_LT(listing.body.find("x/photo.jpg<"), listing.body.find("x/sub/<"));
}

TEST_F(PropfindTest, OnlyAnExactZeroDepthListsTheTargetAlone) {
  dir("x");
  file("x/a.txt", "a");
  file("x/b.txt", "b");
  struct Case {
    const char* depth;  // nullptr: no header
    int responses;
  } cases[] = {{"0", 1}, {"1", 3}, {"infinity", 3}, {nullptr, 3}, {"00", 3}, {"0, 1", 3}};
  for (const Case& c : cases) {
    Fields extra;
    if (c.depth != nullptr) extra.emplace_back("Depth", c.depth);
    Reply r = dav("PROPFIND", "x", extra);
    EXPECT_EQ(r.status, 207);
    EXPECT_EQ(count(r.body, "<d:response>"), c.responses)
        << (c.depth != nullptr ? c.depth : "(absent)");
  }
}

TEST_F(PropfindTest, ListingsLongerThanTheOutputBufferArriveWhole) {
  dir("many");
  for (int i = 0; i < 150; ++i) file("many/file-" + std::to_string(1000 + i) + ".txt", "x");
  Reply r = dav("PROPFIND", "many", {{"Depth", "1"}});
  ASSERT_EQ(r.status, 207);
  EXPECT_GT(r.body.size(), 3 * MultiStatus::kBufferSize);
  EXPECT_EQ(count(r.body, "<d:response>"), 151);
  EXPECT_EQ(count(r.body, "</d:response>"), 151);
  EXPECT_TRUE(r.body.starts_with(kHead));
  const size_t last = r.body.rfind("<d:href>");
  EXPECT_EQ(r.body.substr(last, r.body.find('<', last + 8) - last),
            "<d:href>/remote.php/dav/files/alice/many/file-1149.txt");
  EXPECT_TRUE(r.body.ends_with("</d:response></d:multistatus>"));
}

// Names that need escaping and times far apart: each entry's href, date and
// content type are what the plain helpers make of its name and its row.
TEST_F(PropfindTest, EntriesEscapeNamesAndDateEveryTime) {
  dir("mix");
  struct Case {
    const char* name;
    int64_t mtime;
    bool dir;
  } cases[] = {
      {"plain.txt", 0, false},
      {"a b&c.TXT", 951782400, false},                       // 2000-02-29
      {"\xC3\x9Cn\xC3\xAF.jpg", 1700000000 + 86399, false},  // one second before midnight
      {"x;y,z?#%.pdf", 4102444799, false},                   // 2099-12-31 23:59:59
      {"<q>\"'.md", 1709251199, false},                      // 2024-02-29 23:59:59
      {"noext", 1234567890, false},
      {"trail.", 1700000000, false},
      {"sub dir", 1600000001, true},
      {"a&b<c", 1600003723, true},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("mix/") + c.name;
    if (c.dir) {
      std::filesystem::create_directories(real(path, "alice"));
    } else {
      std::ofstream(real(path, "alice"), std::ios::binary) << "data";
    }
    const utimbuf t{.actime = c.mtime, .modtime = c.mtime};
    ASSERT_EQ(::utime(real(path, "alice").c_str(), &t), 0) << c.name;
  }
  Reply r = dav("PROPFIND", "mix", {{"Depth", "1"}});
  ASSERT_EQ(r.status, 207);
  EXPECT_EQ(count(r.body, "<d:response>"), 1 + static_cast<int>(std::size(cases)));
  for (const Case& c : cases) {
    const std::string path = std::string("mix/") + c.name;
    const store::Node n = row(path);
    std::string want = "<d:href>" + xesc(davHref("/remote.php/dav/files/alice", path, c.dir)) +
                       "</d:href><d:propstat><d:prop><d:getlastmodified>" +
                       http::FormatHTTPDate(n.Mtime) + "</d:getlastmodified>";
    want += c.dir ? "<d:resourcetype><d:collection/>"
                  : "<d:resourcetype/><d:getcontentlength>4</d:getcontentlength>"
                    "<d:getcontenttype>" +
                        xesc(mimeOf(c.name)) + "</d:getcontenttype>";
    EXPECT_NE(r.body.find(want), std::string::npos) << c.name << "\nwant: " << want;
    EXPECT_NE(r.body.find("<nc:creation_time>" + std::to_string(n.Mtime) + "</nc:creation_time>"),
              std::string::npos)
        << c.name;
  }
}

TEST_F(PropfindTest, MissingPathIsNotFound) {
  Reply r = dav("PROPFIND", "nope/deeper", {{"Depth", "1"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Not Found\n");
}

TEST_F(PropfindTest, RequestBodiesAreIgnored) {
  file("f.txt", "x");
  const std::string one =
      "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:getetag/></d:prop>"
      "</d:propfind>";
  const std::string bodies[] = {one, std::string(2 << 20, '<'), "not xml at all"};
  for (const std::string& body : bodies) {
    Reply r = dav("PROPFIND", "f.txt", {{"Depth", "0"}}, body);
    ASSERT_EQ(r.status, 207) << body.substr(0, 20);
    EXPECT_EQ(count(r.body, "<d:response>"), 1);
    EXPECT_NE(r.body.find("<d:getcontenttype>text/plain</d:getcontenttype>"), std::string::npos);
    EXPECT_NE(r.body.find("<nc:upload_time>"), std::string::npos);
  }
}

TEST_F(PropfindTest, PermissionsInsideSharesAndTagsFollowTheirContent) {
  dir("ro", "bob");
  file("ro/f.txt", "1", "bob");
  dir("ro/d", "bob");
  dir("rw", "bob");
  file("rw/f.txt", "1", "bob");
  dir("rw/d", "bob");
  share("ro", true);
  share("rw", false);

  EXPECT_EQ(perms(dav("PROPFIND", "ro (bob)", {{"Depth", "1"}})), "G G G ");
  EXPECT_EQ(perms(dav("PROPFIND", "rw (bob)", {{"Depth", "1"}})), "GCK RGDNVCK RGDNVW ");
  EXPECT_EQ(perms(dav("PROPFIND", "ro (bob)/d", {{"Depth", "0"}})), "G ");

  const std::string mount = "/remote.php/dav/files/alice/rw%20%28bob%29/";
  Reply before = dav("PROPFIND", "", {{"Depth", "1"}});
  ASSERT_EQ(dav("PUT", "rw (bob)/new.txt", {}, "more").status, 201);
  Reply after = dav("PROPFIND", "", {{"Depth", "1"}});
  ASSERT_FALSE(tagOf(before, mount).empty());
  EXPECT_NE(tagOf(before, mount), tagOf(after, mount));
  EXPECT_NE(tagOf(before, "/remote.php/dav/files/alice/"),
            tagOf(after, "/remote.php/dav/files/alice/"));
}

// ---- PROPPATCH ----

std::string patchBody(std::string_view inner) {
  return "<?xml version=\"1.0\"?><d:propertyupdate xmlns:d=\"DAV:\" "
         "xmlns:oc=\"http://owncloud.org/ns\">" +
         std::string(inner) + "</d:propertyupdate>";
}

using ProppatchTest = PropfindTest;

TEST_F(ProppatchTest, SetsAndClearsTheFavorite) {
  file("f.txt", "x");
  const int64_t id = row("f.txt").ID;
  struct Case {
    const char* inner;
    bool want;
  } cases[] = {
      {"<d:set><d:prop><oc:favorite>1</oc:favorite></d:prop></d:set>", true},
      {"<d:set><d:prop><oc:favorite>0</oc:favorite></d:prop></d:set>", false},
      {"<d:set><d:prop><oc:favorite> \n 1\n</oc:favorite></d:prop></d:set>", true},
      {"<d:set><d:prop><oc:favorite>yes</oc:favorite></d:prop></d:set>", false},
      {"<d:set><d:prop><oc:favorite>1</oc:favorite></d:prop></d:set>", true},
      {"<d:remove><d:prop><oc:favorite>1</oc:favorite></d:prop></d:remove>", false},
      // Only the ownCloud namespace counts.
      {"<d:set><d:prop><d:favorite>1</d:favorite></d:prop></d:set>", false},
      // Text of a nested element is not the property's value.
      {"<d:set><d:prop><oc:favorite><oc:x>1</oc:x></oc:favorite></d:prop></d:set>", false},
  };
  for (const Case& c : cases) {
    Reply r = dav("PROPPATCH", "f.txt", {}, patchBody(c.inner));
    ASSERT_EQ(r.status, 207) << c.inner;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(srv_.st().FavoriteSet("alice").value().contains(id), c.want) << c.inner;
    Reply pf = dav("PROPFIND", "f.txt", {{"Depth", "0"}});
    EXPECT_NE(pf.body.find(c.want ? "<oc:favorite>1<" : "<oc:favorite>0<"), std::string::npos);
  }
}

TEST_F(ProppatchTest, EchoesEveryPropertyWithItsNamespace) {
  dir("my dir");
  file("my dir/f.txt", "x");
  const std::string body = patchBody(
      "<d:set><d:prop><d:getlastmodified>Mon, 01 Jan 2024 00:00:00 GMT</d:getlastmodified>"
      "<oc:favorite>1</oc:favorite><z:color xmlns:z=\"urn:x&amp;y\">red</z:color>"
      "<plain xmlns=\"\">v</plain><nc:tag xmlns:nc=\"http://nextcloud.org/ns\"/></d:prop></d:set>"
      "<d:remove><d:prop><oc:other/></d:prop></d:remove>");
  Reply r = srv_.Do("PROPPATCH", "/remote.php/dav/files/alice/my%20dir/f.txt", auth(), body);
  ASSERT_EQ(r.status, 207);
  EXPECT_EQ(r.body, std::string(kPatchHead) +
                        "<d:response><d:href>/remote.php/dav/files/alice/my%20dir/f.txt</d:href>"
                        "<d:propstat><d:prop><d:getlastmodified/><oc:favorite/>"
                        "<x:color xmlns:x=\"urn:x&amp;y\"/><plain xmlns=\"\"/><nc:tag/>"
                        "<oc:other/></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                        "</d:response>" +
                        kTail);
  EXPECT_TRUE(srv_.st().FavoriteSet("alice").value().contains(row("my dir/f.txt").ID));
  // The modification time was not touched.
  EXPECT_EQ(row("my dir/f.txt").Mtime, kMtime);
}

TEST_F(ProppatchTest, BadBodiesKeepWhatWasReadAndNeverExpand) {
  file("f.txt", "x");
  const int64_t id = row("f.txt").ID;
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\">";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&" + prev + ";";
    laughs += "\">";
  }
  laughs +=
      "]>" + patchBody("<d:set><d:prop><oc:favorite>&j;</oc:favorite></d:prop></d:set>").substr(21);
  ASSERT_LT(laughs.size(), 1024u);
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<a>";
  std::string huge = patchBody(
      "<d:set><d:prop><oc:favorite>1</oc:favorite></d:prop></d:set><d:set><d:prop><oc:big>");
  huge.resize(huge.size() - 19);  // without the end tag: the document goes on
  huge += std::string(2 << 20, 'z');
  struct Case {
    const char* what;
    std::string body;
    std::string props;
    bool fav;
  } cases[] = {
      {"entities", laughs, "", false},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" +
           patchBody("<d:set><d:prop><oc:favorite>&e;</oc:favorite></d:prop></d:set>").substr(21),
       "", false},
      {"not xml", "this is not xml", "", false},
      {"cut off", patchBody("<d:set><d:prop><oc:favorite>1</oc:favorite><d:x>").substr(0, 150),
       "<oc:favorite/><d:x/>", true},
      {"deep", deep, "", false},
      {"2 MiB", huge, "<oc:favorite/><oc:big/>", true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(srv_.st().SetFavorite("alice", id, false).has_value());
    Reply r = dav("PROPPATCH", "f.txt", {}, c.body);
    ASSERT_EQ(r.status, 207) << c.what;
    EXPECT_EQ(r.body, std::string(kPatchHead) +
                          "<d:response><d:href>/remote.php/dav/files/alice/f.txt</d:href>"
                          "<d:propstat><d:prop>" +
                          c.props +
                          "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                          "</d:response>" +
                          kTail)
        << c.what;
    EXPECT_EQ(srv_.st().FavoriteSet("alice").value().contains(id), c.fav) << c.what;
  }
}

TEST_F(ProppatchTest, MissingTargetIsNotFound) {
  Reply r = dav("PROPPATCH", "gone.txt", {},
                patchBody("<d:set><d:prop><oc:favorite>1</oc:favorite></d:prop></d:set>"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Not Found\n");
}

// ---- REPORT ----

using ReportTest = PropfindTest;

TEST_F(ReportTest, FavoritesFilteredByFolderAndSorted) {
  dir("b");
  file("b/z.txt", "zz");
  file("b/a.jpg", "img");
  dir("bb");
  file("bb/c.txt", "c");
  file("top.txt", "t");
  file("plain.txt", "not a favorite");
  dir("sh", "bob");
  file("sh/s.txt", "s", "bob");
  share("sh", true);
  stamp("b", "alice");
  for (const auto& [owner, path] :
       std::vector<std::pair<std::string, std::string>>{{"alice", "top.txt"},
                                                        {"alice", "b/z.txt"},
                                                        {"alice", "b"},
                                                        {"alice", "b/a.jpg"},
                                                        {"alice", "bb/c.txt"},
                                                        {"bob", "sh/s.txt"}}) {
    ASSERT_TRUE(srv_.st().SetFavorite("alice", row(path, owner).ID, true).has_value());
  }
  const std::string inst = srv_.srv().instanceID();
  auto fav = [&](std::string_view path, std::string href, std::string type, int64_t size,
                 std::string owner = "alice", std::string perms = "RGDNVW") {
    const store::Node n = row(path, owner);
    return entry({.href = "/remote.php/dav/files/alice/" + href,
                  .dir = n.IsDir,
                  .id = n.ID,
                  .etag = n.ETag,
                  .size = size,
                  .type = type,
                  .perms = n.IsDir ? "RGDNVCK" : perms,
                  .fav = true,
                  .owner = owner,
                  .preview = type == "image/jpeg"},
                 inst);
  };

  Reply sub = dav("REPORT", "b", {}, kFavReport);
  ASSERT_EQ(sub.status, 207);
  EXPECT_EQ(sub.headers.Get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(sub.body, kHead + fav("b", "b/", "", 5) + fav("b/a.jpg", "b/a.jpg", "image/jpeg", 3) +
                          fav("b/z.txt", "b/z.txt", "text/plain", 2) + kTail);

  Reply all = dav("REPORT", "", {}, kFavReport);
  ASSERT_EQ(all.status, 207);
  EXPECT_EQ(all.body, kHead + fav("b", "b/", "", 5) + fav("b/a.jpg", "b/a.jpg", "image/jpeg", 3) +
                          fav("b/z.txt", "b/z.txt", "text/plain", 2) +
                          fav("bb/c.txt", "bb/c.txt", "text/plain", 1) +
                          fav("sh/s.txt", "sh%20%28bob%29/s.txt", "text/plain", 1, "bob", "G") +
                          fav("top.txt", "top.txt", "text/plain", 1) + kTail);

  // A vanished favorite is left out.
  std::filesystem::remove(real("top.txt", "alice"));
  Reply after = dav("REPORT", "", {}, kFavReport);
  EXPECT_EQ(count(after.body, "<d:response>"), 5);
  EXPECT_EQ(after.body.find("top.txt"), std::string::npos);
}

TEST_F(ReportTest, OtherReportsAreEmpty) {
  file("f.txt", "x");
  ASSERT_TRUE(srv_.st().SetFavorite("alice", row("f.txt").ID, true).has_value());
  const std::string bodies[] = {
      "<?xml version=\"1.0\"?><d:sync-collection xmlns:d=\"DAV:\"><d:sync-token/>"
      "<d:prop><oc:favorite>1</oc:favorite></d:prop></d:sync-collection>",
      "<oc:filter-files xmlns:oc=\"http://owncloud.org/ns\"><oc:filter-rules>"
      "<oc:systemtag>1</oc:systemtag></oc:filter-rules></oc:filter-files>",
      "<oc:filter-files xmlns:oc=\"http://owncloud.org/ns\"><oc:filter-rules>"
      "<oc:favorite>0</oc:favorite></oc:filter-rules></oc:filter-files>",
      "",
  };
  for (const std::string& body : bodies) {
    Reply r = dav("REPORT", "", {}, body);
    EXPECT_EQ(r.status, 207);
    EXPECT_EQ(r.body, std::string(kHead) + kTail) << body;
  }
  // The target of a report is not looked up.
  EXPECT_EQ(dav("REPORT", "missing", {}, kFavReport).body, std::string(kHead) + kTail);
}

TEST(PropfindHelpersTest, HrefsAndPermissions) {
  struct Case {
    const char* rel;
    bool dir;
    const char* want;
  } cases[] = {
      {"", true, "/b/"},
      {"a b", false, "/b/a%20b"},
      {"x/y;z,?#%", false, "/b/x/y%3Bz%2C%3F%23%25"},
      {"-_.~$&+:=@", true, "/b/-_.~$&+:=@/"},
      {"\xC3\xA9", false, "/b/%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(davHref("/b", c.rel, c.dir), c.want) << c.rel;
  EXPECT_EQ(davPerms(true, true, true), "G");
  EXPECT_EQ(davPerms(false, true, true), "GCK");
  EXPECT_EQ(davPerms(false, false, true), "RGDNVCK");
  EXPECT_EQ(davPerms(false, false, false), "RGDNVW");

  // The listings say what the preview manager makes: no picture type it
  // cannot render (SVG, icons), nothing excluded, nothing when disabled.
  store::TempDir dir;
  config::PreviewSettings s;
  s.ExcludeExt = {"mkv"};
  auto on = preview::Manager::New(dir.path() + "/on", s);
  s.Enabled = false;
  auto off = preview::Manager::New(dir.path() + "/off", s);
  EXPECT_TRUE(canPreview(*on, "a/b.JPG"));
  EXPECT_TRUE(canPreview(*on, "doc.pdf"));
  EXPECT_TRUE(canPreview(*on, "clip.mp4"));
  EXPECT_TRUE(canPreview(*on, "IMG_1.HEIC"));
  EXPECT_FALSE(canPreview(*on, "clip.MKV"));
  EXPECT_FALSE(canPreview(*on, "notes.txt"));
  EXPECT_FALSE(canPreview(*on, "logo.svg"));
  EXPECT_FALSE(canPreview(*on, "favicon.ico"));
  EXPECT_FALSE(canPreview(*off, "a.jpg"));
}

}  // namespace
}  // namespace fh::server
