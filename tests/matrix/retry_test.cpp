// Which failures are repeated and after what wait, and the delivery's one
// time bound, against the fake homeserver with the waits and the bound shrunk.
#include "matrix/retry.h"

#include <functional>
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

// The defaults describe a failure of an ordinary request whose outcome is known and that names no
// wait, so a row in the rule table spells out just the facts that differ. An empty errcode stands
// for an answer that carried no Matrix error body.
FailureDetails said(std::string errcode, std::optional<milliseconds> retryAfter = std::nullopt,
                    bool transaction = false, bool outcomeUnknown = false) {
  FailureDetails d;
  d.errcode = std::move(errcode);
  d.retryAfter = retryAfter;
  d.transaction = transaction;
  d.outcomeUnknown = outcomeUnknown;
  return d;
}

// Tests the pure decision function, with no server and no sleeping. The policy is the default one,
// so the expected numbers pin the shipped values: 1 s doubling, four attempts, 5 s for a rate
// limit that names no wait, a 1 s floor and a cap of one day.
TEST(RetryRules, WhatIsRepeatedAndAfterWhichWait) {
  const RetryPolicy policy;
  auto status = [](int code) { return Error{"x", ErrorKind::HttpStatus, code}; };
  struct Case {
    const char* name;
    Error error;
    FailureDetails details;
    // Counts the failures so far, including the one being judged. Other failures wait 1000 ms
    // doubled for each earlier one, so 1, 2 and 3 give 1000, 2000 and 4000 ms, and 4 ends the
    // attempts.
    int failures;
    // An empty value means the failure is final. That differs from a wait of zero, which no row
    // expects.
    std::optional<milliseconds> wait;
  };
  // Rate limits follow their own rule: a named wait is kept within the floor and the cap (300 ms
  // becomes 1000, 1500 stays, 1LL << 62 becomes 86400000) and the failure count is ignored. An
  // errcode such as M_FORBIDDEN makes a 429 final. A 500 is repeated just for a send, whose
  // transaction ID makes a repeat harmless. An unknown path (404 or 405) is repeated just when an
  // earlier attempt's outcome is unknown, while M_NOT_FOUND is a clear answer and stays final even
  // then.
  const Case cases[] = {
      {"502 first", status(502), {}, 1, milliseconds(1000)},
      {"503 second", status(503), {}, 2, milliseconds(2000)},
      {"504 third", status(504), {}, 3, milliseconds(4000)},
      {"no fifth attempt", status(503), {}, 4, std::nullopt},
      {"connection refused", {"x", ErrorKind::Network}, {}, 1, milliseconds(1000)},
      {"one attempt's time-out", {"x", ErrorKind::Timeout}, {}, 2, milliseconds(2000)},
      {"429 with its own wait", status(429), said("M_LIMIT_EXCEEDED", milliseconds(1500)), 1, milliseconds(1500)},
      {"429 without a wait", status(429), said("M_LIMIT_EXCEEDED"), 3, milliseconds(5000)},
      {"429 after four other failures", status(429), said("M_LIMIT_EXCEEDED", milliseconds(1700)), 4,
       milliseconds(1700)},
      {"429 naming no wait", status(429), said("M_LIMIT_EXCEEDED", milliseconds(0)), 1, milliseconds(1000)},
      {"429 naming less than a second", status(429), said("", milliseconds(300)), 1, milliseconds(1000)},
      {"429 from a proxy", status(429), {}, 1, milliseconds(5000)},
      {"429 naming a wait beyond a day", status(429), said("", milliseconds(1LL << 62)), 1, milliseconds(86400000)},
      {"429 with another errcode", status(429), said("M_FORBIDDEN"), 1, std::nullopt},
      {"503 with Retry-After", status(503), said("", milliseconds(3000)), 1, milliseconds(3000)},
      {"503 with Retry-After, no attempt left", status(503), said("", milliseconds(3000)), 4, std::nullopt},
      {"500", status(500), {}, 1, std::nullopt},
      {"500 of a send", status(500), said("", std::nullopt, true), 2, milliseconds(2000)},
      {"400", status(400), {}, 1, std::nullopt},
      {"401", status(401), said("M_UNKNOWN_TOKEN"), 1, std::nullopt},
      {"403", status(403), said("M_FORBIDDEN"), 1, std::nullopt},
      {"413 of a send", status(413), said("M_TOO_LARGE", std::nullopt, true), 1, std::nullopt},
      {"404", status(404), {}, 1, std::nullopt},
      {"404 page after an unknown outcome", status(404), said("", std::nullopt, true, true), 2, milliseconds(2000)},
      {"405 after an unknown outcome", status(405), said("", std::nullopt, true, true), 1, milliseconds(1000)},
      {"M_UNRECOGNIZED after an unknown outcome", status(404), said("M_UNRECOGNIZED", std::nullopt, true, true), 1,
       milliseconds(1000)},
      {"unknown path, no attempt left", status(404), said("", std::nullopt, true, true), 4, std::nullopt},
      {"M_NOT_FOUND after an unknown outcome", status(404), said("M_NOT_FOUND", std::nullopt, true, true), 1,
       std::nullopt},
      {"413", status(413), {}, 1, std::nullopt},
      {"certificate", {"x", ErrorKind::TlsVerification}, {}, 1, std::nullopt},
      {"name resolution", {"x", ErrorKind::NameResolution}, {}, 1, std::nullopt},
      {"URL or setting", {"x", ErrorKind::Other}, {}, 1, std::nullopt},
      {"2xx that is no reply", {"x", ErrorKind::BadAnswer}, {}, 1, std::nullopt},
  };
  // The row's name is streamed into the message because the failing line is the same for the whole
  // table. EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(retryWait(c.error, c.details, c.failures, policy), c.wait) << c.name;

  // The random part: at most a fifth more, never less.
  const std::pair<double, long long> parts[] = {{0.0, 1000}, {0.5, 1100}, {0.9999, 1199}, {7.0, 1200}, {-1.0, 1000}};
  // The unit is clamped to 0 to 1 before use, so 7.0 gives the full fifth and -1.0 gives nothing
  // extra. The result is cut to whole milliseconds: 0.9999 of 200 ms is 199.98, hence 1199 and not
  // 1200.
  for (const auto& [unit, ms] : parts) EXPECT_EQ(jittered(milliseconds(1000), policy, unit), milliseconds(ms)) << unit;
}

