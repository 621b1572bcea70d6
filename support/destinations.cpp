#include "support/destinations.h"

#include "support/log.h"
#include "support/quote.h"

namespace roomcast {

namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A list longer than kMostNamed shows its first kShownNames and a count.
constexpr size_t kMostNamed = 5;
constexpr size_t kShownNames = 3;
// A report shows this many causes of each kind in full, each at most about
// kShownCause bytes; one error of a homeserver can be 20 KB on its own.
constexpr size_t kShownCauses = 3;
constexpr size_t kShownCause = 1024;

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The beginning (what failed) and the end (the server's word, such as
// "wrapped=M_FORBIDDEN: ...") of a long cause. Secrets go first: a cut
// through one would leave a piece that the log no longer knows.
std::string shortCause(const std::string& text) {
  if (text.size() <= kShownCause) return text;
  const std::string safe = LineLog::redact(text);
  if (safe.size() <= kShownCause) return safe;
  size_t head = kShownCause * 2 / 3;
  while (head > 0 && continuationByte(safe[head])) --head;
  size_t tail = safe.size() - kShownCause / 3;
  while (tail < safe.size() && continuationByte(safe[tail])) ++tail;
  return safe.substr(0, head) + " ... (" + std::to_string(tail - head) + " bytes left out) ... " + safe.substr(tail);
}

}  // namespace

std::vector<std::string> commaItems(std::string_view value) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    items.emplace_back(trimmed(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

Result<std::vector<std::string>> channelList(std::string_view value, std::string_view setting) {
  auto names = destinationList(value, setting);
  if (!names) return names;
  for (const std::string& name : *names) {
    const auto refused = [&](const char* why) {
      return fail("invalid " + std::string(setting) + " setting " + quote(name) + ": " + why);
    };
    if (name.find(' ') != std::string::npos) return refused("a channel name holds no space");
    if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return refused("a channel name holds no line break or NUL (CR, LF, NUL)");
    if (name.find('\a') != std::string::npos) return refused("a channel name holds no BEL");
    if (std::string_view("#&+!").find(name.front()) == std::string_view::npos)
      return refused("a channel name starts with #, &, + or ! (without one the server takes it for a nickname)");
  }
  return names;
}

Result<std::vector<std::string>> destinationList(std::string_view value, std::string_view setting) {
  std::vector<std::string> items = commaItems(value);
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].empty())
      return fail("invalid " + std::string(setting) + " setting: item " + std::to_string(i + 1) + " of " +
                  std::to_string(items.size()) + " is empty");
  return items;
}

std::string namesText(const std::vector<std::string>& names) {
  const size_t listed = names.size() > kMostNamed ? kShownNames : names.size();
  std::string out;
  for (size_t i = 0; i < listed; ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  if (listed < names.size()) out += " and " + std::to_string(names.size() - listed) + " more";
  return out;
}

Status deliveryReport(const std::vector<DestinationResult>& results) {
  std::vector<std::string> posted, notTried;
  const Error* first = nullptr;
  for (const DestinationResult& r : results) {
    if (!r.failure) {
      posted.push_back(r.name);
      continue;
    }
    if (!first) first = &*r.failure;
    if (r.notTried) notTried.push_back(r.name);
  }
  if (!first) return {};
  std::vector<std::string> parts;
  if (!posted.empty()) parts.push_back("posted to " + namesText(posted));
  // The tried ones: those that failed, then those that may have the
  // message; either kind's first few causes in full, the rest by name.
  std::vector<bool> told(results.size(), false);
  for (const bool mayHave : {false, true}) {
    const std::string verb = mayHave ? " may have the message: " : " failed: ";
    size_t shown = 0;
    std::vector<std::string> rest;
    for (size_t i = 0; i < results.size(); ++i) {
      const DestinationResult& r = results[i];
      if (!r.failure || r.notTried || r.mayHavePosted != mayHave || told[i]) continue;
      if (shown == kShownCauses) {
        rest.push_back(r.name);
        continue;
      }
      ++shown;
      const std::string cause = shortCause(r.failure->text);
      if (!r.progress.empty()) {
        parts.push_back(r.name + ": " + r.progress + ", then: " + cause);
        continue;
      }
      std::vector<std::string> same{r.name};
      for (size_t j = i + 1; j < results.size(); ++j) {
        const DestinationResult& o = results[j];
        if (o.failure && !o.notTried && o.mayHavePosted == mayHave && o.progress.empty() &&
            o.failure->text == r.failure->text) {
          same.push_back(o.name);
          told[j] = true;
        }
      }
      parts.push_back(namesText(same) + verb + cause);
    }
    if (!rest.empty()) parts.push_back(namesText(rest) + (mayHave ? " also may have the message" : " also failed"));
  }
  if (!notTried.empty()) parts.push_back("not tried: " + namesText(notTried));
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  auto report = fail(std::move(text), first->kind, first->status);
  for (const DestinationResult& r : results)
    if (r.failure && !r.notTried) report.value().causes.push_back(*r.failure);
  return report;
}

}  // namespace roomcast
