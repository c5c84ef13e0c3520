// Small text operations shared by the handlers: content types of file names,
// byte counts for people, query escaping, XML escaping and the file id text
// the clients see.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fh::server {

// The content type of a file name: a built-in table of the types the clients
// care about first (.heic, .mov, .jpg, .md, ...), then the system's registry
// without parameters, else "application/octet-stream". The extension is the
// text from the last "." after the last "/", compared without case.
std::string mimeOf(std::string_view name);

// A byte count for people: "1023 B", "1.5 KiB", ..., up to TiB.
std::string human(int64_t bytes);

// A text escaped as a URL query value with blanks as "%20".
std::string urlQ(std::string_view text);

// The text with & < > " replaced by their XML entities, in one pass; the
// apostrophe stays.
std::string xesc(std::string_view text);

// JSON text as written to a client: "<", ">" and "&" (which occur only
// inside its strings) as \u escapes, so that no reply can be read as markup.
std::string jsonSafe(std::string_view json);

// The file id clients see: the node id zero-padded to at least 8 digits,
// followed by the server's instance id ("00000042oc0123456789").
std::string fileIDString(int64_t id, std::string_view instance_id);

// The path without the "/index.php" the clients put before some routes
// (they send both forms); the path itself when it has none.
std::string_view withoutIndexPrefix(std::string_view path);

}  // namespace fh::server
