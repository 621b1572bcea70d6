// The dated log line: its exact layout, and that concurrent lines never mix.
#include "support/log.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace roomcast {
namespace {

// Checks LineLog from its layout to its redaction. The first test compares format against fixed
// times, and the second sends lines from several threads through a pipe and inspects what comes
// out. The remaining tests register secrets with the static hideSecret, then pass texts to clean
// or redact, which take no secret as an argument and so depend on that earlier registration. Most
// tests are tables of cases, with the case name printed when a comparison fails.
TEST(LineLog, LayoutAndClosingLineFeed) {
  // The expected lines are written in UTC, so the zone is pinned here, and tzset makes the C
  // library take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* name;
    std::time_t when;
    std::string text;
    std::string line;
  };
  // 1767225599 is the last second of 2025. 86400 + 3661 is one day, one hour, one minute and one
  // second after the epoch. The text "EOF\n" already ends in a line feed and must not gain a
  // second one.
  const Case cases[] = {
      {"epoch", 0, "Message sent successfully", "1970/01/01 00:00:00 Message sent successfully\n"},
      {"two digits everywhere", 1767225599, "x", "2025/12/31 23:59:59 x\n"},
      {"text with its own line feed", 86400 + 3661, "EOF\n", "1970/01/02 01:01:01 EOF\n"},
      {"empty text", 0, "", "1970/01/01 00:00:00 \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LineLog::format(c.when, c.text), c.line) << c.name;
  }
  unsetenv("TZ");
  tzset();
}

TEST(LineLog, ConcurrentLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  // The reader has to drain the pipe while the writers run: 1600 lines of 121 bytes are 193600
  // bytes, more than a pipe holds by default, so the writers would otherwise block and their joins
  // hang.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  {
    // The inner scope ends the log's life before its descriptor is closed below.
    LineLog log(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop changes it while the threads run; the log is
      // shared by reference.
      writers.emplace_back([&log, t] {
        for (int i = 0; i < 200; ++i) log.line(std::string(100, static_cast<char>('a' + t)));
      });
    }
    for (auto& w : writers) w.join();
  }
  // With the write end closed, read returns 0 once the pipe is empty and the reader's loop ends.
  // Joining the reader first would wait forever.
  close(fds[1]);
  // received has no lock, so it may be parsed only after this join.
  reader.join();
  close(fds[0]);
  std::istringstream lines(received);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // The date, the time and a space after each take 10 + 1 + 8 + 1 = 20 characters, and getline
    // has removed the line feed. This is an ASSERT because the next check indexes position 20.
    ASSERT_EQ(line.size(), 20u + 100u) << line;
    // Each writer repeats a single letter, so a line mixed from two writers differs from 100
    // copies of its first letter.
    EXPECT_EQ(line.substr(20), std::string(100, line[20])) << line;
  }
  EXPECT_EQ(count, 8 * 200);
}

// One line stays one line, and a secret never shows, whatever the text holds.
TEST(LineLog, EscapesControlsAndHidesSecrets) {
  LineLog::hideSecret("s3cr/et pw");
  LineLog::hideSecret("abc");  // short: hidden only as a word of its own
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  // In the byte list the leading 32 is a space before the secret and stays; the secret's ten codes
  // become 42 42 42, the codes of three asterisks. 1115 merely ends in the digits of 115, so that
  // list is left alone. The literal "a\xff" "b" is split because b would otherwise be read as
  // another hex digit.
  const Case cases[] = {
      {"plain", "Message sent successfully", "Message sent successfully"},
      {"one trailing line feed is the end", "Connected\n", "Connected\n"},
      {"inner line breaks escaped", "a\nb\r\nc\n", "a\\nb\\r\\nc\n"},
      {"escape sequences and DEL", "x\x1b[31my\x7f", "x\\x1b[31my\\x7f"},
      {"quotes, backslashes and UTF-8 stay", "\"Grüße\" \\ ✓", "\"Grüße\" \\ ✓"},
      {"invalid UTF-8 escaped", "a\xff" "b", "a\\xffb"},
      {"secret raw", "Bearer s3cr/et pw!", "Bearer ***!"},
      {"secret percent-encoded", "p=s3cr%2Fet%20pw p=s3cr%2fet%20pw", "p=*** p=***"},
      {"secret as a byte list", "contents=[32 115 51 99 114 47 101 116 32 112 119]", "contents=[32 42 42 42]"},
      {"a byte list that only ends like it", "[1115 51 99 114 47 101 116 32 112 119]",
       "[1115 51 99 114 47 101 116 32 112 119]"},
      {"short secret alone", "abc", "***"},
      {"short secret as a word among others", "475 #ci :Cannot join channel (key abc)",
       "475 #ci :Cannot join channel (key ***)"},
      {"short secret inside words stays", "abcd xabc _abc abc2 abcé", "abcd xabc _abc abc2 abcé"},
      {"short secret escaped, as a word", "key=%61bc&x=\\u0061bc", "key=***&x=***"},
  };
  for (const Case& c : cases) EXPECT_EQ(LineLog::clean(c.text), c.written) << c.name;
}

