// The scripted SOCKS5 proxy of the dialling tests: one accept thread and one
// thread per connection, all on loopback, all woken by one pipe at the end.
#include "tests/fakes/fake_socks5.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace roomcast::test {
namespace {

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;  // the client went away; the test sees it elsewhere
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// The destination of a CONNECT request, when it is an IP address.
struct Destination {
  int family = 0;
  unsigned char address[16] = {};
  uint16_t port = 0;
};

}  // namespace

struct FakeSocks5::Impl {
  struct Connection {
    int fd = -1;  // closed only by the destructor, after every thread is joined
    std::string received;       // guarded by mutex
    bool clientClosed = false;  // guarded by mutex
    std::thread worker;
  };

  std::vector<Step> script;  // fixed before the first thread starts
  int laterFrom = -1;         // guarded by mutex, as laterScript is
  std::vector<Step> laterScript;
  uint16_t port = 0;
  int listenFd = -1;
  // Written once by the destructor and never read: every poll that lists
  // it wakes and stays awake.
  int wakeRead = -1;
  int wakeWrite = -1;
  // The fake's own connection that fills the accept queue, and how long.
  int filler = -1;
  std::chrono::milliseconds acceptAfter{0};
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::unique_ptr<Connection>> connections;

  void record(Connection& c, const char* bytes, size_t size) {
    std::lock_guard lock(mutex);
    c.received.append(bytes, size);
    changed.notify_all();
  }

  void markClosed(Connection& c) {
    std::lock_guard lock(mutex);
    c.clientClosed = true;
    changed.notify_all();
  }

