// Markdown rendered to the HTML of a formatted Matrix message's
// formatted_body.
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

}  // namespace roomcast
