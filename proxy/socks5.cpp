// SOCKS5 CONNECT with optional user/password authentication, read byte for
// byte so that the stream handed on starts at the destination's first byte.
#include "proxy/socks5.h"

#include <string>

#include "support/text.h"

namespace roomcast {
namespace {

// A refusal of the login (or of none), with the code its hint goes by.
tl::unexpected<Error> loginError(std::string text, bool known) {
  auto failed = fail(std::move(text));
  if (known) failed.value().code = "proxy-login";
  return failed;
}

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kConnect = 0x01;
constexpr uint8_t kNoAuthentication = 0x00;
constexpr uint8_t kUserPassword = 0x02;
constexpr uint8_t kNoAcceptableMethod = 0xff;
constexpr uint8_t kUserPasswordVersion = 0x01;
constexpr uint8_t kAddressIpv4 = 0x01;
constexpr uint8_t kAddressName = 0x03;
constexpr uint8_t kAddressIpv6 = 0x04;

// A decimal number with an optional sign, as the IRC connection accepts it
// before dialling, within 1..65535.
std::optional<uint16_t> parsePort(std::string_view text) {
  const std::optional<long> value = parseSignedPort(text);
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

std::string replyText(uint8_t code) {
  switch (code) {
    case 0x00: return "succeeded";
    case 0x01: return "general SOCKS server failure";
    case 0x02: return "connection not allowed by ruleset";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "command not supported";
    case 0x08: return "address type not supported";
    default: return "unknown code: " + std::to_string(code);
  }
}

uint8_t byteAt(const std::string& bytes, size_t index) { return static_cast<uint8_t>(bytes[index]); }

// The reads and writes of one exchange, all ending by one deadline.
class Exchange {
 public:
  Exchange(ByteStream& stream, SteadyTime deadline) : stream_(stream), deadline_(deadline) {}

  Status send(const std::string& message) {
    auto written = stream_.write(message, deadline_);
    if (!written) return failure(written.error());
    return {};
  }

  // Exactly size bytes, never more: a proxy may send the destination's
  // first bytes right behind its reply, and those belong to the caller.
  // startsReply tells whether this part is the first of a reply, which
  // decides between "EOF" and "unexpected EOF".
  Result<std::string> receive(size_t size, bool startsReply) {
    std::string bytes(size, '\0');
    size_t got = 0;
    while (got < size) {
      auto count = stream_.read(bytes.data() + got, size - got, deadline_);
      if (!count) return failure(count.error());
      if (*count == 0) return fail(startsReply && got == 0 ? "EOF" : "unexpected EOF");
      got += *count;
    }
    return bytes;
  }

 private:
  tl::unexpected<Error> failure(const Error& error) const {
    if (std::chrono::steady_clock::now() >= deadline_) return fail("socks handshake: i/o timeout");
    return fail(error.text);
  }

  ByteStream& stream_;
  SteadyTime deadline_;
};

std::string versionError(uint8_t version) { return "unexpected protocol version " + std::to_string(version); }

}  // namespace

std::string SocksEndpoint::text() const { return joinHostPort(ip ? ipText(*ip) : name, std::to_string(port)); }

std::optional<SocksEndpoint> endpointFromAddress(std::string_view address) {
  auto split = splitHostPort(address);
  if (!split) return std::nullopt;
  auto port = parsePort(split->port);
  if (!port) return std::nullopt;
  SocksEndpoint endpoint;
  endpoint.port = *port;
  if (auto ip = parseIp(split->host)) {
    endpoint.ip = *ip;
  } else {
    endpoint.name = split->host;
  }
  return endpoint;
}

Socks5Dialer::Socks5Dialer(std::string proxyAddress, DirectDialer connector,
                           std::optional<ProxyCredentials> credentials)
    : proxyAddress_(std::move(proxyAddress)), connector_(connector), credentials_(std::move(credentials)) {}

Result<std::unique_ptr<ByteStream>> Socks5Dialer::dial(std::string_view network, std::string_view address) {
  // The inner kind and code stay: a proxy that cannot be reached, or that
  // refuses the login, is a cause a hint can name.
  auto roadError = [&](const Error& inner) {
    std::string text = "socks connect ";
    text += network;
    auto proxy = endpointFromAddress(proxyAddress_);
    auto destination = endpointFromAddress(address);
    if (proxy && destination) text += " " + proxy->text() + "->" + destination->text();
    auto failed = fail(text + ": " + inner.text, inner.kind);
    failed.value().code = inner.code;
    return failed;
  };
  // The connect timeout bounds the connect and the exchange together: a
  // proxy that accepts and then says nothing must not hold a delivery for
  // ever, and one slow to accept must not earn the exchange a fresh timeout
  // past the time the caller gave the whole dial.
  const SteadyTime deadline = std::chrono::steady_clock::now() + connector_.connectTimeout();
  auto stream = connector_.dial("tcp", proxyAddress_);
  if (!stream) return roadError(stream.error());
  auto bound = socksHandshake(**stream, address, deadline);
  if (!bound) {
    stream->reset();
    return roadError(bound.error());
  }
  return std::move(*stream);
}

Result<SocksEndpoint> Socks5Dialer::socksHandshake(ByteStream& stream, std::string_view address,
                                                   SteadyTime deadline) const {
  auto split = splitHostPort(address);
  if (!split) return fail(split.error().text);
  auto port = parsePort(split->port);
  if (!port) return fail("port number out of range " + split->port);

  Exchange exchange(stream, deadline);
  // Offering 02 only with credentials: a proxy that picks it must then be
  // answered with them.
  const std::string greeting = credentials_ ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto sent = exchange.send(greeting); !sent) return tl::unexpected(sent.error());

