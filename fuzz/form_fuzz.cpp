// Form bodies: the parser of query strings and url-encoded bodies, and
// Request::ParseForm over a body sent with a Content-Length or chunked,
// against a body limit.
//
// The first byte picks the framing (bit 0: chunked, with chunks of 1 to 16
// bytes from bits 1-4) and the limit (bits 5-6: the body's size, one byte
// less, 64 KiB, none). The rest is the body.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz.h"
#include "http/request.h"
#include "http/url.h"
#include "wire.h"

namespace {

using namespace fh;

std::vector<http::Values::Pair> Pairs(const http::Values& v) { return {v.begin(), v.end()}; }

void CheckQuery(std::string_view text) {
  Status st;
  const http::Values v = http::ParseQuery(text, &st);
  size_t parts = 1;
  for (char c : text) parts += c == '&';
  FH_FUZZ_CHECK(v.size() <= parts);
  // Pairs written out and parsed again come back whole, sorted by key.
  Status again;
  const http::Values back = http::ParseQuery(v.Encode(), &again);
  FH_FUZZ_CHECK(again);
  std::vector<http::Values::Pair> sorted = Pairs(v);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  FH_FUZZ_CHECK(Pairs(back) == sorted);
  // A text without ';' or '%' has no malformed part.
  if (text.find_first_of(";%") == std::string_view::npos) FH_FUZZ_CHECK(st);
}

std::string Chunked(std::string_view body, size_t piece) {
  std::string out;
  char size[32];
  for (size_t at = 0; at < body.size(); at += piece) {
    std::string_view chunk = body.substr(at, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    out += size;
    out += chunk;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

void CheckParseForm(uint8_t mode, std::string_view body) {
  const bool chunked = (mode & 1) != 0;
  const size_t piece = 1 + ((mode >> 1) & 15);
  const int64_t size = static_cast<int64_t>(body.size());
  const int64_t limits[] = {size, size - 1, 64 * 1024, -1};
  const int64_t limit = limits[(mode >> 5) & 3];

  std::string wire =
      "POST /login/v2/flow?x=q&y=1 HTTP/1.1\r\nHost: h\r\n"
      "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n";
  if (chunked) {
    wire += "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body, piece);
  } else {
    wire += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }
  bool served = false;
  fuzz::ServeWire(wire, fuzz::Wire{.max_requests = 1},
                  [&](http::ResponseWriter&, http::Request& r, std::string*) {
                    served = true;
                    const Status st = r.ParseForm(limit);
                    if (limit >= 0 && size > limit) {
                      FH_FUZZ_CHECK(!st && http::IsBodyTooLarge(st.error()));
                      FH_FUZZ_CHECK(r.PostForm().empty());
                      return;
                    }
                    Status parsed;
                    const http::Values expect = http::ParseQuery(body, &parsed);
                    FH_FUZZ_CHECK(st.has_value() == parsed.has_value());
                    FH_FUZZ_CHECK(Pairs(r.PostForm()) == Pairs(expect));
                    // The body's fields come first, then the query's.
                    std::vector<http::Values::Pair> all = Pairs(expect);
                    all.emplace_back("x", "q");
                    all.emplace_back("y", "1");
                    FH_FUZZ_CHECK(Pairs(r.Form()) == all);
                    FH_FUZZ_CHECK(r.FormValue("x") == (expect.Has("x") ? expect.Get("x") : "q"));
                    // Parsed once: a second call gives the first result.
                    FH_FUZZ_CHECK(r.ParseForm(0).has_value() == st.has_value());
                  });
  FH_FUZZ_CHECK(served);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const std::string_view body = in.Rest();
  CheckQuery(body);
  CheckParseForm(mode, body);
  return 0;
}
