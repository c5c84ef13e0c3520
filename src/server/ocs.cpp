#include <nlohmann/json.hpp>

#include "http/mux.h"
#include "server/server.h"

namespace fh::server {

// Not answered yet: the OCS endpoints are being built.
void Server::handleStatus(http::ResponseWriter& w, http::Request& r) { http::NotFound(w, r); }
void Server::handleOCS(http::ResponseWriter& w, http::Request& r) { http::NotFound(w, r); }
void Server::handleDirect(http::ResponseWriter& w, http::Request& r) { http::NotFound(w, r); }

}  // namespace fh::server
