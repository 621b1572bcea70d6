// One message to one channel over one IrcConnection: the handlers that
// join, post, confirm and refuse, the pacer that writes the pieces, and the
// watchdog that bounds the whole. Three activities share its state under
// one lock: the connection's reader (which runs every handler of a line at
// once), the pacer thread and the watchdog thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "irc/connection.h"
#include "irc/notifier.h"
#include "irc/pacing.h"
#include "support/error.h"
#include "support/log.h"

namespace roomcast {

// "2.5": a duration in seconds for the words of an error.
std::string secondsOf(std::chrono::milliseconds d);

class ChannelDelivery {
 public:
  using Clock = std::chrono::steady_clock;

  // irc, lines and options outlive the delivery; target has no line breaks.
  ChannelDelivery(IrcConnection& irc, std::string target, const std::vector<std::string>& lines,
                  const IrcDeliveryOptions& options, LineLog& log, Clock::time_point deadline);

  // Adds the handlers; before the connection dials.
  void install();
  // Dials, posts and waits until the connection has ended: success only
  // once every line is confirmed.
  Status run(const std::string& server);

 private:
  void onWelcome(const ServerEvent& e);
  void onJoin(const ServerEvent& e);
  void onNamesEnd(const ServerEvent& e);
  void onPong(const ServerEvent& e);
  void onServerNotice(const ServerEvent& e);
  void onAnyLine(const ServerEvent& e);
  void onCannotSend(const ServerEvent& e);
  bool joinsFirst();
  void startPosting();
  std::string progressLocked();
  void refuse(std::string why);
  bool isConfirmed();
  bool joinSent();  // on this connection
  void wakeLocked();
  void pace(std::stop_token stop);
  bool paceStep(std::unique_lock<std::mutex>& lock, Clock::time_point& until);
  void watch(std::stop_token stop);
  std::string timeoutWordsLocked() const;
  Status outcome(const Status& ended);

  IrcConnection& irc_;
  const std::string target_;
  const std::vector<std::string>& lines_;
  const IrcDeliveryOptions& options_;
  LineLog& log_;
  const Clock::time_point deadline_;
  const std::string command_;      // PRIVMSG or NOTICE
  const std::string join_;         // the JOIN line, key included
  const std::string echoChannel_;  // a list of channels is shown back once for each; the first counts
  const uint64_t tokenBase_;
  const bool sasl_;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  uint64_t events_ = 0;    // counts the changes, so that a wait sees any of them
  bool welcomed_ = false;  // on any connection: for the words of a time-out
  bool loggedIn_ = false;  // the SASL login went through
  int postingOn_ = 0;      // the connection whose names list started the lines
  std::string prefix_;     // ours, from the echo of our JOIN on this connection
  // Skip-join: the connection that sent our JOIN, the one whose names list
  // made us a member, and whether a refusal (or a NOTICE that no echo
  // confirms) has made every later connection join first.
  int joinedOn_ = 0;
  int memberOn_ = 0;
  bool mustJoin_ = false;
  bool joinDue_ = false;  // for the pacer to write, behind every line it has written
  bool joinLogged_ = false;  // the NOTICE rule says so once
  std::optional<SendWindow> window_;  // from the first names list on
  std::string syncToken_;             // the PING that ends the window in flight
  uint64_t syncs_ = 0;
  Clock::time_point progressAt_{};  // when the next progress line may be due
  bool confirmed_ = false;               // every line, so QUIT is on its way
  std::optional<std::string> failure_;  // the first refusal or time-out
};

}  // namespace roomcast
