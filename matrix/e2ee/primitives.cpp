/*
 * Wraps OpenSSL's key agreement, signatures, hashing, key derivation and AES in functions that
 * take views and give back owned bytes. A Result carries either those bytes or an error text
 * naming the operation, and no OpenSSL key or context outlives the call that made it. Secrets
 * travel as SecretBytes, so an early return wipes them too. Both kinds of key pair start from 32
 * bytes, random or given, from which OpenSSL derives the public half.
 */
#include "matrix/e2ee/primitives.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace roomcast::e2ee {
namespace {

// OpenSSL's own texts never reach ours: they could name a key's bytes.
tl::unexpected<Error> cryptoFailure(const char* what) { return fail(std::string(what) + " failed"); }

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// These deleters let unique_ptr release OpenSSL's C objects on each return path; a null pointer
// from a failed allocation is never passed to them.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// length goes in as the room in out and comes back as the bytes written, so a shorter key is an
// error and not a zero-padded string.
Result<std::string> rawPublicKey(EVP_PKEY* key) {
  std::string out(kKeySize, '\0');
  size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
      length != kKeySize)
    return cryptoFailure("reading a public key");
  return out;
}

// Both directions run here, since they differ only in the flag given to EVP_CipherInit_ex.
// Encrypting 20 bytes takes a 36-byte buffer: the update writes one block of 16, the final call
// the padded rest as another 16, and 32 bytes are returned.
Result<SecretBytes> aesCbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view input) {
  if (key.size() != 32 || iv.size() != 16) return fail("AES-256-CBC needs a 32-byte key and a 16-byte IV");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv), encrypt ? 1 : 0) != 1)
    return cryptoFailure("AES-256-CBC");
  SecretBytes out(input.size() + 16);
  int written = 0;
  int last = 0;
  // When decrypting, the final call checks the padding of the last block. A ciphertext that is not
  // whole blocks and one with malformed padding give the same error.
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, bytes(input), static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1)
    return cryptoFailure("AES-256-CBC");
  // A second buffer of the exact size, because SecretBytes cannot shrink; the larger one is wiped
  // on return, with any plaintext in it.
  SecretBytes exact(out.view(0, static_cast<size_t>(written + last)));
  return exact;
}

}  // namespace

// Copies the bytes, so the source stays the caller's to wipe.
SecretBytes::SecretBytes(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}

// The old bytes are wiped first, since the vector's move would free their memory with the contents
// intact. The self-check keeps an object assigned to itself from wiping its own key.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

