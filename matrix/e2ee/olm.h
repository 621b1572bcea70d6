// The sending side of one Olm session: a session started to another device
// from its identity key and one of its one-time keys (triple Diffie-Hellman),
// and the one pre-key message it carries, which is all a one-shot sender
// ever writes on it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/e2ee/primitives.h"
#include "support/error.h"

namespace roomcast::e2ee {

// The pre-key message (its raw bytes) from ourIdentity to the device with
// theirIdentityKey, on the session that baseKey and theirOneTimeKey start;
// ratchetKey is the session's first ratchet key. Public keys are 32 raw
// bytes. The same keys always give the same bytes: random keys are the
// caller's, as olmEncrypt makes them.
Result<std::string> olmPreKeyMessage(const Curve25519KeyPair& ourIdentity, const Curve25519KeyPair& baseKey,
                                     const Curve25519KeyPair& ratchetKey, std::string_view theirIdentityKey,
                                     std::string_view theirOneTimeKey, std::string_view plaintext);

// A new session with new random keys, and its pre-key message in unpadded
// base64, the form a to-device message carries.
Result<std::string> olmEncrypt(const Curve25519KeyPair& ourIdentity, std::string_view theirIdentityKey,
                               std::string_view theirOneTimeKey, std::string_view plaintext);

// The m.olm.v1.curve25519-aes-sha2 to-device content: {algorithm,
// sender_key, ciphertext: {<their key>: {type: 0, body}}}, keys in base64.
nlohmann::json olmToDeviceContent(std::string_view senderKey, std::string_view theirIdentityKey,
                                  std::string_view body);

// Who an Olm plaintext is from and for; keys in base64.
struct OlmParties {
  std::string sender;            // our user ID
  std::string senderEd25519;     // our device's ed25519 key
  std::string recipient;         // their user ID
  std::string recipientEd25519;  // their device's ed25519 key
};

// The plaintext an Olm message encrypts: {sender, recipient,
// recipient_keys: {ed25519}, keys: {ed25519}, type, content}, which binds
// the event to both devices so that it cannot be sent on to a third.
nlohmann::json olmPayload(const OlmParties& parties, std::string_view type, const nlohmann::json& content);

// All of it for one device: the payload of type and content encrypted on a
// new session to theirIdentityKey and theirOneTimeKey (32 raw bytes each),
// as its to-device content. The plaintext it wrote is wiped; content (an
// m.room_key's session key) stays the caller's to wipe.
Result<nlohmann::json> olmEncryptEvent(const Curve25519KeyPair& ourIdentity, const OlmParties& parties,
                                       std::string_view theirIdentityKey, std::string_view theirOneTimeKey,
                                       std::string_view type, const nlohmann::json& content);

// Wipes every string of a JSON value in place (a payload that held a key).
void wipeStrings(nlohmann::json& value);

// The payload written as the text to encrypt, and then wiped; fails for
// text that is not UTF-8, which no receiving client could read.
Result<std::string> wipedPlaintext(nlohmann::json& payload);

}  // namespace roomcast::e2ee
