// The request body writer, the reply reader with its error texts, the Matrix
// error body reader and the first-value scanner that bounds a 2xx read.
#include "matrix/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace roomcast {
namespace {

// The whole size is reserved first because callers ask for up to 100000 pieces, and zero times
// gives an empty string.
std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The members reach the writer in a std::map, so they are already unique and sorted by name,
// whatever order a case lists them in. The comparison is of whole bodies, byte for byte, and so it
// also pins the absence of spaces and the single closing line feed, which even the empty object
// has.
TEST(JsonWriter, Objects) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> members;
    std::string body;
  };
  const Case cases[] = {
      {"empty", {}, "{}\n"},
      {"message content", {{"msgtype", "m.text"}, {"body", "hi"}}, "{\"body\":\"hi\",\"msgtype\":\"m.text\"}\n"},
      // Byte order: upper case before lower case, and a byte of 0x80 or
      // more after every ASCII name.
      {"byte order of names",
       {{"\xc3\xa9", "3"}, {"b", "2"}, {"B", "1"}, {"a\n", "0"}},
       "{\"B\":\"1\",\"a\\n\":\"0\",\"b\":\"2\",\"\xc3\xa9\":\"3\"}\n"},
      {"names are escaped too", {{"<k>", "v&"}}, "{\"\\u003ck\\u003e\":\"v\\u0026\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeJsonObject(c.members), c.body) << c.name;
  }
}

// One expected text serves two checks: the string written alone and the same string as a member's
// value. That is why the json column leaves out the line feed, which belongs to the end of the
// body and not to the string.
TEST(JsonWriter, StringEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string json;  // without the closing line feed
  };
  // Each byte of a malformed sequence costs one replacement escape: e2 82 lacks its third byte and
  // gives two, the encoded surrogate ed a0 80 gives three. Valid bytes on either side stay as they
  // are. Literals such as "a\xff" "b" are split because a C++ hex escape swallows every hex digit
  // after it, and "\xffb" would be a single escape. The control bytes need an explicit length, as
  // a string built from a plain literal would end at its first null byte.
  const Case cases[] = {
      {"plain", "hello world", R"("hello world")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(say "a\b")", R"("say \"a\\b\"")"},
      {"line breaks and tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other controls, no short forms", std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"markup characters", "<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"slash and DEL unchanged", "a/b\x7f", "\"a/b\x7f\""},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"valid non-ASCII unchanged", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80 \xef\xbb\xbf",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80 \xef\xbb\xbf\""},
      {"lone invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"lone continuation byte", "\x80", R"("\ufffd")"},
      {"truncated sequence, one per byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated then ASCII", "\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid between valid", "\xc3\xa9\xff\xc3\xa9", "\"\xc3\xa9\\ufffd\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    // The line feed is added after the outermost value.
    EXPECT_EQ(writeJsonString(c.text), c.json + "\n") << c.name;
    // Here it follows the brace, so a writer that ended each nested string with its own line feed
    // would pass the check above and fail this one.
    EXPECT_EQ(writeJsonObject({{"k", c.text}}), "{\"k\":" + c.json + "}\n") << c.name;
  }
}

// A reply reading gives either the member's text (or nothing) or an error.
struct ReplyCase {
  const char* name;
  std::string body;
  // Compared only when error is empty. No value then means that the reading succeeded without
  // finding a text, as for null or {}, which is a different outcome from an error.
  std::optional<std::string> value;
  std::string error;  // empty when the reading succeeds
};

// An ASSERT leaves only the function it stands in, so a failed case ends this helper and the
// caller's loop goes on to the next one. The ASSERTs also guard what follows them: the value may
// be read only from a success and the error text only from a failure.
void checkReply(const ReplyCase& c, std::string_view member) {
  const auto result = readReplyMember(c.body, member);
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text;
    EXPECT_EQ(*result, c.value) << c.name;
  } else {
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text, c.error) << c.name;
  }
}

