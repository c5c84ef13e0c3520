// SEARCH on the DAV root: the apps' photo timeline, favorites, recent files,
// search by name and look-up by file id, over the files a user sees (their
// own and the shared folders mounted in their root), read from the index.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "server/dav.h"
#include "server/propfind.h"
#include "server/search_query.h"
#include "server/server.h"
#include "server/text.h"
#include "store/store.h"
#include "util/log.h"
#include "util/strings.h"
#include "vfs/vfs.h"

namespace fh::server {

namespace {

constexpr int64_t kMaxBody = 1 << 20;
constexpr std::string_view kFilesPrefix = "/remote.php/dav/files/";
constexpr std::string_view kFolderType = "httpd/unix-directory";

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

// The folder of the user's files a scope names, relative to the user's
// root: "/files/<user>[/<path>]", also as a full URL or below
// "/remote.php/dav". Nothing for a scope outside the user's files.
std::optional<std::string> scopeRel(std::string_view href, std::string_view user) {
  if (href.empty()) return std::string();
  if (size_t scheme = href.find("://"); scheme != std::string_view::npos) {
    const size_t path = href.find('/', scheme + 3);
    href = path == std::string_view::npos ? std::string_view("/") : href.substr(path);
  }
  Result<std::string> decoded = http::PathUnescape(href);
  if (!decoded) return std::nullopt;
  std::string_view p = *decoded;
  if (p.starts_with("/remote.php/dav/"))
    p.remove_prefix(std::string_view("/remote.php/dav").size());
  const std::string base = "/files/" + std::string(user);
  if (!p.starts_with(base)) return std::nullopt;
  p.remove_prefix(base.size());
  if (!p.empty() && p.front() != '/') return std::nullopt;  // another user's name that begins alike
  Result<std::string> rel = vfs::CleanRel(p);
  if (!rel) return std::nullopt;
  return *rel;
}

// One part of the tree the search reads: a folder of one owner's index and
// where the user sees it.
struct source {
  std::string owner;
  std::string folder;   // index path in the owner's tree
  std::string visible;  // the same folder in the user's view
  bool readOnly = false;
  bool mountRoot = false;  // the folder is a mount point; it is a candidate itself
};

struct hit {
  store::Node node;
  std::string path;  // as the user sees it
  std::string type;
  bool favorite = false;
  bool readOnly = false;
  bool shareRoot = false;
};

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "/" + std::string(b);
}

}  // namespace

