/*
 * Answers the HTTP requests of the main and the admin listener and works out who sends them. New
 * fetches the stored identifiers, builds the object, upgrades the index and then fills the mux. A
 * request passes the access log, if that is on, then the per-client gate, then the mux; a file
 * request goes on through authed and resolveRequest to the davReq method for its verb. Both
 * listeners share one gate, so a client's running requests count together. The gate and the login
 * check take the client's address from the same code, which heeds forwarding headers only from a
 * trusted peer.
 */
#include "server/server.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "config/url.h"
#include "http/mux.h"
#include "http/status.h"
#include "http/url.h"
#include "server/dav.h"
#include "server/text.h"
#include "store/store.h"
#include "util/log.h"
#include "util/strings.h"

namespace fh::server {

namespace {

// Ends in a slash while kLegacyPrefix does not, so handleDAV is left with "alice/docs/a.txt" after
// cutting off this one, but with "/docs/a.txt", slash included, after the other.
constexpr std::string_view kFilesPrefix = "/remote.php/dav/files/";
constexpr std::string_view kLegacyPrefix = "/remote.php/webdav";
// Stored as "index_fmt" once upgradeIndex is through. A new value here makes the purge and the
// marking of accounts run once more at the next start.
constexpr const char* kIndexFormat = "3";
// The status the access log gives a request that got no reply because the
// handler closed the connection instead (the client went away in the middle
// of its body, say); the code the common proxies log for it.
constexpr int kLogClosedWithoutReply = 499;
// When a client told it has too many requests running should ask again.
constexpr std::chrono::seconds kClientBusyRetryAfter{5};

// A host name as it stands in a URL: an IPv6 address in brackets.
std::string bracketed(const std::string& host) {
  // Callers pass the host without its port, so a colon can only come from an IPv6 address: "::1"
  // becomes "[::1]", "nas" stays as it is.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::New(const config::Config& cfg, store::Store& st,
                                            vfs::VFS& fs, preview::Manager& pv, const Clock& clock,
                                            tree::Disk& disk) {
  // The instance id goes into the file ids that fileID hands out, so it has to stay the same
  // across restarts or clients would see other ids for the same files.
  FH_ASSIGN_OR_RETURN(std::string instance,
                      st.Meta("instance_id", [] { return "oc" + store::randHex(5); }));
  FH_ASSIGN_OR_RETURN(std::string secret,
                      st.Meta("session_secret", [] { return store::randHex(32); }));
  // The entries were checked when the configuration was loaded.
  IPNetSet proxies = IPNetSet::Parse(cfg.TrustedProxies).value_or(IPNetSet());
  std::unique_ptr<Server> srv(new Server(cfg, st, fs, pv, clock, disk, std::move(instance),
                                         std::move(secret), std::move(proxies)));
  // The index is put in order before New hands the server out, so no request runs against the old
  // rows. The handlers made by routes capture this, so the object must stay where it is and
  // outlive them.
  srv->upgradeIndex();
  srv->routes();
  return srv;
}

// Members are initialised in the order the class declares them, not in the order of this list:
// tree_ must be declared before transfers_, which dereferences it. A negative MaxRequestsPerClient
// becomes 0 rather than a huge size_t.
Server::Server(const config::Config& cfg, store::Store& st, vfs::VFS& fs, preview::Manager& pv,
               const Clock& clock, tree::Disk& disk, std::string instance_id, std::string secret,
               IPNetSet trusted_proxies)
    : cfg_(cfg),
      st_(st),
      fs_(fs),
      tree_(std::make_unique<tree::Tree>(fs, st, tree::Options{.TrashDays = cfg.TrashDays}, disk)),
      transfers_(std::make_unique<chunk::Transfers>(fs, *tree_, disk)),
      pv_(pv),
      clock_(clock),
      au_(st, clock),
      instanceID_(std::move(instance_id)),
      signer_(std::move(secret)),
      trustedProxies_(std::move(trusted_proxies)),
      adminPrefix_(cfg.AdminPrefix()),
      webPrefix_(cfg.WebPrefix()),
      gate_(cfg.MaxRequestsPerClient > 0 ? static_cast<size_t>(cfg.MaxRequestsPerClient) : 0) {}

// Older versions could leave index rows with malformed paths; they are
// dropped once, and every account is marked as never scanned so that the next
// rescan rebuilds what they stood for. Errors here are not fatal.
void Server::upgradeIndex() {
  // The format is written last, so a start that is cut off halfway does the whole upgrade again;
  // purging and marking can both be repeated without harm.
  if (st_.GetMeta("index_fmt") == kIndexFormat) return;
  if (auto n = st_.PurgeBadPaths(); n && *n > 0) {
    LogInfo("removed duplicate index rows left by an older version", {{"rows", *n}});
  }
  if (auto users = st_.ListUsers(); users) {
    for (const store::User& u : *users) (void)st_.SetMeta("lastscan:" + u.Name, "");
  }
  (void)st_.SetMeta("index_fmt", kIndexFormat);
}

void Server::routes() {
  auto add = [this](std::string_view pattern, http::Handler h) {
    // A pattern the mux refuses is logged and left out; the remaining routes are still registered
    // and the server starts.
    if (Status s = mux_.Handle(pattern, std::move(h)); !s) {
      LogError("route not registered", {{"pattern", pattern}, {"err", s.error()}});
    }
  };
  // A handler of a resource that answers only `methods`: its 405 says which.
  auto only = [](std::string methods, http::Handler h) -> http::Handler {
    // The wrapper turns no request away. It names the methods before h runs, and h itself must
    // check the method and send the 405.
    return [methods = std::move(methods), h = std::move(h)](http::ResponseWriter& w,
                                                            http::Request& r) {
      w.SetAllow(methods);
      h(w, r);
    };
  };
  add("/status.php", [this](http::ResponseWriter& w, http::Request& r) { handleStatus(w, r); });
  add("/ocs/", [this](http::ResponseWriter& w, http::Request& r) { handleOCS(w, r); });
  // These paths end in the same handler as "/ocs/"; they have routes of their own only so that a
  // 405 names POST.
  for (std::string_view v : {"/ocs/v1.php", "/ocs/v2.php"}) {
    add(std::string(v) + "/apps/dav/api/v1/direct",
        only("POST", [this](http::ResponseWriter& w, http::Request& r) { handleOCS(w, r); }));
  }
  // Each route below exists twice, as "/index.php/login/v2" and as "/login/v2", with the same
  // handler behind both.
  for (std::string_view p : {"/index.php", ""}) {
    const std::string prefix(p);
    add(prefix + "/login/v2", only("POST", [this](http::ResponseWriter& w, http::Request& r) {
          handleLoginV2Start(w, r);
        }));
    add(prefix + "/login/v2/poll", only("POST", [this](http::ResponseWriter& w, http::Request& r) {
          handleLoginV2Poll(w, r);
        }));
    add(prefix + "/login/v2/flow/",
        [this](http::ResponseWriter& w, http::Request& r) { handleLoginV2Flow(w, r); });
    for (std::string_view route : {"/core/preview", "/core/preview.png"}) {
      add(prefix + std::string(route),
          [this](http::ResponseWriter& w, http::Request& r) { handlePreview(w, r); });
    }
    add(prefix + "/apps/files_trashbin/preview",
        [this](http::ResponseWriter& w, http::Request& r) { handleTrashPreview(w, r); });
    add(prefix + "/apps/theming/img/core/filetypes/",
        only("GET, HEAD",
             [this](http::ResponseWriter& w, http::Request& r) { handleFileTypeIcon(w, r); }));
    // The mobile apps' check for a captive portal: anything but an empty 204
    // makes them believe the network is walled off, and they stop syncing.
    add(prefix + "/204",
        [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(http::kStatusNoContent); });
    add(prefix + "/avatar/", only("GET, HEAD", [this](http::ResponseWriter& w, http::Request& r) {
          handleAvatar(w, r);
        }));
  }
  add("/remote.php/dav/avatars/",
      only("GET, HEAD", [this](http::ResponseWriter& w, http::Request& r) { handleAvatar(w, r); }));
  add("/remote.php/dav/files/",
      [this](http::ResponseWriter& w, http::Request& r) { handleDAV(w, r, true); });
  for (std::string_view p : {"/remote.php/webdav/", "/remote.php/webdav"}) {
    add(p, [this](http::ResponseWriter& w, http::Request& r) { handleDAV(w, r, false); });
  }
  add("/remote.php/dav/uploads/",
      [this](http::ResponseWriter& w, http::Request& r) { handleUploads(w, r); });
  add("/remote.php/dav/trashbin/",
      [this](http::ResponseWriter& w, http::Request& r) { handleTrash(w, r); });
  add("/remote.php/dav/photos/",
      [this](http::ResponseWriter& w, http::Request& r) { handlePhotos(w, r); });
  add("/remote.php/direct/",
      only("GET, HEAD", [this](http::ResponseWriter& w, http::Request& r) { handleDirect(w, r); }));
  // handleDAVRoot accepts the path with or without the final slash and answers 404 to anything
  // deeper that ends up here.
  for (std::string_view p : {"/remote.php/dav/", "/remote.php/dav"}) {
    add(p, [this](http::ResponseWriter& w, http::Request& r) { handleDAVRoot(w, r); });
  }
  // Without an admin listener of its own the console is served on the main one. It is looked up at
  // each request because SetMainAdmin can set it only after New, and thus routes, has finished;
  // until then the answer is 404.
  if (cfg_.AdminListen.empty()) {
    auto console = [this](http::ResponseWriter& w, http::Request& r) {
      http::Handler h;
      {
        std::lock_guard lock(mainAdminMu_);
        // Only the copy is made under the lock. Calling the console while holding it would let one
        // slow request block the others and SetMainAdmin.
        h = mainAdmin_;
      }
      if (!h) return http::NotFound(w, r);
      h(w, r);
    };
    add(adminPrefix_, console);
    add(adminPrefix_ + "/", console);
  }
  add("/", [this](http::ResponseWriter& w, http::Request& r) { fallback(w, r); });

  // The log wraps the gate, not the other way round, so requests the gate refuses with a 503 are
  // logged too.
  handler_ = gated(mux_.AsHandler());
  if (cfg_.AccessLog) handler_ = accessLog(handler_);
}

http::Handler Server::Handler() { return handler_; }

// May be called while requests are running: those that already took their copy finish with the old
// console, later ones get the new one.
void Server::SetMainAdmin(http::Handler console) {
  std::lock_guard lock(mainAdminMu_);
  mainAdmin_ = std::move(console);
}

// Each call builds a new mux. The two callbacks run right here and are not kept; a prefix whose
// callback is empty answers 404. The returned handler still uses this Server, which has to outlive
// it.
http::Handler Server::AdminHandler(const WebRoutes& web, const AdminRoutes& admin) {
  // Shared so that the returned handler, and each copy of it, keeps the mux alive after this
  // method has returned.
  auto mux = std::make_shared<http::ServeMux>();
  auto notYet = [](http::ResponseWriter& w, http::Request& r) { http::NotFound(w, r); };
  if (admin) {
    admin(*this, *mux);
  } else {
    (void)mux->Handle(adminPrefix_, notYet);
    (void)mux->Handle(adminPrefix_ + "/", notYet);
  }
  if (web) {
    web(*this, *mux);
  } else {
    (void)mux->Handle(webPrefix_, notYet);
    (void)mux->Handle(webPrefix_ + "/", notYet);
  }
  (void)mux->Handle("/", [this](http::ResponseWriter& w, http::Request& r) { landing(w, r); });
  http::Handler h =
      gated([mux](http::ResponseWriter& w, http::Request& r) { mux->ServeHTTP(w, r); });
  if (cfg_.AccessLog) h = accessLog(std::move(h));
  return h;
}

http::Handler Server::gated(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The key is that of clientIP, so IPv6 addresses within one /64 count as one client and share
    // its places.
    const std::string client = clientIP(r);
    if (!gate_.Enter(client)) {
      w.Header().Set("Retry-After", std::to_string(kClientBusyRetryAfter.count()));
      return http::Error(w, "Service Unavailable", http::kStatusServiceUnavailable);
    }
    // Gives the place back however next ends, by an exception too; otherwise the client would lose
    // it for good. It is set up only after Enter succeeded, since a refused request holds no
    // place, and after client, which it refers to.
    struct Leave {
      ClientGate& gate;
      const std::string& client;
      ~Leave() { gate.Leave(client); }
    } leave{gate_, client};
    next(w, r);
  };
}

// The line is written when the handler returns, so a long download appears at its end, with its
// full duration. The steady clock keeps that duration right when the system time is changed.
http::Handler Server::accessLog(http::Handler next) const {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    next(w, r);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    // A handler that never set a status leaves 0 here, which is logged as 200.
    int status = w.StatusCode() != 0 ? w.StatusCode() : http::kStatusOK;
    // Comes second because it overrides whatever status the handler may have set before the
    // connection was closed.
    if (w.ClosedWithoutReply()) status = kLogClosedWithoutReply;
    LogInfo("req", {{"m", r.Method()},
                    {"path", redactedTarget(r.Target())},
                    {"status", status},
                    {"ms", static_cast<int64_t>(ms)},
                    {"ua", r.Header().Get("User-Agent")}});
  };
}

