/*
 * Answers the encryption part of the Matrix client-server API from memory. handle() strips the
 * version prefix, logs the call, splits the path into decoded segments and tries one
 * method-and-path test after another; a request that none matches gets a 404. Device and signature
 * uploads change what later key queries return, claims use up one-time keys, and sends are
 * appended to lists for the test to read.
 */
#include "tests/fakes/fake_e2ee.h"

#include <cstdlib>

namespace roomcast::test {

namespace {

using nlohmann::json;

FakeResponse reply(int status, const json& body) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

std::string percentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape cut short at the end stays as it is: "%21a" gives "!a", but "%2" stays "%2".
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits before decoding, so a "%2F" inside an ID does not start a new segment. A trailing slash
// yields an empty last segment, which counts in the size checks of handle().
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    out.push_back(percentDecoded(path.substr(start, end - start)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

FakeResponse FakeE2eeServer::handle(const RecordedRequest& request) {
  // FakeHomeserver runs its handler on a thread per connection, so calls can overlap; the lock
  // also covers the room pointers used below.
  std::lock_guard<std::mutex> lock(mutex);
  std::string path = request.target.substr(0, request.target.find('?'));
  for (const char* prefix : {"/_matrix/client/r0/", "/_matrix/client/v3/"})
    if (path.rfind(prefix, 0) == 0) path = path.substr(std::string(prefix).size());
  calls.push_back(request.method + " " + percentDecoded(path));
  const std::vector<std::string> parts = segments(path);
  json body = json::object();
  // Without exceptions, a body that is not JSON parses to a discarded value; an empty body stays
  // an empty object.
  if (!request.body.empty()) body = json::parse(request.body, nullptr, false);
  const auto room = [&](const std::string& name) -> FakeRoom* {
    // The alias check keeps an empty name from matching a room that has no alias.
    for (FakeRoom& r : rooms)
      if (r.id == name || (!r.alias.empty() && r.alias == name)) return &r;
    return nullptr;
  };
  const json notFound{{"errcode", "M_NOT_FOUND"}, {"error", "not found"}};

  if (request.method == "POST" && parts.size() == 2 && parts[0] == "join") {
    FakeRoom* r = room(parts[1]);
    return r ? reply(200, {{"room_id", r->id}}) : reply(404, notFound);
  }
  if (request.method == "GET" && path == "account/whoami") {
    json who{{"user_id", botUser}};
    if (!botDevice.empty()) who["device_id"] = botDevice;
    return reply(200, who);
  }
  if (request.method == "GET" && parts.size() >= 3 && parts[0] == "rooms" && parts[2] == "state") {
    FakeRoom* r = room(parts[1]);
    if (!r) return reply(403, {{"errcode", "M_FORBIDDEN"}, {"error", "not in the room"}});
    if (parts.size() == 4 && parts[3] == "m.room.encryption")
      return r->encryption.is_null() ? reply(404, notFound) : reply(200, r->encryption);
    if (parts.size() != 3) return reply(404, notFound);
    // This local array hides the member of the same name, so a state request leaves the recorded
    // room events alone.
    json events = json::array();
    for (const auto& [user, membership] : r->members)
      events.push_back({{"type", "m.room.member"}, {"state_key", user}, {"content", {{"membership", membership}}}});
    if (!r->historyVisibility.empty())
      events.push_back({{"type", "m.room.history_visibility"},
                        {"state_key", ""},
                        {"content", {{"history_visibility", r->historyVisibility}}}});
    if (!r->encryption.is_null())
      events.push_back({{"type", "m.room.encryption"}, {"state_key", ""}, {"content", r->encryption}});
    return reply(200, events);
  }
  if (request.method == "POST" && path == "keys/upload") {
    ++deviceUploads;
    // An upload of one-time keys alone keeps the device keys stored earlier.
    if (body.contains("device_keys")) botDeviceKeys = body["device_keys"];
    return reply(200, {{"one_time_key_counts", json::object()}});
  }
  if (request.method == "POST" && path == "keys/device_signing/upload") {
    // Refused before anything is counted or stored, whatever the body holds, for as long as the
    // flag is set.
    if (crossSigningNeedsAuth)
      return reply(401, {{"session", "s1"}, {"flows", {{{"stages", {"m.login.password"}}}}}, {"params", json::object()}});
    ++crossSigningUploads;
    masterKey = body.value("master_key", json());
    selfSigningKey = body.value("self_signing_key", json());
    return reply(200, json::object());
  }
  if (request.method == "POST" && path == "keys/signatures/upload") {
    ++signatureUploads;
    // Only signatures on the bot's own device are merged, beside those it already has; others are
    // just counted.
    if (body.contains(botUser) && body[botUser].contains(botDevice) && botDeviceKeys.is_object())
      for (const auto& [signer, sigs] : body[botUser][botDevice]["signatures"].items())
        for (const auto& [id, sig] : sigs.items()) botDeviceKeys["signatures"][signer][id] = sig;
    return reply(200, {{"failures", json::object()}});
  }
  if (request.method == "POST" && path == "keys/query") {
    json answer{{"device_keys", json::object()}, {"failures", queryFailures}};
    for (const auto& [user, _] : body["device_keys"].items()) {
      // A copy, so adding the bot's device leaves deviceKeys as the test set it. An unknown user
      // gets an empty object.
      json devices = deviceKeys.contains(user) ? deviceKeys[user] : json::object();
      if (user == botUser && botDeviceKeys.is_object()) devices[botDevice] = botDeviceKeys;
      answer["device_keys"][user] = devices;
      if (user == botUser && masterKey.is_object()) {
        answer["master_keys"][user] = masterKey;
        answer["self_signing_keys"][user] = selfSigningKey;
      }
    }
    return reply(200, answer);
  }
  if (request.method == "POST" && path == "keys/claim") {
    json answer{{"one_time_keys", json::object()}, {"failures", json::object()}};
    for (const auto& [user, devices] : body["one_time_keys"].items())
      for (const auto& [device, _] : devices.items()) {
        // Each claim takes one key per device. With two keys and a fallback, the third and later
        // claims get the fallback; a device with neither is left out of the answer.
        auto& keys = oneTimeKeys[{user, device}];
        if (!keys.empty()) {
          answer["one_time_keys"][user][device] = keys.front();
          keys.erase(keys.begin());
        } else if (auto fallback = fallbackKeys.find({user, device}); fallback != fallbackKeys.end()) {
          answer["one_time_keys"][user][device] = fallback->second;
        }
      }
    return reply(200, answer);
  }
  if (request.method == "PUT" && parts.size() == 3 && parts[0] == "sendToDevice") {
    toDevice.push_back(body);
    toDevicePaths.push_back(percentDecoded(path));
    return reply(200, json::object());
  }
  if (request.method == "PUT" && parts.size() == 5 && parts[0] == "rooms" && parts[2] == "send") {
    if (!room(parts[1])) return reply(403, {{"errcode", "M_FORBIDDEN"}, {"error", "not in the room"}});
    events.push_back({parts[1], parts[3], parts[4], body});
    // Counted after the push, so the first event is "$1".
    return reply(200, {{"event_id", "$" + std::to_string(events.size())}});
  }
  return reply(404, {{"errcode", "M_UNRECOGNIZED"}, {"error", "unknown path " + path}});
}

}  // namespace roomcast::test
