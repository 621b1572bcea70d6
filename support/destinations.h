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

// The items of value split at commas, spaces, tabs and line breaks around
// each dropped (a YAML block list arrives as "a,\nb"), empty ones kept:
// "a, ,b" gives "a", "", "b".
std::vector<std::string> commaItems(std::string_view value);

// The items of value split at commas, white space around each dropped. An empty
// item fails, naming the setting and its position. Duplicates stay: what
// counts as the same destination is the road's to say.
Result<std::vector<std::string>> destinationList(std::string_view value, std::string_view setting);

// "a", "a and b", "a, b and c"; a long list gives its first few and how
// many more: "a, b, c and 2997 more", so that no text grows with the list.
std::string namesText(const std::vector<std::string>& names);

struct DestinationResult {
  std::string name;
  std::optional<Error> failure;  // none: every line of the message is there
  // With a failure, how much arrived first ("posted 3 of 10 lines"); empty
  // when nothing did.
  std::string progress;
  // With a failure: the destination may have the message all the same (it
  // went out and no answer said what became of it).
  bool mayHavePosted = false;
  // With a failure: never tried, because an earlier destination's failure
  // (the one in failure) holds for every one after it.
  bool notTried = false;
};

// Success when no destination failed. Otherwise the error keeps four kinds
// apart, each in the order given: "posted to #a and #b; #c failed: <error>;
// #d: posted 3 of 10 lines, then: <error>; #e may have the message:
// <error>; not tried: #f and #g". Destinations that failed with the same
// text, nothing posted, share one "failed:". However long the list, the
// text stays within a few KB: a few causes shown (each cut to about 1 KB),
// the rest counted, and the lists of names short. The kind is the first
// failure's; causes holds each failure that was tried, for the hints.
Status deliveryReport(const std::vector<DestinationResult>& results);

// destinationList for IRC channels: each name starts with one of the
// channel prefixes (#, &, + or !), since the server takes any other target
// of a message for a nickname, and holds nothing that would end or change
// its parameter (a space, a comma), ring a bell (BEL) or break the line
// (NUL, CR, LF). A name that breaks a rule fails, naming the setting and
// the item.
Result<std::vector<std::string>> channelList(std::string_view value, std::string_view setting);

}  // namespace roomcast
