// Dated log lines, one write(2) each.
#include "support/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "support/quote.h"

namespace roomcast {

namespace {

struct HiddenForm {
  std::string text;
  std::string replacement;
  bool byteList;  // matches only whole numbers of a byte list
};

std::mutex& secretsLock() {
  static std::mutex lock;
  return lock;
}

std::vector<HiddenForm>& hiddenForms() {
  static std::vector<HiddenForm> forms;
  return forms;
}

std::string percentEncoded(std::string_view text, const char* hex) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void replaceAll(std::string& text, const HiddenForm& form) {
  for (size_t at = text.find(form.text); at != std::string::npos; at = text.find(form.text, at)) {
    const size_t end = at + form.text.size();
    if (form.byteList && ((at > 0 && text[at - 1] != '[' && text[at - 1] != ' ') ||
                          (end < text.size() && text[end] != ']' && text[end] != ' '))) {
      ++at;
      continue;
    }
    text.replace(at, form.text.size(), form.replacement);
    at += form.replacement.size();
  }
}

}  // namespace

void LineLog::hideSecret(std::string_view secret) {
  if (secret.size() < 4) return;
  const std::string list = byteList(secret);
  std::lock_guard<std::mutex> lock(secretsLock());
  auto& forms = hiddenForms();
  for (const std::string& text : {std::string(secret), percentEncoded(secret, "0123456789ABCDEF"),
                                  percentEncoded(secret, "0123456789abcdef")})
    forms.push_back({text, "***", false});
  forms.push_back({list.substr(1, list.size() - 2), "42 42 42", true});
}

std::string LineLog::clean(std::string_view text) {
  const bool ended = !text.empty() && text.back() == '\n';
  std::string out(ended ? text.substr(0, text.size() - 1) : text);
  {
    std::lock_guard<std::mutex> lock(secretsLock());
    for (const HiddenForm& form : hiddenForms()) replaceAll(out, form);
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
