// The TLS stream against the fake IRC server speaking TLS with a CA made at
// test time: lines both ways and the close, a read and a write at once, a
// shutdown that wakes a waiting read, and the handshakes that must fail.
#include "support/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "tests/fakes/fake_homeserver.h"
#include "tests/fakes/fake_irc_server.h"

namespace roomcast {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TlsStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new test::TestCa(test::makeTestCa({"127.0.0.1", "localhost"}));
    setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    test::removeTree(ca_->dir);
    delete ca_;
  }

  static Result<std::unique_ptr<ByteStream>> open(const std::string& host, uint16_t port,
                                                  std::chrono::milliseconds limit = 5s) {
    auto tcp = TcpStream::connect(host, std::to_string(port), 5s);
    if (!tcp) return tl::unexpected(tcp.error());
    return startTls(std::move(*tcp), host, host + ":" + std::to_string(port), std::chrono::steady_clock::now() + limit);
  }

  // Reads until the text holds an LF, or the stream ends or fails.
  static std::string readLine(ByteStream& stream) {
    std::string text;
    char buffer[256];
    while (text.find('\n') == std::string::npos) {
      auto n = stream.read(buffer, sizeof buffer, std::chrono::steady_clock::now() + 5s);
      if (!n || *n == 0) break;
      text.append(buffer, *n);
    }
    return text;
  }

  static test::TestCa* ca_;
};

test::TestCa* TlsStreamTest::ca_ = nullptr;

