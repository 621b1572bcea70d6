// Which texts are room IDs, aliases and server names, and the error that
// names a wrong item of matrix_room_id.
#include "matrix/identifiers.h"

#include <gtest/gtest.h>

namespace roomcast {
namespace {

// Each text goes through two checks: isRoomId for the ID form alone, and roomFault, whose empty
// result means the text passes as either an ID or an alias. An alias is therefore a row with false
// and true, and a text that is neither has false twice.
TEST(RoomIdentifiers, RoomIdsAndAliases) {
  // 1 + 240 + 1 + 11 bytes. The row that appends "xyz" reaches 256, one past the limit of 255, and
  // its server part stays well formed, so only the length can fail it.
  const std::string longest = "!" + std::string(240, 'a') + ":example.org";  // 253 bytes
  struct Case {
    std::string text;
    bool roomId;   // isRoomId
    bool either;   // no roomFault
  };
  // Non-ASCII letters pass in an alias but not in a room ID. The byte 0xff fails even in an alias,
  // as it can't occur in UTF-8.
  const Case cases[] = {
      {"!abc:example.org", true, true},
      {"!abc:example.org:8448", true, true},
      {"!abc:1.2.3.4", true, true},
      {"!abc:[2001:db8::1]:8448", true, true},
      {"!Ab-_=.~+/$&?#%:hs", true, true},            // opaque: any printable ASCII but ":"
      {"!aBcDeFgHiJkLmNoPqRsTuVwXyZ012345678-_abcd", true, true},  // a room of version 12: no server
      {"#ci:example.org", false, true},
      {"#ci-büro und mehr:example.org", false, true},  // any character but ":" and the controls
      {longest, true, true},
      {longest + "xyz", false, false},                 // 256 bytes
      {"not a room", false, false},
      {"?x=1", false, false},
      {"", false, false},
      {"!", false, false},
      {"!:hs", false, false},
      {"#ci", false, false},
      {"#:hs", false, false},
      {"#ci:", false, false},
      {"!a:", false, false},
      {"!a:hs/../../x", false, false},
      {"!a:hs_1", false, false},
      {"!a:hs:", false, false},
      {"!a:hs:123456", false, false},
      {"!a:hs:80a", false, false},
      {"!a:[::1", false, false},
      {"!a:[zz::1]", false, false},
      {"!a:[1:2]", false, false},                      // IPv6 characters, but no address
      {"!a b:hs", false, false},
      {"!a\x1b[2J:hs", false, false},
      {"!äb:hs", false, false},
      {"#a\nb:hs", false, false},
      {"#a\x7f:hs", false, false},
      {"#\xff:hs", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isRoomId(c.text), c.roomId);
    EXPECT_EQ(!roomFault(c.text).has_value(), c.either);
  }
}

// The whole error text is compared, so any change of wording in checkRooms has to be made here
// too. Places count from 1, and control bytes in the quoted item are expected as visible escapes.
TEST(RoomIdentifiers, AWrongItemIsNamedWithItsPlace) {
  struct Case {
    std::vector<std::string> rooms;
    std::string error;  // "" for none
  };
  const std::string prefix = "invalid matrix_room_id setting: item ";
  // The overlong item is quoted only up to its first 80 bytes, "!" and 79 letters, with the dots
  // after the closing quote.
  const Case cases[] = {
      {{"!a:hs", "#b:hs"}, ""},
      {{"!a:hs", "not a room"},
       prefix + "2 of 2, \"not a room\", is no room ID (!id:server) or alias (#name:server): it begins with neither "
                "! (a room ID) nor # (an alias)"},
      {{"!a:hs/../../x"},
       prefix + "1 of 1, \"!a:hs/../../x\", is no room ID (!id:server) or alias (#name:server): \"hs/../../x\" is "
                "no server name (a host name or IP address, with an optional :port)"},
      {{"#ci"}, prefix + "1 of 1, \"#ci\", is no room ID (!id:server) or alias (#name:server): an alias names its "
                         "server: #name:server"},
      {{"!a\x1b]0;x\a:hs", "!b:hs"},
       prefix + "1 of 2, \"!a\\x1b]0;x\\a:hs\", is no room ID (!id:server) or alias (#name:server): a room ID is "
                "printable ASCII without spaces"},
      {{"!" + std::string(300, 'a') + ":hs"},
       prefix + "1 of 1, \"!" + std::string(79, 'a') +
           "\"..., is no room ID (!id:server) or alias (#name:server): it is longer than the 255 bytes of a room ID "
           "or alias"},
  };
  for (const Case& c : cases) {
    // back() needs a list that isn't empty, so a case without rooms can't be added as the loop
    // stands.
    SCOPED_TRACE(c.rooms.back());
    const Status status = checkRooms(c.rooms);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().text;
    } else {
      // ASSERT leaves the test here, so error() isn't read from a success.
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace roomcast
