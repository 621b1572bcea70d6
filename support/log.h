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
  // shows it, raw, escaped (JSON, percent or the log's own escapes), without
  // its line breaks, or as a byte list, even when a peer echoes it back.
  // One under 4 bytes (a channel key "k3y") is hidden only where it stands
  // as a whole word, between bytes other than letters, digits and "_" or at
  // the text's ends; hidden everywhere it would garble every line. The code
  // never prints a secret in the first place; this is the second guard.
  static void hideSecret(std::string_view secret);
  // A peer's text with every secret hidden as "***", also where it stands
  // escaped. A text about to be cut, or a byte list about to be made of it,
  // goes through here first, so that the cut cannot leave a piece of a
  // secret that no longer reads as the whole. cutOff says the text itself
  // ends cut off (the rest of the peer's answer was not kept): an end that
  // begins a secret is then hidden too.
  static std::string redact(std::string_view text, bool cutOff = false);
  // The text as line() would write it, without the header: redacted,
  // secrets' byte lists hidden, control characters escaped.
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
