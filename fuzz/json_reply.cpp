// The reader of a 2xx answer's first JSON value. The client takes the body
// chunk by chunk, through FirstValueScanner, only up to where the scanner
// says the first value is complete, and reads that prefix; the reader has
// no chunked interface of its own. So the property is: whatever the chunks,
// the scanner ends in the chunk that holds the same byte, and the prefix it keeps reads exactly
// as the whole body does (the answer or the same error text).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "matrix/json.h"

using roomcast::fuzz::check;

namespace {

// The length the scanner keeps when fed byte by byte, as the client does to
// find the end; npos when the first value never completes.
size_t keptLength(std::string_view body) {
  roomcast::FirstValueScanner scanner;
  for (size_t i = 0; i < body.size(); ++i)
    if (scanner.feed(body.substr(i, 1))) return i + 1;
  return std::string_view::npos;
}

// Fed in pieces of the sizes given by cuts (cycled), the scanner must report
// completion with the piece in which the byte-wise feeding completed.
void checkWholePieces(std::string_view body, std::string_view cuts, size_t kept) {
  roomcast::FirstValueScanner scanner;
  size_t offset = 0;
  size_t turn = 0;
  while (offset < body.size()) {
    const size_t piece = std::min<size_t>(body.size() - offset,
                                          cuts.empty() ? body.size() : 1 + static_cast<uint8_t>(cuts[turn++ % cuts.size()]) % 16);
    const bool done = scanner.feed(body.substr(offset, piece));
    offset += piece;
    check(done == (kept != std::string_view::npos && kept <= offset), "a whole chunk ends elsewhere than its bytes");
    if (done) return;
  }
}

std::string outcome(const roomcast::Result<std::optional<std::string>>& r) {
  if (!r) return "error " + r.error().text;
  return *r ? "text " + **r : "none";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first line names the member and the chunk sizes; the rest is the body.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  std::string_view head = newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? input : input.substr(newline + 1);
  const std::string_view member = head.substr(0, head.find(' '));
  const std::string_view cuts = head.size() > member.size() ? head.substr(member.size() + 1) : std::string_view();
  const std::string name = member.empty() ? "event_id" : std::string(member);

  const std::string whole = outcome(roomcast::readReplyMember(body, name));
  const size_t kept = keptLength(body);
  checkWholePieces(body, cuts, kept);
  if (kept != std::string_view::npos) {
    const std::string prefix = outcome(roomcast::readReplyMember(body.substr(0, kept), name));
    if (prefix != whole) {
      std::fprintf(stderr, "whole: %s\nprefix: %s\n", whole.c_str(), prefix.c_str());
      check(false, "the kept prefix reads differently from the whole body");
    }
  }
  roomcast::readMatrixError(body);
  return 0;
}
