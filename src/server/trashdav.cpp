// The trash bin over WebDAV: "/remote.php/dav/trashbin/<user>/trash/" lists
// an account's trashed items, and each item there can be downloaded (GET,
// HEAD), restored (MOVE) or destroyed (DELETE); DELETE on the trash itself
// empties it. Only the top level of the trash is addressable: a name there is
// "<name>.d<deletion second>", never a path into a trashed folder.
//
// The handlers parse the request, call one operation of the tree and answer;
// every change on the disk is the tree's.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
#include "vfs/vfs.h"

namespace fh::server {

namespace {

constexpr std::string_view kTrashPrefix = "/remote.php/dav/trashbin/";
constexpr std::string_view kItemMethods = "OPTIONS, GET, HEAD, MOVE, DELETE, PROPFIND";
constexpr std::string_view kTrashMethods = "OPTIONS, DELETE, PROPFIND";

// The error reply of `e`, logged when it is the server's own failure.
void fail(http::ResponseWriter& w, http::Request& r, std::string_view user, const Error& e) {
  if (httpStatus(e).first == http::kStatusInternalServerError) {
    LogError("trash request failed", {{"m", r.Method()}, {"user", user}, {"err", e}});
  }
  errorReply(w, e);
}

void methodNotAllowed(http::ResponseWriter& w, std::string_view allow) {
  w.SetAllow(std::string(allow));
  http::Error(w, "Method Not Allowed", http::kStatusMethodNotAllowed);
}

}  // namespace

void Server::handleTrash(http::ResponseWriter& w, http::Request& r) {
  const std::string_view m = r.Method();
  if (m == "OPTIONS") {
    davOptions(w);
    return;
  }
  std::optional<std::string> user = authed(w, r);
  if (!user) return;

  // <user>/<section>/<item>; the item keeps any "/" after the second one.
  std::string_view rest = r.Path();
  rest.remove_prefix(std::min(rest.size(), kTrashPrefix.size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto take = [&rest]() {
    const size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return piece;
  };
  const std::string_view u = take();
  const std::string_view section = take();
  const std::string_view item = rest;

  if (u != *user) {
    http::Error(w, "Forbidden", http::kStatusForbidden);
    return;
  }
  const std::string home = std::string(kTrashPrefix) + *user + "/";
  if (section.empty() || section == "restore") {
    if (m != "PROPFIND") return http::NotFound(w, r);
    trashCollection(w, r, section.empty() ? home : home + "restore/", {}, *user);
    return;
  }
  if (section != "trash") return http::NotFound(w, r);

  if (item.empty()) {
    if (m == "PROPFIND") {
      std::vector<store::TrashItem> items;
      if (r.Header().Get("Depth") != "0") {
        Result<std::vector<store::TrashItem>> listed =
            st_.trashQuery("WHERE owner=? ORDER BY deleted_at DESC, id DESC", {std::string(*user)});
        if (!listed) return fail(w, r, *user, listed.error());
        items = std::move(*listed);
      }
      trashCollection(w, r, home + "trash/", items, *user);
    } else if (m == "DELETE") {
      // A listing that fails is an error, not an empty trash.
      if (Status s = tree_->EmptyTrash(*user); !s) return fail(w, r, *user, s.error());
      emptyReply(w, http::kStatusNoContent);
    } else {
      methodNotAllowed(w, kTrashMethods);
    }
    return;
  }

  Result<std::optional<store::TrashItem>> found = st_.TrashByName(*user, item);
  if (!found) return fail(w, r, *user, found.error());
  if (!found->has_value()) return http::NotFound(w, r);
  const store::TrashItem& rec = **found;
  if (m == "GET" || m == "HEAD") {
    if (rec.IsDir) return methodNotAllowed(w, kItemMethods);
    // The row gives the entity tag the conditional requests compare with.
    Result<std::optional<store::Node>> row =
        st_.NodeByPath(tree::TrashOwner(*user), std::to_string(rec.ID));
    if (!row) return fail(w, r, *user, row.error());
    const std::string real = fs_.TrashPath(*user, rec.ID);
    Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return fail(w, r, *user, Error::FromErrno("open", real, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return fail(w, r, *user, Error::FromErrno("fstat", real, errno));
    }
    if (!S_ISREG(st.st_mode)) return http::NotFound(w, r);
    w.Header().Set("Content-Type", mimeOf(rec.Name));
    if (row->has_value()) w.Header().Set("ETag", "\"" + (*row)->ETag + "\"");
    contentGuards(w);
    http::ServeContent(w, r, rec.Name, st.st_mtime, fd.get(), st.st_size);
  } else if (m == "MOVE") {
    // The item goes back where it was; a Destination is not asked for.
    Result<std::string> restored = tree_->Restore(rec);
    if (!restored) return fail(w, r, *user, restored.error());
    emptyReply(w, http::kStatusCreated);
  } else if (m == "DELETE") {
    if (Status s = tree_->Purge(rec); !s) return fail(w, r, *user, s.error());
    emptyReply(w, http::kStatusNoContent);
  } else if (m == "PROPFIND") {
    trashCollection(w, r, "", {rec}, *user);
  } else {
    methodNotAllowed(w, kItemMethods);
  }
}

void Server::trashCollection(http::ResponseWriter& w, http::Request& r, std::string_view href,
                             const std::vector<store::TrashItem>& items, std::string_view user) {
  discardBody(r);
  // Every row is read before the reply starts, so that a database that
  // cannot give one is answered with an error rather than a shorter list.
  // A record without a row (a purge that stopped half way) is left out.
  const std::string owner = tree::TrashOwner(user);
  std::vector<std::pair<const store::TrashItem*, store::Node>> rows;
  rows.reserve(items.size());
  for (const store::TrashItem& item : items) {
    Result<std::optional<store::Node>> row = st_.NodeByPath(owner, std::to_string(item.ID));
    if (!row) return fail(w, r, user, row.error());
    if (row->has_value()) rows.emplace_back(&item, std::move(**row));
  }

  MultiStatus out(w);
  if (!href.empty()) {
    out.Append("<d:response><d:href>");
    out.AppendEscaped(href);
    out.Append(
        "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
        "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>");
  }
  const std::string base = std::string(kTrashPrefix) + std::string(user) + "/trash";
  for (const auto& [item, node] : rows) {
    writeTrashEntry(out, davHref(base, item->ItemName(), item->IsDir), *item, node, user);
  }
  out.Finish();
}

void Server::writeTrashEntry(MultiStatus& out, std::string_view href, const store::TrashItem& item,
                             const store::Node& node, std::string_view user) {
  out.Append("<d:response><d:href>");
  out.AppendEscaped(href);
  out.Append("</d:href><d:propstat><d:prop><d:getlastmodified>");
  out.AppendHTTPDate(node.Mtime);
  if (item.IsDir) {
    out.Append("</d:getlastmodified><d:resourcetype><d:collection/></d:resourcetype>");
  } else {
    out.Append("</d:getlastmodified><d:resourcetype/><d:getcontentlength>");
    out.AppendInt(node.Size);
    out.Append("</d:getcontentlength><d:getcontenttype>");
    out.AppendEscaped(mimeOf(item.Name));
    out.Append("</d:getcontenttype>");
  }
  out.Append("<d:getetag>\"");
  out.Append(node.ETag);
  // The Android app reads a trashed item's oc:id as a number (the id of its
  // thumbnail), so here it is the bare file id, without the instance id.
  out.Append("\"</d:getetag><oc:id>");
  out.AppendInt(node.ID);
  out.Append("</oc:id><oc:fileid>");
  out.AppendInt(node.ID);
  out.Append("</oc:fileid><oc:size>");
  out.AppendInt(item.Size);
  out.Append(!item.IsDir && canPreview(pv_, item.Name)
                 ? "</oc:size><nc:has-preview>true</nc:has-preview><nc:trashbin-filename>"
                 : "</oc:size><nc:has-preview>false</nc:has-preview><nc:trashbin-filename>");
  out.AppendEscaped(item.Name);
  out.Append("</nc:trashbin-filename><nc:trashbin-original-location>");
  out.AppendEscaped(item.OrigPath());
  out.Append("</nc:trashbin-original-location><nc:trashbin-deletion-time>");
  out.AppendInt(item.DeletedAt);
  out.Append("</nc:trashbin-deletion-time><nc:trashbin-deleted-by-id>");
  out.AppendEscaped(user);
  out.Append("</nc:trashbin-deleted-by-id><nc:trashbin-deleted-by-display-name>");
  out.AppendEscaped(user);
  out.Append(
      "</nc:trashbin-deleted-by-display-name></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
      "</d:propstat></d:response>");
}

}  // namespace fh::server
