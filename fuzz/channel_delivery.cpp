// A whole IRC delivery (notifyIRC) against a server on loopback that the
// input scripts: with or without echo-message, and for each line it is sent
// the server relays it to the channel and echoes it, drops it silently
// (with echo-message, where the missing echo tells), refuses it (404),
// throttles it, echoes it twice, drops the link before or after relaying
// it, relays it and then sends a 404 that answers no line, refuses it in
// words of its own (408, FAIL), or ends the link for a flood; it answers
// each PING, or not, or with another token; it welcomes with or without a
// 005, lets the JOIN in or refuses it, and may rename us after it. What the
// channel got is what the server relayed, in order, over every connection.
// The property is the one the exit status stands for: a delivery that
// returns success has every line of the message in the channel in its
// order (read from top to bottom, other lines of it between them at most),
// nothing else, and anything more than the message as sent only where the
// log said that some lines may show twice.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "irc/notifier.h"
#include "tests/fakes/fake_irc_server.h"
#include "tests/irc/log_capture.h"

using roomcast::fuzz::check;
using namespace std::chrono_literals;

namespace {

enum class LineFate {
  relayed,
  dropped,
  refused,
  throttled,
  relayedUnechoed,
  echoedTwice,
  lostBefore,
  lostAfter,
  relayedThenRefused,  // shown back, and then a 404 that answers no line
  refusedOtherwise,    // a numeric of the server's own, or a FAIL
  lostFlooding,        // not relayed: the server ends the link for a flood
};
enum class PongFate { answered, silent, wrongToken };

// The server's side: what it does next is read from the script, and once
// the script is used up it behaves.
class ScriptedServer {
 public:
  ScriptedServer(roomcast::test::FakeIrcServer& server, std::string script, bool echo, bool support)
      : server_(server), script_(std::move(script)), echo_(echo), support_(support) {}

  std::string reply(int conn, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    Link& link = links_[conn];
    if (link.closed) return "";
    if (line.starts_with("CAP LS")) return echo_ ? ":irc.test CAP * LS :echo-message\r\n" : ":irc.test CAP * LS :\r\n";
    if (line.starts_with("CAP REQ ")) {
      link.echo = line.find("echo-message") != std::string::npos;
      return ":irc.test CAP bot ACK :" + line.substr(line.find(':') + 1) + "\r\n";
    }
    if (line == "CAP END") {
      link.capDone = true;
      return link.userSeen ? welcome() : "";
    }
    if (line.starts_with("USER ")) {
      link.userSeen = true;
      return link.capDone ? welcome() : "";
    }
    if (line.starts_with("JOIN #c")) {
      const uint8_t b = next() % 8;
      if (b == 1) return ":irc.test 471 bot #c :Cannot join channel (+l)\r\n";
      std::string joined = ":bot!bot@host JOIN :#c\r\n:irc.test 353 bot = #c :bot\r\n:irc.test 366 bot #c :End of /NAMES list.\r\n";
      // An operator renames us to a longer nick: the pieces must fit the
      // longer prefix from then on.
      if (b == 2) {
        joined += ":" + link.nick + "!bot@host NICK :botRenamedByAnOperator\r\n";
        link.nick = "botRenamedByAnOperator";
      }
      return joined;
    }
    if (line.starts_with("PING ")) {
      const std::string token = line.substr(line.find(' ') + 1);
      switch (pongFate()) {
        case PongFate::answered: return ":irc.test PONG irc.test " + token + "\r\n";
        case PongFate::silent: return "";
        case PongFate::wrongToken: return ":irc.test PONG irc.test :other\r\n";
      }
    }
    if (line.starts_with("PRIVMSG #c :")) return privmsg(conn, link, line.substr(12));
    if (line == "QUIT") close(conn, link, "ERROR :Closing link (Quit)\r\n");
    return "";
  }

  std::vector<std::string> channel() {
    std::lock_guard<std::mutex> lock(mutex_);
    return channel_;
  }

 private:
  struct Link {
    bool echo = false, capDone = false, userSeen = false, closed = false;
    std::string nick = "bot";
  };

  // With or without the server's 005 line of what it supports.
  std::string welcome() const {
    std::string out = ":irc.test 001 bot :Welcome\r\n";
    if (support_) out += ":irc.test 005 bot CHANTYPES=# PREFIX=(ov)@+ NICKLEN=30 :are supported by this server\r\n";
    return out;
  }

  uint8_t next() {
    if (script_.empty()) return 0;
    const auto b = static_cast<uint8_t>(script_[0]);
    script_.erase(0, 1);
    return b;
  }
  PongFate pongFate() {
    const uint8_t b = next() % 8;
    return b == 1 ? PongFate::silent : b == 2 ? PongFate::wrongToken : PongFate::answered;
  }

  void close(int conn, Link& link, std::string_view last) {
    if (!last.empty()) server_.send(conn, last);
    server_.close(conn);
    link.closed = true;
  }

