// A scripted IRC server on loopback for tests: it records every byte each
// connection sends, and sends, stays silent, closes or refuses as the test
// says.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace roomcast::test {

struct TlsFiles;

class FakeIrcServer {
 public:
  // Answers a complete received line (without CR LF) on connection index
  // with bytes to send back ("" for nothing). Runs on the connection's thread.
  using LineReply = std::function<std::string(int connection, const std::string& line)>;

  // Listens on 127.0.0.1 on a free port (or ::1 with ipv6); with tls, every
  // connection is a TLS server session with that certificate, and what it
  // records and sends is the plain text inside.
  explicit FakeIrcServer(bool ipv6 = false, const TlsFiles* tls = nullptr);
  ~FakeIrcServer();  // closes every connection and joins every thread
  FakeIrcServer(const FakeIrcServer&) = delete;
  FakeIrcServer& operator=(const FakeIrcServer&) = delete;

  uint16_t port() const;
  // "127.0.0.1:PORT" or "[::1]:PORT".
  std::string address() const;

  // Bytes sent to each new connection as soon as it is accepted.
  void setGreeting(std::string bytes);
  // Close each new connection right after accepting it (and sending the
  // greeting, if any). Closing ends the server's direction only: the client
  // reads the end of stream, and what it still sends is recorded.
  void setCloseOnAccept(bool close);
  // Called for every complete line received from now on.
  void setLineReply(LineReply reply);

  // The certificate of the connections accepted from now on (TLS only).
  void setCertificate(const TlsFiles& tls);

  // Stops listening, so that connection attempts are refused, and listens
  // again on the same port.
  void refuse();
  void listenAgain();

  // Connections accepted so far (0, 1, ... in order of arrival).
  int connectionCount() const;
  bool waitForConnection(int index, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The host name connection index sent in its TLS handshake (SNI), or "".
  std::string serverName(int index) const;

  // Everything connection index has sent so far.
  std::string received(int index) const;
  // Waits until what connection index has sent contains needle.
  bool waitForReceived(int index, std::string_view needle,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until connection index has been closed by the client (EOF read).
  bool waitForClientClose(int index, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Both do nothing for an index not yet accepted or already closed.
  void send(int index, std::string_view bytes);
  // Closes connection index from the server's side, as setCloseOnAccept does.
  void close(int index);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roomcast::test
