// A real homeserver for the end-to-end tests: Debian sid's matrix-synapse in
// a root file system of its own (bookworm has no Synapse), run under podman
// on a free loopback port with its default configuration, SQLite, no key
// servers, and room for many logins (one per device of the tests'
// clients); and a small client of the test's own for what the bot does not
// do (register users, make rooms, read them back).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/podman.h"

namespace roomcast::test {

// One answer of the homeserver to the test's own client.
struct ApiAnswer {
  int status = 0;  // 0 when no answer came
  nlohmann::json body;
  std::string text;  // the body as received, or the failure
};

class Synapse {
 public:
  // Builds (once) or reuses the root file system, writes the configuration
  // into a folder under podman's, and starts the server; ready() says
  // whether it answers, error() why not.
  explicit Synapse(const Podman& podman);
  ~Synapse();
  Synapse(const Synapse&) = delete;
  Synapse& operator=(const Synapse&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

  // Registers a user (not an admin) with the shared secret; its access
  // token, or "" with error() set.
  std::string addUser(const std::string& name, const std::string& password);

  // One request of the test's own client; body is sent as JSON when given.
  ApiAnswer api(const std::string& method, const std::string& path, const std::string& token,
                const nlohmann::json* body = nullptr) const;

  // The bodies of the m.room.message events in the room, oldest first, as
  // the user of token reads them (up to the last 1000).
  std::vector<nlohmann::json> messages(const std::string& roomId, const std::string& token) const;

  // Stops the server and starts it again; the caller times the gap.
  bool stop();
  bool start();
  // Waits until the server answers its versions request.
  bool waitUntilAnswering(std::chrono::milliseconds limit);
  // Its log, for failure messages.
  std::string logs() const;

 private:
  const Podman& podman_;
  std::string data_;
  int port_ = 0;
  std::unique_ptr<PodmanServer> server_;
  bool ready_ = false;
  std::string error_;
};

// "%21abc:localhost" for "!abc:localhost": a room or alias as one path segment.
std::string pathSegment(const std::string& text);

}  // namespace roomcast::test
