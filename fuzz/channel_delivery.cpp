// A whole IRC delivery (notifyIRC) against a server on loopback that the
// input scripts: with or without echo-message, with or without skip-join,
// a message of short lines or with a long one that goes in pieces. For
// each line it is sent the server relays it to the channel and echoes it,
// drops it silently (with echo-message, where the missing echo tells),
// refuses it (404), throttles it, echoes it twice, drops the link before or
// after relaying it, relays it and then sends a 404 that answers no line,
// refuses it in words of its own (408, FAIL), ends the link for a flood,
// relays it with a longer host than ours so far and cuts it at its 512
// bytes (with echo-message, where the cut echo tells), or, before any JOIN
// of ours (skip-join), refuses it as a +n channel does; it answers each
// PING, or not, or with another token; it welcomes with or without a 005,
// or refuses the registration with an ERROR, or announces channel types
// without '#' (where #c is a nickname); it lets the JOIN in or refuses it,
// and may rename us after it. Every relayed line carries our prefix as the
// server knows it and is cut at 512 bytes. What the channel got is what
// the server relayed, in order, over every connection.
// The property is the one the exit status stands for: a delivery that
// returns success has the whole message in the channel in its order (read
// from top to bottom a character at a time, each text carrying on where
// the last one stopped or one space further, where a cut dropped it; the
// rest of a piece the server cut comes before what follows it), nothing
// else, and anything more than the message as sent, or out of its place,
// only where the log said that some lines may show twice. A server that refused the
// registration or has no channel #c gets a failure, and the channel
// nothing from then on.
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
  relayedLonger,       // with a longer host than ours so far, from then on
  outside,             // before any JOIN: a +n channel's 404
};
enum class PongFate { answered, silent, wrongToken };

// A text the channel got, the connection it came over, and the line it
// came from: longer where the server cut it.
struct Shown {
  int conn;
  std::string text;
  std::string sent;
};

// The server's side: what it does next is read from the script, and once
// the script is used up it behaves.
class ScriptedServer {
 public:
  ScriptedServer(roomcast::test::FakeIrcServer& server, std::string script, bool echo, bool support,
                 bool registrationFates)
      : server_(server),
        script_(std::move(script)),
        echo_(echo),
        support_(support),
        registrationFates_(registrationFates) {}

