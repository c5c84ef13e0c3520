// The web interface's entry point: dispatch, the cookie session and its
// anti-forgery token, the login form's target, the page and the built-in
// assets.
#include "web/web.h"

#include <optional>
#include <string>
#include <utility>

#include "http/cookie.h"
#include "http/status.h"
#include "icons/icons.h"
#include "server/auth.h"
#include "server/text.h"
#include "util/log.h"
#include "util/strings.h"
#include "web/assets.h"
#include "web/handlers.h"
#include "web/json.h"

namespace fh::web {

namespace {

// webSession reads the cookie by this name, setWebSession issues it and webLogout clears it. A
// browser treats a cookie with another name or path as a different one, so the three must agree.
constexpr std::string_view kCookie = "fernhold_web";
// 43200 seconds. setWebSession uses it both for the expiry inside the signed value and for
// Max-Age, so the browser drops the cookie about when the server stops accepting it.
constexpr int kSessionSeconds = 12 * 60 * 60;
// 65536 bytes. The login form needs its own limit because handleWeb dispatches it before it sets
// kMaxBody.
constexpr int64_t kMaxLoginForm = 64 * 1024;
// These texts travel in the redirect's query and are shown by loginBody. The same answer for an
// unknown user and a bad password comes from CheckPassword's plain false.
constexpr std::string_view kWrongLogin = "Wrong user name or password";
constexpr std::string_view kThrottledLogin = "Too many attempts, try later";
constexpr std::string_view kLoginUnavailable = "Signing in is not possible now, try later";
// The file-type icons below the web prefix: "filetypes/<type>.svg".
constexpr std::string_view kFileTypes = "filetypes/";
constexpr std::string_view kIconSuffix = ".svg";

// No inline script and no inline style anywhere on the page: everything it
// runs or shows comes from this origin's built-in files.
constexpr std::string_view kPageCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; "
    "frame-src 'self'; connect-src 'self'; form-action 'self'; base-uri 'none'";

// Who is signed in, together with the raw cookie value. The value is kept because the anti-forgery
// token is computed from it, not stored anywhere.
struct session {
  std::string user;
  std::string cookie;
};

// The session of a request: the first "fernhold_web" cookie, verified with
// its tag and expiry, whose user still exists. A failing look-up of the user
// is no session either (logged).
std::optional<session> webSession(server::Server& srv, const http::Request& r) {
  std::optional<std::string> value = r.Cookie(kCookie);
  if (!value) return std::nullopt;
  // The tag and expiry are checked before the account is read, so a forged or expired cookie costs
  // no look-up in the store.
  std::optional<std::string> user =
      srv.signer().VerifySession(server::kWebSession, *value, srv.clock().UnixNow());
  if (!user) return std::nullopt;
  Result<std::optional<store::User>> found = srv.st().GetUser(*user);
  // Two layers to unwrap: the Result tells whether the look-up worked, the optional inside it
  // whether the user exists. Signed cookies outlive a deleted account, which is why the store is
  // asked on each request.
  if (!found) {
    LogError("web session: reading the account failed", {{"user", *user}, {"err", found.error()}});
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  return session{std::move(*user), std::move(*value)};
}

// Adds the cookie to the response headers, so it must run before anything writes the response. It
// expects a user whose password has just been accepted.
void setWebSession(server::Server& srv, http::ResponseWriter& w, const http::Request& r,
                   std::string_view user) {
  http::Cookie c;
  c.name = std::string(kCookie);
  // The signed expiry is an absolute time on the server's clock: issued at 1000, the cookie is
  // good until 44200. Max-Age below is relative and only guides the browser.
  c.value =
      srv.signer().IssueSession(server::kWebSession, user, srv.clock().UnixNow() + kSessionSeconds);
  // Limits the cookie to the web interface's own paths. webLogout has to name the same path, or
  // the browser would keep this cookie.
  c.path = srv.webPrefix();
  c.max_age = kSessionSeconds;
  c.http_only = true;
  // Decided per request, since a proxy in front may have ended the TLS connection.
  c.secure = srv.adminSecure(r);
  // With Strict the browser withholds the cookie on requests that start from another site, even on
  // a followed link. The token check in handleWeb and webDav is made regardless.
  c.same_site = http::SameSite::kStrict;
  w.Header().Add("Set-Cookie", http::FormatSetCookie(c));
}

// Sends the browser back to the page, with the message in "e" for loginBody to show. Status 303
// turns the POST into a GET, so reloading the page does not submit the password again. An empty
// message gives the bare prefix.
void loginRedirect(server::Server& srv, http::ResponseWriter& w, http::Request& r,
                   std::string_view message) {
  std::string to = srv.webPrefix();
  if (!message.empty()) to += "?e=" + server::urlQ(message);
  http::Redirect(w, r, to, http::kStatusSeeOther);
}

// POST login: the form's user and password through the shared Authenticator,
// which throttles by client address across every way of signing in.
void webLogin(server::Server& srv, http::ResponseWriter& w, http::Request& r) {
  // On false this returns without writing anything; the answer to an unreadable or oversized form
  // is readForm's.
  if (!server::readForm(w, r, kMaxLoginForm)) return;
  const std::string user = r.PostFormValue("user");
  const std::string password = r.PostFormValue("password");
  // Three outcomes: an error when no verdict was reached, false for a wrong login, true for a
  // right one. The error must be tested before the value is read.
  Result<bool> ok = srv.au().CheckPassword(user, password, srv.clientIP(r));
  // Throttling arrives as an error too, so it is picked out before the general case; otherwise a
  // locked-out client would be logged as a failure and told that signing in is unavailable.
  if (!ok && ok.error().Is(server::ErrThrottled)) return loginRedirect(srv, w, r, kThrottledLogin);
  if (!ok) {
    LogError("web login: checking the password failed", {{"err", ok.error()}});
    return loginRedirect(srv, w, r, kLoginUnavailable);
  }
  if (!*ok) return loginRedirect(srv, w, r, kWrongLogin);
  // The cookie goes in before the redirect, because the redirect completes the headers.
  setWebSession(srv, w, r, user);
  loginRedirect(srv, w, r, "");
}

// Has the browser delete the cookie by sending it again under the same name and path with an empty
// value. There is no server-side session to remove. handleWeb calls this only for a request that
// has a session.
void webLogout(server::Server& srv, http::ResponseWriter& w) {
  http::Cookie c;
  c.name = std::string(kCookie);
  c.path = srv.webPrefix();
  // A negative age is written as "Max-Age=0", which makes the browser drop the cookie at once;
  // zero is not used here for that.
  c.max_age = -1;
  w.Header().Add("Set-Cookie", http::FormatSetCookie(c));
  sendJSON(w, http::kStatusOK, {{"ok", true}});
}

// The error comes from the page's query, so it can be any text at all. xesc makes it plain text:
// "<b>" is shown as the characters, not as markup.
std::string loginBody(std::string_view base, std::string_view product, std::string_view error) {
  std::string out = "<section class=\"login\"><h1>" + server::xesc(product) + "</h1>";
  if (!error.empty()) out += "<p class=\"flash\">" + server::xesc(error) + "</p>";
  // The input names "user" and "password" are the ones webLogin reads, and the autocomplete values
  // let a password manager fill them in.
  out += "<form method=\"post\" action=\"" + server::xesc(base) +
         "/login\">"
         "<input type=\"text\" name=\"user\" placeholder=\"User name\" autocapitalize=\"none\" "
         "autocomplete=\"username\" required>"
         "<input type=\"password\" name=\"password\" placeholder=\"Password\" "
         "autocomplete=\"current-password\" required>"
         "<button type=\"submit\">Log in</button></form></section>";
  return out;
}

// The empty frame of the file manager: folders, albums and file entries are not filled in here.
// The ids and data-v values are the page's interface to its script, so renaming one means changing
// both. The script element comes last, so the elements before it already exist when it runs.
std::string appBody(std::string_view base, std::string_view product) {
  std::string out =
      "<header class=\"topbar\"><h1>" + server::xesc(product) +
      " · files</h1><span class=\"spacer\"></span><span id=\"who\"></span>"
      "<button id=\"logout\" type=\"button\">Log out</button></header>"
      "<div id=\"toast\" hidden></div>"
      "<div id=\"layout\">"
      "<aside id=\"side\"><h2>Folders</h2><div id=\"tree\"></div>"
      "<h2>Albums <button id=\"newAlbum\" type=\"button\" class=\"small\" "
      "title=\"New album\">+</button></h2><div id=\"albums\"></div></aside>"
      "<main id=\"main\"><div id=\"toolbar\">"
      "<input type=\"checkbox\" id=\"selAll\" title=\"Select all shown\">"
      "<span id=\"selInfo\"></span><span class=\"sep\"></span>"
      "<button id=\"bCopy\" type=\"button\">Copy</button>"
      "<button id=\"bMove\" type=\"button\">Move</button>"
      "<button id=\"bRename\" type=\"button\">Rename</button>"
      "<button id=\"bDelete\" type=\"button\" class=\"danger\">Delete</button>"
      "<button id=\"bMkdir\" type=\"button\">New folder</button>"
      "<button id=\"bAddAlbum\" type=\"button\">Add to album</button>"
      "<button id=\"bRemAlbum\" type=\"button\">Remove from album</button>"
      "<span id=\"albumBtns\">"
      "<button id=\"bAlbRename\" type=\"button\">Rename album</button>"
      "<button id=\"bAlbDelete\" type=\"button\" class=\"danger\">Delete album</button></span>"
      "<span class=\"spacer\"></span>"
      "<select id=\"sort\"><option value=\"name\">Name</option><option value=\"date\">Date"
      "</option><option value=\"size\">Size</option></select>"
      "<span id=\"views\" class=\"segment\">"
      "<button type=\"button\" data-v=\"list\">List</button>"
      "<button type=\"button\" data-v=\"table\">Table</button>"
      "<button type=\"button\" data-v=\"small\" title=\"Small previews (512 px)\">Small</button>"
      "<button type=\"button\" data-v=\"large\" title=\"Large previews (1024 px)\">Large</button>"
      "</span>"
      "<button id=\"bPane\" type=\"button\" title=\"Show or hide the viewer pane\">Viewer</button>"
      "</div><div id=\"crumbs\"></div><div id=\"view\"></div></main>"
      "<div id=\"split\" hidden title=\"Drag to resize\"></div>"
      "<section id=\"pane\" hidden><div class=\"pane-head\">"
      "<button id=\"pPrev\" type=\"button\">‹</button>"
      "<button id=\"pNext\" type=\"button\">›</button>"
      "<b id=\"pName\"></b>"
      "<a id=\"pOpen\" target=\"_blank\" rel=\"noopener\">Open</a>"
      "<a id=\"pDl\">Download</a>"
      "<button id=\"pClose\" type=\"button\">×</button></div>"
      "<div id=\"pBody\"></div><div id=\"pInfo\"></div></section>"
      "</div>"
      "<div id=\"modal\" hidden></div>"
      "<script src=\"" +
      server::xesc(base) + "/static/app.js\"></script>";
  return out;
}

// Answers with status 200 whether or not there is a session, and shows the login form when there
// is none. An expired or damaged cookie thus leads to the form, not to an error page.
void webPageHandler(server::Server& srv, http::ResponseWriter& w, http::Request& r) {
  const bool logged_in = webSession(srv, r).has_value();
  const std::string& base = srv.webPrefix();
  const std::string& product = srv.cfg().ProductName;
  w.Header().Set("Content-Security-Policy", std::string(kPageCSP));
  w.Header().Set("X-Frame-Options", "SAMEORIGIN");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // The prefix goes to the script in the data-base attribute, since the policy above forbids an
  // inline script that could set a variable.
  std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      server::xesc(product) + " files</title><link rel=\"stylesheet\" href=\"" +
      server::xesc(base) + "/static/style.css\"><link rel=\"icon\" type=\"image/svg+xml\" href=\"" +
      server::xesc(base) + "/static/icon.svg\"></head><body class=\"webui\" data-base=\"" +
      server::xesc(base) + "\">";
  // "e" is read for the login form only; a signed-in user never sees a message left over in the
  // URL.
  page += logged_in ? appBody(base, product) : loginBody(base, product, r.Query("e"));
  page += "</body></html>\n";
  (void)w.Write(page);
}

// Serves a built-in asset without a session, which the login page needs for its style sheet.
void webStatic(http::ResponseWriter& w, std::string_view name) {
  std::optional<std::string_view> data;
  // Assets form one flat set, so a name with a slash is not even looked up and "sub/x.js" gives
  // 404.
  if (name.find('/') == std::string_view::npos) data = FindAsset(name);
  if (!data) return http::Error(w, "404 page not found", http::kStatusNotFound);
  // The type must be right, because handleWeb sends nosniff and a browser then refuses a script or
  // style sheet served as plain text.
  std::string_view type = "text/plain; charset=utf-8";
  if (name.ends_with(".js")) type = "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) type = "text/css; charset=utf-8";
  if (name.ends_with(".svg")) type = "image/svg+xml";
  w.Header().Set("Content-Type", std::string(type));
  // Replaces handleWeb's "no-store": the browser may keep a copy but has to check with the server
  // before using it.
  w.Header().Set("Cache-Control", "no-cache");
  (void)w.Write(*data);
}

// "filetypes/<type>.svg": the file-type icons the list shows, the same the
// main listener gives the desktop client. Only the built-in types; the script
// asks for no other.
void webFileType(http::ResponseWriter& w, http::Request& r, std::string_view name) {
  // Set ahead of the method test, so the 405 answer carries it.
  w.SetAllow("GET, HEAD");
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    return http::Error(w, "Method Not Allowed", http::kStatusMethodNotAllowed);
  }
  std::optional<std::string_view> svg;
  // "folder.svg" has 10 characters and the suffix 4, which leaves "folder" to look up. A name
  // without the suffix leaves svg empty and ends in the 404 below.
  if (name.ends_with(kIconSuffix)) {
    svg = icons::FindIcon(name.substr(0, name.size() - kIconSuffix.size()));
  }
  if (!svg) return http::Error(w, "404 page not found", http::kStatusNotFound);
  w.Header().Set("Content-Type", "image/svg+xml");
  w.Header().Set("Cache-Control", "no-cache");
  // An SVG opened on its own is a document, so it needs a policy of its own; the page's does not
  // extend to it.
  w.Header().Set("Content-Security-Policy", icons::kIconPolicy);
  (void)w.Write(*svg);
}

// The clients' upload routes below the web prefix, answered by the server's
// own handlers: "dav/files/<user>/<path>" (PUT) and "dav/uploads/<user>/
// <transfer>[/<chunk>]" (MKCOL, PUT, PROPFIND, MOVE, DELETE). The session
// cookie alone is not enough on any method: a page of another site can make
// the browser send the cookie, but cannot read the token. The user in the
// path must be the session's, a file an upload replaces goes to the trash,
// and an assembly's Destination names this route's files.
void webDav(server::Server& srv, http::ResponseWriter& w, http::Request& r) {
  std::optional<session> s = webSession(srv, r);
  if (!s) return sendError(w, http::kStatusUnauthorized, "login required");
  // Checked for every method here, unlike in handleWeb, where only POST needs the token.
  if (!srv.signer().VerifyCsrf(s->cookie, r.Header().Get("X-CSRF-Token"))) {
    return sendError(w, http::kStatusForbidden, "bad CSRF token");
  }
  // Both prefixes end in a slash, so "dav/files" alone or "dav/filesx" matches neither and reaches
  // the 404 at the end.
  const server::Server::UploadRoute route{.files = srv.webPrefix() + "/dav/files/",
                                          .uploads = srv.webPrefix() + "/dav/uploads/",
                                          .replaced = tree::Replaced::kTrashed};
  // The full path is compared, not handleWeb's shortened one, because the route's prefixes include
  // the web prefix.
  const std::string_view path = r.Path();
  const std::string_view m = r.Method();
  if (path.starts_with(route.files)) {
    w.SetAllow("PUT");
    if (m != "PUT") return http::Error(w, "Method Not Allowed", http::kStatusMethodNotAllowed);
    const std::string_view after = path.substr(route.files.size());
    // For "alice/a/b.txt" slash is 5: the user is "alice" and the path "a/b.txt". Without a slash
    // the whole rest is the user and PutAs gets an empty path.
    const size_t slash = after.find('/');
    if (after.substr(0, slash) != s->user)
      return http::Error(w, "Forbidden", http::kStatusForbidden);
    return srv.PutAs(w, r, s->user,
                     slash == std::string_view::npos ? std::string_view() : after.substr(slash + 1),
                     route);
  }
  if (path.starts_with(route.uploads)) {
    // One list serves both the Allow header and the test below, so they cannot drift apart.
    static constexpr std::string_view kMethods = "MKCOL, PUT, PROPFIND, MOVE, DELETE";
    w.SetAllow(std::string(kMethods));
    bool known = false;
    // Splitting at commas leaves a leading blank, as in " PUT", so each piece is trimmed before it
    // is compared.
    for (std::string_view k : Split(kMethods, ',')) known = known || TrimBlanks(k) == m;
    if (!known) return http::Error(w, "Method Not Allowed", http::kStatusMethodNotAllowed);
    // The rest is passed on whole, user segment included, beside the session's user.
    return srv.UploadsAs(w, r, s->user, path.substr(route.uploads.size()), route);
  }
  sendError(w, http::kStatusNotFound, "not found");
}

// The order of the checks is what protects the routes: the page, login, static files and icons
// come before the session check, and everything after it may rely on q.user. A new route that
// needs a session belongs below that check.
void handleWeb(server::Server& srv, http::ResponseWriter& w, http::Request& r) {
  std::string_view sub = r.Path();
  // The min keeps the cut within the path. Slashes are then trimmed at both ends, so "/cloud" and
  // "/cloud/" both give an empty sub and "/cloud/api/me/" gives "api/me".
  sub.remove_prefix(std::min(sub.size(), srv.webPrefix().size()));
  while (sub.starts_with('/')) sub.remove_prefix(1);
  while (sub.ends_with('/')) sub.remove_suffix(1);
  // Defaults for every answer below. They are set first so that a handler such as webStatic can
  // replace them.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Cache-Control", "no-store");

  if (sub.empty()) return webPageHandler(srv, w, r);
  // Only POST is taken here. A GET of the same path falls through to the session check.
  if (sub == "login" && r.Method() == "POST") return webLogin(srv, w, r);
  if (sub.starts_with("static/")) return webStatic(w, sub.substr(7));
  if (sub.starts_with(kFileTypes)) return webFileType(w, r, sub.substr(kFileTypes.size()));
  // Goes ahead of the common checks because webDav makes stricter ones itself, and ahead of
  // SetBodyLimit so that kMaxBody does not apply to uploads.
  if (sub == "dav" || sub.starts_with("dav/")) return webDav(srv, w, r);

  std::optional<session> s = webSession(srv, r);
  if (!s) return sendError(w, http::kStatusUnauthorized, "login required");
  // Other methods pass without a token. api/me has to, since that is where the script gets it.
  if (r.Method() == "POST" && !srv.signer().VerifyCsrf(s->cookie, r.Header().Get("X-CSRF-Token"))) {
    return sendError(w, http::kStatusForbidden, "bad CSRF token");
  }
  // Must come before the handlers, which may read the body.
  r.SetBodyLimit(kMaxBody);
  // The strings are moved out of s, so from here on use q.user and q.cookie. q refers to srv, w
  // and r and is valid for this request only.
  webReq q{.srv = srv, .w = w, .r = r, .user = std::move(s->user), .cookie = std::move(s->cookie)};
  if (sub == "api/me") {
    // The token is computed afresh from the cookie, so it stays the same for the whole session and
    // needs no storage.
    return sendJSON(w, http::kStatusOK, {{"user", q.user}, {"csrf", srv.signer().csrf(q.cookie)}});
  }
  if (sub == "api/list") return apiList(q);
  if (sub == "api/tree") return apiTree(q);
  if (sub == "api/albums") return apiAlbums(q);
  if (sub == "api/album") return apiAlbum(q);
  if (sub == "api/op") return apiOp(q);
  if (sub == "api/albumop") return apiAlbumOp(q);
  if (sub == "file") return webFile(q);
  if (sub == "preview") return webPreview(q);
  if (sub == "logout") return webLogout(srv, w);
  sendError(w, http::kStatusNotFound, "not found");
}

}  // namespace

void RegisterWeb(server::Server& srv, http::ServeMux& mux) {
  // The handler keeps a reference to srv, so the server must outlive the mux.
  auto h = [&srv](http::ResponseWriter& w, http::Request& r) { handleWeb(srv, w, r); };
  // The mux needs both patterns: "/cloud" for the page itself and "/cloud/" for all below it.
  // Neither matches "/cloudy".
  for (const std::string& pattern : {srv.webPrefix(), srv.webPrefix() + "/"}) {
    if (Status s = mux.Handle(pattern, h); !s) {
      // A refused pattern is logged and the loop goes on, so the caller does not learn of it.
      LogError("web route not registered", {{"pattern", pattern}, {"err", s.error()}});
    }
  }
}

// Content-Type has to be set before WriteHeader, which fixes the headers. The ordered type keeps
// the keys in the order the caller wrote them.
void sendJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  std::string out = EncodeJSON(value);
  out += '\n';
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(out);
}

