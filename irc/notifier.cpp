// IRC delivery with the guarantees a pipeline step needs: no hang (a time
// limit until the server has confirmed the message, and one for the server
// to close after QUIT), no false success (refusals and a message lost with
// its connection are errors), the text arriving as written (its lines, none
// cut by the server, none posted twice), nothing sent that could break the
// line structure.
#include "irc/notifier.h"

#include <condition_variable>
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
  bool welcomed = false;
  bool loggedIn = false;  // the SASL login went through
  int connection = 0;  // welcomes so far: one for each connection
  int postedOn = 0;    // the connection whose names list started the lines
  std::string prefix;  // ours, from the echo of our JOIN on this connection
  // The next line to write starts at this byte of this line of the message.
  size_t line = 0;
  size_t offset = 0;
  int linesWritten = 0;
  int linesTotal = 0;
  bool allWritten = false;
  bool confirmed = false;  // the server answered the PING after the last line
  bool quitWritten = false;
  std::optional<std::string> failure;  // the first refusal, loss or time-out
};

// How many pieces the lines still make from byte offset of line on.
int piecesFrom(const std::vector<std::string>& lines, size_t line, size_t offset, size_t limit) {
  int count = 0;
  for (; line < lines.size(); ++line, offset = 0) {
    const std::string_view text = lines[line];
    do {
      offset += firstPiece(text.substr(offset), limit).consumed;
      ++count;
    } while (offset < text.size());
  }
  return count;
}

// A token no keep-alive PING carries, so that only our own PONG confirms.
std::string confirmationToken() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return "roomcast-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

