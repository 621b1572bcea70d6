// The SOCKS5 road to an IRC server: a CONNECT through the proxy, with or
// without user/password authentication, and that connection as the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/dialer.h"
#include "support/address.h"
#include "support/error.h"
#include "support/socket.h"

namespace roomcast {

struct ProxyCredentials {
  std::string user;
  std::string password;  // may be empty; never part of any text the dialler produces
};

// A host and port as SOCKS5 carries them: an IP address or a name.
struct SocksEndpoint {
  std::optional<IpAddress> ip;  // set for an address
  std::string name;             // set for a name (may be empty)
  uint16_t port = 0;

  // "10.1.2.3:6697", "[2001:db8::1]:6697", "irc.lan:6697": IP addresses in
  // canonical form (dotted for IPv4-mapped ones), names as given.
  std::string text() const;
};

// From "host:port", "[v6]:port": nothing unless it splits and the port is
// a decimal number from 1 to 65535. Names are never resolved.
std::optional<SocksEndpoint> endpointFromAddress(std::string_view address);

class Socks5Dialer : public ConnectionDialer {
 public:
  // proxyAddress is "host:port"; the connector opens the TCP connection to
  // it, and its connect timeout bounds the whole dial: that connect and the
  // exchange that follows together.
  Socks5Dialer(std::string proxyAddress, DirectDialer connector, std::optional<ProxyCredentials> credentials);

  // The connection to the proxy, after a successful CONNECT, with nothing of
  // the destination's bytes read. Every error reads
  // "socks connect NETWORK PROXY->DESTINATION: cause", or
  // "socks connect NETWORK: cause" when either address does not split into
  // a host and a port from 1 to 65535.
  Result<std::unique_ptr<ByteStream>> dial(std::string_view network, std::string_view address) override;

  // The exchange on an open connection to the proxy: greeting, method,
  // authentication, CONNECT to address; the bound address on success. All
  // reads and writes end by deadline ("socks handshake: i/o timeout").
  Result<SocksEndpoint> socksHandshake(ByteStream& stream, std::string_view address, SteadyTime deadline) const;

  // The user/password step for the method the proxy chose (00: none).
  Status authenticateUserPassword(ByteStream& stream, uint8_t method, SteadyTime deadline) const;

  const std::string& proxyAddress() const { return proxyAddress_; }
  const DirectDialer& connector() const { return connector_; }
  const std::optional<ProxyCredentials>& credentials() const { return credentials_; }

 private:
  std::string proxyAddress_;
  DirectDialer connector_;
  std::optional<ProxyCredentials> credentials_;
};

}  // namespace roomcast
