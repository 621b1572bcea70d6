// IRC delivery with the guarantees a pipeline step needs: no hang (a time
// limit until the server has confirmed the message, and one for the server
// to close after QUIT), no false success (a line counts only once the server
// has confirmed it; refusals are errors that say how much was posted),
// nothing lost (what a throttle or a lost link kept from the channel goes
// again), the text arriving as written (its lines, none cut by the server),
// nothing sent that could break the line structure.
#include "irc/notifier.h"

#include <algorithm>
#include <vector>

#include "irc/channel_delivery.h"
#include "irc/message_lines.h"
#include "support/ascii.h"
#include "support/destinations.h"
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
  if (rules.interval == std::chrono::seconds(1)) return "one command a second";
  return "one command each " + secondsOf(rules.interval) + " s";
}

}  // namespace

namespace {

// The channels of the setting, each with its key: with one channel the
// whole key setting, as always; with several, the keys in the channels'
// order, as IRC's JOIN takes them (fewer keys: the rest have none). A name
// that differs from an earlier one only in ASCII case is that channel
// under every case mapping: posted once.
Result<std::vector<ChannelDelivery::Destination>> channelsOf(const std::string& setting, const std::string& keySetting) {
  auto names = channelList(setting, "irc_channel");
  if (!names) return tl::unexpected(names.error());
  const std::string allKeys = stripLineBreaks(keySetting);
  // A key holds no space, which would end its parameter: "k1, k2" is two.
  const std::vector<std::string> keys = names->size() > 1 ? commaItems(allKeys) : std::vector<std::string>{allKeys};
  // A key with no channel to go to is a slip in one list or the other:
  // posting would leave the user's intent to chance. Counts only: keys
  // are secrets.
  if (keys.size() > names->size())
    return fail("invalid irc_channel_key setting: " + std::to_string(keys.size()) + " keys for " +
                std::to_string(names->size()) + " channels");
  std::vector<ChannelDelivery::Destination> channels;
  for (size_t i = 0; i < names->size(); ++i) {
    const std::string key = i < keys.size() ? keys[i] : "";
    const std::string folded = asciiLower((*names)[i]);
    auto same = std::find_if(channels.begin(), channels.end(),
                             [&](const ChannelDelivery::Destination& c) { return asciiLower(c.name) == folded; });
    if (same == channels.end())
      channels.push_back({(*names)[i], key});
    else if (same->key.empty())
      same->key = key;
  }
  return channels;
}

Status checkLines(const std::vector<ChannelDelivery::Destination>& channels, const std::string& nick,
                  const std::vector<std::string>& lines, const IrcDeliveryOptions& options) {
  std::vector<std::string> names;
  for (const auto& c : channels) names.push_back(c.name);
  if (lines.size() == 1 && lines.front().empty()) return fail("irc_msg is empty: nothing to post to " + namesText(names));
  const std::string command = options.notice ? "NOTICE" : "PRIVMSG";
  // Before dialling the server has not shown our prefix: the longest one.
  // Every command of the delivery goes at the connection's one pace, since
  // flood rules count them all: the JOIN, each channel's pieces, and the
  // PING that confirms each window of them (with skip-join the first piece
  // has a window of its own; with skip-join several channels, and channels
  // of another type than #, wait for a PING behind the registration).
  const size_t prefix = assumedPrefixLength(stripLineBreaks(nick));
  const size_t burst = std::max<size_t>(options.pacing.burst, 1);
  size_t most = 0, count = 0, commands = 0;
  for (const auto& c : channels) {
    const size_t pieces = piecesOf(lines, relayedTextLimit(prefix, command, c.name));
    most = std::max(most, pieces);
    count += pieces;
    commands += pieces + (pieces + burst - 1) / burst + (options.skipJoin ? 1 : 0);
  }
  const bool ownTypes =
      std::any_of(channels.begin(), channels.end(), [](const auto& c) { return c.name.front() != '#'; });
  if (!options.skipJoin) commands += joinLines(channels).size();
  if ((options.skipJoin && channels.size() > 1) || ownTypes) commands += 1;
  const size_t fit = piecesWithin(options.pacing, options.limits.delivery);
  if (commands <= fit) return {};
  std::string text = "message has " + std::to_string(most) + " lines (";
  if (channels.size() > 1)
    text += "for " + std::to_string(channels.size()) + " channels: " + std::to_string(count) + " lines, ";
  text += std::to_string(commands) + " commands with " + (options.skipJoin ? "" : "the JOIN and ") +
          "the PINGs that confirm them)";
  auto refused = fail(text + "; at " + paceText(options.pacing) + " at most " + std::to_string(fit) + " fit the " +
                      secondsOf(options.limits.delivery) + " s limit");
  refused.value().code = "length";
  return refused;
}

}  // namespace

Status checkIrcChannels(const std::string& channel, const std::string& channelKey) {
  auto channels = channelsOf(channel, channelKey);
  if (!channels) return tl::unexpected(channels.error());
  return {};
}

Status checkIrcMessage(const std::string& channel, const std::string& nick, const std::string& msg,
                       const IrcDeliveryOptions& options) {
  auto channels = channelsOf(channel, options.channelKey);
  if (!channels) return tl::unexpected(channels.error());
  return checkLines(*channels, nick, messageLines(msg), options);
}

Status notifyIRC(const std::string& server, const std::string& channel, const std::string& nick,
                 const std::string& pass, const std::string& msg, const IrcDeliveryOptions& options) {
  // Dialling and a proxy's exchange count too: a pipeline step is told
  // 120 s, not 120 s after a slow proxy has answered.
  auto deadline = std::chrono::steady_clock::now() + options.limits.delivery;
  if (options.deadline && *options.deadline < deadline) deadline = *options.deadline;
  LineLog& log = options.log ? *options.log : connectionLog();
  const std::vector<std::string> lines = messageLines(msg);  // outlive the connection
  auto irc = IrcConnection::create(nick, nick, log);
  if (!irc) {
    auto empty = fail("empty 'nick'");
    empty.value().code = "nick";
    return empty;
  }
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
  auto channels = channelsOf(channel, options.channelKey);
  if (!channels) return tl::unexpected(channels.error());
  if (auto checked = checkLines(*channels, nick, lines, options); !checked) return checked;
  if (!login.saslPassword.empty())
    irc->sasl = SaslLogin{login.saslUser.empty() ? nick : login.saslUser, login.saslPassword};
  if (options.prepare) options.prepare(*irc);

  ChannelDelivery delivery(*irc, std::move(*channels), lines, options, log, deadline);  // outlives the handlers
  delivery.install();
  Status sent = delivery.run(server);
  irc.reset();
  return sent;
}

}  // namespace roomcast
