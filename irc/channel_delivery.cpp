// The delivery's handlers, pacer and watchdog. Servers handle a client's
// lines in order: every refusal, throttle notice and echo of a window comes
// before the answer to the PING that ends it, which is what lets a PONG
// confirm the window.
#include "irc/channel_delivery.h"

#include <cstdio>
#include <thread>

#include "irc/message_lines.h"
#include "support/ascii.h"

namespace roomcast {

std::string secondsOf(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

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

// The key is the JOIN's last parameter: one with a space (or a leading ":")
// goes whole as the trailing one, so that the server refuses the key it was
// given instead of the line.
std::string joinLine(const std::string& target, const std::string& channelKey) {
  const std::string key = stripLineBreaks(channelKey);
  const bool trailing = key.find(' ') != std::string::npos || (!key.empty() && key[0] == ':');
  return "JOIN " + target + (key.empty() ? "" : (trailing ? " :" : " ") + key) + "\r\n";
}

}  // namespace

ChannelDelivery::ChannelDelivery(IrcConnection& irc, std::string target, const std::vector<std::string>& lines,
                                 const IrcDeliveryOptions& options, LineLog& log, Clock::time_point deadline)
    : irc_(irc),
      target_(std::move(target)),
      lines_(lines),
      options_(options),
      log_(log),
      deadline_(deadline),
      command_(options.notice ? "NOTICE" : "PRIVMSG"),
      join_(joinLine(target_, options.channelKey)),
      echoChannel_(asciiLower(target_.substr(0, target_.find(',')))),
      tokenBase_(confirmationTokenBase()),
      sasl_(!options.login.saslPassword.empty()) {}

void ChannelDelivery::install() {
  irc_.addHandler("001", [this](const ServerEvent& e) { onWelcome(e); });
  irc_.addHandler("JOIN", [this](const ServerEvent& e) { onJoin(e); });
  irc_.addHandler("366", [this](const ServerEvent& e) { onNamesEnd(e); });
  irc_.addHandler("PONG", [this](const ServerEvent& e) { onPong(e); });
  irc_.addHandler("NOTICE", [this](const ServerEvent& e) { onServerNotice(e); });
  irc_.addHandler("*", [this](const ServerEvent& e) { onAnyLine(e); });
  // Clear refusals end the delivery at once, with the server's own words.
  for (const char* code : {"464", "465"})
    irc_.addHandler(code, [this](const ServerEvent& e) { refuse("IRC server refused the registration: " + e.message()); });
  // Some servers refuse a password, a banned client or a reconnection too
  // soon with no numeric at all: an ERROR line, then the close. Before this
  // connection's welcome nothing else ends a connection that way, and
  // dialling again would only repeat it. After it ("Excess Flood", "RecvQ
  // exceeded") the link is lost: the redial sends what was not confirmed.
  irc_.addHandler("ERROR", [this](const ServerEvent& e) {
    if (!irc_.welcomedOnThisConnection()) refuse("IRC server refused the registration: " + e.message());
  });
  if (sasl_)
    irc_.addHandler("903", [this](const ServerEvent&) {
      std::lock_guard<std::mutex> lock(mutex_);
      loggedIn_ = true;
    });
  // 470: the server forwarded the client to another channel (+f); the names
  // list of this one would never come.
  for (const char* code : {"403", "405", "470", "471", "473", "474", "475", "476", "477", "489"})
    irc_.addHandler(code, [this](const ServerEvent& e) {
      if (e.arguments.size() < 3 || !namesConfiguredChannel(target_, e.arguments[1])) return;
      // With skip-join before any JOIN, the answer to a line (ngIRCd's 477
      // for +M, a 403 for a channel that does not exist).
      if (options_.skipJoin && !joinSent())
        return refuse("IRC server refused the message to " + target_ + ": " + e.message());
      refuse("IRC server refused to join " + target_ + ": " + e.message());
    });
  for (const char* code : {"401", "404"}) irc_.addHandler(code, [this](const ServerEvent& e) { onCannotSend(e); });
  // "No text to send" names no channel; ours is the only text we send.
  irc_.addHandler("412", [this](const ServerEvent& e) {
    if (!isConfirmed()) refuse("IRC server refused the message to " + target_ + ": " + e.message());
  });
}

// Under the lock; wakes the pacer and the watchdog.
void ChannelDelivery::wakeLocked() {
  ++events_;
  changed_.notify_all();
}

bool ChannelDelivery::joinSent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return joinedOn_ == irc_.connectionId();
}

