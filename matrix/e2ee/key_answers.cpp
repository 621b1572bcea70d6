/*
 * Turns the JSON answers of key queries, key claims and room state into checked lists, and
 * compares the server's copy of our own keys with the local ones. A wrong outer shape fails the
 * whole read, while one bad device only lands in skipped with its reason. Devices that pass
 * readKeysQuery are the input of readKeysClaim, which checks one-time keys against the ed25519 key
 * found there, so the query has to come first. The small lookup helpers return null or an empty
 * string for absent or mistyped values, which lets the readers chain them without exceptions.
 */
#include "matrix/e2ee/key_answers.h"

#include <algorithm>
#include <optional>
#include <set>

#include "matrix/e2ee/key_objects.h"
#include "matrix/e2ee/primitives.h"
#include "matrix/e2ee/signed_json.h"
#include "support/base64.h"

namespace roomcast::e2ee {
namespace {

using nlohmann::json;

// The result points into object, so it is valid only while that JSON lives unchanged. A value that
// is no object gives null, just like an absent member.
const json* member(const json& object, const std::string& name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Null for an absent member and for one that is not a string; an empty string in the JSON still
// gives a non-null pointer.
const std::string* text(const json& object, const std::string& name) {
  const json* value = member(object, name);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A 32-byte key in base64, padded or not.
std::string key32(const json& keys, const std::string& name) {
  // 32 bytes take 43 base64 characters, or 44 with padding, so longer text is refused before
  // decoding. An empty result means no usable key; callers test for that rather than for an error.
  const std::string* value = text(keys, name);
  if (!value || value->size() > 44) return {};
  auto decoded = decodeBase64(*value, Base64Padding::optional);
  return decoded && decoded->size() == kKeySize ? *decoded : std::string();
}

bool fitsId(const std::string& id) { return !id.empty() && id.size() <= kMaxIdLength; }

// Names under failures, at most 100 of them and each cut to kMaxIdLength, so that a huge answer
// cannot swell the result. No failures object gives an empty list.
std::vector<std::string> failedServers(const json& answer) {
  std::vector<std::string> out;
  const json* failures = member(answer, "failures");
  if (failures && failures->is_object())
    for (const auto& [server, _] : failures->items()) {
      if (out.size() == 100) break;
      out.push_back(server.substr(0, kMaxIdLength));
    }
  return out;
}

// One device's keys object, checked: the IDs where it stands, both keys,
// Olm among its algorithms, and its own signature.
tl::expected<RemoteDevice, SkipReason> readDevice(const std::string& userId, const std::string& deviceId,
                                                 const json& object) {
  const std::string* ownUser = text(object, "user_id");
  const std::string* ownDevice = text(object, "device_id");
  // A server must not pass one device's keys off as another's.
  if (!ownUser || *ownUser != userId || !ownDevice || *ownDevice != deviceId) return tl::unexpected(SkipReason::malformed);
  const json* keys = member(object, "keys");
  if (!keys) return tl::unexpected(SkipReason::malformed);
  // Both keys are looked up under names that carry this device's ID, so a key filed under another
  // device's name is not found and the device counts as malformed.
  RemoteDevice device{userId, deviceId, key32(*keys, keyId("ed25519", deviceId)),
                      key32(*keys, keyId("curve25519", deviceId))};
  if (device.ed25519.empty() || device.curve25519.empty()) return tl::unexpected(SkipReason::malformed);
  // Needs the ed25519 key read above. The check runs before the one for Olm, so a device that
  // fails both is reported as badSignature.
  if (!verifyJsonSignature(object, userId, keyId("ed25519", deviceId), device.ed25519))
    return tl::unexpected(SkipReason::badSignature);
  const json* algorithms = member(object, "algorithms");
  if (!algorithms || !algorithms->is_array() ||
      std::find(algorithms->begin(), algorithms->end(), json(kOlmAlgorithm)) == algorithms->end())
    return tl::unexpected(SkipReason::noOlm);
  return device;
}

}  // namespace

const char* skipReasonText(SkipReason reason) {
  switch (reason) {
    case SkipReason::malformed: return "keys not in the form Matrix gives them";
    case SkipReason::badSignature: return "keys not signed by the device's own key";
    case SkipReason::noOlm: return "no Olm among its algorithms";
    case SkipReason::tooMany: return "more devices than roomcast reads";
    case SkipReason::noOneTimeKey: return "no one-time key left";
    case SkipReason::oneTimeKeyBadSignature: return "a one-time key not signed by the device";
  }
  // Reached only by a value outside the enumerators listed above.
  return "";
}

Result<QueriedDevices> readKeysQuery(const json& answer, const std::vector<std::string>& users) {
  const json* deviceKeys = member(answer, "device_keys");
  if (!deviceKeys || !deviceKeys->is_object()) return fail("the key query's answer has no device_keys object");
  QueriedDevices out;
  out.failedServers = failedServers(answer);
  size_t total = 0;
  // A set, so a user named twice is read once, and the loop runs over the users asked for: devices
  // the server adds for anyone else are never looked at.
  const std::set<std::string> asked(users.begin(), users.end());
  for (const std::string& userId : asked) {
    const json* byDevice = member(*deviceKeys, userId);
    // Such a user leaves no entry in devices or skipped.
    if (!byDevice || !byDevice->is_object()) continue;
    size_t ofUser = 0;
    for (const auto& [deviceId, object] : byDevice->items()) {
      // The ID comes from the server and may be of any length; the skip records carry this bounded
      // form.
      const std::string shownId = deviceId.substr(0, kMaxIdLength);
      // Both limits count devices looked at, including those that then fail their checks. Going on
      // instead of breaking off records each device beyond the limit as tooMany.
      if (ofUser == kMaxDevicesPerUser || total == kMaxDevices) {
        out.skipped.push_back({userId, shownId, SkipReason::tooMany});
        continue;
      }
      ++ofUser;
      ++total;
      if (!fitsId(deviceId)) {
        out.skipped.push_back({userId, shownId, SkipReason::malformed});
        continue;
      }
      auto device = readDevice(userId, deviceId, object);
      if (device) out.devices.push_back(std::move(*device));
      else out.skipped.push_back({userId, deviceId, device.error()});
    }
  }
  return out;
}

// Gives each device in devices either one key in keys or one entry in skipped. The first key that
// passes is taken and the rest are left unread.
Result<ClaimedKeys> readKeysClaim(const json& answer, const std::vector<RemoteDevice>& devices) {
  const json* oneTimeKeys = member(answer, "one_time_keys");
  if (!oneTimeKeys || !oneTimeKeys->is_object()) return fail("the key claim's answer has no one_time_keys object");
  ClaimedKeys out;
  out.failedServers = failedServers(answer);
  const std::string prefix = "signed_curve25519:";
  for (const RemoteDevice& device : devices) {
    const json* byDevice = member(*oneTimeKeys, device.userId);
    const json* keys = byDevice ? member(*byDevice, device.deviceId) : nullptr;
    // Stays so when no key of the right kind turns up; one failed key changes it. With a badly
    // signed first key and a good second one, the device gets the second key and is not skipped.
    SkipReason reason = SkipReason::noOneTimeKey;
    bool found = false;
    if (keys && keys->is_object()) {
      size_t looked = 0;
      for (const auto& [id, object] : keys->items()) {
        if (id.compare(0, prefix.size(), prefix) != 0 || id.size() > kMaxIdLength) continue;
        // Counts only names with the right prefix and length, which bounds the signature checks
        // spent on one device.
        if (++looked > kMaxKeysPerDevice) break;
        const std::string key = key32(object, "key");
        // The signature must be by the ed25519 key of the device passed in, not by a key the
        // claim's answer brings along.
        if (key.empty() || !verifyJsonSignature(object, device.userId, keyId("ed25519", device.deviceId), device.ed25519)) {
          reason = SkipReason::oneTimeKeyBadSignature;
          continue;
        }
        // Anything but a boolean true, an absent member included, counts as not a fallback key.
        const json* fallback = member(object, "fallback");
        out.keys.push_back({device.userId, device.deviceId, id, key, fallback && fallback->is_boolean() && fallback->get<bool>()});
        found = true;
        break;
      }
    }
    if (!found) out.skipped.push_back({device.userId, device.deviceId, reason});
  }
  return out;
}

Result<RoomRecipients> readRoomRecipients(const json& stateEvents) {
  if (!stateEvents.is_array()) return fail("the room's state is no list of events");
  RoomRecipients out;
  // Holds when no event states a readable visibility; if several do, the last one in the list
  // wins.
  out.historyVisibility = "shared";
  std::vector<std::string> joined;
  std::vector<std::string> invited;
  std::set<std::string> seen;
  for (const json& event : stateEvents) {
    const std::string* type = text(event, "type");
    const std::string* stateKey = text(event, "state_key");
    const json* content = member(event, "content");
    // An event that lacks one of these is passed over and does not fail the read.
    if (!type || !stateKey || !content) continue;
    if (*type == "m.room.history_visibility" && stateKey->empty()) {
      if (const std::string* visibility = text(*content, "history_visibility"))
        out.historyVisibility = visibility->substr(0, kMaxIdLength);
      continue;
    }
    if (*type != "m.room.member") continue;
    const std::string* membership = text(*content, "membership");
    if (!membership || (*membership != "join" && *membership != "invite")) continue;
    // A user ID as Matrix bounds it; a state key that is none names nobody.
    if (stateKey->size() < 3 || stateKey->size() > kMaxIdLength || stateKey->front() != '@') continue;
    // The first join or invite event for a user decides; later ones are ignored.
    if (!seen.insert(*stateKey).second) continue;
    // The user is already in seen here, so one beyond the limit is counted in tooMany once, even
    // if listed again. Joined and invited users share the limit.
    if (seen.size() > kMaxMembers) {
      ++out.tooMany;
      continue;
    }
    (*membership == "join" ? joined : invited).push_back(*stateKey);
  }
  // Joined users come first, in the order of the events; invited ones are appended after them.
  out.users = std::move(joined);
  // "joined": an invited member sees only what comes after their join.
  if (out.historyVisibility != "joined") out.users.insert(out.users.end(), invited.begin(), invited.end());
  return out;
}

namespace {

// The one ed25519 key of a cross-signing key object of user with usage,
// or nothing.
std::optional<std::string> crossSigningKey(const json& answer, const char* field, const std::string& userId,
                                           const char* usage) {
  // Three outcomes: nothing when the server has no such object, an empty string when it has one in
  // an unexpected form, else the decoded key. readOwnKeys relies on the difference, as an unusable
  // object still means that keys exist there.
  const json* byUser = member(answer, field);
  const json* object = byUser ? member(*byUser, userId) : nullptr;
  if (!object) return std::nullopt;
  const std::string* owner = text(*object, "user_id");
  const json* usages = member(*object, "usage");
  const json* keys = member(*object, "keys");
  if (!owner || *owner != userId || !usages || !usages->is_array() ||
      std::find(usages->begin(), usages->end(), json(usage)) == usages->end() || !keys || !keys->is_object() ||
      keys->size() != 1)
    return std::string();  // there, but not a key roomcast could take for its own
  const std::string name = keys->begin().key();
  if (name.compare(0, 8, "ed25519:") != 0) return std::string();
  return key32(*keys, name);
}

}  // namespace

// Each part of state keeps its initial value when the server holds nothing for it, and becomes
// ours or others otherwise. An empty object in the device's place counts as nothing held.
OwnKeysState readOwnKeys(const json& answer, const std::string& userId, const std::string& deviceId,
                         const DeviceKeys& device, const CrossSigningKeys& crossSigning) {
  OwnKeysState state;
  const json* deviceKeys = member(answer, "device_keys");
  const json* byDevice = deviceKeys ? member(*deviceKeys, userId) : nullptr;
  const json* object = byDevice ? member(*byDevice, deviceId) : nullptr;
  // Any keys there but exactly ours are another client's: even a half
  // match is not ours to overwrite.
  if (object && !(object->is_object() && object->empty())) {
    const json* keys = member(*object, "keys");
    const bool same = keys && key32(*keys, keyId("ed25519", deviceId)) == device.signing.publicKey &&
                      key32(*keys, keyId("curve25519", deviceId)) == device.identity.publicKey;
    state.device = same ? OwnKeys::ours : OwnKeys::others;
  }
  const auto master = crossSigningKey(answer, "master_keys", userId, "master");
  const auto selfSigning = crossSigningKey(answer, "self_signing_keys", userId, "self_signing");
  // One of the two is enough to count as present, but ours needs both to match: our master key
  // without a self-signing key gives others.
  if (master || selfSigning) {
    const bool same = master && *master == crossSigning.master.publicKey && selfSigning &&
                      *selfSigning == crossSigning.selfSigning.publicKey;
    state.crossSigning = same ? OwnKeys::ours : OwnKeys::others;
  }
  // Asked only when both parts are ours, so object is not null and the local self-signing key is
  // the one the server shows. That key's signature is looked up under its own public key in
  // unpadded base64, where a device's signature is under the device ID.
  if (state.device == OwnKeys::ours && state.crossSigning == OwnKeys::ours)
    state.deviceCrossSigned = static_cast<bool>(verifyJsonSignature(
        *object, userId, keyId("ed25519", base64Unpadded(crossSigning.selfSigning.publicKey)),
        crossSigning.selfSigning.publicKey));
  return state;
}

}  // namespace roomcast::e2ee
