// Host and port splitting, IP literals with their canonical text, and CIDR
// networks as the dialling and the bypass list use them.
#include "support/address.h"

#include <gtest/gtest.h>

namespace roomcast {
namespace {

TEST(Address, SplitHostPort) {
  struct Case {
    const char* address;
    const char* host;  // nullptr when the split fails
    const char* port;
    const char* error;
  };
  const Case cases[] = {
      {"irc.example:6667", "irc.example", "6667", nullptr},
      {"10.1.2.3:6697", "10.1.2.3", "6697", nullptr},
      {"[::1]:6667", "::1", "6667", nullptr},
      {"[fe80::1%eth0]:6667", "fe80::1%eth0", "6667", nullptr},
      {":80", "", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"[]:80", "", "80", nullptr},
      {"host:abc", "host", "abc", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"", nullptr, nullptr, "address : missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"[::1]:[80", nullptr, nullptr, "address [::1]:[80: unexpected '[' in address"},
      {"host[:80", nullptr, nullptr, "address host[:80: unexpected '[' in address"},
      {"[::1]:80]", nullptr, nullptr, "address [::1]:80]: unexpected ']' in address"},
      {"host]:80", nullptr, nullptr, "address host]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto split = splitHostPort(c.address);
    if (c.host) {
      ASSERT_TRUE(split.has_value()) << c.address << ": " << split.error().text;
      EXPECT_EQ(split->host, c.host) << c.address;
      EXPECT_EQ(split->port, c.port) << c.address;
    } else {
      ASSERT_FALSE(split.has_value()) << c.address;
      EXPECT_EQ(split.error().text, c.error) << c.address;
    }
  }
}

TEST(Address, JoinHostPortBracketsIpv6) {
  struct Case {
    const char* host;
    const char* port;
    const char* joined;
  };
  const Case cases[] = {
      {"irc.example", "6667", "irc.example:6667"},
      {"::1", "1080", "[::1]:1080"},
      {"", "80", ":80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinHostPort(c.host, c.port), c.joined) << c.host;
    auto split = splitHostPort(c.joined);
    ASSERT_TRUE(split.has_value()) << c.joined;
    EXPECT_EQ(split->host, c.host) << c.joined;
  }
}

// Parsing and printing together: the text each literal prints as, or
// nullptr when it is not an IP literal.
TEST(Address, ParseIpAndCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;
    bool v4;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::ffff:10.1.2.3", "10.1.2.3", true},
      {"::FFFF:a01:203", "10.1.2.3", true},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false},
      {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1", false},
      {"2001:db8:0:1:0:0:1:1", "2001:db8:0:1::1:1", false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},
      {"0:0:0:0:0:0:0:0", "::", false},
      {"::1", "::1", false},
      {"1::", "1::", false},
      {"fe80::", "fe80::", false},
      {"::1.2.3.4", "::102:304", false},
      {"::ffff:0:0", "0.0.0.0", true},
      {"::ffff:0:0:0", "::ffff:0:0:0", false},
      {"010.1.1.1", nullptr, false},
      {"1.2.3.04", nullptr, false},
      {"256.1.1.1", nullptr, false},
      {"1.2.3", nullptr, false},
      {"1.2.3.4.5", nullptr, false},
      {"1.2.3.4 ", nullptr, false},
      {"+1.2.3.4", nullptr, false},
      {"1..2.3", nullptr, false},
      {"", nullptr, false},
      {"irc.example", nullptr, false},
      {"fe80::1%eth0", nullptr, false},
      {"[::1]", nullptr, false},
      {"::ffff:010.1.2.3", nullptr, false},
      {"1:2:3:4:5:6:7:8:9", nullptr, false},
      {"12345::1", nullptr, false},
      {"1:::2", nullptr, false},
  };
  for (const auto& c : cases) {
    auto ip = parseIp(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(ip.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.text;
    EXPECT_EQ(ipText(*ip), c.canonical) << c.text;
    EXPECT_EQ(ip->isV4(), c.v4) << c.text;
    EXPECT_EQ(parseIp(ipText(*ip)), ip) << c.text;
  }
}

// The C library reads an IPv6 text only up to a NUL: what follows one must
// not be left unread.
TEST(Address, IpTextWithANulIsNoAddress) {
  using namespace std::string_view_literals;
  for (const std::string_view text : {"1::2\0junk"sv, "::\0"sv, "::ff\0\x19" "fe:"sv, "10.1.2.3\0"sv})
    EXPECT_FALSE(parseIp(text).has_value()) << testing::PrintToString(std::string(text));
}

TEST(Address, Ipv4EqualsItsMappedForm) {
  EXPECT_EQ(parseIp("10.1.2.3"), parseIp("::ffff:10.1.2.3"));
  EXPECT_NE(parseIp("10.1.2.3"), parseIp("::10.1.2.3"));
}

TEST(Address, ParseCidr) {
  struct Case {
    const char* text;
    const char* base;  // nullptr when the text is not valid CIDR
    int prefix;
    bool v4;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0", 8, true},
      {"10.9.8.7/8", "10.0.0.0", 8, true},
      {"10.9.8.7/32", "10.9.8.7", 32, true},
      {"10.9.8.7/0", "0.0.0.0", 0, true},
      {"192.168.255.1/20", "192.168.240.0", 20, true},
      {"10.0.0.0/08", "10.0.0.0", 8, true},
      {"fe80::1/10", "fe80::", 10, false},
      {"2001:db8::ff/128", "2001:db8::ff", 128, false},
      {"::/0", "::", 0, false},
      {"::ffff:10.9.8.7/104", "10.0.0.0", 104, false},
      {"10.0.0.0/33", nullptr, 0, false},
      {"fe80::/129", nullptr, 0, false},
      {"10.0.0.0/-1", nullptr, 0, false},
      {"10.0.0.0/+8", nullptr, 0, false},
      {"10.0.0.0/", nullptr, 0, false},
      {"10.0.0.0/8 ", nullptr, 0, false},
      {"10.0.0.0/8/8", nullptr, 0, false},
      {"10.0.0.0", nullptr, 0, false},
      {"bad/entry", nullptr, 0, false},
      {"010.0.0.0/8", nullptr, 0, false},
      {"fe80::%eth0/10", nullptr, 0, false},
  };
  for (const auto& c : cases) {
    auto network = parseCidr(c.text);
    if (!c.base) {
      EXPECT_FALSE(network.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(network.has_value()) << c.text;
    EXPECT_EQ(ipText(network->base), c.base) << c.text;
    EXPECT_EQ(network->prefix, c.prefix) << c.text;
    EXPECT_EQ(network->v4, c.v4) << c.text;
  }
}

TEST(Address, NetworkContains) {
  struct Case {
    const char* network;
    const char* address;
    bool contained;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::10.1.2.3", false},
      {"10.0.0.0/8", "a01:203::", false},
      {"192.168.240.0/20", "192.168.255.255", true},
      {"192.168.240.0/20", "192.168.239.255", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/32", "10.1.2.4", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "febf:ffff::", true},
      {"fe80::/10", "fec0::", false},
      {"::/0", "2001:db8::1", true},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "11.1.2.3", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::2", false},
  };
  for (const auto& c : cases) {
    auto network = parseCidr(c.network);
    auto address = parseIp(c.address);
    ASSERT_TRUE(network.has_value()) << c.network;
    ASSERT_TRUE(address.has_value()) << c.address;
    EXPECT_EQ(network->contains(*address), c.contained) << c.network << " " << c.address;
  }
}

}  // namespace
}  // namespace roomcast
