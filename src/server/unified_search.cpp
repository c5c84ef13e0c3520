// The clients' search box (the desktop client's tray, the apps' search):
// OCS "search/providers" names one provider, files, whose search finds the
// user's files and folders by a part of their name, a page at a time.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http/status.h"
#include "icons/icons.h"
#include "server/dav.h"
#include "server/propfind.h"
#include "server/search_query.h"
#include "server/server.h"
#include "server/text.h"
#include "util/log.h"
#include "util/strings.h"

namespace fh::server {

namespace {

using json = nlohmann::json;

constexpr std::string_view kProvider = "files";
constexpr std::string_view kIconPath = "/index.php/apps/theming/img/core/filetypes/";
// Entries of one page when the client does not say, and at most.
constexpr int64_t kDefaultPage = 5;
constexpr int64_t kMaxPage = 100;

// A whole number from the query, within [lo, hi]; `dflt` when absent or not
// a number.
int64_t queryNumber(const http::Request& r, std::string_view name, int64_t dflt, int64_t lo,
                    int64_t hi) {
  std::optional<int64_t> v = ParseInt64(r.Query(name));
  if (!v) return dflt;
  return std::clamp(*v, lo, hi);
}

}  // namespace

void Server::ocsSearchProviders(http::ResponseWriter& w, http::Request& r) {
  if (!authed(w, r)) return;
  json files = {{"id", kProvider},
                {"appId", "files"},
                {"name", "Files"},
                {"icon", baseURL(r) + std::string(kIconPath) + "folder.svg"},
                {"order", 5},
                {"triggers", json::array({kProvider})},
                {"filters", {{"term", "string"}}},
                {"inAppSearch", true}};
  ocsReply(w, r, http::kStatusOK, json::array({std::move(files)}));
}

void Server::ocsSearch(http::ResponseWriter& w, http::Request& r, std::string_view provider) {
  std::optional<std::string> user = authed(w, r);
  if (!user) return;
  if (provider != kProvider) return ocsReply(w, r, http::kStatusNotFound);
  const std::string term(TrimBlanks(r.Query("term")));
  const int64_t limit = queryNumber(r, "limit", kDefaultPage, 1, kMaxPage);
  const int64_t cursor = queryNumber(r, "cursor", 0, 0, kMaxSearchResults - limit - 1);

  std::vector<SearchHit> hits;
  if (!term.empty()) {
    // The same search by name as the apps' SEARCH, by name; one entry more
    // than the page tells whether another page follows.
    search::Query q;
    q.where = search::Cond{.op = search::Cond::Op::kLike,
                           .prop = search::Prop::kDisplayName,
                           .literal = "%" + search::LikeLiteral(term) + "%"};
    q.order = {search::Order{.prop = search::Prop::kDisplayName}};
    q.limit = cursor + limit + 1;
    Result<std::vector<SearchHit>> found = searchFiles(*user, q);
    if (!found) {
      LogError("search failed", {{"user", *user}, {"err", found.error()}});
      return ocsReply(w, r, httpStatus(found.error()).first);
    }
    hits = std::move(*found);
  }

  const std::string base = baseURL(r);
  std::string open = fileManagerURL(r);
  if (open.empty()) open = base + "/index.php/apps/files/";
  json entries = json::array();
  for (int64_t i = cursor; i < static_cast<int64_t>(hits.size()) && i < cursor + limit; ++i) {
    const SearchHit& h = hits[static_cast<size_t>(i)];
    const std::string_view name = lastSegment(h.path);
    const std::string dir = "/" + std::string(parentOf(h.path));
    const std::string type(
        icons::TypeForMime(h.node.IsDir ? std::string_view() : mimeOf(name), h.node.IsDir));
    const bool preview = !h.node.IsDir && canPreview(pv_, name);
    entries.push_back(
        {{"thumbnailUrl",
          preview ? "/index.php/core/preview?fileId=" + std::to_string(h.node.ID) + "&x=64&y=64&a=1"
                  : std::string()},
         {"title", name},
         {"subline", "in " + dir},
         // The desktop client opens the synced copy named by dir and scrollto
         // when it has one, else this address in the browser.
         {"resourceUrl", open + "?dir=" + urlQ(dir) + "&scrollto=" + urlQ(name)},
         {"icon", base + std::string(kIconPath) + type + ".svg"},
         {"rounded", false},
         {"attributes", {{"fileId", std::to_string(h.node.ID)}, {"path", "/" + h.path}}}});
  }
  const int64_t shown = static_cast<int64_t>(entries.size());
  ocsReply(w, r, http::kStatusOK,
           json{{"name", "Files"},
                {"isPaginated", static_cast<int64_t>(hits.size()) > cursor + limit},
                {"entries", std::move(entries)},
                {"cursor", cursor + shown}});
}

}  // namespace fh::server
