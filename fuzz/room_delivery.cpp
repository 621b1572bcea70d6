// A whole Matrix delivery (notifyMatrix) to one to three rooms against a
// homeserver on loopback that the input scripts. Each join it answers with
// the room's ID, a refusal, no room ID, another room's ID, a 500, a 429, a
// closed connection, or a web site's 404 (the homeserver is then found
// through .well-known); each send it stores and answers, stores and fails
// (500, a gateway's 502 or 504, a closed connection, an answer cut off), or
// refuses without storing (403, a 429, one that asks for an hour, 404 for
// r0, an answer without an event ID or with a refusal after it, a redirect
// to another room). The rooms' timelines are what the server stored, one
// event per transaction ID and path. Properties: no event is stored in a
// room the settings do not name (nor behind an alias they name); no room
// gets two events; and a delivery that returns success has the message in
// every room it names, exactly as it was given; one that a 429 past the
// bound ends after a 429 waited out says it ended rate-limited. ROOMCAST_FUZZ_SHOW=1 in the
// environment prints each run's outcome and the rooms' events.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/quick_matrix.h"
#include "matrix/client.h"
#include "matrix/http.h"
#include "matrix/notifier.h"
#include "tests/fakes/fake_homeserver.h"

using roomcast::fuzz::check;
using roomcast::test::FakeResponse;
using roomcast::test::jsonAnswer;
using roomcast::test::RecordedRequest;

namespace {

// The rooms a run may name; the alias stands for the last.
const std::string kRooms[] = {"!a:hs", "!b:hs", "#alias:hs"};
constexpr std::string_view kAliasRoom = "!c:hs";

enum class JoinFate { joined, refused, noRoomId, otherRoom, serverError, rateLimited, hungUp, notHomeserver };
enum class SendFate {
  stored,
  storedThenError,
  storedThenHangUp,
  storedAnswerCut,
  refused,
  rateLimited,
  unrecognized,
  noEventId,
  emptyEventId,
  redirectedElsewhere,
  rateLimitedPastTheBound,  // a 429 whose wait ends after the run's bound
  // Only from the script bytes 120 to 127, which the ones above leave alone.
  storedThenGatewayError,  // a gateway's 502 or 504 after the homeserver stored it
  refusedAfterEventId,     // a 200 whose event ID a refusal follows, nothing stored
};

std::string decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}


FakeResponse matrixError(int status, std::string_view errcode) {
  return jsonAnswer(status, "{\"errcode\":\"" + std::string(errcode) + "\",\"error\":\"scripted\"}");
}

class ScriptedHomeserver {
 public:
  explicit ScriptedHomeserver(std::string_view script) : script_(script) {}

  // The server's own URL, for the homeserver its .well-known names.
  static inline std::string self;

  FakeResponse answer(const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastWasSend_ = false;
    std::string path = request.target.substr(0, request.target.find('?'));
    // Once the settings' URL turned out to name a site rather than its
    // homeserver, the homeserver is under /hs, as .well-known says.
    if (request.method == "GET" && path == "/.well-known/matrix/client") {
      if (!moved_) return jsonAnswer(404, "{}");
      return jsonAnswer(200, "{\"m.homeserver\":{\"base_url\":\"" + self + "/hs\"}}");
    }
    if (moved_) {
      if (!path.starts_with("/hs/")) return notFound();
      path.erase(0, 3);
    }
    for (const std::string_view prefix : {"/_matrix/client/r0/", "/_matrix/client/v3/"}) {
      if (!path.starts_with(prefix)) continue;
      const std::string rest = path.substr(prefix.size());
      if (prefix.find("r0") != std::string_view::npos && v3Only_) return matrixError(404, "M_UNRECOGNIZED");
      if (request.method == "POST" && rest.starts_with("join/")) return join(decoded(rest.substr(5)));
      const size_t send = rest.find("/send/m.room.message/");
      if (request.method == "PUT" && rest.starts_with("rooms/") && send != std::string::npos)
        return this->send(decoded(rest.substr(6, send - 6)), rest.substr(send + 21), request.body, prefix);
      if (request.method == "GET" && rest.starts_with("rooms/")) return matrixError(404, "M_NOT_FOUND");
    }
    return matrixError(404, "M_UNRECOGNIZED");
  }

  // Room ID -> transaction ID -> the body stored.
  // The rooms the alias was said to name.
  std::set<std::string> aliasRooms() {
    std::lock_guard<std::mutex> lock(mutex_);
    return aliasRooms_;
  }

