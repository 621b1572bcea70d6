// The choice of road: proxy settings from the environment, the proxy URL
// rules, the bypass list and the choice for each destination.
#include "proxy/dialer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "proxy/socks5.h"

namespace roomcast {
namespace {

using namespace std::chrono_literals;

// An environment of the test's own, which tells which variables were asked.
class FakeEnvironment {
 public:
  explicit FakeEnvironment(std::map<std::string, std::string> variables) : variables_(std::move(variables)) {}

  ProxyEnvironment::Lookup lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      asked_.push_back(name);
      auto found = variables_.find(name);
      if (found == variables_.end()) return std::nullopt;
      return found->second;
    };
  }
  void set(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    variables_[name] = value;
  }
  int timesAsked(const std::string& name) const {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& asked : asked_) count += asked == name;
    return count;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> variables_;
  std::vector<std::string> asked_;
};

// The resolver would read a service name, or wrap a large number round to
// another port, and connect somewhere else.
TEST(DirectDialer, RefusesPortsTheResolverWouldBend) {
  struct Case {
    const char* address;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:99999", "dial tcp 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:65536", "dial tcp 127.0.0.1:65536: invalid port"},
      {"localhost:ircd", "dial tcp localhost:ircd: invalid port"},
      {"[::1]:-1", "dial tcp [::1]:-1: invalid port"},
  };
  for (const Case& c : cases) {
    auto stream = DirectDialer(1s).dial("tcp", c.address);
    ASSERT_FALSE(stream.has_value()) << c.address;
    EXPECT_EQ(stream.error().text, c.error) << c.address;
  }
}