void wipe(std::string& text) {
  // The wipe must come before clear, which sets the size to 0 but leaves the characters in memory.
  // A plain memset could be optimised away here; OPENSSL_cleanse is not.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

Result<SecretBytes> randomBytes(size_t size) {
  SecretBytes out(size);
  // A size of 0 gives an empty result without asking OpenSSL. Otherwise a failure is returned, so
  // the zero-filled buffer never passes for random bytes.
  if (size > 0 && RAND_bytes(out.data(), static_cast<int>(size)) != 1)
    return fail("the system's random source gave no bytes");
  return out;
}

Result<SecretBytes> hkdfSha256(std::string_view salt, std::string_view inputKey, std::string_view info,
                               size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return cryptoFailure("HKDF");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return cryptoFailure("HKDF");
  // OpenSSL takes the parameters as non-const pointers but only reads them.
  static const unsigned char zeros[32] = {};
  const std::string_view usedSalt = salt.empty() ? std::string_view(reinterpret_cast<const char*>(zeros), 32) : salt;
  char digest[] = "SHA256";
  // The parameters hold pointers, not copies, so digest, usedSalt and the caller's views must live
  // until the derive call. The 0 after digest makes OpenSSL measure the name as a C string.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(inputKey.data()), inputKey.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(usedSalt.data()), usedSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), length, params) != 1) return cryptoFailure("HKDF");
  return out;
}

Result<SecretBytes> hmacSha256(std::string_view key, std::string_view data) {
  SecretBytes out(32);
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), out.data(), &length) ==
          nullptr ||
      length != 32)
    return cryptoFailure("HMAC-SHA256");
  return out;
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(bytes(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Ciphertext is no secret, so it leaves as a plain string.
Result<std::string> aes256CbcEncrypt(std::string_view key, std::string_view iv, std::string_view plaintext) {
  auto out = aesCbc(true, key, iv, plaintext);
  if (!out) return tl::unexpected(out.error());
  return std::string(out->view());
}

Result<SecretBytes> aes256CbcDecrypt(std::string_view key, std::string_view iv, std::string_view ciphertext) {
  return aesCbc(false, key, iv, ciphertext);
}

// The private bytes are stored as given; X25519 clamps them when it uses them. The same input
// gives the same pair.
Result<Curve25519KeyPair> curve25519FromPrivate(std::string_view privateKey) {
  if (privateKey.size() != kKeySize) return fail("a curve25519 private key has 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), privateKey.size()));
  if (!key) return cryptoFailure("making a curve25519 key");
  auto publicKey = rawPublicKey(key.get());
  if (!publicKey) return tl::unexpected(publicKey.error());
  return Curve25519KeyPair{SecretBytes(privateKey), std::move(*publicKey)};
}

Result<Curve25519KeyPair> newCurve25519Key() {
  auto seed = randomBytes(kKeySize);
  if (!seed) return tl::unexpected(seed.error());
  return curve25519FromPrivate(seed->view());
}

Result<SecretBytes> x25519(const Curve25519KeyPair& ours, std::string_view theirPublicKey) {
  if (theirPublicKey.size() != kKeySize) return fail("a curve25519 public key has 32 bytes");
  // A private key of the wrong size, such as that of a default-made pair, gives a null key here
  // and the error below.
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ours.privateKey.data(), ours.privateKey.size()));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(theirPublicKey), theirPublicKey.size()));
  if (!mine || !theirs) return cryptoFailure("curve25519 agreement");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  SecretBytes out(kKeySize);
  size_t length = out.size();
  // OpenSSL refuses a result of all zeros (a public key of small order).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != kKeySize)
    return fail("curve25519 agreement failed: the other key is not a usable public key");
  return out;
}

// The pair keeps the seed, not an expanded signing key; ed25519Sign builds its key from the seed
// again for each signature.
Result<Ed25519KeyPair> ed25519FromSeed(std::string_view seed) {
  if (seed.size() != kKeySize) return fail("an ed25519 seed has 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!key) return cryptoFailure("making an ed25519 key");
  auto publicKey = rawPublicKey(key.get());
  if (!publicKey) return tl::unexpected(publicKey.error());
  return Ed25519KeyPair{SecretBytes(seed), std::move(*publicKey)};
}

Result<Ed25519KeyPair> newEd25519Key() {
  auto seed = randomBytes(kKeySize);
  if (!seed) return tl::unexpected(seed.error());
  return ed25519FromSeed(seed->view());
}

Result<std::string> ed25519Sign(const Ed25519KeyPair& key, std::string_view message) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string signature(kSignatureSize, '\0');
  size_t length = signature.size();
  // No digest is named because Ed25519 hashes the message itself, so the whole message goes in
  // with one call. The signature is deterministic: one seed and message always give the same 64
  // bytes.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes(message),
                     message.size()) != 1 ||
      length != kSignatureSize)
    return cryptoFailure("ed25519 signing");
  return signature;
}

// Wrong sizes, an unusable key and a signature that does not match all give false, so the caller
// cannot tell them apart.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kKeySize || signature.size() != kSignatureSize) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // OpenSSL may report a failure as 0 or as a negative number, so the results are compared with 1
  // and not tested for truth.
  return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

}  // namespace roomcast::e2ee
