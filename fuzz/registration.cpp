// The registration step against a server that answers with any lines: the
// CAP replies, AUTHENTICATE and the SASL numerics, with settings the input
// chooses (CR, LF, spaces, long passwords). Properties: every line to send
// is one whole line (CR LF at its end and nowhere else, no NUL); the
// opening lines carry the settings back when parsed; the lines follow the
// order of the exchange in the table below, which keys on what the server
// has offered; the SASL payload decodes to the login; once it has failed or
// finished it sends nothing more; no failure shows the password or its
// base64 unless the server's own words did.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "irc/registration.h"

using roomcast::fuzz::check;

namespace {

// The exchange as the client's side of it. Each server event is read as one
// of these kinds; the table gives what the client must send then and where
// it stands after. A change to the exchange (another capability asked for,
// CAP for registrations without a login) is a change to this table and to
// wantedCapabilities.
enum class Phase { listing, requested, authenticating, outcome, finished, failed };
enum class Heard { lsMore, lsEnd, ackSasl, ackOther, nak, authenticatePlus, saslDone, saslRefused, welcome, noCap, other };
enum class Sent { nothing, request, authenticatePlain, payload, capEnd, failure };

enum class Who { any, login, plain };

struct Turn {
  Phase before;
  Heard heard;
  Who who;  // a registration with a SASL login, without one, or either
  Sent sent;
  Phase after;
};

// Every registration lists the server's capabilities and asks for what it
// wants of them (sasl for a login, echo-message and chghost where offered).
constexpr Turn kExchange[] = {
    {Phase::listing, Heard::lsMore, Who::any, Sent::nothing, Phase::listing},
    // Or CAP END when nothing is wanted, or a refusal: see below.
    {Phase::listing, Heard::lsEnd, Who::any, Sent::request, Phase::requested},
    {Phase::requested, Heard::ackSasl, Who::login, Sent::authenticatePlain, Phase::authenticating},
    {Phase::requested, Heard::ackOther, Who::login, Sent::nothing, Phase::requested},
    {Phase::requested, Heard::ackSasl, Who::plain, Sent::capEnd, Phase::finished},
    {Phase::requested, Heard::ackOther, Who::plain, Sent::capEnd, Phase::finished},
    {Phase::requested, Heard::nak, Who::login, Sent::failure, Phase::failed},
    {Phase::requested, Heard::nak, Who::plain, Sent::capEnd, Phase::finished},
    {Phase::authenticating, Heard::authenticatePlus, Who::login, Sent::payload, Phase::outcome},
    {Phase::outcome, Heard::saslDone, Who::login, Sent::capEnd, Phase::finished},
    // A server without capabilities: the plain registration goes on as it is.
    {Phase::listing, Heard::welcome, Who::plain, Sent::nothing, Phase::finished},
    {Phase::listing, Heard::noCap, Who::plain, Sent::nothing, Phase::finished},
    {Phase::requested, Heard::welcome, Who::plain, Sent::nothing, Phase::finished},
    {Phase::requested, Heard::noCap, Who::plain, Sent::nothing, Phase::finished},
};
// With a login, in every phase still open, these end the exchange with a
// refusal: nothing is posted without the login the user asked for.
constexpr Heard kRefusals[] = {Heard::saslRefused, Heard::welcome, Heard::noCap};

// What the client asks for out of what the server offers.
std::set<std::string> wantedCapabilities(const std::set<std::string>& offered, bool login) {
  std::set<std::string> wanted;
  if (login && offered.count("sasl")) wanted.insert("sasl");
  if (offered.count("echo-message")) wanted.insert("echo-message");
  if (offered.count("chghost")) wanted.insert("chghost");
  return wanted;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t space = std::min(text.find(' ', start), text.size());
    if (space > start) out.emplace_back(text.substr(start, space - start));
    start = space + 1;
  }
  return out;
}

struct Offer {
  std::set<std::string> capabilities;  // lower-cased names
  bool plain = true;                   // sasl=<mechanisms> without PLAIN makes it false
};

Heard hear(const roomcast::ServerEvent& e) {
  const auto& a = e.arguments;
  if (e.code == "001") return Heard::welcome;
  if (e.code == "421" && a.size() >= 2 && roomcast::fuzz::upper(a[1]) == "CAP") return Heard::noCap;
  if (e.code == "902" || e.code == "904" || e.code == "905" || e.code == "906" || e.code == "908")
    return Heard::saslRefused;
  if (e.code == "903") return Heard::saslDone;
  if (e.code == "AUTHENTICATE" && !a.empty() && a[0] == "+") return Heard::authenticatePlus;
  if (e.code != "CAP" || a.size() < 3) return Heard::other;
  const std::string sub = roomcast::fuzz::upper(a[1]);
  if (sub == "LS") {
    // Only a listing still open reads the offer; the caller tells.
    return a.size() >= 4 && a[2] == "*" ? Heard::lsMore : Heard::lsEnd;
  }
  if (sub == "ACK") {
    for (const std::string& w : words(a.back()))
      if (roomcast::fuzz::lower(w) == "sasl") return Heard::ackSasl;
    return Heard::ackOther;
  }
  if (sub == "NAK") return Heard::nak;
  return Heard::other;
}