Result<std::vector<SearchHit>> Server::searchFiles(std::string_view user, const search::Query& q) {
  std::vector<SearchHit> none;
  const std::optional<std::string> rel = scopeRel(q.scope, user);
  if (!rel) return none;
  const search::Bounds bounds = search::BoundsOf(q.where);
  if (bounds.none) return none;
  const int64_t limit = q.limit > 0 ? std::min(q.limit, kMaxSearchResults) : kMaxSearchResults;

  // The parts of the tree in scope: the scope folder, and at the user's root
  // the shared folders mounted there.
  const vfs::Resolved at = fs_.Resolve(user, *rel);
  const std::string scopePath = fs_.Canon(at.Owner, at.Path);
  std::vector<source> sources;
  std::shared_ptr<const std::vector<vfs::Mount>> mounts = fs_.Mounts(user);
  if (at.InMount) {
    const vfs::Mount* m = nullptr;
    for (const vfs::Mount& each : *mounts) {
      if (each.Owner == at.Owner &&
          (scopePath == each.Path || scopePath.starts_with(each.Path + "/"))) {
        m = &each;
        break;
      }
    }
    if (m == nullptr) return none;
    sources.push_back(source{.owner = at.Owner,
                             .folder = scopePath,
                             .visible = m->Name + scopePath.substr(m->Path.size()),
                             .readOnly = at.ReadOnly});
  } else {
    sources.push_back(
        source{.owner = std::string(user), .folder = scopePath, .visible = scopePath});
    if (scopePath.empty() && q.depth != 0) {
      for (const vfs::Mount& m : *mounts) {
        sources.push_back(source{.owner = m.Owner,
                                 .folder = m.Path,
                                 .visible = m.Name,
                                 .readOnly = m.ReadOnly,
                                 .mountRoot = true});
      }
    }
  }
  auto shadowed = [&](const source& s, std::string_view path) {
    // A real folder of the user's root named like a mount is hidden by it.
    if (s.owner != user || !s.folder.empty()) return false;
    const std::string_view first = path.substr(0, path.find('/'));
    return std::any_of(mounts->begin(), mounts->end(),
                       [&](const vfs::Mount& m) { return m.Name == first; });
  };

  FH_ASSIGN_OR_RETURN(std::unordered_set<int64_t> favorites, st_.FavoriteSet(user));
  // Every row in scope may be tested against the whole condition: the time
  // is looked at every few hundred rows.
  constexpr int64_t kRowsBetweenLooks = 256;
  const Instant deadline = clock_.Now() + kSearchTimeLimit;
  int64_t rows = 0;
  bool late = false;
  // The index gives rows in the query's order when it sorts by time alone
  // (or not at all): then each part stops after `limit` matches. Otherwise
  // every match competes for the best `limit` places.
  store::NodeFind::Order by = store::NodeFind::Order::kPath;
  bool sorted = q.order.empty();
  if (q.order.size() == 1 && q.order[0].prop == search::Prop::kLastModified) {
    by = q.order[0].descending ? store::NodeFind::Order::kNewest : store::NodeFind::Order::kOldest;
    sorted = true;
  }
  std::vector<hit> best;  // a heap with the worst kept entry on top, once full
  auto itemOf = [&](const hit& h) {
    return search::Item{.node = &h.node,
                        .name = lastSegment(h.path),
                        .type = h.type,
                        .favorite = h.favorite,
                        .instance = instanceID_};
  };
  auto worse = [&](const hit& a, const hit& b) {
    return search::Before(q.order, itemOf(a), itemOf(b));
  };
  enum class offered { kNoMatch, kKept, kBeaten };
  // A row is tested as it was read; only one that is kept is copied, with
  // the path the user sees it under (`visible` makes it).
  auto offer = [&](const source& s, const store::Node& n, std::string_view name, bool shareRoot,
                   const auto& visible) {
    std::string type = n.IsDir ? std::string(kFolderType) : mimeOf(name);
    const search::Item item{.node = &n,
                            .name = name,
                            .type = type,
                            .favorite = favorites.contains(n.ID),
                            .instance = instanceID_};
    if (q.where && !search::Matches(*q.where, item)) return offered::kNoMatch;
    const bool full = static_cast<int64_t>(best.size()) == limit;
    if (full && !search::Before(q.order, item, itemOf(best.front()))) return offered::kBeaten;
    hit h{.node = n,
          .path = visible(),
          .type = std::move(type),
          .favorite = item.favorite,
          .readOnly = s.readOnly,
          .shareRoot = shareRoot};
    if (!full) {
      best.push_back(std::move(h));
      if (static_cast<int64_t>(best.size()) == limit) {
        std::make_heap(best.begin(), best.end(), worse);
      }
      return offered::kKept;
    }
    std::pop_heap(best.begin(), best.end(), worse);
    best.back() = std::move(h);
    std::push_heap(best.begin(), best.end(), worse);
    return offered::kKept;
  };

  if (q.depth == 0) {
    // The scope folder itself.
    Result<std::optional<store::Node>> self = st_.NodeByPath(at.Owner, scopePath);
    if (!self) return std::unexpected(self.error());
    if (*self && !scopePath.empty()) {
      const source& s = sources.front();
      offer(s, **self, lastSegment(s.visible), at.MountRoot, [&] { return s.visible; });
    }
  }
  for (const source& s : sources) {
    if (q.depth == 0) break;
    if (s.mountRoot) {
      Result<std::optional<store::Node>> root = st_.NodeByPath(s.owner, s.folder);
      if (!root) return std::unexpected(root.error());
      if (*root) offer(s, **root, s.visible, true, [&] { return s.visible; });
      if (q.depth == 1) continue;  // the mount's entries lie a level further down
    }
    store::NodeFind find{.Owner = s.owner,
                         .Folder = s.folder,
                         .ChildrenOnly = q.depth == 1,
                         .MtimeMin = bounds.mtimeMin,
                         .MtimeMax = bounds.mtimeMax,
                         .ID = bounds.id,
                         .FavoritesOf = bounds.favoritesOnly ? std::string(user) : std::string(),
                         .PathLike = bounds.pathLike,
                         .By = by};
    const size_t cut = s.folder.empty() ? 0 : s.folder.size() + 1;
    // In a part read in the query's order, every match after `limit` of
    // them, and after one that did not beat the kept ones, is worse still.
    int64_t matched = 0;
    FH_RETURN_IF_ERROR(st_.FindNodes(find, [&](const store::Node& n) {
      if (++rows % kRowsBetweenLooks == 0 && clock_.Now() > deadline) {
        late = true;
        return false;
      }
      if (shadowed(s, n.Path)) return true;
      const offered o = offer(s, n, lastSegment(n.Path), false, [&] {
        return joinPath(s.visible, std::string_view(n.Path).substr(cut));
      });
      if (o == offered::kNoMatch || !sorted) return true;
      return o == offered::kKept && ++matched < limit;
    }));
    if (late) {
      return std::unexpected(
          Error(ErrorKind::kDeadline,
                "the search took longer than " + std::to_string(kSearchTimeLimit.count()) + " s"));
    }
  }

  std::sort(best.begin(), best.end(), worse);
  std::vector<SearchHit> out;
  out.reserve(best.size());
  for (hit& h : best) {
    // The disk has the last word: a file gone since it was indexed is left
    // out, and one changed since is shown as it is now.
    Result<store::Node> now = fs_.NodeFor(h.node.Owner, h.node.Path);
    if (!now) continue;
    int64_t size = now->Size;
    if (now->IsDir) {
      Result<int64_t> total = st_.DirSize(now->Owner, now->Path);
      if (!total) return std::unexpected(total.error());
      size = *total;
    }
    out.push_back(SearchHit{.node = std::move(*now),
                            .path = std::move(h.path),
                            .size = size,
                            .favorite = h.favorite,
                            .readOnly = h.readOnly,
                            .shareRoot = h.shareRoot});
  }
  return out;
}

void Server::davSearch(http::ResponseWriter& w, http::Request& r, std::string_view user) {
  const std::optional<search::Query> q = search::Parse(readBodyText(r));
  // A search this server does not understand, and one that fails, give the
  // empty result: the apps show "nothing found", never a wrong list.
  std::vector<SearchHit> hits;
  if (q) {
    Result<std::vector<SearchHit>> found = searchFiles(user, *q);
    if (found) {
      hits = std::move(*found);
    } else {
      LogError("search failed", {{"user", user}, {"err", found.error()}});
    }
  }
  MultiStatus out(w);
  const std::string base = std::string(kFilesPrefix) + std::string(user);
  for (const SearchHit& h : hits) {
    const std::string href = davHref(base, h.path, h.node.IsDir);
    writeEntry(*this, out, h.node,
               EntryInfo{.favorite = h.favorite,
                         .href = href,
                         .etag = h.node.ETag,
                         .size = h.size,
                         .readOnly = h.readOnly,
                         .shareRoot = h.shareRoot,
                         .hasPreview = !h.node.IsDir && canPreview(pv_, lastSegment(h.path))});
  }
  out.Finish();
}

}  // namespace fh::server
