// The server object: owns every protocol handler, the route table of the
// main listener and the small operations the handlers share.
//
// One Server exists per process; it is made once at start (New) and shared by
// every request, each running on its own worker thread. Everything here is
// read-only after New, except what has its own lock (the Authenticator).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chunk/transfers.h"
#include "config/config.h"
#include "http/handler.h"
#include "http/mux.h"
#include "http/request.h"
#include "http/response.h"
#include "preview/preview.h"
#include "preview/sizes.h"
#include "server/auth.h"
#include "server/client_gate.h"
#include "server/loginflow.h"
#include "store/store.h"
#include "tree/tree.h"
#include "util/cancel.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/netaddr.h"
#include "vfs/vfs.h"

namespace fh::server {

class MultiStatus;

namespace search {
struct Query;
}

// One entry a search found, as the user sees it.
struct SearchHit {
  store::Node node;  // its index row, as the disk has it now
  std::string path;  // below the user's root
  int64_t size = 0;  // a folder's total
  bool favorite = false;
  bool readOnly = false;
  bool shareRoot = false;  // the mount point of a shared folder
};

// The most entries one search gives, whatever limit the client asks for,
// and the longest it may read the index before it gives up.
inline constexpr int64_t kMaxSearchResults = 10000;
inline constexpr std::chrono::seconds kSearchTimeLimit{10};

class Server {
 public:
  // Reads or creates the instance id and the session secret, upgrades the
  // index format when needed and fills the route table. Fails only when one
  // of the two settings can be neither read nor created.
  [[nodiscard]] static Result<std::unique_ptr<Server>> New(const config::Config& cfg,
                                                           store::Store& st, vfs::VFS& fs,
                                                           preview::Manager& pv,
                                                           const Clock& clock = Clock::Real(),
                                                           tree::Disk& disk = tree::SystemDisk());
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The handler of the main listener: the route table, wrapped in the access
  // log when access_log is on. Valid as long as the Server lives.
  http::Handler Handler();
  // The requests of `client` (a clientIP) running now on either listener;
  // 0 when max_requests_per_client sets no cap (they are not counted then).
  size_t RunningRequests(const std::string& client) const { return gate_.Running(client); }
  // Registers the web interface's routes on the admin listener's router. The
  // web module, built on this one, provides it (web::RegisterWeb) and the
  // program hands it over, so that this module does not depend on that one.
  using WebRoutes = std::function<void(Server&, http::ServeMux&)>;
  // Registers the admin console's routes (the admin prefix and everything
  // below it) on a router. The admin module provides it, as the web module
  // does the web routes.
  using AdminRoutes = std::function<void(Server&, http::ServeMux&)>;
  // A fresh handler for the separate admin listener: the admin console (when
  // `admin` is given), the web interface (when `web` is given) and a landing
  // page at "/"; a prefix without its routes answers 404.
  http::Handler AdminHandler(const WebRoutes& web = nullptr, const AdminRoutes& admin = nullptr);
  // The admin console of the main listener, which serves it under the admin
  // prefix when admin_listen is empty. Set before serving starts and reset
  // (empty) before the console goes; without it the prefix answers 404.
  void SetMainAdmin(http::Handler console);

  // ---- shared by the handlers ----

  const config::Config& cfg() const { return cfg_; }
  store::Store& st() const { return st_; }
  vfs::VFS& fs() const { return fs_; }
  // Every change of an account's tree goes through this.
  tree::Tree& tree() const { return *tree_; }
  // The transfers of uploads sent in pieces.
  chunk::Transfers& transfers() const { return *transfers_; }
  preview::Manager& pv() const { return pv_; }
  Authenticator& au() { return au_; }
  flowStore& flows() { return flows_; }
  const Signer& signer() const { return signer_; }
  const std::string& instanceID() const { return instanceID_; }
  const std::string& adminPrefix() const { return adminPrefix_; }
  const std::string& webPrefix() const { return webPrefix_; }
  const Clock& clock() const { return clock_; }

  // Whether the forwarding headers of this request's peer are believed:
  // trust_proxy is on and the peer is on loopback or in trusted_proxies.
  bool trustsForwarding(const http::Request& r) const;
  // The client a request comes from, as its throttling key (clientKey of the
  // peer, its X-Real-IP and every X-Forwarded-For field when it is trusted).
  std::string clientIP(const http::Request& r) const;
  // The external base address for links handed to clients: base_url, or
  // scheme "://" host from the request (and a trusted proxy's headers).
  std::string baseURL(const http::Request& r) const;
  // Whether session cookies get the Secure flag.
  bool adminSecure(const http::Request& r) const;