  std::string privmsg(int conn, Link& link, const std::string& text) {
    const std::string echo = ":" + link.nick + "!bot@host PRIVMSG #c :" + text + "\r\n";
    // Most lines go through, so that long messages get far.
    const uint8_t b = next();
    auto fate = b < 128    ? LineFate::relayed
                : b >= 252 ? LineFate::lostFlooding
                : b >= 248 ? LineFate::relayedThenRefused
                : b >= 240 ? LineFate::refusedOtherwise
                           : static_cast<LineFate>(b % 8);
    // Without echo-message nothing tells a line dropped without a word from
    // one relayed, and a missing echo is the server's own word that it did
    // not relay the line: neither is a case any client could get right.
    if ((fate == LineFate::dropped && !link.echo) || (fate == LineFate::relayedUnechoed && link.echo))
      fate = LineFate::relayed;
    switch (fate) {
      case LineFate::relayed:
        channel_.push_back(text);
        return link.echo ? echo : "";
      case LineFate::dropped: return "";
      case LineFate::refused: return ":irc.test 404 " + link.nick + " #c :Cannot send to channel\r\n";
      case LineFate::throttled: return ":irc.test NOTICE " + link.nick + " :*** Message to #c throttled due to flooding\r\n";
      case LineFate::relayedUnechoed: channel_.push_back(text); return "";
      case LineFate::echoedTwice:
        channel_.push_back(text);
        return link.echo ? echo + echo : "";
      case LineFate::lostBefore: close(conn, link, ""); return "";
      case LineFate::refusedOtherwise:
        return b & 1 ? ":irc.test 408 " + link.nick + " #c :You cannot use colors on this channel\r\n"
                     : "FAIL PRIVMSG CANNOT_SEND #c :You cannot send to this channel\r\n";
      case LineFate::relayedThenRefused:
        channel_.push_back(text);
        return (link.echo ? echo : "") + ":irc.test 404 " + link.nick + " #c :Cannot send to channel\r\n";
      case LineFate::lostFlooding:
        close(conn, link, "ERROR :Closing Link: bot[127.0.0.1] (Excess Flood)\r\n");
        return "";
      case LineFate::lostAfter:
        channel_.push_back(text);
        close(conn, link, link.echo ? echo : "");
        return "";
    }
    return "";
  }

  roomcast::test::FakeIrcServer& server_;
  std::mutex mutex_;
  std::string script_;
  const bool echo_;
  const bool support_;  // a 005 after the welcome
  std::map<int, Link> links_;
  std::vector<std::string> channel_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte: echo-message offered (bit 0), the number of lines (1 to
  // 8, bits 1-3), a 005 after the welcome (bit 4); the rest is the
  // server's script.
  if (size < 1 || size > 256) return 0;
  const bool echo = data[0] & 1;
  const size_t count = 1 + (data[0] >> 1) % 8;
  std::vector<std::string> lines;
  std::string msg;
  for (size_t i = 1; i <= count; ++i) {
    lines.push_back("line " + std::to_string(i));
    msg += lines.back() + "\n";
  }

  // One server for the whole run, each input's script put in turn: a new
  // listening port per input would use up the ephemeral ports in minutes.
  // A connection's thread may still be at a line of this input when the
  // next one begins: the script it holds lives as long as it does.
  static roomcast::test::FakeIrcServer server;
  auto script = std::make_shared<ScriptedServer>(
      server, std::string(reinterpret_cast<const char*>(data) + 1, size - 1), echo, data[0] & 0x10);
  server.setLineReply([script](int conn, const std::string& line) { return script->reply(conn, line); });

  roomcast::test::CapturedLog log;
  roomcast::IrcDeliveryOptions options;
  options.log = &log.log();
  options.timings.monitorTick = options.timings.pingInterval = 1h;
  options.timings.reconnectPause = 5ms;
  options.timings.firstRedialWait = 1ms;
  options.timings.readAfterWriteFailure = 20ms;
  options.limits.delivery = 1500ms;
  options.limits.closeAfterQuit = 100ms;
  options.limits.progressEvery = 1h;
  options.pacing.interval = 1ms;
  options.pacing.firstPause = 2ms;
  const roomcast::Status status = roomcast::notifyIRC(server.address(), "#c", "bot", "", msg, options);
  if (!status) return 0;

  const std::vector<std::string> got = script->channel();
  const std::string said = log.text();
  const auto failed = [&](const char* what) {
    std::fprintf(stderr, "the channel got:");
    for (const std::string& text : got) std::fprintf(stderr, " [%s]", text.c_str());
    std::fprintf(stderr, "\nthe log said:\n%s", said.c_str());
    check(false, what);
  };
  // The message can be read in the channel from top to bottom: its lines
  // are there in its order, other lines between them at most.
  size_t found = 0;
  for (const std::string& text : got) {
    if (std::find(lines.begin(), lines.end(), text) == lines.end()) failed("the channel got a text that is no line of the message");
    if (found < lines.size() && text == lines[found]) ++found;
  }
  if (found != lines.size()) failed("success without every line of the message in the channel in its order");
  if (got != lines && said.find("may show twice") == std::string::npos)
    failed("success with lines twice or out of place in the channel and no word of it");
  return 0;
}
