/*
 * Drives the address and range code mostly with tables of text, whose rows are printed when a
 * check fails. The address tests cover parsing, masking and printing; the range tests build on
 * them and look at both sides of a boundary. The last two tests cover the error for a bad entry
 * and the cutting of a port.
 */
#include "util/netaddr.h"

#include <gtest/gtest.h>

namespace fh {
namespace {

// A mapped address comes out as IPv4. Brackets and a trailing blank are refused, since Parse takes
// the bare address only.
TEST(IPAddrTest, ParseAndLoopback) {
  struct Case {
    const char* text;
    bool ok, v4, loopback;
  } cases[] = {
      {"127.0.0.1", true, true, true},   {"127.8.9.10", true, true, true},
      {"10.1.2.3", true, true, false},   {"::1", true, false, true},
      {"::ffff:127.0.0.1", true, true, true}, {"fe80::1", true, false, false},
      {"::", true, false, false},        {"1.2.3", false, false, false},
      {"localhost", false, false, false}, {"", false, false, false},
      {"[::1]", false, false, false},    {"1.2.3.4 ", false, false, false},
  };
  for (const Case& c : cases) {
    auto ip = IPAddr::Parse(c.text);
    ASSERT_EQ(ip.has_value(), c.ok) << c.text;
    // Rows that must not parse have no address to look at, so their other flags go unused.
    if (!ip) continue;
    EXPECT_EQ(ip->v4, c.v4) << c.text;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.text;
  }
}

// A full-length prefix changes no bit and so tests the text alone. Of two zero runs of equal
// length the first becomes "::". With prefix 60 the fourth group, 2, keeps only its upper twelve
// bits, which are zero, so it vanishes into the "::".
TEST(IPAddrTest, NetworkAndOneTextPerAddress) {
  struct Case {
    const char* text;
    int prefix;
    const char* want;
  } cases[] = {
      {"192.0.2.33", 32, "192.0.2.33"},
      {"105.10.0.9", 32, "105.10.0.9"},
      {"::ffff:192.0.2.33", 32, "192.0.2.33"},
      {"192.0.2.33", 24, "192.0.2.0"},
      {"192.0.2.255", 25, "192.0.2.128"},
      {"192.0.2.33", 0, "0.0.0.0"},
      {"2001:DB8:0:0:1:0:0:1", 128, "2001:db8::1:0:0:1"},
      {"2001:0db8:0001:0002:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::"},
      {"2001:db8:1:2:3:4:5:6", 60, "2001:db8:1::"},
      {"fe80::1", 64, "fe80::"},
      {"::1", 64, "::"},
  };
  for (const Case& c : cases) {
    auto ip = IPAddr::Parse(c.text);
    ASSERT_TRUE(ip.has_value()) << c.text;
    EXPECT_EQ(ip->Network(c.prefix).String(), c.want) << c.text << "/" << c.prefix;
  }
}

TEST(IPNetTest, RangesContainTheirAddressesOnly) {
  struct Case {
    const char* net;
    const char* ip;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.1", true},      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/25", "192.168.1.127", true}, {"192.168.1.0/25", "192.168.1.128", false},
      {"192.0.2.7", "192.0.2.7", true},        {"192.0.2.7", "192.0.2.8", false},
      {"0.0.0.0/0", "8.8.8.8", true},          {"0.0.0.0/0", "::1", false},
      {"fd00::/8", "fd12::5", true},           {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},
  };
  for (const Case& c : cases) {
    auto net = IPNet::Parse(c.net);
    auto ip = IPAddr::Parse(c.ip);
    ASSERT_TRUE(net && ip) << c.net << " " << c.ip;
    EXPECT_EQ(net->Contains(*ip), c.in) << c.net << " " << c.ip;
  }
  // One beyond the width of each family, both signs, a slash with nothing after it, and a bad
  // address with a good prefix.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/", "fd00::/129",
                          "nonsense/8"}) {
    EXPECT_FALSE(IPNet::Parse(bad).has_value()) << bad;
  }
}

TEST(IPNetSetTest, ParseNamesTheBadEntry) {
  auto ok = IPNetSet::Parse({"10.0.0.0/8", "::1"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->Contains(*IPAddr::Parse("10.9.9.9")));
  EXPECT_FALSE(ok->Contains(*IPAddr::Parse("192.168.0.1")));
  // The good entry in front shows that the message names the one that failed.
  auto bad = IPNetSet::Parse({"10.0.0.0/8", "my-proxy"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "\"my-proxy\" is not an address or a CIDR range");
}

TEST(HostOfAddrTest, Forms) {
  EXPECT_EQ(HostOfAddr("127.0.0.1:8085"), "127.0.0.1");
  EXPECT_EQ(HostOfAddr("[::1]:8085"), "::1");
  // Taking the last colon for a port separator would leave just ":" here.
  EXPECT_EQ(HostOfAddr("::1"), "::1");
  EXPECT_EQ(HostOfAddr("host"), "host");
}

}  // namespace
}  // namespace fh
