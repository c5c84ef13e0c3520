// The console over HTTP: sessions, the page, every action with its checks
// and flashes, and the jobs it starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "admin/test_fixture.h"
#include "server/auth.h"
#include "store/test_util.h"
#include "web/assets.h"

namespace fh::admin {
namespace {

using testing::AdminTest;
using testing::Fields;
using testing::kForm;
using testing::Reply;

bool has(const std::string& body, std::string_view part) {
  return body.find(part) != std::string::npos;
}

void writeFile(const std::string& path, std::string_view data) {
  // The parent folders are made first because opening an ofstream does not create them. The stream
  // is a temporary, so it is flushed and closed at the end of this statement and the data is on
  // the disk before the caller goes on.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << data;
}

// Holds a job's thread at its next folder until released.
class Gate {
 public:
  // Announces the arrival and then blocks. Waiting releases mu_, so WaitEntered and Open can take
  // the lock while the job is held here. Once open_ is true the wait returns at once, so a job
  // that comes back for its later folders passes straight through.
  void Enter() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Returns at once if Enter has already run, so the test need not be waiting before the job
  // arrives.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    // Both kinds of waiter share cv_, and each rechecks its own flag after a wake-up, so everyone
    // is notified.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Both flags are guarded by mu_ and are not set back, so a Gate serves for a single hold.
  bool entered_ = false, open_ = false;
};

// ---- sessions and the page ----

TEST_F(AdminTest, OnlyAValidCookieOfAnExistingAdminIsASession) {
  const server::Signer& sg = ts_.srv().signer();
  const int64_t now = clock_.UnixNow();
  // Both names start as admins and then lose that right in different ways: one account is deleted,
  // the other is deleted and made again without the flag. Cookies issued for them below carry a
  // correct tag, so a refusal must come from looking the user up at the time of the request.
  ts_.AddUser("gone", "gone-pass", true);
  ts_.AddUser("demoted", "demoted-pass", true);
  ASSERT_TRUE(ts_.st().DeleteUser("gone").has_value());
  ASSERT_TRUE(ts_.st().DeleteUser("demoted").has_value());
  ts_.AddUser("demoted", "demoted-pass", false);
  // The value has three pieces, user|expiry|tag. The malformed cases below are built by cutting up
  // or extending this one.
  const std::string good = sg.IssueSession(server::kAdminSession, "root", now + 60);
  struct Case {
    const char* name;
    std::string cookie;
    bool session;
  };
  // The expiry second itself still counts: a cookie expiring at now is accepted, one expiring at
  // now - 1 is not. The borrowed tag belongs to now + 60 while the text says now + 61, which shows
  // that the tag covers the expiry as well as the name.
  const Case cases[] = {
      {"valid", good, true},
      {"expires this second", sg.IssueSession(server::kAdminSession, "root", now), true},
      {"expired a second ago", sg.IssueSession(server::kAdminSession, "root", now - 1), false},
      {"two pieces", "root|" + std::to_string(now + 60), false},
      {"four pieces", good + "|x", false},
      {"tag of another text", "root|" + std::to_string(now + 61) + good.substr(good.rfind('|')),
       false},
      {"web interface session", sg.IssueSession(server::kWebSession, "root", now + 60), false},
      {"deleted user", sg.IssueSession(server::kAdminSession, "gone", now + 60), false},
      {"lost the admin flag", sg.IssueSession(server::kAdminSession, "demoted", now + 60), false},
      {"not an admin", sg.IssueSession(server::kAdminSession, "alice", now + 60), false},
  };
  for (const Case& c : cases) {
    Reply r = Admin("GET", "/admin", {{"Cookie", "fernhold_admin=" + c.cookie}});
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(has(r.body, "/admin/logout"), c.session) << c.name;
    // The page answers 200 either way; what tells the two states apart is the logout link or the
    // login form.
    EXPECT_EQ(has(r.body, "action=\"/admin/login\""), !c.session) << c.name;
    // Without a session, a post of the token it would have is refused.
    Reply p = Admin("POST", "/admin/user-add",
                    {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Cookie", "fernhold_admin=" + c.cookie}},
                    "_csrf=" + sg.csrf(c.cookie) + "&name=n" + std::to_string(&c - cases) +
                        "&password=long-enough");
    // A handled action ends in a redirect, 303, and a refused one in 403. The names n0 to n9 come
    // from the index of the case, so the two posts that are accepted do not ask for the same
    // account.
    EXPECT_EQ(p.status, c.session ? 303 : 403) << c.name;
  }
}

TEST_F(AdminTest, EveryReplyCarriesTheGuardsAndOnlyThePrefixIsAPage) {
  SignIn();
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // Each target is tried without and with a session, so the headers are checked on pages,
  // redirects, refusals and unknown paths alike.
  for (const Case& c :
       {Case{"GET", "/admin", 200}, Case{"GET", "/admin/", 200}, Case{"GET", "/admin/other", 404},
        Case{"POST", "/admin/nothing", 404}, Case{"POST", "/admin/login", 303}}) {
    for (bool session : {false, true}) {
      Fields f = kForm;
      if (session) f.emplace_back("Cookie", "fernhold_admin=" + cookie_);
      Reply r = Admin(c.method, c.target, f, std::string("_csrf=") + csrf_);
      // An unknown action posted without a session gives 403, not 404, because the session is
      // checked before the action is looked up. An unknown page fetched with GET is 404 in both
      // states, and a login post is redirected in both.
      EXPECT_EQ(r.status,
                c.status == 404 && !session && std::string(c.method) == "POST" ? 403 : c.status)
          << c.method << " " << c.target << " " << session;
      EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY") << c.target;
      EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << c.target;
      EXPECT_EQ(r.headers.Get("Content-Security-Policy"),
                "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'")
          << c.target;
    }
  }
}

TEST_F(AdminTest, LoginOfWrongNonAdminAndAdmin) {
  struct Case {
    const char* user;
    const char* password;
    const char* flash;
  };
  // The last row is the successful login. The three refusals, a wrong password, an unknown user
  // and a right password without the admin flag, share one text, so the reply does not tell which
  // of them it was.
  for (const Case& c : {Case{"root", "wrong-pass", "Wrong credentials or not an admin"},
                        Case{"nobody", "root-pass", "Wrong credentials or not an admin"},
                        Case{"alice", "alice-pass", "Wrong credentials or not an admin"},
                        Case{"root", "root-pass", "(none)"}}) {
    Reply r = Admin("POST", "/admin/login", kForm,
                    std::string("user=") + c.user + "&password=" + c.password);
    EXPECT_EQ(AdminTest::Flash(r), c.flash) << c.user << " " << c.password;
    // Blanks travel as %20, not "+".
    if (std::string(c.flash) != "(none)") {
      EXPECT_EQ(r.headers.Get("Location"), "/admin?m=Wrong%20credentials%20or%20not%20an%20admin");
    }
    // The cookie comes with a successful login and with none of the refusals.
    EXPECT_EQ(r.headers.Has("Set-Cookie"), std::string(c.flash) == "(none)") << c.user;
  }
  Reply ok = Admin("POST", "/admin/login", kForm, "user=root&password=root-pass");
  const std::string set = ok.headers.Get("Set-Cookie");
  // The lifetime is 43200 seconds, 12 hours, and it appears twice: as an absolute time inside the
  // signed value, where the server checks it, and as Max-Age, which tells the browser when to drop
  // the cookie.
  const std::string expiry = std::to_string(clock_.UnixNow() + 43200);
  EXPECT_TRUE(set.starts_with("fernhold_admin=root|" + expiry + "|")) << set;
  for (const char* attr : {"; Path=/admin", "; Max-Age=43200", "; HttpOnly", "; SameSite=Strict"}) {
    EXPECT_TRUE(has(set, attr)) << attr << " in " << set;
  }
  // Under the settings of this fixture the login does not count as made over https.
  // AdminSecureTest lists what turns the attribute on.
  EXPECT_FALSE(has(set, "Secure")) << set;
}

TEST(AdminSecureTest, CookieIsSecureByTheConfiguredAddressOrATrustedProxy) {
  struct Case {
    std::string adminURL;
    bool trustProxy;
    std::string proto;  // X-Forwarded-Proto from the loopback peer, "" for none
    bool secure;
  };
  const Case cases[] = {
      {"", true, "", false},
      {"", true, "https", true},
      {"", false, "https", false},
      {"https://files.example/admin", false, "", true},
      {"http://files.example/admin", true, "https", false},
  };
  for (const Case& c : cases) {
    server::testing::TestServer ts({.config = [&](config::Config& cfg) {
      cfg.AdminURL = c.adminURL;
      cfg.TrustProxy = c.trustProxy;
    }});
    ts.AddUser("root", "root-pass", true);
    // Declared before the listener that uses its routes, so the listener is destroyed first and
    // the console outlives it.
    Console console(ts.srv());
    http::testing::TestServer admin(ts.srv().AdminHandler(nullptr, console.Routes()));
    auto client = server::testing::TestClient::Connect(admin.Addr());
    ASSERT_TRUE(client.has_value());
    Fields f = kForm;
    if (!c.proto.empty()) f.emplace_back("X-Forwarded-Proto", c.proto);
    // The path is built from adminPrefix() because AdminURL differs between the cases.
    auto r =
        client->Do("POST", ts.srv().adminPrefix() + "/login", f, "user=root&password=root-pass");
    ASSERT_TRUE(r.has_value());
    const std::string set = r->headers.Get("Set-Cookie");
    // Makes sure that the login worked, as a missing cookie would otherwise pass for one without
    // Secure in the rows that expect none.
    ASSERT_TRUE(set.starts_with("fernhold_admin=")) << set;
    EXPECT_EQ(has(set, "; Secure"), c.secure) << c.adminURL << " " << c.proto << ": " << set;
  }
}

TEST_F(AdminTest, LoginGoesThroughTheSharedThrottle) {
  // A right password of an account without the flag is no failure.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Flash(Admin("POST", "/admin/login", kForm, "user=alice&password=alice-pass")),
              "Wrong credentials or not an admin");
  }
  // Ten refusals went before, more than the eight failures that bring on the lock below, and root
  // can still log in. Had they been counted, this login would fail.
  EXPECT_FALSE(Login("root", "root-pass").empty());
  // These are real failures. After the eighth even the right password is turned away, so the
  // throttle must be asked before the password decides.
  for (int i = 0; i < 8; ++i) {
    (void)Admin("POST", "/admin/login", kForm, "user=root&password=bad-pass");
  }
  EXPECT_EQ(Flash(Admin("POST", "/admin/login", kForm, "user=root&password=root-pass")),
            "Too many attempts, try later");
  // The same key is locked out of WebDAV too.
  Reply dav = ts_.Do("PROPFIND", server::testing::FilesURL("alice", ""),
                     {server::testing::BasicAuth("alice", "alice-pass"), {"Depth", "0"}});
  // The failures named root, yet alice is refused with her right password. The lock therefore does
  // not hang on the account name.
  EXPECT_EQ(dav.status, 429);
}

TEST_F(AdminTest, PageShowsAccountsNumbersAndEscapesEveryValue) {
  writeFile(ts_.fs().Real("alice", "Docs/a.txt"), "hello");
  writeFile(ts_.fs().Real("alice", "Docs/b.txt"), "world!");
  writeFile(ts_.fs().Real("alice", "c.txt"), "x");
  // The files were written straight to the disk, so a walk has to bring them into the index before
  // the page can count them.
  ASSERT_TRUE(ts_.fs().Walk(CancelToken(), "alice", "", nullptr).has_value());
  auto app = server::newAppPassword();
  ASSERT_TRUE(ts_.st().AddAppPassword("alice", app.hash, "phone").has_value());
  // Requested sizes are reported under the size they are served at: 500x500 twice becomes 512x512
  // with 2 requests, and 40x40 with the flag set becomes 64x64c with 1.
  ts_.srv().noteSize(500, 500, false);
  ts_.srv().noteSize(500, 500, false);
  ts_.srv().noteSize(40, 40, true);
  SignIn();
  // 125 seconds is 2m5s, the uptime expected below. The session made just before lasts 12 hours,
  // so it survives the jump.
  clock_.Advance(std::chrono::seconds(125));
  // The flash text comes from the query, so whoever builds the link chooses it. It has to reach
  // the page as text and not as markup.
  Reply r = Page("/admin?m=" + http::QueryEscape("<b>done</b>"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  const std::string& b = r.body;
  // Either spelling of the slash is accepted, since escaping it is optional in HTML text. The
  // angle brackets must be escaped in both.
  EXPECT_TRUE(has(b, "<p class=\"flash\" role=\"status\">&lt;b&gt;done&lt;&#x2F;b&gt;</p>") ||
              has(b, "<p class=\"flash\" role=\"status\">&lt;b&gt;done&lt;/b&gt;</p>"))
      << b.substr(0, 3000);
  // The style sheet goes in whole, unescaped.
  EXPECT_TRUE(has(b, std::string(*web::FindAsset("style.css")).substr(0, 400)));
  // alice: 3 files in 1 folder, 12 bytes, one device, never scanned by a job.
  const size_t row = b.find("data-user=\"alice\"");
  ASSERT_NE(row, std::string::npos);
  // Cut down to alice's own row, so that a number in another account's row cannot satisfy the
  // checks.
  const std::string aliceRow = b.substr(row, b.find("</tr>", row) - row);
  EXPECT_TRUE(has(aliceRow, "<span class=\"files\">3</span>")) << aliceRow;
  EXPECT_TRUE(has(aliceRow, "1 folders")) << aliceRow;
  // 5 bytes of hello, 6 of world! and 1 of x.
  EXPECT_TRUE(has(aliceRow, "12 B")) << aliceRow;
  EXPECT_TRUE(has(aliceRow, "1 device(s)")) << aliceRow;
  // The direct call of Walk filled the index but did not record a scan time; a scan job does that.
  EXPECT_TRUE(has(aliceRow, "not scanned yet")) << aliceRow;
  EXPECT_TRUE(has(aliceRow, ts_.fs().FilesRoot("alice"))) << aliceRow;
  EXPECT_TRUE(has(b, "<b>root</b> (admin)"));
  EXPECT_TRUE(has(b, "512x512 (2 requests), 64x64c (1 requests)")) << b;
  // The sizes noted above are also offered as the preset of the previews form, here without their
  // request counts.
  EXPECT_TRUE(has(b, "name=\"sizes\" value=\"512x512, 64x64c\""));
  EXPECT_TRUE(has(b, "Version <b>" + std::string(kVersion) + "</b>, up <b>2m5s</b>"));
  EXPECT_TRUE(has(b, "<b>" + ts_.cfg().DataDir + "</b>"));
  EXPECT_TRUE(has(b, "Nothing shared yet."));
  EXPECT_FALSE(has(b, "http-equiv=\"refresh\""));  // no job runs
  EXPECT_TRUE(has(b, "<a href=\"/cloud/\">Files →</a>"));
}

TEST(AdminMainListenerTest, ServedOnTheMainListenerOnceHandedOver) {
  server::testing::TestServer ts;  // no admin listener
  ts.AddUser("root", "root-pass", true);
  // Without an admin listener and before a handler is handed over, the path does not exist on the
  // main listener.
  EXPECT_EQ(ts.Do("GET", "/admin").status, 404);
  {
    Console console(ts.srv());
    ts.srv().SetMainAdmin(console.Handler());
    Reply page = ts.Do("GET", "/admin/");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(has(page.body, "action=\"/admin/login\""));
    EXPECT_EQ(page.headers.Get("X-Frame-Options"), "DENY");
    Reply login = ts.Do("POST", "/admin/login", kForm, "user=root&password=root-pass");
    EXPECT_TRUE(login.headers.Get("Set-Cookie").starts_with("fernhold_admin=root|"));
    // No link to a web interface the main listener does not have.
    const std::string cookie = login.headers.Get("Set-Cookie");
    // Everything up to the first semicolon is the name=value pair a browser would send back; the
    // attributes after it are not part of a Cookie header.
    Reply in = ts.Do("GET", "/admin", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    EXPECT_TRUE(has(in.body, "/admin/logout"));
    EXPECT_FALSE(has(in.body, "Files →"));
    // Taken back before the console is destroyed at the end of this block, since the handler came
    // from it. The path is then unknown again, as the check after the block shows.
    ts.srv().SetMainAdmin(nullptr);
  }
  EXPECT_EQ(ts.Do("GET", "/admin").status, 404);
}

// ---- actions ----

TEST_F(AdminTest, PostsWithoutAValidTokenChangeNothing) {
  SignIn();
  const std::string body = "name=mallory&password=long-enough";
  struct Case {
    const char* name;
    std::string csrf;
    bool cookie;
    int status;
  };
  // A valid token has 32 characters, so the two length cases miss by one on either side. A token
  // is bound to its cookie value: one derived from another value fails, and so does the right one
  // when the cookie is not sent along.
  const Case cases[] = {
      {"no token", "", true, 403},
      {"31 characters", csrf_.substr(0, 31), true, 403},
      {"33 characters", csrf_ + "0", true, 403},
      {"another session's", ts_.srv().signer().csrf("root|1|x"), true, 403},
      {"no session", csrf_, false, 403},
  };
  for (const Case& c : cases) {
    Fields f = kForm;
    if (c.cookie) f.emplace_back("Cookie", "fernhold_admin=" + cookie_);
    std::string all = body;
    // With no token the field is left out altogether rather than sent empty.
    if (!c.csrf.empty()) all += "&_csrf=" + c.csrf;
    Reply r = Admin("POST", "/admin/user-add", f, all);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, "Forbidden\n") << c.name;
  }
  // A body over 64 KiB is not read at all.
  Reply big = Post("user-add", body + "&pad=" + std::string(70 * 1024, 'x'));
  // The padding alone is 70 KiB, which puts the body over the limit whatever else it holds.
  EXPECT_EQ(big.status, 413);
  // Looked up after all the refused posts and before the accepted one, so a single check covers
  // every refusal above.
  EXPECT_FALSE(ts_.st().GetUser("mallory").value().has_value());
  // With the token it works.
  EXPECT_EQ(Do("user-add", body), "User mallory created");
}

// The rows run in order against one store, and later ones lean on earlier ones: carol is created,
// refused as a duplicate, given a new password, signed out and finally deleted. Moving a row can
// change the flash that others get.
TEST_F(AdminTest, EveryActionsChecksInOrderWithTheirFlashes) {
  SignIn();
  ts_.AddUser("bob", "bob-pass1");
  writeFile(ts_.fs().Real("alice", "Photos/Family/a.jpg"), "jpg");
  writeFile(ts_.fs().Real("alice", "note.txt"), "text");
  struct Case {
    const char* action;
    std::string body;
    std::string flash;
  };
  // One character over the limit; the name of 64 characters further down is accepted.
  const std::string name65(65, 'a');
  // Bodies are form encoded, so + arrives as a blank and %2F as a slash: a+b fails for its blank,
  // and 512+40000 is read as two sizes, of which the second is out of range. The password short12
  // has 7 characters, one too few. The box counts as ticked with the value 1, not with yes. In
  // share-add, slashes around the path are dropped, while a path that climbs out of the owner's
  // files or names nothing is refused before the folder is looked for.
  const Case cases[] = {
      {"user-add", "name=.&password=long-enough",
       "Invalid user name (letters, digits, . _ @ - only)"},
      {"user-add", "name=..&password=long-enough",
       "Invalid user name (letters, digits, . _ @ - only)"},
      {"user-add", "name=a+b&password=long-enough",
       "Invalid user name (letters, digits, . _ @ - only)"},
      {"user-add", "name=a%2Fb&password=long-enough",
       "Invalid user name (letters, digits, . _ @ - only)"},
      {"user-add", "name=" + name65 + "&password=long-enough",
       "Invalid user name (letters, digits, . _ @ - only)"},
      {"user-add", "name=&password=long-enough",
       "Invalid user name (letters, digits, . _ @ - only)"},
      {"user-add", "name=carol&password=short12", "Password must be at least 8 characters"},
      {"user-add", "name=carol&password=long-enough&admin=1", "User carol created"},
      {"user-add", "name=carol&password=long-enough", "Cannot create user (already exists?)"},
      {"user-add", "name=" + std::string(64, 'z') + "&password=long-enough",
       "User " + std::string(64, 'z') + " created"},
      {"user-passwd", "name=carol&password=short", "Password must be at least 8 characters"},
      {"user-passwd", "name=nobody&password=long-enough", "No such user"},
      {"user-passwd", "name=carol&password=other-long", "Password changed for carol"},
      {"user-revoke", "name=carol", "All devices of carol signed out"},
      {"user-delete", "name=carol", "Tick the confirmation box to delete a user"},
      {"user-delete", "name=carol&confirm=yes", "Tick the confirmation box to delete a user"},
      {"user-delete", "name=root&confirm=1", "You cannot delete yourself"},
      {"user-delete", "name=nobody&confirm=1", "Delete failed"},
      {"user-delete", "name=carol&confirm=1",
       "User carol deleted; their files were left on the disk untouched"},
      {"share-add", "owner=alice&target=alice&path=Photos", "Pick two different existing users"},
      {"share-add", "owner=alice&target=nobody&path=Photos", "Pick two different existing users"},
      {"share-add", "owner=alice&target=bob&path=..%2Fbob",
       "Enter a folder path inside the owner's files, e.g. Photos/Family"},
      {"share-add", "owner=alice&target=bob&path=Photos%2F..%2F..",
       "Enter a folder path inside the owner's files, e.g. Photos/Family"},
      {"share-add", "owner=alice&target=bob&path=%2F",
       "Enter a folder path inside the owner's files, e.g. Photos/Family"},
      {"share-add", "owner=alice&target=bob&path=note.txt", "That folder does not exist for alice"},
      {"share-add", "owner=alice&target=bob&path=Nope", "That folder does not exist for alice"},
      {"share-add", "owner=alice&target=bob&path=%2FPhotos%2FFamily%2F&ro=1",
       "Shared alice/Photos/Family with bob"},
      {"share-add", "owner=alice&target=bob&path=Photos/Family", "Already shared"},
      {"share-delete", "id=999", "No such share"},
      {"share-delete", "id=abc", "No such share"},
      {"job-scan", "user=*&path=Photos", "a folder can only be combined with one user"},
      {"job-scan", "user=nobody&path=", "no such user"},
      {"job-scan", "user=alice&path=..%2Fbob", "invalid folder path"},
      {"job-previews", "user=alice&path=&sizes=512+40000",
       "bad size \"40000\" (examples: 512, 1024x768, 256c)"},
      {"job-previews", "user=alice&path=&sizes=", "give between 1 and 6 sizes"},
      {"job-previews", "user=alice&path=&sizes=64,128,256,512,1024,2048,300x200",
       "give between 1 and 6 sizes"},
      {"job-previews", "user=alice&path=&sizes=512x",
       "bad size \"512x\" (examples: 512, 1024x768, 256c)"},
      {"job-previews", "user=*&path=Photos&sizes=512",
       "a folder can only be combined with one user"},
      {"job-cancel", "", "Nothing is running"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Do(c.action, c.body), c.flash) << c.action << " " << c.body;
  }
  // What the successful ones did.
  EXPECT_FALSE(ts_.st().GetUser("carol").value().has_value());
  // Of all the share-add rows one succeeded, so exactly one share may exist. The refused attempts
  // must have left nothing behind.
  auto shares = ts_.st().ListShares().value();
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].Path, "Photos/Family");
  // Comes from ro=1 in the accepted row. The repeat without ro was answered with Already shared
  // and did not loosen the share.
  EXPECT_TRUE(shares[0].ReadOnly);
  auto mounts = ts_.fs().Mounts("bob");
  ASSERT_EQ(mounts->size(), 1u);
  // A mount is named after the last part of the shared path, with the owner in brackets.
  EXPECT_EQ((*mounts)[0].Name, "Family (alice)");
  EXPECT_EQ(Do("share-delete", "id=" + std::to_string(shares[0].ID)), "Share removed");
  EXPECT_TRUE(ts_.st().ListShares().value().empty());
  // The mounts are checked apart from the store, because removing the share has to reach both.
  EXPECT_TRUE(ts_.fs().Mounts("bob")->empty());
  // Logging out clears the cookie.
  Reply out = Post("logout", "");
  EXPECT_EQ(Flash(out), "(none)");
  // The value is emptied and Max-Age=0 makes the browser drop the cookie at once.
  EXPECT_TRUE(out.headers.Get("Set-Cookie").starts_with("fernhold_admin=;"))
      << out.headers.Get("Set-Cookie");
  EXPECT_TRUE(has(out.headers.Get("Set-Cookie"), "Max-Age=0"));
}

TEST_F(AdminTest, PasswordDeviceAndAccountChangesTakeEffectAtOnceOverWebDAV) {
  SignIn();
  auto propfind = [&](std::string_view user, std::string_view password) {
    return ts_
        .Do("PROPFIND", server::testing::FilesURL(user, ""),
            {server::testing::BasicAuth(user, password), {"Depth", "0"}})
        .status;
  };
  auto app = server::newAppPassword();
  ASSERT_TRUE(ts_.st().AddAppPassword("alice", app.hash, "phone").has_value());
  // Both are cached after a first use.
  ASSERT_EQ(propfind("alice", "alice-pass"), 207);
  // Filling the cache first matters: without it, the 401 checks below would pass even if a change
  // forgot to drop the remembered logins.
  ASSERT_EQ(propfind("alice", app.password), 207);

  EXPECT_EQ(Do("user-passwd", "name=alice&password=new-alice-pass"), "Password changed for alice");
  EXPECT_EQ(propfind("alice", "alice-pass"), 401);
  EXPECT_EQ(propfind("alice", "new-alice-pass"), 207);
  // A new password shuts out the old one but leaves the device passwords alone; those end with
  // user-revoke.
  EXPECT_EQ(propfind("alice", app.password), 207);

  EXPECT_EQ(Do("user-revoke", "name=alice"), "All devices of alice signed out");
  EXPECT_EQ(propfind("alice", app.password), 401);
  EXPECT_EQ(ts_.st().CountAppPasswords("alice").value(), 0);

  writeFile(ts_.fs().Real("alice", "keep.txt"), "mine");
  EXPECT_EQ(Do("user-delete", "name=alice&confirm=1"),
            "User alice deleted; their files were left on the disk untouched");
  EXPECT_EQ(propfind("alice", "new-alice-pass"), 401);
  // The files stay and the folder is offered for adoption.
  EXPECT_EQ(server::testing::ReadFile(ts_.fs().Real("alice", "keep.txt")), "mine");
  // The argument lists the names that are taken. With alice deleted, her folder no longer belongs
  // to an account and is reported.
  EXPECT_EQ(console_->UnclaimedFolders({"root"}), std::vector<std::string>{"alice"});
  Reply page = Page();
  EXPECT_TRUE(has(page.body, "<tr class=\"unclaimed\" data-name=\"alice\">")) << page.body;
  // Adopting it starts a scan of the files found there.
  EXPECT_EQ(Do("user-add", "name=alice&password=again-alice"),
            "User alice created; indexing the existing files...");
  // The scan runs on a thread of its own, so the index may be read only once it has ended.
  console_->jobs().Join();
  auto row = ts_.st().NodeByPath("alice", "keep.txt");
  // Two layers: the outer value says that the query worked, the inner one that a row was found.
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->has_value());
  // Adopting scans the whole account, which is what records a scan time.
  EXPECT_NE(ts_.st().GetMeta("lastscan:alice"), "");
  EXPECT_FALSE(has(Page().body, "data-name=\"alice\""));
}

