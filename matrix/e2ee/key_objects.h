// The signed key objects a device publishes, in the shapes the key upload
// requests carry them: its device keys, its one-time and fallback keys, and
// its user's cross-signing keys with the device signed by them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/e2ee/keys.h"
#include "support/error.h"

namespace roomcast::e2ee {

inline constexpr char kOlmAlgorithm[] = "m.olm.v1.curve25519-aes-sha2";
inline constexpr char kMegolmAlgorithm[] = "m.megolm.v1.aes-sha2";

// "ed25519:DEVICE" and the like: how a key is named in "keys" and "signatures".
std::string keyId(std::string_view algorithm, std::string_view name);

// {user_id, device_id, algorithms, keys: {curve25519:D, ed25519:D}, signatures}:
// the device_keys of a key upload, signed by the device's ed25519 key.
Result<nlohmann::json> deviceKeysObject(const DeviceKeys& keys, std::string_view userId, std::string_view deviceId);

// {key, [fallback: true], signatures}: a signed_curve25519 one-time or
// fallback key (publicKey: its 32 raw bytes), signed by the device.
Result<nlohmann::json> signedCurve25519Key(const DeviceKeys& keys, std::string_view userId,
                                           std::string_view deviceId, std::string_view publicKey, bool fallback);

// {user_id, usage: [master], keys: {ed25519:K: K}}.
nlohmann::json masterKeyObject(const CrossSigningKeys& keys, std::string_view userId);

// {user_id, usage: [self_signing], keys, signatures}, signed by the master key.
Result<nlohmann::json> selfSigningKeyObject(const CrossSigningKeys& keys, std::string_view userId);

// The body of the cross-signing upload: {master_key, self_signing_key}.
Result<nlohmann::json> crossSigningUploadBody(const CrossSigningKeys& keys, std::string_view userId);

// The device's keys object signed by the self-signing key alone, and the
// body of the signatures upload that carries it: {user: {device: object}}.
Result<nlohmann::json> deviceSignedBySelfSigning(const nlohmann::json& deviceKeys, const CrossSigningKeys& keys,
                                                 std::string_view userId);
Result<nlohmann::json> deviceSignatureUploadBody(const nlohmann::json& deviceKeys, const CrossSigningKeys& keys,
                                                 std::string_view userId, std::string_view deviceId);

}  // namespace roomcast::e2ee
