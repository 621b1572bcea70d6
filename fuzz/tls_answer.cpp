// An https request to a server on loopback that answers roomcast's TLS
// ClientHello with the input's bytes, as a hostile or broken homeserver
// could: records of any kind, cut anywhere, then the end of the stream.
// OpenSSL reads the records; roomcast reads the alerts among them, for the
// refusal of an old TLS version. Properties: no such answer is taken for an
// HTTP answer (nothing here holds a certificate that verifies), and one
// whose first record is an alert "protocol_version" is the refusal of the
// TLS version, and one that begins as HTTP does (and only such a one) is a
// port that speaks no TLS: a second attempt would only meet either again.
// ROOMCAST_FUZZ_SHOW=1 in the environment prints each run's error.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/check.h"
#include "fuzz/quick_matrix.h"
#include "matrix/http.h"
#include "matrix/url.h"

using roomcast::fuzz::check;

namespace {

// Reads what arrives until the peer pauses or closes.
void drain(int fd, std::chrono::milliseconds pause) {
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, static_cast<int>(pause.count())) > 0 && read(fd, buf, sizeof buf) > 0) {
  }
}

// Reads the client's first record (its ClientHello): the answer comes
// where a server's would, without waiting for a pause.
void readFirstRecord(int fd) {
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  const auto recordEnd = [&got] { return 5 + (size_t{static_cast<uint8_t>(got[3])} << 8 | static_cast<uint8_t>(got[4])); };
  while (got.size() < 5 || got.size() < recordEnd()) {
    if (poll(&p, 1, 1000) <= 0) return;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    got.append(buf, static_cast<size_t>(n));
  }
}

// One listening socket for the whole run, answering one connection at a
// time with the bytes of the input under way.
class RawServer {
 public:
  RawServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    check(bind(listener_, reinterpret_cast<sockaddr*>(&addr), length) == 0 && listen(listener_, 8) == 0 &&
              getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) == 0,
          "no loopback port for the server");
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  int port() const { return port_; }
  void answerWith(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(bytes);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      readFirstRecord(fd);
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = answer_;
      }
      for (size_t sent = 0; sent < answer.size();) {
        const ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      shutdown(fd, SHUT_WR);
      drain(fd, std::chrono::milliseconds(500));
      close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string answer_;
};

// The run's whole trust, in place of the system's hundreds of certificates,
// which libcurl would read again for every connection: a certificate whose
// key no server here holds.
constexpr const char* kTrust =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBlDCCATmgAwIBAgIUAuNPlQjLsv+Uv0Ev73qCOqzTqYMwCgYIKoZIzj0EAwIw\n"
    "HjEcMBoGA1UEAwwTcm9vbWNhc3QgZnV6eiB0cnVzdDAgFw0yNzAxMDQxOTUxNTVa\n"
    "GA8yMTI2MTIxMTE5NTE1NVowHjEcMBoGA1UEAwwTcm9vbWNhc3QgZnV6eiB0cnVz\n"
    "dDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABAKSyOomm77bQSsEP2/tYhQ8luyn\n"
    "zx2mIy+heP6LUnGQfQkSczLgz0cBzy5AYu34AMHEjL1G9O8YMlOGbJip8bijUzBR\n"
    "MB0GA1UdDgQWBBQlU5KkHFaz9kbsXpa1jShMkJKxQDAfBgNVHSMEGDAWgBQlU5Kk\n"
    "HFaz9kbsXpa1jShMkJKxQDAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0kA\n"
    "MEYCIQDfmKycVrZF89zKs8VQfEJcuWadCIuE2zvnHxdYhoNNRQIhAOiyzvl3hi8c\n"
    "rx8BWbxZb3YRomKYbGqUMgQFFJnga0OV\n"
    "-----END CERTIFICATE-----\n";

// Names a file holding kTrust as the run's trust, for the whole process.
void trustOnlyOurs() {
  char path[] = "/tmp/roomcast-fuzz-trust.XXXXXX";
  const int fd = mkstemp(path);
  check(fd >= 0 && write(fd, kTrust, std::strlen(kTrust)) == static_cast<ssize_t>(std::strlen(kTrust)),
        "cannot write the trust file");
  close(fd);
  setenv("SSL_CERT_FILE", path, 1);
  static const struct Remove {
    std::string path;
    ~Remove() { unlink(path.c_str()); }
  } remove{path};
}

// The input's first record is a whole alert whose description is
// protocol_version (70).
bool opensWithVersionAlert(const uint8_t* data, size_t size) {
  return size >= 7 && data[0] == 0x15 && data[1] == 0x03 && data[3] == 0x00 && data[4] == 0x02 && data[6] == 70;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static const bool trusted = (trustOnlyOurs(), true);
  (void)trusted;
  static RawServer server;
  static roomcast::HttpClient http(roomcast::fuzz::QuickMatrix::timings(), roomcast::fuzz::QuickMatrix::noProxies());
  server.answerWith(std::string(reinterpret_cast<const char*>(data), size));

  roomcast::HttpRequest request;
  request.method = "GET";
  request.url = *roomcast::parseUrl("https://127.0.0.1:" + std::to_string(server.port()) + "/_matrix/client/versions");
  request.deadline = roomcast::RequestDeadline{std::chrono::steady_clock::now() + std::chrono::seconds(3),
                                               std::chrono::milliseconds(3000)};
  const auto answer = http.send(request, [](int, std::string_view) { return true; });
  static const bool showing = std::getenv("ROOMCAST_FUZZ_SHOW") != nullptr;
  if (showing && !answer) std::fprintf(stderr, "%s [%s]\n", answer.error().text.c_str(), answer.error().code.c_str());
  check(!answer, "bytes from a server without a certificate that verifies were taken for an HTTP answer");
  if (size >= 5 && std::memcmp(data, "HTTP/", 5) == 0)
    check(answer.error().code == "plain-http" && answer.error().kind == roomcast::ErrorKind::TlsHandshake,
          "an answer in plain HTTP to the TLS hello was not taken for a port that speaks no TLS");
  if (answer.error().code == "plain-http")
    check(std::string_view(reinterpret_cast<const char*>(data), size).find("HTTP/") != std::string_view::npos,
          "an answer without HTTP in it taken for plain HTTP");
  if (opensWithVersionAlert(data, size))
    check(answer.error().code == "tls-version" && answer.error().kind == roomcast::ErrorKind::TlsHandshake,
          "a server's alert protocol_version was not taken for the refusal of the TLS version");
  return 0;
}