TEST_F(AdminTest, UnclaimedFoldersAreUserNamedFoldersHoldingFiles) {
  const std::string data = ts_.fs().DataDir();
  // Of these, adam and zed qualify. no-files has no files folder, bad name holds a blank and so is
  // no valid user name, and root is among the names passed in as taken.
  for (const char* d :
       {"zed/files", "adam/files", "no-files/other", "bad name/files", "root/files"}) {
    std::filesystem::create_directories(data + "/" + d);
  }
  writeFile(data + "/plain/files", "a file, not a folder");
  // The link leads to a folder that would qualify, yet link is missing from the result: symbolic
  // links are not followed here.
  std::filesystem::create_directory_symlink(data + "/zed", data + "/link");
  // The result is sorted by name: adam comes first although zed was created before it.
  EXPECT_EQ(console_->UnclaimedFolders({"root", "alice"}),
            (std::vector<std::string>{"adam", "zed"}));
}

// ---- jobs ----

TEST_F(AdminTest, ScanCountsTheTreeAndRecordsOnlyAWholeScan) {
  SignIn();
  for (int i = 0; i < 3; ++i) {
    writeFile(ts_.fs().Real("alice", "Photos/2024/p" + std::to_string(i) + ".jpg"), "123");
  }
  writeFile(ts_.fs().Real("alice", "top.txt"), "4567");
  EXPECT_EQ(Do("job-scan", "user=alice&path=photos%2F2024"), "Job started");
  // Starting a job returns while its thread is still at work. Its counters and its state are final
  // only after Join.
  console_->jobs().Join();
  {
    JobView v = console_->jobs().Current()->view(clock_.Now());
    // A disk that keeps letter case has no such folder.
    EXPECT_EQ(v.State, "failed");
    EXPECT_TRUE(v.Err.starts_with("alice: ")) << v.Err;
    EXPECT_EQ(v.Title, "Index scan: alice/photos/2024");
    // A failed scan leaves no time behind, so the account still counts as not scanned.
    EXPECT_EQ(ts_.st().GetMeta("lastscan:alice"), "");
  }
  EXPECT_EQ(Do("job-scan", "user=alice&path=Photos%2F2024"), "Job started");
  console_->jobs().Join();
  {
    JobView v = console_->jobs().Current()->view(clock_.Now());
    EXPECT_EQ(v.State, "done");
    EXPECT_EQ(v.Files, 3);
    // The folder a scan starts from is counted too, so one folder without subfolders gives 1.
    EXPECT_EQ(v.Dirs, 1);
    // This scan succeeded but covered a part of the account, so it is not recorded either.
    EXPECT_EQ(ts_.st().GetMeta("lastscan:alice"), "");
  }
  EXPECT_EQ(Do("job-scan", "user=*&path="), "Job started");
  console_->jobs().Join();
  JobView v = console_->jobs().Current()->view(clock_.Now());
  EXPECT_EQ(v.State, "done");
  EXPECT_EQ(v.Title, "Index scan: all users");
  EXPECT_EQ(v.Files, 4);
  EXPECT_EQ(v.Dirs, 4);  // two roots, Photos, Photos/2024
  // Three files of 3 bytes and one of 4.
  EXPECT_EQ(v.Bytes, "13 B");
  EXPECT_EQ(v.Current, "");
  EXPECT_EQ(v.Phase, "");
  // A scan of all users records the time for each of them, root included, although root has no
  // files here.
  EXPECT_EQ(ts_.st().GetMeta("lastscan:alice"), std::to_string(clock_.UnixNow()));
  EXPECT_EQ(ts_.st().GetMeta("lastscan:root"), std::to_string(clock_.UnixNow()));
  // The finished job stays on the page.
  Reply page = Page();
  EXPECT_TRUE(
      has(page.body, "<section class=\"job done\" id=\"job\"><h2>Index scan: all users</h2>"));
  EXPECT_TRUE(has(page.body, "4 folders · 4 files · 13 B"));
  EXPECT_FALSE(has(page.body, "http-equiv=\"refresh\""));
}