  // The reply to account `user` of a preview of `node` (its id and entity
  // tag), named `name`, its content at `src`, for a box of x by y (0 or less:
  // 256) to fit into or, with `cover`, to fill; `note` counts the size asked
  // for. A preview not made in time, or one too many asked for at once, is
  // 503 with Retry-After; every other failure is a plain 404.
  void servePreview(http::ResponseWriter& w, http::Request& r, std::string_view user,
                    const store::Node& node, std::string_view name, const std::string& src,
                    int64_t x, int64_t y, bool cover, bool note);

  // The user name of a request's Basic credentials. On failure the reply is
  // written (401 with the challenge, 429 when locked out, 503 when the
  // accounts cannot be read) and nothing is returned.
  std::optional<std::string> authed(http::ResponseWriter& w, http::Request& r);

  // ---- the clients' upload handlers for another front door ----

  // Where the upload handlers are reached and what they do with a file they
  // replace: the clients' own routes by default. The web interface mounts
  // the same handlers below its prefix with its own names and trash mode.
  struct UploadRoute {
    std::string files = "/remote.php/dav/files/";      // + "<user>/<path>": PUT, and the
                                                       // Destination of an assembly
    std::string uploads = "/remote.php/dav/uploads/";  // + "<user>/<transfer>[/<chunk>]"
    tree::Replaced replaced = tree::Replaced::kDiscarded;
  };
  // PUT of a file of `user`, already authenticated by the caller: `rest` is
  // the request path below route.files + user (not yet cleaned). Answers as
  // the clients' PUT does; a 405 carries whatever Allow the caller set.
  void PutAs(http::ResponseWriter& w, http::Request& r, const std::string& user,
             std::string_view rest, const UploadRoute& route);
  // An upload in pieces of `user`, already authenticated by the caller:
  // `rest` is the request path below route.uploads ("<owner>/<transfer>
  // [/<chunk>]"); an owner other than `user` is 403. MKCOL, PUT, PROPFIND,
  // MOVE of ".file" (its Destination below route.files + user) and DELETE,
  // answered as on the clients' route.
  void UploadsAs(http::ResponseWriter& w, http::Request& r, const std::string& user,
                 std::string_view rest, const UploadRoute& route);

  // ---- maintenance ----

  // When the maintenance loop runs its tasks; tests make them short.
  struct MaintainTimes {
    std::chrono::milliseconds hourly = std::chrono::hours(1);
    // The walk of the accounts never scanned, once, this long after start.
    std::chrono::milliseconds startupRescan = std::chrono::seconds(30);
  };
  // Runs until `token` is cancelled: every `times.hourly` the hourly pass,
  // every rescan_minutes (when above 0) a rescan of every account, and once,
  // beside them, the start-up walk of the accounts never scanned. A rescan
  // stops when the token is cancelled; nothing runs after this returns.
  void Maintain(const CancelToken& token, const MaintainTimes& times);
  void Maintain(const CancelToken& token) { Maintain(token, MaintainTimes{}); }
  // One hourly pass, in this order: uploads in pieces untouched for a day,
  // expired sign-in flows, expired direct links, trash past trash_days,
  // working files a crash left in the tmp folders over a day ago, and the
  // previews of files the index no longer has (a failed look-up keeps them).
  // Each task logs its own failures; the pass goes on.
  void HourlyPass();

  // ---- preview sizes asked for ----

  // Counts one preview request by its box on the ladder; at most 64
  // different boxes are counted, later new ones are ignored.
  void noteSize(int64_t width, int64_t height, bool cover);
  // The `n` boxes asked for most, with their counts, most first.
  std::vector<std::pair<preview::SizeSpec, int64_t>> topSizes(size_t n) const;

  // The entries of `user`'s files and mounted shares that meet the query,
  // in its order, at most its limit (and kMaxSearchResults). A scope outside
  // the user's files finds nothing; a failing index read is an error.
  [[nodiscard]] Result<std::vector<SearchHit>> searchFiles(std::string_view user,
                                                           const search::Query& q);

  // The file id clients see for a node id.
  std::string fileID(int64_t id) const;

 private:
  Server(const config::Config& cfg, store::Store& st, vfs::VFS& fs, preview::Manager& pv,
         const Clock& clock, tree::Disk& disk, std::string instance_id, std::string secret,
         IPNetSet trusted_proxies);

