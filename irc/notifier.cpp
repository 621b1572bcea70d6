// IRC delivery with the guarantees a pipeline step needs: no hang (a time
// limit until the server has confirmed the message, and one for the server
// to close after QUIT), no false success (a line counts only once the server
// has confirmed it; refusals are errors that say how much was posted),
// nothing lost (what a throttle or a lost link kept from the channel goes
// again), the text arriving as written (its lines, none cut by the server),
// nothing sent that could break the line structure.
#include "irc/notifier.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "irc/message_lines.h"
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
  uint64_t events = 0;  // counts the changes, so that a wait sees any of them
  bool welcomed = false;  // on any connection: for the words of a time-out
  bool loggedIn = false;  // the SASL login went through
  int postingOn = 0;      // the connection whose names list started the lines
  std::string prefix;     // ours, from the echo of our JOIN on this connection
  std::optional<SendWindow> window;  // from the first names list on
  std::string syncToken;             // the PING that ends the window in flight
  uint64_t syncs = 0;
  bool confirmed = false;  // every line, so QUIT is on its way
  std::optional<std::string> failure;  // the first refusal or time-out

  // Under the lock; then notify_all.
  void changedNow() { ++events; }
};

// How many pieces the lines make at limit bytes each.
size_t piecesOf(const std::vector<std::string>& lines, size_t limit) {
  size_t count = 0;
  for (const std::string& line : lines) {
    size_t offset = 0;
    do {
      offset += firstPiece(std::string_view(line).substr(offset), limit).consumed;
      ++count;
    } while (offset < line.size());
  }
  return count;
}

std::vector<std::string> piecesAt(const std::vector<std::string>& lines, size_t limit) {
  std::vector<std::string> pieces;
  for (const std::string& line : lines)
    for (auto& piece : splitLine(line, limit)) pieces.push_back(std::move(piece));
  return pieces;
}

// The base of our PING tokens: no keep-alive PING carries one, so that only
// our own PONG ends a window.
uint64_t confirmationTokenBase() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::string firstChannel(const std::string& channels) { return channels.substr(0, channels.find(',')); }

std::string paceText(const PacingRules& rules) {
  if (rules.interval == std::chrono::seconds(1)) return "one line a second";
  return "one line each " + seconds(rules.interval) + " s";
}

}  // namespace

namespace {

Status checkLines(const std::string& target, const std::string& nick, const std::vector<std::string>& lines,
                  const IrcDeliveryOptions& options) {
  if (lines.size() == 1 && lines.front().empty()) return fail("irc_msg is empty: nothing to post to " + target);
  const std::string command = options.notice ? "NOTICE" : "PRIVMSG";
  // Before dialling the server has not shown our prefix: the longest one.
  const size_t count = piecesOf(lines, relayedTextLimit(assumedPrefixLength(stripLineBreaks(nick)), command, target));
  const size_t fit = piecesWithin(options.pacing, options.limits.delivery);
  if (count > fit)
    return fail("message has " + std::to_string(count) + " lines; at " + paceText(options.pacing) + " at most " +
                std::to_string(fit) + " fit the " + seconds(options.limits.delivery) + " s limit");
  return {};
}

}  // namespace

Status checkIrcMessage(const std::string& channel, const std::string& nick, const std::string& msg,
                       const IrcDeliveryOptions& options) {
  return checkLines(stripLineBreaks(channel), nick, messageLines(msg), options);
}

