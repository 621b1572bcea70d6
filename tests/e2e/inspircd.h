// InspIRCd 3 for the end-to-end tests: alone, with the flood rules of
// Debian's configuration, for the delivery of long messages; or linked to
// Atheme services, as large networks run them, for the SASL login (a plain
// client port, a TLS client port with a certificate from the test's CA, and
// the accounts the test asks for written into Atheme's database before it
// starts). Loopback only, no DNS and no ident; run as nobody when the test
// runs as root, since neither server runs as root.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/process.h"

namespace roomcast::test {

struct TlsFiles;

// Where InspIRCd and Atheme are installed, or "" (make deps installs them).
std::string findInspircd();
std::string findAtheme();

struct InspircdOptions {
  // Loads the cap and echo-message modules; without them the server knows
  // no CAP command at all, as Debian's configuration has it.
  bool echoMessage = false;
  // Loads the repeat module: channel mode +E, whose "~" form drops a line
  // too similar to the sender's last ones and tells the sender only in a
  // server NOTICE.
  bool repeat = false;
  // More modules by name ("stripcolor", "sanick", "chghost"), and an
  // operator "tester" with password "tester" who may use their commands.
  std::vector<std::string> modules = {};
};

// One server with Debian's connect class: threshold 10, commandrate 1000,
// fakelag on, recvq 8192. Stopped, and its folder removed, when the object
// goes.
class Inspircd {
 public:
  Inspircd(const std::string& program, InspircdOptions options = {});
  ~Inspircd();
  Inspircd(const Inspircd&) = delete;
  Inspircd& operator=(const Inspircd&) = delete;

  bool ready() const { return ready_; }
  const std::string& problem() const { return problem_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The server's log, for failure messages.
  std::string log() const;

 private:
  bool start(const std::string& program, const InspircdOptions& options);

  std::string dir_;
  int port_ = 0;
  bool ready_ = false;
  std::string problem_;
  std::unique_ptr<ServerProcess> ircd_;
};

struct ServicesOptions {
  const TlsFiles* tls = nullptr;                             // the certificate of the TLS port
  std::vector<std::pair<std::string, std::string>> accounts;  // account name, password
};

class InspircdWithServices {
 public:
  InspircdWithServices(const std::string& inspircd, const std::string& atheme, const ServicesOptions& options);
  ~InspircdWithServices();
  InspircdWithServices(const InspircdWithServices&) = delete;
  InspircdWithServices& operator=(const InspircdWithServices&) = delete;

  // True once both run and the services have joined the network, so that
  // the server offers SASL.
  bool ready() const { return ready_; }
  // What went wrong when not ready, with the servers' own logs.
  const std::string& problem() const { return problem_; }
  int port() const { return port_; }  // plain text
  std::string tlsAddress() const { return "127.0.0.1:" + std::to_string(tlsPort_); }

 private:
  bool start(const std::string& inspircd, const std::string& atheme, const ServicesOptions& options);

  std::string dir_;
  int port_ = 0;
  int tlsPort_ = 0;
  int linkPort_ = 0;
  bool ready_ = false;
  std::string problem_;
  std::unique_ptr<ServerProcess> ircd_;
  std::unique_ptr<ServerProcess> services_;
};

}  // namespace roomcast::test
