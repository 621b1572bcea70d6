// The homeserver requests against a fake homeserver on loopback: what goes on
// the wire, and what each kind of answer or failure turns into.
#include "matrix/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fakes/fake_homeserver.h"

namespace roomcast {
namespace {

using test::FakeHomeserver;
using test::FakeResponse;
using test::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Not;

FakeResponse json(int status, std::string body) { return test::jsonAnswer(status, std::move(body)); }

FakeResponse redirect(int status, std::string location) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// Answers join and send as a homeserver that accepts both.
FakeResponse accepting(const RecordedRequest& req) {
  if (req.method == "POST") return json(200, R"({"room_id":"!abc:server"})");
  return json(200, R"({"event_id":"$e1"})");
}

// Retries as in production, but without the waits and without log lines.
MatrixClient client(const std::string& homeserver, HttpClient& http, std::string token = "tok") {
  auto c = newMatrixClient(homeserver, http);
  EXPECT_TRUE(c) << homeserver;
  c->userId = "@bot:server";
  c->accessToken = std::move(token);
  c->retryPolicy.firstWait = c->retryPolicy.rateLimitWait = std::chrono::milliseconds(1);
  c->retryNotice = [](const std::string&) {};
  return std::move(*c);
}

MessageContent message(std::string body) {
  MessageContent m;
  m.body = std::move(body);
  return m;
}

// Environment variables set for one test and put back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(MatrixClientWire, JoinThenSendExactlyAsSent) {
  FakeHomeserver hs(accepting);
  HttpClient http;
  MatrixClient c = client(hs.baseUrl(), http);
  ASSERT_TRUE(c.postJoin("!abc:server"));
  auto sent = c.putRoomMessage("!abc:server", message("build <b>ok</b> & done\n"));
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(sent->eventId, "$e1");

  const auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& join = reqs[0];
  EXPECT_EQ(join.method, "POST");
  EXPECT_EQ(join.target, "/_matrix/client/r0/join/%21abc:server");
  EXPECT_EQ(join.body, "{}\n");
  EXPECT_EQ(join.header("Content-Length"), "3");

  const auto& send = reqs[1];
  EXPECT_EQ(send.method, "PUT");
  EXPECT_TRUE(std::regex_match(send.target,
                               std::regex("/_matrix/client/r0/rooms/%21abc:server/send/m\\.room\\.message/rc[1-9][0-9]+-[0-9a-f]{16}")))
      << send.target;
  EXPECT_EQ(send.body,
            "{\"body\":\"build \\u003cb\\u003eok\\u003c/b\\u003e \\u0026 done\\n\",\"msgtype\":\"m.text\"}\n");
  EXPECT_EQ(send.header("Content-Length"), std::to_string(send.body.size()));

  for (const auto& r : reqs) {
    SCOPED_TRACE(r.method);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.header("User-Agent"), userAgent());
    EXPECT_THAT(r.header("Accept-Encoding"), HasSubstr("gzip"));
    EXPECT_FALSE(r.hasHeader("Accept"));
    EXPECT_FALSE(r.hasHeader("Expect"));
    EXPECT_THAT(r.raw, Not(HasSubstr("@bot:server")));  // the user ID is never sent
    EXPECT_EQ(r.connection, 1);  // both requests share one connection
  }
}

TEST(MatrixClientWire, TargetsCarryBasePathQueryAndOneSegmentRoom) {
  struct Case {
    const char* name;
    std::string base;  // after the fake's address
    std::string room;
    std::string joinTarget;
  };
  const Case cases[] = {
      {"base path", "/base", "!abc:server", "/base/_matrix/client/r0/join/%21abc:server"},
      {"base path with slash", "/base/", "!abc:server", "/base/_matrix/client/r0/join/%21abc:server"},
      {"query sorted and re-encoded", "/?b=2&a=x%20y", "#name:server",
       "/_matrix/client/r0/join/%23name:server?a=x+y&b=2"},
      {"fragment not sent", "#frag", "!r:s", "/_matrix/client/r0/join/%21r:s"},
      {"slash in room stays in its segment", "", "../../admin/x", "/_matrix/client/r0/join/..%2F..%2Fadmin%2Fx"},
      {"dot-dot room", "", "..", "/_matrix/client/r0/join/%2E%2E"},
      {"percent in room", "", "50%", "/_matrix/client/r0/join/50%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs(accepting);
    HttpClient http;
    MatrixClient mc = client(hs.baseUrl() + c.base, http);
    ASSERT_TRUE(mc.postJoin(c.room));
    ASSERT_TRUE(mc.putRoomMessage(c.room, message("m")));
    const auto reqs = hs.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, c.joinTarget);
  }
}

