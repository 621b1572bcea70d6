// The request URLs of the two Matrix requests, built from the homeserver
// URL and a room from the settings (the join) or from the server's answer
// (the send). Properties: the URL written out parses back to the same
// place; its path ends in exactly the endpoint asked for, the room one
// segment that decodes to the room as given, so that no room can reach
// another endpoint; scheme, host and user information stay the base's.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "matrix/url.h"

using roomcast::fuzz::check;

namespace {

void checkEndpoint(const roomcast::Url& base, const std::vector<roomcast::PathElement>& elements,
                   const std::string& room, std::string_view before, std::string_view after) {
  const roomcast::Url url = roomcast::buildApiUrl(base, "/_matrix/client/r0", elements);
  check(url.scheme == base.scheme && url.host == base.host && url.username == base.username &&
            url.password == base.password,
        "the API URL goes elsewhere than the homeserver");
  const std::string written = roomcast::writeUrl(url);
  auto again = roomcast::parseUrl(written);
  if (!again) std::fprintf(stderr, "%s: %s\n", written.c_str(), again.error().text.c_str());
  check(again.has_value(), "the API URL does not parse");
  const std::string path = again->escapedPath();
  check(path == url.escapedPath(), "the API URL parses to another path");

  // ".../r0/<before>/<room>/<after>": the room one segment between the two.
  const std::string head = std::string("/_matrix/client/r0/") + std::string(before) + "/";
  const size_t at = path.rfind(head);
  check(at != std::string::npos, "the API path lost its endpoint");
  std::string_view rest = std::string_view(path).substr(at + head.size());
  check(rest.ends_with(after), "the API path does not end in its endpoint");
  const std::string_view segment = rest.substr(0, rest.size() - after.size());
  check(segment.find('/') == std::string_view::npos, "the room spans more than one segment");
  check(segment != "." && segment != "..", "the room reads as a dot segment");
  check(roomcast::fuzz::percentDecoded(segment) == room, "the room segment decodes to another room");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The homeserver URL, the room ID setting and the server's room_id, one a
  // line.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\n');
  if (first == std::string_view::npos) return 0;
  const size_t second = input.find('\n', first + 1);
  auto base = roomcast::parseUrl(input.substr(0, first));
  if (!base || base->host.empty() || !base->opaque.empty()) return 0;
  const std::string setting(input.substr(first + 1, second == std::string_view::npos ? second : second - first - 1));
  const std::string answered(second == std::string_view::npos ? std::string_view() : input.substr(second + 1));

  if (!setting.empty()) checkEndpoint(*base, {{"join"}, {setting, true}}, setting, "join", "");
  if (!answered.empty())
    checkEndpoint(*base, {{"rooms"}, {answered, true}, {"send"}, {"m.room.message"}, {"m1735000000000.0"}},
                  answered, "rooms", "/send/m.room.message/m1735000000000.0");
  return 0;
}
