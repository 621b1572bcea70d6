// The IRC connection: one reader, one writer and one keep-alive thread per
// dialled connection, sharing a bounded send queue; runUntilQuit watches for
// the end of each connection and dials again until a quit was requested.
#include "irc/connection.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "irc/line_framing.h"
#include "irc/send_queue.h"
#include "proxy/dialer.h"
#include "support/address.h"
#include "support/ascii.h"
#include "support/quote.h"
#include "support/seconds.h"
#include "support/text.h"
#include "support/tls.h"
#include "support/version.h"

namespace roomcast {

using SteadyClock = std::chrono::steady_clock;

struct QueuedLine {
  std::string text;
  std::function<void()> onWritten;
};

struct IrcConnection::Session {
  std::mutex streamLock;  // for endConnection from other threads against the close
  std::unique_ptr<ByteStream> stream;
  BoundedQueue<QueuedLine> sendQueue{10};
  BoundedQueue<Error> errorReports{10};
  std::stop_source endSignal;
  // Raising the end shuts the socket down, so that a reader blocked in a
  // read wakes at once, and closes the queue, so that no producer waits for
  // a writer that has gone.
  std::optional<std::stop_callback<std::function<void()>>> onEnd;
  // The first welcome; written by the reader, read by runUntilQuit once
  // the reader has ended.
  std::optional<SteadyTime> welcomedAt;
  // Used by the reader alone once the activities run.
  std::optional<Registration> registration;
  // The quit was requested before this connection existed, so its QUIT went
  // to a connection that had ended: nothing will ever close this one.
  bool quitBeforeStart = false;
  int id = 0;  // IrcConnection::connectionId
  // The words of the server's ERROR, by the reader: the cause of the end
  // that follows, whether it reads as a close or a reset.
  std::string serverError;
  // Set by the reader once the registration step has ended.
  std::atomic<bool> echoMessage{false};
  std::atomic<int> nicknameTries{0};  // names tried after a collision before the welcome
  std::atomic<bool> saslOffered{false};
  // Whether a complete line came from the server; the reader's alone until
  // it ends.
  bool heardLine = false;
  // Raised by the reader as it ends, for a writer whose write failed.
  std::mutex readerLock;
  std::condition_variable_any readerChanged;
  bool readerDone = false;
  std::jthread readerThread;
  std::jthread writerThread;
  std::jthread keepAliveThread;
};

std::string stripLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // memchr rather than a test of every byte: a message can be megabytes, and
  // the delivery's time limit is already running.
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    const char* next = end;
    for (char c : {'\r', '\n', '\0'})
      if (const void* hit = std::memchr(at, c, static_cast<size_t>(next - at))) next = static_cast<const char*>(hit);
    out.append(at, next);
    at = next == end ? end : next + 1;
  }
  return out;
}

std::string IrcConnection::pingLine() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return "PING " + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "\r\n";
}

std::unique_ptr<IrcConnection> IrcConnection::create(std::string nickname, std::string userName, LineLog& log) {
  if (nickname.empty() || userName.empty()) return nullptr;
  return std::unique_ptr<IrcConnection>(new IrcConnection(std::move(nickname), std::move(userName), log));
}

IrcConnection::IrcConnection(std::string nickname, std::string userName, LineLog& log)
    : nickname_(std::move(nickname)),
      userName_(std::move(userName)),
      versionText_(std::string("roomcast ") + kVersion),
      log_(log),
      currentNickname_(nickname_) {
  pause = [this](std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(lock_);
    quitChanged_.wait_for(lock, d, [this] { return quitRequested_; });
  };
  installStandingReplies();
}

IrcConnection::~IrcConnection() {
  if (auto session = currentSession()) endSession(*session);
}

std::string IrcConnection::foldedName(std::string_view name) const {
  std::lock_guard<std::mutex> guard(lock_);
  return foldCase(name, caseMapping_);
}

