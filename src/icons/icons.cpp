/*
 * Maps a content type to an icon type name, and a type name to its SVG. TypeForMime normalizes its
 * input, then tries the exact table before the broader prefix rules, so the order of the steps
 * decides the result. The views returned for type names refer to constants, not to the caller's
 * text.
 */
#include "icons/icons.h"

#include <string>

namespace fh::icons {

namespace {

// Office documents, archives and the source-code types that are not text/x-*.
// Kept short and in step with FILETYPES in src/web/assets/app.js.
constexpr MimeType kExact[] = {
    {"application/pdf", "application-pdf"},
    {"application/msword", "x-office-document"},
    {"application/rtf", "x-office-document"},
    {"application/vnd.oasis.opendocument.text", "x-office-document"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     "x-office-document"},
    {"application/vnd.ms-excel", "x-office-spreadsheet"},
    {"application/vnd.oasis.opendocument.spreadsheet", "x-office-spreadsheet"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "x-office-spreadsheet"},
    {"text/csv", "x-office-spreadsheet"},
    {"application/vnd.ms-powerpoint", "x-office-presentation"},
    {"application/vnd.oasis.opendocument.presentation", "x-office-presentation"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
     "x-office-presentation"},
    {"application/zip", "package-x-generic"},
    {"application/gzip", "package-x-generic"},
    {"application/x-tar", "package-x-generic"},
    {"application/x-7z-compressed", "package-x-generic"},
    {"application/vnd.rar", "package-x-generic"},
    {"application/x-xz", "package-x-generic"},
    {"application/json", "text-code"},
    {"application/javascript", "text-code"},
    {"application/xml", "text-code"},
    {"application/x-sh", "text-code"},
    {"text/css", "text-code"},
    {"text/html", "text-code"},
    {"text/javascript", "text-code"},
    {"text/xml", "text-code"},
};

// A content type without its parameters and surrounding blanks, in lower case.
std::string bareType(std::string_view mime) {
  // Without a ";" find gives npos and the whole text is kept. "  Application/PDF ; name=x" is cut
  // at the ";", then trimmed and lowered to "application/pdf".
  mime = mime.substr(0, mime.find(';'));
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  std::string out(mime);
  for (char& c : out) {
    // Changes ASCII letters only, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Compares exactly, case included; a name without an icon gives nullopt rather than the generic
// icon.
std::optional<std::string_view> FindIcon(std::string_view type) {
  for (const Icon& i : Icons()) {
    if (i.type == type) return i.svg;
  }
  return std::nullopt;
}

// The span refers to a constant table, so it stays valid for the whole run.
std::span<const MimeType> ExactTypes() { return kExact; }

std::string_view TypeForMime(std::string_view mime, bool dir) {
  if (dir) return "folder";
  const std::string m = bareType(mime);
  for (const MimeType& e : kExact) {
    if (e.mime == m) return e.type;
  }
  for (std::string_view media : {"image", "video", "audio"}) {
    // The size test guards the index: "image" alone has no character at 5. Requiring the "/" keeps
    // "imagery/png" from counting as an image. Returning `media` is fine, since it views a literal
    // and not the local `m`.
    if (m.size() > media.size() && m.starts_with(media) && m[media.size()] == '/') return media;
  }
  // Must precede the "text/" rule, which would match these types too and give "text".
  if (m.starts_with("text/x-")) return "text-code";
  if (m.starts_with("text/")) return "text";
  return kGenericType;
}

}  // namespace fh::icons
