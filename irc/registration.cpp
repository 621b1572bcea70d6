// The registration exchange. Replies are read by their parameters, never
// compared as whole lines: servers differ in the details (InspIRCd sends
// "AUTHENTICATE :+" and ends its capability list with a space).
#include "irc/registration.h"

#include <string_view>

#include "irc/connection.h"  // stripLineBreaks
#include "support/ascii.h"

namespace roomcast {
namespace {

constexpr const char* kNoSasl = "IRC server does not offer SASL";

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t space = text.find(' ', start);
    if (space == std::string_view::npos) space = text.size();
    if (space > start) out.push_back(text.substr(start, space - start));
    start = space + 1;
  }
  return out;
}

bool isSaslFailure(const std::string& code) {
  return code == "902" || code == "904" || code == "905" || code == "906" || code == "908";
}

}  // namespace

std::vector<std::string> authenticateLines(const std::string& payload) {
  // The limit of one AUTHENTICATE parameter; a last piece that fills it
  // leaves the server waiting for more, so "+" says the payload is over.
  constexpr size_t piece = 400;
  const std::string encoded = base64(payload);
  std::vector<std::string> lines;
  for (size_t at = 0; at < encoded.size(); at += piece)
    lines.push_back("AUTHENTICATE " + encoded.substr(at, piece) + "\r\n");
  if (encoded.empty() || encoded.size() % piece == 0) lines.push_back("AUTHENTICATE +\r\n");
  return lines;
}

std::string passLine(const std::string& password) {
  const std::string clean = stripLineBreaks(password);
  const bool trailing = clean.find(' ') != std::string::npos || (!clean.empty() && clean.front() == ':');
  return "PASS " + std::string(trailing ? ":" : "") + clean + "\r\n";
}

Registration::Registration(RegistrationSettings settings)
    : settings_(std::move(settings)), state_(State::listing) {}

std::vector<std::string> Registration::openingLines() const {
  std::vector<std::string> lines{"CAP LS 302\r\n"};
  if (!settings_.serverPassword.empty()) lines.push_back(passLine(settings_.serverPassword));
  lines.push_back("NICK " + stripLineBreaks(settings_.nickname) + "\r\n");
  const std::string user = stripLineBreaks(settings_.userName);
  lines.push_back("USER " + user + " 0.0.0.0 0.0.0.0 :" + user + "\r\n");
  return lines;
}

Registration::Step Registration::failWith(std::string text, std::string code) {
  state_ = State::failed;
  Error error{std::move(text), ErrorKind::Refused};
  error.code = std::move(code);
  error.step = "registration";
  return {{}, std::move(error)};
}

