// A stand-alone fake homeserver that accepts every join and send, for the
// benchmarks and for tests that put a real web server in front of it.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "tests/fakes/fake_homeserver.h"

namespace {

using roomcast::test::FakeHomeserver;
using roomcast::test::FakeResponse;
using roomcast::test::RecordedRequest;

constexpr const char* kUsage = "usage: fake_homeserver [--port N] [--verbose]\n";

// The room ID a join of segment answers: "%23ci:localhost" (an alias) and
// "%21ci:localhost" both name "!ci:localhost", so that a list of rooms is
// as many rooms. Anything beyond plain letters, digits and ":.-_" joins
// "!bench:localhost".
std::string joinedRoom(std::string_view segment) {
  const std::string fallback = "!bench:localhost";
  const std::string_view sigil = segment.substr(0, 3);
  if (sigil != "%21" && sigil != "%23") return fallback;
  std::string room = "!";
  for (char c : segment.substr(3)) {
    if (c == '\0' || (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr(":.-_", c))) return fallback;
    room += c;
  }
  return room.size() > 1 ? room : fallback;
}

FakeResponse answer(const RecordedRequest& req) {
  std::string_view path(req.target);
  path = path.substr(0, path.find('?'));
  FakeResponse r;
  r.headers = {{"Content-Type", "application/json"}};
  if (const size_t join = path.find("/join/"); req.method == "POST" && join != std::string_view::npos) {
    r.body = R"({"room_id":")" + joinedRoom(path.substr(join + 6)) + R"("})";
  } else if (req.method == "PUT" && path.find("/send/") != std::string_view::npos) {
    r.body = R"({"event_id":"$bench"})";
  } else {
    r.status = 404;
    r.body = R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})";
  }
  return r;
}

// Standard input is watched only when it can end on purpose: a pipe, a socket
// or a terminal. A shell starts a background job with /dev/null as its input,
// which would end it at once.
bool stdinCanSignalEnd() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(STDIN_FILENO) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    std::string_view value;
    if (arg == "--verbose") {
      verbose = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.rfind("--port=", 0) == 0) {
      value = arg.substr(7);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || port > 65535) {
      std::fprintf(stderr, "fake_homeserver: bad port \"%.*s\"\n", static_cast<int>(value.size()), value.data());
      return 2;
    }
  }

  // Blocked before any thread starts, so that every thread inherits the mask
  // and the signals arrive only through the signalfd.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  ::signal(SIGPIPE, SIG_IGN);
  if (::sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    std::perror("fake_homeserver: sigprocmask");
    return 1;
  }
  int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::perror("fake_homeserver: signalfd");
    return 1;
  }

  try {
    std::mutex logMutex;
    FakeHomeserver server(
        [&](const RecordedRequest& req) {
          if (verbose) {
            std::string_view line(req.raw);
            line = line.substr(0, line.find("\r\n"));
            std::lock_guard<std::mutex> lock(logMutex);
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
          }
          return answer(req);
        },
        nullptr, static_cast<uint16_t>(port));
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);

    bool watchStdin = stdinCanSignalEnd();
    pollfd p[2] = {{signalFd, POLLIN, 0}, {watchStdin ? STDIN_FILENO : -1, POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        std::perror("fake_homeserver: poll");
        break;
      }
      if (p[0].revents != 0) break;
      if (p[1].revents != 0) {
        char discard[4096];
        ssize_t n = ::read(STDIN_FILENO, discard, sizeof discard);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_homeserver: %s\n", e.what());
    ::close(signalFd);
    return 1;
  }
  ::close(signalFd);
  return 0;
}
