// A setting that names one destination or several ("#a" or "#a, #b": CI
// systems hand a YAML list to a step as its items joined by commas), and
// the one closing text of a run that posted to several: which of them have
// the message, so that a step run again knows what it repeats.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace roomcast {

// The items of value split at commas, spaces around each dropped, empty
// ones kept: "a, ,b" gives "a", "", "b".
std::vector<std::string> commaItems(std::string_view value);

// The items of value split at commas, spaces around each dropped. An empty
// item fails, naming the setting and its position. Duplicates stay: what
// counts as the same destination is the road's to say.
Result<std::vector<std::string>> destinationList(std::string_view value, std::string_view setting);

// "a", "a and b", "a, b and c".
std::string namesText(const std::vector<std::string>& names);

struct DestinationResult {
  std::string name;
  std::optional<Error> failure;  // none: every line of the message is there
  // With a failure, how much arrived first ("posted 3 of 10 lines"); empty
  // when nothing did.
  std::string progress;
};

// Success when no destination failed. Otherwise the error names every
// destination in the order given: "posted to #a and #b; #c failed: <error>;
// #d: posted 3 of 10 lines, then: <error>". Destinations that failed with
// the same text, nothing posted, share one "failed:". The kind is the first
// failure's.
Status deliveryReport(const std::vector<DestinationResult>& results);

// destinationList for IRC channels: each name starts with one of the
// channel prefixes (#, &, + or !), since the server takes any other target
// of a message for a nickname, and holds nothing that would end or change
// its parameter (a space, a comma), ring a bell (BEL) or break the line
// (NUL, CR, LF). A name that breaks a rule fails, naming the setting and
// the item.
Result<std::vector<std::string>> channelList(std::string_view value, std::string_view setting);

}  // namespace roomcast
