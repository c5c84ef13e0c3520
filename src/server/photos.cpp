// Photo albums over WebDAV: "/remote.php/dav/photos/<user>/" holds the
// albums collection, one collection per album and the album's photos, plus
// an always empty collection of albums shared with the user. An album is an
// ordered list of file ids in the index; creating, renaming and deleting
// albums and adding (COPY from the files tree) or removing photos change
// index records only, never a file.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/url.h"
#include "http/content.h"
#include "http/mux.h"
#include "http/status.h"
#include "server/dav.h"
#include "server/propfind.h"
#include "server/server.h"
#include "server/text.h"
#include "store/store.h"
#include "tree/tree.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"
#include "vfs/vfs.h"

namespace fh::server {

namespace {

// Cut off request paths and Destination paths alike. The slash at the end belongs to it, so what
// remains starts with the user's name.
constexpr std::string_view kPhotosPrefix = "/remote.php/dav/photos/";
// These three lists are sent as the Allow header of a 405, one for each level of the tree; they
// have to be kept in step with the branches of the handlers below.
constexpr std::string_view kAlbumsMethods = "OPTIONS, PROPFIND";
constexpr std::string_view kAlbumMethods = "OPTIONS, MKCOL, MOVE, DELETE, PROPFIND, PROPPATCH";
constexpr std::string_view kItemMethods = "OPTIONS, GET, HEAD, DELETE, PROPFIND";
// Binds the owner first and the name second. With the owner in the condition, an album of the same
// name that belongs to someone else is not found.
constexpr std::string_view kAlbumByName =
    "SELECT id,owner,name,created FROM albums WHERE owner=? AND name=?";

// Allow is set first, because http::Error sends the reply and a header set after that would come
// too late.
void methodNotAllowed(http::ResponseWriter& w, std::string_view allow) {
  w.SetAllow(std::string(allow));
  http::Error(w, "Method Not Allowed", http::kStatusMethodNotAllowed);
}

// A failure of the album records: logged, and answered 500 rather than with
// a reply that would read as success (an empty album, say).
void storeFailed(http::ResponseWriter& w, http::Request& r, std::string_view user, const Error& e) {
  LogError("album request failed", {{"m", r.Method()}, {"user", user}, {"err", e}});
  // The client gets a fixed text; the cause is written to the log alone.
  http::Error(w, "Internal Server Error", http::kStatusInternalServerError);
}

// `path` without leading and trailing slashes, split at every "/".
std::vector<std::string_view> segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Holds at least one element at the end, if only an empty one (for "" or "/"), so callers may
  // read the first without a check. "a//b" gives "a", "" and "b". The views point into the
  // caller's string, which has to outlive them.
  std::vector<std::string_view> out;
  while (true) {
    const size_t slash = path.find('/');
    // Without another slash the count is npos, and substr then takes all that is left.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// With `dir` false the result has no slash at its end and can serve as the parent of an item's
// href.
std::string albumHref(std::string_view base, std::string_view name, bool dir) {
  return davHref(std::string(base) + "/albums", name, dir);
}

}  // namespace

// ---- free operations ----

AlbumStats albumStatsOf(const std::vector<store::Node>& nodes) {
  // Expects the nodes in album order, already filtered by albumNodes, so that the count agrees
  // with the entries a listing shows.
  AlbumStats s;
  s.count = static_cast<int64_t>(nodes.size());
  // front() and back() need an element, so an empty album keeps the defaults of AlbumStats for the
  // last photo and the dates.
  if (nodes.empty()) return s;
  // Last in the order of the album, which need not be the newest photo.
  s.lastPhoto = nodes.back().ID;
  // Album order says nothing about age, so the range takes a full pass: modification times 30, 10,
  // 20 give start 10 and end 30.
  int64_t lo = nodes.front().Mtime;
  int64_t hi = lo;
  for (const store::Node& n : nodes) {
    lo = std::min(lo, n.Mtime);
    hi = std::max(hi, n.Mtime);
  }
  s.dateRange = "{\"start\":" + std::to_string(lo) + ",\"end\":" + std::to_string(hi) + "}";
  return s;
}

// Appends one complete response element. Failures have to be dealt with before this is called, as
// the status of the whole reply is settled by then.
void writeAlbumEntry(MultiStatus& out, std::string_view href, const store::Album& album,
                     const AlbumStats& stats) {
  out.Append("<d:response><d:href>");
  out.AppendEscaped(href);
  out.Append(
      "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
      "<d:getlastmodified>");
  out.AppendHTTPDate(album.Created);
  out.Append("</d:getlastmodified><nc:last-photo>");
  out.AppendInt(stats.lastPhoto);
  out.Append("</nc:last-photo><nc:nbItems>");
  out.AppendInt(stats.count);
  out.Append("</nc:nbItems><nc:location></nc:location><nc:dateRange>");
  // The range is JSON text with quotes in it, so it is escaped for XML like any other string.
  out.AppendEscaped(stats.dateRange);
  out.Append(
      "</nc:dateRange><nc:collaborators>[]</nc:collaborators></d:prop>"
      "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>");
}

// Node 42 at "media/clip.txt" becomes "42-clip.txt". The id keeps files with equal names from
// different folders apart within one album.
std::string photoItemName(const store::Node& node) {
  return std::to_string(node.ID) + "-" + std::string(lastSegment(node.Path));
}

// Reads back the id that photoItemName put in front and ignores the rest: "42-a-b.jpg" is 42. A
// name without a dash, or one that starts with it, is no item.
std::optional<int64_t> parsePhotoItem(std::string_view name) {
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const std::string_view digits = name.substr(0, dash);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // A run of digits too long for an int64 is reported through ec and refused, so it cannot come
  // out as some other photo's id.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// ---- the handlers ----

void Server::handlePhotos(http::ResponseWriter& w, http::Request& r) {
  const std::string_view m = r.Method();
  // Answered before signing in, so an OPTIONS request needs no credentials.
  if (m == "OPTIONS") {
    davOptions(w);
    return;
  }
  std::optional<std::string> user = authed(w, r);
  if (!user) return;

  std::string_view path = r.Path();
  // Removing more than the view holds is undefined, hence the min for a path shorter than the
  // prefix.
  path.remove_prefix(std::min(path.size(), kPhotosPrefix.size()));
  const std::vector<std::string_view> segs = segments(path);
  // Reading the first segment is fine even for the bare prefix, where it is empty; that matches no
  // signed-in user and ends in 403.
  if (segs[0] != *user) {
    http::Error(w, "Forbidden", http::kStatusForbidden);
    return;
  }
  const std::string base = std::string(kPhotosPrefix) + *user;
  // Only an exact "0" limits the answer to the collection itself. Without the header, or with any
  // other value, the direct members are listed too, never more than one level.
  const bool shallow = r.Header().Get("Depth") == "0";
  // The size is tested first, so segs[1] is read only when it exists. Anything below
  // "sharedalbums" is answered like that collection itself.
  if (segs.size() == 1 || segs[1] == "sharedalbums") {
    if (m != "PROPFIND") return http::NotFound(w, r);
    collectionOnly(w, r, segs.size() == 1 ? base + "/" : base + "/sharedalbums/");
    return;
  }
  if (segs[1] != "albums") return http::NotFound(w, r);
  if (segs.size() == 2) {
    if (m != "PROPFIND") return methodNotAllowed(w, kAlbumsMethods);
    albumList(w, r, *user, base, shallow);
    return;
  }
  if (segs.size() == 3) {
    albumCollection(w, r, *user, base, segs[2], shallow);
    return;
  }
  // The item name is everything after the album's segment.
  const std::string_view last = segs.back();
  // All segments are views into one path, so the span from the start of the fourth to the end of
  // the last is one piece with its inner slashes intact: ".../albums/Trip/42-a/b.jpg" gives the
  // item "42-a/b.jpg".
  const char* from = segs[3].data();
  albumItem(w, r, *user, base, segs[2],
            std::string_view(from, static_cast<size_t>(last.data() + last.size() - from)));
}

// Describes a collection and no members, whatever depth or properties were asked for. The user's
// root therefore does not list "albums" beneath it.
void Server::collectionOnly(http::ResponseWriter& w, http::Request& r, std::string_view href) {
  discardBody(r);
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<d:multistatus xmlns:d=\"DAV:\">"
      "<d:response><d:href>";
  // The href contains the user name, which could hold characters that mean something in XML.
  body += xesc(href);
  body +=
      "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
      "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
  w.Header().Set("Content-Type", "application/xml; charset=utf-8");
  w.WriteHeader(http::kStatusMultiStatus);
  (void)w.Write(body);
}

// Both the statistics and the listings are built from this list, so an unreachable photo is
// missing from the count as well as from the entries. A failed read is passed up and becomes a 500
// in the callers.
Result<std::vector<store::Node>> Server::albumNodes(std::string_view user, int64_t albumID) {
  FH_ASSIGN_OR_RETURN(std::vector<store::Node> items, st_.AlbumItems(albumID));
  // A photo the user can no longer reach (its share is gone) keeps its place
  // in the album and shows again when it is reachable again.
  std::erase_if(items,
                [&](const store::Node& n) { return n.IsDir || !fs_.CanAccess(user, n).Allowed; });
  return items;
}

void Server::albumList(http::ResponseWriter& w, http::Request& r, std::string_view user,
                       std::string_view base, bool shallow) {
  discardBody(r);
  Result<std::vector<store::Album>> albums = st_.ListAlbums(user);
  if (!albums) return storeFailed(w, r, user, albums.error());
  // Every album's statistics are known before the 207 starts.
  std::vector<AlbumStats> stats;
  // For Depth 0 the statistics stay empty, and since the loop that writes the albums runs over
  // them, it then writes none.
  if (!shallow) {
    stats.reserve(albums->size());
    for (const store::Album& a : *albums) {
      Result<std::vector<store::Node>> nodes = albumNodes(user, a.ID);
      if (!nodes) return storeFailed(w, r, user, nodes.error());
      stats.push_back(albumStatsOf(*nodes));
    }
  }
  MultiStatus out(w);
  out.Append("<d:response><d:href>");
  out.AppendEscaped(std::string(base) + "/albums/");
  out.Append(
      "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
      "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>");
  for (size_t i = 0; i < stats.size(); ++i) {
    // The statistics were pushed in the order of the albums, so the same index belongs to both.
    const store::Album& a = (*albums)[i];
    writeAlbumEntry(out, albumHref(base, a.Name, true), a, stats[i]);
  }
  out.Finish();
}

void Server::albumCollection(http::ResponseWriter& w, http::Request& r, std::string_view user,
                             std::string_view base, std::string_view name, bool shallow) {
  const std::string_view m = r.Method();
  // Handled before the look-up, as the one method here for which the album is not supposed to
  // exist yet.
  if (m == "MKCOL") {
    if (!tree::ValidName(name)) return http::Error(w, "Bad Request", http::kStatusBadRequest);
    Result<store::Album> made = st_.CreateAlbum(user, name);
    if (!made) {
      // WebDAV answers MKCOL on something that already exists with 405, not with a conflict.
      if (made.error().Is(store::ErrAlreadyExists)) return methodNotAllowed(w, kAlbumMethods);
      return storeFailed(w, r, user, made.error());
    }
    return emptyReply(w, http::kStatusCreated);
  }
  Result<std::optional<store::Album>> found =
      st_.album(kAlbumByName, {std::string(user), std::string(name)});
  // Two layers: the outer result says whether the read worked, the inner optional whether there is
  // such an album. Mixing them up would report a failing database as a missing album.
  if (!found) return storeFailed(w, r, user, found.error());
  if (!found->has_value()) return http::NotFound(w, r);
  const store::Album& album = **found;

  if (m == "MOVE") {
    Result<URL> dest = ParseURL(r.Header().Get("Destination"));
    const std::string albums = std::string(base) + "/albums/";
    // Stays empty for a destination that does not parse, lies outside the user's own albums or has
    // no valid name; all of these end in the same 400. The view points into dest, which has to
    // live until the rename is done.
    std::optional<std::string_view> to;
    if (dest && dest->path.starts_with(albums)) {
      std::string_view rest = std::string_view(dest->path).substr(albums.size());
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
      if (tree::ValidName(rest)) to = rest;
    }
    if (!to) return http::Error(w, "Bad Request", http::kStatusBadRequest);
    // The rename goes by id. The items are looked up by album id too, so the photos stay with the
    // album under its new name.
    if (Status s = st_.RenameAlbum(album.ID, *to); !s) {
      if (s.error().Is(store::ErrAlreadyExists)) {
        // A taken name is always refused; the album that holds it is not replaced.
        return http::Error(w, "Precondition Failed", http::kStatusPreconditionFailed);
      }
      return storeFailed(w, r, user, s.error());
    }
    return emptyReply(w, http::kStatusCreated);
  }
  if (m == "DELETE") {
    if (Status s = st_.DeleteAlbum(album.ID); !s) return storeFailed(w, r, user, s.error());
    return emptyReply(w, http::kStatusNoContent);
  }
  if (m == "PROPFIND") {
    discardBody(r);
    Result<std::vector<store::Node>> nodes = albumNodes(user, album.ID);
    if (!nodes) return storeFailed(w, r, user, nodes.error());
    std::unordered_set<int64_t> favs;
    // Favorites are needed for the photo entries alone. They are read before MultiStatus is
    // created, while a failure can still be answered with 500.
    if (!shallow) {
      Result<std::unordered_set<int64_t>> set = st_.FavoriteSet(user);
      if (!set) return storeFailed(w, r, user, set.error());
      favs = std::move(*set);
    }
    // Kept without the slash because the items' hrefs are built on it; the album's own entry adds
    // the slash.
    const std::string href = albumHref(base, album.Name, false);
    MultiStatus out(w);
    writeAlbumEntry(out, href + "/", album, albumStatsOf(*nodes));
    if (!shallow) {
      std::string itemHref;
      for (const store::Node& n : *nodes) {
        itemHref = davHref(href, photoItemName(n), false);
        const EntryInfo e{.favorite = favs.contains(n.ID),
                          .href = itemHref,
                          .etag = n.ETag,
                          .size = n.Size,
                          .readOnly = fs_.CanAccess(user, n).ReadOnly,
                          .shareRoot = false,
                          .hasPreview = canPreview(pv_, lastSegment(n.Path))};
        writeEntry(*this, out, n, e);
      }
    }
    out.Finish();
    return;
  }
  // Stores nothing: the body is dropped and the reply reports success with an empty list of
  // properties.
  if (m == "PROPPATCH") {
    discardBody(r);
    MultiStatus out(w);
    out.Append("<d:response><d:href>");
    out.AppendEscaped(albumHref(base, album.Name, true));
    out.Append(
        "</d:href><d:propstat><d:prop/><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
        "</d:response>");
    out.Finish();
    return;
  }
  // Reached only for an album that exists; with an unknown name the same method has already been
  // answered 404.
  methodNotAllowed(w, kAlbumMethods);
}

void Server::albumItem(http::ResponseWriter& w, http::Request& r, std::string_view user,
                       std::string_view base, std::string_view albumName,
                       std::string_view itemName) {
  const std::string_view m = r.Method();
  Result<std::optional<store::Album>> found =
      st_.album(kAlbumByName, {std::string(user), std::string(albumName)});
  if (!found) return storeFailed(w, r, user, found.error());
  if (!found->has_value()) return http::NotFound(w, r);
  const store::Album& album = **found;
  // Only the id in front is used from here on. The file name behind it is not compared, so a link
  // made before the file was renamed still leads to it.
  const std::optional<int64_t> id = parsePhotoItem(itemName);
  if (!id) return http::NotFound(w, r);
  Result<std::optional<store::Node>> row = st_.NodeByID(*id);
  if (!row) return storeFailed(w, r, user, row.error());
  if (!row->has_value()) return http::NotFound(w, r);
  const store::Node& indexed = **row;

  if (m == "DELETE") {
    // Only the user's own album changes, so no access check comes first.
    Result<bool> removed = st_.AlbumRemove(album.ID, indexed.ID);
    if (!removed) return storeFailed(w, r, user, removed.error());
    // False without an error means that the album had no such record to remove.
    if (!*removed) return http::NotFound(w, r);
    return emptyReply(w, http::kStatusNoContent);
  }
  if (m != "GET" && m != "HEAD" && m != "PROPFIND") return methodNotAllowed(w, kItemMethods);

  // The id is looked up whether or not it is in the album: what the user may
  // not see, and what is no file (a folder's id), is not there.
  const vfs::Access access = fs_.CanAccess(user, indexed);
  if (!access.Allowed) return http::NotFound(w, r);
  // Looked up again by owner and path, so that size, ETag and time describe the file as it is now
  // and not as it was last indexed.
  Result<store::Node> node = fs_.NodeFor(indexed.Owner, indexed.Path);
  if (!node || node->IsDir) return http::NotFound(w, r);
  const std::string_view name = lastSegment(node->Path);

  if (m == "PROPFIND") {
    discardBody(r);
    Result<std::unordered_set<int64_t>> favs = st_.FavoriteSet(user);
    if (!favs) return storeFailed(w, r, user, favs.error());
    // Built from the current node and not from the requested name, so after a rename the reply
    // carries the item's present name.
    const std::string href =
        davHref(albumHref(base, album.Name, false), photoItemName(*node), false);
    MultiStatus out(w);
    writeEntry(*this, out, *node,
               EntryInfo{.favorite = favs->contains(node->ID),
                         .href = href,
                         .etag = node->ETag,
                         .size = node->Size,
                         .readOnly = access.ReadOnly,
                         .shareRoot = false,
                         .hasPreview = canPreview(pv_, name)});
    out.Finish();
    return;
  }

  // GET and HEAD. Non-blocking, so that whatever took the file's place since
  // the look-up (a FIFO) cannot hold the request; only a regular file is sent.
  const std::string real = fs_.Real(node->Owner, node->Path);
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and the
  // request then ends in 404.
  Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return http::NotFound(w, r);
  struct stat st {};
  // Asks the open descriptor and not the path, so the type and size checked here belong to the
  // very file that is sent.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return http::NotFound(w, r);
  w.Header().Set("Content-Type", mimeOf(name));
  contentGuards(w);
  http::ServeContent(w, r, name, node->Mtime, fd.get(), st.st_size);
}

// ---- adding by COPY ----

bool davReq::albumDestination() {
  Result<URL> dest = ParseURL(r.Header().Get("Destination"));
  // False means that the destination is no concern of the photo tree and nothing has been written,
  // so the caller carries on. Every return of true below comes after a reply, and the caller must
  // not write another.
  if (!dest || !dest->path.starts_with(kPhotosPrefix)) return false;
  if (r.Method() != "COPY") {
    http::Error(w, "Method Not Allowed", http::kStatusMethodNotAllowed);
    return true;
  }
  const std::vector<std::string_view> segs =
      segments(std::string_view(dest->path).substr(kPhotosPrefix.size()));
  // The size comes first, as it guards the two reads after it. The third segment names the album;
  // anything behind it, such as the file name a client appends, is ignored, because the item's
  // name follows from the node.
  if (segs.size() <= 2 || segs[0] != user || segs[1] != "albums") {
    http::Error(w, "Forbidden", http::kStatusForbidden);
    return true;
  }
  // Returns true so that a branch can report the error and leave in one statement.
  auto failed = [&](const Error& e) {
    LogError("album request failed", {{"m", r.Method()}, {"user", user}, {"err", e}});
    http::Error(w, "Internal Server Error", http::kStatusInternalServerError);
    return true;
  };
  Result<std::optional<store::Album>> found =
      srv.st().album(kAlbumByName, {user, std::string(segs[2])});
  if (!found) return failed(found.error());
  if (!found->has_value()) {
    http::NotFound(w, r);
    return true;
  }
  // Only the index record is added: the file stays where it is.
  Result<store::Node> node = srv.fs().NodeFor(owner, path);
  if (!node) {
    fail(node.error());
    return true;
  }
  if (node->IsDir) {
    http::Error(w, "Only files can be added to an album", http::kStatusForbidden);
    return true;
  }
  Result<bool> added = srv.st().AlbumAdd((*found)->ID, node->ID);
  if (!added) return failed(added.error());
  // 201 when a record was added, 204 when AlbumAdd worked but reports that it added none.
  status(*added ? http::kStatusCreated : http::kStatusNoContent);
  return true;
}

}  // namespace fh::server
