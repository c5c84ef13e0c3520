/*
 * Drives the app sign-in flow through real requests to a test server and then looks inside that
 * server. A start request yields a poll token and a login link; the link is opened and posted to
 * as a browser would, and the poll token then collects an app password. The helpers start, poll
 * and login make these three steps, and most tests chain them in that order, since a poll before a
 * successful login finds the flow pending. Besides the answers, tests check the flow store's
 * indexes byPoll, byLogin and byAge, which must agree, and the stored app passwords. Tests about
 * age and capacity move a FakeClock by hand and fill the store directly with addFlows.
 */
#include "server/loginflow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/testing.h"
#include "store/db.h"
#include "util/clock.h"

namespace fh::server {
namespace {

using namespace std::chrono_literals;
using testing::BasicAuth;
using testing::Fields;
using testing::FilesURL;
using testing::Reply;
using testing::TestServer;
using testing::TestServerOptions;

constexpr std::string_view kBase = "http://127.0.0.1";  // the test client's Host
constexpr std::string_view kForm = "application/x-www-form-urlencoded";
// One text serves a link that is unknown, past its lifetime or already collected; the tests below
// expect it in each of these cases.
constexpr std::string_view kExpiredText = "This login link has expired. Start again from the app.";

// Keeps a pointer to the caller's clock, so the clock must outlive the server. Tests declare the
// FakeClock before the TestServer, which makes it the later of the two to be destroyed.
TestServerOptions withClock(const Clock& clock) {
  TestServerOptions o;
  o.clock = &clock;
  return o;
}

// What one start request handed out. The two tokens are separate secrets: `token` collects the
// result, while the one at the end of `login` opens the form.
struct Started {
  std::string token;     // poll token
  std::string endpoint;  // poll endpoint as handed out
  std::string login;     // the login link as handed out
  std::string path;      // the login link's path on this server
};

// Starts a flow and splits its JSON answer. `fields` are the request headers, and a User-Agent
// among them becomes the name and label of the client. An unusable answer is recorded as a failure
// and gives an empty Started, so the caller goes on with empty strings.
Started start(TestServer& ts, const Fields& fields = {}) {
  Reply r = ts.Do("POST", "/index.php/login/v2", fields);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // With exceptions turned off, a body that is not JSON comes back as a discarded value, which the
  // next check turns into a test failure that shows the body.
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.contains("poll") || !j.contains("login")) {
    ADD_FAILURE() << "start document: " << r.body;
    return {};
  }
  Started s{j["poll"].value("token", ""), j["poll"].value("endpoint", ""),
            j["login"].get<std::string>(), ""};
  if (s.login.starts_with(kBase)) s.path = s.login.substr(kBase.size());
  return s;
}

// Sends the token in a form body. It is not percent-encoded, which hex tokens do not need.
Reply poll(TestServer& ts, std::string_view token) {
  return ts.Do("POST", "/index.php/login/v2/poll", {{"Content-Type", std::string(kForm)}},
               "token=" + std::string(token));
}

// Submits the form as a browser would. User and password go into the body unencoded, so callers
// must keep to characters that have no meaning in a form body, such as letters and hyphens.
// `extra` is taken by value because the content type is appended to it.
Reply login(TestServer& ts, std::string_view path, std::string_view user, std::string_view password,
            Fields extra = {}) {
  extra.emplace_back("Content-Type", std::string(kForm));
  return ts.Do("POST", path, extra,
               "user=" + std::string(user) + "&password=" + std::string(password));
}

// Every page of the flow: HTML, never stored, never framed, styled inline
// only, posting only to this origin.
void expectPageHeaders(const Reply& r) {
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
  const std::string csp = r.headers.Get("Content-Security-Policy");
  // The policy is searched part by part, so the order of its directives and further ones beside
  // them do not matter.
  for (const char* part : {"default-src 'none'", "style-src 'unsafe-inline'", "form-action 'self'",
                           "frame-ancestors 'none'"}) {
    EXPECT_NE(csp.find(part), std::string::npos) << part << " in " << csp;
  }
  EXPECT_TRUE(r.body.starts_with("<!doctype html>")) << r.body;
}

// The form tag is matched whole, without an action attribute: a browser then posts to the address
// the page was loaded from, which is the login link itself. All four fragments must be present, so
// an error page with only some of them does not count.
bool hasForm(const Reply& r) {
  return r.body.find("<form method=\"post\">") != std::string::npos &&
         r.body.find("name=\"user\"") != std::string::npos &&
         r.body.find("name=\"password\"") != std::string::npos &&
         r.body.find(">Log in and grant access</button>") != std::string::npos;
}

// The text is inserted as it stands, so pass it the way the page shows it, already escaped if it
// has special characters.
std::string errLine(std::string_view text) {
  return "<p class=\"err\">" + std::string(text) + "</p>";
}

// The labels of a user's app passwords, read from the database file.
std::vector<std::string> labels(TestServer& ts, std::string_view user) {
  std::vector<std::string> out;
  // Opens a connection of its own to the database file, so the result shows what was really stored
  // there. A failure to open or query is recorded and gives an empty list.
  auto conn = store::Conn::Open(ts.cfg().DBPath, nullptr);
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    return out;
  }
  auto q = (*conn)->Query("SELECT label FROM app_passwords WHERE user=? ORDER BY id", user);
  if (!q) {
    ADD_FAILURE() << q.error().message();
    return out;
  }
  while (true) {
    auto row = q->Step();
    if (!row || !*row) break;
    out.push_back(q->Text(0));
  }
  return out;
}