  // Waits until fd is readable; false once the fake is stopping.
  bool waitReadable(int fd) {
    for (;;) {
      pollfd entries[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      int ready = ::poll(entries, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || entries[1].revents != 0) return false;
      return true;
    }
  }

  // Exactly size bytes of the client's, recorded; false when the client
  // ended the stream first (then marked) or the fake is stopping.
  bool readExact(Connection& c, size_t size, std::string& out) {
    out.clear();
    while (out.size() < size) {
      if (!waitReadable(c.fd)) return false;
      char buffer[512];
      size_t want = std::min(sizeof buffer, size - out.size());
      ssize_t got = ::recv(c.fd, buffer, want, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        markClosed(c);
        return false;
      }
      record(c, buffer, static_cast<size_t>(got));
      out.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  // Reads one client message by its structure.
  bool readMessage(Connection& c, Expect expect, Destination& destination) {
    std::string part;
    switch (expect) {
      case Expect::greeting:
        return readExact(c, 2, part) && readExact(c, static_cast<uint8_t>(part[1]), part);
      case Expect::userPassword:
        return readExact(c, 2, part) && readExact(c, static_cast<uint8_t>(part[1]), part) && readExact(c, 1, part) &&
               readExact(c, static_cast<uint8_t>(part[0]), part);
      case Expect::request: {
        if (!readExact(c, 4, part)) return false;
        const uint8_t type = static_cast<uint8_t>(part[3]);
        size_t size;
        if (type == 0x01) {
          destination.family = AF_INET;
          size = 4;
        } else if (type == 0x04) {
          destination.family = AF_INET6;
          size = 16;
        } else if (type == 0x03) {
          if (!readExact(c, 1, part)) return false;
          size = static_cast<uint8_t>(part[0]);
        } else {
          return true;  // nothing more can be told apart
        }
        if (!readExact(c, size + 2, part)) return false;
        if (destination.family != 0) std::memcpy(destination.address, part.data(), size);
        destination.port = static_cast<uint16_t>(static_cast<uint8_t>(part[size]) << 8 | static_cast<uint8_t>(part[size + 1]));
        return true;
      }
    }
    return false;
  }

  // Records everything until the client ends its side or the fake stops.
  void drain(Connection& c) {
    std::string ignored;
    while (readExact(c, 1, ignored)) {
    }
  }

  // Only loopback destinations: the fake must never reach beyond this machine.
  int connectLoopback(const Destination& d) {
    sockaddr_storage address{};
    socklen_t length;
    if (d.family == AF_INET && d.address[0] == 127) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, d.address, 4);
      v4.sin_port = htons(d.port);
      length = sizeof v4;
    } else if (d.family == AF_INET6 && std::memcmp(d.address, &in6addr_loopback, 16) == 0) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      v6.sin6_port = htons(d.port);
      length = sizeof v6;
    } else {
      return -2;
    }
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void relay(Connection& c, const Destination& destination, const std::string& answer) {
    const int target = connectLoopback(destination);
    if (target < 0) {
      const char code = target == -2 ? 0x02 : 0x05;
      sendAll(c.fd, std::string{0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
      ::shutdown(c.fd, SHUT_WR);
      drain(c);
      return;
    }
    sendAll(c.fd, answer);
    bool clientOpen = true;
    bool targetOpen = true;
    while (clientOpen || targetOpen) {
      pollfd entries[3] = {{clientOpen ? c.fd : -1, POLLIN, 0}, {targetOpen ? target : -1, POLLIN, 0},
                           {wakeRead, POLLIN, 0}};
      int ready = ::poll(entries, 3, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || entries[2].revents != 0) break;
      char buffer[4096];
      if (entries[0].revents != 0) {
        ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
          record(c, buffer, static_cast<size_t>(got));
          sendAll(target, std::string_view(buffer, static_cast<size_t>(got)));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          clientOpen = false;
          markClosed(c);
          ::shutdown(target, SHUT_WR);
        }
      }
      if (entries[1].revents != 0) {
        ssize_t got = ::recv(target, buffer, sizeof buffer, 0);
        if (got > 0) {
          sendAll(c.fd, std::string_view(buffer, static_cast<size_t>(got)));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          targetOpen = false;
          ::shutdown(c.fd, SHUT_WR);
        }
      }
    }
    ::close(target);
  }

  void run(Connection& c, int index) {
    std::vector<Step> steps;
    {
      std::lock_guard lock(mutex);
      steps = laterFrom >= 0 && index >= laterFrom ? laterScript : script;
    }
    for (const Step& step : steps) {
      Destination destination;
      if (!readMessage(c, step.expect, destination)) return;
      if (step.then == Then::relay) {
        relay(c, destination, step.answer);
        return;
      }
      if (!step.answer.empty()) sendAll(c.fd, step.answer);
      if (step.then == Then::close) {
        // A FIN, not a reset: the client reads the end of stream, and what
        // it still sends is recorded.
        ::shutdown(c.fd, SHUT_WR);
        break;
      }
      if (step.then == Then::silence) break;
    }
    drain(c);
  }

  void acceptLoop() {
    if (filler >= 0) {
      pollfd wake{wakeRead, POLLIN, 0};
      if (::poll(&wake, 1, static_cast<int>(acceptAfter.count())) != 0) return;
      // Taken off the queue and dropped: the next client's SYN gets in.
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    for (;;) {
      if (!waitReadable(listenFd)) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto connection = std::make_unique<Connection>();
      connection->fd = fd;
      Connection& added = *connection;
      std::lock_guard lock(mutex);
      const int index = static_cast<int>(connections.size());
      connections.push_back(std::move(connection));
      added.worker = std::thread([this, &added, index] { run(added, index); });
      changed.notify_all();
    }
  }
};

FakeSocks5::FakeSocks5(std::vector<Step> script, std::chrono::milliseconds acceptAfter)
    : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->acceptAfter = acceptAfter;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throwErrno("pipe");
  impl_->wakeRead = wake[0];
  impl_->wakeWrite = wake[1];
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throwErrno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // A backlog of 0 holds one connection: the filler's.
  const int backlog = acceptAfter.count() > 0 ? 0 : 16;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = errno;
    ::close(fd);
    errno = error;
    throwErrno("bind/listen");
  }
  impl_->port = ntohs(address.sin_port);
  impl_->listenFd = fd;
  if (acceptAfter.count() > 0) {
    impl_->filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->filler < 0 || ::connect(impl_->filler, reinterpret_cast<sockaddr*>(&address), length) != 0)
      throwErrno("filling the accept queue");
  }
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

FakeSocks5::~FakeSocks5() {
  char byte = 0;
  while (::write(impl_->wakeWrite, &byte, 1) < 0 && errno == EINTR) {
  }
  impl_->acceptor.join();
  // No new connection can come now, so the list is fixed.
  for (auto& connection : impl_->connections) connection->worker.join();
  for (auto& connection : impl_->connections) ::close(connection->fd);
  ::close(impl_->listenFd);
  if (impl_->filler >= 0) ::close(impl_->filler);
  ::close(impl_->wakeRead);
  ::close(impl_->wakeWrite);
}

void FakeSocks5::scriptFrom(int index, std::vector<Step> script) {
  std::lock_guard lock(impl_->mutex);
  impl_->laterFrom = index;
  impl_->laterScript = std::move(script);
}

uint16_t FakeSocks5::port() const { return impl_->port; }

std::string FakeSocks5::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

int FakeSocks5::connectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->connections.size());
}

std::string FakeSocks5::received(int index) const {
  std::lock_guard lock(impl_->mutex);
  if (index < 0 || index >= static_cast<int>(impl_->connections.size())) return "";
  return impl_->connections[static_cast<size_t>(index)]->received;
}

bool FakeSocks5::waitForClientClose(int index, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    return index >= 0 && index < static_cast<int>(impl_->connections.size()) &&
           impl_->connections[static_cast<size_t>(index)]->clientClosed;
  });
}

}  // namespace roomcast::test
