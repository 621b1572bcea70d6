// The delivery's handlers, pacer and watchdog. Servers handle a client's
// lines in order: every refusal, throttle notice and echo of a window comes
// before the answer to the PING that ends it, which is what lets a PONG
// confirm the window.
#include "irc/channel_delivery.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <thread>

#include "irc/message_lines.h"
#include "support/ascii.h"
#include "support/destinations.h"
#include "support/seconds.h"

namespace roomcast {

std::string secondsOf(std::chrono::milliseconds d) { return secondsText(d); }

namespace {

// The base of our PING tokens: no keep-alive PING carries one, so that only
// our own PONG ends a window.
uint64_t confirmationTokenBase() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Whether words hold one of the texts, ASCII case aside.
bool wordsName(const std::string& words, std::initializer_list<const char*> texts) {
  const std::string lower = asciiLower(words);
  return std::any_of(texts.begin(), texts.end(), [&](const char* t) { return lower.find(t) != std::string::npos; });
}

// The code a channel's refusal carries for its hint: the numeric where the
// numeric, the server's words and the state leave one cause; "" where they
// leave several, or a cause the hint does not name. Servers share numerics
// between causes: ngIRCd answers a +R channel with 471 ("Cannot join
// channel (+R) -- Registered users only"), and InspIRCd a colour that +c
// blocks with 404, which no voice lifts.
std::string refusalCode(const std::string& code, const std::string& words, bool saslOffered) {
  // Only a SASL login makes a registered user here.
  const std::string registered = saslOffered ? "477" : "";
  if (code == "471") {
    if (wordsName(words, {"(+r)", "registered"})) return registered;
    return wordsName(words, {"(+l)", "full"}) ? code : "";
  }
  if (code == "477") return registered;
  if (code == "404") {
    // The plain words of ngIRCd and the hybrid family, or words that name +m.
    const bool plain = asciiLower(words) == "cannot send to channel";
    return plain || wordsName(words, {"(+m)", "+m (moderated)", "moderated channel"}) ? code : "";
  }
  return code;
}

// The log line for a refusal (401, 404) that answers none of our lines:
// nothing of ours was on its way, or the line it would answer was shown
// back all the same.
std::string answeredNoneLine(const std::string& channel, const std::string& code, const std::string& words) {
  return "the server's refusal of a line to " + channel + " (" + code + ": " + words +
         ") answers no line of the message, which goes on\n";
}

}  // namespace

// The JOIN lines for channels and their keys: as many channels in a line as
// its 512 bytes hold, those with a key first, since a server hands the keys
// to the channels in order. The keys are the last parameter: one with a
// space (or a leading ":") goes as the trailing one, so that the server
// refuses the key it was given instead of the line.
std::vector<std::string> joinLines(std::vector<ChannelDelivery::Destination> channels) {
  std::stable_partition(channels.begin(), channels.end(),
                        [](const ChannelDelivery::Destination& c) { return !c.key.empty(); });
  std::vector<std::string> out;
  std::string names, keys;
  const auto flush = [&] {
    if (names.empty()) return;
    const bool trailing = keys.find(' ') != std::string::npos || (!keys.empty() && keys[0] == ':');
    out.push_back("JOIN " + names + (keys.empty() ? "" : (trailing ? " :" : " ") + keys) + "\r\n");
    names.clear();
    keys.clear();
  };
  for (const auto& [name, key] : channels) {
    if (!names.empty() && names.size() + name.size() + keys.size() + key.size() + 10 > 512) flush();
    names += (names.empty() ? "" : ",") + name;
    if (!key.empty()) keys += (keys.empty() ? "" : ",") + key;
  }
  flush();
  return out;
}

ChannelDelivery::ChannelDelivery(IrcConnection& irc, std::vector<Destination> channels,
                                 const std::vector<std::string>& lines, const IrcDeliveryOptions& options,
                                 LineLog& log, Clock::time_point deadline)
    : irc_(irc),
      lines_(lines),
      options_(options),
      log_(log),
      deadline_(deadline),
      command_(options.notice ? "NOTICE" : "PRIVMSG"),
      tokenBase_(confirmationTokenBase()),
      sasl_(!options.login.saslPassword.empty()),
      pace_(options.pacing) {
  for (Destination& d : channels) {
    Channel c;
    c.join = joinLines({d}).front();
    c.name = std::move(d.name);
    c.key = std::move(d.key);
    channels_.push_back(std::move(c));
  }
}

void ChannelDelivery::install() {
  irc_.addHandler("001", [this](const ServerEvent& e) { onWelcome(e); });
  irc_.addHandler("JOIN", [this](const ServerEvent& e) { onJoin(e); });
  for (const char* code : {"NICK", "CHGHOST", "396"})
    irc_.addHandler(code, [this](const ServerEvent& e) { onPrefixChange(e); });
  irc_.addHandler("366", [this](const ServerEvent& e) { onNamesEnd(e); });
  irc_.addHandler("005", [this](const ServerEvent& e) { onSupport(e); });
  irc_.addHandler("PONG", [this](const ServerEvent& e) { onPong(e); });
  irc_.addHandler("NOTICE", [this](const ServerEvent& e) { onServerNotice(e); });
  irc_.addHandler("*", [this](const ServerEvent& e) { onAnyLine(e); });
  irc_.addHandler("*", [this](const ServerEvent& e) { onOtherRefusal(e); });
  // Clear refusals end the delivery at once, with the server's own words.
  for (const char* code : {"464", "465"})
    irc_.addHandler(code, [this](const ServerEvent& e) {
      refuse("IRC server refused the registration: " + e.message(), e.code);
    });
  // Some servers refuse a password, a banned client or a reconnection too
  // soon with no numeric at all: an ERROR line, then the close. Before this
  // connection's welcome nothing else ends a connection that way, and
  // dialling again would only repeat it. After it ("Excess Flood", "RecvQ
  // exceeded") the link is lost: the redial sends what was not confirmed.
  irc_.addHandler("ERROR", [this](const ServerEvent& e) { onServerError(e); });
  if (sasl_)
    irc_.addHandler("903", [this](const ServerEvent&) {
      std::lock_guard<std::mutex> lock(mutex_);
      loggedIn_ = true;
    });
  // 470: the server forwarded the client to another channel (+f); the names
  // list of this one would never come.
  for (const char* code : {"403", "405", "470", "471", "473", "474", "475", "476", "477", "489"})
    irc_.addHandler(code, [this](const ServerEvent& e) { onJoinRefused(e); });
  for (const char* code : {"401", "404"}) irc_.addHandler(code, [this](const ServerEvent& e) { onCannotSend(e); });
  // "No text to send" names no channel; ours is the only text we send.
  irc_.addHandler("412", [this](const ServerEvent& e) {
    std::vector<std::string> open;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Channel& c : channels_)
        if (!c.settled()) open.push_back(c.name);
    }
    if (!open.empty()) refuse("IRC server refused the message to " + namesText(open) + ": " + e.message(), e.code);
  });
}

