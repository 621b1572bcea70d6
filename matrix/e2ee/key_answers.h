// Readers of the homeserver's answers to the key query and the key claim.
// Both are hostile input: a server (or anyone behind it) may send any JSON,
// so every device is checked against its own ed25519 signature, every
// claimed key against the device's, and every count is bounded.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/e2ee/keys.h"
#include "support/error.h"

namespace roomcast::e2ee {

// Bounds of one answer; beyond them devices and keys are skipped, counted.
inline constexpr size_t kMaxDevicesPerUser = 1000;
inline constexpr size_t kMaxDevices = 5000;
inline constexpr size_t kMaxIdLength = 255;       // user and device IDs, as Matrix bounds them
inline constexpr size_t kMaxKeysPerDevice = 20;   // claimed keys looked at for one device

// Another user's device that may get a room key: both keys 32 raw bytes.
struct RemoteDevice {
  std::string userId;
  std::string deviceId;
  std::string ed25519;
  std::string curve25519;
};

enum class SkipReason {
  malformed,              // keys missing or not 32 bytes, IDs that do not match where they stand
  badSignature,           // no valid signature by the device's own ed25519 key
  noOlm,                  // the device does not list Olm among its algorithms
  tooMany,                // past kMaxDevicesPerUser or kMaxDevices
  noOneTimeKey,           // the claim gave no one-time or fallback key
  oneTimeKeyBadSignature, // the claimed keys carry no valid signature by the device
};

// What a line on the log says of a skipped device.
const char* skipReasonText(SkipReason reason);

struct SkippedDevice {
  std::string userId;
  std::string deviceId;
  SkipReason reason;
};

struct QueriedDevices {
  std::vector<RemoteDevice> devices;  // checked, in the order of user and device ID
  std::vector<SkippedDevice> skipped;
  std::vector<std::string> failedServers;  // the answer's "failures": their users' devices are unknown
};

// The devices of the asked users in a key query's answer. Users that were
// not asked are ignored; an answer that is not an object with a
// "device_keys" object fails.
Result<QueriedDevices> readKeysQuery(const nlohmann::json& answer, const std::vector<std::string>& users);

// One key a claim gave for a device: 32 raw bytes.
struct ClaimedKey {
  std::string userId;
  std::string deviceId;
  std::string keyId;  // "signed_curve25519:AAAAHQ"
  std::string key;
  bool fallback = false;
};

struct ClaimedKeys {
  std::vector<ClaimedKey> keys;  // one for each device that has one, in the devices' order
  std::vector<SkippedDevice> skipped;
  std::vector<std::string> failedServers;
};

// The signed_curve25519 keys a claim gave for the devices asked for: for
// each, the first key (by key ID) whose signature by the device verifies.
// Keys for devices not asked for are ignored.
Result<ClaimedKeys> readKeysClaim(const nlohmann::json& answer, const std::vector<RemoteDevice>& devices);

// Who may read a room's next message, from the room's state events: every
// joined member, and the invited ones where the history visibility lets
// them read what was sent while they were invited (anything but "joined").
inline constexpr size_t kMaxMembers = 5000;  // beyond, members are counted, not read

struct RoomRecipients {
  std::vector<std::string> users;  // in the order of the state events, each once
  std::string historyVisibility;   // "shared" when the room sets none
  size_t tooMany = 0;              // members past kMaxMembers
};

// The state events answer is an array of events; one that is no array fails.
Result<RoomRecipients> readRoomRecipients(const nlohmann::json& stateEvents);

// What the server holds of the bot's own keys, from a key query's answer
// for the bot's user: nothing yet (upload them), the keys roomcast derives
// (nothing to do), or others (a client of its own set up this device or
// these cross-signing keys: roomcast must leave them alone).
enum class OwnKeys { absent, ours, others };

struct OwnKeysState {
  OwnKeys device = OwnKeys::absent;
  OwnKeys crossSigning = OwnKeys::absent;  // master and self-signing together
  bool deviceCrossSigned = false;          // our device carries a valid signature by our self-signing key
};

OwnKeysState readOwnKeys(const nlohmann::json& answer, const std::string& userId, const std::string& deviceId,
                         const DeviceKeys& device, const CrossSigningKeys& crossSigning);

}  // namespace roomcast::e2ee
