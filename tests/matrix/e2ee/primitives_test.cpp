/*
 * Checks the cryptographic primitives one at a time, so that a failure here points at the
 * primitive and not at a protocol built on it. HKDF, Ed25519 and X25519 are held to published
 * vectors, written in hex. AES is checked by a round trip and its padded size, and the random
 * source by two draws that must differ. Several cases also pass a key of the wrong length, which
 * must give a failed result.
 */
#include "matrix/e2ee/primitives.h"

#include <gtest/gtest.h>

#include "tests/matrix/e2ee/hex.h"

namespace roomcast::e2ee {
namespace {

// The published test cases of HKDF (RFC 5869, cases 1 and 3: with a salt,
// and with none, which is the hash's length of zeros).
TEST(Primitives, HkdfSha256) {
  struct Case {
    const char* name;
    // ikm stands before salt here, but hkdfSha256 takes the salt first; both are strings, so a
    // swap would still compile.
    std::string ikm, salt, info;
    size_t length;
    const char* okm;
  };
  // 42 bytes exceed one SHA-256 output, so the expansion needs a second block: 32 bytes from the
  // first and 10 from the second.
  const Case cases[] = {
      {"with salt and info", std::string(22, '\x0b'), fromHex("000102030405060708090a0b0c"),
       fromHex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"no salt, no info", std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = hkdfSha256(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(okm) << c.name;
    EXPECT_EQ(toHex(okm->view()), c.okm) << c.name;
  }
}

// RFC 8032's first two Ed25519 test vectors; a changed byte of the message,
// the signature or the key fails.
TEST(Primitives, Ed25519) {
  struct Case {
    const char* seed;
    const char* publicKey;
    std::string message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", fromHex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto key = ed25519FromSeed(fromHex(c.seed));
    ASSERT_TRUE(key) << c.seed;
    EXPECT_EQ(toHex(key->publicKey), c.publicKey);
    auto signature = ed25519Sign(*key, c.message);
    ASSERT_TRUE(signature);
    EXPECT_EQ(toHex(*signature), c.signature);
    EXPECT_TRUE(ed25519Verify(key->publicKey, c.message, *signature));
    // Appending works for the first case too, whose empty message has no byte to flip.
    EXPECT_FALSE(ed25519Verify(key->publicKey, c.message + "x", *signature));
    std::string bent = *signature;
    // Byte 10 lies in the signature's first half, and the length stays 64, so a length check alone
    // would not catch this.
    bent[10] ^= 1;
    EXPECT_FALSE(ed25519Verify(key->publicKey, c.message, bent));
    EXPECT_FALSE(ed25519Verify(key->publicKey.substr(1), c.message, *signature));
  }
}

// RFC 7748's Diffie-Hellman example, and a public key of small order, whose
// shared secret would be all zeros.
TEST(Primitives, X25519) {
  auto alice = curve25519FromPrivate(fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = curve25519FromPrivate(fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(toHex(alice->publicKey), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHex(bob->publicKey), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = x25519(*alice, bob->publicKey);
  auto ba = x25519(*bob, alice->publicKey);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(toHex(ab->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(ab->view(), ba->view());
  EXPECT_FALSE(x25519(*alice, std::string(32, '\0')));
  // The coordinate is little-endian, so this is u = 1, another point of small order: the shared
  // secret would be zero whatever the private key.
  EXPECT_FALSE(x25519(*alice, fromHex("0100000000000000000000000000000000000000000000000000000000000000")));
  EXPECT_FALSE(x25519(*alice, std::string(31, 'a')));
}

TEST(Primitives, AesCbcRoundTrip) {
  const std::string key(32, 'k'), iv(16, 'i');
  // The sizes lie around the 16-byte block: 15 pads to 16, while 16 gains a whole block of padding
  // and becomes 32.
  for (size_t size : {0, 1, 15, 16, 17, 1000}) {
    const std::string plaintext(size, 'p');
    auto ciphertext = aes256CbcEncrypt(key, iv, plaintext);
    ASSERT_TRUE(ciphertext);
    EXPECT_EQ(ciphertext->size(), (size / 16 + 1) * 16) << size;  // PKCS#7 always pads
    auto back = aes256CbcDecrypt(key, iv, *ciphertext);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->view(), plaintext);
  }
  EXPECT_FALSE(aes256CbcEncrypt(std::string(31, 'k'), iv, "x"));
}

TEST(Primitives, RandomBytesDiffer) {
  auto a = randomBytes(32), b = randomBytes(32);
  ASSERT_TRUE(a && b);
  // Two equal draws of 32 bytes are practically impossible by chance, so equality means a source
  // that repeats itself.
  EXPECT_NE(a->view(), b->view());
}

}  // namespace
}  // namespace roomcast::e2ee