std::string IrcConnection::currentNickname() const {
  std::lock_guard<std::mutex> lock(lock_);
  return currentNickname_;
}

std::string IrcConnection::updateCurrentNickname(const std::function<std::string(const std::string&)>& change) {
  std::lock_guard<std::mutex> lock(lock_);
  currentNickname_ = change(currentNickname_);
  return currentNickname_;
}

bool IrcConnection::quitRequested() const {
  std::lock_guard<std::mutex> lock(lock_);
  return quitRequested_;
}

namespace {

// A refused login, a certificate that does not verify, a peer that does not
// speak TLS: the server will answer the next dial the same way.
bool endsAtOnce(const Error& error) {
  return error.kind == ErrorKind::Refused || error.kind == ErrorKind::TlsVerification ||
         error.kind == ErrorKind::TlsHandshake;
}

}  // namespace

int IrcConnection::addHandler(std::string_view code, EventHandler handler) {
  std::string key = asciiUpper(code);
  std::lock_guard<std::mutex> lock(handlersLock_);
  const int id = nextHandlerId_++;
  handlers_[std::move(key)].emplace(id, std::move(handler));
  return id;
}

namespace {
const std::string kEveryLine = "*";
}  // namespace

void IrcConnection::dispatchEvent(ServerEvent& event) {
  if (applyCtcpStep(event) == CtcpStep::Invalid) {
    log_.line("Invalid CTCP Message: " + quote(event.message()) + "\n");
    return;
  }
  std::vector<EventHandler> snapshot;
  {
    std::lock_guard<std::mutex> lock(handlersLock_);
    // By the whole code: a NUL in a server's command ("PING\0x") must not
    // make it another command's line.
    for (const std::string* code : {static_cast<const std::string*>(&event.code), &kEveryLine}) {
      auto found = handlers_.find(*code);
      if (found == handlers_.end()) continue;
      for (const auto& [id, handler] : found->second) snapshot.push_back(handler);
    }
  }
  if (snapshot.empty()) return;
  const ServerEvent& shared = event;
  // All handlers of a line run at once; the last one runs on the reader's
  // own thread, which has nothing else to do until they have all returned.
  std::vector<std::thread> others;
  others.reserve(snapshot.size() - 1);
  for (size_t i = 0; i + 1 < snapshot.size(); ++i) {
    try {
      others.emplace_back([&handler = snapshot[i], &shared] { handler(shared); });
    } catch (const std::system_error&) {
      snapshot[i](shared);  // no thread to be had: late, but not lost
    }
  }
  snapshot.back()(shared);
  for (auto& t : others) t.join();
}

std::shared_ptr<IrcConnection::Session> IrcConnection::currentSession() const {
  std::lock_guard<std::mutex> lock(sessionLock_);
  return session_;
}

bool IrcConnection::queueLine(std::string line, std::function<void()> onWritten) {
  auto session = currentSession();
  return session && session->sendQueue.push({std::move(line), std::move(onWritten)});
}

bool IrcConnection::queueLineOn(int connection, std::string line, std::function<void()> onWritten) {
  auto session = currentSession();
  return session && session->id == connection && session->sendQueue.push({std::move(line), std::move(onWritten)});
}

int IrcConnection::connectionId() const {
  std::lock_guard<std::mutex> lock(sessionLock_);
  return dials_;
}

bool IrcConnection::echoMessage() const {
  auto session = currentSession();
  return session && session->echoMessage;
}

bool IrcConnection::saslOffered() const {
  auto session = currentSession();
  return session && session->saslOffered;
}

// The reader writes welcomedAt before it dispatches the line; handlers run
// on the reader or on threads it starts afterwards.
bool IrcConnection::welcomedOnThisConnection() const {
  auto session = currentSession();
  return session && session->welcomedAt.has_value();
}

void IrcConnection::failConnection(Error error) {
  if (auto session = currentSession()) session->errorReports.push(std::move(error));
}

