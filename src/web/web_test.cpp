// Sessions, the login form, the page and the built-in assets over HTTP, and
// the JSON text of the listings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "icons/icons.h"
#include "server/auth.h"
#include "server/testing.h"
#include "web/assets.h"
#include "web/json.h"
#include "web/test_fixture.h"

namespace fh::web {
namespace {

using testing::Fields;
using testing::Reply;
using testing::WebTest;

// The whole path of signing in: a refused password, its message on the page, then the right
// password, the cookie's exact form and a first API call with it.
TEST_F(WebTest, SignInWrongThenRight) {
  Reply wrong =
      Admin("POST", "/cloud/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
            "user=alice&password=nope");
  EXPECT_EQ(wrong.status, 303);
  EXPECT_EQ(wrong.headers.Get("Location"), "/cloud?e=Wrong%20user%20name%20or%20password");
  // A refused login must leave no cookie behind.
  EXPECT_FALSE(wrong.headers.Has("Set-Cookie"));
  // The page shows the message as text, whatever it holds.
  Reply page = Admin("GET", "/cloud?e=Wrong%20user%20name%20or%20password%3Cb%3E");
  EXPECT_NE(page.body.find("<p class=\"flash\">Wrong user name or password&lt;b&gt;</p>"),
            std::string::npos)
      << page.body;

  Reply right =
      Admin("POST", "/cloud/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
            "user=alice&password=secret-a");
  EXPECT_EQ(right.status, 303);
  EXPECT_EQ(right.headers.Get("Location"), "/cloud");
  const std::string set = right.headers.Get("Set-Cookie");
  // The expected expiry is worked out from the test clock, so the comparison holds to the second;
  // 12 * 3600 is the same 43200 as Max-Age.
  const std::string expiry = std::to_string(clock_.UnixNow() + 12 * 3600);
  // User and expiry are readable in the cookie. The tag after the second bar depends on the
  // secret, so only its place is checked.
  EXPECT_TRUE(set.starts_with("fernhold_web=alice|" + expiry + "|")) << set;
  for (const char* attr : {"; Path=/cloud", "; Max-Age=43200", "; HttpOnly", "; SameSite=Strict"}) {
    EXPECT_NE(set.find(attr), std::string::npos) << attr << " in " << set;
  }
  // This request has neither an https admin URL nor a forwarded protocol, so the attribute must be
  // missing.
  EXPECT_EQ(set.find("Secure"), std::string::npos) << set;

  // "fernhold_web=" is 13 characters long; the value runs from there to the first semicolon.
  // Storing it in cookie_ makes the Get below send it.
  cookie_ = set.substr(13, set.find(';') - 13);
  Reply me = Get("/cloud/api/me");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(JSON(me)["user"], "alice");
  // The page's token must equal the one the signer computes from this very cookie.
  EXPECT_EQ(JSON(me)["csrf"], ts_.srv().signer().csrf(cookie_));
  EXPECT_EQ(JSON(me)["csrf"].get<std::string>().size(), 32u);
}

// Signs in once per combination of the configured admin URL and the forwarded protocol, and looks
// for the Secure attribute.
TEST(WebSecureTest, CookieIsSecureExactlyWhenTheAdminConsoleWouldBe) {
  struct Case {
    std::string adminURL;
    std::string proto;  // X-Forwarded-Proto from the loopback peer, "" for none
    bool secure;
  };
  // Without a configured URL the forwarded protocol decides. With one, its scheme decides: https
  // is enough alone, and http wins over a header that says https.
  const Case cases[] = {
      {"", "", false},
      {"", "https", true},
      {"https://files.example/admin", "", true},
      {"http://files.example/admin", "https", false},
  };
  for (const Case& c : cases) {
    // The URL is part of the configuration, so each case gets a server and an admin listener of
    // its own.
    server::testing::TestServer ts(
        {.config = [&](config::Config& cfg) { cfg.AdminURL = c.adminURL; }});
    ts.AddUser("alice", "pw");
    http::testing::TestServer admin(ts.srv().AdminHandler(RegisterWeb));
    auto client = server::testing::TestClient::Connect(admin.Addr());
    ASSERT_TRUE(client.has_value());
    server::testing::Fields f = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // No header at all is sent for "", which is not the same as an empty header.
    if (!c.proto.empty()) f.emplace_back("X-Forwarded-Proto", c.proto);
    auto r = client->Do("POST", ts.srv().webPrefix() + "/login", f, "user=alice&password=pw");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->headers.Get("Set-Cookie").find("; Secure") != std::string::npos, c.secure)
        << c.adminURL << " " << c.proto << ": " << r->headers.Get("Set-Cookie");
  }
}

TEST_F(WebTest, ThrottleIsSharedWithWebDAV) {
  // Failures over WebDAV on the main listener lock the client out of the web
  // sign-in as well: one Authenticator, one key per client address.
  for (int i = 0; i < server::Authenticator::kMaxFailures + 1; ++i) {
    Reply dav = ts_.Do("PROPFIND", server::testing::FilesURL("alice", ""),
                       {server::testing::BasicAuth("alice", "wrong")});
    // 207 is WebDAV's success status for PROPFIND; any refusal will do here, whether for the
    // password or the throttle.
    ASSERT_NE(dav.status, 207);
  }
  // The password is right this time, so the missing cookie can only come from the lock-out. Login
  // returns "" when it gets none.
  EXPECT_EQ(Login("alice", "secret-a"), "");
  Reply r = Admin("POST", "/cloud/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                  "user=alice&password=secret-a");
  // The web form reports the throttle in its redirect; the comma of the message is encoded as %2C.
  EXPECT_EQ(r.headers.Get("Location"), "/cloud?e=Too%20many%20attempts%2C%20try%20later");
  // And the other way round once the lock-out is over: web failures count
  // for WebDAV.
  clock_.Advance(std::chrono::minutes(11));
  // The same count of failures, now through the form, with the results ignored on purpose.
  for (int i = 0; i < server::Authenticator::kMaxFailures + 1; ++i) Login("alice", "wrong");
  Reply dav = ts_.Do("PROPFIND", server::testing::FilesURL("alice", ""),
                     {server::testing::BasicAuth("alice", "secret-a"), {"Depth", "0"}});
  // Again the right password is refused. WebDAV says so by status, where the form redirects.
  EXPECT_EQ(dav.status, 429);
}

// Takes a valid cookie and spoils it in one way per case; each must count as not being signed in
// at all.
TEST_F(WebTest, BadCookiesAreNoSession) {
  SignIn();
  const server::Signer& sig = ts_.srv().signer();
  const int64_t now = clock_.UnixNow();
  // Issued directly by the server's signer, so the cases can choose the expiry and the purpose.
  const std::string good = sig.IssueSession("web", "alice", now + 100);
  ts_.AddUser("carol", "pw");
  // Signed while the account exists and then orphaned by the deletion: tag and expiry are fine,
  // and only the look-up of the user can reject it.
  const std::string carol = sig.IssueSession("web", "carol", now + 100);
  ASSERT_TRUE(ts_.st().DeleteUser("carol").has_value());
  struct Case {
    const char* what;
    std::string value;
  };
  // The first row changes the last character of the tag to one that surely differs. The second
  // keeps the real tag but moves the expiry, which shows that the tag covers it. The "sess" row
  // has a correct tag for another purpose.
  const Case cases[] = {
      {"wrong tag", good.substr(0, good.size() - 1) + (good.back() == '0' ? "1" : "0")},
      {"edited expiry", "alice|" + std::to_string(now + 999999) + good.substr(good.rfind('|'))},
      {"expired", sig.IssueSession("web", "alice", now - 1)},
      {"admin console purpose", sig.IssueSession("sess", "alice", now + 100)},
      {"two fields", "alice|" + std::to_string(now + 100)},
      {"four fields", good + "|x"},
      {"deleted user", carol},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    // Admin is given the Cookie header by hand, so the request carries this value and not the one
    // from SignIn.
    Reply me = Admin("GET", "/cloud/api/me", {{"Cookie", "fernhold_web=" + c.value}});
    EXPECT_EQ(me.status, 401) << c.what;
    EXPECT_EQ(JSON(me), nlohmann::json({{"error", "login required"}})) << c.what;
    Reply page = Admin("GET", "/cloud/", {{"Cookie", "fernhold_web=" + c.value}});
    // The page treats the same cookie as signed out and shows the form, where the API answers 401.
    EXPECT_NE(page.body.find("name=\"password\""), std::string::npos) << c.what;
  }
  // The counter-check: the unspoiled cookie works, so the refusals above come from the changes.
  Reply ok = Admin("GET", "/cloud/api/me", {{"Cookie", "fernhold_web=" + good}});
  EXPECT_EQ(ok.status, 200);
}

// Pins the limit from both sides: at exactly 12 hours the clock equals the signed expiry and the
// session still holds, one second later it is gone. The cookie is still sent, so it is the server
// that ends it.
TEST_F(WebTest, SessionLastsTwelveHours) {
  SignIn();
  clock_.Advance(std::chrono::hours(12));
  EXPECT_EQ(Get("/cloud/api/me").status, 200);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Get("/cloud/api/me").status, 401);
}

TEST_F(WebTest, PostNeedsTheSessionsAntiForgeryToken) {
  SignIn();
  // The token depends on nothing but the cookie text, which need not be valid. A second sign-in at
  // the same clock time may give the same text, so the "x" makes it differ.
  const std::string other = ts_.srv().signer().csrf(Login("alice", "secret-a") + "x");
  // Deletes nothing, so the accepted case succeeds without any files being set up.
  const std::string body = R"({"op":"delete","items":[]})";
  struct Case {
    const char* what;
    std::optional<std::string> token;
    int status;
  };
  // The right token has 32 characters. One less and one more are both refused, so neither a prefix
  // nor a longer text will do.
  const Case cases[] = {
      {"none", std::nullopt, 403}, {"short", csrf_.substr(0, 31), 403},
      {"long", csrf_ + "0", 403},  {"another session's", other, 403},
      {"its own", csrf_, 200},
  };
  for (const Case& c : cases) {
    Fields f = {{"Cookie", "fernhold_web=" + cookie_}, {"Content-Type", "application/json"}};
    // A case without a token leaves the header out altogether.
    if (c.token) f.emplace_back("X-CSRF-Token", *c.token);
    Reply r = Admin("POST", "/cloud/api/op", f, body);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 403) {
      EXPECT_EQ(JSON(r), nlohmann::json({{"error", "bad CSRF token"}})) << c.what;
    }
  }
  // Without a session the session check comes first.
  Reply anon = Admin("POST", "/cloud/api/op", {{"X-CSRF-Token", csrf_}}, body);
  // The token belongs to a real session, yet without the cookie the answer is 401, not 403.
  EXPECT_EQ(anon.status, 401);
}

