/*
 * Tests the sending half of Megolm with libolm as the receiver, and against byte layouts written
 * out by hand. A session key is exported, handed to a libolm inbound session, and that session
 * decrypts what ours encrypted. The moment of export matters, since a key opens messages only from
 * the index the session had then. Sessions built from fixed parts make the indexes and bytes
 * predictable.
 */
#include "matrix/e2ee/megolm.h"

#include <gtest/gtest.h>

#include "support/base64.h"
#include "tests/matrix/e2ee/hex.h"
#include "tests/matrix/e2ee/libolm.h"

namespace roomcast::e2ee {
namespace {

using nlohmann::json;

// libolm imports our session key and decrypts our messages, at the indexes
// where the ratchet's parts turn over (every 2^8, 2^16 and 2^24 messages).
TEST(Megolm, LibolmDecryptsOurMessages) {
  std::string ratchet;
  // The 128 bytes all differ, because 7 is odd and the products are cut to one byte (i = 37 gives
  // 259, so 3). Mixing up the ratchet's 32-byte parts would therefore change the result.
  for (int i = 0; i < 128; ++i) ratchet += static_cast<char>(i * 7);
  struct Case {
    const char* name;
    uint32_t start;
    int messages;
  };
  // The three middle starts lie two short of a turn, so their messages straddle it: 0xFE, 0xFF,
  // then 0x100. The last case ends at 0xFFFFFFF2, clear of the 32-bit limit.
  const Case cases[] = {
      {"a new session", 0, 3},
      {"across 2^8", 0xFE, 3},
      {"across 2^16", 0xFFFE, 3},
      {"across 2^24", 0xFFFFFE, 3},
      {"late in the session", 0xFFFFFFF0, 3},
  };
  for (const auto& c : cases) {
    auto session = MegolmOutboundSession::fromParts(ratchet, c.start, std::string(32, 's'));
    ASSERT_TRUE(session) << c.name;
    auto sessionKey = session->sessionKey();
    ASSERT_TRUE(sessionKey) << c.name;
    libolm::InboundGroupSession inbound;
    ASSERT_TRUE(inbound.init(*sessionKey)) << c.name << ": " << inbound.error();
    EXPECT_EQ(inbound.firstKnownIndex(), c.start) << c.name;
    EXPECT_EQ(inbound.id(), session->sessionId()) << c.name;
    for (int i = 0; i < c.messages; ++i) {
      const std::string plaintext = R"({"type":"m.room.message","content":{"body":"build )" + std::to_string(i) + "\"}}";
      auto ciphertext = session->encrypt(plaintext);
      ASSERT_TRUE(ciphertext) << c.name;
      const auto decrypted = inbound.decrypt(*ciphertext);
      ASSERT_TRUE(decrypted) << c.name << " message " << i << ": " << inbound.error();
      EXPECT_EQ(decrypted->plaintext, plaintext) << c.name;
      EXPECT_EQ(decrypted->index, c.start + static_cast<uint32_t>(i)) << c.name;
    }
    // The session holds the index of its next message, so 0xFE has become 0x101 after three.
    EXPECT_EQ(session->messageIndex(), c.start + static_cast<uint32_t>(c.messages)) << c.name;
  }
}

// A random session, several hundred messages on; then one receiver that got
// the key late decrypts from there, and not before.
TEST(Megolm, NewSessionAndLateKey) {
  auto session = MegolmOutboundSession::create();
  ASSERT_TRUE(session);
  auto early = session->sessionKey();
  ASSERT_TRUE(early);
  std::vector<std::string> messages;
  // These take the indexes 0 to 299, so the key exported next begins at 300.
  for (int i = 0; i < 300; ++i) messages.push_back(*session->encrypt("m" + std::to_string(i)));
  auto late = session->sessionKey();
  ASSERT_TRUE(late);
  const std::string last = *session->encrypt("the last");

  libolm::InboundGroupSession fromStart, fromLate;
  ASSERT_TRUE(fromStart.init(*early));
  ASSERT_TRUE(fromLate.init(*late));
  for (int i : {0, 1, 255, 256, 299}) {
    const auto decrypted = fromStart.decrypt(messages[i]);
    ASSERT_TRUE(decrypted) << i;
    EXPECT_EQ(decrypted->plaintext, "m" + std::to_string(i));
  }
  // The ratchet only runs forward: a key exported at 300 cannot be wound back to 299.
  EXPECT_FALSE(fromLate.decrypt(messages[299]));
  const auto decrypted = fromLate.decrypt(last);
  ASSERT_TRUE(decrypted);
  EXPECT_EQ(decrypted->plaintext, "the last");
  EXPECT_EQ(decrypted->index, 300u);

  // Another session's key does not open these messages.
  auto other = MegolmOutboundSession::create();
  libolm::InboundGroupSession wrong;
  ASSERT_TRUE(other && wrong.init(*other->sessionKey()));
  EXPECT_FALSE(wrong.decrypt(messages[0]));
  EXPECT_NE(other->sessionId(), session->sessionId());
}

// The session key's layout: version 2, the index big-endian, the ratchet,
// the public key, and a signature that covers them; and the message's:
// version 3, the index, the ciphertext, a MAC and a signature.
TEST(Megolm, Layouts) {
  const std::string ratchet(128, 'R');
  auto session = MegolmOutboundSession::fromParts(ratchet, 0x01020304, std::string(32, 's'));
  ASSERT_TRUE(session);
  const std::string key = *decodeBase64(*session->sessionKey(), Base64Padding::forbidden);
  // 229 bytes: the version at 0, the index at 1, the ratchet at 5, the public key at 133 and the
  // signature at 165.
  ASSERT_EQ(key.size(), 1u + 4 + 128 + 32 + 64);
  EXPECT_EQ(toHex(key.substr(0, 5)), "0201020304");
  EXPECT_EQ(key.substr(5, 128), ratchet);
  const std::string publicKey = key.substr(133, 32);
  EXPECT_EQ(base64Unpadded(publicKey), session->sessionId());
  EXPECT_TRUE(ed25519Verify(publicKey, key.substr(0, 165), key.substr(165)));

  const std::string message = *decodeBase64(*session->encrypt("hi"), Base64Padding::forbidden);
  // 1 + 1 + 4 (the index 0x01020304 as a varint) + 2 + 16 + 8 + 64
  ASSERT_EQ(message.size(), 96u);
  // 0x08 and 0x12 are the field tags of the index and the ciphertext. A varint puts the low seven
  // bits first, with the top bit set while more follow, so 0x01020304 becomes 84 86 88 08.
  EXPECT_EQ(toHex(message.substr(0, 7)), "03088486880812");
  EXPECT_EQ(static_cast<unsigned char>(message[7]), 16);
  // The signature covers the 32 bytes before it, the MAC included.
  EXPECT_TRUE(ed25519Verify(publicKey, message.substr(0, 32), message.substr(32)));

  EXPECT_FALSE(MegolmOutboundSession::fromParts(ratchet.substr(1), 0, std::string(32, 's')));
  // A session may stand at the highest 32-bit index but refuses to encrypt there, since the next
  // index would wrap to 0.
  auto last = MegolmOutboundSession::fromParts(ratchet, 0xFFFFFFFF, std::string(32, 's'));
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->encrypt("no index is left after this one"));
}

TEST(Megolm, ContentShapes) {
  EXPECT_EQ(megolmRoomContent("CURVE", "CIPHER", "SESSION", "DEV"),
            json::parse(R"({"algorithm":"m.megolm.v1.aes-sha2","sender_key":"CURVE","ciphertext":"CIPHER",
                            "session_id":"SESSION","device_id":"DEV"})"));
  EXPECT_EQ(megolmPayload("!r:example.org", "m.room.message", json{{"body", "hi"}, {"msgtype", "m.notice"}}),
            json::parse(R"({"type":"m.room.message","room_id":"!r:example.org",
                            "content":{"body":"hi","msgtype":"m.notice"}})"));
  EXPECT_EQ(roomKeyContent("!r:example.org", "SESSION", "KEY"),
            json::parse(R"({"algorithm":"m.megolm.v1.aes-sha2","room_id":"!r:example.org",
                            "session_id":"SESSION","session_key":"KEY"})"));
}

}  // namespace
}  // namespace roomcast::e2ee