std::string IrcConnection::fittingNickname(const std::string& refused, bool inUse) {
  std::lock_guard<std::mutex> lock(lock_);
  // The configured name refused as erroneous is the user's to change; ten
  // fitted names refused means the server wants something else altogether.
  if (fittedNicknames_ >= 10) return "";
  if (!inUse && (refused.empty() || asciiLower(refused) == asciiLower(nickname_))) return "";
  // The configured name was taken as valid (it was in use, not erroneous),
  // so its length is one the server accepts, unless NICKLEN says less.
  size_t length = nickname_.size();
  if (nickLength_ > 0) length = std::min(length, nickLength_);
  const std::string digits = fittedNicknames_ == 0 ? "" : std::to_string(fittedNicknames_);
  if (length < digits.size() + 2) return "";
  ++fittedNicknames_;
  currentNickname_ = nickname_.substr(0, length - 1 - digits.size()) + "_" + digits;
  return currentNickname_;
}

bool IrcConnection::takeNicknameTry() {
  auto session = currentSession();
  if (!session || session->welcomedAt) return true;
  return ++session->nicknameTries <= kNicknameTries;
}

bool IrcConnection::takeCtcpReplyTurn() {
  const auto now = SteadyClock::now();
  std::lock_guard<std::mutex> lock(lock_);
  if (lastCtcpReply_ && now - *lastCtcpReply_ < timings.ctcpReplyInterval) return false;
  lastCtcpReply_ = now;
  return true;
}

// The flag is set before QUIT is queued: a connection made after the flag
// was set knows its QUIT may have gone elsewhere, and one made before it
// gets the QUIT line, so the writer always has it to send.
void IrcConnection::requestQuit(std::function<void()> onWritten) {
  endWithThisConnection();
  queueLine("QUIT\r\n", std::move(onWritten));
}

void IrcConnection::endWithThisConnection() {
  std::lock_guard<std::mutex> lock(lock_);
  quitRequested_ = true;
  quitChanged_.notify_all();
}

std::string IrcConnection::lastLoss() const {
  std::lock_guard<std::mutex> lock(lock_);
  return lastLoss_;
}

IrcConnection::LinkEnds IrcConnection::linkEnds() const {
  std::lock_guard<std::mutex> lock(lock_);
  return linkEnds_;
}

std::string linkEndsText(const IrcConnection::LinkEnds& ends) {
  if (ends.ended == 0) return "";
  const std::string count = std::to_string(ends.ended);
  std::string text;
  if (ends.ended == 1)
    text = std::string(ends.open ? "an earlier link" : "the link") + " ended before it (" + ends.last + ")";
  else if (ends.open)
    text = count + " earlier links ended before it (the last: " + ends.last + ")";
  else
    text = "every link ended before it (" + count + " links, the last: " + ends.last + ")";
  if (!ends.redialFailure.empty()) text += ", and the redial after it failed: " + ends.redialFailure;
  return text;
}

bool closedBeforeFirstLine(const IrcConnection::LinkEnds& ends) {
  return !ends.tls && ends.ended > 0 && ends.silent == ends.ended && !ends.open && !ends.heard &&
         ends.redialFailure.empty();
}

void IrcConnection::recordReceived() {
  std::lock_guard<std::mutex> lock(receivedLock_);
  lastReceivedAt_ = SteadyClock::now();
}