TEST_F(WebTest, PageHeadersAndElements) {
  // Written out in full instead of shared with the server's code, so a change of the policy has to
  // be made here as well.
  const std::string csp =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
      "media-src 'self'; frame-src 'self'; connect-src 'self'; form-action 'self'; "
      "base-uri 'none'";
  // The checks that hold for the login form and the file manager alike; both are the same document
  // with another body.
  auto headersOK = [&](const Reply& r) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), csp);
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
    // Nothing the policy would block: no inline style attribute or element,
    // no script without a source.
    EXPECT_EQ(r.body.find(" style="), std::string::npos);
    EXPECT_EQ(r.body.find("<style"), std::string::npos);
    // Matches a script element without attributes only; the one with a source is allowed and is
    // looked for further down.
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_NE(r.body.find("<link rel=\"stylesheet\" href=\"/cloud/static/style.css\">"),
              std::string::npos);
    // The icon is named, so the browser never asks for /favicon.ico outside the prefix.
    EXPECT_NE(
        r.body.find("<link rel=\"icon\" type=\"image/svg+xml\" href=\"/cloud/static/icon.svg\">"),
        std::string::npos);
    EXPECT_NE(r.body.find("<body class=\"webui\" data-base=\"/cloud\">"), std::string::npos);
  };

  // Without a session the same address shows the login form, with status 200.
  Reply login = Admin("GET", "/cloud");
  headersOK(login);
  for (const char* part :
       {"<form method=\"post\" action=\"/cloud/login\">", "name=\"user\"", "name=\"password\"",
        "autocomplete=\"current-password\"", ">Log in</button>"}) {
    EXPECT_NE(login.body.find(part), std::string::npos) << part;
  }
  // The login form works without any script, so not even one with a source may be there.
  EXPECT_EQ(login.body.find("<script"), std::string::npos);

  SignIn();
  // Both patterns that RegisterWeb adds must lead to the same page.
  for (const char* target : {"/cloud", "/cloud/"}) {
    Reply page = Get(target);
    headersOK(page);
    EXPECT_EQ(page.body.find("name=\"password\""), std::string::npos);
    // The elements the script works on. The quotes around the id are part of the search, so "pane"
    // is not found in some longer name.
    for (const char* id :
         {"who",       "logout",    "toast",     "layout",     "side",       "tree",    "newAlbum",
          "albums",    "main",      "toolbar",   "crumbs",     "view",       "split",   "pane",
          "selAll",    "selInfo",   "bCopy",     "bMove",      "bRename",    "bDelete", "bMkdir",
          "bAddAlbum", "bRemAlbum", "albumBtns", "bAlbRename", "bAlbDelete", "sort",    "views",
          "bPane",     "pPrev",     "pNext",     "pName",      "pOpen",      "pDl",     "pClose",
          "pBody",     "pInfo",     "modal"}) {
      EXPECT_NE(page.body.find("id=\"" + std::string(id) + "\""), std::string::npos) << id;
    }
    for (const char* v : {"list", "table", "small", "large"}) {
      EXPECT_NE(page.body.find("data-v=\"" + std::string(v) + "\""), std::string::npos) << v;
    }
    EXPECT_NE(page.body.find("<script src=\"/cloud/static/app.js\"></script>"), std::string::npos);
  }
}

