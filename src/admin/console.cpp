// The console's entry point, its session, the page and the landing of
// every form: the actions with their checks in order and their flashes.
#include "admin/admin.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <kainjow/mustache.hpp>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "admin/template.h"
#include "http/cookie.h"
#include "http/status.h"
#include "server/auth.h"
#include "server/text.h"
#include "util/log.h"
#include "util/strings.h"
#include "vfs/vfs.h"
#include "web/assets.h"

namespace fh::admin {

namespace {

namespace mu = kainjow::mustache;

constexpr std::string_view kCookie = "fernhold_admin";
// Serves twice in setSession, as the lifetime signed into the token and as the cookie's Max-Age:
// 12 * 60 * 60 = 43200 seconds, so browser and server give up a session together.
constexpr int kSessionSeconds = 12 * 60 * 60;
constexpr int64_t kMaxForm = 64 * 1024;
// The refusals in userAdd and user-passwd spell out the 8 in their text and have to change along
// with this.
constexpr size_t kMinPassword = 8;

// With default-src 'none' the page can load no script, image or font. Inline styles stay allowed
// because render passes the whole stylesheet to the template as text, and forms may post only to
// the console's own origin.
constexpr std::string_view kCSP =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'";

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "lastscan:<user>" as local time "YYYY-MM-DD HH:MM".
std::string lastScan(std::string_view stored) {
  std::optional<int64_t> t = ParseInt64(stored);
  if (!t) return "not scanned yet";
  const std::time_t tt = static_cast<std::time_t>(*t);
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) return "not scanned yet";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm) == 0) return "not scanned yet";
  return buf;
}

// Sets a text only when it is not empty: an empty text still opens a
// section, while a missing value does not.
void setText(mu::data& d, const std::string& key, const std::string& value) {
  if (!value.empty()) d.set(key, value);
}

mu::data jobData(const JobView& v) {
  mu::data d;
  d.set("Title", v.Title);
  d.set("State", v.State);
  setText(d, "Phase", v.Phase);
  setText(d, "Current", v.Current);
  setText(d, "Err", v.Err);
  d.set("Elapsed", v.Elapsed);
  setText(d, "ETA", v.ETA);
  d.set("Bytes", v.Bytes);
  d.set("Running", v.Running);
  d.set("Determinate", v.Determinate);
  d.set("IsPreviews", v.IsPreviews);
  // A flag of its own is needed because Derived goes in as text, and the text "0" would still open
  // a section.
  d.set("HasDerived", v.Derived != 0);
  for (const auto& [k, n] : {std::pair{"Total", v.Total},
                             {"Done", v.Done},
                             {"Rendered", v.Rendered},
                             {"Cached", v.Cached},
                             {"Failed", v.Failed},
                             {"Dirs", v.Dirs},
                             {"Files", v.Files},
                             {"Derived", v.Derived}}) {
    d.set(k, std::to_string(n));
  }
  return d;
}

}  // namespace

Console::Console(server::Server& srv) : srv_(srv), started_(srv.clock().Now()), jobs_(srv) {}

Console::~Console() { Stop(); }

// Two patterns are registered because handle answers the bare prefix as well as the form paths
// below it.
void Console::Register(http::ServeMux& mux) {
  http::Handler h = Handler();
  for (const std::string& pattern : {srv_.adminPrefix(), srv_.adminPrefix() + "/"}) {
    if (Status s = mux.Handle(pattern, h); !s) {
      LogError("admin route not registered", {{"pattern", pattern}, {"err", s.error()}});
    }
  }
}

// The handler holds a bare pointer to this console, which therefore has to outlive every use of
// the handler.
http::Handler Console::Handler() {
  return [this](http::ResponseWriter& w, http::Request& r) { handle(w, r); };
}

server::Server::AdminRoutes Console::Routes() {
  return [this](server::Server&, http::ServeMux& mux) { Register(mux); };
}