TEST_F(AdminTest, OneJobAtATimeAndCancelStopsItAtTheNextFolder) {
  SignIn();
  for (const char* d : {"a", "b", "c"}) {
    std::filesystem::create_directories(ts_.fs().Real("alice", d));
  }
  Gate gate;
  // The hook runs on the job's thread and refers to gate, so the job must have ended before gate
  // goes out of scope.
  console_->jobs().EachFolderForTest().Set([&] { gate.Enter(); });
  EXPECT_EQ(Do("job-scan", "user=alice&path="), "Job started");
  gate.WaitEntered();
  // There is one slot for all jobs: a scan of another user and a job of the other kind are both
  // refused.
  EXPECT_EQ(Do("job-scan", "user=root&path="), "another job is still running");
  EXPECT_EQ(Do("job-previews", "user=alice&path=&sizes=512"), "another job is still running");
  Reply page = Page();
  // The refresh drops the flash of the start.
  EXPECT_TRUE(has(page.body, "<meta http-equiv=\"refresh\" content=\"3; url=/admin\">"));
  EXPECT_TRUE(has(page.body, "<section class=\"job running\""));
  EXPECT_TRUE(has(page.body, "indexing alice"));
  EXPECT_TRUE(has(page.body, "/admin/job-cancel"));
  // This only leaves the request, as the job is still held at the gate. It is acted on once the
  // gate opens and the job goes on.
  EXPECT_EQ(Do("job-cancel", ""), "Cancelling after the current file...");
  gate.Open();
  console_->jobs().Join();
  JobView v = console_->jobs().Current()->view(clock_.Now());
  EXPECT_EQ(v.State, "cancelled");
  // A whole scan would count 4, the root and a, b and c. Fewer shows that the job broke off on its
  // way.
  EXPECT_LT(v.Dirs, 4);
  EXPECT_EQ(ts_.st().GetMeta("lastscan:alice"), "");
  EXPECT_EQ(Do("job-cancel", ""), "Nothing is running");
  // Removed before the next job, which then runs without the gate and shows that a cancelled job
  // frees the slot.
  console_->jobs().EachFolderForTest().Set(nullptr);
  EXPECT_EQ(Do("job-scan", "user=root&path="), "Job started");
  console_->jobs().Join();
  EXPECT_EQ(console_->jobs().Current()->view(clock_.Now()).State, "done");
}