TEST(MatrixClientWire, EveryMessageGetsItsOwnTransaction) {
  FakeHomeserver hs(accepting);
  HttpClient http;
  MatrixClient c = client(hs.baseUrl(), http);
  ASSERT_TRUE(c.putRoomMessage("!r:s", message("one")));
  ASSERT_TRUE(c.putRoomMessage("!r:s", message("two")));
  const auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].target, reqs[1].target);
}

// Two jobs with one token that start in the same tick of a coarse clock
// must still send two IDs: the random part differs even when the clock does not.
TEST(MatrixClientWire, TransactionIdsCarryARandomPart) {
  std::set<std::string> randomParts;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = newTransactionId();
    ASSERT_TRUE(std::regex_match(id, std::regex("rc[1-9][0-9]+-[0-9a-f]{16}"))) << id;
    randomParts.insert(id.substr(id.find('-') + 1));
  }
  EXPECT_EQ(randomParts.size(), 1000u);
}

TEST(MatrixClientAnswers, ErrorTextsAndReplyBodies) {
  const std::string html = "<html>Bad Gateway</html>";
  const std::string forbidden = R"({"errcode":"M_FORBIDDEN","error":"Not allowed"})";
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string room;
    std::string error;  // empty: success
  };
  auto bytes = [](const std::string& s) {
    std::string out = "[";
    for (size_t i = 0; i < s.size(); ++i) out += (i ? " " : "") + std::to_string(static_cast<unsigned char>(s[i]));
    return out + "]";
  };
  FakeResponse gzipped = json(403, forbidden);
  gzipped.gzip = true;
  FakeResponse gzipOk = json(200, R"({"room_id":"!abc:server"})");
  gzipOk.gzip = true;
  FakeResponse htmlAnswer = json(502, html);
  htmlAnswer.headers = {{"Content-Type", "text/html"}};
  // A 2xx that is no reply names the request; "@" stands for the fake's URL.
  const std::string kJoinAt = "Post \"@/_matrix/client/r0/join/%21r:s\": ";
  const Case cases[] = {
      {"403 with Matrix error", json(403, forbidden), "!abc:server",
       "contents=" + bytes(forbidden) +
           " msg=Failed to POST JSON to /_matrix/client/r0/join/!abc:server code=403 wrapped=M_FORBIDDEN: Not allowed"},
      {"502 with a page", htmlAnswer, "!abc:server",
       "contents=" + bytes(html) + " msg=Failed to POST JSON to /_matrix/client/r0/join/!abc:server: " + html +
           " code=502 wrapped="},
      {"error body gzip-decoded", gzipped, "!abc:server",
       "contents=" + bytes(forbidden) +
           " msg=Failed to POST JSON to /_matrix/client/r0/join/!abc:server code=403 wrapped=M_FORBIDDEN: Not allowed"},
      {"room shown decoded", json(400, ""), "a/b c",
       "contents=[] msg=Failed to POST JSON to /_matrix/client/r0/join/a/b c:  code=400 wrapped="},
      {"errcode not a text", json(400, R"({"errcode":7})"), "!r:s",
       "contents=" + bytes(R"({"errcode":7})") + " msg=Failed to POST JSON to /_matrix/client/r0/join/!r:s: " +
           R"({"errcode":7})" + " code=400 wrapped="},
      {"unfollowed 3xx is an error", json(300, ""), "!r:s",
       "contents=[] msg=Failed to POST JSON to /_matrix/client/r0/join/!r:s:  code=300 wrapped="},
      {"redirect without location", json(302, ""), "!r:s",
       "contents=[] msg=Failed to POST JSON to /_matrix/client/r0/join/!r:s:  code=302 wrapped="},
      {"empty 2xx body", json(200, ""), "!r:s", kJoinAt + "unreadable 200 answer: EOF"},
      {"2xx cut inside the value", json(200, R"({"room_id":"!r)"), "!r:s", kJoinAt + "unreadable 200 answer: unexpected EOF"},
      {"2xx null", json(200, "null"), "!r:s", ""},
      {"2xx without member", json(200, R"({"other":1})"), "!r:s", ""},
      {"2xx with space around its value", json(200, " \r\n{} \t\r\n"), "!r:s", ""},
      {"2xx with more after its value", json(200, "{} trailing garbage"), "!r:s",
       kJoinAt + "unreadable 200 answer: content after its JSON value"},
      {"2xx of two values", json(200, R"({"room_id":"!r:s"} {"errcode":"M_FORBIDDEN"})"), "!r:s",
       kJoinAt + "unreadable 200 answer: content after its JSON value"},
      {"2xx with more after a long run of space", json(200, "{}" + std::string(2 << 20, ' ') + "x"), "!r:s",
       kJoinAt + "unreadable 200 answer: content after its JSON value"},
      {"2xx gzip", gzipOk, "!r:s", ""},
      {"2xx array", json(200, "[]"), "!r:s", kJoinAt + "unreadable 200 answer: *"},
      {"2xx member of wrong type", json(200, R"({"room_id":5})"), "!r:s", kJoinAt + "unreadable 200 answer: *room_id*"},
      {"2xx not JSON", json(200, "<html>"), "!r:s", kJoinAt + "unreadable 200 answer: invalid character '<'*"},
      {"2xx value beyond the bound", json(200, R"({"room_id":")" + std::string(2 << 20, 'x') + "\"}"), "!r:s",
       kJoinAt + "unreadable 200 answer: its first JSON value is longer than 1048576 bytes"},
      {"long error body shown in part", json(400, std::string(10000, 'y')), "!r:s",
       "contents=" + bytes(std::string(4096, 'y')) + " ... (answer cut at 4096 of 10000 bytes)" +
           " msg=Failed to POST JSON to /_matrix/client/r0/join/!r:s: " + std::string(4096, 'y') +
           " ... (answer cut at 4096 of 10000 bytes) code=400 wrapped="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs([&](const RecordedRequest&) { return c.answer; });
    HttpClient http;
    MatrixClient mc = client(hs.baseUrl(), http);
    auto joined = mc.postJoin(c.room);
    std::string expected = c.error;
    if (const size_t at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, hs.baseUrl());
    if (c.error.empty()) {
      EXPECT_TRUE(joined) << joined.error().text;
    } else if (c.error.find('*') != std::string::npos) {
      ASSERT_FALSE(joined);
      EXPECT_THAT(joined.error().text, ::testing::MatchesRegex(std::regex_replace(
                                           expected, std::regex("\\*"), ".*")));
    } else {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().text, expected);
    }
  }
}

