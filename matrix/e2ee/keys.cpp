/*
 * Turns one 32-byte secret into the bot's device and cross-signing keys, and reads and makes the
 * secret's text form. What newE2eeKey prints, parseE2eeKey accepts; its E2eeSecret then feeds the
 * two derive functions. Derivation uses no randomness and keeps no state, so the same secret and
 * ID give the same keys on every run.
 */
#include "matrix/e2ee/keys.h"

#include "support/base64.h"
#include "support/text.h"

namespace roomcast::e2ee {
namespace {

constexpr std::string_view kDeviceSigningLabel = "roomcast device ed25519";
constexpr std::string_view kDeviceIdentityLabel = "roomcast device curve25519";
// Master and self-signing keys are both derived with the user ID, so the label alone keeps them
// apart.
constexpr std::string_view kMasterLabel = "roomcast master ed25519";
constexpr std::string_view kSelfSigningLabel = "roomcast self-signing ed25519";

// For device ID "ABC" the signing info is the 23-byte label, a NUL and 3 bytes, 27 in all. No
// label contains a NUL, so the first one marks where the ID starts and two different pairs of
// label and ID cannot give the same info.
Result<SecretBytes> derive(const E2eeSecret& secret, std::string_view label, std::string_view id) {
  std::string info;
  info.reserve(label.size() + 1 + id.size());
  info.append(label).push_back('\0');
  info.append(id);
  return hkdfSha256({}, secret.bytes.view(), info, kKeySize);
}

Result<Ed25519KeyPair> deriveEd25519(const E2eeSecret& secret, std::string_view label, std::string_view id) {
  auto seed = derive(secret, label, id);
  if (!seed) return tl::unexpected(seed.error());
  return ed25519FromSeed(seed->view());
}

}  // namespace

Result<E2eeSecret> parseE2eeKey(std::string_view text) {
  auto decoded = decodeBase64(trimSpace(text), Base64Padding::optional);
  const bool fits = decoded && decoded->size() == kKeySize;
  E2eeSecret secret{SecretBytes(fits ? std::string_view(*decoded) : std::string_view())};
  // The secret is taken out before this wipe, which also runs when the size is wrong, so a
  // mistyped secret is cleared as well.
  if (decoded) wipe(*decoded);
  if (!fits)
    return fail("matrix_e2ee_key must be the base64 of 32 bytes, as roomcast --new-e2ee-key prints one");
  return secret;
}

Result<std::string> newE2eeKey() {
  auto bytes = randomBytes(kKeySize);
  if (!bytes) return tl::unexpected(bytes.error());
  return base64(bytes->view());
}

Result<DeviceKeys> deriveDeviceKeys(const E2eeSecret& secret, std::string_view deviceId) {
  // Without an ID the info would be the bare label, and all devices lacking one would share their
  // keys.
  if (deviceId.empty()) return fail("a device's keys need its device ID");
  auto signing = deriveEd25519(secret, kDeviceSigningLabel, deviceId);
  if (!signing) return tl::unexpected(signing.error());
  // A separate label keeps the identity's private bytes different from the signing seed.
  auto identitySeed = derive(secret, kDeviceIdentityLabel, deviceId);
  if (!identitySeed) return tl::unexpected(identitySeed.error());
  auto identity = curve25519FromPrivate(identitySeed->view());
  if (!identity) return tl::unexpected(identity.error());
  return DeviceKeys{std::move(*signing), std::move(*identity)};
}

Result<CrossSigningKeys> deriveCrossSigningKeys(const E2eeSecret& secret, std::string_view userId) {
  // Bound to the user and not the device, these keys stay the same when the device ID changes and
  // can sign the new device.
  if (userId.empty()) return fail("cross-signing keys need the user ID");
  auto master = deriveEd25519(secret, kMasterLabel, userId);
  if (!master) return tl::unexpected(master.error());
  auto selfSigning = deriveEd25519(secret, kSelfSigningLabel, userId);
  if (!selfSigning) return tl::unexpected(selfSigning.error());
  return CrossSigningKeys{std::move(*master), std::move(*selfSigning)};
}

}  // namespace roomcast::e2ee