TEST(JsonReader, Successes) {
  // The member stands after 100000 nested arrays, so the reader has to get through all of them to
  // reach it. A reader that called itself once per level could run out of stack here.
  const std::string deepIgnored = "{\"x\":" + repeated("[", 100000) + repeated("]", 100000) + ",\"room_id\":\"!r:s\"}";
  const ReplyCase cases[] = {
      {"member", R"({"room_id":"!abc:server"})", "!abc:server", ""},
      {"leading whitespace", " \t\r\n{\"room_id\":\"!a:b\"}", "!a:b", ""},
      {"null body", "null", std::nullopt, ""},
      {"empty object", "{}", std::nullopt, ""},
      {"member absent", R"({"event_id":"$e"})", std::nullopt, ""},
      {"member null", R"({"room_id":null})", std::nullopt, ""},
      {"other members of every kind ignored",
       R"({"a":1,"b":[true,{"c":null}],"d":{"room_id":5},"e":-2.5e3,"room_id":"r"})", "r", ""},
      {"same name deeper is not the member", R"({"a":{"room_id":"no"},"b":[{"room_id":"no"}]})", std::nullopt, ""},
      {"escapes decoded", R"({"room_id":"\u0021a\/b\n\ud83d\ude00"})", "!a/b\n\xf0\x9f\x98\x80", ""},
      {"escaped member name", R"({"room\u005fid":"r"})", "r", ""},
      {"name is case-sensitive", R"({"ROOM_ID":"r"})", std::nullopt, ""},
      {"repeated member: last text wins", R"({"room_id":"a","room_id":"b"})", "b", ""},
      {"repeated member: null keeps the text", R"({"room_id":"a","room_id":null})", "a", ""},
      // Only the first value counts; what follows is never looked at.
      {"junk after the value", "{\"room_id\":\"r\"} <html>" + std::string("\x00\xff", 2), "r", ""},
      {"second value", R"({"room_id":"r"}{"room_id":"s"})", "r", ""},
      {"unclosed second value", R"(null [)", std::nullopt, ""},
      // What nlohmann alone would refuse, in places the reply does not use.
      {"invalid UTF-8 in an ignored member", "{\"x\":\"\xff\xc0\xaf\",\"room_id\":\"r\"}", "r", ""},
      {"invalid UTF-8 in an ignored key", "{\"\xe2\x82\":1,\"room_id\":\"r\"}", "r", ""},
      {"invalid UTF-8 in the member", "{\"room_id\":\"a\xff" "b\"}", "a\xef\xbf\xbd" "b", ""},
      {"number beyond a double", R"({"x":1e400,"y":-1e999,"room_id":"r"})", "r", ""},
      {"integer beyond a double", "{\"x\":1" + repeated("0", 400) + ",\"room_id\":\"r\"}", "r", ""},
      {"deep nesting in an ignored member", deepIgnored, "!r:s", ""},
  };
  for (const auto& c : cases) checkReply(c, "room_id");
}

