// The SOCKS5 exchange against a proxy that answers with any bytes, in reads
// of any size: the first input byte picks the options (credentials, the kind
// of destination, how the replies are cut, whether the input also chooses
// credentials and destination), the rest is what the proxy sends. What
// roomcast sends is checked byte for byte against the messages of RFC 1928
// and RFC 1929 built here.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "proxy/socks5.h"

using roomcast::fuzz::check;

namespace {

// A proxy connection that plays back the script, at most `cut` bytes per
// read (1 to 8), and ends the stream when the script is used up.
class ScriptedStream : public roomcast::ByteStream {
 public:
  ScriptedStream(std::string_view script, size_t cut) : script_(script), cut_(cut) {}

  roomcast::Result<size_t> read(char* buffer, size_t size, std::optional<roomcast::SteadyTime>) override {
    const size_t n = std::min({size, cut_, script_.size() - consumed_});
    std::copy_n(script_.data() + consumed_, n, buffer);
    consumed_ += n;
    return n;
  }
  roomcast::Status write(std::string_view bytes, std::optional<roomcast::SteadyTime>) override {
    written_.append(bytes);
    return {};
  }
  void shutdown() override {}
  std::string remoteAddress() const override { return "127.0.0.1:1080"; }
  std::string localAddress() const override { return "127.0.0.1:40000"; }

  size_t consumed() const { return consumed_; }
  const std::string& written() const { return written_; }

