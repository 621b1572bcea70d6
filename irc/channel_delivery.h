// One message to one channel or several over one IrcConnection: the
// handlers that join, post, confirm and refuse, the pacer that writes the
// pieces, and the watchdog that bounds the whole. Each channel has its own
// window, confirmations and end; they share the connection's pace, since a
// server's flood rules count all of a client's lines. Three activities
// share the state under one lock: the connection's reader (which runs every
// handler of a line at once), the pacer thread and the watchdog thread.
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

  // A channel as given, without line breaks, and its key (a secret; empty:
  // none).
  struct Destination {
    std::string name;
    std::string key;
  };

  // irc, lines and options outlive the delivery; channels holds no two
  // names that differ only in ASCII case.
  ChannelDelivery(IrcConnection& irc, std::vector<Destination> channels, const std::vector<std::string>& lines,
                  const IrcDeliveryOptions& options, LineLog& log, Clock::time_point deadline);

  // Adds the handlers; before the connection dials.
  void install();
  // Dials, posts and waits until the connection has ended: success only
  // once every line is confirmed in every channel.
  Status run(const std::string& server);

 private:
  static constexpr size_t none = static_cast<size_t>(-1);
  struct Channel {
    std::string name;
    std::string key;
    std::string join;  // its JOIN alone, key included
    // The same channel as an earlier one under the server's case mapping:
    // posted once, its result that one's.
    size_t twin = none;
    std::optional<SendWindow> window;  // from its first names list on (skip-join: from the start)
    int postingOn = 0;  // the connection whose names list started its lines
    int startedOn = 0;  // the last connection that started its window
    // Skip-join: the connection that sent its JOIN, the one whose names
    // list made us a member, and whether a refusal has made every later
    // connection join it first.
    int joinedOn = 0;
    int memberOn = 0;
    bool mustJoin = false;
    bool joinDue = false;   // for the pacer to write, behind every line it has written
    std::string outsideWords;  // the server's, to the line that made it join
    std::string syncToken;  // the PING that ends its window in flight
    // With echo-message, the first refusal (404) of its window in flight,
    // which the window's answer upholds or finds about none of our lines.
    std::string refusedWords;
    std::string refusedCode;
    bool answeredNoneSaid = false;  // the log says so once: a server may repeat it without end
    uint64_t flightSince = 0;  // when its window in flight began, in the order of the windows
    size_t onSocket = 0;       // how many pieces of that window the writer has put on the socket
    Clock::time_point progressAt{};  // when the next progress line may be due
    size_t progressShown = 0;        // the count the last one gave
    bool confirmed = false;               // every line
    std::optional<Error> failure;  // its first refusal or time-out
    bool settled() const { return confirmed || failure || twin != none; }
  };

  void onWelcome(const ServerEvent& e);
  void startChannels(bool registered);
  void onSupport(const ServerEvent& e);
  void noteFlood();
  bool typeKnownLocked(const Channel& c) const;
  void failUntyped(Channel& c);
  void onJoin(const ServerEvent& e);
  void onPrefixChange(const ServerEvent& e);
  void relimitLocked();
  void onNamesEnd(const ServerEvent& e);
  void onPong(const ServerEvent& e);
  void onServerNotice(const ServerEvent& e);
  void onAnyLine(const ServerEvent& e);
  void onCannotSend(const ServerEvent& e);
  void onOtherRefusal(const ServerEvent& e);
  void refuseLine(const std::string& name, const std::string& numeric, const std::string& words, bool known);
  void onJoinRefused(const ServerEvent& e);
  void onServerError(const ServerEvent& e);
  bool stoppedWordsLocked(const Channel& c, std::string& why, std::string& code) const;
  Channel* channelNamed(std::string_view name);
  Channel* channelInWords(std::string_view words);
  void mergeTwinsLocked();
  bool joinsFirstLocked(const Channel& c);
  void startPosting(Channel& c);
  std::string progressLocked(Channel& c);
  std::string toName(const Channel& c) const;
  void refuse(std::string why, std::string code);
  void failChannel(Channel& c, std::string why, std::string code, std::string step);
  void settle(std::unique_lock<std::mutex>& lock);
  void wakeLocked();
  void pace(std::stop_token stop);
  bool paceStep(std::unique_lock<std::mutex>& lock, Clock::time_point& until);
  void watch(std::stop_token stop);
  std::string timeoutWordsLocked(const Channel& c) const;
  std::optional<Error> failureOf(const Channel& c, const Status& ended) const;
  Status outcome(const Status& ended);

  IrcConnection& irc_;
  std::vector<Channel> channels_;
  const std::vector<std::string>& lines_;
  const IrcDeliveryOptions& options_;
  LineLog& log_;
  const Clock::time_point deadline_;
  const std::string command_;  // PRIVMSG or NOTICE
  const uint64_t tokenBase_;
  const bool sasl_;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  uint64_t events_ = 0;    // counts the changes, so that a wait sees any of them
  bool welcomed_ = false;  // on any connection: for the words of a time-out
  bool loggedIn_ = false;  // the SASL login went through
  std::string prefix_;     // ours, from the echo of our JOIN or of a line on this connection, or a change of it
  std::string nick_;       // ours on this connection, from the welcome on
  bool joinLogged_ = false;  // the NOTICE rule says so once
  // Several channels with skip-join: the PING whose answer comes after the
  // registration's last lines, the server's case mapping among them.
  std::string startToken_;
  uint64_t syncs_ = 0;
  uint64_t flights_ = 0;  // windows begun
  LinePace pace_;      // the connection's, over every channel
  int pacedOn_ = 0;    // the connection pace_ was filled for
  size_t turn_ = 0;    // the channel asked first for the next line
  bool settled_ = false;        // every channel has its end
  bool quitRequested_ = false;  // and one has every line: QUIT is on its way
  std::optional<Error> failure_;  // the connection's: a refused registration, the time-out
  // The channel types this connection's server announced (005 CHANTYPES);
  // none while it has announced none.
  std::optional<std::string> channelTypes_;
  int floodedOn_ = 0;  // the last connection whose server said we flooded it
};

// The JOIN lines for channels and their keys: as many channels in a line as
// its 512 bytes hold, those with a key first, since a server hands the keys
// to the channels in order.
std::vector<std::string> joinLines(std::vector<ChannelDelivery::Destination> channels);

}  // namespace roomcast