// Under the lock; wakes the pacer and the watchdog.
void ChannelDelivery::wakeLocked() {
  ++events_;
  changed_.notify_all();
}

// Under the lock: the channel of ours a server's line names, twins aside.
ChannelDelivery::Channel* ChannelDelivery::channelNamed(std::string_view name) {
  const std::string wanted = irc_.foldedName(name);
  for (Channel& c : channels_)
    if (c.twin == none && irc_.foldedName(c.name) == wanted) return &c;
  return nullptr;
}

// Under the lock: the first channel of ours among the words of a notice.
ChannelDelivery::Channel* ChannelDelivery::channelInWords(std::string_view words) {
  size_t start = 0;
  while (start < words.size()) {
    size_t end = words.find(' ', start);
    if (end == std::string_view::npos) end = words.size();
    if (Channel* c = channelNamed(words.substr(start, end - start))) return c;
    start = end + 1;
  }
  return nullptr;
}

// Under the lock. Channels that the server's case mapping makes one: the
// later ones ride on the first. Only once the registration's lines, which
// announce the mapping, are in (a names list, or the answer to the PING
// behind them), and never one that has started.
void ChannelDelivery::mergeTwinsLocked() {
  for (size_t i = 1; i < channels_.size(); ++i) {
    Channel& c = channels_[i];
    if (c.twin != none || c.window || c.failure) continue;
    const std::string folded = irc_.foldedName(c.name);
    for (size_t j = 0; j < i; ++j)
      if (channels_[j].twin == none && irc_.foldedName(channels_[j].name) == folded) {
        c.twin = j;
        break;
      }
  }
}

// " to #b" where the log would not say which channel a line is about.
std::string ChannelDelivery::toName(const Channel& c) const {
  return channels_.size() > 1 ? " to " + c.name : "";
}

// Any activity. The connection's failure: sets failure_ unless an earlier
// one did, then ends the link at once: no QUIT, and no line still queued
// goes out.
void ChannelDelivery::refuse(std::string why, std::string code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) return;
    failure_ = Error{std::move(why)};
    failure_->code = std::move(code);
    failure_->step = "registration";
    wakeLocked();
  }
  irc_.endWithThisConnection();
  irc_.endConnection();
}

// Any activity. The end of one channel: the others go on.
void ChannelDelivery::failChannel(Channel& c, std::string why, std::string code, std::string step) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (failure_ || c.settled()) return;
  c.failure = Error{std::move(why)};
  c.failure->code = std::move(code);
  c.failure->step = std::move(step);
  c.failure->subject = c.name;
  wakeLocked();
  settle(lock);
}

// Under the lock, which it may release. Once every channel has its end:
// sets settled_, and QUIT goes when one of them has the message; with none,
// the link ends at once, as after a refusal.
void ChannelDelivery::settle(std::unique_lock<std::mutex>& lock) {
  if (settled_ || !std::all_of(channels_.begin(), channels_.end(), [](const Channel& c) { return c.settled(); }))
    return;
  settled_ = true;
  quitRequested_ = std::any_of(channels_.begin(), channels_.end(), [](const Channel& c) { return c.confirmed; });
  wakeLocked();
  const bool quit = quitRequested_;
  lock.unlock();
  if (quit) {
    irc_.requestQuit();
  } else {
    irc_.endWithThisConnection();
    irc_.endConnection();
  }
  lock.lock();
}

// Reader. Sets welcomed_, forgets the prefix of an earlier link. Several
// channels with skip-join wait for the end of the registration's lines,
// which tell how the server compares channel names; otherwise they start.
void ChannelDelivery::onWelcome(const ServerEvent& e) {
  std::string ping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    welcomed_ = true;
    prefix_.clear();
    nick_ = e.arguments.empty() ? irc_.currentNickname() : e.arguments.front();
    if (options_.skipJoin && channels_.size() > 1) {
      startToken_ = "roomcast-" + std::to_string(tokenBase_ + ++syncs_);
      ping = "PING :" + startToken_ + "\r\n";
    }
    // This link's channel types are the ones its server announces. A name
    // of another type than # may be no channel on this server, which would
    // take a line to it for one to a nickname: the JOIN or the lines wait
    // for the end of the registration's lines too, which say the server's
    // channel types (CHANTYPES).
    channelTypes_.reset();
    const bool otherTypes = std::any_of(channels_.begin(), channels_.end(),
                                        [](const Channel& c) { return c.name.front() != '#'; });
    if (ping.empty() && otherTypes) {
      startToken_ = "roomcast-" + std::to_string(tokenBase_ + ++syncs_);
      ping = "PING :" + startToken_ + "\r\n";
    }
  }
  if (!ping.empty()) return static_cast<void>(irc_.queueLine(ping));
  startChannels(false);
}

