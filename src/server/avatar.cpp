// The users' avatars the clients show: "/avatar/<user>/<size>" and
// "/avatar/<user>/<size>/dark" (also under /index.php) for the mobile apps,
// "/remote.php/dav/avatars/<user>/<size>.png" for the desktop client. Each is
// a generated image of the name alone: the account is never looked up, so
// neither the reply nor its timing tells whether one exists.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "avatar/avatar.h"
#include "http/content.h"
#include "http/mux.h"
#include "http/status.h"
#include "server/server.h"
#include "server/text.h"
#include "store/store.h"
#include "util/log.h"
#include "util/strings.h"

namespace fh::server {

namespace {

constexpr std::string_view kAvatarPath = "/avatar/";
constexpr std::string_view kDavAvatarPath = "/remote.php/dav/avatars/";
constexpr std::string_view kPngSuffix = ".png";
constexpr std::string_view kDarkSegment = "dark";
// A day: an avatar changes only with the program's drawing, and the entity
// tag makes a revalidation cheap.
constexpr std::string_view kAvatarCacheControl = "public, max-age=86400";

struct AvatarAsk {
  std::string_view user;
  int size = 0;  // snapped
  bool dark = false;
};

// The size drawn for a size segment of decimal digits only (a number too
// long to parse is more than the largest size); nothing for anything else.
std::optional<int> sizeOf(std::string_view segment) {
  if (segment.empty()) return std::nullopt;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return avatar::SnapSize(ParseInt64(segment).value_or(INT64_MAX));
}

// What a path asks for, or nothing when it is no avatar's.
std::optional<AvatarAsk> avatarAsk(std::string_view path) {
  std::vector<std::string_view> parts;
  bool dav = false;
  if (path.starts_with(kDavAvatarPath)) {
    dav = true;
    parts = Split(path.substr(kDavAvatarPath.size()), '/');
  } else {
    path = withoutIndexPrefix(path);
    if (!path.starts_with(kAvatarPath)) return std::nullopt;
    parts = Split(path.substr(kAvatarPath.size()), '/');
  }
  AvatarAsk ask;
  std::string_view size;
  if (dav) {
    if (parts.size() != 2 || !parts[1].ends_with(kPngSuffix)) return std::nullopt;
    size = parts[1].substr(0, parts[1].size() - kPngSuffix.size());
  } else {
    if (parts.size() == 3 && parts[2] == kDarkSegment) {
      ask.dark = true;
    } else if (parts.size() != 2) {
      return std::nullopt;
    }
    size = parts[1];
  }
  // A name no account can have is refused by its form alone.
  if (!store::ValidUserName(parts[0])) return std::nullopt;
  std::optional<int> snapped = sizeOf(size);
  if (!snapped) return std::nullopt;
  ask.user = parts[0];
  ask.size = *snapped;
  return ask;
}

}  // namespace

void Server::handleAvatar(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    return http::Error(w, "Method Not Allowed", http::kStatusMethodNotAllowed);
  }
  std::optional<AvatarAsk> ask = avatarAsk(r.Path());
  if (!ask) return http::NotFound(w, r);
  Result<std::shared_ptr<const std::string>> png =
      avatar::Default().Get(ask->user, ask->size, ask->dark);
  if (!png) {
    LogError("avatar not drawn", {{"size", ask->size}, {"err", png.error()}});
    return http::Error(w, "Internal Server Error", http::kStatusInternalServerError);
  }
  w.Header().Set("Content-Type", "image/png");
  w.Header().Set("Cache-Control", kAvatarCacheControl);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("ETag", avatar::ETag(ask->user, ask->size, ask->dark));
  http::ServeContent(w, r, "avatar.png", 0, *png);
}

}  // namespace fh::server