// With users set the address carries the account's name, which must match the login; without it
// the login alone decides whose files are meant.
void Server::handleDAV(http::ResponseWriter& w, http::Request& r, bool users) {
  // Every 405 below (an unknown method, GET of a folder, MKCOL where
  // something exists, the tree's refusals) names the methods OPTIONS names.
  w.SetAllow(std::string(kDavMethods));
  // Answered before authed, so a client can ask for the methods without credentials.
  if (r.Method() == "OPTIONS") {
    davOptions(w);
    return;
  }
  std::optional<std::string> user = authed(w, r);
  if (!user) return;

  std::string_view rest;
  std::string base;
  const std::string_view path = r.Path();
  if (users) {
    // substr throws when it starts beyond the end; the clamp turns a path shorter than the prefix
    // into an empty rest instead.
    std::string_view after = path.substr(std::min(path.size(), kFilesPrefix.size()));
    size_t slash = after.find('/');
    std::string_view segment = after.substr(0, slash);
    // "alice/docs/a.txt" gives the segment "alice" and the rest "docs/a.txt"; a bare "alice" gives
    // an empty rest, the top of the user's files.
    rest = slash == std::string_view::npos ? std::string_view() : after.substr(slash + 1);
    // Compared with the name authed returned, so another account's address gets a 403 before
    // anything in it is looked up.
    if (segment != *user) {
      http::Error(w, "Forbidden", http::kStatusForbidden);
      return;
    }
    base = std::string(kFilesPrefix) + *user;
  } else {
    rest = path.starts_with(kLegacyPrefix) ? path.substr(kLegacyPrefix.size()) : path;
    base = std::string(kLegacyPrefix);
  }
  std::optional<davReq> resolved = resolveRequest(*this, w, r, *user, rest, std::move(base));
  if (!resolved) return;
  davReq& d = *resolved;
  const std::string_view m = r.Method();
  if (m == "GET" || m == "HEAD") {
    d.get();
  } else if (m == "PUT") {
    d.put();
  } else if (m == "MOVE" || m == "COPY") {
    d.moveCopy();
  } else if (m == "MKCOL") {
    d.mkcol();
  } else if (m == "DELETE") {
    d.del();
  } else if (m == "PROPFIND") {
    d.propfind();
  } else if (m == "PROPPATCH") {
    d.proppatch();
  } else if (m == "REPORT") {
    d.report();
  } else {
    http::Error(w, "Method Not Allowed", http::kStatusMethodNotAllowed);
  }
}

