// A real IRC server for the end-to-end tests (ngircd on a free loopback port,
// configured by the test alone), and a plain IRC client that watches a channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/process.h"

namespace roomcast::test {

// Where ngircd is installed, or "" (make deps installs it).
std::string findNgircd();

struct TlsFiles;

struct NgircdOptions {
  std::string password;  // the server password every client must give; "" for none
  // With a certificate, a second port that speaks only TLS.
  const TlsFiles* tls = nullptr;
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

// A test's own IRC client on a plain TCP socket: registers, answers PING,
// joins channels and keeps every line the server sent it, so that a test can
// see what reached the channel. QUITs when it goes.
class IrcObserver {
 public:
  // Connects to 127.0.0.1:port and registers as nick, with the server
  // password when one is given; waits up to ten seconds for the welcome.
  IrcObserver(int port, std::string nick, const std::string& password = "");
  ~IrcObserver();
  IrcObserver(const IrcObserver&) = delete;
  IrcObserver& operator=(const IrcObserver&) = delete;

  // True once the server has sent its welcome ("001").
  bool welcomed() const { return welcomed_; }
  const std::string& nick() const { return nick_; }

  // Joins channel (giving key when it is not empty) and waits for the end of
  // its names list, or for the server's refusal.
  bool join(const std::string& channel, const std::string& key = "");
  // Sets the channel key; the observer must be a channel operator there.
  bool setKey(const std::string& channel, const std::string& key);

  // Sends one line; CR LF is added.
  void send(const std::string& line);

  // Waits until a received line contains needle; true when one does.
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the server has answered a PING sent now. The server handles
  // a client's lines in order, so whatever it sent the observer before (a
  // message another client posted earlier, say) has been read by then.
  bool sync();
  // Every line received so far, without CR LF, in order.
  std::vector<std::string> lines() const;
  // The received lines that contain needle.
  std::vector<std::string> linesContaining(const std::string& needle) const;
  // Everything received so far, one line after another, for failure messages.
  std::string transcript() const;

 private:
  void read(std::stop_token stop);
  bool waitForAny(const std::vector<std::string>& needles, std::chrono::milliseconds limit,
                  std::string* found);

  std::string nick_;
  int fd_ = -1;
  bool welcomed_ = false;
  int syncs_ = 0;
  std::mutex writeMutex_;
  mutable std::mutex mutex_;
  std::condition_variable_any arrived_;
  std::vector<std::string> lines_;  // guarded by mutex_
  bool closed_ = false;             // guarded by mutex_: the server ended the link
  std::jthread reader_;
};

// "nick: text" for every PRIVMSG (or NOTICE) to channel that the observer
// has read.
std::vector<std::string> messagesIn(const IrcObserver& observer, const std::string& channel,
                                    const std::string& command = "PRIVMSG");

}  // namespace roomcast::test