// What a peer sends back is redacted as it reads once decoded, and a cut
// through a secret leaves none of it.
TEST(LineLog, RedactsEscapedBrokenAndCutSecrets) {
  LineLog::hideSecret("syt_T0ken/Secret");
  // This secret holds a line feed, so the cases cover it raw, escaped and dropped.
  LineLog::hideSecret("hun\nter22");
  LineLog::hideSecret("k3y");
  struct Case {
    const char* name;
    std::string text;
    // Says that the text was cut at its end, so a tail that only begins a secret must be hidden
    // too.
    bool cutOff;
    std::string redacted;
  };
  // In the escaped backslash case the pair decodes to one backslash, which leaves a character
  // between "syt_T0ken" and the slash, so the secret is not there. For the short secret "k3y", the
  // cut end "k3" is hidden after a space but kept in "ok3", where it does not start a word.
  const Case cases[] = {
      {"JSON-escaped first letter and slash", R"({"error":"Bearer \u0073yt_T0ken\/Secret"})", false,
       R"({"error":"Bearer ***"})"},
      {"every letter escaped, upper-case hex",
       R"(\u0073\u0079\u0074\u005F\u0054\u0030\u006B\u0065\u006E\u002F\u0053\u0065\u0063\u0072\u0065\u0074)",
       false, "***"},
      {"percent and JSON escapes mixed", "x=%73yt_T0ke\\u006e%2fSecret&y", false, "x=***&y"},
      {"the log's own escapes", "\\x73yt_T0ken/Secret", false, "***"},
      {"an escaped backslash is no escape", R"(syt_T0ken\\/Secret)", false, R"(syt_T0ken\\/Secret)"},
      {"line break raw", "PASS hun\nter22", false, "PASS ***"},
      {"line break as escaped in output", "PASS \"hun\\nter22\"", false, "PASS \"***\""},
      {"line break as JSON writes it", "\"hun\\u000ater22\"", false, "\"***\""},
      {"line break dropped, as an IRC line carries it", "464 * :hunter22 is wrong", false, "464 * :*** is wrong"},
      {"cut-off end that begins a secret", "Authorization: Bearer syt_T0ke", true, "Authorization: Bearer ***"},
      {"cut-off end escaped", "Bearer \\u0073yt_T", true, "Bearer ***"},
      {"the same end of a whole text stays", "Authorization: Bearer syt_T0ke", false,
       "Authorization: Bearer syt_T0ke"},
      {"cut-off end of a short secret, as a word", "JOIN #ci k3", true, "JOIN #ci ***"},
      {"cut-off end inside a word stays", "JOIN #ci ok3", true, "JOIN #ci ok3"},
      {"two secrets side by side", "syt_T0ken/Secrethunter22", false, "***"},
      {"nothing to hide", "M_FORBIDDEN: You are not invited to this room.", true,
       "M_FORBIDDEN: You are not invited to this room."},
  };
  for (const Case& c : cases) EXPECT_EQ(LineLog::redact(c.text, c.cutOff), c.redacted) << c.name;
}

