/*
 * Sends requests to a TestServer and checks the status document, the OCS envelopes and the direct
 * download links, comparing the replies as text or as parsed JSON. OcsTest holds the server with
 * two accounts; DirectTest builds on it with a clock the tests move by hand and a file of known
 * content. Test files are written straight to disk, so a test calls idOf, which goes through
 * NodeFor, before it relies on a file's row in the index. Failures are provoked with SQL through
 * ExecOn: tables are renamed, sizes made to overflow or deletes refused by a trigger. Where a test
 * needs the database again afterwards, it undoes the damage itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "http/status.h"
#include "server/auth.h"
#include "server/server.h"
#include "server/testing.h"

namespace fh::server {
namespace {

using json = nlohmann::json;
using testing::BasicAuth;
using testing::Fields;
using testing::Reply;
using testing::TestServer;

// googletest builds a new fixture object for every TEST_F, so accounts, links and damaged tables
// in one test's srv_ do not carry over to the next.
class OcsTest : public ::testing::Test {
 protected:
  OcsTest() {
    srv_.AddUser("alice", "alice-pw", true);
    srv_.AddUser("bob", "bob-pw");
  }

  // Without `fields` the request carries no credentials, which the tests of the open endpoints
  // rely on.
  Reply get(std::string_view target, Fields fields = {}) { return srv_.Do("GET", target, fields); }
  // With exceptions switched off, a body that is not JSON parses to a discarded value. Indexing
  // that value by key then throws a type_error, so a plain-text reply still fails the test that
  // expected an envelope.
  static json body(const Reply& r) { return json::parse(r.body, nullptr, false); }
  // Goes behind the server's back: neither the index nor the store hears of the file here. An
  // existing file is truncated and replaced. The stream is a temporary, so it is flushed and
  // closed before the next request can read the file.
  void writeFile(std::string_view owner, std::string_view path, std::string_view content) {
    const std::string real = srv_.fs().Real(owner, path);
    std::filesystem::create_directories(std::filesystem::path(real).parent_path());
    std::ofstream(real, std::ios::binary) << content;
  }
  // NodeFor brings the index up to date for this path as a side effect, and some callers want just
  // that and drop the id. A failure is recorded without ending the test, and 0 is returned in
  // place of an id.
  int64_t idOf(std::string_view owner, std::string_view path) {
    Result<store::Node> n = srv_.fs().NodeFor(owner, path);
    EXPECT_TRUE(n.has_value()) << path;
    return n ? n->ID : 0;
  }
  // An app password of `user`, stored as the login flow stores it.
  std::string appPassword(std::string_view user) {
    // The store is given the hash alone; the plain password is returned to the test, which signs
    // in with it.
    AppPassword pw = newAppPassword();
    EXPECT_TRUE(srv_.st().AddAppPassword(user, pw.hash, "test").has_value());
    return pw.password;
  }

  TestServer srv_;
};

TEST_F(OcsTest, StatusDocumentForAnyMethod) {
  // The product name is spliced in from the configuration, so the comparison holds as long as that
  // name needs no JSON escaping. The newline at the end is part of the body.
  const std::string want =
      "{\"edition\":\"\",\"extendedSupport\":false,\"installed\":true,\"maintenance\":false,"
      "\"needsDbUpgrade\":false,\"productname\":\"" +
      srv_.cfg().ProductName + "\",\"version\":\"28.0.4.1\",\"versionstring\":\"28.0.4\"}\n";
  // handleStatus never looks at its request, so a POST has to give the same bytes as a GET.
  for (std::string_view method : {"GET", "POST"}) {
    Reply r = srv_.Do(method, "/status.php");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, want) << method;
  }
}

TEST_F(OcsTest, CapabilitiesWithoutCredentialsInBothVersions) {
  Reply v1 = get("/ocs/v1.php/cloud/capabilities?format=json", {{"OCS-APIREQUEST", "true"}});
  EXPECT_EQ(v1.status, 200);
  // The desktop client looks for this text exactly.
  EXPECT_NE(v1.body.find("\"statuscode\":100"), std::string::npos) << v1.body;
  const std::string url = "http://127.0.0.1";  // the Host the test client sends
  // Used in two ways: pasted into the v1 body, which is compared byte for byte, and parsed for v2,
  // where only the values count. The theming url is derived from the request, hence the test
  // client's host in it.
  const std::string want_data =
      "{\"capabilities\":{\"core\":{\"pollinterval\":60,\"reference-api\":false,"
      "\"webdav-root\":\"remote.php/webdav\"},\"dav\":{\"chunking\":\"1.0\"},"
      "\"files\":{\"bigfilechunking\":true,\"blacklisted_files\":[\".htaccess\"],"
      "\"comments\":false,\"undelete\":true,\"versioning\":false},"
      "\"files_sharing\":{\"api_enabled\":false,\"group_sharing\":false,"
      "\"public\":{\"enabled\":false},\"resharing\":false},"
      "\"theming\":{\"background\":\"\",\"background-default\":true,\"background-plain\":false,"
      "\"color\":\"#0082c9\",\"color-element\":\"#0082c9\",\"color-element-bright\":\"#0082c9\","
      "\"color-element-dark\":\"#0082c9\",\"color-text\":\"#ffffff\",\"favicon\":\"\","
      "\"logo\":\"\",\"logoheader\":\"\",\"name\":\"" +
      srv_.cfg().ProductName + "\",\"slogan\":\"\",\"url\":\"" + url +
      "\"}},"
      "\"version\":{\"edition\":\"\",\"extendedSupport\":false,\"major\":28,\"micro\":4,"
      "\"minor\":0,\"string\":\"28.0.4\"}}";
  EXPECT_EQ(v1.body, "{\"ocs\":{\"data\":" + want_data +
                         ",\"meta\":{\"itemsperpage\":\"\",\"message\":\"OK\",\"status\":\"ok\","
                         "\"statuscode\":100,\"totalitems\":\"\"}}}\n");

  // Under v2 the HTTP code is repeated as the statuscode, so the same success that reads 100 in v1
  // reads 200 here.
  Reply v2 = get("/ocs/v2.php/cloud/capabilities");
  EXPECT_EQ(v2.status, 200);
  EXPECT_EQ(body(v2)["ocs"]["meta"]["statuscode"], 200);
  EXPECT_EQ(body(v2)["ocs"]["data"], json::parse(want_data));
}

TEST_F(OcsTest, RoutingAndStatusMapping) {
  const auto alice = BasicAuth("alice", "alice-pw");
  // The targets walk through the branches of handleOCS. "/cloud/users/a/b" still has a slash after
  // the prefix is cut off, so it is no user name and gets the empty success. "/cloud/users/"
  // leaves an empty name, which ocsUser treats like "/cloud/user" and answers with the caller's
  // own document.
  struct Case {
    const char* target;
    bool creds;
    int http;
    // Differs from `http` under the v1 prefix only: there a success is 100 and any failure 997, so
    // bob's document is HTTP 403 with 997 in v1 and with 403 in v2.
    int statuscode;
    const char* status;
    const char* message;
    // True expects `data` to be an empty array; false expects the user document of alice.
    bool emptyData;
  } cases[] = {
      {"/ocs/v1.php/cloud/users/bob", true, 403, 997, "failure", "Forbidden", true},
      {"/ocs/v2.php/cloud/users/bob", true, 403, 403, "failure", "Forbidden", true},
      {"/ocs/v2.php/cloud/users/a/b", true, 200, 200, "ok", "OK", true},
      {"/ocs/v2.php/core/apppassword", false, 200, 200, "ok", "OK", true},  // GET: nothing
      {"/ocs/v2.php/apps/notifications/api/v2/notifications", false, 200, 200, "ok", "OK", true},
      {"/ocs/v1.php/apps/notifications/api/v2/notifications", false, 200, 100, "ok", "OK", true},
      {"/ocs/cloud/user", true, 200, 200, "ok", "OK", true},  // no prefix: falls through
      {"/ocs/v2.php/cloud/user", true, 200, 200, "ok", "OK", false},
      {"/ocs/v1.php/cloud/users/alice", true, 200, 100, "ok", "OK", false},
      {"/ocs/v2.php/cloud/users/", true, 200, 200, "ok", "OK", false},
      {"/ocs/v2.php/apps/dav/api/v1/direct", true, 405, 405, "failure", "Method Not Allowed", true},
  };
  for (const Case& c : cases) {
    Reply r = get(c.target, c.creds ? Fields{alice} : Fields{});
    EXPECT_EQ(r.status, c.http) << c.target;
    json j = body(r);
    // A reference into j, which is why the parsed body needs a name of its own: taken from the
    // temporary that body() returns, it would dangle.
    const json& meta = j["ocs"]["meta"];
    EXPECT_EQ(meta["statuscode"], c.statuscode) << c.target;
    EXPECT_EQ(meta["status"], c.status) << c.target;
    EXPECT_EQ(meta["message"], c.message) << c.target;
    EXPECT_EQ(meta["totalitems"], "") << c.target;
    EXPECT_EQ(meta["itemsperpage"], "") << c.target;
    if (c.emptyData) {
      EXPECT_EQ(j["ocs"]["data"], json::array()) << c.target;
    } else {
      EXPECT_EQ(j["ocs"]["data"]["id"], "alice") << c.target;
    }
  }
  // Authentication failures are the plain replies, not envelopes.
  Reply anon = get("/ocs/v2.php/cloud/user");
  // authed() has written this reply by itself, and ocsUser returns without adding anything to it.
  EXPECT_EQ(anon.status, 401);
  EXPECT_FALSE(anon.headers.Get("WWW-Authenticate").empty());
}

// The use is the sum over alice's own tree: 1000 + 500 = 1500. The 70 bytes bob shares with her
// must not turn it into 1570.
TEST_F(OcsTest, UserDocumentCountsOwnFilesOnly) {
  writeFile("alice", "a.bin", std::string(1000, 'a'));
  writeFile("alice", "docs/b.bin", std::string(500, 'b'));
  writeFile("bob", "shared/c.bin", std::string(70, 'c'));
  ASSERT_TRUE(srv_.st().AddShare("bob", "shared", "alice", false).has_value());
  // AddShare writes to the store; the reload follows so that the file layer goes by the new share
  // too.
  ASSERT_TRUE(srv_.fs().ReloadShares().has_value());
  // The use is summed by the store from the indexed sizes and not from the disk, so the files have
  // to be indexed before the document is asked for.
  for (auto p : {"a.bin", "docs/b.bin"}) idOf("alice", p);
  idOf("bob", "shared/c.bin");

  Reply r = get("/ocs/v1.php/cloud/user?format=json", {BasicAuth("alice", "alice-pw")});
  ASSERT_EQ(r.status, 200);
  json d = body(r)["ocs"]["data"];
  EXPECT_EQ(d["id"], "alice");
  EXPECT_EQ(d["enabled"], true);
  EXPECT_EQ(d["storageLocation"], srv_.cfg().DataDir + "/alice/files");
  EXPECT_TRUE(d["email"].is_null());
  EXPECT_EQ(d["backend"], "Database");
  EXPECT_EQ(d["displayname"], d["display-name"]);
  EXPECT_EQ(d["groups"], json::array());
  EXPECT_EQ(d["language"], "en");
  const json& q = d["quota"];
  EXPECT_EQ(q["used"], 1500);
  EXPECT_EQ(q["quota"], -3);
  // Other tests write to the same disk meanwhile: the free space is close to
  // a fresh reading, and the document agrees with itself.
  const int64_t free = q["free"];
  EXPECT_GT(free, 0);
  EXPECT_NEAR(static_cast<double>(free), static_cast<double>(freeSpace(srv_.cfg().DataDir)), 1e9);
  // Exact, not approximate: the handler adds `used` to the same reading of the free space that it
  // reports.
  EXPECT_EQ(q["total"], 1500 + free);
  // The same formula as in ocsUser. With 8500 bytes free, for instance, it would be 1500 / 10000 *
  // 100 = 15 percent.
  EXPECT_DOUBLE_EQ(q["relative"].get<double>(), 1500.0 / static_cast<double>(1500 + free) * 100);
  // Members are written in byte order of their names.
  EXPECT_LT(r.body.find("\"display-name\""), r.body.find("\"displayname\""));
}

// A failing statvfs is reported as 0 and not as an error, so the user document is still answered:
// total then equals used, and any use above zero reads as 100 percent.
TEST(FreeSpaceTest, FailingStatisticsCountAsNothing) {
  EXPECT_EQ(freeSpace("/nonexistent/fernhold/dir"), 0);
  EXPECT_GT(freeSpace("/"), 0);
}

TEST_F(OcsTest, DeletingTheAppPasswordInUse) {
  const std::string pw = appPassword("alice");
  const std::string other = appPassword("alice");
  const auto target = "/remote.php/dav/files/alice/";
  // This success is remembered by the server. That makes the 401 further down a check of
  // InvalidateAppPasswords and not merely of the deleted row.
  EXPECT_EQ(srv_.Do("PROPFIND", target, {BasicAuth("alice", pw), {"Depth", "0"}}).status, 207);

  // Signed in with the account password: nothing to delete.
  Reply byAccount =
      srv_.Do("DELETE", "/ocs/v2.php/core/apppassword", {BasicAuth("alice", "alice-pw")});
  // The hash of the account password belongs to no app password, so UserByAppHash finds no owner
  // and the handler answers success without touching the store. Both app passwords remain.
  EXPECT_EQ(byAccount.status, 200);
  EXPECT_EQ(srv_.st().CountAppPasswords("alice"), 2);

  Reply r = srv_.Do("DELETE", "/ocs/v2.php/core/apppassword", {BasicAuth("alice", pw)});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body(r)["ocs"]["meta"]["status"], "ok");
  // The handler deletes by the hash of the password that was sent, so one of the two goes and not
  // everything alice has.
  EXPECT_EQ(srv_.st().CountAppPasswords("alice"), 1);
  // At once, even though a success had just been remembered.
  EXPECT_EQ(srv_.Do("PROPFIND", target, {BasicAuth("alice", pw), {"Depth", "0"}}).status, 401);
  // Invalidating forgets remembered sign-ins, not passwords: the other one is still in the store
  // and keeps working.
  EXPECT_EQ(srv_.Do("PROPFIND", target, {BasicAuth("alice", other), {"Depth", "0"}}).status, 207);
}

// The storage use and the app password in use are read from the database; a
// read that fails is an error reply, not a use of 0 bytes or a sign-out that
// did nothing.
TEST_F(OcsTest, FailingReadsAnswerAnError) {
  // Two files are needed for the overflow below: a single size at the int64 maximum still has a
  // sum, a second one pushes it over.
  writeFile("alice", "a.txt", "12345");
  writeFile("alice", "b.txt", "123");
  // Indexing creates the rows that the UPDATE statements below change.
  idOf("alice", "a.txt");
  idOf("alice", "b.txt");
  const std::string pw = appPassword("alice");
  const Fields withApp = {BasicAuth("alice", pw)};
  // Signed in once, so that the app password is remembered for a minute.
  ASSERT_EQ(get("/ocs/v2.php/cloud/user", withApp).status, 200);

  // The total of the sizes overflows: a real error of the database.
  store::ExecOn(srv_.st(), "UPDATE nodes SET size=9223372036854775807 WHERE is_dir=0");
  // A v1 reply turns only successes into HTTP 200, so a failure keeps its 500 in both versions.
  for (const char* target : {"/ocs/v2.php/cloud/user", "/ocs/v1.php/cloud/user"}) {
    Reply r = get(target, {BasicAuth("alice", "alice-pw")});
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(body(r)["ocs"]["meta"]["status"], "failure") << target;
  }
  // Two rows of 4 add up to 8, which is also what the files on disk hold (5 + 3).
  store::ExecOn(srv_.st(), "UPDATE nodes SET size=4 WHERE is_dir=0");
  Reply fine = get("/ocs/v2.php/cloud/user", {BasicAuth("alice", "alice-pw")});
  ASSERT_EQ(fine.status, 200);
  EXPECT_EQ(body(fine)["ocs"]["data"]["quota"]["used"], 8);

  // Signing in gets by on the remembered success, so the read that meets the missing table is
  // UserByAppHash inside the handler. That is why the 500 comes in an OCS envelope.
  store::ExecOn(srv_.st(), "ALTER TABLE app_passwords RENAME TO gone");
  Reply out = srv_.Do("DELETE", "/ocs/v2.php/core/apppassword", withApp);
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(body(out)["ocs"]["meta"]["status"], "failure");
  store::ExecOn(srv_.st(), "ALTER TABLE gone RENAME TO app_passwords");
  EXPECT_EQ(srv_.st().CountAppPasswords("alice"), 1);  // still there, as the reply said
}

// The account behind the user document is read again after signing in: a
// database that fails there is an error reply, not "no such user"; an account
// that is gone is.
TEST_F(OcsTest, UserDocumentTellsAFailingReadFromAMissingAccount) {
  const Fields alice = {BasicAuth("alice", "alice-pw")};
  // Signed in once, so that the password is remembered for a minute.
  ASSERT_EQ(get("/ocs/v2.php/cloud/user", alice).status, 200);
  struct Case {
    const char* what;
    const char* breaks;
    // Null for the deleted account, which nothing brings back; that case therefore has to stay the
    // last one.
    const char* restores;
    int http;
  } cases[] = {
      {"failing database", "ALTER TABLE users RENAME TO gone", "ALTER TABLE gone RENAME TO users",
       500},
      {"account removed", "DELETE FROM users WHERE name='alice'", nullptr, 404},
  };
  for (const Case& c : cases) {
    store::ExecOn(srv_.st(), c.breaks);
    // Both routes end in ocsUser. The second names the signed-in user, so it passes the check for
    // foreign names and reaches the same GetUser.
    for (const char* target : {"/ocs/v2.php/cloud/user", "/ocs/v1.php/cloud/users/alice"}) {
      Reply r = get(target, alice);
      EXPECT_EQ(r.status, c.http) << c.what << " " << target;
      const json meta = body(r)["ocs"]["meta"];
      EXPECT_EQ(meta["status"], "failure") << c.what << " " << target;
      EXPECT_EQ(meta["message"], http::StatusText(c.http)) << c.what << " " << target;
    }
    if (c.restores) store::ExecOn(srv_.st(), c.restores);
  }
}

// ---- direct links ----

class DirectTest : public OcsTest {
 protected:
  DirectTest() {
    // The store asks this function for the time, so time stands still until a test adds to now_.
    // Expiry can then be checked to the second without waiting.
    srv_.st().SetClock([this] { return now_; });
    content_ = std::string(300, 'x');
    // A repeating alphabet instead of one letter, so that most shifted ranges would show: byte 0
    // is 'a', byte 25 is 'z', byte 99 is 'v'.
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
    writeFile("alice", "media/clip.txt", content_);
  }
  Reply make(std::string_view form, std::string_view user = "alice",
             std::string_view pw = "alice-pw") {
    return srv_.Do("POST", "/ocs/v2.php/apps/dav/api/v1/direct",
                   {BasicAuth(user, pw), {"Content-Type", "application/x-www-form-urlencoded"}},
                   form);
  }
  // The path of the link a reply hands out, checked against the base URL.
  std::string linkPath(const Reply& r) {
    // A refused request has an empty array as its data, and asking that for "url" throws. Callers
    // assert status 200 first.
    const std::string url = body(r)["ocs"]["data"]["url"];
    const std::string prefix = "http://127.0.0.1/remote.php/direct/";
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    // The token is made by randHex(24): 24 bytes written as 48 hex digits.
    EXPECT_EQ(url.size(), prefix.size() + 48) << url;
    return url.substr(url.find("/remote.php/"));
  }
  // Reads the stored expiry directly, since no reply tells it. The token is whatever follows the
  // last slash of the path.
  int64_t expiresOf(const std::string& path) {
    auto c = srv_.st().Acquire();
    EXPECT_TRUE(c.has_value());
    auto q =
        (*c)->Query("SELECT expires FROM direct WHERE token=?", path.substr(path.rfind('/') + 1));
    EXPECT_TRUE(q.has_value());
    auto row = q->Step();
    // Two questions in one: whether the step worked at all, and whether it produced a row.
    EXPECT_TRUE(row && *row);
    return q->Int(0);
  }

  // In seconds, like the lifetimes: a link made now for 60 seconds is stored with 1800000060 as
  // its expiry.
  int64_t now_ = 1800000000;
  std::string content_;
};

TEST_F(DirectTest, LifetimeFromExpirationTime) {
  const std::string id = "fileId=" + std::to_string(idOf("alice", "media/clip.txt"));
  // 100000 is cut to a day, 24 * 3600 = 86400. The number with 23 digits does not fit an int64, so
  // it counts as no number and gets the default of 8 * 3600 = 28800, not the cap.
  struct Case {
    std::string extra;
    int64_t lifetime;
  } cases[] = {
      {"&expirationTime=3600", 3600},
      {"&expirationTime=100000", 86400},
      {"&expirationTime=-5", 28800},
      {"&expirationTime=0", 28800},
      {"&expirationTime=soon", 28800},
      {"&expirationTime=99999999999999999999999", 28800},
      {"", 28800},
  };
  for (const Case& c : cases) {
    Reply r = make(id + c.extra);
    ASSERT_EQ(r.status, 200) << c.extra << r.body;
    EXPECT_EQ(expiresOf(linkPath(r)) - now_, c.lifetime) << c.extra;
  }
}

TEST_F(DirectTest, RefusedRequests) {
  writeFile("bob", "private.txt", "bob's");
  const int64_t bobs = idOf("bob", "private.txt");
  const int64_t folder = idOf("alice", "media");
  // The cases follow the order of checks in ocsDirect: an id that does not parse is 400, an
  // unknown id or a folder 404, and only an existing file is asked for access, which gives 403 for
  // bob's.
  struct Case {
    std::string form;
    int http;
  } cases[] = {
      {"fileId=abc", 400},
      {"", 400},
      {"fileId=" + std::to_string(folder), 404},
      {"fileId=999999", 404},
      {"fileId=" + std::to_string(bobs), 403},
  };
  for (const Case& c : cases) {
    Reply r = make(c.form);
    EXPECT_EQ(r.status, c.http) << c.form;
    EXPECT_EQ(body(r)["ocs"]["meta"]["statuscode"], c.http) << c.form;
  }
  // A form body is a few fields; a huge one is not read.
  EXPECT_EQ(make("fileId=1&pad=" + std::string(70 << 10, 'p')).status, 413);
}

TEST_F(DirectTest, LinkDownloadsWithoutCredentialsUntilItExpires) {
  Reply made =
      make("fileId=" + std::to_string(idOf("alice", "media/clip.txt")) + "&expirationTime=60");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string link = linkPath(made);
  // Fetched before the file is rewritten below, so that its ETag is the one the first downloads
  // must carry.
  const store::Node row = *srv_.fs().NodeFor("alice", "media/clip.txt");

  for (int round = 0; round < 2; ++round) {  // usable more than once
    Reply r = srv_.Do("GET", link);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, content_);
    EXPECT_EQ(r.headers.Get("Cache-Control"), "private, no-store");
    EXPECT_EQ(r.headers.Get("ETag"), "\"" + row.ETag + "\"");
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  }
  // Both ends of a byte range are included, so 0-99 is 100 bytes.
  Reply range = srv_.Do("GET", link, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, content_.substr(0, 100));
  EXPECT_EQ(srv_.Do("GET", link, {{"If-None-Match", "\"" + row.ETag + "\""}}).status, 304);
  Reply head = srv_.Do("HEAD", link);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "300");
  EXPECT_EQ(srv_.Do("POST", link).status, 405);

  // A changed file is served as it is now.
  writeFile("alice", "media/clip.txt", "new");
  // The link stores a node id and no content: handleDirect goes through NodeFor again on every
  // download, so the new three bytes are sent.
  EXPECT_EQ(srv_.Do("GET", link).body, "new");

  // The link was made at 1800000000 for 60 seconds. At ...059 it is still valid, at ...060 it is
  // not: the stored second itself no longer counts.
  now_ += 59;
  EXPECT_EQ(srv_.Do("GET", link).status, 200);
  now_ += 1;  // the first second past the link's life
  Reply gone = srv_.Do("GET", link);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "404 page not found\n");
}

TEST_F(DirectTest, LinkDiesWithTheShareOrTheFile) {
  writeFile("bob", "pub/song.txt", "la la");
  ASSERT_TRUE(srv_.st().AddShare("bob", "pub", "alice", true).has_value());
  ASSERT_TRUE(srv_.fs().ReloadShares().has_value());
  // The file is bob's, but the link is stored for alice, who asked for it. Each download checks
  // her access again, so the link can do no more than she can.
  Reply viaShare = make("fileId=" + std::to_string(idOf("bob", "pub/song.txt")));
  ASSERT_EQ(viaShare.status, 200) << viaShare.body;
  Reply own = make("fileId=" + std::to_string(idOf("alice", "media/clip.txt")));
  ASSERT_EQ(own.status, 200);
  const std::string shared = linkPath(viaShare), mine = linkPath(own);
  EXPECT_EQ(srv_.Do("GET", shared).body, "la la");

  auto shares = srv_.st().ListShares();
  ASSERT_TRUE(shares && shares->size() == 1);
  ASSERT_TRUE(srv_.st().DeleteShare(shares->front().ID).has_value());
  ASSERT_TRUE(srv_.fs().ReloadShares().has_value());
  // The link has not expired; it fails because CanAccess now refuses alice.
  EXPECT_EQ(srv_.Do("GET", shared).status, 404);

  std::filesystem::remove(srv_.fs().Real("alice", "media/clip.txt"));
  // The file is removed behind the index's back. NodeFor reports it as not existing, which
  // handleDirect answers like an unknown link and not as a server error.
  EXPECT_EQ(srv_.Do("GET", mine).status, 404);
  EXPECT_EQ(srv_.Do("GET", "/remote.php/direct/" + std::string(48, 'a')).status, 404);
  EXPECT_EQ(srv_.Do("GET", "/remote.php/direct/").status, 404);
}

TEST_F(DirectTest, NewLinksSweepExpiredOnesAndAFailingSweepCostsNothing) {
  const std::string id = "fileId=" + std::to_string(idOf("alice", "media/clip.txt"));
  // Lists the stored tokens, soonest expiry first, in the form linkPath returns, so that the two
  // can be compared directly.
  auto tokens = [&] {
    std::vector<std::string> out;
    auto c = srv_.st().Acquire();
    EXPECT_TRUE(c.has_value());
    if (!c) return out;
    auto q = (*c)->Query("SELECT token FROM direct ORDER BY expires");
    EXPECT_TRUE(q.has_value());
    if (!q) return out;
    while (true) {
      auto row = q->Step();
      if (!row || !*row) break;
      out.push_back("/remote.php/direct/" + q->Text(0));
    }
    return out;
  };
  Reply first = make(id + "&expirationTime=60");
  ASSERT_EQ(first.status, 200) << first.body;
  now_ += 61;
  Reply second = make(id + "&expirationTime=60");
  ASSERT_EQ(second.status, 200) << second.body;
  // The first link ended at second 60 and the clock stands at 61. The sweep runs after the new
  // link is stored and has to leave that one alone.
  EXPECT_EQ(tokens(), std::vector<std::string>{linkPath(second)});

  // The sweep fails from now on; links are still made and served.
  store::ExecOn(srv_.st(),
                "CREATE TRIGGER keep_links BEFORE DELETE ON direct BEGIN SELECT RAISE(ABORT, "
                "'refused'); END");
  // The clock is now at 122 and the second link ended at 121, so it is due for removal, but the
  // trigger keeps it. It sorts before the third, which lives for the default eight hours.
  now_ += 61;
  Reply third = make(id);
  ASSERT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(tokens(), (std::vector<std::string>{linkPath(second), linkPath(third)}));
  EXPECT_EQ(srv_.Do("GET", linkPath(third)).body, content_);
}

// A link that the database cannot look up is an error, not a missing link.
TEST_F(DirectTest, FailingLookUpsAnswerAnErrorAndNotNotFound) {
  const int64_t id = idOf("alice", "media/clip.txt");
  Reply made = make("fileId=" + std::to_string(id));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string link = linkPath(made);

  // Without its table the link cannot be looked up at all, so the first read in handleDirect
  // fails.
  store::ExecOn(srv_.st(), "ALTER TABLE direct RENAME TO gone");
  for (const char* method : {"GET", "HEAD"}) {
    EXPECT_EQ(srv_.Do(method, link).status, 500) << method;
  }
  store::ExecOn(srv_.st(), "ALTER TABLE gone RENAME TO direct");
  EXPECT_EQ(srv_.Do("GET", link).body, content_);

  // The file behind a link, and the file a new link is asked for.
  store::ExecOn(srv_.st(), "ALTER TABLE nodes RENAME TO gone");
  // The link itself is found again; this time it is the look-up of its node that fails.
  EXPECT_EQ(srv_.Do("GET", link).status, 500);
  Reply asked = make("fileId=" + std::to_string(id));
  EXPECT_EQ(asked.status, 500);
  // The same failure in two shapes: a download gets a plain error, while the request for a new
  // link gets an OCS envelope with the code repeated in it.
  EXPECT_EQ(body(asked)["ocs"]["meta"]["statuscode"], 500);
  store::ExecOn(srv_.st(), "ALTER TABLE gone RENAME TO nodes");
  EXPECT_EQ(srv_.Do("GET", link).status, 200);
}

}  // namespace
}  // namespace fh::server
