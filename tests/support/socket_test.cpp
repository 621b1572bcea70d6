// The TCP stream against plain loopback sockets: connect errors and time
// limit, address texts, reads and writes with deadlines, and shutdown.
#include "support/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace roomcast {
namespace {

using namespace std::chrono_literals;

// A loopback socket bound to a free port; listening only when asked, so
// that a port with no listener refuses connections for certain.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool ipv6, int backlog = -1) : ipv6_(ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    if (backlog >= 0) {
      EXPECT_EQ(::listen(fd_, backlog), 0);
    }
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                       : reinterpret_cast<sockaddr_in&>(address).sin_port);
  }
  ~LoopbackPort() { ::close(fd_); }

  std::string host() const { return ipv6_ ? "::1" : "127.0.0.1"; }
  std::string port() const { return std::to_string(port_); }
  std::string address() const { return (ipv6_ ? "[::1]:" : "127.0.0.1:") + port(); }

  // The peer's side of the next connection, with the text of its own peer.
  int accept(std::string* peerAddress = nullptr) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (peerAddress) {
      char text[INET6_ADDRSTRLEN];
      if (ipv6_) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(peer);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        *peerAddress = "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
      } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        *peerAddress = std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
      }
    }
    return fd;
  }

 private:
  bool ipv6_;
  int fd_;
  uint16_t port_ = 0;
};

// A connected pair: the stream under test and the raw peer socket.
struct Pair {
  explicit Pair(bool ipv6 = false) : listener(ipv6, 4) {
    auto connected = TcpStream::connect(listener.host(), listener.port(), 10s);
    if (connected) {
      stream = std::move(*connected);
    } else {
      ADD_FAILURE() << connected.error().text;
    }
    peer = listener.accept();
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  std::string ioPrefix(const char* op) const {
    return std::string(op) + " tcp " + stream->localAddress() + "->" + stream->remoteAddress() + ": ";
  }

  LoopbackPort listener;
  std::unique_ptr<TcpStream> stream;
  int peer = -1;
};

TEST(TcpStream, ConnectErrors) {
  LoopbackPort closedV4(false);
  LoopbackPort closedV6(true);
  struct Case {
    const char* name;
    std::string host;
    std::string port;
    std::string error;
  };
  const Case cases[] = {
      {"refused on IPv4", "127.0.0.1", closedV4.port(),
       "dial tcp " + closedV4.address() + ": connect: connection refused"},
      {"refused on IPv6", "::1", closedV6.port(), "dial tcp " + closedV6.address() + ": connect: connection refused"},
      {"refused after a name lookup", "localhost", closedV4.port(),
       "dial tcp localhost:" + closedV4.port() + ": connect: connection refused"},
      {"name that does not resolve", "nonexistent.invalid", "6667",
       "dial tcp: lookup nonexistent.invalid: no such host"},
  };
  for (const auto& c : cases) {
    auto connected = TcpStream::connect(c.host, c.port, 10s);
    ASSERT_FALSE(connected.has_value()) << c.name;
    EXPECT_EQ(connected.error().text, c.error) << c.name;
  }
}

// A listener with a backlog of 0 whose one queue place is taken drops
// further SYNs, so the next connect neither succeeds nor is refused.
TEST(TcpStream, ConnectGivesUpAtTheTimeout) {
  LoopbackPort full(false, 0);
  auto first = TcpStream::connect(full.host(), full.port(), 10s);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  std::vector<std::unique_ptr<TcpStream>> queued;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto next = TcpStream::connect(full.host(), full.port(), 300ms);
    if (!next) {
      EXPECT_EQ(next.error().text, "dial tcp " + full.address() + ": i/o timeout");
      return;
    }
    queued.push_back(std::move(*next));
  }
  FAIL() << "the listener's queue never filled";
}

