/*
 * Checks how a homeserver's answers about keys are read: the devices in a query, the one-time keys
 * in a claim, and what the answer holds of the user's own device and cross-signing keys.
 * OtherDevice plays the other client, with a libolm account that makes its keys and signatures.
 * The tables put altered answers next to good ones and compare the entries read, or the reason for
 * the skip. The end-to-end test feeds each step's result into the next, from query to claim to Olm
 * to Megolm, so its steps depend on their order.
 */
#include "matrix/e2ee/key_answers.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "matrix/e2ee/key_objects.h"
#include "matrix/e2ee/megolm.h"
#include "matrix/e2ee/olm.h"
#include "matrix/e2ee/signed_json.h"
#include "support/base64.h"
#include "tests/matrix/e2ee/libolm.h"

namespace roomcast::e2ee {
namespace {

using nlohmann::json;

// Dereferences the decoded value unchecked, so it is fit only for text known to be base64, such as
// libolm's keys. Padding is optional because libolm writes its keys without it.
std::string raw(const std::string& base64Key) { return *decodeBase64(base64Key, Base64Padding::optional); }

// A device of another client: its keys and signatures made by libolm.
struct OtherDevice {
  // The two IDs come first so that OtherDevice{"@alice:example.org", "ALICE1"} sets them and
  // leaves account to its default, a new libolm account for each device.
  std::string userId;
  std::string deviceId;
  std::unique_ptr<libolm::Account> account = std::make_unique<libolm::Account>();

  std::string ed25519() { return account->identityKeys()["ed25519"]; }
  std::string curve25519() { return account->identityKeys()["curve25519"]; }

