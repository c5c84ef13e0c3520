/*
 * Counts each client's running requests under one mutex; an Enter that returned true needs one
 * Leave, a refused one none.
 */
#include "server/client_gate.h"

namespace fh::server {

bool ClientGate::Enter(const std::string& client) {
  if (cap_ == 0) return true;
  std::lock_guard lock(mu_);
  // A new entry starts at 0, below the nonzero cap, so a refusal leaves no zero entry.
  size_t& n = running_[client];
  if (n >= cap_) return false;
  ++n;
  return true;
}

void ClientGate::Leave(const std::string& client) {
  if (cap_ == 0) return;
  std::lock_guard lock(mu_);
  auto it = running_.find(client);
  if (it == running_.end()) return;
  if (--it->second == 0) running_.erase(it);
}

size_t ClientGate::Running(const std::string& client) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(client);
  return it == running_.end() ? 0 : it->second;
}

}  // namespace fh::server
