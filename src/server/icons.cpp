// The file-type icons of the desktop client's activity list:
// "/apps/theming/img/core/filetypes/<type>.svg", also under /index.php.
#include <string_view>

#include "http/mux.h"
#include "http/status.h"
#include "icons/icons.h"
#include "server/server.h"
#include "server/text.h"

namespace fh::server {

namespace {

constexpr std::string_view kFileTypesPath = "/apps/theming/img/core/filetypes/";
constexpr std::string_view kIconSuffix = ".svg";
// The longest type name asked for that still gets the generic icon.
constexpr size_t kMaxTypeName = 64;
// A week: the icons change only with the program.
constexpr std::string_view kIconCacheControl = "public, max-age=604800";

// The type name of "<type>.svg" when it is one: 1 to kMaxTypeName of a-z,
// 0-9 and "-". Empty for anything else.
std::string_view typeName(std::string_view segment) {
  if (!segment.ends_with(kIconSuffix)) return {};
  segment.remove_suffix(kIconSuffix.size());
  if (segment.empty() || segment.size() > kMaxTypeName) return {};
  for (char c : segment) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return {};
  }
  return segment;
}

}  // namespace

void Server::handleFileTypeIcon(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    return http::Error(w, "Method Not Allowed", http::kStatusMethodNotAllowed);
  }
  std::string_view path = r.Path();
  path = withoutIndexPrefix(path);
  if (!path.starts_with(kFileTypesPath)) return http::NotFound(w, r);
  const std::string_view type = typeName(path.substr(kFileTypesPath.size()));
  if (type.empty()) return http::NotFound(w, r);
  // A type without an icon of its own (a newer client's, say) gets the
  // generic one rather than a broken image.
  const std::string_view svg =
      icons::FindIcon(type).value_or(icons::FindIcon(icons::kGenericType).value_or(""));
  w.Header().Set("Content-Type", "image/svg+xml");
  w.Header().Set("Cache-Control", kIconCacheControl);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", icons::kIconPolicy);
  (void)w.Write(svg);
}

}  // namespace fh::server
