// How a server compares channel names and nicknames: its CASEMAPPING. Every
// mapping folds A-Z; rfc1459 (what a server that names none uses) also
// folds []\~ to {}|^, strict-rfc1459 []\ alone. The Unicode mappings fold
// letters beyond ASCII too, which roomcast leaves as they are: two names
// that differ only there count as two.
#pragma once

#include <string>
#include <string_view>

namespace roomcast {

enum class CaseMapping { ascii, rfc1459, strictRfc1459 };

// The value of an ISUPPORT CASEMAPPING token; one roomcast does not know
// folds ASCII letters alone.
inline CaseMapping caseMappingNamed(std::string_view name) {
  if (name == "rfc1459") return CaseMapping::rfc1459;
  if (name == "strict-rfc1459") return CaseMapping::strictRfc1459;
  return CaseMapping::ascii;
}

inline std::string foldCase(std::string_view text, CaseMapping mapping) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (mapping != CaseMapping::ascii && (c == '[' || c == ']' || c == '\\')) c = static_cast<char>(c + 32);
    else if (mapping == CaseMapping::rfc1459 && c == '~') c = '^';
  }
  return out;
}

}  // namespace roomcast
