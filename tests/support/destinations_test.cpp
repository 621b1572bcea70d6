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

}  // namespace
}  // namespace roomcast
