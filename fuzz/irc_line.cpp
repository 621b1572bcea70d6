// The IRC line parser with its tag decoding and the CTCP step, over any
// bytes a server may send as one line. Tags are checked against a slow
// reading of their own (split at every ';', then the five escape passes
// done by search and replace), and the parameters are put back together
// into the line they came from.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "irc/event.h"

using roomcast::fuzz::check;

namespace {

// One escape pass the obvious way: find the next backslash, replace the pair
// when it is the one, and go on behind what was written.
std::string slowPass(std::string text, char escaped, char replacement) {
  for (size_t at = text.find('\\'); at != std::string::npos; at = text.find('\\', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] == escaped) text.replace(at, 2, 1, replacement);
  }
  return text;
}

std::string slowDecode(std::string_view value) {
  std::string text(value);
  const std::pair<char, char> passes[] = {{':', ';'}, {'s', ' '}, {'\\', '\\'}, {'r', '\r'}, {'n', '\n'}};
  for (const auto& [escaped, replacement] : passes) text = slowPass(std::move(text), escaped, replacement);
  return text;
}

std::map<std::string, std::string> slowTags(std::string_view section) {
  std::map<std::string, std::string> tags;
  size_t start = 0;
  while (true) {
    const size_t end = std::min(section.find(';', start), section.size());
    const std::string_view piece = section.substr(start, end - start);
    const size_t equals = piece.find('=');
    tags[std::string(piece.substr(0, equals))] =
        equals == std::string_view::npos ? std::string() : slowDecode(piece.substr(equals + 1));
    if (end == section.size()) return tags;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  // Decoding only ever shortens: each escape is two bytes for one.
  check(roomcast::decodeTagValue(line).size() <= line.size(), "a decoded tag value grew");
  check(roomcast::decodeTagValue(line) == slowDecode(line), "a tag value decodes otherwise than the five passes");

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

  // The line again from the event: the tags as they were written, the
  // source, then the command and its parameters, the trailing one after " :".
  std::string_view rest = event->raw;
  std::map<std::string, std::string> tags;
  if (rest.starts_with("@")) {
    const size_t space = rest.find(' ');
    tags = slowTags(rest.substr(1, space - 1));
    rest.remove_prefix(space + 1);
  }
  check(event->tags == tags, "the tags read otherwise than their pieces");
  if (rest.starts_with(":")) {
    check(rest.substr(1).starts_with(event->source) && rest[event->source.size() + 1] == ' ',
          "the source is not the prefix");
    rest.remove_prefix(event->source.size() + 2);
  }
  const bool trailing = rest.find(" :") != std::string_view::npos;
  std::string again;
  for (const char c : rest.substr(0, rest.find(' '))) again += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  check(again == event->code, "the code is not the command");
  for (size_t i = 0; i < event->arguments.size(); ++i)
    again += (trailing && i + 1 == event->arguments.size() ? " :" : " ") + event->arguments[i];
  std::string upper(rest);
  for (size_t i = 0; i < upper.size() && upper[i] != ' '; ++i)
    if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 32);
  check(again == upper, "the parameters do not give the line back");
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
