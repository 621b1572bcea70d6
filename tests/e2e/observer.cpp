// The observer client and the judgement of what it saw.
#include "tests/e2e/observer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <regex>

namespace roomcast::test {

// A failed connection returns early with welcomed_ still false and no reader running. The reader
// starts before anything is sent, because it alone stores the welcome and answers a PING that
// comes during registration. PASS goes first, as a server wants it before NICK and USER complete
// the registration. A nickname already in use brings no 001, so the wait runs out, or ends sooner
// if the server closes the link.
IrcObserver::IrcObserver(int port, std::string nick, const std::string& password) : nick_(std::move(nick)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  reader_ = std::jthread([this](std::stop_token stop) { read(stop); });
  if (!password.empty()) send("PASS " + password);
  send("NICK " + nick_);
  send("USER " + nick_ + " 0 * :roomcast test observer");
  welcomed_ = waitFor(" 001 " + nick_ + " ");
}

// The reader is joined before the descriptor is closed, otherwise it could poll a number that
// another socket has since been given. After a failed connect there is a descriptor but no thread,
// hence the joinable check.
IrcObserver::~IrcObserver() {
  if (fd_ < 0) return;
  send("QUIT :observer done");
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  close(fd_);
}

// Called by the test's thread and, for PONG, by the reader, so writeMutex_ is held for the whole
// line and two lines cannot mix when one takes several writes. MSG_NOSIGNAL turns a closed link
// into an error return instead of a SIGPIPE that would end the test program.
void IrcObserver::send(const std::string& line) {
  const std::string bytes = line + "\r\n";
  std::lock_guard lock(writeMutex_);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the link is gone; what the test waits for will not come
    done += static_cast<size_t>(n);
  }
}

// Runs on reader_ until a stop is requested or the link ends. One recv may bring several lines or
// part of one, so pending carries the unfinished tail over: after "A\r\nB" the line A is stored
// and B waits for its line feed.
void IrcObserver::read(std::stop_token stop) {
  std::string pending;
  char buf[4096];
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    // A short poll, so that the destructor's stop is seen soon.
    const int ready = poll(&p, 1, 50);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // ngircd drops a client that leaves its PING unanswered.
      if (line.rfind("PING ", 0) == 0) send("PONG " + line.substr(5));
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
      }
      arrived_.notify_all();
    }
  }
  {
    // Set under the mutex and then announced, so that a waiter gives up at once when the link ends
    // instead of sitting out its limit.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  arrived_.notify_all();
}

// Searches everything received since the connection began, so an answer that came before the call
// still counts, and a needle must be one that no older line contains. The earliest matching line
// decides which needle is reported. A closed link also ends the wait, and then found stays empty,
// which is how the result tells it from a match; found must therefore be empty on entry.
bool IrcObserver::waitForAny(const std::vector<std::string>& needles, std::chrono::milliseconds limit,
                             std::string* found) {
  std::unique_lock lock(mutex_);
  const auto seen = [&] {
    for (const auto& line : lines_)
      for (const auto& needle : needles)
        if (line.find(needle) != std::string::npos) {
          if (found) *found = needle;
          return true;
        }
    return closed_;
  };
  return arrived_.wait_for(lock, limit, seen) && (!found || !found->empty());
}

bool IrcObserver::waitFor(const std::string& needle, std::chrono::milliseconds limit) {
  std::string found;
  return waitForAny({needle}, limit, &found);
}

// The needles include the refusal numerics, so a refused join returns false at once instead of
// after ten seconds. The space after the channel keeps "#ci" from matching an answer about "#ci2".
bool IrcObserver::join(const std::string& channel, const std::string& key) {
  send("JOIN " + channel + (key.empty() ? "" : " " + key));
  const std::string end = " 366 " + nick_ + " " + channel + " ";
  std::vector<std::string> needles{end};
  for (const char* refusal : {"403", "405", "471", "473", "474", "475", "476", "477"})
    needles.push_back(std::string(" ") + refusal + " " + nick_ + " " + channel + " ");
  std::string found;
  return waitForAny(needles, std::chrono::seconds(10), &found) && found == end;
}

bool IrcObserver::setKey(const std::string& channel, const std::string& key) {
  send("MODE " + channel + " +k " + key);
  // InspIRCd gives the key as the trailing parameter.
  std::string found;
  return waitForAny({" MODE " + channel + " +k " + key, " MODE " + channel + " +k :" + key},
                    std::chrono::seconds(10), &found);
}