// The texts fall into three groups. Input that ends is "EOF" when no value had begun and
// "unexpected EOF" inside one; a byte that breaks the grammar is named together with the place
// where it was met; a well-formed value of the wrong kind is "cannot unmarshal". Syntax errors win
// over type errors, so a type error also says that the first value was read to its end.
TEST(JsonReader, Errors) {
  const ReplyCase cases[] = {
      {"empty body", "", std::nullopt, "EOF"},
      {"only whitespace", " \r\n\t", std::nullopt, "EOF"},

      {"open object", "{", std::nullopt, "unexpected EOF"},
      {"inside a string", R"({"room_id":"!ab)", std::nullopt, "unexpected EOF"},
      {"inside an escape", R"({"room_id":"\u00)", std::nullopt, "unexpected EOF"},
      {"after a member", R"({"room_id":"r",)", std::nullopt, "unexpected EOF"},
      {"inside a literal", "[tr", std::nullopt, "unexpected EOF"},
      {"after a minus", "-", std::nullopt, "unexpected EOF"},
      {"after an exponent", "[1e+", std::nullopt, "unexpected EOF"},
      {"deeply nested", repeated("[", 100000), std::nullopt, "unexpected EOF"},

      {"HTML page", "<html><body>Bad gateway</body></html>", std::nullopt,
       "invalid character '<' looking for beginning of value"},
      {"byte order mark", "\xef\xbb\xbf{}", std::nullopt, "invalid character '\\xef' looking for beginning of value"},
      {"null byte", std::string("\x00{}", 3), std::nullopt, "invalid character '\\x00' looking for beginning of value"},
      {"single quotes", "{'a':1}", std::nullopt, "invalid character '\\'' looking for beginning of object key string"},
      {"key not a string", "{1:2}", std::nullopt, "invalid character '1' looking for beginning of object key string"},
      {"trailing comma in object", R"({"a":1,})", std::nullopt,
       "invalid character '}' looking for beginning of object key string"},
      {"missing colon", R"({"room_id" "r"})", std::nullopt, "invalid character '\"' after object key"},
      {"missing comma in object", R"({"a":1 "b":2})", std::nullopt, "invalid character '\"' after object key:value pair"},
      {"missing comma in array, names the token's first byte", "[1 true]", std::nullopt,
       "invalid character 't' after array element"},
      {"trailing comma in array", "[1,]", std::nullopt, "invalid character ']' looking for beginning of value"},
      {"bad literal", "[nul]", std::nullopt, "invalid character ']' in literal null (expecting 'l')"},
      {"bad number", "[-x]", std::nullopt, "invalid character 'x' in numeric literal"},
      {"bad fraction", "[1.e3]", std::nullopt, "invalid character 'e' after decimal point in numeric literal"},
      {"bad exponent", "[1e+x]", std::nullopt, "invalid character 'x' in exponent of numeric literal"},
      {"control byte in a string", "{\"room_id\":\"a\nb\"}", std::nullopt, "invalid character '\\x0a' in string literal"},
      {"bad escape", R"(["\x"])", std::nullopt, "invalid character 'x' in string escape code"},
      {"bad hex escape", R"(["\u12g4"])", std::nullopt, "invalid character 'g' in \\u hexadecimal character escape"},
      {"high surrogate alone", R"(["\ud800"])", std::nullopt,
       "invalid character '\"' in string literal (expecting a low surrogate escape)"},
      {"low surrogate alone", R"(["\udc00"])", std::nullopt,
       "invalid character 'c' in \\u escape (a low surrogate without a high one)"},
      {"invalid byte outside strings", "[\xff]", std::nullopt, "invalid character '\\xff' looking for beginning of value"},
      // The whole value is read before its kind counts, as a homeserver's
      // broken answer says more than "not an object".
      {"syntax before type", "[1,x]", std::nullopt, "invalid character 'x' looking for beginning of value"},
      {"syntax after the member", R"({"room_id":"r","a":})", std::nullopt,
       "invalid character '}' looking for beginning of value"},

      {"array", "[]", std::nullopt, "cannot unmarshal array into reply object"},
      {"string", R"("!abc:server")", std::nullopt, "cannot unmarshal string into reply object"},
      {"number ends where the digits do", "123abc", std::nullopt, "cannot unmarshal number into reply object"},
      {"number beyond a double", "1e400", std::nullopt, "cannot unmarshal number into reply object"},
      {"bool", "true", std::nullopt, "cannot unmarshal bool into reply object"},
      {"member a number", R"({"room_id":5})", std::nullopt,
       "cannot unmarshal number into member \"room_id\" of type string"},
      {"member an object", R"({"room_id":{"a":"b"}})", std::nullopt,
       "cannot unmarshal object into member \"room_id\" of type string"},
      {"member an array", R"({"room_id":["r"]})", std::nullopt,
       "cannot unmarshal array into member \"room_id\" of type string"},
      {"member a bool, then a text", R"({"room_id":false,"room_id":"r"})", std::nullopt,
       "cannot unmarshal bool into member \"room_id\" of type string"},
  };
  for (const auto& c : cases) checkReply(c, "room_id");
}

// The first body holds both names, so a reader tied to room_id would return "!r" and not "$e". The
// second shows that the error text quotes the name asked for as well.
TEST(JsonReader, MemberNameComesFromTheCaller) {
  const ReplyCase cases[] = {
      {"event id", R"({"room_id":"!r","event_id":"$e"})", "$e", ""},
      {"event id a number", R"({"event_id":1})", std::nullopt,
       "cannot unmarshal number into member \"event_id\" of type string"},
  };
  for (const auto& c : cases) checkReply(c, "event_id");
}