void Console::handle(http::ResponseWriter& w, http::Request& r) {
  // Set before the first branch, so they are in place whichever way the request is answered.
  // no-store keeps account data and the form token out of caches.
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Frame-Options", "DENY");
  w.Header().Set("Content-Security-Policy", std::string(kCSP));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  std::optional<session> s = readSession(r);
  // POST goes its own way before the path check, as the form paths lie below the prefix and would
  // otherwise end as not found. The session may be empty here, which login relies on.
  if (r.Method() == "POST") return post(w, r, s);
  const std::string& base = srv_.adminPrefix();
  if (r.Path() != base && r.Path() != base + "/") return http::NotFound(w, r);
  render(w, s ? &*s : nullptr, r.Query("m"));
}

// A valid token alone is not enough: the account is read again on each request, so one that was
// deleted or lost its admin flag is out at the next click. A failing database also counts as not
// signed in, with a log line to tell the cases apart.
std::optional<Console::session> Console::readSession(const http::Request& r) const {
  std::optional<std::string> value = r.Cookie(kCookie);
  if (!value) return std::nullopt;
  std::optional<std::string> user =
      srv_.signer().VerifySession(server::kAdminSession, *value, srv_.clock().UnixNow());
  if (!user) return std::nullopt;
  Result<std::optional<store::User>> found = srv_.st().GetUser(*user);
  if (!found) {
    LogError("admin session: reading the account failed",
             {{"user", *user}, {"err", found.error()}});
    return std::nullopt;
  }
  if (!*found || !(*found)->Admin) return std::nullopt;
  // The cookie's value is kept along with the name because the form token is derived from it and
  // checked against it.
  return session{std::move(*user), std::move(*value)};
}

void Console::setSession(http::ResponseWriter& w, const http::Request& r, std::string_view user) {
  http::Cookie c;
  c.name = std::string(kCookie);
  c.value = srv_.signer().IssueSession(server::kAdminSession, user,
                                       srv_.clock().UnixNow() + kSessionSeconds);
  // The browser returns the cookie only for paths under the prefix. logout has to name the same
  // path, or it would address a different cookie.
  c.path = srv_.adminPrefix();
  c.max_age = kSessionSeconds;
  c.http_only = true;
  c.secure = srv_.adminSecure(r);
  // Strict makes the browser leave the cookie out of requests started by other sites, so such a
  // form post arrives without a session and post refuses it before looking at the token.
  c.same_site = http::SameSite::kStrict;
  w.Header().Add("Set-Cookie", http::FormatSetCookie(c));
}

// Ends a handled form post with a 303, which the browser follows with a GET, so that reloading the
// page does not send the form again. The message travels in the query and is escaped by urlQ; an
// empty one leaves the bare prefix.
void Console::back(http::ResponseWriter& w, http::Request& r, std::string_view message) {
  std::string to = srv_.adminPrefix();
  if (!message.empty()) to += "?m=" + server::urlQ(message);
  http::Redirect(w, r, to, http::kStatusSeeOther);
}