// Only a 200 that names the event says the message was posted; the
// homeserver had the send, so anything else may have posted it.
TEST(MatrixClientAnswers, ASendIsPostedOnlyWithItsEventId) {
  struct Case {
    int status;
    std::string body;
    std::string eventIdOrError;
  };
  const Case cases[] = {
      {200, R"({"event_id":"$e"})", "$e"},
      {200, R"({"event_id":"$e","other":[1]} trailing)", "$e"},
      {201, R"({"event_id":"$e"})", "201 answer instead of the 200 that names the posted event"},
      {202, "{}", "202 answer instead of the 200 that names the posted event"},
      {200, "{}", "200 answer without an event ID"},
      {200, "null", "200 answer without an event ID"},
      {200, R"({"event_id":""})", "200 answer without an event ID"},
      {200, R"({"event_id":null})", "200 answer without an event ID"},
      {200, R"({"errcode":"M_FORBIDDEN","error":"Not yours"})", "200 answer without an event ID: M_FORBIDDEN: Not yours"},
      {200, R"({"event_id":5})", "unreadable 200 answer: cannot unmarshal number into member \"event_id\" of type string"},
      {200, "", "unreadable 200 answer: EOF"},
  };
  for (const auto& c : cases) {
    const auto read = readEventId(c.status, c.body);
    EXPECT_EQ(read ? *read : read.error().text, c.eventIdOrError) << c.status << " " << c.body;
    if (!read) {
      EXPECT_EQ(read.error().kind, ErrorKind::BadAnswer) << c.body;
    }
  }

  // Both sends, plain and encrypted: one attempt, and the note.
  FakeHomeserver hs([](const RecordedRequest&) { return json(200, "{}"); });
  HttpClient http;
  MatrixClient mc = client(hs.baseUrl(), http);
  MessageContent content;
  content.body = "hi";
  const auto plain = mc.putRoomMessage("!r:s", content);
  const auto encrypted = mc.putRoomEvent("!r:s", "m.room.encrypted", nlohmann::json{{"ciphertext", "x"}});
  for (const auto* sent : {&plain, &encrypted}) {
    ASSERT_FALSE(*sent);
    EXPECT_THAT(sent->error().text, ::testing::EndsWith("\": 200 answer without an event ID (the homeserver may "
                                                        "have posted the message)"));
    EXPECT_TRUE(sent->error().mayHavePosted);
    EXPECT_EQ(sent->error().step, "send");
  }
  EXPECT_EQ(hs.requests().size(), 2u);
}

