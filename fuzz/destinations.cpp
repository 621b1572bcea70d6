// The readers of room and channel lists and the closing text of a run to
// several destinations. The lists against a reading written from README:
// items apart at commas, spaces, tabs, CR and LF around each dropped and
// nothing else, none lost, an empty one refused by its place, and a
// channel name that starts with one of #&+! and holds no space, BEL, NUL,
// CR or LF. The closing text, for results built from the input (up to
// thousands of destinations of every kind): success exactly when nothing
// failed, a text of a few KB whatever the list, and, for a short list,
// every destination named in it, and long causes of any characters cut
// between characters.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "support/destinations.h"

using roomcast::fuzz::check;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<std::string> readItems(std::string_view value) {
  std::vector<std::string> items(1);
  for (const char c : value) {
    if (c == ',') items.emplace_back();
    else items.back() += c;
  }
  for (std::string& item : items) {
    size_t from = 0, to = item.size();
    while (from < to && blank(item[from])) ++from;
    while (to > from && blank(item[to - 1])) --to;
    item = item.substr(from, to - from);
  }
  return items;
}

bool channelName(const std::string& name) {
  if (name.empty() || std::string_view("#&+!").find(name[0]) == std::string_view::npos) return false;
  for (const char c : name)
    if (c == ' ' || c == '\a' || c == '\0' || c == '\r' || c == '\n') return false;
  return true;
}

void checkLists(std::string_view value) {
  const std::vector<std::string> expected = readItems(value);
  check(roomcast::commaItems(value) == expected, "commaItems reads the items otherwise");
  size_t firstEmpty = 0;
  while (firstEmpty < expected.size() && !expected[firstEmpty].empty()) ++firstEmpty;
  const auto list = roomcast::destinationList(value, "matrix_room_id");
  if (firstEmpty < expected.size()) {
    check(!list, "a list with an empty item accepted");
    const std::string place = "item " + std::to_string(firstEmpty + 1) + " of " + std::to_string(expected.size());
    check(list.error().text.find(place) != std::string::npos, "the empty item's place is not named");
  } else {
    check(list && *list == expected, "a list without empty items read otherwise, or refused");
  }
  const auto channels = roomcast::channelList(value, "irc_channel");
  bool valid = firstEmpty == expected.size();
  for (const std::string& item : expected) valid = valid && channelName(item);
  check(bool(channels) == valid, "a channel list accepted against the rules, or refused within them");
  if (channels) check(*channels == expected, "a channel list read otherwise");
}

void checkReport(std::string_view layout) {
  // Two bytes a destination: its kind, and how many like it follow.
  std::vector<roomcast::DestinationResult> results;
  bool anyFailed = false;
  for (size_t i = 0; i + 1 < layout.size() && results.size() < 5000; i += 2) {
    const auto kind = static_cast<uint8_t>(layout[i]) % 5;
    const size_t repeat = 1 + static_cast<uint8_t>(layout[i + 1]) % 200;
    for (size_t k = 0; k < repeat; ++k) {
      roomcast::DestinationResult r;
      r.name = "#d" + std::to_string(results.size());
      if (kind > 0) {
        anyFailed = true;
        // Long causes of one-, two- and three-byte characters, so that a cut
        // can fall inside one.
        static constexpr std::string_view kFillers[] = {"w", "\xC3\xA9", "\xE2\x82\xAC"};
        const std::string_view filler = kFillers[static_cast<uint8_t>(layout[i]) / 5 % 3];
        std::string cause = "refused ";
        for (size_t n = static_cast<uint8_t>(layout[i + 1]) * 12 % 3000; n > 0; --n) cause += filler;
        r.failure = roomcast::Error{cause};
      }
      if (kind == 2) r.progress = "posted 1 of 3 lines";
      if (kind == 3) r.mayHavePosted = true;
      if (kind == 4) r.notTried = true;
      results.push_back(std::move(r));
    }
  }
  if (results.empty()) return;
  const roomcast::Status report = roomcast::deliveryReport(results);
  check(bool(report) == !anyFailed, "a report of success with a failure, or of failure without one");
  if (report) return;
  check(report.error().text.size() <= 8192, "a closing text past a few KB");
  check(roomcast::fuzz::wellFormedUtf8(report.error().text), "a closing text cut inside a character");
  if (results.size() <= 5 && results.size() > 1)
    for (const auto& r : results) check(report.error().text.find(r.name) != std::string::npos, "a destination left out");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) checkReport(rest);
  else checkLists(rest);
  return 0;
}
