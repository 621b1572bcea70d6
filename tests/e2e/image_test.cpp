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

#include "support/version.h"
#include "tests/e2e/podman.h"
#include "tests/e2e/process.h"
#include "tests/fakes/fake_homeserver.h"

namespace roomcast::test {
namespace {

constexpr const char* kImage = "localhost/roomcast:image-test";
// Debian's own image is about 190 MB with libcurl; a step's image is pulled on
// every run of a pipeline.
constexpr long long kSizeLimit = 20'000'000;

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
    // The minimal Debian the build stage starts from.
    RootFsRecipe base;
    base.suite = "bookworm";
    const std::string tarball = rootFsTarball(base, dir + "/tmp", error_);
    if (tarball.empty()) return;
    progress("image", "base tarball ready", start);
    if (!importImage(*podman_, tarball, "docker.io/library/debian:bookworm-slim", error_)) return;
    progress("image", "base image imported", start);
    std::vector<std::string> build = {"build", "--pull=never", "--isolation", "chroot", "--network", "host",
                                      "--tag", kImage};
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
  EXPECT_LT(size, kSizeLimit);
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
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.push_back(std::filesystem::relative(entry.path(), root).string());
  (*podman_)({"image", "unmount", kImage});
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
  const Case cases[] = {
      {"the test CA trusted", {}, with({{"SSL_CERT_FILE", "/test-ca.pem"}}), 0, "Message sent successfully", 2},
      {"a name from the hosts file",
       {"--add-host", "homeserver.test:127.0.0.1", "--volume", noNameServer + ":/etc/resolv.conf:ro"},
       with({{"SSL_CERT_FILE", "/test-ca.pem"}, {"PLUGIN_MATRIX_URL", named}}), 0, "Message sent successfully", 4},
      {"only the image's own trust store", {}, settings, 1,
       "Post \"" + url + "/_matrix/client/r0/join/%21abc:server\": SSL certificate problem", 4},
      {"a bad setting", {}, with({{"SSL_CERT_FILE", "/test-ca.pem"}, {"PLUGIN_MATRIX_URL", "1.2.3.4:8008"}}), 1,
       R"(parse "1.2.3.4:8008": first path segment in URL cannot contain colon)", 4},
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
  const auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].header("Host"), "homeserver.test:" + std::to_string(hs.port()));
  EXPECT_EQ(reqs[0].target, "/_matrix/client/r0/join/%21abc:server");
  EXPECT_EQ(reqs[1].body, "{\"body\":\"from the image\",\"msgtype\":\"m.text\"}\n");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok");
}

}  // namespace
}  // namespace roomcast::test
