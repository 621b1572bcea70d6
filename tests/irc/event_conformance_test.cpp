// The line parser and the prefix split over the public ircdocs parser
// vectors: every case agrees, except the listed ones where our rules differ.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "irc/event.h"

namespace roomcast {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Read at run time so that a changed collection is tested as it stands.
json loadVectors(const char* file) {
  const fs::path path = fs::path(ROOMCAST_VECTORS_DIR) / "ircdocs" / file;
  std::ifstream in(path, std::ios::binary);
  // A missing file is a non-fatal failure, and the empty object lets the caller carry on: its loop
  // over "tests" then runs zero times, and each listed departure is reported as not seen as well.
  if (!in) {
    ADD_FAILURE() << "the conformance file is missing: " << path;
    return json::object();
  }
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // check turns into a test failure. A top-level array fails there too, since contains() is false
  // for anything but an object.
  json vectors = json::parse(in, nullptr, false);
  if (vectors.is_discarded() || !vectors.contains("tests")) {
    ADD_FAILURE() << "not a vector file: " << path;
    return json::object();
  }
  return vectors;
}

// Control bytes made visible, so a failure message shows what differs.
std::string visible(std::string_view text) {
  std::string out;
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up are copied unchanged; as
  // negative chars they would compare below 0x20 and be escaped.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char buffer[8];
      // A backslash is doubled so that the byte 0x01, shown as \x01, can be told from those four
      // characters as text, shown as \\x01. The longest result is four characters and the
      // terminator, which fits the buffer.
      std::snprintf(buffer, sizeof buffer, c == '\\' ? "\\\\" : "\\x%02x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The form in which the expected and the parsed line are compared, field by field. The map makes
// tag order irrelevant, while the order and number of params count, empty ones included.
struct Atoms {
  std::map<std::string, std::string> tags;
  std::string source;
  std::string code;
  std::vector<std::string> params;
  bool operator==(const Atoms&) const = default;
};

// Each value gets its own brackets so that an empty one can be seen: one empty parameter prints as
// params=[] and no parameter as params= alone.
std::string describe(const Atoms& a) {
  std::string out = "tags={";
  for (const auto& [key, value] : a.tags) out += "[" + visible(key) + "]=[" + visible(value) + "]";
  out += "} source=[" + visible(a.source) + "] code=[" + visible(a.code) + "] params=";
  for (const std::string& p : a.params) out += "[" + visible(p) + "]";
  return out;
}

// Our codes are upper-cased by definition; the vectors keep the verb as
// written, so the verb is compared upper-cased and that is no departure.
Atoms expectedAtoms(const json& atoms) {
  Atoms want;
  // A key absent from the vector leaves its field empty, so a parser that reports a source or tag
  // where none is expected disagrees. A null tag value is expected as an empty string.
  if (atoms.contains("tags")) {
    for (const auto& [key, value] : atoms["tags"].items()) want.tags[key] = value.is_null() ? "" : value.get<std::string>();
  }
  if (atoms.contains("source")) want.source = atoms["source"].get<std::string>();
  // Only ASCII a to z are raised, independent of the locale: "foo" becomes "FOO", and digits or
  // other bytes stay as they are.
  for (char c : atoms["verb"].get<std::string>()) want.code += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  if (atoms.contains("params")) want.params = atoms["params"].get<std::vector<std::string>>();
  return want;
}

// Inputs whose result differs from the vectors because our rules say so.
const std::map<std::string, const char*> lineDepartures = {
    {":src AWAY ", "a space before the end gives an empty last parameter"},
    {":gravel.mozilla.org 432  #momo :Erroneous Nickname: Illegal characters",
     "two spaces give an empty parameter before #momo"},
    {":gravel.mozilla.org MODE #tckk +n ", "a space before the end gives an empty last parameter"},
    {":services.esper.net MODE #foo-bar +o foobar  ", "two spaces before the end give two empty parameters"},
    {R"(@foo=\\\\\:\\s\s\r\n COMMAND)", "the space pass runs before the backslash pass: \\\\s gives backslash, space"},
    {R"(@tag1=value\\ntest COMMAND)", "the backslash pass runs before the LF pass: \\\\n gives LF"},
    {R"(@tag1=value\1 COMMAND)", "an unknown escape keeps its backslash"},
    {R"(@tag1=value1\ COMMAND)", "a lone backslash at the end stays"},
};

TEST(IrcdocsVectors, MsgSplit) {
  const json vectors = loadVectors("msg-split.json");
  std::set<std::string> seen;
  for (const json& test : vectors.value("tests", json::array())) {
    const std::string input = test["input"].get<std::string>();
    const Atoms want = expectedAtoms(test["atoms"]);
    auto event = parseServerLine(input);
    // A rejected line counts as a disagreement; the check of event comes first because a failed
    // result has no value to read.
    const bool agrees = event && Atoms{event->tags, event->source, event->code, event->arguments} == want;
    const std::string got =
        event ? describe(Atoms{event->tags, event->source, event->code, event->arguments}) : event.error().text;

    const auto departure = lineDepartures.find(input);
    if (departure == lineDepartures.end()) {
      EXPECT_TRUE(agrees) << visible(input) << "\n  want " << describe(want) << "\n  got  " << got;
    } else {
      seen.insert(input);
      EXPECT_FALSE(agrees) << visible(input) << ": listed as a departure (" << departure->second
                           << ") but now agrees";
    }
  }
  // Catches entries that no vector uses any more, for instance after an input was reworded in the
  // collection.
  for (const auto& [input, reason] : lineDepartures) {
    EXPECT_TRUE(seen.count(input)) << "listed departure not among the vectors: " << visible(input);
  }
}

// Prefixes that are not the whole nick!user@host form: nick, user and host
// then stay empty, where the vectors fill whichever parts are present.
const std::map<std::string, const char*> sourceDepartures = {
    {"coolguy", "a bare nickname fills nothing"},
    {"coolguy@127.0.0.1", "no '!': nothing is filled"},
    {"coolguy!ag", "no '@': nothing is filled"},
};

TEST(IrcdocsVectors, UserhostSplit) {
  const json vectors = loadVectors("userhost-split.json");
  std::set<std::string> seen;
  for (const json& test : vectors.value("tests", json::array())) {
    const std::string source = test["source"].get<std::string>();
    const json& atoms = test["atoms"];
    const std::string wantNick = atoms.value("nick", ""), wantUser = atoms.value("user", ""),
                      wantHost = atoms.value("host", "");
    // Filled beforehand so that a splitSource which leaves an output untouched shows up: "stale"
    // differs from the empty string expected for an absent part.
    std::string nick = "stale", user = "stale", host = "stale";
    splitSource(source, nick, user, host);
    const bool agrees = nick == wantNick && user == wantUser && host == wantHost;

    const auto departure = sourceDepartures.find(source);
    if (departure == sourceDepartures.end()) {
      EXPECT_TRUE(agrees) << visible(source) << ": want [" << visible(wantNick) << "] [" << visible(wantUser)
                          << "] [" << visible(wantHost) << "], got [" << visible(nick) << "] [" << visible(user)
                          << "] [" << visible(host) << "]";
    } else {
      seen.insert(source);
      EXPECT_FALSE(agrees) << visible(source) << ": listed as a departure (" << departure->second
                           << ") but now agrees";
      // Disagreeing is not enough here: for "coolguy!ag", filling only the nick would differ from
      // the vector too, but the joined string would be "coolguy" and fail.
      EXPECT_EQ(nick + user + host, "") << visible(source) << ": a partial prefix must leave all three empty";
    }
  }
  for (const auto& [source, reason] : sourceDepartures) {
    EXPECT_TRUE(seen.count(source)) << "listed departure not among the vectors: " << visible(source);
  }
}

}  // namespace
}  // namespace roomcast
