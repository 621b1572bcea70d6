// A homeserver's side of end-to-end encryption for FakeHomeserver: rooms
// with their members and encryption, other users' devices and one-time keys
// as the test made them, and what the bot uploads, claims and sends,
// recorded for the test to judge. handle() answers the client-server paths
// under r0 and v3 that an encrypted post uses, join and send included.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_homeserver.h"

namespace roomcast::test {

struct FakeRoom {
  std::string id;                     // "!enc:s"; the join of its ID or of alias answers it
  std::string alias;                  // "#enc:s", or ""
  nlohmann::json encryption;          // the m.room.encryption content; null: none
  std::vector<std::pair<std::string, std::string>> members;  // user, membership
  std::string historyVisibility;      // "" sends no such state event
};

class FakeE2eeServer {
 public:
  FakeResponse handle(const RecordedRequest& request);

  std::mutex mutex;  // held by handle(); tests read after the run
  std::string botUser = "@bot:s";
  std::string botDevice = "BOTDEVICE";  // "" answers whoami without a device
  std::vector<FakeRoom> rooms;
  // Other users' devices: user -> device -> the device's keys object.
  nlohmann::json deviceKeys = nlohmann::json::object();
  // The bot's own device as the server holds it (null: nothing yet), and
  // its cross-signing keys; uploads fill them.
  nlohmann::json botDeviceKeys;
  nlohmann::json masterKey;
  nlohmann::json selfSigningKey;
  // Keys a claim hands out, each {"signed_curve25519:ID": object}, the
  // first one first; a fallback key is given again and again.
  std::map<std::pair<std::string, std::string>, std::vector<nlohmann::json>> oneTimeKeys;
  std::map<std::pair<std::string, std::string>, nlohmann::json> fallbackKeys;
  nlohmann::json queryFailures = nlohmann::json::object();  // the "failures" of a key query
  bool crossSigningNeedsAuth = false;  // device_signing/upload answers 401 with flows

  // What came: every request's path after the version, in order; the
  // bodies of the to-device sends and their paths; the room events sent.
  std::vector<std::string> calls;
  std::vector<nlohmann::json> toDevice;
  std::vector<std::string> toDevicePaths;
  struct RoomEvent {
    std::string room;
    std::string type;
    std::string transaction;
    nlohmann::json content;
  };
  std::vector<RoomEvent> events;
  int deviceUploads = 0;
  int crossSigningUploads = 0;
  int signatureUploads = 0;
};

}  // namespace roomcast::test
