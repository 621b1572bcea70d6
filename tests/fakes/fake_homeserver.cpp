// The loopback fakes the Matrix client tests talk to: an HTTP/1.1 homeserver
// (plain or TLS) that records every request it reads, and a CONNECT proxy.
#include "tests/fakes/fake_homeserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace roomcast::test {
namespace {

// Bounds what a broken or hostile client can make a fake buffer.
constexpr size_t kMaxHead = 1 << 20;

// Folds only ASCII A to Z, so the result doesn't depend on the locale: "Content-Length" equals
// "content-length", while bytes outside that range must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Slides a window of the word's length over the text, so a word is found inside a comma-separated
// value: "keep-alive, Close" contains "close". It matches substrings, not whole tokens.
bool containsIgnoreCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (equalsIgnoreCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string errnoText(int e) { return std::generic_category().message(e); }

// Drains OpenSSL's error queue for the calling thread, oldest entry first, and joins the entries
// with "; ". The queue is empty afterwards, so these errors can't be mistaken for those of a later
// call.
std::string sslErrorText() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown OpenSSL error" : text;
}

// A client that hangs up while we write must cost an EPIPE, not the test
// process. OpenSSL writes with write(2), so MSG_NOSIGNAL alone does not do it;
// the signal is directed at the writing thread, so blocking it there is enough.
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// send(2) may take only part of the data, so the view shrinks by what was taken until it is empty.
// False means that some of the data may already be on the wire. Empty data succeeds without a
// system call, which the proxy relies on when a client sent nothing early.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits until the descriptor is readable; used for the stop pipe.
void waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Until the stop pipe or the client's end is readable: the client's next
// request, or its close.
void waitReadable(int stopFd, int fd) {
  pollfd p[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
}

std::string base64Text(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Readable for everyone once raised, so any number of threads can wait on it.
class StopSignal {
 public:
  StopSignal() {
    // Close-on-exec keeps child processes started meanwhile from inheriting the pipe.
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("fake server: pipe: " + errnoText(errno));
  }
  ~StopSignal() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  // The byte is not read back by the waiting threads, which only poll, so the read end stays
  // readable and a thread that starts to wait after the signal returns at once too.
  void raise() {
    char c = 0;
    while (::write(fds_[1], &c, 1) < 0 && errno == EINTR) {
    }
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

// Accepts connections on 127.0.0.1 and serves each on a thread of its own.
// stop() wakes every thread: the stop pipe for those that wait in poll(2), and
// shutdown(2) of every live socket for those blocked in a read or a write.
class ConnectionServer {
 public:
  // Runs on the connection's thread; the server closes the socket afterwards.
  using Serve = std::function<void(int fd, int number)>;

  // Port 0 lets the kernel choose a free port; getsockname then writes the real one into addr, so
  // port_ is right for a fixed and for a chosen port. Connections can queue from listen on, but
  // none is accepted before start().
  ConnectionServer(uint16_t port, Serve serve, const char* who) : serve_(std::move(serve)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error(std::string(who) + ": socket: " + errnoText(errno));
    // Lets a fixed port be bound again while connections of an earlier server on it are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, SOMAXCONN) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // Kept before close, which may overwrite errno. The socket is closed by hand because the
      // destructor doesn't run for an object whose constructor throws.
      int e = errno;
      ::close(listenFd_);
      throw std::runtime_error(std::string(who) + ": listen on 127.0.0.1:" + std::to_string(port) + ": " +
                               errnoText(e));
    }
    port_ = ntohs(addr.sin_port);
  }

  // Apart from the constructor, so that whoever serves can store its pointer
  // to this server before any connection thread reads it.
  void start() {
    try {
      acceptThread_ = std::thread([this] { acceptLoop(); });
    } catch (...) {
      ::close(listenFd_);
      // Tells stop() that the socket is closed already, so it won't close a number that may belong
      // to something else by then.
      listenFd_ = -1;
      throw;
    }
  }

  ~ConnectionServer() { stop(); }
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // The order matters. The accept thread is joined first, so no connection can be added once the
  // list is taken; then the live sockets are shut down, and last the connection threads are
  // joined. A repeated call returns at once, which lets an owner call stop() before the destructor
  // does.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    stopSignal_.raise();
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    std::list<Conn> conns;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
      // Splicing moves the list nodes without relocating them, so the Conn pointers held by
      // running threads stay valid.
      conns.splice(conns.end(), conns_);
    }
    // Joined without the lock, because run() takes the same mutex to finish; holding it here would
    // deadlock.
    for (Conn& c : conns) c.thread.join();
  }

  uint16_t port() const { return port_; }
  // For serving threads that wait without touching their socket: shutdown(2) wakes a blocked read
  // or write, but not a thread that polls for something else.
  int stopFd() const { return stopSignal_.fd(); }

  // Counts the connections accepted so far, closed ones included, not those open now.
  int connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

  // Makes stop() wake a socket that a serving thread opened itself. False when
  // the server is stopping already; the caller then closes the socket.
  bool track(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the lock that stop() takes to set the flag and again to walk liveFds_. So
    // either stop() finds the new descriptor in the set, or the caller learns here that it came
    // too late.
    if (stopping_) return false;
    liveFds_.insert(fd);
    return true;
  }

  // Closing under the lock keeps stop() from shutting down a reused number.
  void closeTracked(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    liveFds_.erase(fd);
    ::close(fd);
  }

 private:
  // Lives in a std::list because its thread keeps a pointer to it. The finished flag is guarded by
  // mutex_ and is set as the thread's last step.
  struct Conn {
    std::thread thread;
    bool finished = false;
  };

  void acceptLoop() {
    blockSigpipe();
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopSignal_.fd(), POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop pipe is looked at before the listening socket, so a connection still waiting when
      // the stop is raised is not taken any more.
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Turns off Nagle's algorithm, so small writes, such as header lines sent one by one, leave
      // at once instead of waiting for an acknowledgement.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      start(fd);
      reap();
    }
  }

  void start(int fd) {
    // Held while the thread is created: the new thread can't reach the closing block of run()
    // before conn->thread is assigned. Numbers start at 1 for the first connection.
    std::lock_guard<std::mutex> lock(mutex_);
    liveFds_.insert(fd);
    int number = ++count_;
    conns_.emplace_back();
    Conn* conn = &conns_.back();
    try {
      conn->thread = std::thread([this, conn, fd, number] { run(conn, fd, number); });
    } catch (...) {
      // Without a thread nobody would serve or close this connection, so its entries are undone
      // and the client sees a hang-up. The accept loop goes on.
      conns_.pop_back();
      liveFds_.erase(fd);
      ::close(fd);
    }
  }

  void run(Conn* conn, int fd, int number) {
    blockSigpipe();
    // An exception that left the thread's function would terminate the whole test process.
    try {
      serve_(fd, number);
    } catch (...) {
      // A connection that fails is simply closed; the test sees the hang-up.
    }
    std::lock_guard<std::mutex> lock(mutex_);
    liveFds_.erase(fd);
    ::close(fd);
    conn->finished = true;
  }

  // Long runs (benchmarks, nginx in front) open many connections; join the
  // threads that are done instead of keeping them until the end.
  void reap() {
    // Finished entries are moved out under the lock and joined after it. These joins are short,
    // since a thread marks itself finished only when it has nothing left but to return. It runs
    // after each accepted connection; threads that end later are left to stop().
    std::list<Conn> done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        // Taken before the splice: afterwards the iterator belongs to the other list, and stepping
        // it would walk that one.
        auto next = std::next(it);
        if (it->finished) done.splice(done.end(), conns_, it);
        it = next;
      }
    }
    for (Conn& c : done) c.thread.join();
  }

  Serve serve_;
  StopSignal stopSignal_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::set<int> liveFds_;
  std::list<Conn> conns_;
  int count_ = 0;
};

