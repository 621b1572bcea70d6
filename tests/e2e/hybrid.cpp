// ircd-hybrid under podman, and the name server that answers its look-ups.
#include "tests/e2e/hybrid.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/observer.h"
#include "tests/e2e/podman.h"
#include "tests/fakes/fake_homeserver.h"  // removeTree

namespace roomcast::test {

// A DNS server on 127.0.0.1:53 that answers every question with NXDOMAIN.
// resolv.conf cannot name a port, so it must be 53; SO_REUSEPORT lets two
// test runs on one machine share it (the kernel hands each query to one of
// them, and both answer alike).
class NxdomainServer {
 public:
  NxdomainServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error_ = std::string("cannot listen on 127.0.0.1:53 for the name server: ") + std::strerror(errno);
      return;
    }
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~NxdomainServer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (fd_ >= 0) close(fd_);
  }
  NxdomainServer(const NxdomainServer&) = delete;
  NxdomainServer& operator=(const NxdomainServer&) = delete;

  const std::string& error() const { return error_; }

 private:
  void serve(std::stop_token stop) {
    unsigned char packet[1500];
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 12 || (packet[2] & 0x80)) continue;  // too short for a header, or an answer
      // The answer repeats the header's ID, opcode and RD and the first
      // question; no answer records, RCODE 3 (no such name).
      size_t end = 12;
      const bool oneQuestion = packet[4] == 0 && packet[5] == 1;
      if (oneQuestion) {
        while (end < static_cast<size_t>(n) && packet[end] != 0) end += packet[end] + 1;
        end += 1 + 4;  // the root label, QTYPE and QCLASS
      }
      const bool asked = oneQuestion && end <= static_cast<size_t>(n);
      if (!asked) end = 12;
      packet[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x79));  // QR, opcode, RD
      packet[3] = static_cast<unsigned char>(0x80 | (asked ? 3 : 1));    // RA; NXDOMAIN or FORMERR
      packet[4] = 0;
      packet[5] = asked ? 1 : 0;
      std::memset(packet + 6, 0, 6);
      sendto(fd_, packet, end, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }

  int fd_ = -1;
  std::string error_;
  std::jthread thread_;
};

namespace {

constexpr int kIrcUid = 39;  // the package's user "irc"
constexpr const char* kImage = "localhost/roomcast-hybrid:test";

void writeConfig(const std::string& path, int port) {
  std::ofstream out(path);
  out << "serverinfo {\n"
         "  name = \"irc.roomcast.test\";\n"
         "  description = \"roomcast test server\";\n"
         "  network_name = \"RoomcastTest\";\n"
         "  network_description = \"roomcast end-to-end tests\";\n"
         "  hub = no;\n"
         "  default_max_clients = 512;\n"
         "  max_nick_length = 15;\n"
         "  max_topic_length = 300;\n"
         "};\n"
         "admin {\n  name = \"roomcast tests\";\n  description = \"loopback only\";\n"
         "  email = \"<tests@roomcast.test>\";\n};\n"
         // Debian's users class, but for the clients per address.
         "class {\n"
         "  name = \"users\";\n"
         "  ping_time = 90 seconds;\n"
         "  number_per_ip_local = 50;\n"
         "  number_per_ip_global = 50;\n"
         "  max_number = 100;\n"
         "  cidr_bitlen_ipv4 = 24;\n"
         "  cidr_bitlen_ipv6 = 120;\n"
         "  number_per_cidr = 50;\n"
         "  sendq = 100 kbytes;\n"
         "  recvq = 2560 bytes;\n"
         "};\n"
         "listen {\n  host = \"127.0.0.1\";\n  port = "
      << port
      << ";\n};\n"
         // Without need_ident and without can_flood: the flood rules apply.
         "auth {\n  user = \"*@*\";\n  class = \"users\";\n};\n"
         "general {\n"
         "  disable_auth = yes;\n"
         "  default_floodcount = 10;\n"
         "  default_floodtime = 1 second;\n"
         "  ping_cookie = no;\n"
         // Debian allows one connection from an address each 2 s; the
         // parallel jobs of a test and their observers come at once.
         "  throttle_count = 50;\n"
         "  throttle_time = 2 seconds;\n"
         "};\n"
         "modules {\n"
         "  path = \"/usr/lib/ircd-hybrid/modules\";\n"
         "  path = \"/usr/lib/ircd-hybrid/modules/autoload\";\n"
         "};\n"
         "log {\n  use_logging = no;\n};\n";
}

}  // namespace

