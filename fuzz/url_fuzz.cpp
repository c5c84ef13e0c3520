// URLs: the parser of the configuration's addresses and of the Destination
// header, the Destination path below a user's base, and the percent-escapes
// of paths and queries.
//
// Input: a URL (the first line); the rest is a name that is escaped, put
// into a Destination and read back. The whole input also goes through the
// escapes.
#include <string>
#include <string_view>

#include "config/url.h"
#include "fuzz.h"
#include "http/url.h"
#include "server/dav.h"
#include "util/strings.h"
#include "vfs/vfs.h"

namespace {

using namespace fh;

constexpr std::string_view kBases[] = {"/remote.php/dav/files/alice", "/remote.php/webdav"};

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

void CheckURL(std::string_view raw) {
  Result<URL> u = ParseURL(raw);
  if (!u) return;
  for (char c : raw) FH_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  for (char c : u->scheme) FH_FUZZ_CHECK(IsSchemeChar(c));
  FH_FUZZ_CHECK(u->scheme.empty() || (u->scheme[0] >= 'a' && u->scheme[0] <= 'z'));
  for (char c : u->port) FH_FUZZ_CHECK(c >= '0' && c <= '9');
  FH_FUZZ_CHECK(u->has_query || u->query.empty());
  FH_FUZZ_CHECK(u->has_fragment || u->fragment.empty());
  FH_FUZZ_CHECK(u->opaque.empty() || !u->scheme.empty());

  // The two percent-decoders agree on a plain path.
  if (raw.starts_with('/') && !raw.starts_with("//") &&
      raw.find_first_of("?#") == std::string_view::npos) {
    Result<std::string> p = http::PathUnescape(raw);
    FH_FUZZ_CHECK(p && *p == u->path);
  }

  for (std::string_view base : kBases) {
    std::optional<std::string> rel = server::destinationRel(raw, base);
    if (!rel) continue;
    FH_FUZZ_CHECK(u->path.starts_with(base));
    Result<std::string> again = vfs::CleanRel(*rel);
    FH_FUZZ_CHECK(again && *again == *rel);
  }
}

// A path the clients send escaped in a Destination comes back as the same
// clean path.
void CheckDestination(std::string_view name) {
  Result<std::string> rel = vfs::CleanRel(name);
  if (!rel) return;
  for (std::string_view base : kBases) {
    for (std::string_view host : {"http://example.org", "https://[::1]:8443", ""}) {
      const std::string dest =
          std::string(host) + std::string(base) + "/" + http::EscapeURLPath(*rel);
      std::optional<std::string> back = server::destinationRel(dest, base);
      if (!back || *back != *rel) {
        std::fprintf(stderr, "Destination %s gave %s\n", Quote(dest).c_str(),
                     back ? Quote(*back).c_str() : "nothing");
      }
      FH_FUZZ_CHECK(back && *back == *rel);
    }
  }
}

void CheckEscapes(std::string_view s) {
  const std::string seg = http::PathEscape(s);
  const std::string path = http::EscapeURLPath(s);
  const std::string query = http::QueryEscape(s);
  FH_FUZZ_CHECK(seg.find_first_of("/?#;, ") == std::string::npos);
  FH_FUZZ_CHECK(path.find_first_of("?# ") == std::string::npos);
  FH_FUZZ_CHECK(query.find_first_of("&=?#/ ") == std::string::npos);
  FH_FUZZ_CHECK((query.find('+') != std::string::npos) == (s.find(' ') != std::string_view::npos));
  for (const std::string* e : {&seg, &path, &query}) {
    for (char c : *e)
      FH_FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7f &&
                    static_cast<unsigned char>(c) < 0x80);
  }
  FH_FUZZ_CHECK(http::PathUnescape(seg) == s);
  FH_FUZZ_CHECK(http::PathUnescape(path) == s);
  FH_FUZZ_CHECK(http::QueryUnescape(query) == s);
  // Decoding never grows a text, and what decodes also decodes as a query.
  if (Result<std::string> d = http::PathUnescape(s)) {
    FH_FUZZ_CHECK(d->size() <= s.size());
    FH_FUZZ_CHECK(http::QueryUnescape(s).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view url = in.Line();
  const std::string_view name = in.Rest();
  CheckURL(url);
  CheckDestination(name);
  CheckEscapes(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
