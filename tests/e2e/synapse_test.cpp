// The built roomcast against a real Synapse, as a new user would meet one:
// joins by alias and by ID, notices in Markdown, private rooms, the
// homeserver's refusals, a list of rooms with one among them that refuses, a
// homeserver that is down when the step starts, and the jobs of a build
// matrix that post through one bot at once under Synapse's default rate
// limit; and what Element's own client code (tests/e2e/element_client.h)
// reads of the posts, in plain and encrypted rooms. `make synapse-test`
// runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/element_client.h"
#include "tests/e2e/podman.h"
#include "tests/e2e/process.h"
#include "tests/e2e/synapse.h"

namespace roomcast::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RealSynapse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    missing_ = podmanToolsMissing("make synapse-test");
    if (!missing_.empty()) return;
    const std::string dir = makeTempFolder("roomcast-synapse");
    if (dir.empty()) {
      error_ = "no temporary folder";
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    podman_ = new Podman(dir);
    synapse_ = new Synapse(*podman_);
    if (!synapse_->ready()) {
      error_ = synapse_->error();
      return;
    }
    progress("synapse", "homeserver answers at " + synapse_->url(), start);
    // Each user has a rate limit of its own: the parallel jobs get a bot
    // whose budget the other cases have not spent.
    // The Element clients' users log in again as devices of their own.
    for (auto [token, name] : {std::pair{&owner_, "owner"}, {&bot_, "bot"}, {&matrixBot_, "matrixbot"},
                               {&listBot_, "listbot"}, {&reader_, "reader"}, {&alice_, "alice"}, {&bob_, "bob"},
                               {&carol_, "carol"}, {&dave_, "dave"}, {&signer_, "signer"}, {&e2eeBot_, "e2eebot"},
                               {&takenBot_, "takenbot"}, {&erin_, "erin"}, {&frank_, "frank"}}) {
      *token = synapse_->addUser(name, std::string(name) + "-password");
      if (token->empty()) {
        error_ = synapse_->error();
        return;
      }
    }
    progress("synapse", "users registered and logged in", start);
  }

  static void TearDownTestSuite() {
    delete synapse_;
    synapse_ = nullptr;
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

  // A room the owner makes; its ID, or "" after a failed expectation.
  static std::string createRoom(const nlohmann::json& options) {
    const ApiAnswer made = synapse_->api("POST", "/_matrix/client/v3/createRoom", owner_, &options);
    EXPECT_EQ(made.status, 200) << made.text;
    return made.body.value("room_id", "");
  }

  static ProcessResult post(const std::string& room, const std::string& msg,
                            std::map<std::string, std::string> more = {}, const std::string& token = bot_,
                            const std::string& user = "@bot:localhost") {
    std::map<std::string, std::string> env = {{"PLUGIN_MATRIX_URL", synapse_->url()},
                                              {"PLUGIN_MATRIX_ROOM_ID", room},
                                              {"PLUGIN_MATRIX_USER", user},
                                              {"PLUGIN_MATRIX_ACCESS_TOKEN", token},
                                              {"PLUGIN_MATRIX_MSG", msg}};
    env.merge(more);
    return runProcess(ROOMCAST_BINARY, {}, env, std::chrono::minutes(3));
  }

  static std::vector<std::string> bodies(const std::string& roomId) {
    std::vector<std::string> out;
    for (const auto& content : synapse_->messages(roomId, owner_)) out.push_back(content.value("body", ""));
    return out;
  }

  static inline Podman* podman_ = nullptr;
  static inline Synapse* synapse_ = nullptr;
  static ElementClientOptions reader(const std::string& name, const std::string& room, const std::string& sender,
                                     int count) {
    ElementClientOptions options;
    options.user = name;
    options.password = name + "-password";
    options.join = {room};
    options.await.emplace();
    options.await->room = room;
    options.await->sender = sender;
    options.await->count = count;
    return options;
  }

  static nlohmann::json encryptedRoom(std::vector<std::string> invite) {
    return {{"preset", "private_chat"},
            {"invite", invite},
            {"initial_state",
             {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
  }

  static inline std::string owner_, bot_, matrixBot_, listBot_, reader_, alice_, bob_, carol_, dave_, signer_;
  static inline std::string e2eeBot_, takenBot_, erin_, frank_;
  static inline std::string missing_;
  static inline std::string error_;
};

TEST_F(RealSynapse, PostsByAliasAndByIdAndAsAMarkdownNotice) {
  const std::string room = createRoom({{"preset", "public_chat"}, {"room_alias_name", "ci"}});
  ASSERT_FALSE(room.empty());
  struct Case {
    std::string room;
    std::string msg;
    std::map<std::string, std::string> settings;
  };
  const Case cases[] = {
      {"#ci:localhost", "by alias", {}},
      {room, "by room ID", {}},
      {"#ci:localhost", "**build** passed", {{"PLUGIN_MATRIX_MSGTYPE", "m.notice"}, {"PLUGIN_MATRIX_FORMAT", "markdown"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    const ProcessResult r = post(c.room, c.msg, c.settings);
    EXPECT_EQ(r.exitStatus, 0) << both(r);
    EXPECT_EQ(onlyLine(r), "Message sent successfully");
  }
  const auto messages = synapse_->messages(room, owner_);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], nlohmann::json({{"body", "by alias"}, {"msgtype", "m.text"}}));
  EXPECT_EQ(messages[1], nlohmann::json({{"body", "by room ID"}, {"msgtype", "m.text"}}));
  EXPECT_EQ(messages[2].value("msgtype", ""), "m.notice");
  EXPECT_EQ(messages[2].value("body", ""), "**build** passed");
  EXPECT_EQ(messages[2].value("format", ""), "org.matrix.custom.html");
  EXPECT_THAT(messages[2].value("formatted_body", ""), HasSubstr("<strong>build</strong> passed"));
}

TEST_F(RealSynapse, AnInvitedBotPostsToAPrivateRoom) {
  const std::string room = createRoom({{"preset", "private_chat"}, {"invite", {"@bot:localhost"}}});
  ASSERT_FALSE(room.empty());
  const ProcessResult r = post(room, "to the invited");
  EXPECT_EQ(r.exitStatus, 0) << both(r);
  EXPECT_EQ(onlyLine(r), "Message sent successfully");
  EXPECT_THAT(bodies(room), ::testing::ElementsAre("to the invited"));
}

TEST_F(RealSynapse, RefusalsEndTheRunAtOnceWithTheHomeserversWords) {
  const std::string privateRoom = createRoom({{"preset", "private_chat"}});
  const std::string readOnly =
      createRoom({{"preset", "public_chat"}, {"power_level_content_override", {{"events_default", 50}}}});
  const std::string open = createRoom({{"preset", "public_chat"}});
  ASSERT_FALSE(privateRoom.empty() || readOnly.empty() || open.empty());
  struct Case {
    const char* name;
    std::string room;
    std::string msg;
    std::string token;
    std::string said;  // in the one line of the run
  };
  const Case cases[] = {
      {"not invited", privateRoom, "hello", bot_, "code=403 wrapped=M_FORBIDDEN: "},
      {"unknown alias", "#nowhere:localhost", "hello", bot_, "code=404 wrapped=M_NOT_FOUND: "},
      {"may not post", readOnly, "hello", bot_, "code=403 wrapped=M_FORBIDDEN: "},
      {"wrong token", open, "hello", "syt_not_a_token", "code=401 wrapped=M_UNKNOWN_TOKEN: "},
      {"over the event limit", open, std::string(70000, 'x'), bot_, "code=413 wrapped=M_TOO_LARGE: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = post(c.room, c.msg, {}, c.token);
    EXPECT_EQ(r.exitStatus, 1) << both(r);
    // One line: nothing was repeated.
    EXPECT_THAT(onlyLine(r), HasSubstr(c.said));
    EXPECT_THAT(r.standardError, Not(HasSubstr("syt_")));
  }
  EXPECT_THAT(bodies(readOnly), ::testing::IsEmpty());
  EXPECT_THAT(bodies(open), ::testing::IsEmpty());
}

// One step to three rooms: the refusal of the one in the middle is named and
// the other two get the message once each. Run again without it, the step
// succeeds; an alias and the ID it stands for are one room, posted to once.
TEST_F(RealSynapse, ARoomListPostsToEachRoomOnceAndNamesTheRefusal) {
  const std::string byAlias = createRoom({{"preset", "public_chat"}, {"room_alias_name", "rooms"}});
  const std::string notInvited = createRoom({{"preset", "private_chat"}});
  const std::string byId = createRoom({{"preset", "public_chat"}});
  ASSERT_FALSE(byAlias.empty() || notInvited.empty() || byId.empty());
  // A bot of its own, whose sends no other case has counted against the
  // rate limit; a wait it is told is fine, the last line is the run's.
  const auto postToList = [](const std::string& rooms, const std::string& msg) {
    return post(rooms, msg, {}, listBot_, "@listbot:localhost");
  };
  const auto lastLine = [](const ProcessResult& r) {
    const auto lines = datedLines(r);
    return lines.empty() ? std::string() : lines.back();
  };

  const ProcessResult three = postToList("#rooms:localhost, " + notInvited + ", " + byId, "to three rooms");
  EXPECT_EQ(three.exitStatus, 1) << both(three);
  // The error, then the hint for the refusal of the one room.
  const auto lines = datedLines(three);
  ASSERT_GE(lines.size(), 2u) << both(three);
  EXPECT_EQ(lines.back(), "hint: the bot is not in " + notInvited +
                              " and cannot join it by itself: invite @listbot:localhost, or make the room joinable");
  const std::string line = lines[lines.size() - 2];
  EXPECT_THAT(line, ::testing::StartsWith("posted to #rooms:localhost and " + byId + "; " + notInvited +
                                          " failed: contents="));
  EXPECT_THAT(line, HasSubstr("code=403 wrapped=M_FORBIDDEN: "));
  EXPECT_THAT(bodies(byAlias), ::testing::ElementsAre("to three rooms"));
  EXPECT_THAT(bodies(byId), ::testing::ElementsAre("to three rooms"));
  EXPECT_THAT(bodies(notInvited), ::testing::IsEmpty());

  const ProcessResult two = postToList("#rooms:localhost," + byId, "to the two");
  EXPECT_EQ(two.exitStatus, 0) << both(two);
  EXPECT_EQ(lastLine(two), "Message sent successfully");
  const ProcessResult same = postToList("#rooms:localhost, " + byAlias + ", #rooms:localhost", "to one room");
  EXPECT_EQ(same.exitStatus, 0) << both(same);
  EXPECT_THAT(bodies(byAlias), ::testing::ElementsAre("to three rooms", "to the two", "to one room"));
  EXPECT_THAT(bodies(byId), ::testing::ElementsAre("to three rooms", "to the two"));
}

TEST_F(RealSynapse, AHomeserverDownAtTheStartIsReachedOnceItIsBack) {
  const std::string room = createRoom({{"preset", "public_chat"}});
  ASSERT_FALSE(room.empty());
  ASSERT_TRUE(synapse_->stop()) << synapse_->error();
  auto run = std::async(std::launch::async, [&] { return post(room, "after the restart"); });
  std::this_thread::sleep_for(std::chrono::seconds(4));
  ASSERT_TRUE(synapse_->start()) << synapse_->error();
  const ProcessResult r = run.get();
  EXPECT_EQ(r.exitStatus, 0) << both(r);
  const auto lines = datedLines(r);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines.front(), ::testing::StartsWith("Retrying in "));
  EXPECT_EQ(lines.back(), "Message sent successfully");
  ASSERT_TRUE(synapse_->waitUntilAnswering(std::chrono::minutes(1)));
  EXPECT_THAT(bodies(room), ::testing::ElementsAre("after the restart"));
}

// A build matrix that notifies per job: more sends at once than the rate
// limit's burst, so most of them are told to wait, some several times.
TEST_F(RealSynapse, TwentyJobsAtOnceThroughOneBotAllArriveOnce) {
  constexpr int kJobs = 20;
  const std::string room = createRoom({{"preset", "public_chat"}});
  ASSERT_FALSE(room.empty());
  struct Run {
    ProcessResult result;
    double seconds = 0;
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<Run>> jobs;
  for (int i = 1; i <= kJobs; ++i)
    jobs.push_back(std::async(std::launch::async, [i, room] {
      const auto began = std::chrono::steady_clock::now();
      Run run;
      run.result = post(room, "job " + std::to_string(i) + " of 20", {}, matrixBot_, "@matrixbot:localhost");
      run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      return run;
    }));
  std::vector<Run> runs;
  for (auto& job : jobs) runs.push_back(job.get());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int succeeded = 0;
  int retries = 0;
  std::string example;
  double longest = 0;
  for (const Run& run : runs) {
    EXPECT_EQ(run.result.exitStatus, 0) << both(run.result);
    if (run.result.exitStatus == 0) ++succeeded;
    for (const auto& line : datedLines(run.result)) {
      if (line.rfind("Retrying in ", 0) == 0) {
        ++retries;
        if (example.empty()) example = line;
        EXPECT_LE(line.size(), 260u) << line;  // one short line, not the whole answer
      }
    }
    longest = std::max(longest, run.seconds);
  }
  const auto posted = bodies(room);
  std::printf("[synapse] %d jobs at once: %d succeeded, %zu messages in the room, %d retry lines, "
              "wall %.1f s, longest run %.1f s\n",
              kJobs, succeeded, posted.size(), retries, wall, longest);
  if (!example.empty()) std::printf("[synapse] a retry line: %s\n", example.c_str());
  std::fflush(stdout);
  for (int i = 1; i <= kJobs; ++i) {
    const std::string body = "job " + std::to_string(i) + " of 20";
    EXPECT_EQ(std::count(posted.begin(), posted.end(), body), 1) << body;
  }
  EXPECT_EQ(posted.size(), static_cast<size_t>(kJobs));
}

// What a member reading with Element's own client code gets of the bot's
// posts to a plain room: the content the bot sent, to the byte.
TEST_F(RealSynapse, ElementReadsAPlainPostAsSent) {
  // An absent Node.js or client fails under CI.
  if (const std::string missing = elementClientMissing(); !missing.empty()) {
    if (underCi()) FAIL() << missing;
    GTEST_SKIP() << missing;
  }
  const std::string room = createRoom({{"preset", "public_chat"}});
  ASSERT_FALSE(room.empty());
  ElementClient client(*synapse_, reader("reader", room, "@bot:localhost", 2));
  // What it says when the awaited never comes: no false success.
  ElementClientOptions waiting = reader("reader", room, "@nobody:localhost", 1);
  waiting.await->timeout = std::chrono::milliseconds(500);
  ElementClient nobody(*synapse_, waiting);
  ASSERT_TRUE(client.waitUntilReady()) << client.run().describe();
  const ProcessResult plain = post(room, "plain words");
  EXPECT_EQ(plain.exitStatus, 0) << both(plain);
  const ProcessResult notice =
      post(room, "**build** passed", {{"PLUGIN_MATRIX_MSGTYPE", "m.notice"}, {"PLUGIN_MATRIX_FORMAT", "markdown"}});
  EXPECT_EQ(notice.exitStatus, 0) << both(notice);
  const ElementRun& run = client.finish();
  ASSERT_EQ(run.exitStatus, 0) << run.describe();
  ASSERT_EQ(run.events.size(), 2u) << run.describe();
  const auto stored = synapse_->messages(room, owner_);
  ASSERT_EQ(stored.size(), 2u);
  for (const ElementEvent& e : run.events) {
    EXPECT_EQ(e.wireType, "m.room.message") << e.raw;
    EXPECT_FALSE(e.encrypted) << e.raw;
  }
  EXPECT_EQ(run.events[0].content, nlohmann::json({{"body", "plain words"}, {"msgtype", "m.text"}}));
  EXPECT_EQ(run.events[1].content, stored[1]);
  EXPECT_EQ(run.events[1].content.value("msgtype", ""), "m.notice");
  EXPECT_EQ(run.events[1].content.value("body", ""), "**build** passed");
  EXPECT_EQ(run.events[1].content.value("format", ""), "org.matrix.custom.html");
  EXPECT_THAT(run.events[1].content.value("formatted_body", ""), HasSubstr("<strong>build</strong> passed"));
  const ElementRun& none = nobody.finish();
  EXPECT_EQ(none.exitStatus, 2) << none.describe();
  EXPECT_TRUE(none.events.empty()) << none.describe();
  EXPECT_THAT(none.standardError,
              HasSubstr("element client: timed out after 500 ms waiting for 1 events from @nobody:localhost in " + room))
      << none.describe();
}

// The encryption road of this homeserver, shown with Element's client code
// on both ends: a cross-signed sender's message in an encrypted room is
// decrypted to its exact content on every device of two users, reported as
// sent by a device its owner signed, and the server keeps only ciphertext;
// one from a device nobody signed shows the red shield.
TEST_F(RealSynapse, ElementClientsDecryptAnEncryptedMessageOnEveryDevice) {
  // An absent Node.js or client fails under CI.
  if (const std::string missing = elementClientMissing(); !missing.empty()) {
    if (underCi()) FAIL() << missing;
    GTEST_SKIP() << missing;
  }
  const std::string room = createRoom(encryptedRoom({"@alice:localhost", "@bob:localhost", "@carol:localhost"}));
  ASSERT_FALSE(room.empty());
  const nlohmann::json content = {{"msgtype", "m.notice"},
                                  {"body", "**secret** build"},
                                  {"format", "org.matrix.custom.html"},
                                  {"formatted_body", "<strong>secret</strong> build"}};
  std::vector<std::unique_ptr<ElementClient>> readers;
  for (const char* name : {"bob", "bob", "carol"}) {
    readers.push_back(std::make_unique<ElementClient>(*synapse_, reader(name, room, "@alice:localhost", 1)));
  }
  for (auto& r : readers) ASSERT_TRUE(r->waitUntilReady()) << r->run().describe();

  ElementClientOptions sender;
  sender.user = "alice";
  sender.password = "alice-password";
  sender.crossSigning = true;
  sender.join = {room};
  sender.send = {{room, content}};
  const ElementRun sent = runElementClient(*synapse_, sender);
  ASSERT_EQ(sent.exitStatus, 0) << sent.describe();
  ASSERT_EQ(sent.sent.size(), 1u) << sent.describe();
  // A first upload of an account's cross-signing keys needs no password.
  EXPECT_EQ(sent.ready.value("crossSigning", ""), "uploaded without interactive authentication");
  const std::string aliceDevice = sent.ready.value("device", "");

  std::set<std::string> devices;
  for (auto& r : readers) {
    const ElementRun& run = r->finish();
    ASSERT_EQ(run.exitStatus, 0) << run.describe();
    ASSERT_EQ(run.events.size(), 1u) << run.describe();
    devices.insert(run.ready.value("device", ""));
    const ElementEvent& e = run.events[0];
    SCOPED_TRACE(e.raw.dump());
    EXPECT_EQ(e.wireType, "m.room.encrypted");
    EXPECT_EQ(e.type, "m.room.message");
    EXPECT_TRUE(e.encrypted);
    EXPECT_EQ(e.decryptionError, "");
    EXPECT_EQ(e.content, content);
    EXPECT_EQ(e.senderDevice, aliceDevice);
    EXPECT_EQ(e.signedByOwner, std::optional<bool>(true));
    EXPECT_EQ(e.shield, "none");
  }
  EXPECT_EQ(devices.size(), 3u);

  const ApiAnswer stored =
      synapse_->api("GET", "/_matrix/client/v3/rooms/" + pathSegment(room) + "/event/" + pathSegment(sent.sent[0]),
                    owner_);
  ASSERT_EQ(stored.status, 200) << stored.text;
  EXPECT_EQ(stored.body.value("type", ""), "m.room.encrypted");
  EXPECT_EQ(stored.body["content"].value("algorithm", ""), "m.megolm.v1.aes-sha2");
  EXPECT_THAT(stored.text, Not(HasSubstr("secret")));

  // A sender whose device its owner never signed: decrypted all the same,
  // under Element's red shield.
  ElementClient bob(*synapse_, reader("bob", room, "@carol:localhost", 1));
  ASSERT_TRUE(bob.waitUntilReady()) << bob.run().describe();
  ElementClientOptions unsigned_;
  unsigned_.user = "carol";
  unsigned_.password = "carol-password";
  unsigned_.send = {{room, {{"msgtype", "m.text"}, {"body", "unsigned"}}}};
  const ElementRun carol = runElementClient(*synapse_, unsigned_);
  ASSERT_EQ(carol.exitStatus, 0) << carol.describe();
  const ElementRun& run = bob.finish();
  ASSERT_EQ(run.exitStatus, 0) << run.describe();
  ASSERT_EQ(run.events.size(), 1u) << run.describe();
  SCOPED_TRACE(run.events[0].raw.dump());
  EXPECT_EQ(run.events[0].content, nlohmann::json({{"msgtype", "m.text"}, {"body", "unsigned"}}));
  EXPECT_EQ(run.events[0].signedByOwner, std::optional<bool>(false));
  EXPECT_EQ(run.events[0].shield, "red");
  EXPECT_EQ(run.events[0].shieldReason, "UNSIGNED_DEVICE");
}

// Devices over two sends: one that keeps its store between two uses reads
// the first message again and the second, one that logged in between the
// two reads the second, and a sender that keeps its store is the same
// cross-signed device both times.
TEST_F(RealSynapse, ElementDevicesKeptAndAddedBetweenTwoSendsDecrypt) {
  // An absent Node.js or client fails under CI.
  if (const std::string missing = elementClientMissing(); !missing.empty()) {
    if (underCi()) FAIL() << missing;
    GTEST_SKIP() << missing;
  }
  const std::string room = createRoom(encryptedRoom({"@dave:localhost", "@bob:localhost", "@carol:localhost"}));
  ASSERT_FALSE(room.empty());
  const std::string stores = makeTempFolder("roomcast-element");
  ASSERT_FALSE(stores.empty());
  ElementClientOptions sender;
  sender.user = "dave";
  sender.password = "dave-password";
  sender.store = stores + "/dave";
  sender.crossSigning = true;
  sender.join = {room};
  ElementClientOptions kept = reader("bob", room, "@dave:localhost", 1);
  kept.store = stores + "/bob";
  const nlohmann::json first = {{"msgtype", "m.text"}, {"body", "first"}};
  const nlohmann::json second = {{"msgtype", "m.text"}, {"body", "second"}};
  const auto expectDecrypted = [](const ElementRun& run, const std::vector<nlohmann::json>& contents,
                                  const std::string& device) {
    ASSERT_EQ(run.exitStatus, 0) << run.describe();
    ASSERT_EQ(run.events.size(), contents.size()) << run.describe();
    for (size_t i = 0; i < contents.size(); ++i) {
      SCOPED_TRACE(run.events[i].raw.dump());
      EXPECT_EQ(run.events[i].wireType, "m.room.encrypted");
      EXPECT_EQ(run.events[i].content, contents[i]);
      EXPECT_EQ(run.events[i].senderDevice, device);
      EXPECT_EQ(run.events[i].signedByOwner, std::optional<bool>(true));
    }
  };

  ElementClient bob(*synapse_, kept);
  ASSERT_TRUE(bob.waitUntilReady()) << bob.run().describe();
  sender.send = {{room, first}};
  const ElementRun one = runElementClient(*synapse_, sender);
  ASSERT_EQ(one.exitStatus, 0) << one.describe();
  ASSERT_EQ(one.sent.size(), 1u) << one.describe();
  const std::string daveDevice = one.ready.value("device", "");
  expectDecrypted(bob.finish(), {first}, daveDevice);

  kept.await->count = 2;
  ElementClient bobAgain(*synapse_, kept);
  ElementClientOptions added = reader("carol", room, "@dave:localhost", 1);
  added.await->after = one.sent[0];  // a device that came later has no key for it
  ElementClient carolNew(*synapse_, added);
  ASSERT_TRUE(bobAgain.waitUntilReady()) << bobAgain.run().describe();
  ASSERT_TRUE(carolNew.waitUntilReady()) << carolNew.run().describe();
  EXPECT_EQ(bobAgain.run().ready.value("device", ""), bob.run().ready.value("device", ""));
  sender.send = {{room, second}};
  const ElementRun two = runElementClient(*synapse_, sender);
  ASSERT_EQ(two.exitStatus, 0) << two.describe();
  EXPECT_EQ(two.ready.value("device", ""), daveDevice);
  EXPECT_EQ(two.ready.value("crossSigning", ""), "set up before");
  expectDecrypted(bobAgain.finish(), {first, second}, daveDevice);
  expectDecrypted(carolNew.finish(), {second}, daveDevice);
  std::filesystem::remove_all(stores);
}

// Without end-to-end encryption of its own, the bot's post to an encrypted
// room (made by a member's Element, which invited the bot) goes in the
// clear, and Element's client code says so.
TEST_F(RealSynapse, APostToAnEncryptedRoomWithoutTheKeyArrivesInTheClear) {
  // An absent Node.js or client fails under CI.
  if (const std::string missing = elementClientMissing(); !missing.empty()) {
    if (underCi()) FAIL() << missing;
    GTEST_SKIP() << missing;
  }
  ElementClientOptions member = reader("reader", "", "@bot:localhost", 1);
  member.join.clear();
  member.createRoom = {{"encrypted", true}, {"invite", {"@bot:localhost"}}};
  ElementClient client(*synapse_, member);
  ASSERT_TRUE(client.waitUntilReady()) << client.run().describe();
  const std::string room = client.run().room;
  ASSERT_FALSE(room.empty()) << client.run().describe();
  const ApiAnswer encryption = synapse_->api(
      "GET", "/_matrix/client/v3/rooms/" + pathSegment(room) + "/state/m.room.encryption/", reader_);
  EXPECT_EQ(encryption.body, nlohmann::json({{"algorithm", "m.megolm.v1.aes-sha2"}})) << encryption.text;
  const ProcessResult r = post(room, "in the clear");
  EXPECT_EQ(r.exitStatus, 0) << both(r);
  const ElementRun& run = client.finish();
  ASSERT_EQ(run.exitStatus, 0) << run.describe();
  ASSERT_EQ(run.events.size(), 1u) << run.describe();
  EXPECT_EQ(run.events[0].wireType, "m.room.message");
  EXPECT_FALSE(run.events[0].encrypted);
  EXPECT_EQ(run.events[0].content, nlohmann::json({{"body", "in the clear"}, {"msgtype", "m.text"}}));
  // The log says the room is encrypted, and which setting would change that.
  const auto lines = datedLines(r);
  ASSERT_EQ(lines.size(), 2u) << both(r);
  EXPECT_THAT(lines[0], HasSubstr(room + " is an encrypted room"));
  EXPECT_THAT(lines[0], HasSubstr("matrix_e2ee_key"));
  EXPECT_EQ(lines[1], "Message sent successfully");
}

// A new matrix_e2ee_key from the binary itself: one line, base64 of 32 bytes.
std::string newKey() {
  const ProcessResult r = runProcess(ROOMCAST_BINARY, {"--new-e2ee-key"}, {});
  EXPECT_EQ(r.exitStatus, 0) << r.standardError;
  EXPECT_EQ(r.standardError, "");
  EXPECT_EQ(r.standardOutput.size(), 45u) << r.standardOutput;
  return r.standardOutput.substr(0, r.standardOutput.find('\n'));
}

// What roomcast printed holds no form of the key.
void expectKeyNotShown(const ProcessResult& r, const std::string& key) {
  std::string unpadded = key;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  EXPECT_THAT(r.standardError + r.standardOutput, Not(HasSubstr(unpadded.substr(0, 16))));
}

// The bot with matrix_e2ee_key, read by Element's client code on every
// device of two users: each decrypts the exact content a plain room gets
// (a Markdown notice), from the bot's device, which its owner signed (no
// shield), and the server holds only ciphertext. A second run from the
// same token is the same device, uploads nothing, and reaches a device that
// logged in between the runs as well as the devices that kept their store.
TEST_F(RealSynapse, RoomcastEncryptsForEveryDeviceOfTheRoomAcrossTwoRuns) {
  if (const std::string missing = elementClientMissing(); !missing.empty()) {
    if (underCi()) FAIL() << missing;
    GTEST_SKIP() << missing;
  }
  const std::string key = newKey();
  ASSERT_FALSE(key.empty());
  const std::string room = createRoom(encryptedRoom({"@e2eebot:localhost", "@erin:localhost", "@frank:localhost"}));
  const std::string plainRoom = createRoom({{"preset", "public_chat"}});
  ASSERT_FALSE(room.empty() || plainRoom.empty());
  const std::string stores = makeTempFolder("roomcast-element");
  ASSERT_FALSE(stores.empty());
  const std::string bot = "@e2eebot:localhost";
  const std::map<std::string, std::string> notice = {{"PLUGIN_MATRIX_MSGTYPE", "m.notice"},
                                                     {"PLUGIN_MATRIX_FORMAT", "markdown"},
                                                     {"PLUGIN_MATRIX_E2EE_KEY", key}};
  const auto expectRead = [&](const ElementRun& run, const std::vector<nlohmann::json>& contents,
                              const std::string& device) {
    ASSERT_EQ(run.exitStatus, 0) << run.describe();
    ASSERT_EQ(run.events.size(), contents.size()) << run.describe();
    for (size_t i = 0; i < contents.size(); ++i) {
      const ElementEvent& e = run.events[i];
      SCOPED_TRACE(e.raw.dump());
      EXPECT_EQ(e.wireType, "m.room.encrypted");
      EXPECT_TRUE(e.encrypted);
      EXPECT_EQ(e.decryptionError, "");
      EXPECT_EQ(e.content, contents[i]);
      EXPECT_EQ(e.senderDevice, device);
      EXPECT_EQ(e.signedByOwner, std::optional<bool>(true));
      EXPECT_EQ(e.shield, "none");
    }
  };

  ElementClientOptions kept = reader("erin", room, bot, 1);
  kept.store = stores + "/erin";
  std::vector<std::unique_ptr<ElementClient>> readers;
  readers.push_back(std::make_unique<ElementClient>(*synapse_, kept));
  readers.push_back(std::make_unique<ElementClient>(*synapse_, reader("erin", room, bot, 1)));
  readers.push_back(std::make_unique<ElementClient>(*synapse_, reader("frank", room, bot, 1)));
  for (auto& r : readers) ASSERT_TRUE(r->waitUntilReady()) << r->run().describe();

  // One step to a plain room and the encrypted one: the plain room shows
  // what the encrypted one must decrypt to.
  const ProcessResult first =
      post(plainRoom + "," + room, "**build** passed", notice, e2eeBot_, bot);
  ASSERT_EQ(first.exitStatus, 0) << both(first);
  EXPECT_EQ(datedLines(first).back(), "Message sent successfully");
  expectKeyNotShown(first, key);
  const auto plain = synapse_->messages(plainRoom, owner_);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].value("msgtype", ""), "m.notice");
  EXPECT_THAT(plain[0].value("formatted_body", ""), HasSubstr("<strong>build</strong>"));
  const ApiAnswer whoami = synapse_->api("GET", "/_matrix/client/v3/account/whoami", e2eeBot_);
  const std::string botDevice = whoami.body.value("device_id", "");
  ASSERT_FALSE(botDevice.empty()) << whoami.text;
  std::string eventId;
  for (auto& r : readers) {
    expectRead(r->finish(), {plain[0]}, botDevice);
    if (!r->run().events.empty()) eventId = r->run().events[0].id;
  }
  // The server keeps ciphertext only.
  ASSERT_FALSE(eventId.empty());
  const ApiAnswer stored = synapse_->api(
      "GET", "/_matrix/client/v3/rooms/" + pathSegment(room) + "/event/" + pathSegment(eventId), owner_);
  ASSERT_EQ(stored.status, 200) << stored.text;
  EXPECT_EQ(stored.body.value("type", ""), "m.room.encrypted");
  EXPECT_EQ(stored.body["content"].value("algorithm", ""), "m.megolm.v1.aes-sha2");
  EXPECT_EQ(stored.body["content"].value("device_id", ""), botDevice);
  EXPECT_THAT(stored.text, Not(HasSubstr("build")));
  EXPECT_THAT(stored.text, Not(HasSubstr("passed")));

  // The second run: erin's kept device, and frank's new one.
  kept.await->count = 2;
  ElementClient erinAgain(*synapse_, kept);
  ElementClientOptions later = reader("frank", room, bot, 1);
  later.await->after = eventId;
  ElementClient frankNew(*synapse_, later);
  ASSERT_TRUE(erinAgain.waitUntilReady()) << erinAgain.run().describe();
  ASSERT_TRUE(frankNew.waitUntilReady()) << frankNew.run().describe();
  const ProcessResult second = post(room, "second run", {{"PLUGIN_MATRIX_E2EE_KEY", key}}, e2eeBot_, bot);
  ASSERT_EQ(second.exitStatus, 0) << both(second);
  // Nothing to upload and nothing to say: the same device, already signed.
  EXPECT_EQ(onlyLine(second), "Message sent successfully");
  expectKeyNotShown(second, key);
  const nlohmann::json secondContent = {{"body", "second run"}, {"msgtype", "m.text"}};
  expectRead(erinAgain.finish(), {plain[0], secondContent}, botDevice);
  expectRead(frankNew.finish(), {secondContent}, botDevice);
  std::filesystem::remove_all(stores);
}

// A token whose device already holds other keys (here those of another
// matrix_e2ee_key) fails before anything is posted, also to a plain room
// listed first, and says what to do; an invalid key fails before any
// request; a room where no other member has a device fails alone.
TEST_F(RealSynapse, EncryptionRefusesWhatNobodyCouldReadOrTrust) {
  const std::string room = createRoom(encryptedRoom({"@takenbot:localhost"}));
  const std::string plainRoom = createRoom({{"preset", "public_chat"}});
  ASSERT_FALSE(room.empty() || plainRoom.empty());
  const std::string bot = "@takenbot:localhost";
  const std::string key = newKey();
  const std::string other = newKey();

  // The owner has no device with keys: nobody could read the message.
  const ProcessResult alone = post(plainRoom + "," + room, "for nobody", {{"PLUGIN_MATRIX_E2EE_KEY", key}},
                                   takenBot_, bot);
  EXPECT_EQ(alone.exitStatus, 1) << both(alone);
  EXPECT_THAT(both(alone), HasSubstr("no device of another member of " + room + " can get the key"));
  EXPECT_THAT(both(alone), HasSubstr("posted to " + plainRoom));
  EXPECT_THAT(bodies(plainRoom), ::testing::ElementsAre("for nobody"));
  const ApiAnswer events = synapse_->api(
      "GET", "/_matrix/client/v3/rooms/" + pathSegment(room) + "/messages?dir=b&limit=50", owner_);
  EXPECT_THAT(events.text, Not(HasSubstr("m.room.encrypted")));
  EXPECT_THAT(events.text, Not(HasSubstr("for nobody")));

  const ProcessResult taken = post(plainRoom + "," + room, "with another key", {{"PLUGIN_MATRIX_E2EE_KEY", other}},
                                   takenBot_, bot);
  EXPECT_EQ(taken.exitStatus, 1) << both(taken);
  const auto lines = datedLines(taken);
  ASSERT_EQ(lines.size(), 2u) << both(taken);
  EXPECT_THAT(lines[0], HasSubstr("the homeserver holds other keys for device"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("hint: "));
  EXPECT_THAT(lines[1], HasSubstr("/login"));
  EXPECT_THAT(bodies(plainRoom), ::testing::ElementsAre("for nobody"));
  expectKeyNotShown(taken, other);

  const ProcessResult invalid =
      post(room, "never", {{"PLUGIN_MATRIX_E2EE_KEY", "not-a-key"}}, takenBot_, bot);
  EXPECT_EQ(invalid.exitStatus, 1) << both(invalid);
  EXPECT_THAT(onlyLine(invalid), HasSubstr("matrix_e2ee_key"));
  EXPECT_THAT(both(invalid), Not(HasSubstr("not-a-key")));
}

// For `make bench` (ROOMCAST_BENCH=1), not a test: an encrypted post
// against a plain one, alternately, to rooms of 2 users with 5 devices in
// all (the bot's and 4 of the reader's, Element clients awake), each post a
// whole run of the binary; the plain post also with the key set, which adds
// the device's check. Each round comes from a bot of its own (whose first,
// unmeasured runs join the rooms and upload its keys), so that Synapse's
// rate limit on one user's messages never enters the figures, and that bot
// leaves both rooms after it. Prints the medians of wall time and peak memory and their
// ratios; asserts only that every post succeeded.
TEST_F(RealSynapse, BenchEncryptedAgainstPlainPost) {
  const char* bench = std::getenv("ROOMCAST_BENCH");
  if (!bench || std::string(bench) != "1") GTEST_SKIP() << "run by make bench";
  if (const std::string missing = elementClientMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const int runs = std::getenv("RUNS") ? std::max(1, std::atoi(std::getenv("RUNS"))) : 15;
  const std::string readerToken = synapse_->addUser("benchreader", "benchreader-password");
  ASSERT_FALSE(readerToken.empty()) << synapse_->error();
  nlohmann::json encryptedOptions = encryptedRoom({});
  encryptedOptions["preset"] = "public_chat";
  const std::string encrypted = createRoom(encryptedOptions);
  const std::string plain = createRoom({{"preset", "public_chat"}});
  ASSERT_FALSE(encrypted.empty() || plain.empty());
  const nlohmann::json none = nlohmann::json::object();
  const auto membership = [&](const std::string& room, const char* what, const std::string& token) {
    EXPECT_EQ(synapse_->api("POST", "/_matrix/client/v3/rooms/" + pathSegment(room) + "/" + what, token, &none).status,
              200);
  };
  // The owner who made the rooms leaves them: the bot and the reader stay.
  for (const std::string& room : {encrypted, plain}) {
    membership(room, "join", readerToken);
    membership(room, "leave", owner_);
  }
  std::vector<std::unique_ptr<ElementClient>> devices;
  for (int i = 0; i < 4; ++i) {
    ElementClientOptions options = reader("benchreader", encrypted, "@nobody:localhost", 1);
    options.await->timeout = std::chrono::minutes(20);
    devices.push_back(std::make_unique<ElementClient>(*synapse_, options));
  }
  for (auto& d : devices) ASSERT_TRUE(d->waitUntilReady()) << d->run().describe();
  const std::string key = newKey();
  const std::map<std::string, std::string> withKey = {{"PLUGIN_MATRIX_E2EE_KEY", key}};
  std::vector<double> plainMs, keyedMs, encryptedMs;
  std::vector<long> plainKiB, keyedKiB, encryptedKiB;
  for (int i = 0; i < runs; ++i) {
    const std::string name = "benchbot" + std::to_string(i);
    const std::string user = "@" + name + ":localhost";
    const std::string token = synapse_->addUser(name, name + "-password");
    ASSERT_FALSE(token.empty()) << synapse_->error();
    // Joined to both rooms, its keys uploaded: what follows is steady state.
    ASSERT_EQ(post(encrypted, "warm-up", withKey, token, user).exitStatus, 0);
    ASSERT_EQ(post(plain, "warm-up", {}, token, user).exitStatus, 0);
    const auto timed = [&](const std::string& room, bool keyed, std::vector<double>& ms, std::vector<long>& kib) {
      const auto start = std::chrono::steady_clock::now();
      const ProcessResult r = post(room, "build 42 passed", keyed ? withKey : std::map<std::string, std::string>{},
                                   token, user);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      kib.push_back(r.peakMemoryKiB);
      EXPECT_EQ(r.exitStatus, 0) << both(r);
      EXPECT_EQ(datedLines(r).size(), 1u) << both(r);  // no device skipped, no rate limit
    };
    timed(plain, false, plainMs, plainKiB);
    timed(plain, true, keyedMs, keyedKiB);
    timed(encrypted, true, encryptedMs, encryptedKiB);
    for (const std::string& room : {encrypted, plain}) membership(room, "leave", token);
  }
  const auto median = [](auto values) {
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[values.size() / 2]);
  };
  const double pt = median(plainMs), kt = median(keyedMs), et = median(encryptedMs);
  const double pm = median(plainKiB), km = median(keyedKiB), em = median(encryptedKiB);
  std::printf("[bench] Synapse, 2 users with 5 devices, %d runs each (medians)\n", runs);
  std::printf("[bench] plain post, no key       %7.1f ms  %6.0f KiB peak\n", pt, pm);
  std::printf("[bench] plain post, key set      %7.1f ms  %6.0f KiB peak\n", kt, km);
  std::printf("[bench] encrypted post           %7.1f ms  %6.0f KiB peak\n", et, em);
  std::printf("[bench] encrypted / plain (no key) %5.2f x   %5.2f x\n", et / pt, em / pm);
  std::fflush(stdout);
  for (auto& d : devices) d->finish(std::chrono::seconds(1));
}

// A first upload of an account's cross-signing keys goes through without
// interactive authentication; replacing them asks for it.
TEST_F(RealSynapse, AFirstCrossSigningUploadNeedsNoInteractiveAuthentication) {
  const auto masterKey = [](const std::string& key) {
    return nlohmann::json{{"master_key",
                           {{"user_id", "@signer:localhost"}, {"usage", {"master"}}, {"keys", {{"ed25519:" + key, key}}}}}};
  };
  const nlohmann::json first = masterKey(std::string(42, 'A') + "E");
  const ApiAnswer upload = synapse_->api("POST", "/_matrix/client/v3/keys/device_signing/upload", signer_, &first);
  EXPECT_EQ(upload.status, 200) << upload.text;
  const nlohmann::json other = masterKey(std::string(42, 'B') + "E");
  const ApiAnswer replace = synapse_->api("POST", "/_matrix/client/v3/keys/device_signing/upload", signer_, &other);
  EXPECT_EQ(replace.status, 401) << replace.text;
  EXPECT_TRUE(replace.body.contains("flows")) << replace.text;
}

}  // namespace
}  // namespace roomcast::test
