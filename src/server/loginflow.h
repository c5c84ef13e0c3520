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
#include <cstddef>
#include <cstdint>
#include <list>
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
  // The User-Agent of the client that started the flow, cut to 120 bytes:
  // named on the page and the label of the app password. Set before the
  // flow is added and never changed.
  std::string label;
  // Set by the one sign-in on the page that the flow takes: from the moment
  // its password is found right; cleared again when the app password cannot
  // be stored. Every later submission is refused unseen.
  bool taken = false;
  std::string user;         // as typed on the page; empty until signed in
  std::string appPassword;  // plain; empty until signed in
  // Where the flow stands in flowStore::byAge; set by flowStore::add.
  std::list<std::shared_ptr<flow>>::iterator age;
};

// The pending flows of one server. `mu` guards the three indexes and the
// `taken`, `user` and `appPassword` of every flow in them; a flow is in all of them or
// in none. `byAge` holds the flows in the order they were added, which is the
// order of `created` as long as `created` is taken under `mu` when adding: the
// oldest flow is at its front, so sweeping the expired ones and dropping the
// oldest cost nothing for the flows that stay.
struct flowStore {
  static constexpr std::chrono::seconds kLifetime{1200};
  // Start sweeps expired flows first when more than this many are pending.
  static constexpr size_t kSweepAbove = 200;
  // At most this many flows are pending; starting one more drops the oldest.
  static constexpr size_t kMaxPending = 10000;
  // Form bodies of the poll and of the flow page's login are read up to this
  // many bytes; a longer one is refused (413).
  static constexpr int64_t kMaxFormBytes = 64 << 10;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<flow>, std::less<>> byPoll;   // guarded by mu
  std::map<std::string, std::shared_ptr<flow>, std::less<>> byLogin;  // guarded by mu
  std::list<std::shared_ptr<flow>> byAge;                             // guarded by mu

  // Removes the flows older than kLifetime at `now`.
  void gc(Instant now);

  // Adds a new flow, created now: when more than kSweepAbove are pending the
  // expired ones are swept first, then the oldest are dropped while
  // kMaxPending are pending. Takes mu; the tokens are not in the store yet.
  void insert(std::shared_ptr<flow> f, const Clock& clock);
  // Adds a flow under both of its tokens, as the newest. The caller holds mu;
  // the tokens are not in the store yet.
  void add(std::shared_ptr<flow> f);
  // Removes a flow that is in the store from every index. The caller holds mu.
  void remove(const flow& f);
  // Removes the oldest flows until fewer than kMaxPending remain. The caller
  // holds mu.
  void makeRoom();
};

// Whether a flow created at `created` is gone at `now` (strictly older than
// the lifetime).
bool flowExpired(Instant created, Instant now);

}  // namespace fh::server
