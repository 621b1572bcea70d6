// ngircd started and stopped by a test, and the observer client that watches
// its channels.
#include "tests/e2e/ngircd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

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
    out << "[Limits]\nMaxConnectionsIP = 0\n"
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

IrcObserver::IrcObserver(int port, std::string nick, const std::string& password) : nick_(std::move(nick)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  reader_ = std::jthread([this](std::stop_token stop) { read(stop); });
  if (!password.empty()) send("PASS " + password);
  send("NICK " + nick_);
  send("USER " + nick_ + " 0 * :roomcast test observer");
  welcomed_ = waitFor(" 001 " + nick_ + " ");
}

IrcObserver::~IrcObserver() {
  if (fd_ < 0) return;
  send("QUIT :observer done");
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  close(fd_);
}

void IrcObserver::send(const std::string& line) {
  const std::string bytes = line + "\r\n";
  std::lock_guard lock(writeMutex_);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the link is gone; what the test waits for will not come
    done += static_cast<size_t>(n);
  }
}

void IrcObserver::read(std::stop_token stop) {
  std::string pending;
  char buf[4096];
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    // A short poll, so that the destructor's stop is seen soon.
    const int ready = poll(&p, 1, 50);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // ngircd drops a client that leaves its PING unanswered.
      if (line.rfind("PING ", 0) == 0) send("PONG " + line.substr(5));
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
      }
      arrived_.notify_all();
    }
  }
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  arrived_.notify_all();
}

bool IrcObserver::waitForAny(const std::vector<std::string>& needles, std::chrono::milliseconds limit,
                             std::string* found) {
  std::unique_lock lock(mutex_);
  const auto seen = [&] {
    for (const auto& line : lines_)
      for (const auto& needle : needles)
        if (line.find(needle) != std::string::npos) {
          if (found) *found = needle;
          return true;
        }
    return closed_;
  };
  return arrived_.wait_for(lock, limit, seen) && (!found || !found->empty());
}

bool IrcObserver::waitFor(const std::string& needle, std::chrono::milliseconds limit) {
  std::string found;
  return waitForAny({needle}, limit, &found);
}

bool IrcObserver::join(const std::string& channel, const std::string& key) {
  send("JOIN " + channel + (key.empty() ? "" : " " + key));
  const std::string end = " 366 " + nick_ + " " + channel + " ";
  std::vector<std::string> needles{end};
  for (const char* refusal : {"403", "405", "471", "473", "474", "475", "476", "477"})
    needles.push_back(std::string(" ") + refusal + " " + nick_ + " " + channel + " ");
  std::string found;
  return waitForAny(needles, std::chrono::seconds(10), &found) && found == end;
}

bool IrcObserver::setKey(const std::string& channel, const std::string& key) {
  send("MODE " + channel + " +k " + key);
  return waitFor(" MODE " + channel + " +k " + key);
}

std::vector<std::string> IrcObserver::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> IrcObserver::linesContaining(const std::string& needle) const {
  std::vector<std::string> out;
  for (auto& line : lines())
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

bool IrcObserver::sync() {
  const std::string token = "observer-sync-" + std::to_string(++syncs_);
  send("PING :" + token);
  return waitFor(" :" + token);
}

std::string IrcObserver::transcript() const {
  std::string out;
  for (const auto& line : lines()) out += line + "\n";
  return out;
}

std::vector<std::string> messagesIn(const IrcObserver& observer, const std::string& channel,
                                    const std::string& command) {
  const std::regex relayed("^:([^! ]+)[^ ]* " + command + " ([^ ]+) :(.*)$");
  std::vector<std::string> out;
  std::smatch m;
  for (const auto& line : observer.lines())
    if (std::regex_match(line, m, relayed) && m[2] == channel) out.push_back(m[1].str() + ": " + m[3].str());
  return out;
}

}  // namespace roomcast::test
