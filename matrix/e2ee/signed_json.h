// Canonical JSON and the ed25519 signatures Matrix puts on JSON objects:
// a signature covers the object's canonical form without its "signatures"
// and "unsigned" members, and lives at signatures.<signer>.<key ID>.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/e2ee/primitives.h"
#include "support/error.h"

namespace roomcast::e2ee {

// Keys sorted by their UTF-8 bytes, no white space, strings in UTF-8 with
// only '"', '\' and the control characters escaped, numbers as integers.
// Fails for a number that is no integer of at most 53 bits (a float with an
// integral value is that integer), for text that is not UTF-8, and for
// nesting deeper than 64.
Result<std::string> canonicalJson(const nlohmann::json& value);

// The bytes a signature on this object covers.
Result<std::string> signingText(const nlohmann::json& object);

// Signs an object in place under signatures.<signer>.<keyId> (keyId as
// "ed25519:DEVICE"), keeping the signatures it already has.
Status signJson(nlohmann::json& object, std::string_view signer, std::string_view keyId, const Ed25519KeyPair& key);

// Whether signatures.<signer>.<keyId> is a valid signature of the object by
// publicKey (32 raw bytes). The error says which part was missing or wrong.
Status verifyJsonSignature(const nlohmann::json& object, std::string_view signer, std::string_view keyId,
                           std::string_view publicKey);

}  // namespace roomcast::e2ee
