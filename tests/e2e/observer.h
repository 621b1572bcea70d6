// A plain IRC client that a test joins to a channel before roomcast posts
// there: what it reads is what really arrived, and arrivalOf judges it
// against the lines that were sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace roomcast::test {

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

// The texts of every PRIVMSG (or NOTICE) to channel that the observer has
// read, without their senders.
std::vector<std::string> textsIn(const IrcObserver& observer, const std::string& channel,
                                 const std::string& command = "PRIVMSG");

// What reached a channel of the distinct lines a client sent: each line
// once, in the order sent, and nothing else, is a complete arrival.
struct Arrival {
  size_t sent = 0;
  size_t arrived = 0;            // sent lines seen at least once
  std::vector<size_t> missing;   // numbers (from 1) of the sent lines never seen
  size_t twice = 0;              // arrivals of a line already seen
  size_t outOfOrder = 0;         // first arrivals after a line sent later
  std::vector<std::string> strangers;  // seen texts that are none of the sent lines (cut, mangled)

  bool complete() const { return arrived == sent && outOfOrder == 0 && strangers.empty(); }
  // "saw 23 of 60 lines, missing 24-60, 0 twice, in order", for failure
  // messages and progress lines.
  std::string summary() const;
};

// Whether the pieces, each followed by nothing or by the one space that was
// cut there, give back text (written with single spaces, so that no piece
// begins with one): a line too long for one message arrived whole.
bool givesBack(const std::vector<std::string>& pieces, const std::string& text);

Arrival arrivalOf(const std::vector<std::string>& sent, const std::vector<std::string>& seen);

}  // namespace roomcast::test