void readOffer(const roomcast::ServerEvent& e, Offer& offer) {
  for (const std::string& w : words(e.arguments.back())) {
    const size_t eq = w.find('=');
    const std::string name = roomcast::fuzz::lower(w.substr(0, eq));
    offer.capabilities.insert(name);
    if (name != "sasl" || eq == std::string::npos) continue;
    offer.plain = false;
    std::string mechanisms = w.substr(eq + 1) + ",";
    for (size_t start = 0, comma; (comma = mechanisms.find(',', start)) != std::string::npos; start = comma + 1)
      if (roomcast::fuzz::upper(mechanisms.substr(start, comma - start)) == "PLAIN") offer.plain = true;
  }
}

void checkLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    check(line.size() >= 2 && line.ends_with("\r\n"), "a line without its CR LF");
    check(line.find_first_of(std::string_view("\r\n\0", 3)) == line.size() - 2, "a line broken inside");
  }
}

std::string clean(std::string_view text) {
  std::string out;
  for (const char c : text)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

// Reads the next setting from the input: a length byte, then twice that
// many bytes (so payloads past one 400-byte piece are reached).
std::string take(std::string_view& input) {
  if (input.empty()) return "";
  const size_t n = std::min<size_t>(static_cast<uint8_t>(input[0]) * 2u, input.size() - 1);
  std::string out(input.substr(1, n));
  input.remove_prefix(n + 1);
  // The environment cannot hold a NUL.
  std::erase(out, '\0');
  return out;
}

std::string decodeBase64(std::string_view text) {
  static constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const size_t v = digits.find(c);
    check(v != std::string_view::npos, "a payload byte outside base64");
    bits = bits << 6 | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks which settings are set; then nick, user, server
  // password, account and SASL password (each a length byte and its bytes);
  // the rest, after a line feed, is the server's lines.
  if (size < 1) return 0;
  const uint8_t options = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t newline = input.find('\n');
  std::string_view head = input.substr(0, newline);
  const std::string_view lines = newline == std::string_view::npos ? "" : input.substr(newline + 1);

  roomcast::RegistrationSettings settings;
  settings.nickname = take(head);
  settings.userName = take(head);
  if (settings.nickname.empty()) settings.nickname = "bot";
  if (settings.userName.empty()) settings.userName = settings.nickname;
  settings.serverPassword = options & 1 ? take(head) : "";
  const bool login = options & 2;
  if (login) {
    std::string account = take(head);
    std::string password = take(head);
    settings.sasl = roomcast::SaslLogin{account.empty() ? "bot" : account, password.empty() ? "s3cret pw\xC3\xA9" : password};
  }
  roomcast::Registration registration(settings);

  // The opening lines: CAP LS first, then PASS, NICK and USER,
  // whose parameters give the settings back (without CR, LF and NUL).
  const std::vector<std::string> opening = registration.openingLines();
  checkLines(opening);
  size_t next = 0;
  check(!opening.empty() && opening[next++] == "CAP LS 302\r\n", "a registration that does not open with CAP LS");
  if (!settings.serverPassword.empty()) {
    check(next < opening.size(), "no PASS line");
    auto pass = roomcast::parseServerLine(opening[next++]);
    check(pass && pass->code == "PASS" && pass->arguments.size() == 1 &&
              pass->arguments[0] == clean(settings.serverPassword),
          "the PASS line does not carry the password");
  }
  check(next + 2 == opening.size(), "lines other than NICK and USER after PASS");
  check(opening[next] == "NICK " + clean(settings.nickname) + "\r\n", "the NICK line is not the nickname");
  auto user = roomcast::parseServerLine(opening[next + 1]);
  // A name with a space (or a leading ":") cannot be one parameter; the
  // server refuses it.
  if (clean(settings.userName).find(' ') == std::string::npos && !clean(settings.userName).starts_with(':'))
    check(user && user->code == "USER" && user->message() == clean(settings.userName),
          "the USER line does not carry the user name");

  std::string password;
  std::string payload;
  if (login) {
    password = settings.sasl->password;
    payload = settings.sasl->account + '\0' + settings.sasl->account + '\0' + password;
  }
  const std::string secret64 = roomcast::fuzz::base64(password);
  // A refusal quotes the server's words; only a server that has the
  // password in its own lines may see it again.
  const bool serverSaysIt = login && (lines.find(password) != std::string_view::npos ||
                                      lines.find(secret64) != std::string_view::npos);

  Phase phase = Phase::listing;
  Offer offer;
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string_view::npos) end = lines.size();
    auto event = roomcast::parseServerLine(lines.substr(start, end - start));
    start = end + 1;
    if (!event) continue;
    const Heard heard = hear(*event);
    if ((heard == Heard::lsMore || heard == Heard::lsEnd) && phase == Phase::listing) readOffer(*event, offer);
    const roomcast::Registration::Step step = registration.handle(*event);
    checkLines(step.lines);

    Sent expected = Sent::nothing;
    Phase after = phase;
    if (phase != Phase::finished && phase != Phase::failed) {
      const Who who = login ? Who::login : Who::plain;
      for (const Turn& t : kExchange)
        if (t.before == phase && t.heard == heard && (t.who == Who::any || t.who == who)) {
          expected = t.sent;
          after = t.after;
        }
      if (login)
        for (const Heard refusal : kRefusals)
          if (heard == refusal) {
            expected = Sent::failure;
            after = Phase::failed;
          }
      const bool offerRefused = login && (!offer.capabilities.count("sasl") || !offer.plain);
      if (expected == Sent::request && offerRefused) {
        expected = Sent::failure;
        after = Phase::failed;
      } else if (expected == Sent::request && wantedCapabilities(offer.capabilities, login).empty()) {
        expected = Sent::capEnd;
        after = Phase::finished;
      }
    }

    check(step.failure.has_value() == (expected == Sent::failure), "a refusal at the wrong turn of the exchange");
    switch (expected) {
      case Sent::nothing:
      case Sent::failure:
        check(step.lines.empty(), "lines sent at a turn that sends none");
        break;
      case Sent::request: {
        check(step.lines.size() == 1 && step.lines[0].starts_with("CAP REQ :"), "no CAP REQ after the offer");
        const std::string asked = step.lines[0].substr(9, step.lines[0].size() - 11);
        const std::vector<std::string> list = words(asked);
        check(std::set<std::string>(list.begin(), list.end()) == wantedCapabilities(offer.capabilities, login),
              "CAP REQ asks for other than what is wanted of the offer");
        break;
      }
      case Sent::authenticatePlain:
        check(step.lines == std::vector<std::string>{"AUTHENTICATE PLAIN\r\n"}, "no AUTHENTICATE PLAIN after the ACK");
        break;
      case Sent::payload: {
        // Pieces of 400 base64 bytes, the last one shorter or followed by "+".
        std::string encoded;
        for (size_t i = 0; i < step.lines.size(); ++i) {
          const std::string& l = step.lines[i];
          check(l.starts_with("AUTHENTICATE "), "a payload line that is not AUTHENTICATE");
          const std::string piece = l.substr(13, l.size() - 15);
          const bool last = i + 1 == step.lines.size();
          if (piece == "+") {
            check(last && (encoded.empty() || encoded.size() % 400 == 0), "a \"+\" that does not end a full piece");
            continue;
          }
          check(piece.size() <= 400 && (piece.size() == 400 || last), "a payload piece of the wrong size");
          if (last) check(piece.size() < 400, "a payload of whole pieces without the \"+\"");
          encoded += piece;
        }
        check(decodeBase64(encoded) == payload, "the payload is not the login");
        break;
      }
      case Sent::capEnd:
        check(step.lines == std::vector<std::string>{"CAP END\r\n"}, "no CAP END where the exchange ends");
        break;
    }
    phase = after;
    check(registration.finished() == (phase == Phase::finished), "finished() disagrees with the exchange");

    if (step.failure) {
      const std::string& text = step.failure->text;
      check(step.failure->kind == roomcast::ErrorKind::Refused, "a refusal of another kind");
      // A password from the input may be a piece of roomcast's own words
      // ("SASL authe"); one with a byte beyond ASCII cannot.
      const bool distinct = std::any_of(password.begin(), password.end(), [](char c) { return c & 0x80; });
      // The server's words end the text: a password that runs from
      // roomcast's words into the server's was not put there by roomcast.
      // They are the event's message, or a piece of what the server sent
      // (its mechanisms) after ": ".
      const std::string& words = event->message();
      std::string own = text.ends_with(words) ? text.substr(0, text.size() - words.size()) : text;
      const size_t colon = own.rfind(": ");
      if (own == text && colon != std::string::npos && lines.find(own.substr(colon + 2)) != std::string_view::npos)
        own.resize(colon + 2);
      check(serverSaysIt || !distinct ||
                (own.find(password) == std::string::npos && own.find(secret64) == std::string::npos),
            "a failure shows the password");
    }
  }
  return 0;
}
