// A cap on the requests of one client running at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace fh::server {

class ClientGate {
 public:
  // At most `cap` requests of one client at once; 0 lets every one in.
  explicit ClientGate(size_t cap) : cap_(cap) {}

  // Takes a place for `client`; false when it holds its fill already.
  bool Enter(const std::string& client);
  // Gives back a place Enter took.
  void Leave(const std::string& client);
  // The requests of `client` running now; 0 without a cap (none counted).
  size_t Running(const std::string& client) const;

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, size_t> running_;  // guarded by mu_; no zero entries
};

}  // namespace fh::server
