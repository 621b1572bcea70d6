// The bot's keys, all derived from the one secret the pipeline holds, so
// that every run of one access token is the same device and no two devices
// or users share a key.
#pragma once

#include <string>
#include <string_view>

#include "matrix/e2ee/primitives.h"
#include "support/error.h"

namespace roomcast::e2ee {

// The 32 bytes of matrix_e2ee_key.
struct E2eeSecret {
  SecretBytes bytes;
};

// The setting's value: the base64 of exactly 32 bytes, padded or not.
// White space around it (a pasted secret's line break) is dropped; anything
// else fails, naming the setting and never repeating the value.
Result<E2eeSecret> parseE2eeKey(std::string_view text);

// A new secret: the padded base64 of 32 bytes from the system's random source.
Result<std::string> newE2eeKey();

// A device's keys: ed25519 signs its key objects, curve25519 is its Olm
// identity.
struct DeviceKeys {
  Ed25519KeyPair signing;
  Curve25519KeyPair identity;
};

// The user's cross-signing keys: master, and self-signing, which signs the
// user's devices.
struct CrossSigningKeys {
  Ed25519KeyPair master;
  Ed25519KeyPair selfSigning;
};

// Each key is HKDF-SHA256 of the secret, without salt, with a label of its
// own followed by a NUL and the device ID or user ID as info. The labels
// are part of every deployed bot's identity: changing one makes every bot a
// new device.
Result<DeviceKeys> deriveDeviceKeys(const E2eeSecret& secret, std::string_view deviceId);
Result<CrossSigningKeys> deriveCrossSigningKeys(const E2eeSecret& secret, std::string_view userId);

}  // namespace roomcast::e2ee