TEST_F(AdminTest, PreviewsJobRendersThenFindsEverythingCached) {
  SignIn();
  for (const char* f : {"a.jpg", "Sub/b.png", "Sub/c.jpg"}) {
    writeFile(ts_.fs().Real("alice", f), "image");
  }
  writeFile(ts_.fs().Real("alice", "notes.txt"), "no preview");
  EXPECT_EQ(Do("job-previews", "user=alice&path=&sizes=256+1024"), "Job started");
  console_->jobs().Join();
  JobView v = console_->jobs().Current()->view(clock_.Now());
  EXPECT_EQ(v.State, "done") << v.Err;
  // The title lists the larger size first, whatever the order they were typed in.
  EXPECT_EQ(v.Title, "Previews (1024x1024, 256x256): alice");
  // Files counts everything seen while walking, notes.txt included; Total counts the three files
  // that can have a preview.
  EXPECT_EQ(v.Files, 4);
  EXPECT_EQ(v.Total, 3);
  EXPECT_EQ(v.Done, 3);
  // Counted by file and not by size: 3 files in 2 sizes are 6 previews but 3 rendered files.
  EXPECT_EQ(v.Rendered, 3);
  EXPECT_EQ(v.Cached, 0);
  EXPECT_EQ(v.Failed, 0);
  for (const char* f : {"a.jpg", "Sub/b.png", "Sub/c.jpg"}) {
    store::Node n = ts_.st().NodeByPath("alice", f).value().value();
    // Previews are looked up by the node's id and ETag, so both come from the index that the job
    // has just brought up to date.
    EXPECT_TRUE(ts_.pv().Has(n.ID, n.ETag, 1024, 1024, false)) << f;
    EXPECT_TRUE(ts_.pv().Has(n.ID, n.ETag, 256, 256, false)) << f;
  }
  Reply page = Page();
  EXPECT_TRUE(has(page.body, "3 of 3 files · 3 rendered · 0 already cached · 0 failed"))
      << page.body;

  EXPECT_EQ(Do("job-previews", "user=alice&path=Sub&sizes=256"), "Job started");
  console_->jobs().Join();
  v = console_->jobs().Current()->view(clock_.Now());
  EXPECT_EQ(v.State, "done");
  EXPECT_EQ(v.Total, 2);
  EXPECT_EQ(v.Cached, 2);
  // Both files in Sub got their 256 preview from the first job, so nothing is left to render.
  EXPECT_EQ(v.Rendered, 0);
}

