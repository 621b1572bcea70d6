// The built roomcast binary as a pipeline step runs it: settings in the
// environment, the result in the exit status and on standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/process.h"
#include "tests/fakes/fake_homeserver.h"

namespace roomcast::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;


ProcessResult roomcast(std::map<std::string, std::string> env, const std::vector<std::string>& args = {}) {
  env.emplace("PATH", "/usr/bin:/bin");
  return runProcess(ROOMCAST_BINARY, args, env, std::chrono::seconds(60));
}


FakeResponse accepting(const RecordedRequest& req) {
  FakeResponse r;
  r.body = req.method == "POST" ? R"({"room_id":"!abc:server"})" : R"({"event_id":"$e"})";
  return r;
}

std::map<std::string, std::string> matrixSettings(const std::string& url) {
  return {{"PLUGIN_MATRIX_URL", url},
          {"PLUGIN_MATRIX_ROOM_ID", "!abc:server"},
          {"PLUGIN_MATRIX_USER", "@ci:server"},
          {"PLUGIN_MATRIX_ACCESS_TOKEN", "syt_secret_token"},
          {"PLUGIN_MATRIX_MSG", "  build #42 passed\n"}};
}

// Arguments are for a person at a terminal; whatever they are, nothing is
// sent (the settings here would fail loudly if Matrix delivery ran).
TEST(Run, ArgumentsNeverSend) {
  const std::map<std::string, std::string> env = {{"PLUGIN_MATRIX_ROOM_ID", "!r:s"}};
  const ProcessResult version = roomcast(env, {"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_THAT(version.standardOutput, ::testing::MatchesRegex("roomcast [0-9]+\\.[0-9]+\\.[0-9]+\nlibcurl [0-9.]+ \\(OpenSSL/[^)]+\\)\n"));
  EXPECT_EQ(version.standardError, "");

  const ProcessResult help = roomcast(env, {"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_THAT(help.standardOutput, HasSubstr("Exit status"));
  EXPECT_EQ(help.standardError, "");

  struct Wrong {
    std::vector<std::string> args;
    const char* quoted;
  };
  const Wrong wrongs[] = {{{"-v"}, R"("-v")"}, {{"--help", "x\ny"}, R"("x\ny")"}, {{""}, R"("")"}};
  for (const Wrong& w : wrongs) {
    SCOPED_TRACE(w.quoted);
    const ProcessResult wrong = roomcast(env, w.args);
    EXPECT_EQ(wrong.exitStatus, 2);
    EXPECT_EQ(wrong.standardOutput, "");
    EXPECT_EQ(wrong.standardError, std::string("unknown argument ") + w.quoted +
                                       " (roomcast takes its settings from PLUGIN_* variables; see roomcast --help)\n");
  }

}

TEST(Run, SettingsDecideWhatRuns) {
  const std::string required = "'matrix_usre', 'matrix_access_token', and 'matrix_msg' are required!";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    int status;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> nothing = {"nothing to send: neither matrix_room_id nor irc_channel is set",
                                            "Message sent successfully"};
  const Case cases[] = {
      {"nothing set", {}, 0, nothing},
      {"empty texts are unset", {{"PLUGIN_MATRIX_ROOM_ID", ""}, {"PLUGIN_IRC_CHANNEL", ""}}, 0, nothing},
      {"only a room", {{"PLUGIN_MATRIX_ROOM_ID", "!abc:server"}}, 1, {required}},
      {"a room of one space turns Matrix on", {{"PLUGIN_MATRIX_ROOM_ID", " "}}, 1, {required}},
      {"token and message without user",
       {{"PLUGIN_MATRIX_ROOM_ID", "!r:s"}, {"PLUGIN_MATRIX_ACCESS_TOKEN", "t"}, {"PLUGIN_MATRIX_MSG", "m"}}, 1,
       {required}},
      {"Matrix settings without a room run nothing",
       {{"PLUGIN_MATRIX_USER", "@u:s"}, {"PLUGIN_MATRIX_ACCESS_TOKEN", "t"}, {"PLUGIN_MATRIX_MSG", "m"}}, 0,
       nothing},
      {"a failed Matrix delivery stops before IRC",
       {{"PLUGIN_MATRIX_ROOM_ID", "!r:s"}, {"PLUGIN_IRC_CHANNEL", "#ci"}}, 1, {required}},
      {"a channel without a nickname", {{"PLUGIN_IRC_CHANNEL", "#ci"}}, 1, {"empty 'nick'"}},
      {"IRC address checked before dialling",
       {{"PLUGIN_IRC_CHANNEL", "#ci"}, {"PLUGIN_IRC_NICKNAME", "bot"}, {"PLUGIN_IRC_SERVER", "irc.example"}}, 1,
       {"wrong address string"}},
      {"bare host name",
       {{"PLUGIN_MATRIX_URL", "matrix.example"}, {"PLUGIN_MATRIX_ROOM_ID", "!r:s"}, {"PLUGIN_MATRIX_USER", "@u:s"},
        {"PLUGIN_MATRIX_ACCESS_TOKEN", "t"}, {"PLUGIN_MATRIX_MSG", "m"}},
       1, {R"(Post "matrix.example/_matrix/client/r0/join/%21r:s": unsupported protocol scheme "")"}},
      {"unparsable homeserver",
       {{"PLUGIN_MATRIX_URL", "1.2.3.4:8008"}, {"PLUGIN_MATRIX_ROOM_ID", "!r:s"}, {"PLUGIN_MATRIX_USER", "@u:s"},
        {"PLUGIN_MATRIX_ACCESS_TOKEN", "t"}, {"PLUGIN_MATRIX_MSG", "m"}},
       1, {R"(parse "1.2.3.4:8008": first path segment in URL cannot contain colon)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = roomcast(c.env);
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(datedLines(r), c.lines);
    EXPECT_EQ(r.standardOutput, "");
  }
}

TEST(Run, PostsToTheRoomAndEndsWithTheClosingLine) {
  FakeHomeserver hs(accepting);
  const ProcessResult r = roomcast(matrixSettings(hs.baseUrl()));
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(onlyLine(r), "Message sent successfully");
  const auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/_matrix/client/r0/join/%21abc:server");
  EXPECT_EQ(reqs[1].body, "{\"body\":\"  build #42 passed\\n\",\"msgtype\":\"m.text\"}\n");
}

TEST(Run, MatrixThenIrcFailureLeavesOnlyTheIrcError) {
  FakeHomeserver hs(accepting);
  auto env = matrixSettings(hs.baseUrl());
  env["PLUGIN_IRC_CHANNEL"] = "#ci";  // and no nickname
  const ProcessResult r = roomcast(env);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(onlyLine(r), "empty 'nick'");
  EXPECT_EQ(hs.requests().size(), 2u);
}

TEST(Run, RefusedJoinSendsNothingMore) {
  FakeHomeserver hs([](const RecordedRequest&) {
    FakeResponse r;
    r.status = 403;
    r.body = R"({"errcode":"M_FORBIDDEN","error":"You are not invited to this room."})";
    return r;
  });
  const ProcessResult r = roomcast(matrixSettings(hs.baseUrl()));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_THAT(onlyLine(r), HasSubstr(" msg=Failed to POST JSON to /_matrix/client/r0/join/!abc:server code=403 "
                                     "wrapped=M_FORBIDDEN: You are not invited to this room."));
  EXPECT_EQ(hs.requests().size(), 1u);
}

TEST(Run, TheTokenNeverShows) {
  FakeHomeserver hs([](const RecordedRequest&) {
    FakeResponse r;
    r.status = 401;
    r.body = R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid token"})";
    return r;
  });
  for (const std::string& token : {std::string("syt_secret_token\n"), std::string("syt_secret_token")}) {
    auto env = matrixSettings(hs.baseUrl());
    env["PLUGIN_MATRIX_ACCESS_TOKEN"] = token;
    const ProcessResult r = roomcast(env);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_THAT(r.standardError, Not(HasSubstr("syt_secret")));
    EXPECT_THAT(r.standardOutput, Not(HasSubstr("syt_secret")));
  }
  ASSERT_EQ(hs.requests().size(), 1u);  // the token with a line feed never left
  auto env = matrixSettings(hs.baseUrl());
  env["PLUGIN_MATRIX_ACCESS_TOKEN"] = "syt_secret_token\n";
  EXPECT_THAT(onlyLine(roomcast(env)), HasSubstr(R"(invalid header field value for "Authorization")"));
}

TEST(Run, BadHomeserversEndInAClearErrorNotAHang) {
  TestCa ca = makeTestCa({"127.0.0.1"});
  TreeGuard cleanup{ca.dir};
  FakeResponse garbage;
  garbage.raw = "\x16\x03garbage\r\n\r\n";
  FakeResponse cut;
  cut.status = 200;
  cut.body = R"({"room_id":"!abc:server","padding":")" + std::string(20000, 'x') + "\"}";
  cut.closeMidBody = true;
  struct Case {
    const char* name;
    FakeResponse answer;
    const TlsFiles* tls;
    std::string cause;
  };
  const Case cases[] = {
      {"garbage answer", garbage, nullptr, "Post \""},
      {"closes mid-body", cut, nullptr, ""},
      {"wrong certificate", FakeResponse{}, &ca.untrusted, "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs([&](const RecordedRequest&) { return c.answer; }, c.tls);
    auto env = matrixSettings(hs.baseUrl());
    env["SSL_CERT_FILE"] = ca.caFile;
    const ProcessResult r = roomcast(env);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 1);
    const std::string line = onlyLine(r);
    EXPECT_FALSE(line.empty());
    EXPECT_THAT(line, HasSubstr(c.cause));
  }
  {
    SCOPED_TRACE("refused connection");
    const int port = freePort();
    const ProcessResult r = roomcast(matrixSettings("http://127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_THAT(onlyLine(r), ::testing::StartsWith("Post \"http://127.0.0.1:" + std::to_string(port) +
                                                   "/_matrix/client/r0/join/%21abc:server\": "));
  }
}

}  // namespace
}  // namespace roomcast::test