TEST_F(TlsStreamTest, LinesBothWaysThenTheServersClose) {
  test::FakeIrcServer server(false, &ca_->server);
  server.setGreeting(":irc.test NOTICE * :hello\r\n");
  auto stream = open("127.0.0.1", server.port());
  ASSERT_TRUE(stream) << stream.error().text;
  EXPECT_EQ((*stream)->remoteAddress(), server.address());
  EXPECT_EQ(readLine(**stream), ":irc.test NOTICE * :hello\r\n");
  ASSERT_TRUE((*stream)->write("NICK bot\r\n", std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(server.waitForReceived(0, "NICK bot\r\n"));
  server.close(0);
  char byte;
  auto end = (*stream)->read(&byte, 1, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(end) << end.error().text;
  EXPECT_EQ(*end, 0u);
}

// The name goes out as SNI and the certificate must cover it; an address
// is checked against the certificate's IP entries and sends no SNI.
TEST_F(TlsStreamTest, ServerNameAndSni) {
  struct Case {
    std::string host;
    std::string sni;
  };
  for (const auto& c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", ""}}) {
    SCOPED_TRACE(c.host);
    test::FakeIrcServer server(false, &ca_->server);
    auto stream = open(c.host, server.port());
    ASSERT_TRUE(stream) << stream.error().text;
    // Once the server has read a line, its side of the handshake is over too.
    ASSERT_TRUE((*stream)->write("NICK bot\r\n", std::chrono::steady_clock::now() + 5s));
    ASSERT_TRUE(server.waitForReceived(0, "NICK bot\r\n"));
    EXPECT_EQ(server.serverName(0), c.sni);
  }
}

// A folder of hashed names is read lazily, certificate by certificate, as
// the system's own store is; set, it stands instead of that store.
TEST_F(TlsStreamTest, TrustFromAHashedFolder) {
  char folder[] = "/tmp/roomcast-certs-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  test::TreeGuard guard{folder};
  test::copyCaHashed(*ca_, folder);

  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", folder, 1);
  test::FakeIrcServer server(false, &ca_->server);
  auto stream = open("127.0.0.1", server.port());
  unsetenv("SSL_CERT_DIR");
  setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
  EXPECT_TRUE(stream) << stream.error().text;
}

// A trust variable naming nothing usable is said as such before the
// handshake, not as a certificate that does not verify, and is not tried
// again.
TEST_F(TlsStreamTest, TrustVariablesThatNameNothingUsable) {
  const std::string notPem = ca_->dir + "/not-a-certificate.txt";
  std::FILE* f = std::fopen(notPem.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("no certificate here\n", f);
  std::fclose(f);
  struct Case {
    const char* variable;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE", "/nonexistent/ca.pem",
       "tls: error setting certificate file: /nonexistent/ca.pem (SSL_CERT_FILE): no such file"},
      {"SSL_CERT_FILE", ca_->dir, "tls: error setting certificate file: " + ca_->dir + " (SSL_CERT_FILE): not a file"},
      {"SSL_CERT_FILE", notPem, "tls: error setting certificate file: " + notPem + " (SSL_CERT_FILE): "},
      {"SSL_CERT_DIR", "/nonexistent", "tls: error setting certificate path: /nonexistent (SSL_CERT_DIR): no such folder"},
  };
  test::FakeIrcServer server(false, &ca_->server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    unsetenv("SSL_CERT_FILE");
    setenv(c.variable, c.value.c_str(), 1);
    auto stream = open("127.0.0.1", server.port());
    unsetenv(c.variable);
    setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
    ASSERT_FALSE(stream);
    EXPECT_THAT(stream.error().text, StartsWith(c.error));
    EXPECT_EQ(stream.error().kind, ErrorKind::TlsVerification);
    EXPECT_EQ(stream.error().code, "");
  }
}

// The reader waits for the server while the writer sends; then a shutdown
// from a third thread ends the wait at once.
TEST_F(TlsStreamTest, WriteWhileAReadWaitsAndShutdownWakesTheRead) {
  test::FakeIrcServer server(false, &ca_->server);
  auto opened = open("127.0.0.1", server.port());
  ASSERT_TRUE(opened) << opened.error().text;
  ByteStream& stream = **opened;
  std::promise<void> reading;
  auto read = std::async(std::launch::async, [&] {
    char buffer[64];
    reading.set_value();
    return stream.read(buffer, sizeof buffer, std::nullopt);  // no deadline: only shutdown ends it
  });
  reading.get_future().wait();
  std::this_thread::sleep_for(50ms);  // let the read reach its wait
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(stream.write("PRIVMSG #ci :line " + std::to_string(i) + "\r\n", std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(server.waitForReceived(0, "PRIVMSG #ci :line 19\r\n"));
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout) << "the read returned early";
  stream.shutdown();
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "shutdown did not wake the read";
  auto result = read.get();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text, HasSubstr("use of closed network connection"));
}

TEST_F(TlsStreamTest, HandshakesThatFailNameTheServerAndTheReason) {
  struct Case {
    const char* name;
    const test::TlsFiles* certificate;  // null: a plain-text server
    std::string greeting;               // what a plain-text server says first
    std::string host;
    std::string error;  // after "tls: ... for HOST:PORT: "
    std::string code;   // what a hint goes by
  };
  const Case cases[] = {
      {"untrusted CA", &ca_->untrusted, "", "127.0.0.1", "certificate verify failed|self-signed certificate", "untrusted"},
      {"wrong address", &ca_->wrongName, "", "127.0.0.1", "certificate verify failed|IP address mismatch", "name"},
      {"wrong host name", &ca_->wrongName, "", "localhost", "certificate verify failed|hostname mismatch", "name"},
      {"plain-text peer", nullptr, ":irc.test NOTICE * :*** Looking up your hostname...\r\n", "127.0.0.1",
       "handshake failed|wrong version number", "plain"},
      {"plain-text peer that closes", nullptr, "ERROR :Closing link\r\n", "127.0.0.1",
       "handshake failed|wrong version number", "plain"},
      {"peer that closes without a word", nullptr, "-", "127.0.0.1", "handshake failed|EOF", "closed"},
      {"silent peer", nullptr, "", "127.0.0.1", "handshake failed|i/o timeout", ""},
      // A certificate good for localhost: only a name check that was left
      // out or cut short at the NUL would let these through.
      {"empty name", &ca_->server, "", "", "certificate verify failed|no server name to check it against", ""},
      {"name with a NUL", &ca_->server, "", std::string("localhost\0.evil", 15),
       "certificate verify failed|cannot check it against the name \"localhost\\x00.evil\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeIrcServer server(false, c.certificate);
    if (c.greeting == "-")
      server.setCloseOnAccept(true);
    else
      server.setGreeting(c.greeting);
    // Only the silent peer waits for the bound; the others fail as soon as they answer.
    const bool silent = !c.certificate && c.greeting.empty();
    auto stream = open(c.host, server.port(), silent ? 300ms : 10s);
    ASSERT_FALSE(stream);
    const std::string expected(c.error);
    const std::string what = expected.substr(0, expected.find('|'));
    const std::string reason = expected.substr(expected.find('|') + 1);
    EXPECT_THAT(stream.error().text, StartsWith("tls: " + what + " for " + c.host + ":" +
                                                std::to_string(server.port()) + ": "));
    EXPECT_THAT(stream.error().text, HasSubstr(reason));
    EXPECT_EQ(stream.error().kind, what == "handshake failed" ? ErrorKind::TlsHandshake : ErrorKind::TlsVerification);
    EXPECT_EQ(stream.error().code, c.code);
  }
}

}  // namespace
}  // namespace roomcast