  std::string reply(int conn, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = links_.find(conn);
    if (found == links_.end()) {
      // A connection of an earlier input, still at its last lines.
      if (!line.starts_with("CAP LS")) return "";
      found = links_.emplace(conn, Link{}).first;
    }
    Link& link = found->second;
    if (link.closed) return "";
    // A port that ends every link at its first line, as a TLS port does a
    // plain client's.
    if (closesEveryLink_) {
      close(conn, link, "");
      return "";
    }
    // Or that, after one such close, answers nothing on the redial.
    if (silentFrom_ >= 0 && conn > silentFrom_) return "";
    if (line.starts_with("CAP LS")) return echo_ ? ":irc.test CAP * LS :echo-message\r\n" : ":irc.test CAP * LS :\r\n";
    if (line.starts_with("CAP REQ ")) {
      link.echo = line.find("echo-message") != std::string::npos;
      return ":irc.test CAP bot ACK :" + line.substr(line.find(':') + 1) + "\r\n";
    }
    if (line == "CAP END") {
      link.capDone = true;
      return link.userSeen ? welcome(conn, link) : "";
    }
    if (line.starts_with("USER ")) {
      link.userSeen = true;
      return link.capDone ? welcome(conn, link) : "";
    }
    if (line.starts_with("JOIN #c")) {
      if (link.untyped) return ":irc.test 403 " + link.nick + " #c :No such channel\r\n";
      const uint8_t b = next() % 8;
      if (b == 1) return ":irc.test 471 bot #c :Cannot join channel (+l)\r\n";
      link.joined = true;
      std::string joined = ":" + prefix(link) + " JOIN :#c\r\n:irc.test 353 " + link.nick + " = #c :" + link.nick +
                           "\r\n:irc.test 366 " + link.nick + " #c :End of /NAMES list.\r\n";
      // An operator renames us to a longer nick: the pieces must fit the
      // longer prefix from then on.
      if (b == 2) {
        joined += ":" + prefix(link) + " NICK :botRenamedByAnOperator\r\n";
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

  std::vector<Shown> channel() {
    std::lock_guard<std::mutex> lock(mutex_);
    return channel_;
  }
  // The first connection that refused the registration or had no channel
  // #c, or -1.
  int refusedOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusedOn_;
  }
  // Whether a line to #c came where #c is a nickname.
  bool toNickname() {
    std::lock_guard<std::mutex> lock(mutex_);
    return toNickname_;
  }

 private:
  struct Link {
    bool echo = false, capDone = false, userSeen = false, closed = false;
    bool joined = false;   // #c, on this link
    bool untyped = false;  // its channel names do not start with '#'
    std::string nick = "bot";
    std::string host = "host";
  };

  static std::string prefix(const Link& link) { return link.nick + "!bot@" + link.host; }

  // The end of the registration: the welcome, with or without the server's
  // 005 line of what it supports; with the registration's fates, a refusal
  // without a numeric (a K-line: an ERROR, then the close), a 005 whose
  // channel types lack '#', or the close without a word of this link and
  // then of every later one before any line, or of this one and then no
  // answer on the next.
  std::string welcome(int conn, Link& link) {
    const uint8_t w = registrationFates_ ? next() % 8 : 0;
    if (w == 1) {
      if (refusedOn_ < 0) refusedOn_ = conn;
      close(conn, link, "ERROR :Closing Link: bot[127.0.0.1] (K-Lined)\r\n");
      return "";
    }
    if (w == 3 || w == 4) {
      if (refusedOn_ < 0) refusedOn_ = conn;
      if (w == 3) closesEveryLink_ = true;
      else silentFrom_ = conn;
      close(conn, link, "");
      return "";
    }
    std::string out = ":irc.test 001 bot :Welcome\r\n";
    if (w == 2) {
      if (refusedOn_ < 0) refusedOn_ = conn;
      link.untyped = true;
      out += ":irc.test 005 bot CHANTYPES=& PREFIX=(ov)@+ NICKLEN=30 :are supported by this server\r\n";
    } else if (support_) {
      out += ":irc.test 005 bot CHANTYPES=# PREFIX=(ov)@+ NICKLEN=30 :are supported by this server\r\n";
    }
    return out;
  }

  uint8_t next() {
    if (script_.empty()) return 0;
    const auto b = static_cast<uint8_t>(script_[0]);
    script_.erase(0, 1);
    return b;
  }
  // One PING in eight goes unanswered: each such input takes the whole
  // bound, and a long message sends many.
  PongFate pongFate() {
    const uint8_t b = next() % 16;
    return b == 1 ? PongFate::silent : b == 2 ? PongFate::wrongToken : PongFate::answered;
  }

  void close(int conn, Link& link, std::string_view last) {
    if (!last.empty()) server_.send(conn, last);
    server_.close(conn);
    link.closed = true;
  }

  // Our line as the server relays it, with our prefix as it knows it and
  // cut to its 512 bytes: the channel gets that text, and the echo is that
  // line.
  std::string relay(int conn, const Link& link, const std::string& text) {
    std::string out = ":" + prefix(link) + " PRIVMSG #c :";
    const size_t head = out.size();
    out += text;
    if (out.size() > 510) out.resize(510);
    channel_.push_back({conn, out.substr(std::min(head, out.size())), text});
    return out + "\r\n";
  }

  std::string privmsg(int conn, Link& link, const std::string& text) {
    // Where the channel types lack '#', #c is someone's nickname: the line
    // goes to them, and with echo-message it comes back as a channel's would.
    if (link.untyped) {
      toNickname_ = true;
      return link.echo ? ":" + prefix(link) + " PRIVMSG #c :" + text + "\r\n" : "";
    }
    // Most lines go through, so that long messages get far.
    const uint8_t b = next();
    auto fate = b < 128    ? LineFate::relayed
                : b >= 252 ? LineFate::lostFlooding
                : b >= 248 ? LineFate::relayedThenRefused
                : b >= 240 ? LineFate::refusedOtherwise
                           : static_cast<LineFate>(b % 8);
    // Without echo-message nothing tells a line dropped without a word, or
    // cut for a host longer than the one we know, from one relayed whole,
    // and a missing echo is the server's own word that it did not relay
    // the line: none of them is a case any client could get right.
    if (fate == LineFate::dropped && !link.echo) fate = LineFate::relayed;
    if (link.echo && (fate == LineFate::relayedUnechoed || (b < 128 && b % 16 == 15)))
      fate = LineFate::relayedLonger;
    // From outside the channel (skip-join) a 404 is what a +n channel
    // answers every line with; a -n one relays them. Without echo-message
    // nothing tells a 404 that answers no line from the one for the line on
    // its way: it is taken for that line's, as a +n channel's would be.
    if (!link.joined && (fate == LineFate::refused || (b >= 96 && b < 128) ||
                         (fate == LineFate::relayedThenRefused && !link.echo)))
      fate = LineFate::outside;
    switch (fate) {
      case LineFate::relayed: {
        const std::string shown = relay(conn, link, text);
        return link.echo ? shown : "";
      }
      case LineFate::dropped: return "";
      case LineFate::refused: return ":irc.test 404 " + link.nick + " #c :Cannot send to channel\r\n";
      case LineFate::throttled: return ":irc.test NOTICE " + link.nick + " :*** Message to #c throttled due to flooding\r\n";
      case LineFate::relayedUnechoed: relay(conn, link, text); return "";
      case LineFate::echoedTwice: {
        const std::string shown = relay(conn, link, text);
        return link.echo ? shown + shown : "";
      }
      case LineFate::lostBefore: close(conn, link, ""); return "";
      case LineFate::refusedOtherwise:
        return b & 1 ? ":irc.test 408 " + link.nick + " #c :You cannot use colors on this channel\r\n"
                     : "FAIL PRIVMSG CANNOT_SEND #c :You cannot send to this channel\r\n";
      case LineFate::relayedThenRefused: {
        const std::string shown = relay(conn, link, text);
        return (link.echo ? shown : "") + ":irc.test 404 " + link.nick + " #c :Cannot send to channel\r\n";
      }
      case LineFate::lostFlooding:
        close(conn, link, "ERROR :Closing Link: bot[127.0.0.1] (Excess Flood)\r\n");
        return "";
      case LineFate::lostAfter: {
        const std::string shown = relay(conn, link, text);
        close(conn, link, link.echo ? shown : "");
        return "";
      }
      case LineFate::relayedLonger:
        // A cloak set without a word: a host past the 63 bytes a client
        // assumes, of a length the script picks, so that the cut falls at
        // every place of a word.
        link.host = "cloak-" + std::string(64 + (b >> 3) % 16, 'x') + ".example";
        return relay(conn, link, text);
      case LineFate::outside: return ":irc.test 404 " + link.nick + " #c :Cannot send to channel\r\n";
    }
    return "";
  }

  roomcast::test::FakeIrcServer& server_;
  std::mutex mutex_;
  std::string script_;
  const bool echo_;
  const bool support_;            // a 005 after the welcome
  const bool registrationFates_;  // each welcome reads a byte of the script
  std::map<int, Link> links_;
  std::vector<Shown> channel_;
  int refusedOn_ = -1;
  bool closesEveryLink_ = false;  // from a welcome that closed the link on
  int silentFrom_ = -1;           // links after this one get no answer
  bool toNickname_ = false;
};

// The long line: distinct words, so that each piece of it is found in one
// place, and more pieces than a window holds, so that a new limit finds
// some of them not yet written.
std::string longLine() {
  std::string out;
  for (int i = 1; i <= 700; ++i) {
    const std::string number = std::to_string(1000 + i).substr(1);
    out += (i > 1 ? " w" : "w") + number;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte: echo-message offered (bit 0), the number of lines (1 to
  // 8, bits 1-3), a 005 after the welcome (bit 4), skip-join (bit 5), a
  // long first line (bit 6), a byte of the script for each welcome (bit 7:
  // a refusal, channel types without '#'); the rest is the server's script.
  if (size < 1 || size > 256) return 0;
  const bool echo = data[0] & 1;
  const bool skipJoin = data[0] & 0x20;
  const size_t count = 1 + (data[0] >> 1) % 8;
  std::vector<std::string> lines;
  std::string msg;
  static const std::string kLong = longLine();
  for (size_t i = 1; i <= count; ++i) {
    lines.push_back(i == 1 && (data[0] & 0x40) ? kLong : "line " + std::to_string(i));
    msg += lines.back() + "\n";
  }

  // One server for the whole run, each input's script put in turn: a new
  // listening port per input would use up the ephemeral ports in minutes.
  // A connection's thread may still be at a line of this input when the
  // next one begins: the script it holds lives as long as it does.
  static roomcast::test::FakeIrcServer server;
  auto script =
      std::make_shared<ScriptedServer>(server, std::string(reinterpret_cast<const char*>(data) + 1, size - 1), echo,
                                       data[0] & 0x10, data[0] & 0x80);
  server.setLineReply([script](int conn, const std::string& line) { return script->reply(conn, line); });

  roomcast::test::CapturedLog log;
  roomcast::IrcDeliveryOptions options;
  options.log = &log.log();
  options.skipJoin = skipJoin;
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

  const std::vector<Shown> got = script->channel();
  const std::string said = log.text();
  const auto failed = [&](const char* what) {
    std::fprintf(stderr, "the channel got:");
    for (const Shown& shown : got) std::fprintf(stderr, " [%d: %s]", shown.conn, shown.text.c_str());
    std::fprintf(stderr, "\nthe log said:\n%s", said.c_str());
    check(false, what);
  };
  // A refused registration is the end of the delivery, and so is a server
  // whose channels are of other types: no redial brings the message in.
  // Without skip-join nothing goes to #c there (with it, the lines start
  // at the welcome, before the 005 that names the channel types is read).
  if (const int refusedOn = script->refusedOn(); refusedOn >= 0) {
    if (status) failed("success though the server refused the registration or has no channel #c");
    for (const Shown& shown : got)
      if (shown.conn >= refusedOn)
        failed("the channel got a text on or after a link that refused the registration or had no channel #c");
    if (!skipJoin && script->toNickname()) failed("a line went to #c where it is no channel");
    return 0;
  }
  if (!status) return 0;

  // The message read from the channel a character at a time: each text
  // carries on where the last one stopped, or one space further (a cut
  // drops the space it falls on). Where the server cut a text, the rest of
  // the piece we sent is owed: a hole, which later texts fill in the same way, and
  // one the channel has gone past is filled out of place. A text that overlaps where the reading stands or a hole
  // begins (a piece sent again after the server cut it), and any other
  // text that is a part of a line of the message, is more than the message
  // as sent.
  struct Hole {
    size_t line, at, end;
    bool passed = false;  // the channel showed what follows it
  };
  std::vector<Hole> holes;
  size_t line = 0, at = 0;
  bool more = false, outOfPlace = false;
  // Where text carries on from at in line l: at itself, or one space on.
  const auto carriesOn = [&](size_t l, size_t from, const std::string& text) -> size_t {
    if (text.empty() || from >= lines[l].size()) return std::string::npos;
    if (lines[l].compare(from, text.size(), text) == 0) return from;
    if (from > 0 && lines[l][from] == ' ' && lines[l].compare(from + 1, text.size(), text) == 0) return from + 1;
    return std::string::npos;
  };
  // Where text, begun before from in line l, reaches past it.
  const auto overlaps = [&](size_t l, size_t from, const std::string& text) -> size_t {
    if (text.empty() || from == 0) return std::string::npos;
    const size_t p = lines[l].rfind(text, from - 1);
    return p != std::string::npos && p + text.size() > from ? p : std::string::npos;
  };
  // Reading moves on in line to end, past what the server cut from sent.
  const auto readTo = [&](size_t end, const Shown& shown) {
    for (Hole& h : holes) h.passed = true;
    at = end;
    if (shown.sent.size() > shown.text.size() && shown.sent.starts_with(shown.text)) {
      const size_t whole = end + shown.sent.size() - shown.text.size();
      if (whole <= lines[line].size()) {
        holes.push_back({line, end, whole});
        at = whole;
      }
    }
    if (at == lines[line].size()) {
      ++line;
      at = 0;
    }
  };
  for (const Shown& shown : got) {
    const std::string& text = shown.text;
    size_t p = std::string::npos;
    auto hole = holes.begin();
    for (; hole != holes.end(); ++hole)
      if ((p = carriesOn(hole->line, hole->at, text)) != std::string::npos && p + text.size() <= hole->end) break;
    if (hole == holes.end())
      for (hole = holes.begin(); hole != holes.end(); ++hole)
        if ((p = overlaps(hole->line, hole->at, text)) != std::string::npos && p + text.size() <= hole->end) {
          more = true;
          break;
        }
    if (hole != holes.end()) {
      outOfPlace = outOfPlace || hole->passed;
      hole->at = p + text.size();
      if (hole->at >= hole->end) holes.erase(hole);
    } else if (line < lines.size() && (p = carriesOn(line, at, text)) != std::string::npos) {
      readTo(p + text.size(), shown);
    } else if (line < lines.size() && (p = overlaps(line, at, text)) != std::string::npos) {
      more = true;
      readTo(p + text.size(), shown);
    } else if (std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return !text.empty() && l.find(text) != std::string::npos; })) {
      more = true;
    } else {
      failed("the channel got a text that is no part of a line of the message");
    }
  }
  if (line != lines.size() || !holes.empty()) failed("success without the whole message in the channel");
  if (more && said.find("may show twice") == std::string::npos)
    failed("success with parts of the message twice or out of place in the channel and no word of it");
  if (outOfPlace && said.find("may show twice") == std::string::npos)
    failed("success with the rest of a cut line after what follows it");
  return 0;
}
