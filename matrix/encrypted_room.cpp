// The order of the end-to-end encrypted steps, over the client's requests
// and the pure pieces of matrix/e2ee/.
#include "matrix/encrypted_room.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "matrix/e2ee/key_answers.h"
#include "matrix/e2ee/key_objects.h"
#include "matrix/e2ee/megolm.h"
#include "matrix/e2ee/olm.h"
#include "matrix/identifiers.h"
#include "support/base64.h"

namespace roomcast {

namespace {

using nlohmann::json;

// How long the homeserver may wait for other servers' answers to a key
// query or claim: their users' devices are then counted as unknown.
constexpr int kFederationWaitMs = 10000;

Error e2eeError(std::string text, const char* code, std::string_view subject = {}) {
  Error error{std::move(text), ErrorKind::Other};
  error.code = code;
  error.step = "e2ee";
  error.subject = std::string(subject);
  return error;
}

std::string plural(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string serverOf(const std::string& userId) {
  const size_t colon = userId.find(':');
  return colon == std::string::npos ? "" : userId.substr(colon + 1);
}

// "keys not signed by the device's own key: 1; no one-time key left: 2"
std::string reasonsText(const std::map<std::string, size_t>& reasons) {
  std::string out;
  for (const auto& [reason, count] : reasons) {
    if (!out.empty()) out += "; ";
    out += reason + ": " + std::to_string(count);
  }
  return out;
}

// Cross-signing is for the members' comfort, not for their reading: what
// stops it is told, and the post goes on.
void crossSign(MatrixClient& client, const e2ee::E2eeSecret& secret, const std::string& userId,
               const std::string& deviceId, const json& deviceKeys, const e2ee::OwnKeysState& state,
               const BotDevice::Notice& notice) {
  if (state.crossSigning == e2ee::OwnKeys::others) {
    notice(userId + " has cross-signing keys that matrix_e2ee_key does not give (another client made them): "
                    "roomcast leaves them alone and does not sign device " + deviceId +
           ", so Element marks the bot's messages as from an unverified device");
    return;
  }
  if (state.crossSigning == e2ee::OwnKeys::ours && state.deviceCrossSigned) return;
  auto crossSigning = e2ee::deriveCrossSigningKeys(secret, userId);
  if (!crossSigning) {
    notice("cross-signing of " + userId + " not set up: " + crossSigning.error().text);
    return;
  }
  if (state.crossSigning == e2ee::OwnKeys::absent) {
    auto body = e2ee::crossSigningUploadBody(*crossSigning, userId);
    if (!body) {
      notice("cross-signing of " + userId + " not set up: " + body.error().text);
      return;
    }
    auto uploaded = client.postKeys("device_signing/upload", *body);
    if (!uploaded) {
      const Error& error = uploaded.error();
      // Anything but a refused token: the homeserver wants the account's
      // password (interactive authentication), which roomcast never holds.
      if (error.kind == ErrorKind::HttpStatus && error.status == 401 && error.code != "M_UNKNOWN_TOKEN" &&
          error.code != "M_MISSING_TOKEN")
        notice("cross-signing of " + userId +
               " not set up: the homeserver asks for interactive authentication (the account's password), which "
               "roomcast never holds; Element marks the bot's messages as from an unverified device");
      else
        notice("cross-signing of " + userId + " not set up: " + error.text);
      return;
    }
  }
  auto body = e2ee::deviceSignatureUploadBody(deviceKeys, *crossSigning, userId, deviceId);
  if (!body) {
    notice("device " + deviceId + " not cross-signed: " + body.error().text);
    return;
  }
  auto signedUp = client.postKeys("signatures/upload", *body);
  if (!signedUp) {
    notice("device " + deviceId + " not cross-signed: " + signedUp.error().text);
    return;
  }
  // The answer is 200 also when the signature was refused; its failures say so.
  if (const auto failures = signedUp->find("failures");
      signedUp->is_object() && failures != signedUp->end() && failures->is_object() && !failures->empty())
    notice("device " + deviceId + " not cross-signed: the homeserver refused the signature");
}

}  // namespace

Result<BotDevice> BotDevice::prepare(MatrixClient& client, const e2ee::E2eeSecret& secret, const Notice& notice) {
  auto who = client.getWhoami();
  if (!who) return tl::unexpected(who.error());
  // The keys belong to the token's own user, whatever matrix_user says.
  const std::string userId = who->userId.empty() ? client.userId : who->userId;
  if (who->deviceId.empty())
    return tl::unexpected(e2eeError("the access token of " + quoteIdentifier(userId) +
                                        " belongs to no device (whoami names none), and matrix_e2ee_key needs one: "
                                        "nothing sent",
                                    "e2ee-no-device"));
  const std::string& deviceId = who->deviceId;
  auto keys = e2ee::deriveDeviceKeys(secret, deviceId);
  if (!keys) return tl::unexpected(keys.error());
  auto crossSigning = e2ee::deriveCrossSigningKeys(secret, userId);
  if (!crossSigning) return tl::unexpected(crossSigning.error());
  auto deviceKeys = e2ee::deviceKeysObject(*keys, userId, deviceId);
  if (!deviceKeys) return tl::unexpected(deviceKeys.error());

  json query{{"device_keys", {{userId, json::array()}}}};
  auto own = client.postKeys("query", query);
  if (!own) return tl::unexpected(own.error());
  const e2ee::OwnKeysState state = e2ee::readOwnKeys(*own, userId, deviceId, *keys, *crossSigning);
  if (state.device == e2ee::OwnKeys::others)
    return tl::unexpected(e2eeError("the homeserver holds other keys for device " + quoteIdentifier(deviceId) +
                                        " of " + quoteIdentifier(userId) +
                                        " than matrix_e2ee_key gives: another client set up this device's "
                                        "encryption, and roomcast leaves it alone; nothing sent",
                                    "e2ee-device-taken"));
  if (state.device == e2ee::OwnKeys::absent) {
    auto uploaded = client.postKeys("upload", json{{"device_keys", *deviceKeys}});
    if (!uploaded) return tl::unexpected(uploaded.error());
  }
  crossSign(client, secret, userId, deviceId, *deviceKeys, state, notice);
  return BotDevice(userId, deviceId, std::move(*keys));
}

namespace {

// The devices of other users that do not get the key, and what they lack,
// for the line that tells it; the bot's own other devices are not counted
// (they never read).
struct KeyShortfall {
  std::string ownUser;
  std::map<std::string, size_t> reasons;
  std::set<std::string> users;
  size_t devices = 0;

