// A small URL parser for addresses written in the configuration file.
//
// It splits "scheme://userinfo@host:port/path?query#fragment" into its parts,
// and also accepts references without a scheme ("/path", "//host/path") and
// the opaque form "scheme:text". It checks the syntax of each part but does not
// resolve, normalise or validate host names beyond their characters.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace fh {

struct URL {
  std::string scheme{};       // lower-cased; empty for a reference without a scheme
  std::string opaque{};       // text after "scheme:" when it does not begin with "/"
  std::string userinfo{};     // as written, before the last "@" of the authority
  std::string host{};         // percent-decoded; an IPv6 literal without its brackets
  std::string port{};         // the digits after the host's ":", possibly none
  std::string path{};         // percent-decoded
  std::string query{};        // as written, after "?"
  std::string fragment{};     // as written, after "#"
  bool has_query = false;     // a "?" was present, even with nothing after it
  bool has_fragment = false;  // a "#" was present, even with nothing after it
};

// The parts of `raw`. Fails on a control character anywhere, an empty scheme
// before ":", a ":" in the first segment of a reference without a scheme, a
// character that cannot appear in the userinfo, host or port, an unclosed "["
// of an IPv6 literal, and an invalid "%" escape in the host or the path.
// Without "//" after the scheme (or at the start of a reference) the host is
// empty.
[[nodiscard]] Result<URL> ParseURL(std::string_view raw);

}  // namespace fh
