// The encrypted road as main.cpp calls it, against the fake homeserver's
// keys and rooms (tests/fakes/fake_e2ee.h): the order of the requests, the
// bot's device checked and uploaded once, every member's device that can
// get the key getting it, and libolm (a second implementation, test-only)
// decrypting, as each device would, the room key and then the message to
// the exact content a plain room gets; and what fails a room or the run.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "matrix/e2ee/signed_json.h"
#include "matrix/notifier.h"
#include "tests/fakes/fake_e2ee.h"
#include "tests/fakes/fake_homeserver.h"
#include "tests/matrix/e2ee/libolm.h"

namespace roomcast {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using test::FakeE2eeServer;
using test::FakeHomeserver;
using test::FakeRoom;

constexpr char kKey[] = "qS0ci+LJzJG1YTd3Kbmr7tKmxr3hyxEujr3vrEjqfJ4=";
const json kMegolm = {{"algorithm", "m.megolm.v1.aes-sha2"}};

// Another user's device, held by libolm: its keys object and claimed keys
// signed as a client signs them.
struct Device {
  std::string user;
  std::string id;
  std::unique_ptr<e2ee::libolm::Account> account = std::make_unique<e2ee::libolm::Account>();

  std::string curve25519() { return account->identityKeys()["curve25519"]; }
  std::string ed25519() { return account->identityKeys()["ed25519"]; }
  json signedObject(json object) {
    object["signatures"][user]["ed25519:" + id] = account->sign(*e2ee::signingText(object));
    return object;
  }
  json keysObject() {
    return signedObject({{"user_id", user},
                         {"device_id", id},
                         {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
                         {"keys", {{"curve25519:" + id, curve25519()}, {"ed25519:" + id, ed25519()}}}});
  }
  json oneTimeKey(int n) {
    return {{"signed_curve25519:AAAAA" + std::to_string(n), signedObject({{"key", account->oneTimeKey()}})}};
  }
  json fallbackKey() {
    return {{"signed_curve25519:AAAAF", signedObject({{"key", account->fallbackKey()}, {"fallback", true}})}};
  }
};

struct Outcome {
  Status status;
  std::vector<std::string> lines;
};

Outcome post(FakeHomeserver& hs, const std::vector<std::string>& rooms, const std::string& msg,
         const e2ee::E2eeSecret* key, MatrixDeliveryOptions options = {}) {
  static HttpClient http;
  options.http = &http;
  options.e2eeKey = key;
  Outcome run;
  options.prepare = [&](MatrixClient& client) {
    client.retryNotice = [&](const std::string& line) { run.lines.push_back(line); };
  };
  run.status = notifyMatrix(hs.baseUrl(), rooms, "@bot:s", "tok", msg, options);
  return run;
}

// The fake with the bot and two rooms: "!enc:s" encrypted, "!plain:s" not.
struct Fixture {
  FakeE2eeServer server;
  FakeHomeserver hs{[this](const test::RecordedRequest& r) { return server.handle(r); }};
  e2ee::E2eeSecret key = *e2ee::parseE2eeKey(kKey);
  std::vector<std::unique_ptr<Device>> devices;

  Fixture() {
    server.rooms.push_back({"!enc:s", "#enc:s", kMegolm, {{"@bot:s", "join"}}, "shared"});
    server.rooms.push_back({"!plain:s", "", json(), {{"@bot:s", "join"}}, ""});
  }
  FakeRoom& enc() { return server.rooms[0]; }
  // A member's device with n one-time keys (and a fallback key).
  Device& add(const std::string& user, const std::string& id, int oneTimeKeys, bool fallback = false,
              const std::string& membership = "join") {
    devices.push_back(std::make_unique<Device>(Device{user, id}));
    Device& d = *devices.back();
    server.deviceKeys[user][id] = d.keysObject();
    for (int i = 0; i < oneTimeKeys; ++i) server.oneTimeKeys[{user, id}].push_back(d.oneTimeKey(i));
    if (fallback) server.fallbackKeys[{user, id}] = d.fallbackKey();
    auto& members = enc().members;
    if (std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == user; }) == members.end())
      members.emplace_back(user, membership);
    return d;
  }
};

