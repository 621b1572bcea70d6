/*
 * Tests JSON signing from the bottom up: the canonical text, then signatures over it, then the key
 * objects that carry those signatures. signJson puts its signature into the object it is given,
 * and verifyJsonSignature looks it up there by signer and key name. Both work on the text
 * signingText yields, which leaves out the signatures and unsigned members, so an object can gain
 * signatures without breaking the ones it has. Published examples fix the exact bytes, and libolm
 * confirms that another implementation accepts them.
 */
#include "matrix/e2ee/signed_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "matrix/e2ee/key_objects.h"
#include "support/base64.h"
#include "tests/matrix/e2ee/hex.h"
#include "tests/matrix/e2ee/libolm.h"

namespace roomcast::e2ee {
namespace {

using nlohmann::json;

// The canonical forms the Matrix appendix gives, and the refusals.
TEST(CanonicalJson, Examples) {
  struct Case {
    const char* input;
    const char* canonical;  // nullptr: refused
  };
  // The integer range ends at 2^53 - 1 = 9007199254740991 on either side of zero, and one step
  // beyond is refused. 1e10 is parsed as a floating-point number, yet it passes because its value
  // is whole, while 1.5 does not. 18446744073709551615 is 2^64 - 1, which the parser keeps as an
  // unsigned integer; read as a signed one it would become -1 and slip through the range check.
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"one": 1, "two": "Two"})", R"({"one":1,"two":"Two"})"},
      {R"({"b": "2", "a": "1"})", R"({"a":"1","b":"2"})"},
      {R"({"auth":{"success":true,"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe",)"
       R"("three_pids":[{"medium":"email","address":"john.doe@example.org"},{"medium":"msisdn","address":"123456789"}]}}})",
       R"({"auth":{"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe","three_pids":)"
       R"([{"address":"john.doe@example.org","medium":"email"},{"address":"123456789","medium":"msisdn"}]},"success":true}})"},
      {R"({"a": "日本語"})", R"({"a":"日本語"})"},
      {R"({"本": 2, "日": 1})", R"({"日":1,"本":2})"},
      {R"({"a": "\u65E5"})", R"({"a":"日"})"},
      {R"({"a": null})", R"({"a":null})"},
      {R"({"a": -0, "b": 1e10})", R"({"a":0,"b":10000000000})"},
      {R"({"a": "\u0000\u001f\b\n\"\\\/\u007f"})", R"({"a":"\u0000\u001f\b\n\"\\/)" "\x7f" R"("})"},
      {R"({"a": 9007199254740991, "b": -9007199254740991})", R"({"a":9007199254740991,"b":-9007199254740991})"},
      {R"({"a": 9007199254740992})", nullptr},
      {R"({"a": -9007199254740992})", nullptr},
      {R"({"a": 18446744073709551615})", nullptr},
      {R"({"a": 1.5})", nullptr},
      {R"({"a": [1, 2.25]})", nullptr},
  };
  for (const auto& c : cases) {
    auto out = canonicalJson(json::parse(c.input));
    if (c.canonical) {
      ASSERT_TRUE(out) << c.input << ": " << out.error().text;
      EXPECT_EQ(*out, c.canonical) << c.input;
    } else {
      EXPECT_FALSE(out) << c.input;
    }
  }
  // The byte 0xFF never occurs in UTF-8. The value is built directly because json::parse would
  // already throw on such text, and canonicalJson would not be reached.
  EXPECT_FALSE(canonicalJson(json{{"a", std::string("\xff")}}));
  json deep = 1;
  // Each turn wraps the value in one more array, so the 1 ends up 100 levels deep, past the
  // nesting that canonicalJson accepts.
  for (int i = 0; i < 100; ++i) deep = json::array({deep});
  EXPECT_FALSE(canonicalJson(deep));
}