TEST(DialerFromEnvironment, ProxyUrlChoices) {
  enum class Road { direct, socks, bypass };
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    Road road;
    std::string proxyAddress;
    std::optional<std::pair<std::string, std::string>> credentials;  // user, password
  };
  using Creds = std::pair<std::string, std::string>;
  const Case cases[] = {
      {"nothing set", {}, Road::direct, "", std::nullopt},
      {"empty ALL_PROXY, all_proxy used", {{"ALL_PROXY", ""}, {"all_proxy", "socks5://proxyhost"}}, Road::socks,
       "proxyhost:1080", std::nullopt},
      {"ALL_PROXY before all_proxy", {{"ALL_PROXY", "socks5://upper:1"}, {"all_proxy", "socks5://lower:2"}},
       Road::socks, "upper:1", std::nullopt},
      {"scheme case ignored", {{"ALL_PROXY", "SOCKS5H://proxyhost"}}, Road::socks, "proxyhost:1080", std::nullopt},
      {"IPv6 host, default port", {{"ALL_PROXY", "socks5://[::1]"}}, Road::socks, "[::1]:1080", std::nullopt},
      {"IPv6 host with port", {{"ALL_PROXY", "socks5://[2001:db8::1]:1081"}}, Road::socks, "[2001:db8::1]:1081",
       std::nullopt},
      {"empty port", {{"ALL_PROXY", "socks5://proxyhost:"}}, Road::socks, "proxyhost:1080", std::nullopt},
      {"port range left to the connect", {{"ALL_PROXY", "socks5://proxyhost:99999"}}, Road::socks,
       "proxyhost:99999", std::nullopt},
      {"path, query and fragment ignored", {{"ALL_PROXY", "socks5://proxyhost:1081/x?y=1#z"}}, Road::socks,
       "proxyhost:1081", std::nullopt},
      {"user without password", {{"ALL_PROXY", "socks5://ci@proxyhost"}}, Road::socks, "proxyhost:1080",
       Creds{"ci", ""}},
      {"empty user info", {{"ALL_PROXY", "socks5://@proxyhost"}}, Road::socks, "proxyhost:1080", Creds{"", ""}},
      {"percent-decoded, password up to the last '@'", {{"ALL_PROXY", "socks5://c%69:p%40ss:w@rd@proxyhost:1081"}},
       Road::socks, "proxyhost:1081", Creds{"ci", "p@ss:w@rd"}},
      {"http scheme", {{"ALL_PROXY", "http://proxyhost:3128"}}, Road::direct, "", std::nullopt},
      {"no scheme", {{"ALL_PROXY", "proxyhost:1080"}}, Road::direct, "", std::nullopt},
      {"no //", {{"ALL_PROXY", "socks5:proxyhost"}}, Road::direct, "", std::nullopt},
      {"letter in the port", {{"ALL_PROXY", "socks5://proxyhost:10a0"}}, Road::direct, "", std::nullopt},
      {"white space before the scheme", {{"ALL_PROXY", " socks5://proxyhost"}}, Road::direct, "", std::nullopt},
      {"bad percent escape", {{"ALL_PROXY", "socks5://ci:%zz@proxyhost"}}, Road::direct, "", std::nullopt},
      {"unbracketed IPv6", {{"ALL_PROXY", "socks5://::1:1080"}}, Road::direct, "", std::nullopt},
      {"bypass list", {{"ALL_PROXY", "socks5://proxyhost"}, {"no_proxy", "irc.lan"}}, Road::bypass,
       "proxyhost:1080", std::nullopt},
      {"empty bypass list", {{"ALL_PROXY", "socks5://proxyhost"}, {"NO_PROXY", ""}, {"no_proxy", ""}}, Road::socks,
       "proxyhost:1080", std::nullopt},
  };
  for (const Case& c : cases) {
    FakeEnvironment env(c.env);
    ProxyEnvironment environment(env.lookup());
    auto dialer = dialerFromEnvironment(DirectDialer(1234ms), environment);
    ASSERT_TRUE(dialer) << c.name;
    // A proxy URL that is set and not taken is said so; nothing else is.
    EXPECT_EQ(unusedProxyNote(environment).has_value(), c.road == Road::direct && !environment.proxyUrl().empty())
        << c.name;
    ConnectionDialer* road = dialer.get();
    if (c.road == Road::bypass) {
      auto* bypass = dynamic_cast<BypassDialer*>(road);
      ASSERT_NE(bypass, nullptr) << c.name;
      auto* direct = dynamic_cast<DirectDialer*>(&bypass->dialerForHost("irc.lan"));
      ASSERT_NE(direct, nullptr) << c.name;
      EXPECT_EQ(direct->connectTimeout(), 1234ms) << c.name;
      road = &bypass->dialerForHost("other.lan");
    }
    if (c.road == Road::direct) {
      auto* direct = dynamic_cast<DirectDialer*>(road);
      ASSERT_NE(direct, nullptr) << c.name;
      EXPECT_EQ(direct->connectTimeout(), 1234ms) << c.name;
      // A bypass list means nothing without a usable proxy URL.
      EXPECT_EQ(env.timesAsked("NO_PROXY"), 0) << c.name;
      continue;
    }
    auto* socks = dynamic_cast<Socks5Dialer*>(road);
    ASSERT_NE(socks, nullptr) << c.name;
    EXPECT_EQ(socks->proxyAddress(), c.proxyAddress) << c.name;
    EXPECT_EQ(socks->connector().connectTimeout(), 1234ms) << c.name;
    ASSERT_EQ(socks->credentials().has_value(), c.credentials.has_value()) << c.name;
    if (c.credentials) {
      EXPECT_EQ(socks->credentials()->user, c.credentials->first) << c.name;
      EXPECT_EQ(socks->credentials()->password, c.credentials->second) << c.name;
    }
  }
}

// The line for a proxy URL that is not taken names the variable and shows
// the value quoted, its password as ***, whether or not the value parses.
TEST(UnusedProxyNote, NamesTheVariableAndHidesThePassword) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string shown;  // the variable and the quoted value
  };
  const Case cases[] = {
      {{{"ALL_PROXY", "socks4://proxyhost:1080"}}, "ALL_PROXY \"socks4://proxyhost:1080\""},
      {{{"ALL_PROXY", ""}, {"all_proxy", "http://proxyhost:3128"}}, "all_proxy \"http://proxyhost:3128\""},
      {{{"ALL_PROXY", "socks4://ci:s3cret@proxyhost:1080"}}, "ALL_PROXY \"socks4://ci:***@proxyhost:1080\""},
      {{{"ALL_PROXY", "http://ci:pa/ss@w@rd@proxyhost"}}, "ALL_PROXY \"http://ci:***@proxyhost\""},
      // The password may start at either ':': from the first one.
      {{{"ALL_PROXY", "socks5:/ci:s3cret@proxyhost:1080"}}, "ALL_PROXY \"socks5:***@proxyhost:1080\""},
      {{{"ALL_PROXY", "SOCKS5:://s3cret@proxyhost"}}, "ALL_PROXY \"SOCKS5:***@proxyhost\""},
      {{{"ALL_PROXY", "://s3cret@proxyhost"}}, "ALL_PROXY \":***@proxyhost\""},
      {{{"ALL_PROXY", "ci:/s3cret@proxyhost:1080"}}, "ALL_PROXY \"ci:***@proxyhost:1080\""},
      {{{"ALL_PROXY", "socks5:ci:s3cret@proxyhost"}}, "ALL_PROXY \"socks5:***@proxyhost\""},
      {{{"ALL_PROXY", "socks5://ci:%zz@proxyhost"}}, "ALL_PROXY \"socks5://ci:***@proxyhost\""},
      {{{"ALL_PROXY", "socks4://ci@proxyhost"}}, "ALL_PROXY \"socks4://ci@proxyhost\""},
      {{{"ALL_PROXY", "socks5://proxy\nhost"}}, "ALL_PROXY \"socks5://proxy\\nhost\""},
  };
  for (const Case& c : cases) {
    FakeEnvironment env(c.env);
    ProxyEnvironment environment(env.lookup());
    auto note = unusedProxyNote(environment);
    ASSERT_TRUE(note.has_value()) << c.shown;
    EXPECT_EQ(*note, c.shown + " is not a socks5:// proxy: connecting directly");
    EXPECT_EQ(note->find("s3cret"), std::string::npos) << *note;
  }
}

