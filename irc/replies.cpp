// What every IRC connection answers by itself: the server's PING, other
// users' CTCP queries, refused nicknames, and the nickname the server knows.
#include <ctime>
#include <string>

#include "irc/connection.h"
#include "support/ascii.h"

namespace roomcast {

namespace {

// The monotonic clock as the process began; the TIME reply reports the time
// elapsed since.
const auto processStart = std::chrono::steady_clock::now();

constexpr char kCtcp = '\x01';

std::string two(int value) {
  std::string out = std::to_string(value);
  return value < 10 ? "0" + out : out;
}

std::string offsetText(long seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  if (seconds < 0) seconds = -seconds;
  return sign + two(static_cast<int>(seconds / 3600)) + two(static_cast<int>(seconds / 60 % 60));
}

}  // namespace

std::string ctcpTimeText(std::chrono::system_clock::time_point now, std::chrono::nanoseconds sinceStart) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000000000);
  long long fraction = sinceEpoch % 1000000000;
  if (fraction < 0) {
    fraction += 1000000000;
    --seconds;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string out = std::to_string(local.tm_year + 1900) + "-" + two(local.tm_mon + 1) + "-" + two(local.tm_mday) +
                    " " + two(local.tm_hour) + ":" + two(local.tm_min) + ":" + two(local.tm_sec);
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    digits.insert(0, 9 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  const std::string offset = offsetText(local.tm_gmtoff);
  out += " " + offset + " ";
  out += (local.tm_zone && *local.tm_zone) ? std::string(local.tm_zone) : offset;
  const auto elapsed = sinceStart.count() < 0 ? 0 : sinceStart.count();
  std::string nanos = std::to_string(elapsed % 1000000000);
  nanos.insert(0, 9 - nanos.size(), '0');
  out += " m=+" + std::to_string(elapsed / 1000000000) + "." + nanos;
  return out;
}

void IrcConnection::installStandingReplies() {
  // Each reply is one line whatever the texts hold. None to ourselves (a
  // message of ours that looks like a query, shown back by echo-message).
  auto notice = [this](const ServerEvent& e, const std::string& body) {
    if (!e.nick.empty() && asciiLower(e.nick) == asciiLower(currentNickname())) return;
    if (!takeCtcpReplyTurn()) return;
    // A source that cannot stand as a parameter (":x") gets the reply a
    // source without a nickname gets, to an empty target: as the target,
    // it would turn the reply into another line. Judged as it would go out,
    // NULs and line breaks taken out ("\0:x" is ":x" on the wire).
    std::string target = stripLineBreaks(e.nick);
    if (!target.empty() && target.front() == ':') target.clear();
    queueLine("NOTICE " + target + " :" + kCtcp + stripLineBreaks(body) + kCtcp + "\r\n");
  };
  addHandler("PING", [this](const ServerEvent& e) { queueLine("PONG :" + stripLineBreaks(e.message()) + "\r\n"); });
  addHandler("CTCP_VERSION", [this, notice](const ServerEvent& e) { notice(e, "VERSION " + versionText()); });
  addHandler("CTCP_USERINFO", [this, notice](const ServerEvent& e) { notice(e, "USERINFO " + userName()); });
  addHandler("CTCP_CLIENTINFO",
             [notice](const ServerEvent& e) { notice(e, "CLIENTINFO PING VERSION TIME USERINFO CLIENTINFO"); });
  addHandler("CTCP_TIME", [notice](const ServerEvent& e) {
    notice(e, "TIME " + ctcpTimeText(std::chrono::system_clock::now(),
                                     std::chrono::steady_clock::now() - processStart));
  });
  addHandler("CTCP_PING", [notice](const ServerEvent& e) { notice(e, e.message()); });
  // A refused nickname grows at its end up to 9 bytes (the classic limit),
  // then at its front, up to the server's NICKLEN (30 where it names
  // none), until the server takes it. Once the server has refused a longer
  // one as erroneous, or the name has reached that length, names keep the
  // configured length. A few tries, then the step fails.
  auto collision = [this](const ServerEvent&) {
    bool fitting;
    size_t most;
    {
      std::lock_guard<std::mutex> lock(lock_);
      fitting = fittedNicknames_ > 0;
      most = nickLength_ > 0 ? nickLength_ : 30;
    }
    std::string next;
    if (takeNicknameTry()) {
      bool full = fitting;
      if (!fitting)
        next = updateCurrentNickname([&](const std::string& current) {
          std::string n = current.empty() ? nickname() : current;
          std::string grown = n.size() <= 8 ? n + "_" : "_" + n;
          full = grown.size() > most;
          return full ? n : grown;
        });
      if (full) next = fittingNickname(currentNickname(), true);
    }
    if (next.empty()) {
      Error error{"IRC server refused every nickname tried after " + nickname() + " was in use", ErrorKind::Refused};
      error.code = "433";
      error.step = "registration";
      failConnection(std::move(error));
      return;
    }
    queueLine("NICK " + stripLineBreaks(next) + "\r\n");
  };
  addHandler("437", collision);
  addHandler("433", collision);
  // 432: erroneous, which a server also says of a name over its NICKLEN
  // (ngIRCd's 9 bytes, say): a collision name we made up is fitted to the
  // length the server took; the configured one is the user's to mend.
  addHandler("432", [this](const ServerEvent& e) {
    const std::string refused = e.arguments.size() >= 3 ? e.arguments[1] : nickname();
    const std::string next = fittingNickname(refused);
    if (next.empty()) {
      Error error{"IRC server refused the nickname " + refused + ": " + e.message(), ErrorKind::Refused};
      error.code = "432";
      error.step = "registration";
      failConnection(std::move(error));
      return;
    }
    queueLine("NICK " + stripLineBreaks(next) + "\r\n");
  });
  addHandler("005", [this](const ServerEvent& e) {
    for (size_t i = 1; i + 1 < e.arguments.size(); ++i) {
      const std::string& token = e.arguments[i];
      if (token.rfind("CASEMAPPING=", 0) == 0) {
        std::lock_guard<std::mutex> lock(lock_);
        caseMapping_ = caseMappingNamed(std::string_view(token).substr(12));
        continue;
      }
      if (token.rfind("NICKLEN=", 0) != 0) continue;
      const std::string value = token.substr(8);
      if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos) continue;
      std::lock_guard<std::mutex> lock(lock_);
      nickLength_ = std::stoul(value);
    }
  });
  // Ours is whatever name we have now: after a collision the server (or
  // services' enforcement) may rename bot_ to Guest1, and the one who has
  // the configured name then is somebody else.
  // The new name is the first parameter; one that no nickname can be (a
  // space in it) is not taken, so that a server's words never become the
  // name a later NICK line carries.
  addHandler("NICK", [this](const ServerEvent& e) {
    if (e.nick.empty() || e.arguments.empty() || e.arguments.front().empty() ||
        e.arguments.front().find(' ') != std::string::npos)
      return;
    updateCurrentNickname([&](const std::string& current) {
      return asciiLower(e.nick) == asciiLower(current) ? e.arguments.front() : current;
    });
  });
  // A welcome without parameters names no nickname; nothing changes.
  addHandler("001", [this](const ServerEvent& e) {
    if (!e.arguments.empty()) updateCurrentNickname([&](const std::string&) { return e.arguments.front(); });
  });
}

}  // namespace roomcast
