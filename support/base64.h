// Base64 of RFC 4648's standard alphabet: padded, as SASL and HTTP's Basic
// write it, and unpadded, as Matrix writes keys, signatures and ciphertexts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace roomcast {

// Padded with "=" to a multiple of four characters.
std::string base64(std::string_view bytes);

// The same without the padding.
std::string base64Unpadded(std::string_view bytes);

enum class Base64Padding {
  required,   // a multiple of four characters, "=" where the bytes end short
  forbidden,  // no "=" at all
  optional,   // either of the two forms, as Matrix asks readers to accept
};

// The bytes, or nothing for any text that is not exactly one encoding in
// the given form: a character outside the alphabet (white space too), a
// length no encoding has, padding out of place, or bits left over in the
// last character, so that each byte string has one accepted text.
std::optional<std::string> decodeBase64(std::string_view text, Base64Padding padding);

}  // namespace roomcast
