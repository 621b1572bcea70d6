// What roomcast reads of an answer's header block, one line at a time as
// libcurl hands the lines over: the status, where a redirect points, the
// server's own wait, the length and whether the body is encoded. Pure, so
// the reading of a server's headers is testable without a transfer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace roomcast {

struct ResponseHead {
  long status = 0;
  std::string location;
  std::optional<std::string> retryAfter;
  std::optional<unsigned long long> contentLength;
  bool contentEncoded = false;
  bool headersDone = false;  // the header block of a final (not 1xx) answer ended

  // One line with its line ending: a status line starts a new block (after
  // 1xx answers), an empty line ends one; names are read in any case and
  // values without the white space around them; a later header of the same
  // name wins, except a Content-Length that is not a number.
  void readLine(std::string_view line);
};

}  // namespace roomcast