// What follows each kind of failed answer, as README tells it: the request
// again after a wait, on v3, after discovery, or its final error.
TEST(RetryRules, WhatFollowsEachFailure) {
  const RetryPolicy policy;
  using std::chrono::seconds;
  auto status = [](int code) { return Error{"x", ErrorKind::HttpStatus, code}; };
  auto answered = [](int code, std::string errcode = "", std::optional<milliseconds> retryAfter = std::nullopt) {
    FailureDetails d = said(std::move(errcode), retryAfter);
    d.summary = std::to_string(code) + (d.errcode.empty() ? "" : " " + d.errcode + ": words");
    return d;
  };
  auto ofSend = [](FailureDetails d, bool unanswered = false, bool outcomeUnknown = false) {
    d.transaction = true;
    d.unanswered = unanswered;
    d.outcomeUnknown = outcomeUnknown;
    return d;
  };
  AttemptState fresh;  // on r0, nothing answered: discovery allowed
  fresh.mayDiscover = true;
  AttemptState onV3 = fresh;
  onV3.onR0 = false;
  AttemptState v3Discovered = onV3;
  v3Discovered.mayDiscover = false;
  AttemptState threeFailures = v3Discovered;
  threeFailures.failures = 3;
  AttemptState limited = v3Discovered;
  limited.rateLimited = true;
  limited.limitCode = "M_LIMIT_EXCEEDED";
  limited.toldLimitWait = milliseconds(1000);
  AttemptState sendInDoubt = fresh;
  sendInDoubt.mayHavePosted = true;
  sendInDoubt.failures = 1;

  const auto plenty = seconds(100);
  struct Case {
    const char* rule;
    Error error;
    FailureDetails details;
    AttemptState state;
    std::chrono::steady_clock::duration timeLeft;
    NextAttempt next;
    milliseconds wait;
    std::string notice;
    bool stillRateLimited;
    bool mayHavePosted;
    int failuresAfter;
  };
  const auto again = NextAttempt::again;
  const auto giveUp = NextAttempt::giveUp;
  const Case cases[] = {
      {"a 502 goes again after 1 s", status(502), answered(502), v3Discovered, plenty, again, seconds(1),
       "Retrying in 1s: 502", false, false, 1},
      {"the fourth failure is the last", status(502), answered(502), threeFailures, plenty, giveUp, {}, "", false,
       false, 4},
      {"a failure without an answer says what failed", {"connection refused", ErrorKind::Network}, {}, v3Discovered,
       plenty, again, seconds(1), "Retrying in 1s: connection refused", false, false, 1},
      {"a wait past the bound ends the request", status(503), answered(503), v3Discovered, milliseconds(999), giveUp,
       {}, "", false, false, 1},
      {"a 503's Retry-After, with its random part", status(503), answered(503, "", seconds(3)), v3Discovered, plenty,
       again, milliseconds(3300), "Retrying in 3.3s: 503", false, false, 1},
      {"a rate limit waits what it names, uncounted", status(429),
       answered(429, "M_LIMIT_EXCEEDED", milliseconds(2000)), threeFailures, plenty, again, milliseconds(2200),
       "Retrying in 2.2s: 429 M_LIMIT_EXCEEDED: words", false, false, 3},
      {"the same named wait again is not told", status(429), answered(429, "M_LIMIT_EXCEEDED", seconds(1)), limited,
       plenty, again, milliseconds(1100), "", false, false, 0},
      {"a first 429 whose wait outlasts the bound keeps its answer", status(429),
       answered(429, "M_LIMIT_EXCEEDED", seconds(1)), v3Discovered, milliseconds(500), giveUp, {}, "", false, false,
       0},
      {"the bound ends a rate-limited run", status(429), answered(429, "", seconds(1)), limited, milliseconds(500),
       giveUp, {}, "", true, false, 0},
      {"a time-out after a rate-limit wait is still the rate limit", {"x", ErrorKind::Timeout}, {}, limited,
       milliseconds(500), giveUp, {}, "", true, false, 1},
      {"a refusal ends at once", status(403), answered(403, "M_FORBIDDEN"), v3Discovered, plenty, giveUp, {}, "",
       false, false, 1},
      {"a certificate that does not verify ends at once", {"x", ErrorKind::TlsVerification}, {}, v3Discovered, plenty,
       giveUp, {}, "", false, false, 1},
      {"an unknown path on r0 goes to v3, uncounted", status(404), answered(404), fresh, plenty, NextAttempt::onV3, {},
       "", false, false, 0},
      {"M_UNRECOGNIZED on r0 goes to v3", status(405), answered(405, "M_UNRECOGNIZED"), fresh, plenty,
       NextAttempt::onV3, {}, "", false, false, 0},
      {"a plain 404 on v3 before any answer reads .well-known", status(404), answered(404), onV3, plenty,
       NextAttempt::discover, {}, "", false, false, 0},
      {"after the discovery it is the final error", status(404), answered(404), v3Discovered, plenty, giveUp, {}, "",
       false, false, 1},
      {"M_NOT_FOUND is no reason to look elsewhere", status(404), answered(404, "M_NOT_FOUND"), onV3, plenty, giveUp,
       {}, "", false, false, 1},
      {"a send without an answer goes again on its path", {"x", ErrorKind::Network}, ofSend({}, true), fresh, plenty,
       again, seconds(1), "Retrying in 1s: x", false, true, 1},
      {"a 500 to a send goes again", status(500), ofSend(answered(500)), fresh, plenty, again, seconds(1),
       "Retrying in 1s: 500", false, true, 1},
      {"a gateway's 502 to a send may follow the post", status(502), ofSend(answered(502)), fresh, plenty, again,
       seconds(1), "Retrying in 1s: 502", false, true, 1},
      {"so may a 504", status(504), ofSend(answered(504)), fresh, plenty, again, seconds(1), "Retrying in 1s: 504",
       false, true, 1},
      {"a 501 to a send ends it with the note", status(501), ofSend(answered(501)), fresh, plenty, giveUp, {}, "",
       false, true, 1},
      {"a 502 to anything else leaves the path free", status(502), answered(502), fresh, plenty, again, seconds(1),
       "Retrying in 1s: 502", false, false, 1},
      {"a 500 to anything else ends it", status(500), answered(500), v3Discovered, plenty, giveUp, {}, "", false,
       false, 1},
      {"a send in doubt stays on r0: its 404 goes again", status(404), ofSend(answered(404), false, true),
       sendInDoubt, plenty, again, seconds(2), "Retrying in 2s: 404", false, true, 2},
      {"a send in doubt ends with the note", status(403), ofSend(answered(403, "M_FORBIDDEN"), false, true),
       sendInDoubt, plenty, giveUp, {}, "", false, true, 2},
      {"a send's unreadable 200 ends with the note", {"x", ErrorKind::BadAnswer}, ofSend({}, true), fresh, plenty,
       giveUp, {}, "", false, true, 1},
  };
  for (const auto& c : cases) {
    AttemptState state = c.state;
    const AfterFailure after = afterFailure(c.error, c.details, state, policy, c.timeLeft, 0.5);
    EXPECT_EQ(after.next, c.next) << c.rule;
    EXPECT_EQ(after.wait, c.next == again ? c.wait : milliseconds(0)) << c.rule;
    EXPECT_EQ(after.notice, c.notice) << c.rule;
    EXPECT_EQ(after.stillRateLimited, c.stillRateLimited) << c.rule;
    // Kept for the attempts to come, and told in the final error.
    EXPECT_EQ(state.mayHavePosted, c.mayHavePosted) << c.rule;
    EXPECT_EQ(after.mayHavePosted, c.next == giveUp && c.mayHavePosted) << c.rule;
    EXPECT_EQ(state.failures, c.failuresAfter) << c.rule;
  }
}