TEST_F(WebTest, OnlyThePrefixOfTheAdminListener) {
  // Shares the prefix's letters but is not below it, so the web interface must not answer.
  EXPECT_EQ(Admin("GET", "/cloudy").status, 404);
  // A 404 from elsewhere may have a policy of its own; it must not be the page's, which names
  // script-src.
  EXPECT_EQ(Admin("GET", "/cloudy").headers.Get("Content-Security-Policy").find("script-src"),
            std::string::npos);
  // The main listener never serves the web interface.
  EXPECT_EQ(ts_.Do("GET", "/cloud/").status, 404);
  // Assets need no session, so this 404 cannot be mistaken for a missing sign-in.
  EXPECT_EQ(ts_.Do("GET", "/cloud/static/app.js").status, 404);
  // Without the web module's routes the prefix answers 404 too.
  http::testing::TestServer bare(ts_.srv().AdminHandler());
  auto c = server::testing::TestClient::Connect(bare.Addr());
  ASSERT_TRUE(c.has_value());
  // Shows that the routes come from RegisterWeb alone: the same server's admin handler, built
  // without it, knows nothing of the prefix.
  EXPECT_EQ(c->Do("GET", "/cloud/")->status, 404);
}

TEST_F(WebTest, AssetsComeFromTheBinary) {
  // The test compares with the files in the source tree and stops here when it is not told where
  // that is.
  const char* src = std::getenv("FH_TEST_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  struct Case {
    const char* target;
    int status;
    const char* type;
    const char* file;  // below src/web/assets/, "" for none
  };
  // "sub/x.js" fails for its slash, "APP.JS" because names are compared with their case. The 404s
  // are plain text whatever the suffix asked for.
  const Case cases[] = {
      {"/cloud/static/app.js", 200, "text/javascript; charset=utf-8", "app.js"},
      {"/cloud/static/style.css", 200, "text/css; charset=utf-8", "style.css"},
      {"/cloud/static/icon.svg", 200, "image/svg+xml", "icon.svg"},
      {"/cloud/static/sub/x.js", 404, "text/plain; charset=utf-8", ""},
      {"/cloud/static/missing.css", 404, "text/plain; charset=utf-8", ""},
      {"/cloud/static/APP.JS", 404, "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    Reply r = Admin("GET", c.target);  // no session needed
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.target;
    if (c.status != 200) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.target;
      continue;
    }
    // webStatic's value, not the "no-store" that handleWeb sets first.
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache") << c.target;
    const std::string on_disk =
        server::testing::ReadFile(std::string(src) + "/src/web/assets/" + c.file);
    // A file that could not be read must not pass as equal to an empty reply.
    ASSERT_FALSE(on_disk.empty()) << c.file;
    EXPECT_EQ(r.body, on_disk) << c.target;
    // Checks the built-in copy directly too. An asset edited on disk without a rebuild fails here.
    EXPECT_EQ(FindAsset(c.file).value_or(""), on_disk) << c.file;
  }
}