// Reader. Joins the channels that are not through yet (one JOIN for all),
// or with skip-join starts their lines at once (the registration's last
// lines, a MOTD among them, change nothing the server needs for them).
// Sets joinedOn; merges twins once the registration is known to be in.
void ChannelDelivery::startChannels(bool registered) {
  const int connection = irc_.connectionId();
  std::vector<Destination> join;
  std::vector<Channel*> post;
  std::vector<Channel*> untyped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (registered) mergeTwinsLocked();
    for (Channel& c : channels_) {
      if (c.settled()) continue;
      if (!typeKnownLocked(c)) {
        untyped.push_back(&c);
        continue;
      }
      if (!joinsFirstLocked(c)) {
        post.push_back(&c);
        continue;
      }
      c.joinedOn = connection;
      join.push_back({c.name, c.key});
    }
    if (!join.empty() && options_.skipJoin && options_.notice && !irc_.echoMessage() && !joinLogged_) {
      joinLogged_ = true;
      std::vector<std::string> names;
      for (const Channel& c : channels_)
        if (!c.settled() && !c.mustJoin) names.push_back(c.name);
      if (!names.empty())
        log_.line("joining " + namesText(names) + " first: a server drops a NOTICE from outside a channel unseen, "
                  "and this one does not show them back (echo-message)\n");
    }
  }
  for (Channel* c : untyped) failUntyped(*c);
  if (!join.empty())
    for (std::string& line : joinLines(std::move(join))) irc_.queueLine(std::move(line));
  for (Channel* c : post) startPosting(*c);
}

// Reader. A server's ERROR: its refusal before the welcome; after it, the
// end of the link, and the server's words come behind every line it sent
// us. With echo-message a line not shown back by then was not relayed;
// without, a window written behind a PING it did not answer was never
// handled. Those go on the next link as lines never sent, not as lines that
// may show twice.
void ChannelDelivery::onServerError(const ServerEvent& e) {
  if (!irc_.welcomedOnThisConnection()) return refuse("IRC server refused the registration: " + e.message(), "ERROR");
  const std::string words = asciiLower(e.message());
  if (words.find("flood") != std::string::npos || words.find("recvq") != std::string::npos) noteFlood();
  const int connection = irc_.connectionId();
  const bool echo = irc_.echoMessage();
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t unanswered = UINT64_MAX;  // the earliest window whose PING is out
  for (const Channel& c : channels_)
    if (!c.settled() && c.window && c.postingOn == connection && c.window->inFlight() && !c.syncToken.empty())
      unanswered = std::min(unanswered, c.flightSince);
  for (Channel& c : channels_)
    if (!c.settled() && c.window && c.postingOn == connection && (echo || c.flightSince > unanswered))
      c.window->unread();
}

// Reader. Sets floodedOn_: this connection's server said it went too fast.
void ChannelDelivery::noteFlood() {
  const int connection = irc_.connectionId();
  std::lock_guard<std::mutex> lock(mutex_);
  floodedOn_ = std::max(floodedOn_, connection);
}

// Under the lock. Whether c's first character is one of the channel types
// this connection's server announced; true while it has announced none.
bool ChannelDelivery::typeKnownLocked(const Channel& c) const {
  return !channelTypes_ || channelTypes_->find(c.name.front()) != std::string::npos;
}

// Any activity. The end of a channel whose name is of no type the server
// has: nothing goes to it.
void ChannelDelivery::failUntyped(Channel& c) {
  std::string types;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    types = channelTypes_.value_or("");
  }
  failChannel(c,
              "IRC server has no channel " + c.name + ": " +
                  (types.empty() ? std::string("it announces no channel types")
                                 : "its channel names start with " + types) +
                  " (CHANTYPES)",
              "chantypes", "check");
}

// Reader. The server's channel types (005 CHANTYPES), which come after its
// welcome: a channel of ours of another type ends before any line of the
// message goes to it.
void ChannelDelivery::onSupport(const ServerEvent& e) {
  std::vector<Channel*> untyped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 1; i + 1 < e.arguments.size(); ++i) {
      const std::string& token = e.arguments[i];
      if (token == "CHANTYPES" || token.rfind("CHANTYPES=", 0) == 0)
        channelTypes_ = token.size() > 10 ? token.substr(10) : "";
    }
    for (Channel& c : channels_)
      if (!c.settled() && !typeKnownLocked(c)) untyped.push_back(&c);
  }
  for (Channel* c : untyped) failUntyped(*c);
}

// Under the lock. Whether this connection joins c before posting: always
// without skip-join, and after a refusal for not being a member. ngIRCd and
// the hybrid family drop a NOTICE from outside a +n channel without a word,
// so that the PING sync would confirm what never arrived: notices skip the
// JOIN only where echo-message confirms each one.
bool ChannelDelivery::joinsFirstLocked(const Channel& c) {
  if (!options_.skipJoin || c.mustJoin) return true;
  return options_.notice && !irc_.echoMessage();
}

// Reader. Sets prefix_: the server shows our JOIN to us as it shows our
// lines to the channel, with our nickname, user name and host as it knows
// them, cloaks included.
void ChannelDelivery::onJoin(const ServerEvent& e) {
  if (e.arguments.empty() || asciiLower(e.nick) != asciiLower(irc_.currentNickname())) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (channelNamed(e.arguments.front())) prefix_ = e.source;
}