// Covers the two text conversions around a wait: reading the server's header, and printing the
// wait in a notice.
TEST(RetryRules, RetryAfterAndWaitTexts) {
  // Plain digits are taken as seconds. "0" is a valid value and must stay distinct from no value,
  // since the floor applies to the first and the longer default wait to the second. Twenty nines
  // would overflow, so the result saturates at 9999999 s. Signs, fractions and the date form count
  // as no header.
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

  // Fractions of a second lose their trailing zeros (2500 gives 2.5s, 1001 gives 1.001s), below
  // one second the unit is ms, and once a larger unit appears the smaller ones are printed even
  // when zero, as in 1h0m0s.
  const std::pair<long long, const char*> waits[] = {
      {0, "0ms"}, {20, "20ms"}, {1000, "1s"}, {2500, "2.5s"}, {1001, "1.001s"}, {90000, "1m30s"}, {3600000, "1h0m0s"},
  };
  for (const auto& [ms, text] : waits) EXPECT_EQ(waitText(milliseconds(ms)), text) << ms;
}

FakeResponse json(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return test::jsonAnswer(status, std::move(body), std::move(headers));
}

// Tells the two calls apart by method: a join is a POST and needs a room_id, a message send is a
// PUT and needs an event_id. The signature matches the fake's handler, so the function can also be
// passed to it directly.
FakeResponse accepted(const RecordedRequest& req) {
  return json(200, req.method == "POST" ? R"({"room_id":"!r:s"})" : R"({"event_id":"$e"})");
}

// A client whose waits and bound are the test's, and whose retry lines are kept.
struct Delivery {
  // The retry waits shrink to milliseconds while the bound defaults to 20 s, so the bound stays
  // out of the way unless a test passes its own. The callbacks capture this, so a Delivery must
  // stay where it was constructed.
  explicit Delivery(const std::string& base, milliseconds limit = milliseconds(20000)) {
    auto c = newMatrixClient(base, http);
    // The fatal ASSERT form contains a return statement with a value-less result and cannot be
    // used in a constructor, hence EXPECT.
    EXPECT_TRUE(c);
    client = std::move(*c);
    client.accessToken = "syt_secret";
    client.deliveryLimit = limit;
    // Later waits double from here, giving 1, 2 and 4 ms. Tests may still change the policy after
    // construction, as long as they do so before the request.
    client.retryPolicy.firstWait = milliseconds(1);
    client.retryPolicy.rateLimitWait = milliseconds(30);
    // A named wait below 5 ms is raised to 5 ms; one that is absent becomes the 30 ms above.
    client.retryPolicy.rateLimitFloor = milliseconds(5);
    client.retryNotice = [this](const std::string& line) { notices.push_back(line); };
    // The member is read at the time of each wait, so a test can set it after construction. Its
    // default of 0 adds nothing, which makes the waits in the notices exact.
    client.random = [this] { return randomPart; };
  }
  // For tests that need their own stall time. The first constructor has already set the client up,
  // so just the pointer to the HTTP client is exchanged, before any request is made.
  Delivery(const std::string& base, HttpTimings timings, milliseconds limit) : Delivery(base, limit) {
    owned = std::make_unique<HttpClient>(timings);
    client.httpClient = owned.get();
  }
  HttpClient http;
  // The Matrix client holds a plain pointer to this object. Members are destroyed in reverse
  // order, so both HTTP clients are declared ahead of the client that uses them.
  std::unique_ptr<HttpClient> owned;
  double randomPart = 0;
  MatrixClient client;
  std::vector<std::string> notices;
};