// The file-type icons the list shows: the built-in SVGs, without a session,
// under the policy that lets an icon opened on its own run nothing.
TEST_F(WebTest, FileTypeIcons) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* type;  // whose icon, "" for none
  };
  // The suffix is required and a bare ".svg" names no type. With "static/icon.svg" the asset of
  // that name must not be reached through this route.
  const Case cases[] = {
      {"GET", "/cloud/filetypes/folder.svg", 200, "folder"},
      {"GET", "/cloud/filetypes/x-office-spreadsheet.svg", 200, "x-office-spreadsheet"},
      {"HEAD", "/cloud/filetypes/text.svg", 200, "text"},
      {"GET", "/cloud/filetypes/x-office-drawing.svg", 404, ""},  // only built-in types
      {"GET", "/cloud/filetypes/folder", 404, ""},
      {"GET", "/cloud/filetypes/folder.png", 404, ""},
      {"GET", "/cloud/filetypes/.svg", 404, ""},
      {"GET", "/cloud/filetypes/static/icon.svg", 404, ""},
      {"POST", "/cloud/filetypes/folder.svg", 405, ""},
  };
  for (const Case& c : cases) {
    Reply r = Admin(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Holds for the refusals as well, since handleWeb sets it before it dispatches.
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r.headers.Get("Allow"), "GET, HEAD");
    }
    if (c.status != 200) {
      // A refusal must not carry an icon in its body.
      EXPECT_EQ(r.body.find("<svg"), std::string::npos) << c.target;
      continue;
    }
    const std::string svg(icons::FindIcon(c.type).value_or(""));
    // Guards the comparisons below: an unknown type would give "" and could match an empty body.
    ASSERT_FALSE(svg.empty()) << c.type;
    EXPECT_EQ(r.headers.Get("Content-Type"), "image/svg+xml") << c.target;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache") << c.target;
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'")
        << c.target;
    // HEAD reports the length GET would have, although the body is empty.
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(svg.size())) << c.target;
    EXPECT_EQ(r.body, std::string_view(c.method) == "GET" ? svg : "") << c.target;
  }
}