  void upgradeIndex();
  void routes();
  http::Handler accessLog(http::Handler next) const;
  // `next` behind the cap on the requests of one client (clientIP) running
  // at once: past it 503 with Retry-After.
  http::Handler gated(http::Handler next);
  void handleDAV(http::ResponseWriter& w, http::Request& r, bool users);
  void handleDAVRoot(http::ResponseWriter& w, http::Request& r);
  // Uploads in pieces (uploads.cpp).
  void handleUploads(http::ResponseWriter& w, http::Request& r);
  // The trash bin over WebDAV (trashdav.cpp): the listing of "<user>/trash/"
  // (newest first), download, restore and purge of one item, emptying.
  void handleTrash(http::ResponseWriter& w, http::Request& r);
  // A 207 listing: the collection entry of `href` (none when empty), then
  // every item of `items` that has its index row. Every row is read before
  // the reply starts; a database that fails gives an error reply instead.
  void trashCollection(http::ResponseWriter& w, http::Request& r, std::string_view href,
                       const std::vector<store::TrashItem>& items, std::string_view user);
  // One trashed item's entry with the trash bin's property set.
  void writeTrashEntry(MultiStatus& out, std::string_view href, const store::TrashItem& item,
                       const store::Node& node, std::string_view user);
  void fallback(http::ResponseWriter& w, http::Request& r);
  // The address of the file manager for a client of the main listener:
  // admin_url's origin, else the admin listener's, with the web prefix; ""
  // when neither tells.
  std::string fileManagerURL(const http::Request& r) const;

  // Photo albums over WebDAV (photos.cpp): "/remote.php/dav/photos/<user>/",
  // its albums collection, one collection per album and its items. An album
  // holds references to files by id; no album change touches the files.
  void handlePhotos(http::ResponseWriter& w, http::Request& r);
  // A 207 with the one collection entry of `href` and nothing in it.
  void collectionOnly(http::ResponseWriter& w, http::Request& r, std::string_view href);
  // The albums collection of `base` ("/remote.php/dav/photos/<user>") and,
  // unless `shallow`, an entry per album with its statistics.
  void albumList(http::ResponseWriter& w, http::Request& r, std::string_view user,
                 std::string_view base, bool shallow);
  // One album: MKCOL creates it, MOVE renames it, DELETE removes it (the files
  // stay), PROPFIND lists it, PROPPATCH stores nothing.
  void albumCollection(http::ResponseWriter& w, http::Request& r, std::string_view user,
                       std::string_view base, std::string_view name, bool shallow);
  // One photo of an album, named "<file id>-<anything>": DELETE takes it out
  // of the album; GET, HEAD and PROPFIND serve the file of that id when the
  // user may see it and it is a regular file.
  void albumItem(http::ResponseWriter& w, http::Request& r, std::string_view user,
                 std::string_view base, std::string_view albumName, std::string_view itemName);
  // The album's items in album order that are files `user` may see.
  [[nodiscard]] Result<std::vector<store::Node>> albumNodes(std::string_view user, int64_t albumID);
  // SEARCH on the DAV root (search.cpp): a basicsearch over the user's files
  // and the shared folders they see; one the server does not understand, or
  // that fails, is an empty multistatus.
  void davSearch(http::ResponseWriter& w, http::Request& r, std::string_view user);

  // Status document and OCS API.
  void handleStatus(http::ResponseWriter& w, http::Request& r);
  void handleOCS(http::ResponseWriter& w, http::Request& r);
  void ocsCapabilities(http::ResponseWriter& w, http::Request& r);
  void ocsUser(http::ResponseWriter& w, http::Request& r, std::string_view path_user);
  void ocsDeleteAppPassword(http::ResponseWriter& w, http::Request& r);
  // The clients' search box (unified_search.cpp): the one provider, files,
  // and its search by a part of the name, a page (limit, cursor) at a time.
  void ocsSearchProviders(http::ResponseWriter& w, http::Request& r);
  void ocsSearch(http::ResponseWriter& w, http::Request& r, std::string_view provider);
  // Direct download links: made through OCS, served without credentials.
  void ocsDirect(http::ResponseWriter& w, http::Request& r);
  void handleDirect(http::ResponseWriter& w, http::Request& r);
  // Login Flow v2.
  void handleLoginV2Start(http::ResponseWriter& w, http::Request& r);
  void handleLoginV2Poll(http::ResponseWriter& w, http::Request& r);
  void handleLoginV2Flow(http::ResponseWriter& w, http::Request& r);

  void landing(http::ResponseWriter& w, http::Request& r);

