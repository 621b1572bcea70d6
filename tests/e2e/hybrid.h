// ircd-hybrid 8.2, Debian bookworm's, for the end-to-end tests of long
// messages: its flood rules are those of the server family most large
// networks run (a small receive queue that ends the link with "Excess
// Flood", channel messages past a count a second dropped with a throttle
// notice). The package conflicts with ngircd, so it runs under podman from a
// root file system of its own, on the host's network, on a free loopback
// port. Needs root (podman as root, and the name server on 127.0.0.1:53).
#pragma once

#include <memory>
#include <string>

namespace roomcast::test {

class Podman;
class PodmanServer;
class NxdomainServer;

// What the hybrid tests need and this machine lacks ("" when nothing): the
// programs `make hybrid-test` installs, and root.
std::string hybridMissing();

// One ircd-hybrid with Debian's `users` class figures (recvq 2560 bytes,
// default_floodcount 10 a second, no can_flood), no ident, no services, and
// 50 clients per address, since every client of a test comes from
// 127.0.0.1. Its host name look-ups go to a name server of the object's own
// on 127.0.0.1:53 that knows no name, so the welcome comes at once and no
// look-up leaves the machine. Stopped and removed, with everything podman
// kept, when the object goes.
class Hybrid {
 public:
  Hybrid();
  ~Hybrid();
  Hybrid(const Hybrid&) = delete;
  Hybrid& operator=(const Hybrid&) = delete;

  // True once the server has welcomed a client; problem() says why not.
  bool ready() const { return ready_; }
  const std::string& problem() const { return problem_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  bool start();

  std::string dir_;
  int port_ = 0;
  bool ready_ = false;
  std::string problem_;
  std::unique_ptr<NxdomainServer> names_;
  std::unique_ptr<Podman> podman_;
  std::unique_ptr<PodmanServer> server_;
};

}  // namespace roomcast::test