// What a device reads of the run: the room key over Olm, then with it the
// room event; the decrypted event, or a text that says what failed.
json readAsDevice(Device& d, const FakeE2eeServer& server, const std::string& botCurve) {
  for (const json& batch : server.toDevice) {
    const json* content = nullptr;
    if (batch["messages"].contains(d.user) && batch["messages"][d.user].contains(d.id))
      content = &batch["messages"][d.user][d.id];
    if (!content) continue;
    if ((*content)["algorithm"] != "m.olm.v1.curve25519-aes-sha2" || (*content)["sender_key"] != botCurve)
      return "wrong to-device content " + content->dump();
    const json& message = (*content)["ciphertext"][d.curve25519()];
    if (message["type"] != 0) return "not a pre-key message";
    std::string error;
    auto plaintext = d.account->decryptPreKey(botCurve, message["body"], &error);
    if (!plaintext) return "olm: " + error;
    const json payload = json::parse(*plaintext);
    if (payload["type"] != "m.room_key" || payload["sender"] != "@bot:s" || payload["recipient"] != d.user ||
        payload["recipient_keys"]["ed25519"] != d.ed25519() ||
        payload["keys"]["ed25519"] != server.botDeviceKeys["keys"]["ed25519:" + server.botDevice])
      return "wrong Olm payload " + payload.dump();
    e2ee::libolm::InboundGroupSession session;
    if (!session.init(payload["content"]["session_key"])) return "megolm: " + session.error();
    for (const auto& event : server.events) {
      if (event.type != "m.room.encrypted" || event.content["session_id"] != session.id()) continue;
      auto decrypted = session.decrypt(event.content["ciphertext"]);
      if (!decrypted) return "megolm: " + session.error();
      json out = json::parse(decrypted->plaintext);
      if (out["room_id"] != payload["content"]["room_id"]) return "room key for another room";
      return out;
    }
    return "no event of the room key's session";
  }
  return "no room key for this device";
}

std::string botCurve(const FakeE2eeServer& server) {
  return server.botDeviceKeys["keys"].value("curve25519:" + server.botDevice, "");
}

// Every device of the room that can get the key does, and decrypts the
// exact content; the others are counted in one line. The bot's device is
// uploaded and cross-signed on the first run only, and a second run is a
// new session on new transactions.
TEST(EncryptedRoom, EveryDeviceThatCanGetTheKeyReadsTheExactContent) {
  Fixture s;
  Device& alice1 = s.add("@alice:s", "A1", 1);
  Device& alice2 = s.add("@alice:s", "A2", 0, /*fallback=*/true);
  Device& bob = s.add("@bob:s", "B1", 2);
  Device& invited = s.add("@carol:s", "C1", 1, false, "invite");
  s.add("@dave:s", "D1", 0);  // no one-time key left
  Device& forged = s.add("@eve:s", "E1", 1);
  s.server.deviceKeys["@eve:s"]["E1"]["keys"]["curve25519:E1"] = bob.curve25519();  // the signature no longer holds
  s.enc().members.emplace_back("@gone:s", "leave");
  s.server.deviceKeys["@gone:s"]["G1"] = Device{"@gone:s", "G1"}.keysObject();

  MatrixDeliveryOptions options;
  options.msgtype = "m.notice";
  options.format = "markdown";
  const Outcome first = post(s.hs, {"#enc:s"}, "**build** passed", &s.key, options);
  ASSERT_TRUE(first.status) << first.status.error().text;
  EXPECT_THAT(s.server.calls,
              ElementsAre("GET account/whoami", "POST keys/query", "POST keys/upload",
                          "POST keys/device_signing/upload", "POST keys/signatures/upload", "POST join/#enc:s",
                          "GET rooms/!enc:s/state/m.room.encryption", "GET rooms/!enc:s/state", "POST keys/query",
                          "POST keys/claim", ::testing::StartsWith("PUT sendToDevice/m.room.encrypted/"),
                          ::testing::StartsWith("PUT rooms/!enc:s/send/m.room.encrypted/")));
  ASSERT_EQ(first.lines.size(), 1u);
  EXPECT_EQ(first.lines[0], "#enc:s: 2 devices of 2 users (keys not signed by the device's own key: 1; no one-time "
                            "key left: 1) did not get the key and cannot read the message");

  const json content = {{"body", "**build** passed"},
                        {"format", "org.matrix.custom.html"},
                        {"formatted_body", "<strong>build</strong> passed"},
                        {"msgtype", "m.notice"}};
  for (Device* d : {&alice1, &alice2, &bob, &invited}) {
    SCOPED_TRACE(d->id);
    const json read = readAsDevice(*d, s.server, botCurve(s.server));
    EXPECT_EQ(read, json({{"type", "m.room.message"}, {"content", content}, {"room_id", "!enc:s"}}));
  }
  EXPECT_EQ(readAsDevice(forged, s.server, botCurve(s.server)), "no room key for this device");
  ASSERT_EQ(s.server.events.size(), 1u);
  EXPECT_EQ(s.server.events[0].content["device_id"], "BOTDEVICE");
  EXPECT_EQ(s.server.events[0].content["sender_key"], botCurve(s.server));
  // The bot's device signed by its own key and by its self-signing key.
  EXPECT_EQ(s.server.botDeviceKeys["signatures"]["@bot:s"].size(), 2u);
  // Nothing of the message or the session key in the clear on the wire.
  for (const auto& r : s.hs.requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr("build"))) << r.target;
    EXPECT_THAT(r.body, Not(HasSubstr("session_key"))) << r.target;
  }

  s.server.calls.clear();
  for (Device* d : {&alice1, &bob, &invited}) s.server.oneTimeKeys[{d->user, d->id}].push_back(d->oneTimeKey(9));
  const Outcome second = post(s.hs, {"!enc:s"}, "second", &s.key);
  ASSERT_TRUE(second.status) << second.status.error().text;
  EXPECT_EQ(s.server.calls[0], "GET account/whoami");
  EXPECT_EQ(s.server.calls[1], "POST keys/query");
  EXPECT_EQ(s.server.calls[2], "POST join/!enc:s");
  EXPECT_EQ(s.server.deviceUploads + s.server.crossSigningUploads + s.server.signatureUploads, 3);
  ASSERT_EQ(s.server.events.size(), 2u);
  EXPECT_NE(s.server.events[1].content["session_id"], s.server.events[0].content["session_id"]);
  EXPECT_NE(s.server.events[1].transaction, s.server.events[0].transaction);
  EXPECT_NE(s.server.toDevicePaths[1], s.server.toDevicePaths[0]);
}

