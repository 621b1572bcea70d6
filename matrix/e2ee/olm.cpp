/*
 * Encrypts one event for one device as an Olm pre-key message. olmEncryptEvent builds the payload,
 * serialises it while wiping its strings, has olmEncrypt make fresh keys and olmPreKeyMessage
 * agree on a secret and frame the message, then wraps the result as to-device content. No session
 * is kept between calls, so each message carries all the public keys its receiver needs. Keys
 * travel as raw bytes until the JSON is built, where they become unpadded base64.
 */
#include "matrix/e2ee/olm.h"

#include <vector>

#include "matrix/e2ee/key_objects.h"
#include "matrix/e2ee/wire.h"
#include "support/base64.h"

namespace roomcast::e2ee {
namespace {

using nlohmann::json;

constexpr char kVersion = 3;
constexpr size_t kMacSize = 8;  // HMAC-SHA256 truncated to its first 8 bytes

}  // namespace

// Uses no randomness: the caller supplies the base and ratchet keys, so known keys give known
// bytes. The result is raw bytes; olmEncrypt adds the base64.
Result<std::string> olmPreKeyMessage(const Curve25519KeyPair& ourIdentity, const Curve25519KeyPair& baseKey,
                                     const Curve25519KeyPair& ratchetKey, std::string_view theirIdentityKey,
                                     std::string_view theirOneTimeKey, std::string_view plaintext) {
  // S = ECDH(our identity, their one-time key) || ECDH(base key, their
  // identity) || ECDH(base key, their one-time key).
  auto first = x25519(ourIdentity, theirOneTimeKey);
  if (!first) return tl::unexpected(first.error());
  auto second = x25519(baseKey, theirIdentityKey);
  if (!second) return tl::unexpected(second.error());
  auto third = x25519(baseKey, theirOneTimeKey);
  if (!third) return tl::unexpected(third.error());
  // The three results go to offsets 0, 32 and 64. The receiver computes the same three from its
  // private halves and must join them in the same order, or every key derived below differs.
  SecretBytes shared(3 * kKeySize);
  std::copy(first->data(), first->data() + kKeySize, shared.data());
  std::copy(second->data(), second->data() + kKeySize, shared.data() + kKeySize);
  std::copy(third->data(), third->data() + kKeySize, shared.data() + 2 * kKeySize);

  // The root key R0 (unused: the session ends after this message) and the
  // first chain key C0,0; the message key at index 0 is HMAC(C0,0, 0x01).
  auto rootAndChain = hkdfSha256({}, shared.view(), "OLM_ROOT", 2 * kKeySize);
  if (!rootAndChain) return tl::unexpected(rootAndChain.error());
  // The view skips the 32-byte root key and takes the chain key. The literal's length ends at its
  // NUL, which is right for 0x01; a 0x00 byte would need an explicit length, as in the Megolm
  // ratchet.
  auto messageKey = hmacSha256(rootAndChain->view(kKeySize, kKeySize), "\x01");
  if (!messageKey) return tl::unexpected(messageKey.error());
  // Split as for Megolm: 32 bytes of AES key, 32 of MAC key, 16 of IV.
  auto keys = hkdfSha256({}, messageKey->view(), "OLM_KEYS", 80);
  if (!keys) return tl::unexpected(keys.error());
  auto ciphertext = aes256CbcEncrypt(keys->view(0, 32), keys->view(64, 16), plaintext);
  if (!ciphertext) return tl::unexpected(ciphertext.error());

  // The inner message: ratchet key, chain index and ciphertext, then the MAC over everything from
  // the version byte on. The index is 0 to match the message key, the first of its chain.
  std::string message(1, kVersion);
  wire::bytesField(message, 1, ratchetKey.publicKey);
  wire::integerField(message, 2, 0);
  wire::bytesField(message, 4, *ciphertext);
  auto mac = hmacSha256(keys->view(32, 32), message);
  if (!mac) return tl::unexpected(mac.error());
  message += mac->view(0, kMacSize);

  // The outer message carries what the receiver needs before it can derive anything: which of its
  // one-time keys was used, and our two public keys for the agreement. It has no MAC of its own;
  // the one in field 4 covers the inner message alone.
  std::string preKey(1, kVersion);
  wire::bytesField(preKey, 1, theirOneTimeKey);
  wire::bytesField(preKey, 2, baseKey.publicKey);
  wire::bytesField(preKey, 3, ourIdentity.publicKey);
  wire::bytesField(preKey, 4, message);
  return preKey;
}

Result<std::string> olmEncrypt(const Curve25519KeyPair& ourIdentity, std::string_view theirIdentityKey,
                               std::string_view theirOneTimeKey, std::string_view plaintext) {
  // Both key pairs are locals that end with this call, so the session cannot be continued and
  // another message to the device starts a new one.
  auto baseKey = newCurve25519Key();
  if (!baseKey) return tl::unexpected(baseKey.error());
  auto ratchetKey = newCurve25519Key();
  if (!ratchetKey) return tl::unexpected(ratchetKey.error());
  auto message = olmPreKeyMessage(ourIdentity, *baseKey, *ratchetKey, theirIdentityKey, theirOneTimeKey, plaintext);
  if (!message) return message;
  return base64Unpadded(*message);
}

// Both keys are expected in base64 here, unlike in olmEncrypt. The receiver finds its entry under
// its own curve25519 key, and type 0 marks a pre-key message.
json olmToDeviceContent(std::string_view senderKey, std::string_view theirIdentityKey, std::string_view body) {
  json ciphertext = json::object();
  ciphertext[std::string(theirIdentityKey)] = json{{"type", 0}, {"body", body}};
  return json{{"algorithm", kOlmAlgorithm}, {"sender_key", senderKey}, {"ciphertext", std::move(ciphertext)}};
}

// The Olm agreement involves curve25519 keys only. Naming both users and their ed25519 keys inside
// the encrypted text lets the receiver check who sent the event and that it was meant for this
// device.
json olmPayload(const OlmParties& parties, std::string_view type, const json& content) {
  return json{{"sender", parties.sender},
              {"recipient", parties.recipient},
              {"recipient_keys", {{"ed25519", parties.recipientEd25519}}},
              {"keys", {{"ed25519", parties.senderEd25519}}},
              {"type", type},
              {"content", content}};
}

Result<json> olmEncryptEvent(const Curve25519KeyPair& ourIdentity, const OlmParties& parties,
                             std::string_view theirIdentityKey, std::string_view theirOneTimeKey, std::string_view type,
                             const json& content) {
  json payload = olmPayload(parties, type, content);
  // From here on payload is spent, its strings wiped; content is the caller's and stays intact.
  auto written = wipedPlaintext(payload);
  if (!written) return tl::unexpected(written.error());
  std::string& plaintext = *written;
  auto body = olmEncrypt(ourIdentity, theirIdentityKey, theirOneTimeKey, plaintext);
  wipe(plaintext);
  if (!body) return tl::unexpected(body.error());
  return olmToDeviceContent(base64Unpadded(ourIdentity.publicKey), base64Unpadded(theirIdentityKey), *body);
}

Result<std::string> wipedPlaintext(json& payload) {
  std::string plaintext;
  try {
    // Strict mode throws on invalid UTF-8 instead of replacing or dropping bytes, so the receiver
    // never gets silently altered text. Both ways out wipe the payload's strings, so a caller must
    // not use it again.
    plaintext = payload.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    wipeStrings(payload);
    return fail("an event with text that is not UTF-8 cannot be encrypted");
  }
  wipeStrings(payload);
  return plaintext;
}

// Wipes string values at any depth; object keys, numbers and the structure stay. For
// {"a":"x","b":["y"]} the last child is taken first, so "y" goes before "x"; the order has no
// effect on the result.
void wipeStrings(json& value) {
  // Iterative: a value may nest deeper than recursion should go.
  std::vector<json*> pending{&value};
  while (!pending.empty()) {
    json* item = pending.back();
    pending.pop_back();
    if (item->is_string()) {
      // get_ref gives the stored string itself; get would return a copy and leave the original
      // untouched.
      wipe(item->get_ref<std::string&>());
    } else if (item->is_object() || item->is_array()) {
      // The pointers stay valid because no container grows or shrinks during the walk.
      for (auto& child : *item) pending.push_back(&child);
    }
  }
}

}  // namespace roomcast::e2ee
