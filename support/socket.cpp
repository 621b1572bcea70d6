// The plain TCP stream: name resolution and connect bounded by one time
// limit, reads and writes bounded by deadlines, and a shutdown that wakes a
// blocked reader or writer at once.
#include "support/socket.h"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "support/address.h"

namespace roomcast {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The system's texts start with a capital ("Connection refused"); inside a
// longer error they read better in lower case, as "connection refused".
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// generic_category rather than strerror, which is not thread-safe.
std::string errnoText(int error) { return lowerFirst(std::generic_category().message(error)); }

std::string sockaddrText(const sockaddr_storage& address) {
  IpAddress ip;
  std::string zone;
  uint16_t port = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &v4.sin_addr, 4);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(ip.bytes.data(), &v6.sin6_addr, 16);
    port = ntohs(v6.sin6_port);
    if (v6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      zone = if_indextoname(v6.sin6_scope_id, name) ? name : std::to_string(v6.sin6_scope_id);
    }
  } else {
    return "";
  }
  std::string host = ipText(ip);
  if (!zone.empty()) host += "%" + zone;
  return joinHostPort(host, std::to_string(port));
}

std::string localText(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  return sockaddrText(address);
}

std::string remoteText(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  return sockaddrText(address);
}

// Waits until fd is ready for events, or fails when the deadline passes.
// Errors and hang-ups count as ready: the next call on the socket reports them.
bool waitReady(int fd, short events, std::optional<SteadyTime> deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      // Rounded up, so that poll never returns just before the deadline
      // and turns the wait into a spin.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, timeoutMs);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}

// getaddrinfo cannot be cancelled, so a name is resolved on a thread of its
// own that may outlive the wait; it shares only this record with the dialler.
// host and port are fixed before the thread starts; the rest is guarded.
struct Lookup {
  std::string host;
  std::string port;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int status = 0;
  int savedErrno = 0;
  addrinfo* addresses = nullptr;

  ~Lookup() {
    if (addresses) freeaddrinfo(addresses);
  }
};

struct Answer {
  int status;
  int savedErrno;
  addrinfo* addresses;
};

Answer lookUp(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* addresses = nullptr;
  // No host means this machine, as for ":6667".
  int status = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &addresses);
  return {status, errno, addresses};
}

std::string lookupFailure(const std::string& host, const Answer& answer) {
  std::string reason;
  if (answer.status == EAI_NONAME
#ifdef EAI_NODATA
      || answer.status == EAI_NODATA
#endif
  ) {
    reason = "no such host";
  } else if (answer.status == EAI_SYSTEM) {
    reason = errnoText(answer.savedErrno);
  } else {
    reason = lowerFirst(gai_strerror(answer.status));
  }
  return "dial tcp: lookup " + host + ": " + reason;
}

