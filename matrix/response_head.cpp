// The header lines of an answer, as the redirect loop and the body reader
// need them.
#include "matrix/response_head.h"

#include <charconv>
#include <cstdlib>

#include "support/ascii.h"
#include "support/text.h"

namespace roomcast {

void ResponseHead::readLine(std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 1xx answers) starts a new header block.
    location.clear();
    retryAfter.reset();
    contentLength.reset();
    contentEncoded = false;
    headersDone = false;
    const size_t sp = line.find(' ');
    status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return;
  }
  if (line == "\r\n" || line == "\n") {
    headersDone = status >= 200;
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string name = asciiLower(line.substr(0, colon));
  const std::string value(trimSpace(line.substr(colon + 1)));
  if (name == "location") {
    location = value;
  } else if (name == "retry-after") {
    retryAfter = value;
  } else if (name == "content-encoding") {
    contentEncoded = !value.empty() && asciiLower(value) != "identity";
  } else if (name == "content-length") {
    unsigned long long length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) contentLength = length;
  }
}

}  // namespace roomcast
