// The line after an error that says what to do about it: "hint: ...", for
// the causes a user can act on, from one table. No hint for a cause that is
// not known for sure: a wrong hint is worse than none. A hint names
// settings by their names and never holds a secret; the Matrix user ID and
// the room or channel may appear.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"

namespace roomcast {

enum class Road { matrix, irc };

// What a hint may mention or depend on, from the settings.
struct HintContext {
  std::string matrixUser;
  bool ircPassword = false;  // irc_password is set
  bool saslLogin = false;    // irc_sasl_password is set
};

// The hints for error: one for each distinct cause (of each destination of
// a run to several), in order; none when no cause is known.
std::vector<std::string> hintsFor(const Error& error, Road road, const HintContext& context);

// The table as README.md shows it, a row a line: "| road | cause | hint |",
// with `<user>`, `<room>` and `<channel>` where a hint names them.
std::vector<std::string> hintTableRows();

}  // namespace roomcast