// Finds folders in the data directory that look like an account's tree but belong to no name in
// users; userAdd indexes such a tree when the account is created. A data directory that cannot be
// opened gives an empty list.
std::vector<std::string> Console::UnclaimedFolders(const std::vector<std::string>& users) const {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(srv_.fs().DataDir(), ec);
  if (ec) return out;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!store::ValidUserName(name)) continue;
    if (std::find(users.begin(), users.end(), name) != users.end()) continue;
    std::error_code e2;
    // is_directory follows links, hence the separate test that keeps linked folders out.
    if (!entry.is_directory(e2) || entry.is_symlink(e2)) continue;
    if (!isDir(entry.path().string() + "/files")) continue;
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Fills one tree of values and renders the template from it. Without a session only the general
// values are set, and no account, share or job is read.
void Console::render(http::ResponseWriter& w, const session* s, std::string_view flash) {
  const config::Config& cfg = srv_.cfg();
  mu::data page;
  page.set("CSS", std::string(web::FindAsset("style.css").value_or("")));
  if (!cfg.AdminListen.empty()) setText(page, "WebBase", srv_.webPrefix());
  page.set("Base", srv_.adminPrefix());
  page.set("Product", cfg.ProductName);
  setText(page, "Flash", std::string(flash));
  page.set("LoggedIn", s != nullptr);
  page.set("Refresh", false);
  if (s != nullptr) {
    store::Store& st = srv_.st();
    Result<std::vector<store::User>> users = st.ListUsers();
    Result<std::vector<store::Share>> shares = st.ListShares();
    Result<std::map<std::string, store::Usage>> usage = st.UsageByOwner();
    if (!users || !shares || !usage) {
      const Error& e = !users ? users.error() : !shares ? shares.error() : usage.error();
      LogError("admin page: reading the database failed", {{"err", e}});
      return http::Error(w, "the database cannot be read now: " + e.message(),
                         http::kStatusServiceUnavailable);
    }
    page.set("CSRF", srv_.signer().csrf(s->cookie));
    page.set("Me", s->user);
    mu::data list{mu::data::type::list};
    std::vector<std::string> names;
    for (const store::User& u : *users) {
      names.push_back(u.Name);
      // An owner without an entry in the usage map shows zeros. A failed read of the trash or
      // device counts likewise shows zero and does not cost the page.
      const store::Usage used = usage->contains(u.Name) ? usage->at(u.Name) : store::Usage{};
      const store::TrashTotals trash = st.TrashStats(u.Name).value_or(store::TrashTotals{});
      mu::data v;
      v.set("Name", u.Name);
      v.set("Admin", u.Admin);
      v.set("Path", srv_.fs().FilesRoot(u.Name));
      v.set("Files", std::to_string(used.Files));
      v.set("Dirs", std::to_string(used.Folders));
      v.set("Used", server::human(used.Bytes));
      v.set("TrashItems", std::to_string(trash.Count));
      v.set("TrashSize", server::human(trash.Bytes));
      v.set("HasTrash", trash.Count > 0);
      v.set("LastScan", lastScan(st.GetMeta("lastscan:" + u.Name)));
      v.set("Devices", std::to_string(st.CountAppPasswords(u.Name).value_or(0)));
      v.set("Self", u.Name == s->user);
      list.push_back(v);
    }
    page.set("Users", list);
    mu::data shareList{mu::data::type::list};
    for (const store::Share& sh : *shares) {
      mu::data v;
      v.set("ID", std::to_string(sh.ID));
      v.set("Owner", sh.Owner);
      v.set("Path", sh.Path);
      v.set("Target", sh.Target);
      v.set("ReadOnly", sh.ReadOnly);
      shareList.push_back(v);
    }
    page.set("Shares", shareList);
    page.set("HasShares", !shares->empty());
    mu::data unclaimed{mu::data::type::list};
    // names was filled by the loop over the accounts above, which therefore has to run first;
    // otherwise the folders of existing accounts would be listed as unclaimed.
    const std::vector<std::string> folders = UnclaimedFolders(names);
    for (const std::string& f : folders) unclaimed.push_back(mu::data("Name", f));
    page.set("Unclaimed", unclaimed);
    page.set("HasUnclaimed", !folders.empty());
    // The shared pointer keeps this job alive even if a new one replaces it meanwhile, and view
    // copies its fields, so no job lock is held while the page is rendered.
    if (std::shared_ptr<Job> job = jobs_.Current()) {
      JobView v = job->view(srv_.clock().Now());
      page.set("Refresh", v.Running);
      page.set("Job", jobData(v));
    }
    page.set("DataDir", cfg.DataDir);
    page.set("DBPath", cfg.DBPath);
    page.set("CacheDir", cfg.CacheDir);
    page.set("Free", server::human(server::freeSpace(cfg.DataDir)));
    // requested carries the counts for reading, defaults only the sizes. With size A asked for 9
    // times and B 4 times they become "A (9 requests), B (4 requests)" and "A, B".
    std::string requested, defaults;
    mu::data reqSizes{mu::data::type::list};
    for (const auto& [size, count] : srv_.topSizes(3)) {
      const std::string text = size.String() + " (" + std::to_string(count) + " requests)";
      requested += (requested.empty() ? "" : ", ") + text;
      defaults += (defaults.empty() ? "" : ", ") + size.String();
      reqSizes.push_back(mu::data("Text", text));
    }
    if (defaults.empty()) {
      for (int64_t n : cfg.Preview.Pregen) {
        defaults += (defaults.empty() ? "" : ", ") + std::to_string(n);
      }
    }
    page.set("ReqSizes", reqSizes);
    setText(page, "ReqSizesText", requested);
    page.set("DefaultSizes", defaults);
    page.set("CaseInsensitive", srv_.fs().CaseInsensitive());
    page.set("Version", std::string(kVersion));
    page.set("Uptime", FormatDuration(srv_.clock().Now() - started_));
  }
  mu::mustache tmpl{std::string(AdminTemplate())};
  if (!tmpl.is_valid())
    return http::Error(w, tmpl.error_message(), http::kStatusInternalServerError);
  // Rendering can fail on its own after a good parse, hence the second check below. The result is
  // collected in a string first, so an error can still be answered with status 500.
  std::string out = tmpl.render(page);
  if (!tmpl.is_valid())
    return http::Error(w, tmpl.error_message(), http::kStatusInternalServerError);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(out);
}