TEST(MatrixClientAnswers, BrokenAnswersAreErrorsNotHangs) {
  FakeResponse garbage;
  garbage.raw = "this is not HTTP\r\n\r\n";
  FakeResponse cut = json(502, std::string(4000, 'x'));
  cut.closeMidBody = true;
  FakeResponse cutOk = json(200, R"({"room_id":"!abc:server","pad":")" + std::string(4000, 'x') + "\"}");
  cutOk.closeMidBody = true;
  const std::pair<const FakeResponse*, std::string> cases[] = {
      {&garbage, ""}, {&cut, "502 answer broke off: "}, {&cutOk, "200 answer broke off: "}};
  for (const auto& c : cases) {
    const FakeResponse* answer = c.first;
    const std::string& cause = c.second;
    SCOPED_TRACE(cause);
    FakeHomeserver hs([answer](const RecordedRequest&) { return *answer; });
    HttpClient http;
    MatrixClient mc = client(hs.baseUrl(), http);
    auto joined = mc.postJoin("!r:s");
    ASSERT_FALSE(joined);
    // The request's context, whatever broke.
    EXPECT_THAT(joined.error().text,
                ::testing::StartsWith("Post \"" + hs.baseUrl() + "/_matrix/client/r0/join/%21r:s\": " + cause));
    EXPECT_THAT(joined.error().text, Not(HasSubstr("tok")));
  }
}

TEST(MatrixClientFailures, BeforeAnyConnection) {
  struct Case {
    const char* name;
    std::string homeserver;
    std::string token;
    std::string error;
  };
  const Case cases[] = {
      {"bare host name", "matrix.example", "tok",
       R"(Post "matrix.example/_matrix/client/r0/join/%21r:s": unsupported protocol scheme "")"},
      {"name:port is a scheme", "localhost:8008", "tok",
       R"(Post "localhost:8008": unsupported protocol scheme "localhost")"},
      {"other scheme", "ftp://hs.example", "tok",
       R"(Post "ftp://hs.example/_matrix/client/r0/join/%21r:s": unsupported protocol scheme "ftp")"},
      {"no host", "https:///path", "tok", R"(Post "https:///path/_matrix/client/r0/join/%21r:s": no Host in request URL)"},
      {"token with line feed", "http://127.0.0.1:9", "secret-token\n",
       R"(Post "http://127.0.0.1:9/_matrix/client/r0/join/%21r:s": invalid header field value for "Authorization")"},
      {"token with DEL", "http://127.0.0.1:9", std::string("secret\x7f"),
       R"(Post "http://127.0.0.1:9/_matrix/client/r0/join/%21r:s": invalid header field value for "Authorization")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient http;
    MatrixClient mc = client(c.homeserver, http, c.token);
    auto joined = mc.postJoin("!r:s");
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().text, c.error);
  }
}

TEST(MatrixClientFailures, UnparsableHomeserver) {
  HttpClient http;
  auto c = newMatrixClient("1.2.3.4:8008#frag", http);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().text, ::testing::StartsWith(R"(parse "1.2.3.4:8008": )"));
  auto withPassword = newMatrixClient("https://bot:hunter2@hs example/", http);
  ASSERT_FALSE(withPassword);
  EXPECT_THAT(withPassword.error().text, HasSubstr("bot:***@"));
  EXPECT_THAT(withPassword.error().text, Not(HasSubstr("hunter2")));
}

TEST(MatrixClientFailures, PasswordInUrlIsNeitherShownNorSent) {
  FakeHomeserver hs([](const RecordedRequest&) { return json(401, "{}"); });
  HttpClient http;
  const std::string base = hs.baseUrl();
  MatrixClient mc = client("http://bot:hunter2@" + base.substr(7), http);
  auto joined = mc.postJoin("!r:s");
  ASSERT_FALSE(joined);
  ASSERT_EQ(hs.requests().size(), 1u);
  EXPECT_THAT(hs.requests()[0].raw, Not(HasSubstr("hunter2")));
  EXPECT_THAT(hs.requests()[0].raw, Not(HasSubstr("Basic")));
  EXPECT_EQ(hs.requests()[0].header("Authorization"), "Bearer tok");

  // A network failure shows the URL, with the password hidden.
  MatrixClient refused = client("http://bot:hunter2@127.0.0.1:1", http);
  auto failed = refused.postJoin("!r:s");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text, ::testing::StartsWith(R"(Post "http://bot:***@127.0.0.1:1/_matrix/client/r0/join/%21r:s": )"));
  EXPECT_THAT(failed.error().text, Not(HasSubstr("hunter2")));
}

TEST(MatrixClientRedirects, FollowedByRoomcastsOwnRules) {
  // A second server is another host and port: the token must not reach it.
  FakeHomeserver other([](const RecordedRequest&) { return json(200, R"({"event_id":"$x"})"); });
  // A Matrix request is followed only where it names the same room and
  // transaction: each is sent round once to its own path.
  std::set<std::string> sentRound;
  FakeHomeserver hs([&](const RecordedRequest& r) {
    if (r.target.rfind("/away", 0) == 0) return redirect(std::atoi(r.target.substr(5).c_str()), other.baseUrl() + r.target);
    if (r.target.rfind("/hop", 0) == 0) return redirect(302, r.target);
    if (r.target.rfind("/to/303", 0) == 0) return redirect(303, "/landed");
    if (r.target.rfind("/to/", 0) == 0 && sentRound.insert(r.target).second)
      return redirect(std::atoi(r.target.substr(4).c_str()), r.target);
    // A GET's answer here would read as a posted event.
    return json(200, R"({"event_id":"$x"})");
  });
  HttpClient http;

  // RFC 9110 lets only a POST become a GET on 301 and 302: a PUT that became
  // one posted nothing, and its answer counted.
  for (int code : {301, 302, 307, 308}) {
    SCOPED_TRACE(code);
    const size_t before = hs.requests().size();
    MatrixClient mc = client(hs.baseUrl() + "/to/" + std::to_string(code), http);
    for (const bool join : {true, false}) {
      const Status status = join ? Status(mc.postJoin("!r:s").map([](JoinReply) {}))
                                 : Status(mc.putRoomMessage("!r:s", message("hello")).map([](SendReply) {}));
      ASSERT_TRUE(status) << status.error().text;
    }
    const auto reqs = hs.requests();
    ASSERT_EQ(reqs.size(), before + 4);
    const RecordedRequest& joined = reqs[before + 1];
    const RecordedRequest& sent = reqs[before + 3];
    EXPECT_EQ(joined.target, reqs[before].target);
    EXPECT_EQ(joined.method, "POST");
    EXPECT_EQ(joined.body, "{}\n");
    EXPECT_EQ(sent.target, reqs[before + 2].target);
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_EQ(sent.body, reqs[before + 2].body);
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
  }

  {
    SCOPED_TRACE("303 asks for a GET: the join and the send fail, naming it");
    const size_t before = hs.requests().size();
    MatrixClient mc = client(hs.baseUrl() + "/to/303", http);
    auto joined = mc.postJoin("!r:s");
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().text, "Post \"" + hs.baseUrl() + "/to/303/_matrix/client/r0/join/%21r:s\": the homeserver "
                                   "answers 303 See Other to \"" + hs.baseUrl() + "/landed\": a POST is never repeated as a GET");
    auto sent = mc.putRoomMessage("!r:s", message("hello"));
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().text, HasSubstr("\": the homeserver answers 303 See Other to \"" + hs.baseUrl() +
                                             "/landed\": a PUT is never repeated as a GET"));
    EXPECT_EQ(hs.requests().size(), before + 2);  // no GET, and no second try
  }

  for (int code : {301, 302, 308}) {
    SCOPED_TRACE(std::to_string(code) + " to another host: the request without the token");
    const size_t before = other.requests().size();
    MatrixClient mc = client(hs.baseUrl() + "/away" + std::to_string(code), http);
    auto sent = mc.putRoomMessage("!r:s", message("hello"));
    ASSERT_TRUE(sent) << sent.error().text;
    ASSERT_EQ(other.requests().size(), before + 1);
    EXPECT_FALSE(other.requests().back().hasHeader("Authorization"));
    EXPECT_EQ(other.requests().back().method, "PUT");
    EXPECT_THAT(other.requests().back().body, HasSubstr("hello"));
  }

  {
    SCOPED_TRACE("ten requests at most");
    const size_t before = hs.requests().size();
    MatrixClient mc = client(hs.baseUrl() + "/hop1", http);
    auto sent = mc.putRoomMessage("!r:s", message("hello"));
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().text, ::testing::StartsWith("Put \"" + hs.baseUrl() + "/hop1/_matrix/client/r0/rooms/"));
    EXPECT_THAT(sent.error().text, ::testing::EndsWith(": stopped after 10 redirects"));
    EXPECT_EQ(hs.requests().size(), before + 10);
  }
}

