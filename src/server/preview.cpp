// The preview endpoints: /core/preview (by file id), /core/preview.png (by
// path), the trash bin's preview, all also under /index.php, and the counts
// of the sizes asked for.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/content.h"
#include "http/mux.h"
#include "http/status.h"
#include "server/server.h"
#include "tree/tree.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"
#include "vfs/vfs.h"

namespace fh::server {

namespace {

// Distinct boxes the size counts keep.
constexpr size_t kMaxSizes = 64;
// When a client told that its preview is not ready should ask again.
constexpr std::chrono::seconds kPreviewRetryAfter{10};

// A query value as a number; anything else counts as 0.
int64_t queryInt(const http::Request& r, std::string_view name) {
  return ParseInt64(r.Query(name)).value_or(0);
}

}  // namespace

preview::Locate previewLocator(store::Store& st, vfs::VFS& fs) {
  return [&st, &fs](int64_t id, std::string_view etag) -> Result<std::optional<preview::Located>> {
    FH_ASSIGN_OR_RETURN(std::optional<store::Node> n, st.NodeByID(id));
    // A trashed row keeps its id and tag but its path is no longer below
    // the files folder; its previews are made when it is asked for.
    if (!n || n->IsDir || n->ETag != etag || n->Owner.starts_with('~')) return std::nullopt;
    return preview::Located{.src = fs.Real(n->Owner, n->Path),
                            .name = std::string(lastSegment(n->Path))};
  };
}

void logPreviewErr(std::string_view name, const Error& err) {
  LogWarn("preview failed", {{"file", name}, {"err", err}});
}

void Server::noteSize(int64_t width, int64_t height, bool cover) {
  const preview::SizeSpec s{.W = preview::Snap(width), .H = preview::Snap(height), .Cover = cover};
  std::lock_guard lock(sizeMu_);
  auto it = sizeReq_.find(s);
  if (it == sizeReq_.end()) {
    if (sizeReq_.size() >= kMaxSizes) return;
    it = sizeReq_.emplace(s, 0).first;
  }
  ++it->second;
}

std::vector<std::pair<preview::SizeSpec, int64_t>> Server::topSizes(size_t n) const {
  std::vector<std::pair<preview::SizeSpec, int64_t>> out;
  {
    std::lock_guard lock(sizeMu_);
    out.assign(sizeReq_.begin(), sizeReq_.end());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > n) out.resize(n);
  return out;
}

void Server::servePreviewN(http::ResponseWriter& w, http::Request& r, std::string_view user,
                           const store::Node& node, std::string_view name, const std::string& src,
                           bool note) {
  const std::string a = r.Query("a");
  const bool aspect = a == "1" || a == "true";
  servePreview(w, r, user, node, name, src, queryInt(r, "x"), queryInt(r, "y"),
               r.Query("mode") == "cover" && !aspect, note);
}

void Server::servePreview(http::ResponseWriter& w, http::Request& r, std::string_view user,
                          const store::Node& node, std::string_view name, const std::string& src,
                          int64_t x, int64_t y, bool cover, bool note) {
  if (!pv_.Supported(name)) return http::NotFound(w, r);
  if (note) noteSize(x, y, cover);
  auto [path, made] = pv_.Get(user, node.ID, node.ETag, src, name, x, y, cover);
  if (!made && made.error().Is(ErrorKind::kBusy)) {
    // The clients show their own icon meanwhile and ask again later; the
    // rendering goes on while anyone waits for it.
    LogDebug("preview busy", {{"file", name}, {"err", made.error()}});
    w.Header().Set("Retry-After", std::to_string(kPreviewRetryAfter.count()));
    w.Header().Set("Cache-Control", "no-store");
    return http::Error(w, "Service Unavailable", http::kStatusServiceUnavailable);
  }
  if (!made) {
    logPreviewErr(name, made.error());
    return http::NotFound(w, r);
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return http::NotFound(w, r);
  w.Header().Set("Content-Type", "image/jpeg");
  w.Header().Set("Cache-Control", "private, max-age=86400");
  // The size as asked, not as rounded: the client matches replies to its
  // own requests.
  w.Header().Set("ETag",
                 "\"" + node.ETag + "-" + std::to_string(x) + "x" + std::to_string(y) + "\"");
  http::ServeContent(w, r, "preview.jpg", 0, fd.get(), st.st_size);
}

void Server::handlePreview(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> user = authed(w, r);
  if (!user) return;
  std::optional<store::Node> found;
  if (std::optional<int64_t> id = ParseInt64(r.Query("fileId"))) {
    Result<std::optional<store::Node>> row = st_.NodeByID(*id);
    if (row && *row && fs_.CanAccess(*user, **row).Allowed) found = std::move(**row);
  } else if (std::string file = r.Query("file"); !file.empty()) {
    if (Result<std::string> rel = vfs::CleanRel(file)) {
      const vfs::Resolved where = fs_.Resolve(*user, *rel);
      if (Result<store::Node> n = fs_.NodeFor(where.Owner, fs_.Canon(where.Owner, where.Path))) {
        found = std::move(*n);
      }
    }
  }
  if (!found || found->IsDir) return http::NotFound(w, r);
  // The disk decides: the row is brought up to date when the file changed.
  Result<store::Node> fresh = fs_.NodeFor(found->Owner, found->Path);
  if (!fresh || fresh->IsDir) return http::NotFound(w, r);
  servePreviewN(w, r, *user, *fresh, lastSegment(fresh->Path), fs_.Real(fresh->Owner, fresh->Path),
                true);
}

void Server::handleTrashPreview(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> user = authed(w, r);
  if (!user) return;
  std::optional<int64_t> id = ParseInt64(r.Query("fileId"));
  if (!id) return http::NotFound(w, r);
  Result<std::optional<store::Node>> row = st_.NodeByID(*id);
  if (!row || !*row || (*row)->IsDir || (*row)->Owner != tree::TrashOwner(*user)) {
    return http::NotFound(w, r);
  }
  const store::Node& node = **row;
  // The row's path is "<trash id>" or "<trash id>/<path inside the item>".
  const std::string_view path = node.Path;
  const size_t slash = path.find('/');
  const std::string_view rest =
      slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  std::optional<int64_t> item = ParseInt64(path.substr(0, slash));
  if (!item) return http::NotFound(w, r);
  Result<std::optional<store::TrashItem>> rec = st_.TrashByID(*item);
  if (!rec || !*rec || (*rec)->Owner != *user) return http::NotFound(w, r);
  const std::string name = rest.empty() ? (*rec)->Name : std::string(lastSegment(rest));
  std::string real = fs_.TrashPath(*user, *item);
  if (!rest.empty()) real += "/" + std::string(rest);
  servePreviewN(w, r, *user, node, name, real, true);
}

}  // namespace fh::server