  json signedObject(json object) {
    // The right side is evaluated first, so the text is made before this signature is put in. An
    // object that already has signatures can be signed again, since signingText leaves them out;
    // the "no Olm" case relies on that.
    object["signatures"][userId]["ed25519:" + deviceId] = account->sign(*signingText(object));
    return object;
  }
  json keysObject() {
    return signedObject({{"user_id", userId},
                         {"device_id", deviceId},
                         {"algorithms", {kOlmAlgorithm, kMegolmAlgorithm}},
                         {"keys", {{"curve25519:" + deviceId, curve25519()}, {"ed25519:" + deviceId, ed25519()}}}});
  }
  // Each call generates a new key in the account, so two calls give different keys. The account
  // keeps the private half, which decryptPreKey needs later.
  json oneTimeKey(bool fallback = false) {
    json object{{"key", fallback ? account->fallbackKey() : account->oneTimeKey()}};
    // Set before signing, so that the signature covers the flag too.
    if (fallback) object["fallback"] = true;
    return signedObject(object);
  }
};

// Each case alters Alice's signed device object and names the one reason it must be skipped for,
// or none. Changes to "unsigned" must not matter, since Matrix signatures leave that member out; a
// change to any signed member must.
TEST(KeyAnswers, QueryChecksEachDevice) {
  OtherDevice alice{"@alice:example.org", "ALICE1"};
  OtherDevice stranger{"@eve:example.org", "EVE1"};
  struct Case {
    const char* name;
    std::function<void(json& device)> change;
    std::optional<SkipReason> skipped;  // nothing: read
  };
  const Case cases[] = {
      {"as the device signed it", [](json&) {}, std::nullopt},
      {"unsigned data changed", [](json& d) { d["unsigned"] = {{"device_display_name", "phone"}}; }, std::nullopt},
      {"another user's ID inside", [](json& d) { d["user_id"] = "@bob:example.org"; }, SkipReason::malformed},
      {"another device's ID inside", [](json& d) { d["device_id"] = "OTHER"; }, SkipReason::malformed},
      {"no curve25519 key", [](json& d) { d["keys"].erase("curve25519:ALICE1"); }, SkipReason::malformed},
      {"a short key", [](json& d) { d["keys"]["curve25519:ALICE1"] = "AAAA"; }, SkipReason::malformed},
      {"keys that are no object", [](json& d) { d["keys"] = json::array(); }, SkipReason::malformed},
      {"a key swapped after signing", [&](json& d) { d["keys"]["curve25519:ALICE1"] = stranger.curve25519(); },
       SkipReason::badSignature},
      {"signed by another device", [&](json& d) {
         // Alice's signature stays in place, so it fits neither the key the object now names nor
         // the changed text.
         d["keys"]["ed25519:ALICE1"] = stranger.ed25519();
       }, SkipReason::badSignature},
      {"no signature", [](json& d) { d.erase("signatures"); }, SkipReason::badSignature},
      {"a member nested past the bound", [](json& d) {
         // A thousand arrays, one inside the other, added after signing. The IDs and keys keep
         // their proper form, so the expected reason is badSignature and not malformed.
         d["deep"] = json::parse(std::string(1000, '[') + std::string(1000, ']'));
       }, SkipReason::badSignature},
      {"a float", [](json& d) { d["n"] = 1.5; }, SkipReason::badSignature},
      {"no Olm", [&](json& d) {
         d["algorithms"] = {kMegolmAlgorithm};
         // Signed anew after the change, so the signature holds and the lack of Olm is the only
         // thing left to refuse.
         d = alice.signedObject(d);
       }, SkipReason::noOlm},
  };
  for (const auto& c : cases) {
    // A new object for each case, so no change carries over to the next. The identity keys stay
    // the same because the account does.
    json device = alice.keysObject();
    c.change(device);
    // Eve's device is properly signed but not asked for, and Bob is asked for but not in the
    // answer. Neither may show up as a device or as skipped, so the counts below concern ALICE1
    // alone.
    json answer{{"device_keys", {{"@alice:example.org", {{"ALICE1", device}}},
                                 {"@eve:example.org", {{"EVE1", stranger.keysObject()}}}}},
                {"failures", {{"down.example.org", json::object()}}}};
    auto read = readKeysQuery(answer, {"@alice:example.org", "@bob:example.org"});
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->failedServers, std::vector<std::string>{"down.example.org"}) << c.name;
    if (!c.skipped) {
      ASSERT_EQ(read->devices.size(), 1u) << c.name;  // eve was not asked for
      EXPECT_TRUE(read->skipped.empty()) << c.name;
      EXPECT_EQ(read->devices[0].userId, "@alice:example.org");
      EXPECT_EQ(read->devices[0].deviceId, "ALICE1");
      // The keys are read into raw bytes, while libolm gives base64, hence raw() on the expected
      // side.
      EXPECT_EQ(read->devices[0].ed25519, raw(alice.ed25519()));
      EXPECT_EQ(read->devices[0].curve25519, raw(alice.curve25519()));
    } else {
      EXPECT_TRUE(read->devices.empty()) << c.name;
      ASSERT_EQ(read->skipped.size(), 1u) << c.name;
      EXPECT_EQ(read->skipped[0].deviceId, "ALICE1") << c.name;
      EXPECT_EQ(read->skipped[0].reason, *c.skipped) << c.name << ": " << skipReasonText(read->skipped[0].reason);
    }
  }
  // An answer of the wrong overall shape fails as a whole, unlike one bad device, which is only
  // skipped.
  EXPECT_FALSE(readKeysQuery(json::array(), {"@alice:example.org"}));
  EXPECT_FALSE(readKeysQuery(json{{"device_keys", "x"}}, {"@alice:example.org"}));
}

// A user with more devices than the bound must still have each one accounted for, those past the
// bound with a reason of their own.
TEST(KeyAnswers, QueryBoundsTheDevicesOfAUser) {
  OtherDevice alice{"@alice:example.org", "A"};
  json devices = json::object();
  const json one = alice.keysObject();
  // Counting from 100000 keeps the numbers equally long, so the sorted order of the JSON members
  // is the counting order: D100009 comes before D100010, whereas D9 would come after D10.
  for (size_t i = 0; i < kMaxDevicesPerUser + 5; ++i) devices["D" + std::to_string(100000 + i)] = one;
  auto read = readKeysQuery(json{{"device_keys", {{"@alice:example.org", devices}}}}, {"@alice:example.org"});
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->devices.empty());  // each copy stands under another device's ID
  ASSERT_EQ(read->skipped.size(), kMaxDevicesPerUser + 5);
  // The last device lies past the bound and is not judged by its content. The first lies within it
  // and is refused because the object names device A inside.
  EXPECT_EQ(read->skipped.back().reason, SkipReason::tooMany);
  EXPECT_EQ(read->skipped.front().reason, SkipReason::malformed);
}