// One accepted connection, plain or TLS.
class Stream {
 public:
  // Borrows both the descriptor and the TLS object, and closes neither. A null ssl means plain
  // TCP.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Appends what arrives next; false on end of stream or error.
  bool readMore(std::string& buf) {
    char chunk[16384];
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) {
        // After a close_notify we may answer with ours; after an error we may not.
        if (SSL_get_error(ssl_, n) != SSL_ERROR_ZERO_RETURN) broken_ = true;
        // The error queue belongs to the thread and SSL_get_error consults it, so a leftover entry
        // could spoil the verdict on a later call.
        ERR_clear_error();
        return false;
      }
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // An orderly end and an error look the same to the caller: no more bytes will come.
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  bool writeAll(std::string_view data) {
    if (ssl_ == nullptr) return sendAll(fd_, data);
    while (!data.empty()) {
      // SSL_write takes its length as an int, so each call is given at most 1 MiB; a body of 3 MiB
      // needs at least three calls.
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (n <= 0) {
        broken_ = true;
        ERR_clear_error();
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Ends TLS with a close_notify, so a cut answer reads as a short body
  // rather than as a TLS failure.
  void finish() {
    // OpenSSL forbids SSL_shutdown after a fatal error on the connection, which is what broken_
    // records from reads and writes.
    if (ssl_ != nullptr && !broken_) SSL_shutdown(ssl_);
    ERR_clear_error();
  }

 private:
  int fd_;
  SSL* ssl_;
  bool broken_ = false;
};

// Complete means the whole request was taken from the buffer. Closed means the connection ended or
// failed before that, so there is nobody to answer. Malformed gets a 400 from the homeserver, and
// the connection ends.
enum class ReadResult { Complete, Closed, Malformed };

// With neither a chunked body nor a Content-Length, contentLength stays 0 and the request is read
// as having no body.
struct ParsedHead {
  std::string version;
  bool chunked = false;
  size_t contentLength = 0;
};

// Expects the head with its closing empty line. For "GET /a HTTP/1.1" the spaces are at 3 and 6,
// which gives the method "GET", the target "/a" and the version "HTTP/1.1". An empty method or
// target, or a version that doesn't start with "HTTP/", makes the request malformed.
bool parseHead(std::string_view head, RecordedRequest& req, ParsedHead& parsed) {
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  // Without a first space this becomes npos too, so the one check below covers both missing
  // spaces.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  parsed.version = std::string(line.substr(sp2 + 1));
  if (parsed.version.rfind("HTTP/", 0) != 0) return false;

  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
  }

  // Chunked coding takes precedence over Content-Length, as HTTP/1.1 prescribes; the length is
  // then not even parsed.
  if (containsIgnoreCase(req.header("Transfer-Encoding"), "chunked")) {
    parsed.chunked = true;
  } else if (req.hasHeader("Content-Length")) {
    std::string v = req.header("Content-Length");
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed.contentLength);
    // The whole value must be a number that fits: "12abc", "-1" and an empty value are all
    // refused.
    if (ec != std::errc() || ptr != v.data() + v.size()) return false;
  }
  return true;
}

// Reads one request from buf (topped up from the stream) and consumes its
// bytes; raw keeps them exactly, body holds the decoded content.
// Whether the bytes so far may begin a request line (a method's capitals).
bool startsLikeRequest(std::string_view buf) { return buf.empty() || (buf[0] >= 'A' && buf[0] <= 'Z'); }

ReadResult readRequest(Stream& s, std::string& buf, RecordedRequest& req) {
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    // A TLS hello on the plain port gets its 400 at once, as from nginx.
    if (buf.size() > kMaxHead || !startsLikeRequest(buf)) return ReadResult::Malformed;
    if (!s.readMore(buf)) return ReadResult::Closed;
  }
  size_t pos = headEnd + 4;
  ParsedHead parsed;
  if (!parseHead(std::string_view(buf).substr(0, pos), req, parsed)) return ReadResult::Malformed;