TEST(MatrixClientRedirects, FromHttpToHttpsSaysToUseTheHttpsUrl) {
  for (int code : {301, 302, 307, 308}) {
    SCOPED_TRACE(code);
    FakeHomeserver hs([&](const RecordedRequest& r) { return redirect(code, "https://127.0.0.1/x" + r.target); });
    HttpClient http;
    MatrixClient mc = client(hs.baseUrl(), http);
    auto joined = mc.postJoin("!r:s");
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().text, "Post \"" + hs.baseUrl() +
                                       "/_matrix/client/r0/join/%21r:s\": the homeserver redirects to "
                                       "\"https://127.0.0.1/x/_matrix/client/r0/join/%21r:s\": use its https:// URL");
    EXPECT_EQ(hs.requests().size(), 1u);
  }
}

TEST(MatrixClientRedirects, NineHopsStillArrive) {
  int answers = 0;
  FakeHomeserver hs([&](const RecordedRequest& r) { return ++answers < 10 ? redirect(307, r.target) : json(200, "{}"); });
  HttpClient http;
  MatrixClient mc = client(hs.baseUrl(), http);
  ASSERT_TRUE(mc.postJoin("!r:s"));
  EXPECT_EQ(hs.requests().size(), 10u);
}

class TlsHomeserver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new test::TestCa(test::makeTestCa({"127.0.0.1", "localhost", "homeserver.test"})); }
  static void TearDownTestSuite() {
    test::removeTree(ca_->dir);
    delete ca_;
  }
  static test::TestCa* ca_;
};
test::TestCa* TlsHomeserver::ca_ = nullptr;

