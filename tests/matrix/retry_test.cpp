// Which failures are repeated and after what wait, and the delivery's one
// time bound, against the fake homeserver with the waits and the bound shrunk.
#include "matrix/retry.h"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "matrix/client.h"
#include "tests/fakes/fake_homeserver.h"

namespace roomcast {
namespace {

using std::chrono::milliseconds;
using test::FakeHomeserver;
using test::FakeResponse;
using test::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(RetryRules, WhatIsRepeatedAndAfterWhichWait) {
  const RetryPolicy policy;
  auto status = [](int code) { return Error{"x", ErrorKind::HttpStatus, code}; };
  struct Case {
    const char* name;
    Error error;
    FailureDetails details;
    int attempt;
    std::optional<milliseconds> wait;
  };
  const Case cases[] = {
      {"502 first", status(502), {}, 1, milliseconds(1000)},
      {"503 second", status(503), {}, 2, milliseconds(2000)},
      {"504 third", status(504), {}, 3, milliseconds(4000)},
      {"no fifth attempt", status(503), {}, 4, std::nullopt},
      {"connection refused", {"x", ErrorKind::Network}, {}, 1, milliseconds(1000)},
      {"one attempt's time-out", {"x", ErrorKind::Timeout}, {}, 2, milliseconds(2000)},
      {"429 with its own wait", status(429), {"M_LIMIT_EXCEEDED", milliseconds(1500)}, 1, milliseconds(1500)},
      {"429 without a wait", status(429), {"M_LIMIT_EXCEEDED", std::nullopt}, 3, milliseconds(5000)},
      {"429 from a proxy", status(429), {}, 1, milliseconds(5000)},
      {"429 naming a wait beyond a day", status(429), {"", milliseconds(1LL << 62)}, 1, milliseconds(86400000)},
      {"429 with another errcode", status(429), {"M_FORBIDDEN", std::nullopt}, 1, std::nullopt},
      {"500", status(500), {}, 1, std::nullopt},
      {"400", status(400), {}, 1, std::nullopt},
      {"401", status(401), {"M_UNKNOWN_TOKEN", std::nullopt}, 1, std::nullopt},
      {"403", status(403), {"M_FORBIDDEN", std::nullopt}, 1, std::nullopt},
      {"404", status(404), {}, 1, std::nullopt},
      {"413", status(413), {}, 1, std::nullopt},
      {"certificate", {"x", ErrorKind::TlsVerification}, {}, 1, std::nullopt},
      {"name resolution", {"x", ErrorKind::NameResolution}, {}, 1, std::nullopt},
      {"URL or setting", {"x", ErrorKind::Other}, {}, 1, std::nullopt},
      {"2xx that is no reply", {"x", ErrorKind::BadAnswer}, {}, 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retryWait(c.error, c.details, c.attempt, policy), c.wait) << c.name;
}

TEST(RetryRules, RetryAfterAndWaitTexts) {
  const std::pair<const char*, std::optional<milliseconds>> retryAfter[] = {
      {"0", milliseconds(0)},
      {"7", milliseconds(7000)},
      {"99999999999999999999", milliseconds(9999999000)},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
  };
  for (const auto& [text, wait] : retryAfter) EXPECT_EQ(parseRetryAfter(text), wait) << text;

  const std::pair<long long, const char*> waits[] = {
      {0, "0ms"}, {20, "20ms"}, {1000, "1s"}, {2500, "2.5s"}, {1001, "1.001s"}, {90000, "1m30s"}, {3600000, "1h0m0s"},
  };
  for (const auto& [ms, text] : waits) EXPECT_EQ(waitText(milliseconds(ms)), text) << ms;
}

FakeResponse json(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

FakeResponse accepted(const RecordedRequest& req) {
  return json(200, req.method == "POST" ? R"({"room_id":"!r:s"})" : R"({"event_id":"$e"})");
}

// A client whose waits and bound are the test's, and whose retry lines are kept.
struct Delivery {
  explicit Delivery(const std::string& base, milliseconds limit = milliseconds(20000)) {
    auto c = newMatrixClient(base, http);
    EXPECT_TRUE(c);
    client = std::move(*c);
    client.accessToken = "syt_secret";
    client.deliveryLimit = limit;
    client.retryPolicy.firstWait = milliseconds(1);
    client.retryPolicy.rateLimitWait = milliseconds(30);
    client.retryNotice = [this](const std::string& line) { notices.push_back(line); };
  }
  HttpClient http;
  MatrixClient client;
  std::vector<std::string> notices;
};

MessageContent hello() {
  MessageContent m;
  m.body = "hello";
  return m;
}

TEST(MatrixDelivery, AnAnswerThatNeverComesEndsAtTheBound) {
  FakeResponse never;
  never.stall = true;
  FakeResponse halfBody = json(200, R"({"event_id":"$e","pad":")" + std::string(4000, 'x') + "\"}");
  halfBody.stallMidBody = true;
  for (const FakeResponse& answer : {never, halfBody}) {
    SCOPED_TRACE(answer.stall ? "no answer" : "body stalls half-way");
    FakeHomeserver hs([&](const RecordedRequest&) { return answer; });
    Delivery d(hs.baseUrl(), milliseconds(300));
    auto sent = d.client.putRoomMessage("!r:s", hello());
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().text, StartsWith("Put \"" + hs.baseUrl() + "/_matrix/client/r0/rooms/%21r:s/send/"));
    EXPECT_THAT(sent.error().text, ::testing::EndsWith("\": timed out after 0.3 s waiting for the homeserver"));
    EXPECT_EQ(sent.error().kind, ErrorKind::Timeout);
    // No time is left for a second attempt, so none is started.
    EXPECT_EQ(hs.requests().size(), 1u);
    EXPECT_TRUE(d.notices.empty());
  }
}

TEST(MatrixDelivery, RateLimitsAreWaitedOutOnTheSameTransaction) {
  struct Case {
    const char* name;
    FakeResponse limited;
    std::string wait;
  };
  const Case cases[] = {
      {"Retry-After", json(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too many requests","retry_after_ms":20})",
                           {{"Retry-After", "1"}}),
       "1s"},
      {"retry_after_ms", json(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too many requests","retry_after_ms":20})"),
       "20ms"},
      {"no body, as proxies send it", json(429, ""), "30ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sends = 0;
    FakeHomeserver hs([&](const RecordedRequest& req) { return ++sends == 1 ? c.limited : accepted(req); });
    Delivery d(hs.baseUrl());
    auto sent = d.client.putRoomMessage("!r:s", hello());
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(sent->eventId, "$e");
    const auto reqs = hs.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, reqs[1].target);  // one transaction ID: never posted twice
    EXPECT_EQ(reqs[0].body, reqs[1].body);
    ASSERT_EQ(d.notices.size(), 1u);
    EXPECT_THAT(d.notices[0], StartsWith("Retrying in " + c.wait + ": contents=["));
    EXPECT_THAT(d.notices[0], HasSubstr(" code=429 "));
    EXPECT_THAT(d.notices[0], Not(HasSubstr("syt_secret")));
  }
}

TEST(MatrixDelivery, GatewayErrorsAreRepeatedWithGrowingWaits) {
  int joins = 0;
  FakeHomeserver hs([&](const RecordedRequest& req) {
    return ++joins <= 2 ? json(502, "<html>Bad Gateway</html>") : accepted(req);
  });
  Delivery d(hs.baseUrl());
  d.client.retryPolicy.firstWait = milliseconds(10);
  auto joined = d.client.postJoin("!r:s");
  ASSERT_TRUE(joined) << joined.error().text;
  EXPECT_EQ(hs.requests().size(), 3u);
  ASSERT_EQ(d.notices.size(), 2u);
  EXPECT_THAT(d.notices[0], StartsWith("Retrying in 10ms: contents=[60 104 116 109 108 62 "));
  EXPECT_THAT(d.notices[1], StartsWith("Retrying in 20ms: "));
  EXPECT_THAT(d.notices[1], ::testing::EndsWith("msg=Failed to POST JSON to /_matrix/client/r0/join/!r:s: "
                                                "<html>Bad Gateway</html> code=502 wrapped="));
}

TEST(MatrixDelivery, AtMostFourAttemptsAndNoWaitPastTheBound) {
  const FakeResponse unavailable = json(503, R"({"errcode":"M_UNKNOWN","error":"starting"})");
  {
    SCOPED_TRACE("four attempts");
    FakeHomeserver hs([&](const RecordedRequest&) { return unavailable; });
    Delivery d(hs.baseUrl());
    auto joined = d.client.postJoin("!r:s");
    ASSERT_FALSE(joined);
    EXPECT_THAT(joined.error().text, ::testing::EndsWith(" code=503 wrapped=M_UNKNOWN: starting"));
    EXPECT_EQ(hs.requests().size(), 4u);
    EXPECT_EQ(d.notices.size(), 3u);
  }
  {
    SCOPED_TRACE("the wait that would pass the bound is not started");
    // Attempts at about 0, 100 and 300 ms; the next wait of 400 ms would end
    // at 700 ms, past the bound of 500 ms.
    FakeHomeserver hs([&](const RecordedRequest&) { return unavailable; });
    Delivery d(hs.baseUrl(), milliseconds(500));
    d.client.retryPolicy.firstWait = milliseconds(100);
    auto joined = d.client.postJoin("!r:s");
    ASSERT_FALSE(joined);
    EXPECT_THAT(joined.error().text, ::testing::EndsWith(" code=503 wrapped=M_UNKNOWN: starting"));
    EXPECT_EQ(hs.requests().size(), 3u);
    EXPECT_THAT(d.notices, ElementsAre(StartsWith("Retrying in 100ms: "), StartsWith("Retrying in 200ms: ")));
  }
}

TEST(MatrixDelivery, RefusalsFailAtOnce) {
  const std::pair<const char*, FakeResponse> cases[] = {
      {"400", json(400, R"({"errcode":"M_BAD_JSON","error":"bad"})")},
      {"401", json(401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token"})")},
      {"403", json(403, R"({"errcode":"M_FORBIDDEN","error":"not invited"})")},
      {"plain 404", json(404, R"({"errcode":"M_NOT_FOUND","error":"no room"})")},
      {"404 page", json(404, "<html>Not Found</html>")},
      {"413", json(413, R"({"errcode":"M_TOO_LARGE","error":"too large"})")},
      {"429 that is no rate limit", json(429, R"({"errcode":"M_FORBIDDEN","error":"no"})")},
      {"500", json(500, "oops")},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    FakeHomeserver hs([&](const RecordedRequest&) { return answer; });
    Delivery d(hs.baseUrl());
    auto joined = d.client.postJoin("!r:s");
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, ErrorKind::HttpStatus);
    EXPECT_EQ(joined.error().status, answer.status);
    EXPECT_EQ(hs.requests().size(), 1u);
    EXPECT_TRUE(d.notices.empty());
    EXPECT_EQ(d.client.pathPrefix, "/_matrix/client/r0");
  }
}

TEST(MatrixDelivery, AHomeserverWithoutR0MovesTheRunToV3) {
  FakeHomeserver hs([](const RecordedRequest& req) {
    if (req.target.rfind("/_matrix/client/r0/", 0) == 0)
      return json(404, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})");
    return accepted(req);
  });
  Delivery d(hs.baseUrl());
  ASSERT_TRUE(d.client.postJoin("!r:s"));
  auto sent = d.client.putRoomMessage("!r:s", hello());
  ASSERT_TRUE(sent) << sent.error().text;
  const auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/_matrix/client/r0/join/%21r:s");
  EXPECT_EQ(reqs[1].target, "/_matrix/client/v3/join/%21r:s");
  EXPECT_THAT(reqs[2].target, StartsWith("/_matrix/client/v3/rooms/%21r:s/send/m.room.message/"));
  EXPECT_TRUE(d.notices.empty());