  // curl holds back a large body until the server agrees to take it.
  if (equalsIgnoreCase(req.header("Expect"), "100-continue") && buf.size() == pos &&
      (parsed.chunked || parsed.contentLength > 0)) {
    if (!s.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return ReadResult::Closed;
  }

  auto need = [&](size_t bytes) {
    while (buf.size() < bytes) {
      if (!s.readMore(buf)) return false;
    }
    return true;
  };
  auto line = [&](std::string_view& out) {
    size_t end;
    while ((end = buf.find("\r\n", pos)) == std::string::npos) {
      if (buf.size() - pos > kMaxHead || !s.readMore(buf)) return false;
    }
    out = std::string_view(buf).substr(pos, end - pos);
    pos = end + 2;
    return true;
  };

  if (parsed.chunked) {
    for (;;) {
      std::string_view sizeLine;
      if (!line(sizeLine)) return ReadResult::Closed;
      sizeLine = sizeLine.substr(0, sizeLine.find(';'));
      while (!sizeLine.empty() && (sizeLine.back() == ' ' || sizeLine.back() == '\t')) sizeLine.remove_suffix(1);
      size_t size = 0;
      auto [ptr, ec] = std::from_chars(sizeLine.data(), sizeLine.data() + sizeLine.size(), size, 16);
      if (sizeLine.empty() || ec != std::errc() || ptr != sizeLine.data() + sizeLine.size()) {
        return ReadResult::Malformed;
      }
      if (size == 0) break;
      if (!need(pos + size + 2)) return ReadResult::Closed;
      req.body.append(buf, pos, size);
      if (buf.compare(pos + size, 2, "\r\n") != 0) return ReadResult::Malformed;
      pos += size + 2;
    }
    for (;;) {  // trailer fields, up to the empty line
      std::string_view trailer;
      if (!line(trailer)) return ReadResult::Closed;
      if (trailer.empty()) break;
    }
  } else {
    if (!need(pos + parsed.contentLength)) return ReadResult::Closed;
    req.body = buf.substr(pos, parsed.contentLength);
    pos += parsed.contentLength;
  }
  req.raw = buf.substr(0, pos);
  buf.erase(0, pos);
  return ReadResult::Complete;
}

// HTTP/1.1 connections stay open unless the client says close, HTTP/1.0 ones end unless it says
// keep-alive. The version is taken from the last eight characters of the raw request line, because
// readRequest drops its ParsedHead.
bool clientWantsClose(const RecordedRequest& req) {
  std::string connection = req.header("Connection");
  if (containsIgnoreCase(connection, "close")) return true;
  std::string_view line(req.raw);
  line = line.substr(0, line.find("\r\n"));
  bool http10 = line.size() >= 8 && line.substr(line.size() - 8) == "HTTP/1.0";
  return http10 && !containsIgnoreCase(connection, "keep-alive");
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";  // the reason phrase may be empty
  }
}

