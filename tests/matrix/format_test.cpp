// The HTML that Markdown messages carry, and the plain text that stands for
// an HTML message: tables of inputs and the exact texts they give.
#include "matrix/html_fallback.h"
#include "matrix/markdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace roomcast {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(MarkdownToHtml, RendersWhatChatClientsShow) {
  struct Case {
    const char* name;
    std::string markdown;
    std::optional<std::string> html;  // nothing: plain text, sent as body alone
  };
  const Case cases[] = {
      {"bold", "build **passed**", "build <strong>passed</strong>"},
      {"emphasis and strike", "*new* ~~old~~", "<em>new</em> <del>old</del>"},
      {"code span escaped", "run `a < b && c`", "run <code>a &lt; b &amp;&amp; c</code>"},
      {"fenced code", "```sh\nmake test\n```", "<pre><code class=\"language-sh\">make test\n</code></pre>"},
      {"link", "[log](https://ci.example/1?a=1&b=2)", "<a href=\"https://ci.example/1?a=1&amp;b=2\">log</a>"},
      {"link with title", "[log](https://ci.example \"the \\\"log\\\"\")",
       "<a href=\"https://ci.example\" title=\"the &quot;log&quot;\">log</a>"},
      {"bare URL", "see https://ci.example/42", "see <a href=\"https://ci.example/42\">https://ci.example/42</a>"},
      {"bare www and mail", "www.example.org or ci@example.org",
       "<a href=\"http://www.example.org\">www.example.org</a> or <a href=\"mailto:ci@example.org\">ci@example.org</a>"},
      {"list", "- one\n- two", "<ul>\n<li>one</li>\n<li>two</li>\n</ul>"},
      {"ordered list from 3", "3. three\n4. four", "<ol start=\"3\">\n<li>three</li>\n<li>four</li>\n</ol>"},
      {"heading and paragraph", "# Build\n\nall green", "<h1>Build</h1>\n<p>all green</p>"},
      {"two paragraphs keep their p", "one\n\ntwo", "<p>one</p>\n<p>two</p>"},
      {"two lines of markup", "**a**\nb", "<strong>a</strong><br />b"},
      {"hard break", "a\\\nb", "a<br />b"},
      {"raw HTML beside markup shows as text", "**x** <b>y</b> <script>alert(1)</script>",
       "<strong>x</strong> &lt;b&gt;y&lt;/b&gt; &lt;script&gt;alert(1)&lt;/script&gt;"},
      {"raw HTML alone is plain text", "<b>bold</b> <script>alert(1)</script>", std::nullopt},
      {"javascript: link loses its target", "[x](javascript:alert(1))", "<a>x</a>"},
      {"scheme in other letter case", "[x](JaVaScRiPt:alert(1))", "<a>x</a>"},
      {"scheme behind a numeric reference", "[x](&#106;avascript:alert(1))", "<a>x</a>"},
      {"scheme split by an unknown reference", "[x](java&Tab;script:alert(1))", "<a>x</a>"},
      {"data: link", "[x](data:text/html,hi)", "<a>x</a>"},
      // md4c leaves a strikethrough it never entered, or never leaves one,
      // around a "~" in a link target; the HTML stays well-formed.
      {"strikethrough left, never entered", "[](~)~", "<a href=\"~\"></a>~"},
      {"strikethrough entered, never left", "~a [](~)~ b~", "~a <a href=\"~\"></a>~ b~"},
      {"the allowed schemes", "[m](mailto:a@b.org) [g](magnet:?xt=1) [f](ftp://h/x)",
       "<a href=\"mailto:a@b.org\">m</a> <a href=\"magnet:?xt=1\">g</a> <a href=\"ftp://h/x\">f</a>"},
      {"relative link", "[here](/builds/42)", "<a href=\"/builds/42\">here</a>"},
      {"space in a target", "[x](<a b>)", "<a href=\"a%20b\">x</a>"},
      {"image from the media store", "![logo](mxc://hs/abc \"t\")", "<img src=\"mxc://hs/abc\" title=\"t\" alt=\"logo\" />"},
      {"image with a script target", "![logo *x*](javascript:x)", "logo x"},
      {"escaped markup differs from the text", "\\*not bold\\*", "*not bold*"},
      {"character reference", "&copy; 2026", "&copy; 2026"},
      {"two lines", "line one\nline two", std::nullopt},
      {"plain text", "build 42 passed", std::nullopt},
      {"plain text with special characters", "a & b < c", std::nullopt},
      {"spaces only", "   ", std::nullopt},
      {"link definition alone", "[x]: https://e/", std::nullopt},
      {"text after a link definition", "[x]: https://e/\nbuild ok", "build ok"},
      // GFM's tables, which md4c reads otherwise.
      {"header with more cells than the delimiter row", "| Job | Status | Duration |\n|---|---|\n| build | ok | 1m |",
       "| Job | Status | Duration |<br />|---|---|<br />| build | ok | 1m |"},
      {"one dash per column", "|a|b|\n|-|:-|\n|x|y|",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>x</td>\n<td>y</td>\n</tr>\n"
       "</tbody>\n</table>"},
      {"a short delimiter row that makes no table", "a\n\n|-|-|", "<p>a</p>\n<p>|-|-|</p>"},
      {"escaped pipe after a backslash in a code cell", "|a|\n|-|\n|`x\\\\|y`|",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td><code>x|y</code></td>\n</tr>\n"
       "</tbody>\n</table>"},
      {"escaped pipe in a code cell", "|a|\n|-|\n|`x\\|y`|",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td><code>x|y</code></td>\n</tr>\n"
       "</tbody>\n</table>"},
      // Reference-like text HTML does not know shows as written.
      {"unknown references escaped", "I &lt3; CI &copyright; &copy; &check;",
       "I &amp;lt3; CI &amp;copyright; &copy; &check;"},
      // md4c takes a delimiter inside a link target for the opener of a
      // closer after it; the closer's characters stay.
      {"tilde closer after a URL", "home https://x.y/~user/ and ~/tmp~ here",
       "home <a href=\"https://x.y/~user/\">https://x.y/~user/</a> and <del>/tmp</del> here"},
      {"the same behind escaped text", "home https://x.y/~user/ and <&\"> ~/tmp~ here",
       "home <a href=\"https://x.y/~user/\">https://x.y/~user/</a> and &lt;&amp;&quot;&gt; <del>/tmp</del> here"},
      {"underscores after a www link", "__init__ www.x.y/__a__ __bold__",
       "<strong>init</strong> <a href=\"http://www.x.y/__a\">www.x.y/__a</a>__ <strong>bold</strong>"},
      {"emphasis closer after a link's target", "[x](a*b)*) c", "<a href=\"a*b\">x</a>*) c"},
      {"the same at the end of the line", "[x](a*b)*\nc", "<a href=\"a*b\">x</a>*<br />c"},
      {"NUL characters, each", std::string("**\0\0**", 6), "<strong>\xEF\xBF\xBD\xEF\xBF\xBD</strong>"},
      // md4c opens a span whose closer sits in a link target and never
      // closes it: it is text, and a child block never gets its closer.
      {"span left open before a child list", "- ~x [link](http://e/~a)\n  - sub",
       "<ul>\n<li>~x <a href=\"http://e/~a\">link</a><ul>\n<li>sub</li>\n</ul>\n</li>\n</ul>"},
      {"emphasis left open before a quote", "- *[](*)\n  > q",
       "<ul>\n<li>*<a href=\"*\"></a><blockquote>\n<p>q</p>\n</blockquote>\n</li>\n</ul>"},
      // Images: clients show mxc:// ones only.
      {"image elsewhere becomes a link", "![build passing](https://img.shields.io/b.svg \"t\")",
       "<a href=\"https://img.shields.io/b.svg\" title=\"t\">build passing</a>"},
      {"image inside a link is its alt text", "[![b](https://i/x.png)](https://ci/1)", "<a href=\"https://ci/1\">b</a>"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdownToHtml(c.markdown), c.html) << c.name;
}

