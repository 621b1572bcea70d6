// The built roomcast binary as a pipeline step runs it: settings in the
// environment, the result in the exit status and on standard error.
#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

#include "tests/e2e/process.h"
#include "tests/fakes/fake_homeserver.h"
#include "tests/fakes/fake_irc_server.h"

namespace roomcast::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;


// Runs the binary with env and a PATH as its whole environment, so proxy or PLUGIN_* variables of
// the machine cannot change a result. emplace keeps a PATH that the caller has set. A run that
// hangs is killed after 60 s and shows as timedOut with status -1.
ProcessResult roomcast(std::map<std::string, std::string> env, const std::vector<std::string>& args = {}) {
  env.emplace("PATH", "/usr/bin:/bin");
  return runProcess(ROOMCAST_BINARY, args, env, std::chrono::seconds(60));
}

// The hint lines of a run, without their "hint: ".
std::vector<std::string> hintsOf(const ProcessResult& r) {
  std::vector<std::string> hints;
  for (const std::string& line : datedLines(r))
    if (line.rfind("hint: ", 0) == 0) hints.push_back(line.substr(6));
  return hints;
}


// The room a request names, decoded: "/join/%23ci:server" gives "#ci:server",
// "/rooms/%21abc:server/send/..." gives "!abc:server".
std::string roomOf(const RecordedRequest& req) {
  const bool join = req.method == "POST";
  const size_t at = req.target.find(join ? "/join/" : "/rooms/") + (join ? 6 : 7);
  std::string room = req.target.substr(at, join ? std::string::npos : req.target.find('/', at) - at);
  return (room.rfind("%23", 0) == 0 ? "#" : "!") + room.substr(3);
}

// A join answers the room it names, an alias "#x:server" the room "!x:server".
FakeResponse accepting(const RecordedRequest& req) {
  FakeResponse r;
  r.body = req.method == "POST" ? R"({"room_id":"!)" + roomOf(req).substr(1) + R"("})" : R"({"event_id":"$e"})";
  return r;
}

