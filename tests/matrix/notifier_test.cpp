// The Matrix road as main.cpp calls it: the options reach the wire, the send
// goes to the room the join named, a bad option stops the run before any
// request, and a list of rooms is posted to room by room, each room once.
#include "matrix/notifier.h"

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fakes/fake_homeserver.h"

namespace roomcast {
namespace {

using test::FakeHomeserver;
using test::FakeResponse;
using test::RecordedRequest;

// The method alone tells a join (POST) from a send. The room ID given for a join differs from any
// alias the tests list, so a send's path shows whether the ID from the answer was used.
FakeResponse answer(const RecordedRequest& req) {
  FakeResponse r;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = req.method == "POST" ? R"({"room_id":"!joined:s"})" : R"({"event_id":"$e"})";
  return r;
}

TEST(MatrixNotifier, SendsToTheJoinedRoomInTheChosenForm) {
  FakeHomeserver hs(answer);
  HttpClient http;
  MatrixDeliveryOptions options;
  options.msgtype = "m.notice";
  options.format = "html";
  options.http = &http;
  std::vector<std::string> notices;
  options.prepare = [&](MatrixClient& client) {
    client.retryNotice = [&](const std::string& line) { notices.push_back(line); };
  };
  const Status status = notifyMatrix(hs.baseUrl(), {"#ci:s"}, "@bot:s", "tok", "<b>green</b>", options);
  ASSERT_TRUE(status) << status.error().text;
  const auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/_matrix/client/r0/join/%23ci:s");
  EXPECT_EQ(reqs[2].target, "/_matrix/client/r0/rooms/%21joined:s/state/m.room.encryption");
  EXPECT_THAT(reqs[1].target, ::testing::StartsWith("/_matrix/client/r0/rooms/%21joined:s/send/m.room.message/"));
  EXPECT_EQ(reqs[1].body,
            "{\"body\":\"green\",\"format\":\"org.matrix.custom.html\",\"formatted_body\":\"\\u003cb\\u003egreen\\u003c/b\\u003e\","
            "\"msgtype\":\"m.notice\"}\n");
  EXPECT_TRUE(notices.empty());

  // Bytes that are not UTF-8 cannot go in an event: U+FFFD, and a word of it.
  MatrixDeliveryOptions plain;
  plain.http = &http;
  plain.prepare = options.prepare;
  ASSERT_TRUE(notifyMatrix(hs.baseUrl(), {"#ci:s"}, "@bot:s", "tok", "green \xff", plain));
  EXPECT_EQ(hs.requests()[4].body, "{\"body\":\"green \\ufffd\",\"msgtype\":\"m.text\"}\n");
  EXPECT_EQ(notices, (std::vector<std::string>{"matrix_msg holds bytes that are not UTF-8, which no Matrix event "
                                               "carries: each goes as U+FFFD"}));

  for (auto [msgtype, format] : {std::pair{"m.emote", ""}, {"", "rst"}}) {
    SCOPED_TRACE(std::string(msgtype) + format);
    MatrixDeliveryOptions bad;
    bad.msgtype = msgtype;
    bad.format = format;
    bad.http = &http;
    EXPECT_FALSE(notifyMatrix(hs.baseUrl(), {"#ci:s"}, "@bot:s", "tok", "hi", bad));
  }
  EXPECT_EQ(hs.requests().size(), 6u);
}

// The bound is the delivery's, rendering included: time spent before the
// first request (here in prepare, which runs after the rendering) is time
// the requests no longer have.
// The join's answer decides where the message goes: a room ID's join must
// answer that ID, an alias's some room ID; else nothing is sent.
TEST(MatrixNotifier, TheRoomAJoinAnswered) {
  const std::optional<std::string> none;
  struct Case {
    const char* room;
    std::optional<std::string> answered;
    std::string targetOrCause;
  };
  const Case cases[] = {
      {"!r:s", "!r:s", "!r:s"},
      {"#a:s", "!x:s", "!x:s"},
      {"!r:s", none, "no room ID"},
      {"#a:s", none, "no room ID"},
      {"#a:s", "", "no room ID"},
      {"!r:s", "!x:s", "another room, \"!x:s\""},
      {"#a:s", "#a:s", "\"#a:s\", which is no room ID"},
      {"#a:s", "x", "\"x\", which is no room ID"},
  };
  for (const auto& c : cases) {
    const auto joined = joinedRoom(c.room, c.answered);
    EXPECT_EQ(joined ? *joined : joined.error().text, c.targetOrCause) << c.room << " " << c.answered.value_or("-");
  }
}

// The bound is the delivery's, rendering included: time spent before the
// first request (here in prepare, which runs after the rendering) is time
// the requests no longer have.
TEST(MatrixNotifier, TheBoundStartsBeforeTheMessageIsRendered) {
  FakeHomeserver hs(answer);
  HttpClient http;
  MatrixDeliveryOptions options;
  options.format = "markdown";
  options.http = &http;
  // The hook sleeps 150 ms against a limit of 100 ms. The limit is set only here, yet it has to
  // count from a moment before the hook, or the sleep would go unnoticed and the join would be
  // sent.
  options.prepare = [](MatrixClient& client) {
    client.deliveryLimit = std::chrono::milliseconds(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  };
  const Status status = notifyMatrix(hs.baseUrl(), {"#ci:s"}, "@bot:s", "tok", "*green*", options);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "the message took the whole 0.1 s to render");
  EXPECT_TRUE(hs.requests().empty());
}

// A homeserver where each room's join or send may be scripted to fail. A
// join of "#x:s" or "!x:s" answers the room ID "!x:s", so an alias and its
// ID name one room, unless joinAnswers says otherwise.
struct RoomScript {
  std::map<std::string, FakeResponse> joinFails;  // by room as listed
  std::map<std::string, FakeResponse> sendFails;  // by room ID
  std::map<std::string, std::string> joinAnswers = {};  // the room_id a join answers, by room as listed
};

// The path must hold /join/ (6 characters) or /rooms/ (7). A join's room runs to the end of the
// path, a send's to the next slash. The first three characters are the escaped sigil: "%23a:s"
// becomes "#a:s", and anything but %23 is taken for "!".
std::string roomOf(const RecordedRequest& req) {
  const std::string& t = req.target;
  const bool join = req.method == "POST";
  const size_t at = t.find(join ? "/join/" : "/rooms/") + (join ? 6 : 7);
  std::string room = t.substr(at, join ? std::string::npos : t.find('/', at) - at);
  return (room.rfind("%23", 0) == 0 ? "#" : "!") + room.substr(3);
}

FakeHomeserver::Handler scripted(RoomScript script) {
  return [script](const RecordedRequest& req) {
    const std::string room = roomOf(req);
    const auto& fails = req.method == "POST" ? script.joinFails : script.sendFails;
    if (auto f = fails.find(room); f != fails.end()) return f->second;
    FakeResponse r;
    r.headers.emplace_back("Content-Type", "application/json");
    std::string joined = "!" + room.substr(1);
    if (auto a = script.joinAnswers.find(room); a != script.joinAnswers.end()) joined = a->second;
    r.body = req.method == "POST" ? R"({"room_id":")" + joined + R"("})" : R"({"event_id":"$e"})";
    return r;
  };
}

// The extra text is pasted in before the closing brace, so it has to begin with a comma, as in
// ,"retry_after_ms":600000.
FakeResponse matrixError(int status, const std::string& errcode, const std::string& extra = "") {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = R"({"errcode":")" + errcode + R"(","error":"no")" + extra + "}";
  return r;
}

// "POST #a:s" for a join, "PUT !a:s" for a send.
std::vector<std::string> roads(const std::vector<RecordedRequest>& reqs) {
  std::vector<std::string> out;
  // The look at a room's encryption after its send is not what these count.
  for (const auto& req : reqs)
    if (req.target.find("/state/") == std::string::npos) out.push_back(req.method + " " + roomOf(req));
  return out;
}

// A transaction ID differs from one send to the next, so two error texts that quote a send's path
// can be compared only once it is replaced by a fixed word.
std::string withoutTransactions(const std::string& text) {
  static const std::regex id("m\\.room\\.message/rc[0-9]+-[0-9a-f]+");
  return std::regex_replace(text, id, "m.room.message/TXN");
}

// A first wait of 1 ms keeps the repeats after a gateway error from slowing the tests. The options
// hold only a pointer to http, which must outlive them.
MatrixDeliveryOptions quick(HttpClient& http) {
  MatrixDeliveryOptions options;
  options.http = &http;
  options.prepare = [](MatrixClient& client) {
    client.retryPolicy.firstWait = std::chrono::milliseconds(1);
    client.retryNotice = [](const std::string&) {};
  };
  return options;
}

TEST(MatrixRooms, EachRoomOnceARefusalOfOneRoomLeavesTheOthers) {
  FakeResponse proxyRefusal;
  proxyRefusal.status = 403;
  proxyRefusal.body = "<html>Forbidden</html>";
  FakeResponse gateway;
  gateway.status = 502;
  FakeResponse page;  // a 2xx that is no reply: the send may have been posted
  page.body = "<html>OK</html>";
  struct Case {
    const char* name;
    std::vector<std::string> rooms;
    RoomScript script;
    std::vector<std::string> requests;
    // "" for success; else the error, where "<room>" stands for the error
    // that room alone gets today.
    std::string error;
  };
  const Case cases[] = {
      {"a send refused in the middle",
       {"!a:s", "!b:s", "!c:s"},
       {{}, {{"!b:s", matrixError(403, "M_FORBIDDEN")}}},
       {"POST !a:s", "PUT !a:s", "POST !b:s", "PUT !b:s", "POST !c:s", "PUT !c:s"},
       "posted to !a:s and !c:s; !b:s failed: <!b:s>"},
      {"unknown alias first, too large last",
       {"#a:s", "!b:s", "!c:s"},
       {{{"#a:s", matrixError(404, "M_NOT_FOUND")}}, {{"!c:s", matrixError(413, "M_TOO_LARGE")}}},
       {"POST #a:s", "POST !b:s", "PUT !b:s", "POST !c:s", "PUT !c:s"},
       "posted to !b:s; #a:s failed: <#a:s>; !c:s failed: <!c:s>"},
      {"the token refused on the first join",
       {"!a:s", "!b:s", "!c:s"},
       {{{"!a:s", matrixError(401, "M_UNKNOWN_TOKEN")}}, {}},
       {"POST !a:s"},
       "!a:s failed: <!a:s>; not tried: !b:s and !c:s"},
      {"the token missing, though the status says 403",
       {"!a:s", "!b:s", "!c:s"},
       {{{"!b:s", matrixError(403, "M_MISSING_TOKEN")}}, {}},
       {"POST !a:s", "PUT !a:s", "POST !b:s"},
       "posted to !a:s; !b:s failed: <!b:s>; not tried: !c:s"},
      {"rate-limited past the bound",
       {"!a:s", "!b:s", "!c:s"},
       {{{"!b:s", matrixError(429, "M_LIMIT_EXCEEDED", R"(,"retry_after_ms":600000)")}}, {}},
       {"POST !a:s", "PUT !a:s", "POST !b:s"},
       "posted to !a:s; !b:s failed: <!b:s>; not tried: !c:s"},
      {"a gateway error after its repeats",
       {"!a:s", "!b:s"},
       {{{"!a:s", gateway}}, {}},
       {"POST !a:s", "POST !a:s", "POST !a:s", "POST !a:s"},
       "!a:s failed: <!a:s>; not tried: !b:s"},
      {"a 403 that is no Matrix answer",
       {"!a:s", "!b:s"},
       {{{"!a:s", proxyRefusal}}, {}},
       {"POST !a:s"},
       "!a:s failed: <!a:s>; not tried: !b:s"},
      {"a send whose answer is no reply",
       {"!a:s", "!b:s", "!c:s"},
       {{}, {{"!b:s", page}}},
       {"POST !a:s", "PUT !a:s", "POST !b:s", "PUT !b:s"},
       "posted to !a:s; !b:s may have the message: <!b:s>; not tried: !c:s"},
      {"a room ID's join answering another room",
       {"!a:s", "!b:s", "!c:s", "!d:s"},
       {{}, {}, {{"!b:s", "!evil:attacker.test"}, {"!c:s", "!a:s"}}},
       {"POST !a:s", "PUT !a:s", "POST !b:s", "POST !c:s", "POST !d:s", "PUT !d:s"},
       "posted to !a:s and !d:s; !b:s failed: <!b:s>; !c:s failed: <!c:s>"},
      {"an alias's join answering what is no room ID",
       {"#a:s", "#b:s"},
       {{}, {}, {{"#a:s", "!x\\u001b[2J:s"}, {"#b:s", "!b:s/../../admin"}}},
       {"POST #a:s", "POST #b:s"},
       "#a:s failed: <#a:s>; #b:s failed: <#b:s>"},
      {"an alias naming a listed room later",
       {"#x:s", "!b:s", "!a:s"},
       {{}, {}, {{"#x:s", "!a:s"}}},
       {"POST #x:s", "PUT !a:s", "POST !b:s", "PUT !b:s", "POST !a:s"},
       ""},
      {"the same text twice and more",
       {"!a:s", "!a:s", "!b:s", "!a:s"},
       {},
       {"POST !a:s", "PUT !a:s", "POST !b:s", "PUT !b:s"},
       ""},
      {"an alias and its room ID",
       {"#a:s", "!a:s", "!b:s"},
       {},
       {"POST #a:s", "PUT !a:s", "POST !a:s", "POST !b:s", "PUT !b:s"},
       ""},
      {"an alias and its ID, where the room refuses the send",
       {"#a:s", "!b:s", "!a:s"},
       {{}, {{"!a:s", matrixError(403, "M_FORBIDDEN")}}},
       {"POST #a:s", "PUT !a:s", "POST !b:s", "PUT !b:s", "POST !a:s"},
       "posted to !b:s; #a:s and !a:s failed: <#a:s>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs(scripted(c.script));
    HttpClient http;
    const MatrixDeliveryOptions options = quick(http);
    const Status status = notifyMatrix(hs.baseUrl(), c.rooms, "@bot:s", "tok", "hi", options);
    EXPECT_EQ(roads(hs.requests()), c.requests);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().text;
      continue;
    }
    ASSERT_FALSE(status);
    // Each room's part is the error it gets when it is the only one, but
    // for the transaction ID in a send's path.
    std::string expected = c.error;
    for (size_t open = 0; (open = expected.find('<', open)) != std::string::npos;) {
      const size_t close = expected.find('>', open);
      const std::string room = expected.substr(open + 1, close - open - 1);
      const Status alone = notifyMatrix(hs.baseUrl(), {room}, "@bot:s", "tok", "hi", options);
      ASSERT_FALSE(alone) << room;
      expected.replace(open, close - open + 1, alone.error().text);
      open += alone.error().text.size();
    }
    EXPECT_EQ(withoutTransactions(status.error().text), withoutTransactions(expected));
  }
}

// Three rooms, one connection, three transactions.
TEST(MatrixRooms, OneConnectionAndATransactionPerSend) {
  FakeHomeserver hs(scripted({}));
  HttpClient http;
  const Status status = notifyMatrix(hs.baseUrl(), {"!a:s", "#b:s", "!c:s"}, "@bot:s", "tok", "hi", quick(http));
  ASSERT_TRUE(status) << status.error().text;
  // A set drops repeats, so a size of 3 means that no two sends shared an ID. A homeserver takes a
  // repeated ID for the same message sent again.
  std::set<std::string> transactions;
  for (const auto& req : hs.requests())
    if (req.method == "PUT") transactions.insert(req.target.substr(req.target.rfind('/') + 1));
  EXPECT_EQ(transactions.size(), 3u);
  EXPECT_EQ(hs.connectionCount(), 1);
}

// The bound is the delivery's, not each room's: each room's join and send
// fit in it, the six rooms' do not.
TEST(MatrixRooms, OneBoundForAllTheRooms) {
  FakeHomeserver hs([](const RecordedRequest& req) {
    FakeResponse r = scripted({})(req);
    r.trickleLines = 2;
    r.tricklePause = std::chrono::milliseconds(100);
    return r;
  });
  HttpClient http;
  MatrixDeliveryOptions options = quick(http);
  options.prepare = [](MatrixClient& client) {
    client.deliveryLimit = std::chrono::milliseconds(900);
    client.retryNotice = [](const std::string&) {};
  };
  const std::vector<std::string> rooms{"!a:s", "!b:s", "!c:s", "!d:s", "!e:s", "!f:s"};
  const auto start = std::chrono::steady_clock::now();
  const Status status = notifyMatrix(hs.baseUrl(), rooms, "@bot:s", "tok", "hi", options);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ErrorKind::Timeout);
  // The room the bound ended failed (or may have the message); the rooms
  // after it were never tried, and are not said to have failed.
  EXPECT_THAT(status.error().text, ::testing::HasSubstr("timed out after 0.9 s"));
  EXPECT_THAT(status.error().text, ::testing::HasSubstr("; not tried: "));
  EXPECT_THAT(status.error().text, ::testing::EndsWith(" and !f:s"));
  EXPECT_LT(took, std::chrono::seconds(10));  // no hang
}

// The run's end, set before the delivery began, bounds it too: a homeserver
// that would answer within the client's own bound is cut off by the run's.
TEST(MatrixRooms, TheRunsDeadlineHolds) {
  FakeHomeserver hs([](const RecordedRequest& req) {
    FakeResponse r = scripted({})(req);
    r.trickleLines = 2;
    r.tricklePause = std::chrono::milliseconds(400);
    return r;
  });
  HttpClient http;
  MatrixDeliveryOptions options = quick(http);
  options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  const Status status = notifyMatrix(hs.baseUrl(), {"!a:s"}, "@bot:s", "tok", "hi", options);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ErrorKind::Timeout);
  EXPECT_THAT(status.error().text, ::testing::HasSubstr("timed out after 120 s waiting for the homeserver"));
}

