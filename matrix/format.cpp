// Markdown to HTML over md4c's parser with roomcast's own rendering (the
// link rules and line breaks of chat messages), and HTML to its plain text
// with a small tokenizer: the plain text needs no tree, only the tags' names.
#include "matrix/format.h"

#include <md4c.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/ascii.h"

namespace roomcast {

namespace {

// Names held in place, not pointed to: the table then needs no relocation
// when the program loads, and costs no page until a reference is decoded.
struct NamedReference {
  // The longest names here, such as "thetasym", have 8 letters, which with the closing zero byte
  // fill the 9 bytes. A longer name needs a larger array, or the table does not compile.
  char name[9];
  uint32_t codepoint;
};

// The named character references of HTML 4 and &apos;, in byte order of
// their names: the ones people write by hand.
constexpr NamedReference kNamedReferences[] = {
    {"AElig", 198}, {"Aacute", 193}, {"Acirc", 194}, {"Agrave", 192}, {"Alpha", 913}, {"Aring", 197},
    {"Atilde", 195}, {"Auml", 196}, {"Beta", 914}, {"Ccedil", 199}, {"Chi", 935}, {"Dagger", 8225},
    {"Delta", 916}, {"ETH", 208}, {"Eacute", 201}, {"Ecirc", 202}, {"Egrave", 200}, {"Epsilon", 917},
    {"Eta", 919}, {"Euml", 203}, {"Gamma", 915}, {"Iacute", 205}, {"Icirc", 206}, {"Igrave", 204},
    {"Iota", 921}, {"Iuml", 207}, {"Kappa", 922}, {"Lambda", 923}, {"Mu", 924}, {"Ntilde", 209},
    {"Nu", 925}, {"OElig", 338}, {"Oacute", 211}, {"Ocirc", 212}, {"Ograve", 210}, {"Omega", 937},
    {"Omicron", 927}, {"Oslash", 216}, {"Otilde", 213}, {"Ouml", 214}, {"Phi", 934}, {"Pi", 928},
    {"Prime", 8243}, {"Psi", 936}, {"Rho", 929}, {"Scaron", 352}, {"Sigma", 931}, {"THORN", 222},
    {"Tau", 932}, {"Theta", 920}, {"Uacute", 218}, {"Ucirc", 219}, {"Ugrave", 217}, {"Upsilon", 933},
    {"Uuml", 220}, {"Xi", 926}, {"Yacute", 221}, {"Yuml", 376}, {"Zeta", 918}, {"aacute", 225},
    {"acirc", 226}, {"acute", 180}, {"aelig", 230}, {"agrave", 224}, {"alefsym", 8501}, {"alpha", 945},
    {"amp", 38}, {"and", 8743}, {"ang", 8736}, {"apos", 39}, {"aring", 229}, {"asymp", 8776},
    {"atilde", 227}, {"auml", 228}, {"bdquo", 8222}, {"beta", 946}, {"brvbar", 166}, {"bull", 8226},
    {"cap", 8745}, {"ccedil", 231}, {"cedil", 184}, {"cent", 162}, {"chi", 967}, {"circ", 710},
    {"clubs", 9827}, {"cong", 8773}, {"copy", 169}, {"crarr", 8629}, {"cup", 8746}, {"curren", 164},
    {"dArr", 8659}, {"dagger", 8224}, {"darr", 8595}, {"deg", 176}, {"delta", 948}, {"diams", 9830},
    {"divide", 247}, {"eacute", 233}, {"ecirc", 234}, {"egrave", 232}, {"empty", 8709}, {"emsp", 8195},
    {"ensp", 8194}, {"epsilon", 949}, {"equiv", 8801}, {"eta", 951}, {"eth", 240}, {"euml", 235},
    {"euro", 8364}, {"exist", 8707}, {"fnof", 402}, {"forall", 8704}, {"frac12", 189}, {"frac14", 188},
    {"frac34", 190}, {"frasl", 8260}, {"gamma", 947}, {"ge", 8805}, {"gt", 62}, {"hArr", 8660},
    {"harr", 8596}, {"hearts", 9829}, {"hellip", 8230}, {"iacute", 237}, {"icirc", 238}, {"iexcl", 161},
    {"igrave", 236}, {"image", 8465}, {"infin", 8734}, {"int", 8747}, {"iota", 953}, {"iquest", 191},
    {"isin", 8712}, {"iuml", 239}, {"kappa", 954}, {"lArr", 8656}, {"lambda", 955}, {"lang", 9001},
    {"laquo", 171}, {"larr", 8592}, {"lceil", 8968}, {"ldquo", 8220}, {"le", 8804}, {"lfloor", 8970},
    {"lowast", 8727}, {"loz", 9674}, {"lrm", 8206}, {"lsaquo", 8249}, {"lsquo", 8216}, {"lt", 60},
    {"macr", 175}, {"mdash", 8212}, {"micro", 181}, {"middot", 183}, {"minus", 8722}, {"mu", 956},
    {"nabla", 8711}, {"nbsp", 160}, {"ndash", 8211}, {"ne", 8800}, {"ni", 8715}, {"not", 172},
    {"notin", 8713}, {"nsub", 8836}, {"ntilde", 241}, {"nu", 957}, {"oacute", 243}, {"ocirc", 244},
    {"oelig", 339}, {"ograve", 242}, {"oline", 8254}, {"omega", 969}, {"omicron", 959}, {"oplus", 8853},
    {"or", 8744}, {"ordf", 170}, {"ordm", 186}, {"oslash", 248}, {"otilde", 245}, {"otimes", 8855},
    {"ouml", 246}, {"para", 182}, {"part", 8706}, {"permil", 8240}, {"perp", 8869}, {"phi", 966},
    {"pi", 960}, {"piv", 982}, {"plusmn", 177}, {"pound", 163}, {"prime", 8242}, {"prod", 8719},
    {"prop", 8733}, {"psi", 968}, {"quot", 34}, {"rArr", 8658}, {"radic", 8730}, {"rang", 9002},
    {"raquo", 187}, {"rarr", 8594}, {"rceil", 8969}, {"rdquo", 8221}, {"real", 8476}, {"reg", 174},
    {"rfloor", 8971}, {"rho", 961}, {"rlm", 8207}, {"rsaquo", 8250}, {"rsquo", 8217}, {"sbquo", 8218},
    {"scaron", 353}, {"sdot", 8901}, {"sect", 167}, {"shy", 173}, {"sigma", 963}, {"sigmaf", 962},
    {"sim", 8764}, {"spades", 9824}, {"sub", 8834}, {"sube", 8838}, {"sum", 8721}, {"sup", 8835},
    {"sup1", 185}, {"sup2", 178}, {"sup3", 179}, {"supe", 8839}, {"szlig", 223}, {"tau", 964},
    {"there4", 8756}, {"theta", 952}, {"thetasym", 977}, {"thinsp", 8201}, {"thorn", 254}, {"tilde", 732},
    {"times", 215}, {"trade", 8482}, {"uArr", 8657}, {"uacute", 250}, {"uarr", 8593}, {"ucirc", 251},
    {"ugrave", 249}, {"uml", 168}, {"upsih", 978}, {"upsilon", 965}, {"uuml", 252}, {"weierp", 8472},
    {"xi", 958}, {"yacute", 253}, {"yen", 165}, {"yuml", 255}, {"zeta", 950}, {"zwj", 8205},
    {"zwnj", 8204},
};

// Zero, surrogates and values past 0x10FFFF become U+FFFD first, so the branches below see only
// code points that UTF-8 can encode. For example 8364 (0x20AC) takes the three-byte branch and
// gives E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(char c) { return isAsciiAlpha(c) || isAsciiDigit(c); }

// Decodes the character reference at the start of text ("&amp;", "&#38;",
// "&#x26;") into out and gives its length, or 0 when text does not start
// with one that is known; the "&" is then plain text.
size_t decodeReference(std::string_view text, std::string& out) {
  // Three bytes is the least that can decode, as in "&#1", because a numeric reference may lack
  // its semicolon. Every return of 0 in this function comes before anything is appended, so
  // callers can go on with out as it was.
  if (text.size() < 3 || text[0] != '&') return 0;
  if (text[1] == '#') {
    const bool hex = text.size() > 2 && (text[2] == 'x' || text[2] == 'X');
    size_t i = hex ? 3 : 2;
    const size_t start = i;
    uint32_t cp = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      uint32_t digit;
      // Setting bit 0x20 folds "A" to "F" onto "a" to "f", so one range test serves both cases.
      if (isAsciiDigit(c)) digit = static_cast<uint32_t>(c - '0');
      else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') digit = static_cast<uint32_t>((c | 0x20) - 'a' + 10);
      else break;
      // Past the range every value reads as U+FFFD; stop the number growing.
      cp = std::min<uint32_t>(cp * (hex ? 16 : 10) + digit, 0x110000);
    }
    // "&#;" and "&#x;" hold no digits and stay plain text.
    if (i == start) return 0;
    appendUtf8(out, cp);
    // The semicolon is counted when present but not required: "&#38;x" uses 5 bytes and "&#38x"
    // uses 4.
    return i < text.size() && text[i] == ';' ? i + 1 : i;
  }
  // A name is read up to 32 characters, which bounds the work when a long run of letters follows a
  // "&".
  size_t i = 1;
  while (i < text.size() && i <= 32 && isAsciiAlnum(text[i])) ++i;
  // Unlike a number, a name must end in a semicolon, so "&copy 2" stays as typed.
  if (i == 1 || i >= text.size() || text[i] != ';') return 0;
  const std::string_view name = text.substr(1, i - 1);
  const auto* end = std::end(kNamedReferences);
  // The binary search relies on the byte order of the table, where capitals sort before small
  // letters ("Zeta" before "aacute"). An entry added out of order may not be found, or may hide
  // others.
  const auto* found = std::lower_bound(std::begin(kNamedReferences), end, name,
                                       [](const NamedReference& r, std::string_view n) { return n.compare(r.name) > 0; });
  // lower_bound gives the first name not less than the one sought, which may be a different one,
  // so equality is checked here. Letter case counts: "&amp;" is known, "&AMP;" is not.
  if (found == end || name != found->name) return 0;
  appendUtf8(out, found->codepoint);
  return i + 1;
}

// Double quotes are escaped as well, so the result fits both in text and in a double-quoted
// attribute value. Single quotes are not, so attributes built with this must use double quotes.
void appendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// The scheme of a link target as a browser reads it: tabs and line breaks
// anywhere and control characters around it do not count. Nothing for a
// relative target.
std::optional<std::string> linkScheme(std::string_view target) {
  std::string t;
  // With these characters dropped first, a target such as "ht", a tab and "tps:x" reads as scheme
  // "https".
  for (const char c : target)
    if (c != '\t' && c != '\n' && c != '\r') t += c;
  // The cast to unsigned in the loop matters: where char is signed, UTF-8 bytes from 0x80 up would
  // be negative and be skipped as if they were control characters.
  size_t b = 0;
  while (b < t.size() && static_cast<unsigned char>(t[b]) <= 0x20) ++b;
  size_t i = b;
  if (i == t.size() || !isAsciiAlpha(t[i])) return std::nullopt;
  while (i < t.size() && (isAsciiAlnum(t[i]) || t[i] == '+' || t[i] == '-' || t[i] == '.')) ++i;
  // The scan stops at the first character a scheme cannot hold, so in "a/b:c" it ends at the slash
  // and the target counts as relative, despite the later colon.
  if (i == t.size() || t[i] != ':') return std::nullopt;
  return asciiLower(std::string_view(t).substr(b, i - b));
}

// What a browser makes of an attribute that md4c hands over in pieces:
// references decoded. Nothing when a reference this table does not know
// stands before the scheme's colon, since a browser may know it and read
// another scheme than the one seen here.
std::optional<std::string> decodedAttribute(const MD_ATTRIBUTE& a) {
  std::string out;
  // md4c's offsets carry one entry more than there are pieces, equal to size, so reading i + 1 is
  // valid for the last piece too. "a&amp;b" has offsets 0, 1, 6, 7. An empty attribute ends the
  // loop at once.
  for (unsigned i = 0; a.substr_offsets[i] < a.size; ++i) {
    const std::string_view piece(a.text + a.substr_offsets[i], a.substr_offsets[i + 1] - a.substr_offsets[i]);
    switch (a.substr_types[i]) {
      case MD_TEXT_ENTITY:
        if (decodeReference(piece, out) == 0) {
          if (out.find(':') == std::string::npos) return std::nullopt;
          out += piece;
        }
        break;
      case MD_TEXT_NULLCHAR: appendUtf8(out, 0xFFFD); break;
      default: out += piece;
    }
  }
  return out;
}

// An attribute value as md4c hands it over: references kept as written (they
// mean the same in HTML), everything else escaped, and the bytes that cannot
// stand in a URL percent-encoded.
void appendAttribute(std::string& out, const MD_ATTRIBUTE& a, bool url) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned i = 0; a.substr_offsets[i] < a.size; ++i) {
    const std::string_view piece(a.text + a.substr_offsets[i], a.substr_offsets[i + 1] - a.substr_offsets[i]);
    // Escaping a reference would turn "&amp;" into "&amp;amp;" and change what the reader gets.
    if (a.substr_types[i] == MD_TEXT_ENTITY) {
      out += piece;
      continue;
    }
    if (a.substr_types[i] == MD_TEXT_NULLCHAR) {
      // Both forms are U+FFFD in UTF-8, percent-encoded for a URL and as raw bytes elsewhere.
      out += url ? "%EF%BF%BD" : "\xEF\xBF\xBD";
      continue;
    }
    for (const char c : piece) {
      const auto u = static_cast<unsigned char>(c);
      // A space becomes "%20": the high half of 0x20 is 2 and the low half 0. A "%" is left alone,
      // so a target that is already encoded is not encoded twice, and bytes from 0x80 up pass
      // through unchanged.
      if (url && (u <= 0x20 || u == 0x7F)) {
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 0xF];
      } else {
        appendEscaped(out, std::string_view(&c, 1));
      }
    }
  }
}