void sendError(http::ResponseWriter& w, int status, std::string_view text) {
  sendJSON(w, status, {{"error", text}});
}

std::string ContentDisposition(std::string_view type, std::string_view name) {
  std::string out(type);
  // An empty name is no token but counts as printable, so it comes out as filename="".
  bool printable = true, token = !name.empty();
  for (char c : name) {
    // char may be signed, so bytes from 0x80 up would compare as negative numbers without the
    // cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) printable = false;
    // Stricter than the test above: a blank is printable but ends a token, so "my file.txt" needs
    // the quoted form, while "report.pdf" goes bare.
    if (u <= 0x20 || u > 0x7e ||
        std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) {
      token = false;
    }
  }
  if (printable && token) return out + "; filename=" + std::string(name);
  if (printable) {
    out += "; filename=\"";
    for (char c : name) {
      // A quote or backslash would end or alter the quoted string, so a"b.txt becomes "a\"b.txt".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  // The attribute characters of RFC 8187 stand for themselves; every other
  // byte goes as %XX, so the header holds printable ASCII only.
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The two quotes after the charset enclose an optional language tag, left empty here.
  out += "; filename*=utf-8''";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool attr = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
    if (attr && u != 0) {
      out += c;
    } else {
      out += '%';
      // The high half of the byte, then the low half: the two bytes of "é", 0xC3 and 0xA9, become
      // "%C3%A9".
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace fh::web
