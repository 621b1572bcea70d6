// How the IRC connection reaches its server: direct, through a SOCKS5 proxy,
// or either by destination, chosen from the environment at every attempt.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/address.h"
#include "support/error.h"
#include "support/socket.h"

namespace roomcast {

class ConnectionDialer {
 public:
  virtual ~ConnectionDialer() = default;
  // network is "tcp"; address is "host:port" ("[v6]:port"). The stream is
  // the caller's; on error no connection opened for the attempt stays open.
  virtual Result<std::unique_ptr<ByteStream>> dial(std::string_view network, std::string_view address) = 0;
};

// A plain TCP connection, name resolution included, within connectTimeout.
class DirectDialer : public ConnectionDialer {
 public:
  explicit DirectDialer(std::chrono::milliseconds connectTimeout) : connectTimeout_(connectTimeout) {}
  Result<std::unique_ptr<ByteStream>> dial(std::string_view network, std::string_view address) override;
  std::chrono::milliseconds connectTimeout() const { return connectTimeout_; }

 private:
  std::chrono::milliseconds connectTimeout_;
};

// The proxy URL (ALL_PROXY, else all_proxy) and the bypass list (NO_PROXY,
// else no_proxy), each read at its first use and kept from then on: a
// variable changed while the run goes on has no effect. A variable set to
// the empty text counts as unset. Several threads asking first at the same
// moment cause one read and all see its value.
class ProxyEnvironment {
 public:
  // Looks a variable up; nothing when it is unset.
  using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

  // The process environment.
  ProxyEnvironment();
  explicit ProxyEnvironment(Lookup lookup);
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

  const std::string& proxyUrl() const;
  const std::string& bypassList() const;
  // The variable the proxy URL came from: "ALL_PROXY" or "all_proxy".
  const char* proxyVariable() const;

  // The one instance that the process's own connections use.
  static const ProxyEnvironment& process();

 private:
  std::string read(const char* upper, const char* lower, const char** from) const;

  Lookup lookup_;
  mutable std::once_flag proxyUrlOnce_;
  mutable std::once_flag bypassListOnce_;
  mutable std::string proxyUrl_;
  mutable std::string bypassList_;
  mutable const char* proxyVariable_ = "ALL_PROXY";
};

// The parts of a proxy URL that the dialling uses: scheme "://" [userinfo
// "@"] host [":" port], with path, query and fragment ignored.
struct ProxyUrl {
  std::string scheme;  // lower-cased
  std::optional<std::string> userInfo;  // as written, not yet decoded
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // digits only; empty when absent or written empty
};

// Nothing when the text is not such a URL: no scheme or no "://", a port
// with a non-digit, a character the syntax does not allow (white space and
// control characters included), a bad percent escape in the user info, or
// brackets that do not hold an IPv6 address.
std::optional<ProxyUrl> parseProxyUrl(std::string_view text);

// The dialler for one connect attempt: direct without a usable proxy URL;
// else SOCKS5, or, with a bypass list, SOCKS5 for the destinations not on it.
//
// Never fails: an empty or unusable proxy setting gives a direct dialler and
// is not reported, since a pipeline must not break over a proxy variable
// meant for other tools. The one-argument form reads the process environment.
std::unique_ptr<ConnectionDialer> dialerFromEnvironment(const DirectDialer& direct,
                                                        const ProxyEnvironment& environment);
std::unique_ptr<ConnectionDialer> dialerFromEnvironment(const DirectDialer& direct);

// One line for the log when the proxy URL is set but gives no SOCKS5
// dialler: 'ALL_PROXY "socks4://..." is not a socks5:// proxy: connecting
// directly', with any password in the value shown as ***. The connection
// stays direct as ever, but a typo that silently skips a proxy would send
// the traffic out by a way nobody meant. Nothing for an empty or usable URL.
std::optional<std::string> unusedProxyNote(const ProxyEnvironment& environment);

class Socks5Dialer;

// "proxy: unknown scheme: X" for any scheme but socks5 and socks5h.
Result<std::unique_ptr<Socks5Dialer>> dialerFromProxyUrl(const ProxyUrl& url, const DirectDialer& direct);

// Destinations listed in the bypass list go the bypass road (direct), all
// others the proxy road. Names are compared as written and never resolved.
class BypassDialer : public ConnectionDialer {
 public:
  BypassDialer(std::unique_ptr<ConnectionDialer> proxy, std::unique_ptr<ConnectionDialer> bypass);

  // Comma-separated pieces: CIDR networks, IP addresses, zones ("*.corp")
  // and host names. Malformed pieces are dropped or never match.
  void addBypassList(std::string_view list);

  ConnectionDialer& dialerForHost(std::string_view host);

  Result<std::unique_ptr<ByteStream>> dial(std::string_view network, std::string_view address) override;

  const std::vector<IpNetwork>& bypassNetworks() const { return networks_; }
  const std::vector<IpAddress>& bypassAddresses() const { return addresses_; }
  const std::vector<std::string>& bypassZones() const { return zones_; }  // each begins with "."
  const std::vector<std::string>& bypassHosts() const { return hosts_; }

 private:
  std::unique_ptr<ConnectionDialer> proxy_;
  std::unique_ptr<ConnectionDialer> bypass_;
  std::vector<IpNetwork> networks_;
  std::vector<IpAddress> addresses_;
  std::vector<std::string> zones_;
  std::vector<std::string> hosts_;
};

}  // namespace roomcast