// Turns md4c's callbacks into HTML, appended to out_ in document order, or to image_ while an
// image is open. The state is not reset, so one object renders one text. It keeps only a view of
// the source, which must outlive render().
class MarkdownRenderer {
 public:
  explicit MarkdownRenderer(std::string_view source) : source_(source) {}

  // Gives nothing when parsing fails or when the HTML would say no more than the source text does;
  // markup_ records whether any callback saw a difference.
  std::optional<std::string> render() {
    MD_PARSER parser{};
    // With raw HTML turned off, md4c reports tags in the source as ordinary text, which text()
    // escapes: "<b>" comes out as "&lt;b&gt;".
    parser.flags = MD_FLAG_NOHTML | MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_STRIKETHROUGH | MD_FLAG_TABLES;
    // Lambdas without captures convert to the plain function pointers md4c wants. The object
    // itself travels as the user pointer, passed last to md_parse, and self() casts it back.
    parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return self(u)->enterBlock(t, d); };
    parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) { return self(u)->leaveBlock(t, d); };
    parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return self(u)->enterSpan(t, d); };
    parser.leave_span = [](MD_SPANTYPE t, void*, void* u) { return self(u)->leaveSpan(t); };
    parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) { return self(u)->text(t, s, n); };
    // The callbacks all return 0 and so never stop the parser; a nonzero result is a failure of
    // md4c itself.
    if (md_parse(source_.data(), static_cast<MD_SIZE>(source_.size()), &parser, this) != 0) return std::nullopt;
    // One paragraph is the message itself, not a paragraph of it.
    if (topBlocks_ == 1 && firstTop_ == MD_BLOCK_P) {
      constexpr std::string_view open = "<p>", close = "</p>\n";
      // For "<p>Hi</p>\n", 10 bytes long, this keeps 10 - 3 - 5 = 2 bytes from offset 3, "Hi". The
      // two literals must match what enterBlock and leaveBlock write for a paragraph.
      out_ = out_.substr(open.size(), out_.size() - open.size() - close.size());
    } else {
      // Several blocks, or a single one that is not a paragraph, count as markup even without any
      // span. An empty document has no blocks and leaves markup_ false.
      markup_ = markup_ || topBlocks_ > 0;
    }
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    // "a *b*" gets HTML, while plain words, even over two lines, give nothing.
    if (!markup_) return std::nullopt;
    return out_;
  }

 private:
  static MarkdownRenderer* self(void* user) { return static_cast<MarkdownRenderer*>(user); }

  int enterBlock(MD_BLOCKTYPE type, void* detail) {
    if (type == MD_BLOCK_DOC) return 0;
    // The short circuit counts only blocks opened at depth 0. For a quote holding a paragraph,
    // topBlocks_ becomes 1 and firstTop_ the quote; the inner paragraph arrives at depth 1 and is
    // not counted. The document block has returned above, so it is not counted either.
    if (depth_++ == 0 && topBlocks_++ == 0) firstTop_ = type;
    switch (type) {
      case MD_BLOCK_QUOTE: out_ += "<blockquote>\n"; break;
      case MD_BLOCK_UL: out_ += "<ul>\n"; break;
      case MD_BLOCK_OL: {
        const unsigned start = static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start;
        // The start attribute is written only for lists that do not begin at 1: a list opened by
        // "3." gives <ol start="3">.
        out_ += start == 1 ? "<ol>\n" : "<ol start=\"" + std::to_string(start) + "\">\n";
        break;
      }
      // In a tight list md4c sends no paragraph blocks, so the item's text follows <li> directly.
      case MD_BLOCK_LI: out_ += "<li>"; break;
      case MD_BLOCK_HR: out_ += "<hr />\n"; break;
      case MD_BLOCK_H: out_ += "<h" + std::to_string(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level) + ">"; break;
      case MD_BLOCK_CODE: {
        const auto* code = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        out_ += "<pre><code";
        // Indented code and fences without an info string have no language, and then no class is
        // written.
        if (code->lang.size > 0) {
          out_ += " class=\"language-";
          appendAttribute(out_, code->lang, false);
          out_ += '"';
        }
        out_ += '>';
        break;
      }
      case MD_BLOCK_P: out_ += "<p>"; break;
      case MD_BLOCK_TABLE: out_ += "<table>\n"; break;
      case MD_BLOCK_THEAD: out_ += "<thead>\n"; break;
      case MD_BLOCK_TBODY: out_ += "<tbody>\n"; break;
      case MD_BLOCK_TR: out_ += "<tr>\n"; break;
      case MD_BLOCK_TH: out_ += "<th>"; break;
      case MD_BLOCK_TD: out_ += "<td>"; break;
      default: break;
    }
    return 0;
  }

  int leaveBlock(MD_BLOCKTYPE type, void* detail) {
    if (type == MD_BLOCK_DOC) return 0;
    // Pairs with the increment in enterBlock. Both skip the document block, so the count is back
    // at 0 between top-level blocks.
    --depth_;
    switch (type) {
      case MD_BLOCK_QUOTE: out_ += "</blockquote>\n"; break;
      case MD_BLOCK_UL: out_ += "</ul>\n"; break;
      case MD_BLOCK_OL: out_ += "</ol>\n"; break;
      case MD_BLOCK_LI: out_ += "</li>\n"; break;
      case MD_BLOCK_H: out_ += "</h" + std::to_string(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level) + ">\n"; break;
      case MD_BLOCK_CODE: out_ += "</code></pre>\n"; break;
      case MD_BLOCK_P: out_ += "</p>\n"; break;
      case MD_BLOCK_TABLE: out_ += "</table>\n"; break;
      case MD_BLOCK_THEAD: out_ += "</thead>\n"; break;
      case MD_BLOCK_TBODY: out_ += "</tbody>\n"; break;
      case MD_BLOCK_TR: out_ += "</tr>\n"; break;
      case MD_BLOCK_TH: out_ += "</th>\n"; break;
      case MD_BLOCK_TD: out_ += "</td>\n"; break;
      default: break;
    }
    return 0;
  }

  int enterSpan(MD_SPANTYPE type, void* detail) {
    // Set before the image check, so any span at all makes the HTML worth giving.
    markup_ = true;
    if (imageDepth_ > 0) {
      // An image's description becomes its alt text, without markup.
      if (type == MD_SPAN_IMG) ++imageDepth_;
      return 0;
    }
    switch (type) {
      case MD_SPAN_EM: out_ += "<em>"; break;
      case MD_SPAN_STRONG: out_ += "<strong>"; break;
      case MD_SPAN_CODE: out_ += "<code>"; break;
      case MD_SPAN_DEL: out_ += "<del>"; break;
      case MD_SPAN_A: {
        const auto* a = static_cast<MD_SPAN_A_DETAIL*>(detail);
        // The check runs on the decoded target, as a browser would read it, while the output is
        // written from the original pieces with their references intact.
        const auto target = decodedAttribute(a->href);
        out_ += "<a";
        // A target that is refused or cannot be decoded loses only its href; the <a> is still
        // written, so the link text stays and the closing tag has its partner.
        if (target && allowedLinkTarget(*target)) {
          out_ += " href=\"";
          appendAttribute(out_, a->href, true);
          out_ += '"';
        }
        if (a->title.size > 0) {
          out_ += " title=\"";
          appendAttribute(out_, a->title, false);
          out_ += '"';
        }
        out_ += '>';
        break;
      }
      case MD_SPAN_IMG: {
        const auto* img = static_cast<MD_SPAN_IMG_DETAIL*>(detail);
        ++imageDepth_;
        // Assignment, not appending: it discards the previous image's markup.
        image_ = "<img";
        const auto target = decodedAttribute(img->src);
        // Chat clients show images from the homeserver's media store only.
        if (target && (allowedLinkTarget(*target) || linkScheme(*target) == "mxc")) {
          image_ += " src=\"";
          appendAttribute(image_, img->src, true);
          image_ += '"';
        }
        if (img->title.size > 0) {
          image_ += " title=\"";
          appendAttribute(image_, img->title, false);
          image_ += '"';
        }
        // The alt value stays open here. text() adds the description to image_, and leaveSpan
        // closes the quote and the tag, so nothing else may be appended to image_ after this.
        image_ += " alt=\"";
        break;
      }
      default: break;
    }
    return 0;
  }

  int leaveSpan(MD_SPANTYPE type) {
    if (imageDepth_ > 0) {
      // Only the end of an image lowers the count, and only at 0 is the finished tag moved to
      // out_. Other spans inside a description leave no trace, as enterSpan wrote no opening tag
      // for them.
      if (type == MD_SPAN_IMG && --imageDepth_ == 0) {
        out_ += image_;
        out_ += "\" />";
      }
      return 0;
    }
    switch (type) {
      case MD_SPAN_EM: out_ += "</em>"; break;
      case MD_SPAN_STRONG: out_ += "</strong>"; break;
      case MD_SPAN_CODE: out_ += "</code>"; break;
      case MD_SPAN_DEL: out_ += "</del>"; break;
      case MD_SPAN_A: out_ += "</a>"; break;
      default: break;
    }
    return 0;
  }

  int text(MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size) {
    const std::string_view piece(data, size);
    // While an image is open, its description is collected in image_; text() is the only callback
    // that writes there between the image's start and end.
    std::string& out = imageDepth_ > 0 ? image_ : out_;
    switch (type) {
      case MD_TEXT_NULLCHAR: out += "\xEF\xBF\xBD"; break;
      case MD_TEXT_BR:
        markup_ = true;
        [[fallthrough]];
      // A soft break shows as a line break too, but does not set markup_, since the source already
      // has its newline there. In alt text a space stands in, because a tag cannot stand in an
      // attribute value.
      case MD_TEXT_SOFTBR: out += imageDepth_ > 0 ? " " : "<br />"; break;
      case MD_TEXT_ENTITY:
        // The source holds the reference while the reader sees its character, so plain text would
        // not do. The piece goes out unescaped, as escaping would show the reference itself.
        markup_ = true;
        out += piece;
        break;
      // The byte before the piece is read only when data lies past the first byte of source_; text
      // that md4c supplies from its own storage fails the range test. For "\*" the piece is "*",
      // and the backslash before it sets markup_.
      case MD_TEXT_NORMAL:
        // md4c hands over an escaped character on its own, right behind its
        // backslash: the text as sent would differ from the text as shown.
        if (data > source_.data() && data <= source_.data() + source_.size() && data[-1] == '\\') markup_ = true;
        appendEscaped(out, piece);
        break;
      // Code text arrives here with its newlines, which are kept. It need not set markup_, because
      // the code span or code block around it already has that effect.
      default: appendEscaped(out, piece);
    }
    return 0;
  }

  std::string_view source_;
  std::string out_;
  std::string image_;  // the <img> being written, up to its alt text
  int imageDepth_ = 0;
  int depth_ = 0;
  int topBlocks_ = 0;
  // The document type serves as "no block yet", since enterBlock returns before it could ever
  // store it.
  MD_BLOCKTYPE firstTop_ = MD_BLOCK_DOC;
  // True once something was seen that makes the HTML differ from the source as typed.
  bool markup_ = false;
};