MessageContent hello() {
  MessageContent m;
  m.body = "hello";
  return m;
}

// Silence before the header and silence in the middle of the body must end alike: one attempt,
// stopped by the delivery's bound, with a text that leaves open whether the message was posted.
TEST(MatrixDelivery, AnAnswerThatNeverComesEndsAtTheBound) {
  FakeResponse never;
  never.stall = true;
  // The body begins like a good reply, event ID included, and is padded to over 4000 bytes so that
  // there is a middle to stop in. A partly received reply must not count as success.
  FakeResponse halfBody = json(200, R"({"event_id":"$e","pad":")" + std::string(4000, 'x') + "\"}");
  halfBody.stallMidBody = true;
  for (const FakeResponse& answer : {never, halfBody}) {
    SCOPED_TRACE(answer.stall ? "no answer" : "body stalls half-way");
    FakeHomeserver hs([&](const RecordedRequest&) { return answer; });
    // The bound of 300 ms appears in the error as 0.3 s.
    Delivery d(hs.baseUrl(), milliseconds(300));
    auto sent = d.client.putRoomMessage("!r:s", hello());
    ASSERT_FALSE(sent);
    // The start and the end are checked apart because the transaction ID between them differs from
    // run to run. The room ID's exclamation mark is escaped in the path and its colon is not.
    EXPECT_THAT(sent.error().text, StartsWith("Put \"" + hs.baseUrl() + "/_matrix/client/r0/rooms/%21r:s/send/"));
    // The request went out and no answer came: it may have been posted.
    EXPECT_THAT(sent.error().text, ::testing::EndsWith("\": timed out after 0.3 s waiting for the homeserver "
                                                       "(the homeserver may have posted the message)"));
    EXPECT_EQ(sent.error().kind, ErrorKind::Timeout);
    // No time is left for a second attempt, so none is started.
    EXPECT_EQ(hs.requests().size(), 1u);
    EXPECT_TRUE(d.notices.empty());
  }
}

// Each case answers the first send with a 429 and accepts the second, then checks that the repeat
// is the same transaction and that the notice names the wait really used.
TEST(MatrixDelivery, RateLimitsAreWaitedOutOnTheSameTransaction) {
  // The doubled backslash leaves a JSON escape in the body, which the client decodes to a single
  // control character. That matters for the length counted in the last case.
  const std::string longText = "Too \\u001b[31mmany " + std::string(300, 'x');
  struct Case {
    const char* name;
    FakeResponse limited;
    double randomPart;
    std::string notice;
  };
  // The body's 20 ms wins over the header's 1 s; a header of 0 is raised to the 5 ms floor; a
  // random part of 0.5 adds half of a fifth, so 20 ms becomes 22; with no hint the 30 ms default
  // applies. The long text is cut to 200 characters counted from the errcode: 18 for the errcode
  // and its colon, 14 for the words, leaving 168 of the 300 x's before the dots.
  const Case cases[] = {
      {"retry_after_ms over Retry-After",
       json(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too Many Requests","retry_after_ms":20})",
            {{"Retry-After", "1"}}),
       0, "Retrying in 20ms: 429 M_LIMIT_EXCEEDED: Too Many Requests"},
      {"Retry-After alone, below the floor",
       json(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Slow down"})", {{"Retry-After", "0"}}), 0,
       "Retrying in 5ms: 429 M_LIMIT_EXCEEDED: Slow down"},
      {"the random part", json(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too Many Requests","retry_after_ms":20})"),
       0.5, "Retrying in 22ms: 429 M_LIMIT_EXCEEDED: Too Many Requests"},
      {"no body, as proxies send it", json(429, ""), 0, "Retrying in 30ms: 429"},
      {"a long error text is cut",
       json(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":")" + longText + R"(","retry_after_ms":1})"), 0,
       "Retrying in 5ms: 429 " + ("M_LIMIT_EXCEEDED: Too \x1b[31mmany " + std::string(300, 'x')).substr(0, 200) +
           "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sends = 0;
    FakeHomeserver hs([&](const RecordedRequest& req) { return ++sends == 1 ? c.limited : accepted(req); });
    Delivery d(hs.baseUrl());
    d.randomPart = c.randomPart;
    auto sent = d.client.putRoomMessage("!r:s", hello());
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(sent->eventId, "$e");
    const auto reqs = hs.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, reqs[1].target);  // one transaction ID: never posted twice
    EXPECT_EQ(reqs[0].body, reqs[1].body);
    EXPECT_THAT(d.notices, ElementsAre(c.notice));
  }
}

// Two 502s and then a success make three requests, with waits of 10 ms and twice that. The HTML
// body holds no errcode, so the notice shows its text straight after the status.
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
  EXPECT_THAT(d.notices, ElementsAre("Retrying in 10ms: 502: <html>Bad Gateway</html>",
                                     "Retrying in 20ms: 502: <html>Bad Gateway</html>"));
}