bool ChannelDelivery::isConfirmed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return confirmed_;
}

// Any activity. Sets failure_ unless an earlier one did, then ends the link
// at once: no QUIT, and no line still queued goes out.
void ChannelDelivery::refuse(std::string why) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) return;
    failure_ = std::move(why);
    wakeLocked();
  }
  irc_.endWithThisConnection();
  irc_.endConnection();
}

// Reader. Sets welcomed_, forgets the prefix of an earlier link; joins, or
// with skip-join starts the lines at once (the registration's last lines,
// a MOTD among them, change nothing the server needs for them).
void ChannelDelivery::onWelcome(const ServerEvent&) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    welcomed_ = true;
    prefix_.clear();
  }
  if (!joinsFirst()) return startPosting();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    joinedOn_ = irc_.connectionId();
  }
  irc_.queueLine(join_);
}

// Reader. Whether this connection joins before posting: always without
// skip-join, and after a refusal for not being a member. ngIRCd and the
// hybrid family drop a NOTICE from outside a +n channel without a word, so
// that the PING sync would confirm what never arrived: notices skip the
// JOIN only where echo-message confirms each one. Sets joinLogged_.
bool ChannelDelivery::joinsFirst() {
  if (!options_.skipJoin) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (mustJoin_) return true;
  if (!options_.notice || irc_.echoMessage()) return false;
  if (!joinLogged_)
    log_.line("joining " + target_ + " first: a server drops a NOTICE from outside a channel unseen, "
              "and this one does not show them back (echo-message)\n");
  joinLogged_ = true;
  return true;
}
// Reader. Sets prefix_: the server shows our JOIN to us as it shows our
// lines to the channel, with our nickname, user name and host as it knows
// them, cloaks included.
void ChannelDelivery::onJoin(const ServerEvent& e) {
  if (e.arguments.empty() || !namesConfiguredChannel(target_, e.arguments.front())) return;
  if (asciiLower(e.nick) != asciiLower(irc_.currentNickname())) return;
  std::lock_guard<std::mutex> lock(mutex_);
  prefix_ = e.source;
}

// Reader. The end of our channel's names list starts the lines.
// With skip-join after a refusal: sets memberOn_ and lets the window go on
// with the refused lines.
void ChannelDelivery::onNamesEnd(const ServerEvent& e) {
  if (e.arguments.size() < 2 || !namesConfiguredChannel(target_, e.arguments[1])) return;
  const int connection = irc_.connectionId();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    memberOn_ = connection;
    if (postingOn_ == connection && window_) {
      window_->resume();
      wakeLocked();
      if (joinedOn_ == connection && mustJoin_)
        log_.line(target_ + " takes messages only from its members (+n): joined it\n");
      return;
    }
  }
  startPosting();
}

// Reader. Once per connection sets postingOn_ and (re)starts window_: the
// first time with all the lines, on a later connection with the ones not
// confirmed, at a slower pace (the last link may have been cut off for
// flooding). The pacer sends them.
void ChannelDelivery::startPosting() {
  const int connection = irc_.connectionId();
  const bool echo = irc_.echoMessage();
  const std::string nickname = irc_.currentNickname();
  std::vector<size_t> again;
  size_t total;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_ || confirmed_ || postingOn_ == connection) return;
    const size_t prefix = prefix_.empty() ? assumedPrefixLength(nickname) : prefix_.size();
    const size_t limit = relayedTextLimit(prefix, command_, target_);
    if (!window_) {
      window_.emplace(piecesAt(lines_, limit), options_.pacing);
      progressAt_ = Clock::now() + options_.limits.progressEvery;
    } else
      window_->slowDown();
    again = window_->start(Clock::now(), echo, limit);
    total = window_->total();
    postingOn_ = connection;
    joinDue_ = false;  // a JOIN owed to a lost link: this one has its own
    syncToken_.clear();
    wakeLocked();
  }
  if (!again.empty())
    log_.line(describePieces(again) + " of " + std::to_string(total) +
              " sent again after the link was lost; some may show twice\n");
}

