// The IRC line parser with its tag decoding and the CTCP step, over any
// bytes a server may send as one line.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "irc/event.h"

using roomcast::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  // Decoding only ever shortens: each escape is two bytes for one.
  check(roomcast::decodeTagValue(line).size() <= line.size(), "a decoded tag value grew");

  auto event = roomcast::parseServerLine(line);
  // The reader hands lines over with their ending; the parse must not
  // depend on whether it is still there.
  if (line.find_first_of("\r\n") == std::string_view::npos) {
    auto ended = roomcast::parseServerLine(std::string(line) + "\r\n");
    check(event.has_value() == ended.has_value(), "CR LF changed whether the line parses");
    if (event && ended) {
      check(event->raw == ended->raw && event->code == ended->code && event->tags == ended->tags &&
                event->source == ended->source && event->arguments == ended->arguments,
            "CR LF changed the parsed event");
    }
  }
  if (!event) {
    check(event.error().text == "Malformed msg from server", "an unexpected parse error");
    return 0;
  }
  // The reader cuts lines at their LF, so only a last one can be there.
  if (line.find('\n') >= line.size() - 1)
    check(event->raw.find('\n') == std::string::npos, "raw kept the line feed");
  for (char c : event->code) check(c < 'a' || c > 'z', "code not upper-cased");
  if (!event->nick.empty() || !event->user.empty() || !event->host.empty())
    check(event->source == event->nick + "!" + event->user + "@" + event->host, "source split loses bytes");

  const std::string before = event->message();
  const roomcast::CtcpStep step = roomcast::applyCtcpStep(*event);
  if (step == roomcast::CtcpStep::Invalid)
    check(event->code == "CTCP" && event->message() == before, "an invalid CTCP request was rewritten");
  if (step == roomcast::CtcpStep::Ctcp) {
    check(event->code.starts_with("CTCP"), "a CTCP request without a CTCP code");
    check(event->message().size() + 2 <= before.size(), "the CTCP body grew");
  }
  return 0;
}
