// Serving the content of a file: conditional requests and byte ranges.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace fh::http {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

struct ParsedRange {
  enum class Kind {
    kNone,           // no Range field: send everything
    kInvalid,        // a Range field that does not parse: ignored, send everything
    kRanges,         // the ranges to send
    kUnsatisfiable,  // well-formed, but no range overlaps the content: 416
  };
  Kind kind = Kind::kNone;
  std::vector<ByteRange> ranges;
};

// The ranges of a Range field value for content of `size` bytes: "bytes="
// followed by comma-separated "first-last", "first-" or "-suffix" ranges (an
// end past the content is cut to it; a suffix longer than the content means
// all of it). Ranges that start past the end are dropped; when nothing is left
// of a well-formed field the result is kUnsatisfiable.
ParsedRange ParseRange(std::string_view header, int64_t size);

// Replies with the content of the open file `fd` of `size` bytes named
// `name`, for GET and HEAD (and other methods for their preconditions):
//   - Last-Modified from `modtime_unix` (none when it is 0), "Accept-Ranges: bytes";
//   - the Content-Type the handler set, else the type of the name's
//     extension, else application/octet-stream (the content is never sniffed);
//   - the preconditions If-Match (against the ETag the handler set in the reply
//     header, strong comparison), If-Unmodified-Since, If-None-Match (weak
//     comparison; 304 for GET and HEAD, 412 otherwise), If-Modified-Since (GET
//     and HEAD, only without If-None-Match), in that order; 304 drops the
//     content fields (and Last-Modified when there is an ETag);
//   - If-Range (an ETag or a date) deciding whether Range applies; one range
//     gives 206 with Content-Range, several give 206 multipart/byteranges with
//     an exact Content-Length; a well-formed range outside non-empty content
//     gives 416 with "Content-Range: bytes */size"; an unparsable Range field,
//     or ranges adding up to more than the content, are ignored (200);
//   - for HEAD only the header. The body is sent with sendfile(2).
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, int64_t modtime_unix,
                  int fd, int64_t size);
// The same for content held in memory, sent from where it is.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, int64_t modtime_unix,
                  const std::shared_ptr<const std::string>& content);

}  // namespace fh::http