// The appendix's signing examples: key "ed25519:1" of server "domain". Its
// seed, "YJDBA9Xnr2sVqXD9Vj7XVUnmFZcZrlw8Md7kMW+3XA1", has bits left over in
// its last character, which our decoding refuses: here it is in hex.
TEST(SignedJson, SignsAsPublished) {
  auto key = ed25519FromSeed(fromHex("6090c103d5e7af6b15a970fd563ed75549e6159719ae5c3c31dee4316fb75c0d"));
  ASSERT_TRUE(key);
  struct Case {
    const char* input;
    const char* signature;
  };
  // Ed25519 signatures are deterministic, so the exact text can be compared. The third case
  // expects the same signature as the second, which shows that its two extra members do not enter
  // the signed text.
  const Case cases[] = {
      {"{}", "K8280/U9SSy9IVtjBuVeLr+HpOB4BQFWbg+UZaADMtTdGYI7Geitb76LTrr5QV/7Xg4ahLwYGYZzuHGZKM5ZAQ"},
      {R"({"one": 1, "two": "Two"})",
       "KqmLSbO39/Bzb0QIYE82zqLwsA+PDzYIpIRA2sRQ4sL53+sN6/fpNSoqE7BP7vBZhG6kYdD13EIMJpvhJI+6Bw"},
      // Signatures already there and unsigned data are not signed.
      {R"({"one": 1, "two": "Two", "unsigned": {"age": 5}, "signatures": {"other": {"ed25519:x": "abc"}}})",
       "KqmLSbO39/Bzb0QIYE82zqLwsA+PDzYIpIRA2sRQ4sL53+sN6/fpNSoqE7BP7vBZhG6kYdD13EIMJpvhJI+6Bw"},
  };
  for (const auto& c : cases) {
    json object = json::parse(c.input);
    ASSERT_TRUE(signJson(object, "domain", "ed25519:1", *key)) << c.input;
    EXPECT_EQ(object["signatures"]["domain"]["ed25519:1"], c.signature) << c.input;
    EXPECT_TRUE(verifyJsonSignature(object, "domain", "ed25519:1", key->publicKey)) << c.input;
    // Signing must add to what is there: the other server's signature and the unsigned data are
    // still in the object.
    if (object.contains("unsigned")) {
      EXPECT_EQ(object["signatures"]["other"]["ed25519:x"], "abc");
      EXPECT_EQ(object["unsigned"]["age"], 5);
    }
  }
}

TEST(SignedJson, VerificationRefusesWhatDoesNotMatch) {
  auto key = newEd25519Key();
  auto other = newEd25519Key();
  ASSERT_TRUE(key && other);
  json object{{"user_id", "@a:b"}, {"n", 1}};
  ASSERT_TRUE(signJson(object, "@a:b", "ed25519:DEV", *key));
  struct Case {
    const char* name;
    // Alters a copy of the signed object; the case for another key leaves it alone and varies only
    // publicKey.
    std::function<void(json&)> change;
    std::string publicKey;
  };
  // The last three cases are malformed, not just wrong: "AAAA" decodes to 3 bytes where a
  // signature has 64, and the other two have the wrong JSON type. They must yield a refusal, since
  // an exception would fail the test.
  const Case cases[] = {
      {"a changed member", [](json& o) { o["n"] = 2; }, key->publicKey},
      {"an added member", [](json& o) { o["m"] = 1; }, key->publicKey},
      {"another key", [](json&) {}, other->publicKey},
      {"no signature", [](json& o) { o.erase("signatures"); }, key->publicKey},
      {"another signer", [](json& o) { o["signatures"] = {{"@x:b", o["signatures"]["@a:b"]}}; }, key->publicKey},
      {"a short signature", [](json& o) { o["signatures"]["@a:b"]["ed25519:DEV"] = "AAAA"; }, key->publicKey},
      {"a signature that is no text", [](json& o) { o["signatures"]["@a:b"]["ed25519:DEV"] = 5; }, key->publicKey},
      {"signatures that are no object", [](json& o) { o["signatures"] = "x"; }, key->publicKey},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the changes from adding up, so each refusal has a single
    // cause.
    json copy = object;
    c.change(copy);
    EXPECT_FALSE(verifyJsonSignature(copy, "@a:b", "ed25519:DEV", c.publicKey)) << c.name;
  }
  // unsigned data may change without breaking the signature.
  object["unsigned"] = {{"device_display_name", "ci"}};
  // This also shows that the original object verifies, so the refusals above come from the changes
  // and not from a bad signature to begin with.
  EXPECT_TRUE(verifyJsonSignature(object, "@a:b", "ed25519:DEV", key->publicKey));
}

// libolm checks our signatures on canonical JSON, and we check its own.
TEST(SignedJson, AgreesWithLibolm) {
  auto key = newEd25519Key();
  ASSERT_TRUE(key);
  json object{{"b", {{"z", "日本"}, {"a", json::array({1, "x"})}}}, {"a", -5}, {"unsigned", {{"x", 1}}}};
  ASSERT_TRUE(signJson(object, "@a:b", "ed25519:DEV", *key));
  auto text = signingText(object);
  ASSERT_TRUE(text);
  // The object already carries its signature and unsigned data here, and neither appears. Members
  // are sorted at each level, a before z inside b, while the array keeps its order.
  EXPECT_EQ(*text, R"({"a":-5,"b":{"a":[1,"x"],"z":"日本"}})");
  EXPECT_TRUE(libolm::verify(base64Unpadded(key->publicKey), *text, object["signatures"]["@a:b"]["ed25519:DEV"]));
  EXPECT_FALSE(libolm::verify(base64Unpadded(key->publicKey), *text + " ", object["signatures"]["@a:b"]["ed25519:DEV"]));

  libolm::Account account;
  ASSERT_TRUE(account.ok());
  json theirs{{"device_id", "THEIRS"}, {"keys", {{"x", "y"}}}};
  // The text is the same before and after the signature is stored, since signingText drops the
  // signatures member. verifyJsonSignature can therefore rebuild below what libolm signed here.
  theirs["signatures"]["@c:d"]["ed25519:THEIRS"] = account.sign(*signingText(theirs));
  const auto publicKey =
      decodeBase64(account.identityKeys()["ed25519"].get<std::string>(), Base64Padding::optional);
  ASSERT_TRUE(publicKey);
  EXPECT_TRUE(verifyJsonSignature(theirs, "@c:d", "ed25519:THEIRS", *publicKey));
}