// Reader. Our prefix after the welcome: a NICK of ours (an operator's
// SANICK, services' enforcement) shows the rest of it too; a CHGHOST (the
// chghost capability) gives user and host; a 396 the host a cloak or an
// operator set. The server relays each of our lines with the prefix it has
// when it reads the line, and cuts what no longer fits, so the pieces not
// yet written are cut again for the new one.
void ChannelDelivery::onPrefixChange(const ServerEvent& e) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_ || nick_.empty()) return;
  const std::string before = prefix_;
  if (e.code == "NICK") {
    if (e.nick.empty() || asciiLower(e.nick) != asciiLower(nick_) || e.arguments.empty() ||
        e.arguments.front().empty() || e.arguments.front().find(' ') != std::string::npos)
      return;
    nick_ = e.arguments.front();
    prefix_ = nick_ + e.source.substr(e.source.find('!'));
  } else if (e.code == "CHGHOST") {
    if (e.nick.empty() || asciiLower(e.nick) != asciiLower(nick_) || e.arguments.size() < 2) return;
    prefix_ = nick_ + "!" + e.arguments[0] + "@" + e.arguments[1];
  } else {  // 396: our nick, then the host or user@host
    if (e.arguments.size() < 3 || prefix_.empty() || e.arguments[1].empty()) return;
    const std::string& shown = e.arguments[1];
    const size_t at = prefix_.find('@');
    if (shown.find('@') != std::string::npos)
      prefix_ = nick_ + "!" + shown;
    else if (at != std::string::npos)
      prefix_ = prefix_.substr(0, at + 1) + shown;
  }
  if (prefix_ == before) return;
  relimitLocked();
  wakeLocked();
}

// Under the lock. prefix_ has changed: the windows posting on this
// connection cut what they have not written to it.
void ChannelDelivery::relimitLocked() {
  const int connection = irc_.connectionId();
  for (Channel& c : channels_)
    if (!c.settled() && c.window && c.postingOn == connection)
      c.window->relimit(relayedTextLimit(prefix_.size(), command_, c.name));
}

// Reader. The end of a channel's names list starts its lines. With
// skip-join after a refusal: sets memberOn and lets the window go on with
// the refused lines.
void ChannelDelivery::onNamesEnd(const ServerEvent& e) {
  if (e.arguments.size() < 2) return;
  const int connection = irc_.connectionId();
  Channel* c;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mergeTwinsLocked();
    c = channelNamed(e.arguments[1]);
    if (!c) return;
    c->memberOn = connection;
    if (c->postingOn == connection && c->window) {
      c->window->resume();
      wakeLocked();
      if (c->joinedOn == connection && c->mustJoin)
        log_.line(c->name + " refused a line from outside it: " + c->outsideWords + "; joined it\n");
      return;
    }
  }
  startPosting(*c);
}

// Reader. Once per connection sets c's postingOn and startedOn and
// (re)starts its window: the first time with all the lines, on a later
// connection with the ones not confirmed. A new connection is a new flood
// budget: the pace slows down (the window's and the connection's) only
// when a link since the last start was cut off for flooding, as its server
// said; a link lost in any other way resumes at the normal pace. The pacer
// sends them.
void ChannelDelivery::startPosting(Channel& c) {
  const int connection = irc_.connectionId();
  const bool echo = irc_.echoMessage();
  const std::string nickname = irc_.currentNickname();
  std::vector<size_t> again;
  size_t total;
  std::string why, code;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (failure_ || c.settled() || c.postingOn == connection) return;
    if (!typeKnownLocked(c)) {
      lock.unlock();
      return failUntyped(c);
    }
    const auto now = Clock::now();
    const size_t prefix = prefix_.empty() ? assumedPrefixLength(nickname) : prefix_.size();
    const size_t limit = relayedTextLimit(prefix, command_, c.name);
    if (!c.window) {
      c.window.emplace(lines_, limit, options_.pacing);
      c.progressAt = now + options_.limits.progressEvery;
    } else if (floodedOn_ >= c.startedOn) {
      c.window->slowDown();
    }
    c.startedOn = connection;
    c.window->unwritten(c.onSocket);
    again = c.window->start(now, echo, limit);
    if (stoppedWordsLocked(c, why, code)) {
      lock.unlock();
      return failChannel(c, std::move(why), std::move(code), "line");
    }
    c.refusedWords.clear();
    if (options_.skipJoin && c.joinedOn != connection) c.window->probeFirst();
    total = c.window->total();
    c.postingOn = connection;
    c.joinDue = false;  // a JOIN owed to a lost link: this one has its own
    c.syncToken.clear();
    if (pacedOn_ != connection) {
      if (pacedOn_ != 0 && floodedOn_ >= pacedOn_) pace_.slowDown();
      pace_.reset(now);
      pacedOn_ = connection;
    }
    wakeLocked();
  }
  if (!again.empty())
    log_.line(describePieces(again) + " of " + std::to_string(total) + toName(c) +
              " sent again after the link was lost; some may show twice\n");
}