Status IrcConnection::connectAndRegister(const std::string& address) {
  serverAddress_ = address;
  if (address.empty()) return fail("empty 'server'");
  const size_t colon = address.find(':');
  if (colon == 0) return fail("hostname is missing");
  if (colon == address.size() - 1) return fail("port missing");
  auto split = splitHostPort(address);
  if (!split) return fail("wrong address string");
  // "[]:6697" and "[ ]:6697" name no host either: dialled, they would reach
  // this machine, and TLS would have no name to check the certificate against.
  if (trimSpace(split->host).empty()) return fail("hostname is missing");
  const std::optional<long> port = parseSignedPort(split->port);
  if (!port) return fail("extracting port failed");
  if (*port < 0 || *port > 65535) return fail("port number outside valid range");

  const bool useTls = tls == TlsUse::always || (tls == TlsUse::onPort6697 && port == 6697);
  // The password would cross the network in clear otherwise.
  if (sasl && !useTls) return fail("SASL needs TLS: set irc_tls or use port 6697");

  // The budget of each step: ioTimeout, cut short by giveUpAt.
  auto budget = [this] {
    auto left = timings.ioTimeout;
    if (giveUpAt) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(*giveUpAt - SteadyClock::now());
      left = std::clamp(until, std::chrono::milliseconds::zero(), left);
    }
    return left;
  };
  const ProxyEnvironment& proxies = proxyEnvironment ? *proxyEnvironment : ProxyEnvironment::process();
  // Once per delivery, not at every redial.
  if (!proxyNoted_) {
    proxyNoted_ = true;
    if (auto note = unusedProxyNote(proxies)) log_.line(*note + "\n");
  }
  const DirectDialer direct(budget());
  auto stream = dialerFromEnvironment(direct, proxies)->dial("tcp", address);
  if (!stream) {
    stream.error().step = "dial";
    return tl::unexpected(stream.error());
  }
  if (useTls) {
    // The server's own name, also through a proxy: that is whom the
    // certificate must name.
    stream = startTls(std::move(*stream), split->host, address, SteadyClock::now() + budget());
    if (!stream) return tl::unexpected(stream.error());
  }
  log_.line("Connected to " + address + " (" + (*stream)->remoteAddress() + ")\n");
  {
    std::lock_guard<std::mutex> lock(lock_);
    linkEnds_.open = true;
    linkEnds_.tls = useTls;
    linkEnds_.redialFailure.clear();
  }

  auto session = std::make_shared<Session>();
  session->stream = std::move(*stream);
  Session* s = session.get();
  session->onEnd.emplace(session->endSignal.get_token(), [s] {
    s->stream->shutdown();
    s->sendQueue.close();
  });
  {
    std::lock_guard<std::mutex> lock(sessionLock_);
    session->quitBeforeStart = quitRequested();
    session->id = ++dials_;
    session_ = session;
  }
  s->registration.emplace(RegistrationSettings{nickname_, userName_, serverPassword, sasl});
  // Queued before the activities start, so that nothing the keep-alive
  // activity sends can come ahead of the registration.
  for (auto& line : s->registration->openingLines()) s->sendQueue.push({std::move(line), {}});

  const std::stop_token end = s->endSignal.get_token();
  s->readerThread = std::jthread([this, s, end] { reader(end, *s); });
  s->writerThread = std::jthread([this, s, end] { writer(end, *s); });
  s->keepAliveThread = std::jthread([this, s, end] { keepAlive(end, *s); });
  return {};
}