// Checks run in a fixed order: form size and parsing, path, then session and token, and only then
// the action. login alone goes past the session test, since nobody holds a session or its token
// before signing in.
void Console::post(http::ResponseWriter& w, http::Request& r, const std::optional<session>& s) {
  if (!server::readForm(w, r, kMaxForm)) return;
  std::string_view name = r.Path();
  // With the slash included, a POST to the bare prefix is not found, and what remains after the
  // prefix is the action's name, such as "user-add".
  const std::string prefix = srv_.adminPrefix() + "/";
  if (!name.starts_with(prefix)) return http::NotFound(w, r);
  name.remove_prefix(prefix.size());
  if (name == "login") return login(w, r);
  if (!s || !srv_.signer().VerifyCsrf(s->cookie, r.PostFormValue("_csrf"))) {
    return http::Error(w, "Forbidden", http::kStatusForbidden);
  }
  bool handled = true;
  std::string message = action(name, r, *s, w, handled);
  if (!handled) return http::NotFound(w, r);
  back(w, r, message);
}

void Console::login(http::ResponseWriter& w, http::Request& r) {
  const std::string user = r.PostFormValue("user");
  Result<bool> ok = srv_.au().CheckPassword(user, r.PostFormValue("password"), srv_.clientIP(r));
  if (!ok && ok.error().Is(server::ErrThrottled)) return back(w, r, "Too many attempts, try later");
  if (!ok) {
    LogError("admin login: checking the password failed", {{"err", ok.error()}});
    return back(w, r, "Signing in is not possible now, try later");
  }
  if (*ok) {
    Result<std::optional<store::User>> u = srv_.st().GetUser(user);
    // A right password on an account that is not an admin falls through to the same message as a
    // wrong one, so the answer does not reveal that the password matched.
    if (u && *u && (*u)->Admin) {
      setSession(w, r, user);
      return back(w, r, "");
    }
  }
  back(w, r, "Wrong credentials or not an admin");
}