  auto choice = exchange.receive(2, true);
  if (!choice) return tl::unexpected(choice.error());
  if (byteAt(*choice, 0) != kVersion) return fail(versionError(byteAt(*choice, 0)));
  const uint8_t method = byteAt(*choice, 1);
  // Offered no login, the proxy that takes none of ours wants one.
  if (method == kNoAcceptableMethod) return loginError("no acceptable authentication methods", !credentials_);
  // A proxy that wants a login waits for one and then closes: sending the
  // request instead would only end in a bare EOF that names no cause.
  if (!credentials_ && method == kUserPassword)
    return loginError("SOCKS5 proxy requires a login (method 2) that ALL_PROXY does not give", true);
  // Any other method was not offered, with or without credentials.
  if (auto authenticated = authenticateUserPassword(stream, method, deadline); !authenticated) {
    return tl::unexpected(authenticated.error());
  }

  std::string request{static_cast<char>(kVersion), static_cast<char>(kConnect), 0};
  if (auto ip = parseIp(split->host)) {
    // An IPv4-mapped IPv6 destination is an IPv4 destination.
    if (ip->isV4()) {
      request += static_cast<char>(kAddressIpv4);
      request.append(reinterpret_cast<const char*>(ip->bytes.data()) + 12, 4);
    } else {
      request += static_cast<char>(kAddressIpv6);
      request.append(reinterpret_cast<const char*>(ip->bytes.data()), 16);
    }
  } else {
    // Names go to the proxy as given: resolving them here would hand the
    // proxy's view of the network over to this machine's resolver.
    if (split->host.size() > 255) return fail("FQDN too long");
    request += static_cast<char>(kAddressName);
    request += static_cast<char>(split->host.size());
    request += split->host;
  }
  request += static_cast<char>(*port >> 8);
  request += static_cast<char>(*port & 0xff);
  if (auto sent = exchange.send(request); !sent) return tl::unexpected(sent.error());

  auto header = exchange.receive(4, true);
  if (!header) return tl::unexpected(header.error());
  if (byteAt(*header, 0) != kVersion) return fail(versionError(byteAt(*header, 0)));
  if (byteAt(*header, 1) != 0x00) return fail("unknown error " + replyText(byteAt(*header, 1)));
  if (byteAt(*header, 2) != 0x00) return fail("non-zero reserved field");

  SocksEndpoint bound;
  const uint8_t type = byteAt(*header, 3);
  size_t addressSize = 0;
  switch (type) {
    case kAddressIpv4: addressSize = 4; break;
    case kAddressIpv6: addressSize = 16; break;
    case kAddressName: {
      auto length = exchange.receive(1, false);
      if (!length) return tl::unexpected(length.error());
      addressSize = byteAt(*length, 0);
      break;
    }
    default: return fail("unknown address type " + std::to_string(type));
  }
  auto rest = exchange.receive(addressSize + 2, false);
  if (!rest) return tl::unexpected(rest.error());
  if (type == kAddressName) {
    bound.name = rest->substr(0, addressSize);
  } else {
    IpAddress ip;
    if (type == kAddressIpv4) {
      ip.bytes[10] = 0xff;
      ip.bytes[11] = 0xff;
    }
    for (size_t i = 0; i < addressSize; ++i) ip.bytes[16 - addressSize + i] = byteAt(*rest, i);
    bound.ip = ip;
  }
  bound.port = static_cast<uint16_t>(byteAt(*rest, addressSize) << 8 | byteAt(*rest, addressSize + 1));
  return bound;
}

Status Socks5Dialer::authenticateUserPassword(ByteStream& stream, uint8_t method, SteadyTime deadline) const {
  if (method == kNoAuthentication) return {};
  if (method != kUserPassword) return fail("unsupported authentication method " + std::to_string(method));
  const std::string user = credentials_ ? credentials_->user : std::string();
  const std::string password = credentials_ ? credentials_->password : std::string();
  if (user.empty() || user.size() > 255 || password.empty() || password.size() > 255) {
    return fail("invalid username/password");
  }
  std::string message{static_cast<char>(kUserPasswordVersion)};
  message += static_cast<char>(user.size());
  message += user;
  message += static_cast<char>(password.size());
  message += password;
  Exchange exchange(stream, deadline);
  if (auto sent = exchange.send(message); !sent) return tl::unexpected(sent.error());
  auto status = exchange.receive(2, true);
  if (!status) return tl::unexpected(status.error());
  if (byteAt(*status, 0) != kUserPasswordVersion) return fail("invalid username/password version");
  if (byteAt(*status, 1) != 0x00) return loginError("username/password authentication failed", true);
  return {};
}

}  // namespace roomcast