// Reader. The answer to our PING: clears syncToken_ and settles the window.
// After a refusal nothing is confirmed: the reader still dispatches what it
// read behind the refusal, this PONG among it.
void ChannelDelivery::onPong(const ServerEvent& e) {
  std::vector<size_t> again;
  size_t total;
  bool echo;
  std::optional<std::string> refusal;
  std::string progress;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_ || !window_ || syncToken_.empty() || e.message() != syncToken_) return;
    syncToken_.clear();
    again = window_->synced(Clock::now());
    progress = progressLocked();
    total = window_->total();
    echo = window_->echo();
    refusal = window_->refusal();
    // The "joined it" line says why these go again.
    if (window_->waitedForJoin()) again.clear();
    wakeLocked();
  }
  if (refusal) return refuse("IRC server refused the message to " + target_ + ": " + *refusal);
  if (!progress.empty()) log_.line(progress);
  if (again.empty()) return;
  log_.line(describePieces(again) + " of " + std::to_string(total) +
            (echo ? " sent again: the server did not relay them\n"
                  : " sent again after the server throttled them; some may show twice\n"));
}

// Reader, under the lock. The progress line when one is due (moves
// progressAt_), counting only confirmed lines; none once all are.
std::string ChannelDelivery::progressLocked() {
  const auto now = Clock::now();
  if (now < progressAt_ || window_->finished()) return "";
  progressAt_ = now + options_.limits.progressEvery;
  return "posted " + std::to_string(window_->confirmed()) + " of " + std::to_string(window_->total()) +
         " lines to " + target_ + "\n";
}

// Reader. A server's NOTICE to us while lines are in flight marks the
// window throttled or refused: the hybrid family's words for a line to a
// channel it dropped, or words of its own, which may mean a drop as well
// (InspIRCd's repeat filter has nothing else). Before the lines (the
// lookups of the registration, a MOTD's notices) and between windows they
// are about nothing we sent.
void ChannelDelivery::onServerNotice(const ServerEvent& e) {
  if (!e.nick.empty() || e.arguments.size() < 2) return;  // from the server, not from a user
  if (asciiLower(e.arguments.front()) != asciiLower(irc_.currentNickname())) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!window_ || failure_ || postingOn_ != irc_.connectionId()) return;
  if (e.message().find("throttled due to flooding") != std::string::npos)
    window_->throttled();
  else
    window_->refused(e.message());
  wakeLocked();
}

// Reader. With echo-message the server shows each of our lines back once it
// has relayed it: confirms that piece of the window. Read from the raw line:
// a line of ours that looks like a CTCP query has another code by then.
void ChannelDelivery::onAnyLine(const ServerEvent& e) {
  if (e.nick.empty() || !irc_.echoMessage() || asciiLower(e.nick) != asciiLower(irc_.currentNickname())) return;
  auto own = parseServerLine(e.raw);
  if (!own || own->code != command_ || own->arguments.size() < 2 || asciiLower(own->arguments[0]) != echoChannel_)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_ || !window_ || postingOn_ != irc_.connectionId()) return;
  window_->echoed(own->arguments.back());
  wakeLocked();
}

// Reader. 401 and 404 for our channel before the message is confirmed end
// the delivery with the server's words, except a 404 with skip-join while
// we are not in the channel: then the window holds the refused lines
// (404 is what ngIRCd, InspIRCd and hybrid send a non-member in a +n
// channel) and the pacer joins; sets joinedOn_, mustJoin_ and joinDue_.
// One after the JOIN's names list no JOIN cures.
void ChannelDelivery::onCannotSend(const ServerEvent& e) {
  if (e.arguments.size() < 3 || !namesConfiguredChannel(target_, e.arguments[1])) return;
  if (e.code == "404" && options_.skipJoin) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int connection = irc_.connectionId();
    if (!confirmed_ && !failure_ && window_ && postingOn_ == connection && memberOn_ != connection) {
      window_->notMember();
      wakeLocked();
      if (joinedOn_ == connection) return;
      joinedOn_ = connection;
      mustJoin_ = joinDue_ = true;
      return;
    }
  }
  if (!isConfirmed()) refuse("IRC server refused the message to " + target_ + ": " + e.message());
}