  // Unrecognized on v3 as well: that answer is the error, naming the v3 path.
  FakeHomeserver neither([](const RecordedRequest&) {
    return json(404, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})");
  });
  Delivery old(neither.baseUrl());
  auto joined = old.client.postJoin("!r:s");
  ASSERT_FALSE(joined);
  EXPECT_THAT(joined.error().text, HasSubstr("msg=Failed to POST JSON to /_matrix/client/v3/join/!r:s code=404"));
  EXPECT_EQ(neither.requests().size(), 2u);
}

TEST(MatrixDelivery, AHomeserverThatComesUpIsReachedOnTheNextAttempt) {
  const int port = [] {
    FakeHomeserver probe([](const RecordedRequest&) { return FakeResponse{}; });
    return probe.port();  // free again once the probe is gone
  }();
  std::unique_ptr<FakeHomeserver> hs;
  Delivery d("http://127.0.0.1:" + std::to_string(port));
  d.client.retryNotice = [&](const std::string& line) {
    d.notices.push_back(line);
    if (!hs) hs = std::make_unique<FakeHomeserver>(accepted, nullptr, static_cast<uint16_t>(port));
  };
  auto joined = d.client.postJoin("!r:s");
  ASSERT_TRUE(joined) << joined.error().text;
  ASSERT_EQ(d.notices.size(), 1u);
  EXPECT_THAT(d.notices[0], StartsWith("Retrying in 1ms: Post \"http://127.0.0.1:" + std::to_string(port) +
                                       "/_matrix/client/r0/join/%21r:s\": "));
  EXPECT_EQ(hs->requests().size(), 1u);
}

}  // namespace
}  // namespace roomcast