// Rate limits are counted apart from other failures: the time bound ends them, not the limit of
// four attempts.
TEST(MatrixDelivery, RateLimitsAreWaitedOutUntilTheBoundWhateverTheirCount) {
  const FakeResponse limited =
      json(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too Many Requests","retry_after_ms":5})");
  {
    SCOPED_TRACE("seven 429s, then the send: one line for each wait named");
    int sends = 0;
    FakeHomeserver hs([&](const RecordedRequest& req) {
      ++sends;
      // Attempts 1 to 3 name 5 ms, 4 and 5 name 9 ms, 6 and 7 name 5 ms again. A notice is given
      // when the wait differs from the one before, so the return to 5 ms is announced a second
      // time and seven waits give three lines.
      if (sends == 4 || sends == 5)
        return json(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too Many Requests","retry_after_ms":9})");
      return sends <= 7 ? limited : accepted(req);
    });
    Delivery d(hs.baseUrl());
    auto sent = d.client.putRoomMessage("!r:s", hello());
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(hs.requests().size(), 8u);
    EXPECT_THAT(d.notices, ElementsAre(StartsWith("Retrying in 5ms: 429 M_LIMIT_EXCEEDED"),
                                       StartsWith("Retrying in 9ms: 429 M_LIMIT_EXCEEDED"),
                                       StartsWith("Retrying in 5ms: 429 M_LIMIT_EXCEEDED")));
  }
  {
    SCOPED_TRACE("429s do not use up the attempts of other failures");
    int sends = 0;
    FakeHomeserver hs([&](const RecordedRequest& req) {
      ++sends;
      // Attempts 1, 3 and 5 fail with 502 and 2, 4, 6 and 7 with 429. That is seven failures, but
      // just three count towards the four attempts, so the eighth request still goes out.
      if (sends == 1 || sends == 3 || sends == 5) return json(502, "bad gateway");
      return sends < 8 ? limited : accepted(req);
    });
    Delivery d(hs.baseUrl());
    auto sent = d.client.putRoomMessage("!r:s", hello());
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(hs.requests().size(), 8u);  // four 502s would have ended it; three do not
  }
  {
    SCOPED_TRACE("a first wait past the bound ends the delivery with the answer");
    FakeHomeserver hs([&](const RecordedRequest&) {
      return json(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too Many Requests","retry_after_ms":500})");
    });
    // The named wait of 500 ms could not end within 350 ms, so it is not begun. As no wait has
    // taken place, the error is the 429 answer itself and not a text about time running out.
    Delivery d(hs.baseUrl(), milliseconds(350));
    auto sent = d.client.putRoomMessage("!r:s", hello());
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().text, StartsWith("contents=["));
    EXPECT_THAT(sent.error().text, ::testing::EndsWith(" code=429 wrapped=M_LIMIT_EXCEEDED: Too Many Requests"));
    EXPECT_EQ(hs.requests().size(), 1u);
    EXPECT_TRUE(d.notices.empty());
  }
}