TEST(DialerFromProxyUrl, UnknownScheme) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"http://proxyhost:3128", "proxy: unknown scheme: http"},
      {"Socks4://proxyhost", "proxy: unknown scheme: socks4"},
      {"proxyhost://1080", "proxy: unknown scheme: proxyhost"},
  };
  for (const Case& c : cases) {
    auto url = parseProxyUrl(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    auto dialer = dialerFromProxyUrl(*url, DirectDialer(1s));
    ASSERT_FALSE(dialer.has_value()) << c.url;
    EXPECT_EQ(dialer.error().text, c.error) << c.url;
  }
}

// Each variable is read once, also when many connect attempts ask at once,
// and what changes later has no effect.
TEST(ProxyEnvironment, ReadOnce) {
  FakeEnvironment env({{"all_proxy", "socks5://proxyhost"}, {"NO_PROXY", "irc.lan"}});
  ProxyEnvironment environment(env.lookup());
  std::vector<std::string> seen(8);
  {
    std::vector<std::jthread> attempts;
    for (size_t i = 0; i < seen.size(); ++i) {
      attempts.emplace_back([&, i] {
        auto dialer = dialerFromEnvironment(DirectDialer(1s), environment);
        seen[i] = environment.proxyUrl() + " " + environment.bypassList();
      });
    }
  }
  env.set("ALL_PROXY", "socks5://other");
  env.set("NO_PROXY", "");
  auto later = dialerFromEnvironment(DirectDialer(1s), environment);
  EXPECT_NE(dynamic_cast<BypassDialer*>(later.get()), nullptr);
  for (const std::string& s : seen) EXPECT_EQ(s, "socks5://proxyhost irc.lan");
  EXPECT_EQ(environment.proxyUrl(), "socks5://proxyhost");
  EXPECT_EQ(env.timesAsked("ALL_PROXY"), 1);
  EXPECT_EQ(env.timesAsked("all_proxy"), 1);
  EXPECT_EQ(env.timesAsked("NO_PROXY"), 1);
  EXPECT_EQ(env.timesAsked("no_proxy"), 0);
}

std::string networkText(const IpNetwork& network) { return ipText(network.base) + "/" + std::to_string(network.prefix); }