void Server::handleDAVRoot(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() == "OPTIONS") {
    davOptions(w, kDavRootMethods);
    return;
  }
  std::string_view path = r.Path();
  if (path.ends_with('/')) path.remove_suffix(1);
  // Checked before the login, so a wrong address gets its 404 without the client being asked for a
  // password.
  if (path != "/remote.php/dav") {
    http::NotFound(w, r);
    return;
  }
  std::optional<std::string> user = authed(w, r);
  if (!user) return;
  if (r.Method() == "SEARCH") return davSearch(w, r, *user);
  if (r.Method() == "GET" || r.Method() == "HEAD") return davRootPage(w);
  // Every method other than OPTIONS, SEARCH, GET and HEAD ends here, PROPFIND among them.
  davRootReply(w);
}

void Server::fallback(http::ResponseWriter& w, http::Request& r) {
  if (r.Path() == "/") {
    // The clients' "open in browser" entries all open the main address.
    if (cfg_.AdminListen.empty()) return http::Redirect(w, r, adminPrefix_, http::kStatusFound);
    // An empty string means no address could be worked out; the request then drops through to the
    // 404.
    if (std::string to = fileManagerURL(r); !to.empty()) {
      return http::Redirect(w, r, to, http::kStatusFound);
    }
  }
  http::NotFound(w, r);
}