void IrcConnection::reader(std::stop_token stop, Session& session) {
  struct Done {
    Session& session;
    ~Done() {
      std::lock_guard<std::mutex> lock(session.readerLock);
      session.readerDone = true;
      session.readerChanged.notify_all();
    }
  } done{session};
  LineFraming framing(timings.maxLineBytes);
  std::optional<SteadyTime> deadline;
  char chunk[8192];
  while (!stop.stop_requested()) {
    const std::optional<std::string_view> line = framing.next();
    if (!line) {
      // A silent server is given the keep-alive's PING and its answer before
      // the connection counts as lost.
      if (!deadline) deadline = SteadyClock::now() + timings.ioTimeout + timings.pingInterval;
      if (beforeRead) beforeRead();
      auto n = session.stream->read(chunk, sizeof chunk, deadline);
      if (!n || *n == 0) {
        if (!session.serverError.empty())
          session.errorReports.push(Error{"server closed the link: " + session.serverError});
        else
          session.errorReports.push(n ? Error{"EOF"} : n.error());
        return;
      }
      framing.append(std::string_view(chunk, *n));
      continue;
    }
    deadline.reset();
    if (line->empty()) continue;  // over the limit
    recordReceived();
    if (!session.heardLine) {
      session.heardLine = true;
      std::lock_guard<std::mutex> lock(lock_);
      linkEnds_.heard = true;
    }
    auto event = parseServerLine(*line);
    if (!event) continue;
    if (!session.registration->finished()) {
      auto step = session.registration->handle(*event);
      for (auto& reply : step.lines) session.sendQueue.push({std::move(reply), {}});
      if (session.registration->finished()) {
        session.echoMessage = session.registration->echoMessage();
        session.saslOffered = session.registration->saslOffered();
      }
      if (step.failure) {
        // Nothing more of this server's lines may act: a welcome behind
        // a refused login must not lead to a post without it.
        session.errorReports.push(std::move(*step.failure));
        return;
      }
    }
    if (event->code == "001" && !session.welcomedAt) {
      session.welcomedAt = SteadyClock::now();
      std::lock_guard<std::mutex> lock(lock_);
      linkEnds_.welcomed = true;
    }
    if (event->code == "ERROR" && session.serverError.empty()) session.serverError = stripLineBreaks(event->message());
    dispatchEvent(*event);
  }
}

void IrcConnection::writer(std::stop_token stop, Session& session) {
  while (!stop.stop_requested()) {
    auto line = session.sendQueue.pop(stop);
    if (!line) return;
    if (beforeWrite) beforeWrite(line->text);
    auto written = session.stream->write(line->text, SteadyClock::now() + timings.ioTimeout);
    if (!written) {
      session.sendQueue.close();
      // A server that refuses a client (too many connections from its
      // address, a ban) says why in an ERROR and closes; our next write
      // fails at once. The reader gets to read what it said, which ends the
      // link with its reason instead of "broken pipe".
      {
        std::unique_lock<std::mutex> lock(session.readerLock);
        session.readerChanged.wait_for(lock, stop, timings.readAfterWriteFailure, [&] { return session.readerDone; });
      }
      session.errorReports.push(written.error());
      return;
    }
    if (line->onWritten) line->onWritten();
  }
}

void IrcConnection::keepAlive(std::stop_token stop, Session& session) {
  std::mutex mutex;
  std::condition_variable_any wake;
  auto nextMonitor = SteadyClock::now() + timings.monitorTick;
  auto nextInterval = SteadyClock::now() + timings.pingInterval;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait_until(lock, stop, std::min(nextMonitor, nextInterval), [] { return false; });
    }
    if (stop.stop_requested()) return;
    const auto now = SteadyClock::now();
    if (now >= nextMonitor) {
      nextMonitor += timings.monitorTick;
      bool silent;
      {
        std::lock_guard<std::mutex> lock(receivedLock_);
        silent = !lastReceivedAt_ || now - *lastReceivedAt_ >= timings.keepAliveAfter;
      }
      if (silent) session.sendQueue.push({pingLine(), {}});
    }
    if (now >= nextInterval) {
      nextInterval += timings.pingInterval;
      session.sendQueue.push({pingLine(), {}});
      bool differed;
      {
        std::lock_guard<std::mutex> lock(lock_);
        differed = currentNickname_ != nickname_;
        if (differed) currentNickname_ = nickname_;
      }
      if (differed) session.sendQueue.push({"NICK " + stripLineBreaks(nickname_) + "\r\n", {}});
    }
  }
}

void IrcConnection::endSession(Session& session) {
  session.endSignal.request_stop();
  for (std::jthread* t : {&session.readerThread, &session.writerThread, &session.keepAliveThread})
    if (t->joinable()) t->join();
  session.onEnd.reset();
  // Closed before any next dial, so that lost connections do not pile up.
  std::lock_guard<std::mutex> lock(session.streamLock);
  session.stream.reset();
}