std::string Console::action(std::string_view name, http::Request& r, const session& s,
                            http::ResponseWriter& w, bool& handled) {
  store::Store& st = srv_.st();
  if (name == "logout") {
    http::Cookie c;
    c.name = std::string(kCookie);
    c.path = srv_.adminPrefix();
    c.max_age = -1;
    w.Header().Add("Set-Cookie", http::FormatSetCookie(c));
    return "";
  }
  if (name == "user-add") return userAdd(r);
  if (name == "user-delete") {
    const std::string user = r.PostFormValue("name");
    if (r.PostFormValue("confirm") != "1") return "Tick the confirmation box to delete a user";
    if (user == s.user) return "You cannot delete yourself";
    Result<std::optional<store::User>> found = st.GetUser(user);
    if (!found || !*found) return "Delete failed";
    if (Status d = st.DeleteUser(user); !d) {
      LogError("admin: deleting an account failed", {{"user", user}, {"err", d.error()}});
      return "Delete failed";
    }
    // Cached sign-ins of the account, with its password or an app
    // password, stop working at once.
    srv_.au().InvalidatePasswords();
    // The file layer works from shares it has loaded, so it is reloaded once the database has
    // changed. The account is gone by now, which is why a failure here is only logged.
    if (Status m = srv_.fs().ReloadShares(); !m) {
      LogError("admin: reloading the shares failed", {{"err", m.error()}});
    }
    return "User " + user + " deleted; their files were left on the disk untouched";
  }
  if (name == "user-passwd") {
    const std::string user = r.PostFormValue("name");
    const std::string password = r.PostFormValue("password");
    if (password.size() < kMinPassword) return "Password must be at least 8 characters";
    Status set = st.SetPassword(user, server::HashPassword(password));
    if (!set && set.error().Is(ErrorKind::kNoRow)) return "No such user";
    if (!set) {
      LogError("admin: setting a password failed", {{"user", user}, {"err", set.error()}});
      return "Setting the password failed";
    }
    // Only after the write: cleared earlier, a sign-in with the old password in between could be
    // cached again.
    srv_.au().InvalidatePasswords();
    return "Password changed for " + user;
  }
  if (name == "user-revoke") {
    const std::string user = r.PostFormValue("name");
    Status d = st.DeleteAppPasswordsOf(user);
    // Runs before the result is looked at, so the cached sign-ins go even when removing the rows
    // failed.
    srv_.au().InvalidateAppPasswords();
    if (!d) {
      LogError("admin: removing app passwords failed", {{"user", user}, {"err", d.error()}});
      return "Signing out the devices of " + user + " failed";
    }
    return "All devices of " + user + " signed out";
  }
  if (name == "share-add") return shareAdd(r);
  if (name == "share-delete") {
    const int64_t id = ParseInt64(r.PostFormValue("id")).value_or(0);
    Result<std::vector<store::Share>> shares = st.ListShares();
    if (shares && std::none_of(shares->begin(), shares->end(),
                               [id](const store::Share& sh) { return sh.ID == id; })) {
      return "No such share";
    }
    // A failed listing is turned into the same kind of status as a failed delete, so both share
    // one log line and one answer.
    Status d = shares ? st.DeleteShare(id) : Status(std::unexpected(shares.error()));
    if (!d) {
      LogError("admin: removing a share failed", {{"id", id}, {"err", d.error()}});
      return "Removing the share failed";
    }
    if (Status m = srv_.fs().ReloadShares(); !m) {
      LogError("admin: reloading the shares failed", {{"err", m.error()}});
    }
    return "Share removed";
  }
  if (name == "job-scan") return startJob(r, "scan");
  if (name == "job-previews") return startJob(r, "previews");
  if (name == "job-cancel") {
    return jobs_.Cancel() ? "Cancelling after the current file..." : "Nothing is running";
  }
  handled = false;
  return "";
}

std::string Console::userAdd(http::Request& r) {
  const std::string name = r.PostFormValue("name");
  const std::string password = r.PostFormValue("password");
  if (!store::ValidUserName(name)) return "Invalid user name (letters, digits, . _ @ - only)";
  if (password.size() < kMinPassword) return "Password must be at least 8 characters";
  vfs::VFS& fs = srv_.fs();
  // Has to be asked before EnsureUser, which creates the folders and would make the answer true
  // for every new account.
  const bool existed = isDir(fs.FilesRoot(name));
  Status created = srv_.st().CreateUser(name, server::HashPassword(password),
                                        r.PostFormValue("admin") == "1", fs.CaseInsensitive());
  if (!created) return "Cannot create user (already exists?)";
  if (Status made = fs.EnsureUser(name); !made) {
    LogWarn("admin: creating the account's folders failed",
            {{"user", name}, {"err", made.error()}});
  }
  // Files that were there before the account are indexed by a scan of the whole tree. If the job
  // is refused, for instance because another is running, the account stands and the shorter
  // message leaves indexing out.
  if (existed) {
    auto job = std::make_shared<Job>();
    job->Kind = "scan";
    job->Users = {name};
    if (jobs_.Start(job)) return "User " + name + " created; indexing the existing files...";
  }
  return "User " + name + " created";
}