std::string Server::fileManagerURL(const http::Request& r) const {
  std::string origin;
  if (!cfg_.AdminURL.empty()) {
    Result<URL> u = ParseURL(cfg_.AdminURL);
    if (!u) return "";
    origin = u->scheme + "://" + bracketed(u->host) + (u->port.empty() ? "" : ":" + u->port);
  } else {
    // Only the admin listener's address is known: its port on the host the
    // client reached, when it listens on every address, else its own host.
    const std::string_view listen = cfg_.AdminListen;
    // The last colon is the one before the port, even when the address has colons of its own, as
    // in "[::]:8081".
    const size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return "";
    const std::string port(listen.substr(colon + 1));
    std::string host = HostOfAddr(listen);
    if (host.empty() || host == "0.0.0.0" || host == "::") host = HostOfAddr(r.Host());
    if (host.empty()) return "";
    origin = "http://" + bracketed(host) + ":" + port;
  }
  return origin + webPrefix_ + "/";
}

void Server::landing(http::ResponseWriter& w, http::Request& r) {
  if (r.Path() != "/") {
    http::NotFound(w, r);
    return;
  }
  const std::string product = xesc(cfg_.ProductName);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // Allows inline styles and nothing else; a script, image or font added to the page would be
  // blocked until this policy names it.
  w.Header().Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      product +
      "</title><style>"
      "body{font:16px/1.5 system-ui,sans-serif;margin:0;display:grid;place-items:center;"
      "min-height:100vh;background:#f6f7f9;color:#1d2330}"
      "main{text-align:center;padding:2rem}h1{font-weight:600;margin:0 0 1.5rem}"
      "a{display:block;margin:.6rem auto;padding:.7rem 1.4rem;border-radius:8px;"
      "background:#2f6fde;color:#fff;text-decoration:none;max-width:18rem}"
      "a:hover{background:#2459b8}"
      "@media (prefers-color-scheme:dark){body{background:#161a22;color:#e6e9ef}"
      "a{background:#3d7cf0}}"
      "</style></head><body><main><h1>" +
      product +
      "</h1>"
      "<a href=\"" +
      xesc(webPrefix_) +
      "/\">Files, photos and albums</a>"
      "<a href=\"" +
      xesc(adminPrefix_) +
      "/\">Administration</a>"
      "</main></body></html>\n";
  (void)w.Write(page);
}

