#include "server/loginflow.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "http/mux.h"
#include "http/status.h"
#include "server/dav.h"
#include "server/server.h"
#include "server/text.h"
#include "store/store.h"
#include "util/log.h"

namespace fh::server {

bool flowExpired(Instant created, Instant now) { return now - created > flowStore::kLifetime; }

void flowStore::gc(Instant now) {
  std::lock_guard lock(mu);
  // byAge is in the order of `created`: the expired flows are a prefix of it.
  while (!byAge.empty() && flowExpired(byAge.front()->created, now)) remove(*byAge.front());
}

void flowStore::insert(std::shared_ptr<flow> f, const Clock& clock) {
  std::unique_lock lock(mu);
  if (byPoll.size() > kSweepAbove) {
    lock.unlock();  // gc takes the lock itself
    gc(clock.Now());
    lock.lock();
  }
  makeRoom();
  // Taken under the lock, so that byAge stays in the order of `created`.
  f->created = clock.Now();
  add(std::move(f));
}

void flowStore::add(std::shared_ptr<flow> f) {
  byPoll.emplace(f->pollToken, f);
  byLogin.emplace(f->loginToken, f);
  byAge.push_back(f);
  f->age = std::prev(byAge.end());
}

void flowStore::remove(const flow& f) {
  byPoll.erase(f.pollToken);
  byLogin.erase(f.loginToken);
  // The list holds the last reference: `f` may be gone after this.
  byAge.erase(f.age);
}

void flowStore::makeRoom() {
  while (!byAge.empty() && byAge.size() >= kMaxPending) remove(*byAge.front());
}

namespace {

constexpr std::string_view kFlowPrefix = "/index.php/login/v2/flow/";
constexpr std::string_view kShortFlowPrefix = "login/v2/flow/";
// User-Agent bytes kept as the label of the app password.
constexpr size_t kLabelBytes = 120;

constexpr std::string_view kExpired = "This login link has expired. Start again from the app.";
constexpr std::string_view kWrongPassword = "Wrong username or password.";
constexpr std::string_view kThrottled = "Too many attempts. Try again later.";
constexpr std::string_view kAlreadyTaken =
    "<div class=\"box\"><h3>Already connected</h3>"
    "<p>This login link has been used. You can close this window and return to the app.</p>"
    "</div>";

// The page loads nothing and runs nothing; it may only style itself, post
// its form to this origin, and never be framed (a framed login form invites
// click-jacking).
constexpr std::string_view kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

constexpr std::string_view kPageStyle =
    ":root{color-scheme:light dark}"
    "*{box-sizing:border-box}"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "padding:1rem;background:#eef0f3;color:#1d2330;font:16px/1.5 system-ui,sans-serif}"
    "main{width:100%;max-width:340px;background:#fff;border-radius:12px;"
    "box-shadow:0 4px 24px rgba(0,0,0,.12);padding:1.75rem 1.5rem}"
    "h3{margin:0 0 1.25rem;font-size:1.25rem;font-weight:600;text-align:center}"
    "input{display:block;width:100%;margin:0 0 .75rem;padding:.65rem .75rem;font:inherit;"
    "color:inherit;background:#fff;border:1px solid #c5cad3;border-radius:8px}"
    "input:focus{outline:2px solid #0082c9;outline-offset:-1px;border-color:#0082c9}"
    "button{display:block;width:100%;margin-top:.25rem;padding:.7rem;font:inherit;"
    "font-weight:600;color:#fff;background:#0082c9;border:0;border-radius:8px;cursor:pointer}"
    "button:hover{background:#006fab}"
    ".grant{margin:0 0 1rem;font-size:.95rem}"
    ".grant strong{overflow-wrap:anywhere}"
    ".err{margin:0 0 1rem;padding:.5rem .75rem;border-radius:8px;color:#b00020;"
    "background:#fdecee;font-size:.95rem}"
    ".box{text-align:center}.box h3{margin-bottom:.5rem}.box p{margin:0}"
    "@media (prefers-color-scheme:dark){"
    "body{background:#16191f;color:#e4e7ec}"
    "main{background:#242932;box-shadow:0 4px 24px rgba(0,0,0,.5)}"
    "input{background:#1b1f26;border-color:#434a57}}";

// One complete page: the frame with the product name as title and `content`
// inside the card. `content` is markup; the name is escaped here.
std::string page(std::string_view product, std::string_view content) {
  std::string out =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>";
  out += xesc(product);
  out += "</title><style>";
  out += kPageStyle;
  out += "</style></head><body><main>";
  out += content;
  out += "</main></body></html>\n";
  return out;
}

// The login form, posting to the page's own address: it says that signing
// in grants the client named `label` (plain text, the flow's) access to the
// account, as a person may have been sent the link by someone else. `err`
// (plain text) is shown above the inputs when not empty.
std::string loginForm(std::string_view product, std::string_view label, std::string_view err) {
  std::string out = "<form method=\"post\"><h3>" + xesc(product) + "</h3><p class=\"grant\">";
  if (label.empty()) {
    out += "Signing in connects a device that gave no name";
  } else {
    out += "Signing in connects <strong>" + xesc(label) + "</strong>";
  }
  out +=
      " to your account and grants it access to your files. Go on only if you started this "
      "on that device.</p>";
  if (!err.empty()) out += "<p class=\"err\">" + xesc(err) + "</p>";
  out +=
      "<input type=\"text\" name=\"user\" placeholder=\"Username\" required "
      "autocomplete=\"username\" autocapitalize=\"none\">"
      "<input type=\"password\" name=\"password\" placeholder=\"Password\" required "
      "autocomplete=\"current-password\">"
      "<button type=\"submit\">Log in and grant access</button></form>";
  return out;
}

}  // namespace

void Server::handleLoginV2Start(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "POST") {
    http::Error(w, "method not allowed", http::kStatusMethodNotAllowed);
    return;
  }
  auto f = std::make_shared<flow>();
  f->pollToken = store::randHex(32);
  f->loginToken = store::randHex(32);
  f->label = r.Header().Get("User-Agent");
  if (f->label.size() > kLabelBytes) f->label.resize(kLabelBytes);
  flows_.insert(f, clock_);
  const std::string base = baseURL(r);
  writeJSON(w, http::kStatusOK,
            {{"poll", {{"token", f->pollToken}, {"endpoint", base + "/index.php/login/v2/poll"}}},
             {"login", base + std::string(kFlowPrefix) + f->loginToken}});
}