// Reader. The answer to a window's PING: clears its syncToken and settles
// the window; or the one that starts several channels with skip-join.
// After a refusal nothing is confirmed: the reader still dispatches what it
// read behind the refusal, this PONG among it.
void ChannelDelivery::onPong(const ServerEvent& e) {
  std::vector<size_t> again;
  size_t total = 0;
  bool echo = false, twice = false, forPrefix = false, stopped = false, forJoin = false, changed = false;
  std::optional<std::string> refusal;
  std::string progress, ended, code;
  Channel* c = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_ || e.message().empty()) return;
    if (e.message() == startToken_) {
      startToken_.clear();
    } else {
      for (Channel& each : channels_)
        if (each.window && each.syncToken == e.message()) c = &each;
      if (!c || c->settled()) return;
      c->syncToken.clear();
      again = c->window->synced(Clock::now());
      progress = progressLocked(*c);
      total = c->window->total();
      echo = c->window->echo();
      twice = c->window->mayShowTwice();
      changed = c->window->shownChanged();
      forPrefix = c->window->againForPrefix();
      refusal = c->window->refusal();
      stopped = stoppedWordsLocked(*c, ended, code);
      c->refusedWords.clear();
      // The "joined it" line says why these go again, unless some of them
      // may have arrived.
      forJoin = c->window->waitedForJoin();
      if (forJoin && !twice) again.clear();
      wakeLocked();
    }
  }
  if (!c) return startChannels(true);
  if (stopped) return failChannel(*c, std::move(ended), std::move(code), "line");
  if (refusal) return failChannel(*c, "IRC server refused the message to " + c->name + ": " + *refusal, "", "line");
  if (!progress.empty()) log_.line(progress);
  if (again.empty()) return;
  std::string why;
  if (forPrefix)
    why = " sent again: our prefix grew while they were on their way, so the server may have cut them; some may "
          "show twice\n";
  else if (forJoin)
    why = " sent again once joined: the server refused one of them from outside " + c->name +
          "; some may show twice\n";
  else if (!echo)
    why = " sent again after the server throttled them; some may show twice\n";
  else if (changed)
    why = " sent again: the server did not show them back as sent; some may show twice\n";
  else
    why = again.size() == 1
              ? " not shown back by the server: it goes again after a pause unless the server shows it then; some "
                "may show twice\n"
              : " not shown back by the server: they go again after a pause unless the server shows them then; some "
                "may show twice\n";
  log_.line(describePieces(again) + " of " + std::to_string(total) + toName(*c) + why);
}

// Under the lock. Whether c's window has ended the delivery to it on a
// window's answer or a new link's start: a refused line never shown back
// (why and code: the server's words and the code for the hint), or lines
// missing ahead of lines shown back, which no line sent now can mend.
bool ChannelDelivery::stoppedWordsLocked(const Channel& c, std::string& why, std::string& code) const {
  const SendWindow& w = *c.window;
  if (w.lineRefused()) {
    why = "IRC server refused the message to " + c.name + ": " + c.refusedWords;
    // Once lines went through, the channel lets the bot speak: a hint that
    // it does not would name the wrong cause.
    const bool someIn = w.confirmed() > 0 || !w.doubtful().empty();
    code = someIn ? "" : refusalCode(c.refusedCode, c.refusedWords, irc_.saslOffered());
    return true;
  }
  if (!w.gap()) return false;
  const SendWindow::Gap& gap = *w.gap();
  const std::string to = " of the message to " + c.name;
  why = "IRC server ";
  if (!gap.cut.empty()) why += "cut " + describePieces(gap.cut) + to + " at its length limit";
  if (!gap.missing.empty())
    why += (gap.cut.empty() ? "" : " and ") + std::string("did not ") + (gap.changed ? "show " : "relay ") +
           describePieces(gap.missing) + (gap.cut.empty() ? to : "") + (gap.changed ? " back as sent" : "") +
           (gap.words.empty() ? "" : " (" + gap.words + ")");
  // A cut piece shown back behind another is named once, as cut.
  std::vector<size_t> after;
  for (size_t i : gap.after)
    if (std::find(gap.cut.begin(), gap.cut.end(), i) == gap.cut.end()) after.push_back(i);
  why += " but relayed " + describePieces(after) + " after " +
         (gap.missing.size() + gap.cut.size() == 1 ? "it" : "them") +
         (gap.missing.empty() ? ": the rest, sent now, would show out of order"
                              : ": sent again, the message would show out of order");
  code.clear();
  return true;
}

// Reader, under the lock. c's progress line when one is due (moves its
// progressAt and progressShown), counting only confirmed lines; none once
// all are, nor while no more are than the last line said.
std::string ChannelDelivery::progressLocked(Channel& c) {
  const auto now = Clock::now();
  const size_t posted = c.window->confirmed();
  if (now < c.progressAt || c.window->finished() || posted <= c.progressShown) return "";
  c.progressShown = posted;
  c.progressAt = now + options_.limits.progressEvery;
  return "posted " + std::to_string(posted) + " of " + std::to_string(c.window->total()) + " lines to " + c.name +
         "\n";
}

// Reader. A server's NOTICE to us while lines are in flight marks a window
// throttled or refused: the hybrid family's words for a line to a channel
// it dropped (which name the channel) mark that channel's, words of its
// own, which may mean a drop as well (InspIRCd's repeat filter has nothing
// else), the window they came after. Before the lines (the lookups of the
// registration, a MOTD's notices) and between windows they are about
// nothing we sent.
void ChannelDelivery::onServerNotice(const ServerEvent& e) {
  if (!e.nick.empty()) return;  // from a user, not from the server
  // A throttle notice, whatever it is about, says this link went faster
  // than the server takes.
  if (asciiLower(e.message()).find("throttled") != std::string::npos) noteFlood();
  if (e.arguments.size() < 2) return;
  if (asciiLower(e.arguments.front()) != asciiLower(irc_.currentNickname())) return;
  const int connection = irc_.connectionId();
  const bool throttle = e.message().find("throttled due to flooding") != std::string::npos;
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_) return;
  // The server handles our lines in order and says so right away, and the
  // pacer writes one channel's window and its PING before the next one's:
  // words that name no channel are about the earliest window in flight.
  Channel* charged = throttle ? channelInWords(e.message()) : nullptr;
  if (!charged)
    for (Channel& c : channels_) {
      if (c.settled() || !c.window || c.postingOn != connection || !c.window->inFlight()) continue;
      if (!charged || c.flightSince < charged->flightSince) charged = &c;
    }
  if (!charged || charged->settled() || !charged->window || charged->postingOn != connection ||
      !charged->window->inFlight())
    return;
  if (throttle)
    charged->window->throttled();
  else
    charged->window->refused(e.message());
  wakeLocked();
}

