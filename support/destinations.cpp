#include "support/destinations.h"

#include "support/quote.h"

namespace roomcast {

namespace {

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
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
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

Status deliveryReport(const std::vector<DestinationResult>& results) {
  std::vector<std::string> posted;
  const Error* first = nullptr;
  for (const DestinationResult& r : results) {
    if (!r.failure) posted.push_back(r.name);
    else if (!first) first = &*r.failure;
  }
  if (!first) return {};
  std::vector<std::string> parts;
  if (!posted.empty()) parts.push_back("posted to " + namesText(posted));
  std::vector<bool> told(results.size(), false);
  for (size_t i = 0; i < results.size(); ++i) {
    const DestinationResult& r = results[i];
    if (!r.failure || told[i]) continue;
    if (!r.progress.empty()) {
      parts.push_back(r.name + ": " + r.progress + ", then: " + r.failure->text);
      continue;
    }
    std::vector<std::string> same{r.name};
    for (size_t j = i + 1; j < results.size(); ++j)
      if (results[j].failure && results[j].progress.empty() && results[j].failure->text == r.failure->text) {
        same.push_back(results[j].name);
        told[j] = true;
      }
    parts.push_back(namesText(same) + " failed: " + r.failure->text);
  }
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  auto report = fail(std::move(text), first->kind, first->status);
  for (const DestinationResult& r : results)
    if (r.failure) report.value().causes.push_back(*r.failure);
  return report;
}

}  // namespace roomcast
