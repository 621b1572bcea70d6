// Base64, both ways, over any bytes. Properties, by the slow reading of
// fuzz/reference.h: the encodings are the reference's, padded and without
// the padding; a text decodes exactly when it is the encoding of some bytes
// in the form asked for (padded, unpadded, or either), and to those bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "support/base64.h"

using roomcast::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string padded = roomcast::fuzz::base64(input);
  check(roomcast::base64(input) == padded, "an encoding that is not the reference's");
  check(roomcast::base64Unpadded(input) == padded.substr(0, padded.find('=')), "an unpadded encoding with padding or without a digit");

  const auto reference = roomcast::fuzz::base64Decoded(input);
  const bool hasPadding = !input.empty() && input.back() == '=';
  const bool needsPadding = input.size() % 4 != 0;
  struct Mode {
    roomcast::Base64Padding padding;
    bool accepts;
  };
  const Mode modes[] = {{roomcast::Base64Padding::optional, true},
                        {roomcast::Base64Padding::required, !needsPadding},
                        {roomcast::Base64Padding::forbidden, !hasPadding}};
  for (const Mode& mode : modes) {
    const auto decoded = roomcast::decodeBase64(input, mode.padding);
    const bool expected = reference.has_value() && mode.accepts;
    check(decoded.has_value() == expected, "a text accepted or refused against the rules");
    if (decoded) check(*decoded == *reference, "a text decoded to other bytes");
  }
  return 0;
}