// Reader. With echo-message the server shows each of our lines back once it
// has relayed it: confirms that piece of its channel's window. Read from
// the raw line: a line of ours that looks like a CTCP query has another
// code by then.
void ChannelDelivery::onAnyLine(const ServerEvent& e) {
  if (e.nick.empty() || !irc_.echoMessage() || asciiLower(e.nick) != asciiLower(irc_.currentNickname())) return;
  auto own = parseServerLine(e.raw);
  if (!own || own->code != command_ || own->arguments.size() < 2) return;
  const int connection = irc_.connectionId();
  Channel* c;
  std::vector<size_t> cuts;
  size_t total;
  std::string why, code;
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    c = failure_ ? nullptr : channelNamed(own->arguments[0]);
    if (!c || c->settled() || !c->window || c->postingOn != connection) return;
    // The echo carries our prefix as the server relays it, which is what
    // it cuts to its length limit: a cloak or vhost set without a word, or
    // a longer one than assumed before any JOIN of ours was shown back.
    // What is not written yet is cut to fit it.
    const bool full = e.source.find('!') != std::string::npos && e.source.find('@') != std::string::npos;
    if (full && !nick_.empty() && e.source != prefix_) {
      prefix_ = e.source;
      relimitLocked();
    }
    // The line as the server relayed it, tags aside: one that reached the
    // limit may have been cut there.
    const size_t tags = e.raw[0] == '@' ? e.raw.find(' ') + 1 : 0;
    c->window->echoed(own->arguments.back(), reachesRelayLimit(e.raw.size() - tags + 2));
    cuts = c->window->takeCuts();
    total = c->window->total();
    if (!c->refusedWords.empty() && c->window->takeAnsweredNone()) {
      if (!std::exchange(c->answeredNoneSaid, true))
        log_.line(answeredNoneLine(c->name, c->refusedCode, c->refusedWords));
      c->refusedWords.clear();
    }
    // A late echo (its window answered) of a line the rest of a cut one
    // was still to go ahead of.
    stopped = !c->window->inFlight() && stoppedWordsLocked(*c, why, code);
    wakeLocked();
  }
  if (!cuts.empty())
    log_.line(describePieces(cuts) + " of " + std::to_string(total) + toName(*c) +
              " cut by the server on the way: the rest goes as a line of its own\n");
  if (stopped) failChannel(*c, std::move(why), std::move(code), "line");
}

// Reader. 401 and 404 for a channel before its message is confirmed end
// that channel with the server's words, except a 404 with skip-join while
// we are not in it: then its window holds the refused lines (404 is what
// ngIRCd, InspIRCd and hybrid send a non-member in a +n channel) and the
// pacer joins; sets joinedOn, mustJoin and joinDue. One after the JOIN's
// names list no JOIN cures.
void ChannelDelivery::onCannotSend(const ServerEvent& e) {
  if (e.arguments.size() < 3) return;
  refuseLine(e.arguments[1], e.code, e.message(), true);
}

// Reader. Servers refuse a line with numerics of their own (Bahamut's 408
// for colours, 482, 486, 492, 531 and more) and IRCv3 with FAIL: any error
// numeric that names our channel while a line of ours is on its way to it,
// and a FAIL for our command, is a refusal of that line. The numerics
// handled on their own, or about the registration, are left to their
// handlers.
void ChannelDelivery::onOtherRefusal(const ServerEvent& e) {
  if (e.code == "FAIL") {
    if (e.arguments.size() < 3 || asciiUpper(e.arguments[0]) != command_) return;
    std::string target;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 2; target.empty() && i + 1 < e.arguments.size(); ++i)
        if (channelNamed(e.arguments[i])) target = e.arguments[i];
      // One that names no channel is about the earliest window in flight:
      // the server answers in order.
      const Channel* earliest = nullptr;
      for (const Channel& c : channels_)
        if (target.empty() && !c.settled() && c.window && c.postingOn == irc_.connectionId() &&
            c.window->inFlight() && (!earliest || c.flightSince < earliest->flightSince))
          earliest = &c;
      if (earliest) target = earliest->name;
    }
    if (!target.empty()) refuseLine(target, e.code, e.message(), false);
    return;
  }
  static const std::initializer_list<const char*> handled = {
      "401", "403", "404", "405", "412", "431", "432", "433", "436", "451", "461", "464", "465",
      "470", "471", "473", "474", "475", "476", "477", "489", "901", "902", "903", "904", "905"};
  const bool error = e.code.size() == 3 && e.code >= "400" && e.code <= "599";
  if (!error || e.arguments.size() < 3 ||
      std::any_of(handled.begin(), handled.end(), [&](const char* code) { return e.code == code; }))
    return;
  refuseLine(e.arguments[1], e.code, e.message(), false);
}