// Lower case digits only; an upper case token fails. 64 hex digits stand for 32 bytes.
bool isHex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(LoginFlowTest, StartAndPollArePostOnly) {
  TestServer ts;
  for (const char* target :
       {"/index.php/login/v2", "/login/v2", "/index.php/login/v2/poll", "/login/v2/poll"}) {
    Reply r = ts.Do("GET", target);
    EXPECT_EQ(r.status, 405) << target;
    EXPECT_EQ(r.body, "method not allowed\n") << target;
  }
  // The refused GETs must not have left a flow behind, or following a link would be enough to
  // create one.
  EXPECT_TRUE(ts.srv().flows().byPoll.empty());

  Started a = start(ts);
  Started b = start(ts);
  EXPECT_TRUE(isHex64(a.token)) << a.token;
  EXPECT_EQ(a.endpoint, std::string(kBase) + "/index.php/login/v2/poll");
  EXPECT_EQ(a.login.substr(0, a.login.size() - 64),
            std::string(kBase) + "/index.php/login/v2/flow/");
  const std::string login_token = a.login.substr(a.login.size() - 64);
  EXPECT_TRUE(isHex64(login_token)) << a.login;
  // If both tokens were equal, whoever holds the login link could also collect the app password.
  EXPECT_NE(login_token, a.token);
  EXPECT_NE(a.token, b.token);
  EXPECT_NE(a.login, b.login);
  // The short route starts flows as well.
  EXPECT_EQ(ts.Do("POST", "/login/v2").status, 200);
  // Two flows from start() and one from the short route make three, each entered in both indexes.
  EXPECT_EQ(ts.srv().flows().byPoll.size(), 3u);
  EXPECT_EQ(ts.srv().flows().byLogin.size(), 3u);
}

