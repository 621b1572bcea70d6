/*
 * Turns JSON into the one byte sequence that signer and verifier must agree on, and puts
 * signatures on it or checks them. A value first passes through integral, which normalises its
 * numbers and bounds its depth, and then through written, which makes the text. Signing and
 * verifying both take their bytes from signingText, so a change to it invalidates signatures made
 * before.
 */
#include "matrix/e2ee/signed_json.h"

#include <cmath>

#include "support/base64.h"

namespace roomcast::e2ee {
namespace {

using nlohmann::json;

constexpr int kMaxDepth = 64;
// 2^53 - 1 = 9007199254740991, the end of the range in which a double holds each integer exactly.
constexpr int64_t kMaxInteger = (int64_t{1} << 53) - 1;

// The value with its numbers in integer form, or the reason it has no
// canonical form.
Result<json> integral(const json& value, int depth) {
  // Checked before descending, so the recursion is bounded whatever the input. The outermost value
  // has depth 0.
  if (depth > kMaxDepth) return fail("JSON nested too deeply to sign");
  switch (value.type()) {
    case json::value_t::object: {
      json out = json::object();
      for (const auto& [key, item] : value.items()) {
        auto converted = integral(item, depth + 1);
        if (!converted) return converted;
        out[key] = std::move(*converted);
      }
      return out;
    }
    case json::value_t::array: {
      json out = json::array();
      for (const auto& item : value) {
        auto converted = integral(item, depth + 1);
        if (!converted) return converted;
        out.push_back(std::move(*converted));
      }
      return out;
    }
    case json::value_t::number_unsigned:
      // Compared while still unsigned: a value above the int64_t range would turn negative in the
      // conversion and could pass. Each break in this switch leads to the error at the end.
      if (value.get<uint64_t>() > static_cast<uint64_t>(kMaxInteger)) break;
      return json(value.get<int64_t>());
    case json::value_t::number_integer: {
      const int64_t n = value.get<int64_t>();
      if (n > kMaxInteger || n < -kMaxInteger) break;
      return value;
    }
    case json::value_t::number_float: {
      const double d = value.get<double>();
      // 3.0 becomes 3 and 1e3 becomes 1000, while 2.5 is refused. Left as a float, 3.0 would be
      // written with its fraction and give other bytes to sign.
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > static_cast<double>(kMaxInteger)) break;
      return json(static_cast<int64_t>(d));
    }
    default:
      // Strings, booleans and null pass unchanged; whether a string is UTF-8 is found out in
      // written.
      return value;
  }
  return fail("JSON with a number that is not an integer of at most 53 bits cannot be signed");
}

Result<std::string> written(const json& value) {
  try {
    // nlohmann's objects are std::maps of std::string: their order is that
    // of the UTF-8 bytes, which is the order of the code points.
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return fail("JSON with text that is not UTF-8 cannot be signed");
  }
}

}  // namespace

Result<std::string> canonicalJson(const json& value) {
  auto converted = integral(value, 0);
  if (!converted) return tl::unexpected(converted.error());
  return written(*converted);
}

Result<std::string> signingText(const json& object) {
  if (!object.is_object()) return fail("only a JSON object can be signed");
  // Member by member, never a copy of the whole: a peer's object may nest
  // deeper than a copy's recursion can go, and integral stops at the bound.
  json stripped = json::object();
  for (const auto& [key, item] : object.items()) {
    // Only the outermost members are dropped; a nested "signatures" or "unsigned" is part of the
    // signed text.
    if (key == "signatures" || key == "unsigned") continue;
    // Depth 1, as canonicalJson would count a member, so both functions set the same nesting
    // bound.
    auto converted = integral(item, 1);
    if (!converted) return tl::unexpected(converted.error());
    stripped[key] = std::move(*converted);
  }
  return written(stripped);
}

// The signature is made before the object is touched, so a failure leaves it as it was. A
// signature already under the same signer and keyId is replaced.
Status signJson(json& object, std::string_view signer, std::string_view keyId, const Ed25519KeyPair& key) {
  auto text = signingText(object);
  if (!text) return tl::unexpected(text.error());
  auto signature = ed25519Sign(key, *text);
  if (!signature) return tl::unexpected(signature.error());
  json& signatures = object["signatures"];
  // A missing member has just been created as null; that, or a value of another type, becomes an
  // empty object.
  if (!signatures.is_object()) signatures = json::object();
  json& bySigner = signatures[std::string(signer)];
  if (!bySigner.is_object()) bySigner = json::object();
  bySigner[std::string(keyId)] = base64Unpadded(*signature);
  return {};
}

Status verifyJsonSignature(const json& object, std::string_view signer, std::string_view keyId,
                           std::string_view publicKey) {
  if (!object.is_object()) return fail("a signed object must be a JSON object");
  const auto signatures = object.find("signatures");
  if (signatures == object.end() || !signatures->is_object()) return fail("no signatures");
  const auto bySigner = signatures->find(std::string(signer));
  if (bySigner == signatures->end() || !bySigner->is_object()) return fail("no signature by its owner");
  const auto entry = bySigner->find(std::string(keyId));
  if (entry == bySigner->end() || !entry->is_string()) return fail("no signature by its key");
  const auto signature = decodeBase64(entry->get_ref<const std::string&>(), Base64Padding::optional);
  if (!signature || signature->size() != kSignatureSize) return fail("a signature that is not 64 bytes of base64");
  // The text is rebuilt from the parsed object, so the key order and white space it arrived with
  // do not matter.
  auto text = signingText(object);
  if (!text) return tl::unexpected(text.error());
  if (!ed25519Verify(publicKey, *text, *signature)) return fail("a signature that does not verify");
  return {};
}

}  // namespace roomcast::e2ee
