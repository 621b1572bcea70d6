// Lists of rooms and channels, and the closing text of a run to several.
#include "support/destinations.h"

#include <gtest/gtest.h>

namespace roomcast {
namespace {

TEST(DestinationList, SplitsTrimsAndRefusesEmptyItems) {
  struct Case {
    const char* value;
    std::vector<std::string> items;  // empty: refused with error
    const char* error;
  };
  const Case cases[] = {
      {"#ci", {"#ci"}, ""},
      {"#a,#b", {"#a", "#b"}, ""},
      {" #a , \t#b ", {"#a", "#b"}, ""},
      {"#a,\n#b\n", {"#a", "#b"}, ""},  // a YAML block list
      {"#a\r\n", {"#a"}, ""},
      {"\r", {}, "invalid irc_channel setting: item 1 of 1 is empty"},
      {"#a,\n,#b", {}, "invalid irc_channel setting: item 2 of 3 is empty"},
      {"#a,#a", {"#a", "#a"}, ""},
      {"#a,,#b", {}, "invalid irc_channel setting: item 2 of 3 is empty"},
      {"#a,#b,", {}, "invalid irc_channel setting: item 3 of 3 is empty"},
      {" , #b", {}, "invalid irc_channel setting: item 1 of 2 is empty"},
      {"  ", {}, "invalid irc_channel setting: item 1 of 1 is empty"},
  };
  for (const auto& c : cases) {
    auto list = destinationList(c.value, "irc_channel");
    if (c.items.empty()) {
      ASSERT_FALSE(list) << c.value;
      EXPECT_EQ(list.error().text, c.error);
    } else {
      ASSERT_TRUE(list) << c.value << ": " << list.error().text;
      EXPECT_EQ(*list, c.items);
    }
  }
}

// A channel name the server would take for something else fails, naming
// the setting and the item: without a channel prefix a line goes to the
// person of that nickname; ":x" is the trailing parameter "x".
TEST(ChannelList, RefusesWhatNoServerTakesForAChannel) {
  struct Case {
    std::string value;
    std::vector<std::string> items;  // empty: refused with error
    std::string error;
  };
  const Case cases[] = {
      {"#ci, &local,+modeless,!ABCDEsafe", {"#ci", "&local", "+modeless", "!ABCDEsafe"}, ""},
      {"#a,,#b", {}, "invalid irc_channel setting: item 2 of 3 is empty"},
      {"victim", {}, "invalid irc_channel setting \"victim\": a channel name starts with #, &, + or ! (without one the server takes it for a nickname)"},
      {":x", {}, "invalid irc_channel setting \":x\": a channel name starts with #, &, + or ! (without one the server takes it for a nickname)"},
      {"#ok,ci", {}, "invalid irc_channel setting \"ci\": a channel name starts with #, &, + or ! (without one the server takes it for a nickname)"},
      {"#ci, #a b", {}, "invalid irc_channel setting \"#a b\": a channel name holds no space"},
      {"#a\ab", {}, "invalid irc_channel setting \"#a\\ab\": a channel name holds no BEL"},
      {"#c\ni", {}, "invalid irc_channel setting \"#c\\ni\": a channel name holds no line break or NUL (CR, LF, NUL)"},
      {std::string("#c\0i", 4), {}, "invalid irc_channel setting \"#c\\x00i\": a channel name holds no line break or NUL (CR, LF, NUL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto list = channelList(c.value, "irc_channel");
    if (c.items.empty()) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().text, c.error);
    } else {
      ASSERT_TRUE(list) << list.error().text;
      EXPECT_EQ(*list, c.items);
    }
  }
}

TEST(DeliveryReport, NamesEveryDestinationInOrder) {
  const Error refused{"IRC server refused to join #b: Cannot join channel (+k)", ErrorKind::Refused};
  const Error timedOut{"timed out after 120 s", ErrorKind::Timeout};
  EXPECT_TRUE(deliveryReport({{"#a", {}, ""}, {"#b", {}, ""}}));

  auto mixed = deliveryReport({{"#a", {}, ""}, {"#b", refused, ""}, {"#c", timedOut, "posted 3 of 10 lines"}});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text,
            "posted to #a; #b failed: IRC server refused to join #b: Cannot join channel (+k); "
            "#c: posted 3 of 10 lines, then: timed out after 120 s");
  EXPECT_EQ(mixed.error().kind, ErrorKind::Refused);

