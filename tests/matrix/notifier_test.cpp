// The Matrix road as main.cpp calls it: the options reach the wire, the send
// goes to the room the join named, and a bad option stops the run before any
// request.
#include "matrix/notifier.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fakes/fake_homeserver.h"

namespace roomcast {
namespace {

using test::FakeHomeserver;
using test::FakeResponse;
using test::RecordedRequest;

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
  const Status status = notifyMatrix(hs.baseUrl(), "#ci:s", "@bot:s", "tok", "<b>green</b>", options);
  ASSERT_TRUE(status) << status.error().text;
  const auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/_matrix/client/r0/join/%23ci:s");
  EXPECT_THAT(reqs[1].target, ::testing::StartsWith("/_matrix/client/r0/rooms/%21joined:s/send/m.room.message/"));
  EXPECT_EQ(reqs[1].body,
            "{\"body\":\"green\",\"format\":\"org.matrix.custom.html\",\"formatted_body\":\"\\u003cb\\u003egreen\\u003c/b\\u003e\","
            "\"msgtype\":\"m.notice\"}\n");
  EXPECT_TRUE(notices.empty());

  for (auto [msgtype, format] : {std::pair{"m.emote", ""}, {"", "rst"}}) {
    SCOPED_TRACE(std::string(msgtype) + format);
    MatrixDeliveryOptions bad;
    bad.msgtype = msgtype;
    bad.format = format;
    bad.http = &http;
    EXPECT_FALSE(notifyMatrix(hs.baseUrl(), "#ci:s", "@bot:s", "tok", "hi", bad));
  }
  EXPECT_EQ(hs.requests().size(), 2u);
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
  options.prepare = [](MatrixClient& client) {
    client.deliveryLimit = std::chrono::milliseconds(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  };
  const Status status = notifyMatrix(hs.baseUrl(), "#ci:s", "@bot:s", "tok", "*green*", options);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "the message took the whole 0.1 s to render");
  EXPECT_TRUE(hs.requests().empty());
}

}  // namespace
}  // namespace roomcast
