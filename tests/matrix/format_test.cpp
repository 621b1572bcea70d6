// The HTML that Markdown messages carry, and the plain text that stands for
// an HTML message: tables of inputs and the exact texts they give.
#include "matrix/format.h"

#include <gtest/gtest.h>

namespace roomcast {
namespace {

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
      {"the allowed schemes", "[m](mailto:a@b.org) [g](magnet:?xt=1) [f](ftp://h/x)",
       "<a href=\"mailto:a@b.org\">m</a> <a href=\"magnet:?xt=1\">g</a> <a href=\"ftp://h/x\">f</a>"},
      {"relative link", "[here](/builds/42)", "<a href=\"/builds/42\">here</a>"},
      {"space in a target", "[x](<a b>)", "<a href=\"a%20b\">x</a>"},
      {"image from the media store", "![logo](mxc://hs/abc \"t\")", "<img src=\"mxc://hs/abc\" title=\"t\" alt=\"logo\" />"},
      {"image with a script target", "![logo *x*](javascript:x)", "<img alt=\"logo x\" />"},
      {"escaped markup differs from the text", "\\*not bold\\*", "*not bold*"},
      {"character reference", "&copy; 2026", "&copy; 2026"},
      {"two lines", "line one\nline two", std::nullopt},
      {"plain text", "build 42 passed", std::nullopt},
      {"plain text with special characters", "a & b < c", std::nullopt},
      {"spaces only", "   ", std::nullopt},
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
      {"list items", "<ul><li>one</li><li>two</li></ul>", "one\ntwo"},
      {"nested blocks", "<div>a<div>b</div>c</div>", "a\nb\nc"},
      {"attribute holding >", "<a title=\"x>y\" href='h>'>link</a> after", "link after"},
      {"unquoted attribute", "<a href=x>link</a>", "link"},
      {"comment", "a<!-- <b>hidden</b> -->b", "ab"},
      {"unclosed comment", "a<!-- b", "a"},
      {"doctype", "<!DOCTYPE html><p>x</p>", "x"},
      {"unclosed tags", "<b>unclosed <i>tags", "unclosed tags"},
      {"tag cut off at the end", "text <b", "text"},
      {"a < that opens no tag", "1 < 2 and 3 > 2, a <3", "1 < 2 and 3 > 2, a <3"},
      {"references", "&amp; &lt;b&gt; &eacute; &#233; &#xE9; &#x1F600; &quot;&apos;",
       "& <b> \xC3\xA9 \xC3\xA9 \xC3\xA9 \xF0\x9F\x98\x80 \"'"},
      {"no-break space", "a&nbsp;b", "a\xC2\xA0" "b"},
      {"unknown and broken references stay", "&bogus; &amp &#; &#xZ;", "&bogus; &amp &#; &#xZ;"},
      {"references beyond Unicode", "&#0; &#xD800; &#99999999999;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"script and style dropped", "<script>if (a<b) x('</p>')</script><style>p{}</style>shown", "shown"},
      {"script end tag in other case", "<SCRIPT>x</Script>after", "after"},
      {"white space collapsed", "a\n   b\t\tc", "a b c"},
      {"pre kept as written", "<pre>  keep\n  this</pre>after", "  keep\n  this\nafter"},
      {"image shows nothing", "<img src=x alt='y'>z", "z"},
      {"outer white space trimmed", "\n  <p> x </p>\n", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlToPlainText(c.html), c.text) << c.name;
}

}  // namespace
}  // namespace roomcast
