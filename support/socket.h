// Byte streams for the IRC connection: a small interface (so a TLS layer or
// a proxied stream can stand in later without touching the reader or the
// writer) and the plain TCP stream behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace roomcast {

using SteadyTime = std::chrono::steady_clock::time_point;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at most size bytes, waiting until at least one arrives, the
  // deadline passes or the stream is shut down. 0 means the peer ended the
  // stream. Errors read "read tcp LOCAL->REMOTE: i/o timeout" and the like.
  virtual Result<size_t> read(char* buffer, size_t size, std::optional<SteadyTime> deadline) = 0;

  // Writes all bytes before the deadline, or fails with
  // "write tcp LOCAL->REMOTE: ..." (i/o timeout, broken pipe, ...).
  virtual Status write(std::string_view bytes, std::optional<SteadyTime> deadline) = 0;

  // Ends both directions at once: a read or write blocked in another thread
  // returns right away. Safe to call from any thread, more than once.
  virtual void shutdown() = 0;

  // "127.0.0.1:6667", "[::1]:6667".
  virtual std::string remoteAddress() const = 0;
  virtual std::string localAddress() const = 0;
};

// A connected TCP socket, closed when the stream goes. Never raises SIGPIPE.
class TcpStream : public ByteStream {
 public:
  // Resolves host (names through the system resolver, addresses in the
  // order it gives them) and connects, trying each address in turn, all
  // within timeout. Errors read "dial tcp ADDRESS: ..." with the cause
  // ("connect: connection refused", "i/o timeout",
  // "lookup HOST: no such host", ...).
  static Result<std::unique_ptr<TcpStream>> connect(std::string_view host, std::string_view port,
                                                    std::chrono::milliseconds timeout);

  // Takes ownership of a connected socket (for tests and servers).
  explicit TcpStream(int fd);
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  Result<size_t> read(char* buffer, size_t size, std::optional<SteadyTime> deadline) override;
  Status write(std::string_view bytes, std::optional<SteadyTime> deadline) override;
  void shutdown() override;
  std::string remoteAddress() const override;
  std::string localAddress() const override;

 private:
  int fd_;
  // Taken when the stream is made: a reset connection no longer names its
  // peer, and its error texts still must.
  std::string local_;
  std::string remote_;
  // Tells a read or write that sees the end of the socket that the end was
  // ours, not the peer's.
  std::atomic<bool> shutDown_{false};
};

}  // namespace roomcast
