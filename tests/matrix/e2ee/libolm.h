// The second implementation the tests judge by: Debian's libolm, through its
// public API only, and never linked into roomcast. Each call copies its
// input, since libolm decodes base64 in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <olm/inbound_group_session.h>
#include <olm/olm.h>
#include <openssl/rand.h>

namespace roomcast::e2ee::libolm {

// Gives one byte more than asked, so the buffer is not empty even when libolm needs no randomness.
// Callers pass the full size, as libolm accepts more than it needs.
inline std::vector<uint8_t> random(size_t size) {
  std::vector<uint8_t> out(size + 1);
  RAND_bytes(out.data(), static_cast<int>(out.size()));
  return out;
}

// A writable buffer for the calls that overwrite their input.
inline std::vector<uint8_t> copy(const std::string& text) { return {text.begin(), text.end()}; }

// The libolm account lives inside memory_ and account_ points into it. Copying is off because a
// copy's pointer would still lead to the first object's memory, which both would then clear.
class Account {
 public:
  Account() : memory_(olm_account_size()), account_(olm_account(memory_.data())) {
    auto seed = random(olm_create_account_random_length(account_));
    // libolm reports failure by the value olm_error() and not by an exception, so the outcome is
    // kept for ok().
    ok_ = olm_create_account(account_, seed.data(), seed.size()) != olm_error();
  }
  // Runs before memory_ is freed, so the private keys are wiped while the buffer still exists.
  ~Account() { olm_clear_account(account_); }
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  bool ok() const { return ok_; }
  OlmAccount* get() { return account_; }

  // {"curve25519": ..., "ed25519": ...}
  nlohmann::json identityKeys() {
    // The pattern used throughout: ask for the length, let libolm fill a string of that size, then
    // cut it to the count returned.
    std::string out(olm_account_identity_keys_length(account_), '\0');
    const size_t n = olm_account_identity_keys(account_, out.data(), out.size());
    return nlohmann::json::parse(out.substr(0, n));
  }

  // One new one-time key, in base64.
  std::string oneTimeKey() {
    auto seed = random(olm_account_generate_one_time_keys_random_length(account_, 1));
    olm_account_generate_one_time_keys(account_, 1, seed.data(), seed.size());
    std::string out(olm_account_one_time_keys_length(account_), '\0');
    const size_t n = olm_account_one_time_keys(account_, out.data(), out.size());
    const auto keys = nlohmann::json::parse(out.substr(0, n))["curve25519"];
    // libolm lists only unpublished keys. Without this mark the next call would list this key
    // again beside the new one, and begin() might return the old one.
    olm_account_mark_keys_as_published(account_);
    return keys.begin()->get<std::string>();
  }

  // Generating a fallback key replaces the current one, so the list read back holds a single key.
  std::string fallbackKey() {
    auto seed = random(olm_account_generate_fallback_key_random_length(account_));
    olm_account_generate_fallback_key(account_, seed.data(), seed.size());
    std::string out(olm_account_unpublished_fallback_key_length(account_), '\0');
    const size_t n = olm_account_unpublished_fallback_key(account_, out.data(), out.size());
    const auto keys = nlohmann::json::parse(out.substr(0, n))["curve25519"];
    return keys.begin()->get<std::string>();
  }

  std::string sign(const std::string& message) {
    std::string out(olm_account_signature_length(account_), '\0');
    const size_t n = olm_account_sign(account_, message.data(), message.size(), out.data(), out.size());
    return out.substr(0, n);
  }

