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
  // already ends with one. Control characters inside the text are written
  // escaped (\n, \x1b ...), so that a peer's words in an error can never
  // start a line of their own; every secret handed to hideSecret shows as ***.
  void line(std::string_view text);

  // A secret of this run (a token, a password): from now on no log line
  // shows it, raw, percent-encoded or as a byte list, even when a peer
  // echoes it back. Texts under 4 bytes are not taken: replacing them would
  // garble every line, and the code never prints a secret in the first
  // place; this is the second guard.
  static void hideSecret(std::string_view secret);
  // The text as line() would write it, without the header.
  static std::string clean(std::string_view text);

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