// Once trust_proxy is on, a loopback peer is trusted without being listed. A peer whose address
// can't be parsed is never trusted.
bool peerTrusted(bool trust_proxy, const IPNetSet& proxies, std::string_view remote_addr) {
  if (!trust_proxy) return false;
  std::optional<IPAddr> peer = IPAddr::Parse(HostOfAddr(remote_addr));
  return peer && (peer->IsLoopback() || proxies.Contains(*peer));
}

bool Server::trustsForwarding(const http::Request& r) const {
  return peerTrusted(cfg_.TrustProxy, trustedProxies_, r.RemoteAddr());
}

std::string redactedTarget(std::string_view target) {
  std::string_view path = target, query;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  std::string out;
  // A token is the path segment after one of these prefixes.
  static constexpr std::string_view kTokenPrefixes[] = {"/remote.php/direct/", "/login/v2/flow/"};
  bool done = false;
  for (std::string_view prefix : kTokenPrefixes) {
    // Searched anywhere in the path, so the form with "/index.php" in front is covered as well.
    size_t at = path.find(prefix);
    if (at == std::string_view::npos) continue;
    size_t start = at + prefix.size();
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Nothing follows the prefix, so there is no token to hide; if no other prefix matches, the
    // path is copied whole.
    if (end == start) continue;
    out.append(path.substr(0, start));
    out += "***";
    out.append(path.substr(end));
    done = true;
    break;
  }
  if (!done) out.append(path);
  // Asks for the question mark, not for an empty query, so "/a?" keeps its mark in the log.
  if (target.find('?') == std::string_view::npos) return out;
  out += '?';
  // The poll's token may come in the query as well, and a password sent
  // there by mistake must not end up in the log either. The name is compared
  // decoded, as a form decoder reads it, and in any letter case.
  bool first = true;
  for (std::string_view part : Split(query, '&')) {
    if (!first) out += '&';
    first = false;
    const size_t eq = part.find('=');
    const std::string_view raw_name = part.substr(0, eq);
    // A name with a broken escape can't be decoded and is compared as it stands. "%74oken=x"
    // decodes to "token" and is logged as "%74oken=***".
    const std::string name =
        AsciiLower(http::QueryUnescape(raw_name).value_or(std::string(raw_name)));
    if (eq != std::string_view::npos && (name == "token" || name == "password")) {
      out.append(raw_name);
      out += "=***";
    } else {
      out.append(part);
    }
  }
  return out;
}

