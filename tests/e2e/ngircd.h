// A real IRC server for the end-to-end tests: ngircd on a free loopback port,
// configured by the test alone.
#pragma once

#include <memory>
#include <string>

#include "tests/e2e/process.h"

namespace roomcast::test {

// Where ngircd is installed, or "" (make deps installs it).
std::string findNgircd();

struct TlsFiles;

struct NgircdOptions {
  std::string password;  // the server password every client must give; "" for none
  // With a certificate, a second port that speaks only TLS.
  const TlsFiles* tls = nullptr;
  // ngircd's own default, written out so that a nickname test does not
  // depend on the machine's build of it.
  int maxNickLength = 9;
  // Connections from one address; 0 for no limit (every client of a test
  // comes from 127.0.0.1).
  int maxConnectionsIP = 0;
};

// ngircd in the foreground with a configuration of its own in a fresh
// temporary folder: no DNS, ident or PAM look-ups, and nothing of the
// machine's /etc/ngircd read. Stopped, and its folder removed, when the
// object goes.
class Ngircd {
 public:
  explicit Ngircd(const std::string& program, NgircdOptions options = {});
  ~Ngircd();
  Ngircd(const Ngircd&) = delete;
  Ngircd& operator=(const Ngircd&) = delete;

  // True once the server accepts connections.
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:PORT"
  int tlsPort() const { return tlsPort_; }
  std::string tlsAddress() const;
  const std::string& folder() const { return dir_; }

 private:
  bool start(const std::string& program, const NgircdOptions& options);

  std::string dir_;
  int port_ = 0;
  int tlsPort_ = 0;
  bool ready_ = false;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace roomcast::test