std::string hybridMissing() {
  if (auto missing = podmanToolsMissing("make hybrid-test"); !missing.empty()) return missing;
  if (geteuid() != 0) return "the hybrid tests run as root (podman as root, a name server on port 53)";
  return "";
}

Hybrid::Hybrid() : dir_(makeTempFolder("roomcast-hybrid")) {
  if (dir_.empty()) {
    problem_ = "no temporary folder";
    return;
  }
  const auto since = std::chrono::steady_clock::now();
  names_ = std::make_unique<NxdomainServer>();
  if (!names_->error().empty()) {
    problem_ = names_->error();
    return;
  }
  podman_ = std::make_unique<Podman>(dir_ + "/podman");
  // netbase's /etc/services: without it the server crashes at its first client.
  RootFsRecipe recipe;
  recipe.suite = "bookworm";
  recipe.variant = "apt";
  recipe.packages = {"ircd-hybrid", "netbase"};
  const std::string tarball = rootFsTarball(recipe, podman_->folder() + "/tmp", problem_);
  if (tarball.empty()) return;
  progress("hybrid", "root file system ready", since);
  if (!importImage(*podman_, tarball, kImage, problem_)) return;
  progress("hybrid", "image imported", since);
  // The working folder holds the configuration, the ban databases and the
  // PID file, and belongs to the user the server runs as.
  std::filesystem::create_directories(dir_ + "/work");
  std::ofstream(dir_ + "/work/resolv.conf") << "nameserver 127.0.0.1\n";
  (void)!chown((dir_ + "/work").c_str(), kIrcUid, kIrcUid);
  // freePort leaves a moment in which another process may take the port.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) ready_ = start();
  if (ready_) progress("hybrid", "server up on " + address(), since);
}

Hybrid::~Hybrid() {
  server_.reset();
  podman_.reset();
  names_.reset();
  if (!dir_.empty()) removeTree(dir_);
}

bool Hybrid::start() {
  server_.reset();
  port_ = freePort();
  writeConfig(dir_ + "/work/ircd.conf", port_);
  (void)!chown((dir_ + "/work/ircd.conf").c_str(), kIrcUid, kIrcUid);
  ContainerOptions options;
  options.image = kImage;
  options.uid = kIrcUid;
  options.workdir = "/work";
  options.mounts = {{dir_ + "/work", "/work"}, {dir_ + "/work/resolv.conf", "/etc/resolv.conf:ro"}};
  options.command = {"ircd-hybrid", "-foreground",        "-configfile", "/work/ircd.conf", "-pidfile",
                     "/work/ircd.pid", "-logfile",       "/work/ircd.log", "-klinefile", "/work/kline.db",
                     "-dlinefile",  "/work/dline.db",   "-xlinefile",  "/work/xline.db", "-resvfile",
                     "/work/resv.db"};
  server_ = std::make_unique<PodmanServer>(*podman_, options);
  if (!server_->started()) {
    problem_ = server_->error();
    return false;
  }
  if (!waitForPort(port_, std::chrono::seconds(20))) {
    problem_ = "ircd-hybrid did not listen on " + address() + ":\n" + server_->logs();
    return false;
  }
  IrcObserver probe(port_, "probe");
  if (!probe.welcomed()) {
    problem_ = "no welcome from ircd-hybrid:\n" + probe.transcript() + server_->logs();
    return false;
  }
  return true;
}

}  // namespace roomcast::test