// Walks the whole flow once: pending poll, form, two refused logins, the accepted one, the poll
// that collects, and then the proof that flow and link are gone.
TEST(LoginFlowTest, LoginThenPollHandsOutTheAppPasswordOnce) {
  TestServer ts;
  ts.AddUser("alice", "alice-password");
  Started f = start(ts);

  Reply early = poll(ts, f.token);
  // Pending: an empty 404, which the apps take for "not yet" and poll again;
  // any body would go to their JSON reader and end the polling.
  EXPECT_EQ(early.status, 404);
  EXPECT_EQ(early.body, "");
  EXPECT_EQ(early.headers.Get("Content-Length"), "0");

  Reply form = ts.Do("GET", f.path);
  EXPECT_EQ(form.status, 200);
  expectPageHeaders(form);
  EXPECT_TRUE(hasForm(form)) << form.body;
  // The first view of the form must not carry an error line; it appears only after a refused
  // submission.
  EXPECT_EQ(form.body.find("class=\"err\""), std::string::npos);

  Reply wrong = login(ts, f.path, "alice", "nope");
  EXPECT_EQ(wrong.status, 401);
  expectPageHeaders(wrong);
  EXPECT_TRUE(hasForm(wrong)) << wrong.body;
  EXPECT_NE(wrong.body.find(errLine("Wrong username or password.")), std::string::npos)
      << wrong.body;
  EXPECT_EQ(poll(ts, f.token).status, 404);  // still pending
  // An app password is not an account password.
  AppPassword other = newAppPassword();
  // Stored as a real app password of alice, so the 401 that follows comes from the kind of the
  // password and not from its being unknown. Otherwise one app password could be used to obtain
  // another.
  ASSERT_TRUE(ts.st().AddAppPassword("alice", other.hash, "other").has_value());
  EXPECT_EQ(login(ts, f.path, "alice", other.password).status, 401);

  Reply ok = login(ts, f.path, "alice", "alice-password");
  EXPECT_EQ(ok.status, 200);
  expectPageHeaders(ok);
  EXPECT_NE(ok.body.find("<div class=\"box\"><h3>Account connected</h3>"
                         "<p>You can close this window and return to the app.</p></div>"),
            std::string::npos)
      << ok.body;
  EXPECT_FALSE(hasForm(ok));

  Reply got = poll(ts, f.token);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json; charset=utf-8");
  nlohmann::json j = nlohmann::json::parse(got.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << got.body;
  // Exactly the three members checked below, so nothing else about the account or the flow leaks
  // into the answer.
  EXPECT_EQ(j.size(), 3u) << got.body;
  EXPECT_EQ(j.value("server", ""), kBase);
  EXPECT_EQ(j.value("loginName", ""), "alice");
  const std::string app = j.value("appPassword", "");
  EXPECT_EQ(app.size(), 43u) << app;

  EXPECT_EQ(poll(ts, f.token).status, 404);  // exactly once
  // Collecting the password must clear the flow from all three indexes; an entry left in one of
  // them would keep the flow alive or upset the count of pending ones.
  EXPECT_TRUE(ts.srv().flows().byPoll.empty());
  EXPECT_TRUE(ts.srv().flows().byLogin.empty());
  EXPECT_TRUE(ts.srv().flows().byAge.empty());

  // The password handed out has to work as a credential, so it is used for a WebDAV request, where
  // 207 is the multistatus success answer.
  Reply dav = ts.Do("PROPFIND", FilesURL("alice", ""), {BasicAuth("alice", app), {"Depth", "0"}});
  EXPECT_EQ(dav.status, 207) << dav.body;
  // The link is gone with the flow.
  Reply after = ts.Do("GET", f.path);
  EXPECT_EQ(after.status, 404);
  EXPECT_NE(after.body.find(kExpiredText), std::string::npos);
}

TEST(LoginFlowTest, PollTokenFromQueryAndShortRoute) {
  TestServer ts;
  ts.AddUser("alice", "alice-password");
  Started f = start(ts);
  ASSERT_EQ(login(ts, f.path, "alice", "alice-password").status, 200);
  // No body is sent here: the poll token may come from the query, unlike user and password, which
  // CredentialsInTheAddressAreNotRead covers.
  Reply got = ts.Do("POST", "/login/v2/poll?token=" + f.token);
  EXPECT_EQ(got.status, 200) << got.body;
}

// Between login and poll the flow belongs to the first user who signed in. A later submission must
// neither replace that user nor create a second app password.
TEST(LoginFlowTest, CompletedFlowTakesNoMoreSubmissions) {
  TestServer ts;
  ts.AddUser("alice", "alice-password");
  ts.AddUser("bob", "bob-password");
  Started f = start(ts);
  ASSERT_EQ(login(ts, f.path, "alice", "alice-password").status, 200);
  const std::string taken =
      "<div class=\"box\"><h3>Already connected</h3><p>This login link has been used.";
  // Not polled yet: the page says so instead of showing the form again.
  Reply again = ts.Do("GET", f.path);
  EXPECT_EQ(again.status, 200);
  expectPageHeaders(again);
  EXPECT_FALSE(hasForm(again));
  EXPECT_NE(again.body.find(taken), std::string::npos) << again.body;
  // Submissions are refused before the password is looked at.
  const uint64_t derivations = ts.srv().au().Derivations();
  struct Case {
    const char* user;
    const char* password;
  } cases[] = {{"alice", "alice-password"}, {"bob", "bob-password"}, {"alice", "wrong"}};
  for (const Case& c : cases) {
    Reply r = login(ts, f.path, c.user, c.password);
    EXPECT_EQ(r.status, 409) << c.user << " " << c.password;
    EXPECT_NE(r.body.find(taken), std::string::npos) << r.body;
  }
  EXPECT_EQ(ts.srv().au().Derivations(), derivations);
  // The wrong password among the cases is not counted as a failed attempt either, since it was not
  // checked.
  EXPECT_EQ(ts.srv().au().FailureKeys(), 0u);
  EXPECT_EQ(ts.st().CountAppPasswords("alice"), 1);
  EXPECT_EQ(ts.st().CountAppPasswords("bob"), 0);

  // The refused submissions must leave the result intact: the poll still delivers alice's
  // password, and it works.
  Reply got = poll(ts, f.token);
  ASSERT_EQ(got.status, 200);
  nlohmann::json j = nlohmann::json::parse(got.body);
  EXPECT_EQ(j.value("loginName", ""), "alice");
  EXPECT_EQ(ts.Do("PROPFIND", FilesURL("alice", ""),
                  {BasicAuth("alice", j.value("appPassword", "")), {"Depth", "0"}})
                .status,
            207);
}

// A failed store of the app password gives the flow back: the next
// submission may take it.
TEST(LoginFlowTest, FailedStoreLeavesTheFlowOpen) {
  TestServer ts;
  ts.AddUser("alice", "alice-password");
  Started f = start(ts);
  // Renaming the table makes storing the app password fail while the accounts stay readable, so
  // the password check passes and the failure comes after it. Renaming it back lets the same flow
  // be completed.
  store::ExecOn(ts.st(), "ALTER TABLE app_passwords RENAME TO gone");
  EXPECT_EQ(login(ts, f.path, "alice", "alice-password").status, 500);
  store::ExecOn(ts.st(), "ALTER TABLE gone RENAME TO app_passwords");
  EXPECT_TRUE(hasForm(ts.Do("GET", f.path)));
  EXPECT_EQ(login(ts, f.path, "alice", "alice-password").status, 200);
  EXPECT_EQ(poll(ts, f.token).status, 200);
}

// User name and password are read from the form body only; in the address
// they would be kept in histories and logs.
TEST(LoginFlowTest, CredentialsInTheAddressAreNotRead) {
  TestServer ts;
  ts.AddUser("alice", "alice-password");
  Started f = start(ts);
  const std::string query = "?user=alice&password=alice-password";
  Reply shown = ts.Do("GET", f.path + query);
  EXPECT_EQ(shown.status, 200);
  EXPECT_TRUE(hasForm(shown));
  // The right credentials stand in the query and the body is empty. A server that read the query
  // would answer 200 here.
  Reply posted = ts.Do("POST", f.path + query, {{"Content-Type", std::string(kForm)}}, "");
  EXPECT_EQ(posted.status, 401);
  // Body fields with the query beside them: the body counts.
  Reply mixed = ts.Do("POST", f.path + query, {{"Content-Type", std::string(kForm)}},
                      "user=alice&password=wrong");
  EXPECT_EQ(mixed.status, 401);
  EXPECT_EQ(ts.st().CountAppPasswords("alice"), 0);
  EXPECT_EQ(poll(ts, f.token).status, 404);
  // The reverse case: a wrong password in the query does not spoil the right one in the body.
  EXPECT_EQ(login(ts, f.path + "?password=wrong", "alice", "alice-password").status, 200);
}

// The form says what signing in does: it connects the client that started
// the flow, by the name it gave, and grants it access.
TEST(LoginFlowTest, FormNamesTheDeviceThatGetsAccess) {
  TestServer ts;
  struct Case {
    Fields fields;
    std::string want;
  } cases[] = {
      {{{"User-Agent", "Mozilla/5.0 (Linux) mirall/3.9.0"}},
       "Signing in connects <strong>Mozilla/5.0 (Linux) mirall/3.9.0</strong> to your account "
       "and grants it access to your files."},
      {{{"User-Agent", "<b>\"Phone\"</b> & co"}},
       "Signing in connects <strong>&lt;b&gt;&quot;Phone&quot;&lt;/b&gt; &amp; co</strong> to "
       "your account"},
      {{}, "Signing in connects a device that gave no name to your account"},
  };
  for (const Case& c : cases) {
    Started f = start(ts, c.fields);
    // What the browser sends does not matter: the page names the client.
    Reply page = ts.Do("GET", f.path, {{"User-Agent", "Browser/1.0"}});
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(hasForm(page));
    EXPECT_NE(page.body.find(c.want), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("Browser/1.0"), std::string::npos);
    // The second case sends "<b>" in its name; finding it raw would mean the client can put markup
    // into the page.
    EXPECT_EQ(page.body.find("<b>"), std::string::npos);
    // And so does the form shown again after a wrong password.
    Reply wrong = login(ts, f.path, "alice", "wrong");
    EXPECT_NE(wrong.body.find(c.want), std::string::npos) << wrong.body;
  }
}

TEST(LoginFlowTest, LinkWithAndWithoutIndexPhpAndTrailingSlash) {
  TestServer ts;
  Started f = start(ts);
  // The login token is the last 64 characters of the link, taken out to build the other spellings
  // of the path.
  const std::string token = f.login.substr(f.login.size() - 64);
  for (const std::string& path :
       {"/index.php/login/v2/flow/" + token, "/index.php/login/v2/flow/" + token + "/",
        "/login/v2/flow/" + token, "/login/v2/flow/" + token + "/"}) {
    Reply r = ts.Do("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(hasForm(r)) << path;
  }
  // Any other method than POST shows the form as well.
  EXPECT_EQ(ts.Do("PUT", f.path).status, 200);
  // No token at all, a valid token with one character too many, and a token of the wrong kind get
  // the same 404 page, so the answer does not tell which it was.
  for (const std::string& path :
       {std::string("/login/v2/flow/"), "/index.php/login/v2/flow/" + token + "x",
        "/login/v2/flow/" + f.token /* the poll token opens nothing */}) {
    Reply r = ts.Do("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    expectPageHeaders(r);
    EXPECT_NE(r.body.find("<div class=\"box\"><p>" + std::string(kExpiredText) + "</p></div>"),
              std::string::npos)
        << path << r.body;
    EXPECT_FALSE(hasForm(r)) << path;
  }
}

// Uses two flows, one completed and one still pending, since both must end with their lifetime.
// The limit is inclusive: at exactly kLifetime the link works, one nanosecond later it does not.
TEST(LoginFlowTest, FlowsExpireAfterTwentyMinutes) {
  FakeClock clock;
  TestServer ts(withClock(clock));
  ts.AddUser("alice", "alice-password");
  Started done = start(ts);
  ASSERT_EQ(login(ts, done.path, "alice", "alice-password").status, 200);
  Started later = start(ts);

  clock.Advance(flowStore::kLifetime);  // exactly 20 minutes: still usable
  EXPECT_EQ(ts.Do("GET", later.path).status, 200);
  clock.Advance(1ns);
  Reply page = ts.Do("GET", later.path);
  EXPECT_EQ(page.status, 404);
  expectPageHeaders(page);
  EXPECT_NE(page.body.find(kExpiredText), std::string::npos) << page.body;
  // Logging in on an expired link changes nothing.
  EXPECT_EQ(login(ts, later.path, "alice", "alice-password").status, 404);
  // The one password is from the first flow; the login on the expired link added none.
  EXPECT_EQ(ts.st().CountAppPasswords("alice"), 1);

  // The nanosecond already spent is taken off, so the total since the start is 20 + 1 minutes
  // exactly.
  clock.Advance(1min - 1ns);                    // 21 minutes after the start
  EXPECT_EQ(poll(ts, done.token).status, 404);  // completed, but too late
  Reply gone = ts.Do("GET", done.path);
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find(kExpiredText), std::string::npos);
  // The expired poll removed its flow; the other one waits for the sweep.
  EXPECT_EQ(ts.srv().flows().byPoll.count(done.token), 0u);
  EXPECT_EQ(ts.srv().flows().byPoll.count(later.token), 1u);
  // Called directly, because a start request sweeps only above 200 pending flows and one is left
  // here.
  ts.srv().flows().gc(clock.Now());
  EXPECT_TRUE(ts.srv().flows().byPoll.empty());
  EXPECT_TRUE(ts.srv().flows().byLogin.empty());
  EXPECT_TRUE(ts.srv().flows().byAge.empty());
}

// Puts `n` flows straight into the store, created now.
void addFlows(flowStore& fs, const Clock& clock, int n, std::string_view tag) {
  // The caller of add holds the store's mutex, so it is taken once for the whole batch.
  std::lock_guard lock(fs.mu);
  for (int i = 0; i < n; ++i) {
    auto f = std::make_shared<flow>();
    f->pollToken = std::string(tag) + "-poll-" + std::to_string(i);
    f->loginToken = std::string(tag) + "-login-" + std::to_string(i);
    // Set before add, so that the flow is already dated when it enters byAge, whose front is taken
    // to be the oldest.
    f->created = clock.Now();
    fs.add(f);
  }
}

TEST(LoginFlowTest, StartSweepsExpiredFlowsOnlyAboveTwoHundred) {
  FakeClock clock;
  TestServer ts(withClock(clock));
  flowStore& fs = ts.srv().flows();

  // 200 pending, 100 of them expired: no sweep yet.
  addFlows(fs, clock, 100, "old");
  clock.Advance(21min);
  addFlows(fs, clock, 100, "fresh");
  start(ts);
  // The store held 200 before the request, which is not above the threshold, so the 100 expired
  // flows stay: 200 + 1 = 201.
  EXPECT_EQ(fs.byPoll.size(), 201u);

  // 201 pending: the next start sweeps the expired ones first; the fresh ones
  // stay and the new flow is added.
  Started s = start(ts);
  // 201 pending - 100 expired + 1 new = 102, the same in each index.
  EXPECT_EQ(fs.byPoll.size(), 102u);
  EXPECT_EQ(fs.byLogin.size(), 102u);
  EXPECT_EQ(fs.byAge.size(), 102u);
  EXPECT_EQ(fs.byPoll.count("old-poll-0"), 0u);
  EXPECT_EQ(fs.byLogin.count("old-login-99"), 0u);
  EXPECT_EQ(fs.byPoll.count("fresh-poll-0"), 1u);
  EXPECT_EQ(fs.byPoll.count(s.token), 1u);
  EXPECT_EQ(ts.Do("GET", s.path).status, 200);
}

// Two ways to make room at the cap: with nothing expired the oldest flow is dropped, and with
// expired flows the sweep alone suffices.
TEST(LoginFlowTest, AtMostTenThousandPendingFlowsTheOldestGoesFirst) {
  FakeClock clock;
  TestServer ts(withClock(clock));
  flowStore& fs = ts.srv().flows();
  addFlows(fs, clock, 1, "first");
  clock.Advance(1s);
  // One "first" flow and kMaxPending - 1 others fill the store exactly to the cap. The second
  // between them makes "first" the single oldest.
  addFlows(fs, clock, flowStore::kMaxPending - 1, "rest");

  Started s = start(ts);
  EXPECT_EQ(fs.byPoll.size(), flowStore::kMaxPending);
  EXPECT_EQ(fs.byLogin.size(), flowStore::kMaxPending);
  EXPECT_EQ(fs.byAge.size(), flowStore::kMaxPending);
  EXPECT_EQ(fs.byPoll.count("first-poll-0"), 0u);
  EXPECT_EQ(fs.byLogin.count("first-login-0"), 0u);
  EXPECT_EQ(fs.byPoll.count("rest-poll-0"), 1u);
  EXPECT_EQ(fs.byPoll.count(s.token), 1u);
  EXPECT_EQ(ts.Do("GET", s.path).status, 200);

  // At the cap the sweep still runs first: expired flows make the room, and
  // no live flow is dropped.
  clock.Advance(flowStore::kLifetime);  // "rest" and the new flow are exactly 20 minutes old
  {
    std::lock_guard lock(fs.mu);
    auto it = fs.byAge.begin();
    // Moving the two front entries back keeps byAge in order of age, as they are the oldest
    // already. The others stay at exactly kLifetime and so are not expired.
    for (int i = 0; i < 2; ++i, ++it) (*it)->created -= 1s;  // the two oldest are past it
  }
  Started t = start(ts);
  // kMaxPending - 2 swept + 1 new = kMaxPending - 1. Dropping the oldest without a sweep would
  // have left the store at kMaxPending.
  EXPECT_EQ(fs.byPoll.size(), flowStore::kMaxPending - 1);
  EXPECT_EQ(fs.byPoll.count("rest-poll-0"), 0u);
  EXPECT_EQ(fs.byPoll.count("rest-poll-1"), 0u);
  EXPECT_EQ(fs.byPoll.count("rest-poll-2"), 1u);
  EXPECT_EQ(fs.byPoll.count(s.token), 1u);
  EXPECT_EQ(fs.byPoll.count(t.token), 1u);
}

// The label is fixed when the flow starts, not when the browser signs in. A request without a
// User-Agent gives an empty label, and 300 bytes are cut to the first 120.
TEST(LoginFlowTest, LabelIsTheClientsUserAgentCutTo120Bytes) {
  TestServer ts;
  ts.AddUser("alice", "alice-password");
  const std::string longUA = std::string(300, 'u');
  struct Case {
    Fields fields;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"User-Agent", "Mozilla/5.0 (Linux) mirall/3.9.0"}}, "Mozilla/5.0 (Linux) mirall/3.9.0"},
      {{{"User-Agent", longUA}}, std::string(120, 'u')},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    Started f = start(ts, c.fields);
    // The browser's User-Agent is not the client's.
    ASSERT_EQ(login(ts, f.path, "alice", "alice-password", {{"User-Agent", "Browser/1.0"}}).status,
              200);
    want.push_back(c.want);
  }
  // The labels come back in order of id, which is the order in which the loop above completed its
  // flows.
  EXPECT_EQ(labels(ts, "alice"), want);
}

