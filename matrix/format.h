// The two forms of a formatted Matrix message: Markdown rendered to the HTML
// of formatted_body, and the plain-text body that stands for given HTML in
// clients that show no HTML.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace roomcast {

// CommonMark with GFM's tables and strikethrough and bare URLs linked, the
// text a reader sees being the text cmark-gfm shows. Raw HTML shows as
// text, and so does reference-like text HTML does not know ("&lt3;"); a
// link whose scheme is not one a chat client may open keeps its text but
// loses its target; an image stays <img> only from the homeserver's media
// store (mxc://), any other becomes a link to it named by its alt text (the
// alt text alone where the scheme may not be opened). Elements nest at most
// 100 deep, deeper ones flattened into the last level with their text. A
// single paragraph is not wrapped in <p>, and every line break of a
// paragraph becomes <br /> (chat messages keep their lines). Nothing when
// the text has no markup at all, or renders to nothing (link definitions
// alone), so that it is sent as plain text. Its time grows as the text's
// length, but for md4c 0.4.8's own: it looks for the line of each bracket
// from the start of its paragraph (0.4 s for 128 KiB of "[]" lines).
std::optional<std::string> markdownToHtml(std::string_view markdown);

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

// Whether a link with this target may keep it: no scheme (a relative link),
// or http, https, ftp, mailto or magnet, as a browser reads the scheme.
bool allowedLinkTarget(std::string_view decodedTarget);

}  // namespace roomcast
