// IRC delivery with the guarantees a pipeline step needs: no hang (a time
// limit until the server has confirmed the message, and one for the server
// to close after QUIT), no false success (a line counts only once the server
// has confirmed it; refusals are errors that say how much was posted),
// nothing lost (what a throttle or a lost link kept from the channel goes
// again), the text arriving as written (its lines, none cut by the server),
// nothing sent that could break the line structure.
#include "irc/notifier.h"

#include <vector>

#include "irc/channel_delivery.h"
#include "irc/message_lines.h"
#include "support/ascii.h"
#include "support/quote.h"

namespace roomcast {

namespace {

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

std::string paceText(const PacingRules& rules) {
  if (rules.interval == std::chrono::seconds(1)) return "one line a second";
  return "one line each " + secondsOf(rules.interval) + " s";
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
                std::to_string(fit) + " fit the " + secondsOf(options.limits.delivery) + " s limit");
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
  const std::vector<std::string> lines = messageLines(msg);  // outlive the connection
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
  if (!login.saslPassword.empty())
    irc->sasl = SaslLogin{login.saslUser.empty() ? nick : login.saslUser, login.saslPassword};
  if (options.prepare) options.prepare(*irc);

  ChannelDelivery delivery(*irc, target, lines, options, log, deadline);  // outlives the connection's handlers
  delivery.install();
  Status sent = delivery.run(server);
  irc.reset();
  return sent;
}

}  // namespace roomcast