std::string Console::shareAdd(http::Request& r) {
  store::Store& st = srv_.st();
  const std::string owner = r.PostFormValue("owner");
  const std::string to = r.PostFormValue("target");
  Result<std::string> path = vfs::CleanRel(r.PostFormValue("path"));
  auto exists = [&](const std::string& u) {
    Result<std::optional<store::User>> f = st.GetUser(u);
    return f && f->has_value();
  };
  if (owner == to || !exists(owner) || !exists(to)) return "Pick two different existing users";
  if (!path || path->empty()) {
    return "Enter a folder path inside the owner's files, e.g. Photos/Family";
  }
  // One spelling serves the lookup, the duplicate test and the stored row; with the raw input the
  // comparison below could miss an existing share.
  const std::string canon = srv_.fs().Canon(owner, *path);
  Result<store::Node> node = srv_.fs().NodeFor(owner, canon);
  if (!node || !node->IsDir) return "That folder does not exist for " + owner;
  Result<std::vector<store::Share>> shares = st.ListShares();
  if (!shares) return "Sharing failed";
  // Owner, folder and target together make a duplicate: one folder may go to several users, but
  // asking again with another read-only choice is still "Already shared".
  for (const store::Share& sh : *shares) {
    if (sh.Owner == owner && sh.Path == canon && sh.Target == to) return "Already shared";
  }
  if (Status added = st.AddShare(owner, canon, to, r.PostFormValue("ro") == "1"); !added) {
    LogError("admin: adding a share failed", {{"err", added.error()}});
    return "Sharing failed";
  }
  if (Status m = srv_.fs().ReloadShares(); !m) {
    LogError("admin: reloading the shares failed", {{"err", m.error()}});
  }
  return "Shared " + owner + "/" + canon + " with " + to;
}

Result<Console::target> Console::jobTarget(http::Request& r) {
  Result<std::string> path = vfs::CleanRel(r.PostFormValue("path"));
  if (!path) return Fail("invalid folder path");
  const std::string user = r.PostFormValue("user");
  target t;
  if (user == "*") {
    // One path cannot be meant for every tree at once, so "*" goes only with an empty path.
    if (!path->empty()) return Fail("a folder can only be combined with one user");
    FH_ASSIGN_OR_RETURN(std::vector<store::User> users, srv_.st().ListUsers());
    for (const store::User& u : users) t.users.push_back(u.Name);
    t.all = true;
    return t;
  }
  Result<std::optional<store::User>> found = srv_.st().GetUser(user);
  if (!found || !*found) return Fail("no such user");
  t.users = {user};
  t.path = srv_.fs().Canon(user, *path);
  return t;
}

// The form is checked in full before Start, so a refused one leaves the last job in place on the
// page.
std::string Console::startJob(http::Request& r, std::string_view kind) {
  Result<target> t = jobTarget(r);
  if (!t) return t.error().message();
  auto job = std::make_shared<Job>();
  job->Kind = std::string(kind);
  job->Users = std::move(t->users);
  job->AllUsrs = t->all;
  job->Path = std::move(t->path);
  if (kind == "previews") {
    Result<std::vector<preview::SizeSpec>> sizes = preview::ParseSizes(r.PostFormValue("sizes"));
    if (!sizes) return sizes.error().message();
    if (!srv_.cfg().Preview.Enabled) return "Previews are disabled in the config";
    job->Sizes = std::move(*sizes);
  }
  if (Status s = jobs_.Start(std::move(job)); !s) return s.error().message();
  return "Job started";
}

}  // namespace fh::admin
