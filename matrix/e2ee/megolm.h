// The sending side of a Megolm session: the ratchet of four 32-byte parts
// R0..R3 that gives each message its keys and moves on after it, the
// ed25519 key that signs every message (its public half is the session's
// ID), and the session key that lets a device decrypt from the current
// message index on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/e2ee/primitives.h"
#include "support/error.h"

namespace roomcast::e2ee {

class MegolmOutboundSession {
 public:
  static constexpr size_t kRatchetSize = 128;

  // A new session: random ratchet and signing key, index 0.
  static Result<MegolmOutboundSession> create();
  // A session from given parts (128 ratchet bytes, a 32-byte ed25519 seed),
  // so that a known input gives known bytes.
  static Result<MegolmOutboundSession> fromParts(std::string_view ratchet, uint32_t index,
                                                 std::string_view signingSeed);

  // The unpadded base64 of the signing key's public half.
  std::string sessionId() const;
  uint32_t messageIndex() const { return index_; }

  // The session key for m.room_key, in unpadded base64: version 2, the
  // index (4 bytes, big-endian), the ratchet, the public signing key, and
  // a signature of all of that.
  Result<std::string> sessionKey() const;

  // The Megolm message of plaintext at the current index, in unpadded
  // base64, after which the ratchet moves on by one: version 3, the index
  // and the ciphertext as fields, an 8-byte MAC, and a signature of all of
  // that.
  Result<std::string> encrypt(std::string_view plaintext);

  // The room event of type and content (megolmPayload's form) encrypted, as
  // its m.room.encrypted content for the device deviceId with curve25519
  // key senderKey (base64). The plaintext it wrote is wiped.
  Result<nlohmann::json> encryptEvent(std::string_view roomId, std::string_view type, const nlohmann::json& content,
                                      std::string_view senderKey, std::string_view deviceId);

 private:
  MegolmOutboundSession(SecretBytes ratchet, uint32_t index, Ed25519KeyPair signing)
      : ratchet_(std::move(ratchet)), index_(index), signing_(std::move(signing)) {}
  Status advance();

  SecretBytes ratchet_;
  uint32_t index_;
  Ed25519KeyPair signing_;
};

// The m.room.encrypted content: {algorithm, sender_key, ciphertext,
// session_id, device_id}; sender_key is our device's curve25519 key.
nlohmann::json megolmRoomContent(std::string_view senderKey, std::string_view ciphertext,
                                 std::string_view sessionId, std::string_view deviceId);

// The plaintext a Megolm message encrypts: {type, content, room_id}, the
// room bound in so that a server cannot move it to another.
nlohmann::json megolmPayload(std::string_view roomId, std::string_view type, const nlohmann::json& content);

// The m.room_key content that hands the session to a device over Olm:
// {algorithm, room_id, session_id, session_key}.
nlohmann::json roomKeyContent(std::string_view roomId, std::string_view sessionId, std::string_view sessionKey);

}  // namespace roomcast::e2ee
