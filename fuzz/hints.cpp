// The hint table over errors built from the input: any kind, HTTP status,
// cause code (the table's own and others), step, subject, text and a
// Matrix error's words, with
// causes of a run to several, on either road, with any settings context.
// Properties: a hint names no setting that roomcast does not have; no hint
// holds what only the error's texts held (a server's words, a secret in
// them); and an error whose code is none the table knows, of no kind or
// status a row reads, gets no hint.
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "support/hints.h"

using roomcast::fuzz::check;

namespace {

// The settings README names, in the form hints name them.
const std::set<std::string> kSettings = {
    "matrix_url",     "matrix_room_id",  "matrix_user",       "matrix_access_token", "matrix_msg",
    "matrix_msgtype", "matrix_format",   "matrix_e2ee_key",   "irc_server",          "irc_channel",
    "irc_channel_key", "irc_nickname",   "irc_password",      "irc_msg",             "irc_notice",
    "irc_tls",        "irc_sasl_user",   "irc_sasl_password", "irc_skip_join"};

// The codes the table's rows go by, and some it does not know.
const char* const kCodes[] = {"M_FORBIDDEN", "M_NOT_FOUND", "M_TOO_LARGE", "M_UNKNOWN_TOKEN", "M_MISSING_TOKEN",
                              "401",         "403",         "404",         "432",             "433",
                              "464",         "471",         "473",         "474",             "475",
                              "477",         "904",         "905",         "908",             "no-sasl",
                              "ERROR",       "closed",      "connect",     "length",          "name",
                              "nick",        "no-homeserver", "plain",     "proxy-login",     "proxy-name",
                              "proxy-tls-version", "proxy-untrusted", "required", "tls-version", "untrusted",
                              "silent-close",
                              // No row goes by these.
                              "",            "M_UNKNOWN",   "999",         "weird",           "sasl-unanswered",
                              "sasl-nak"};
constexpr size_t kUnknownCodes = 6;  // the last ones
const char* const kSteps[] = {"join", "send", "dial", "registration", "line", "", "quit"};
// Words only an error's text holds: a hint must never repeat them.
constexpr std::string_view kMarker = "Zq9secretWords";

struct Input : roomcast::fuzz::ByteReader {
  std::string text(size_t most) {
    const size_t wanted = byte() % (most + 1);  // read before the size is
    const size_t n = std::min(wanted, data.size());
    std::string out(data.substr(0, n));
    data.remove_prefix(n);
    return out;
  }
  // A room, channel or user name: of letters no setting's name holds, so
  // that what a hint names of the settings can be read off it as it is.
  std::string name(size_t most) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ#!:.-@";
    std::string out = text(most);
    for (char& c : out) c = kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
    return out;
  }
};

bool known(const std::string& code) {
  for (size_t i = 0; i + kUnknownCodes < std::size(kCodes); ++i)
    if (code == kCodes[i]) return true;
  return false;
}

roomcast::Error errorFrom(Input& in) {
  roomcast::Error e;
  const uint8_t shape = in.byte();
  e.kind = static_cast<roomcast::ErrorKind>(shape % 9);
  e.status = shape & 0x10 ? (in.byte() % 3 == 0 ? 429 : 400 + in.byte() % 100) : 0;
  e.code = in.byte() & 0x80 ? in.text(8) : kCodes[in.byte() % std::size(kCodes)];
  e.step = kSteps[in.byte() % std::size(kSteps)];
  e.subject = in.name(12);
  // The server's words, with the marker in them; sometimes the words a row
  // reads.
  static const char* const kWords[] = {"", "password incorrect", "SASL authentication failed", "Excess Flood"};
  e.text = in.text(16) + std::string(kMarker) + kWords[in.byte() % 4];
  // A Matrix error's words are its text here; seeds give texts that name
  // a ban, an invite or the power level.
  e.words = e.text;
  e.size = shape & 0x20 ? 60000 : 0;
  e.mayHavePosted = shape & 0x40;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
  roomcast::HintContext context;
  context.matrixUser = in.name(12);
  const uint8_t flags = in.byte();
  context.ircPassword = flags & 1;
  context.saslLogin = flags & 2;
  const roomcast::Road road = flags & 4 ? roomcast::Road::irc : roomcast::Road::matrix;
  roomcast::Error error = errorFrom(in);
  for (int causes = in.byte() % 4; causes > 0; --causes) error.causes.push_back(errorFrom(in));

  const std::vector<std::string> hints = roomcast::hintsFor(error, road, context);
  for (const std::string& hint : hints) {
    check(hint.find(kMarker) == std::string::npos, "a hint repeats the error's own words");
    for (size_t at = 0; at < hint.size(); ++at) {
      const bool starts = (hint.compare(at, 7, "matrix_") == 0 || hint.compare(at, 4, "irc_") == 0) &&
                          (at == 0 || !(std::isalnum(static_cast<unsigned char>(hint[at - 1])) || hint[at - 1] == '_'));
      if (!starts) continue;
      size_t end = at;
      while (end < hint.size() && (std::islower(static_cast<unsigned char>(hint[end])) || hint[end] == '_' ||
                                   std::isdigit(static_cast<unsigned char>(hint[end]))))
        ++end;
      check(kSettings.count(hint.substr(at, end - at)) == 1, "a hint names a setting roomcast does not have");
      at = end;
    }
  }

  // Unknown causes: a code no row goes by, no kind or status a row reads.
  const auto unknown = [](const roomcast::Error& e) {
    return !e.code.empty() && !known(e.code) && e.kind == roomcast::ErrorKind::Other && e.status == 0 && e.size == 0;
  };
  bool allUnknown = unknown(error);
  for (const roomcast::Error& cause : error.causes) allUnknown = allUnknown && unknown(cause);
  if (allUnknown) check(hints.empty(), "a hint for a cause the table does not know");
  return 0;
}
