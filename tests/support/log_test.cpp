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

}  // namespace
}  // namespace roomcast