TEST(LoginFlowTest, ProductNameIsEscapedInTitleAndHeading) {
  TestServerOptions o;
  // Holds each of the characters that get escaped, and an apostrophe, which the expected text
  // leaves as it is.
  o.config = [](config::Config& c) { c.ProductName = "Tom's <\"Box\"> & Co"; };
  TestServer ts(o);
  Started f = start(ts);
  const std::string escaped = "Tom's &lt;&quot;Box&quot;&gt; &amp; Co";
  Reply form = ts.Do("GET", f.path);
  EXPECT_NE(form.body.find("<title>" + escaped + "</title>"), std::string::npos) << form.body;
  EXPECT_NE(form.body.find("<h3>" + escaped + "</h3>"), std::string::npos) << form.body;
  EXPECT_EQ(form.body.find("<\"Box"), std::string::npos);
  Reply expired = ts.Do("GET", "/login/v2/flow/unknown");
  EXPECT_NE(expired.body.find("<title>" + escaped + "</title>"), std::string::npos);
}

TEST(LoginFlowTest, ThrottledAddressGetsTooManyAttempts) {
  TestServer ts;
  ts.AddUser("alice", "alice-password");
  Started f = start(ts);
  for (int i = 0; i <= Authenticator::kMaxFailures; ++i) {  // the eighth locks
    // The loop runs kMaxFailures + 1 times and every one of these answers is still 401; the lock
    // shows on the next request.
    EXPECT_EQ(login(ts, f.path, "alice", "wrong").status, 401) << i;
  }
  // The right password is used on purpose: while the lock holds, it must be refused like any
  // other, and the flow stays pending.
  Reply locked = login(ts, f.path, "alice", "alice-password");
  EXPECT_EQ(locked.status, 429);
  expectPageHeaders(locked);
  EXPECT_TRUE(hasForm(locked));
  EXPECT_NE(locked.body.find(errLine("Too many attempts. Try again later.")), std::string::npos)
      << locked.body;
  EXPECT_EQ(poll(ts, f.token).status, 404);
  EXPECT_EQ(ts.st().CountAppPasswords("alice"), 0);
}

