// The client side of one IRC server connection as roomcast uses it: address
// checks, dialling, registration, the reader, the writer and the keep-alive
// activity, reconnection after a loss, and the end after a quit request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "irc/casemap.h"
#include "irc/event.h"
#include "irc/registration.h"
#include "support/error.h"
#include "support/log.h"

namespace roomcast {

using EventHandler = std::function<void(const ServerEvent&)>;

class ProxyEnvironment;

struct IrcTimings {
  std::chrono::milliseconds ioTimeout{std::chrono::seconds(60)};  // connect, one write; part of the read limit
  std::chrono::milliseconds keepAliveAfter{std::chrono::seconds(240)};
  std::chrono::milliseconds pingInterval{std::chrono::seconds(900)};
  std::chrono::milliseconds monitorTick{std::chrono::seconds(60)};
  std::chrono::milliseconds reconnectPause{std::chrono::seconds(60)};
  // A link that dies right after every welcome would otherwise be redialled
  // in a tight loop, which networks treat as a flood and answer with a ban:
  // the first loss after a welcome is redialled at once, each further one in
  // a row waits firstRedialWait, doubled each time up to reconnectPause. A
  // connection up for steadyAfterWelcome past its welcome ends the row.
  std::chrono::milliseconds firstRedialWait{std::chrono::seconds(1)};
  std::chrono::milliseconds steadyAfterWelcome{std::chrono::seconds(60)};
  // After a failed write, how long the reader may go on reading what the
  // server sent before it closed, so that its ERROR is read.
  std::chrono::milliseconds readAfterWriteFailure{std::chrono::seconds(1)};
  // Longer received lines are dropped whole; the connection stays up.
  size_t maxLineBytes = 64 * 1024;
  // CTCP queries get at most one reply in this time, the rest none, so
  // that other users cannot hold a delivery up or get us cut off for flood.
  std::chrono::milliseconds ctcpReplyInterval{std::chrono::seconds(2)};
};

// Whether the connection runs TLS over what the dialler returns.
enum class TlsUse {
  never,
  always,
  onPort6697,  // the port registered for IRC over TLS
};

class IrcConnection {
 public:
  // Nothing when nickname or userName is empty.
  static std::unique_ptr<IrcConnection> create(std::string nickname, std::string userName,
                                               LineLog& log = connectionLog());
  ~IrcConnection();
  IrcConnection(const IrcConnection&) = delete;
  IrcConnection& operator=(const IrcConnection&) = delete;

  // Set before connectAndRegister.
  std::string serverPassword;
  // A SASL PLAIN login before the registration ends; it needs TLS.
  std::optional<SaslLogin> sasl;
  TlsUse tls = TlsUse::never;
  IrcTimings timings;
  // When set, no dial (a proxy's exchange included) or TLS handshake goes
  // on past it: each gets the shorter of ioTimeout and the time left.
  std::optional<std::chrono::steady_clock::time_point> giveUpAt;
  // The proxy settings every dial reads; null for the process's own.
  // Tests give theirs.
  const ProxyEnvironment* proxyEnvironment = nullptr;
  // How runUntilQuit pauses; tests replace it to see the pauses.
  std::function<void(std::chrono::milliseconds)> pause;
  // Runs right after a successful redial; tests use it to force the
  // interleavings of a quit request with a new connection.
  std::function<void()> afterRedial;
  // Runs on the writer before each line goes out; tests use it to lose a
  // link at a chosen line.
  std::function<void(std::string_view line)> beforeWrite;
  // Runs on the reader before each read of the socket; tests use it to have
  // the writer fail first.
  std::function<void()> beforeRead;

  const std::string& nickname() const { return nickname_; }
  const std::string& userName() const { return userName_; }
  const std::string& versionText() const { return versionText_; }
  LineLog& log() const { return log_; }

  // The nickname the server knows the client by, under the connection's lock.
  std::string currentNickname() const;
  // A channel name folded as this server compares them (its CASEMAPPING,
  // rfc1459 until it names one).
  std::string foldedName(std::string_view name) const;
  // Replaces it with change(current) under the lock and returns the result.
  std::string updateCurrentNickname(const std::function<std::string(const std::string&)>& change);

  // Registers handler under the upper-cased code ("*" for every line) and
  // returns its identifier. Any thread, any time, handlers included.
  int addHandler(std::string_view code, EventHandler handler);
  // The CTCP step, then every handler of the code and of "*" at once, each
  // on its own thread; returns when all have returned.
  void dispatchEvent(ServerEvent& event);