// What a hostile server can do to a secret at no cost: insert characters a
// terminal does not show, or write it in another encoding or letter case.
TEST(LineLog, RedactsSecretsAServerBent) {
  LineLog::hideSecret("syt_B3nt/T0ken+x");
  // Starts with hex digits on purpose: in "%C0FFEE" a decoder could take "%C0" as an escape and
  // lose the secret's first two letters.
  LineLog::hideSecret("c0ffee+T0ken");
  struct Case {
    const char* name;
    std::string text;
    std::string redacted;
  };
  // The NUL case passes its length, 17, because the string would otherwise end at the NUL. Base64
  // packs three bytes into four characters, so a secret can start at three alignments. With one
  // byte before it, "Y" holds only bits of that byte and stays, while the next character shares
  // bits with the secret and is hidden. Nested percent escapes need repeated decoding: %252F gives
  // %2F, then a slash.
  const Case cases[] = {
      {"a line feed inserted", "syt_B3nt\n/T0ken+x", "***"},
      {"a NUL inserted", std::string("syt_B3\0nt/T0ken+x", 17), "***"},
      {"ANSI sequences around a letter", "syt_\x1b[1mB\x1b[0m3nt/T0ken+x\x1b[0m.", "***\x1b[0m."},
      {"an OSC sequence", "syt_B3nt\x1b]0;title\x07/T0ken+x", "***"},
      {"a zero-width space", "syt_B3nt/\xe2\x80\x8bT0ken+x", "***"},
      {"format characters: soft hyphen, BOM, RLO, word joiner, a tag",
       "s\xc2\xadyt_\xef\xbb\xbf" "B3\xe2\x80\xaent\xe2\x81\xa0/T0\xf3\xa0\x81\x81ken+x", "***"},
      {"a zero-width space as JSON writes it", R"("syt_B3nt\u200b/T0ken+x")", "\"***\""},
      {"a NUL as JSON writes it", R"("syt_B3nt\u0000/T0ken+x")", "\"***\""},
      {"a C1 control", "syt_B3nt/T0\xc2\x9bken+x", "***"},
      {"HTML character references", "&#115;&#x79;t_B3nt&sol;T0ken&plus;x", "***"},
      {"named references without letters", "syt&lowbar;B3nt&#47;T0ken&#43;x", "***"},
      {"percent-encoded twice", "syt_B3nt%252FT0ken%252Bx", "***"},
      {"percent-encoded three times", "syt_B3nt%25252FT0ken+x", "***"},
      {"upper case", "token SYT_B3NT/T0KEN+X here", "token *** here"},
      {"mixed case, escaped and bent", "Bearer SyT_b3Nt%2F\\u200bt0KEN+X", "Bearer ***"},
      {"base64, first alignment", "c3l0X0IzbnQvVDBrZW4reCE=", "***E="},
      {"base64, second alignment", "YXN5dF9CM250L1Qwa2VuK3gh", "Y***h"},
      {"base64, third alignment", "YWJzeXRfQjNudC9UMGtlbit4IQ==", "YW***IQ=="},
      {"base64 of the header value", "QmVhcmVyIHN5dF9CM250L1Qwa2VuK3g=", "***="},
      {"base64 of the header value, shifted", "UUJlYXJlciBzeXRfQjNudC9UMGtlbit4", "U***"},
      {"base64url", "enpzeXRfQjNudC9UMGtlbit4", "en***"},
      {"base64 with a line break", "c3l0X0Izbn\r\nQvVDBrZW4reCE=", "***E="},
      {"base64 in JSON, and a text that only looks like it", R"("YWJzeXRfQjNudC9UMGtlbit4IQ==" "YWJzeXRfQjNudC9\/UMGtlbit4IQ==")",
       R"("YW***IQ==" "YWJzeXRfQjNudC9\/UMGtlbit4IQ==")"},
      // What an escape's lead in front of it would take.
      {"a CSI lead before it, escaped", "\x1b[s\\x79t_B3nt/T0ken+x", "\x1b[***"},
      {"an ESC whose sequence would end in its next letter", "s\x1byt_B3nt/T0\x1bken+x", "***"},
      {"an unended OSC before it", "\x1b]0;x syt_B3nt\x1b]0;t\x07/T0ken+x", "\x1b]0;x ***"},
      {"a percent before hex digits it starts with, in upper case", "%C0FFEE+t0KEN", "%***"},
      {"an ESC before its base64", "\x1b" "c3l0X0IzbnQvVDBrZW4reCE=", "\x1b***E="},
      {"another token stays", "syt_B3nt/T0ken+y SYT_B3NT/T0KEN", "syt_B3nt/T0ken+y SYT_B3NT/T0KEN"},
      {"colours and invisible characters elsewhere stay", "\x1b[31merror\x1b[0m \xe2\x80\x8bx",
       "\x1b[31merror\x1b[0m \xe2\x80\x8bx"},
  };
  // Called without the cut-off argument, so the final "SYT_B3NT/T0KEN", a mere beginning of a
  // secret, is expected to stay. Unlike clean, redact leaves colour sequences outside a secret as
  // they are.
  for (const Case& c : cases) EXPECT_EQ(LineLog::redact(c.text), c.redacted) << c.name;
}

}  // namespace
}  // namespace roomcast
