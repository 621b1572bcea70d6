/*
 * Checks the secret all bot keys come from: which texts parse as one, that new ones are usable and
 * differ, and which public keys it leads to. The tests go through parseE2eeKey to get a secret and
 * derive device keys from it by device ID and cross-signing keys by user ID. The expected public
 * keys are fixed text, so a change in the derivation shows up here.
 */
#include "matrix/e2ee/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/base64.h"

namespace roomcast::e2ee {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// base64 of the bytes 0..31.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

TEST(E2eeKey, ParsesOnlyThirtyTwoBytesOfBase64) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // 32 bytes make 44 characters with one "=" at the end, so the first 43 are the unpadded form.
  // The 64 hex digits are valid base64 characters too, but decode to 48 bytes and fail by length.
  const Case cases[] = {
      {"padded", kKey, true},
      {"unpadded", kKey.substr(0, 43), true},
      {"with the line break of a pasted secret", kKey + "\n", true},
      {"31 bytes", base64(std::string(31, 'x')), false},
      {"33 bytes", base64(std::string(33, 'x')), false},
      {"empty", "", false},
      {"hex", std::string(64, 'a'), false},
      {"URL-safe alphabet", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh_-", false},
      {"space inside", kKey.substr(0, 20) + " " + kKey.substr(20), false},
  };
  for (const auto& c : cases) {
    auto secret = parseE2eeKey(c.text);
    EXPECT_EQ(secret.has_value(), c.ok) << c.name;
    if (secret) {
      EXPECT_EQ(secret->bytes.size(), 32u) << c.name;
      // The last byte of 0..31, so the end of the secret was kept.
      EXPECT_EQ(secret->bytes.view()[31], '\x1f') << c.name;
    } else {
      EXPECT_THAT(secret.error().text, HasSubstr("matrix_e2ee_key")) << c.name;
      // Errors must not quote the secret. Each text contains the empty string, so the empty case
      // would fail this check for no reason.
      if (!c.text.empty()) {
        EXPECT_THAT(secret.error().text, Not(HasSubstr(c.text.substr(0, 8)))) << c.name;
      }
    }
  }
}

TEST(E2eeKey, NewKeysParseAndDiffer) {
  auto a = newE2eeKey(), b = newE2eeKey();
  ASSERT_TRUE(a && b);
  // 32 bytes in padded base64.
  EXPECT_EQ(a->size(), 44u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(parseE2eeKey(*a));
}

// The derivation is part of every deployed bot's identity: these public
// keys must never change for this secret, or every bot becomes a new device.
TEST(E2eeKey, DerivedKeysAreFixedPerDeviceAndUser) {
  auto secret = parseE2eeKey(kKey);
  ASSERT_TRUE(secret);
  auto device = deriveDeviceKeys(*secret, "ROOMCASTDEV");
  // Same inputs as above: the derivation must use no randomness.
  auto again = deriveDeviceKeys(*secret, "ROOMCASTDEV");
  auto other = deriveDeviceKeys(*secret, "OTHERDEVICE");
  auto cross = deriveCrossSigningKeys(*secret, "@ci:example.org");
  auto otherUser = deriveCrossSigningKeys(*secret, "@cd:example.org");
  ASSERT_TRUE(device && again && other && cross && otherUser);
  EXPECT_EQ(base64Unpadded(device->signing.publicKey), "GGP+pSdRM2qBDxI5ShbSThwxSMvqLyFU0unv1bBncl4");
  EXPECT_EQ(base64Unpadded(device->identity.publicKey), "lMKS5bHw5qGblaZknGXAwLtv7hvqujFvm/BOQIw8XQU");
  EXPECT_EQ(base64Unpadded(cross->master.publicKey), "wVD4Tq21f0vlcm0ZvF+4pqhkwUHzM2qhGkeLXYjl8HA");
  EXPECT_EQ(base64Unpadded(cross->selfSigning.publicKey), "hmOIBJDSzgSAv22byR5xXmO5oBd6cPyiBHT36gcqG9o");

  EXPECT_EQ(device->signing.publicKey, again->signing.publicKey);
  EXPECT_EQ(device->identity.publicKey, again->identity.publicKey);
  EXPECT_NE(device->signing.publicKey, other->signing.publicKey);
  EXPECT_NE(device->identity.publicKey, other->identity.publicKey);
  EXPECT_NE(cross->master.publicKey, otherUser->master.publicKey);
  EXPECT_NE(cross->selfSigning.publicKey, otherUser->selfSigning.publicKey);
  // Each label its own key: no two roles share one.
  EXPECT_NE(device->signing.seed.view(), device->identity.privateKey.view());
  EXPECT_NE(cross->master.publicKey, cross->selfSigning.publicKey);
  EXPECT_NE(cross->master.publicKey, device->signing.publicKey);

  // An empty ID is refused, so no keys exist that belong to no device or user.
  EXPECT_FALSE(deriveDeviceKeys(*secret, ""));
  EXPECT_FALSE(deriveCrossSigningKeys(*secret, ""));
}

}  // namespace
}  // namespace roomcast::e2ee