// This reader is stricter than readReplyMember about the body and looser about the members. The
// whole body must be one object with nothing but whitespace around it, and errcode must be a
// non-empty text at the top level. The error member is optional: when it is missing, null or a
// number, its text is empty and the errcode still counts.
TEST(MatrixErrorBody, Fields) {
  struct Case {
    const char* name;
    std::string body;
    // The errcode first, then the error text; nothing when the body is not to be taken for a
    // Matrix error.
    std::optional<std::pair<std::string, std::string>> fields;
  };
  using Fields = std::pair<std::string, std::string>;
  // The null byte case passes a length of 18, which is the 17 characters of the object and the
  // null after them. Without the length the null would be lost and the body would be a valid
  // error.
  const Case cases[] = {
      {"standard", R"({"errcode":"M_FORBIDDEN","error":"Not allowed"})", Fields{"M_FORBIDDEN", "Not allowed"}},
      {"whitespace around", " \n{\"errcode\":\"M_X\", \"error\":\"e\"}\r\n\t ", Fields{"M_X", "e"}},
      {"other members", R"({"retry_after_ms":2000,"errcode":"M_LIMIT_EXCEEDED","error":"slow"})",
       Fields{"M_LIMIT_EXCEEDED", "slow"}},
      {"error missing", R"({"errcode":"M_UNKNOWN"})", Fields{"M_UNKNOWN", ""}},
      {"error a number", R"({"errcode":"M_UNKNOWN","error":42})", Fields{"M_UNKNOWN", ""}},
      {"error null", R"({"errcode":"M_UNKNOWN","error":null})", Fields{"M_UNKNOWN", ""}},
      {"escapes decoded", R"({"errcode":"M_\u0058","error":"a\"b"})", Fields{"M_X", "a\"b"}},

      {"errcode empty", R"({"errcode":"","error":"e"})", std::nullopt},
      {"errcode missing", R"({"error":"e"})", std::nullopt},
      {"errcode a number", R"({"errcode":403,"error":"e"})", std::nullopt},
      {"errcode null", R"({"errcode":null})", std::nullopt},
      {"errcode only deeper", R"({"inner":{"errcode":"M_X"}})", std::nullopt},
      // The whole body must be the one object.
      {"junk after the object", R"({"errcode":"M_X"}x)", std::nullopt},
      {"second object", R"({"errcode":"M_X"}{})", std::nullopt},
      {"null byte after the object", std::string("{\"errcode\":\"M_X\"}\x00", 18), std::nullopt},
      {"broken after the errcode", R"({"errcode":"M_X","error":"e",})", std::nullopt},
      {"truncated", R"({"errcode":"M_X")", std::nullopt},
      {"byte order mark", "\xef\xbb\xbf{\"errcode\":\"M_X\"}", std::nullopt},
      {"array", R"([{"errcode":"M_X"}])", std::nullopt},
      {"string", R"("M_X")", std::nullopt},
      {"empty", "", std::nullopt},
      {"HTML page", "<html>502</html>", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = readMatrixError(c.body);
    // This must come before the field checks: once both sides agree on having a value, testing got
    // is enough to read c.fields too. Unlike the ASSERTs in checkReply, this one stands in the
    // test body, so a failure here ends the whole table.
    ASSERT_EQ(got.has_value(), c.fields.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->errcode, c.fields->first) << c.name;
      EXPECT_EQ(got->error, c.fields->second) << c.name;
    }
  }
}

// The wait is kept only when it is a whole number, zero or more, that fits a long long and stands
// at the top level. The twenty nines exceed the limit of about 9.2e18 and give no wait. Of
// repeated members the last counts, so 1 and then 20 gives 20. A wait of 0 is not the same as no
// wait.
TEST(ReadMatrixError, RateLimitWait) {
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":2000})", 2000},
      {R"({"retry_after_ms":1,"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":20})", 20},
      {R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":0})", 0},
      {R"({"errcode":"M_LIMIT_EXCEEDED"})", std::nullopt},
      {R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":-5})", std::nullopt},
      {R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":1.5})", std::nullopt},
      {R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":"2000"})", std::nullopt},
      {R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":99999999999999999999})", std::nullopt},
      {R"({"errcode":"M_LIMIT_EXCEEDED","inner":{"retry_after_ms":5}})", std::nullopt},
  };
  for (const auto& [body, wait] : cases) {
    const auto got = readMatrixError(body);
    // An unusable wait must not cost the rest of the error: every body here still has its errcode
    // and is read as a Matrix error.
    ASSERT_TRUE(got) << body;
    EXPECT_EQ(got->retryAfterMs, wait) << body;
  }
}

