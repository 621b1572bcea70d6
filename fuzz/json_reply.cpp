// The reader of a 2xx answer's first JSON value. The client takes the body
// chunk by chunk, through FirstValueScanner, only up to where the scanner
// says the first value is complete, and reads that prefix; the reader has
// no chunked interface of its own. So the property is: whatever the chunks,
// the scanner ends in the chunk that holds the same byte, and the prefix it
// keeps reads exactly as the whole body does (the answer or the same error
// text). The member of a reply and the Matrix error of a body (errcode,
// error and retry_after_ms) and the .well-known answer's inner member are
// checked against nlohmann's reading of them,
// and the writer's output must read back, through nlohmann, as what was
// written. What the client takes of the value (a send's event ID, the
// room a join answered) must follow from the member so read. An input
// whose first byte is 1 stands for a Matrix error built
// from the values that follow (see builtError).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "matrix/client.h"
#include "matrix/identifiers.h"
#include "matrix/json.h"
#include "matrix/notifier.h"

using roomcast::fuzz::check;

namespace {

// The length the scanner keeps when fed byte by byte, as the client does to
// find the end; npos when the first value never completes.
size_t keptLength(std::string_view body) {
  roomcast::FirstValueScanner scanner;
  for (size_t i = 0; i < body.size(); ++i)
    if (scanner.feed(body.substr(i, 1))) return i + 1;
  return std::string_view::npos;
}

// Fed in pieces of the sizes given by cuts (cycled), the scanner must report
// completion with the piece in which the byte-wise feeding completed.
void checkWholePieces(std::string_view body, std::string_view cuts, size_t kept) {
  roomcast::FirstValueScanner scanner;
  size_t offset = 0;
  size_t turn = 0;
  while (offset < body.size()) {
    const size_t piece = std::min<size_t>(body.size() - offset,
                                          cuts.empty() ? body.size() : 1 + static_cast<uint8_t>(cuts[turn++ % cuts.size()]) % 16);
    const bool done = scanner.feed(body.substr(offset, piece));
    offset += piece;
    check(done == (kept != std::string_view::npos && kept <= offset), "a whole chunk ends elsewhere than its bytes");
    if (done) return;
  }
}

std::string outcome(const roomcast::Result<std::optional<std::string>>& r) {
  if (!r) return "error " + r.error().text;
  return *r ? "text " + **r : "none";
}

// Whether nlohmann takes the text as a string (it refuses invalid UTF-8).
bool validUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The member of a reply as nlohmann reads the first value of the body:
// its text, "none" (absent or null, a later null undoing nothing), or an
// error for a value that is no object or null or a member of another kind.
// Nothing when nlohmann cannot read the value (the reader is lenient there
// on purpose: invalid UTF-8, numbers past a double), or reads more than
// JSON (a byte order mark).
class MemberReading : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit MemberReading(std::string_view member) : member_(member) {}