TEST(HtmlToPlainText, KeepsWhatAReaderSees) {
  struct Case {
    const char* name;
    std::string html;
    std::string text;
  };
  const Case cases[] = {
      {"inline tags removed", "build <b>passed</b> in <i>3 min</i>", "build passed in 3 min"},
      {"line breaks", "one<br>two<br/>three<BR />four</br>five", "one\ntwo\nthree\nfour\nfive"},
      {"paragraphs", "<p>para one</p><p>para two</p>", "para one\npara two"},
      {"list items", "<ul><li>alpha</li><li>beta</li></ul>", "- alpha\n- beta"},
      {"numbered items", "<ol><li>first</li><li>second</li></ol>", "1. first\n2. second"},
      {"numbers from start", "<ol start=\"9\"><li>nine</li><li>ten</li></ol>", "9. nine\n10. ten"},
      {"nested lists indented", "<ul><li>a<ol><li>b</li></ol></li><li>c<br>more</li></ul>", "- a\n  1. b\n- c\n  more"},
      {"quote markers", "<p>he said</p><blockquote>one<br>two<blockquote>deeper</blockquote></blockquote>after",
       "he said\n> one\n> two\n> > deeper\nafter"},
      {"table cells apart", "<table><tr><th>Job</th><th>Status</th></tr><tr><td>build</td><td>ok</td></tr></table>",
       "Job | Status\nbuild | ok"},
      {"link keeps its target", "see <a href=\"https://ci.example.com/b/12\">the log</a>",
       "see the log (https://ci.example.com/b/12)"},
      {"link whose text is its target", "<a href=\"https://ci.example.com/\">https://ci.example.com/</a> and "
       "<a href=\"http://www.x.y\">www.x.y</a> and <a href=\"mailto:a@b.c\">a@b.c</a>",
       "https://ci.example.com/ and www.x.y and a@b.c"},
      {"link without text", "<a href=\"https://x.y/\"></a>", "https://x.y/"},
      {"a link in a link", "<a href=\"https://a/\"> <a href=\"https://b/\">https://b/</a></a>", "https://b/ (https://a/)"},
      {"a link without text in a link", "<a href=\"https://a/\"><a href=\"https://b/\"><br></a></a>",
       "https://b/ (https://a/)"},
      {"image's alt text", "<img src=\"mxc://hs/abc\" alt=\"Build passing\">", "Build passing"},
      {"nested blocks", "<div>a<div>b</div>c</div>", "a\nb\nc"},
      {"attribute holding >", "<a title=\"x>y\" href='h>'>link</a> after", "link (h>) after"},
      {"unquoted attribute with a reference", "<a href=x&amp;y>link</a>", "link (x&y)"},
      {"attribute keeps a legacy name before =", "<a href=\"?a=1&copy=2\">q</a>", "q (?a=1&copy=2)"},
      {"comment", "a<!-- <b>hidden</b> -->b", "ab"},
      {"unclosed comment", "a<!-- b", "a"},
      {"comments HTML ends at once", "x <!--> visible <!---> too", "x visible too"},
      {"comment ended by --!>", "a<!-- b --!>c", "ac"},
      {"broken end tag", "a</ b>c</>d", "acd"},
      {"doctype", "<!DOCTYPE html><p>x</p>", "x"},
      {"unclosed tags", "<b>unclosed <i>tags", "unclosed tags"},
      {"tag cut off at the end", "text <b", "text"},
      {"a < that opens no tag", "1 < 2 and 3 > 2, a <3", "1 < 2 and 3 > 2, a <3"},
      {"references", "&amp; &lt;b&gt; &eacute; &#233; &#xE9; &#x1F600; &quot;&apos;",
       "& <b> \xC3\xA9 \xC3\xA9 \xC3\xA9 \xF0\x9F\x98\x80 \"'"},
      {"no-break space", "a&nbsp;b", "a\xC2\xA0" "b"},
      {"unknown and broken references stay", "&bogus; &#; &#xZ; &lt3;x", "&bogus; &#; &#xZ; <3;x"},
      {"HTML5 names, legacy ones without ;", "&check; &nbsp;x &amp &copy2026 &notin; &notit; &ngE;",
       "\xE2\x9C\x93 \xC2\xA0x & \xC2\xA9" "2026 \xE2\x88\x89 \xC2\xACit; \xE2\x89\xA7\xCC\xB8"},
      {"numbers of the C1 controls", "&#128; &#x9F;", "\xE2\x82\xAC \xC5\xB8"},
      {"references beyond Unicode", "&#0; &#xD800; &#99999999999;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"script and style dropped", "<script>if (a<b) x('</p>')</script><style>p{}</style>shown", "shown"},
      {"script end tag in other case", "<SCRIPT>x</Script>after", "after"},
      {"white space collapsed", "a\n   b\t\tc", "a b c"},
      {"pre kept as written", "<pre>  keep\n  this</pre>after", "  keep\n  this\nafter"},
      {"first newline of pre dropped", "<pre>\ncode\n\nmore</pre>", "code\n\nmore"},
      {"image without alt", "<img src=x>z", "z"},
      {"outer white space trimmed", "\n  <p> x </p>\n", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlToPlainText(c.html), c.text) << c.name;
}

// Text made of parts, each repeated to an equal share of size bytes.
std::string repeatedTo(size_t size, std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) {
    const size_t share = text.size() + size / parts.size();
    while (text.size() + part.size() <= share) text += part;
  }
  return text;
}

std::string repeated(std::string_view part, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += part;
  return text;
}

// A line inside quotes or lists deeper than a hundred levels starts with
// the markers of a hundred: the plain text of every line repeating all of
// them grows with the square of the message.
TEST(HtmlToPlainText, PrefixesLinesAHundredLevelsDeepAtMost) {
  EXPECT_EQ(htmlToPlainText(repeated("<blockquote>", 150) + "a<br>b"),
            repeated("> ", 100) + "a\n" + repeated("> ", 100) + "b");
  EXPECT_EQ(htmlToPlainText(repeated("<ul><li>", 150) + "a<br>b"), std::string(198, ' ') + "- a\n" + std::string(200, ' ') + "b");
  EXPECT_EQ(htmlToPlainText(repeated("<blockquote>", 100) + "a"), repeated("> ", 100) + "a");
}

// The largest messages (an environment variable holds 128 KiB) made of the
// patterns that once took the renderer time in the square of their length
// (up to 12 s, and a minute under the sanitizers): each must render well
// within the bound of a hang. bench/format.sh measures the figures.
TEST(MarkdownToHtml, RendersTheLargestMessagesWithoutHanging) {
  constexpr size_t kSize = 128 * 1024;
  struct Case {
    const char* name;
    bool html;  // the plain text of HTML, not the HTML of Markdown
    std::string text;
  };
  const Case cases[] = {
      {"tildes", false, repeatedTo(kSize, {"~a "})},
      {"tables", false, repeatedTo(kSize, {"|a|\n|-|\n\n"})},
      {"refused tables", false, repeatedTo(kSize, {"|a|b|\n|-|\n\n"})},
      {"escaped pipes in a code cell", false, "|a|\n|-|\n|`" + repeatedTo(kSize, {"\\|"}) + "`|"},
      {"images in emphasis", false, repeatedTo(kSize, {"*", "![](x)", "*"})},
      {"closers after links", false, repeatedTo(kSize, {"www.x/~a ~b~ [x](a*b)* "})},
      {"links in links", true, repeatedTo(kSize, {"<a href=\"x\">", "<br>"})},
      {"line breaks in a link", true, "<a href=\"x\">" + repeatedTo(kSize, {"<br>"}) + "</a>"},
      {"lines in deep quotes", true, repeatedTo(kSize, {"<blockquote>", "a<br>"})},
      {"lines in deep lists", true, repeatedTo(kSize, {"<ul><li>", "a<br>"})},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string shown = c.html ? htmlToPlainText(c.text) : markdownToHtml(c.text).value_or(c.text);
    EXPECT_FALSE(shown.empty()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
  }
}

// The deepest nesting of elements in HTML the renderer wrote.
int deepestNesting(std::string_view html) {
  int depth = 0, deepest = 0;
  for (size_t i = 0; (i = html.find('<', i)) != std::string_view::npos; ++i) {
    const size_t close = html.find('>', i);
    if (html[i + 1] == '/') --depth;
    else if (html[close - 1] != '/') deepest = std::max(deepest, ++depth);
  }
  return deepest;
}

// Matrix lets clients refuse HTML nested deeper than 100 elements; deeper
// levels are flattened into the last, their text kept.
TEST(MarkdownToHtml, NestsAtMostAHundredDeep) {
  struct Case {
    const char* name;
    std::string markdown;
    const char* text;  // what must still show
  };
  const Case cases[] = {
      {"quotes", std::string(120, '>') + " deep\n" + std::string(120, '>') + " and\n" + std::string(120, '>') + "\n" +
                     std::string(120, '>') + " after", "deep and<br />after"},
      {"lists", [] {
         std::string md;
         for (int i = 0; i < 80; ++i) md += std::string(2 * i, ' ') + "- item" + std::to_string(i) + "\n";
         return md;
       }(), "item79"},
      {"spans in a deep quote", std::string(99, '>') + " **bold *em* `c`** [l](https://x)", "bold em c l"},
  };
  for (const auto& c : cases) {
    const auto html = markdownToHtml(c.markdown);
    ASSERT_TRUE(html) << c.name;
    EXPECT_LE(deepestNesting(*html), 100) << c.name;
    EXPECT_NE(html->find(c.text), std::string::npos) << c.name << ": " << *html;
  }
}

// md4c reads past the end of a link destination left open at the end of the
// text; what lies behind the message must change nothing (a ")" there once
// crashed it).
TEST(MarkdownToHtml, BytesBehindTheTextDoNotCount) {
  for (const std::string text : {"[x](&\xfe\xff\xff\xfd_jar3", "[\x1a?](d\xfb\xff\xff\xff:\xf4" "a\\", "[a](b"}) {
    const std::string followed = text + ")))))))>\"'";
    EXPECT_EQ(markdownToHtml(std::string_view(followed).substr(0, text.size())), markdownToHtml(text)) << text;
  }
}

std::string collapsed(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}


// What a reader of a message sees, as one line: tags removed (an image
// counts as its alt text, which is what stands in its place when it is not
// shown), references decoded, every run of white space one space.
std::string visibleText(std::string_view html) {
  std::string text;
  for (size_t i = 0; i < html.size();) {
    if (html[i] != '<') {
      text += html[i++];
      continue;
    }
    const size_t close = html.find('>', i);
    if (close == std::string_view::npos) break;
    const std::string_view tag = html.substr(i, close - i);
    if (tag.rfind("<img", 0) == 0) {
      const size_t alt = tag.find(" alt=\"");
      if (alt != std::string_view::npos) text += tag.substr(alt + 6, tag.find('"', alt + 6) - alt - 6);
    }
    // Inline elements join the text around them; every other edge is a break.
    static constexpr std::string_view inlineTags[] = {"em", "strong", "code", "del", "a"};
    const std::string_view name = tag.substr(tag.size() > 1 && tag[1] == '/' ? 2 : 1);
    const bool isInline = std::any_of(std::begin(inlineTags), std::end(inlineTags), [&](std::string_view t) {
      return name.rfind(t, 0) == 0 && (name.size() == t.size() || name[t.size()] == ' ');
    });
    if (!isInline) text += ' ';
    i = close + 1;
  }
  return collapsed(htmlToPlainText(text));
}


json loadExamples(const char* file) {
  const fs::path path = fs::path(ROOMCAST_VECTORS_DIR) / "markdown" / file;
  std::ifstream in(path, std::ios::binary);
  json examples = json::parse(in, nullptr, false);
  if (!in || examples.is_discarded() || !examples.is_array()) {
    ADD_FAILURE() << "not an example file: " << path;
    return json::array();
  }
  return examples;
}

struct Collection {
  const char* file;
  std::map<int, const char*> differences;  // example number: why its text differs on purpose
};

std::map<int, const char*> differing(std::initializer_list<int> numbers, const char* why,
                                     std::map<int, const char*> more = {}) {
  for (const int n : numbers) more.emplace(n, why);
  return more;
}

constexpr const char* kRawHtml = "raw HTML shows as text, where cmark-gfm leaves it out";
constexpr const char* kOnlyDefinitions = "a message of link definitions alone, which show nothing, is sent as written";

TEST(MarkdownToHtml, ShowsTheTextCmarkGfmShows) {
  const Collection collections[] = {
      {"commonmark-0.30.json",
       differing({21,  31,  148, 149, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159, 160, 161, 162, 163,
                  164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175, 176, 177, 178, 179, 180, 181,
                  182, 183, 184, 185, 186, 187, 188, 189, 190, 191, 201, 308, 309, 344, 474, 475, 476, 490,
                  493, 523, 535, 612, 613, 614, 615, 616, 622, 624, 627, 628, 629, 630, 631, 642, 643},
                 kRawHtml,
                 {{207, kOnlyDefinitions},
                  // CommonMark 0.30 allows seven digits; cmark-gfm 0.29 decodes the eight of
                  // "&#87654321;" (to U+FFFD), md4c shows them as written, as 0.30 says.
                  {28, "an eight-digit numeric reference is text"}})},
      {"gfm-0.29.json",
       differing({118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134, 135,
                  136, 137, 138, 139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151, 152, 153,
                  154, 155, 156, 157, 158, 159, 160, 170, 288, 289, 317, 327, 354, 484, 485, 486, 500, 503,
                  532, 544, 632, 633, 634, 635, 636, 642, 644, 647, 648, 649, 650, 651, 653, 663, 664},
                 kRawHtml, {{176, kOnlyDefinitions}, {188, kOnlyDefinitions}})},
  };
  for (const Collection& collection : collections) {
    int matching = 0, total = 0;
    for (const json& e : loadExamples(collection.file)) {
      const std::string markdown = e.at("markdown");
      const auto html = markdownToHtml(markdown);
      // Without markup the message is its text as given.
      const std::string ours = html ? visibleText(*html) : collapsed(markdown);
      const std::string theirs = visibleText(e.at("cmark_gfm").get<std::string>());
      const int number = e.at("example");
      ++total;
      if (ours == theirs) ++matching;
      const auto why = collection.differences.find(number);
      if (why == collection.differences.end()) {
        EXPECT_EQ(ours, theirs) << collection.file << " example " << number << ": " << markdown;
      } else {
        EXPECT_NE(ours, theirs) << collection.file << " example " << number << " now matches; it no longer differs because "
                                << why->second;
      }
    }
    std::printf("%s: %d of %d examples show the same text\n", collection.file, matching, total);
  }
}

}  // namespace
}  // namespace roomcast