TEST(TcpStream, TalksToThePeerAndNamesBothEnds) {
  struct Case {
    const char* name;
    bool ipv6;
    const char* host;  // nullptr: the literal of the listener
  };
  const Case cases[] = {
      {"IPv4", false, nullptr},
      {"IPv6", true, nullptr},
      {"a name", false, "localhost"},
  };
  for (const auto& c : cases) {
    LoopbackPort listener(c.ipv6, 4);
    auto connected = TcpStream::connect(c.host ? c.host : listener.host(), listener.port(), 10s);
    ASSERT_TRUE(connected.has_value()) << c.name << ": " << connected.error().text;
    auto& stream = *connected;
    std::string peerSeesUs;
    int peer = listener.accept(&peerSeesUs);
    EXPECT_EQ(stream->remoteAddress(), listener.address()) << c.name;
    EXPECT_EQ(stream->localAddress(), peerSeesUs) << c.name;

    auto deadline = std::chrono::steady_clock::now() + 10s;
    ASSERT_TRUE(stream->write("NICK bot\r\n", deadline)) << c.name;
    char buffer[64];
    ASSERT_EQ(::recv(peer, buffer, 10, MSG_WAITALL), 10) << c.name;
    EXPECT_EQ(std::string(buffer, 10), "NICK bot\r\n") << c.name;

    ASSERT_EQ(::send(peer, "PING x\r\n", 8, 0), 8) << c.name;
    std::string got;
    while (got.size() < 8) {
      auto n = stream->read(buffer, sizeof buffer, deadline);
      ASSERT_TRUE(n.has_value()) << c.name << ": " << n.error().text;
      ASSERT_GT(*n, 0u) << c.name;
      got.append(buffer, *n);
    }
    EXPECT_EQ(got, "PING x\r\n") << c.name;
    ::close(peer);
  }
}

TEST(TcpStream, ReadEnds) {
  struct Case {
    const char* name;
    std::function<void(int& peer)> peerDoes;
    std::chrono::milliseconds deadline;
    const char* error;  // nullptr: the read returns 0, the end of stream
  };
  const Case cases[] = {
      {"peer closes", [](int& peer) { ::shutdown(peer, SHUT_WR); }, 10s, nullptr},
      {"peer resets",
       [](int& peer) {
         // A zero linger time makes close send RST instead of FIN.
         linger abort{1, 0};
         setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
         ::close(peer);
         peer = -1;
       },
       10s, "connection reset by peer"},
      {"peer silent", [](int&) {}, 50ms, "i/o timeout"},
  };
  for (const auto& c : cases) {
    Pair pair;
    ASSERT_TRUE(pair.stream) << c.name;
    c.peerDoes(pair.peer);
    char buffer[16];
    auto n = pair.stream->read(buffer, sizeof buffer, std::chrono::steady_clock::now() + c.deadline);
    if (!c.error) {
      ASSERT_TRUE(n.has_value()) << c.name << ": " << n.error().text;
      EXPECT_EQ(*n, 0u) << c.name;
    } else {
      ASSERT_FALSE(n.has_value()) << c.name;
      EXPECT_EQ(n.error().text, pair.ioPrefix("read") + c.error) << c.name;
    }
  }
}

TEST(TcpStream, WriteGivesUpAtTheDeadline) {
  Pair pair;
  ASSERT_TRUE(pair.stream);
  // Far more than the two socket buffers hold while the peer reads nothing.
  std::string bytes(64 << 20, 'x');
  auto written = pair.stream->write(bytes, std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, pair.ioPrefix("write") + "i/o timeout");
}

// True once the thread sleeps in the kernel, that is, blocks in its poll.
bool waitUntilBlocked(pid_t thread, std::chrono::steady_clock::time_point limit) {
  while (std::chrono::steady_clock::now() < limit) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Without the wake-up the read runs into its own deadline and reports
// "i/o timeout" instead.
TEST(TcpStream, ShutdownWakesABlockedReader) {
  Pair pair;
  ASSERT_TRUE(pair.stream);
  std::atomic<pid_t> readerThread{0};
  Result<size_t> result = 0;
  std::thread reader([&] {
    readerThread = gettid();
    char buffer[16];
    result = pair.stream->read(buffer, sizeof buffer, std::chrono::steady_clock::now() + 10s);
  });
  auto limit = std::chrono::steady_clock::now() + 5s;
  while (readerThread == 0) std::this_thread::yield();
  EXPECT_TRUE(waitUntilBlocked(readerThread, limit));
  pair.stream->shutdown();
  pair.stream->shutdown();
  reader.join();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, pair.ioPrefix("read") + "use of closed network connection");
  auto written = pair.stream->write("QUIT\r\n", std::nullopt);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, pair.ioPrefix("write") + "use of closed network connection");
  // The peer sees the end of stream, not a reset.
  char byte;
  EXPECT_EQ(::recv(pair.peer, &byte, 1, 0), 0);
}

}  // namespace
}  // namespace roomcast