  // One cause for several: said once, the posted ones still first.
  auto shared = deliveryReport({{"!a", timedOut, ""}, {"!b", {}, ""}, {"!c", timedOut, ""}, {"!d", timedOut, ""}});
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().text, "posted to !b; !a, !c and !d failed: timed out after 120 s");
  EXPECT_EQ(shared.error().kind, ErrorKind::Timeout);
}

// Posted, failed (each with its own cause), may have the message, not
// tried: four kinds that a step run again must tell apart.
TEST(DeliveryReport, KeepsTheFourKindsApart) {
  const Error token{"M_UNKNOWN_TOKEN: gone", ErrorKind::HttpStatus, 401};
  const Error forbidden{"M_FORBIDDEN: not invited", ErrorKind::HttpStatus, 403};
  const Error lost{"timed out (the homeserver may have posted the message)", ErrorKind::Timeout};
  const auto untried = [&](const char* name, const Error& cause) {
    return DestinationResult{name, cause, "", false, true};
  };
  struct Case {
    const char* name;
    std::vector<DestinationResult> results;
    std::string text;
    size_t causes;  // the failures that were tried, for the hints
  };
  const Case cases[] = {
      {"the token refused on the second of three",
       {{"!a", {}, ""}, {"!b", token, ""}, untried("!c", token)},
       "posted to !a; !b failed: M_UNKNOWN_TOKEN: gone; not tried: !c",
       1},
      {"the bound during the fifth of six",
       {{"!r1", {}, ""}, {"!r2", {}, ""}, {"!r3", {}, ""}, {"!r4", {}, ""}, {"!r5", lost, "", true}, untried("!r6", lost)},
       "posted to !r1, !r2, !r3 and !r4; !r5 may have the message: timed out (the homeserver may have posted the "
       "message); not tried: !r6",
       1},
      {"each failure its own cause, then one that ends the run",
       {{"!a", forbidden, ""}, {"!b", {}, ""}, {"!c", token, ""}, untried("!d", token), untried("!e", token)},
       "posted to !b; !a failed: M_FORBIDDEN: not invited; !c failed: M_UNKNOWN_TOKEN: gone; not tried: !d and !e",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = deliveryReport(c.results);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text, c.text);
    EXPECT_EQ(report.error().causes.size(), c.causes);
  }
}

// A list of thousands, each refused in words of its own and some cause of
// 20 KB among them, stays a line of a few KB: the first few causes, then
// counts and the first few names; a long cause keeps its beginning and end.
TEST(DeliveryReport, ALongListStaysShort) {
  std::vector<DestinationResult> results{{"!r0", {}, ""}};
  for (int i = 1; i < 3000; ++i) {
    std::string text = "refused !r" + std::to_string(i);
    if (i == 2) text = "Put \"https://hs/...\": " + std::string(20000, 'x') + " wrapped=M_FORBIDDEN: no";
    results.push_back({"!r" + std::to_string(i), Error{text, ErrorKind::HttpStatus, 403}, ""});
  }
  results.push_back({"!last", Error{"refused"}, "", false, true});
  auto report = deliveryReport(results);
  ASSERT_FALSE(report);
  const std::string& text = report.error().text;
  EXPECT_LT(text.size(), 4096u);
  EXPECT_EQ(text.substr(0, 40), "posted to !r0; !r1 failed: refused !r1; ");
  EXPECT_NE(text.find("!r2 failed: Put \"https://hs/...\": xxx"), std::string::npos) << text;
  EXPECT_NE(text.find("bytes left out) ... xxx"), std::string::npos) << text;
  EXPECT_NE(text.find("x wrapped=M_FORBIDDEN: no; !r3 failed: refused !r3; "), std::string::npos) << text;
  EXPECT_NE(text.find("; !r4, !r5, !r6 and 2993 more also failed; not tried: !last"), std::string::npos) << text;
  EXPECT_EQ(report.error().causes.size(), 2999u);
}

TEST(NamesText, LongListsGiveTheirFirstFewAndACount) {
  EXPECT_EQ(namesText({}), "");
  EXPECT_EQ(namesText({"a"}), "a");
  EXPECT_EQ(namesText({"a", "b"}), "a and b");
  EXPECT_EQ(namesText({"a", "b", "c", "d", "e"}), "a, b, c, d and e");
  EXPECT_EQ(namesText({"a", "b", "c", "d", "e", "f"}), "a, b, c and 3 more");
}

}  // namespace
}  // namespace roomcast
