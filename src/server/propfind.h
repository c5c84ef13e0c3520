// The file property set of the WebDAV listing methods: the href of a path,
// the multistatus framing and the one fixed entry written for every file and
// folder, plus the reading of PROPPATCH bodies.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "http/response.h"
#include "preview/preview.h"
#include "server/server.h"
#include "server/xml.h"
#include "store/types.h"
#include "util/error.h"

namespace fh::server {

// The namespace URIs of the four fixed prefixes d, s, oc and nc.
inline constexpr std::string_view kNSDav = "DAV:";
inline constexpr std::string_view kNSSabre = "http://sabredav.org/ns";
inline constexpr std::string_view kNSOwnCloud = "http://owncloud.org/ns";
inline constexpr std::string_view kNSNextcloud = "http://nextcloud.org/ns";

// The href text of `rel` (a relative path, "" for the root) below `base`:
// each segment percent-encoded as a path segment after a "/", and a final
// "/" for a folder. Not yet XML-escaped.
std::string davHref(std::string_view base, std::string_view rel, bool dir);

// The permission letters of an entry: "G" read-only, "GCK" the mount point
// of a writable share, "RGDNVCK" a folder, "RGDNVW" a file.
std::string_view davPerms(bool readOnly, bool shareRoot, bool dir);

// Whether clients are told a file has a preview: what the preview manager
// says it makes previews of.
bool canPreview(const preview::Manager& pv, std::string_view name);

// A multistatus body in the making: status 207, the XML content type, the
// declaration line and the start tag are written by the constructor; the
// text goes out in pieces of 32768 bytes; Finish writes the end tag and
// flushes. Besides plain text it writes numbers, dates and escaped text
// straight into its buffer, so that an entry costs no allocation.
class MultiStatus {
 public:
  static constexpr size_t kBufferSize = 32768;

  // `withSabre`: whether the start tag declares the s prefix as well.
  explicit MultiStatus(http::ResponseWriter& w, bool withSabre = true);
  MultiStatus(const MultiStatus&) = delete;
  MultiStatus& operator=(const MultiStatus&) = delete;

  void Append(std::string_view text) {
    if (text.size() <= kBufferSize - len_) {
      std::memcpy(buf_.get() + len_, text.data(), text.size());
      len_ += text.size();
      return;
    }
    appendSlow(text);
  }
  // The decimal digits of `v`, as std::to_string writes them.
  void AppendInt(int64_t v);
  // `text` escaped for XML as xesc escapes it.
  void AppendEscaped(std::string_view text);
  // The date of `unixSeconds` as http::FormatHTTPDate writes it.
  void AppendHTTPDate(int64_t unixSeconds);
  void Finish();

 private:
  void appendSlow(std::string_view text);
  void flush();

  http::ResponseWriter& w_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  bool failed_ = false;
  // The day of the last date written and its text up to the time of day.
  int64_t dateDay_ = 0;
  std::string dateDayText_;
};

// What one entry shows besides its node.
struct EntryInfo {
  bool favorite = false;
  std::string_view href{};  // as davHref gives it
  std::string_view etag{};  // the entity tag text, without quotes
  int64_t size = 0;         // the size shown (a folder's total)
  bool readOnly = false;
  bool shareRoot = false;
  bool hasPreview = false;
  // The content type of a file, escaped for XML; empty: worked out from the
  // node's name.
  std::string_view contentType{};
};

// One response element with the full property set of `node`.
void writeEntry(const Server& srv, MultiStatus& out, const store::Node& node, const EntryInfo& e);

// One property named in a PROPPATCH body.
struct PatchProp {
  xml::Name name{};
  std::string value{};  // character data directly inside the property element
  bool remove = false;  // it stood inside a remove element
};

// Collects the properties of a PROPPATCH body from its tokens. Element names
// are compared by local name only: a set or remove element directly inside
// the root element is the current action; the first prop element met while
// none is open marks the property level, whose direct children are the
// properties, in document order.
class PatchReader {
 public:
  void operator()(const xml::Token& t);
  std::vector<PatchProp>& props() { return props_; }

 private:
  enum class Action { kNone, kSet, kRemove };
  int depth_ = 0;
  Action action_ = Action::kNone;
  int propDepth_ = 0;  // depth of the open prop element; 0 when none is open
  bool inProp_ = false;
  std::vector<PatchProp> props_;
};

}  // namespace fh::server
