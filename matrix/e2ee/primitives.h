// The cryptographic primitives end-to-end encryption is built from, each a
// thin call into OpenSSL 3 (which does them in constant time), and the
// bytes that hold secrets, wiped when they go.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace roomcast::e2ee {

// Bytes that are a secret: never copied, wiped (OPENSSL_cleanse) when they
// go or are overwritten. The size is fixed at creation, so no reallocation
// leaves a copy behind.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size) {}
  SecretBytes(std::string_view bytes);  // NOLINT: from a view on purpose
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  std::string_view view(size_t offset, size_t length) const { return view().substr(offset, length); }

 private:
  std::vector<unsigned char> bytes_;
};

// Overwrites a string's bytes (a plaintext, a key in text form) before it goes.
void wipe(std::string& text);

constexpr size_t kKeySize = 32;        // curve25519 and ed25519 keys, seeds, HMAC-SHA256
constexpr size_t kSignatureSize = 64;  // ed25519

// size bytes from the system's random source.
Result<SecretBytes> randomBytes(size_t size);

// HKDF-SHA256 (extract, then expand) to length bytes. An empty salt is the
// hash's length of zeros, as the construction defines it.
Result<SecretBytes> hkdfSha256(std::string_view salt, std::string_view inputKey, std::string_view info,
                               size_t length);

Result<SecretBytes> hmacSha256(std::string_view key, std::string_view data);

std::string sha256(std::string_view data);

// AES-256-CBC with PKCS#7 padding: key 32 bytes, iv 16.
Result<std::string> aes256CbcEncrypt(std::string_view key, std::string_view iv, std::string_view plaintext);
Result<SecretBytes> aes256CbcDecrypt(std::string_view key, std::string_view iv, std::string_view ciphertext);

// An X25519 key pair; publicKey is its 32 raw bytes.
struct Curve25519KeyPair {
  SecretBytes privateKey;
  std::string publicKey;
};
Result<Curve25519KeyPair> curve25519FromPrivate(std::string_view privateKey);
Result<Curve25519KeyPair> newCurve25519Key();
// The 32-byte shared secret; fails for a public key of small order, whose
// secret would be all zeros.
Result<SecretBytes> x25519(const Curve25519KeyPair& ours, std::string_view theirPublicKey);

// An Ed25519 key pair from its 32-byte seed; publicKey is its 32 raw bytes.
struct Ed25519KeyPair {
  SecretBytes seed;
  std::string publicKey;
};
Result<Ed25519KeyPair> ed25519FromSeed(std::string_view seed);
Result<Ed25519KeyPair> newEd25519Key();
Result<std::string> ed25519Sign(const Ed25519KeyPair& key, std::string_view message);
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace roomcast::e2ee
