// The browser file manager's server side: one page, its built-in script and
// style sheet, a cookie session and a small JSON API, all under the web
// prefix of the admin listener.
//
// Session cookie "fernhold_web": "<user>|<expiry>|<tag>" as Signer issues it
// for the purpose "web", valid 12 hours; nothing is stored on the server, so a
// session ends when it expires, when its user is deleted or when the session
// secret changes. Every POST below the prefix (but the login form) carries
// the session's anti-forgery token in X-CSRF-Token; the script gets it from
// api/me. The uploads go to the clients' own upload handlers, mounted at
// "<prefix>/dav/files/<user>/" and "<prefix>/dav/uploads/<user>/", where
// every method needs the session and the token.
#pragma once

#include <string>
#include <string_view>

#include "http/mux.h"
#include "server/server.h"

namespace fh::web {

// Registers the web interface for the web prefix and everything below
// prefix + "/". For Server::AdminHandler; the main listener never serves it.
void RegisterWeb(server::Server& srv, http::ServeMux& mux);

// The value of Content-Disposition for a file `name` with the disposition
// `type` ("inline" or "attachment"): the bare name when it is a token, a
// quoted string when it holds other printable ASCII, and when any byte lies
// outside printable ASCII (control bytes, CR, LF, UTF-8 or bytes that are no
// UTF-8) only filename*=utf-8'' with every byte but the attribute characters
// percent-encoded. No control byte ever reaches the header.
std::string ContentDisposition(std::string_view type, std::string_view name);

}  // namespace fh::web