TEST(LoginFlowTest, FormBodiesAreLimitedTo64KiB) {
  TestServer ts;
  ts.AddUser("alice", "alice-password");
  Started f = start(ts);
  // A body of exactly `size` bytes that is a valid form.
  auto body = [](std::string_view head, size_t size) {
    std::string b(head);
    b += "&pad=";
    // Pads with 'x' up to the exact size. `size` must be larger than head and "&pad=" together, as
    // resize would otherwise cut them off.
    b.resize(size, 'x');
    return b;
  };
  const Fields form = {{"Content-Type", std::string(kForm)}};
  const size_t limit = flowStore::kMaxFormBytes;
  struct Case {
    std::string target;
    std::string body;
    int want;
  } cases[] = {
      {"/index.php/login/v2/poll", body("token=" + f.token, limit), 404},
      {"/index.php/login/v2/poll", body("token=" + f.token, limit + 1), 413},
      {f.path, body("user=alice&password=wrong", limit), 401},
      {f.path, body("user=alice&password=alice-password", limit + 1), 413},
  };
  for (const Case& c : cases) {
    Reply r = ts.Do("POST", c.target, form, c.body);
    EXPECT_EQ(r.status, c.want) << c.target << " " << c.body.size();
  }
  EXPECT_EQ(ts.st().CountAppPasswords("alice"), 0);
}