TEST_F(AdminTest, PreviewFailuresAreCountedAndTheJobGoesOn) {
  SignIn();
  writeFile(ts_.fs().Real("alice", "good.jpg"), "image");
  writeFile(ts_.fs().Real("alice", "bad.jpg"), "image");
  // Every rendering now fails, so a job that gave up at the first failure would end with Done at
  // 1.
  render_->FailWith("cannot decode");
  EXPECT_EQ(Do("job-previews", "user=alice&path=&sizes=512+256"), "Job started");
  console_->jobs().Join();
  JobView v = console_->jobs().Current()->view(clock_.Now());
  EXPECT_EQ(v.State, "done");
  // Failures of single files show up in the Failed count and leave both the state and the error of
  // the job untouched.
  EXPECT_EQ(v.Err, "");
  EXPECT_EQ(v.Done, 2);  // the first failure did not stop it
  // Again by file: two files in two sizes still make 2, not 4.
  EXPECT_EQ(v.Failed, 2);
  EXPECT_EQ(v.Rendered, 0);
  EXPECT_EQ(v.Cached, 0);
}

TEST_F(AdminTest, CancellingAPreviewsJobWhileRendering) {
  SignIn();
  for (int i = 0; i < 3; ++i) {
    writeFile(ts_.fs().Real("alice", "d" + std::to_string(i) + "/p.jpg"), "image");
  }
  Gate gate;
  int folders = 0;
  // The counting pass visits 4 folders; hold the job in the rendering pass.
  console_->jobs().EachFolderForTest().Set([&] {
    // The root and d0 to d2 make calls 1 to 4. Call 5 is the root again in the rendering pass and
    // call 6 its second folder, where the job is held. The counter is touched on the job's thread
    // alone, so it needs no lock.
    if (++folders == 6) gate.Enter();
  });
  EXPECT_EQ(Do("job-previews", "user=alice&path=&sizes=512"), "Job started");
  gate.WaitEntered();
  Reply page = Page();
  // The bar has its maximum because the counting pass is over: three files, one in each folder.
  EXPECT_TRUE(has(page.body, "<progress max=\"3\" value=\"")) << page.body;
  EXPECT_TRUE(has(page.body, "Previews (512x512): alice"));
  EXPECT_EQ(Do("job-cancel", ""), "Cancelling after the current file...");
  gate.Open();
  console_->jobs().Join();
  JobView v = console_->jobs().Current()->view(clock_.Now());
  EXPECT_EQ(v.State, "cancelled");
  EXPECT_EQ(v.Total, 3);
  // Total was settled by the counting pass, so it stays at 3 although the rendering broke off.
  EXPECT_LT(v.Done, v.Total);
}

