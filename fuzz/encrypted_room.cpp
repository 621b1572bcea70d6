// The encrypted road as the notifier runs it with matrix_e2ee_key set,
// against the tests' homeserver of keys and rooms (tests/fakes/fake_e2ee.h)
// with an encrypted room (the bot and one other member's device), a plain
// one and an alias, where the input decides
// for each request whether it goes through, or fails before or after the
// server acted on it (a 500, a 429, a closed connection, an answer that is
// no JSON, a refusal). Properties: nothing of the message ever reaches the
// encrypted room in the clear, and no m.room.message at all; no request
// carries the bot's secret; a room gets one event at most; and a delivery
// that returns success has an event in every room it names, encrypted in
// the encrypted one.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/quick_matrix.h"
#include "matrix/e2ee/key_objects.h"
#include "matrix/e2ee/keys.h"
#include "matrix/e2ee/primitives.h"
#include "matrix/http.h"
#include "matrix/notifier.h"
#include "tests/fakes/fake_e2ee.h"
#include "tests/fakes/fake_homeserver.h"

using roomcast::fuzz::check;
using roomcast::test::FakeResponse;
using roomcast::test::RecordedRequest;

namespace {

constexpr char kKey[] = "qS0ci+LJzJG1YTd3Kbmr7tKmxr3hyxEujr3vrEjqfJ4=";
constexpr char kMessage[] = "build 42 passed";

// What the server does with a request, before or after it acts on it.
class Script {
 public:
  explicit Script(std::string bytes) : bytes_(std::move(bytes)) {}

  FakeResponse answer(roomcast::test::FakeE2eeServer& server, const RecordedRequest& request) {
    const uint8_t b = next();
    if (b < 150) return server.handle(request);
    FakeResponse r;
    switch ((b - 150) % 6) {
      case 0:
        (void)server.handle(request);
        return roomcast::test::jsonAnswer(500, R"({"errcode":"M_UNKNOWN","error":"after the fact"})");
      case 1: return roomcast::test::jsonAnswer(429, R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":1})");
      case 2: r.hangUp = true; return r;
      case 3:
        (void)server.handle(request);
        r.hangUp = true;
        return r;
      case 4: return roomcast::test::jsonAnswer(200, "{");
      default: return roomcast::test::jsonAnswer(403, R"({"errcode":"M_FORBIDDEN","error":"scripted"})");
    }
  }

 private:
  uint8_t next() {
    if (bytes_.empty()) return 0;
    const auto b = static_cast<uint8_t>(bytes_[0]);
    bytes_.erase(0, 1);
    return b;
  }
  std::string bytes_;
};

// Another member's device, whose keys roomcast's own key writers make:
// its keys object and a one-time key, the same for every input.
struct Member {
  nlohmann::json keys;
  nlohmann::json oneTimeKey;
};

const Member& alice() {
  static const Member member = [] {
    const auto secret = *roomcast::e2ee::parseE2eeKey("b3RoZXIgbWVtYmVyJ3Mgc2VjcmV0IGtleSAzMmJ5dGU=");
    const auto keys = *roomcast::e2ee::deriveDeviceKeys(secret, "ALICE");
    const auto oneTime = *roomcast::e2ee::newCurve25519Key();
    return Member{*roomcast::e2ee::deviceKeysObject(keys, "@alice:s", "ALICE"),
                  {{"signed_curve25519:AAAAAQ",
                    *roomcast::e2ee::signedCurve25519Key(keys, "@alice:s", "ALICE", oneTime.publicKey, false)}}};
  }();
  return member;
}

struct Run {
  roomcast::test::FakeE2eeServer server;
  Script script;
  std::vector<std::string> raw;  // every request as it came
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte names the rooms: the encrypted one by its ID (bit 0) or
  // its alias (bit 1), the plain one (bit 2); with bit 3 the other member's
  // device has no one-time key left. The rest is the script.
  if (size < 1 || size > 128) return 0;
  std::vector<std::string> rooms;
  if (data[0] & 1) rooms.push_back("!enc:s");
  if (data[0] & 2) rooms.push_back("#enc:s");
  if (data[0] & 4) rooms.push_back("!plain:s");
  if (rooms.empty()) rooms.push_back("!enc:s");

  Run run{{}, Script(std::string(reinterpret_cast<const char*>(data) + 1, size - 1)), {}};
  run.server.rooms.push_back({"!enc:s", "#enc:s", {{"algorithm", "m.megolm.v1.aes-sha2"}},
                              {{"@bot:s", "join"}, {"@alice:s", "join"}}, "shared"});
  run.server.deviceKeys["@alice:s"]["ALICE"] = alice().keys;
  if (!(data[0] & 8)) run.server.oneTimeKeys[{"@alice:s", "ALICE"}].push_back(alice().oneTimeKey);
  run.server.rooms.push_back({"!plain:s", "", nlohmann::json(), {{"@bot:s", "join"}}, ""});

  // One server for the whole run (see fuzz_room_delivery), each input's
  // fake put in turn.
  static Run* current = nullptr;
  static std::mutex currentLock;
  static roomcast::test::FakeHomeserver hs([](const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(currentLock);
    if (!current) return roomcast::test::jsonAnswer(503, R"({"errcode":"M_UNKNOWN","error":"between runs"})");
    current->raw.push_back(r.raw);
    return current->script.answer(current->server, r);
  });
  {
    std::lock_guard<std::mutex> lock(currentLock);
    current = &run;
  }
  struct Done {
    ~Done() {
      std::lock_guard<std::mutex> lock(currentLock);
      current = nullptr;
    }
  } done;

  static const roomcast::e2ee::E2eeSecret key = *roomcast::e2ee::parseE2eeKey(kKey);
  roomcast::fuzz::QuickMatrix matrix;
  matrix.options.e2eeKey = &key;
  const roomcast::Status status =
      roomcast::notifyMatrix(hs.baseUrl(), rooms, "@bot:s", "tok", kMessage, matrix.options);

  std::lock_guard<std::mutex> lock(currentLock);
  for (const std::string& request : run.raw)
    check(request.find(kKey) == std::string::npos, "a request carries the bot's secret");
  std::lock_guard<std::mutex> serverLock(run.server.mutex);
  std::set<std::string> posted;
  std::set<std::pair<std::string, std::string>> transactions;
  for (const auto& event : run.server.events) {
    const std::string content = event.content.dump();
    if (event.room == "!enc:s") {
      check(event.type == "m.room.encrypted", "an event in the clear in the encrypted room");
      check(content.find(kMessage) == std::string::npos, "the message in the clear in the encrypted room");
    }
    if (event.type == "m.room.encrypted" || event.type == "m.room.message") {
      transactions.insert({event.room, event.transaction});
      posted.insert(event.room);
    }
  }
  check(transactions.size() == posted.size(), "a room got two events");
  if (!status) return 0;
  for (const std::string& room : rooms) {
    const std::string id = room == "#enc:s" ? "!enc:s" : room;
    check(posted.count(id) == 1, "success without an event in a room");
  }
  return 0;
}
