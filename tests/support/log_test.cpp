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

TEST(LineLog, LayoutAndClosingLineFeed) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* name;
    std::time_t when;
    std::string text;
    std::string line;
  };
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
        for (int i = 0; i < 200; ++i) log.line(std::string(100, static_cast<char>('a' + t)));
      });
    }
    for (auto& w : writers) w.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::istringstream lines(received);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.size(), 20u + 100u) << line;
    EXPECT_EQ(line.substr(20), std::string(100, line[20])) << line;
  }
  EXPECT_EQ(count, 8 * 200);
}

// One line stays one line, and a secret never shows, whatever the text holds.
TEST(LineLog, EscapesControlsAndHidesSecrets) {
  LineLog::hideSecret("s3cr/et pw");
  LineLog::hideSecret("abc");  // too short to hide without garbling lines
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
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
      {"short texts are not taken", "abc", "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(LineLog::clean(c.text), c.written) << c.name;
}

}  // namespace
}  // namespace roomcast