TEST_F(AdminTest, PreviewsDisabledInTheConfig) {
  server::testing::TestServerOptions o;
  // The setting has to be in place when the server is built, so this test makes its own server
  // instead of using the one of the fixture.
  o.config = [](config::Config& c) { c.Preview.Enabled = false; };
  server::testing::TestServer ts(o);
  ts.AddUser("root", "root-pass", true);
  Console console(ts.srv());
  ts.srv().SetMainAdmin(console.Handler());
  Reply login = ts.Do("POST", "/admin/login", kForm, "user=root&password=root-pass");
  const std::string cookie =
      login.headers.Get("Set-Cookie").substr(0, login.headers.Get("Set-Cookie").find(';'));
  // The token is derived from the bare cookie value, so the name and the equals sign are cut off
  // first.
  const std::string csrf = ts.srv().signer().csrf(cookie.substr(cookie.find('=') + 1));
  Fields f = kForm;
  f.emplace_back("Cookie", cookie);
  // The sizes are checked first, then the setting.
  Reply bad = ts.Do("POST", "/admin/job-previews", f, "_csrf=" + csrf + "&user=root&sizes=x");
  EXPECT_EQ(Flash(bad), "bad size \"x\" (examples: 512, 1024x768, 256c)");
  Reply r = ts.Do("POST", "/admin/job-previews", f, "_csrf=" + csrf + "&user=root&sizes=512");
  EXPECT_EQ(Flash(r), "Previews are disabled in the config");
  // Both requests were refused before a job was made, so there is not even a finished one to show.
  EXPECT_EQ(console.jobs().Current(), nullptr);
  ts.srv().SetMainAdmin(nullptr);
}