// A homeserver that names no wait at all was asked again at once, hundreds
// of thousands of times within the bound, and the bound's time-out hid the
// rate limit.
TEST(MatrixDelivery, ARateLimitWithoutAWaitIsNoTightLoop) {
  // A wait of 0 in the body and one in the header take different routes into the client, and both
  // must end at the floor.
  const FakeResponse noWait =
      json(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too Many Requests","retry_after_ms":0})");
  const FakeResponse proxyNoWait = json(429, "", {{"Retry-After", "0"}});
  FakeResponse never;
  never.stall = true;
  struct Case {
    const char* name;
    // Receives the attempt's number, starting at 1, so that a case can change its answer part-way.
    std::function<FakeResponse(int attempt)> answer;
    std::string cause;
  };
  // In the last case attempts 1 and 2 are rate-limited and the third gets no answer before the
  // bound. The error still names the rate limit as the cause, and adds the note because that third
  // request may have been acted on.
  const Case cases[] = {
      {"retry_after_ms 0", [&](int) { return noWait; },
       "still rate-limited (429 M_LIMIT_EXCEEDED) when the 1 s ran out"},
      {"a proxy's Retry-After: 0", [&](int) { return proxyNoWait; }, "still rate-limited (429) when the 1 s ran out"},
      {"the attempt after the wait meets the bound", [&](int attempt) { return attempt < 3 ? noWait : never; },
       "still rate-limited (429 M_LIMIT_EXCEEDED) when the 1 s ran out (the homeserver may have posted the message)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    FakeHomeserver hs([&](const RecordedRequest&) { return c.answer(++attempts); });
    Delivery d(hs.baseUrl(), milliseconds(1000));
    // A floor of 100 ms in a bound of 1000 ms keeps the number of attempts small enough to check:
    // starts at 0, 100 and so on up to 1000 ms are at most 11.
    d.client.retryPolicy.rateLimitFloor = milliseconds(100);
    auto sent = d.client.putRoomMessage("!r:s", hello());
    ASSERT_FALSE(sent);
    const auto reqs = hs.requests();
    ASSERT_FALSE(reqs.empty());
    // The transaction ID cannot be known beforehand, so the expected text takes the path from the
    // first recorded request.
    EXPECT_EQ(sent.error().text, "Put \"" + hs.baseUrl() + reqs[0].target + "\": " + c.cause);
    EXPECT_EQ(sent.error().status, 429);
    // One attempt per 100 ms at most within the bound of 1 s.
    EXPECT_LE(reqs.size(), 11u);
    // Three is what the last case reaches exactly: two 429s and the attempt left hanging.
    EXPECT_GE(reqs.size(), 3u);
    for (const auto& r : reqs) EXPECT_EQ(r.target, reqs[0].target);
    // The same wait every time: one line says so.
    EXPECT_THAT(d.notices, ElementsAre(StartsWith("Retrying in 100ms: 429")));
  }
}

// The stall time ends a single silent attempt while the delivery goes on, unlike the bound, which
// ends the delivery.
TEST(MatrixDelivery, AStalledAttemptIsRepeatedOnANewConnection) {
  int sends = 0;
  FakeHomeserver hs([&](const RecordedRequest& req) {
    FakeResponse never;
    never.stall = true;
    return ++sends == 1 ? never : accepted(req);
  });
  HttpTimings timings;
  // Far below the 20 s bound, so it is the stall that ends the first attempt; the notice prints it
  // as 0.2 s.
  timings.stall = milliseconds(200);
  Delivery d(hs.baseUrl(), timings, milliseconds(20000));
  auto sent = d.client.putRoomMessage("!r:s", hello());
  ASSERT_TRUE(sent) << sent.error().text;
  const auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The silent attempt may have been posted, so the repeat must carry the same transaction ID for
  // the homeserver to recognise it.
  EXPECT_EQ(reqs[0].target, reqs[1].target);
  // A late answer to the first request could still arrive on its connection and be taken for the
  // second's, so that connection must not be used again.
  EXPECT_NE(reqs[0].connection, reqs[1].connection);
  ASSERT_EQ(d.notices.size(), 1u);
  EXPECT_THAT(d.notices[0], StartsWith("Retrying in 1ms: Put \"" + hs.baseUrl() + "/_matrix/client/r0/rooms/"));
  EXPECT_THAT(d.notices[0], ::testing::EndsWith("\": nothing received for 0.2 s"));
}

TEST(MatrixDelivery, ASendWithoutAnAnswerSaysItMayHaveBeenPosted) {
  const std::string note = " (the homeserver may have posted the message)";
  FakeResponse never;
  never.stall = true;
  FakeResponse hangUp;
  hangUp.hangUp = true;
  struct Case {
    const char* name;
    FakeResponse answer;
    bool send;
    bool noted;
  };
  const Case cases[] = {
      {"the send stalls", never, true, true},
      {"the send's connection closes after the request", hangUp, true, true},
      {"the send's 500", json(500, R"({"errcode":"M_UNKNOWN","error":"Internal server error"})"), true, true},
      {"the send refused", json(403, R"({"errcode":"M_FORBIDDEN","error":"no"})"), true, false},
      {"the send's 200 is no JSON", json(200, "<html>ok</html>"), true, true},
      {"the send's 200 is empty", json(200, ""), true, true},
      {"the send's 200 goes on after its event", json(200, R"({"event_id":"$x"} {"errcode":"M_FORBIDDEN"})"), true,
       true},
      {"the join's 200 is no JSON", json(200, "<html>ok</html>"), false, false},
      {"the join stalls", never, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHomeserver hs([&](const RecordedRequest&) { return c.answer; });
    HttpTimings timings;
    timings.stall = milliseconds(100);
    Delivery d(hs.baseUrl(), timings, milliseconds(20000));
    const Status status = c.send ? Status(d.client.putRoomMessage("!r:s", hello()).map([](SendReply) {}))
                                 : Status(d.client.postJoin("!r:s").map([](JoinReply) {}));
    ASSERT_FALSE(status);
    if (c.noted) EXPECT_THAT(status.error().text, ::testing::EndsWith(note));
    else EXPECT_THAT(status.error().text, Not(HasSubstr("may have posted")));
  }
  // Nothing went out: nothing can have been posted.
  const int port = [] {
    FakeHomeserver probe([](const RecordedRequest&) { return FakeResponse{}; });
    return probe.port();
  }();
  Delivery d("http://127.0.0.1:" + std::to_string(port));
  auto sent = d.client.putRoomMessage("!r:s", hello());
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().text, Not(HasSubstr("may have posted")));
}

// A homeserver that keys transactions by path would post a send twice if
// its repeat went to v3, or to the homeserver that .well-known names, after
// the first may have arrived on r0; a gateway's 5xx may come after the
// homeserver behind it stored the event.
TEST(MatrixDelivery, ASendWhoseOutcomeIsUnknownStaysOnItsPath) {
  const FakeResponse plain404 = json(404, "<html>Not Found</html>");
  FakeResponse never;
  never.stall = true;
  struct Case {
    const char* name;
    FakeResponse first;
    int answeredAttempt;  // from this r0 attempt on, the send is accepted; 0: never
    size_t requests;
  };
  const Case cases[] = {
      {"the path stays unknown until the attempts run out", never, 0, 4},
      {"a clear answer on the same path ends it", never, 3, 3},
      {"after a 502", json(502, "bad gateway"), 0, 4},
      {"after a 504", json(504, "gateway timeout"), 0, 4},
      {"after a 500", json(500, "oops"), 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int r0 = 0;
    FakeHomeserver hs([&](const RecordedRequest& req) {
      if (req.target.rfind("/_matrix/client/r0/", 0) != 0) return accepted(req);
      if (++r0 == 1) return c.first;
      return c.answeredAttempt != 0 && r0 >= c.answeredAttempt ? accepted(req) : plain404;
    });
    HttpTimings timings;
    timings.stall = milliseconds(100);
    Delivery d(hs.baseUrl(), timings, milliseconds(20000));
    auto sent = d.client.putRoomMessage("!r:s", hello());
    const auto reqs = hs.requests();
    ASSERT_EQ(reqs.size(), c.requests);
    for (const auto& r : reqs) EXPECT_EQ(r.target, reqs[0].target);
    EXPECT_THAT(reqs[0].target, StartsWith("/_matrix/client/r0/rooms/%21r:s/send/m.room.message/"));
    EXPECT_EQ(d.client.pathPrefix, "/_matrix/client/r0");
    if (c.answeredAttempt != 0) {
      ASSERT_TRUE(sent) << sent.error().text;
      continue;
    }
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().text, HasSubstr("<html>Not Found</html> code=404 wrapped="));
    EXPECT_THAT(sent.error().text, ::testing::EndsWith(" (the homeserver may have posted the message)"));
  }
}

// libcurl sends a request again by itself when a reused connection closes
// before any answer; the first may have been acted on all the same. That
// repeat is roomcast's to make, counted, on the same path.
TEST(MatrixDelivery, AResendOnAReusedConnectionIsAnAttemptOfOurOwn) {
  const std::pair<const char*, FakeResponse> unknown[] = {
      {"M_UNRECOGNIZED", json(404, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})")},
      {"a plain-text 404", [] {
         FakeResponse r;
         r.status = 404;
         r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
         r.body = "404 page not found\n";
         return r;
       }()},
  };
  for (const auto& [name, answer] : unknown) {
    SCOPED_TRACE(name);
    int sends = 0;
    FakeHomeserver hs([&](const RecordedRequest& req) {
      // The v3 path takes it: a move there would post a second message.
      if (req.method == "POST" || req.target.rfind("/_matrix/client/v3/", 0) == 0) return accepted(req);
      FakeResponse gone;
      gone.hangUp = true;
      return ++sends == 1 ? gone : answer;
    });
    Delivery d(hs.baseUrl());
    ASSERT_TRUE(d.client.postJoin("!r:s"));
    auto sent = d.client.putRoomMessage("!r:s", hello());
    ASSERT_FALSE(sent);
    const auto reqs = hs.requests();
    ASSERT_EQ(reqs.size(), 5u);  // the join and four attempts of the send
    EXPECT_EQ(reqs[1].connection, reqs[0].connection);
    for (size_t i = 2; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].target, reqs[1].target);
    EXPECT_EQ(d.client.pathPrefix, "/_matrix/client/r0");
    EXPECT_EQ(d.notices.size(), 3u);
    if (!d.notices.empty()) {
      EXPECT_THAT(d.notices[0], HasSubstr("/send/m.room.message/"));
    }
    EXPECT_THAT(sent.error().text, ::testing::EndsWith(" (the homeserver may have posted the message)"));
  }
}