// Reader, the lock not held. A refusal of a line to the channel named
// name; known: a numeric that refuses one (401, 404), which ends a channel
// whose window is not in flight too, where others only count with a line
// of ours on its way.
void ChannelDelivery::refuseLine(const std::string& name, const std::string& numeric, const std::string& words,
                                 bool known) {
  Channel* c;
  std::string noLine;
  bool answered = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    c = channelNamed(name);
    if (!c || c->confirmed) return;
    const int connection = irc_.connectionId();
    if (!known && (c->failure || failure_ || !c->window || c->postingOn != connection || !c->window->inFlight()))
      return;
    if (numeric == "404" && options_.skipJoin && !c->failure && !failure_ && c->window &&
        c->postingOn == connection && c->memberOn != connection) {
      c->window->notMember();
      wakeLocked();
      if (c->joinedOn == connection) return;
      c->joinedOn = connection;
      c->mustJoin = c->joinDue = true;
      c->outsideWords = words;
      return;
    }
    // A refusal belongs to the line it answers. With nothing of ours on its
    // way it answers none; with echoes, the first line not shown back, which
    // the window's answer tells (an echo of it may still come); without,
    // one of the window's, and the window's answer tells whether any other
    // may have arrived.
    if (!c->failure && !failure_ && c->window && c->postingOn == connection && !c->window->stopped()) {
      bool none = !c->window->inFlight();
      if (none) {
        noLine = answeredNoneLine(c->name, numeric, words);
      } else {
        c->window->refusedLine();
        if (c->refusedWords.empty()) {
          c->refusedWords = words;
          c->refusedCode = numeric;
        }
        none = c->window->echo() && c->window->takeAnsweredNone();
        if (none) {
          noLine = answeredNoneLine(c->name, c->refusedCode, c->refusedWords);
          c->refusedWords.clear();
        }
        wakeLocked();
        if (!none) return;
      }
      if (none) {
        if (std::exchange(c->answeredNoneSaid, true)) return;
        answered = true;
      }
    }
  }
  if (answered) return log_.line(noLine);
  failChannel(*c, "IRC server refused the message to " + c->name + ": " + words,
              refusalCode(numeric, words, irc_.saslOffered()), "line");
}

// Reader. A channel that refuses us: the answer to our JOIN, or to a line
// (ngIRCd's 477 for +M, also after a JOIN it took; with skip-join before
// any JOIN of it, a 403 for a channel that does not exist).
void ChannelDelivery::onJoinRefused(const ServerEvent& e) {
  if (e.arguments.size() < 3) return;
  Channel* c;
  bool joining;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    c = channelNamed(e.arguments[1]);
    if (!c) return;
    const int connection = irc_.connectionId();
    joining = c->memberOn != connection && (!options_.skipJoin || c->joinedOn == connection);
  }
  failChannel(*c,
              (joining ? "IRC server refused to join " : "IRC server refused the message to ") + c->name + ": " +
                  e.message(),
              refusalCode(e.code, e.message(), irc_.saslOffered()), joining ? "join" : "line");
}

// Pacer thread. Writes the pieces when the windows let them go, each
// window's PING after it, and QUIT once every channel has its end.
void ChannelDelivery::pace(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop.stop_requested() && !failure_ && !settled_) {
    const uint64_t seen = events_;
    auto until = Clock::time_point::max();
    if (paceStep(lock, until)) continue;
    if (settled_) return;
    const auto changed = [&] { return events_ != seen; };
    if (until == Clock::time_point::max())
      changed_.wait(lock, stop, changed);
    else
      changed_.wait_until(lock, stop, until, changed);
  }
}

// Pacer thread, under the lock (released while a line is queued). Writes a
// JOIN a refusal made due (clears joinDue), or takes the next action of the
// windows in turn, so that the channels share the pace: a piece or a PING
// (sets syncToken) written, a channel through (sets confirmed, and QUIT
// once all are), or until set for a wait. Returns whether to look again at
// once.
bool ChannelDelivery::paceStep(std::unique_lock<std::mutex>& lock, Clock::time_point& until) {
  std::string line;
  std::function<void()> onWritten;
  int connection = 0;
  for (Channel& c : channels_)
    if (c.joinDue && !c.settled() && c.postingOn != 0) {
      // From here, so that no line the window counts as refused can be
      // written behind it.
      c.joinDue = false;
      line = c.join;
      connection = c.postingOn;
      break;
    }
  const auto now = Clock::now();
  // A window open (written, its PING not yet) has the pace to itself, so
  // that the server's words about a line belong to one window.
  size_t open = none;
  for (size_t i = 0; i < channels_.size(); ++i) {
    const Channel& c = channels_[i];
    if (!c.settled() && c.window && c.postingOn != 0 && c.window->inFlight() && c.syncToken.empty()) open = i;
  }
  for (size_t k = 0; line.empty() && k < channels_.size(); ++k) {
    const size_t i = (turn_ + k) % channels_.size();
    Channel& c = channels_[i];
    if (c.settled() || !c.window || c.postingOn == 0 || (open != none && i != open)) continue;
    const bool opening = !c.window->inFlight();
    const auto action = c.window->next(now, &pace_);
    connection = c.postingOn;
    if (action.kind == SendWindow::Action::write) {
      line = command_ + " " + c.name + " :" + c.window->text(action.piece) + "\r\n";
      if (opening) {
        c.flightSince = ++flights_;
        c.onSocket = 0;
      }
      // The writer says when it is out: a piece that never left did not
      // arrive, whatever ends the link.
      onWritten = [this, &c, flight = c.flightSince, out = c.window->flightSize()] {
        std::lock_guard<std::mutex> written(mutex_);
        if (c.flightSince == flight) c.onSocket = std::max(c.onSocket, out);
      };
      turn_ = i + 1;
    } else if (action.kind == SendWindow::Action::sync) {
      c.syncToken = "roomcast-" + std::to_string(tokenBase_ + ++syncs_);
      line = "PING :" + c.syncToken + "\r\n";
    } else if (action.kind == SendWindow::Action::done) {
      c.confirmed = true;
      wakeLocked();
    } else {
      until = std::min(until, action.until);
    }
  }
  if (line.empty()) {
    settle(lock);
    return false;
  }
  lock.unlock();
  const bool queued = irc_.queueLineOn(connection, std::move(line), std::move(onWritten));
  lock.lock();
  // That link has ended; the next one's names lists start again.
  if (!queued)
    for (Channel& c : channels_)
      if (c.postingOn == connection) c.postingOn = 0;
  return true;
}