void IrcConnection::endConnection() {
  auto session = currentSession();
  if (!session) return;
  std::lock_guard<std::mutex> lock(session->streamLock);
  if (session->stream) session->stream->shutdown();
}

std::chrono::milliseconds IrcConnection::waitAfterWelcomedLoss(SteadyClock::duration upAfterWelcome) {
  if (upAfterWelcome >= timings.steadyAfterWelcome) welcomedLosses_ = 0;
  // Bounded, so that the doubling below can never overflow.
  welcomedLosses_ = std::min(welcomedLosses_ + 1, 32);
  if (welcomedLosses_ == 1) return std::chrono::milliseconds::zero();
  auto wait = timings.firstRedialWait;
  for (int i = 2; i < welcomedLosses_ && wait < timings.reconnectPause; ++i) wait *= 2;
  return std::min(wait, timings.reconnectPause);
}

Status IrcConnection::runUntilQuit() {
  auto session = currentSession();
  if (!session) return {};
  while (true) {
    // The end of the current connection, whatever ended it.
    Error lost = *session->errorReports.pop();
    const auto lostAt = SteadyClock::now();
    endSession(*session);
    LinkEnds ends;
    {
      std::lock_guard<std::mutex> lock(lock_);
      lastLoss_ = lost.text;
      linkEnds_.open = false;
      ++linkEnds_.ended;
      if (!session->heardLine) ++linkEnds_.silent;
      linkEnds_.last = lost.text;
      ends = linkEnds_;
    }
    if (endsAtOnce(lost)) return tl::unexpected(lost);
    // A server that closes before its welcome (a throttle, a ban, a port
    // that speaks TLS) gets the whole pause; one that closes soon after
    // every welcome gets the growing waits. Neither sees a tight loop.
    auto wait = session->welcomedAt ? waitAfterWelcomedLoss(lostAt - *session->welcomedAt) : timings.reconnectPause;
    // Without a welcome yet, a redial past the bound could not change the
    // outcome: the wait would only hide the cause behind a time-out.
    if (!ends.welcomed && giveUpAt && lostAt + wait >= *giveUpAt && !quitRequested()) {
      Error gaveUp{"gave up waiting for the server's welcome: " + linkEndsText(ends) + ", and the pause of " +
                       secondsText(wait) + " s before the next redial would pass the time limit",
                   ErrorKind::Network};
      if (closedBeforeFirstLine(ends)) gaveUp.code = "silent-close";
      return tl::unexpected(std::move(gaveUp));
    }
    while (true) {
      if (quitRequested()) return {};
      log_.line("Error, disconnected: " + lost.text + "\n");
      if (wait > std::chrono::milliseconds::zero()) pause(wait);
      if (quitRequested()) return {};  // the pause ends early for a quit
      auto connected = connectAndRegister(serverAddress_);
      if (connected) {
        if (afterRedial) afterRedial();
        // A quit that came while dialling ends the new connection too. One
        // requested on the new connection is left to the server's close (or
        // the caller's bound), or the writer would be overtaken with QUIT
        // still queued.
        if (currentSession()->quitBeforeStart) endConnection();
        break;
      }
      {
        std::lock_guard<std::mutex> lock(lock_);
        lastLoss_ = connected.error().text;
        linkEnds_.redialFailure = connected.error().text;
      }
      // Dialling again would meet the same certificate or the same refusal.
      if (endsAtOnce(connected.error())) return connected;
      log_.line("Error while reconnecting: " + connected.error().text + "\n");
      pause(timings.reconnectPause);
      lost = connected.error();
      wait = std::chrono::milliseconds::zero();
    }
    session = currentSession();
  }
}

}  // namespace roomcast