TEST_F(TlsHomeserver, VerifiesAgainstTheTrustedCa) {
  ScopedEnv trust("SSL_CERT_FILE", ca_->caFile);
  struct Case {
    const char* name;
    const test::TlsFiles* served;
    std::string cause;  // empty: success
    std::string code;   // what the hint goes by
  };
  const Case cases[] = {
      {"trusted chain and name", &ca_->server, "", ""},
      {"self-signed certificate", &ca_->untrusted, "certificate", "untrusted"},
      // libcurl checks the name itself, after OpenSSL found the chain good.
      {"name does not match", &ca_->wrongName, "127.0.0.1", "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs(accepting, c.served);
    HttpClient http;
    MatrixClient mc = client(hs.baseUrl(), http);
    auto joined = mc.postJoin("!r:s");
    if (c.cause.empty()) {
      EXPECT_TRUE(joined) << joined.error().text;
      EXPECT_EQ(hs.requests().size(), 1u);
    } else {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().kind, ErrorKind::TlsVerification);
      EXPECT_EQ(hs.connectionCount(), 1);  // a refused certificate is not tried again
      EXPECT_THAT(joined.error().text, ::testing::StartsWith("Post \"" + hs.baseUrl() + "/_matrix"));
      EXPECT_THAT(joined.error().text, HasSubstr(c.cause));
      EXPECT_EQ(joined.error().code, c.code);
      EXPECT_TRUE(hs.requests().empty());
    }
  }
}