// The text must sit exactly one level down, directly inside the named outer object. A base_url at
// the top, inside another member or one level deeper is passed over, as the second case shows by
// giving "b" and not "deep". A wrong kind, a truncated body and an empty one all come back as
// nothing, without an error text to tell them apart.
TEST(ReadInnerMember, TheHomeserverOfAWellKnownFile) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"m.homeserver":{"base_url":"https://hs.example"}})", "https://hs.example"},
      {R"( {"m.identity_server":{"base_url":"x"},"m.homeserver":{"other":{"base_url":"deep"},"base_url":"b"}} )", "b"},
      {R"({"base_url":"top","m.homeserver":{}})", std::nullopt},
      {R"({"m.homeserver":{"base_url":7}})", std::nullopt},
      {R"({"m.homeserver":"https://hs.example"})", std::nullopt},
      {R"({"m.homeserver":[{"base_url":"x"}]})", std::nullopt},
      {R"({"other":{"base_url":"x"}})", std::nullopt},
      {R"({"m.homeserver":{"base_url":"x")", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, url] : cases) EXPECT_EQ(readInnerMember(body, "m.homeserver", "base_url"), url) << body;
}

// Objects, arrays and strings are complete at their own closing byte. Numbers and literals have no
// such byte, so they are complete only when the next one arrives: "123 " needs 4 bytes, and "123"
// alone is never complete however long the caller waits.
TEST(FirstValueScanner, CompletesAtTheEndOfTheFirstValue) {
  // The largest size_t, which no stream length can reach, so it cannot be mistaken for a real
  // count.
  constexpr size_t never = std::string::npos;
  struct Case {
    const char* name;
    std::string stream;
    size_t completeAfter;  // bytes fed when feed first returns true
  };
  // The scanner finds an end and does not judge the text. "[}" completes after 2 bytes because any
  // closing bracket lowers the depth, and "nul}" after 4 because letters are taken as they come.
  // Brackets inside strings don't count, and a backslash takes the next byte with it, so the quote
  // in "abc\" does not close the string. A byte such as '<' completes at once, which spares a
  // caller from reading on through an HTML page.
  const Case cases[] = {
      {"object", R"({"room_id":"!a"} trailing)", 16},
      {"brackets inside strings", R"({"a":"}]{[","b":["]"]}x)", 22},
      {"escaped quote and backslash in a nested string", R"({"a":"\"}\\"}x)", 13},
      {"nested arrays", "[1,[2,[3]],{}]x", 14},
      {"leading whitespace", " \t\r\n[]x", 6},
      {"string", R"("a\"b" x)", 6},
      {"escaped backslash before the closing quote", R"("a\\" x)", 5},
      {"number ends at the next byte", "123 ", 4},
      {"number with sign, fraction and exponent", "-1.5e+3]", 8},
      {"literal", "true,", 5},
      {"letters count as a scalar", "nul}", 4},
      {"a byte that cannot begin a value", "<html>", 1},
      {"closing bracket first", "]", 1},
      {"mismatched brackets still end the count", "[}", 2},
      {"deep nesting", repeated("[", 100000) + repeated("]", 100000), 200000},
      {"empty", "", never},
      {"only whitespace", "  \n", never},
      {"unclosed object", R"({"a":["b")", never},
      {"unclosed string", R"("abc\")", never},
      {"number without a byte after it", "123", never},
  };
  for (const auto& c : cases) {
    // One byte per call finds the exact byte at which the value ends, and shows that depth, string
    // and escape state survive from one call to the next.
    FirstValueScanner oneByOne;
    size_t completeAfter = never;
    for (size_t i = 0; i < c.stream.size(); ++i) {
      if (oneByOne.feed(std::string_view(c.stream).substr(i, 1))) {
        // The index becomes a count of bytes fed. The loop must stop at the first true, because
        // feed keeps returning true afterwards and a later byte would overwrite the count.
        completeAfter = i + 1;
        break;
      }
    }
    EXPECT_EQ(completeAfter, c.completeAfter) << c.name;

    // The same stream in one piece, with whatever follows the value included, must reach the same
    // verdict. How the network happens to cut a body must not matter.
    FirstValueScanner whole;
    EXPECT_EQ(whole.feed(c.stream), c.completeAfter != never) << c.name;
    EXPECT_EQ(whole.complete(), c.completeAfter != never) << c.name;
    if (c.completeAfter != never) {
      // Completion is final: more input neither reopens the value nor starts a second one.
      EXPECT_TRUE(whole.feed("more")) << c.name;
    }
  }
}

}  // namespace
}  // namespace roomcast