// Settings that are enough for a delivery; a test then changes the entries it is about. Use
// env[...] for that, since insert leaves a key that is already there as it was. The message has
// spaces in front and a line feed behind so that a trimmed body would be noticed.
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
  // Without arguments this environment ends in status 1, as the case "only a room" below shows, so
  // status 0 here means that no delivery was tried.
  const std::map<std::string, std::string> env = {{"PLUGIN_MATRIX_ROOM_ID", "!r:s"}};
  const ProcessResult version = roomcast(env, {"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  // MatchesRegex wants the whole output to match, so a line more or less fails, as does a libcurl
  // built on another TLS library.
  EXPECT_THAT(version.standardOutput,
              ::testing::MatchesRegex("roomcast [0-9]+\\.[0-9]+\\.[0-9]+\nlibcurl [0-9.]+ \\(OpenSSL/[^)]+\\), shared\n"
                                      "libcurl protocols:( [a-z0-9]+)+\nlibcurl features:( [A-Za-z0-9_-]+)+\n"));
  EXPECT_EQ(version.standardError, "");

  const ProcessResult help = roomcast(env, {"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_THAT(help.standardOutput, HasSubstr("Exit status"));
  EXPECT_EQ(help.standardError, "");

  struct Wrong {
    std::vector<std::string> args;
    const char* quoted;
  };
  // In the second case the first argument is a known one and the error names the other, so --help
  // does not excuse what follows it. The raw strings hold the text as printed: the line feed in
  // x\ny must come out as a backslash and an n, keeping the error on one line. An empty argument
  // is refused too.
  const Wrong wrongs[] = {{{"-v"}, R"("-v")"}, {{"--help", "x\ny"}, R"("x\ny")"}, {{""}, R"("")"}};
  for (const Wrong& w : wrongs) {
    SCOPED_TRACE(w.quoted);
    const ProcessResult wrong = roomcast(env, w.args);
    // Status 2 tells a wrong command line from a failed delivery, which ends in 1.
    EXPECT_EQ(wrong.exitStatus, 2);
    EXPECT_EQ(wrong.standardOutput, "");
    // Compared as raw text because this message carries no date header, which datedLines would
    // demand.
    EXPECT_EQ(wrong.standardError, std::string("unknown argument ") + w.quoted +
                                       " (roomcast takes its settings from PLUGIN_* variables; see roomcast --help)\n");
  }

}

TEST(Run, SettingsDecideWhatRuns) {
  const std::string required = "'matrix_usre', 'matrix_access_token', and 'matrix_msg' are required!";
  const std::string requiredHint = "hint: set matrix_user, matrix_access_token and matrix_msg: Matrix delivery needs all three";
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
      {"only a room", {{"PLUGIN_MATRIX_ROOM_ID", "!abc:server"}}, 1, {required, requiredHint}},
      {"a room of one space turns Matrix on, as an empty item",
       {{"PLUGIN_MATRIX_ROOM_ID", " "}},
       1,
       {"invalid matrix_room_id setting: item 1 of 1 is empty"}},
      {"token and message without user",
       {{"PLUGIN_MATRIX_ROOM_ID", "!r:s"}, {"PLUGIN_MATRIX_ACCESS_TOKEN", "t"}, {"PLUGIN_MATRIX_MSG", "m"}}, 1,
       {required, requiredHint}},
      {"Matrix settings without a room run nothing",
       {{"PLUGIN_MATRIX_USER", "@u:s"}, {"PLUGIN_MATRIX_ACCESS_TOKEN", "t"}, {"PLUGIN_MATRIX_MSG", "m"}}, 0,
       nothing},
      {"a failed Matrix delivery stops before IRC",
       {{"PLUGIN_MATRIX_ROOM_ID", "!r:s"}, {"PLUGIN_IRC_CHANNEL", "#ci"}, {"PLUGIN_IRC_NICKNAME", "bot"},
        {"PLUGIN_IRC_MSG", "m"}},
       1, {required, requiredHint}},
      {"a channel without a nickname", {{"PLUGIN_IRC_CHANNEL", "#ci"}}, 1, {"empty 'nick'", "hint: set irc_nickname: IRC delivery needs a nickname"}},
      {"IRC address checked before dialling",
       {{"PLUGIN_IRC_CHANNEL", "#ci"}, {"PLUGIN_IRC_NICKNAME", "bot"}, {"PLUGIN_IRC_SERVER", "irc.example"},
        {"PLUGIN_IRC_MSG", "m"}},
       1, {"wrong address string"}},
      {"an empty IRC message refused before any delivery",
       {{"PLUGIN_MATRIX_ROOM_ID", "!r:s"}, {"PLUGIN_IRC_CHANNEL", "#ci"}, {"PLUGIN_IRC_NICKNAME", "bot"}}, 1,
       {"irc_msg is empty: nothing to post to #ci"}},
      {"irc_notice checked before any delivery",
       {{"PLUGIN_MATRIX_ROOM_ID", "!r:s"}, {"PLUGIN_IRC_CHANNEL", "#ci"}, {"PLUGIN_IRC_NOTICE", "TRUE"}}, 1,
       {R"(invalid irc_notice setting "TRUE": want true or false)"}},
      {"irc_notice unread without a channel", {{"PLUGIN_IRC_NOTICE", "yes"}}, 0, nothing},
      {"irc_tls checked before any delivery",
       {{"PLUGIN_MATRIX_ROOM_ID", "!r:s"}, {"PLUGIN_IRC_CHANNEL", "#ci"}, {"PLUGIN_IRC_TLS", "yes"}}, 1,
       {R"(invalid irc_tls setting "yes": want true or false)"}},
      {"bare host name",
       {{"PLUGIN_MATRIX_URL", "matrix.example"}, {"PLUGIN_MATRIX_ROOM_ID", "!r:s"}, {"PLUGIN_MATRIX_USER", "@u:s"},
        {"PLUGIN_MATRIX_ACCESS_TOKEN", "t"}, {"PLUGIN_MATRIX_MSG", "m"}},
       1, {R"(Post "matrix.example/_matrix/client/r0/join/%21r:s": unsupported protocol scheme "")"}},
      {"unparsable homeserver",
       {{"PLUGIN_MATRIX_URL", "1.2.3.4:8008"}, {"PLUGIN_MATRIX_ROOM_ID", "!r:s"}, {"PLUGIN_MATRIX_USER", "@u:s"},
        {"PLUGIN_MATRIX_ACCESS_TOKEN", "t"}, {"PLUGIN_MATRIX_MSG", "m"}},
       1, {R"(parse "1.2.3.4:8008": first path segment in URL cannot contain colon)"}},
      {"homeserver pasted with white space around it",
       {{"PLUGIN_MATRIX_URL", " https://matrix.example.org\n"}, {"PLUGIN_MATRIX_ROOM_ID", "!r:s"},
        {"PLUGIN_MATRIX_USER", "@u:s"}, {"PLUGIN_MATRIX_ACCESS_TOKEN", "t"}, {"PLUGIN_MATRIX_MSG", "m"}},
       1, {R"(parse " https://matrix.example.org\n": the URL has spaces or line breaks around it)"}},
      {"a token no header can carry, before any request",
       {{"PLUGIN_MATRIX_URL", "http://127.0.0.1:1"}, {"PLUGIN_MATRIX_ROOM_ID", "!r:s"}, {"PLUGIN_MATRIX_USER", "@u:s"},
        {"PLUGIN_MATRIX_ACCESS_TOKEN", "syt_token\r\nX-Other: 1"}, {"PLUGIN_MATRIX_MSG", "m"}},
       1,
       {"invalid matrix_access_token setting: it holds a line break (CR or LF), which no HTTP header can carry"}},
      {"unknown message type, before any request",
       {{"PLUGIN_MATRIX_URL", "http://127.0.0.1:1"}, {"PLUGIN_MATRIX_ROOM_ID", "!r:s"}, {"PLUGIN_MATRIX_USER", "@u:s"},
        {"PLUGIN_MATRIX_ACCESS_TOKEN", "t"}, {"PLUGIN_MATRIX_MSG", "m"}, {"PLUGIN_MATRIX_MSGTYPE", "m.emote"}},
       1, {R"(invalid matrix_msgtype setting "m.emote": want m.text or m.notice)"}},
      {"unknown format, before any request",
       {{"PLUGIN_MATRIX_URL", "http://127.0.0.1:1"}, {"PLUGIN_MATRIX_ROOM_ID", "!r:s"}, {"PLUGIN_MATRIX_USER", "@u:s"},
        {"PLUGIN_MATRIX_ACCESS_TOKEN", "t"}, {"PLUGIN_MATRIX_MSG", "m"}, {"PLUGIN_MATRIX_FORMAT", "Markdown"}},
       1, {R"(invalid matrix_format setting "Markdown": want plain, markdown or html)"}},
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
  auto env = matrixSettings(hs.baseUrl());
  env["PLUGIN_MATRIX_MSGTYPE"] = "";  // empty counts as unset
  env["PLUGIN_MATRIX_FORMAT"] = "";
  const ProcessResult r = roomcast(env);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(onlyLine(r), "Message sent successfully");
  const auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 3u);  // join, send, the look at its encryption
  EXPECT_EQ(reqs[0].target, "/_matrix/client/r0/join/%21abc:server");
  EXPECT_EQ(reqs[1].body, "{\"body\":\"  build #42 passed\\n\",\"msgtype\":\"m.text\"}\n");
}

TEST(Run, MessageTypesAndFormatsOnTheWire) {
  struct Case {
    const char* name;
    std::string msgtype, format, msg;
    std::string body;  // the send's JSON
  };
  const Case cases[] = {
      {"notice as plain text", "m.notice", "plain", "done", R"({"body":"done","msgtype":"m.notice"})"},
      {"Markdown without markup goes as plain text", "", "markdown", "build 42\npassed",
       R"({"body":"build 42\npassed","msgtype":"m.text"})"},
      {"Markdown", "", "markdown", "*ok*",
       R"({"body":"*ok*","format":"org.matrix.custom.html","formatted_body":"\u003cem\u003eok\u003c/em\u003e","msgtype":"m.text"})"},
      {"HTML with its plain fallback", "m.notice", "html", "<p>build &amp; test</p><p>ok</p>",
       R"({"body":"build \u0026 test\nok","format":"org.matrix.custom.html",)"
       R"("formatted_body":"\u003cp\u003ebuild \u0026amp; test\u003c/p\u003e\u003cp\u003eok\u003c/p\u003e","msgtype":"m.notice"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs(accepting);
    auto env = matrixSettings(hs.baseUrl());
    env["PLUGIN_MATRIX_MSGTYPE"] = c.msgtype;
    env["PLUGIN_MATRIX_FORMAT"] = c.format;
    env["PLUGIN_MATRIX_MSG"] = c.msg;
    const ProcessResult r = roomcast(env);
    EXPECT_EQ(r.exitStatus, 0) << r.standardError;
    const auto reqs = hs.requests();
    ASSERT_EQ(reqs.size(), 3u);  // join, send, the look at its encryption
    EXPECT_EQ(reqs[1].body, c.body + "\n");
  }
}

TEST(Run, AnAliasIsSentToTheRoomTheJoinNamed) {
  FakeHomeserver hs([](const RecordedRequest& req) {
    FakeResponse r;
    r.body = req.method == "POST" ? R"({"room_id":"!xyz:server"})" : R"({"event_id":"$e"})";
    return r;
  });
  auto env = matrixSettings(hs.baseUrl());
  env["PLUGIN_MATRIX_ROOM_ID"] = "#ci:server";
  const ProcessResult r = roomcast(env);
  EXPECT_EQ(r.exitStatus, 0) << r.standardError;
  const auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 3u);  // join, send, the look at its encryption
  EXPECT_EQ(reqs[0].target, "/_matrix/client/r0/join/%23ci:server");
  EXPECT_THAT(reqs[1].target, ::testing::StartsWith("/_matrix/client/r0/rooms/%21xyz:server/send/m.room.message/"));
}

// A join that names no room says nothing of where the homeserver would
// put the message: nothing is sent, and the room fails by its name.
TEST(Run, AJoinAnswerWithoutRoomSendsNothing) {
  FakeHomeserver objects([](const RecordedRequest&) {
    FakeResponse r;
    r.body = "{}";
    return r;
  });
  auto env = matrixSettings(objects.baseUrl());
  env["PLUGIN_MATRIX_ROOM_ID"] = "#ci:server";
  const ProcessResult r = roomcast(env);
  EXPECT_EQ(r.exitStatus, 1) << r.standardError;
  EXPECT_EQ(onlyLine(r), "the homeserver answered the join of #ci:server with no room ID: nothing sent");
  EXPECT_EQ(objects.requests().size(), 1u);
}

// Looks at both the log and the memory: the error must quote no more than the start of the answer,
// and the process must not have held the rest of it.
TEST(Run, AHugeErrorPageCostsNoMemory) {
  // 100 MB of HTML behind a status that is not retried.
  FakeResponse page;
  page.status = 500;
  page.headers = {{"Content-Type", "text/html"}};
  page.body = "<html>";
  // The six bytes of "<html>" are taken off so that the total is exactly 104857600, the number the
  // error line has to name.
  page.padding = 100 * 1024 * 1024 - page.body.size();
  FakeHomeserver hs([&](const RecordedRequest&) { return page; });
  const ProcessResult r = roomcast(matrixSettings(hs.baseUrl()));
  EXPECT_EQ(r.exitStatus, 1);
  const std::string line = onlyLine(r);
  // The cut answer stands in the line twice, once before msg= and once after the path. This
  // matcher covers the seam between the two, and the next one covers the end.
  EXPECT_THAT(line, HasSubstr(" ... (answer cut at 4096 of 104857600 bytes) msg=Failed to POST JSON to "
                              "/_matrix/client/r0/join/!abc:server: <html>xxx"));
  EXPECT_THAT(line, ::testing::EndsWith("xxx ... (answer cut at 4096 of 104857600 bytes) code=500 wrapped="));
  // Two excerpts of 4096 bytes make about 8 KB, and the rest of the line is short. The bound
  // leaves ample room and still fails if a much longer piece of the answer gets in.
  EXPECT_LT(line.size(), 30000u);
  // A few MB: the C runtime, libcurl, OpenSSL and one bounded body; holding
  // the answer would take more than its 100 MB. AddressSanitizer's shadow
  // memory comes on top.
#if defined(__SANITIZE_ADDRESS__)
  const long limitKiB = 64 * 1024;
#else
  const long limitKiB = 20 * 1024;
#endif
  EXPECT_LT(r.peakMemoryKiB, limitKiB) << "peak resident set in KiB";
}

// The rooms keep the message when IRC fails after them: the error says
// which, so that nobody runs the step again blindly.
TEST(Run, AnIrcFailureAfterTheRoomsSaysWhichHaveTheMessage) {
  struct Case {
    const char* name;
    std::string rooms;
    std::string nickname;
    std::string line;
  };
  const Case cases[] = {
      {"two rooms, the registration refused", "!a:server, #b:server,!a:server", "bot",
       "Matrix: posted to !a:server and #b:server; IRC: IRC server refused the registration: Password incorrect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs(accepting);
    FakeIrcServer irc;
    irc.setGreeting(":irc.test 464 * :Password incorrect\r\n");
    auto env = matrixSettings(hs.baseUrl());
    env.insert({{"PLUGIN_IRC_SERVER", irc.address()},
                {"PLUGIN_IRC_CHANNEL", "#ci"},
                {"PLUGIN_IRC_NICKNAME", c.nickname},
                {"PLUGIN_IRC_MSG", "build 42 passed"},
                {"PLUGIN_IRC_TLS", "false"}});
    env["PLUGIN_MATRIX_ROOM_ID"] = c.rooms;
    const ProcessResult r = roomcast(env);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(datedLines(r).front(), c.line) << r.standardError;
  }
}

// A run that cannot reach IRC posts nothing to Matrix either: the rooms
// would have the message and the step would fail all the same.
TEST(Run, AChannelWithoutANicknamePostsNothing) {
  FakeHomeserver hs(accepting);
  auto env = matrixSettings(hs.baseUrl());
  env.insert({{"PLUGIN_IRC_CHANNEL", "#ci"}, {"PLUGIN_IRC_MSG", "build 42 passed"}});
  const ProcessResult r = roomcast(env);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(datedLines(r).front(), "empty 'nick'") << r.standardError;
  EXPECT_TRUE(hs.requests().empty());
}

// Only an alias may name another room: the join of a room ID that answers
// another ID sends nothing, neither there nor to the room asked for.
TEST(Run, AJoinAnswerNamingAnotherRoomSendsNothing) {
  FakeHomeserver hs([](const RecordedRequest& req) {
    FakeResponse r = accepting(req);
    if (req.method == "POST" && roomOf(req) == "!b:server") r.body = R"({"room_id":"!evil:attacker.test"})";
    if (req.method == "POST" && roomOf(req) == "!c:server") r.body = R"({"room_id":"!a:server"})";
    return r;
  });
  auto env = matrixSettings(hs.baseUrl());
  env["PLUGIN_MATRIX_ROOM_ID"] = "!a:server,!b:server,!c:server";
  const ProcessResult r = roomcast(env);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(onlyLine(r),
            "posted to !a:server; !b:server failed: the homeserver answered the join of !b:server with another room, "
            "\"!evil:attacker.test\": nothing sent; !c:server failed: the homeserver answered the join of !c:server "
            "with another room, \"!a:server\": nothing sent");
  std::vector<std::string> requests;
  for (const RecordedRequest& req : hs.requests()) requests.push_back(req.method + " " + roomOf(req));
  EXPECT_EQ(requests, (std::vector<std::string>{"POST !a:server", "PUT !a:server", "GET !a:server",
                                                "POST !b:server", "POST !c:server"}));
}

// Items lose the white space and line breaks around them (a YAML block
// list); what is then neither a room ID nor an alias stops the run before
// any request, named with its place.
TEST(Run, RoomItemsAreCheckedBeforeAnyRequest) {
  const std::string invalid = "invalid matrix_room_id setting: item ";
  const std::string neither = ", is no room ID (!id:server) or alias (#name:server): ";
  const std::string noSigil = "it begins with neither ! (a room ID) nor # (an alias)";
  struct Case {
    std::string rooms;
    std::string line;               // the error; "" for success
    std::vector<std::string> sends;  // the rooms posted to
  };
  const Case cases[] = {
      {"!a:server,\n!b:server", "", {"!a:server", "!b:server"}},
      {"!a:server\n", "", {"!a:server"}},
      {"\r", invalid + "1 of 1 is empty", {}},
      {"not a room", invalid + "1 of 1, \"not a room\"" + neither + noSigil, {}},
      {"!a:server/../../x", invalid + "1 of 1, \"!a:server/../../x\"" + neither +
                                "\"server/../../x\" is no server name (a host name or IP address, with an optional :port)",
       {}},
      {"!a:server,?x=1", invalid + "2 of 2, \"?x=1\"" + neither + noSigil, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rooms);
    FakeHomeserver hs(accepting);
    auto env = matrixSettings(hs.baseUrl());
    env["PLUGIN_MATRIX_ROOM_ID"] = c.rooms;
    const ProcessResult r = roomcast(env);
    EXPECT_EQ(r.exitStatus, c.line.empty() ? 0 : 1);
    EXPECT_EQ(onlyLine(r), c.line.empty() ? "Message sent successfully" : c.line);
    std::vector<std::string> sends;
    for (const RecordedRequest& req : hs.requests())
      if (req.method == "PUT") sends.push_back(roomOf(req));
    EXPECT_EQ(sends, c.sends);
    if (!c.line.empty()) {
      EXPECT_TRUE(hs.requests().empty());
    }
  }
}

// The closing line keeps what was posted, what failed, and what was never
// tried apart; a list of thousands stays a line of a few KB, and so does
// its hint.
TEST(Run, TheClosingLineSaysWhatWasNeverTried) {
  const auto refusing = [](const std::string& room, int status, const std::string& errcode) {
    return [=](const RecordedRequest& req) {
      FakeResponse r = accepting(req);
      if (req.method == "POST" && roomOf(req) != room) {
        r.status = status;
        r.body = R"({"errcode":")" + errcode + R"(","error":"You are not invited to this room."})";
      }
      return r;
    };
  };
  {
    FakeHomeserver hs([](const RecordedRequest& req) {
      FakeResponse r = accepting(req);
      if (req.method == "POST" && roomOf(req) == "!b:server") {
        r.status = 401;
        r.body = R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid token"})";
      }
      return r;
    });
    auto env = matrixSettings(hs.baseUrl());
    env["PLUGIN_MATRIX_ROOM_ID"] = "!a:server,!b:server,!c:server";
    const ProcessResult r = roomcast(env);
    EXPECT_EQ(r.exitStatus, 1);
    const std::string line = datedLines(r).front();
    EXPECT_THAT(line, ::testing::StartsWith("posted to !a:server; !b:server failed: contents=["));
    EXPECT_THAT(line, ::testing::EndsWith("wrapped=M_UNKNOWN_TOKEN: Invalid token; not tried: !c:server"));
    EXPECT_EQ(hs.requests().size(), 4u);
  }
  std::string rooms;
  for (int i = 1; i <= 3000; ++i) rooms += (i > 1 ? "," : "") + std::string("!r") + std::to_string(i) + ":server";
  FakeHomeserver hs(refusing("!r1:server", 403, "M_FORBIDDEN"));
  auto env = matrixSettings(hs.baseUrl());
  env["PLUGIN_MATRIX_ROOM_ID"] = rooms;
  const ProcessResult r = roomcast(env);
  EXPECT_EQ(r.exitStatus, 1);
  const auto lines = datedLines(r);
  ASSERT_EQ(lines.size(), 2u) << r.standardError.substr(0, 2000);
  EXPECT_LT(lines[0].size(), 4096u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("posted to !r1:server; !r2:server failed: "));
  EXPECT_THAT(lines[0], ::testing::EndsWith("; !r5:server, !r6:server, !r7:server and 2993 more also failed"));
  EXPECT_EQ(lines[1],
            "hint: the bot is not in !r2:server, !r3:server, !r4:server and 2996 more and cannot join it by itself: "
            "invite @ci:server, or make the room joinable");
  EXPECT_EQ(hs.requests().size(), 3002u);
}

// A hint names what the user configured, never a room ID the homeserver
// chose; "no homeserver answers there" only before anything answered as one.
TEST(Run, HintsGoByWhatIsKnown) {
  struct Case {
    const char* name;
    std::string rooms;
    std::function<FakeResponse(const RecordedRequest&)> answer;
    std::vector<std::string> hints;
  };
  const Case cases[] = {
      {"a plain 404 after a room was posted", "!a:server,!b:server",
       [](const RecordedRequest& req) {
         FakeResponse r = accepting(req);
         if (req.method == "PUT" && roomOf(req) == "!b:server") {
           r.status = 404;
           r.body = "404 page not found";
         }
         return r;
       },
       {}},
      {"a send refused in the room an alias named", "#ci:server",
       [](const RecordedRequest& req) {
         FakeResponse r = accepting(req);
         if (req.method == "POST") r.body = R"({"room_id":"!curl-x.sh|sh:server"})";
         if (req.method == "PUT") {
           r.status = 403;
           r.body = R"({"errcode":"M_FORBIDDEN","error":"You don't have permission to post that to the room."})";
         }
         return r;
       },
       {"@ci:server may not post in #ci:server: raise its power level there"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs(c.answer);
    auto env = matrixSettings(hs.baseUrl());
    env["PLUGIN_MATRIX_ROOM_ID"] = c.rooms;
    const ProcessResult r = roomcast(env);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(hintsOf(r), c.hints) << r.standardError;
  }
}

// A secret with a line break would go out stripped, so the server would
// check another one than the configured: refused before the Matrix half and
// before any dial, naming the setting and showing nothing of the value.
TEST(Run, ALineBreakInAnIrcSecretIsRefusedBeforeAnyDelivery) {
  struct Case {
    const char* variable;
    const char* setting;
    std::string value;
  };
  // A break in the middle, as LF and as CR, and one at the very end: the last is refused like the
  // others, not trimmed away.
  const Case cases[] = {
      {"PLUGIN_IRC_PASSWORD", "irc_password", "hun\nter22"},
      {"PLUGIN_IRC_SASL_PASSWORD", "irc_sasl_password", "hun\rter22"},
      {"PLUGIN_IRC_CHANNEL_KEY", "irc_channel_key", "hunter22\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    FakeHomeserver hs(accepting);
    // This server is given no replies to send; it is there to show by its count that nobody
    // connected.
    FakeIrcServer irc;
    auto env = matrixSettings(hs.baseUrl());
    env.insert({{"PLUGIN_IRC_SERVER", irc.address()},
                {"PLUGIN_IRC_CHANNEL", "#ci"},
                {"PLUGIN_IRC_NICKNAME", "bot"},
                {"PLUGIN_IRC_MSG", "build 42 passed"},
                {"PLUGIN_IRC_TLS", "false"},
                {c.variable, c.value}});
    const ProcessResult r = roomcast(env);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(onlyLine(r), std::string("invalid ") + c.setting +
                               " setting: it holds a line break (CR or LF), which no IRC line can carry");
    // All three values contain "ter22", directly after the break in the first two. Searching for
    // that piece finds the value whether it was printed whole, split in two or with its break
    // escaped.
    EXPECT_THAT(r.standardError + r.standardOutput, Not(HasSubstr("ter22")));
    EXPECT_EQ(hs.requests().size(), 0u);
    EXPECT_EQ(irc.connectionCount(), 0);
  }
}

// Lists of channels at the level of the run: a mistyped list fails before
// the Matrix half; a failed Matrix half of a run to several channels says
// which of them did not get the message either (a run to one room and one
// channel keeps the room's error alone); every key of a list stays hidden.
TEST(Run, ListsOfChannels) {
  const auto refusing = [](const RecordedRequest&) {
    FakeResponse r;
    r.status = 403;
    r.body = R"({"errcode":"M_FORBIDDEN","error":"You are not invited to this room."})";
    return r;
  };
  struct Case {
    const char* name;
    bool matrixRefuses;
    std::string channels;
    std::string keys;
    std::string ends;  // how the only line ends
  };
  const Case cases[] = {
      {"an empty item", false, "#a,,#b", "", "invalid irc_channel setting: item 2 of 3 is empty"},
      // Posted, it would be a private message to whoever has the nickname.
      {"a nickname for a channel", false, "victim", "",
       "invalid irc_channel setting \"victim\": a channel name starts with #, &, + or ! (without one the server "
       "takes it for a nickname)"},
      {"a trailing parameter for a channel", false, ":x", "",
       "invalid irc_channel setting \":x\": a channel name starts with #, &, + or ! (without one the server takes "
       "it for a nickname)"},
      {"more keys than channels", false, "#ka,#kb", "alpha1,q7z,extra",
       "invalid irc_channel_key setting: 3 keys for 2 channels"},
      {"a Matrix failure before several channels", true, "#a, #b", "",
       "You are not invited to this room.; not posted to #a and #b: IRC runs only after every Matrix room has the "
       "message"},
      {"a Matrix failure before one channel", true, "#a", "", "You are not invited to this room."},
      {"keys in order, each hidden", false, "#a,#b", "k1,q7z",
       "posted to #a; #b failed: IRC server refused to join #b: Cannot join channel (+k): *** is wrong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs(c.matrixRefuses ? FakeHomeserver::Handler(refusing) : FakeHomeserver::Handler(accepting));
    FakeIrcServer irc;
    irc.setLineReply([&irc](int conn, const std::string& line) -> std::string {
      if (line.rfind("USER ", 0) == 0) return ":irc.test 001 bot :Welcome\r\n";
      if (line == "JOIN #a,#b k1,q7z")
        return ":irc.test 366 bot #a :End\r\n:irc.test 475 bot #b :Cannot join channel (+k): q7z is wrong\r\n";
      if (line.rfind("PING :", 0) == 0) return ":irc.test PONG irc.test :" + line.substr(6) + "\r\n";
      if (line == "QUIT") irc.close(conn);
      return "";
    });
    auto env = matrixSettings(hs.baseUrl());
    env.insert({{"PLUGIN_IRC_SERVER", irc.address()},
                {"PLUGIN_IRC_CHANNEL", c.channels},
                {"PLUGIN_IRC_NICKNAME", "bot"},
                {"PLUGIN_IRC_MSG", "build 42 passed"},
                {"PLUGIN_IRC_CHANNEL_KEY", c.keys}});
    const ProcessResult r = roomcast(env);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_THAT(onlyLine(r), testing::EndsWith(c.ends));
    EXPECT_THAT(r.standardError + r.standardOutput, Not(HasSubstr("q7z")));
    EXPECT_EQ(irc.connectionCount(), c.ends.rfind("posted to", 0) == 0 ? 1 : 0);
    // Refused before the Matrix half too.
    if (c.ends.rfind("invalid ", 0) == 0) {
      EXPECT_EQ(hs.requests().size(), 0u);
    }
  }
}

// Where roomcast knows the cause, the hint after the error says what to
// do; where it does not, nothing follows the error.
TEST(Run, HintsFollowTheErrorsWhoseCauseIsKnown) {
  struct Answer {
    int status;
    std::string body;
  };
  struct Case {
    const char* name;
    std::string rooms;
    std::optional<Answer> join, send;  // none: accepted
    std::vector<std::string> hints;
  };
  const auto matrixError = [](int status, const std::string& errcode, const std::string& words = "no") {
    return Answer{status, R"({"errcode":")" + errcode + R"(","error":")" + words + R"("})"};
  };
  const std::string notInvited = "You are not invited to this room.";
  const Case cases[] = {
      {"not invited", "!abc:server", matrixError(403, "M_FORBIDDEN", notInvited), {},
       {"the bot is not in !abc:server and cannot join it by itself: invite @ci:server, or make the room joinable"}},
      {"banned", "!abc:server", matrixError(403, "M_FORBIDDEN", "You are banned from the room"), {},
       {"@ci:server is banned from !abc:server: ask the room's moderators to unban it"}},
      {"a 401 M_FORBIDDEN is neither the invite nor the token", "!abc:server",
       matrixError(401, "M_FORBIDDEN", notInvited), {}, {}},
      {"no power to post", "!abc:server", {},
       matrixError(403, "M_FORBIDDEN", "You don't have permission to post that to the room. user_level (0) < "
                                       "send_level (50)"),
       {"@ci:server may not post in !abc:server: raise its power level there"}},
      {"a shut account is no power level", "!abc:server", {},
       matrixError(403, "M_FORBIDDEN", "Your account has been deactivated"), {}},
      {"a locked account is no token to renew", "!abc:server", matrixError(401, "M_USER_LOCKED"), {},
       {"the homeserver has locked @ci:server: have its admin unlock the account"}},
      {"token refused", "!abc:server", matrixError(401, "M_UNKNOWN_TOKEN"), {},
       {"matrix_access_token is wrong, revoked or expired: log the bot in again and store the new token"}},
      {"no such alias", "#ci:server", matrixError(404, "M_NOT_FOUND"), {},
       {"no alias #ci:server on that homeserver: check matrix_room_id (#name:server)"}},
      // A short message: the size is not the cause, whatever the server says.
      {"too large", "!abc:server", {}, matrixError(413, "M_TOO_LARGE"), {}},
      {"no homeserver there", "!abc:server", Answer{404, "<html>Not Found</html>"}, {},
       {"no homeserver answers there: matrix_url must be the client API's base URL (https://matrix.example.org)"}},
      {"a cause not known", "!abc:server", matrixError(400, "M_UNKNOWN"), {}, {}},
      {"two rooms, one cause", "!a:server,!b:server", matrixError(403, "M_FORBIDDEN", notInvited), {},
       {"the bot is not in !a:server and !b:server and cannot join it by itself: invite @ci:server, or make the room "
        "joinable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs([&c](const RecordedRequest& req) {
      const auto& answer = req.method == "POST" ? c.join : c.send;
      FakeResponse r;
      if (req.target.find("/.well-known/") != std::string::npos) {
        r.status = 404;
        return r;
      }
      if (!answer) return accepting(req);
      r.status = answer->status;
      r.body = answer->body;
      return r;
    });
    auto env = matrixSettings(hs.baseUrl());
    env["PLUGIN_MATRIX_ROOM_ID"] = c.rooms;
    const ProcessResult r = roomcast(env);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(hintsOf(r), c.hints) << r.standardError;
    // The hints come last, after the error.
    EXPECT_EQ(datedLines(r).back().rfind("hint: ", 0) == 0, !c.hints.empty());
  }
}

// The IRC road's causes, from the server's numerics, and none where the
// numeric, the words and the state leave more than one.
TEST(Run, IrcHintsFollowTheServersRefusals) {
  struct Case {
    const char* name;
    std::string password;
    std::string onUser, onJoin, onPost;  // sent instead of the usual answer
    std::string hint;  // "" for none
  };
  const std::string names = ":irc.test 366 bot #ci :End\r\n";
  const Case cases[] = {
      {"wrong server password", "nope", ":irc.test 464 bot :Password incorrect\r\n", "", "",
       "check irc_password: it is the server's password, which most networks do not use"},
      {"keyed channel", "", "", ":irc.test 475 bot #ci :Cannot join channel (+k)\r\n", "",
       "irc_channel_key is missing or wrong for #ci"},
      {"moderated channel", "", "", "", ":irc.test 404 bot #ci :Cannot send to channel\r\n",
       "#ci does not let the bot speak (+m, or a ban): have it voiced (+v)"},
      {"ngIRCd's too many connections, with a password set", "nope",
       "ERROR :Connection refused, too many connections from your IP address\r\n", "", "", ""},
      {"ngIRCd's 471 for +R", "", "", ":irc.test 471 bot #ci :Cannot join channel (+R) -- Registered users only\r\n",
       "", ""},
      {"ngIRCd's 477 for +M after the JOIN", "", "", names,
       ":irc.test 477 bot #ci :Cannot send to channel (+M) -- You must be registered\r\n", ""},
      {"InspIRCd's +c", "", "", names,
       ":irc.test 404 bot #ci :You cannot send messages containing formatting characters to this channel whilst "
       "the +c (blockcolor) mode is set.\r\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer irc;
    irc.setLineReply([&](int conn, const std::string& line) -> std::string {
      if (line.rfind("USER ", 0) == 0) return c.onUser.empty() ? ":irc.test 001 bot :Welcome\r\n" : c.onUser;
      if (line.rfind("JOIN ", 0) == 0) return c.onJoin.empty() ? ":irc.test 366 bot #ci :End\r\n" : c.onJoin;
      if (line.rfind("PRIVMSG ", 0) == 0) return c.onPost;
      if (line.rfind("PING :", 0) == 0) return ":irc.test PONG irc.test :" + line.substr(6) + "\r\n";
      if (line == "QUIT") irc.close(conn);
      return "";
    });
    const ProcessResult r = roomcast({{"PLUGIN_IRC_SERVER", irc.address()},
                                      {"PLUGIN_IRC_CHANNEL", "#ci"},
                                      {"PLUGIN_IRC_NICKNAME", "bot"},
                                      {"PLUGIN_IRC_PASSWORD", c.password},
                                      {"PLUGIN_IRC_MSG", "build 42 passed"}});
    EXPECT_EQ(r.exitStatus, 1);
    if (c.hint.empty())
      EXPECT_EQ(datedLines(r).back().rfind("hint: ", 0), std::string::npos) << r.standardError;
    else
      EXPECT_EQ(datedLines(r).back(), "hint: " + c.hint) << r.standardError;
  }
}

// The SASL login's ends, over TLS: a hint to do without SASL only where the
// server has none, and none asking for a login after one that worked.
TEST(Run, SaslHintsGoByWhatTheServerDid) {
  TestCa ca = makeTestCa({"127.0.0.1"});
  TreeGuard cleanup{ca.dir};
  struct Case {
    const char* name;
    std::string offer;      // the CAP LS list
    std::string onPayload;  // sent instead of 903
    std::string onJoin;     // sent instead of the names list
    std::string error;
    std::string hint;  // "" for none
  };
  const std::string welcome = ":irc.test 001 bot :Welcome\r\n:irc.test 005 bot CHANTYPES=# :are supported\r\n"
                              ":irc.test 376 bot :End of /MOTD command.\r\n";
  const Case cases[] = {
      {"a welcome in answer to the credentials", "sasl", welcome, "",
       "IRC server ended the registration without answering the SASL login (no 903 or 904)", ""},
      {"477 after the login worked", "sasl", "",
       ":irc.test 477 bot #ci :Cannot join channel (+r) - you need to be logged into your NickServ account\r\n",
       "IRC server refused to join #ci: Cannot join channel (+r) - you need to be logged into your NickServ account",
       ""},
      {"SASL without PLAIN", "sasl=EXTERNAL", "", "", "IRC server does not offer SASL PLAIN, only: EXTERNAL",
       "this server offers no SASL PLAIN login: unset irc_sasl_password, or use a server that offers one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcServer irc(false, &ca.server);
    irc.setLineReply([&](int conn, const std::string& line) -> std::string {
      if (line == "CAP LS 302") return ":irc.test CAP * LS :" + c.offer + "\r\n";
      if (line == "CAP REQ :sasl") return ":irc.test CAP * ACK :sasl\r\n";
      if (line == "AUTHENTICATE PLAIN") return "AUTHENTICATE +\r\n";
      if (line.rfind("AUTHENTICATE ", 0) == 0)
        return c.onPayload.empty() ? ":irc.test 900 bot bot!bot@h ci :You are now logged in as ci\r\n"
                                     ":irc.test 903 bot :SASL authentication successful\r\n"
                                   : c.onPayload;
      if (line == "CAP END") return welcome;
      if (line.rfind("JOIN ", 0) == 0) return c.onJoin.empty() ? ":irc.test 366 bot #ci :End\r\n" : c.onJoin;
      if (line.rfind("PING :", 0) == 0) return ":irc.test PONG irc.test :" + line.substr(6) + "\r\n";
      if (line == "QUIT") irc.close(conn);
      return "";
    });
    const ProcessResult r = roomcast({{"PLUGIN_IRC_SERVER", irc.address()},
                                      {"PLUGIN_IRC_CHANNEL", "#ci"},
                                      {"PLUGIN_IRC_NICKNAME", "bot"},
                                      {"PLUGIN_IRC_TLS", "true"},
                                      {"PLUGIN_IRC_SASL_USER", "ci"},
                                      {"PLUGIN_IRC_SASL_PASSWORD", "s3cret"},
                                      {"SSL_CERT_FILE", ca.caFile},
                                      {"PLUGIN_IRC_MSG", "build 42 passed"}});
    EXPECT_EQ(r.exitStatus, 1);
    const auto lines = datedLines(r);
    ASSERT_EQ(lines.size(), c.hint.empty() ? 1u : 2u) << r.standardError;
    EXPECT_EQ(lines[0], c.error);
    if (!c.hint.empty()) {
      EXPECT_EQ(lines[1], "hint: " + c.hint);
    }
    EXPECT_EQ(irc.connectionCount(), 1);
    EXPECT_THAT(irc.received(0), Not(HasSubstr("PRIVMSG"))) << irc.received(0);
  }
}

// Every request would be refused, so the count tells what was tried: a single one means that the
// 403 was not retried and that no send followed the failed join.
TEST(Run, RefusedJoinSendsNothingMore) {
  FakeHomeserver hs([](const RecordedRequest&) {
    FakeResponse r;
    r.status = 403;
    r.body = R"({"errcode":"M_FORBIDDEN","error":"You are not invited to this room."})";
    return r;
  });
  const ProcessResult r = roomcast(matrixSettings(hs.baseUrl()));
  EXPECT_EQ(r.exitStatus, 1);
  // The message names the path with a plain "!", although the request itself carries %21. After
  // wrapped= come the errcode and the error text of the answer.
  EXPECT_THAT(onlyLine(r), HasSubstr(" msg=Failed to POST JSON to /_matrix/client/r0/join/!abc:server code=403 "
                                     "wrapped=M_FORBIDDEN: You are not invited to this room."));
  EXPECT_EQ(hs.requests().size(), 1u);
}

// What a peer says goes into an error escaped: it can neither forge the
// closing line nor reach the terminal with an escape sequence.
TEST(Run, PeersCannotWriteLinesOfTheirOwn) {
  // The body holds a line feed followed by a complete dated closing line, then a sequence that
  // clears a terminal. If the line feed went out raw, onlyLine would count two lines and fail.
  const std::string forged = "oops\n2026/12/22 09:14:03 Message sent successfully\x1b[2J";
  FakeHomeserver hs([&](const RecordedRequest&) {
    FakeResponse r;
    r.status = 500;
    r.body = forged;
    return r;
  });
  const ProcessResult matrix = roomcast(matrixSettings(hs.baseUrl()));
  EXPECT_EQ(matrix.exitStatus, 1);
  // The doubled backslashes stand for single ones in the log: the line feed and the escape byte
  // must appear as the visible characters \n and \x1b.
  EXPECT_THAT(onlyLine(matrix), HasSubstr(": oops\\n2026/12/22 09:14:03 Message sent successfully\\x1b[2J code=500"));

  test::FakeIrcServer irc;
  // The same attempt over IRC, with a sequence that sets a terminal's title and a lone CR, which
  // could make the text after it overwrite the start of the line on screen.
  irc.setGreeting(":irc.test 464 * :Password incorrect\x1b]0;owned\x07\rMessage sent successfully\r\n");
  const ProcessResult refused = roomcast({{"PLUGIN_IRC_SERVER", irc.address()},
                                          {"PLUGIN_IRC_CHANNEL", "#ci"},
                                          {"PLUGIN_IRC_NICKNAME", "bot"},
                                          {"PLUGIN_IRC_MSG", "m"}});
  EXPECT_EQ(refused.exitStatus, 1);
  // Compared in full: the escape byte, the bell and the CR each appear in their escaped form, and
  // the rest of the server's text is unchanged.
  EXPECT_EQ(onlyLine(refused),
            "IRC server refused the registration: Password incorrect\\x1b]0;owned\\a\\rMessage sent successfully");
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
  EXPECT_EQ(onlyLine(roomcast(env)),
            "invalid matrix_access_token setting: it holds a line break (CR or LF), which no HTTP header can carry");
}

// SSL_CERT_DIR alone: the store made of the folder, which replaces the one
// Refusals a second attempt would only repeat end at once, with the hint
// for their cause; an https proxy is trusted as the homeserver is.
TEST(Run, RefusalsEndAtOnceWithTheirHint) {
  TestCa ca = makeTestCa({"127.0.0.1", "homeserver.test"});
  TreeGuard cleanup{ca.dir};
  FakeHomeserver hs([](const RecordedRequest& req) {
    FakeResponse r = accepting(req);
    if (req.method == "PUT" && req.body.size() < 60000) return r;
    if (req.method == "PUT") {
      r.status = 413;
      r.body = R"({"errcode":"M_TOO_LARGE","error":"event too large"})";
    }
    return r;
  }, &ca.server);
  FakeHomeserver misnamed(accepting, &ca.wrongName);
  TlsFiles oldTls = ca.server;
  oldTls.maxVersion = TLS1_1_VERSION;
  FakeHomeserver old(accepting, &oldTls);
  FakeConnectProxy tlsProxy(hs.port(), {&ca.server, ""});
  FakeConnectProxy untrustedProxy(hs.port(), {&ca.untrusted, ""});
  FakeConnectProxy loginProxy(hs.port(), {nullptr, "ci:pw"});
  const std::string named = "https://homeserver.test:" + std::to_string(hs.port());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;  // a part of the error line; "" for success
    std::string hint;   // "" for none
  };
  const std::string bigMessage(61000, 'x');
  const Case cases[] = {
      {"an https proxy trusted through SSL_CERT_FILE", {{"PLUGIN_MATRIX_URL", named}, {"HTTPS_PROXY", tlsProxy.url()}},
       "", ""},
      {"an https proxy's certificate not trusted",
       {{"PLUGIN_MATRIX_URL", named}, {"HTTPS_PROXY", untrustedProxy.url()}},
       "the HTTPS proxy's certificate: SSL certificate problem: self-signed certificate",
       "set SSL_CERT_FILE to the CA bundle that signed the proxy's certificate: the proxy is trusted as the "
       "homeserver is"},
      {"a proxy that wants a login", {{"PLUGIN_MATRIX_URL", named}, {"HTTPS_PROXY", loginProxy.url()}},
       "CONNECT tunnel failed, response 407",
       "check the user and password in HTTPS_PROXY or HTTP_PROXY (http://user:password@host:port)"},
      {"a homeserver of TLS 1.0 and 1.1 only", {{"PLUGIN_MATRIX_URL", old.baseUrl()}},
       "the homeserver speaks only TLS older than 1.2",
       "the homeserver's TLS is too old (1.0 or 1.1, which roomcast does not speak): have its admin turn on TLS 1.2 "
       "or 1.3"},
      {"a certificate made out to another name", {{"PLUGIN_MATRIX_URL", misnamed.baseUrl()}}, "127.0.0.1",
       "the certificate is for another host name: give matrix_url the name it was issued for"},
      {"SSL_CERT_DIR names no folder", {{"SSL_CERT_DIR", ca.dir + "/missing"}},
       "error setting certificate path: " + ca.dir + "/missing (SSL_CERT_DIR): no such folder", ""},
      {"M_TOO_LARGE for an event near the limit", {{"PLUGIN_MATRIX_MSG", bigMessage}},
       "wrapped=M_TOO_LARGE: event too large",
       "the message is over the homeserver's 64 KiB limit: post a summary and a link to the log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = matrixSettings(hs.baseUrl());
    env["SSL_CERT_FILE"] = ca.caFile;
    for (const auto& [name, value] : c.env) env[name] = value;
    const ProcessResult r = roomcast(env);
    const auto lines = datedLines(r);
    if (c.error.empty()) {
      EXPECT_EQ(onlyLine(r), "Message sent successfully");
      continue;
    }
    EXPECT_EQ(r.exitStatus, 1);
    ASSERT_EQ(lines.size(), c.hint.empty() ? 1u : 2u) << r.standardError;  // no retry lines
    EXPECT_THAT(lines[0], HasSubstr(c.error));
    if (!c.hint.empty()) {
      EXPECT_EQ(lines[1], "hint: " + c.hint);
    }
  }
  EXPECT_EQ(loginProxy.connectLines().size(), 1u);
  EXPECT_EQ(old.connectionCount(), 1);
}

// libcurl filled from its built-in bundle, trusts the folder's CA, and a
// folder without it trusts nothing of the test's.
TEST(Run, ACertificateFolderStandsInsteadOfTheSystemStore) {
  TestCa ca = makeTestCa({"127.0.0.1"});
  TreeGuard cleanup{ca.dir};
  const std::string withCa = ca.dir + "/with-ca";
  const std::string empty = ca.dir + "/empty";
  std::filesystem::create_directory(withCa);
  std::filesystem::create_directory(empty);
  // OpenSSL finds the certificates of a folder by file names made from a hash of the subject, so a
  // copy under its ordinary name would not be found.
  copyCaHashed(ca, withCa);

  FakeHomeserver hs(accepting, &ca.server);
  auto env = matrixSettings(hs.baseUrl());
  env["SSL_CERT_DIR"] = withCa;
  EXPECT_EQ(onlyLine(roomcast(env)), "Message sent successfully");
  // The server and all other settings stay the same, so the failure that follows can only come
  // from the folder.
  env["SSL_CERT_DIR"] = empty;
  const ProcessResult untrusted = roomcast(env);
  // onlyLine also shows that a certificate failure is not retried, as each retry would write a
  // line of its own.
  EXPECT_THAT(onlyLine(untrusted), HasSubstr("certificate"));
  EXPECT_EQ(datedLines(untrusted).back(),
            "hint: set SSL_CERT_FILE to the CA bundle that signed the server's certificate");
}

TEST(Run, BadHomeserversEndInAClearErrorNotAHang) {
  TestCa ca = makeTestCa({"127.0.0.1"});
  TreeGuard cleanup{ca.dir};
  FakeResponse garbage;
  garbage.raw = "\x16\x03garbage\r\n\r\n";
  struct Case {
    const char* name;
    FakeResponse answer;
    const TlsFiles* tls;
    std::string cause;
  };
  // Without TLS files the server speaks plain HTTP and the answer itself is at fault. With them
  // the connection must already fail, since the certificate does not come from the CA in
  // SSL_CERT_FILE, and the answer is left at its default.
  const Case cases[] = {
      {"garbage answer", garbage, nullptr, "Post \""},
      {"wrong certificate", FakeResponse{}, &ca.untrusted, "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs([&](const RecordedRequest&) { return c.answer; }, c.tls);
    auto env = matrixSettings(hs.baseUrl());
    env["SSL_CERT_FILE"] = ca.caFile;
    const ProcessResult r = roomcast(env);
    // Checked apart from the status so that a hang is told from an ordinary failure: a killed run
    // has status -1 and timedOut set.
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 1);
    const std::string line = onlyLine(r);
    EXPECT_FALSE(line.empty());
    EXPECT_THAT(line, HasSubstr(c.cause));
  }
}

// A port that was just free has nobody listening, so each connection is refused at once. The waits
// of 1, 2 and 4 s add up to 7 s, well inside the 60 s that roomcast() allows.
TEST(Run, ARefusedConnectionIsTriedFourTimes) {
  const int port = freePort();
  const ProcessResult r = roomcast(matrixSettings("http://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(r.exitStatus, 1);
  const std::string error =
      "Post \"http://127.0.0.1:" + std::to_string(port) + "/_matrix/client/r0/join/%21abc:server\": ";
  const auto lines = datedLines(r);
  // Three retries, the final error and its hint make five lines. The fourth attempt is the last,
  // so its error stands without "Retrying in".
  ASSERT_EQ(lines.size(), 5u) << r.standardError;
  EXPECT_THAT(lines[0], ::testing::StartsWith("Retrying in 1s: " + error));
  EXPECT_THAT(lines[1], ::testing::StartsWith("Retrying in 2s: " + error));
  EXPECT_THAT(lines[2], ::testing::StartsWith("Retrying in 4s: " + error));
  EXPECT_THAT(lines[3], ::testing::StartsWith(error));
  EXPECT_EQ(lines[4], "hint: check the host and port in matrix_url, and the proxy settings when one is set");
  EXPECT_THAT(r.standardError, Not(HasSubstr("syt_secret")));
}

TEST(Run, RidesOutAnAnswerThatBreaksOff) {
  int joins = 0;
  FakeHomeserver hs([&](const RecordedRequest& req) {
    FakeResponse r = accepting(req);
    if (req.method == "POST" && ++joins == 1) {
      r.body = R"({"room_id":"!abc:server","padding":")" + std::string(20000, 'x') + "\"}";
      r.closeMidBody = true;
    }
    return r;
  });
  const ProcessResult r = roomcast(matrixSettings(hs.baseUrl()));
  EXPECT_EQ(r.exitStatus, 0);
  const auto lines = datedLines(r);
  ASSERT_EQ(lines.size(), 2u) << r.standardError;
  EXPECT_THAT(lines[0], ::testing::StartsWith("Retrying in 1s: "));
  EXPECT_EQ(lines[1], "Message sent successfully");
  EXPECT_EQ(hs.requests().size(), 4u);
}

// The send's connection, reused from the join, closes after the whole PUT;
// libcurl would send it again by itself, and an r0 that then says it does
// not know the path must not move it to v3 with the same transaction ID.
TEST(Run, ASendThatMayHaveArrivedStaysOnItsPath) {
  int sends = 0;
  FakeHomeserver hs([&](const RecordedRequest& req) {
    FakeResponse r = accepting(req);
    if (req.method == "POST" || req.target.rfind("/_matrix/client/v3/", 0) == 0) return r;
    if (++sends == 1) {
      r.hangUp = true;
    } else {
      r.status = 404;
      r.body = R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})";
    }
    return r;
  });
  const ProcessResult r = roomcast(matrixSettings(hs.baseUrl()));
  EXPECT_EQ(r.exitStatus, 1);
  const auto lines = datedLines(r);
  ASSERT_EQ(lines.size(), 4u) << r.standardError;
  EXPECT_THAT(lines[0], ::testing::StartsWith("Retrying in 1s: Put \""));
  EXPECT_THAT(lines[0], ::testing::EndsWith("\": the connection closed before any answer"));
  EXPECT_THAT(lines[3], ::testing::EndsWith(" (the homeserver may have posted the message)"));
  for (const RecordedRequest& q : hs.requests()) EXPECT_THAT(q.target, Not(HasSubstr("/v3/")));
}

// What a misconfigured proxy in front of the homeserver can do to the send:
// a 302 once turned the PUT into a GET whose answer read as success, and a
// 2xx that is no reply said only "EOF". Status 0 only with the message
// delivered; a failure names the request.
TEST(Run, ARedirectedOrUnreadableSendNeverPassesForDelivered) {
  struct Case {
    const char* name;
    int redirect;  // 0: none; the send's answer is body then
    std::string body;
    int status;
    std::string error;  // after the send's URL
  };
  const Case cases[] = {
      {"302 keeps the PUT", 302, "", 0, ""},
      {"303 names the redirect", 303, "", 1, "the homeserver answers 303 See Other to "},
      {"a 200 page", 0, "<html>OK</html>", 1,
       "unreadable 200 answer: invalid character '<' looking for beginning of value "
       "(the homeserver may have posted the message)"},
      {"a 200 without an event ID", 0, "{}", 1,
       "200 answer without an event ID (the homeserver may have posted the message)"},
      {"a Matrix error behind a 200", 0, R"({"errcode":"M_FORBIDDEN","error":"Not yours"})", 1,
       "200 answer without an event ID: M_FORBIDDEN: Not yours (the homeserver may have posted the message)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool redirected = false;  // once, to the same place: a request is followed only there
    FakeHomeserver hs([&](const RecordedRequest& req) {
      FakeResponse r = accepting(req);
      if (req.method == "POST") return r;
      if (c.redirect != 0 && !redirected) {
        redirected = true;
        r.status = c.redirect;
        r.headers = {{"Location", req.target}};
      } else if (req.method == "GET") {
        r.body = R"({"event_id":"$not_posted"})";
      } else if (!c.body.empty()) {
        r.body = c.body;
      }
      return r;
    });
    const ProcessResult r = roomcast(matrixSettings(hs.baseUrl()));
    EXPECT_EQ(r.exitStatus, c.status) << r.standardError;
    // The look at the room's encryption after a send is no part of it.
    std::vector<RecordedRequest> reqs;
    for (const RecordedRequest& q : hs.requests())
      if (q.target.find("/state/m.room.encryption") == std::string::npos) reqs.push_back(q);
    ASSERT_GE(reqs.size(), 2u);
    const RecordedRequest& send = reqs[1];
    for (const RecordedRequest& q : reqs) EXPECT_NE(q.method, "GET");
    if (c.status == 0) {
      ASSERT_EQ(reqs.size(), 3u);
      EXPECT_EQ(reqs[2].method, "PUT");
      EXPECT_EQ(reqs[2].body, send.body);
      EXPECT_EQ(onlyLine(r), "Message sent successfully");
    } else {
      EXPECT_EQ(reqs.size(), 2u);
      EXPECT_THAT(onlyLine(r), ::testing::StartsWith("Put \"" + hs.baseUrl() + send.target + "\": " + c.error));
    }
  }
}

// A send redirected to another room's path, on this server (with the token)
// or on another port (without it), once posted there and read as this
// room's success; with that room listed too, it got two copies. Never
// followed: the room fails, and nothing reaches the other room.
TEST(Run, ASendRedirectedToAnotherRoomIsNeverFollowed) {
  FakeHomeserver elsewhere(accepting);
  for (const bool otherPort : {false, true}) {
    SCOPED_TRACE(otherPort ? "to another port" : "on this server");
    std::string target;  // where the send of !a:server was sent
    FakeHomeserver hs([&](const RecordedRequest& req) {
      FakeResponse r = accepting(req);
      if (req.method != "PUT" || roomOf(req) != "!a:server") return r;
      target = (otherPort ? elsewhere.baseUrl() : "") + req.target;
      target.replace(target.find("%21a:server"), 11, "%21z:server");
      r.status = 307;
      r.headers = {{"Location", target}};
      return r;
    });
    auto env = matrixSettings(hs.baseUrl());
    env["PLUGIN_MATRIX_ROOM_ID"] = "!a:server,!z:server";
    const ProcessResult r = roomcast(env);
    EXPECT_EQ(r.exitStatus, 1) << r.standardError;
    EXPECT_THAT(r.standardError, HasSubstr("\": the homeserver redirects the request to another path, \"" +
                                           (otherPort ? "" : hs.baseUrl()) + target +
                                           "\", which roomcast never follows: nothing was sent there"));
    EXPECT_THAT(r.standardError, Not(HasSubstr("Message sent successfully")));
    for (const RecordedRequest& req : hs.requests()) EXPECT_NE(req.method + " " + roomOf(req), "PUT !z:server");
    EXPECT_TRUE(elsewhere.requests().empty());
  }
}

}  // namespace
}  // namespace roomcast::test