TEST(BypassList, Pieces) {
  struct Case {
    const char* name;
    const char* list;
    std::vector<std::string> networks;
    std::vector<std::string> addresses;
    std::vector<std::string> zones;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"one of each, blanks around", " irc.lan ,*.corp.,\t10.0.0.0/8, fe80::/10 ,10.9.9.9 ,bad/entry",
       {"10.0.0.0/8", "fe80::/10"}, {"10.9.9.9"}, {".corp"}, {"irc.lan"}},
      {"empty pieces skipped", " , ,,\t", {}, {}, {}, {}},
      {"network masked to its prefix", "10.1.2.3/8,2001:db8::1/32", {"10.0.0.0/8", "2001:db8::/32"}, {}, {}, {}},
      {"invalid prefix dropped", "10.0.0.0/33,10.0.0.0/", {}, {}, {}, {}},
      {"IPv6 address", "::1,2001:DB8::1", {}, {"::1", "2001:db8::1"}, {}, {}},
      {"bracketed or with port is a host", "[::1],10.1.2.3:6697", {}, {}, {}, {"[::1]", "10.1.2.3:6697"}},
      {"zone of the root", "*.", {}, {}, {"."}, {}},
      {"zone keeps one dot less", "*.a.b..", {}, {}, {".a.b."}, {}},
      {"leading dot is a host", ".corp", {}, {}, {}, {".corp"}},
      {"one trailing dot off a host", "irc.lan.,irc.lan..", {}, {}, {}, {"irc.lan", "irc.lan."}},
      {"duplicates kept in order", "b,a,b,*.z,*.z", {}, {}, {".z", ".z"}, {"b", "a", "b"}},
  };
  for (const Case& c : cases) {
    BypassDialer dialer(std::make_unique<DirectDialer>(1s), std::make_unique<DirectDialer>(1s));
    dialer.addBypassList(c.list);
    std::vector<std::string> networks;
    for (const auto& n : dialer.bypassNetworks()) networks.push_back(networkText(n));
    std::vector<std::string> addresses;
    for (const auto& a : dialer.bypassAddresses()) addresses.push_back(ipText(a));
    EXPECT_EQ(networks, c.networks) << c.name;
    EXPECT_EQ(addresses, c.addresses) << c.name;
    EXPECT_EQ(dialer.bypassZones(), c.zones) << c.name;
    EXPECT_EQ(dialer.bypassHosts(), c.hosts) << c.name;
  }
}

// Stands for a road and remembers what it was asked to dial.
class RecordingDialer : public ConnectionDialer {
 public:
  RecordingDialer(std::string name, std::vector<std::string>& calls) : name_(std::move(name)), calls_(calls) {}
  Result<std::unique_ptr<ByteStream>> dial(std::string_view network, std::string_view address) override {
    calls_.push_back(name_ + " " + std::string(network) + " " + std::string(address));
    return fail(name_);
  }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
};

TEST(BypassList, ChoicePerDestination) {
  struct Case {
    const char* list;
    const char* destination;
    const char* road;  // "bypass", "proxy", or the error of an address that does not split
  };
  const Case cases[] = {
      {"*.corp", "irc.corp:6697", "bypass"},
      {"*.corp", "corp:6697", "bypass"},
      {"*.corp", "ircorp:6697", "proxy"},
      {"*.corp", "irc.corp.:6697", "proxy"},
      {".corp", ".corp:6697", "bypass"},
      {".corp", "irc.corp:6697", "proxy"},
      {".corp", "corp:6697", "proxy"},
      {"IRC.LAN", "irc.lan:6697", "proxy"},
      {"irc.lan.", "irc.lan:6697", "bypass"},
      {"irc.lan:6697", "irc.lan:6697", "proxy"},
      {"10.0.0.0/8", "10.1.2.3:6697", "bypass"},
      {"10.0.0.0/8", "[::ffff:10.1.2.3]:6697", "bypass"},
      {"10.0.0.0/8", "11.1.2.3:6697", "proxy"},
      {"10.0.0.0/8", "localhost:6697", "proxy"},
      {"10.1.2.3", "[::ffff:10.1.2.3]:6697", "bypass"},
      {"::ffff:10.1.2.3", "10.1.2.3:6697", "bypass"},
      {"10.1.2.3", "10.1.2.4:6697", "proxy"},
      {"fe80::/10", "[fe80::1]:6697", "bypass"},
      {"fe80::/10", "[2001:db8::1]:6697", "proxy"},
      {"::1", "[::1]:6697", "bypass"},
      {"*.3,10.1.2.3.", "10.1.2.3:6697", "proxy"},
      {"0.0.0.0/0,::/0", "irc.lan:6697", "proxy"},
      {"*", "irc.lan:6697", "proxy"},
      {"irc.lan", "irc.lan", "address irc.lan: missing port in address"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    BypassDialer dialer(std::make_unique<RecordingDialer>("proxy", calls),
                        std::make_unique<RecordingDialer>("bypass", calls));
    dialer.addBypassList(c.list);
    auto stream = dialer.dial("tcp", c.destination);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().text, c.road) << c.list << " / " << c.destination;
    const std::string road = c.road;
    if (road == "bypass" || road == "proxy") {
      EXPECT_EQ(calls, std::vector<std::string>{road + " tcp " + c.destination}) << c.list << " / " << c.destination;
    } else {
      EXPECT_TRUE(calls.empty()) << c.list << " / " << c.destination;
    }
  }
}

}  // namespace
}  // namespace roomcast
