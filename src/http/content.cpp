/*
 * Answers a request for content of known size, held in an open file or in shared memory. Both
 * ServeContent overloads pass serveFrom a small send callback, so the header logic is shared.
 * serveFrom settles the preconditions first, which may end the reply, then the content type and
 * the ranges, and only then writes the status and the body. The reply's header map is the shared
 * state: a handler must put its ETag, Content-Type and Content-Encoding there before the call,
 * because the checks read them from it.
 */
#include "http/content.h"

#include "http/date.h"
#include "http/mime.h"
#include "http/mux.h"
#include "http/status.h"
#include "util/random.h"
#include "util/strings.h"

namespace fh::http {

namespace {

// A non-negative decimal number made of digits only.
std::optional<int64_t> Digits(std::string_view s) {
  // ParseInt64 only sees text that begins with a digit, so a leading sign is refused here: in
  // "--5" the text after the first dash is "-5", which fails.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  auto v = ParseInt64(s);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

// Outcome of one conditional field. kNone means it is absent or does not apply, which lets
// CheckPreconditions fall back to the matching date field.
enum class Cond { kNone, kTrue, kFalse };

// The entity tag at the start of `s` (W/"x" or "x") and the text after it;
// an empty tag when there is none.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimBlanks(s);
  // Index of the opening quote. When it is 2 the text has at least two characters, so the unsigned
  // subtraction below cannot wrap.
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // A blank, a control character or 0x7f inside the quotes means there is no tag. A backslash is
    // an ordinary character, so the next quote always closes the tag.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// A weak tag does not match even itself: W/"v1" on both sides is equal but begins with W.
bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks an If-Match / If-None-Match list; `match` says whether one tag fits.
template <typename F>
Cond ScanList(std::string_view list, Cond on_match, Cond on_none, F match) {
  // Blanks and stray commas are skipped, and "*" fits without asking `match`, even when the reply
  // has no ETag. A malformed tag ends the walk, so entries after it are not considered. For "v0",
  // "v1" the first tag fails, the rest starts at the comma, and the second tag is tried next.
  for (;;) {
    list = TrimBlanks(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return on_match;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) break;
    if (match(tag)) return on_match;
    list = rest;
  }
  return on_none;
}

Cond CheckIfMatch(ResponseWriter& w, Request& r) {
  std::string im = r.Header().Get("If-Match");
  if (im.empty()) return Cond::kNone;
  std::string etag = w.Header().Get("ETag");
  return ScanList(im, Cond::kTrue, Cond::kFalse,
                  [&](std::string_view tag) { return StrongMatch(tag, etag); });
}

// The outcomes are swapped compared with CheckIfMatch: a tag that fits makes this condition fail.
Cond CheckIfNoneMatch(ResponseWriter& w, Request& r) {
  std::string inm = r.Header().Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string etag = w.Header().Get("ETag");
  return ScanList(inm, Cond::kFalse, Cond::kTrue,
                  [&](std::string_view tag) { return WeakMatch(tag, etag); });
}

Cond CheckIfUnmodifiedSince(Request& r, int64_t modtime) {
  std::string ius = r.Header().Get("If-Unmodified-Since");
  if (ius.empty() || modtime == 0) return Cond::kNone;
  auto t = ParseHTTPDate(ius);
  // A date that does not parse counts as an absent field.
  if (!t) return Cond::kNone;
  return modtime <= *t ? Cond::kTrue : Cond::kFalse;
}

bool IsGetOrHead(Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

Cond CheckIfModifiedSince(Request& r, int64_t modtime) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  std::string ims = r.Header().Get("If-Modified-Since");
  if (ims.empty() || modtime == 0) return Cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  // An equal date means unchanged, so it gives kFalse and leads to a 304.
  return modtime <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(ResponseWriter& w, Request& r, int64_t modtime) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  std::string ir = r.Header().Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [tag, rest] = ScanETag(ir);
  if (!tag.empty()) return StrongMatch(tag, w.Header().Get("ETag")) ? Cond::kTrue : Cond::kFalse;
  if (modtime == 0) return Cond::kFalse;
  // The date must equal modtime exactly; a later one is not enough. Text that is neither a tag nor
  // a date also gives kFalse, so the range is dropped.
  auto t = ParseHTTPDate(ir);
  return t && *t == modtime ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("ETag").empty()) h.Del("Last-Modified");
  w.WriteHeader(kStatusNotModified);
}

// Whether the reply is already decided by a precondition; otherwise the
// Range field that applies ("" when none does) goes to `*range`.
bool CheckPreconditions(ResponseWriter& w, Request& r, int64_t modtime, std::string* range) {
  Cond c = CheckIfMatch(w, r);
  // The date is consulted only without If-Match, so a matching tag wins over a date that would
  // fail.
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(r, modtime);
  if (c == Cond::kFalse) {
    w.WriteHeader(kStatusPreconditionFailed);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      if (IsGetOrHead(r)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(kStatusPreconditionFailed);
      }
      return true;
    // Only an absent If-None-Match leads to the date check. With kTrue the tags were compared and
    // differ, and an If-Modified-Since equal to modtime must not turn that into a 304.
    case Cond::kNone:
      if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  *range = r.Header().Get("Range");
  // A failed If-Range does not refuse the request: clearing the range makes serveFrom send
  // everything with 200.
  if (!range->empty() && CheckIfRange(w, r, modtime) == Cond::kFalse) range->clear();
  return false;
}

// The last position is inclusive: start 90 and length 10 of 100 bytes give "bytes 90-99/100". This
// needs a length of at least 1, which ParseRange ensures for each range it returns.
std::string ContentRange(const ByteRange& ra, int64_t size) {
  return "bytes " + std::to_string(ra.start) + "-" + std::to_string(ra.start + ra.length - 1) +
         "/" + std::to_string(size);
}

}  // namespace

ParsedRange ParseRange(std::string_view header, int64_t size) {
  ParsedRange out;
  if (header.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  // One malformed part rejects the whole field: "bytes=1-2,x" returns this value without the range
  // already collected.
  ParsedRange invalid{ParsedRange::Kind::kInvalid, {}};
  if (!header.starts_with(kPrefix)) return invalid;
  bool noOverlap = false;
  for (std::string_view part : Split(header.substr(kPrefix.size()), ',')) {
    part = TrimBlanks(part);
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return invalid;
    std::string_view first = TrimBlanks(part.substr(0, dash));
    std::string_view last = TrimBlanks(part.substr(dash + 1));
    ByteRange ra;
    if (first.empty()) {
      // "-N": the last N bytes.
      auto n = Digits(last);
      if (!n) return invalid;
      if (*n == 0 || size == 0) {
        // An empty suffix, or any suffix of empty content, selects nothing.
        noOverlap = true;
        continue;
      }
      // "-1000" of 100 bytes is cut to 100, giving start 0 and length 100.
      if (*n > size) *n = size;
      ra.start = size - *n;
      ra.length = size - ra.start;
    } else {
      auto start = Digits(first);
      if (!start) return invalid;
      std::optional<int64_t> end;
      if (!last.empty()) {
        end = Digits(last);
        // Checked before the overlap test, so "200-100" of 100 bytes is invalid rather than
        // unsatisfiable.
        if (!end || *start > *end) return invalid;
      }
      if (*start >= size) {
        noOverlap = true;
        continue;
      }
      ra.start = *start;
      // Both ends are inclusive: "50-1000" of 100 bytes gives e = 99 and length 99 - 50 + 1 = 50.
      int64_t e = end && *end < size ? *end : size - 1;
      ra.length = e - ra.start + 1;
    }
    out.ranges.push_back(ra);
  }
  if (out.ranges.empty()) {
    if (noOverlap) out.kind = ParsedRange::Kind::kUnsatisfiable;
    // "bytes=" with no range at all selects nothing either, but is not an error.
    return out;
  }
  out.kind = ParsedRange::Kind::kRanges;
  return out;
}

namespace {

// ServeContent over a source of the content: `send(start, length)` writes
// those bytes of it, returning false when the reply broke off.
template <class Send>
void serveFrom(ResponseWriter& w, Request& r, std::string_view name, int64_t modtime_unix,
               int64_t size, Send send) {
  Headers& h = w.Header();
  // Set before the preconditions run, because a 304 without an ETag keeps this field.
  if (modtime_unix != 0) h.Set("Last-Modified", FormatHTTPDate(modtime_unix));
  std::string rangeHeader;
  if (CheckPreconditions(w, r, modtime_unix, &rangeHeader)) return;

  std::string ctype;
  if (h.Has("Content-Type")) {
    ctype = h.Get("Content-Type");
  } else {
    ctype = TypeByExtension(Extension(name));
    if (ctype.empty()) ctype = "application/octet-stream";
    h.Set("Content-Type", ctype);
  }
  if (size < 0) {
    Error(w, "negative content size computed", kStatusInternalServerError);
    return;
  }

  // kInvalid needs no branch: `ranges` stays empty below, which means the whole content.
  ParsedRange parsed = ParseRange(rangeHeader, size);
  if (parsed.kind == ParsedRange::Kind::kUnsatisfiable) {
    if (size == 0) {
      // Some clients ask for a range on every request; an empty file is
      // simply sent whole.
      parsed.kind = ParsedRange::Kind::kNone;
    } else {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      Error(w, "invalid range: failed to overlap", kStatusRequestedRangeNotSatisfiable);
      return;
    }
  }
  std::vector<ByteRange> ranges;
  if (parsed.kind == ParsedRange::Kind::kRanges) {
    // Two "0-" ranges over 1000 bytes add up to 2000, so `ranges` stays empty and the reply is a
    // 200.
    int64_t sum = 0;
    for (const ByteRange& ra : parsed.ranges) sum += ra.length;
    // More bytes than the whole content: a confused or hostile client.
    if (sum <= size) ranges = std::move(parsed.ranges);
  }

  int status = kStatusOK;
  int64_t sendSize = size;
  std::string boundary;
  std::vector<std::string> partHeads;
  std::string closing;
  if (ranges.size() == 1) {
    sendSize = ranges[0].length;
    status = kStatusPartialContent;
    h.Set("Content-Range", ContentRange(ranges[0], size));
  } else if (ranges.size() > 1) {
    boundary = HexEncode(RandomBytes(30));
    status = kStatusPartialContent;
    sendSize = 0;
    // The part heads are built before anything is sent, so that Content-Length can count them
    // exactly. Each head after the first begins with the line break that ends the previous part's
    // bytes.
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string part = i == 0 ? "" : "\r\n";
      part += "--" + boundary + "\r\n";
      part += "Content-Range: " + ContentRange(ranges[i], size) + "\r\n";
      part += "Content-Type: " + ctype + "\r\n\r\n";
      sendSize += static_cast<int64_t>(part.size()) + ranges[i].length;
      partHeads.push_back(std::move(part));
    }
    closing = "\r\n--" + boundary + "--\r\n";
    sendSize += static_cast<int64_t>(closing.size());
    // Replaces the type of the reply as a whole; the part heads already carry the content's own
    // type from `ctype`.
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(status);
  // HEAD leaves only here, so its header fields, Content-Length included, are computed as for GET.
  if (r.Method() == "HEAD") return;

  if (ranges.size() <= 1) {
    int64_t start = ranges.empty() ? 0 : ranges[0].start;
    (void)send(start, sendSize);
    return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Once a write fails, the remaining parts and the closing boundary are skipped.
    if (!w.Write(partHeads[i])) return;
    if (!send(ranges[i].start, ranges[i].length)) return;
  }
  (void)w.Write(closing);
}

}  // namespace

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, int64_t modtime_unix,
                  int fd, int64_t size) {
  // Capturing by reference is enough, because serveFrom calls the callback only before it returns.
  // The descriptor is not closed here and stays the caller's.
  serveFrom(w, r, name, modtime_unix, size, [&](int64_t start, int64_t length) {
    return static_cast<bool>(w.SendFile(fd, start, length));
  });
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, int64_t modtime_unix,
                  const std::shared_ptr<const std::string>& content) {
  // `content` must not be null, as its size is read at once.
  serveFrom(w, r, name, modtime_unix, static_cast<int64_t>(content->size()),
            [&](int64_t start, int64_t length) {
              return static_cast<bool>(
                  w.WriteShared(content, static_cast<size_t>(start), static_cast<size_t>(length)));
            });
}

}  // namespace fh::http