// The addresses of host, in the resolver's order, held by the returned record.
Result<std::shared_ptr<Lookup>> resolve(std::string_view host, std::string_view port, SteadyTime deadline) {
  auto lookup = std::make_shared<Lookup>();
  lookup->host = std::string(host);
  lookup->port = std::string(port);

  // An address literal needs no resolver and no thread.
  Answer numeric = lookUp(lookup->host, lookup->port, AI_NUMERICHOST);
  if (numeric.status == 0) {
    lookup->addresses = numeric.addresses;
    return lookup;
  }
  if (numeric.status != EAI_NONAME) return fail(lookupFailure(lookup->host, numeric));

  try {
    std::thread([lookup] {
      Answer answer = lookUp(lookup->host, lookup->port, 0);
      std::lock_guard lock(lookup->mutex);
      lookup->status = answer.status;
      lookup->savedErrno = answer.savedErrno;
      lookup->addresses = answer.addresses;
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail("dial tcp: lookup " + lookup->host + ": " + e.what());
  }

  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
    return fail("dial tcp: lookup " + lookup->host + ": i/o timeout");
  }
  if (lookup->status != 0) {
    return fail(lookupFailure(lookup->host, {lookup->status, lookup->savedErrno, nullptr}));
  }
  return lookup;
}

// The cause of a failed attempt, without the "dial tcp ADDRESS: " in front.
Result<int> connectOne(const addrinfo& address, SteadyTime deadline) {
  int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return fail("socket: " + errnoText(errno));
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      std::string reason = "connect: " + errnoText(errno);
      ::close(fd);
      return fail(reason);
    }
    if (!waitReady(fd, POLLOUT, deadline)) {
      ::close(fd);
      return fail("i/o timeout");
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
      ::close(fd);
      return fail("connect: " + errnoText(error));
    }
  }
  // IRC lines are small and each is written whole; waiting to fill a
  // segment would only delay them.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Result<std::unique_ptr<TcpStream>> TcpStream::connect(std::string_view host, std::string_view port,
                                                      std::chrono::milliseconds timeout) {
  const SteadyTime deadline = Clock::now() + timeout;
  auto lookup = resolve(host, port, deadline);
  if (!lookup) return fail(lookup.error().text, ErrorKind::NameResolution);

  std::vector<const addrinfo*> addresses;
  for (const addrinfo* a = (*lookup)->addresses; a; a = a->ai_next) addresses.push_back(a);
  const std::string prefix = "dial tcp " + joinHostPort(host, port) + ": ";
  if (addresses.empty()) return fail("dial tcp: lookup " + std::string(host) + ": no such host", ErrorKind::NameResolution);

  std::string firstError;
  for (size_t i = 0; i < addresses.size(); ++i) {
    auto now = Clock::now();
    auto left = deadline - now;
    if (left <= Clock::duration::zero()) {
      if (firstError.empty()) firstError = "i/o timeout";
      break;
    }
    // Each address gets its share of the time left (at least two seconds),
    // so that one silent address cannot use up the time of those after it.
    auto share = left / static_cast<int>(addresses.size() - i);
    if (share < 2s) share = left < 2s ? left : Clock::duration(2s);
    auto fd = connectOne(*addresses[i], now + share);
    if (fd) return std::make_unique<TcpStream>(*fd);
    if (firstError.empty()) firstError = fd.error().text;
  }
  return fail(prefix + firstError, firstError == "i/o timeout" ? ErrorKind::Timeout : ErrorKind::Network);
}

TcpStream::TcpStream(int fd) : fd_(fd), local_(localText(fd)), remote_(remoteText(fd)) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

TcpStream::~TcpStream() { ::close(fd_); }

Result<size_t> TcpStream::read(char* buffer, size_t size, std::optional<SteadyTime> deadline) {
  const std::string prefix = "read tcp " + local_ + "->" + remote_ + ": ";
  for (;;) {
    if (shutDown_) return fail(prefix + "use of closed network connection");
    ssize_t received = ::recv(fd_, buffer, size, 0);
    if (received >= 0) {
      // After our own shutdown the socket reads as ended; that is not the
      // peer's end of stream.
      if (received == 0 && shutDown_) return fail(prefix + "use of closed network connection");
      return static_cast<size_t>(received);
    }
    int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      return fail(prefix + (shutDown_ ? "use of closed network connection" : errnoText(error)));
    }
    if (!waitReady(fd_, POLLIN, deadline)) return fail(prefix + "i/o timeout");
  }
}

Status TcpStream::write(std::string_view bytes, std::optional<SteadyTime> deadline) {
  const std::string prefix = "write tcp " + local_ + "->" + remote_ + ": ";
  size_t written = 0;
  while (written < bytes.size()) {
    if (shutDown_) return fail(prefix + "use of closed network connection");
    ssize_t sent = ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (sent >= 0) {
      written += static_cast<size_t>(sent);
      continue;
    }
    int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      return fail(prefix + (shutDown_ ? "use of closed network connection" : errnoText(error)));
    }
    if (!waitReady(fd_, POLLOUT, deadline)) return fail(prefix + "i/o timeout");
  }
  return {};
}

void TcpStream::shutdown() {
  // The flag goes first, so a reader woken by the shutdown knows why.
  shutDown_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

std::string TcpStream::remoteAddress() const { return remote_; }

std::string TcpStream::localAddress() const { return local_; }

}  // namespace roomcast
