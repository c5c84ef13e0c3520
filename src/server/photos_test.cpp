/*
 * Tests the photo album tree of the DAV server by sending real HTTP requests to a TestServer and
 * comparing statuses, headers and XML. The fixture writes files with fixed times straight to disk
 * and shares one folder between two accounts, then the tests make albums with MKCOL, fill them
 * with COPY from the files tree, and read, rename or delete them. Results are checked twice where
 * it matters: in the response, and in the store or on disk, to show that an album only refers to
 * files. Node ids are read from the server first, because a photo's path inside an album is built
 * from its id.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "http/date.h"
#include "http/url.h"
#include "server/dav.h"
#include "server/testing.h"
#include "server/xml.h"
#include "store/store.h"
#include "util/strings.h"

namespace fh::server {
namespace {

using testing::BasicAuth;
using testing::Fields;
using testing::FilesURL;
using testing::Reply;
using testing::TestServer;
using testing::TextOf;

// File times in seconds, 100 apart. They come back in the album's date range, where a.jpg and
// b.png together give start 1700000000 and end 1700000100.
constexpr int64_t kOld = 1700000000;
constexpr int64_t kNew = 1700000100;
constexpr std::string_view kPhotos = "/remote.php/dav/photos/alice/";
// Compared byte for byte at the start of album listings, so the order of the namespace
// declarations matters. The root and sharedalbums answers declare only the DAV: namespace and
// don't use this.
constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<d:multistatus xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\" "
    "xmlns:oc=\"http://owncloud.org/ns\" xmlns:nc=\"http://nextcloud.org/ns\">";

// What the Android photo view asks of the albums collection, and what the
// iOS view asks of one album's photos.
constexpr std::string_view kAndroidAlbums =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><d:propfind xmlns:d=\"DAV:\" "
    "xmlns:oc=\"http://owncloud.org/ns\" xmlns:nc=\"http://nextcloud.org/ns\"><d:prop>"
    "<d:resourcetype/><d:getlastmodified/><nc:last-photo/><nc:nbItems/><nc:location/>"
    "<nc:dateRange/><nc:collaborators/></d:prop></d:propfind>";
constexpr std::string_view kIOSAlbum =
    "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\" xmlns:oc=\"http://owncloud.org/ns\" "
    "xmlns:nc=\"http://nextcloud.org/ns\"><d:prop><d:getcontenttype/><d:getcontentlength/>"
    "<d:getetag/><d:getlastmodified/><d:resourcetype/><oc:fileid/><oc:permissions/>"
    "<oc:favorite/><nc:has-preview/><nc:file-metadata-size/><nc:metadata-photos-size/>"
    "</d:prop></d:propfind>";

// Counts overlapping matches too, since each search resumes one character after the last hit: "aa"
// occurs twice in "aaa". The tests pass whole tags, which cannot overlap themselves.
int count(std::string_view hay, std::string_view needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// alice has Photos/a.jpg (older) and Photos/b.png (newer); bob shares "pub"
// (pub/s.jpg) read-only with her and keeps secret.jpg to himself.
class PhotosTest : public ::testing::Test {
 protected:
  // Users come first, then folders before the files in them, then the share. A fatal failure here,
  // also one inside file(), makes gtest skip the test body.
  void SetUp() override {
    srv_.AddUser("alice", "pw-alice");
    srv_.AddUser("bob", "pw-bob");
    dir("Photos");
    file("Photos/a.jpg", "0123456789", kOld);
    file("Photos/b.png", "png-bytes", kNew);
    dir("pub", "bob");
    file("pub/s.jpg", "shared", kOld, "bob");
    file("secret.jpg", "secret", kOld, "bob");
    // The share is read-only, which ItemsThatAreNotThere sees as the permission string "G",
    // against "RGDNVW" for alice's own file.
    ASSERT_TRUE(srv_.st().AddShare("bob", "pub", "alice", true).has_value());
    // The share was added directly in the store, so the file layer has to load shares again before
    // a request can rely on it.
    ASSERT_TRUE(srv_.fs().ReloadShares().has_value());
  }

  // Makes missing parents as well and accepts a folder that already exists. Any other failure
  // throws, as no error code is passed.
  void dir(std::string_view path, std::string_view owner = "alice") {
    std::filesystem::create_directories(srv_.fs().Real(owner, path));
  }
  // Writes below the server, without a request. The parent folder must exist already, because
  // opening the stream does not create it; hence the dir() calls before file() in SetUp.
  void file(std::string_view path, std::string_view content, int64_t mtime,
            std::string_view owner = "alice") {
    const std::string real = srv_.fs().Real(owner, path);
    // The stream is a temporary, so it is flushed and closed at the end of this statement. Were it
    // still open, a later flush could replace the time that utime sets below.
    std::ofstream(real, std::ios::binary) << content;
    const utimbuf t{.actime = mtime, .modtime = mtime};
    ASSERT_EQ(::utime(real.c_str(), &t), 0);
  }
  // Gives the node of a file or folder, with its path in the owner's own tree: the shared photo is
  // "pub/s.jpg" of bob, not the name alice sees. A failed lookup is recorded but doesn't stop the
  // test, which goes on with an empty node.
  store::Node row(std::string_view path, std::string_view owner = "alice") {
    Result<store::Node> n = srv_.fs().NodeFor(owner, path);
    EXPECT_TRUE(n.has_value()) << path;
    return n.value_or(store::Node{});
  }
  // Puts the login in front of the given fields. The password is derived as "pw-" plus the user
  // name, so it must keep matching the AddUser calls in SetUp.
  static Fields auth(Fields more = {}, std::string_view user = "alice") {
    more.insert(more.begin(), BasicAuth(user, "pw-" + std::string(user)));
    return more;
  }
  // A request below alice's photos tree; `path` is sent as written.
  Reply photos(std::string_view method, std::string_view path, Fields extra = {},
               std::string_view body = {}) {
    // kPhotos ends in a slash, so callers pass paths without a leading one, such as "albums/Trip".
    return srv_.Do(method, std::string(kPhotos) + std::string(path), auth(std::move(extra)), body);
  }
  std::string url(std::string_view target) { return "http://" + srv_.Addr() + std::string(target); }
  // COPY (or MOVE) of alice's file into `album`, with an absolute URL.
  Reply add(std::string_view file, std::string_view album, std::string_view method = "COPY") {
    return srv_.Do(method, FilesURL("alice", file),
                   auth({{"Destination", url(std::string(kPhotos) + "albums/" + std::string(album) +
                                             "/" + "x.jpg")}}));
  }
  // The assertion returns from this helper only, so a test goes on after a failed MKCOL, with the
  // failure recorded. It also needs the void return type. The name is sent as written, so it must
  // be URL-safe.
  void makeAlbum(std::string_view name) {
    ASSERT_EQ(photos("MKCOL", "albums/" + std::string(name)).status, 201);
  }
  // Names are decoded and in the order the store lists them, which the comparisons in the tests
  // depend on.
  std::vector<std::string> albumNames(std::string_view owner = "alice") {
    std::vector<std::string> out;
    Result<std::vector<store::Album>> all = srv_.st().ListAlbums(owner);
    EXPECT_TRUE(all.has_value());
    for (const store::Album& a : all.value_or(std::vector<store::Album>{})) out.push_back(a.Name);
    return out;
  }
  // Looks among alice's albums only, by decoded name. A failed query and an absent row both record
  // a failure and give -1.
  int64_t albumID(std::string_view name) {
    // The two layers differ: the Result is empty when the query fails, the optional when it
    // succeeds without finding a row.
    Result<std::optional<store::Album>> a =
        srv_.st().album("SELECT id,owner,name,created FROM albums WHERE owner=? AND name=?",
                        {std::string("alice"), std::string(name)});
    EXPECT_TRUE(a.has_value() && a->has_value()) << name;
    return a.has_value() && a->has_value() ? (*a)->ID : -1;
  }
  // Breaks the database on purpose so that later requests meet failing queries. The table name is
  // joined into the statement because SQL takes no bound parameter for an identifier; callers pass
  // literals.
  void dropTable(std::string_view table) {
    Result<store::Lease> c = srv_.st().Acquire();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->Exec("DROP TABLE " + std::string(table)).has_value());
  }
  // Builds the path of a photo below alice's tree the way photoItemName forms the name: id 17 at
  // "Photos/a.jpg" gives "albums/Trip/17-a.jpg". Nothing is percent-encoded, which suits the plain
  // file names used here. The photo need not be in the album, so tests can also ask for items that
  // should not be found.
  std::string item(const store::Node& n, std::string_view album = "Trip") {
    return "albums/" + std::string(album) + "/" + std::to_string(n.ID) + "-" +
           std::string(lastSegment(n.Path));
  }

  // gtest builds a new fixture object for each test, so albums made or tables dropped in one test
  // are not carried over through this member.
  TestServer srv_;
};

// The id is plain digits up to the first dash: no sign, no letters, and the dash is required,
// though nothing needs to follow it. 9223372036854775807 is the largest int64_t and parses; one
// more gives no id instead of wrapping around.
TEST(PhotoItemName, ParsesTheIdBeforeTheFirstDash) {
  const struct {
    std::string_view name;
    std::optional<int64_t> id;
  } cases[] = {
      {"17-IMG_1.jpg", 17},
      {"17-a-b.jpg", 17},
      {"17-", 17},
      {"9223372036854775807-x", INT64_MAX},
      {"9223372036854775808-x", std::nullopt},
      {"99999999999999999999999-x.jpg", std::nullopt},
      {"17", std::nullopt},
      {"-17.jpg", std::nullopt},
      {"+17-x", std::nullopt},
      {"1a-x", std::nullopt},
      {"IMG-17.jpg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePhotoItem(c.name), c.id) << c.name;
  // The opposite direction uses only the last segment of the path, so the folder "Holiday" does
  // not show in the name.
  EXPECT_EQ(photoItemName(store::Node{
                .ID = 17, .Owner = "a", .Path = "Holiday/IMG_1.jpg", .Dir = "Holiday", .ETag = ""}),
            "17-IMG_1.jpg");
}

TEST_F(PhotosTest, RootCollectionsAndRouting) {
  // The expected body is cut where the href ends, so that each case can insert its own tail. The
  // request asks for many properties, yet these collections answer with resourcetype alone.
  const std::string only =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<d:multistatus xmlns:d=\"DAV:\"><d:response>"
      "<d:href>/remote.php/dav/photos/alice";
  const std::string rest =
      "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
      "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
  // The href ends in a slash whether or not the request did, and a path below sharedalbums is
  // answered as sharedalbums itself. Another user's tree gives 403 even at its root, while an
  // unknown name in alice's own tree gives 404.
  const struct {
    std::string method, target;
    int status;
    std::string body;  // checked when not empty
  } cases[] = {
      {"PROPFIND", "/remote.php/dav/photos/alice/", 207, only + "/" + rest},
      {"PROPFIND", "/remote.php/dav/photos/alice", 207, only + "/" + rest},
      {"PROPFIND", "/remote.php/dav/photos/alice/sharedalbums/", 207,
       only + "/sharedalbums/" + rest},
      {"PROPFIND", "/remote.php/dav/photos/alice/sharedalbums/x/y", 207,
       only + "/sharedalbums/" + rest},
      {"GET", "/remote.php/dav/photos/alice/", 404, ""},
      {"MKCOL", "/remote.php/dav/photos/alice/sharedalbums/x", 404, ""},
      {"GET", "/remote.php/dav/photos/alice/albums/", 405, ""},
      {"PROPFIND", "/remote.php/dav/photos/alice/other/", 404, ""},
      {"PROPFIND", "/remote.php/dav/photos/bob/", 403, ""},
      {"PROPFIND", "/remote.php/dav/photos/bob/albums/", 403, ""},
      {"PROPFIND", "/remote.php/dav/photos/", 403, ""},
  };
  for (const auto& c : cases) {
    Reply r = srv_.Do(c.method, c.target, auth({{"Depth", "1"}}), kAndroidAlbums);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/xml; charset=utf-8");
    }
  }
  // These two requests carry no login: PROPFIND demands one, OPTIONS does not.
  EXPECT_EQ(srv_.Do("PROPFIND", "/remote.php/dav/photos/alice/").status, 401);
  EXPECT_EQ(srv_.Do("OPTIONS", "/remote.php/dav/photos/alice/").status, 200);
}

TEST_F(PhotosTest, AlbumListingStatisticsAndEntries) {
  makeAlbum("Trip");
  makeAlbum("empty");
  // Making an album that exists is refused with 405, and the listing below still shows it once.
  EXPECT_EQ(photos("MKCOL", "albums/Trip").status, 405);
  const store::Node a = row("Photos/a.jpg"), b = row("Photos/b.png");
  EXPECT_EQ(add("Photos/a.jpg", "Trip").status, 201);
  EXPECT_EQ(add("Photos/b.png", "Trip").status, 201);
  // Adding the same photo again is not an error: 204 instead of 201, and the album still counts
  // two items further down.
  EXPECT_EQ(add("Photos/a.jpg", "Trip").status, 204);
  // Adding copies nothing: the files folder holds what it held.
  int files = 0;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(srv_.fs().FilesRoot("alice"))) {
    files += e.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 2);

  // Creation times depend on the clock, so they are read from the store to build the expected
  // text. Index 0 is "empty" and index 1 is "Trip", in the same order as the response.
  std::vector<store::Album> albums = srv_.st().ListAlbums("alice").value();
  ASSERT_EQ(albums.size(), 2u);
  const Fields android = {{"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}};
  Reply r = photos("PROPFIND", "albums/", android, kAndroidAlbums);
  ASSERT_EQ(r.status, 207) << r.body;
  // Properties follow the order in which kAndroidAlbums asks for them. The modification date is
  // the album's creation time, not that of a photo. An album without photos has -1 as last photo,
  // 0 items and an empty range. The range is JSON inside XML, so its quotes appear as &quot;.
  auto albumEntry = [](std::string_view name, int64_t created, int64_t last, int64_t n,
                       std::string_view range) {
    return "<d:response><d:href>/remote.php/dav/photos/alice/albums/" + std::string(name) +
           "/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
           "<d:getlastmodified>" +
           http::FormatHTTPDate(created) + "</d:getlastmodified><nc:last-photo>" +
           std::to_string(last) + "</nc:last-photo><nc:nbItems>" + std::to_string(n) +
           "</nc:nbItems><nc:location></nc:location><nc:dateRange>" + std::string(range) +
           "</nc:dateRange><nc:collaborators>[]</nc:collaborators></d:prop>"
           "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
  };
  const std::string collection =
      "<d:response><d:href>/remote.php/dav/photos/alice/albums/</d:href><d:propstat><d:prop>"
      "<d:resourcetype><d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK"
      "</d:status></d:propstat></d:response>";
  // Sorted by name without letter case: "empty" before "Trip".
  EXPECT_EQ(r.body, std::string(kHead) + collection +
                        albumEntry("empty", albums[0].Created, -1, 0, "") +
                        albumEntry("Trip", albums[1].Created, b.ID, 2,
                                   "{&quot;start&quot;:1700000000,&quot;end&quot;:1700000100}") +
                        "</d:multistatus>");
  // Depth 0 leaves out the albums and keeps the entry of the collection itself.
  r = photos("PROPFIND", "albums/", {{"Depth", "0"}});
  EXPECT_EQ(r.body, std::string(kHead) + collection + "</d:multistatus>");

  // The album's photos in album order, each with the file property set.
  r = photos("PROPFIND", "albums/Trip/", {{"Depth", "1"}}, kIOSAlbum);
  ASSERT_EQ(r.status, 207) << r.body;
  // One response for the album and one for each of its two photos.
  EXPECT_EQ(count(r.body, "<d:response>"), 3);
  // The offset is also where TextOf starts reading below, so that values come from this photo's
  // response and not from the album's, which stands earlier.
  const size_t atA = r.body.find("<d:href>/remote.php/dav/photos/alice/" + item(a) + "</d:href>");
  const size_t atB = r.body.find("<d:href>/remote.php/dav/photos/alice/" + item(b) + "</d:href>");
  ASSERT_NE(atA, std::string::npos) << r.body;
  ASSERT_LT(atA, atB);
  EXPECT_EQ(TextOf(r.body, "oc:fileid", atA), std::to_string(a.ID));
  // The ten bytes of "0123456789" written in SetUp.
  EXPECT_EQ(TextOf(r.body, "d:getcontentlength", atA), "10");
  EXPECT_EQ(TextOf(r.body, "d:getcontenttype", atA), "image/jpeg");
  // The stored tag has no quotes; the response adds them.
  EXPECT_EQ(TextOf(r.body, "d:getetag", atA), "\"" + a.ETag + "\"");
  EXPECT_EQ(TextOf(r.body, "oc:permissions", atA), "RGDNVW");
  EXPECT_EQ(TextOf(r.body, "nc:has-preview", atA), "true");
  EXPECT_EQ(TextOf(r.body, "d:getcontenttype", atB), "image/png");
  EXPECT_EQ(photos("PROPFIND", "albums/Trip/", {{"Depth", "0"}}).body.find("oc:fileid"),
            std::string::npos);

  // A photo whose file is deleted leaves the album and its statistics.
  ASSERT_EQ(srv_.Do("DELETE", FilesURL("alice", "Photos/b.png"), auth()).status, 204);
  // This request has no body, and the album entry is still expected with the same properties in
  // the same order. With b.png gone, the range shrinks to a.jpg alone, so start and end are equal.
  r = photos("PROPFIND", "albums/", {{"Depth", "1"}});
  EXPECT_NE(r.body.find(albumEntry("Trip", albums[1].Created, a.ID, 1,
                                   "{&quot;start&quot;:1700000000,&quot;end&quot;:1700000000}")),
            std::string::npos)
      << r.body;
}

TEST_F(PhotosTest, RenameAndDelete) {
  makeAlbum("Trip");
  makeAlbum("Other");
  const store::Node a = row("Photos/a.jpg");
  ASSERT_EQ(add("Photos/a.jpg", "Trip").status, 201);
  const std::string albums = std::string(kPhotos) + "albums/";
  // The cases run in order on one album. Each refused move must leave "Trip" in place, or the last
  // one, which succeeds, would find nothing to rename. An existing album's name gives 412, so a
  // rename never replaces it; a destination that is not one valid name directly under alice's
  // albums gives 400.
  const struct {
    std::string destination;
    int status;
  } moves[] = {
      {url(albums + "Other"), 412},
      {url(albums + "Other/"), 412},
      {url(FilesURL("alice", "Trip2")), 400},
      {url("/remote.php/dav/photos/bob/albums/Trip2"), 400},
      {url(albums), 400},
      {url(albums + "a%2Fb"), 400},
      {url(albums + "a/b"), 400},
      {url(albums + "a%01b"), 400},
      {url(albums + std::string(256, 'n')), 400},
      {"::not a url", 400},
      {url(albums + "Holiday%20%26%20more/"), 201},
  };
  for (const auto& m : moves) {
    EXPECT_EQ(photos("MOVE", "albums/Trip", {{"Destination", m.destination}}).status, m.status)
        << m.destination;
  }
  // The new name is stored decoded, and "Trip" is gone.
  EXPECT_EQ(albumNames(), (std::vector<std::string>{"Holiday & more", "Other"}));
  EXPECT_EQ(photos("PROPFIND", "albums/Trip/").status, 404);
  Reply r = photos("PROPFIND", "albums/Holiday%20%26%20more/", {{"Depth", "1"}});
  // The photo moved along with its album. In the href the space stays %20, while the ampersand,
  // sent as %26, is written bare and then escaped for XML as &amp;.
  EXPECT_NE(r.body.find("<d:href>/remote.php/dav/photos/alice/albums/Holiday%20&amp;%20more/" +
                        std::to_string(a.ID) + "-a.jpg</d:href>"),
            std::string::npos)
      << r.body;

  EXPECT_EQ(photos("DELETE", "albums/Holiday%20%26%20more").status, 204);
  EXPECT_EQ(photos("DELETE", "albums/Holiday%20%26%20more").status, 404);
  EXPECT_EQ(albumNames(), (std::vector<std::string>{"Other"}));
  // Deleting the album leaves its photo's file on disk.
  EXPECT_TRUE(std::filesystem::exists(srv_.fs().Real("alice", "Photos/a.jpg")));
  EXPECT_EQ(photos("PUT", "albums/Other").status, 405);
  // PROPPATCH answers the album with nothing stored.
  r = photos("PROPPATCH", "albums/Other", {}, "<d:propertyupdate xmlns:d=\"DAV:\"/>");
  EXPECT_EQ(r.status, 207);
  EXPECT_NE(r.body.find("<d:href>/remote.php/dav/photos/alice/albums/Other/</d:href><d:propstat>"
                        "<d:prop/><d:status>HTTP/1.1 200 OK</d:status>"),
            std::string::npos)
      << r.body;
}

TEST_F(PhotosTest, AlbumNamesAreCheckedAndEscaped) {
  // A control character or a backslash makes a name invalid even when percent-encoded. The limit
  // is 255 bytes: 255 letters are accepted, 256 are not.
  const struct {
    std::string segment;  // as sent in the request path
    int status;
  } cases[] = {
      {"a%01b", 400},
      {"tab%09", 400},
      {"back%5Cslash", 400},
      {std::string(256, 'n'), 400},
      {std::string(255, 'n'), 201},
      // A "/" splits the path: this names an item of the missing album "a".
      {"a%2Fb", 404},
      {"A%26B%3CC%3E%22q%22", 201},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(photos("MKCOL", "albums/" + c.segment).status, c.status) << c.segment;
  }
  // Only the two accepted names were stored, decoded.
  EXPECT_EQ(albumNames(), (std::vector<std::string>{"A&B<C>\"q\"", std::string(255, 'n')}));
  ASSERT_EQ(add("Photos/a.jpg", "A%26B%3CC%3E%22q%22").status, 201);
  // The album's href has to appear both in the listing of all albums and in the album's own.
  for (const std::string& target :
       {std::string("albums/"), std::string("albums/A%26B%3CC%3E%22q%22")}) {
    Reply r = photos("PROPFIND", target, {{"Depth", "1"}});
    ASSERT_EQ(r.status, 207);
    // The body is well-formed XML, and the names stand escaped in it.
    EXPECT_TRUE(xml::Tokenize(r.body, [](const xml::Token&) {}).has_value()) << r.body;
    EXPECT_NE(r.body.find("<d:href>/remote.php/dav/photos/alice/albums/A&amp;B%3CC%3E%22q%22/"),
              std::string::npos)
        << r.body;
  }
}

TEST_F(PhotosTest, AddingByCopy) {
  makeAlbum("Trip");
  const std::string photosURL = url("/remote.php/dav/photos/");
  // Folders, the files root included, cannot be added, and MOVE is not a way to add. The
  // destination must lie in one of alice's own albums; an album or source that does not exist
  // gives 404. The last case shows that the item name may be left out of the destination.
  const struct {
    std::string method, file, destination;
    int status;
    std::string body;
  } cases[] = {
      {"COPY", "Photos", url(std::string(kPhotos) + "albums/Trip/Photos"), 403,
       "Only files can be added to an album\n"},
      {"COPY", "", url(std::string(kPhotos) + "albums/Trip/x"), 403, ""},
      {"MOVE", "Photos/a.jpg", url(std::string(kPhotos) + "albums/Trip/a.jpg"), 405, ""},
      {"COPY", "Photos/a.jpg", photosURL + "bob/albums/Trip/a.jpg", 403, ""},
      {"COPY", "Photos/a.jpg", photosURL + "alice/albums", 403, ""},
      {"COPY", "Photos/a.jpg", photosURL + "alice/sharedalbums/Trip/a.jpg", 403, ""},
      {"COPY", "Photos/a.jpg", photosURL + "alice/albums/Nope/a.jpg", 404, ""},
      {"COPY", "Photos/missing.jpg", photosURL + "alice/albums/Trip/a.jpg", 404, ""},
      // A file of a share the user sees can go into her album.
      {"COPY", "pub (bob)/s.jpg", photosURL + "alice/albums/Trip/s.jpg", 201, ""},
      {"COPY", "Photos/a.jpg", photosURL + "alice/albums/Trip", 201, ""},
  };
  for (const auto& c : cases) {
    Reply r = srv_.Do(c.method, FilesURL("alice", c.file), auth({{"Destination", c.destination}}));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.file << " -> " << c.destination;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // Neither the refused MOVE nor the COPY took the file away.
  EXPECT_TRUE(std::filesystem::exists(srv_.fs().Real("alice", "Photos/a.jpg")));
  std::vector<store::Node> items = srv_.st().AlbumItems(albumID("Trip")).value();
  ASSERT_EQ(items.size(), 2u);
  // A shared photo is recorded under its owner and the owner's path, not under "pub (bob)", the
  // folder name alice used in the request.
  EXPECT_EQ(items[0].Path, "pub/s.jpg");
  EXPECT_EQ(items[0].Owner, "bob");
  EXPECT_EQ(items[1].Path, "Photos/a.jpg");
}

TEST_F(PhotosTest, ItemDownloadAndRemoval) {
  makeAlbum("Trip");
  const store::Node a = row("Photos/a.jpg");
  ASSERT_EQ(add("Photos/a.jpg", "Trip").status, 201);
  const std::string modified = http::FormatHTTPDate(kOld);
  // Range ends are inclusive, so bytes 2-4 of "0123456789" are "234". The If-Modified-Since date
  // equals the file's time, which counts as not modified.
  const struct {
    std::string method, path;
    Fields fields;
    int status;
    std::string body;
  } cases[] = {
      {"GET", item(a), {}, 200, "0123456789"},
      {"GET", item(a), {{"Range", "bytes=2-4"}}, 206, "234"},
      {"GET", item(a), {{"If-Modified-Since", modified}}, 304, ""},
      {"HEAD", item(a), {}, 200, ""},
      // Whatever follows the id's dash, the id names the photo.
      {"GET", "albums/Trip/" + std::to_string(a.ID) + "-other-name.png", {}, 200, "0123456789"},
  };
  for (const auto& c : cases) {
    testing::TestClient conn = srv_.Connect();
    ASSERT_TRUE(conn.Send(c.method, std::string(kPhotos) + c.path, auth(c.fields)).has_value());
    // Read must be told about HEAD: the answer announces a Content-Length of 10 with no body, and
    // waiting for those bytes would hang or fail.
    Result<Reply> r = conn.Read(c.method == "HEAD");
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.path;
    if (c.status == 200) {
      // Holds for the case asked for under a .png name too, so the type comes from the file and
      // not from the request path.
      EXPECT_EQ(r->headers.Get("Content-Type"), "image/jpeg");
      EXPECT_EQ(r->headers.Get("Content-Length"), "10");
      EXPECT_EQ(r->headers.Get("Last-Modified"), modified);
      EXPECT_EQ(r->headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  Reply r = photos("PROPFIND", item(a), {{"Depth", "1"}}, kIOSAlbum);
  ASSERT_EQ(r.status, 207);
  // A photo has no children, so Depth 1 yields just its own entry.
  EXPECT_EQ(count(r.body, "<d:response>"), 1);
  EXPECT_EQ(TextOf(r.body, "d:href"), "/remote.php/dav/photos/alice/" + item(a));

  EXPECT_EQ(photos("DELETE", item(a)).status, 204);
  // The first DELETE took the photo out of the album, so the second finds nothing. The file keeps
  // its content, as the last check shows.
  EXPECT_EQ(photos("DELETE", item(a)).status, 404);
  EXPECT_TRUE(srv_.st().AlbumItems(albumID("Trip")).value().empty());
  EXPECT_EQ(testing::ReadFile(srv_.fs().Real("alice", "Photos/a.jpg")), "0123456789");
}

TEST_F(PhotosTest, ItemsThatAreNotThere) {
  makeAlbum("Trip");
  const store::Node a = row("Photos/a.jpg"), folder = row("Photos");
  const store::Node shared = row("pub/s.jpg", "bob"), secret = row("secret.jpg", "bob");
  ASSERT_EQ(add("Photos/a.jpg", "Trip").status, 201);
  // bob's album holding his own photo, under the same name.
  ASSERT_TRUE(srv_.st().CreateAlbum("bob", "Trip").has_value());
  const std::string id = std::to_string(a.ID);
  // An unusable id, such as one without a dash or one too large for int64_t, is answered with 404
  // like an unknown photo, not with 400 or 500. The shared photo can be read while bob's unshared
  // one gives 404, which does not tell alice that it exists.
  const struct {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "albums/Trip/a.jpg", 404},
      {"GET", "albums/Trip/abc-a.jpg", 404},
      {"GET", "albums/Trip/" + id, 404},
      {"GET", "albums/Trip/99999999999999999999-a.jpg", 404},
      {"PROPFIND", "albums/Trip/99999999999999999999-a.jpg", 404},
      {"DELETE", "albums/Trip/99999999999999999999-a.jpg", 404},
      {"GET", "albums/Trip/999999-a.jpg", 404},
      {"GET", "albums/Nope/" + id + "-a.jpg", 404},
      {"DELETE", "albums/Nope/" + id + "-a.jpg", 404},
      // A folder's id names no photo, whatever the method.
      {"GET", item(folder), 404},
      {"HEAD", item(folder), 404},
      {"PROPFIND", item(folder), 404},
      // Another account's file only through a share the user sees.
      {"GET", item(secret), 404},
      {"PROPFIND", item(secret), 404},
      {"GET", item(shared), 200},
      {"PUT", item(a), 405},
  };
  for (const auto& c : cases) {
    testing::TestClient conn = srv_.Connect();
    ASSERT_TRUE(conn.Send(c.method, std::string(kPhotos) + c.path, auth()).has_value());
    Result<Reply> r = conn.Read(c.method == "HEAD");
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << ": " << r->body;
  }
  Reply r = photos("PROPFIND", item(shared));
  // The read-only share reduces the permissions to "G", and the owner reported is bob, not the
  // user who asks.
  EXPECT_EQ(TextOf(r.body, "oc:permissions"), "G") << r.body;
  EXPECT_EQ(TextOf(r.body, "oc:owner-id"), "bob");
  // bob's own album is not alice's, nor reachable under her name.
  Reply other = srv_.Do("PROPFIND", "/remote.php/dav/photos/bob/albums/Trip/", auth());
  EXPECT_EQ(other.status, 403);
  // Only a.jpg was added; reading the shared photo through the album's path did not make it an
  // item.
  EXPECT_EQ(srv_.st().AlbumItems(albumID("Trip")).value().size(), 1u);
}

TEST_F(PhotosTest, AlbumRecordFailuresAreServerErrors) {
  makeAlbum("Trip");
  const store::Node a = row("Photos/a.jpg");
  ASSERT_EQ(add("Photos/a.jpg", "Trip").status, 201);
  // Only the items table goes first, so albums can still be looked up and the failures below come
  // from the item queries. A failed query must give 500, not a 404 or an empty listing that a
  // client could take for a deleted album.
  dropTable("album_items");
  const struct {
    std::string method, path;
  } cases[] = {
      {"PROPFIND", "albums/"},
      {"PROPFIND", "albums/Trip/"},
      {"DELETE", "albums/Trip/"},
      {"DELETE", item(a)},
  };
  for (const auto& c : cases) {
    // Depth 1 matters for "albums/", because listing the albums needs their item statistics.
    EXPECT_EQ(photos(c.method, c.path, {{"Depth", "1"}}).status, 500) << c.method << " " << c.path;
  }
  EXPECT_EQ(add("Photos/a.jpg", "Trip").status, 500);
  // The collection alone needs no item.
  EXPECT_EQ(photos("PROPFIND", "albums/", {{"Depth", "0"}}).status, 207);
  // With the albums table gone too, even finding the album fails, so creating one, reading a photo
  // and adding one all give 500.
  dropTable("albums");
  EXPECT_EQ(photos("MKCOL", "albums/New").status, 500);
  EXPECT_EQ(photos("GET", item(a)).status, 500);
  EXPECT_EQ(add("Photos/a.jpg", "Trip").status, 500);
}

}  // namespace
}  // namespace fh::server