  // Checks the address (and that a SASL login goes over TLS), dials it,
  // runs the TLS handshake, starts the activities and queues the opening
  // lines of the registration step. Does not wait for the server.
  Status connectAndRegister(const std::string& address);
  // One complete line ending in CR LF, after everything queued before it;
  // waits while 10 lines wait. A line for a connection that has ended is
  // dropped, and false returned. onWritten runs on the writer once the line
  // is on the socket.
  bool queueLine(std::string line, std::function<void()> onWritten = {});
  // As queueLine, but only onto the connection of that connectionId: a line
  // meant for a link that has ended is dropped, never sent on the next one
  // ahead of its registration and JOIN.
  bool queueLineOn(int connection, std::string line, std::function<void()> onWritten = {});
  // Counts the successful dials: 1 for the first connection, 0 before it.
  int connectionId() const;
  // From a handler: whether this connection's server acknowledged
  // echo-message, and whether it has welcomed us yet.
  bool echoMessage() const;
  bool welcomedOnThisConnection() const;
  // Before this connection's welcome, whether another name may be tried
  // after a collision: a server that finds every one in use would
  // otherwise be asked without end.
  static constexpr int kNicknameTries = 10;
  bool takeNicknameTry();
  // Whether this connection's server offered a SASL login.
  bool saslOffered() const;
  // Queues QUIT; the next end of the connection ends runUntilQuit. A
  // connection made while the quit was pending is ended at once.
  void requestQuit(std::function<void()> onWritten = {});
  // As a quit request, but nothing is sent: the current connection is the
  // last one, and its end, whatever ends it, ends runUntilQuit.
  void endWithThisConnection();
  bool quitRequested() const;
  // Blocks until a quit was requested and the connection has ended,
  // reconnecting after every loss before that (at once, or after the waits
  // of IrcTimings, each through pause). A refused SASL login or a TLS
  // failure (kinds Refused, TlsVerification, TlsHandshake), also on a
  // redial, ends it at once and is returned; so is the end of a link
  // before any welcome when the pause before the redial would pass
  // giveUpAt (code "silent-close" where closedBeforeFirstLine holds).
  Status runUntilQuit();
  // Ends the current connection now, as a lost link would: runUntilQuit
  // then returns if a quit was requested, and dials again otherwise.
  void endConnection();
  // The text of the error that ended the last connection.
  std::string lastLoss() const;
  // How the links of this connection ended, for the words of a delivery
  // that never got a welcome.
  struct LinkEnds {
    int ended = 0;        // links that ended
    int silent = 0;       // of those, the ones that ended before the server's first line
    bool open = false;    // a link is up now
    bool heard = false;   // the server has sent a line on some link
    bool welcomed = false;  // on some link
    bool tls = false;
    std::string last;            // what the last one ended with
    std::string redialFailure;   // why the redial after it failed; "" when none did
  };
  LinkEnds linkEnds() const;

  // The standing replies: PONG, CTCP answers, nickname collisions and the
  // tracking of the nickname the server knows.
  void installStandingReplies();

  // "PING <nanoseconds since the epoch>\r\n".
  static std::string pingLine();

 private:
  struct Session;
  IrcConnection(std::string nickname, std::string userName, LineLog& log);

  void reader(std::stop_token stop, Session& session);
  // Ends the current connection with error, as a refused login does:
  // runUntilQuit returns it when its kind ends a delivery at once.
  void failConnection(Error error);
  // The next nickname to try after refused got 432 (erroneous, or too long
  // for this server) or, once fitting, 433 (inUse), keeping the length the
  // server accepted; "" when there is none, as when the configured
  // nickname itself was erroneous.
  std::string fittingNickname(const std::string& refused, bool inUse = false);
  // Whether a CTCP reply may go now; at most one per ctcpReplyInterval.
  bool takeCtcpReplyTurn();
  void writer(std::stop_token stop, Session& session);
  void keepAlive(std::stop_token stop, Session& session);
  void endSession(Session& session);
  std::shared_ptr<Session> currentSession() const;
  void recordReceived();
  std::chrono::milliseconds waitAfterWelcomedLoss(std::chrono::steady_clock::duration upAfterWelcome);

  const std::string nickname_;
  const std::string userName_;
  const std::string versionText_;
  LineLog& log_;
  std::string serverAddress_;
  // Whether the proxy setting was looked at for its log line; the caller's
  // thread alone dials, so no lock.
  bool proxyNoted_ = false;
  // Connections lost in a row soon after their welcome; runUntilQuit's alone.
  int welcomedLosses_ = 0;

  mutable std::mutex lock_;  // the connection's lock: currentNickname_, quitRequested_
  std::string currentNickname_;
  bool quitRequested_ = false;
  std::string lastLoss_;
  LinkEnds linkEnds_;
  std::condition_variable quitChanged_;  // ends a reconnect pause early
  CaseMapping caseMapping_ = CaseMapping::rfc1459;  // as the server announced it
  // Nickname fitting after a 432, under the connection's lock: NICKLEN as
  // the server announced it (0: not known), and the fitted names tried.
  size_t nickLength_ = 0;
  int fittedNicknames_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastCtcpReply_;
  int dials_ = 0;  // guarded by sessionLock_

  mutable std::mutex receivedLock_;
  std::optional<std::chrono::steady_clock::time_point> lastReceivedAt_;

  mutable std::mutex handlersLock_;
  std::map<std::string, std::map<int, EventHandler>> handlers_;
  int nextHandlerId_ = 0;

  mutable std::mutex sessionLock_;  // only for swapping the current session
  std::shared_ptr<Session> session_;
};

// Removes every CR, LF and NUL, so that a text can never end a line early.
std::string stripLineBreaks(std::string_view text);

// The CTCP TIME text: "2026-12-22 09:14:03.5 +0100 CET m=+1.500000000".
std::string ctcpTimeText(std::chrono::system_clock::time_point now, std::chrono::nanoseconds sinceStart);

// What the ended links ended with, "it" being the welcome: "every link
// ended before it (2 links, the last: EOF)", "the link ended before it
// (EOF)", or with a link up now "an earlier link ended before it (EOF)";
// "" when none ended.
std::string linkEndsText(const IrcConnection::LinkEnds& ends);
// Every link of a plain connection ended before the server's first line,
// as a TLS port ends a plain client's: no other link is up, and no redial
// failed.
bool closedBeforeFirstLine(const IrcConnection::LinkEnds& ends);

}  // namespace roomcast
