// How a duration reads in the words of an error or a log line, on both roads
// alike: whole seconds, then as many decimals as the milliseconds need.
#pragma once

#include <chrono>
#include <string>

namespace roomcast {

// "120", "0.25", "1.001", "1234.567": exact to the millisecond, never in
// exponent form and never rounded to a few significant digits.
inline std::string secondsText(std::chrono::milliseconds limit) {
  const long long ms = limit.count() < 0 ? -limit.count() : limit.count();
  std::string text = (limit.count() < 0 ? "-" : "") + std::to_string(ms / 1000);
  const long long fraction = ms % 1000;
  if (fraction == 0) return text;
  std::string digits = std::to_string(fraction + 1000).substr(1);  // three, leading zeros kept
  while (digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

}  // namespace roomcast
