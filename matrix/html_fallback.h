// The plain-text body that stands for a message's HTML in clients that
// show no HTML.
#pragma once

#include <string>
#include <string_view>

namespace roomcast {

// The text a reader of the HTML sees, for clients that show no HTML: tags
// and comments removed as HTML5 reads them, the contents of script and
// style dropped, white space collapsed as a browser does (outside <pre>,
// whose first line feed is dropped), <br> and the edges of block elements
// as line breaks, table cells apart (" | "), a link's target behind its
// text in parentheses (once, when the text is the target), an image's alt
// text, list items with their numbers or "- " indented two spaces a level,
// "> " before each line of a quote (both for a hundred levels at most, as
// deeper ones would repeat on every line), and every HTML5 character
// reference decoded (the legacy names also without ";"). Its time grows
// as the HTML's length.
std::string htmlToPlainText(std::string_view html);

}  // namespace roomcast
