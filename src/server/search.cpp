// SEARCH on the DAV root: the one search answered is the look-up of a file
// by its id, which the clients use to find where a photo lives. It gives at
// most one entry, under the path where the user sees the file; every other
// search, and every look-up that finds nothing the user may see, is an empty
// 207.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "http/request.h"
#include "http/response.h"
#include "server/dav.h"
#include "server/propfind.h"
#include "server/server.h"
#include "store/store.h"
#include "util/strings.h"
#include "vfs/vfs.h"

namespace fh::server {

namespace {

constexpr int64_t kMaxBody = 1 << 20;
constexpr std::string_view kFilesPrefix = "/remote.php/dav/files/";

std::string readBodyText(http::Request& r) {
  std::string out;
  char piece[16384];
  while (static_cast<int64_t>(out.size()) < kMaxBody) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(sizeof piece, kMaxBody - static_cast<int64_t>(out.size())));
    Result<size_t> n = r.ReadBody(piece, want);
    if (!n || *n == 0) break;
    out.append(piece, *n);
  }
  return out;
}

}  // namespace

std::optional<int64_t> searchFileID(std::string_view body) {
  if (body.find("fileid") == std::string_view::npos) return std::nullopt;
  // RE2 matches in time linear in the body and without recursion, whatever
  // a body of a megabyte holds.
  static const RE2 kLiteral(R"(literal>\s*([0-9]+)\s*<)");
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), kLiteral, &digits)) {
    return std::nullopt;
  }
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

void Server::davSearch(http::ResponseWriter& w, http::Request& r, std::string_view user) {
  const std::optional<int64_t> id = searchFileID(readBodyText(r));
  struct found {
    store::Node node;
    vfs::Visible at;
    bool readOnly = false;
    int64_t size = 0;
    bool favorite = false;
  };
  // Every step that fails leaves the result empty; a search reports no error.
  auto find = [&]() -> std::optional<found> {
    if (!id) return std::nullopt;
    Result<std::optional<store::Node>> row = st_.NodeByID(*id);
    if (!row || !row->has_value()) return std::nullopt;
    const vfs::Access access = fs_.CanAccess(user, **row);
    if (!access.Allowed) return std::nullopt;
    vfs::Visible at = fs_.VisiblePath(user, **row);
    if (!at.Found) return std::nullopt;
    Result<store::Node> node = fs_.NodeFor((*row)->Owner, (*row)->Path);
    if (!node) return std::nullopt;
    int64_t size = node->Size;
    if (node->IsDir) {
      Result<int64_t> total = st_.DirSize(node->Owner, node->Path);
      if (!total) return std::nullopt;
      size = *total;
    }
    Result<std::unordered_set<int64_t>> favs = st_.FavoriteSet(user);
    if (!favs) return std::nullopt;
    const bool favorite = favs->contains(node->ID);
    return found{.node = std::move(*node),
                 .at = std::move(at),
                 .readOnly = access.ReadOnly,
                 .size = size,
                 .favorite = favorite};
  };
  const std::optional<found> hit = find();

  MultiStatus out(w);
  if (hit) {
    const std::string href =
        davHref(std::string(kFilesPrefix) + std::string(user), hit->at.Path, hit->node.IsDir);
    writeEntry(*this, out, hit->node,
               EntryInfo{.favorite = hit->favorite,
                         .href = href,
                         .etag = hit->node.ETag,
                         .size = hit->size,
                         .readOnly = hit->readOnly,
                         .shareRoot = false,
                         .hasPreview = !hit->node.IsDir &&
                                       canPreview(pv_, lastSegment(hit->node.Path))});
  }
  out.Finish();
}

}  // namespace fh::server