// The key objects of the uploads, each signature checked by libolm.
TEST(KeyObjects, DeviceAndCrossSigningKeys) {
  auto secret = parseE2eeKey("AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=");
  ASSERT_TRUE(secret);
  auto device = deriveDeviceKeys(*secret, "DEV");
  auto cross = deriveCrossSigningKeys(*secret, "@ci:example.org");
  ASSERT_TRUE(device && cross);
  const std::string ed = base64Unpadded(device->signing.publicKey);
  const std::string curve = base64Unpadded(device->identity.publicKey);
  const std::string master = base64Unpadded(cross->master.publicKey);
  const std::string selfSigning = base64Unpadded(cross->selfSigning.publicKey);
  // All signatures in this test stand under the same user, so the key name alone tells which key
  // signed: the device's, the master or the self-signing one.
  auto signatureOf = [](const json& o, const std::string& keyName) {
    return o["signatures"]["@ci:example.org"][keyName].get<std::string>();
  };

  auto keys = deviceKeysObject(*device, "@ci:example.org", "DEV");
  ASSERT_TRUE(keys);
  // Compared as text because the order of an array counts, and canonical JSON keeps it.
  EXPECT_EQ(*canonicalJson(keys->at("algorithms")), R"(["m.olm.v1.curve25519-aes-sha2","m.megolm.v1.aes-sha2"])");
  EXPECT_EQ(keys->at("keys"), (json{{"curve25519:DEV", curve}, {"ed25519:DEV", ed}}));
  EXPECT_EQ(keys->at("user_id"), "@ci:example.org");
  EXPECT_EQ(keys->at("device_id"), "DEV");
  EXPECT_TRUE(libolm::verify(ed, *signingText(*keys), signatureOf(*keys, "ed25519:DEV")));

  for (bool fallback : {false, true}) {
    auto oneTime = newCurve25519Key();
    ASSERT_TRUE(oneTime);
    auto signed_ = signedCurve25519Key(*device, "@ci:example.org", "DEV", oneTime->publicKey, fallback);
    ASSERT_TRUE(signed_);
    EXPECT_EQ(signed_->at("key"), base64Unpadded(oneTime->publicKey));
    // The fallback member must be absent from an ordinary one-time key, not merely false. When
    // present it is part of the signed text, so it cannot be added or removed later without
    // breaking the signature.
    EXPECT_EQ(signed_->contains("fallback"), fallback);
    EXPECT_TRUE(libolm::verify(ed, *signingText(*signed_), signatureOf(*signed_, "ed25519:DEV")));
  }

  auto body = crossSigningUploadBody(*cross, "@ci:example.org");
  ASSERT_TRUE(body);
  const json& masterKey = body->at("master_key");
  const json& selfSigningKey = body->at("self_signing_key");
  // Comparing the whole object also shows that the master key is uploaded without a signatures
  // member. The extra parentheses keep the macro from splitting its argument at the commas inside
  // the braces.
  EXPECT_EQ(masterKey, (json{{"user_id", "@ci:example.org"}, {"usage", {"master"}}, {"keys", {{"ed25519:" + master, master}}}}));
  EXPECT_EQ(selfSigningKey["usage"], json::array({"self_signing"}));
  EXPECT_EQ(selfSigningKey["keys"], (json{{"ed25519:" + selfSigning, selfSigning}}));
  // A cross-signing key is named after its own public key, so the master's signature is found
  // under "ed25519:" and the master key in base64.
  EXPECT_TRUE(libolm::verify(master, *signingText(selfSigningKey), signatureOf(selfSigningKey, "ed25519:" + master)));

  auto signatures = deviceSignatureUploadBody(*keys, *cross, "@ci:example.org", "DEV");
  ASSERT_TRUE(signatures);
  const json& signedDevice = signatures->at("@ci:example.org").at("DEV");
  // Only the self-signing key's signature is sent; the one the device made itself, present in
  // keys, is left out.
  EXPECT_EQ(signedDevice["signatures"]["@ci:example.org"].size(), 1u);
  // Equal signing texts mean that the self-signing key vouches for exactly the device keys object
  // built above.
  EXPECT_EQ(*signingText(signedDevice), *signingText(*keys));
  EXPECT_TRUE(libolm::verify(selfSigning, *signingText(signedDevice),
                             signatureOf(signedDevice, "ed25519:" + selfSigning)));
}

}  // namespace
}  // namespace roomcast::e2ee
