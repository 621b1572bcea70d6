// The standing replies against a server that sends any lines after its
// welcome: PINGs, CTCP queries from any source, nickname refusals, 005
// tokens, NICK changes. The connection is real, on loopback, one per
// input, so the lines go through the reader, the CTCP step and the
// handlers as on a network. Properties: every line the client writes is
// one whole line (CR LF at its end and nowhere else, no NUL); it is a PONG,
// a NOTICE or a NICK and nothing else a server could make it send; a
// NOTICE's target is one parameter or none (no space, no leading ':'), so
// a server's text can never make a reply another line; a PONG gives back
// the PING's token, without its line breaks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "irc/connection.h"
#include "irc/event.h"

using roomcast::fuzz::check;
using namespace std::chrono_literals;

namespace {

int listener() {
  static int fd = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "cannot bind on loopback");
    check(::listen(s, 4) == 0, "cannot listen");
    return s;
  }();
  return fd;
}

int port() {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(listener(), reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the client hung up: what it wrote is still read
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// What the client wrote until marker stands in it, or it hung up, or 10 s
// passed (a reply lost is not a finding of this target; a hang is one of
// the connection's tests).
std::string readUntil(int fd, std::string& received, const std::string& marker) {
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  char buffer[4096];
  while (received.find(marker) == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

std::string withoutBreaks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  roomcast::LineLog quiet(-1);
  auto irc = roomcast::IrcConnection::create("bot", "bot", quiet);
  irc->timings.monitorTick = irc->timings.pingInterval = irc->timings.keepAliveAfter = 1h;
  irc->timings.ctcpReplyInterval = 0ms;
  check(bool(irc->connectAndRegister("127.0.0.1:" + std::to_string(port()))), "cannot dial the loopback server");
  const int server = ::accept4(listener(), nullptr, nullptr, SOCK_CLOEXEC);
  check(server >= 0, "no connection came");

  std::string received;
  readUntil(server, received, "USER ");
  readUntil(server, received, "\r\n");
  const size_t opening = received.size();
  // The server's lines, each as the input spells it; the PINGs among them
  // are what the PONGs must give back.
  std::string script = ":irc.test 001 bot :Welcome\r\n";
  std::vector<std::string> pingTokens;
  size_t start = 0;
  while (start < input.size()) {
    const size_t end = std::min(input.find('\n', start), input.size());
    const std::string_view line = input.substr(start, end - start);
    const std::string sent = std::string(line) + "\r\n";
    script += sent;
    // Read as the client's reader reads it, so that the token expected is
    // the one the client saw.
    const auto event = roomcast::parseServerLine(sent);
    if (event && event->code == "PING") pingTokens.push_back(withoutBreaks(event->message()));
    start = end + 1;
  }
  const std::string marker = "PONG :fuzz-marker\r\n";
  script += "PING :fuzz-marker\r\n";
  sendAll(server, script);
  readUntil(server, received, marker);
  ::close(server);
  irc.reset();

  std::string_view written = std::string_view(received).substr(opening);
  size_t pongs = 0;
  while (!written.empty()) {
    const size_t end = written.find("\r\n");
    check(end != std::string_view::npos, "a line without CR LF at its end");
    const std::string_view line = written.substr(0, end);
    written.remove_prefix(end + 2);
    check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
          "a CR, LF or NUL inside a line");
    if (line.rfind("PONG :", 0) == 0) {
      const std::string_view token = line.substr(6);
      if (token == "fuzz-marker" && pongs == pingTokens.size()) break;
      check(pongs < pingTokens.size() && token == pingTokens[pongs], "a PONG that gives back another token");
      ++pongs;
      continue;
    }
    if (line.rfind("NICK ", 0) == 0) {
      check(line.find(' ', 5) == std::string_view::npos && line.size() > 5 && line[5] != ':',
            "a NICK line with more than one name");
      continue;
    }
    check(line.rfind("NOTICE ", 0) == 0, "a line other than PONG, NOTICE or NICK");
    // An empty target is the reply to a source without a nickname.
    const size_t space = line.find(' ', 7);
    check(space != std::string_view::npos && line[7] != ':', "a NOTICE whose target is a trailing text");
    check(line.substr(space, 3) == " :\x01" && line.back() == '\x01', "a NOTICE that is not one CTCP reply");
  }
  return 0;
}
