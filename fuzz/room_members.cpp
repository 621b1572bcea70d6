// The reader of a room's state events for who gets an encrypted message's
// key, over any JSON a server could send as the answer. Properties, by a
// reading of this file's own: the users are exactly the distinct state keys
// (user IDs of 3 to 255 bytes that begin with "@") of m.room.member events
// whose membership is "join", in their order, then, unless the last
// m.room.history_visibility with an empty state key says "joined", those
// whose membership is "invite"; never a member who left, was banned or
// knocked; at most 5000, the rest counted.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "matrix/e2ee/key_answers.h"

using nlohmann::json;
using roomcast::fuzz::check;

namespace {

const std::string* textAt(const json& object, const char* name) {
  if (!object.is_object() || !object.contains(name) || !object[name].is_string()) return nullptr;
  return &object[name].get_ref<const std::string&>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const json answer = json::parse(data, data + size, nullptr, false);
  if (answer.is_discarded()) return 0;
  const auto read = roomcast::e2ee::readRoomRecipients(answer);
  check(read.has_value() == answer.is_array(), "an answer read or refused for the wrong cause");
  if (!read) return 0;
  std::string visibility = "shared";
  std::vector<std::string> joined, invited;
  std::set<std::string> seen;
  size_t tooMany = 0;
  for (const json& event : answer) {
    const std::string* type = textAt(event, "type");
    const std::string* key = textAt(event, "state_key");
    if (!type || !key || !event.contains("content")) continue;
    const json& content = event["content"];
    if (*type == "m.room.history_visibility") {
      if (key->empty())
        if (const std::string* v = textAt(content, "history_visibility")) visibility = v->substr(0, 255);
      continue;
    }
    if (*type != "m.room.member") continue;
    const std::string* membership = textAt(content, "membership");
    if (!membership || (*membership != "join" && *membership != "invite")) continue;
    if (key->size() < 3 || key->size() > 255 || (*key)[0] != '@' || seen.count(*key)) continue;
    seen.insert(*key);
    if (seen.size() > 5000) {
      ++tooMany;
      continue;
    }
    (*membership == "join" ? joined : invited).push_back(*key);
  }
  std::vector<std::string> users = joined;
  if (visibility != "joined") users.insert(users.end(), invited.begin(), invited.end());
  check(read->users == users, "another set of users than the joined (and readable invited) members");
  check(read->historyVisibility == visibility, "the history visibility read wrong");
  check(read->tooMany == tooMany, "members past the bound not counted");
  return 0;
}