// The script picks an entry's icon by its content type with its own copy of
// the icons module's table: the two must be the same, entry for entry.
TEST(WebScriptTest, FileTypeTableIsTheIconsModules) {
  const std::string script(FindAsset("app.js").value_or(""));
  // The table is cut out of the script's text between this line and the next "]);". Writing the
  // declaration differently in app.js makes the test fail even when the entries are right.
  const size_t from = script.find("const FILETYPES = new Map([");
  ASSERT_NE(from, std::string::npos);
  const size_t to = script.find("]);", from);
  ASSERT_NE(to, std::string::npos);
  const std::string table = script.substr(from, to - from);
  // One entry as ['mime', 'type'], with single quotes and exactly one blank after the comma. An
  // entry written another way is not found and shows up as a wrong count.
  const std::regex pair(R"(\['([^']*)', '([^']*)'\])");
  std::vector<std::pair<std::string, std::string>> in_script;  // mime, type
  // The iterators refer to table and pair, so both must be named objects that live through the
  // loop.
  for (auto it = std::sregex_iterator(table.begin(), table.end(), pair);
       it != std::sregex_iterator(); ++it) {
    in_script.emplace_back((*it)[1], (*it)[2]);
  }
  const auto exact = icons::ExactTypes();
  // Stops on different lengths, so the loop can index both lists. The order has to agree too, not
  // only the contents.
  ASSERT_EQ(in_script.size(), exact.size());
  for (size_t i = 0; i < exact.size(); ++i) {
    EXPECT_EQ(in_script[i].first, exact[i].mime) << i;
    EXPECT_EQ(in_script[i].second, exact[i].type) << i;
  }
}

