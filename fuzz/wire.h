// Requests read off raw bytes the way a connection of the server reads them,
// for the fuzz targets that need a whole Request: the connection's parser
// set-up and buffer limit, Exchange::Prepare, the handler, the reply, and the
// next request while the connection stays usable.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace fh::fuzz {

// A handler that also notes what it found, for the transcript.
using WireHandler =
    std::function<void(http::ResponseWriter& w, http::Request& r, std::string* notes)>;

struct Wire {
  // The server's limit on one request header.
  size_t max_header_bytes = 1 << 20;
  // The most bytes one read off the socket takes: the connection's 64 KiB,
  // or a few bytes to see a header arrive in pieces.
  size_t read_size = 65536;
  // At most this many requests are read off one connection.
  size_t max_requests = 8;
};

// Longer inputs are not served (they would not fit the socket's buffer).
inline constexpr size_t kMaxWireBytes = 64 * 1024;

// Serves the requests in `wire`, sent by a client that then stops sending,
// and gives a transcript: per request how the header ended (a parse error,
// a refusal, or served with the handler's notes), and the status of each
// reply. Checks that every request that got an answer got exactly one
// well-formed reply, in order.
std::string ServeWire(std::string_view wire, const Wire& opts, const WireHandler& handler);

// A field value as the parser hands it over: no line break, no NUL, no blank
// at either end.
bool CleanFieldValue(std::string_view v);

}  // namespace fh::fuzz
