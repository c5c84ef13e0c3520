/*
 * Maps file name extensions to media types and builds Content-Disposition values. A type lookup
 * lower-cases the extension, scans the built-in table and only then turns to a map loaded from the
 * system's file. The disposition builder picks the plainest of three forms that can carry the file
 * name, with the token tests deciding between bare and quoted.
 */
#include "http/mime.h"

#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/strings.h"

namespace fh::http {

namespace {

struct BuiltinType {
  std::string_view ext;
  std::string_view type;
};

constexpr BuiltinType kBuiltinTypes[] = {
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/x-wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml; charset=utf-8"},
    {"zip", "application/zip"},
};

using TypeMap = std::unordered_map<std::string, std::string>;

// The types of /etc/mime.types: "type ext ext ..." per line, "#" comments.
const TypeMap& SystemTypes() {
  // Initialised once even when several threads arrive together, and never freed, so the map stays
  // usable while the process shuts down.
  static TypeMap* types = [] {
    auto* m = new TypeMap();
    // If the file cannot be opened, the first getline fails and the map stays empty.
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::vector<std::string_view> words;
      for (std::string_view w : Split(line, ' ')) {
        // Runs of spaces and tabs leave empty pieces, which are dropped. The views point into
        // `line`, so they last only until the next line is read.
        for (std::string_view part : Split(w, '\t')) {
          if (!part.empty()) words.push_back(part);
        }
      }
      // Blank lines, pure comments and types without an extension add nothing.
      if (words.size() < 2) continue;
      std::string type(words[0]);
      if (type.starts_with("text/") && type.find("charset") == std::string::npos) {
        type += "; charset=utf-8";
      }
      // emplace keeps an entry that is already there, so the first type listed for an extension
      // wins.
      for (size_t i = 1; i < words.size(); ++i) m->emplace(AsciiLower(words[i]), type);
    }
    return m;
  }();
  return *types;
}

bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Rules out controls, space, DEL and every byte from 0x80 up, besides the separators.
  return u > ' ' && u < 0x7f && !IsTSpecial(c);
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  if (ext.starts_with('.')) ext.remove_prefix(1);
  if (ext.empty()) return {};
  std::string lower = AsciiLower(ext);
  for (const BuiltinType& b : kBuiltinTypes) {
    if (b.ext == lower) return std::string(b.type);
  }
  const TypeMap& sys = SystemTypes();
  if (auto it = sys.find(lower); it != sys.end()) return it->second;
  return {};
}

std::string_view Extension(std::string_view name) {
  // `i` is one past the byte looked at, so the unsigned counter can stop at 0. In "a.tar.gz" the
  // scan from the end meets a dot at i = 6 and returns the text from index 5, ".gz". A slash ends
  // it, so a dot in a directory name is not taken.
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::string ContentDisposition(std::string_view kind, std::string_view filename) {
  if (!IsToken(kind)) return {};
  std::string out = AsciiLower(kind);
  out += "; filename";
  bool needsEncoding = false;
  for (char c : filename) {
    auto u = static_cast<unsigned char>(c);
    // A tab does not force the encoded form; by itself it leads to the quoted one.
    if ((u < ' ' || u > '~') && c != '\t') needsEncoding = true;
  }
  if (needsEncoding) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The charset comes first, then an empty language between the two apostrophes.
    out += "*=utf-8''";
    for (char c : filename) {
      auto u = static_cast<unsigned char>(c);
      // Apostrophe and percent are escaped because they have a meaning in this form. The byte 0xC3
      // becomes "%C3": the high four bits give C, the low four 3.
      if (u <= ' ' || u >= 0x7f || c == '*' || c == '\'' || c == '%' || IsTSpecial(c)) {
        out += '%';
        out += kHex[u >> 4];
        out += kHex[u & 15];
      } else {
        out += c;
      }
    }
    return out;
  }
  out += '=';
  // An empty name is not a token, so it ends up as filename="".
  if (IsToken(filename)) {
    out += filename;
    return out;
  }
  out += '"';
  for (char c : filename) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace fh::http