TEST(KeyAnswers, ClaimChecksEachKey) {
  OtherDevice alice{"@alice:example.org", "ALICE1"};
  OtherDevice stranger{"@eve:example.org", "EVE1"};
  // Built straight from the account and not through readKeysQuery, so this test depends on the
  // claim's reading alone.
  const RemoteDevice device{alice.userId, alice.deviceId, raw(alice.ed25519()), raw(alice.curve25519())};
  struct Case {
    const char* name;
    // A function, so that the keys are generated when the loop reaches the case and not while the
    // table is built.
    std::function<json()> keys;  // the device's entry in one_time_keys
    std::optional<SkipReason> skipped;
    bool fallback = false;
  };
  const Case cases[] = {
      {"a one-time key", [&] { return json{{"signed_curve25519:AAAAAQ", alice.oneTimeKey()}}; }, std::nullopt},
      {"a fallback key", [&] { return json{{"signed_curve25519:AAAAAg", alice.oneTimeKey(true)}}; }, std::nullopt,
       true},
      {"signed by another device", [&] {
         json key = alice.oneTimeKey();
         key["signatures"] = stranger.oneTimeKey()["signatures"];
         // Eve's signature now stands under Alice's user ID as well, but still with the key ID
         // ed25519:EVE1 and made over a different key. Nothing there is a signature by ALICE1.
         key["signatures"]["@alice:example.org"] = key["signatures"]["@eve:example.org"];
         return json{{"signed_curve25519:AAAAAQ", key}};
       }, SkipReason::oneTimeKeyBadSignature},
      {"a key swapped after signing", [&] {
         json key = alice.oneTimeKey();
         // The new key has the right form and length, so only the signature can show the swap.
         key["key"] = stranger.account->oneTimeKey();
         return json{{"signed_curve25519:AAAAAQ", key}};
       }, SkipReason::oneTimeKeyBadSignature},
      {"a bad key, then a good one", [&] {
         json bad = alice.oneTimeKey();
         // "AAAA" decodes to 3 bytes where a curve25519 key has 32.
         bad["key"] = "AAAA";
         // "signed_curve25519:A" sorts before "signed_curve25519:B", so the bad key comes first in
         // the object. One bad key must not cost the device its good one, and must not leave a
         // skip reason that hides it.
         return json{{"signed_curve25519:A", bad}, {"signed_curve25519:B", alice.oneTimeKey()}};
       }, std::nullopt},
      {"an unsigned curve25519 key only", [&] { return json{{"curve25519:AAAAAQ", alice.account->oneTimeKey()}}; },
       SkipReason::noOneTimeKey},
      {"nothing", [] { return json::object(); }, SkipReason::noOneTimeKey},
  };
  for (const auto& c : cases) {
    // Eve's key is sound but her device is not in the list passed below, so a result of exactly
    // one key also shows that unasked entries are left out.
    json answer{{"one_time_keys", {{"@alice:example.org", {{"ALICE1", c.keys()}}},
                                   {"@eve:example.org", {{"EVE1", {{"signed_curve25519:X", stranger.oneTimeKey()}}}}}}}};
    auto read = readKeysClaim(answer, {device});
    ASSERT_TRUE(read) << c.name;
    if (!c.skipped) {
      ASSERT_EQ(read->keys.size(), 1u) << c.name;
      EXPECT_EQ(read->keys[0].deviceId, "ALICE1");
      EXPECT_EQ(read->keys[0].key.size(), 32u);
      // A fallback key is as usable as a one-time key but must be marked, since it can be handed
      // out more than once.
      EXPECT_EQ(read->keys[0].fallback, c.fallback) << c.name;
    } else {
      EXPECT_TRUE(read->keys.empty()) << c.name;
      ASSERT_EQ(read->skipped.size(), 1u) << c.name;
      EXPECT_EQ(read->skipped[0].reason, *c.skipped) << c.name;
    }
  }
  // Without one_time_keys the whole answer fails. An empty entry for the device, as in the last
  // case above, is a valid answer that yields noOneTimeKey.
  EXPECT_FALSE(readKeysClaim(json{{"failures", json::object()}}, {device}));
}

