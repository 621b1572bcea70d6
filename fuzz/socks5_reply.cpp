// The SOCKS5 exchange against a proxy that answers with any bytes, in reads
// of any size: the first input byte picks the options (credentials, the kind
// of destination, how the replies are cut), the rest is what the proxy sends.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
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

constexpr const char* kPassword = "fuzz-s3cret";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const std::string_view script(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::optional<roomcast::ProxyCredentials> credentials;
  if (options & 1) credentials = roomcast::ProxyCredentials{"ci", kPassword};
  static const char* const kDestinations[] = {"irc.lan:6697", "10.1.2.3:6697", "[2001:db8::1]:6697",
                                              "[::ffff:10.1.2.3]:6667"};
  const char* destination = kDestinations[(options >> 1) & 3];
  ScriptedStream stream(script, 1 + ((options >> 3) & 7));

  roomcast::Socks5Dialer dialer("127.0.0.1:1080", roomcast::DirectDialer(std::chrono::seconds(1)), credentials);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  auto bound = dialer.socksHandshake(stream, destination, deadline);

  const std::string& sent = stream.written();
  check(sent.starts_with(credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3)),
        "the greeting is not the first message");
  if (!bound) {
    check(bound.error().text.find(kPassword) == std::string::npos, "an error shows the password");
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
  if (type == 0x03) check(bound->name == script.substr(header + 5, at(header + 4)), "the bound name is wrong");
  return 0;
}
