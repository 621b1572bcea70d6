// matrix_e2ee_key through the binary: --new-e2ee-key, a key that is no key
// stopping the run before any request, an encrypted post to the fake's keys
// and rooms (tests/fakes/fake_e2ee.h), and the key in no form in anything
// roomcast prints, also when the run fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "tests/e2e/leak_forms.h"
#include "tests/e2e/process.h"
#include "tests/fakes/fake_e2ee.h"
#include "tests/fakes/fake_homeserver.h"

namespace roomcast::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

ProcessResult roomcast(std::map<std::string, std::string> env, const std::vector<std::string>& args = {}) {
  env.emplace("PATH", "/usr/bin:/bin");
  return runProcess(ROOMCAST_BINARY, args, env, std::chrono::seconds(60));
}

std::string newKey() {
  const ProcessResult r = roomcast({}, {"--new-e2ee-key"});
  EXPECT_EQ(r.exitStatus, 0) << r.standardError;
  EXPECT_EQ(r.standardError, "");
  return r.standardOutput;
}

// Every form of the key a log could show: as set, without its padding, its
// halves (a cut), percent- and base64-encoded.
void expectNowhere(const ProcessResult& r, const std::string& key) {
  std::string unpadded = key;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  const std::string out = r.standardOutput + r.standardError;
  for (const std::string& form : {key, unpadded, unpadded.substr(0, 20), unpadded.substr(20), percentEncoded(key),
                                  base64(key)})
    EXPECT_THAT(out, Not(HasSubstr(form))) << form;
}

TEST(E2eeRun, NewKeyIsOneFreshLineOf32Bytes) {
  const std::string first = newKey();
  const std::string second = newKey();
  ASSERT_EQ(first.size(), 45u) << first;
  EXPECT_EQ(first.back(), '\n');
  EXPECT_EQ(first.substr(43), "=\n");  // 32 bytes: 43 base64 digits and one pad
  EXPECT_THAT(first.substr(0, 43), ::testing::MatchesRegex("[A-Za-z0-9+/]+"));
  EXPECT_NE(first, second);
  EXPECT_EQ(roomcast({}, {"--new-e2ee-key", "--help"}).exitStatus, 2);
}

// Anything but the base64 of 32 bytes stops the run before any request of
// either road, naming the setting and never the value.
TEST(E2eeRun, AKeyThatIsNoKeyFailsBeforeAnyRequest) {
  FakeHomeserver hs([](const RecordedRequest&) { return FakeResponse{}; });
  const std::string good = newKey().substr(0, 44);
  for (const std::string& value : {std::string("hunter2-not-a-key"), good.substr(0, 40), good + "AAAA",
                                   good.substr(0, 43) + "!", std::string("c2hvcnQ=")}) {
    SCOPED_TRACE(value);
    const ProcessResult r = roomcast({{"PLUGIN_MATRIX_URL", hs.baseUrl()},
                                      {"PLUGIN_MATRIX_ROOM_ID", "!abc:server"},
                                      {"PLUGIN_MATRIX_USER", "@ci:server"},
                                      {"PLUGIN_MATRIX_ACCESS_TOKEN", "tok"},
                                      {"PLUGIN_MATRIX_MSG", "hi"},
                                      {"PLUGIN_MATRIX_E2EE_KEY", value}});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_THAT(onlyLine(r), HasSubstr("matrix_e2ee_key"));
    EXPECT_THAT(r.standardError, Not(HasSubstr(value)));
  }
  EXPECT_TRUE(hs.requests().empty());
}

// A post to an encrypted room and a plain one, and a run whose device is
// taken: what the log says, and never the key.
TEST(E2eeRun, TheKeyIsInNoOutput) {
  FakeE2eeServer server;
  FakeHomeserver hs([&](const RecordedRequest& r) { return server.handle(r); });
  server.botUser = "@ci:server";
  server.rooms.push_back({"!enc:server", "", {{"algorithm", "m.megolm.v1.aes-sha2"}}, {{"@ci:server", "join"}}, ""});
  server.rooms.push_back({"!plain:server", "", nullptr, {{"@ci:server", "join"}}, ""});
  const std::string key = newKey().substr(0, 44);
  const std::map<std::string, std::string> env = {{"PLUGIN_MATRIX_URL", hs.baseUrl()},
                                                  {"PLUGIN_MATRIX_ROOM_ID", "!plain:server,!enc:server"},
                                                  {"PLUGIN_MATRIX_USER", "@ci:server"},
                                                  {"PLUGIN_MATRIX_ACCESS_TOKEN", "tok"},
                                                  {"PLUGIN_MATRIX_MSG", "hi"},
                                                  {"PLUGIN_MATRIX_E2EE_KEY", key + "\n"}};
  // Nobody else in the encrypted room: it fails, the plain room has it.
  const ProcessResult alone = roomcast(env);
  EXPECT_EQ(alone.exitStatus, 1);
  EXPECT_THAT(onlyLine(alone), ::testing::StartsWith("posted to !plain:server; !enc:server failed: no device of "
                                                     "another member of !enc:server can get the key"));
  expectNowhere(alone, key);
  ASSERT_EQ(server.events.size(), 1u);
  EXPECT_EQ(server.events[0].type, "m.room.message");

  // Another key for the same device: nothing posted, and a hint.
  const std::string other = newKey().substr(0, 44);
  auto again = env;
  again["PLUGIN_MATRIX_E2EE_KEY"] = other;
  const ProcessResult taken = roomcast(again);
  EXPECT_EQ(taken.exitStatus, 1);
  const auto lines = datedLines(taken);
  ASSERT_EQ(lines.size(), 2u) << taken.standardError;
  EXPECT_THAT(lines[0], HasSubstr("the homeserver holds other keys for device \"BOTDEVICE\" of \"@ci:server\""));
  EXPECT_THAT(lines[1], ::testing::StartsWith("hint: another client set up this token's device: log @ci:server in"));
  expectNowhere(taken, other);
  EXPECT_EQ(server.events.size(), 1u);
}

}  // namespace
}  // namespace roomcast::test
