/*
 * Converts small pieces of text: file names to MIME types, byte counts to readable sizes, strings
 * to their URL, XML and JSON forms, ids to padded strings, and paths to paths without a script
 * prefix. The functions stand alone, except that mimeOf uses the two helpers above it. Its
 * per-thread map is the only state kept here between calls, so no lock is taken.
 */
#include "server/text.h"

#include <charconv>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "http/mime.h"
#include "http/url.h"
#include "util/strings.h"

namespace fh::server {

namespace {

// The extension of the last element of `name`, dot included, lower-cased;
// "" when that element has no dot.
std::string lowerExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a folder: "a.d/readme" gives "", while "a.d/x.tar.GZ"
  // gives ".gz".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return AsciiLower(name.substr(dot));
}

}  // namespace

namespace {

std::string typeOfExtension(const std::string& ext) {
  // Searched before http::TypeByExtension, so these answers win over it. Keys must be lower-case
  // with the dot, the form lowerExtension returns.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".heic", "image/heic"},     {".heif", "image/heif"},       {".mov", "video/quicktime"},
      {".mp4", "video/mp4"},       {".m4v", "video/x-m4v"},       {".webp", "image/webp"},
      {".pdf", "application/pdf"}, {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".png", "image/png"},       {".gif", "image/gif"},         {".txt", "text/plain"},
      {".md", "text/markdown"},    {".json", "application/json"}, {".zip", "application/zip"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  std::string type = http::TypeByExtension(ext);
  if (type.empty()) return "application/octet-stream";
  // Drops parameters: "text/html; charset=utf-8" becomes "text/html".
  if (size_t semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type;
}

}  // namespace

std::string mimeOf(std::string_view name) {
  const std::string ext = lowerExtension(name);
  if (ext.empty()) return "application/octet-stream";
  // Every download asks; the answers for the short extensions this thread met
  // lately are kept (a few dozen, dropped all at once when there are more), so
  // that names made up to fill the memory of every thread find no room.
  constexpr size_t kKept = 64;
  // Counted with the dot, so at most fifteen characters after it; longer extensions are looked up
  // each time.
  constexpr size_t kLongestKept = 16;
  if (ext.size() > kLongestKept) return typeOfExtension(ext);
  thread_local std::unordered_map<std::string, std::string> kept;
  if (auto it = kept.find(ext); it != kept.end()) return it->second;
  std::string type = typeOfExtension(ext);
  // Checked before inserting, so the map never exceeds 64 entries; the 65th distinct extension
  // empties it and becomes its only entry.
  if (kept.size() >= kKept) kept.clear();
  kept.emplace(ext, type);
  return type;
}

std::string human(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr char kUnits[] = {'K', 'M', 'G', 'T'};
  double v = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Stops at the last unit, so 2048 TiB prints as "2048.0 TiB" instead of reading past kUnits.
  while (v >= 1024 && unit + 1 < sizeof kUnits) {
    v /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %ciB", v, kUnits[unit]);
  return buf;
}

// Relies on query escaping writing a space as '+' and a real plus as "%2B": each '+' left in `q`
// was a space, and "%20" also holds outside a query.
std::string urlQ(std::string_view text) {
  std::string q = http::QueryEscape(text);
  std::string out;
  out.reserve(q.size());
  for (char c : q) {
    if (c == '+') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

// Works in one pass, so the ampersands it writes are not escaped again. Single quotes stay as they
// are, so attribute values need double quotes around them.
std::string xesc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string jsonSafe(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 1);
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string fileIDString(int64_t id, std::string_view instance_id) {
  // The id with at least eight digits, then the instance.
  char digits[24];
  // 24 bytes hold any int64_t, at most 20 characters with its sign. to_chars writes no terminator,
  // so the length comes from `end`.
  const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  const size_t sign = id < 0 ? 1 : 0;
  const std::string_view num(digits + sign, static_cast<size_t>(end - digits) - sign);
  const size_t width = 8 - sign;  // the sign counts toward the eight
  std::string out(digits, sign);
  // Zeros go between sign and digits: 42 becomes "00000042" and -42 becomes "-0000042". Longer ids
  // are not cut.
  if (num.size() < width) out.append(width - num.size(), '0');
  out.append(num);
  out.append(instance_id);
  return out;
}

// "/index.php/login" gives "/login". The result points into the caller's string, which must
// outlive it.
std::string_view withoutIndexPrefix(std::string_view path) {
  constexpr std::string_view kIndexPrefix = "/index.php";
  if (path.starts_with(kIndexPrefix)) path.remove_prefix(kIndexPrefix.size());
  return path;
}

}  // namespace fh::server
