// IP addresses and CIDR ranges, for deciding which peers may speak for others
// (a reverse proxy's forwarding headers).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace fh {

// An IPv4 or IPv6 address. An IPv4 address written in the IPv6 mapped form
// (::ffff:192.0.2.1) is kept as the IPv4 address it stands for.
struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four

  static std::optional<IPAddr> Parse(std::string_view text);
  bool IsLoopback() const;
  // The address with every bit after the first `prefix` cleared.
  IPAddr Network(int prefix) const;
  // Dotted decimal for IPv4, the shortest IPv6 form (lower case, the longest
  // run of zero groups as "::") otherwise: one text per address.
  std::string String() const;
};

// A CIDR range such as 10.0.0.0/8 or fd00::/8; a bare address is the range
// of that address alone.
struct IPNet {
  IPAddr base;
  int prefix = 0;

  static std::optional<IPNet> Parse(std::string_view text);
  bool Contains(const IPAddr& ip) const;
};

// The host part of a "host:port" address ("[::1]:8080" gives "::1"); the
// whole text when it has no port.
std::string HostOfAddr(std::string_view addr);

// A set of ranges parsed from configuration text.
class IPNetSet {
 public:
  // Fails on the first entry that is neither an address nor a CIDR range,
  // naming it.
  [[nodiscard]] static Result<IPNetSet> Parse(const std::vector<std::string>& entries);
  bool Contains(const IPAddr& ip) const;
  bool empty() const { return nets_.empty(); }

 private:
  std::vector<IPNet> nets_;
};

}  // namespace fh
