/*
 * Builds the JSON objects that publish a device's and a user's public keys. Each signed object is
 * laid out first and then handed to signJson with the signer's user ID, key name and key pair, so
 * name and pair must belong to the same key. The chain of trust runs from the master key, which
 * signs the self-signing key, to the self-signing key, which signs the device; the device key
 * signs its own object and its one-time and fallback keys. Only public halves enter the JSON.
 */
#include "matrix/e2ee/key_objects.h"

#include "matrix/e2ee/signed_json.h"
#include "support/base64.h"

namespace roomcast::e2ee {
namespace {

using nlohmann::json;

// A cross-signing key has no device ID, so its own public base64 serves as its name: key K gives
// {"ed25519:K": K}. The doubled braces matter, as nlohmann reads a list of pairs as an object but
// a bare pair of strings as an array.
json crossSigningKey(const Ed25519KeyPair& key, std::string_view userId, const char* usage) {
  const std::string publicKey = base64Unpadded(key.publicKey);
  return json{{"user_id", userId}, {"usage", json::array({usage})}, {"keys", {{keyId("ed25519", publicKey), publicKey}}}};
}

}  // namespace

std::string keyId(std::string_view algorithm, std::string_view name) {
  std::string out(algorithm);
  out += ':';
  out += name;
  return out;
}

Result<json> deviceKeysObject(const DeviceKeys& keys, std::string_view userId, std::string_view deviceId) {
  json object{{"user_id", userId},
              {"device_id", deviceId},
              {"algorithms", json::array({kOlmAlgorithm, kMegolmAlgorithm})},
              {"keys",
               {{keyId("curve25519", deviceId), base64Unpadded(keys.identity.publicKey)},
                {keyId("ed25519", deviceId), base64Unpadded(keys.signing.publicKey)}}}};
  // Signing comes last because the signature covers the fields as they stand; a field added or
  // changed afterwards would make it fail to verify.
  if (auto signed_ = signJson(object, userId, keyId("ed25519", deviceId), keys.signing); !signed_)
    return tl::unexpected(signed_.error());
  return object;
}

Result<json> signedCurve25519Key(const DeviceKeys& keys, std::string_view userId, std::string_view deviceId,
                                 std::string_view publicKey, bool fallback) {
  json object{{"key", base64Unpadded(publicKey)}};
  // Set before signing, so that the signature covers the flag too. A one-time key leaves it out
  // instead of carrying false.
  if (fallback) object["fallback"] = true;
  if (auto signed_ = signJson(object, userId, keyId("ed25519", deviceId), keys.signing); !signed_)
    return tl::unexpected(signed_.error());
  return object;
}

json masterKeyObject(const CrossSigningKeys& keys, std::string_view userId) {
  return crossSigningKey(keys.master, userId, "master");
}

Result<json> selfSigningKeyObject(const CrossSigningKeys& keys, std::string_view userId) {
  json object = crossSigningKey(keys.selfSigning, userId, "self_signing");
  // The signer is named by the master's public key, while "keys" inside the object names the
  // self-signing key.
  if (auto signed_ = signJson(object, userId, keyId("ed25519", base64Unpadded(keys.master.publicKey)), keys.master);
      !signed_)
    return tl::unexpected(signed_.error());
  return object;
}

Result<json> crossSigningUploadBody(const CrossSigningKeys& keys, std::string_view userId) {
  auto selfSigning = selfSigningKeyObject(keys, userId);
  // Built first because it is the one half that can fail; the master key's object carries no
  // signature here.
  if (!selfSigning) return selfSigning;
  return json{{"master_key", masterKeyObject(keys, userId)}, {"self_signing_key", std::move(*selfSigning)}};
}

Result<json> deviceSignedBySelfSigning(const json& deviceKeys, const CrossSigningKeys& keys, std::string_view userId) {
  json object = deviceKeys;
  // Works on a copy, so the caller's object keeps its signatures. Matrix leaves "signatures" and
  // "unsigned" out of the signed bytes, so dropping them does not change what is signed.
  object.erase("signatures");
  object.erase("unsigned");
  if (auto signed_ = signJson(object, userId, keyId("ed25519", base64Unpadded(keys.selfSigning.publicKey)),
                              keys.selfSigning);
      !signed_)
    return tl::unexpected(signed_.error());
  return object;
}

Result<json> deviceSignatureUploadBody(const json& deviceKeys, const CrossSigningKeys& keys, std::string_view userId,
                                       std::string_view deviceId) {
  auto object = deviceSignedBySelfSigning(deviceKeys, keys, userId);
  if (!object) return object;
  json body = json::object();
  // The first [] adds a null under the user ID and the second turns that null into an object.
  body[std::string(userId)][std::string(deviceId)] = std::move(*object);
  return body;
}

}  // namespace roomcast::e2ee
