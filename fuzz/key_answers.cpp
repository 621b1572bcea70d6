// The readers of the key query's and the key claim's answers, over any JSON
// a server could send. The first byte chooses the reader (by its value
// modulo 3: the query, the claim, the bot's own keys); the rest is the
// answer's text. The world is fixed: the
// users asked are @alice and @bob, and the claim is for their devices
// ALICE1, ALICE2 and BOB1, whose ed25519 keys are those of the seeds
// 32 × 'a', 'c' and 'b'. Properties, by a reading of this file's own (its
// own base64, canonical form and OpenSSL's verification called directly):
// a device is read exactly when its entry names itself where it stands,
// has both keys, lists Olm and carries a valid signature by its own key,
// and is read with those keys; every other entry of an asked user is
// skipped for the first rule it breaks; nothing of a user not asked comes
// through; the claim gives each device the first signed_curve25519 key
// (within the first 20) that is 32 bytes and signed by the device, with its
// fallback flag, and skips a device without one. Of the bot's own keys
// (@alice's ALICE1, curve25519 key of the private key 32 × 'x', master and
// self-signing keys of the seeds 'm' and 's'): "ours" only where the
// answer holds exactly those keys, "absent" only where it holds none, and
// "signed" only with a valid signature by the self-signing key.
#include <openssl/evp.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "matrix/e2ee/key_answers.h"
#include "matrix/e2ee/primitives.h"

using nlohmann::json;
using roomcast::fuzz::check;
namespace e2ee = roomcast::e2ee;

namespace {

const std::vector<std::string> kUsers = {"@alice:example.org", "@bob:example.org"};

std::optional<std::string> key32(const json& keys, const std::string& name) {
  if (!keys.is_object() || !keys.contains(name) || !keys[name].is_string()) return std::nullopt;
  auto bytes = roomcast::fuzz::base64Decoded(keys[name].get<std::string>());
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

// The value with integral numbers as integers; nothing when a number is no
// integer within 2^53 - 1 or the nesting is deeper than 64.
std::optional<json> integral(const json& v, int depth) {
  if (depth > 64) return std::nullopt;
  const double limit = 9007199254740991.0;
  if (v.is_object() || v.is_array()) {
    json out = v.is_object() ? json::object() : json::array();
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto item = integral(*it, depth + 1);
      if (!item) return std::nullopt;
      if (v.is_object()) out[it.key()] = *item;
      else out.push_back(*item);
    }
    return out;
  }
  if (v.is_number()) {
    const double d = v.get<double>();
    if (v.is_number_unsigned() && v.get<uint64_t>() > 9007199254740991ULL) return std::nullopt;
    if (v.is_number_integer() && !v.is_number_unsigned() &&
        (v.get<int64_t>() > 9007199254740991LL || v.get<int64_t>() < -9007199254740991LL))
      return std::nullopt;
    if (v.is_number_float() && (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > limit)) return std::nullopt;
    return v.is_number_float() ? json(static_cast<int64_t>(d)) : v;
  }
  return v;
}

bool verify(const std::string& publicKey, const std::string& message, const std::string& signature) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

bool signedBy(const json& object, const std::string& user, const std::string& keyName, const std::string& publicKey) {
  if (!object.is_object() || !object.contains("signatures")) return false;
  const json& signatures = object["signatures"];
  if (!signatures.is_object() || !signatures.contains(user) || !signatures[user].is_object() ||
      !signatures[user].contains(keyName) || !signatures[user][keyName].is_string())
    return false;
  auto signature = roomcast::fuzz::base64Decoded(signatures[user][keyName].get<std::string>());
  if (!signature || signature->size() != 64) return false;
  json stripped = object;
  stripped.erase("signatures");
  stripped.erase("unsigned");
  auto canonical = integral(stripped, 0);
  if (!canonical) return false;
  std::string text;
  try {
    text = canonical->dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return false;
  }
  return verify(publicKey, text, *signature);
}

std::string publicKeyOf(char seedByte) {
  const std::string seed(32, seedByte);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  std::string out(32, '\0');
  size_t length = out.size();
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &length);
  EVP_PKEY_free(key);
  return out;
}

const json* at(const json& object, const std::string& name) {
  return object.is_object() && object.contains(name) ? &object[name] : nullptr;
}

