// Login Flow v2: how the desktop and mobile clients connect an account
// without ever seeing its password. The client starts a flow, opens the
// login link in a browser and polls; once the user has signed in on the flow
// page, the next poll hands the client a new app password, exactly once.
//
// Pending flows live only in memory and for 20 minutes. The handlers are
// members of Server (handleLoginV2Start, handleLoginV2Poll,
// handleLoginV2Flow); this header holds the store they share.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace fh::server {

// One pending login.
struct flow {
  std::string pollToken;   // what the client polls with
  std::string loginToken;  // the secret part of the login link
  Instant created;
  std::string user;         // as typed on the page; empty until signed in
  std::string appPassword;  // plain; empty until signed in
};

// The pending flows of one server. `mu` guards both maps and the `user` and
// `appPassword` of every flow in them; a flow is in both maps or in neither.
struct flowStore {
  static constexpr std::chrono::seconds kLifetime{1200};
  // Start sweeps expired flows first when more than this many are pending.
  static constexpr size_t kSweepAbove = 200;
  // At most this many flows are pending; starting one more drops the oldest.
  static constexpr size_t kMaxPending = 10000;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<flow>, std::less<>> byPoll;
  std::map<std::string, std::shared_ptr<flow>, std::less<>> byLogin;

  // Removes the flows older than kLifetime at `now`.
  void gc(Instant now);
};

// Whether a flow created at `created` is gone at `now` (strictly older than
// the lifetime).
bool flowExpired(Instant created,
                 Instant now);

}  // namespace fh::server
