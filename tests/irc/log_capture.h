// A connection log that the test can read back.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "support/log.h"

namespace roomcast::test {

class CapturedLog {
 public:
  CapturedLog() : fd_(memfd_create("roomcast-log", MFD_CLOEXEC)), log_(fd_) {}
  ~CapturedLog() { close(fd_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // The reference is to a member, so it must not be used after this object is gone.
  LineLog& log() { return log_; }

  // Every line so far, each without its date header.
  std::string text() const {
    std::string all;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    // pread takes its own position and leaves the descriptor's offset alone, so text() can be
    // called repeatedly and starts at the first byte each time.
    while ((n = pread(fd_, buf, sizeof buf, at)) > 0) {
      all.append(buf, static_cast<size_t>(n));
      at += n;
    }
    std::string out;
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(start, end - start);
      // Drops the first 20 bytes as the header; a shorter line is kept whole.
      out += (line.size() >= 20 ? line.substr(20) : line) + "\n";
      start = end + 1;
    }
    return out;
  }

 private:
  // Must stay declared before log_, which is constructed from it: members are initialized in
  // declaration order.
  int fd_;
  LineLog log_;
};

}  // namespace roomcast::test
