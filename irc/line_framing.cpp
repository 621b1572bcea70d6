// Searches each byte for LF once, and drops the start of an over-long line
// as soon as it is known to be one, so the buffer stays within the limit.
#include "irc/line_framing.h"

namespace roomcast {

std::optional<std::string_view> LineFraming::next() {
  const size_t lf = buffer_.find('\n', start_ + scanned_);
  if (lf == std::string::npos) {
    scanned_ = buffer_.size() - start_;
    if (scanned_ > maxLineBytes_) {
      skipping_ = true;
      buffer_.clear();
      start_ = scanned_ = 0;
    } else if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    return std::nullopt;
  }
  const std::string_view line(buffer_.data() + start_, lf + 1 - start_);
  start_ = lf + 1;
  scanned_ = 0;
  if (skipping_ || line.size() > maxLineBytes_) {
    skipping_ = false;
    return std::string_view();
  }
  return line;
}

}  // namespace roomcast