// Elements whose edges are line edges in the text a reader sees.
bool isBlockElement(std::string_view name) {
  static constexpr std::string_view blocks[] = {
      "address", "article", "aside",  "blockquote", "caption", "dd",     "details", "div",    "dl",
      "dt",      "fieldset", "figcaption", "figure", "footer", "form",   "h1",      "h2",     "h3",
      "h4",      "h5",      "h6",     "header",     "hr",      "li",     "main",    "nav",    "ol",
      "p",       "pre",     "section", "summary",   "table",   "tr",     "ul"};
  // Names are compared exactly, so callers must pass them in lower case, as htmlToPlainText does.
  return std::find(std::begin(blocks), std::end(blocks), name) != std::end(blocks);
}

// Elements whose contents are not text for the reader.
bool isHiddenElement(std::string_view name) {
  return name == "script" || name == "style" || name == "template" || name == "title" || name == "head";
}

// Builds the visible text, collapsing white space as a browser does. A space is only remembered in
// space_ and written when a visible character follows, so none ends up beside a line edge outside
// <pre>.
class PlainTextWriter {
 public:
  void text(std::string_view piece) {
    for (const char c : piece) {
      if (pre_ > 0) {
        out_ += c;
        continue;
      }
      // These are ASCII white space only. A no-break space arrives as UTF-8 bytes and is kept.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        space_ = true;
        continue;
      }
      // "a", a newline, two spaces and "b" give "a b": the run sets space_ once, and "b" writes a
      // single space. At the start of the output or of a line it is dropped.
      if (space_ && !out_.empty() && out_.back() != '\n') out_ += ' ';
      space_ = false;
      out_ += c;
    }
  }
  // Adds a newline each time, so two <br> in a row leave an empty line, unlike blockEdge, which
  // adds one only when the line has content.
  void lineBreak() {
    out_ += '\n';
    space_ = false;
  }
  void blockEdge() {
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    space_ = false;
  }
  void enterPre() { ++pre_; }
  void leavePre() {
    // A stray </pre> must not take the count below 0, or the next <pre> would bring it only to 0
    // and its white space would be collapsed.
    if (pre_ > 0) --pre_;
  }
  std::string finish() {
    size_t end = out_.size();
    while (end > 0 && (out_[end - 1] == '\n' || out_[end - 1] == ' ')) --end;
    // Only newlines are trimmed at the front: a leading space can come only from <pre>, where it
    // is indentation to keep.
    size_t begin = 0;
    while (begin < end && out_[begin] == '\n') ++begin;
    return out_.substr(begin, end - begin);
  }

 private:
  std::string out_;
  bool space_ = false;
  int pre_ = 0;
};