// The CAP exchange: the list of what the server offers, then its answer to
// our request.
Registration::Step Registration::handleCap(const std::vector<std::string>& args, bool sasl) {
  const std::string sub = asciiUpper(args[1]);
  if (sub == "LS" && state_ == State::listing) {
    // "CAP * LS * :a b" continues; "CAP * LS :c d" ends the list.
    const bool more = args.size() >= 4 && args[2] == "*";
    for (std::string_view cap : words(args.back())) {
      const size_t eq = cap.find('=');
      const std::string name = asciiLower(cap.substr(0, eq));
      if (name == "echo-message") echoOffered_ = true;
      if (name == "chghost") chghostOffered_ = true;
      if (name != "sasl") continue;
      saslOffered_ = true;
      if (eq != std::string_view::npos) {
        plainOffered_ = false;
        std::string_view mechanisms = cap.substr(eq + 1);
        mechanisms_ = mechanisms;
        size_t start = 0;
        while (start <= mechanisms.size()) {
          size_t comma = mechanisms.find(',', start);
          if (comma == std::string_view::npos) comma = mechanisms.size();
          if (asciiUpper(mechanisms.substr(start, comma - start)) == "PLAIN") plainOffered_ = true;
          start = comma + 1;
        }
      }
    }
    if (more) return {};
    if (sasl && !saslOffered_) return failWith(kNoSasl, "no-sasl");
    if (sasl && !plainOffered_)
      return failWith("IRC server does not offer SASL PLAIN, only: " + mechanisms_, "no-sasl");
    std::string wanted;
    if (sasl) wanted = "sasl";
    if (echoOffered_) wanted += wanted.empty() ? "echo-message" : " echo-message";
    // Our own host changing shows as a CHGHOST only to those who ask for it.
    if (chghostOffered_) wanted += wanted.empty() ? "chghost" : " chghost";
    if (wanted.empty()) {
      state_ = State::finished;
      return {{"CAP END\r\n"}, {}};
    }
    state_ = State::requested;
    return {{"CAP REQ :" + wanted + "\r\n"}, {}};
  }
  if (sub == "ACK" && state_ == State::requested) {
    bool saslAcked = false;
    for (std::string_view cap : words(args.back())) {
      const std::string name = asciiLower(cap);
      if (name == "echo-message") echoMessage_ = true;
      if (name == "sasl") saslAcked = true;
    }
    // A sasl we did not ask for (no login) starts nothing.
    if (saslAcked && sasl) {
      state_ = State::authenticating;
      return {{"AUTHENTICATE PLAIN\r\n"}, {}};
    }
    if (sasl) return {};
    state_ = State::finished;
    return {{"CAP END\r\n"}, {}};
  }
  // A refused request is refused whole: without sasl in it, registering
  // without echo-message is still registering.
  if (sub == "NAK" && state_ == State::requested) {
    // It listed sasl: "does not offer" would send the user the wrong way.
    if (sasl) return failWith("IRC server refused the sasl capability it offered: CAP NAK :" + args.back(), "sasl-nak");
    state_ = State::finished;
    return {{"CAP END\r\n"}, {}};
  }
  return {};
}

// A server that offered sasl and then welcomed us, or refused CAP, before
// the login's outcome: it has SASL, so no advice to do without it fits.
std::string Registration::unansweredLogin(bool welcomed) const {
  const std::string ended = welcomed ? "IRC server ended the registration" : "IRC server refused CAP";
  if (state_ == State::authenticating || state_ == State::waitingForOutcome)
    return ended + " without answering the SASL login (no 903 or 904)";
  if (state_ == State::requested) return ended + " without answering the request for sasl (no CAP ACK or NAK)";
  return ended + " before its list of capabilities, which offers sasl, was over";
}

Registration::Step Registration::handle(const ServerEvent& event) {
  if (state_ == State::finished || state_ == State::failed) return {};
  const auto& args = event.arguments;
  const std::string& code = event.code;
  const bool sasl = settings_.sasl.has_value();

  // A server without capabilities registers at once, or refuses CAP: the
  // registration is then today's plain one. Posting without the login the
  // user asked for is not an option.
  const bool noCap = code == "001" || (code == "421" && args.size() >= 2 && asciiUpper(args[1]) == "CAP");
  if (noCap) {
    if (sasl && saslOffered_) return failWith(unansweredLogin(code == "001"), "sasl-unanswered");
    if (sasl) return failWith(kNoSasl, "no-sasl");
    state_ = State::finished;
    return {};
  }
  if (sasl && isSaslFailure(code)) return failWith("IRC server refused the SASL login: " + event.message(), code);

  if (code == "CAP" && args.size() >= 3) return handleCap(args, sasl);

  if (code == "AUTHENTICATE" && state_ == State::authenticating && !args.empty() && args[0] == "+") {
    state_ = State::waitingForOutcome;
    const SaslLogin& login = *settings_.sasl;
    // authzid NUL authcid NUL password, both identities the account.
    const std::string payload = login.account + '\0' + login.account + '\0' + login.password;
    return {authenticateLines(payload), {}};
  }

  if (code == "903" && state_ == State::waitingForOutcome) {
    state_ = State::finished;
    return {{"CAP END\r\n"}, {}};
  }
  return {};
}

}  // namespace roomcast