// The "/64" at the end keeps the key of a network apart from that of a single address.
std::string throttleKey(const IPAddr& ip) {
  // One IPv6 subscriber gets at least a /64 and may use any address in it.
  if (!ip.v4) return ip.Network(64).String() + "/64";
  return ip.String();
}

std::string clientKey(bool trusted_peer, const IPNetSet& proxies, std::string_view remote_addr,
                      std::string_view real_ip, const std::vector<std::string>& forwarded_for) {
  const std::string peer_host = HostOfAddr(remote_addr);
  const std::optional<IPAddr> peer = IPAddr::Parse(peer_host);
  if (trusted_peer) {
    auto address = [](std::string_view text) {
      return IPAddr::Parse(HostOfAddr(TrimBlanks(text)));
    };
    auto proxy = [&](const IPAddr& ip) { return ip.IsLoopback() || proxies.Contains(ip); };
    const std::optional<IPAddr> real = address(real_ip);
    if (real && !proxy(*real)) return throttleKey(*real);
    // Each proxy appends the address it was reached from, so everything left
    // of the first entry a trusted proxy did not write is the client's own
    // say. The walk goes from the right; a value that is no address is passed
    // over.
    std::optional<IPAddr> leftmost;
    // The header may occur several times; a later field continues the list, so the last field is
    // walked first.
    for (auto field = forwarded_for.rbegin(); field != forwarded_for.rend(); ++field) {
      std::string_view rest = *field;
      while (!rest.empty()) {
        const size_t comma = rest.rfind(',');
        const std::string_view entry =
            comma == std::string_view::npos ? rest : rest.substr(comma + 1);
        // Without a comma the whole rest was the entry, and emptying it ends the loop for this
        // field.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
        const std::optional<IPAddr> ip = address(entry);
        if (!ip) continue;
        if (!proxy(*ip)) return throttleKey(*ip);
        // Overwritten at each proxy passed, so it ends as the leftmost one.
        leftmost = ip;
      }
    }
    // Only trusted proxies on the way: the request began at the first of them.
    if (leftmost) return throttleKey(*leftmost);
    if (real) return throttleKey(*real);
  }
  if (peer) return throttleKey(*peer);
  // A peer that is no IP address is still counted, under its plain host text.
  return peer_host;
}

