// One list of settings: what main.cpp reads is what --help, README.md,
// docs.md, action.yml and the man page document, so none of them drifts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/hints.h"
#include "tests/e2e/process.h"

namespace roomcast::test {
namespace {

std::string readFile(const std::string& relative) {
  std::ifstream in(std::filesystem::path(ROOMCAST_SOURCE_DIR) / relative);
  EXPECT_TRUE(in.good()) << "missing " << relative;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> matches(const std::string& text, const std::regex& pattern, size_t group = 0) {
  std::set<std::string> found;
  for (std::sregex_iterator i(text.begin(), text.end(), pattern), end; i != end; ++i) found.insert((*i)[group]);
  return found;
}

const std::regex kSetting("PLUGIN_[A-Z0-9_]+");
const std::regex kEnvironment(R"(\b(HTTPS_PROXY|HTTP_PROXY|NO_PROXY|ALL_PROXY|SSL_CERT_FILE|SSL_CERT_DIR)\b)");

TEST(SettingsList, EveryPlaceNamesTheSameSettings) {
  const ProcessResult help = runProcess(ROOMCAST_BINARY, {"--help"}, {});
  ASSERT_EQ(help.exitStatus, 0);
  const std::set<std::string> read = matches(readFile("main.cpp"), kSetting);
  ASSERT_GE(read.size(), 10u);
  EXPECT_EQ(matches(help.standardOutput, kSetting), read) << "--help";
  const std::set<std::string> environment = matches(help.standardOutput, kEnvironment);
  EXPECT_EQ(environment.size(), 6u) << help.standardOutput;
  for (const char* file : {"README.md", "docs.md", "man/roomcast.1"}) {
    const std::string text = readFile(file);
    EXPECT_EQ(matches(text, kSetting), read) << file;
    EXPECT_EQ(matches(text, kEnvironment), environment) << file;
  }
}

// The list form of the two destination settings, with the same example in
// every place a user may read first.
TEST(SettingsList, EveryPlaceShowsTheListForm) {
  const ProcessResult help = runProcess(ROOMCAST_BINARY, {"--help"}, {});
  std::string man = readFile("man/roomcast.1");
  man = std::regex_replace(man, std::regex(R"(\\-)"), "-");
  const std::pair<const char*, std::string> places[] = {{"--help", help.standardOutput},
                                                         {"README.md", readFile("README.md")},
                                                         {"docs.md", readFile("docs.md")},
                                                         {"action.yml", readFile("action.yml")},
                                                         {"man/roomcast.1", man}};
  for (const auto& [name, text] : places) {
    EXPECT_THAT(text, ::testing::HasSubstr("#proj:example.org,#releases:example.org")) << name;
    EXPECT_THAT(text, ::testing::HasSubstr("#proj,#proj-ci")) << name;
    EXPECT_THAT(text, ::testing::HasSubstr("k1,k2")) << name;
  }
}

// README's "When a step fails" is the hint table itself, row for row and in
// its order, so that no hint goes undocumented and none is documented that
// roomcast does not give.
TEST(SettingsList, ReadmeListsEveryHint) {
  const std::string readme = readFile("README.md");
  const size_t section = readme.find("\n## When a step fails\n");
  ASSERT_NE(section, std::string::npos);
  const size_t header = readme.find("| Road | Cause | Hint |\n| --- | --- | --- |\n", section);
  ASSERT_NE(header, std::string::npos);
  std::string table;
  for (const std::string& row : hintTableRows()) table += row + "\n";
  const size_t start = readme.find('\n', readme.find('\n', header) + 1) + 1;
  EXPECT_EQ(readme.substr(start, readme.find("\n\n", start) + 1 - start), table);
}

// action.yml maps each input to the variable of the same name, so an input
// that is declared but not passed (or passed under another name) shows here.
TEST(SettingsList, TheActionPassesEveryInputOn) {
  const std::string action = readFile("action.yml");
  const std::set<std::string> read = matches(readFile("main.cpp"), kSetting);
  EXPECT_EQ(matches(action, kSetting), read);
  std::set<std::string> expectedInputs;
  for (const std::string& name : read) {
    std::string input = name.substr(std::string("PLUGIN_").size());
    for (char& c : input) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    expectedInputs.insert(input);
    EXPECT_THAT(action, ::testing::HasSubstr("    " + name + ": ${{ inputs." + input + " }}\n")) << name;
  }
  EXPECT_EQ(matches(action, std::regex(R"(\n  ([a-z0-9_]+):\n    description:)"), 1), expectedInputs);
}

}  // namespace
}  // namespace roomcast::test
