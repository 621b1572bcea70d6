// IRC delivery: one short-lived connection that registers, joins the channel
// after the welcome, posts the message line by line after the names list at
// the pace servers expect, has the server confirm every line (its echo, or
// the answer to a PING after each window of lines), sends again what was
// not confirmed, quits, and returns only once the connection has ended,
// with an error whenever a line of the message did not arrive.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "irc/connection.h"
#include "irc/pacing.h"
#include "support/error.h"
#include "support/log.h"

namespace roomcast {

// TLS, as port 6697 is unless irc_tls says otherwise.
inline constexpr const char* kDefaultIrcServer = "irc.libera.chat:6697";

struct IrcDeliveryLimits {
  // From the start until the server has confirmed the message.
  std::chrono::milliseconds delivery{std::chrono::seconds(120)};
  // From the quit request (every line confirmed) until roomcast ends the
  // link itself, whether the QUIT line could be written or not; never past
  // the bound of delivery, counted from the start.
  std::chrono::milliseconds closeAfterQuit{std::chrono::seconds(10)};
  // A long message says how far it has come at most this often: "posted
  // 20 of 60 lines to #ci" on the connection log. One that is through
  // sooner says nothing.
  std::chrono::milliseconds progressEvery{std::chrono::seconds(10)};
};

// The settings beyond the five texts; "" leaves each unset.
struct IrcLoginSettings {
  std::string tls;           // "true" or "false"; unset: TLS exactly on port 6697
  std::string saslUser;      // the SASL account; unset: the nickname
  std::string saslPassword;  // set: a SASL PLAIN login, which needs TLS
};

struct IrcDeliveryOptions {
  IrcLoginSettings login;
  IrcDeliveryLimits limits;
  IrcTimings timings;
  LineLog* log = nullptr;  // connectionLog() when null
  // NOTICE instead of PRIVMSG: no client answers a notice by itself, but
  // servers do not report a refused one either.
  bool notice = false;
  // The key of a channel with mode +k, given with the JOIN. A secret: it
  // appears in no log and no error.
  std::string channelKey;
  // No JOIN after the welcome: the lines go straight to the channel, which
  // spares its members a join and a quit line where the channel takes
  // messages from outside (-n). A refusal for not being a member (404)
  // joins it then, and what was refused goes again.
  bool skipJoin = false;
  PacingRules pacing;
  // The end of the run, when its bound began before this delivery (after
  // the Matrix half, IRC has what that left): the delivery ends by then,
  // and by limits.delivery from its own start.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Tests: sets the connection's hooks before it dials.
  std::function<void(IrcConnection&)> prepare;
};

// The channel setting and the key setting, before dialling: the channel
// names (support/destinations.h's channelList), and no more keys than
// channels.
Status checkIrcChannels(const std::string& channel, const std::string& channelKey);

// What can be refused before dialling: checkIrcChannels, an empty message, and one with more
// lines (after the cut to fit) than the pace lets through within the limit.
Status checkIrcMessage(const std::string& channel, const std::string& nick, const std::string& msg,
                       const IrcDeliveryOptions& options);

Status notifyIRC(const std::string& server, const std::string& channel, const std::string& nick,
                 const std::string& pass, const std::string& msg, const IrcDeliveryOptions& options = {});

}  // namespace roomcast