// The whole sending half over answers a homeserver would give: the query
// and the claim read, the room key sent over Olm, the message over Megolm,
// and libolm, as the receiving device, decrypting both.
TEST(KeyAnswers, RoomKeyReachesAnotherClient) {
  OtherDevice alice{"@alice:example.org", "ALICE1"};
  auto secret = parseE2eeKey("AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=");
  auto bot = deriveDeviceKeys(*secret, "BOT");
  ASSERT_TRUE(bot);
  auto queried = readKeysQuery(json{{"device_keys", {{alice.userId, {{alice.deviceId, alice.keysObject()}}}}}},
                               {alice.userId});
  ASSERT_TRUE(queried);
  ASSERT_EQ(queried->devices.size(), 1u);
  // The claim gets the devices that passed the query, so the ed25519 key that vouches for the
  // one-time key is one already checked against the device's own signature.
  auto claimed = readKeysClaim(
      json{{"one_time_keys", {{alice.userId, {{alice.deviceId, {{"signed_curve25519:AAAAAQ", alice.oneTimeKey()}}}}}}}},
      queried->devices);
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->keys.size(), 1u);

  auto session = MegolmOutboundSession::create();
  ASSERT_TRUE(session);
  const RemoteDevice& device = queried->devices[0];
  const OlmParties parties{"@ci:example.org", base64Unpadded(bot->signing.publicKey), device.userId,
                           base64Unpadded(device.ed25519)};
  // The Olm session is set up from the receiver's identity key and the claimed one-time key; the
  // payload carries the Megolm session's ID and key.
  auto toDevice = olmEncryptEvent(bot->identity, parties, device.curve25519, claimed->keys[0].key, "m.room_key",
                                  roomKeyContent("!r:example.org", session->sessionId(), *session->sessionKey()));
  ASSERT_TRUE(toDevice);
  EXPECT_EQ(toDevice->at("algorithm"), kOlmAlgorithm);
  EXPECT_EQ(toDevice->at("sender_key"), base64Unpadded(bot->identity.publicKey));

  // The ciphertext object is keyed by the receiver's curve25519 key, which is how a device finds
  // its own part.
  const json& sent = toDevice->at("ciphertext").at(alice.curve25519());
  // Type 0 is a pre-key message, the kind that lets the receiver set up the session, and the one
  // decryptPreKey expects.
  ASSERT_EQ(sent["type"], 0);
  std::string error;
  auto plaintext = alice.account->decryptPreKey(toDevice->at("sender_key"), sent["body"], &error);
  ASSERT_TRUE(plaintext) << error;
  const json received = json::parse(*plaintext);
  // The payload repeats sender, recipient and both ed25519 keys inside the encryption. The
  // receiver compares them with what it knows, so that a message cannot be passed on as meant for
  // someone else.
  EXPECT_EQ(received["sender"], "@ci:example.org");
  EXPECT_EQ(received["recipient"], alice.userId);
  EXPECT_EQ(received["recipient_keys"]["ed25519"], alice.ed25519());
  EXPECT_EQ(received["keys"]["ed25519"], base64Unpadded(bot->signing.publicKey));
  EXPECT_EQ(received["type"], "m.room_key");
  EXPECT_EQ(received["content"]["room_id"], "!r:example.org");

  const json content{{"msgtype", "m.notice"}, {"body", "build 7 passed"}, {"format", "org.matrix.custom.html"},
                     {"formatted_body", "build <b>7</b> passed"}};
  auto event = session->encryptEvent("!r:example.org", "m.room.message", content,
                                     base64Unpadded(bot->identity.publicKey), "BOT");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->at("session_id"), session->sessionId());
  EXPECT_EQ(event->at("device_id"), "BOT");
  // "build" occurs in both body and formatted_body, so finding it in the event would mean that
  // content was left unencrypted.
  EXPECT_EQ(event->dump().find("build"), std::string::npos);
  libolm::InboundGroupSession inbound;
  // The key is taken from the decrypted Olm payload and not from session, so the Megolm part works
  // only if the room key arrived intact.
  ASSERT_TRUE(inbound.init(received["content"]["session_key"]));
  EXPECT_EQ(inbound.id(), received["content"]["session_id"]);
  auto decrypted = inbound.decrypt(event->at("ciphertext"));
  ASSERT_TRUE(decrypted);
  const json room = json::parse(decrypted->plaintext);
  EXPECT_EQ(room["type"], "m.room.message");
  // The room ID is inside the ciphertext too, which ties the event to its room.
  EXPECT_EQ(room["room_id"], "!r:example.org");
  EXPECT_EQ(json::parse(decrypted->plaintext)["content"], content);
}

}  // namespace
}  // namespace roomcast::e2ee