// Decodes the references of a run of text.
std::string decodeText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      // Decoded output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<". On 0 the
      // "&" is copied below as an ordinary character.
      if (const size_t used = decodeReference(text.substr(i), out)) {
        i += used;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// From just after "<name" (or "</name") to just after the closing ">",
// stepping over quoted attribute values, which may hold ">". npos when the
// tag never closes.
size_t tagEnd(std::string_view html, size_t i) {
  while (i < html.size()) {
    const char c = html[i];
    if (c == '>') return i + 1;
    // A quote opens a value only right after "=" and optional white space; elsewhere in a tag it
    // is skipped like any other character. In <a t="x>y">z the scan jumps from the opening quote
    // past the closing one and returns 11, the position of "z".
    if (c == '=') {
      ++i;
      while (i < html.size() && (html[i] == ' ' || html[i] == '\t' || html[i] == '\n' || html[i] == '\r')) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const size_t close = html.find(html[i], i + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        i = close + 1;
      }
      // Goes back without advancing, since i may already be at the ">" that ends the tag, as in <a
      // x=>.
      continue;
    }
    ++i;
  }
  return std::string_view::npos;
}

// The position of "</name" (any letter case) from i on, or npos.
size_t findEndTag(std::string_view html, size_t i, std::string_view name) {
  for (; (i = html.find("</", i)) != std::string_view::npos; i += 2) {
    // Only the text of html is lowered, so name must already be in lower case.
    if (asciiLower(html.substr(i + 2, name.size())) != name) continue;
    const size_t after = i + 2 + name.size();
    // The next character must not continue the name: when looking for "head", "</header>" is
    // passed over.
    if (after == html.size() || !isAsciiAlnum(html[after])) return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool allowedLinkTarget(std::string_view decodedTarget) {
  const auto scheme = linkScheme(decodedTarget);
  // Relative targets have no scheme to refuse. The caller must pass the target with its references
  // decoded, since linkScheme does not decode them.
  if (!scheme) return true;
  static constexpr std::string_view allowed[] = {"http", "https", "ftp", "mailto", "magnet"};
  return std::find(std::begin(allowed), std::end(allowed), *scheme) != std::end(allowed);
}

std::optional<std::string> markdownToHtml(std::string_view markdown) {
  return MarkdownRenderer(markdown).render();
}

std::string htmlToPlainText(std::string_view html) {
  PlainTextWriter writer;
  size_t i = 0;
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    // References are decoded only in the text between tags, after the "<" was located, so
    // "&lt;b&gt;" yields the visible text "<b>" and is never taken for a tag.
    writer.text(decodeText(html.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i)));
    if (lt == std::string_view::npos) break;
    i = lt;
    if (html.compare(i, 4, "<!--") == 0) {
      const size_t close = html.find("-->", i + 4);
      // A comment that never closes swallows the rest of the input.
      i = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    const bool closing = i + 1 < html.size() && html[i + 1] == '/';
    const size_t nameStart = i + (closing ? 2 : 1);
    if (nameStart < html.size() && (html[nameStart] == '!' || html[nameStart] == '?')) {
      // A doctype or processing instruction: nothing a reader sees.
      const size_t close = html.find('>', nameStart);
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    if (nameStart >= html.size() || !isAsciiAlpha(html[nameStart])) {
      writer.text("<");  // a "<" that opens no tag is text
      // Steps over the "<" alone, so what follows is read as text: "a < b" comes through
      // unchanged.
      ++i;
      continue;
    }
    size_t nameEnd = nameStart;
    while (nameEnd < html.size() && isAsciiAlnum(html[nameEnd])) ++nameEnd;
    const std::string name = asciiLower(html.substr(nameStart, nameEnd - nameStart));
    const size_t end = tagEnd(html, nameEnd);
    if (end == std::string_view::npos) break;  // a tag cut off at the end shows nothing
    i = end;
    if (name == "br") {
      writer.lineBreak();
      continue;
    }
    if (!closing && isHiddenElement(name)) {
      const size_t close = findEndTag(html, i, name);
      // The contents are skipped without being tokenized, so a "<" in a script opens nothing. i
      // stops at the end tag itself, which the next round reads as a closing tag that adds no
      // text.
      i = close == std::string_view::npos ? html.size() : close;
      continue;
    }
    // Opening and closing tags both mark an edge. For "<p>a</p><p>b</p>" the edge after "a" writes
    // a newline, the one before "b" finds it there and adds none, and finish() trims the last,
    // giving two lines.
    if (isBlockElement(name)) writer.blockEdge();
    if (name == "pre") closing ? writer.leavePre() : writer.enterPre();
  }
  return writer.finish();
}

}  // namespace roomcast
