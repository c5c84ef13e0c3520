/*
 * Tests the search in two layers. The parse tests build request bodies as text and check Parse,
 * BoundsOf, ParseTime and Like with no server. The SearchTest fixture starts a test server, lays
 * out files of two users with fixed times, indexes them and sends real requests, so that its
 * results also depend on the index, the shares and the disk. Its found helper returns the results
 * as paths relative to alice's folder.
 */
#include "server/search_query.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/testing.h"
#include "store/store.h"
#include "util/cancel.h"

namespace fh::server {
namespace {

using testing::BasicAuth;
using testing::Fields;
using testing::Reply;
using testing::TestServer;
using testing::TextOf;

// ---- the bodies the apps send ----

std::string request(std::string_view where, std::string_view scope = "/files/alice",
                    std::string_view orderby = "", std::string_view limit = "",
                    std::string_view depth = "infinity") {
  // The arguments go into the body as they are, without XML escaping. An empty where still leaves
  // a where element, the form that matches every entry.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><d:searchrequest xmlns:d=\"DAV:\" "
         "xmlns:oc=\"http://owncloud.org/ns\" xmlns:nc=\"http://nextcloud.org/ns\">"
         "<d:basicsearch><d:select><d:prop><d:getcontenttype/><d:getetag/><oc:fileid/>"
         "</d:prop></d:select><d:from><d:scope><d:href>" +
         std::string(scope) + "</d:href><d:depth>" + std::string(depth) +
         "</d:depth></d:scope></d:from><d:where>" + std::string(where) + "</d:where>" +
         std::string(orderby) + std::string(limit) + "</d:basicsearch></d:searchrequest>";
}

// One comparison, to be used alone or joined inside an and, an or or a not. The operator gets the
// d prefix here; the property brings its own, as oc:fileid does.
std::string cmp(std::string_view op, std::string_view prop, std::string_view literal) {
  return "<d:" + std::string(op) + "><d:prop><" + std::string(prop) + "/></d:prop><d:literal>" +
         std::string(literal) + "</d:literal></d:" + std::string(op) + ">";
}

constexpr std::string_view kNewestFirst =
    "<d:orderby><d:order><d:prop><d:getlastmodified/></d:prop><d:descending/></d:order>"
    "</d:orderby>";

std::string limit(int n) {
  return "<d:limit><d:nresults>" + std::to_string(n) + "</d:nresults></d:limit>";
}

// The Android app's photo timeline: images and videos modified between two
// times, newest first, 150 at a time. Its DOM writer declares the oc prefix
// twice and puts nc:has-preview in the ownCloud namespace.
std::string androidGallery(int64_t from, int64_t to, std::string_view user = "alice") {
  // Both ends of the range are strict, so `from` and `to` themselves lie outside it. The range and
  // the content types sit in one and, which lets BoundsOf use the range.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?><d:searchrequest "
         "xmlns:d=\"DAV:\" xmlns:oc=\"http://nextcloud.com/ns\"><d:basicsearch><d:select>"
         "<d:prop><nc:has-preview xmlns:nc=\"http://owncloud.org/ns\"/><d:getcontenttype/>"
         "<d:resourcetype/><d:getcontentlength/><d:getlastmodified/><d:getetag/>"
         "<oc:id xmlns:oc=\"http://owncloud.org/ns\"/><oc:favorite "
         "xmlns:oc=\"http://owncloud.org/ns\"/><oc:permissions "
         "xmlns:oc=\"http://owncloud.org/ns\"/>"
         "</d:prop></d:select><d:from><d:scope><d:href>/files/" +
         std::string(user) +
         "</d:href><d:depth>infinity</d:depth></d:scope></d:from><d:where><d:and><d:lt><d:prop>"
         "<d:getlastmodified/></d:prop><d:literal>" +
         std::to_string(to) +
         "</d:literal></d:lt><d:gt><d:prop><d:getlastmodified/></d:prop><d:literal>" +
         std::to_string(from) +
         "</d:literal></d:gt><d:or><d:like><d:prop><d:getcontenttype/></d:prop><d:literal>"
         "image/%</d:literal></d:like><d:like><d:prop><d:getcontenttype/></d:prop><d:literal>"
         "video/%</d:literal></d:like></d:or></d:and></d:where><d:orderby><d:order><d:prop>"
         "<d:getlastmodified/></d:prop><d:descending/></d:order></d:orderby><d:limit>"
         "<d:nresults>150</d:nresults></d:limit></d:basicsearch></d:searchrequest>";
}

// NextcloudKit's media search (iOS): ISO dates, the range inside an or.
std::string iosMedia(std::string_view scope, std::string_view before, std::string_view after) {
  // The orderby stands before the where here, so this body also checks that Parse finds the parts
  // by name and not by position.
  return "<?xml version=\"1.0\"?><d:searchrequest xmlns:d=\"DAV:\" "
         "xmlns:oc=\"http://owncloud.org/ns\" xmlns:nc=\"http://nextcloud.org/ns\">"
         "<d:basicsearch><d:select><d:prop><d:displayname/><d:getcontenttype/>"
         "<d:getlastmodified/><oc:fileid/></d:prop></d:select><d:from><d:scope><d:href>" +
         std::string(scope) +
         "</d:href><d:depth>infinity</d:depth></d:scope></d:from><d:orderby><d:order><d:prop>"
         "<d:getlastmodified/></d:prop><d:descending/></d:order></d:orderby><d:where><d:and>"
         "<d:or><d:like><d:prop><d:getcontenttype/></d:prop><d:literal>image/%</d:literal>"
         "</d:like><d:like><d:prop><d:getcontenttype/></d:prop><d:literal>video/%</d:literal>"
         "</d:like></d:or><d:or><d:and><d:lt><d:prop><d:getlastmodified/></d:prop><d:literal>" +
         std::string(before) +
         "</d:literal></d:lt><d:gt><d:prop><d:getlastmodified/></d:prop><d:literal>" +
         std::string(after) +
         "</d:literal></d:gt></d:and></d:or></d:and></d:where><d:limit><d:nresults>200"
         "</d:nresults></d:limit></d:basicsearch></d:searchrequest>";
}

TEST(SearchParseTest, ReadsTheAppsQueries) {
  std::optional<search::Query> g = search::Parse(androidGallery(100, 200));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->scope, "/files/alice");
  EXPECT_EQ(g->depth, -1);
  EXPECT_EQ(g->limit, 150);
  ASSERT_EQ(g->order.size(), 1u);
  EXPECT_EQ(g->order[0].prop, search::Prop::kLastModified);
  EXPECT_TRUE(g->order[0].descending);
  // Greater than 100 and less than 200 become the inclusive 101 and 199. The or of content types
  // beside them adds no bound and takes none away.
  const search::Bounds b = search::BoundsOf(g->where);
  EXPECT_EQ(b.mtimeMin, 101);
  EXPECT_EQ(b.mtimeMax, 199);