std::string gzipCompress(const std::string& in) {
  z_stream zs{};
  // A window of 15 bits is zlib's largest; adding 16 asks for a gzip header and trailer instead of
  // zlib's own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("fake homeserver: deflateInit2 failed");
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc;
  // With Z_FINISH, deflate returns Z_OK or Z_BUF_ERROR while it needs more output room and
  // Z_STREAM_END once all is written. Each round hands it a fresh chunk and keeps only the part it
  // filled.
  do {
    char chunk[16384];
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = deflate(&zs, Z_FINISH);
    out.append(chunk, sizeof chunk - zs.avail_out);
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("fake homeserver: deflate failed");
  return out;
}

// Offers HTTP/1.1 only: a client that asks for h2 as well still gets HTTP/1.1,
// and one that sends no ALPN gets none back.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  // The client's list holds names that are each preceded by a length byte. For 2 "h2" 8
  // "http/1.1", 12 bytes long, the first round moves i from 0 to 3 and the second matches, with
  // the result pointing at offset 4. A length that runs past the end stops the search.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == sizeof kHttp11 && std::memcmp(in + i + 1, kHttp11, len) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

std::unique_ptr<SSL_CTX, SslCtxFree> makeServerContext(const TlsFiles& tls) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw std::runtime_error("fake homeserver: SSL_CTX_new: " + sslErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (tls.maxVersion != 0) {
    // Below level 1 OpenSSL would not speak these versions at all.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), tls.maxVersion);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.certFile.c_str()) != 1) {
    throw std::runtime_error("fake homeserver: certificate " + tls.certFile + ": " + sslErrorText());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    throw std::runtime_error("fake homeserver: key " + tls.keyFile + ": " + sslErrorText());
  }
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectAlpn, nullptr);
  return ctx;
}

}  // namespace

// Returns the first match in the order sent. An absent header and an empty one both give "", so
// hasHeader is needed to tell them apart.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.first, name)) return true;
  }
  return false;
}

struct FakeHomeserver::Impl {
  Impl(Handler h, const TlsFiles* tls, uint16_t port) : handler(std::move(h)) {
    // Comes before the server is created, so bad TLS files throw before a port is opened.
    if (tls != nullptr) ctx = makeServerContext(*tls);
    server = std::make_unique<ConnectionServer>(
        port, [this](int fd, int number) { serve(fd, number); }, "fake homeserver");
    server->start();
  }
  // Stopped first: its threads use the handler, the TLS context and the
  // server pointer itself until they are joined.
  ~Impl() { server->stop(); }

  void serve(int fd, int number);
  FakeResponse answer(const RecordedRequest& req);

  // Called from the connection threads without a lock, so a handler that keeps state must guard it
  // when clients connect in parallel. The mutex below covers only the recorded requests.
  Handler handler;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> recorded;
  std::unique_ptr<ConnectionServer> server;
};

FakeResponse FakeHomeserver::Impl::answer(const RecordedRequest& req) {
  try {
    return handler(req);
  } catch (const std::exception& e) {
    // The message travels in the body, where the test can see it. Anything thrown that isn't a
    // std::exception passes through to the connection server, which closes the connection.
    FakeResponse r;
    r.status = 500;
    r.body = std::string("fake homeserver handler threw: ") + e.what();
    return r;
  }
}