Status notifyIRC(const std::string& server, const std::string& channel, const std::string& nick,
                 const std::string& pass, const std::string& msg, const IrcDeliveryOptions& options) {
  // Dialling and a proxy's exchange count too: a pipeline step is told
  // 120 s, not 120 s after a slow proxy has answered.
  const auto deadline = std::chrono::steady_clock::now() + options.limits.delivery;
  LineLog& log = options.log ? *options.log : connectionLog();
  Delivery d;  // outlives the connection whose handlers use it
  const std::vector<std::string> lines = messageLines(msg);  // and so do these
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
  const std::string target = stripLineBreaks(channel);
  if (auto checked = checkLines(target, nick, lines, options); !checked) return checked;
  const bool sasl = !login.saslPassword.empty();
  if (sasl) irc->sasl = SaslLogin{login.saslUser.empty() ? nick : login.saslUser, login.saslPassword};
  if (options.prepare) options.prepare(*irc);

  // The key is the JOIN's last parameter: one with a space (or a leading
  // ":") goes whole as the trailing one, so that the server refuses the key
  // it was given instead of the line.
  const std::string key = stripLineBreaks(options.channelKey);
  const bool trailing = key.find(' ') != std::string::npos || (!key.empty() && key[0] == ':');
  const std::string join = "JOIN " + target + (key.empty() ? "" : (trailing ? " :" : " ") + key) + "\r\n";
  const std::string command = options.notice ? "NOTICE" : "PRIVMSG";
  // A list of channels is shown back once for each; the first one counts.
  const std::string echoChannel = asciiLower(firstChannel(target));
  const uint64_t tokenBase = confirmationTokenBase();
  IrcConnection* c = irc.get();

  auto wake = [&d] {
    d.changedNow();
    d.changed.notify_all();
  };
  // Ends the delivery with text unless an earlier failure already did. No
  // QUIT: the link is ended at once, and no line still queued goes out.
  auto refuse = [&d, c](std::string why) {
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      if (d.failure) return;
      d.failure = std::move(why);
      d.changedNow();
    }
    d.changed.notify_all();
    c->endWithThisConnection();
    c->endConnection();
  };

  irc->addHandler("001", [&d, c, join](const ServerEvent&) {
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      d.welcomed = true;
      d.prefix.clear();
    }
    c->queueLine(join);
  });
  // The server shows our JOIN to us as it shows our lines to the channel:
  // with our nickname, user name and host as it knows them, cloaks included.
  irc->addHandler("JOIN", [&d, c, target](const ServerEvent& e) {
    if (e.arguments.empty() || !namesConfiguredChannel(target, e.arguments.front())) return;
    if (asciiLower(e.nick) != asciiLower(c->currentNickname())) return;
    std::lock_guard<std::mutex> lock(d.mutex);
    d.prefix = e.source;
  });
  // The end of our channel's names list starts the lines, once per
  // connection: the first time all of them, on a later connection the ones
  // not confirmed, at a slower pace (the last link may have been cut off
  // for flooding). The pacer sends them.
  irc->addHandler("366", [&d, c, &lines, &log, target, command, &options, wake](const ServerEvent& e) {
    if (e.arguments.size() < 2 || !namesConfiguredChannel(target, e.arguments[1])) return;
    const int connection = c->connectionId();
    const bool echo = c->echoMessage();
    const std::string nickname = c->currentNickname();
    std::vector<size_t> again;
    size_t total;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      if (d.failure || d.confirmed || d.postingOn == connection) return;
      const size_t prefix = d.prefix.empty() ? assumedPrefixLength(nickname) : d.prefix.size();
      const size_t limit = relayedTextLimit(prefix, command, target);
      if (!d.window)
        d.window.emplace(piecesAt(lines, limit), options.pacing);
      else
        d.window->slowDown();
      again = d.window->start(std::chrono::steady_clock::now(), echo, limit);
      total = d.window->total();
      d.postingOn = connection;
      d.syncToken.clear();
      wake();
    }
    if (!again.empty())
      log.line(describePieces(again) + " of " + std::to_string(total) +
               " sent again after the link was lost; some may show twice\n");
  });
  // Servers handle a client's lines in order: every refusal, throttle
  // notice and echo of a window comes before the answer to its PING.
  // After a refusal nothing is confirmed: the reader still dispatches what
  // it read behind the refusal, this PONG among it.
  irc->addHandler("PONG", [&d, &log, refuse, target, wake](const ServerEvent& e) {
    std::vector<size_t> again;
    size_t total;
    bool echo;
    std::optional<std::string> refusal;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      if (d.failure || !d.window || d.syncToken.empty() || e.message() != d.syncToken) return;
      d.syncToken.clear();
      again = d.window->synced(std::chrono::steady_clock::now());
      total = d.window->total();
      echo = d.window->echo();
      refusal = d.window->refusal();
      wake();
    }
    if (refusal) return refuse("IRC server refused the message to " + target + ": " + *refusal);
    if (again.empty()) return;
    log.line(describePieces(again) + " of " + std::to_string(total) +
             (echo ? " sent again: the server did not relay them\n"
                   : " sent again after the server throttled them; some may show twice\n"));
  });
  // A server's NOTICE to us while lines are in flight: the hybrid family's
  // words for a line to a channel it dropped, or words of its own, which
  // may mean a drop as well (InspIRCd's repeat filter has nothing else).
  // Before the lines (the lookups of the registration, a MOTD's notices)
  // and between windows they are about nothing we sent.
  irc->addHandler("NOTICE", [&d, c, wake](const ServerEvent& e) {
    if (!e.nick.empty() || e.arguments.size() < 2) return;  // from the server, not from a user
    if (asciiLower(e.arguments.front()) != asciiLower(c->currentNickname())) return;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.window || d.failure || d.postingOn != c->connectionId()) return;
    if (e.message().find("throttled due to flooding") != std::string::npos)
      d.window->throttled();
    else
      d.window->refused(e.message());
    wake();
  });
  // With echo-message the server shows each of our lines back once it has
  // relayed it. Read from the raw line: a line of ours that looks like a
  // CTCP query has been given another code by then.
  irc->addHandler("*", [&d, c, command, echoChannel, wake](const ServerEvent& e) {
    if (e.nick.empty() || !c->echoMessage() || asciiLower(e.nick) != asciiLower(c->currentNickname())) return;
    auto own = parseServerLine(e.raw);
    if (!own || own->code != command || own->arguments.size() < 2 || asciiLower(own->arguments[0]) != echoChannel)
      return;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.failure || !d.window || d.postingOn != c->connectionId()) return;
    d.window->echoed(own->arguments.back());
    wake();
  });
  auto confirmed = [&d] {
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.confirmed;
  };

  // Clear refusals end the delivery at once, with the server's own words.
  for (const char* code : {"464", "465"})
    irc->addHandler(code, [refuse](const ServerEvent& e) {
      refuse("IRC server refused the registration: " + e.message());
    });
  // Some servers refuse a password, a banned client or a reconnection too
  // soon with no numeric at all: an ERROR line, then the close. Before this
  // connection's welcome nothing else ends a connection that way, and
  // dialling again would only repeat it. After it ("Excess Flood", "RecvQ
  // exceeded") the link is lost: the redial sends what was not confirmed.
  irc->addHandler("ERROR", [c, refuse](const ServerEvent& e) {
    if (!c->welcomedOnThisConnection()) refuse("IRC server refused the registration: " + e.message());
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
    irc->addHandler(code, [refuse, confirmed, target](const ServerEvent& e) {
      if (e.arguments.size() >= 3 && namesConfiguredChannel(target, e.arguments[1]) && !confirmed())
        refuse("IRC server refused the message to " + target + ": " + e.message());
    });
  // "No text to send" names no channel; ours is the only text we send.
  irc->addHandler("412", [refuse, confirmed, target](const ServerEvent& e) {
    if (!confirmed()) refuse("IRC server refused the message to " + target + ": " + e.message());
  });

  auto connected = irc->connectAndRegister(server.empty() ? kDefaultIrcServer : server);
  if (!connected) return connected;

  // Writes the pieces when the window lets them go, each window's PING
  // after it, and QUIT once every piece is confirmed.
  std::jthread pacer([&, c](std::stop_token stop) {
    std::unique_lock<std::mutex> lock(d.mutex);
    while (!stop.stop_requested() && !d.failure) {
      const uint64_t seen = d.events;
      auto until = std::chrono::steady_clock::time_point::max();
      if (d.window && d.postingOn != 0) {
        const int connection = d.postingOn;
        const auto action = d.window->next(std::chrono::steady_clock::now());
        std::string line;
        if (action.kind == SendWindow::Action::write) {
          line = command + " " + target + " :" + d.window->text(action.piece) + "\r\n";
        } else if (action.kind == SendWindow::Action::sync) {
          d.syncToken = "roomcast-" + std::to_string(tokenBase + ++d.syncs);
          line = "PING :" + d.syncToken + "\r\n";
        } else if (action.kind == SendWindow::Action::done) {
          d.confirmed = true;
          wake();
          lock.unlock();
          c->requestQuit();
          return;
        } else {
          until = action.until;
        }
        if (!line.empty()) {
          lock.unlock();
          const bool queued = c->queueLineOn(connection, std::move(line));
          lock.lock();
          // That link has ended; the next one's names list starts again.
          if (!queued && d.postingOn == connection) d.postingOn = 0;
          continue;
        }
      }
      const auto changed = [&] { return d.events != seen; };
      if (until == std::chrono::steady_clock::time_point::max())
        d.changed.wait(lock, stop, changed);
      else
        d.changed.wait_until(lock, stop, until, changed);
    }
  });

  std::jthread watchdog([&, c](std::stop_token stop) {
    std::unique_lock<std::mutex> lock(d.mutex);
    if (!d.changed.wait_until(lock, stop, deadline, [&] { return d.confirmed || d.failure.has_value(); })) {
      if (stop.stop_requested()) return;
      const std::string after = "timed out after " + seconds(options.limits.delivery) + " s";
      if (!d.welcomed)
        d.failure = after + (sasl && !d.loggedIn ? " waiting for the SASL login" : " waiting for the server's welcome");
      else if (!d.window)
        d.failure = after + " waiting for the names list of " + target;
      else if (d.window->confirmed() == 0)
        d.failure = after + " waiting for the server to confirm the message to " + target;
      else
        d.failure = after;
      wake();
      lock.unlock();
      c->endWithThisConnection();
      c->endConnection();
      return;
    }
    if (d.failure) return;
    // The message is confirmed and the quit requested. A server that does
    // not close is left closeAfterQuit later, whether QUIT went out or not:
    // one that stops reading keeps it from ever being written, and the
    // writer's own deadline would take the run past its bound.
    if (d.changed.wait_for(lock, stop, options.limits.closeAfterQuit, [] { return false; }) ||
        stop.stop_requested())
      return;
    lock.unlock();
    c->endConnection();
  });

  Status ended = irc->runUntilQuit();
  watchdog.request_stop();
  pacer.request_stop();
  watchdog.join();
  pacer.join();

  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.confirmed) return {};
  Error error = d.failure ? Error{*d.failure}
                : !ended  ? ended.error()  // a refused login or nickname, a certificate that failed on a redial
                          : Error{"connection lost before the message was sent: " + irc->lastLoss()};
  // What the channel has already seen, so that nobody posts it all again.
  const size_t posted = d.window ? d.window->confirmed() : 0;
  if (posted > 0)
    error.text = "posted " + std::to_string(posted) + " of " + std::to_string(d.window->total()) + " lines to " +
                 target + ", then: " + error.text;
  return tl::unexpected(std::move(error));
}

}  // namespace roomcast
