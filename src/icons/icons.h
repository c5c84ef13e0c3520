// File-type icons: one small SVG (32x32 viewBox) per type name of the
// Nextcloud clients ("folder", "text", "x-office-document", ...), built into
// the program from src/icons/assets/ (see cmake/embed.cmake), so nothing is read
// from disk to serve them; and the type name of a content type.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace fh::icons {

struct Icon {
  std::string_view type;  // the type name: the file's name without ".svg"
  std::string_view svg;   // its bytes as built in
};

// Every built-in icon, in the order the build listed them.
const std::vector<Icon>& Icons();

// The SVG of the type `type` ("folder", "application-pdf"), or nothing.
std::optional<std::string_view> FindIcon(std::string_view type);

// The type of whatever has no better one.
inline constexpr std::string_view kGenericType = "file";

// The policy an icon is served with: an SVG opened on its own runs nothing
// and loads nothing; its inline presentation stays allowed.
inline constexpr std::string_view kIconPolicy = "default-src 'none'; style-src 'unsafe-inline'";

// A content type that has a type of its own, matched exactly.
struct MimeType {
  std::string_view mime;
  std::string_view type;
};

// The content types TypeForMime matches exactly, before its rules by prefix.
// The file manager's script (src/web/assets/app.js, FILETYPES) holds the same
// table in the same order.
std::span<const MimeType> ExactTypes();

// The type name for a folder (`dir`: "folder") or a file of content type
// `mime`, parameters and letter case ignored: one of ExactTypes, else
// image/* "image", video/* "video", audio/* "audio", text/x-* "text-code",
// text/* "text", anything else kGenericType. Every name it gives has an icon.
std::string_view TypeForMime(std::string_view mime, bool dir);

}  // namespace fh::icons
