// The fault relay: one accept thread, and one thread per connection that
// moves bytes both ways with poll and strikes its fault at the exact byte.
#include "tests/fakes/fault_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace roomcast::test {
namespace {

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// A single send may take only part of the data, so the loop advances by what was taken: of 100
// bytes with 60 sent, the next round offers the last 40. MSG_NOSIGNAL turns a write to a departed
// peer into an error return instead of a SIGPIPE, which would end the test process.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// A close with SO_LINGER 0 sends RST instead of FIN.
void resetSocket(int& fd) {
  linger abort{1, 0};
  // The option must be set before the close, which is when the kernel consults it. The descriptor
  // then becomes -1 in the caller's variable, so relay does not close it a second time.
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
  fd = -1;
}

}  // namespace

// The accept thread dials the target and adds a Connection to the list, then that connection's own
// thread carries its bytes. The mutex covers the list and the recorded bytes. Connections are held
// by pointer, so a growing list never moves one that a thread is using.
struct FaultRelay::Impl {
  struct Connection {
    int client = -1;  // owned by the thread while it runs
    int server = -1;
    std::string toServer;  // guarded by mutex
    // Guarded by mutex too.
    std::string toClient;
    std::thread thread;
  };

  uint16_t targetPort = 0;
  Fault fault;
  int listenFd = -1;
  uint16_t port = 0;
  // Set once by the destructor. The loops poll for at most 20 ms at a time, so they notice it
  // without needing a wake-up descriptor.
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> connections;

  int dialTarget() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(targetPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  void accept() {
    while (!stopping) {
      pollfd p{listenFd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      auto c = std::make_unique<Connection>();
      c->client = client;
      // A failed dial leaves -1 here. The connection is still listed and counted, and relay resets
      // its client.
      c->server = dialTarget();
      Connection* raw = c.get();
      std::lock_guard<std::mutex> lock(mutex);
      // Must be computed before the push_back: the list is empty only for connection 0, which is
      // how a fault without everyConnection strikes the first connection alone.
      const bool faulted = fault.action != Fault::Action::none && (fault.everyConnection || connections.empty());
      connections.push_back(std::move(c));
      raw->thread = std::thread([this, raw, faulted] { relay(*raw, faulted); });
    }
  }

  void relay(Connection& c, bool faulted) {
    if (c.server < 0) {
      resetSocket(c.client);
      return;
    }
    pass(c, faulted);
    // A reset has already closed both sockets and set them to -1, while the other ways out of pass
    // leave them open.
    if (c.client >= 0) ::close(c.client);
    if (c.server >= 0) ::close(c.server);
    c.client = c.server = -1;
  }

  void pass(Connection& c, bool faulted) {
    // Bytes the faulted direction may still pass; the fault strikes when it
    // reaches 0 (at once for offset 0).
    size_t left = fault.offset;
    bool struck = false;
    bool clientOpen = true;  // still reading from it
    bool serverOpen = true;
    auto strike = [&] {
      struck = true;
      if (fault.action == Fault::Action::close) {
        ::shutdown(c.client, SHUT_WR);
        ::shutdown(c.server, SHUT_WR);
      } else if (fault.action == Fault::Action::reset) {
        resetSocket(c.client);
        resetSocket(c.server);
      }
    };
    if (faulted && left == 0) strike();
    char buffer[16384];
    while (!stopping) {
      // After a reset no sockets are left to serve. After a close or a stall the loop goes on
      // until the client leaves, even if the server side is still open.
      if (struck && (fault.action == Fault::Action::reset || !clientOpen)) return;
      if (!clientOpen && !serverOpen) return;
      // After a close or a stall the link still notices its client leaving
      // and swallows what it sends, so nothing the client wrote is refused.
      pollfd p[2] = {{clientOpen ? c.client : -1, POLLIN, 0},
                     {serverOpen && !struck ? c.server : -1, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = side == 0 ? c.client : c.server;
        const int to = side == 0 ? c.server : c.client;
        const Fault::Direction direction = side == 0 ? Fault::Direction::toServer : Fault::Direction::toClient;
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) {
          // The end of one side goes on to the other, as a FIN.
          (side == 0 ? clientOpen : serverOpen) = false;
          // After a strike the client's end is not forwarded: a stalled server must see nothing
          // more, and a closed one already has its FIN.
          if (!struck) ::shutdown(to, SHUT_WR);
          continue;
        }
        if (struck) continue;
        size_t pass = static_cast<size_t>(n);
        const bool here = faulted && direction == fault.direction;
        // Cuts the chunk at the fault's byte. With offset 10, a first read of 7 leaves 3; a
        // following read of 8 passes 3, drops 5 and strikes.
        if (here && pass > left) pass = left;
        {
          // Recorded before sending, so bytes that one end has received already show in passed().
          std::lock_guard<std::mutex> lock(mutex);
          (side == 0 ? c.toServer : c.toClient).append(buffer, pass);
        }
        sendAll(to, buffer, pass);
        if (here) {
          left -= pass;
          if (left == 0) {
            strike();
            // Leaves the loop over the sides, because the poll results are out of date: after a
            // reset both descriptors are -1.
            break;
          }
        }
      }
    }
  }
};

FaultRelay::FaultRelay(uint16_t targetPort, Fault fault) : impl_(std::make_unique<Impl>()) {
  impl_->targetPort = targetPort;
  impl_->fault = fault;
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listenFd < 0) throwErrno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listenFd, 64) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throwErrno("listen");
  impl_->port = ntohs(address.sin_port);
  impl_->acceptor = std::thread([this] { impl_->accept(); });
}

FaultRelay::~FaultRelay() {
  impl_->stopping = true;
  // The acceptor goes first: once it has ended, the list can't grow and can be walked without the
  // mutex. Each connection thread closes its own sockets, and listenFd stays open until nobody
  // polls it.
  impl_->acceptor.join();
  for (auto& c : impl_->connections) c->thread.join();
  ::close(impl_->listenFd);
}

uint16_t FaultRelay::port() const { return impl_->port; }

std::string FaultRelay::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

int FaultRelay::connectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<int>(impl_->connections.size());
}

std::string FaultRelay::passed(int index, Fault::Direction direction) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // An index not yet accepted gives an empty string, the same as a connection that passed nothing.
  if (index < 0 || index >= static_cast<int>(impl_->connections.size())) return "";
  const auto& c = *impl_->connections[static_cast<size_t>(index)];
  return direction == Fault::Direction::toServer ? c.toServer : c.toClient;
}

}  // namespace roomcast::test
