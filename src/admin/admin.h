// The administration console: one server-rendered page under the admin
// prefix with the accounts, their numbers from the index, the shared
// folders, the folders of the data directory without an account and the
// current or last background job, and the forms of every admin action.
//
// Session cookie "fernhold_admin": "<user>|<expiry>|<tag>" as the Signer
// issues it for the purpose "sess", 12 hours, path the admin prefix,
// HttpOnly, SameSite=Strict, Secure when Server::adminSecure says so. Nothing
// is stored on the server: a session holds while its tag verifies, it has
// not expired and its user exists with the admin flag. Every POST but the
// login form carries "_csrf", the Signer's anti-forgery token of the cookie.
//
// Lifecycle: the serving code makes the Console after the Server and hands
// it to the listeners (Register for the admin listener's router, Handler for
// the main listener through Server::SetMainAdmin); Stop, before the Server,
// the previews, the tree and the store go, cancels a running job and waits
// for its thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin/jobs.h"
#include "http/handler.h"
#include "http/mux.h"
#include "server/server.h"
#include "util/clock.h"

namespace fh::admin {

// The program's own version (the build's project version), shown on the page.
inline constexpr std::string_view kVersion = FH_VERSION;

class Console {
 public:
  explicit Console(server::Server& srv);
  // Stop.
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Registers the console for the admin prefix and everything below it.
  void Register(http::ServeMux& mux);
  // The console as one handler, for the main listener.
  http::Handler Handler();
  // The registration as Server::AdminHandler takes it.
  server::Server::AdminRoutes Routes();
  // Cancels a running job and waits for its thread; later jobs are refused.
  void Stop() { jobs_.Stop(); }

  Jobs& jobs() { return jobs_; }

  // The folders of the data directory, in name order, that are folders with
  // a user name's form holding a "files" folder, whose name is no account
  // in `users`. An unreadable data directory gives none.
  std::vector<std::string> UnclaimedFolders(const std::vector<std::string>& users) const;

 private:
  struct session {
    std::string user;
    std::string cookie;
  };
  struct target {
    std::vector<std::string> users;
    bool all = false;
    std::string path;
  };

  void handle(http::ResponseWriter& w, http::Request& r);
  std::optional<session> readSession(const http::Request& r) const;
  void setSession(http::ResponseWriter& w, const http::Request& r, std::string_view user);
  void back(http::ResponseWriter& w, http::Request& r, std::string_view message);
  void render(http::ResponseWriter& w, const session* s, std::string_view flash);
  void post(http::ResponseWriter& w, http::Request& r, const std::optional<session>& s);
  void login(http::ResponseWriter& w, http::Request& r);
  // The message of an action (empty: redirect without one).
  std::string action(std::string_view name, http::Request& r, const session& s,
                     http::ResponseWriter& w, bool& handled);
  std::string userAdd(http::Request& r);
  std::string shareAdd(http::Request& r);
  std::string startJob(http::Request& r, std::string_view kind);
  Result<target> jobTarget(http::Request& r);

  server::Server& srv_;
  const Instant started_;
  Jobs jobs_;
};

}  // namespace fh::admin