  std::map<std::string, std::map<std::string, std::string>> timelines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timelines_;
  }

  // Whether the last answer of the run was a 429 past the bound to a send
  // whose attempt before it had waited out a 429: the run ended while
  // rate-limited.
  bool endedRateLimited() {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = sends_.size();
    return n >= 2 && sends_[n - 1].second == SendFate::rateLimitedPastTheBound &&
           sends_[n - 2].second == SendFate::rateLimited && sends_[n - 1].first == sends_[n - 2].first && lastWasSend_;
  }

 private:
  uint8_t next() {
    if (script_.empty()) return 0;
    const auto b = static_cast<uint8_t>(script_[0]);
    script_.remove_prefix(1);
    return b;
  }

  FakeResponse join(const std::string& room) {
    const uint8_t b = next();
    const auto fate = b < 128 ? JoinFate::joined : static_cast<JoinFate>((b - 128) % 8);
    const bool alias = room.starts_with('#');
    const std::string id = alias ? std::string(kAliasRoom) : room;
    // What the join of an alias answers is the room the alias names.
    if (alias) aliasRooms_.insert(fate == JoinFate::otherRoom ? "!elsewhere:hs" : id);
    switch (fate) {
      case JoinFate::joined: return jsonAnswer(200, "{\"room_id\":\"" + id + "\"}");
      case JoinFate::refused: return matrixError(403, "M_FORBIDDEN");
      case JoinFate::noRoomId: return jsonAnswer(200, "{}");
      case JoinFate::otherRoom: return jsonAnswer(200, "{\"room_id\":\"!elsewhere:hs\"}");
      case JoinFate::serverError: return matrixError(500, "M_UNKNOWN");
      case JoinFate::rateLimited: return jsonAnswer(429, "{\"errcode\":\"M_LIMIT_EXCEEDED\",\"retry_after_ms\":1}");
      case JoinFate::notHomeserver:
        if (moved_) return matrixError(403, "M_FORBIDDEN");
        moved_ = true;
        return notFound();
      case JoinFate::hungUp: {
        FakeResponse r;
        r.hangUp = true;
        return r;
      }
    }
    return jsonAnswer(200, "{}");
  }

  // A web site's answer, not a homeserver's.
  static FakeResponse notFound() {
    FakeResponse r;
    r.status = 404;
    r.headers = {{"Content-Type", "text/html"}};
    r.body = "<h1>Not Found</h1>";
    return r;
  }

  // Transactions are keyed by path, as some homeservers key them: the same
  // ID on r0 and on v3 is two events.
  void store(const std::string& room, const std::string& txn, const std::string& body, std::string_view prefix) {
    timelines_[room].emplace(std::string(prefix) + txn, body);  // a transaction stored again is the same event
  }

  FakeResponse send(const std::string& room, const std::string& txn, const std::string& body, std::string_view prefix) {
    const uint8_t b = next();
    const auto fate = b >= 120 && b < 124 ? SendFate::storedThenGatewayError
                      : b >= 124 && b < 128 ? SendFate::refusedAfterEventId
                      : b < 128             ? SendFate::stored
                      : b >= 250            ? SendFate::rateLimitedPastTheBound
                                            : static_cast<SendFate>((b - 128) % 10);
    sends_.push_back({txn, fate});
    lastWasSend_ = true;
    const std::string eventId = "{\"event_id\":\"$e" + std::to_string(timelines_[room].size()) + "\"}";
    switch (fate) {
      case SendFate::stored: store(room, txn, body, prefix); return jsonAnswer(200, eventId);
      case SendFate::storedThenError: store(room, txn, body, prefix); return matrixError(500, "M_UNKNOWN");
      case SendFate::storedThenHangUp: {
        store(room, txn, body, prefix);
        FakeResponse r;
        r.hangUp = true;
        return r;
      }
      case SendFate::storedAnswerCut: {
        store(room, txn, body, prefix);
        FakeResponse r = jsonAnswer(200, eventId);
        r.closeMidBody = true;
        return r;
      }
      case SendFate::refused: return matrixError(403, "M_FORBIDDEN");
      case SendFate::rateLimited: return jsonAnswer(429, "{\"errcode\":\"M_LIMIT_EXCEEDED\",\"retry_after_ms\":1}");
      case SendFate::unrecognized:
        if (prefix.find("r0") == std::string_view::npos) return matrixError(404, "M_UNRECOGNIZED");
        v3Only_ = true;
        return matrixError(404, "M_UNRECOGNIZED");
      case SendFate::noEventId: return jsonAnswer(200, "{}");
      case SendFate::emptyEventId: return jsonAnswer(200, "{\"event_id\":\"\"}");
      case SendFate::rateLimitedPastTheBound:
        return jsonAnswer(429, "{\"errcode\":\"M_LIMIT_EXCEEDED\",\"retry_after_ms\":3600000}");
      case SendFate::storedThenGatewayError:
        store(room, txn, body, prefix);
        return jsonAnswer(b % 2 ? 504 : 502, "<html>Bad Gateway</html>");
      case SendFate::refusedAfterEventId:
        return jsonAnswer(200, eventId + " {\"errcode\":\"M_FORBIDDEN\",\"error\":\"no\"}");
      case SendFate::redirectedElsewhere: {
        FakeResponse r;
        r.status = 307;
        r.headers = {{"Location", std::string(prefix) + "rooms/%21elsewhere:hs/send/m.room.message/" + txn}};
        return r;
      }
    }
    return jsonAnswer(200, eventId);
  }

  std::mutex mutex_;
  std::string_view script_;
  std::vector<std::pair<std::string, SendFate>> sends_;  // transaction ID and fate, in turn
  bool lastWasSend_ = false;
  bool v3Only_ = false;
  bool moved_ = false;  // the homeserver is under /hs from now on
  std::set<std::string> aliasRooms_;
  std::map<std::string, std::map<std::string, std::string>> timelines_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte names the rooms (each of its three low bits one of
  // kRooms; none: the first); the rest is the homeserver's script.
  if (size < 1 || size > 128) return 0;
  std::vector<std::string> rooms;
  for (size_t i = 0; i < 3; ++i)
    if (data[0] >> i & 1) rooms.push_back(kRooms[i]);
  if (rooms.empty()) rooms.push_back(kRooms[0]);
  std::set<std::string> named(rooms.begin(), rooms.end());
  const std::string msg = "build 42 passed";

  ScriptedHomeserver script(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  // One server for the whole run, each input's script put in turn: a new
  // listening port per input would use up the ephemeral ports in minutes.
  static ScriptedHomeserver* current = nullptr;
  static std::mutex currentLock;
  static roomcast::test::FakeHomeserver hs([](const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(currentLock);
    return current ? current->answer(r) : matrixError(503, "M_UNKNOWN");
  });
  {
    std::lock_guard<std::mutex> lock(currentLock);
    current = &script;
    ScriptedHomeserver::self = hs.baseUrl();
  }
  struct Done {
    ~Done() {
      std::lock_guard<std::mutex> lock(currentLock);
      current = nullptr;
    }
  } done;
  roomcast::fuzz::QuickMatrix matrix;
  const roomcast::Status status = roomcast::notifyMatrix(hs.baseUrl(), rooms, "@bot:hs", "tok", msg, matrix.options);

  const auto timelines = script.timelines();
  // The alias stands for the room its join answered: it may have answered
  // differently on each attempt, so each is a room it named.
  std::set<std::string> allowed;
  for (const std::string& room : rooms)
    if (!room.starts_with('#')) allowed.insert(room);
  bool aliasNamed = false;
  for (const std::string& room : rooms) aliasNamed = aliasNamed || room.starts_with('#');
  if (aliasNamed)
    for (const std::string& room : script.aliasRooms()) allowed.insert(room);
  // What a finding shows: the outcome, and each room's events.
  const auto show = [&] {
    std::fprintf(stderr, "%s\n", status ? "success" : status.error().text.c_str());
    for (const auto& [room, events] : timelines)
      for (const auto& [txn, body] : events) std::fprintf(stderr, "  %s %s\n", room.c_str(), txn.c_str());
    return true;
  };
  static const bool showing = std::getenv("ROOMCAST_FUZZ_SHOW") != nullptr;
  if (showing) show();
  for (const auto& [room, events] : timelines) {
    if (events.empty()) continue;
    check(allowed.count(room) == 1, "an event stored in a room the settings do not name");
    check(events.size() == 1, "a room got the message twice");
    check(events.begin()->second.find("\"body\":\"" + msg + "\"") != std::string::npos,
          "a room got another text than the message");
  }
  // A run the bound ends while rate-limited says so, naming the limit: the
  // time-out of the next attempt would hide it.
  if (!status && rooms.size() == 1 && script.endedRateLimited())
    check(status.error().text.find("still rate-limited (429 M_LIMIT_EXCEEDED)") != std::string::npos,
          "a run that ended rate-limited does not say so");
  if (!status) return 0;
  const auto posted = [&](const std::string& room) { return timelines.count(room) && !timelines.at(room).empty(); };
  for (const std::string& room : rooms) {
    if (room.starts_with('#')) {
      bool any = false;
      for (const std::string& named : script.aliasRooms()) any = any || posted(named);
      check(any, "success without the message in the alias's room");
    } else {
      check(posted(room), "success without the message in a room");
    }
  }
  return 0;
}