namespace roomcast::e2ee {
namespace {

// What a second run finds of the first run's uploads, and what another
// client's keys look like.
TEST(KeyAnswers, OwnKeys) {
  const std::string user = "@ci:example.org";
  auto secret = parseE2eeKey("AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=");
  // Used below with the same user and device ID, so the keys differ by the secret alone, as with
  // another client under the same names.
  auto otherSecret = parseE2eeKey("HwKJVpZSOblWIZeQYZ1JSlVKBtDRAPNRLPljEjzpOv0=");
  auto device = deriveDeviceKeys(*secret, "BOT");
  auto cross = deriveCrossSigningKeys(*secret, user);
  auto otherDevice = deriveDeviceKeys(*otherSecret, "BOT");
  auto otherCross = deriveCrossSigningKeys(*otherSecret, user);
  ASSERT_TRUE(device && cross && otherDevice && otherCross);
  const json plain = *deviceKeysObject(*device, user, "BOT");
  json crossSigned = plain;
  // update() adds the self-signing signature beside the device's own under the same user. A plain
  // assignment would replace that user's whole entry.
  crossSigned["signatures"][user].update(
      deviceSignedBySelfSigning(plain, *cross, user)->at("signatures").at(user));
  // Builds a query answer. A null deviceObject leaves the user's entry without the device, and
  // null keys leave out the cross-signing members altogether.
  auto answer = [&](const json& deviceObject, const CrossSigningKeys* keys, bool withSelfSigning = true) {
    json a{{"device_keys", {{user, json::object()}}}};
    if (!deviceObject.is_null()) a["device_keys"][user]["BOT"] = deviceObject;
    if (keys) {
      a["master_keys"][user] = masterKeyObject(*keys, user);
      if (withSelfSigning) a["self_signing_keys"][user] = *selfSigningKeyObject(*keys, user);
    }
    return a;
  };
  struct Case {
    const char* name;
    json answer;
    OwnKeys device, crossSigning;
    bool deviceCrossSigned;
  };
  // Absent means nothing is there, and an empty device entry counts as that. A malformed entry
  // counts as others. Cross-signing is ours only with both public keys in place: our master key
  // without its self-signing key is reported as others.
  const Case cases[] = {
      {"a first run", answer(nullptr, nullptr), OwnKeys::absent, OwnKeys::absent, false},
      {"an empty entry for the device", answer(json::object(), nullptr), OwnKeys::absent, OwnKeys::absent, false},
      {"a run after the first", answer(crossSigned, &*cross), OwnKeys::ours, OwnKeys::ours, true},
      {"the device not yet signed", answer(plain, &*cross), OwnKeys::ours, OwnKeys::ours, false},
      {"the device uploaded, cross-signing refused", answer(plain, nullptr), OwnKeys::ours, OwnKeys::absent, false},
      {"another client's device", answer(*deviceKeysObject(*otherDevice, user, "BOT"), nullptr), OwnKeys::others,
       OwnKeys::absent, false},
      {"another client's cross-signing", answer(plain, &*otherCross), OwnKeys::ours, OwnKeys::others, false},
      {"a master key without its self-signing key", answer(plain, &*cross, false), OwnKeys::ours, OwnKeys::others,
       false},
      {"keys that are no object", answer(json{{"keys", "x"}}, nullptr), OwnKeys::others, OwnKeys::absent, false},
  };
  for (const auto& c : cases) {
    // The secret's keys are the same in each case and only the answer varies. The three results
    // are checked apart, since a device can be ours while cross-signing is absent or another's.
    const OwnKeysState state = readOwnKeys(c.answer, user, "BOT", *device, *cross);
    EXPECT_EQ(state.device, c.device) << c.name;
    EXPECT_EQ(state.crossSigning, c.crossSigning) << c.name;
    EXPECT_EQ(state.deviceCrossSigned, c.deviceCrossSigned) << c.name;
  }
}

}  // namespace
}  // namespace roomcast::e2ee