  // Previews (preview.cpp): by file id or path, and of a trashed file.
  void handlePreview(http::ResponseWriter& w, http::Request& r);
  void handleTrashPreview(http::ResponseWriter& w, http::Request& r);
  // Generated avatars (avatar.cpp): GET or HEAD of ".../avatar/<user>/<size>[/dark]"
  // or "/remote.php/dav/avatars/<user>/<size>.png" gives a PNG of the snapped
  // size, without credentials and without looking the account up, so every
  // well-formed name gets the same kind of reply; any other path is 404.
  void handleAvatar(http::ResponseWriter& w, http::Request& r);
  // File-type icons (icons.cpp): GET or HEAD of ".../filetypes/<type>.svg"
  // gives the type's SVG, the generic file icon for an unknown type of
  // [a-z0-9-]{1,64}, 404 for any other name.
  void handleFileTypeIcon(http::ResponseWriter& w, http::Request& r);
  // servePreview with the box and mode of the request's query.
  void servePreviewN(http::ResponseWriter& w, http::Request& r, std::string_view user,
                     const store::Node& node, std::string_view name, const std::string& src,
                     bool note);

  const config::Config& cfg_;
  store::Store& st_;
  vfs::VFS& fs_;
  std::unique_ptr<tree::Tree> tree_;
  std::unique_ptr<chunk::Transfers> transfers_;
  preview::Manager& pv_;
  const Clock& clock_;
  Authenticator au_;
  const std::string instanceID_;
  const Signer signer_;
  const IPNetSet trustedProxies_;
  const std::string adminPrefix_;
  const std::string webPrefix_;
  flowStore flows_;
  std::mutex mainAdminMu_;
  http::Handler mainAdmin_;  // guarded by mainAdminMu_
  mutable std::mutex sizeMu_;
  std::map<preview::SizeSpec, int64_t> sizeReq_;  // guarded by sizeMu_
  http::ServeMux mux_;
  ClientGate gate_;
  http::Handler handler_;
};

// Whether the forwarding headers of a peer at `remote_addr` ("host:port") are
// believed: trust_proxy is on and the peer is on loopback or in `proxies`.
bool peerTrusted(bool trust_proxy, const IPNetSet& proxies, std::string_view remote_addr);

// The throttling key of an address: an IPv4 address in dotted decimal (also
// when it came in the IPv6 mapped form), an IPv6 address as the /64 network
// it lies in ("2001:db8:1:2::/64"). At most 24 bytes, whatever was sent.
std::string throttleKey(const IPAddr& ip);

// The throttling key of a request's client. From a trusted peer: X-Real-IP
// when it is an address and not a trusted proxy (loopback or in `proxies`);
// else the rightmost entry of the X-Forwarded-For fields (all of them, in
// their order) that is an address and not a trusted proxy, as the entries to
// its left are whatever the client sent; else, when every entry is a trusted
// proxy, the leftmost; else X-Real-IP. Entries that are no address are passed
// over; an entry may carry a port. Otherwise, and when nothing above is an
// address, the peer's; its host text as it is when even that is no address.
std::string clientKey(bool trusted_peer, const IPNetSet& proxies, std::string_view remote_addr,
                      std::string_view real_ip, const std::vector<std::string>& forwarded_for);

// The request target as the access log writes it: the bearer tokens of
// direct links, login-flow pages and polls replaced by "***", and so is the
// value of every query field named "token" or "password" (decoded, in any
// letter case).
std::string redactedTarget(std::string_view target);

// A JSON reply: "application/json; charset=utf-8", the status, the value and
// a line feed; "<", ">" and "&" inside strings are written as \u escapes.
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value);

// The OCS envelope around `data` (an empty array when absent): HTTP status
// and "statuscode" from `code` as the v1 and v2 APIs map them, the reason
// phrase of `code` as message.
void ocsReply(http::ResponseWriter& w, const http::Request& r, int code,
              const nlohmann::json& data);
void ocsReply(http::ResponseWriter& w, const http::Request& r, int code);

// Where a file queued for pre-generation is now, for the preview manager:
// its real path and name while its index row (by id) still has the entity
// tag it was queued with and belongs to an account's tree.
preview::Locate previewLocator(store::Store& st, vfs::VFS& fs);

// Logs a preview that could not be made, at warning level.
void logPreviewErr(std::string_view name, const Error& err);

// Bytes available to unprivileged users on the file system holding `dir`;
// 0 when that cannot be found out.
int64_t freeSpace(const std::string& dir);

// Parses the query and a form body of at most `max_bytes`. Beyond that the
// reply is 413, a body cut short gets 400, and false is returned; malformed
// pairs are left out and the rest is used.
bool readForm(http::ResponseWriter& w, http::Request& r, int64_t max_bytes);

// A reply carrying a user's file content on the main listener must not run
// as a page of this origin: adds "X-Content-Type-Options: nosniff" and
// "Content-Security-Policy: sandbox".
void contentGuards(http::ResponseWriter& w);

}  // namespace fh::server
