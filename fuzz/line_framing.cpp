// The reader's line framing over any bytes from the server, read in pieces
// of any size. Property: every complete line within the limit comes out
// exactly once, in order, as it was sent; each over-long one is skipped
// whole (one empty view in its place); the unfinished rest never comes out.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "irc/line_framing.h"

using roomcast::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte is the limit (1 to 64), the second the read sizes.
  if (size < 2) return 0;
  const size_t limit = 1 + data[0] % 64;
  const uint8_t reads = data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<std::string> expected;
  for (size_t start = 0, lf; (lf = stream.find('\n', start)) != std::string_view::npos; start = lf + 1) {
    const std::string_view line = stream.substr(start, lf + 1 - start);
    expected.emplace_back(line.size() <= limit ? line : std::string_view());
  }

  roomcast::LineFraming framing(limit);
  std::vector<std::string> got;
  size_t offset = 0;
  for (size_t turn = 0; offset < stream.size(); ++turn) {
    // Reads of 1 to 16 bytes, in a pattern taken from the second byte.
    const size_t piece = std::min<size_t>(stream.size() - offset, 1 + ((reads >> (turn % 5)) & 15));
    framing.append(stream.substr(offset, piece));
    offset += piece;
    while (auto line = framing.next()) got.emplace_back(*line);
  }
  check(got == expected, "the lines out are not the complete lines in, the over-long ones skipped");
  return 0;
}
