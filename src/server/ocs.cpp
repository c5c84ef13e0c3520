// The probes the Nextcloud clients send before and after signing in: the
// status document, the OCS API (capabilities, the user document, signing an
// app password out) and the short-lived direct download links made through it.
//
// Every document is a fixed answer in the shape those clients read; the
// members of every object are written sorted by name (nlohmann::json keeps
// objects in a sorted map).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "http/content.h"
#include "http/mux.h"
#include "http/status.h"
#include "server/auth.h"
#include "server/dav.h"
#include "server/server.h"
#include "server/text.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"

namespace fh::server {

namespace {

using json = nlohmann::json;

constexpr std::string_view kDirectPrefix = "/remote.php/direct/";
// Form bodies of the OCS requests are a few short fields.
constexpr int64_t kMaxFormBytes = 64 << 10;
// Lifetimes of direct links, in seconds.
constexpr int64_t kDirectDefault = 8 * 3600;
constexpr int64_t kDirectMax = 24 * 3600;

// The path below the OCS prefixes, as the router compares it.
std::string_view ocsRoute(std::string_view p) {
  if (p.starts_with("/ocs/v2.php")) p.remove_prefix(11);
  if (p.starts_with("/ocs/v1.php")) p.remove_prefix(11);
  return p;
}

// The lifetime asked for with expirationTime: capped at a day; absent, not a
// number or not positive means eight hours.
int64_t directLifetime(std::string_view asked) {
  std::optional<int64_t> secs = ParseInt64(asked);
  if (!secs || *secs <= 0) return kDirectDefault;
  return std::min(*secs, kDirectMax);
}

// The envelope of a failure that is not the client's: the status of the
// error (a database that is busy answers 503 with Retry-After), logged.
void ocsFail(http::ResponseWriter& w, const http::Request& r, std::string_view what,
             const Error& e) {
  LogError(what, {{"err", e}});
  const int code = httpStatus(e).first;
  if (code == http::kStatusServiceUnavailable) w.Header().Set("Retry-After", "30");
  ocsReply(w, r, code);
}

}  // namespace

void ocsReply(http::ResponseWriter& w, const http::Request& r, int code, const json& data) {
  const std::string_view path = r.EscapedPath();
  const bool v1 = path.size() > 10 && path.starts_with("/ocs/v1.php");
  const bool ok = code < 400;
  int status = code;
  int statuscode = code;
  if (v1) {
    status = ok ? http::kStatusOK : code;
    statuscode = ok ? 100 : 997;
  }
  json meta = {{"status", ok ? "ok" : "failure"},
               {"statuscode", statuscode},
               {"message", http::StatusText(code)},
               {"totalitems", ""},
               {"itemsperpage", ""}};
  writeJSON(w, status, json{{"ocs", {{"meta", std::move(meta)}, {"data", data}}}});
}

void ocsReply(http::ResponseWriter& w, const http::Request& r, int code) {
  ocsReply(w, r, code, json::array());
}

int64_t freeSpace(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

void Server::handleStatus(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, http::kStatusOK,
            json{{"installed", true},
                 {"maintenance", false},
                 {"needsDbUpgrade", false},
                 {"version", "28.0.4.1"},
                 {"versionstring", "28.0.4"},
                 {"edition", ""},
                 {"productname", cfg_.ProductName},
                 {"extendedSupport", false}});
}

void Server::handleOCS(http::ResponseWriter& w, http::Request& r) {
  const std::string_view p = ocsRoute(r.Path());
  if (p == "/cloud/capabilities") return ocsCapabilities(w, r);
  if (p == "/cloud/user") return ocsUser(w, r, "");
  if (p.starts_with("/cloud/users/")) {
    std::string_view rest = p.substr(13);
    if (rest.find('/') == std::string_view::npos) return ocsUser(w, r, rest);
  }
  if (p == "/apps/dav/api/v1/direct") return ocsDirect(w, r);
  if (p == "/search/providers") return ocsSearchProviders(w, r);
  if (p.starts_with("/search/providers/") && p.ends_with("/search")) {
    std::string_view id = p.substr(18, p.size() - 18 - 7);
    if (!id.empty() && id.find('/') == std::string_view::npos) return ocsSearch(w, r, id);
  }
  if (p == "/core/apppassword" && r.Method() == "DELETE") return ocsDeleteAppPassword(w, r);
  // Every other OCS endpoint (notifications, sharing, ...) is answered as
  // present and empty, so that the clients carry on.
  ocsReply(w, r, http::kStatusOK);
}

void Server::ocsCapabilities(http::ResponseWriter& w, http::Request& r) {
  const std::string color = "#0082c9";
  json theming = {{"name", cfg_.ProductName},
                  {"url", baseURL(r)},
                  {"slogan", ""},
                  {"color", color},
                  {"color-text", "#ffffff"},
                  {"color-element", color},
                  {"color-element-bright", color},
                  {"color-element-dark", color},
                  {"logo", ""},
                  {"background", ""},
                  {"background-plain", false},
                  {"background-default", true},
                  {"logoheader", ""},
                  {"favicon", ""}};
  json capabilities = {
      {"core",
       {{"pollinterval", 60}, {"webdav-root", "remote.php/webdav"}, {"reference-api", false}}},
      {"files",
       {{"bigfilechunking", true},
        {"blacklisted_files", json::array({".htaccess"})},
        {"undelete", true},
        {"versioning", false},
        {"comments", false}}},
      {"dav", {{"chunking", "1.0"}}},
      {"files_sharing",
       {{"api_enabled", false},
        {"resharing", false},
        {"group_sharing", false},
        {"public", {{"enabled", false}}}}},
      {"theming", std::move(theming)}};
  json version = {{"major", 28},        {"minor", 0},    {"micro", 4},
                  {"string", "28.0.4"}, {"edition", ""}, {"extendedSupport", false}};
  ocsReply(w, r, http::kStatusOK,
           json{{"version", std::move(version)}, {"capabilities", std::move(capabilities)}});
}

void Server::ocsUser(http::ResponseWriter& w, http::Request& r, std::string_view path_user) {
  std::optional<std::string> user = authed(w, r);
  if (!user) return;
  if (!path_user.empty() && path_user != *user) return ocsReply(w, r, http::kStatusForbidden);
  Result<std::optional<store::User>> rec = st_.GetUser(*user);
  if (!rec) return ocsFail(w, r, "reading the account failed", rec.error());
  if (!*rec) return ocsReply(w, r, http::kStatusNotFound);

  Result<int64_t> usedBytes = st_.DirSize(*user, "");
  if (!usedBytes) return ocsFail(w, r, "reading the storage use failed", usedBytes.error());
  const int64_t used = *usedBytes;
  const int64_t free = freeSpace(cfg_.DataDir);
  const int64_t total = used + free;
  const double relative =
      total < 1 ? 0.0 : static_cast<double>(used) / static_cast<double>(total) * 100.0;
  const std::string& display = (*rec)->Display;
  json doc = {
      {"id", *user},
      {"enabled", true},
      {"storageLocation", cfg_.DataDir + "/" + *user + "/files"},
      {"email", nullptr},
      {"notify_email", nullptr},
      {"lastLogin", 0},
      {"backend", "Database"},
      {"subadmin", json::array()},
      {"groups", json::array()},
      {"displayname", display},
      {"display-name", display},
      {"phone", ""},
      {"address", ""},
      {"website", ""},
      {"twitter", ""},
      {"language", "en"},
      {"locale", ""},
      {"quota",
       {{"used", used}, {"free", free}, {"total", total}, {"relative", relative}, {"quota", -3}}}};
  ocsReply(w, r, http::kStatusOK, doc);
}

void Server::ocsDeleteAppPassword(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> user = authed(w, r);
  if (!user) return;
  // A client signed in with the account password has no app password to drop.
  std::optional<http::BasicCredentials> creds = r.BasicAuth();
  if (creds && !creds->password.empty()) {
    const std::string hash = sha256hex(creds->password);
    Result<std::optional<std::string>> owner = st_.UserByAppHash(hash);
    if (!owner) return ocsFail(w, r, "reading the app passwords failed", owner.error());
    if (*owner == *user) {
      if (Status s = st_.DeleteAppPassword(hash); !s) {
        LogError("deleting an app password failed", {{"user", *user}, {"err", s.error()}});
      }
      au_.InvalidateAppPasswords();
    }
  }
  ocsReply(w, r, http::kStatusOK);
}

void Server::ocsDirect(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> user = authed(w, r);
  if (!user) return;
  if (r.Method() != "POST") return ocsReply(w, r, http::kStatusMethodNotAllowed);
  if (!readForm(w, r, kMaxFormBytes)) return;
  std::optional<int64_t> id = ParseInt64(r.FormValue("fileId"));
  if (!id) return ocsReply(w, r, http::kStatusBadRequest);
  Result<std::optional<store::Node>> node = st_.NodeByID(*id);
  if (!node) return ocsFail(w, r, "reading a file for a direct link failed", node.error());
  if (!*node || (*node)->IsDir) return ocsReply(w, r, http::kStatusNotFound);
  if (!fs_.CanAccess(*user, **node).Allowed) return ocsReply(w, r, http::kStatusForbidden);

  const int64_t lifetime = directLifetime(r.FormValue("expirationTime"));
  const std::string token = store::randHex(24);
  if (Status s = st_.AddDirect(token, *user, (*node)->ID, st_.now() + lifetime); !s) {
    LogError("storing a direct link failed", {{"user", *user}, {"err", s.error()}});
    return ocsReply(w, r, http::kStatusInternalServerError);
  }
  // Expired links are of no use to anyone; each new link clears them away, so
  // that the table holds about as many links as are alive. A sweep that fails
  // leaves them to the next one and costs this client nothing.
  if (Status s = st_.GCDirect(); !s) {
    LogWarn("removing expired direct links failed", {{"err", s.error()}});
  }
  ocsReply(w, r, http::kStatusOK, json{{"url", baseURL(r) + std::string(kDirectPrefix) + token}});
}

void Server::handleDirect(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    return http::Error(w, "Method Not Allowed", http::kStatusMethodNotAllowed);
  }
  // Whatever is wrong with the link, the answer is the same, so that a caller
  // cannot tell an expired link from one that never existed. A database that
  // cannot answer is not such a case: the link may be fine, and the caller
  // hears the error.
  auto failed = [&](const Error& e) {
    if (errorReply(w, e) == http::kStatusInternalServerError) {
      LogError("serving a direct link failed", {{"err", e}});
    }
  };
  const std::string_view path = r.Path();
  const std::string_view token =
      path.starts_with(kDirectPrefix) ? path.substr(kDirectPrefix.size()) : std::string_view();
  if (token.empty()) return http::NotFound(w, r);
  Result<std::optional<store::DirectLink>> link = st_.GetDirect(token);
  if (!link) return failed(link.error());
  if (!*link || !(*link)->Valid) return http::NotFound(w, r);
  Result<std::optional<store::Node>> row = st_.NodeByID((*link)->NodeID);
  if (!row) return failed(row.error());
  if (!*row || (*row)->IsDir || !fs_.CanAccess((*link)->User, **row).Allowed) {
    return http::NotFound(w, r);
  }
  // The file as it is on disk now (indexed again when it changed).
  Result<store::Node> node = fs_.NodeFor((*row)->Owner, (*row)->Path);
  if (!node && !node.error().Is(ErrorKind::kNotExist)) return failed(node.error());
  if (!node || node->IsDir) return http::NotFound(w, r);
  const std::string real = fs_.Real(node->Owner, node->Path);
  Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return http::NotFound(w, r);
  }
  const std::string_view name = lastSegment(node->Path);
  w.Header().Set("Content-Type", mimeOf(name));
  w.Header().Set("Cache-Control", "private, no-store");
  w.Header().Set("ETag", "\"" + node->ETag + "\"");
  contentGuards(w);
  http::ServeContent(w, r, name, node->Mtime, fd.get(), st.st_size);
}

}  // namespace fh::server
