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

// Compares the text returned by format, clean and redact with tables of cases, and sends lines
// from several threads through a pipe to see that each arrives whole. The table tests use
// EXPECT_EQ with the case name, so one bad row is named and the rest still run. Secrets are
// registered through a static call and no test takes one back, so choose new sample texts that
// don't contain another test's secret by accident.
TEST(LineLog, LayoutAndClosingLineFeed) {
  // The expected lines are in UTC, so the zone is pinned before any formatting; tzset makes the C
  // library take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* name;
    std::time_t when;
    std::string text;
    std::string line;
  };
  // 1767225599 is one second before 2026 begins, and 86400 + 3661 is one day, one hour, one minute
  // and one second. A text that brings its own line feed gets no second one, and an empty text
  // still keeps the space after the time.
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
  // The pipe must be drained while the writers run: 1600 lines of 121 bytes are 193600 bytes, more
  // than a Linux pipe holds by default, so without this thread the writers would block and their
  // joins never return.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  {
    LineLog log(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&log, t] {
        // Each thread repeats a letter of its own, 'a' to 'h', so a piece of another thread's line
        // shows up as a foreign letter.
        for (int i = 0; i < 200; ++i) log.line(std::string(100, static_cast<char>('a' + t)));
      });
    }
    for (auto& w : writers) w.join();
  }
  // Closing the write end lets read return 0, which ends the reader's loop; joining first would
  // wait forever. Only after that join may this thread look at received.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::istringstream lines(received);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // The date, the time and the two spaces take 20 characters, and getline has removed the line
    // feed. A shorter line must stop the test here, because the next check indexes position 20.
    ASSERT_EQ(line.size(), 20u + 100u) << line;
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
  // In the byte list the secret's ten numbers, 115 to 119, become 42 42 42, the codes of three
  // asterisks, while the 32 before them stays. The literal "a\xff" "b" is split because a hex
  // escape would otherwise swallow the b.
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
  LineLog::hideSecret("hun\nter22");
  LineLog::hideSecret("k3y");
  struct Case {
    const char* name;
    std::string text;
    bool cutOff;
    std::string redacted;
  };
  // The flag decides for the same ending: syt_T0ke is hidden when the text was cut off and kept
  // when it is whole. In the escaped-backslash case the pair decodes to one backslash, which
  // stands between syt_T0ken and the slash, so the secret isn't there. Adjacent secrets merge into
  // one mask.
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

}  // namespace
}  // namespace roomcast
