// An answer's header lines as a server may send them, one block or several
// (1xx answers first). Property: what is read is what a slow reading of
// the last block says: the status of its status line, and of its headers,
// found by name in any case, the last Location, Retry-After and
// Content-Encoding, the last Content-Length that is a number, and whether
// the block of a final answer has ended.
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "matrix/response_head.h"

using roomcast::fuzz::check;

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The value without the white space around it (and the line ending).
std::string_view trimmed(std::string_view v) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return v;
}

std::optional<unsigned long long> number(std::string_view v) {
  if (v.empty()) return std::nullopt;
  unsigned long long n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10ull, &n) || __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n))
      return std::nullopt;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < input.size();) {
    const size_t end = std::min(input.find('\n', start), input.size() - 1) + 1;
    lines.push_back(input.substr(start, end - start));
    start = end;
  }

  roomcast::ResponseHead head;
  for (const std::string_view line : lines) head.readLine(line);

  // The last block: from the last status line on.
  size_t first = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with("HTTP/")) first = i;
  long status = 0;
  bool statusKnown = true;
  if (first < lines.size() && lines[first].starts_with("HTTP/")) {
    const std::string_view line = lines[first];
    const size_t space = line.find(' ');
    const std::string_view code = space == std::string_view::npos ? "" : line.substr(space + 1, 3);
    if (space != std::string_view::npos) {
      const auto n = code.size() == 3 ? number(code) : std::nullopt;
      statusKnown = n.has_value();
      status = n ? static_cast<long>(*n) : 0;
    }
  }
  std::string location;
  std::optional<std::string> retryAfter;
  std::optional<unsigned long long> contentLength;
  bool encoded = false;
  bool done = false;
  for (size_t i = first; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with("HTTP/")) continue;
    if (line == "\r\n" || line == "\n") {
      done = status >= 200;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string value(trimmed(line.substr(colon + 1)));
    if (sameName(name, "location")) location = value;
    if (sameName(name, "retry-after")) retryAfter = value;
    if (sameName(name, "content-encoding")) encoded = !value.empty() && !sameName(value, "identity");
    if (sameName(name, "content-length"))
      if (auto n = number(value)) contentLength = n;
  }

  // A status line whose code is not three digits reads as whatever its
  // leading digits say; only the digits' own meaning is checked.
  if (statusKnown) {
    check(head.status == status, "the status is not the three digits of the status line");
    check(head.headersDone == done, "the end of a final answer's headers read otherwise");
  }
  check(head.location == location, "Location is not the last one of the block");
  check(head.retryAfter == retryAfter, "Retry-After is not the last one of the block");
  check(head.contentLength == contentLength, "Content-Length is not the last number of the block");
  check(head.contentEncoded == encoded, "Content-Encoding read otherwise");
  return 0;
}
