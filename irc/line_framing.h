// The reader's cut of the bytes from the server into lines: each line ends
// at its LF, and a line longer than the limit is skipped whole, however it
// arrives, so a server cannot make the reader hold unbounded text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace roomcast {

class LineFraming {
 public:
  explicit LineFraming(size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

  // Bytes as read from the stream.
  void append(std::string_view bytes) { buffer_.append(bytes); }

  // The next complete line with its LF; an empty view for a line over the
  // limit (LF included), which is skipped; nothing until more bytes come.
  // The view holds until the next call of either member.
  std::optional<std::string_view> next();

 private:
  size_t maxLineBytes_;
  std::string buffer_;
  size_t start_ = 0;       // first byte of the line being read
  size_t scanned_ = 0;     // bytes of it already searched for LF
  bool skipping_ = false;  // inside a line too long to keep, its start gone
};

}  // namespace roomcast
