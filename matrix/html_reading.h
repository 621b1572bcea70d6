// The HTML reading that the Markdown renderer and the plain-text fallback
// share: character references as HTML5 decodes them, and the scheme of a
// link target as a browser reads it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace roomcast {

// Elements open at once, at most: the depth Matrix lets a client refuse
// beyond. Deeper ones keep their text inside the last level.
constexpr int kMaxNesting = 100;

// Decodes the character reference at the start of text ("&amp;", "&#38;",
// "&#x26;", and in text the legacy "&amp" too) into out and gives its
// length, or 0 when text does not start with one that HTML knows; the "&"
// is then plain text. In an attribute a legacy name followed by a letter,
// digit or "=" stays as written, as HTML keeps it there.
size_t decodeReference(std::string_view text, std::string& out, bool inAttribute = false);

// Decodes the references of a run of text.
std::string decodeText(std::string_view text, bool inAttribute = false);

// The scheme of a link target as a browser reads it, in lower case: tabs
// and line breaks anywhere and control characters around it do not count.
// Nothing for a relative target.
std::optional<std::string> linkScheme(std::string_view target);

// Whether a link with this target may keep it: no scheme (a relative link),
// or http, https, ftp, mailto or magnet, as a browser reads the scheme.
bool allowedLinkTarget(std::string_view decodedTarget);

}  // namespace roomcast
