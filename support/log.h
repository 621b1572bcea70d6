// Dated log lines. A CI system captures standard error and standard output,
// often from several processes at once, so every line leaves in one write(2).
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace roomcast {

class LineLog {
 public:
  explicit LineLog(int fd) : fd_(fd) {}

  // Writes the local date header, the text, and a line feed unless the text
  // already ends with one.
  void line(std::string_view text);

  // "YYYY/MM/DD HH:MM:SS " in local time.
  static std::string header(std::time_t when);
  // The whole line as line() writes it.
  static std::string format(std::time_t when, std::string_view text);

 private:
  int fd_;
  std::mutex mutex_;  // keeps partial writes of one line from interleaving
};

LineLog& runLog();         // standard error
LineLog& connectionLog();  // standard output

}  // namespace roomcast