  void skip(const std::string& user, const std::string& reason) {
    if (user == ownUser) return;
    ++reasons[reason];
    ++devices;
    users.insert(user);
  }

  // "2 devices of 1 user (...) and the devices of 1 user whose homeserver
  // did not answer", or "" when every device of every member gets the key.
  std::string text(const std::vector<std::string>& members, const std::vector<std::string>& failedServers) const {
    // Users whose server did not answer: their devices are unknown.
    std::set<std::string> unknownUsers;
    for (const std::string& user : members)
      if (user != ownUser &&
          std::find(failedServers.begin(), failedServers.end(), serverOf(user)) != failedServers.end())
        unknownUsers.insert(user);
    std::string missing;
    if (devices > 0)
      missing = plural(devices, "device", "devices") + " of " + plural(users.size(), "user", "users") + " (" +
                reasonsText(reasons) + ")";
    if (!unknownUsers.empty()) {
      if (!missing.empty()) missing += " and ";
      missing += "the devices of " + plural(unknownUsers.size(), "user", "users") + " whose homeserver did not answer";
    }
    return missing;
  }
};

// The users whose devices get the key: the room's readers, and the bot's
// other devices too (its own does not need it).
Result<std::vector<std::string>> keyRecipients(MatrixClient& client, const std::string& roomId,
                                               const std::string& shownRoom, const std::string& ownUser) {
  auto state = client.getRoomStateEvents(roomId);
  if (!state) return tl::unexpected(state.error());
  auto recipients = e2ee::readRoomRecipients(*state);
  if (!recipients)
    return tl::unexpected(e2eeError("the room state of " + shownRoom + " is unreadable: " +
                                        recipients.error().text + "; nothing sent",
                                    "e2ee-state", shownRoom));
  std::vector<std::string> users = recipients->users;
  if (std::find(users.begin(), users.end(), ownUser) == users.end()) users.push_back(ownUser);
  return users;
}

// The devices that may get the key, of one key query for users; the bot's
// own device is left out.
struct KeyTargets {
  std::vector<e2ee::RemoteDevice> devices;
  std::vector<std::string> failedServers;
};

Result<KeyTargets> queryKeyTargets(MatrixClient& client, const std::vector<std::string>& users,
                                   const std::string& shownRoom, const std::string& ownDevice,
                                   KeyShortfall& shortfall) {
  json query{{"device_keys", json::object()}, {"timeout", kFederationWaitMs}};
  for (const std::string& user : users) query["device_keys"][user] = json::array();
  auto queried = client.postKeys("query", query);
  if (!queried) return tl::unexpected(queried.error());
  auto devices = e2ee::readKeysQuery(*queried, users);
  if (!devices)
    return tl::unexpected(e2eeError("the key query for " + shownRoom + " failed: " + devices.error().text +
                                        "; nothing sent",
                                    "e2ee-keys", shownRoom));
  for (const e2ee::SkippedDevice& s : devices->skipped) shortfall.skip(s.userId, e2ee::skipReasonText(s.reason));
  KeyTargets targets;
  for (e2ee::RemoteDevice& device : devices->devices)
    if (!(device.userId == shortfall.ownUser && device.deviceId == ownDevice))
      targets.devices.push_back(std::move(device));
  targets.failedServers = std::move(devices->failedServers);
  return targets;
}

// One one-time key for each target device; the servers that did not answer
// the claim join those of the query.
Result<std::vector<e2ee::ClaimedKey>> claimKeys(MatrixClient& client, KeyTargets& targets,
                                                const std::string& shownRoom, KeyShortfall& shortfall) {
  if (targets.devices.empty()) return std::vector<e2ee::ClaimedKey>();
  json claim{{"one_time_keys", json::object()}, {"timeout", kFederationWaitMs}};
  for (const e2ee::RemoteDevice& device : targets.devices)
    claim["one_time_keys"][device.userId][device.deviceId] = "signed_curve25519";
  auto answer = client.postKeys("claim", claim);
  if (!answer) return tl::unexpected(answer.error());
  auto keys = e2ee::readKeysClaim(*answer, targets.devices);
  if (!keys)
    return tl::unexpected(e2eeError("the key claim for " + shownRoom + " failed: " + keys.error().text +
                                        "; nothing sent",
                                    "e2ee-keys", shownRoom));
  for (const e2ee::SkippedDevice& s : keys->skipped) shortfall.skip(s.userId, e2ee::skipReasonText(s.reason));
  std::vector<std::string>& failed = targets.failedServers;
  for (const std::string& server : keys->failedServers)
    if (std::find(failed.begin(), failed.end(), server) == failed.end()) failed.push_back(server);
  return std::move(keys->keys);
}

// The room key Olm-encrypted for each target device that has a claimed
// key, {user: {device: content}}; a device whose keys start no session is
// left to shortfall. readers counts the devices of other users.
json roomKeyMessages(const e2ee::DeviceKeys& ownKeys, const json& roomKey,
                     const std::vector<e2ee::RemoteDevice>& targets, const std::vector<e2ee::ClaimedKey>& claimed,
                     KeyShortfall& shortfall, size_t& readers) {
  const std::string& ownUser = shortfall.ownUser;
  std::map<std::pair<std::string, std::string>, const e2ee::RemoteDevice*> byId;
  for (const e2ee::RemoteDevice& device : targets) byId[{device.userId, device.deviceId}] = &device;
  json messages = json::object();
  const std::string ownEd25519 = base64Unpadded(ownKeys.signing.publicKey);
  for (const e2ee::ClaimedKey& key : claimed) {
    const e2ee::RemoteDevice* device = byId[{key.userId, key.deviceId}];
    if (!device) continue;
    const e2ee::OlmParties parties{ownUser, ownEd25519, device->userId, base64Unpadded(device->ed25519)};
    auto encrypted =
        e2ee::olmEncryptEvent(ownKeys.identity, parties, device->curve25519, key.key, "m.room_key", roomKey);
    if (!encrypted) {
      shortfall.skip(device->userId, "keys that start no Olm session");
      continue;
    }
    messages[device->userId][device->deviceId] = std::move(*encrypted);
    if (device->userId != ownUser) ++readers;
  }
  return messages;
}

}  // namespace

Result<SendReply> BotDevice::post(MatrixClient& client, const std::string& roomId, const std::string& shownRoom,
                                  const json& content, const Notice& notice) const {
  auto users = keyRecipients(client, roomId, shownRoom, userId_);
  if (!users) return tl::unexpected(users.error());
  KeyShortfall shortfall;
  shortfall.ownUser = userId_;
  auto targets = queryKeyTargets(client, *users, shownRoom, deviceId_, shortfall);
  if (!targets) return tl::unexpected(targets.error());
  auto claimed = claimKeys(client, *targets, shownRoom, shortfall);
  if (!claimed) return tl::unexpected(claimed.error());

  auto session = e2ee::MegolmOutboundSession::create();
  if (!session) return tl::unexpected(session.error());
  auto sessionKey = session->sessionKey();
  if (!sessionKey) return tl::unexpected(sessionKey.error());
  json roomKey = e2ee::roomKeyContent(roomId, session->sessionId(), *sessionKey);
  e2ee::wipe(*sessionKey);
  size_t readers = 0;  // devices of other users that get the key
  const json messages = roomKeyMessages(keys_, roomKey, targets->devices, *claimed, shortfall, readers);
  e2ee::wipeStrings(roomKey);

  const std::string missing = shortfall.text(*users, targets->failedServers);
  if (readers == 0) {
    std::string text = "no device of another member of " + shownRoom + " can get the key of the encrypted message";
    if (!missing.empty()) text += ": " + missing;
    else if (users->size() <= 1) text += ": the bot is its only member";
    return tl::unexpected(e2eeError(text + "; nothing sent, since nobody could read it", "e2ee-no-readers", shownRoom));
  }

  if (auto sent = client.sendToDevice("m.room.encrypted", messages); !sent) return tl::unexpected(sent.error());
  if (!missing.empty()) notice(shownRoom + ": " + missing + " did not get the key and cannot read the message");

  auto encrypted = session->encryptEvent(roomId, "m.room.message", content,
                                         base64Unpadded(keys_.identity.publicKey), deviceId_);
  if (!encrypted) return tl::unexpected(encrypted.error());
  return client.putRoomEvent(roomId, "m.room.encrypted", *encrypted);
}

}  // namespace roomcast
