// Media types of file names and the Content-Disposition field.
#pragma once

#include <string>
#include <string_view>

namespace fh::http {

// The media type for a file name extension such as ".png" or "PNG" (the dot
// is optional, letter case is ignored), or "" when none is known. A built-in
// table of common types is consulted first, then /etc/mime.types (read once,
// on first use). Text types carry "; charset=utf-8".
std::string TypeByExtension(std::string_view ext);

// The extension of the last path element of `name` with its dot (".gz" for
// "a.tar.gz"), or "" when it has none.
std::string_view Extension(std::string_view name);

// A Content-Disposition value such as `attachment; filename="a b.txt"`:
// `kind` is lower-cased and must be a token (otherwise the result is ""); a
// filename that is a token is written bare, other ASCII names are quoted with
// backslashes before '"' and '\'; a name with bytes outside printable ASCII
// is written as filename*=utf-8''<percent-encoded bytes>.
std::string ContentDisposition(std::string_view kind, std::string_view filename);

}  // namespace fh::http