TEST(LoginFlowTest, DatabaseFailuresAreInternalErrorsAndChangeNothing) {
  TestServer ts;
  ts.AddUser("alice", "alice-password");
  ts.AddUser("bob", "bob-password");
  Started first = start(ts);
  // This login leaves alice's password in the authenticator's cache, so that after the database is
  // closed her check still passes and the failure falls on storing. Bob has not signed in, so his
  // fails earlier.
  ASSERT_EQ(login(ts, first.path, "alice", "alice-password").status, 200);  // cached now
  ASSERT_EQ(poll(ts, first.token).status, 200);

  Started f = start(ts);
  ts.st().Close();
  // A cached password passes, but the app password cannot be stored.
  Reply r = login(ts, f.path, "alice", "alice-password");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal error\n");
  // An uncached one cannot even be checked.
  EXPECT_EQ(login(ts, f.path, "bob", "bob-password").status, 500);
  // A check that could not be made is not a wrong password; counting it would lock users out
  // because of a database fault.
  EXPECT_EQ(ts.srv().au().FailureKeys(), 0u);
  EXPECT_EQ(poll(ts, f.token).status, 404);  // still pending
  // Pending flows are held in memory, so the form still works with the database closed.
  EXPECT_EQ(ts.Do("GET", f.path).status, 200);
}

}  // namespace
}  // namespace fh::server
