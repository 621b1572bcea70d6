// Dated log lines, one write(2) each.
#include "support/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "support/quote.h"
#include "support/uri_chars.h"

namespace roomcast {

namespace {

// A secret as the log looks for it. One under 4 bytes is taken only where it
// stands as a whole word: a key "a" hidden inside every word would garble
// every line and tell the key all the same.
struct Secret {
  std::string text;
  bool wholeWord;
};

std::mutex& secretsLock() {
  static std::mutex lock;
  return lock;
}

std::vector<Secret>& secrets() {
  static std::vector<Secret> list;
  return list;
}

// The byte-list forms ("115 51 99"), of the secrets of 4 bytes or more.
std::vector<std::string>& byteLists() {
  static std::vector<std::string> lists;
  return lists;
}

bool isWordByte(char c) {
  return uri::isAlpha(c) || uri::isDigit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The value of digits hex digits at text[at], or -1.
long hexAt(std::string_view text, size_t at, size_t digits) {
  if (at + digits > text.size()) return -1;
  long value = 0;
  for (size_t i = at; i < at + digits; ++i) {
    const int digit = uri::hexValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// A peer's text with its escapes undone: JSON's (\uXXXX with surrogate
// pairs, \/ ...), the log's own (\xNN, \UNNNNNNNN) and percent escapes. A
// homeserver that writes the token's first letter as \u0073 still sends the
// token. Each decoded byte knows the span of the text it came from.
struct Decoded {
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> spans;
};

// The one-letter escapes, and the bytes they stand for.
constexpr std::string_view kEscaped = "\"\\/nrtbfav";
constexpr std::string_view kMeant = "\"\\/\n\r\t\b\f\a\v";

Decoded decode(std::string_view text) {
  Decoded d;
  d.bytes.reserve(text.size());
  d.spans.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    std::string bytes;
    size_t length = 1;
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    long value;
    if (text[i] == '%' && (value = hexAt(text, i + 1, 2)) >= 0) {
      bytes += static_cast<char>(value);
      length = 3;
    } else if (text[i] == '\\' && next == 'x' && (value = hexAt(text, i + 2, 2)) >= 0) {
      bytes += static_cast<char>(value);
      length = 4;
    } else if (text[i] == '\\' && next == 'U' && (value = hexAt(text, i + 2, 8)) >= 0 && value <= 0x10FFFF &&
               (value < 0xD800 || value > 0xDFFF)) {
      appendUtf8(bytes, static_cast<uint32_t>(value));
      length = 10;
    } else if (text[i] == '\\' && next == 'u' && (value = hexAt(text, i + 2, 4)) >= 0) {
      long low = -1;
      if (value >= 0xD800 && value <= 0xDBFF && text.substr(i + 6, 2) == "\\u") low = hexAt(text, i + 8, 4);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(bytes, static_cast<uint32_t>(0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00)));
        length = 12;
      } else if (value < 0xD800 || value > 0xDFFF) {
        appendUtf8(bytes, static_cast<uint32_t>(value));
        length = 6;
      } else {
        bytes += text[i];
      }
    } else if (text[i] == '\\' && next != '\0' && kEscaped.find(next) != std::string_view::npos) {
      bytes += kMeant[kEscaped.find(next)];
      length = 2;
    } else {
      bytes += text[i];
    }
    for (char c : bytes) {
      d.bytes += c;
      d.spans.emplace_back(i, i + length);
    }
    i += length;
  }
  return d;
}

using Spans = std::vector<std::pair<size_t, size_t>>;

// Where the secret stands in text, and, when the text is cut off, an end of
// it that begins the secret.
void find(std::string_view text, const Secret& secret, bool cutOff, Spans& found) {
  const auto boundedBefore = [&](size_t at) { return !secret.wholeWord || at == 0 || !isWordByte(text[at - 1]); };
  const std::string_view s = secret.text;
  for (size_t at = text.find(s); at != std::string_view::npos; at = text.find(s, at + 1)) {
    const size_t end = at + s.size();
    if (boundedBefore(at) && (!secret.wholeWord || end == text.size() || !isWordByte(text[end])))
      found.emplace_back(at, end);
  }
  if (!cutOff) return;
  for (size_t length = std::min(s.size() - 1, text.size()); length > 0; --length) {
    const size_t at = text.size() - length;
    if (text.substr(at) == s.substr(0, length) && boundedBefore(at)) {
      found.emplace_back(at, text.size());
      return;
    }
  }
}

}  // namespace

void LineLog::hideSecret(std::string_view secret) {
  std::string stripped;
  for (char c : secret)
    if (c != '\r' && c != '\n' && c != '\0') stripped += c;
  std::lock_guard<std::mutex> lock(secretsLock());
  // An IRC line drops the line breaks of what it carries: a peer echoes
  // that form back.
  for (const std::string& text : {std::string(secret), stripped}) {
    if (text.empty() || std::any_of(secrets().begin(), secrets().end(),
                                    [&](const Secret& known) { return known.text == text; }))
      continue;
    secrets().push_back({text, text.size() < 4});
    if (text.size() >= 4) {
      const std::string list = byteList(text);
      byteLists().push_back(list.substr(1, list.size() - 2));
    }
  }
}

std::string LineLog::redact(std::string_view text, bool cutOff) {
  Spans found;
  {
    std::lock_guard<std::mutex> lock(secretsLock());
    if (secrets().empty()) return std::string(text);
    const Decoded decoded = decode(text);
    for (const Secret& secret : secrets()) {
      find(text, secret, cutOff, found);
      Spans inDecoded;
      find(decoded.bytes, secret, cutOff, inDecoded);
      for (const auto& [from, to] : inDecoded)
        found.emplace_back(decoded.spans[from].first, decoded.spans[to - 1].second);
    }
  }
  if (found.empty()) return std::string(text);
  std::sort(found.begin(), found.end());
  std::string out;
  size_t done = 0;
  for (size_t i = 0; i < found.size();) {
    size_t end = found[i].second;
    const size_t start = found[i].first;
    for (++i; i < found.size() && found[i].first <= end; ++i) end = std::max(end, found[i].second);
    out.append(text.substr(done, start - done));
    out += "***";
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

namespace {

// A byte list's form matches only whole numbers of it.
void hideInByteLists(std::string& text, const std::string& list) {
  for (size_t at = text.find(list); at != std::string::npos; at = text.find(list, at)) {
    const size_t end = at + list.size();
    if ((at > 0 && text[at - 1] != '[' && text[at - 1] != ' ') ||
        (end < text.size() && text[end] != ']' && text[end] != ' ')) {
      ++at;
      continue;
    }
    text.replace(at, list.size(), "42 42 42");
    at += 8;
  }
}

}  // namespace

std::string LineLog::clean(std::string_view text) {
  const bool ended = !text.empty() && text.back() == '\n';
  std::string out = redact(ended ? text.substr(0, text.size() - 1) : text);
  {
    std::lock_guard<std::mutex> lock(secretsLock());
    for (const std::string& list : byteLists()) hideInByteLists(out, list);
  }
  out = escapeControls(out);
  if (ended) out.push_back('\n');
  return out;
}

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
  out.append(clean(text));
  if (out.back() != '\n') out.push_back('\n');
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
