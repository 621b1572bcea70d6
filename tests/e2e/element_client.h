// Element's own Matrix client code as the Synapse tests' receiving side:
// tests/e2e/element/client.mjs (matrix-js-sdk with its Rust crypto, under
// Node.js) run against the test's Synapse, with a bounded wait, and its JSON
// lines read back. What it reports about an event (decrypted or not, the
// sending device's trust) is the SDK's word, never the test's own reading.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/synapse.h"

namespace roomcast::test {

// "" when Node.js and the installed client are there; otherwise what is
// missing, and that `make synapse-test` installs the client.
std::string elementClientMissing();

// Wait for count events (state events aside) from sender in room.
struct ElementAwait {
  std::string room;  // "" for the room it made
  std::string sender;
  int count = 1;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  std::string after;  // an event ID: only the events after it count
};

struct ElementClientOptions {
  std::string user;  // "alice" or "@alice:localhost", registered already
  std::string password;
  // A folder that keeps the login and the device's crypto store from one
  // use to the next (the same device); "" for a new device each use.
  std::string store;
  bool crossSigning = false;           // set up the account's cross-signing and sign this device
  std::optional<nlohmann::json> createRoom;  // {"encrypted": true, "invite": [...], "preset": ...}
  std::vector<std::string> join;       // rooms to join (public, or invited to)
  std::vector<std::pair<std::string, nlohmann::json>> send;  // room, content of an m.room.message
  std::optional<ElementAwait> await;
};

// What the client printed for one event.
struct ElementEvent {
  std::string id;
  std::string type;      // after decryption: m.room.message
  std::string wireType;  // as the server holds it: m.room.encrypted or m.room.message
  bool encrypted = false;
  nlohmann::json content;      // the decrypted content, exactly
  nlohmann::json wireContent;  // the content as the server holds it
  std::string decryptionError;  // the SDK's failure code, "" when none
  // For an encrypted event: the shield Element shows ("none", "grey",
  // "red"), its reason ("UNSIGNED_DEVICE", ...), the sending device, and its
  // verification state as the crypto reports it.
  std::string shield;
  std::string shieldReason;
  std::string senderDevice;
  std::optional<bool> signedByOwner;
  std::optional<bool> crossSigningVerified;
  nlohmann::json raw;  // the whole line, for failure messages
};

struct ElementRun {
  int exitStatus = -1;  // 0 done, 2 the client's own timeout, -1 killed by ours
  bool timedOut = false;
  // {"user", "device", "crossSigning"}: crossSigning null when not asked
  // for, else "set up before", "uploaded without interactive
  // authentication" or "uploaded with the password (...)".
  nlohmann::json ready;
  std::string room;                // the room it made
  std::vector<std::string> sent;   // event IDs of its sends
  std::vector<ElementEvent> events;
  std::string standardError;
  std::string describe() const;    // for failure messages
};

// One run of the client, started at once and ended (killed at the latest)
// by finish(). The usual order: start the receivers, waitUntilReady (their
// devices and one-time keys are then on the server), post, finish.
class ElementClient {
 public:
  ElementClient(const Synapse& synapse, const ElementClientOptions& options);
  ~ElementClient();
  ElementClient(const ElementClient&) = delete;
  ElementClient& operator=(const ElementClient&) = delete;

  // Reads its lines until "ready"; false when it ended or limit passed first.
  bool waitUntilReady(std::chrono::milliseconds limit = std::chrono::seconds(90));
  // Reads everything to its end, killing it after limit.
  const ElementRun& finish(std::chrono::milliseconds limit = std::chrono::seconds(120));
  const ElementRun& run() const { return run_; }

 private:
  // Reads what is there, waiting at most until deadline; false at the end
  // of both outputs.
  bool readSome(std::chrono::steady_clock::time_point deadline);
  void takeLine(const std::string& line);
  void reap(bool kill);

  int pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
  bool readyLine_ = false;
  ElementRun run_;
};

// Start, then finish: for a client that has no one to wait for.
ElementRun runElementClient(const Synapse& synapse, const ElementClientOptions& options,
                            std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace roomcast::test
