#include "matrix/e2ee/olm.h"

#include <gtest/gtest.h>

#include "matrix/e2ee/key_objects.h"
#include "support/base64.h"
#include "tests/matrix/e2ee/hex.h"
#include "tests/matrix/e2ee/libolm.h"

namespace roomcast::e2ee {
namespace {

using nlohmann::json;

std::string raw(const std::string& base64Key) { return *decodeBase64(base64Key, Base64Padding::optional); }

// libolm, as the receiving device, starts its inbound session from our
// pre-key message and decrypts it to the exact plaintext, from one-time
// keys and from a fallback key, for plaintexts around the cipher's block.
TEST(Olm, LibolmDecryptsOurPreKeyMessage) {
  auto ours = newCurve25519Key();
  ASSERT_TRUE(ours);
  const std::string ourKey = base64Unpadded(ours->publicKey);
  struct Case {
    const char* name;
    std::string plaintext;
    bool fallback;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"one byte", "x", false},
      {"one block less a byte", std::string(15, 'a'), false},
      {"one block", std::string(16, 'b'), false},
      {"a room key", R"({"type":"m.room_key","content":{"session_key":"AgAAAAA..."}})", false},
      {"long, with every byte", [] {
         std::string s;
         for (int i = 0; i < 4096; ++i) s += static_cast<char>(i & 0xFF);
         return s;
       }(), false},
      {"to a fallback key", "through the fallback key", true},
  };
  for (const auto& c : cases) {
    libolm::Account device;
    ASSERT_TRUE(device.ok());
    const std::string identity = device.identityKeys()["curve25519"];
    const std::string oneTime = c.fallback ? device.fallbackKey() : device.oneTimeKey();
    auto body = olmEncrypt(*ours, raw(identity), raw(oneTime), c.plaintext);
    ASSERT_TRUE(body) << c.name;
    std::string error;
    const auto plaintext = device.decryptPreKey(ourKey, *body, &error);
    ASSERT_TRUE(plaintext) << c.name << ": " << error;
    EXPECT_EQ(*plaintext, c.plaintext) << c.name;
    // A changed byte of the message is refused.
    std::string bent = *decodeBase64(*body, Base64Padding::forbidden);
    bent[bent.size() - 3] ^= 1;
    EXPECT_FALSE(device.decryptPreKey(ourKey, base64Unpadded(bent))) << c.name;
  }
}

// With the same keys the message is the same bytes, laid out as the format
// says: version 3, their one-time key, our base key, our identity key, and
// the inner message (version, ratchet key, chain index 0, ciphertext, an
// 8-byte MAC).
TEST(Olm, PreKeyMessageLayout) {
  auto key = [](char fill) { return curve25519FromPrivate(std::string(32, fill)); };
  auto identity = key('i'), base = key('b'), ratchet = key('r'), theirs = key('t'), oneTime = key('o');
  ASSERT_TRUE(identity && base && ratchet && theirs && oneTime);
  auto message = olmPreKeyMessage(*identity, *base, *ratchet, theirs->publicKey, oneTime->publicKey, "hello");
  auto again = olmPreKeyMessage(*identity, *base, *ratchet, theirs->publicKey, oneTime->publicKey, "hello");
  ASSERT_TRUE(message && again);
  EXPECT_EQ(*message, *again);
  const std::string expectedHead = std::string("\x03\x0a\x20", 3) + oneTime->publicKey + "\x12\x20" +
                                   base->publicKey + "\x1a\x20" + identity->publicKey + "\x22";
  ASSERT_GT(message->size(), expectedHead.size());
  EXPECT_EQ(toHex(message->substr(0, expectedHead.size())), toHex(expectedHead));
  const std::string inner = message->substr(expectedHead.size() + 1);
  EXPECT_EQ(static_cast<unsigned char>((*message)[expectedHead.size()]), inner.size());
  // 1 + 34 (ratchet key) + 2 (index) + 2 + 16 (one block of ciphertext) + 8 (MAC)
  ASSERT_EQ(inner.size(), 63u);
  EXPECT_EQ(toHex(inner.substr(0, 35)), toHex(std::string("\x03\x0a\x20", 3) + ratchet->publicKey));
  EXPECT_EQ(toHex(inner.substr(35, 4)), "10002210");
  EXPECT_FALSE(olmPreKeyMessage(*identity, *base, *ratchet, theirs->publicKey, std::string(32, '\0'), "x"));
}

TEST(Olm, ToDeviceContentAndPayload) {
  EXPECT_EQ(olmToDeviceContent("OURKEY", "THEIRKEY", "BODY"),
            json::parse(R"({"algorithm":"m.olm.v1.curve25519-aes-sha2","sender_key":"OURKEY",
                            "ciphertext":{"THEIRKEY":{"type":0,"body":"BODY"}}})"));
  const OlmParties parties{"@ci:example.org", "OURED", "@alice:example.org", "THEIRED"};
  EXPECT_EQ(olmPayload(parties, "m.room_key", json{{"k", "v"}}),
            json::parse(R"({"sender":"@ci:example.org","recipient":"@alice:example.org",
                            "recipient_keys":{"ed25519":"THEIRED"},"keys":{"ed25519":"OURED"},
                            "type":"m.room_key","content":{"k":"v"}})"));
  json secret{{"session_key", "KEY"}, {"deep", {{"list", {"a", 1, {{"b", "c"}}}}}}};
  wipeStrings(secret);
  EXPECT_EQ(secret, json::parse(R"({"session_key":"","deep":{"list":["",1,{"b":""}]}})"));
  EXPECT_FALSE(olmEncryptEvent(*newCurve25519Key(), parties, std::string(32, 'x'), std::string(32, 'y'), "t",
                               json{{"body", "\xff"}}));
}

}  // namespace
}  // namespace roomcast::e2ee