std::string Server::clientIP(const http::Request& r) const {
  const bool trusted = trustsForwarding(r);
  return clientKey(trusted, trustedProxies_, r.RemoteAddr(),
                   trusted ? r.Header().Get("X-Real-IP") : std::string(),
                   trusted ? r.Header().Values("X-Forwarded-For") : std::vector<std::string>());
}

// A configured BaseURL is returned as it is, whatever the request says. Otherwise each forwarded
// header replaces its own part only, so a proxy that sends just the scheme leaves the Host header
// in force.
std::string Server::baseURL(const http::Request& r) const {
  if (!cfg_.BaseURL.empty()) return cfg_.BaseURL;
  std::string scheme = "http";  // the listeners speak plain HTTP; TLS ends at the proxy
  std::string host(r.Host());
  if (trustsForwarding(r)) {
    if (std::string p = r.Header().Get("X-Forwarded-Proto"); !p.empty()) scheme = p;
    if (std::string h = r.Header().Get("X-Forwarded-Host"); !h.empty()) host = h;
  }
  return scheme + "://" + host;
}

// A configured AdminURL decides alone; the request's headers count only without one, and only from
// a trusted peer.
bool Server::adminSecure(const http::Request& r) const {
  if (!cfg_.AdminURL.empty()) return cfg_.AdminURL.starts_with("https://");
  return trustsForwarding(r) && r.Header().Get("X-Forwarded-Proto") == "https";
}

// Returns the user's name, or nothing once the reply has been written, so callers just return. An
// error in the result means the check could not be made; a result without a name means the
// credentials were missing or wrong.
std::optional<std::string> Server::authed(http::ResponseWriter& w, http::Request& r) {
  Result<std::optional<std::string>> user = au_.Basic(r, clientIP(r));
  if (user && *user) return **user;
  // Has to come before the general error case, which would log it as a failure and answer 503.
  if (!user && user.error().Is(ErrThrottled)) {
    http::Error(w, "Too Many Requests", http::kStatusTooManyRequests);
    return std::nullopt;
  }
  if (!user) {
    // The accounts could not be read: not the client's fault, and not a
    // reason to make it ask its user for the password again.
    LogError("checking credentials failed", {{"err", user.error()}});
    w.Header().Set("Retry-After", "30");
    http::Error(w, "Service Unavailable", http::kStatusServiceUnavailable);
    return std::nullopt;
  }
  // Sent only with the 401, because this header is what makes a client ask for the password.
  w.Header().Set("WWW-Authenticate", "Basic realm=\"" + cfg_.ProductName + "\", charset=\"UTF-8\"");
  http::Error(w, "Unauthorized", http::kStatusUnauthorized);
  return std::nullopt;
}

std::string Server::fileID(int64_t id) const { return fileIDString(id, instanceID_); }

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters; by
  // default dump would throw on them.
  std::string out = jsonSafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  out += '\n';
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(out);
}

// False means the error reply has been sent and the caller must stop. Parse errors other than the
// two below return true, so a caller has to check that the fields it needs are there.
bool readForm(http::ResponseWriter& w, http::Request& r, int64_t max_bytes) {
  Status s = r.ParseForm(max_bytes);
  if (s) return true;
  if (http::IsBodyTooLarge(s.error())) {
    http::Error(w, "Request Entity Too Large", http::kStatusRequestEntityTooLarge);
    return false;
  }
  if (http::IsBodyIncomplete(s.error())) {
    http::Error(w, "Bad Request", http::kStatusBadRequest);
    return false;
  }
  return true;
}

// To be called before the status is written. The first header keeps browsers from guessing another
// content type; the second makes them open the content without scripts and outside the server's
// own origin.
void contentGuards(http::ResponseWriter& w) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", "sandbox");
}

}  // namespace fh::server
