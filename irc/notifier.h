// IRC delivery: one short-lived connection that registers, joins the channel
// after the welcome, posts after the names list, quits, and returns only once
// the connection has ended, with an error whenever the message did not go out.
#pragma once

#include <chrono>
#include <string>

#include "irc/connection.h"
#include "support/error.h"
#include "support/log.h"

namespace roomcast {

// Plain TCP on 6697, as roomcast's IRC connections are.
inline constexpr const char* kDefaultIrcServer = "irc.libera.chat:6697";

struct IrcDeliveryLimits {
  // From the start until the message has been handed to the server.
  std::chrono::milliseconds delivery{std::chrono::seconds(120)};
  // From the QUIT line written until roomcast ends the link itself.
  std::chrono::milliseconds closeAfterQuit{std::chrono::seconds(10)};
};

struct IrcDeliveryOptions {
  IrcDeliveryLimits limits;
  IrcTimings timings;
  LineLog* log = nullptr;  // connectionLog() when null
};

Status notifyIRC(const std::string& server, const std::string& channel, const std::string& nick,
                 const std::string& pass, const std::string& msg, const IrcDeliveryOptions& options = {});

}  // namespace roomcast
