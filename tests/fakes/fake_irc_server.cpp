// The scripted IRC server of the connection tests: one accept thread per
// listening period and one reading thread per connection, all on loopback.
// With TLS the reading thread runs the handshake first; OpenSSL allows one
// thread in a session at a time, so every call on it takes the session's
// lock and waiting for the socket happens outside it.
#include "tests/fakes/fake_irc_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/fakes/fake_homeserver.h"  // TlsFiles

namespace roomcast::test {
namespace {

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the client went away; the test sees it elsewhere
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

std::shared_ptr<SSL_CTX> serverContext(const TlsFiles& tls) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), tls.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("fake IRC server: cannot load " + tls.certFile);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Accepting the name keeps it for SSL_get_servername once the handshake is done.
  SSL_CTX_set_tlsext_servername_callback(ctx.get(), +[](SSL*, int*, void*) { return SSL_TLSEXT_ERR_OK; });
  return ctx;
}

void waitFor(int fd, short events) {
  pollfd entry{fd, events, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct FakeIrcServer::Impl {
  struct Connection {
    int fd = -1;  // closed only by the destructor, after every thread is joined
    // Keeps the greeting, line replies and send() from interleaving their
    // bytes. Never held together with mutex.
    std::mutex writeMutex;
    std::condition_variable writable;  // ready changed
    bool ready = true;          // guarded by writeMutex: handshake and greeting done
    bool serverClosed = false;  // guarded by writeMutex
    std::shared_ptr<SSL_CTX> ctx;  // null for plain TCP
    std::mutex sslMutex;           // around every call on ssl
    SSL* ssl = nullptr;            // freed by the destructor
    std::string received;       // guarded by mutex
    std::string serverName;     // guarded by mutex
    bool clientClosed = false;  // guarded by mutex
    std::thread reader;
  };

  bool ipv6 = false;
  uint16_t port = 0;

  // Wakes the accept thread so that it ends; written once per refuse.
  int wakeRead = -1;
  int wakeWrite = -1;
  int listenFd = -1;  // changed only while no accept thread runs
  // refuse and listenAgain may come from different test threads.
  std::mutex listenLock;
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string greeting;
  bool closeOnAccept = false;
  std::shared_ptr<SSL_CTX> tlsContext;
  std::shared_ptr<const LineReply> lineReply;
  std::vector<std::unique_ptr<Connection>> connections;

  void listen() {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throwErrno("socket");
    // Lets listenAgain take the same port while earlier connections on it
    // are still open or in TIME_WAIT.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      v6.sin6_port = htons(port);
      length = sizeof v6;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4.sin_port = htons(port);
      length = sizeof v4;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0) {
      int error = errno;
      ::close(fd);
      errno = error;
      throwErrno("bind/listen");
    }
    if (port == 0) {
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                        : reinterpret_cast<sockaddr_in&>(address).sin_port);
    }
    listenFd = fd;
    acceptor = std::thread([this] { acceptLoop(); });
  }

  void stopListening() {
    if (!acceptor.joinable()) return;
    char byte = 0;
    while (::write(wakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
    acceptor.join();
    while (::read(wakeRead, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(listenFd);
    listenFd = -1;
  }

  void acceptLoop() {
    for (;;) {
      pollfd entries[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (entries[1].revents != 0) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Each reply goes out as it is written, as a server's would: Nagle
      // would hold a small reply behind the client's delayed ACK.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      accepted(fd);
    }
  }

  void accepted(int fd) {
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    std::string hello;
    bool closeNow;
    {
      std::lock_guard lock(mutex);
      hello = greeting;
      closeNow = closeOnAccept;
      connection->ctx = tlsContext;
    }
    if (connection->ctx) {
      // The reader runs the handshake and sends the greeting; until then
      // nothing else may write.
      connection->ready = false;
    } else {
      // The greeting goes out before the test can see the connection, so
      // nothing it sends can come before it.
      sendAll(fd, hello);
      if (closeNow) closeWrite(*connection);
    }
    std::lock_guard lock(mutex);
    Connection& added = *connection;
    int index = static_cast<int>(connections.size());
    connections.push_back(std::move(connection));
    added.reader = std::thread([this, &added, index, hello, closeNow] {
      if (!added.ctx || handshake(added, hello, closeNow)) readLoop(added, index);
      std::lock_guard lock(mutex);
      added.clientClosed = true;
      changed.notify_all();
    });
    changed.notify_all();
  }

  bool handshake(Connection& connection, const std::string& hello, bool closeNow) {
    std::unique_lock lock(connection.writeMutex);
    connection.ssl = SSL_new(connection.ctx.get());
    bool ok = connection.ssl && SSL_set_fd(connection.ssl, connection.fd) == 1 && SSL_accept(connection.ssl) == 1;
    ERR_clear_error();
    if (ok) {
      const char* name = SSL_get_servername(connection.ssl, TLSEXT_NAMETYPE_host_name);
      {
        std::lock_guard names(mutex);
        connection.serverName = name ? name : "";
      }
      int flags = fcntl(connection.fd, F_GETFL);
      fcntl(connection.fd, F_SETFL, flags | O_NONBLOCK);
      sendBytes(connection, hello);
      if (closeNow) closeWrite(connection);
    } else {
      connection.serverClosed = true;
      ::shutdown(connection.fd, SHUT_RDWR);
    }
    connection.ready = true;
    connection.writable.notify_all();
    return ok;
  }

  // Some bytes from the client; 0 at its end.
  ssize_t receive(Connection& connection, char* buffer, size_t size) {
    if (!connection.ssl) {
      for (;;) {
        ssize_t n = ::recv(connection.fd, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? 0 : n;
      }
    }
    for (;;) {
      int n, error;
      {
        std::lock_guard lock(connection.sslMutex);
        n = SSL_read(connection.ssl, buffer, static_cast<int>(size));
        error = SSL_get_error(connection.ssl, n);
        ERR_clear_error();
      }
      if (n > 0) return n;
      if (error == SSL_ERROR_WANT_READ) {
        waitFor(connection.fd, POLLIN);
      } else if (error == SSL_ERROR_WANT_WRITE) {
        waitFor(connection.fd, POLLOUT);
      } else {
        return 0;
      }
    }
  }

  // Under writeMutex.
  void sendBytes(Connection& connection, std::string_view bytes) {
    if (!connection.ssl) return sendAll(connection.fd, bytes);
    while (!bytes.empty()) {
      int n, error;
      {
        std::lock_guard lock(connection.sslMutex);
        n = SSL_write(connection.ssl, bytes.data(), static_cast<int>(bytes.size()));
        error = SSL_get_error(connection.ssl, n);
        ERR_clear_error();
      }
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (error == SSL_ERROR_WANT_WRITE) {
        waitFor(connection.fd, POLLOUT);
      } else if (error == SSL_ERROR_WANT_READ) {
        waitFor(connection.fd, POLLIN);
      } else {
        return;  // the client went away; the test sees it elsewhere
      }
    }
  }

  // A FIN (after close_notify with TLS), not a reset: the client reads the
  // end of stream, and what it still sends is recorded. Under writeMutex,
  // or before anyone else knows the connection.
  void closeWrite(Connection& connection) {
    if (connection.ssl) {
      std::lock_guard lock(connection.sslMutex);
      SSL_shutdown(connection.ssl);
      ERR_clear_error();
    }
    ::shutdown(connection.fd, SHUT_WR);
    connection.serverClosed = true;
  }

  void readLoop(Connection& connection, int index) {
    std::string pending;  // bytes after the last LF; this thread's own
    char buffer[4096];
    for (;;) {
      ssize_t n = receive(connection, buffer, sizeof buffer);
      if (n <= 0) return;
      std::shared_ptr<const LineReply> reply;
      {
        std::lock_guard lock(mutex);
        connection.received.append(buffer, static_cast<size_t>(n));
        reply = lineReply;
        changed.notify_all();
      }
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // No lock is held here: the reply may call send() or close().
        if (!reply || !*reply) continue;
        std::string answer = (*reply)(index, line);
        if (!answer.empty()) write(connection, answer);
      }
    }
  }

  void write(Connection& connection, std::string_view bytes) {
    std::unique_lock lock(connection.writeMutex);
    connection.writable.wait(lock, [&] { return connection.ready; });
    if (!connection.serverClosed) sendBytes(connection, bytes);
  }

  Connection* find(int index) const {
    std::lock_guard lock(mutex);
    if (index < 0 || index >= static_cast<int>(connections.size())) return nullptr;
    return connections[static_cast<size_t>(index)].get();
  }

  template <class Ready>
  bool waitUntil(std::chrono::milliseconds limit, Ready ready) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, ready);
  }
};

FakeIrcServer::FakeIrcServer(bool ipv6, const TlsFiles* tls) : impl_(std::make_unique<Impl>()) {
  impl_->ipv6 = ipv6;
  if (tls) {
    impl_->tlsContext = serverContext(*tls);
    // OpenSSL writes to the socket without MSG_NOSIGNAL; a client that has
    // gone must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throwErrno("pipe2");
  impl_->wakeRead = wake[0];
  impl_->wakeWrite = wake[1];
  impl_->listen();
}

FakeIrcServer::~FakeIrcServer() {
  {
    std::lock_guard lock(impl_->listenLock);
    impl_->stopListening();
  }
  {
    std::lock_guard lock(impl_->mutex);
    // Wakes every reader blocked in recv; the descriptors stay open until
    // the threads are gone, so no number is reused under them.
    for (auto& connection : impl_->connections) ::shutdown(connection->fd, SHUT_RDWR);
  }
  // No new connection can appear once the acceptor is gone, so the list is
  // stable without the lock; the readers take it to record their end.
  for (auto& connection : impl_->connections) connection->reader.join();
  for (auto& connection : impl_->connections) {
    SSL_free(connection->ssl);
    ::close(connection->fd);
  }
  ::close(impl_->wakeRead);
  ::close(impl_->wakeWrite);
}

uint16_t FakeIrcServer::port() const { return impl_->port; }

std::string FakeIrcServer::address() const {
  return (impl_->ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(impl_->port);
}

void FakeIrcServer::setGreeting(std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->greeting = std::move(bytes);
}

void FakeIrcServer::setCloseOnAccept(bool close) {
  std::lock_guard lock(impl_->mutex);
  impl_->closeOnAccept = close;
}

void FakeIrcServer::setLineReply(LineReply reply) {
  auto shared = std::make_shared<const LineReply>(std::move(reply));
  std::lock_guard lock(impl_->mutex);
  impl_->lineReply = std::move(shared);
}

void FakeIrcServer::setCertificate(const TlsFiles& tls) {
  auto ctx = serverContext(tls);
  std::lock_guard lock(impl_->mutex);
  impl_->tlsContext = std::move(ctx);
}

void FakeIrcServer::refuse() {
  std::lock_guard lock(impl_->listenLock);
  impl_->stopListening();
}

void FakeIrcServer::listenAgain() {
  std::lock_guard lock(impl_->listenLock);
  if (!impl_->acceptor.joinable()) impl_->listen();
}

int FakeIrcServer::connectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->connections.size());
}

bool FakeIrcServer::waitForConnection(int index, std::chrono::milliseconds limit) {
  return impl_->waitUntil(limit, [&] { return static_cast<int>(impl_->connections.size()) > index; });
}

std::string FakeIrcServer::serverName(int index) const {
  std::lock_guard lock(impl_->mutex);
  if (index < 0 || index >= static_cast<int>(impl_->connections.size())) return "";
  return impl_->connections[static_cast<size_t>(index)]->serverName;
}

std::string FakeIrcServer::received(int index) const {
  std::lock_guard lock(impl_->mutex);
  if (index < 0 || index >= static_cast<int>(impl_->connections.size())) return "";
  return impl_->connections[static_cast<size_t>(index)]->received;
}

bool FakeIrcServer::waitForReceived(int index, std::string_view needle, std::chrono::milliseconds limit) {
  return impl_->waitUntil(limit, [&] {
    return index >= 0 && index < static_cast<int>(impl_->connections.size()) &&
           impl_->connections[static_cast<size_t>(index)]->received.find(needle) != std::string::npos;
  });
}

bool FakeIrcServer::waitForClientClose(int index, std::chrono::milliseconds limit) {
  return impl_->waitUntil(limit, [&] {
    return index >= 0 && index < static_cast<int>(impl_->connections.size()) &&
           impl_->connections[static_cast<size_t>(index)]->clientClosed;
  });
}

void FakeIrcServer::send(int index, std::string_view bytes) {
  if (Impl::Connection* connection = impl_->find(index)) impl_->write(*connection, bytes);
}

void FakeIrcServer::close(int index) {
  Impl::Connection* connection = impl_->find(index);
  if (!connection) return;
  std::unique_lock lock(connection->writeMutex);
  connection->writable.wait(lock, [&] { return connection->ready; });
  if (connection->serverClosed) return;
  // As in setCloseOnAccept: the client still may send, and it is recorded
  // until the client closes too.
  impl_->closeWrite(*connection);
}

}  // namespace roomcast::test