// What a hint may go by: the room as the user wrote it, never one the
// homeserver named; and "no homeserver there" only while nothing has
// answered as one.
TEST(MatrixRooms, WhatTheHintsGoBy) {
  FakeResponse plain404;
  plain404.status = 404;
  plain404.body = "404 page not found";
  {
    FakeHomeserver hs(scripted({{}, {{"!x:s", matrixError(403, "M_FORBIDDEN")}}, {{"#a:s", "!x:s"}}}));
    HttpClient http;
    const Status status = notifyMatrix(hs.baseUrl(), {"#a:s"}, "@bot:s", "tok", "hi", quick(http));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().step, "send");
    EXPECT_EQ(status.error().subject, "#a:s");
    EXPECT_THAT(status.error().text, ::testing::HasSubstr("/rooms/!x:s/send/"));
  }
  {
    FakeHomeserver hs(scripted({{}, {}, {{"#a:s", "!x\\u001b[2J:s"}}}));
    HttpClient http;
    const Status status = notifyMatrix(hs.baseUrl(), {"#a:s"}, "@bot:s", "tok", "hi", quick(http));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text,
              "the homeserver answered the join of #a:s with \"!x\\x1b[2J:s\", which is no room ID: nothing sent");
    EXPECT_EQ(status.error().subject, "#a:s");
    EXPECT_EQ(hs.requests().size(), 1u);
  }
  struct Case {
    const char* name;
    std::vector<std::string> rooms;
    RoomScript script;
    std::vector<std::string> codes;  // of each cause, or of the one error
  };
  const Case cases[] = {
      {"a plain 404 before any answer", {"!a:s"}, {{{"!a:s", plain404}}, {}, {}}, {"no-homeserver"}},
      {"a plain 404 after a room was posted", {"!a:s", "!b:s"}, {{{"!b:s", plain404}}, {}, {}}, {""}},
      {"a plain 404 after a Matrix refusal",
       {"!a:s", "!b:s"},
       {{{"!a:s", matrixError(403, "M_FORBIDDEN")}, {"!b:s", plain404}}, {}, {}},
       {"M_FORBIDDEN", ""}},
      {"a plain 404 to the send of a joined room", {"!a:s"}, {{}, {{"!a:s", plain404}}, {}}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs([&c, &plain404](const RecordedRequest& req) {
      if (req.method == "GET") return plain404;  // no .well-known
      return scripted(c.script)(req);
    });
    HttpClient http;
    const Status status = notifyMatrix(hs.baseUrl(), c.rooms, "@bot:s", "tok", "hi", quick(http));
    ASSERT_FALSE(status);
    std::vector<std::string> codes;
    if (status.error().causes.empty()) codes.push_back(status.error().code);
    for (const Error& cause : status.error().causes) codes.push_back(cause.code);
    EXPECT_EQ(codes, c.codes);
  }
}

}  // namespace
}  // namespace roomcast