// Who gets the key: joined members always, invited ones unless the room
// shows history only from the join on; the bot's own device never.
TEST(EncryptedRoom, InvitedMembersGetTheKeyAsTheHistoryVisibilityLetsThemRead) {
  for (const char* visibility : {"shared", "invited", "joined"}) {
    SCOPED_TRACE(visibility);
    Fixture s;
    s.enc().historyVisibility = visibility;
    s.add("@alice:s", "A1", 1);
    s.add("@carol:s", "C1", 1, false, "invite");
    s.server.botDeviceKeys = json();
    ASSERT_TRUE(post(s.hs, {"!enc:s"}, "hi", &s.key).status);
    ASSERT_EQ(s.server.toDevice.size(), 1u);
    const json& messages = s.server.toDevice[0]["messages"];
    EXPECT_TRUE(messages.contains("@alice:s"));
    EXPECT_EQ(messages.contains("@carol:s"), std::string(visibility) != "joined");
    EXPECT_FALSE(messages.contains("@bot:s"));
  }
}

// Many devices go in batches, each on a transaction of its own.
TEST(EncryptedRoom, ToDeviceMessagesGoInBatches) {
  Fixture s;
  for (int i = 0; i < 230; ++i) s.add("@u" + std::to_string(i % 3) + ":s", "D" + std::to_string(i), 1);
  const Outcome run = post(s.hs, {"!enc:s"}, "to many", &s.key);
  ASSERT_TRUE(run.status) << run.status.error().text;
  ASSERT_EQ(s.server.toDevice.size(), 3u);
  size_t devices = 0;
  for (const json& batch : s.server.toDevice)
    for (const auto& [user, byDevice] : batch["messages"].items()) devices += byDevice.size();
  EXPECT_EQ(devices, 230u);
  EXPECT_EQ(std::set<std::string>(s.server.toDevicePaths.begin(), s.server.toDevicePaths.end()).size(), 3u);
  EXPECT_TRUE(run.lines.empty());
}

