// The two printed forms that error and log texts use: a text between double
// quotes with escapes (so a URL or message with control bytes stays on one
// readable line) and a byte list in decimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace roomcast {

// "..." with \" and \\, \a \b \f \n \r \t \v, \xNN for other controls, DEL
// and bytes outside valid UTF-8, \uNNNN / \UNNNNNNNN for non-printable
// characters beyond ASCII; printable characters stand as themselves.
std::string quote(std::string_view text);

// The escapes of quote() for control and other non-printable characters
// only: no quotes added, '"' and '\\' and printable UTF-8 left as they are.
// What a peer sent can then never start a line of its own in a log.
std::string escapeControls(std::string_view text);

// [104 105] for "hi"; [] for nothing.
std::string byteList(std::string_view bytes);

// Decodes one UTF-8 sequence at the front of text. Returns the code point and
// sets length; an invalid or truncated sequence gives -1 with length 1.
// Overlong forms, surrogates and values above U+10FFFF are invalid.
int decodeUtf8(std::string_view text, size_t& length);

// Appends code point cp in UTF-8; NUL, a surrogate or a value above
// U+10FFFF becomes U+FFFD, as HTML's character references do.
void appendUtf8(std::string& out, uint32_t cp);

}  // namespace roomcast
