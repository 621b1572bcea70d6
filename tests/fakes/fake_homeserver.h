// An HTTP/1.1 server on loopback for tests: plain or TLS, answers each request
// as the test scripts it, and records the exact bytes of every request so that
// tests can assert on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace roomcast::test {

struct RecordedRequest {
  std::string raw;     // request line, headers and body exactly as received
  std::string method;  // "POST"
  std::string target;  // "/_matrix/client/r0/join/%21abc:server"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next...

  // The first header of that name (case-insensitive), or "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct FakeResponse {
  int status = 200;
  std::string reason;  // empty: a standard reason phrase for the status
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  bool gzip = false;  // compress body, add Content-Encoding: gzip
  // That many 'x' after body, written piece by piece and never held whole, so
  // that a test can serve an answer far larger than its own memory (not
  // with gzip).
  size_t padding = 0;
  // Send exactly these bytes instead of a formed answer, then close.
  std::string raw;
  // Announce the whole length, send only the first half of the body, close.
  bool closeMidBody = false;
  // Accept the request and never answer (until the server is stopped).
  bool stall = false;
  // Close the connection without answering at all.
  bool hangUp = false;
  // Announce the whole length, send the first half of the body, then keep
  // the connection open without a further byte (until the server is stopped).
  bool stallMidBody = false;
  // After the status line, that many "X-Trickle: n" header lines, each after
  // tricklePause, before the rest of the answer: a server that is slow but
  // never silent for long.
  int trickleLines = 0;
  std::chrono::milliseconds tricklePause{0};
};

struct TlsFiles {
  std::string certFile;  // PEM chain served by the server
  std::string keyFile;   // PEM private key
  // The newest TLS version the server speaks (TLS1_1_VERSION: a server
  // left at TLS 1.0 and 1.1); 0: 1.2 and newer.
  int maxVersion = 0;
};
// A JSON answer: the headers given, then its Content-Type.
inline FakeResponse jsonAnswer(int status, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

class FakeHomeserver {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  // Listens on 127.0.0.1 on a free port; plain HTTP without tls.
  explicit FakeHomeserver(Handler handler, const TlsFiles* tls = nullptr);
  // The same on a given port (0: a free one), for the standalone program.
  FakeHomeserver(Handler handler, const TlsFiles* tls, uint16_t port);
  ~FakeHomeserver();  // stops the server and every connection thread
  FakeHomeserver(const FakeHomeserver&) = delete;
  FakeHomeserver& operator=(const FakeHomeserver&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string baseUrl() const;
  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  int connectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An HTTP proxy on loopback that takes CONNECT host:port, records the request
// head, answers 200 and tunnels the bytes to 127.0.0.1:targetPort, whatever
// host was asked for.
struct ProxyOptions {
  // Speak TLS with the client first (an https:// proxy).
  const TlsFiles* tls = nullptr;
  // "user:password": a CONNECT without this Basic login gets 407.
  std::string login;
};

class FakeConnectProxy {
 public:
  explicit FakeConnectProxy(uint16_t targetPort, ProxyOptions options = {});
  ~FakeConnectProxy();
  FakeConnectProxy(const FakeConnectProxy&) = delete;
  FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;

  uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT", https:// with TLS
  // The request lines received ("CONNECT homeserver.test:443 HTTP/1.1"), in order.
  std::vector<std::string> connectLines() const;
  // The whole request heads, up to and including the empty line, in order.
  std::vector<std::string> connectHeads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A certificate authority made at test time in a fresh temporary folder.
struct TestCa {
  std::string dir;
  std::string caFile;    // the CA certificate, to trust through SSL_CERT_FILE
  TlsFiles server;       // a server certificate signed by the CA
  TlsFiles untrusted;    // a self-signed certificate for the same names
  TlsFiles wrongName;    // signed by the CA, but for the name "other.test" only
};

// names: DNS names and IP addresses the server certificate covers.
TestCa makeTestCa(const std::vector<std::string>& names);

// Copies the CA certificate into folder under its subject hash, the name
// that an SSL_CERT_DIR lookup reads.
void copyCaHashed(const TestCa& ca, const std::string& folder);

// Removes a folder and what it holds.
void removeTree(const std::string& dir);

// Removes its folder when it goes, also when a test stops at a failed ASSERT.
struct TreeGuard {
  std::string dir;
  ~TreeGuard() { removeTree(dir); }
};

}  // namespace roomcast::test