// An https proxy's TLS takes the homeserver's trust; what it, or a server,
// refuses for good is said once, with what it was, and not tried again.
TEST_F(TlsHomeserver, ProxyTrustAndRefusalsThatEndAtOnce) {
  FakeHomeserver hs(accepting, &ca_->server);
  const std::string named = "https://homeserver.test:" + std::to_string(hs.port());
  const std::string folder = ca_->dir + "/hashed";
  std::filesystem::create_directory(folder);
  test::copyCaHashed(*ca_, folder);
  test::TlsFiles oldTls = ca_->server;
  oldTls.maxVersion = TLS1_1_VERSION;
  FakeHomeserver old(accepting, &oldTls);
  test::FakeConnectProxy tlsProxy(hs.port(), {&ca_->server, ""});
  test::FakeConnectProxy untrustedProxy(hs.port(), {&ca_->untrusted, ""});
  test::FakeConnectProxy misnamedProxy(hs.port(), {&ca_->wrongName, ""});
  test::FakeConnectProxy loginProxy(hs.port(), {nullptr, "ci:pw"});
  test::FakeConnectProxy oldProxy(hs.port(), {&oldTls, ""});
  FakeHomeserver plainHs(accepting);
  test::FakeConnectProxy plainProxy(hs.port(), {nullptr, ""});
  const auto asHttps = [](std::string url) { return url.replace(0, 4, "https"); };
  const std::string loginAt = "ci:pw@127.0.0.1:" + std::to_string(loginProxy.port());
  struct Case {
    const char* name;
    std::string url;
    std::string proxy;
    std::map<std::string, std::string> trust;  // SSL_CERT_FILE, SSL_CERT_DIR
    std::string cause;                          // empty: success
    std::string code;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"an https proxy trusted through SSL_CERT_FILE", named, tlsProxy.url(), {{"SSL_CERT_FILE", ca_->caFile}}, "", "",
       ErrorKind::Other},
      {"an https proxy trusted through SSL_CERT_DIR", named, tlsProxy.url(), {{"SSL_CERT_DIR", folder}}, "", "",
       ErrorKind::Other},
      {"an https proxy's certificate not trusted", named, untrustedProxy.url(), {{"SSL_CERT_FILE", ca_->caFile}},
       "the HTTPS proxy's certificate: SSL certificate problem: self-signed certificate", "proxy-untrusted",
       ErrorKind::TlsVerification},
      {"an https proxy's certificate for another name", named, misnamedProxy.url(), {{"SSL_CERT_FILE", ca_->caFile}},
       "the HTTPS proxy's certificate: ", "proxy-name", ErrorKind::TlsVerification},
      {"407 to the CONNECT", named, "http://127.0.0.1:" + std::to_string(loginProxy.port()),
       {{"SSL_CERT_FILE", ca_->caFile}}, "CONNECT tunnel failed, response 407", "proxy-login", ErrorKind::Refused},
      {"the proxy's login given", named, "http://" + loginAt, {{"SSL_CERT_FILE", ca_->caFile}}, "", "",
       ErrorKind::Other},
      {"a server of TLS 1.0 and 1.1 only", old.baseUrl(), "", {{"SSL_CERT_FILE", ca_->caFile}},
       "the homeserver speaks only TLS older than 1.2", "tls-version", ErrorKind::TlsHandshake},
      {"an https proxy of TLS 1.0 and 1.1 only", named, oldProxy.url(), {{"SSL_CERT_FILE", ca_->caFile}},
       "the HTTPS proxy speaks only TLS older than 1.2", "proxy-tls-version", ErrorKind::TlsHandshake},
      {"an https URL for a plain-HTTP port", asHttps(plainHs.baseUrl()), "", {{"SSL_CERT_FILE", ca_->caFile}},
       "the homeserver's port answers in plain HTTP, not TLS", "plain-http", ErrorKind::TlsHandshake},
      {"an https proxy URL for a plain-HTTP proxy", named, asHttps(plainProxy.url()), {{"SSL_CERT_FILE", ca_->caFile}},
       "the HTTPS proxy's port answers in plain HTTP, not TLS", "proxy-plain-http", ErrorKind::TlsHandshake},
      {"a proxy of a scheme no proxy has", named, "ftp://ci:pw@127.0.0.1:21", {{"SSL_CERT_FILE", ca_->caFile}},
       "the proxy in HTTPS_PROXY starts with \"ftp://\", which is no proxy's scheme", "", ErrorKind::Refused},
      {"SSL_CERT_DIR names no folder", hs.baseUrl(), "", {{"SSL_CERT_DIR", ca_->dir + "/missing"}},
       "error setting certificate path: " + ca_->dir + "/missing (SSL_CERT_DIR): no such folder", "",
       ErrorKind::TlsVerification},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> trust;
    for (const auto& [name, value] : c.trust) trust.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    HttpProxyEnvironment env{c.proxy, "", ""};
    HttpClient http({}, &env);
    MatrixClient mc = client(c.url, http);
    std::vector<std::string> notices;
    mc.retryNotice = [&](const std::string& line) { notices.push_back(line); };
    const size_t before = hs.requests().size();
    auto joined = mc.postJoin("!r:s");
    if (c.cause.empty()) {
      EXPECT_TRUE(joined) << joined.error().text;
      EXPECT_EQ(hs.requests().size(), before + 1);
      continue;
    }
    ASSERT_FALSE(joined);
    EXPECT_THAT(joined.error().text, HasSubstr(c.cause));
    EXPECT_EQ(joined.error().code, c.code);
    EXPECT_EQ(joined.error().kind, c.kind);
    EXPECT_TRUE(notices.empty()) << notices.front();
    EXPECT_EQ(hs.requests().size(), before);
  }
  EXPECT_EQ(loginProxy.connectLines().size(), 2u);  // one refused, one with the login
  EXPECT_EQ(old.connectionCount(), 1);
}

TEST_F(TlsHomeserver, HttpsToHttpRedirectDropsTheToken) {
  ScopedEnv trust("SSL_CERT_FILE", ca_->caFile);
  FakeHomeserver plain([](const RecordedRequest&) { return json(200, "{}"); });
  const std::string elsewhere = "http://localhost:" + std::to_string(plain.port());
  FakeHomeserver hs([&](const RecordedRequest& r) { return redirect(307, elsewhere + r.target); }, &ca_->server);
  HttpClient http;
  MatrixClient mc = client(hs.baseUrl(), http);
  ASSERT_TRUE(mc.postJoin("!r:s"));
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_FALSE(plain.requests()[0].hasHeader("Authorization"));
}