  // A name condition narrows the paths the index reads (the name ends them).
  std::optional<search::Query> name =
      search::Parse(request("<d:and>" + cmp("like", "d:displayname", "%Trip%") +
                            cmp("eq", "d:displayname", "a_b") + "</d:and>"));
  ASSERT_TRUE(name.has_value());
  // BoundsOf puts a % before each literal. The like pattern already begins with one, hence two;
  // the name from eq has its _ escaped, and the doubled backslash is a single one in the string.
  EXPECT_EQ(search::BoundsOf(name->where).pathLike,
            (std::vector<std::string>{"%%Trip%", "%a\\_b"}));
  std::optional<search::Query> fav = search::Parse(request(cmp("eq", "oc:favorite", "yes")));
  ASSERT_TRUE(fav.has_value());
  EXPECT_TRUE(search::BoundsOf(fav->where).favoritesOnly);
  std::optional<search::Query> id = search::Parse(request(cmp("eq", "oc:fileid", " 42\n")));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(search::BoundsOf(id->where).id, 42);
  // The range of the iOS query sits inside an or: no bound, every row tested.
  std::optional<search::Query> ios =
      search::Parse(iosMedia("/files/alice/Photos", "2024-01-02T00:00:00+00:00", "2024-01-01"));
  ASSERT_TRUE(ios.has_value());
  EXPECT_FALSE(search::BoundsOf(ios->where).mtimeMin.has_value());
  EXPECT_TRUE(search::BoundsOf(std::nullopt).mtimeMax == std::nullopt);
  // Contradicting bounds need no read at all.
  EXPECT_TRUE(
      search::BoundsOf(search::Parse(request("<d:and>" + cmp("gt", "d:getlastmodified", "5") +
                                             cmp("lt", "d:getlastmodified", "6") + "</d:and>"))
                           ->where)
          .none);
}

TEST(SearchParseTest, RefusesWhatItDoesNotUnderstand) {
  // Each body aims at one rule, so a rule that stops working shows up as its own failure. The
  // literal of kMaxLiteral + 1 characters is the shortest that is too long, and the id of twenty
  // nines does not fit in 64 bits.
  const std::string refused[] = {
      "not xml",
      "<d:propfind xmlns:d=\"DAV:\"/>",
      request(cmp("eq", "d:quota-used-bytes", "1")),            // an unknown property
      request(cmp("contains", "d:displayname", "x")),           // an unknown operator
      request(cmp("like", "d:getlastmodified", "2024%")),       // like on a time
      request(cmp("gt", "d:getlastmodified", "yesterday")),     // no time
      request(cmp("gt", "d:displayname", "m")),                 // names are not ordered
      request(cmp("eq", "oc:fileid", "99999999999999999999")),  // beyond 64 bits
      request(cmp("eq", "oc:favorite", "maybe")),
      request(cmp("like", "d:displayname", std::string(search::kMaxLiteral + 1, 'a'))),
      request("<d:not/>"),
      request(cmp("eq", "oc:fileid", "1") + cmp("eq", "oc:fileid", "2")),  // two conditions
      request("<d:or>" + cmp("eq", "oc:favorite", "1") + "<d:is-defined/></d:or>"),
      request("", "/files/alice", "", "<d:limit><d:nresults>many</d:nresults></d:limit>"),
      request("", "/files/alice", "", "", "2"),
      "<!DOCTYPE d [<!ENTITY x \"y\">]><d:searchrequest xmlns:d=\"DAV:\"><d:basicsearch/>"
      "</d:searchrequest>",
  };
  for (const std::string& body : refused) {
    EXPECT_FALSE(search::Parse(body).has_value()) << body;
  }
  // Each entry is tested against every comparison: their number is bounded.
  std::string many;
  // The <= makes 33 comparisons, one over the limit of 32. Cutting the last one off the text again
  // leaves the largest number that Parse takes, so both sides of the limit are tested.
  for (size_t i = 0; i <= search::kMaxComparisons; ++i) many += cmp("eq", "oc:fileid", "1");
  EXPECT_FALSE(search::Parse(request("<d:or>" + many + "</d:or>")).has_value());
  many.resize(many.size() - cmp("eq", "oc:fileid", "1").size());
  EXPECT_TRUE(search::Parse(request("<d:or>" + many + "</d:or>")).has_value());
  // An empty where is every entry.
  std::optional<search::Query> all = search::Parse(request(""));
  ASSERT_TRUE(all.has_value());
  EXPECT_FALSE(all->where.has_value());
}

TEST(SearchParseTest, TimesAndPatterns) {
  // Seven rows are 1700000000 written in different forms. The offsets go in opposite directions:
  // 00:13:20 at +02:00 and 20:13:20 at -0200 are both 22:13:20 UTC. A date alone is midnight,
  // 80000 seconds earlier. Month 13 and text after the Z give nothing.
  const struct {
    const char* text;
    std::optional<int64_t> want;
  } times[] = {
      {"1700000000", 1700000000},
      {" 1700000000 ", 1700000000},
      {"2023-11-14T22:13:20Z", 1700000000},
      {"2023-11-14T22:13:20.123Z", 1700000000},
      {"2023-11-15T00:13:20+02:00", 1700000000},
      {"2023-11-14T20:13:20-0200", 1700000000},
      {"2023-11-14", 1699920000},
      {"Tue, 14 Nov 2023 22:13:20 GMT", 1700000000},
      {"2023-13-01T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20Zjunk", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& t : times) EXPECT_EQ(search::ParseTime(t.text), t.want) << t.text;

  // "aaab" and "aaa" against "%a%a%b" test the return to the last %, with and without a b to end
  // on. In the escaped rows the doubled backslash is a single one in the string, so "50\\%%" is a
  // literal % followed by a wildcard.
  const struct {
    const char* text;
    const char* pattern;
    bool want;
  } likes[] = {
      {"image/jpeg", "image/%", true},
      {"IMAGE/PNG", "image/%", true},
      {"video/mp4", "image/%", false},
      {"Holiday.JPG", "%day%", true},
      {"Holiday.jpg", "%xmas%", false},
      {"a.txt", "_.txt", true},
      {"é.txt", "_.txt", true},
      {"ab.txt", "_.txt", false},
      {"report", "%", true},
      {"", "%", true},
      {"aaab", "%a%a%b", true},
      {"aaa", "%a%a%b", false},
      {"exact", "exact", true},
      {"exact", "exac", false},
      {"50%.txt", "50\\%%", true},  // escaped: the % itself
      {"500.txt", "50\\%%", false},
      {"a_b", "a\\_b", true},
      {"axb", "a\\_b", false},
  };
  for (const auto& l : likes) {
    EXPECT_EQ(search::Like(l.text, l.pattern), l.want) << l.text << " ~ " << l.pattern;
  }
  // The first text holds each of the three characters that LikeLiteral escapes. Unescaped, its %
  // and _ would match the x and the hyphen of "100x-done.txt", which is why that name is tried
  // against it.
  for (const char* text : {"100%_done\\.txt", "plain"}) {
    EXPECT_TRUE(search::Like(text, "%" + search::LikeLiteral(text) + "%")) << text;
    EXPECT_FALSE(search::Like("100x-done.txt", search::LikeLiteral(text))) << text;
  }
}

// ---- over the server ----

constexpr int64_t kDay = 86400;
// 2023-11-14T22:13:20Z, the start of the fixture's file times. The files lie whole days apart from
// it, so a test can name a window by days.
constexpr int64_t kT0 = 1700000000;

// Cuts the hrefs out of the body in the order they appear, which the tests of sorting compare. 8
// is the length of the opening tag. The text stays percent-encoded.
std::vector<std::string> hrefs(const std::string& body) {
  std::vector<std::string> out;
  for (size_t at = body.find("<d:href>"); at != std::string::npos;
       at = body.find("<d:href>", at + 1)) {
    const size_t b = at + 8;
    out.push_back(body.substr(b, body.find("</d:href>", b) - b));
  }
  return out;
}

constexpr std::string_view kBase = "/remote.php/dav/files/alice/";

// alice: Photos/ with three images and a video a day apart (a.jpg oldest),
// notes.txt, and Photos/Trip/beach.JPG; bob shares "pub" (pub/s.jpg)
// read-only with her and keeps secret.jpg to himself.
class SearchTest : public ::testing::Test {
 protected:
  // The order of the steps matters. The share is made once pub is on disk. Writing a file changes
  // the time of its folder, so the folder times are set after all files are in place. The walks
  // come last, so that the index takes in the final times.
  void SetUp() override {
    srv_.AddUser("alice", "pw-alice");
    srv_.AddUser("bob", "pw-bob");
    file("Photos/a.jpg", "0123456789", kT0);
    file("Photos/b.png", "png", kT0 + kDay);
    file("Photos/c.mp4", "mp4", kT0 + 2 * kDay);
    file("Photos/Trip/beach.JPG", "jpg", kT0 + 3 * kDay);
    file("notes.txt", "notes", kT0 + 4 * kDay);
    file("pub/s.jpg", "shared", kT0 + 5 * kDay, "bob");
    file("secret.jpg", "secret", kT0 + 6 * kDay, "bob");
    ASSERT_TRUE(srv_.st().AddShare("bob", "pub", "alice", true).has_value());
    ASSERT_TRUE(srv_.fs().ReloadShares().has_value());
    // Folders older than everything in them, so that times order the results.
    for (const char* dir : {"Photos", "Photos/Trip"}) setTime(srv_.fs().Real("alice", dir));
    setTime(srv_.fs().Real("bob", "pub"));
    // Indexed as a rescan or an upload would have left them.
    for (const char* owner : {"alice", "bob"}) {
      ASSERT_TRUE(srv_.fs().Walk(CancelToken(), owner, "", nullptr).has_value()) << owner;
    }
  }
  // Returns void because ASSERT_EQ can be used just in functions that do. The default time is a
  // day before kT0, older than the oldest file.
  static void setTime(const std::string& real, int64_t mtime = kT0 - kDay) {
    const utimbuf t{.actime = mtime, .modtime = mtime};
    ASSERT_EQ(::utime(real.c_str(), &t), 0) << real;
  }
  void file(std::string_view path, std::string_view content, int64_t mtime,
            std::string_view owner = "alice") {
    const std::string real = srv_.fs().Real(owner, path);
    std::filesystem::create_directories(std::filesystem::path(real).parent_path());
    // The temporary stream closes at the end of this statement. The content has to be written out
    // before setTime, or the late write would move the modification time again.
    std::ofstream(real, std::ios::binary) << content;
    setTime(real, mtime);
  }
  // The node the server has for a path. A failure is recorded and gives an empty node, since
  // ASSERT cannot be used in a function that returns a value. Tests also call it to get a newly
  // written file into the index.
  store::Node row(std::string_view path, std::string_view owner = "alice") {
    Result<store::Node> n = srv_.fs().NodeFor(owner, path);
    EXPECT_TRUE(n.has_value()) << path;
    return n.value_or(store::Node{});
  }
  Reply search(std::string_view body, std::string_view user = "alice") {
    return srv_.Do("SEARCH", "/remote.php/dav/",
                   {BasicAuth(user, "pw-" + std::string(user)), {"Content-Type", "text/xml"}},
                   body);
  }
  // The hrefs found, below alice's files.
  std::vector<std::string> found(std::string_view body) {
    Reply r = search(body);
    // 207 is expected even for a query the server does not understand: such a search answers with
    // an empty list and not with an error.
    EXPECT_EQ(r.status, 207) << body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/xml; charset=utf-8");
    std::vector<std::string> out;
    for (const std::string& h : hrefs(r.body)) {
      // The marked href cannot equal an expected name, so a result from outside alice's files
      // fails the comparison and shows in its message.
      out.push_back(h.starts_with(kBase) ? h.substr(kBase.size()) : "<outside> " + h);
    }
    return out;
  }

  TestServer srv_;
};

using Names = std::vector<std::string>;

// The times of SetUp decide the order: s.jpg is the newest image at five days and a.jpg the
// oldest. The first window takes in notes.txt too, which its content type leaves out. The second
// window ends at two days, the exact time of c.mp4, and since the upper end is strict the video is
// not repeated on the next page.
TEST_F(SearchTest, PhotoTimelineNewestFirstInPagesWithShares) {
  EXPECT_EQ(found(androidGallery(0, kT0 + 10 * kDay)),
            (Names{"pub%20%28bob%29/s.jpg", "Photos/Trip/beach.JPG", "Photos/c.mp4", "Photos/b.png",
                   "Photos/a.jpg"}));
  // The app pages by time: the next page ends where the last one did.
  EXPECT_EQ(found(androidGallery(0, kT0 + 2 * kDay)), (Names{"Photos/b.png", "Photos/a.jpg"}));
  EXPECT_EQ(found(androidGallery(kT0 + 10 * kDay, kT0 + 20 * kDay)), Names{});
  // A limit keeps the newest; a scope below the root leaves the share out.
  const std::string media = "<d:or>" + cmp("like", "d:getcontenttype", "image/%") +
                            cmp("like", "d:getcontenttype", "video/%") + "</d:or>";
  // Five entries match, so the limit has to cut the sorted whole, her own files and the share
  // together, for these two to remain.
  EXPECT_EQ(found(request(media, "/files/alice", kNewestFirst, limit(2))),
            (Names{"pub%20%28bob%29/s.jpg", "Photos/Trip/beach.JPG"}));
  EXPECT_EQ(found(request(media, "/files/alice/Photos/Trip", kNewestFirst)),
            Names{"Photos/Trip/beach.JPG"});
  // Depth 1 stops at the entries directly in Photos, so beach.JPG one folder further down is
  // missing.
  EXPECT_EQ(found(request(media, "/files/alice/Photos", kNewestFirst, "", "1")),
            (Names{"Photos/c.mp4", "Photos/b.png", "Photos/a.jpg"}));
  EXPECT_EQ(found(iosMedia("/files/alice/pub (bob)", "2030-01-01T00:00:00Z", "2000-01-01")),
            Names{"pub%20%28bob%29/s.jpg"});
  // The entries carry the listing's properties, a shared file read-only.
  Reply r = search(androidGallery(0, kT0 + 10 * kDay));
  EXPECT_EQ(TextOf(r.body, "oc:permissions"), "G");
  EXPECT_EQ(TextOf(r.body, "d:getcontenttype"), "image/jpeg");
  const store::Node a = row("Photos/a.jpg");
  // The lookups below start at the href of a.jpg, so they find the properties of that entry and
  // not those of the newer ones before it.
  const size_t at = r.body.find("Photos/a.jpg");
  EXPECT_EQ(TextOf(r.body, "oc:fileid", at), std::to_string(a.ID));
  EXPECT_EQ(TextOf(r.body, "d:getetag", at), "\"" + a.ETag + "\"");
  EXPECT_EQ(TextOf(r.body, "oc:size", at), "10");
}

TEST_F(SearchTest, FavoritesRecentNamesAndIds) {
  ASSERT_TRUE(srv_.st().SetFavorite("alice", row("Photos/b.png").ID, true).has_value());
  ASSERT_TRUE(srv_.st().SetFavorite("alice", row("Photos").ID, true).has_value());
  ASSERT_TRUE(srv_.st().SetFavorite("bob", row("secret.jpg", "bob").ID, true).has_value());
  const std::string trip = std::to_string(row("Photos/Trip").ID);
  // A few rows depend on exact values. The ISO time is three days after kT0, the very time of
  // beach.JPG, so greater than leaves it out. For sizes above 5, notes.txt has exactly 5 bytes and
  // s.jpg 6, and folders have no size to compare. Photos is a favorite too, yet a search scoped to
  // Photos gives b.png alone, since the scope's own folder is not among the entries below it.
  const struct {
    std::string body;
    Names want;
  } cases[] = {
      {request(cmp("eq", "oc:favorite", "yes")), {"Photos/", "Photos/b.png"}},
      {request(cmp("eq", "oc:favorite", "1"), "/files/alice/Photos"), {"Photos/b.png"}},
      // Recent: changed after a time (the Android app sends an ISO date).
      {request(cmp("gt", "d:getlastmodified", "2023-11-17T22:13:20Z"), "/files/alice",
               kNewestFirst),
       {"pub%20%28bob%29/s.jpg", "notes.txt"}},
      // By name, in any letter case, folders too; the scope's depth counts.
      {request(cmp("like", "d:displayname", "%TRIP%")), {"Photos/Trip/"}},
      {request(cmp("like", "d:displayname", "%.jpg")),
       {"Photos/Trip/beach.JPG", "Photos/a.jpg", "pub%20%28bob%29/s.jpg"}},
      {request(cmp("like", "d:displayname", "%.jpg"), "/files/alice/Photos", "", "", "1"),
       {"Photos/a.jpg"}},
      {request("<d:and><d:is-collection/>" + cmp("like", "d:displayname", "%") + "</d:and>"),
       {"Photos/", "Photos/Trip/", "pub%20%28bob%29/"}},
      {request("<d:not>" + cmp("like", "d:getcontenttype", "image/%") + "</d:not>"),
       {"Photos/", "Photos/Trip/", "Photos/c.mp4", "notes.txt", "pub%20%28bob%29/"}},
      {request(cmp("gt", "oc:size", "5")), {"Photos/a.jpg", "pub%20%28bob%29/s.jpg"}},
      // By id, as the apps open a file from a link; oc:id with this instance.
      {request(cmp("eq", "oc:fileid", trip)), {"Photos/Trip/"}},
      {request(cmp("eq", "oc:id", srv_.srv().fileID(row("Photos/Trip").ID))), {"Photos/Trip/"}},
      {request(cmp("eq", "oc:id", trip + "ocother")), {}},
      {request(cmp("eq", "oc:fileid", std::to_string(row("pub/s.jpg", "bob").ID))),
       {"pub%20%28bob%29/s.jpg"}},
      {request(cmp("eq", "oc:fileid", std::to_string(row("secret.jpg", "bob").ID))), {}},
      {request(cmp("eq", "oc:fileid", "999999")), {}},
      // Nothing outside the user's own files, whatever the scope says.
      {request(cmp("like", "d:displayname", "%"), "/files/bob"), {}},
      {request(cmp("like", "d:displayname", "%"), "/files/alicex"), {}},
      {request(cmp("like", "d:displayname", "%"), "/files/alice/../bob"), {}},
      {request(cmp("like", "d:displayname", "%.jpg"),
               "http://127.0.0.1/remote.php/dav/files/alice/Photos/Trip"),
       {"Photos/Trip/beach.JPG"}},
      // Not understood: nothing rather than a wrong answer.
      {request("<d:or>" + cmp("eq", "oc:favorite", "1") + cmp("eq", "nc:tag", "x") + "</d:or>"),
       {}},
  };
  for (const auto& c : cases) {
    Names got = found(c.body);
    Names want = c.want;
    // Without an order the entries come in no promised order.
    if (c.body.find("<d:orderby>") == std::string::npos) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want) << c.body;
  }
}

TEST_F(SearchTest, TheDiskHasTheLastWord) {
  const std::string images =
      request(cmp("like", "d:getcontenttype", "image/%"), "/files/alice", kNewestFirst);
  // The count before the changes, for a.jpg, b.png, beach.JPG and the shared s.jpg, shows that
  // b.png was found at first, so its later absence comes from the removal.
  ASSERT_EQ(found(images).size(), 4u);
  // Gone since it was indexed: left out. Changed: shown as it is now.
  std::filesystem::remove(srv_.fs().Real("alice", "Photos/b.png"));
  // The time stays at kT0 and the length changes from 10 bytes to 14. The test does not walk the
  // tree again, so the new length must come from the file as it is at the time of the search.
  file("Photos/a.jpg", "longer content", kT0);
  Reply r = search(images);
  EXPECT_EQ(r.body.find("b.png"), std::string::npos) << r.body;
  EXPECT_EQ(TextOf(r.body, "d:getcontentlength", r.body.find("Photos/a.jpg")), "14");
  // A real folder named like a mount is hidden by the mount, as in listings.
  file("pub (bob)/hidden.jpg", "h", kT0);
  row("pub (bob)/hidden.jpg");  // indexed in her own tree
  // The file was indexed, so an empty result comes from the mount over its folder and not from a
  // missing row.
  EXPECT_EQ(found(request(cmp("like", "d:displayname", "hidden%"))), Names{});
  // Without credentials: the challenge, not a result.
  EXPECT_EQ(srv_.Do("SEARCH", "/remote.php/dav/", {}, images).status, 401);
}

// The desktop client's tray search: one provider, files, searched by a part
// of the name, a page at a time.
TEST_F(SearchTest, TheSearchBoxFindsFilesByName) {
  const Fields alice = {BasicAuth("alice", "pw-alice"), {"OCS-APIREQUEST", "true"}};
  EXPECT_EQ(srv_.Do("GET", "/ocs/v2.php/search/providers?format=json").status, 401);
  Reply providers = srv_.Do("GET", "/ocs/v2.php/search/providers?format=json", alice);
  ASSERT_EQ(providers.status, 200);
  const nlohmann::json list = nlohmann::json::parse(providers.body)["ocs"]["data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "files");
  EXPECT_EQ(list[0]["name"], "Files");

  auto page = [&](std::string_view query) {
    Reply r = srv_.Do("GET",
                      "/ocs/v2.php/search/providers/files/search?format=json&" + std::string(query),
                      alice);
    EXPECT_EQ(r.status, 200) << query;
    return nlohmann::json::parse(r.body, nullptr, false)["ocs"]["data"];
  };
  auto titles = [](const nlohmann::json& data) {
    Names out;
    for (const auto& e : data["entries"]) out.push_back(e["title"]);
    return out;
  };
  // Names in order, a page at a time; the cursor says where the next begins.
  const nlohmann::json first = page("term=.&limit=3");
  // Six names have a dot, at three to a page; the folders have none. The entries are sorted by
  // name across folders, so beach.JPG from Photos/Trip stands between two files of Photos.
  EXPECT_EQ(titles(first), (Names{"a.jpg", "b.png", "beach.JPG"}));
  EXPECT_EQ(first["isPaginated"], true);
  // The cursor is the number of entries already given, and it goes back unchanged in the next
  // request.
  EXPECT_EQ(first["cursor"], 3);
  const nlohmann::json second = page("term=.&limit=3&cursor=3");
  EXPECT_EQ(titles(second), (Names{"c.mp4", "notes.txt", "s.jpg"}));
  // The second page is full too, yet it is the last: a full page alone must not be taken as a sign
  // of more.
  EXPECT_EQ(second["isPaginated"], false);
  // What the client shows and opens.
  const nlohmann::json beach = page("term=BEACH")["entries"][0];
  EXPECT_EQ(beach["subline"], "in /Photos/Trip");
  // The URL names the folder of the file and the file to scroll to; the slashes of the path are
  // percent-encoded.
  EXPECT_NE(
      beach["resourceUrl"].get<std::string>().find("?dir=%2FPhotos%2FTrip&scrollto=beach.JPG"),
      std::string::npos)
      << beach;
  EXPECT_EQ(beach["attributes"]["fileId"], std::to_string(row("Photos/Trip/beach.JPG").ID));
  EXPECT_NE(beach["icon"].get<std::string>().find("/filetypes/image.svg"), std::string::npos);
  EXPECT_EQ(titles(page("term=pub")), Names{"pub (bob)"});
  // The term is text: % and _ stand for themselves; an empty term finds nothing.
  EXPECT_EQ(titles(page("term=%25")), Names{});
  file("Photos/50% off.txt", "x", kT0);
  row("Photos/50% off.txt");
  EXPECT_EQ(titles(page("term=%25")), Names{"50% off.txt"});
  // The term decodes to "0% o", a piece from the middle of "50% off.txt".
  EXPECT_EQ(titles(page("term=0%25%20o")), Names{"50% off.txt"});
  // No name in the fixture has an underscore. As a wildcard it would match all of them.
  EXPECT_EQ(titles(page("term=_")), Names{});
  EXPECT_EQ(titles(page("term=")), Names{});
  EXPECT_EQ(titles(page("term=secret")), Names{});  // bob's own
  // Asked with credentials, so the 404 is about the unknown provider.
  EXPECT_EQ(srv_.Do("GET", "/ocs/v2.php/search/providers/mail/search?term=a", alice).status, 404);
}

}  // namespace
}  // namespace fh::server