// Watchdog thread, under the lock. What c was waiting for when the time ran
// out.
std::string ChannelDelivery::timeoutWordsLocked(const Channel& c) const {
  const std::string after = "timed out after " + secondsOf(options_.limits.delivery) + " s";
  if (!welcomed_ || !startToken_.empty()) {
    const std::string waited =
        after + (sasl_ && !loggedIn_ ? " waiting for the SASL login" : " waiting for the server's welcome");
    // Links that ended before it hold the cause; the time-out alone hides it.
    const std::string ends = welcomed_ ? "" : linkEndsText(irc_.linkEnds());
    return ends.empty() ? waited : waited + ": " + ends;
  }
  if (!c.window) return after + " waiting for the names list of " + c.name;
  if (c.window->confirmed() == 0) return after + " waiting for the server to confirm the message to " + c.name;
  return after;
}

// Watchdog thread. When the deadline passes before every channel has its
// end, sets failure_ and the failure of each open channel, and ends the
// link; once QUIT is on its way, ends a link the server has not closed
// closeAfterQuit after the quit request.
void ChannelDelivery::watch(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_until(lock, stop, deadline_, [&] { return settled_ || failure_.has_value(); })) {
    if (stop.stop_requested()) return;
    for (Channel& c : channels_)
      if (!c.settled()) {
        c.failure = Error{timeoutWordsLocked(c), ErrorKind::Timeout};
        if (!welcomed_ && closedBeforeFirstLine(irc_.linkEnds())) c.failure->code = "silent-close";
        const bool refused = c.window && c.window->inFlight() && !c.refusedWords.empty();
        if (c.window) {
          c.window->unwritten(c.onSocket);
          c.window->abandon();
        }
        // A refusal whose window the server never answered: its words say
        // more than the time-out.
        if (refused) {
          const bool someIn = c.window->confirmed() > 0 || !c.window->doubtful().empty();
          c.failure = Error{"IRC server refused the message to " + c.name + ": " + c.refusedWords};
          c.failure->code = someIn ? "" : refusalCode(c.refusedCode, c.refusedWords, irc_.saslOffered());
          c.failure->step = "line";
          c.failure->subject = c.name;
        }
      }
    failure_ = Error{"timed out", ErrorKind::Timeout};
    wakeLocked();
    lock.unlock();
    irc_.endWithThisConnection();
    irc_.endConnection();
    return;
  }
  if (!quitRequested_) return;
  // One that stops reading keeps QUIT from ever being written, and the
  // writer's own deadline would take the run past its bound. The close is
  // waited for within the delivery's bound too: a step is told 120 s.
  const auto closeBy = std::min(deadline_, Clock::now() + options_.limits.closeAfterQuit);
  if (changed_.wait_until(lock, stop, closeBy, [] { return false; }) || stop.stop_requested()) return;
  lock.unlock();
  irc_.endConnection();
}

Status ChannelDelivery::run(const std::string& server) {
  auto connected = irc_.connectAndRegister(server.empty() ? kDefaultIrcServer : server);
  if (!connected) return connected;
  std::jthread pacer([this](std::stop_token stop) { pace(stop); });
  std::jthread watchdog([this](std::stop_token stop) { watch(stop); });
  Status ended = irc_.runUntilQuit();
  watchdog.request_stop();
  pacer.request_stop();
  watchdog.join();
  pacer.join();
  return outcome(ended);
}

// Under the lock: why c does not have the message; none when it has.
std::optional<Error> ChannelDelivery::failureOf(const Channel& c, const Status& ended) const {
  const Channel& own = c.twin != none ? channels_[c.twin] : c;
  if (own.confirmed) return std::nullopt;
  if (own.failure) return *own.failure;
  if (failure_) return *failure_;
  if (!ended) return ended.error();  // a refused login or nickname, a certificate that failed on a redial
  return Error{"connection lost before the message was sent: " + irc_.lastLoss()};
}

// After the threads: the result, with what each channel has already seen,
// so that nobody posts it all again.
Status ChannelDelivery::outcome(const Status& ended) {
  std::lock_guard<std::mutex> lock(mutex_);
  // What arrived: the confirmed lines, and the ones that may have (in a
  // window the server spoke against, or on their way when it ended).
  const auto progress = [](const SendWindow& w, const std::string& to) -> std::string {
    const size_t posted = w.confirmed();
    const std::vector<size_t> maybe = w.doubtful();
    const std::string total = std::to_string(w.total());
    if (maybe.empty()) return posted > 0 ? "posted " + std::to_string(posted) + " of " + total + " lines" + to : "";
    if (posted == 0) return describePieces(maybe) + " of " + total + " may have arrived" + (to.empty() ? "" : " in" + to.substr(3));
    return "posted " + std::to_string(posted) + " of " + total + " lines" + to + " (" + describePieces(maybe) +
           " may have arrived too)";
  };
  const bool several = channels_.size() > 1;
  std::vector<DestinationResult> results;
  for (const Channel& c : channels_) {
    const Channel& own = c.twin != none ? channels_[c.twin] : c;
    DestinationResult r{c.name, failureOf(c, ended), ""};
    if (r.failure && own.window) r.progress = progress(*own.window, several ? "" : " to " + c.name);
    results.push_back(std::move(r));
  }
  if (several) return deliveryReport(results);
  if (!results.front().failure) return {};
  Error error = std::move(*results.front().failure);
  if (!results.front().progress.empty()) error.text = results.front().progress + ", then: " + error.text;
  return tl::unexpected(std::move(error));
}

}  // namespace roomcast
