// roomcast against a real web server: nginx with TLS, HTTP/2 and gzip in
// front of the fake homeserver, as many homeservers are deployed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/nginx.h"
#include "tests/e2e/process.h"
#include "tests/fakes/fake_homeserver.h"

namespace roomcast::test {
namespace {

// Returns the whole file, or an empty string when it cannot be opened, so it can be used inside a
// failure message without a check of its own.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Nginx, NegotiatesHttp2AndDecodesGzip) {
  const std::string nginx = findProgram("nginx");
  if (nginx.empty()) {
    if (underCi()) FAIL() << "nginx is not installed (make deps installs it)";
    GTEST_SKIP() << "nginx is not installed";
  }
  // The certificate has to name localhost, because that is the host in the URL roomcast is given
  // below.
  TestCa ca = makeTestCa({"localhost", "127.0.0.1"});
  // nginx keeps its configuration and logs in this same folder. The guard is declared before the
  // server process, so the process is gone before the folder's guard is.
  TreeGuard cleanup{ca.dir};
  // Large enough that gzip is worth it for nginx and visible in its log.
  const std::string padding(2000, 'a');
  // The handler answers a POST with a room ID and anything else, the GET included, with an event
  // ID. It captures padding by reference, so padding must be declared before the homeserver and
  // outlive it.
  FakeHomeserver hs([&](const RecordedRequest& req) {
    FakeResponse r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = req.method == "POST" ? R"({"room_id":"!abc:server","pad":")" + padding + "\"}"
                                  : R"({"event_id":"$e","pad":")" + padding + "\"}";
    return r;
  });
  const int port = freePort();
  const std::string dir = ca.dir;
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // nginx starts and reads it.
  std::ofstream(dir + "/nginx.conf") << nginxConfigHead(dir, "$request_method $uri $server_protocol $status $gzip_ratio")
                                     << "  gzip on; gzip_types application/json; gzip_min_length 1; gzip_proxied any;\n"
                                     << "  server {\n"
                                     << "    listen 127.0.0.1:" << port << " ssl http2;\n"
                                     << "    ssl_certificate " << ca.server.certFile << ";\n"
                                     << "    ssl_certificate_key " << ca.server.keyFile << ";\n"
                                     << "    location / { proxy_pass http://127.0.0.1:" << hs.port()
                                     << "; proxy_http_version 1.1; }\n"
                                     << "  }\n}\n";
  ServerProcess server(nginx, {"-p", dir, "-c", dir + "/nginx.conf"});
  ASSERT_TRUE(waitForPort(port, std::chrono::seconds(10))) << readFile(dir + "/error.log");

  const ProcessResult r = runProcess(ROOMCAST_BINARY, {},
                                     {{"PLUGIN_MATRIX_URL", "https://localhost:" + std::to_string(port)},
                                      {"PLUGIN_MATRIX_ROOM_ID", "!abc:server"},
                                      {"PLUGIN_MATRIX_USER", "@ci:server"},
                                      {"PLUGIN_MATRIX_ACCESS_TOKEN", "tok"},
                                      {"PLUGIN_MATRIX_MSG", "**deployed** to https://ci.example"},
                                      {"PLUGIN_MATRIX_MSGTYPE", "m.notice"},
                                      {"PLUGIN_MATRIX_FORMAT", "markdown"},
                                      {"SSL_CERT_FILE", ca.caFile}});
  EXPECT_EQ(r.exitStatus, 0) << r.standardError;
  EXPECT_THAT(r.standardError, ::testing::HasSubstr("Message sent successfully"));

  const auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body,
            R"({"body":"**deployed** to https://ci.example","format":"org.matrix.custom.html",)"
            R"("formatted_body":"\u003cstrong\u003edeployed\u003c/strong\u003e to )"
            R"(\u003ca href=\"https://ci.example\"\u003ehttps://ci.example\u003c/a\u003e","msgtype":"m.notice"})"
            "\n");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok");

  // Every request over HTTP/2 (the two, and the look at the room's
  // encryption), every answer compressed on the way.
  std::istringstream log(readFile(dir + "/access.log"));
  std::string line;
  int lines = 0;
  while (std::getline(log, line)) {
    ++lines;
    // nginx speaks HTTP/1.1 to the homeserver, so only its own log can show that roomcast used
    // HTTP/2. An uncompressed answer logs "-" as its ratio, which the last part of the pattern
    // rejects; a ratio such as 12.50 matches.
    EXPECT_THAT(line, ::testing::MatchesRegex("(POST|PUT|GET) /_matrix/client/r0/.* HTTP/2.0 200 [0-9.]+")) << line;
  }
  // The count is needed as well: with an empty or missing log the loop would check nothing and
  // pass.
  EXPECT_EQ(lines, 3);
}

}  // namespace
}  // namespace roomcast::test