// Pacer thread. Writes the pieces when the window lets them go, each
// window's PING after it, and QUIT once every piece is confirmed.
void ChannelDelivery::pace(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop.stop_requested() && !failure_) {
    const uint64_t seen = events_;
    auto until = Clock::time_point::max();
    if (window_ && postingOn_ != 0) {
      if (confirmed_) return;
      if (paceStep(lock, until)) continue;
      if (confirmed_) return;
    }
    const auto changed = [&] { return events_ != seen; };
    if (until == Clock::time_point::max())
      changed_.wait(lock, stop, changed);
    else
      changed_.wait_until(lock, stop, until, changed);
  }
}

// Pacer thread, under the lock (released while a line is queued). Takes the
// window's next action: a piece or a PING (sets syncToken_) written, or
// confirmed_ set and QUIT requested, or until set for a wait; or the JOIN
// a refusal made due (clears joinDue_). Returns
// whether to look again at once.
bool ChannelDelivery::paceStep(std::unique_lock<std::mutex>& lock, Clock::time_point& until) {
  const int connection = postingOn_;
  // The JOIN after a refusal goes from here, so that no line the window
  // counts as refused can be written behind it.
  const bool join = joinDue_;
  joinDue_ = false;
  const auto action = join ? SendWindow::Action{} : window_->next(Clock::now());
  std::string line;
  if (join) {
    line = join_;
  } else if (action.kind == SendWindow::Action::write) {
    line = command_ + " " + target_ + " :" + window_->text(action.piece) + "\r\n";
  } else if (action.kind == SendWindow::Action::sync) {
    syncToken_ = "roomcast-" + std::to_string(tokenBase_ + ++syncs_);
    line = "PING :" + syncToken_ + "\r\n";
  } else if (action.kind == SendWindow::Action::done) {
    confirmed_ = true;
    wakeLocked();
    lock.unlock();
    irc_.requestQuit();
    lock.lock();
    return false;
  } else {
    until = action.until;
    return false;
  }
  lock.unlock();
  const bool queued = irc_.queueLineOn(connection, std::move(line));
  lock.lock();
  // That link has ended; the next one's names list starts again.
  if (!queued && postingOn_ == connection) postingOn_ = 0;
  return true;
}

// Watchdog thread, under the lock. What the delivery was waiting for when
// its time ran out.
std::string ChannelDelivery::timeoutWordsLocked() const {
  const std::string after = "timed out after " + secondsOf(options_.limits.delivery) + " s";
  if (!welcomed_) return after + (sasl_ && !loggedIn_ ? " waiting for the SASL login" : " waiting for the server's welcome");
  if (!window_) return after + " waiting for the names list of " + target_;
  if (window_->confirmed() == 0) return after + " waiting for the server to confirm the message to " + target_;
  return after;
}

// Watchdog thread. Sets failure_ when the deadline passes before confirmed_
// and ends the link; after confirmed_, ends a link the server has not
// closed closeAfterQuit after the quit request.
void ChannelDelivery::watch(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_until(lock, stop, deadline_, [&] { return confirmed_ || failure_.has_value(); })) {
    if (stop.stop_requested()) return;
    failure_ = timeoutWordsLocked();
    wakeLocked();
    lock.unlock();
    irc_.endWithThisConnection();
    irc_.endConnection();
    return;
  }
  if (failure_) return;
  // One that stops reading keeps QUIT from ever being written, and the
  // writer's own deadline would take the run past its bound.
  if (changed_.wait_for(lock, stop, options_.limits.closeAfterQuit, [] { return false; }) || stop.stop_requested())
    return;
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

// After the threads: the result, with what the channel has already seen,
// so that nobody posts it all again.
Status ChannelDelivery::outcome(const Status& ended) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (confirmed_) return {};
  Error error = failure_ ? Error{*failure_}
                : !ended ? ended.error()  // a refused login or nickname, a certificate that failed on a redial
                         : Error{"connection lost before the message was sent: " + irc_.lastLoss()};
  const size_t posted = window_ ? window_->confirmed() : 0;
  if (posted > 0)
    error.text = "posted " + std::to_string(posted) + " of " + std::to_string(window_->total()) + " lines to " +
                 target_ + ", then: " + error.text;
  return tl::unexpected(std::move(error));
}

}  // namespace roomcast
