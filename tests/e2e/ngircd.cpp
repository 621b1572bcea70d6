// ngircd started and stopped by a test.
#include "tests/e2e/ngircd.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/fakes/fake_homeserver.h"  // removeTree

namespace roomcast::test {

std::string findNgircd() { return findProgram("ngircd"); }

namespace {

std::string makeFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/roomcast-ngircd-XXXXXX";
  if (!mkdtemp(pattern.data())) return "";
  return pattern;
}

}  // namespace

Ngircd::Ngircd(const std::string& program, NgircdOptions options) : dir_(makeFolder()) {
  if (dir_.empty()) return;
  std::ofstream(dir_ + "/motd") << "roomcast end-to-end tests\n";
  std::error_code ignored;
  std::filesystem::create_directory(dir_ + "/conf.d", ignored);
  // Started as root, ngircd drops to "nobody" before it writes its PID file.
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (!nobody || chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
      std::filesystem::permissions(dir_, std::filesystem::perms::all, ignored);
  }
  if (options.tls) {
    // Copies in the folder that ngircd may read once it runs as nobody.
    std::filesystem::copy_file(options.tls->certFile, dir_ + "/cert.pem", ignored);
    std::filesystem::copy_file(options.tls->keyFile, dir_ + "/key.pem", ignored);
    if (geteuid() == 0)
      if (const passwd* nobody = getpwnam("nobody"))
        for (const char* file : {"/cert.pem", "/key.pem"})
          (void)!chown((dir_ + file).c_str(), nobody->pw_uid, nobody->pw_gid);
  }
  // freePort leaves a moment in which another process may take the port;
  // ngircd then fails to listen and exits, and a new port is tried.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) ready_ = start(program, options);
}

bool Ngircd::start(const std::string& program, const NgircdOptions& options) {
  process_.reset();
  port_ = freePort();
  if (options.tls) {
    do tlsPort_ = freePort();
    while (tlsPort_ == port_);
  }
  const std::string config = dir_ + "/ngircd.conf";
  {
    std::ofstream out(config);
    out << "[Global]\n"
        << "Name = irc.roomcast.test\n"
        << "Info = roomcast end-to-end test server\n"
        << "AdminInfo1 = roomcast tests\nAdminInfo2 = loopback only\nAdminEMail = tests@roomcast.test\n"
        << "Listen = 127.0.0.1\n"
        << "Ports = " << port_ << "\n"
        << "MotdFile = " << dir_ << "/motd\n"
        << "PidFile = " << dir_ << "/ngircd.pid\n";
    if (!options.password.empty()) out << "Password = " << options.password << "\n";
    // Every client of a test comes from 127.0.0.1; the default of five
    // connections per address is too few for a test and its leftovers.
    out << "[Limits]\nMaxConnectionsIP = " << options.maxConnectionsIP << "\nMaxNickLength = " << options.maxNickLength
        << "\n"
        // Look-ups on loopback only slow registration down, and PAM would
        // refuse every server password.
        << "[Options]\nDNS = no\nIdent = no\nPAM = no\n"
        // Otherwise the machine's /etc/ngircd/ngircd.conf.d is read.
        << "IncludeDir = " << dir_ << "/conf.d\n";
    if (options.tls)
      out << "[SSL]\nCertFile = " << dir_ << "/cert.pem\nKeyFile = " << dir_ << "/key.pem\nPorts = " << tlsPort_
          << "\n";
  }
  process_ = std::make_unique<ServerProcess>(program, std::vector<std::string>{"--nodaemon", "--config", config});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_->running()) return false;
    if (waitForPort(port_, std::chrono::milliseconds(50)) &&
        (!options.tls || waitForPort(tlsPort_, std::chrono::seconds(5))))
      return process_->running();
  }
  return false;
}

Ngircd::~Ngircd() {
  process_.reset();
  removeTree(dir_);
}

std::string Ngircd::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Ngircd::tlsAddress() const { return "127.0.0.1:" + std::to_string(tlsPort_); }

}  // namespace roomcast::test