// From an https URL, .well-known names where the token goes: over plain
// http anyone on the path could name a homeserver of their own.
TEST_F(TlsHomeserver, DiscoveryFromHttpsStaysOnHttps) {
  ScopedEnv trust("SSL_CERT_FILE", ca_->caFile);
  FakeHomeserver elsewhere(accepting, &ca_->server);  // https, with a valid certificate
  FakeHomeserver plainHomeserver(accepting);
  FakeHomeserver plain([&](const RecordedRequest&) {
    return json(200, R"({"m.homeserver":{"base_url":")" + elsewhere.baseUrl() + R"("}})");
  });
  std::string wellKnown;  // the site's answer to .well-known
  FakeHomeserver site(
      [&](const RecordedRequest& r) {
        if (r.target == "/.well-known/matrix/client") {
          if (wellKnown == "redirect") return redirect(302, plain.baseUrl() + r.target);
          return json(200, wellKnown);
        }
        return json(404, "<html>Not Found</html>");
      },
      &ca_->server);
  struct Case {
    const char* name;
    std::string wellKnown;
    std::string notice;
  };
  const Case cases[] = {
      {"a redirect to plain http", "redirect",
       "Not using the .well-known/matrix/client of " + site.baseUrl() + ": Get \"" + site.baseUrl() +
           "/.well-known/matrix/client\": redirected to \"" + plain.baseUrl() +
           "/.well-known/matrix/client\", which leaves https"},
      {"a plain-http homeserver named", R"({"m.homeserver":{"base_url":")" + plainHomeserver.baseUrl() + R"("}})",
       "Not using the .well-known/matrix/client of " + site.baseUrl() + ": it names the plain-http homeserver \"" +
           plainHomeserver.baseUrl() + "\", which would get the token in clear"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wellKnown = c.wellKnown;
    HttpClient http;
    MatrixClient mc = client(site.baseUrl(), http);
    std::vector<std::string> notices;
    mc.retryNotice = [&](const std::string& line) { notices.push_back(line); };
    auto joined = mc.postJoin("!r:s");
    ASSERT_FALSE(joined);
    EXPECT_THAT(joined.error().text, HasSubstr("msg=Failed to POST JSON to /_matrix/client/v3/join/!r:s: "));
    EXPECT_THAT(notices, ::testing::ElementsAre(c.notice));
  }
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(plainHomeserver.requests().empty());
}

TEST_F(TlsHomeserver, ConnectProxyCarriesNamedHostsAndLoopbackGoesDirect) {
  ScopedEnv trust("SSL_CERT_FILE", ca_->caFile);
  FakeHomeserver hs(accepting, &ca_->server);
  test::FakeConnectProxy proxy(hs.port());
  const std::string named = "https://homeserver.test:" + std::to_string(hs.port());

  {
    SCOPED_TRACE("named host through the proxy");
    HttpProxyEnvironment env{proxy.url(), "", ""};
    HttpClient http({}, &env);
    MatrixClient mc = client(named, http);
    ASSERT_TRUE(mc.postJoin("!r:s"));
    ASSERT_TRUE(mc.putRoomMessage("!r:s", message("via proxy")));
    ASSERT_GE(proxy.connectLines().size(), 1u);
    EXPECT_EQ(proxy.connectLines()[0], "CONNECT homeserver.test:" + std::to_string(hs.port()) + " HTTP/1.1");
    EXPECT_EQ(hs.requests().size(), 2u);
  }
  const size_t seen = proxy.connectLines().size();
  {
    SCOPED_TRACE("loopback is always direct");
    HttpProxyEnvironment env{proxy.url(), "", ""};
    HttpClient http({}, &env);
    MatrixClient mc = client(hs.baseUrl(), http);
    ASSERT_TRUE(mc.postJoin("!r:s"));
    EXPECT_EQ(proxy.connectLines().size(), seen);
  }
  {
    SCOPED_TRACE("NO_PROXY names the host");
    HttpProxyEnvironment env{proxy.url(), "", "homeserver.test"};
    HttpClient http({}, &env);
    MatrixClient mc = client(named, http);
    auto joined = mc.postJoin("!r:s");
    EXPECT_FALSE(joined);  // homeserver.test does not resolve without the proxy
    EXPECT_EQ(proxy.connectLines().size(), seen);
  }
}

// A listening socket that never accepts: the TCP connection stands (the
// kernel completes it) and nothing ever answers what goes over it.
struct SilentListener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  SilentListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd); }
};

// The TLS handshake's limit, and through a proxy the CONNECT it waits
// behind: what stalled is named.
TEST(MatrixClientFailures, SilentTlsServerOrProxyHitsTheHandshakeLimit) {
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  const std::string at = "127.0.0.1:" + std::to_string(silent.port);
  HttpTimings timings;
  timings.tlsHandshake = std::chrono::milliseconds(300);
  const HttpProxyEnvironment direct{"", "", ""};
  const HttpProxyEnvironment proxied{"http://" + at, "", ""};
  struct Case {
    const char* name;
    const HttpProxyEnvironment* proxies;
    std::string url;
    std::string cause;
  } cases[] = {
      {"a silent server", &direct, "https://" + at, ": TLS handshake timeout"},
      {"a proxy that answers no CONNECT", &proxied, "https://homeserver.test", ": the proxy answered no CONNECT within 0.3 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient http(timings, c.proxies);
    MatrixClient mc = client(c.url, http);
    // Past the listen backlog a second attempt would wait for the connect
    // limit instead; that it is repeated at all is the kind's business.
    mc.retryPolicy.maxAttempts = 1;
    auto joined = mc.postJoin("!r:s");
    ASSERT_FALSE(joined);
    EXPECT_THAT(joined.error().text, ::testing::EndsWith(c.cause));
    EXPECT_EQ(joined.error().kind, ErrorKind::Timeout);
  }
}

}  // namespace
}  // namespace roomcast
