// IRC delivery with the guarantees a pipeline step needs: no hang (a time
// limit until the message is out, and one for the server to close after
// QUIT), no false success (refusals and a message lost with its connection
// are errors), nothing sent that could break the line structure.
#include "irc/notifier.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "support/ascii.h"
#include "support/quote.h"

namespace roomcast {

namespace {

// Whether name is one of the channels of a setting such as "#ci,#builds".
bool namesConfiguredChannel(const std::string& channels, const std::string& name) {
  const std::string wanted = asciiLower(name);
  size_t start = 0;
  while (start <= channels.size()) {
    size_t comma = channels.find(',', start);
    if (comma == std::string::npos) comma = channels.size();
    if (asciiLower(std::string_view(channels).substr(start, comma - start)) == wanted) return true;
    start = comma + 1;
  }
  return false;
}

std::string seconds(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

struct Delivery {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool welcomed = false;
  bool loggedIn = false;  // the SASL login went through
  bool messageWritten = false;
  bool quitWritten = false;
  std::optional<std::string> failure;  // the first refusal or time-out
};

}  // namespace

Status notifyIRC(const std::string& server, const std::string& channel, const std::string& nick,
                 const std::string& pass, const std::string& msg, const IrcDeliveryOptions& options) {
  // Dialling and a proxy's exchange count too: a pipeline step is told
  // 120 s, not 120 s after a slow proxy has answered.
  const auto deadline = std::chrono::steady_clock::now() + options.limits.delivery;
  LineLog& log = options.log ? *options.log : connectionLog();
  Delivery d;  // outlives the connection whose handlers use it
  auto irc = IrcConnection::create(nick, nick, log);
  if (!irc) return fail("empty 'nick'");
  if (!pass.empty()) irc->serverPassword = pass;
  irc->timings = options.timings;
  irc->giveUpAt = deadline;

  const IrcLoginSettings& login = options.login;
  if (login.tls.empty()) {
    irc->tls = TlsUse::onPort6697;
  } else if (login.tls == "true" || login.tls == "false") {
    irc->tls = login.tls == "true" ? TlsUse::always : TlsUse::never;
  } else {
    return fail("invalid irc_tls setting " + quote(login.tls) + ": want true or false");
  }
  const bool sasl = !login.saslPassword.empty();
  if (sasl) irc->sasl = SaslLogin{login.saslUser.empty() ? nick : login.saslUser, login.saslPassword};

  const std::string target = stripLineBreaks(channel);
  const std::string text = stripLineBreaks(msg);
  IrcConnection* c = irc.get();

  // Ends the delivery with text unless an earlier failure already did.
  auto refuse = [&d, c](std::string why) {
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      if (d.failure) return;
      d.failure = std::move(why);
    }
    d.changed.notify_all();
    c->requestQuit();
    c->endConnection();
  };

  irc->addHandler("001", [&d, c, target](const ServerEvent&) {
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      d.welcomed = true;
    }
    c->queueLine("JOIN " + target + "\r\n");
  });
  irc->addHandler("366", [&d, c, target, text](const ServerEvent&) {
    c->queueLine("PRIVMSG " + target + " :" + text + "\r\n", [&d] {
      {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.messageWritten = true;
      }
      d.changed.notify_all();
    });
    c->requestQuit([&d] {
      {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.quitWritten = true;
      }
      d.changed.notify_all();
    });
  });

  // Clear refusals end the delivery at once, with the server's own words.
  for (const char* code : {"464", "465"})
    irc->addHandler(code, [refuse](const ServerEvent& e) {
      refuse("IRC server refused the registration: " + e.message());
    });
  // Some servers refuse a password or a banned client with no numeric at
  // all: an ERROR line, then the close. Before the welcome nothing else
  // ends a connection that way, and dialling again would only repeat it.
  irc->addHandler("ERROR", [&d, refuse](const ServerEvent& e) {
    bool welcomed;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      welcomed = d.welcomed;
    }
    if (!welcomed) refuse("IRC server refused the registration: " + e.message());
  });
  irc->addHandler("432", [refuse, nick](const ServerEvent& e) {
    const std::string refused = e.arguments.size() >= 3 ? e.arguments[1] : nick;
    refuse("IRC server refused the nickname " + refused + ": " + e.message());
  });
  if (sasl)
    irc->addHandler("903", [&d](const ServerEvent&) {
      std::lock_guard<std::mutex> lock(d.mutex);
      d.loggedIn = true;
    });
  // 470: the server forwarded the client to another channel (+f); the names
  // list of this one would never come.
  for (const char* code : {"403", "405", "470", "471", "473", "474", "475", "476", "477", "489"})
    irc->addHandler(code, [refuse, target](const ServerEvent& e) {
      if (e.arguments.size() >= 3 && namesConfiguredChannel(target, e.arguments[1]))
        refuse("IRC server refused to join " + target + ": " + e.message());
    });
  for (const char* code : {"401", "404"})
    irc->addHandler(code, [refuse, target](const ServerEvent& e) {
      if (e.arguments.size() >= 3 && namesConfiguredChannel(target, e.arguments[1]))
        refuse("IRC server refused the message to " + target + ": " + e.message());
    });

  auto connected = irc->connectAndRegister(server.empty() ? kDefaultIrcServer : server);
  if (!connected) return connected;

  std::jthread watchdog([&, c](std::stop_token stop) {
    std::unique_lock<std::mutex> lock(d.mutex);
    if (!d.changed.wait_until(lock, stop, deadline, [&] { return d.messageWritten || d.failure.has_value(); })) {
      if (stop.stop_requested()) return;
      const char* awaited = d.welcomed              ? " s waiting for the names list of "
                            : sasl && !d.loggedIn ? " s waiting for the SASL login"
                                                  : " s waiting for the server's welcome";
      d.failure = "timed out after " + seconds(options.limits.delivery) + awaited + (d.welcomed ? target : "");
      lock.unlock();
      c->requestQuit();
      c->endConnection();
      return;
    }
    if (d.failure) return;
    // The message is out; a server that does not close after QUIT is left.
    if (!d.changed.wait(lock, stop, [&] { return d.quitWritten; })) return;
    if (d.changed.wait_for(lock, stop, options.limits.closeAfterQuit, [] { return false; }) ||
        stop.stop_requested())
      return;
    lock.unlock();
    c->endConnection();
  });

  const Status ended = irc->runUntilQuit();
  watchdog.request_stop();
  watchdog.join();

  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.failure) return fail(*d.failure);
  if (!ended) return ended;
  if (!d.messageWritten) return fail("connection lost before the message was sent: " + irc->lastLoss());
  return {};
}

}  // namespace roomcast
