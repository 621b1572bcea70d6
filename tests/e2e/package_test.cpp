// The Debian package as a user gets it: what apt sees in it, and the binary
// and the manual page it unpacks, run from there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/e2e/process.h"
#include "support/version.h"
#include "tests/fakes/fake_homeserver.h"

namespace roomcast::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::map<std::string, std::string> kToolEnv = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};

// The tool's path, or "": then the test skips, and fails under CI, where
// make deps has installed every tool.
std::string requireTool(const std::string& name) {
  const std::string path = findProgram(name);
  if (path.empty()) {
    if (underCi()) ADD_FAILURE() << name << " is not installed (make deps installs it)";
  }
  return path;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The package made by the deb_package step of this test run.
std::string packagePath() {
  const ProcessResult arch = runProcess(findProgram("dpkg"), {"--print-architecture"}, kToolEnv);
  return std::string(ROOMCAST_PACKAGE_DIR) + "/roomcast_" + kVersion + "_" +
         trimmed(arch.standardOutput) + ".deb";
}

TEST(Package, TellsAptWhatItNeeds) {
  const std::string dpkgDeb = requireTool("dpkg-deb");
  const std::string aptGet = requireTool("apt-get");
  if (dpkgDeb.empty() || aptGet.empty()) GTEST_SKIP() << "dpkg-deb or apt-get is missing";
  const std::string deb = packagePath();
  ASSERT_TRUE(std::filesystem::exists(deb)) << deb;

  const ProcessResult fields = runProcess(dpkgDeb, {"-f", deb, "Package", "Version", "Depends"}, kToolEnv);
  ASSERT_EQ(fields.exitStatus, 0) << fields.standardError;
  EXPECT_THAT(fields.standardOutput, HasSubstr("Package: roomcast\n"));
  EXPECT_THAT(fields.standardOutput, HasSubstr(std::string("Version: ") + kVersion + "\n"));
  // From dpkg-shlibdeps, with the lowest versions that have the symbols used.
  EXPECT_THAT(fields.standardOutput, MatchesRegex("(.|\n)*Depends: .*libc6 \\(>= [0-9.]+\\).*\n(.|\n)*"));
  EXPECT_THAT(fields.standardOutput, MatchesRegex("(.|\n)*Depends: .*libcurl4 \\(>= [0-9.]+\\).*\n(.|\n)*"));

  // What `apt-get install ./roomcast_*.deb` would do, without doing it; no lock,
  // so that another install on the machine does not fail the test.
  const ProcessResult apt = runProcess(aptGet, {"-s", "-o", "Debug::NoLocking=1", "install", deb}, kToolEnv,
                                       std::chrono::seconds(120));
  EXPECT_EQ(apt.exitStatus, 0) << apt.standardError;
  EXPECT_THAT(apt.standardOutput, HasSubstr(std::string("Inst roomcast (") + kVersion));
}

TEST(Package, UnpackedBinaryPostsAndItsManualPageReads) {
  const std::string dpkgDeb = requireTool("dpkg-deb");
  if (dpkgDeb.empty()) GTEST_SKIP() << "dpkg-deb is missing";
  const std::string root = makeTempFolder("roomcast-deb");
  ASSERT_FALSE(root.empty());
  TreeGuard cleanup{root};
  const ProcessResult unpack = runProcess(dpkgDeb, {"-x", packagePath(), root}, kToolEnv);
  ASSERT_EQ(unpack.exitStatus, 0) << unpack.standardError;

  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.insert(std::filesystem::relative(entry.path(), root).string());
  EXPECT_EQ(files, (std::set<std::string>{"usr/bin/roomcast", "usr/share/man/man1/roomcast.1"}));

  FakeHomeserver hs([](const RecordedRequest& req) {
    FakeResponse r;
    r.body = req.method == "POST" ? R"({"room_id":"!abc:server"})" : R"({"event_id":"$e"})";
    return r;
  });
  const ProcessResult run = runProcess(root + "/usr/bin/roomcast", {},
                                       {{"PATH", "/usr/bin:/bin"},
                                        {"PLUGIN_MATRIX_URL", hs.baseUrl()},
                                        {"PLUGIN_MATRIX_ROOM_ID", "!abc:server"},
                                        {"PLUGIN_MATRIX_USER", "@ci:server"},
                                        {"PLUGIN_MATRIX_ACCESS_TOKEN", "tok"},
                                        {"PLUGIN_MATRIX_MSG", "installed"}});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(onlyLine(run), "Message sent successfully");
  const auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].body, "{\"body\":\"installed\",\"msgtype\":\"m.text\"}\n");

  const std::string man = requireTool("man");
  if (man.empty()) GTEST_SKIP() << "man is missing";
  auto env = kToolEnv;
  env["MANWIDTH"] = "80";
  const ProcessResult page =
      runProcess(man, {"--warnings", "-l", root + "/usr/share/man/man1/roomcast.1"}, env);
  EXPECT_EQ(page.exitStatus, 0);
  EXPECT_EQ(page.standardError, "");  // no troff warnings either
  for (const char* part : {"NAME", "SYNOPSIS", "ENVIRONMENT", "EXIT STATUS", "PLUGIN_MATRIX_ROOM_ID",
                           "PLUGIN_IRC_CHANNEL", "SSL_CERT_FILE", "--version"})
    EXPECT_THAT(page.standardOutput, HasSubstr(part));
}

}  // namespace
}  // namespace roomcast::test