TEST_F(AdminTest, AFaultInsideAJobFailsItAndTheServerGoesOn) {
  SignIn();
  // Thrown on the job's thread, where an uncaught exception would end the whole process. The job
  // has to catch it and turn it into its error text.
  console_->jobs().BeforeWorkForTest().Set([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(Do("job-scan", "user=alice&path="), "Job started");
  console_->jobs().Join();
  JobView v = console_->jobs().Current()->view(clock_.Now());
  EXPECT_EQ(v.State, "failed");
  EXPECT_EQ(v.Err, "internal error: boom");
  console_->jobs().BeforeWorkForTest().Set(nullptr);
  EXPECT_TRUE(has(Page().body, "<p class=\"err\">internal error: boom</p>"));
  // The failed job must have released the slot, or this start would be refused.
  EXPECT_EQ(Do("job-scan", "user=alice&path="), "Job started");
  console_->jobs().Join();
  EXPECT_EQ(console_->jobs().Current()->view(clock_.Now()).State, "done");
}

TEST_F(AdminTest, StopCancelsARunningJobWaitsForItAndRefusesTheNext) {
  SignIn();
  std::filesystem::create_directories(ts_.fs().Real("alice", "a"));
  Gate gate;
  console_->jobs().EachFolderForTest().Set([&] { gate.Enter(); });
  EXPECT_EQ(Do("job-scan", "user=alice&path="), "Job started");
  gate.WaitEntered();
  std::thread opener([&] {
    // Stop waits for the thread, which waits for this.
    gate.Open();
  });
  console_->Stop();
  opener.join();
  EXPECT_EQ(console_->jobs().Current()->view(clock_.Now()).State, "cancelled");
  // The console still answers after Stop; what it refuses is the start of a job.
  EXPECT_EQ(Do("job-scan", "user=alice&path="), "the server is stopping");
}

// ---- mends ----

TEST_F(AdminTest, AShareThatCannotBeRemovedIsReportedAsSuch) {
  SignIn();
  ts_.AddUser("bob", "bob-pass1");
  std::filesystem::create_directories(ts_.fs().Real("alice", "Shared"));
  ASSERT_EQ(Do("share-add", "owner=alice&target=bob&path=Shared"), "Shared alice/Shared with bob");
  const int64_t id = ts_.st().ListShares().value().at(0).ID;
  // The trigger makes SQLite abort the delete while reads go on working, which gives a failure in
  // exactly this step.
  store::ExecOn(ts_.st(),
                "CREATE TRIGGER keep_shares BEFORE DELETE ON shares "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(Do("share-delete", "id=" + std::to_string(id)), "Removing the share failed");
  EXPECT_EQ(ts_.st().ListShares().value().size(), 1u);
  // Store and mounts must still agree: bob keeps the folder as long as the share is there.
  EXPECT_EQ(ts_.fs().Mounts("bob")->size(), 1u);
}

TEST_F(AdminTest, DevicesThatCannotBeSignedOutAreReportedAsSuch) {
  SignIn();
  auto app = server::newAppPassword();
  ASSERT_TRUE(ts_.st().AddAppPassword("alice", app.hash, "phone").has_value());
  // The trigger fires for each row to be deleted, so it takes the device added above; without a
  // row the delete would succeed.
  store::ExecOn(ts_.st(),
                "CREATE TRIGGER keep_devices BEFORE DELETE ON app_passwords "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(Do("user-revoke", "name=alice"), "Signing out the devices of alice failed");
}

// The index rows of an owner, by path, with their ids.
std::map<std::string, int64_t> rowsOf(store::Store& st, std::string_view owner) {
  // Ids are kept beside the paths, so a row that was deleted and inserted again shows up as a
  // change even if its path is the same.
  std::map<std::string, int64_t> out;
  auto c = st.Acquire();
  EXPECT_TRUE(c.has_value());
  // EXPECT only records the failure, and ASSERT cannot be used in a function that returns a value,
  // so the function leaves by itself before touching an empty result.
  if (!c) return out;
  auto q = (*c)->Query("SELECT path, id FROM nodes WHERE owner=?", owner);
  EXPECT_TRUE(q.has_value());
  if (!q) return out;
  while (q->Step().value_or(false)) out[q->Text(0)] = q->Int(1);
  return out;
}

TEST_F(AdminTest, AScanOfAnUnmountedAccountFailsAndChangesNothing) {
  SignIn();
  for (const char* f : {"A/1.txt", "A/B/2.txt", "C/3.txt"})
    writeFile(ts_.fs().Real("alice", f), "x");
  ASSERT_TRUE(ts_.fs().Walk(CancelToken(), "alice", "", nullptr).has_value());
  const auto before = rowsOf(ts_.st(), "alice");
  // Three files, the folders A, A/B and C, and the root of the account.
  ASSERT_EQ(before.size(), 7u);
  const std::string home = ts_.fs().DataDir() + "/alice";
  struct Case {
    const char* name;
    bool atStart;  // gone before the job starts, else after its first folder
    const char* path;
  };
  for (const Case& c : {Case{"gone before", true, ""}, Case{"gone before, a folder", true, "A"},
                        Case{"gone during", false, ""}}) {
    int seen = 0;
    // Renaming the account's folder away makes it vanish as it would with an unmounted disk.
    // Scanning on would see an empty account and drop its index rows.
    if (c.atStart) {
      std::filesystem::rename(home, home + ".away");
    } else {
      console_->jobs().EachFolderForTest().Set([&] {
        // Pulls the folder away on the job's thread after the scan has begun, so the check at the
        // start has already passed and the loss must be noticed later.
        if (++seen == 1) std::filesystem::rename(home, home + ".away");
      });
    }
    EXPECT_EQ(Do("job-scan", std::string("user=alice&path=") + c.path), "Job started") << c.name;
    console_->jobs().Join();
    // The hook refers to seen, which ends with this round, and would otherwise also run in the
    // next job.
    console_->jobs().EachFolderForTest().Set(nullptr);
    JobView v = console_->jobs().Current()->view(clock_.Now());
    EXPECT_EQ(v.State, "failed") << c.name;
    // The text is the same when a subfolder was asked for: a missing disk is told apart from a
    // missing folder.
    EXPECT_EQ(v.Err, "alice: storage unavailable: the data disk looks unmounted") << c.name;
    EXPECT_EQ(rowsOf(ts_.st(), "alice"), before) << c.name;
    EXPECT_EQ(ts_.st().GetMeta("lastscan:alice"), "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(home)) << c.name;  // nothing made in its place
    // Puts the files back for the next round, which compares with the same rows.
    std::filesystem::rename(home + ".away", home);
  }
  // The previews job stops the same way in its counting pass.
  std::filesystem::rename(home, home + ".away");
  EXPECT_EQ(Do("job-previews", "user=alice&path=&sizes=512"), "Job started");
  console_->jobs().Join();
  JobView v = console_->jobs().Current()->view(clock_.Now());
  EXPECT_EQ(v.State, "failed");
  EXPECT_EQ(v.Err, "alice: storage unavailable: the data disk looks unmounted");
  EXPECT_EQ(rowsOf(ts_.st(), "alice"), before);
}

}  // namespace
}  // namespace fh::admin