// The stall bound is about silence: a homeserver that sends its header
// lines slowly is answering, and only the overall bound ends it.
TEST(MatrixDelivery, HeaderLinesCountAsProgress) {
  HttpTimings timings;
  timings.stall = milliseconds(300);
  {
    SCOPED_TRACE("a header line every 150 ms, for longer than the stall bound");
    FakeHomeserver hs([](const RecordedRequest& req) {
      FakeResponse r = accepted(req);
      r.trickleLines = 6;
      r.tricklePause = milliseconds(150);
      return r;
    });
    Delivery d(hs.baseUrl(), timings, milliseconds(20000));
    auto joined = d.client.postJoin("!r:s");
    ASSERT_TRUE(joined) << joined.error().text;
    EXPECT_EQ(hs.requests().size(), 1u);
    EXPECT_TRUE(d.notices.empty());
  }
  {
    SCOPED_TRACE("header lines that never end meet the overall bound");
    FakeHomeserver hs([](const RecordedRequest& req) {
      FakeResponse r = accepted(req);
      // At one line per 100 ms this would run for over a day, so in practice the 800 ms bound must
      // end it.
      r.trickleLines = 1000000;
      r.tricklePause = milliseconds(100);
      return r;
    });
    Delivery d(hs.baseUrl(), timings, milliseconds(800));
    const auto start = std::chrono::steady_clock::now();
    auto joined = d.client.postJoin("!r:s");
    ASSERT_FALSE(joined);
    // A join's path has no transaction ID, so the whole text can be compared. It ends without the
    // note about posting.
    EXPECT_EQ(joined.error().text, "Post \"" + hs.baseUrl() +
                                       "/_matrix/client/r0/join/%21r:s\": timed out after 0.8 s waiting for the homeserver");
    EXPECT_EQ(hs.requests().size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // no hang
  }
}

// Two limits end the repeats of a 503, whichever comes first: the count of attempts and the time
// left. In both cases the error is the last answer and not a time-out.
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
    // There is one notice for each wait, and the fourth failure is followed by none.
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

// Answers that a repeat would not change end the call after one request, with no notice. The 500
// is among them because a join, unlike a send, has no transaction ID.
TEST(MatrixDelivery, RefusalsFailAtOnce) {
  const std::pair<const char*, FakeResponse> cases[] = {
      {"400", json(400, R"({"errcode":"M_BAD_JSON","error":"bad"})")},
      {"401", json(401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token"})")},
      {"403", json(403, R"({"errcode":"M_FORBIDDEN","error":"not invited"})")},
      {"plain 404", json(404, R"({"errcode":"M_NOT_FOUND","error":"no room"})")},
      {"413", json(413, R"({"errcode":"M_TOO_LARGE","error":"too large"})")},
      {"429 that is no rate limit", json(429, R"({"errcode":"M_FORBIDDEN","error":"no"})")},
      {"500", json(500, "oops")},
  };
  for (const auto& entry : cases) {
    // Naming the pair's second part as a reference gives the lambda below an ordinary variable to
    // capture; not all language standards allow it to capture a structured binding.
    const FakeResponse& answer = entry.second;
    SCOPED_TRACE(entry.first);
    FakeHomeserver hs([&](const RecordedRequest&) { return answer; });
    Delivery d(hs.baseUrl());
    auto joined = d.client.postJoin("!r:s");
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, ErrorKind::HttpStatus);
    EXPECT_EQ(joined.error().status, answer.status);
    EXPECT_EQ(hs.requests().size(), 1u);
    EXPECT_TRUE(d.notices.empty());
    // The case with M_NOT_FOUND is about the room and not the path, so a 404 of that kind must not
    // move the client to v3.
    EXPECT_EQ(d.client.pathPrefix, "/_matrix/client/r0");
  }
}

// An unknown path is no failure to wait out: the client asks again at once on v3, without a
// notice, and keeps v3 for its later calls.
TEST(MatrixDelivery, AHomeserverWithoutR0MovesTheRunToV3) {
  // A homeserver that has dropped r0, and reverse proxies that route only v3.
  const std::pair<const char*, FakeResponse> unknown[] = {
      {"M_UNRECOGNIZED", json(404, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})")},
      {"a proxy's 404 page", json(404, "<html>Not Found</html>")},
      {"a proxy's 405", json(405, "")},
  };
  for (const auto& entry : unknown) {
    const FakeResponse& answer = entry.second;
    SCOPED_TRACE(entry.first);
    FakeHomeserver hs([&](const RecordedRequest& req) {
      if (req.target.rfind("/_matrix/client/r0/", 0) == 0) return answer;
      return accepted(req);
    });
    Delivery d(hs.baseUrl());
    ASSERT_TRUE(d.client.postJoin("!r:s"));
    auto sent = d.client.putRoomMessage("!r:s", hello());
    ASSERT_TRUE(sent) << sent.error().text;
    const auto reqs = hs.requests();
    // The join takes two requests, r0 and then v3. The send takes one, since the client already
    // remembers the new prefix.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/_matrix/client/r0/join/%21r:s");
    EXPECT_EQ(reqs[1].target, "/_matrix/client/v3/join/%21r:s");
    EXPECT_THAT(reqs[2].target, StartsWith("/_matrix/client/v3/rooms/%21r:s/send/m.room.message/"));
    EXPECT_TRUE(d.notices.empty());
  }

  // Unrecognized on v3 as well: that answer is the error, naming the v3 path.
  FakeHomeserver neither([](const RecordedRequest&) {
    return json(404, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})");
  });
  Delivery old(neither.baseUrl());
  auto joined = old.client.postJoin("!r:s");
  ASSERT_FALSE(joined);
  EXPECT_THAT(joined.error().text, HasSubstr("msg=Failed to POST JSON to /_matrix/client/v3/join/!r:s code=404"));
  // Just two requests: an answer with a Matrix errcode on v3 ends the search. In the test below,
  // where v3 answers with an HTML page, a third request asks for .well-known.
  EXPECT_EQ(neither.requests().size(), 2u);
}

