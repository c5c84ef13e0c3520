#include "server/loginflow.h"

#include "http/mux.h"
#include "server/server.h"

namespace fh::server {

bool flowExpired(Instant created, Instant now) { return now - created > flowStore::kLifetime; }

void flowStore::gc(Instant now) {
  std::lock_guard lock(mu);
  for (auto it = byPoll.begin(); it != byPoll.end();) {
    if (flowExpired(it->second->created, now)) {
      byLogin.erase(it->second->loginToken);
      it = byPoll.erase(it);
    } else {
      ++it;
    }
  }
}

// Not answered yet: the flow endpoints are being built.
void Server::handleLoginV2Start(http::ResponseWriter& w, http::Request& r) { http::NotFound(w, r); }
void Server::handleLoginV2Poll(http::ResponseWriter& w, http::Request& r) { http::NotFound(w, r); }
void Server::handleLoginV2Flow(http::ResponseWriter& w, http::Request& r) { http::NotFound(w, r); }

}  // namespace fh::server