void checkQuery(const json& answer) {
  auto read = e2ee::readKeysQuery(answer, {kUsers[1], kUsers[0], kUsers[1]});
  const json* deviceKeys = at(answer, "device_keys");
  check(read.has_value() == (deviceKeys && deviceKeys->is_object()), "an answer read or refused for the wrong cause");
  if (!read) return;
  std::vector<e2ee::RemoteDevice> devices;
  std::vector<e2ee::SkippedDevice> skipped;
  size_t total = 0;
  for (const std::string& user : kUsers) {
    const json* byDevice = at(*deviceKeys, user);
    if (!byDevice || !byDevice->is_object()) continue;
    size_t ofUser = 0;
    for (auto it = byDevice->begin(); it != byDevice->end(); ++it) {
      const std::string& id = it.key();
      const json& object = it.value();
      auto skip = [&](e2ee::SkipReason reason) { skipped.push_back({user, id.substr(0, 255), reason}); };
      if (ofUser == 1000 || total == 5000) {
        skip(e2ee::SkipReason::tooMany);
        continue;
      }
      ++ofUser;
      ++total;
      const json* ownUser = at(object, "user_id");
      const json* ownDevice = at(object, "device_id");
      const json* keys = at(object, "keys");
      if (id.empty() || id.size() > 255 || !ownUser || *ownUser != json(user) || !ownDevice || *ownDevice != json(id) ||
          !keys) {
        skip(e2ee::SkipReason::malformed);
        continue;
      }
      auto ed = key32(*keys, "ed25519:" + id);
      auto curve = key32(*keys, "curve25519:" + id);
      if (!ed || !curve) {
        skip(e2ee::SkipReason::malformed);
        continue;
      }
      if (!signedBy(object, user, "ed25519:" + id, *ed)) {
        skip(e2ee::SkipReason::badSignature);
        continue;
      }
      const json* algorithms = at(object, "algorithms");
      bool olm = false;
      if (algorithms && algorithms->is_array())
        for (const json& a : *algorithms) olm = olm || a == json("m.olm.v1.curve25519-aes-sha2");
      if (!olm) {
        skip(e2ee::SkipReason::noOlm);
        continue;
      }
      devices.push_back({user, id, *ed, *curve});
    }
  }
  check(read->devices.size() == devices.size(), "a device read that should not be, or one missing");
  for (size_t i = 0; i < devices.size(); ++i) {
    const auto& got = read->devices[i];
    check(got.userId == devices[i].userId && got.deviceId == devices[i].deviceId, "a device read under other IDs");
    check(got.ed25519 == devices[i].ed25519 && got.curve25519 == devices[i].curve25519, "a device read with other keys");
  }
  check(read->skipped.size() == skipped.size(), "a device skipped that should not be, or one not counted");
  for (size_t i = 0; i < skipped.size(); ++i)
    check(read->skipped[i].userId == skipped[i].userId && read->skipped[i].deviceId == skipped[i].deviceId &&
              read->skipped[i].reason == skipped[i].reason,
          "a device skipped for another reason");
}

void checkClaim(const json& answer) {
  static const std::vector<e2ee::RemoteDevice> devices = {
      {kUsers[0], "ALICE1", publicKeyOf('a'), std::string(32, '1')},
      {kUsers[0], "ALICE2", publicKeyOf('c'), std::string(32, '2')},
      {kUsers[1], "BOB1", publicKeyOf('b'), std::string(32, '3')}};
  auto read = e2ee::readKeysClaim(answer, devices);
  const json* oneTimeKeys = at(answer, "one_time_keys");
  check(read.has_value() == (oneTimeKeys && oneTimeKeys->is_object()), "an answer read or refused for the wrong cause");
  if (!read) return;
  size_t found = 0;
  size_t skippedAt = 0;
  const std::string prefix = "signed_curve25519:";
  for (const auto& device : devices) {
    const json* byDevice = at(*oneTimeKeys, device.userId);
    const json* keys = byDevice ? at(*byDevice, device.deviceId) : nullptr;
    std::optional<std::string> id, key;
    bool fallback = false;
    bool sawBad = false;
    if (keys && keys->is_object()) {
      size_t looked = 0;
      for (auto it = keys->begin(); it != keys->end(); ++it) {
        if (it.key().rfind(prefix, 0) != 0 || it.key().size() > 255) continue;
        if (++looked > 20) break;
        auto bytes = key32(it.value(), "key");
        if (!bytes || !signedBy(it.value(), device.userId, "ed25519:" + device.deviceId, device.ed25519)) {
          sawBad = true;
          continue;
        }
        id = it.key();
        key = bytes;
        const json* f = at(it.value(), "fallback");
        fallback = f && *f == json(true);
        break;
      }
    }
    if (key) {
      check(found < read->keys.size(), "a signed key not taken");
      const auto& got = read->keys[found++];
      check(got.userId == device.userId && got.deviceId == device.deviceId, "a key given to another device");
      check(got.keyId == *id && got.key == *key && got.fallback == fallback, "another key than the first signed one");
    } else {
      check(skippedAt < read->skipped.size(), "a device without a key not counted");
      const auto& s = read->skipped[skippedAt++];
      check(s.deviceId == device.deviceId, "another device counted as skipped");
      check(s.reason == (sawBad ? e2ee::SkipReason::oneTimeKeyBadSignature : e2ee::SkipReason::noOneTimeKey),
            "a device skipped for another reason");
    }
  }
  check(found == read->keys.size() && skippedAt == read->skipped.size(), "keys or skips beyond the devices asked");
}