// The address given belongs to a site that is no homeserver. Once r0 and v3 both bring a plain 404
// page, the client looks up the homeserver in the site's .well-known document and repeats the call
// there.
TEST(MatrixDelivery, AServerNameFindsItsHomeserverThroughWellKnown) {
  FakeHomeserver homeserver(accepted);
  // The site's handler reads this string at each request, so the blocks below change the document
  // without starting a new server. Empty means the document does not exist.
  std::string wellKnown;
  FakeHomeserver site([&](const RecordedRequest& req) {
    if (req.target == "/.well-known/matrix/client" && !wellKnown.empty()) return json(200, wellKnown);
    return json(404, "<html>Not Found</html>");
  });
  {
    SCOPED_TRACE("found");
    // The base URL ends in a slash, which must be dropped: the paths checked below have no double
    // slash and the notice prints the URL without it.
    wellKnown = R"({"m.homeserver":{"base_url":")" + homeserver.baseUrl() + R"(/"}})";
    // The API paths are placed below /some/path, but .well-known is asked for at the root of the
    // host.
    Delivery d(site.baseUrl() + "/some/path");
    ASSERT_TRUE(d.client.postJoin("!r:s"));
    auto sent = d.client.putRoomMessage("!r:s", hello());
    ASSERT_TRUE(sent) << sent.error().text;
    const auto asked = site.requests();
    // Still three after the send: the homeserver found by the join is kept, so the second call
    // goes straight to it.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].target, "/some/path/_matrix/client/r0/join/%21r:s");
    EXPECT_EQ(asked[1].target, "/some/path/_matrix/client/v3/join/%21r:s");
    EXPECT_EQ(asked[2].method, "GET");
    EXPECT_EQ(asked[2].target, "/.well-known/matrix/client");
    // The lookup needs no access token and must not carry one. The token goes out again with the
    // repeated join.
    EXPECT_FALSE(asked[2].hasHeader("Authorization"));
    const auto reqs = homeserver.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The search for the path starts over with r0 on the new homeserver, even though v3 had been
    // tried on the site.
    EXPECT_EQ(reqs[0].target, "/_matrix/client/r0/join/%21r:s");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer syt_secret");
    EXPECT_THAT(d.notices, ElementsAre("Using homeserver " + homeserver.baseUrl() +
                                       " from the .well-known/matrix/client of " + site.baseUrl() + "/some/path"));
  }
  const std::pair<const char*, std::string> useless[] = {
      {"no file", ""},
      {"no base_url", R"({"m.homeserver":{}})"},
      {"no URL", R"({"m.homeserver":{"base_url":"matrix"}})"},
  };
  for (const auto& [name, document] : useless) {
    SCOPED_TRACE(name);
    wellKnown = document;
    // The site and its record of requests are shared by all the cases, so each one counts from
    // where the last ended.
    const size_t before = site.requests().size();
    Delivery d(site.baseUrl());
    auto joined = d.client.postJoin("!r:s");
    ASSERT_FALSE(joined);
    // A missing or unusable document leaves the v3 answer as the error, so the failed lookup does
    // not hide it. The three requests are r0, v3 and the lookup.
    EXPECT_THAT(joined.error().text, HasSubstr("msg=Failed to POST JSON to /_matrix/client/v3/join/!r:s: "
                                               "<html>Not Found</html> code=404 wrapped="));
    EXPECT_EQ(site.requests().size(), before + 3);
  }
}

// The first attempt is refused because nothing listens on the port. The homeserver is then started
// from inside the notice, so no timing is left to chance.
TEST(MatrixDelivery, AHomeserverThatComesUpIsReachedOnTheNextAttempt) {
  const int port = [] {
    FakeHomeserver probe([](const RecordedRequest&) { return FakeResponse{}; });
    return probe.port();  // free again once the probe is gone
  }();
  // Declared before the Delivery, whose callback refers to it, so that it is destroyed after it.
  std::unique_ptr<FakeHomeserver> hs;
  Delivery d("http://127.0.0.1:" + std::to_string(port));
  // Replaces the callback set by the constructor, so it has to keep the lines itself. It runs
  // before the wait begins, which means the server is listening by the time of the second attempt.
  d.client.retryNotice = [&](const std::string& line) {
    d.notices.push_back(line);
    // The check keeps a second notice from starting another server on the port already in use.
    if (!hs) hs = std::make_unique<FakeHomeserver>(accepted, nullptr, static_cast<uint16_t>(port));
  };
  auto joined = d.client.postJoin("!r:s");
  ASSERT_TRUE(joined) << joined.error().text;
  ASSERT_EQ(d.notices.size(), 1u);
  EXPECT_THAT(d.notices[0], StartsWith("Retrying in 1ms: Post \"http://127.0.0.1:" + std::to_string(port) +
                                       "/_matrix/client/r0/join/%21r:s\": "));
  // The refused attempt reached no server, so just the repeat is on record.
  EXPECT_EQ(hs->requests().size(), 1u);
}

}  // namespace
}  // namespace roomcast
