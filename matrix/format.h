// The two forms of a formatted Matrix message: Markdown rendered to the HTML
// of formatted_body, and the plain-text body that stands for given HTML in
// clients that show no HTML.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace roomcast {

// CommonMark with bare URLs linked. Raw HTML shows as text; a link or image
// whose scheme is not one a chat client may open keeps its text but loses
// its target; a single paragraph is not wrapped in <p>, and every line break
// of a paragraph becomes <br /> (chat messages keep their lines). Nothing
// when the text has no markup at all, so that it is sent as plain text.
std::optional<std::string> markdownToHtml(std::string_view markdown);

// The text a reader of the HTML sees: tags and comments removed, the
// contents of script and style dropped, white space collapsed as a browser
// does (outside <pre>), <br> and the edges of block elements as line
// breaks, character references decoded.
std::string htmlToPlainText(std::string_view html);

// Whether a link with this target may keep it: no scheme (a relative link),
// or http, https, ftp, mailto or magnet, as a browser reads the scheme.
bool allowedLinkTarget(std::string_view decodedTarget);

}  // namespace roomcast