Status notifyIRC(const std::string& server, const std::string& channel, const std::string& nick,
                 const std::string& pass, const std::string& msg, const IrcDeliveryOptions& options) {
  // Dialling and a proxy's exchange count too: a pipeline step is told
  // 120 s, not 120 s after a slow proxy has answered.
  const auto deadline = std::chrono::steady_clock::now() + options.limits.delivery;
  LineLog& log = options.log ? *options.log : connectionLog();
  Delivery d;  // outlives the connection whose handlers use it
  const std::vector<std::string> lines = messageLines(msg);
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
  if (options.prepare) options.prepare(*irc);

  const std::string target = stripLineBreaks(channel);
  // The key is the JOIN's last parameter: one with a space (or a leading
  // ":") goes whole as the trailing one, so that the server refuses the key
  // it was given instead of the line.
  const std::string key = stripLineBreaks(options.channelKey);
  const bool trailing = key.find(' ') != std::string::npos || (!key.empty() && key[0] == ':');
  const std::string join = "JOIN " + target + (key.empty() ? "" : (trailing ? " :" : " ") + key) + "\r\n";
  const std::string command = options.notice ? "NOTICE" : "PRIVMSG";
  const std::string token = confirmationToken();
  IrcConnection* c = irc.get();

  // Ends the delivery with text unless an earlier failure already did. No
  // QUIT: the link is ended at once, and no line still queued goes out.
  auto refuse = [&d, c](std::string why) {
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      if (d.failure) return;
      d.failure = std::move(why);
    }
    d.changed.notify_all();
    c->endWithThisConnection();
    c->endConnection();
  };

  irc->addHandler("001", [&d, c, join](const ServerEvent&) {
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      d.welcomed = true;
      ++d.connection;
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
  // Queues the lines not yet written, once per connection, then the PING
  // whose answer confirms them. The pieces are queued from the reader's own
  // handler, so that none can reach a later connection ahead of its JOIN;
  // the queue's bound holds the reader back only while the server does not
  // read either.
  irc->addHandler("366", [&d, c, &lines, target, command, token](const ServerEvent&) {
    const std::string nickname = c->currentNickname();
    size_t limit;
    size_t line;
    size_t offset;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      if (d.failure || d.allWritten || d.postedOn == d.connection) return;
      const size_t prefix = d.prefix.empty() ? assumedPrefixLength(nickname) : d.prefix.size();
      limit = relayedTextLimit(prefix, command, target);
      line = d.line;
      offset = d.offset;
    }
    // Counted outside the lock; nothing is written meanwhile, as nothing of
    // this connection is queued yet, and no other names list is handled.
    const int rest = piecesFrom(lines, line, offset, limit);
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      d.postedOn = d.connection;
      d.linesTotal = d.linesWritten + rest;
    }
    while (line < lines.size()) {
      const std::string_view rest = std::string_view(lines[line]).substr(offset);
      const LineCut cut = firstPiece(rest, limit);
      offset += cut.consumed;
      if (offset >= lines[line].size()) {
        ++line;
        offset = 0;
      }
      const bool last = line == lines.size();
      const bool kept = c->queueLine(
          command + " " + target + " :" + std::string(rest.substr(0, cut.length)) + "\r\n",
          [&d, c, line, offset, last] {
            {
              std::lock_guard<std::mutex> lock(d.mutex);
              d.line = line;
              d.offset = offset;
              ++d.linesWritten;
              d.allWritten = last;
            }
            // Written means handed over, not taken: from here a lost link
            // ends the delivery, and the message is never posted twice.
            if (last) c->endWithThisConnection();
            d.changed.notify_all();
          });
      if (!kept) return;
    }
    c->queueLine("PING :" + token + "\r\n");
  });
  // Servers answer a client's lines in order, so every refusal of a line
  // comes before the answer to the PING that followed it.
  irc->addHandler("PONG", [&d, c, token](const ServerEvent& e) {
    if (e.message() != token) return;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      if (!d.allWritten || d.confirmed || d.failure) return;
      d.confirmed = true;
    }
    d.changed.notify_all();
    c->requestQuit([&d] {
      {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.quitWritten = true;
      }
      d.changed.notify_all();
    });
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
  // Some servers refuse a password or a banned client with no numeric at
  // all: an ERROR line, then the close. Before the welcome nothing else
  // ends a connection that way, and dialling again would only repeat it.
  // After the last line it is the close of a link that may have taken
  // the message or not ("Request too long"): posting again could repeat it.
  irc->addHandler("ERROR", [&d, refuse](const ServerEvent& e) {
    bool welcomed;
    bool awaitingConfirmation;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      welcomed = d.welcomed;
      awaitingConfirmation = d.allWritten && !d.confirmed;
    }
    if (!welcomed) refuse("IRC server refused the registration: " + e.message());
    if (awaitingConfirmation) refuse("connection lost before the server confirmed the message: " + e.message());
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

  std::jthread watchdog([&, c](std::stop_token stop) {
    std::unique_lock<std::mutex> lock(d.mutex);
    if (!d.changed.wait_until(lock, stop, deadline, [&] { return d.confirmed || d.failure.has_value(); })) {
      if (stop.stop_requested()) return;
      const std::string after = "timed out after " + seconds(options.limits.delivery) + " s";
      if (!d.welcomed)
        d.failure = after + (sasl && !d.loggedIn ? " waiting for the SASL login" : " waiting for the server's welcome");
      else if (d.postedOn == 0)
        d.failure = after + " waiting for the names list of " + target;
      else if (!d.allWritten)
        d.failure = after + ": sent " + std::to_string(d.linesWritten) + " of " + std::to_string(d.linesTotal) +
                    " lines to " + target;
      else
        d.failure = after + " waiting for the server to confirm the message to " + target;
      lock.unlock();
      c->endWithThisConnection();
      c->endConnection();
      return;
    }
    if (d.failure) return;
    // The message is confirmed; a server that does not close after QUIT is left.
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
  if (d.confirmed) return {};
  // A refused login or a certificate that failed on a redial.
  if (!ended) return ended;
  if (d.allWritten) return fail("connection lost before the server confirmed the message: " + irc->lastLoss());
  return fail("connection lost before the message was sent: " + irc->lastLoss());
}

}  // namespace roomcast
