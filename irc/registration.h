// The registration step of one IRC connection: the lines that open it
// (CAP LS, PASS, NICK, USER), the capabilities asked for (echo-message and
// chghost where offered, sasl for a login), the AUTHENTICATE exchange, and CAP END. Pure logic: it gets the server's
// events and says what to send, so every turn of the exchange is testable
// without a socket.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irc/event.h"
#include "support/base64.h"  // the AUTHENTICATE payload's form
#include "support/error.h"

namespace roomcast {

struct SaslLogin {
  std::string account;
  std::string password;
};

struct RegistrationSettings {
  std::string nickname;
  std::string userName;
  std::string serverPassword;  // "" sends no PASS
  std::optional<SaslLogin> sasl;
};

class Registration {
 public:
  explicit Registration(RegistrationSettings settings);

  // What goes out right after dialling, each line ending in CR LF:
  // CAP LS 302 (so that a server with capabilities holds the registration
  // until CAP END), [PASS,] NICK, USER.
  std::vector<std::string> openingLines() const;

  struct Step {
    std::vector<std::string> lines;  // to send, in order
    std::optional<Error> failure;    // Refused: the login the user asked for cannot happen
  };
  // Takes one server event while the exchange is not over; events that do
  // not belong to it give an empty step.
  Step handle(const ServerEvent& event);

  // True once nothing more is awaited: CAP END sent, or a server without
  // capabilities (a 421 for CAP, or its welcome first) and no SASL login.
  bool finished() const { return state_ == State::finished; }
  // Whether the server acknowledged echo-message: it shows us each of our
  // channel lines once it has relayed it.
  bool echoMessage() const { return echoMessage_; }
  // Whether the server offers a SASL login (the sasl capability), asked
  // for or not: whether a hint may ask for one.
  bool saslOffered() const { return saslOffered_; }

 private:
  enum class State { listing, requested, authenticating, waitingForOutcome, finished, failed };

  Step failWith(std::string text, std::string code);
  Step handleCap(const std::vector<std::string>& args, bool sasl);
  std::string unansweredLogin(bool welcomed) const;

  RegistrationSettings settings_;
  State state_;
  bool saslOffered_ = false;
  bool plainOffered_ = true;  // unless sasl lists its mechanisms without PLAIN
  std::string mechanisms_;    // as sasl=... lists them
  bool echoOffered_ = false;
  bool chghostOffered_ = false;
  bool echoMessage_ = false;
};

// "PASS password\r\n", or "PASS :password\r\n" when the password holds a
// space or begins with ':', since the server would otherwise read only its
// first word (or drop the colon).
std::string passLine(const std::string& password);

// The AUTHENTICATE lines that carry payload: its base64 in pieces of 400
// bytes, and "AUTHENTICATE +" after a last piece of exactly 400 bytes.
std::vector<std::string> authenticateLines(const std::string& payload);

}  // namespace roomcast