void FakeHomeserver::Impl::serve(int fd, int number) {
  // Freed when this function returns, before run() closes the socket; SSL_set_fd doesn't hand over
  // the descriptor.
  std::unique_ptr<SSL, SslFree> ssl;
  if (ctx) {
    ssl.reset(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();  // the client saw the failed handshake; nothing to add
      return;
    }
  }
  Stream stream(fd, ssl.get());
  std::string buf;
  for (;;) {
    RecordedRequest req;
    ReadResult result = readRequest(stream, buf, req);
    if (result == ReadResult::Malformed) {
      stream.writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    if (result == ReadResult::Closed) break;
    req.connection = number;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Recorded before the answer is made, so a test that has its answer finds the request in
      // requests(), and so do tests whose answer stalls or is cut off.
      recorded.push_back(req);
    }

    FakeResponse resp = answer(req);
    if (resp.stall) {
      // Sends nothing and keeps the connection open until the server stops; only the client's own
      // timeout can end its wait earlier.
      waitReadable(server->stopFd());
      return;
    }
    if (resp.hangUp) break;
    // Raw bytes replace the whole answer, so status, headers and body are ignored. The connection
    // ends after them, since their framing isn't known here.
    if (!resp.raw.empty()) {
      stream.writeAll(resp.raw);
      break;
    }

    std::string body;
    try {
      body = resp.gzip ? gzipCompress(resp.body) : resp.body;
    } catch (const std::exception& e) {
      resp.status = 500;
      resp.reason.clear();
      resp.gzip = false;
      body = e.what();
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                      (resp.reason.empty() ? reasonPhrase(resp.status) : resp.reason) + "\r\n";
    bool closeAfter = clientWantsClose(req);
    bool saysClose = false;
    for (const auto& [name, value] : resp.headers) {
      // The length is computed below from what is really sent; a second one from the handler could
      // contradict it.
      if (equalsIgnoreCase(name, "Content-Length")) continue;
      if (equalsIgnoreCase(name, "Connection") && containsIgnoreCase(value, "close")) saysClose = true;
      out += name + ": " + value + "\r\n";
    }
    // A client that pools connections (nginx's upstream keepalive) reuses
    // this one unless told that it ends here.
    if (closeAfter && !saysClose) out += "Connection: close\r\n";
    closeAfter = closeAfter || saysClose;
    if (resp.gzip) out += "Content-Encoding: gzip\r\n";
    // Counts the body after compression plus the padding that follows it: 10 bytes and a padding
    // of 100000 announce 100010. A HEAD answer states the length too, though no body follows.
    out += "Content-Length: " + std::to_string(body.size() + resp.padding) + "\r\n\r\n";
    if (resp.trickleLines > 0) {
      const size_t statusEnd = out.find("\r\n") + 2;
      if (!stream.writeAll(std::string_view(out).substr(0, statusEnd))) break;
      out.erase(0, statusEnd);
      bool stopped = false;
      for (int i = 1; i <= resp.trickleLines && !stopped; ++i) {
        pollfd p{server->stopFd(), POLLIN, 0};
        // One poll serves as both the pause and the wait for a stop: a timeout returns 0 and the
        // next header line goes out, while a raised stop ends the trickle. With 5 lines and a
        // pause of 200 ms, the rest of the head comes about a second after the status line.
        stopped = ::poll(&p, 1, static_cast<int>(resp.tricklePause.count())) > 0;
        if (!stopped && !stream.writeAll("X-Trickle: " + std::to_string(i) + "\r\n")) stopped = true;
      }
      if (stopped) return;
    }
    if (resp.closeMidBody || resp.stallMidBody) {
      // The announced length stays that of the full body, so the client is left short: of 11 bytes
      // it gets 5. If both flags are set, closing wins over stalling.
      out.append(body, 0, body.size() / 2);
      stream.writeAll(out);
      if (resp.closeMidBody) break;
      waitReadable(server->stopFd());
      return;
    }
    if (req.method != "HEAD") out += body;
    if (!stream.writeAll(out)) break;
    if (resp.padding > 0 && req.method != "HEAD") {
      // Padding goes out in pieces of 64 KiB, so a huge answer needs no huge buffer: 150000 bytes
      // become 65536, 65536 and 18928. Anything left after the loop means that a write failed.
      const std::string piece(64 * 1024, 'x');
      size_t left = resp.padding;
      while (left > 0 && stream.writeAll(std::string_view(piece).substr(0, std::min(left, piece.size()))))
        left -= std::min(left, piece.size());
      if (left > 0) break;
    }
    if (closeAfter) break;
  }
  stream.finish();
}

FakeHomeserver::FakeHomeserver(Handler handler, const TlsFiles* tls)
    : impl_(std::make_unique<Impl>(std::move(handler), tls, 0)) {}

FakeHomeserver::FakeHomeserver(Handler handler, const TlsFiles* tls, uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(handler), tls, port)) {}

