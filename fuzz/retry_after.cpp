// A homeserver's Retry-After header. Property: a wait comes only from what
// RFC 9110's delay-seconds allows (one or more ASCII digits, nothing else),
// and it is that number of seconds, leading zeros and all; a number past a
// million seconds (far beyond any wait that is kept) may read as any wait
// at least that long.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "matrix/retry.h"

using roomcast::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto wait = roomcast::parseRetryAfter(value);
  bool digits = !value.empty();
  long long seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') digits = false;
    else if (seconds < 1000000) seconds = seconds * 10 + (c - '0');
  }
  check(wait.has_value() == digits, "a wait from other than delay-seconds, or none from delay-seconds");
  if (!wait) return 0;
  if (seconds < 1000000)
    check(*wait == std::chrono::seconds(seconds), "a wait other than the seconds written");
  else
    check(*wait >= std::chrono::seconds(1000000), "a long wait read as a short one");
  return 0;
}