// api/list and api/album write their entries as text, not through a JSON
// value: each reply must be exactly what EncodeJSON makes of the same value
// (keys in order, "<", ">", "&" escaped, control bytes escaped, invalid
// UTF-8 replaced), whatever the names hold.
TEST_F(WebTest, ListingsAreTheTextEncodeJSONWrites) {
  SignIn();
  // Each name tests one part of the encoding: quotes and backslashes, the HTML characters, UTF-8
  // of two, three and four bytes, bytes that are no UTF-8, control bytes, and a name without an
  // extension.
  const std::vector<std::string> names = {"plain.txt",
                                          "quote\"back\\slash.md",
                                          "<img src=x onerror=alert(1)>&.txt",
                                          "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\xb7.jpg",
                                          "bad\xff\xfe.bin",
                                          "ctl\x01\x1f\x7f.txt",
                                          "tab\tline\nfeed.log",
                                          "noext"};
  // Puts files straight on the disk, past the server, so it learns of them only when a folder is
  // listed.
  auto write = [](const std::string& path, std::string_view content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  };
  for (const std::string& n : names) write(Real("alice", n), "x");
  // Five bytes, which is the size expected below for both the file and its folder.
  write(Real("alice", "sub<dir>/inner.txt"), "12345");
  write(Real("bob", "pub/from bob.jpg"), "y");
  ASSERT_TRUE(ts_.st().AddShare("bob", "pub", "alice", true).has_value());
  // The share was added directly in the store, so the file system has to load it before it appears
  // in alice's listing.
  ASSERT_TRUE(ts_.fs().ReloadShares().has_value());

  // The reply is one JSON text, and encoding its value again gives it back.
  auto exact = [](const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    // With false as the last argument a bad text gives a discarded value in place of an exception,
    // so the test can report the reply.
    nlohmann::ordered_json v = nlohmann::ordered_json::parse(r.body, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << r.body;
    if (!v.is_discarded()) {
      // The ordered type keeps the keys as they came, so a different order or another way of
      // escaping makes the texts differ.
      EXPECT_EQ(EncodeJSON(v) + "\n", r.body);
    }
    return v;
  };
  // This first listing is needed for the photo's id, which the favorite and the album below refer
  // to.
  nlohmann::ordered_json root = exact(Get("/cloud/api/list?path="));
  ASSERT_TRUE(root["entries"].is_array());
  int64_t photo = 0;
  for (const auto& e : root["entries"]) {
    if (e["name"] == "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\xb7.jpg") photo = e["id"];
  }
  // Zero means the photo was not listed, and everything after this depends on its id.
  ASSERT_NE(photo, 0) << root.dump();
  // Listing the folder puts its file in the index, so its size counts.
  nlohmann::ordered_json inside = exact(Get("/cloud/api/list?path=sub%3Cdir%3E"));
  ASSERT_TRUE(ts_.st().SetFavorite("alice", photo, true).has_value());
  // The album's name needs escaping too, so that part of the reply is tested along with the
  // entries.
  Result<store::Album> album = ts_.st().CreateAlbum("alice", "trip <&>");
  ASSERT_TRUE(album.has_value());
  ASSERT_TRUE(ts_.st().AlbumAdd(album->ID, photo).has_value());

  // Listed again, because the favorite and the folder's size came after the first reply.
  root = exact(Get("/cloud/api/list?path="));
  std::vector<std::string> listed;
  nlohmann::ordered_json by_name;
  for (const auto& e : root["entries"]) {
    listed.push_back(e["name"]);
    by_name[e["name"].get<std::string>()] = e;
  }
  std::vector<std::string> want = names;
  // Index 4 is the name with 0xff and 0xfe: two bad bytes give two replacement characters of three
  // bytes each.
  want[4] = "bad\xef\xbf\xbd\xef\xbf\xbd.bin";  // each invalid byte as U+FFFD
  want.push_back("sub<dir>");
  // Bob's shared folder stands in alice's root under its name with the owner in brackets.
  want.push_back("pub (bob)");
  // Both lists are sorted, so the order of the listing plays no part in this check.
  std::sort(want.begin(), want.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, want);

  // Every key an entry can have, in the order the script reads them.
  auto keys = [](const nlohmann::ordered_json& e) {
    std::string out;
    for (const auto& [k, v] : e.items()) out += k + " ";
    return out;
  };
  // A reference into by_name. The look-ups after it must use names that are there: a missing one
  // would be added, and that can move the entries and leave fav dangling.
  const nlohmann::ordered_json& fav = by_name["caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\xb7.jpg"];
  EXPECT_EQ(keys(fav), "name path dir size mtime id mime preview fav ");
  EXPECT_EQ(fav["mime"], "image/jpeg");
  // A text file has "text" where the photo has "preview"; keys that do not apply are left out, not
  // sent as false.
  EXPECT_EQ(keys(by_name["plain.txt"]), "name path dir size mtime id mime text ");
  EXPECT_EQ(keys(by_name["sub<dir>"]), "name path dir size mtime id ");
  // The folder's size is the five bytes of the file inside it.
  EXPECT_EQ(by_name["sub<dir>"]["size"], 5);
  EXPECT_EQ(by_name["sub<dir>"]["dir"], true);
  // Entries from a share carry two more keys, which alice's own files do not have.
  EXPECT_EQ(keys(by_name["pub (bob)"]), "name path dir size mtime id ro owner ");
  EXPECT_EQ(by_name["pub (bob)"]["owner"], "bob");

  ASSERT_EQ(inside["entries"].size(), 1u) << inside.dump();
  EXPECT_EQ(inside["entries"][0]["path"], "sub<dir>/inner.txt");
  EXPECT_EQ(inside["entries"][0]["size"], 5);
  nlohmann::ordered_json shared = exact(Get("/cloud/api/list?path=pub%20%28bob%29"));
  ASSERT_EQ(shared["entries"].size(), 1u) << shared.dump();
  // The file inside the share is marked in the same way as the shared folder, after the keys of an
  // ordinary photo.
  EXPECT_EQ(keys(shared["entries"][0]), "name path dir size mtime id mime preview ro owner ");

  nlohmann::ordered_json alb = exact(Get("/cloud/api/album?id=" + std::to_string(album->ID)));
  EXPECT_EQ(alb["album"]["name"], "trip <&>");
  ASSERT_EQ(alb["entries"].size(), 1u) << alb.dump();
  // The album gives the photo the same entry as the folder listing, so the script can treat both
  // alike.
  EXPECT_EQ(alb["entries"][0], fav);
}

TEST_F(WebTest, LogoutAndUnknownPaths) {
  SignIn();
  // An unknown path is reported as "not found" to a signed-in user only; without a session it
  // would be 401.
  EXPECT_EQ(JSON(Get("/cloud/nothing")), nlohmann::json({{"error", "not found"}}));
  EXPECT_EQ(Get("/cloud/nothing").status, 404);
  // A GET of the login form's target is a session row.
  EXPECT_EQ(Get("/cloud/login").status, 404);
  EXPECT_EQ(Admin("GET", "/cloud/login").status, 401);
  // Post sends the session's token along, without which this would end in 403.
  Reply out = Post("/cloud/logout", "");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(JSON(out), nlohmann::json({{"ok", true}}));
  const std::string set = out.headers.Get("Set-Cookie");
  // The value is empty: the semicolon follows the equals sign directly.
  EXPECT_TRUE(set.starts_with("fernhold_web=;")) << set;
  // Must be the path the cookie was issued with, or the browser would not replace it.
  EXPECT_NE(set.find("Path=/cloud"), std::string::npos) << set;
  // Zero tells the browser to delete the cookie now; webLogout asks for it with -1.
  EXPECT_NE(set.find("Max-Age=0"), std::string::npos) << set;
}

}  // namespace
}  // namespace fh::web