 private:
  std::string_view script_;
  size_t cut_;
  size_t consumed_ = 0;
  std::string written_;
};

constexpr const char* kPassword = "fuzz-s3cret\xC3\xA9";

// A length byte and that many bytes (twice as many for a long name).
std::string take(std::string_view& input, size_t scale = 1) {
  if (input.empty()) return "";
  const size_t n = std::min<size_t>(static_cast<uint8_t>(input[0]) * scale, input.size() - 1);
  std::string out(input.substr(1, n));
  input.remove_prefix(n + 1);
  return out;
}

// Everything the client may send, in order, for the proxy's method choice:
// the greeting, the login when the proxy picked user/password and the
// credentials fit RFC 1929, the CONNECT request when the destination fits.
std::string expectedMessages(const std::optional<roomcast::ProxyCredentials>& credentials, int method,
                             const std::string& host, uint16_t port) {
  std::string out = credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (credentials && method == 0x02) {
    const auto& [user, password] = *credentials;
    if (user.empty() || user.size() > 255 || password.empty() || password.size() > 255) return out;
    out += '\x01';
    out += static_cast<char>(user.size());
    out += user;
    out += static_cast<char>(password.size());
    out += password;
  }
  out += std::string("\x05\x01\x00", 3);
  if (auto ip = roomcast::fuzz::ip(host)) {
    // An IPv4 address, written so or IPv4-mapped, goes as one.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool v4 = std::equal(std::begin(kMapped), std::end(kMapped), ip->begin());
    out += v4 ? '\x01' : '\x04';
    for (size_t i = v4 ? 12 : 0; i < 16; ++i) out += static_cast<char>((*ip)[i]);
  } else {
    if (host.size() > 255) return out.substr(0, out.size() - 3);
    out += '\x03';
    out += static_cast<char>(host.size());
    out += host;
  }
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  std::string_view script(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::optional<roomcast::ProxyCredentials> credentials;
  static const char* const kHosts[] = {"irc.lan", "10.1.2.3", "2001:db8::1", "::ffff:10.1.2.3"};
  std::string host = kHosts[(options >> 1) & 3];
  uint16_t port = 6697;
  if (options & 0x40) {
    // The settings from the input: user, password, host (up to 510 bytes),
    // two port bytes; a zero port is no port and is left at 6697.
    std::string user = take(script);
    std::string password = take(script);
    host = take(script, 2);
    if (script.size() >= 2) {
      if (const uint16_t p = static_cast<uint16_t>(static_cast<uint8_t>(script[0]) << 8 | static_cast<uint8_t>(script[1])))
        port = p;
      script.remove_prefix(2);
    }
    if (options & 1) credentials = roomcast::ProxyCredentials{user, password};
  } else if (options & 1) {
    credentials = roomcast::ProxyCredentials{"ci", kPassword};
  }
  const std::string destination = roomcast::joinHostPort(host, std::to_string(port));
  ScriptedStream stream(script, 1 + ((options >> 3) & 7));

  roomcast::Socks5Dialer dialer("127.0.0.1:1080", roomcast::DirectDialer(std::chrono::seconds(1)), credentials);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  auto bound = dialer.socksHandshake(stream, destination, deadline);

  const std::string& sent = stream.written();
  // A destination that does not split is refused before anything is sent.
  check(sent.empty() ||
            sent.starts_with(credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3)),
        "the greeting is not the first message");
  // A host that splits back otherwise (a name holding ":" or brackets) is
  // refused before anything is sent, or goes as the split gives it.
  auto split = roomcast::splitHostPort(destination);
  if (split && split->host == host && split->port == std::to_string(port)) {
    const std::string expected = expectedMessages(credentials, script.size() >= 2 ? static_cast<uint8_t>(script[1]) : -1,
                                                  host, port);
    check(!sent.empty() && expected.starts_with(sent), "the client sent other bytes than the SOCKS5 messages");
    if (bound) check(sent == expected, "a success before the whole request was sent");
  }
  const std::string password = credentials ? credentials->password : "";
  if (!bound) {
    // A password from the input may be a piece of roomcast's own words
    // ("unexpected EOF") and the destination they quote; one with a byte
    // beyond ASCII that the destination lacks cannot.
    const bool distinct = std::any_of(password.begin(), password.end(), [&](char c) {
      return (c & 0x80) && destination.find(c) == std::string::npos;
    });
    if (distinct && bound.error().text.find(password) != std::string::npos)
      std::fprintf(stderr, "error: %s\n", bound.error().text.c_str());
    check(!distinct ||
              bound.error().text.find(password) == std::string::npos,
          "an error shows the password");
    return 0;
  }
  // Worked out from the script alone: what the proxy must have said for a
  // success, and where its reply ends, since the stream handed on must
  // begin exactly behind it.
  auto at = [&](size_t i) {
    check(i < script.size(), "accepted a reply that was cut short");
    return static_cast<uint8_t>(script[i]);
  };
  check(at(0) == 0x05 && at(1) != 0xff, "accepted a refused greeting");
  check(at(1) == 0x00 || (credentials && at(1) == 0x02), "accepted a method that was not offered");
  size_t header = 2;
  if (credentials && at(1) == 0x02) {
    check(at(2) == 0x01 && at(3) == 0x00, "accepted a refused login");
    header = 4;
  }
  check(at(header) == 0x05 && at(header + 1) == 0x00 && at(header + 2) == 0x00, "accepted a failed reply");
  const uint8_t type = at(header + 3);
  size_t end = header + 4;
  if (type == 0x01) end += 4;
  else if (type == 0x04) end += 16;
  else if (type == 0x03) end += 1 + at(end);
  else check(false, "accepted an unknown address type");
  end += 2;
  check(stream.consumed() == end, "the exchange read more or less than the reply");
  check(bound->port == (at(end - 2) << 8 | at(end - 1)), "the bound port is wrong");
  if (type == 0x03) {
    check(!bound->ip && bound->name == script.substr(header + 5, at(header + 4)), "the bound name is wrong");
  } else {
    // The address as sent, IPv4 in its IPv4-mapped form.
    std::array<uint8_t, 16> address{};
    if (type == 0x01) address[10] = address[11] = 0xff;
    for (size_t i = 0, n = type == 0x01 ? 4 : 16; i < n; ++i) address[16 - n + i] = at(header + 4 + i);
    check(bound->ip && bound->ip->bytes == address && bound->name.empty(), "the bound address is wrong");
  }
  return 0;
}