// The one ed25519 key of a cross-signing object, read slowly; "" for an
// object that is there but no such key, nothing for none.
std::optional<std::string> crossKey(const json& answer, const char* field, const std::string& user, const char* usage) {
  const json* byUser = at(answer, field);
  const json* object = byUser ? at(*byUser, user) : nullptr;
  if (!object) return std::nullopt;
  const json* keys = at(*object, "keys");
  const json* usages = at(*object, "usage");
  bool used = false;
  if (usages && usages->is_array())
    for (const json& u : *usages) used = used || u == json(usage);
  if (!used || at(*object, "user_id") == nullptr || (*object)["user_id"] != json(user) || !keys ||
      !keys->is_object() || keys->size() != 1 || keys->begin().key().rfind("ed25519:", 0) != 0)
    return std::string();
  return key32(*keys, keys->begin().key()).value_or("");
}

void checkOwn(const json& answer) {
  static const e2ee::DeviceKeys device{std::move(*e2ee::ed25519FromSeed(std::string(32, 'a'))),
                                       std::move(*e2ee::curve25519FromPrivate(std::string(32, 'x')))};
  static const e2ee::CrossSigningKeys cross{std::move(*e2ee::ed25519FromSeed(std::string(32, 'm'))),
                                            std::move(*e2ee::ed25519FromSeed(std::string(32, 's')))};
  const std::string user = kUsers[0];
  const auto state = e2ee::readOwnKeys(answer, user, "ALICE1", device, cross);
  const json* deviceKeys = at(answer, "device_keys");
  const json* byDevice = deviceKeys ? at(*deviceKeys, user) : nullptr;
  const json* object = byDevice ? at(*byDevice, "ALICE1") : nullptr;
  const bool present = object && !(object->is_object() && object->empty());
  bool same = false;
  if (present) {
    const json* keys = at(*object, "keys");
    same = keys && key32(*keys, "ed25519:ALICE1") == std::optional<std::string>(publicKeyOf('a')) &&
           key32(*keys, "curve25519:ALICE1") == std::optional<std::string>(device.identity.publicKey);
  }
  check(state.device == (!present ? e2ee::OwnKeys::absent : same ? e2ee::OwnKeys::ours : e2ee::OwnKeys::others),
        "the device's keys taken for what they are not");
  const auto master = crossKey(answer, "master_keys", user, "master");
  const auto selfSigning = crossKey(answer, "self_signing_keys", user, "self_signing");
  const bool crossSame = master == std::optional<std::string>(publicKeyOf('m')) &&
                         selfSigning == std::optional<std::string>(publicKeyOf('s'));
  check(state.crossSigning == (!master && !selfSigning ? e2ee::OwnKeys::absent
                               : crossSame           ? e2ee::OwnKeys::ours
                                                     : e2ee::OwnKeys::others),
        "the cross-signing keys taken for what they are not");
  const std::string selfSigningId = "ed25519:" + roomcast::fuzz::base64(publicKeyOf('s')).substr(0, 43);
  const bool signedBySelf = present && same && crossSame && signedBy(*object, user, selfSigningId, publicKeyOf('s'));
  check(state.deviceCrossSigned == signedBySelf, "the device's cross-signature read wrong");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const json answer = json::parse(data + 1, data + size, nullptr, false);
  if (answer.is_discarded()) return 0;
  if (data[0] % 3 == 0) checkQuery(answer);
  else if (data[0] % 3 == 1) checkClaim(answer);
  else checkOwn(answer);
  return 0;
}
