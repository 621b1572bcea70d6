// The log line for an ALL_PROXY that gives no SOCKS5 dialler, over values
// built as prefix + user + ":" + password + "@" + rest: the prefix, the user
// and the rest any bytes ('@', ':', "://", controls), the password letters,
// digits, ':' and percent escapes. Properties: the line does not depend on the
// password (the same value with another password of that shape gives the
// same line, so no form of it, plain, decoded or quoted, shows); and a
// value without '@' holds no login, so its line shows it whole.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "proxy/dialer.h"
#include "support/quote.h"

using roomcast::fuzz::check;

namespace {

std::optional<std::string> noteFor(const std::string& value) {
  const roomcast::ProxyEnvironment environment([&](const std::string& name) -> std::optional<std::string> {
    if (name == "ALL_PROXY") return value;
    return std::nullopt;
  });
  return roomcast::unusedProxyNote(environment);
}

// A password of the input's bytes, and a second of the same shape (letters
// for letters, an escape for an escape) that differs in every character.
void passwords(std::string_view bytes, std::string& one, std::string& other) {
  static constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (c == ':') {  // a password may hold one: everything after the first is the password's
      one += c;
      other += c;
    } else if ((b & 0xC0) == 0xC0) {
      one += '%';
      one += kHex[b & 0xF];
      one += kHex[(b >> 4) & 0x3];
      other += '%';
      other += kHex[(b + 1) & 0xF];
      other += kHex[((b >> 4) + 1) & 0x3];
    } else {
      one += kAlnum[b % kAlnum.size()];
      other += kAlnum[(b + 1) % kAlnum.size()];
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 1024) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  auto take = [&rest](uint8_t length) {
    const std::string_view part = rest.substr(0, std::min<size_t>(length, rest.size()));
    rest.remove_prefix(part.size());
    return std::string(part);
  };
  const std::string prefix = take(data[0]);
  const std::string user = take(data[1]);
  std::string password, other;
  passwords(take(data[2]), password, other);
  const std::string after(rest);

  if (!password.empty()) {
    const auto note = noteFor(prefix + user + ":" + password + "@" + after);
    const auto otherNote = noteFor(prefix + user + ":" + other + "@" + after);
    check(note == otherNote, "the note depends on the password");
  }

  const std::string open = prefix + user + after;
  if (!open.empty() && open.find('@') == std::string::npos)
    if (const auto line = noteFor(open))
      check(line->find(roomcast::quote(open)) != std::string::npos, "a value without a login is not shown whole");
  return 0;
}