  // The plaintext of a pre-key message from theirIdentityKey, or nothing
  // with libolm's error in error.
  std::optional<std::string> decryptPreKey(const std::string& theirIdentityKey, const std::string& body,
                                           std::string* error = nullptr) {
    // The session lasts for this call alone. The one-time key it used is not removed from the
    // account.
    std::vector<uint8_t> sessionMemory(olm_session_size());
    OlmSession* session = olm_session(sessionMemory.data());
    auto message = copy(body);
    std::optional<std::string> result;
    // Fails when the message does not name theirIdentityKey as its sender or uses a one-time key
    // this account does not hold.
    if (olm_create_inbound_session_from(session, account_, theirIdentityKey.data(), theirIdentityKey.size(),
                                        message.data(), message.size()) != olm_error()) {
      // The call above has decoded the buffer in place, so each further call needs a new copy of
      // the body.
      message = copy(body);
      const size_t max = olm_decrypt_max_plaintext_length(session, 0, message.data(), message.size());
      if (max != olm_error()) {
        // max is an upper bound; the decryption returns the true length n, to which the text is
        // cut.
        std::string plaintext(max, '\0');
        message = copy(body);
        const size_t n = olm_decrypt(session, 0, message.data(), message.size(), plaintext.data(), plaintext.size());
        if (n != olm_error()) result = plaintext.substr(0, n);
      }
    }
    // Read before the session is cleared, since clearing wipes the stored error too.
    if (!result && error) *error = olm_session_last_error(session);
    olm_clear_session(session);
    return result;
  }

 private:
  // Declared before account_, because members are initialised in this order and account_ needs the
  // finished buffer.
  std::vector<uint8_t> memory_;
  OlmAccount* account_;
  bool ok_ = false;
};

// Built like Account, with the session inside memory_ and copying off. Call init() with a session
// key before asking for the ID or decrypting.
class InboundGroupSession {
 public:
  InboundGroupSession() : memory_(olm_inbound_group_session_size()), session_(olm_inbound_group_session(memory_.data())) {}
  ~InboundGroupSession() { olm_clear_inbound_group_session(session_); }
  InboundGroupSession(const InboundGroupSession&) = delete;
  InboundGroupSession& operator=(const InboundGroupSession&) = delete;

  // From the session key of m.room_key (the signed form).
  bool init(const std::string& sessionKey) {
    auto key = copy(sessionKey);
    return olm_init_inbound_group_session(session_, key.data(), key.size()) != olm_error();
  }
  std::string error() const { return olm_inbound_group_session_last_error(session_); }
  // The lowest message index this session can decrypt; the ratchet only runs forward, so earlier
  // messages stay closed.
  uint32_t firstKnownIndex() { return olm_inbound_group_session_first_known_index(session_); }
  std::string id() {
    std::string out(olm_inbound_group_session_id_length(session_), '\0');
    const size_t n = olm_inbound_group_session_id(session_, reinterpret_cast<uint8_t*>(out.data()), out.size());
    return out.substr(0, n);
  }

  struct Decrypted {
    std::string plaintext;
    // The message's place in the Megolm ratchet, which a receiver can use to notice a repeated
    // message.
    uint32_t index;
  };
  std::optional<Decrypted> decrypt(const std::string& ciphertext) {
    auto message = copy(ciphertext);
    const size_t max = olm_group_decrypt_max_plaintext_length(session_, message.data(), message.size());
    if (max == olm_error()) return std::nullopt;
    std::string plaintext(max, '\0');
    // Copied again because the length query has already decoded the first copy.
    message = copy(ciphertext);
    uint32_t index = 0;
    const size_t n = olm_group_decrypt(session_, message.data(), message.size(),
                                       reinterpret_cast<uint8_t*>(plaintext.data()), plaintext.size(), &index);
    if (n == olm_error()) return std::nullopt;
    return Decrypted{plaintext.substr(0, n), index};
  }

 private:
  std::vector<uint8_t> memory_;
  OlmInboundGroupSession* session_;
};

// Whether signature (base64) is key's (base64) ed25519 signature of message.
inline bool verify(const std::string& key, const std::string& message, const std::string& signature) {
  std::vector<uint8_t> memory(olm_utility_size());
  OlmUtility* utility = olm_utility(memory.data());
  // Only the signature is copied, since libolm takes the key and the message as const.
  auto sig = copy(signature);
  // A malformed key or signature gives false just as a wrong signature does.
  const bool ok = olm_ed25519_verify(utility, key.data(), key.size(), message.data(), message.size(), sig.data(),
                                     sig.size()) != olm_error();
  olm_clear_utility(utility);
  return ok;
}

}  // namespace roomcast::e2ee::libolm