// Returns a copy made under the lock, so callers can go through it while the reader keeps adding
// lines.
std::vector<std::string> IrcObserver::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> IrcObserver::linesContaining(const std::string& needle) const {
  std::vector<std::string> out;
  for (auto& line : lines())
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

// The number makes each token new. With a fixed one, the answer to an earlier PING, still in
// lines_, would satisfy the wait immediately.
bool IrcObserver::sync() {
  const std::string token = "observer-sync-" + std::to_string(++syncs_);
  send("PING :" + token);
  return waitFor(" :" + token);
}

std::string IrcObserver::transcript() const {
  std::string out;
  for (const auto& line : lines()) out += line + "\n";
  return out;
}

std::vector<std::string> messagesIn(const IrcObserver& observer, const std::string& channel,
                                    const std::string& command) {
  // ":bot!u@host PRIVMSG #ci :hi" gives "bot: hi". The sender ends at "!" or at a space, and the
  // text needs its leading colon. The channel is compared exactly, case included.
  const std::regex relayed("^:([^! ]+)[^ ]* " + command + " ([^ ]+) :(.*)$");
  std::vector<std::string> out;
  std::smatch m;
  for (const auto& line : observer.lines())
    if (std::regex_match(line, m, relayed) && m[2] == channel) out.push_back(m[1].str() + ": " + m[3].str());
  return out;
}

std::vector<std::string> textsIn(const IrcObserver& observer, const std::string& channel,
                                 const std::string& command) {
  std::vector<std::string> out;
  // A nickname holds no ": ", so the first one ends the sender.
  for (const std::string& message : messagesIn(observer, channel, command))
    out.push_back(message.substr(message.find(": ") + 2));
  return out;
}

// For "ab cd" and the pieces "ab" and "cd", at goes from 0 to 2, skips the space to 3 and ends at
// 5, the full length. A piece longer than what is left fails the comparison, so at never passes
// the end of text.
bool givesBack(const std::vector<std::string>& pieces, const std::string& text) {
  size_t at = 0;
  for (const auto& piece : pieces) {
    if (text.compare(at, piece.size(), piece) != 0) return false;
    at += piece.size();
    if (at < text.size() && text[at] == ' ') ++at;
  }
  return at == text.size();
}

Arrival arrivalOf(const std::vector<std::string>& sent, const std::vector<std::string>& seen) {
  Arrival a;
  a.sent = sent.size();
  std::map<std::string, size_t> index;
  // emplace keeps the first index of a repeated text, so the sent lines must be distinct: a repeat
  // would be reported as missing.
  for (size_t i = 0; i < sent.size(); ++i) index.emplace(sent[i], i);
  std::vector<bool> got(sent.size(), false);
  size_t latest = 0;
  bool any = false;
  for (const auto& text : seen) {
    const auto it = index.find(text);
    if (it == index.end()) {
      a.strangers.push_back(text);
      continue;
    }
    const size_t i = it->second;
    if (got[i]) {
      ++a.twice;
      continue;
    }
    got[i] = true;
    ++a.arrived;
    if (any && i < latest) ++a.outOfOrder;
    if (!any || i > latest) latest = i;
    any = true;
  }
  for (size_t i = 0; i < sent.size(); ++i)
    if (!got[i]) a.missing.push_back(i + 1);
  return a;
}

std::string Arrival::summary() const {
  std::string out = "saw " + std::to_string(arrived) + " of " + std::to_string(sent) + " lines";
  if (!missing.empty()) {
    out += ", missing ";
    // Runs of numbers as ranges: "3, 24-60".
    for (size_t i = 0; i < missing.size();) {
      // j runs to the end of a stretch of consecutive numbers, and i resumes after it. A stretch
      // of one is written without a dash.
      size_t j = i;
      while (j + 1 < missing.size() && missing[j + 1] == missing[j] + 1) ++j;
      if (i > 0) out += ",";
      out += std::to_string(missing[i]);
      if (j > i) out += "-" + std::to_string(missing[j]);
      i = j + 1;
    }
  }
  out += ", " + std::to_string(twice) + " twice";
  out += outOfOrder ? ", " + std::to_string(outOfOrder) + " out of order" : ", in order";
  if (!strangers.empty())
    out += ", " + std::to_string(strangers.size()) + " not sent as seen (first: " + strangers.front().substr(0, 80) + ")";
  return out;
}

}  // namespace roomcast::test