FakeHomeserver::~FakeHomeserver() = default;

uint16_t FakeHomeserver::port() const { return impl_->server->port(); }

std::string FakeHomeserver::baseUrl() const {
  return std::string(impl_->ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<RecordedRequest> FakeHomeserver::requests() const {
  // A copy is returned under the lock, because connection threads may still be adding to the list.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->recorded;
}

int FakeHomeserver::connectionCount() const { return impl_->server->connectionCount(); }

struct FakeConnectProxy::Impl {
  Impl(uint16_t target, ProxyOptions opts) : targetPort(target), options(std::move(opts)) {
    if (options.tls != nullptr) ctx = makeServerContext(*options.tls);
    server = std::make_unique<ConnectionServer>(
        0, [this](int fd, int) { serve(fd); }, "fake proxy");
    server->start();
  }
  ~Impl() { server->stop(); }  // its threads use this object until joined

  void serve(int fd);
  void relay(int client, Stream& stream, SSL* ssl, int target);

  uint16_t targetPort;
  ProxyOptions options;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> heads;
  std::unique_ptr<ConnectionServer> server;
};

void FakeConnectProxy::Impl::serve(int fd) {
  std::unique_ptr<SSL, SslFree> ssl;
  if (ctx) {
    ssl.reset(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
  }
  Stream stream(fd, ssl.get());
  std::string buf;
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) return;
    if (!startsLikeRequest(buf)) {
      stream.writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (!stream.readMore(buf)) return;
  }
  std::string head = buf.substr(0, headEnd + 4);
  std::string early = buf.substr(headEnd + 4);  // a client may start TLS without waiting
  {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(head.substr(0, head.find("\r\n")));
    heads.push_back(head);
  }
  if (head.rfind("CONNECT ", 0) != 0) {
    stream.writeAll("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (!options.login.empty() &&
      !containsIgnoreCase(head, "\r\nProxy-Authorization: Basic " + base64Text(options.login) + "\r\n")) {
    // As proxies do: the connection stays, for a second try with a login.
    stream.writeAll("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"fake\"\r\n"
                    "Content-Length: 0\r\n\r\n");
    waitReadable(server->stopFd(), fd);
    return;
  }

  int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (target < 0) return;
  if (!server->track(target)) {
    ::close(target);
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(targetPort);
  if (::connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    stream.writeAll("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else if (stream.writeAll("HTTP/1.1 200 Connection established\r\n\r\n") && sendAll(target, early)) {
    relay(fd, stream, ssl.get(), target);
  }
  server->closeTracked(target);
}

void FakeConnectProxy::Impl::relay(int client, Stream& stream, SSL* ssl, int target) {
  pollfd p[3] = {{client, POLLIN, 0}, {target, POLLIN, 0}, {server->stopFd(), POLLIN, 0}};
  for (;;) {
    // Bytes OpenSSL has already read from the socket show in no poll.
    const bool pending = ssl != nullptr && SSL_pending(ssl) > 0;
    if (!pending && ::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[2].revents != 0) return;
    if (pending || p[0].revents != 0) {
      std::string chunk;
      // Either side hanging up ends the tunnel; what it sent before is through.
      if (!stream.readMore(chunk) || !sendAll(target, chunk)) return;
    }
    if (!pending && p[1].revents != 0) {
      char chunk[16384];
      ssize_t n = ::recv(target, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !stream.writeAll(std::string_view(chunk, static_cast<size_t>(n)))) return;
    }
  }
}

FakeConnectProxy::FakeConnectProxy(uint16_t targetPort, ProxyOptions options)
    : impl_(std::make_unique<Impl>(targetPort, std::move(options))) {}

FakeConnectProxy::~FakeConnectProxy() = default;

uint16_t FakeConnectProxy::port() const { return impl_->server->port(); }

std::string FakeConnectProxy::url() const {
  return std::string(impl_->ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> FakeConnectProxy::connectLines() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->lines;
}

std::vector<std::string> FakeConnectProxy::connectHeads() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->heads;
}

}  // namespace roomcast::test
