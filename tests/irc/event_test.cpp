// Received lines against the events they become, the tag value decoding,
// and the CTCP step that renames PRIVMSG requests.
#include "irc/event.h"

#include <gtest/gtest.h>

#include <optional>

// Expected events are written with designated initializers naming only the
// fields that matter; the others are empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace roomcast {
namespace {

using Tags = std::map<std::string, std::string>;
using Arguments = std::vector<std::string>;

// Each case runs parseServerLine on one received line and checks the resulting event field by
// field. Fields a case leaves out are compared too, as empty, so ":alice NICK bob" also proves
// that a prefix without '!' fills source but neither nick, user nor host.
TEST(ParseServerLine, Lines) {
  // What a case expects of the event. A line that ends in CR LF or LF has to set raw, because the
  // fallback is the line exactly as it was passed in, break included; tags and prefix stay part of
  // raw.
  struct Want {
    std::string code;
    Arguments arguments;
    std::string source;
    std::string nick;
    std::string user;
    std::string host;
    Tags tags;
    std::optional<std::string> raw;  // when absent, the line itself
  };
  // An absent want means that the parser must return its error, which is a different thing from a
  // Want whose code is empty: " PING x" parses, with code "" and PING as the first argument.
  struct Case {
    const char* name;
    std::string_view line;
    std::optional<Want> want;  // absent: malformed
  };
  // Parameters are split at single spaces, so a second space in a row yields an empty one:
  // "PRIVMSG #chan  :hi" gives "#chan", "" and "hi". Of "\r\r\n" just one CR goes with the LF, and
  // "token\r" remains. Among tags, a repeated key keeps its last value, a=1 then a=2 giving "2",
  // and an empty piece is stored under the empty key. Keys are not decoded, values are.
  const Case cases[] = {
      {"welcome from the server", ":irc.example.net 001 roomcast :Welcome to the network\r\n",
       Want{.code = "001", .arguments = {"roomcast", "Welcome to the network"}, .source = "irc.example.net",
            .raw = ":irc.example.net 001 roomcast :Welcome to the network"}},
      {"user prefix", ":alice!~al@host.example PRIVMSG #chan :hi there\n",
       Want{.code = "PRIVMSG", .arguments = {"#chan", "hi there"}, .source = "alice!~al@host.example",
            .nick = "alice", .user = "~al", .host = "host.example",
            .raw = ":alice!~al@host.example PRIVMSG #chan :hi there"}},
      {"'@' before '!'", ":alice@host!al PRIVMSG #chan :hi",
       Want{.code = "PRIVMSG", .arguments = {"#chan", "hi"}, .source = "alice@host!al"}},
      {"bare nickname prefix", ":alice NICK bob", Want{.code = "NICK", .arguments = {"bob"}, .source = "alice"}},
      {"tags and prefix", "@time=2024-05-01T10:00:00.000Z;msgid=x1 :a!b@c PRIVMSG #chan :hello",
       Want{.code = "PRIVMSG", .arguments = {"#chan", "hello"}, .source = "a!b@c", .nick = "a", .user = "b",
            .host = "c", .tags = {{"time", "2024-05-01T10:00:00.000Z"}, {"msgid", "x1"}}}},
      {"tags without '=', repeated, empty pieces", "@flag;a=1;;a=2;e= PING x",
       Want{.code = "PING", .arguments = {"x"}, .tags = {{"flag", ""}, {"a", "2"}, {"", ""}, {"e", ""}}}},
      {"decoded values, keys as written", R"(@k\s=a\sb;two=\\s;semi=\:;nl=\\n PING x)",
       Want{.code = "PING", .arguments = {"x"},
            .tags = {{R"(k\s)", "a b"}, {"two", "\\ "}, {"semi", ";"}, {"nl", "\n"}}}},
      {"two spaces after the prefix", ":irc.example.net  PING x",
       Want{.code = "", .arguments = {"PING", "x"}, .source = "irc.example.net"}},
      {"leading space", " PING x", Want{.code = "", .arguments = {"PING", "x"}}},
      {"CR CR LF keeps one CR", "PING :token\r\r\n",
       Want{.code = "PING", .arguments = {"token\r"}, .raw = "PING :token\r"}},
      {"' :' at the end", "PRIVMSG #chan :", Want{.code = "PRIVMSG", .arguments = {"#chan", ""}}},
      {"two spaces before ' :'", "PRIVMSG #chan  :hi", Want{.code = "PRIVMSG", .arguments = {"#chan", "", "hi"}}},
      {"trailing space", "MODE #chan +n ", Want{.code = "MODE", .arguments = {"#chan", "+n", ""}}},
      {"first ' :' starts the trailing part", "PRIVMSG #chan :a :b c",
       Want{.code = "PRIVMSG", .arguments = {"#chan", "a :b c"}}},
      {"':' inside a middle parameter", "PRIVMSG #chan a:b", Want{.code = "PRIVMSG", .arguments = {"#chan", "a:b"}}},
      {"lower case, ASCII only", "pr\xc3\xa9vmsg #chan :hi",
       Want{.code = "PR\xc3\xa9VMSG", .arguments = {"#chan", "hi"}}},
      {"no parameters", ":src AWAY", Want{.code = "AWAY", .source = "src"}},
      {"PING with one character", "PING x\r\n", Want{.code = "PING", .arguments = {"x"}, .raw = "PING x"}},
      {"PING alone is 4 bytes", "PING", std::nullopt},
      {"PING alone with CR LF", "PING\r\n", std::nullopt},
      {"empty line", "\r\n", std::nullopt},
      {"tag section without a space", "@a=b;c=d", std::nullopt},
      {"tag section then a space and nothing", "@a=b \r\n", std::nullopt},
      {"prefix without a space", ":irc.example.net", std::nullopt},
      {"tags then a prefix without a space", "@a=b :irc.example.net", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = parseServerLine(c.line);
    // Malformed lines share one error text whatever part is lacking. The continue is needed
    // because an event without a value must not reach the field checks below.
    if (!c.want) {
      // The streamed message is evaluated just when the assertion fails, which is when the event
      // holds a value, so reading its code here is valid.
      ASSERT_FALSE(event) << "parsed with code " << event->code;
      EXPECT_EQ(event.error().text, "Malformed msg from server");
      continue;
    }
    // An assertion and not an expectation, since the checks below dereference the event; a failure
    // ends the whole test, leaving the later cases unrun.
    ASSERT_TRUE(event) << event.error().text;
    const Want& w = *c.want;
    EXPECT_EQ(event->code, w.code);
    EXPECT_EQ(event->arguments, w.arguments);
    EXPECT_EQ(event->source, w.source);
    EXPECT_EQ(event->nick, w.nick);
    EXPECT_EQ(event->user, w.user);
    EXPECT_EQ(event->host, w.host);
    EXPECT_EQ(event->tags, w.tags);
    // Compares against the full input when the case gives no raw, which shows that parsing leaves
    // the line unaltered, tag section included.
    EXPECT_EQ(event->raw, w.raw.value_or(std::string(c.line)));
  }
}

// Decoding is expected to work as successive replacements over the whole value, not as one scan
// from left to right, and the results differ when backslashes stand side by side. A change to a
// single scan would break the cases named after a pass.
TEST(DecodeTagValue, Passes) {
  struct Case {
    const char* name;
    std::string_view value;
    std::string_view want;
  };
  // Two cases fix the order. In \\s the space pass comes first and takes the second backslash with
  // the s, leaving a backslash and a space; a single scan would give \s. In \\n the backslash pass
  // comes first and leaves \n, which the LF pass then turns into a line feed. Replacements do not
  // overlap: three backslashes become two, one from the pair and the odd one left over.
  const Case cases[] = {
      {"empty", "", ""},
      {"nothing escaped", "plain=text", "plain=text"},
      {"each escape", R"(a\:b\sc\\d\re\nf)", "a;b c\\d\re\nf"},
      {"escapes side by side", R"(\s\s\:\:)", "  ;;"},
      {"space pass before backslash pass", R"(\\s)", "\\ "},
      {"backslash pass before LF pass", R"(\\n)", "\n"},
      {"backslash pass before CR pass", R"(\\r)", "\r"},
      {"semicolon pass before backslash pass", R"(\\:)", "\\;"},
      {"four backslashes, no overlap", R"(\\\\)", R"(\\)"},
      {"three backslashes", R"(\\\)", R"(\\)"},
      {"unknown escape stays", R"(value\1)", R"(value\1)"},
      {"lone backslash at the end stays", R"(value\)", R"(value\)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeTagValue(c.value), c.want) << c.name;
  }
}

// The step edits the event in place, so each case checks the returned CtcpStep together with the
// code and arguments left behind. An Invalid result still changes the code to CTCP, but keeps the
// argument with its leading 0x01.
TEST(ApplyCtcpStep, Bodies) {
  struct Case {
    const char* name;
    std::string code;
    Arguments arguments;
    CtcpStep want;
    std::string wantCode;
    Arguments wantArguments;
  };
  // The body ends at the second 0x01 and what follows is dropped. VERSION has to match exactly, so
  // "VERSION " stays plain CTCP, while PING may carry arguments. ACTION loses seven bytes, the
  // word and one more: "ACTION waves" leaves "waves" and "ACTIONX" leaves nothing. Some literals
  // are split after "\x01" because a following A or C is a hex digit and would be read as part of
  // the escape.
  const Case cases[] = {
      {"VERSION with text after the closing byte", "PRIVMSG", {"roomcast", "\x01VERSION\x01 and more"},
       CtcpStep::Ctcp, "CTCP_VERSION", {"roomcast", "VERSION"}},
      {"version in lower case", "PRIVMSG", {"roomcast", "\x01version\x01"}, CtcpStep::Ctcp, "CTCP",
       {"roomcast", "version"}},
      {"VERSION with a space is not exact", "PRIVMSG", {"roomcast", "\x01VERSION \x01"}, CtcpStep::Ctcp, "CTCP",
       {"roomcast", "VERSION "}},
      {"TIME", "PRIVMSG", {"roomcast", "\x01TIME\x01"}, CtcpStep::Ctcp, "CTCP_TIME", {"roomcast", "TIME"}},
      {"PING with arguments", "PRIVMSG", {"roomcast", "\x01PING 1714557600 123\x01"}, CtcpStep::Ctcp, "CTCP_PING",
       {"roomcast", "PING 1714557600 123"}},
      {"USERINFO", "PRIVMSG", {"roomcast", "\x01USERINFO\x01"}, CtcpStep::Ctcp, "CTCP_USERINFO",
       {"roomcast", "USERINFO"}},
      {"CLIENTINFO", "PRIVMSG", {"roomcast", "\x01" "CLIENTINFO\x01"}, CtcpStep::Ctcp, "CTCP_CLIENTINFO",
       {"roomcast", "CLIENTINFO"}},
      {"ACTION with a word", "PRIVMSG", {"#chan", "\x01" "ACTION waves\x01"}, CtcpStep::Ctcp, "CTCP_ACTION",
       {"#chan", "waves"}},
      {"ACTION alone", "PRIVMSG", {"#chan", "\x01" "ACTION\x01"}, CtcpStep::Ctcp, "CTCP_ACTION", {"#chan", ""}},
      {"ACTION and one more byte", "PRIVMSG", {"#chan", "\x01" "ACTIONX\x01"}, CtcpStep::Ctcp, "CTCP_ACTION",
       {"#chan", ""}},
      {"empty body", "PRIVMSG", {"roomcast", "\x01\x01x"}, CtcpStep::Ctcp, "CTCP", {"roomcast", ""}},
      {"two 0x01 bytes only", "PRIVMSG", {"roomcast", "\x01\x01"}, CtcpStep::NotCtcp, "PRIVMSG",
       {"roomcast", "\x01\x01"}},
      {"no closing 0x01", "PRIVMSG", {"roomcast", "\x01VERSION"}, CtcpStep::Invalid, "CTCP",
       {"roomcast", "\x01VERSION"}},
      {"CTCP text in NOTICE", "NOTICE", {"roomcast", "\x01VERSION\x01"}, CtcpStep::NotCtcp, "NOTICE",
       {"roomcast", "\x01VERSION\x01"}},
      {"ordinary PRIVMSG", "PRIVMSG", {"#chan", "hello"}, CtcpStep::NotCtcp, "PRIVMSG", {"#chan", "hello"}},
      {"PRIVMSG without arguments", "PRIVMSG", {}, CtcpStep::NotCtcp, "PRIVMSG", {}},
  };
  for (const Case& c : cases) {
    // A new event for every case, as the step modifies it. The raw text is a marker unrelated to
    // the arguments, so the last check catches a step that rewrites raw.
    ServerEvent event{.code = c.code, .raw = "the line", .arguments = c.arguments};
    EXPECT_EQ(applyCtcpStep(event), c.want) << c.name;
    EXPECT_EQ(event.code, c.wantCode) << c.name;
    EXPECT_EQ(event.arguments, c.wantArguments) << c.name;
    EXPECT_EQ(event.raw, "the line") << c.name;
  }
}

}  // namespace
}  // namespace roomcast
