// JSON as the homeserver exchange needs it: a compact writer for objects of
// text members, and a reader that takes only the first value of a body.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace roomcast {

// Compact JSON of an object whose members are texts, members in byte order of
// their names, followed by one line feed: {"body":"hi","msgtype":"m.text"}\n.
// Strings escape " \ \n \r \t, other bytes below 0x20 as \u00XX, < > & as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and each byte
// that is not part of valid UTF-8 as \ufffd; everything else is copied.
std::string writeJsonObject(const std::map<std::string, std::string>& members);
// One string with the escapes above, quotes included.
std::string writeJsonString(std::string_view text);

// Reads the first JSON value of body (after optional whitespace; whatever
// follows it is not looked at). The value must be an object or null; member,
// when present, must be a text or null. Gives the member's text, or nothing
// when it is absent or null. Errors: "EOF" when body holds no value at all,
// "unexpected EOF" when it ends inside the value, "invalid character 'c' ..."
// naming the offending byte and what was expected there, or a type error
// ("cannot unmarshal array into reply object", "cannot unmarshal number into
// member "room_id" of type string"); a syntax error anywhere in the value
// comes before a type error. Lenient where other readers are, so an answer
// does not fail over a member nobody reads: bytes of invalid UTF-8 inside
// strings read as U+FFFD, and numbers beyond the range of a double are taken.
// A repeated member gives its last text; null does not undo an earlier one.
Result<std::optional<std::string>> readReplyMember(std::string_view body, std::string_view member);

// The text of member inside the object that is member parent of the first
// JSON value of body ({"m.homeserver":{"base_url":"..."}}), or nothing when
// the value is no object, or either member is missing or of another kind.
std::optional<std::string> readInnerMember(std::string_view body, std::string_view parent, std::string_view member);

// The errcode and error of a Matrix error body, when the whole body is one
// JSON object (whitespace around it allowed, nothing else) whose "errcode" is
// a non-empty text; error is empty when that member is missing or not a text.
// A rate limit's retry_after_ms comes along when it is a non-negative integer.
struct MatrixErrorFields {
  std::string errcode;
  std::string error;
  std::optional<long long> retryAfterMs;
};
std::optional<MatrixErrorFields> readMatrixError(std::string_view body);

// Tells, byte by byte as a body arrives, whether the first JSON value of the
// stream is complete, so that a reader can stop taking more of an endless or
// oversized answer. It does not validate: it only tracks strings and nesting
// and answers "complete" early for a first byte that cannot begin a value.
class FirstValueScanner {
 public:
  // Feeds a chunk; returns true once the first value is complete (or can be
  // judged without more bytes). After that, further chunks are not needed.
  bool feed(std::string_view chunk);
  bool complete() const { return state_ == State::Done; }

 private:
  enum class State { Start, Scalar, String, StringEscape, Nested, NestedString, NestedEscape, Done };
  State state_ = State::Start;
  size_t depth_ = 0;
};

}  // namespace roomcast
