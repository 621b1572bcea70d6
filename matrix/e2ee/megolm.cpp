/*
 * Encrypts room events with an outbound Megolm session and builds the JSON around them.
 * encryptEvent wraps the content in a payload, serialises it, encrypts it and puts the result into
 * the room event's content. A successful encrypt has moved ratchet_ and index_ on together, while
 * signing_, and with it the session ID, stays fixed. A session key must therefore be taken before
 * the first message its receiver should read: one exported after message 4 opens messages from 5
 * on.
 */
#include "matrix/e2ee/megolm.h"

#include "matrix/e2ee/key_objects.h"
#include "matrix/e2ee/olm.h"  // wipedPlaintext
#include "matrix/e2ee/wire.h"
#include "support/base64.h"

namespace roomcast::e2ee {
namespace {

using nlohmann::json;

constexpr size_t kPart = 32;
constexpr char kMessageVersion = 3;
constexpr char kSessionKeyVersion = 2;
// The MAC is the first 8 of HMAC-SHA256's 32 bytes.
constexpr size_t kMacSize = 8;

}  // namespace

Result<MegolmOutboundSession> MegolmOutboundSession::create() {
  auto ratchet = randomBytes(kRatchetSize);
  if (!ratchet) return tl::unexpected(ratchet.error());
  auto signing = newEd25519Key();
  if (!signing) return tl::unexpected(signing.error());
  return MegolmOutboundSession(std::move(*ratchet), 0, std::move(*signing));
}

Result<MegolmOutboundSession> MegolmOutboundSession::fromParts(std::string_view ratchet, uint32_t index,
                                                               std::string_view signingSeed) {
  // The other methods read the ratchet at fixed offsets up to byte 128, so a wrong length has to
  // be refused here.
  if (ratchet.size() != kRatchetSize) return fail("a Megolm ratchet has 128 bytes");
  auto signing = ed25519FromSeed(signingSeed);
  if (!signing) return tl::unexpected(signing.error());
  return MegolmOutboundSession(SecretBytes(ratchet), index, std::move(*signing));
}

std::string MegolmOutboundSession::sessionId() const { return base64Unpadded(signing_.publicKey); }

Status MegolmOutboundSession::advance() {
  // Going on would wrap the index to 0 and number a later message like an earlier one.
  if (index_ == UINT32_MAX) return fail("the Megolm session has used its last message index");
  ++index_;
  // R(h) is the highest part whose period the new index starts: part h
  // changes every 2^(8*(3-h)) messages. Parts h..3 are rekeyed from R(h),
  // R(h) itself last: R(k) = HMAC(R(h), k).
  size_t h = 0;
  // Index 1 has bits under all three masks, so h is 3 and R3 alone changes. Index 256 has none
  // under 0xFF, so h stops at 2 and R3 and R2 change. Index 0x1000000 has none under the first
  // mask, so h is 0 and all four parts are renewed.
  for (uint32_t mask = 0x00FFFFFF; h < 3 && (index_ & mask) != 0; mask >>= 8) ++h;
  // Decrementing inside the test visits 3 down to h and still ends when h is 0, where an unsigned
  // k would always satisfy k >= h. The HMAC's input is the single byte of value k, not a digit
  // character.
  for (size_t k = 4; k-- > h;) {
    const char seed = static_cast<char>(k);
    auto next = hmacSha256(ratchet_.view(h * kPart, kPart), std::string_view(&seed, 1));
    if (!next) return tl::unexpected(next.error());
    std::copy(next->data(), next->data() + kPart, ratchet_.data() + k * kPart);
  }
  return {};
}

Result<std::string> MegolmOutboundSession::sessionKey() const {
  std::string key(1, kSessionKeyVersion);
  // Highest byte first: index 258 is written as 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) key += static_cast<char>((index_ >> shift) & 0xFF);
  key += ratchet_.view();
  key += signing_.publicKey;
  auto signature = ed25519Sign(signing_, key);
  if (!signature) {
    // The buffer holds the ratchet in the clear, so it is wiped on the failing path as well.
    wipe(key);
    return tl::unexpected(signature.error());
  }
  key += *signature;
  std::string out = base64Unpadded(key);
  wipe(key);
  return out;
}

Result<std::string> MegolmOutboundSession::encrypt(std::string_view plaintext) {
  // The whole ratchet goes in, so a change of R3 alone already gives new keys. Of the 80 bytes,
  // 0-31 are the AES key, 32-63 the MAC key and 64-79 the IV.
  auto keys = hkdfSha256({}, ratchet_.view(), "MEGOLM_KEYS", 80);
  if (!keys) return tl::unexpected(keys.error());
  auto ciphertext = aes256CbcEncrypt(keys->view(0, 32), keys->view(64, 16), plaintext);
  if (!ciphertext) return tl::unexpected(ciphertext.error());
  std::string message(1, kMessageVersion);
  wire::integerField(message, 1, index_);
  wire::bytesField(message, 2, *ciphertext);
  // The MAC covers the version, index and ciphertext, and the signature then covers the MAC too,
  // so this order is fixed. Together they form a trailer of 8 + 64 = 72 bytes.
  auto mac = hmacSha256(keys->view(32, 32), message);
  if (!mac) return tl::unexpected(mac.error());
  message += mac->view(0, kMacSize);
  auto signature = ed25519Sign(signing_, message);
  if (!signature) return tl::unexpected(signature.error());
  message += *signature;
  // A message key is never used twice: the ratchet moves on before the
  // message leaves.
  if (auto moved = advance(); !moved) return tl::unexpected(moved.error());
  // At index UINT32_MAX the ratchet cannot move, so the finished message is dropped and the error
  // returned instead.
  return base64Unpadded(message);
}

Result<json> MegolmOutboundSession::encryptEvent(std::string_view roomId, std::string_view type, const json& content,
                                                 std::string_view senderKey, std::string_view deviceId) {
  json payload = megolmPayload(roomId, type, content);
  // This wipes the strings in payload, which holds a copy; the caller's content is left as it was.
  auto written = wipedPlaintext(payload);
  if (!written) return tl::unexpected(written.error());
  std::string& plaintext = *written;
  auto ciphertext = encrypt(plaintext);
  // Wiped before the result is looked at, so that a failed encryption clears the plaintext too.
  wipe(plaintext);
  if (!ciphertext) return tl::unexpected(ciphertext.error());
  return megolmRoomContent(senderKey, *ciphertext, sessionId(), deviceId);
}

json megolmRoomContent(std::string_view senderKey, std::string_view ciphertext, std::string_view sessionId,
                       std::string_view deviceId) {
  return json{{"algorithm", kMegolmAlgorithm},
              {"sender_key", senderKey},
              {"ciphertext", ciphertext},
              {"session_id", sessionId},
              {"device_id", deviceId}};
}

json megolmPayload(std::string_view roomId, std::string_view type, const json& content) {
  return json{{"type", type}, {"content", content}, {"room_id", roomId}};
}

// The event type is not part of this content: olmEncryptEvent takes it as an argument of its own.
json roomKeyContent(std::string_view roomId, std::string_view sessionId, std::string_view sessionKey) {
  return json{{"algorithm", kMegolmAlgorithm}, {"room_id", roomId}, {"session_id", sessionId},
              {"session_key", sessionKey}};
}

}  // namespace roomcast::e2ee
