// The container image of the Dockerfile, built with podman and run as a CI
// system runs a pipeline step: settings in the environment, the result in the
// exit status and on standard error. `make image-test` runs it.
//
// No registry is reachable from the test, so the base image is made here from
// Debian's archive (mmdebstrap) and imported under the name the Dockerfile
// asks for; tests/e2e/podman.h keeps podman's state in a folder of its own.
// Every build and run uses the host's network: podman's default network would
// add a bridge and NAT rules to the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/version.h"
#include "tests/e2e/podman.h"
#include "tests/e2e/nginx.h"
#include "tests/e2e/process.h"
#include "tests/fakes/fake_homeserver.h"

namespace roomcast::test {
namespace {

constexpr const char* kImage = "localhost/roomcast:image-test";
// Debian's own image is about 190 MB with libcurl; a step's image is pulled on
// every run of a pipeline. With libcurl, OpenSSL, nghttp2 and zlib linked in
// the binary, the C library is most of what is left.
constexpr long long kSizeLimit = 8'000'000;
// Where the build stage keeps curl's source package; make image-test mounts
// a folder of the build tree there, so that a second run fetches nothing.
constexpr const char* kCurlSourceInBuild = "/var/cache/roomcast/curl-source";

// The packages the Dockerfile's build stage installs, from the Makefile.
std::vector<std::string> buildStagePackages(std::string& error) {
  const ProcessResult listed =
      runProcess(findProgram("make"), {"-s", "--no-print-directory", "-C", ROOMCAST_SOURCE_DIR, "static-curl-packages"},
                 {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  std::vector<std::string> packages;
  std::istringstream words(listed.standardOutput);
  for (std::string word; words >> word;) packages.push_back(word);
  if (listed.exitStatus != 0 || packages.empty()) error = "make static-curl-packages failed: " + both(listed);
  return packages;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Image : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    missing_ = podmanToolsMissing("make image-test");
    if (!missing_.empty()) return;
    const std::string dir = makeTempFolder("roomcast-image");
    if (dir.empty()) {
      error_ = "no temporary folder";
      return;
    }
    podman_ = new Podman(dir);
    const auto start = std::chrono::steady_clock::now();
    // The minimal Debian the build stage starts from, with the tools it
    // would install already there, so that the build installs nothing.
    RootFsRecipe base;
    base.suite = "bookworm";
    base.packages = buildStagePackages(error_);
    if (!error_.empty()) return;
    const std::string curlSource = std::string(ROOMCAST_BUILD_DIR) + "/image-cache/curl-source";
    std::filesystem::create_directories(curlSource);
    // Once the tarball and the source package are kept, the build must
    // fetch nothing: it then runs with proxy variables that lead nowhere,
    // which any download would fail on.
    bool sourceKept = false;
    for (const auto& entry : std::filesystem::directory_iterator(curlSource))
      if (entry.path().extension() == ".dsc") sourceKept = true;
    const bool cached = sourceKept && std::filesystem::exists(rootFsTarballPath(base));
    const std::string tarball = rootFsTarball(base, dir + "/tmp", error_);
    if (tarball.empty()) return;
    progress("image", "base tarball ready", start);
    if (!importImage(*podman_, tarball, "docker.io/library/debian:bookworm-slim", error_)) return;
    progress("image", "base image imported", start);
    std::vector<std::string> build = {"build", "--pull=never", "--isolation", "chroot", "--network", "host",
                                      "--volume", curlSource + ":" + kCurlSourceInBuild, "--tag", kImage};
    if (cached) {
      const std::string nowhere = "http://127.0.0.1:" + std::to_string(freePort());
      build.push_back("--http-proxy=false");
      for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
        build.push_back("--build-arg");
        build.push_back(std::string(name) + "=" + nowhere);
      }
      progress("image", "base and curl source kept: building with nothing to fetch", start);
    }
    if (const char* jobs = std::getenv("JOBS"); jobs && *jobs) {
      build.push_back("--build-arg");
      build.push_back(std::string("JOBS=") + jobs);
    }
    build.push_back(ROOMCAST_SOURCE_DIR);
    const ProcessResult built = (*podman_)(build, std::chrono::minutes(30));
    if (built.exitStatus != 0) {
      error_ = "podman build failed: " + both(built);
      return;
    }
    progress("image", "image built", start);
  }

  static void TearDownTestSuite() {
    delete podman_;
    podman_ = nullptr;
  }

  void SetUp() override {
    if (!missing_.empty()) {
      if (underCi()) FAIL() << missing_;
      GTEST_SKIP() << missing_;
    }
    ASSERT_TRUE(error_.empty()) << error_;
  }

  static inline Podman* podman_ = nullptr;
  static inline std::string missing_;
  static inline std::string error_;
};

TEST_F(Image, HoldsTheBinaryAndWhatItLoadsOnly) {
  const ProcessResult inspected = (*podman_)({"image", "inspect", kImage});
  ASSERT_EQ(inspected.exitStatus, 0) << both(inspected);
  const auto image = nlohmann::json::parse(inspected.standardOutput).at(0);
  const long long size = image.at("Size").get<long long>();
  std::printf("[image] %s is %lld bytes\n", kImage, size);
  EXPECT_LE(size, kSizeLimit);
  const auto& config = image.at("Config");
  EXPECT_EQ(config.at("Entrypoint"), nlohmann::json::array({"/usr/bin/roomcast"}));
  const auto& labels = config.at("Labels");
  EXPECT_EQ(labels.value("org.opencontainers.image.title", ""), "roomcast");
  EXPECT_EQ(labels.value("org.opencontainers.image.version", ""), kVersion);
  for (const char* field : {"description", "source", "licenses"})
    EXPECT_TRUE(labels.contains(std::string("org.opencontainers.image.") + field)) << field;

  const ProcessResult version =
      (*podman_)({"run", "--rm", "--network", "host", "--http-proxy=false", kImage, "--version"});
  EXPECT_EQ(version.exitStatus, 0) << both(version);
  EXPECT_THAT(version.standardOutput, ::testing::StartsWith(std::string("roomcast ") + kVersion + "\n"));
  // The libcurl built in from Debian's source, with exactly what roomcast
  // asks of it.
  EXPECT_THAT(version.standardOutput,
              ::testing::ContainsRegex("\nlibcurl [0-9]+\\.[0-9]+\\.[0-9]+ \\(OpenSSL/3[^)]*\\), "
                                       "built in \\(Debian source [0-9][^)]*\\)\n"));
  EXPECT_THAT(version.standardOutput, ::testing::HasSubstr("\nlibcurl protocols: http https\n"));
  std::vector<std::string> features;
  const std::string featuresLine = "\nlibcurl features:";
  if (const size_t at = version.standardOutput.find(featuresLine); at != std::string::npos) {
    std::istringstream list(version.standardOutput.substr(at + featuresLine.size()));
    for (std::string word; list >> word;) features.push_back(word);
  }
  EXPECT_THAT(features, ::testing::IsSupersetOf({"AsynchDNS", "HTTP2", "HTTPS-proxy", "IPv6", "libz", "SSL"}));
  for (const char* gone : {"GSS-API", "Kerberos", "SPNEGO", "NTLM", "NTLM_WB", "IDN", "PSL", "brotli", "zstd", "TLS-SRP",
                           "alt-svc", "HSTS", "UnixSockets"})
    EXPECT_THAT(features, ::testing::Not(::testing::Contains(gone)));

  const ProcessResult mounted = (*podman_)({"image", "mount", kImage});
  ASSERT_EQ(mounted.exitStatus, 0) << both(mounted);
  std::string root = mounted.standardOutput;
  while (!root.empty() && root.back() == '\n') root.pop_back();
  // Shared libraries at the paths the loader looks for them, and the few
  // files they open; no shell, no package manager, nothing else.
  static const std::regex allowed(
      "usr/bin/roomcast|(usr/)?lib(64)?/([a-z0-9_-]+/)?[^/]+\\.so(\\.[0-9]+)*|usr/lib/ssl/openssl\\.cnf|"
      "etc/ssl/certs/ca-certificates\\.crt|etc/nsswitch\\.conf|etc/hosts");
  std::vector<std::string> files;
  std::map<std::string, uintmax_t> sizes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (!entry.is_directory()) {
      const std::string file = std::filesystem::relative(entry.path(), root).string();
      files.push_back(file);
      sizes[file] = entry.file_size();
    }
  (*podman_)({"image", "unmount", kImage});
  for (const auto& [file, bytes] : sizes) std::printf("[image] %10ju /%s\n", bytes, file.c_str());
  // Linked in, so not in the image.
  for (const auto& file : files)
    EXPECT_THAT(file, ::testing::Not(::testing::ContainsRegex("lib(curl|ssl|crypto|nghttp2|z)\\.so"))) << file;
  EXPECT_THAT(files, ::testing::Contains("usr/bin/roomcast"));
  EXPECT_THAT(files, ::testing::Contains(::testing::MatchesRegex(".*/ld-linux[^/]*\\.so\\.[0-9]+")));  // the loader
  EXPECT_THAT(files, ::testing::Contains("etc/ssl/certs/ca-certificates.crt"));
  for (const auto& file : files) EXPECT_TRUE(std::regex_match(file, allowed)) << file;
}

TEST_F(Image, PostsOverTlsToANamedHostAndFailsWithTheError) {
  TestCa ca = makeTestCa({"localhost", "homeserver.test"});
  TreeGuard cleanup{ca.dir};
  // libcurl answers "localhost" itself; a name from the hosts file goes
  // through the C library's name service, as a homeserver's name does. No
  // name server in the container: a look-up that got past the hosts file
  // would go nowhere but loopback.
  const std::string noNameServer = ca.dir + "/resolv.conf";
  std::ofstream(noNameServer).flush();
  FakeHomeserver hs(
      [](const RecordedRequest& req) {
        FakeResponse r;
        r.body = req.method == "POST" ? R"({"room_id":"!abc:server"})" : R"({"event_id":"$e"})";
        return r;
      },
      &ca.server);
  const std::string url = "https://localhost:" + std::to_string(hs.port());
  struct Case {
    const char* name;
    std::vector<std::string> options;  // of podman run
    std::map<std::string, std::string> env;
    int status;
    std::string line;
    size_t requests;  // what the homeserver has received after the run
  };
  const std::map<std::string, std::string> settings = {{"PLUGIN_MATRIX_URL", url},
                                                       {"PLUGIN_MATRIX_ROOM_ID", "!abc:server"},
                                                       {"PLUGIN_MATRIX_USER", "@ci:server"},
                                                       {"PLUGIN_MATRIX_ACCESS_TOKEN", "tok"},
                                                       {"PLUGIN_MATRIX_MSG", "from the image"}};
  auto with = [&](std::map<std::string, std::string> changes) {
    auto env = settings;
    for (const auto& [name, value] : changes) env[name] = value;
    return env;
  };
  const std::string named = "https://homeserver.test:" + std::to_string(hs.port());
  // The shared build and the image must agree on a name outside ASCII: it
  // never reaches a proxy, raw or converted.
  FakeConnectProxy proxy(hs.port());
  const std::string nonAscii = "http://h\xc3\xb6s.test:" + std::to_string(hs.port());
  const Case cases[] = {
      {"a host name outside ASCII, through a proxy", {},
       with({{"PLUGIN_MATRIX_URL", nonAscii}, {"http_proxy", proxy.url()}, {"HTTPS_PROXY", proxy.url()}}), 1,
       "parse \"" + nonAscii + "\": host name \"h\xc3\xb6s.test\" is not ASCII", 0},
      {"the test CA trusted", {}, with({{"SSL_CERT_FILE", "/test-ca.pem"}}), 0, "Message sent successfully", 3},
      {"a name from the hosts file",
       {"--add-host", "homeserver.test:127.0.0.1", "--volume", noNameServer + ":/etc/resolv.conf:ro"},
       with({{"SSL_CERT_FILE", "/test-ca.pem"}, {"PLUGIN_MATRIX_URL", named}}), 0, "Message sent successfully", 6},
      {"only the image's own trust store", {}, settings, 1,
       "Post \"" + url + "/_matrix/client/r0/join/%21abc:server\": SSL certificate problem", 6},
      {"a bad setting", {}, with({{"SSL_CERT_FILE", "/test-ca.pem"}, {"PLUGIN_MATRIX_URL", "1.2.3.4:8008"}}), 1,
       R"(parse "1.2.3.4:8008": first path segment in URL cannot contain colon)", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> run = {"run", "--rm", "--network", "host", "--http-proxy=false",
                                    "--volume", ca.caFile + ":/test-ca.pem:ro"};
    run.insert(run.end(), c.options.begin(), c.options.end());
    for (const auto& [name, value] : c.env) {
      run.push_back("--env");
      run.push_back(name + "=" + value);
    }
    run.push_back(kImage);
    const ProcessResult r = (*podman_)(run);
    EXPECT_EQ(r.exitStatus, c.status) << both(r);
    EXPECT_THAT(onlyLine(r), ::testing::StartsWith(c.line));
    EXPECT_EQ(hs.requests().size(), c.requests);
  }
  EXPECT_TRUE(proxy.connectHeads().empty());
  const auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 6u);  // each post: join, send, the look at the room's encryption
  EXPECT_EQ(reqs[3].header("Host"), "homeserver.test:" + std::to_string(hs.port()));
  EXPECT_EQ(reqs[0].target, "/_matrix/client/r0/join/%21abc:server");
  EXPECT_EQ(reqs[1].body, "{\"body\":\"from the image\",\"msgtype\":\"m.text\"}\n");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok");
}

// The roads to a homeserver that the built-in libcurl must keep: an HTTP
// proxy and a SOCKS5 one named by the proxy variables, the IPv6 loopback,
// and HTTP/2 from a server that offers it, each trusting a private CA
// through SSL_CERT_FILE.
TEST_F(Image, ReachesTheHomeserverThroughProxiesOverIpv6AndHttp2) {
  const std::string microsocks = findProgram("microsocks");
  const std::string nginx = findProgram("nginx");
  ASSERT_FALSE(microsocks.empty()) << "microsocks is not installed (make image-test installs it)";
  ASSERT_FALSE(nginx.empty()) << "nginx is not installed (make image-test installs it)";
  TestCa ca = makeTestCa({"localhost", "homeserver.test", "127.0.0.1", "::1"});
  TreeGuard cleanup{ca.dir};
  const std::string noNameServer = ca.dir + "/resolv.conf";
  std::ofstream(noNameServer).flush();
  const FakeHomeserver::Handler answer = [](const RecordedRequest& req) {
    FakeResponse r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = req.method == "POST" ? R"({"room_id":"!abc:server"})" : R"({"event_id":"$e"})";
    return r;
  };
  FakeHomeserver hs(answer, &ca.server);
  const std::string named = "https://homeserver.test:" + std::to_string(hs.port());

  FakeConnectProxy httpProxy(hs.port());
  // roomcast resolves the name (socks5://, not socks5h://) from the
  // container's hosts file; the proxy, on the host, could not.
  const int socksPort = freePort();
  ServerProcess socks(microsocks, {"-i", "127.0.0.1", "-p", std::to_string(socksPort), "-u", "ci", "-P", "s0cks"});
  ASSERT_TRUE(waitForPort(socksPort, std::chrono::seconds(10))) << "microsocks did not start";
  const std::string socksUrl = "127.0.0.1:" + std::to_string(socksPort);

  // nginx on both loopbacks with TLS and HTTP/2, in front of a plain fake.
  FakeHomeserver behindNginx(answer);
  const int nginxPort = freePort();
  const std::string dir = ca.dir;
  std::ofstream(dir + "/nginx.conf") << nginxConfigHead(dir, "$server_addr $request_method $server_protocol $status")
                                     << "  server {\n"
                                     << "    listen 127.0.0.1:" << nginxPort << " ssl http2;\n"
                                     << "    listen [::1]:" << nginxPort << " ssl http2;\n"
                                     << "    ssl_certificate " << ca.server.certFile << ";\n"
                                     << "    ssl_certificate_key " << ca.server.keyFile << ";\n"
                                     << "    location / { proxy_pass http://127.0.0.1:" << behindNginx.port()
                                     << "; proxy_http_version 1.1; }\n"
                                     << "  }\n}\n";
  ServerProcess server(nginx, {"-p", dir, "-c", dir + "/nginx.conf"});
  ASSERT_TRUE(waitForPort(nginxPort, std::chrono::seconds(10))) << readFile(dir + "/error.log");

  struct Case {
    const char* name;
    std::string url;
    std::map<std::string, std::string> env;
    int status;
    size_t proxied;   // requests at hs afterwards
    size_t behind;    // requests behind nginx afterwards
  };
  const Case cases[] = {
      {"an HTTP proxy from https_proxy", named, {{"https_proxy", httpProxy.url()}}, 0, 3, 0},
      {"a SOCKS5 proxy from HTTPS_PROXY, with its login", named,
       {{"HTTPS_PROXY", "socks5://ci:s0cks@" + socksUrl}}, 0, 6, 0},
      {"the SOCKS5 proxy refusing a wrong login", named, {{"HTTPS_PROXY", "socks5://ci:wrong@" + socksUrl}}, 1, 6,
       0},
      {"the IPv6 loopback, over HTTP/2", "https://[::1]:" + std::to_string(nginxPort), {}, 0, 6, 3},
      {"HTTP/2 on the IPv4 loopback", "https://127.0.0.1:" + std::to_string(nginxPort), {}, 0, 6, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> run = {"run",      "--rm",         "--network", "host", "--http-proxy=false",
                                    "--volume", ca.caFile + ":/test-ca.pem:ro",
                                    "--volume", noNameServer + ":/etc/resolv.conf:ro",
                                    "--add-host", "homeserver.test:127.0.0.1"};
    std::map<std::string, std::string> env = {{"PLUGIN_MATRIX_URL", c.url},
                                              {"PLUGIN_MATRIX_ROOM_ID", "!abc:server"},
                                              {"PLUGIN_MATRIX_USER", "@ci:server"},
                                              {"PLUGIN_MATRIX_ACCESS_TOKEN", "tok"},
                                              {"PLUGIN_MATRIX_MSG", "from the image"},
                                              {"SSL_CERT_FILE", "/test-ca.pem"}};
    for (const auto& [name, value] : c.env) env[name] = value;
    for (const auto& [name, value] : env) {
      run.push_back("--env");
      run.push_back(name + "=" + value);
    }
    run.push_back(kImage);
    const ProcessResult r = (*podman_)(run);
    EXPECT_EQ(r.exitStatus, c.status) << both(r);
    EXPECT_THAT(onlyLine(r), ::testing::StartsWith(c.status == 0 ? "Message sent successfully"
                                                                  : "Post \"" + c.url + "/_matrix/client/r0/join/"));
    EXPECT_EQ(hs.requests().size(), c.proxied);
    EXPECT_EQ(behindNginx.requests().size(), c.behind);
    EXPECT_THAT(both(r), ::testing::Not(::testing::HasSubstr("wrong")));
  }
  const auto lines = httpProxy.connectLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "CONNECT homeserver.test:" + std::to_string(hs.port()) + " HTTP/1.1");
  // Which loopback each request came in on, and in which protocol.
  std::istringstream log(readFile(dir + "/access.log"));
  std::vector<std::string> seen;
  for (std::string line; std::getline(log, line);) seen.push_back(line);
  // Each post: the join, the send, the look at the room's encryption.
  EXPECT_THAT(seen, ::testing::ElementsAre("::1 POST HTTP/2.0 200", "::1 PUT HTTP/2.0 200", "::1 GET HTTP/2.0 200",
                                           "127.0.0.1 POST HTTP/2.0 200", "127.0.0.1 PUT HTTP/2.0 200",
                                           "127.0.0.1 GET HTTP/2.0 200"));
}

}  // namespace
}  // namespace roomcast::test
