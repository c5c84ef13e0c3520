/*
 * Parses addresses and CIDR ranges and tells whether an address lies in a range or a set of
 * ranges. All parsing goes through IPAddr::Parse, which turns mapped IPv6 text into IPv4, so
 * Contains can compare families first and then plain bytes. Text that does not parse gives an
 * empty optional, which IPNetSet::Parse turns into an error.
 */
#include "util/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "util/strings.h"

namespace fh {

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  // inet_pton() needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IPAddr ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(&a6, kMapped, 12) == 0) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), reinterpret_cast<const uint8_t*>(&a6) + 12, 4);
    return ip;
  }
  std::memcpy(ip.bytes.data(), &a6, 16);
  return ip;
}

bool IPAddr::IsLoopback() const {
  if (v4) return bytes[0] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

IPAddr IPAddr::Network(int prefix) const {
  IPAddr out = *this;
  const int bits = v4 ? 32 : 128;
  for (int i = std::max(prefix, 0); i < bits; ++i) {
    out.bytes[static_cast<size_t>(i / 8)] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  }
  return out;
}

std::string IPAddr::String() const {
  if (v4) {
    // By hand: the throttling key of every request is an address's text.
    std::string out;
    out.reserve(15);
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      const unsigned b = bytes[i];
      if (b >= 100) out += static_cast<char>('0' + b / 100);
      // The test is on the whole value, so 105 keeps its middle zero.
      if (b >= 10) out += static_cast<char>('0' + b / 10 % 10);
      out += static_cast<char>('0' + b % 10);
    }
    return out;
  }
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::optional<IPNet> IPNet::Parse(std::string_view text) {
  size_t slash = text.find('/');
  auto ip = IPAddr::Parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  // A mapped base already counts as IPv4 here, so its prefix ends at 32 as well.
  const int bits = ip->v4 ? 32 : 128;
  IPNet net{*ip, bits};
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    auto n = ParseInt64(p);
    // ParseInt64 accepts a sign, which a prefix may not have. It refuses empty text, so front() is
    // reached only when there is a character.
    if (!n || p.front() == '+' || p.front() == '-' || *n < 0 || *n > bits) return std::nullopt;
    net.prefix = static_cast<int>(*n);
  }
  return net;
}

bool IPNet::Contains(const IPAddr& ip) const {
  if (ip.v4 != base.v4) return false;
  int full = prefix / 8, rest = prefix % 8;
  if (std::memcmp(ip.bytes.data(), base.bytes.data(), static_cast<size_t>(full)) != 0) {
    return false;
  }
  // Stops before the partial byte is read; for /128 its index would be 16, past the array.
  if (rest == 0) return true;
  // Prefix 25 leaves a rest of 1 and the mask 0x80, so a last byte of 127 matches a base of 0 and
  // 128 does not.
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == (base.bytes[full] & mask);
}

std::string HostOfAddr(std::string_view addr) {
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    if (end != std::string_view::npos) return std::string(addr.substr(1, end - 1));
    return std::string(addr);
  }
  size_t colon = addr.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

Result<IPNetSet> IPNetSet::Parse(const std::vector<std::string>& entries) {
  IPNetSet set;
  for (const std::string& e : entries) {
    auto net = IPNet::Parse(e);
    if (!net) return Fail(Quote(e) + " is not an address or a CIDR range");
    set.nets_.push_back(*net);
  }
  return set;
}

bool IPNetSet::Contains(const IPAddr& ip) const {
  for (const IPNet& n : nets_) {
    if (n.Contains(ip)) return true;
  }
  return false;
}

}  // namespace fh