// What fails, and how far: a device that another client set up fails the
// run before anything is posted, also to a plain room listed first; a room
// nobody else could read, or one of another algorithm, fails alone; the
// plain room of a list still gets its plain message.
TEST(EncryptedRoom, WhatFailsARoomAndWhatFailsTheRun) {
  struct Case {
    const char* name;
    void (*setUp)(Fixture&);
    std::vector<std::string> rooms;
    const char* code;     // of the error
    const char* said;     // in its text
    bool plainPosted;     // the plain room got its message
  };
  const Case cases[] = {
      {"the device has other keys",
       [](Fixture& s) {
         s.add("@alice:s", "A1", 1);
         s.server.botDeviceKeys = Device{"@bot:s", "BOTDEVICE"}.keysObject();
       },
       {"!plain:s", "!enc:s"}, "e2ee-device-taken", "the homeserver holds other keys for device", false},
      {"no device",
       [](Fixture& s) {
         s.add("@alice:s", "A1", 1);
         s.server.botDevice = "";
       },
       {"!plain:s", "!enc:s"}, "e2ee-no-device", "belongs to no device", false},
      {"nobody else has a device", [](Fixture&) {}, {"!enc:s", "!plain:s"}, "e2ee-no-readers",
       "no device of another member of !enc:s can get the key", true},
      {"no device has a one-time key", [](Fixture& s) { s.add("@alice:s", "A1", 0); }, {"!enc:s", "!plain:s"},
       "e2ee-no-readers", "1 device of 1 user (no one-time key left: 1)", true},
      {"another algorithm", [](Fixture& s) { s.enc().encryption = {{"algorithm", "m.megolm.v2"}}; },
       {"!enc:s", "!plain:s"}, "e2ee-algorithm", "which roomcast does not speak", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture s;
    c.setUp(s);
    const Outcome run = post(s.hs, c.rooms, "never in the clear", &s.key);
    ASSERT_FALSE(run.status);
    const Error& error = run.status.error();
    const Error& cause = error.causes.empty() ? error : error.causes[0];
    EXPECT_EQ(cause.code, c.code) << error.text;
    EXPECT_THAT(error.text, HasSubstr(c.said));
    EXPECT_TRUE(s.server.toDevice.empty());
    size_t plain = 0;
    for (const auto& e : s.server.events) {
      EXPECT_EQ(e.room, "!plain:s") << e.content;
      EXPECT_EQ(e.type, "m.room.message");
      ++plain;
    }
    EXPECT_EQ(plain, c.plainPosted ? 1u : 0u);
  }
}

// Cross-signing that the homeserver will not take without the password is
// one line; the message goes all the same, and the device stays unsigned.
TEST(EncryptedRoom, CrossSigningThatNeedsThePasswordIsOneLine) {
  Fixture s;
  Device& alice = s.add("@alice:s", "A1", 1);
  s.server.crossSigningNeedsAuth = true;
  const Outcome run = post(s.hs, {"!enc:s"}, "unsigned", &s.key);
  ASSERT_TRUE(run.status) << run.status.error().text;
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_THAT(run.lines[0], HasSubstr("asks for interactive authentication"));
  EXPECT_EQ(s.server.signatureUploads, 0);
  EXPECT_EQ(readAsDevice(alice, s.server, botCurve(s.server))["content"]["body"], "unsigned");
}

// Without the key an encrypted room gets the message as before, in the
// clear, and one line names the room and the setting; with the key, a
// plain room gets the plain message and no key request of its own.
TEST(EncryptedRoom, WithoutTheKeyInTheClearWithOneLine) {
  Fixture s;
  s.add("@alice:s", "A1", 1);
  const Outcome without = post(s.hs, {"#enc:s", "!plain:s"}, "clear", nullptr);
  ASSERT_TRUE(without.status) << without.status.error().text;
  EXPECT_THAT(without.lines, ElementsAre("#enc:s is an encrypted room, and matrix_e2ee_key is not set: the message "
                                         "went in the clear, and Element marks it as not encrypted"));
  ASSERT_EQ(s.server.events.size(), 2u);
  for (const auto& e : s.server.events) {
    EXPECT_EQ(e.type, "m.room.message");
    EXPECT_EQ(e.content, json({{"body", "clear"}, {"msgtype", "m.text"}}));
  }
  for (const std::string& call : s.server.calls) EXPECT_THAT(call, Not(HasSubstr("keys/")));

  s.server.calls.clear();
  const Outcome plain = post(s.hs, {"!plain:s"}, "plain", &s.key);
  ASSERT_TRUE(plain.status) << plain.status.error().text;
  EXPECT_THAT(s.server.calls, ElementsAre("GET account/whoami", "POST keys/query", "POST keys/upload",
                                          "POST keys/device_signing/upload", "POST keys/signatures/upload",
                                          "POST join/!plain:s", "GET rooms/!plain:s/state/m.room.encryption",
                                          ::testing::StartsWith("PUT rooms/!plain:s/send/m.room.message/")));
}

}  // namespace
}  // namespace roomcast
