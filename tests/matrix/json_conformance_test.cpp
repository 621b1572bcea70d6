// The reply reader and the first-value scanner over the public JSON parsing
// conformance files: accepted texts read, rejected texts fail as syntax.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "matrix/json.h"

namespace roomcast {
namespace {

namespace fs = std::filesystem;

struct Document {
  std::string name;
  std::string bytes;
};

// Every file of the folder, read at run time so that a changed collection
// is tested as it stands.
std::vector<Document> loadDocuments() {
  const fs::path folder = fs::path(ROOMCAST_VECTORS_DIR) / "JSONTestSuite" / "test_parsing";
  std::vector<Document> documents;
  if (!fs::is_directory(folder)) {
    ADD_FAILURE() << "the conformance folder is missing: " << folder;
    return documents;
  }
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    documents.push_back({entry.path().filename().string(),
                         std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
  }
  return documents;
}

// n_ files that begin with a complete value followed by something else.
// The reader takes the first value only and never looks at the rest, so
// these read without a syntax error: the first-value rule, not a fault.
const std::set<std::string> firstValueOnly = {
    "n_array_comma_after_close.json",                        // [""],
    "n_array_extra_close.json",                              // ["x"]]
    "n_multidigit_number_then_00.json",                      // 123 and a null byte
    "n_object_trailing_comment.json",                        // {"a":"b"}/**/
    "n_object_trailing_comment_open.json",                   // {"a":"b"}/**//
    "n_object_trailing_comment_slash_open.json",             // {"a":"b"}//
    "n_object_trailing_comment_slash_open_incomplete.json",  // {"a":"b"}/
    "n_object_with_trailing_garbage.json",                   // {"a":"b"}#
    "n_string_with_trailing_garbage.json",                   // ""x
    "n_structure_array_trailing_garbage.json",               // [1]x
    "n_structure_array_with_extra_array_close.json",         // [1]]
    "n_structure_close_unopened_array.json",                 // 1]
    "n_structure_double_array.json",                         // [][]
    "n_structure_number_with_trailing_garbage.json",         // 2@
    "n_structure_object_followed_by_closing_object.json",    // {}}
    "n_structure_object_with_trailing_garbage.json",         // {"a": true} "x"
    "n_structure_trailing_#.json",                           // {"a":"b"}#{}
};

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

bool isSyntaxError(const Result<std::optional<std::string>>& result) {
  if (result) return false;
  const std::string& text = result.error().text;
  return startsWith(text, "invalid character '") || text == "unexpected EOF" || text == "EOF";
}

// The documents hold arrays, strings and numbers as well as objects; a type
// error is the reader doing its job on a well-formed text.
bool readsWithoutSyntaxError(const Result<std::optional<std::string>>& result) {
  return result || startsWith(result.error().text, "cannot unmarshal ");
}

std::string describe(const Result<std::optional<std::string>>& result) {
  if (!result) return result.error().text;
  return *result ? "success: " + **result : "success: nothing";
}

TEST(JsonConformance, AcceptedDocumentsRead) {
  size_t seen = 0;
  for (const auto& d : loadDocuments()) {
    if (!startsWith(d.name, "y_")) continue;
    ++seen;
    const auto result = readReplyMember(d.bytes, "room_id");
    EXPECT_TRUE(readsWithoutSyntaxError(result)) << d.name << ": " << describe(result);
  }
  EXPECT_GT(seen, 0u) << "no y_ documents";
}

TEST(JsonConformance, RejectedDocumentsFailAsSyntax) {
  size_t seen = 0;
  std::set<std::string> departuresSeen;
  for (const auto& d : loadDocuments()) {
    if (!startsWith(d.name, "n_")) continue;
    ++seen;
    const auto result = readReplyMember(d.bytes, "room_id");
    if (firstValueOnly.count(d.name) != 0) {
      departuresSeen.insert(d.name);
      EXPECT_TRUE(readsWithoutSyntaxError(result)) << d.name << " (first value only): " << describe(result);
    } else {
      EXPECT_TRUE(isSyntaxError(result)) << d.name << ": " << describe(result);
    }
  }
  EXPECT_GT(seen, 0u) << "no n_ documents";
  for (const auto& name : firstValueOnly) {
    EXPECT_EQ(departuresSeen.count(name), 1u) << name << " is listed but not in the folder";
  }
}

// i_ documents may go either way; together with the rest they must neither
// crash nor hang any reader, and every error must be one of the reader's
// own kinds (a text outside them would mean nlohmann and the error walk
// disagree about a document).
TEST(JsonConformance, EveryDocumentEndsInADocumentedOutcome) {
  size_t seen = 0;
  for (const auto& d : loadDocuments()) {
    if (startsWith(d.name, "i_")) ++seen;
    const auto result = readReplyMember(d.bytes, "room_id");
    EXPECT_TRUE(readsWithoutSyntaxError(result) || isSyntaxError(result)) << d.name << ": " << describe(result);
    readMatrixError(d.bytes);
  }
  EXPECT_GT(seen, 0u) << "no i_ documents";
}

// A 2xx body is taken only up to where the scanner calls the first value
// complete; what the reader makes of that prefix must be what it makes of
// the whole document.
TEST(JsonConformance, ScannerPrefixReadsLikeTheWholeDocument) {
  for (const auto& d : loadDocuments()) {
    FirstValueScanner scanner;
    size_t taken = d.bytes.size();
    for (size_t i = 0; i < d.bytes.size(); ++i) {
      if (scanner.feed(std::string_view(d.bytes).substr(i, 1))) {
        taken = i + 1;
        break;
      }
    }
    const auto whole = readReplyMember(d.bytes, "room_id");
    const auto prefix = readReplyMember(std::string_view(d.bytes).substr(0, taken), "room_id");
    EXPECT_EQ(describe(prefix), describe(whole)) << d.name << " cut after " << taken << " bytes";
    if (startsWith(d.name, "y_")) {
      // A complete value followed by one more byte is always judged complete.
      FirstValueScanner padded;
      EXPECT_TRUE(padded.feed(d.bytes + " ")) << d.name;
    }
  }
}

}  // namespace
}  // namespace roomcast
