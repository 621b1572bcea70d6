// The registration step with a SASL login against a server that answers
// with any lines: the CAP replies, AUTHENTICATE and the SASL numerics.
// Properties: every line to send is one whole line (CR LF at its end and
// nowhere else, no NUL); once it has failed or finished it sends nothing
// more; no failure shows the password or its base64 unless the server's
// own words did.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "irc/registration.h"

using roomcast::fuzz::check;

namespace {

constexpr const char* kPassword = "fuzz-s3cret pw";

void checkLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    check(line.size() >= 2 && line.ends_with("\r\n"), "a line without its CR LF");
    check(line.find_first_of(std::string_view("\r\n\0", 3)) == line.size() - 2, "a line broken inside");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the account and the server password; the rest is
  // the server's lines.
  if (size < 1) return 0;
  const std::string_view lines(reinterpret_cast<const char*>(data) + 1, size - 1);
  roomcast::RegistrationSettings settings;
  settings.nickname = "bot";
  settings.userName = "bot";
  settings.serverPassword = data[0] & 1 ? ":server pass" : "";
  settings.sasl = roomcast::SaslLogin{data[0] & 2 ? "account" : "bot", kPassword};
  roomcast::Registration registration(settings);
  checkLines(registration.openingLines());

  const std::string secret64 = roomcast::base64(kPassword);
  // A refusal quotes the server's words; only a server that has the
  // password in its own lines may see it again.
  const bool serverSaysIt = lines.find(kPassword) != std::string_view::npos ||
                            lines.find(secret64) != std::string_view::npos;
  bool over = false;
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string_view::npos) end = lines.size();
    auto event = roomcast::parseServerLine(lines.substr(start, end - start));
    start = end + 1;
    if (!event) continue;
    const bool finishedBefore = registration.finished();
    const roomcast::Registration::Step step = registration.handle(*event);
    checkLines(step.lines);
    if (over || finishedBefore) check(step.lines.empty() && !step.failure, "a step after the end");
    if (step.failure) {
      const std::string& text = step.failure->text;
      check(serverSaysIt || (text.find(kPassword) == std::string::npos && text.find(secret64) == std::string::npos),
            "a failure shows the password");
      over = true;
    }
  }
  return 0;
}
