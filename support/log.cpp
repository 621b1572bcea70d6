// Dated log lines, one write(2) each.
#include "support/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace roomcast {

std::string LineLog::header(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string LineLog::format(std::time_t when, std::string_view text) {
  std::string out = header(when);
  out.append(text);
  if (text.empty() || text.back() != '\n') out.push_back('\n');
  return out;
}

void LineLog::line(std::string_view text) {
  const std::string out = format(std::time(nullptr), text);
  std::lock_guard<std::mutex> lock(mutex_);
  // A single write for any line a pipe takes whole; the loop only matters
  // for lines beyond the pipe buffer, which the lock keeps together here.
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken log
    }
    done += static_cast<size_t>(n);
  }
}

LineLog& runLog() {
  static LineLog log(STDERR_FILENO);
  return log;
}

LineLog& connectionLog() {
  static LineLog log(STDOUT_FILENO);
  return log;
}

}  // namespace roomcast