void Server::handleLoginV2Poll(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "POST") {
    http::Error(w, "method not allowed", http::kStatusMethodNotAllowed);
    return;
  }
  if (!readForm(w, r, flowStore::kMaxFormBytes)) return;
  const std::string token = r.FormValue("token");
  std::string user, password;
  {
    const Instant now = clock_.Now();
    std::lock_guard lock(flows_.mu);
    if (auto it = flows_.byPoll.find(token); it != flows_.byPoll.end()) {
      std::shared_ptr<flow> f = it->second;
      if (flowExpired(f->created, now)) {
        flows_.remove(*f);
      } else if (!f->appPassword.empty()) {
        user = f->user;
        password = f->appPassword;
        flows_.remove(*f);  // handed out exactly once
      }
    }
  }
  if (password.empty()) {
    // Pending, expired or unknown: an empty 404. The Android app hands any
    // body it gets to its JSON reader, fails, and stops polling for good.
    emptyReply(w, http::kStatusNotFound);
    return;
  }
  writeJSON(w, http::kStatusOK,
            {{"server", baseURL(r)}, {"loginName", user}, {"appPassword", password}});
}

void Server::handleLoginV2Flow(http::ResponseWriter& w, http::Request& r) {
  std::string_view token = r.Path();
  if (token.starts_with(kFlowPrefix)) token.remove_prefix(kFlowPrefix.size());
  while (token.starts_with('/')) token.remove_prefix(1);
  while (token.ends_with('/')) token.remove_suffix(1);
  if (token.starts_with(kShortFlowPrefix)) token.remove_prefix(kShortFlowPrefix.size());

  std::shared_ptr<flow> f;
  bool taken = false;
  {
    std::lock_guard lock(flows_.mu);
    if (auto it = flows_.byLogin.find(token); it != flows_.byLogin.end()) {
      f = it->second;
      taken = f->taken;
    }
  }

  http::Headers& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Content-Security-Policy", std::string(kPagePolicy));
  const std::string& product = cfg_.ProductName;
  auto reply = [&](int status, std::string_view content) {
    w.WriteHeader(status);
    (void)w.Write(page(product, content));
  };

  if (!f || flowExpired(f->created, clock_.Now())) {
    reply(http::kStatusNotFound, "<div class=\"box\"><p>" + std::string(kExpired) + "</p></div>");
    return;
  }
  // One flow connects one client: a second submission (a double click, the
  // back button, someone else with the link) would make an app password
  // that nobody ever receives.
  if (taken) {
    reply(r.Method() == "POST" ? http::kStatusConflict : http::kStatusOK, kAlreadyTaken);
    return;
  }
  if (r.Method() != "POST") {
    reply(http::kStatusOK, loginForm(product, f->label, ""));
    return;
  }
  if (!readForm(w, r, flowStore::kMaxFormBytes)) return;
  // From the body only: a password in the address would be kept in the
  // browser's history and in the logs of every proxy on the way.
  const std::string user = r.PostFormValue("user");
  const std::string password = r.PostFormValue("password");
  Result<bool> ok = au_.CheckPassword(user, password, clientIP(r));
  if (!ok && ok.error().Is(ErrThrottled)) {
    reply(http::kStatusTooManyRequests, loginForm(product, f->label, kThrottled));
    return;
  }
  if (!ok) {
    LogError("login flow: checking the password failed", {{"err", ok.error()}});
    http::Error(w, "internal error", http::kStatusInternalServerError);
    return;
  }
  if (!*ok) {
    reply(http::kStatusUnauthorized, loginForm(product, f->label, kWrongPassword));
    return;
  }

  {
    // Two submissions at once both get here; the first one takes the flow.
    std::lock_guard lock(flows_.mu);
    taken = f->taken;
    f->taken = true;
  }
  if (taken) {
    reply(http::kStatusConflict, kAlreadyTaken);
    return;
  }
  AppPassword app = newAppPassword();
  if (Status s = st_.AddAppPassword(user, app.hash, f->label); !s) {
    LogError("login flow: storing the app password failed", {{"user", user}, {"err", s.error()}});
    {
      std::lock_guard lock(flows_.mu);
      f->taken = false;  // nothing was made: the person may try again
    }
    http::Error(w, "internal error", http::kStatusInternalServerError);
    return;
  }
  {
    std::lock_guard lock(flows_.mu);
    f->user = user;
    f->appPassword = std::move(app.password);
  }
  reply(http::kStatusOK,
        "<div class=\"box\"><h3>Account connected</h3>"
        "<p>You can close this window and return to the app.</p></div>");
}

}  // namespace fh::server