  std::optional<std::string> outcome(std::string_view body) {
    // nlohmann skips a byte order mark; JSON has none, and the reader
    // refuses it.
    if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    try {
      if (!nlohmann::json::sax_parse(body, this, nlohmann::json::input_format_t::json, false)) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (wrongTop_ || wrongMember_) return std::string("error");
    return text_ ? "text " + *text_ : "none";
  }

  bool null() override { return value(false); }
  bool boolean(bool) override { return value(true); }
  bool number_integer(number_integer_t) override { return value(true); }
  bool number_unsigned(number_unsigned_t) override { return value(true); }
  bool number_float(number_float_t, const string_t&) override { return value(true); }
  bool string(string_t& text) override {
    if (depth_ == 0) wrongTop_ = true;
    if (depth_ == 1 && atMember_) text_ = text;
    atMember_ = false;
    return true;
  }
  bool binary(binary_t&) override { return value(true); }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) wrongTop_ = true;
    return open();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    atMember_ = depth_ == 1 && name == member_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value(bool wrongKind) {
    if (depth_ == 0 && wrongKind) wrongTop_ = true;
    if (depth_ == 1 && atMember_ && wrongKind) wrongMember_ = true;
    atMember_ = false;
    return true;
  }
  bool open() {
    if (depth_ == 1 && atMember_) wrongMember_ = true;
    atMember_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::string member_;
  int depth_ = 0;
  bool atMember_ = false;
  bool wrongTop_ = false;
  bool wrongMember_ = false;
  std::optional<std::string> text_;
};

// The Matrix error as nlohmann reads the body, when it reads it at all and
// no member of the error appears twice (where readers differ on which wins).
// Nothing in an optional that is set means "not an error body".
std::optional<std::optional<roomcast::MatrixErrorFields>> referenceError(std::string_view body, bool& fuzzyRetry) {
  // nlohmann ends its input at a NUL, and would read "{...}\0junk" as the
  // object; JSON holds no NUL anywhere, so no such body is an error body.
  if (body.find('\0') != std::string_view::npos) return std::optional<roomcast::MatrixErrorFields>();
  // nlohmann skips a byte order mark, which JSON does not have; the reader
  // refuses it, as the member reading above does.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  std::map<std::string, int> seen;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& key) {
      if (depth == 1 && event == nlohmann::json::parse_event_t::key) ++seen[key.get<std::string>()];
      return true;
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const char* name : {"errcode", "error", "retry_after_ms"})
    if (seen[name] > 1) return std::nullopt;
  if (!value.is_object()) return std::optional<roomcast::MatrixErrorFields>();
  const auto errcode = value.find("errcode");
  if (errcode == value.end() || !errcode->is_string() || errcode->get<std::string>().empty())
    return std::optional<roomcast::MatrixErrorFields>();
  roomcast::MatrixErrorFields fields;
  fields.errcode = errcode->get<std::string>();
  if (const auto error = value.find("error"); error != value.end() && error->is_string()) fields.error = *error;
  fuzzyRetry = false;
  if (const auto retry = value.find("retry_after_ms"); retry != value.end()) {
    if (retry->is_number_float() || (retry->is_number_unsigned() && retry->get<unsigned long long>() > LLONG_MAX))
      fuzzyRetry = true;  // the range of an integer: the two may differ and neither is wrong
    else if (retry->is_number_integer() && retry->get<long long>() >= 0)
      fields.retryAfterMs = retry->get<long long>();
  }
  return std::optional<roomcast::MatrixErrorFields>(fields);
}

void checkMatrixError(std::string_view body) {
  const auto ours = roomcast::readMatrixError(body);
  bool fuzzyRetry = false;
  const auto reference = referenceError(body, fuzzyRetry);
  if (!reference) return;
  check(ours.has_value() == reference->has_value(), "a Matrix error read where nlohmann reads none, or missed");
  if (!ours) return;
  check(ours->errcode == (*reference)->errcode, "the errcode differs from nlohmann's");
  check(ours->error == (*reference)->error, "the error differs from nlohmann's");
  if (!fuzzyRetry) check(ours->retryAfterMs == (*reference)->retryAfterMs, "retry_after_ms differs from nlohmann's");
}

// The member of the object inside the first value, as the .well-known
// answer is read ({"m.homeserver":{"base_url":"..."}}), against nlohmann's
// reading: its text when the value is an object whose parent member is an
// object whose member is a text, else nothing. Only bodies nlohmann reads
// whole, and without either name twice (where readers differ on which wins).
void checkInnerMember(std::string_view body, const std::string& member) {
  static constexpr std::string_view kParent = "m.homeserver";
  if (body.find('\0') != std::string_view::npos || body.starts_with("\xEF\xBB\xBF")) return;
  int parents = 0, members = 0;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& key) {
      if (event != nlohmann::json::parse_event_t::key) return true;
      if (depth == 1 && key.get<std::string>() == kParent) ++parents;
      if (depth == 2 && key.get<std::string>() == member) ++members;
      return true;
    });
  } catch (const std::exception&) {
    return;
  }
  if (parents > 1 || members > 1) return;
  std::optional<std::string> reference;
  if (value.is_object()) {
    const auto parent = value.find(kParent);
    if (parent != value.end() && parent->is_object()) {
      const auto inner = parent->find(member);
      if (inner != parent->end() && inner->is_string()) reference = inner->get<std::string>();
    }
  }
  const std::optional<std::string> ours = roomcast::readInnerMember(body, kParent, member);
  check(ours == reference, "the inner member reads otherwise than nlohmann reads it");
}

// The writer against nlohmann: valid UTF-8 reads back as written; other
// texts read back as valid UTF-8 of the same or more bytes.
void checkWriter(const std::string& name, const std::string& text) {
  const std::map<std::string, std::string> members{{"body", text}, {name, name}};
  const std::string written = roomcast::writeJsonObject(members);
  check(written.ends_with("}\n"), "the object does not end in a line feed");
  nlohmann::json back;
  try {
    back = nlohmann::json::parse(written);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", written.c_str(), e.what());
    check(false, "the writer's object does not read as JSON");
  }
  check(back.is_object() && back.size() == members.size(), "the object read back has other members");
  for (const auto& [key, value] : members) {
    if (!validUtf8(key)) continue;
    check(back.contains(key) && back[key].is_string(), "a member is missing after the round trip");
    if (validUtf8(value)) check(back[key].get<std::string>() == value, "a text reads back otherwise");
  }
  check(written.find_first_of("<>&") == std::string::npos, "a raw < > or & in the written JSON");
}

// A Matrix error built from the JSON texts of its members: the text after
// a first byte of 1, cut at NULs into the values of errcode, error and
// retry_after_ms (an empty one leaves its member out, but for errcode,
// which is then "M_LIMIT_EXCEEDED"). From nothing, the fuzzer would take
// long to spell a whole object around its members.
std::string builtError(std::string_view values) {
  static constexpr const char* kNames[] = {"errcode", "error", "retry_after_ms"};
  std::string body = "{";
  for (const char* name : kNames) {
    const size_t end = std::min(values.find('\0'), values.size());
    std::string value(values.substr(0, end));
    if (value.empty() && body.size() == 1) value = "\"M_LIMIT_EXCEEDED\"";
    if (!value.empty()) body += std::string(body.size() > 1 ? "," : "") + "\"" + name + "\":" + value;
    values.remove_prefix(std::min(end + 1, values.size()));
  }
  return body + "}";
}

// What the client takes of the kept first value: a send is posted only on a
// 200 whose event_id is a non-empty text, that text; a join goes on only to
// a room ID, the same one for a room ID's join.
void checkAnswers(std::string_view value) {
  const auto member = roomcast::readReplyMember(value, "event_id");
  const bool posted = member && *member && !(*member)->empty();
  const auto eventId = roomcast::readEventId(200, value);
  check(eventId.has_value() == posted, "a send taken as posted without an event ID, or refused with one");
  if (eventId) check(*eventId == **member, "an event ID other than the answer's");
  check(!roomcast::readEventId(202, value), "a send taken as posted on a status other than 200");

  const auto roomId = roomcast::readReplyMember(value, "room_id");
  if (!roomId) return;
  for (const std::string room : {"!r:s", "#a:s"}) {
    const auto joined = roomcast::joinedRoom(room, *roomId);
    check(!joined || roomcast::isRoomId(*joined), "a join taken to something that is no room ID");
    check(!joined || room[0] != '!' || *joined == room, "a room ID's join taken to another room");
    check(joined || !*roomId || (*roomId)->empty() || !roomcast::isRoomId(**roomId) ||
              (room[0] == '!' && **roomId != room),
          "a join refused that answered its room");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first line names the member and the chunk sizes; the rest is the body.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string built;
  if (size > 0 && data[0] == 1) {
    built = builtError(input.substr(1));
    input = built;
  }
  const size_t newline = input.find('\n');
  std::string_view head = newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? input : input.substr(newline + 1);
  const std::string_view member = head.substr(0, head.find(' '));
  const std::string_view cuts = head.size() > member.size() ? head.substr(member.size() + 1) : std::string_view();
  const std::string name = member.empty() ? "event_id" : std::string(member);

  const std::string whole = outcome(roomcast::readReplyMember(body, name));
  if (const auto reference = MemberReading(name).outcome(body)) {
    if (!(*reference == "error" ? whole.starts_with("error ") : whole == *reference)) {
      std::fprintf(stderr, "ours: %s\nnlohmann: %s\n", whole.c_str(), reference->c_str());
      check(false, "the member reads otherwise than nlohmann reads it");
    }
  }
  const size_t kept = keptLength(body);
  checkWholePieces(body, cuts, kept);
  if (kept != std::string_view::npos) {
    const std::string prefix = outcome(roomcast::readReplyMember(body.substr(0, kept), name));
    if (prefix != whole) {
      std::fprintf(stderr, "whole: %s\nprefix: %s\n", whole.c_str(), prefix.c_str());
      check(false, "the kept prefix reads differently from the whole body");
    }
  }
  checkMatrixError(body);
  checkInnerMember(body, "base_url");
  checkWriter(name, std::string(body));
  if (kept != std::string_view::npos) checkAnswers(body.substr(0, kept));
  return 0;
}
