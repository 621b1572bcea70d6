// Markdown to HTML over md4c's parser with roomcast's own rendering (the
// link rules and line breaks of chat messages).
#include "matrix/markdown.h"

#include <md4c.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "matrix/html_reading.h"
#include "support/ascii.h"
#include "support/quote.h"

namespace roomcast {

namespace {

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

// What a browser makes of an attribute that md4c hands over in pieces:
// references decoded as HTML decodes them in an attribute.
std::string decodedAttribute(const MD_ATTRIBUTE& a) {
  std::string out;
  for (unsigned i = 0; a.substr_offsets[i] < a.size; ++i) {
    const std::string_view piece(a.text + a.substr_offsets[i], a.substr_offsets[i + 1] - a.substr_offsets[i]);
    switch (a.substr_types[i]) {
      case MD_TEXT_ENTITY: out += piece.substr(decodeReference(piece, out, true)); break;
      case MD_TEXT_NULLCHAR: appendUtf8(out, 0xFFFD); break;
      default: out += piece;
    }
  }
  return out;
}

// An attribute value as md4c hands it over: references HTML knows kept as
// written (they mean the same there), everything else escaped, and the
// bytes that cannot stand in a URL percent-encoded.
void appendAttribute(std::string& out, const MD_ATTRIBUTE& a, bool url) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned i = 0; a.substr_offsets[i] < a.size; ++i) {
    const std::string_view piece(a.text + a.substr_offsets[i], a.substr_offsets[i + 1] - a.substr_offsets[i]);
    if (a.substr_types[i] == MD_TEXT_ENTITY) {
      std::string decoded;
      if (decodeReference(piece, decoded, true) == piece.size()) {
        out += piece;
        continue;
      }
    }
    if (a.substr_types[i] == MD_TEXT_NULLCHAR) {
      out += url ? "%EF%BF%BD" : "\xEF\xBF\xBD";
      continue;
    }
    for (const char c : piece) {
      const auto u = static_cast<unsigned char>(c);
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

// What a pass over the Markdown learned about its tables, in lines of the
// text it read: the delimiter rows md4c took for tables, and those whose
// header row has another number of cells (no table, for GFM).
struct TableFindings {
  std::vector<size_t> accepted;
  std::vector<size_t> refused;
};

// The cells of a table row as GFM counts them: split at every "|" not
// behind a backslash, the row's leading and trailing "|" not counted. The
// line's container marks ("> ", list markers) come first and hold no "|".
size_t tableRowCells(std::string_view line) {
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '>')) ++i;
    size_t marker = i;
    while (marker < line.size() && isAsciiDigit(line[marker])) ++marker;
    if (marker > i && marker < line.size() && (line[marker] == '.' || line[marker] == ')')) ++marker;
    else if (marker == i && i < line.size() && (line[i] == '-' || line[i] == '+' || line[i] == '*')) ++marker;
    else break;
    if (marker < line.size() && line[marker] != ' ' && line[marker] != '\t') break;
    i = marker;
  }
  size_t end = line.size();
  while (end > i && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r')) --end;
  size_t pipes = 0;
  bool trailing = false;
  for (size_t k = i; k < end; ++k) {
    if (line[k] == '\\') {
      ++k;
      continue;
    }
    if (line[k] == '|') {
      ++pipes;
      trailing = k + 1 == end;
    }
  }
  const bool leading = i < end && line[i] == '|';
  if (leading && trailing && pipes == 1) return 1;
  return pipes + 1 - leading - trailing;
}

// A delimiter row of a table (after its container marks) whose cells md4c
// would refuse for being shorter than three characters, widened to three:
// GFM takes one "-". Nothing when the line is no such row.
std::optional<std::string> widenedDelimiterRow(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '>')) ++i;
  if (line.find('|', i) == std::string_view::npos) return std::nullopt;
  std::string out(line.substr(0, i));
  bool widened = false;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '|' || c == '\r') {
      out += c;
      ++i;
      continue;
    }
    const size_t start = i;
    if (line[i] == ':') ++i;
    const size_t dashes = i;
    while (i < line.size() && line[i] == '-') ++i;
    if (i == dashes) return std::nullopt;
    const size_t dashCount = i - dashes;
    if (i < line.size() && line[i] == ':') ++i;
    const size_t width = i - start;
    out += line.substr(start, dashes - start);
    out.append(dashCount + (width < 3 ? 3 - width : 0), '-');
    out += line.substr(dashes + dashCount, i - dashes - dashCount);
    widened = widened || width < 3;
    if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '|' && line[i] != '\r') return std::nullopt;
  }
  if (!widened) return std::nullopt;
  return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

class MarkdownRenderer {
 public:
  // md4c 0.4.8 reads past the end of its input inside a link destination
  // that the text leaves open ("[x](a" at the end): a ")" there crashes it,
  // other bytes change what it hands back. It reads a copy followed by
  // NULs, which close nothing, so the bytes behind the message never count.
  explicit MarkdownRenderer(std::string_view source)
      : padded_(std::string(source) + std::string(kPadding, '\0')), source_(padded_.data(), source.size()) {
    for (size_t i = 0; i <= source_.size(); i = source_.find('\n', i) + 1) {
      lineStarts_.push_back(i);
      if (source_.find('\n', i) == std::string_view::npos) break;
    }
  }

  // The HTML of the whole text, or nothing when md4c refuses it.
  std::optional<std::string> render() {
    MD_PARSER parser{};
    parser.flags = MD_FLAG_NOHTML | MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_STRIKETHROUGH | MD_FLAG_TABLES;
    parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return self(u)->enterBlock(t, d); };
    parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) { return self(u)->leaveBlock(t, d); };
    parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return self(u)->enterSpan(t, d); };
    parser.leave_span = [](MD_SPANTYPE t, void*, void* u) { return self(u)->leaveSpan(t); };
    parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) { return self(u)->text(t, s, n); };
    if (md_parse(source_.data(), static_cast<MD_SIZE>(source_.size()), &parser, this) != 0) return std::nullopt;
    noteGap(source_.size());
    // One paragraph is the message itself, not a paragraph of it.
    if (topBlocks_ == 1 && firstTop_ == MD_BLOCK_P && out_.rfind("<p>", 0) == 0) {
      constexpr std::string_view open = "<p>", close = "</p>\n";
      out_ = out_.substr(open.size(), out_.size() - open.size() - close.size());
    } else {
      markup_ = markup_ || topBlocks_ > 0;
    }
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    // Nothing to show (only link definitions): the text as given says more.
    if (out_.empty()) markup_ = false;
    return out_;
  }

  bool markup() const { return markup_; }
  const TableFindings& tables() const { return tables_; }

 private:
  static MarkdownRenderer* self(void* user) { return static_cast<MarkdownRenderer*>(user); }

  struct OpenSpan {
    MD_SPANTYPE type;
    size_t tagAt;       // where its opening tag starts in out_
    std::string marks;  // the delimiter run it stands for, once known
    bool written;       // false beyond the nesting bound: no tags
  };

  // Spans md4c leaves open across a block edge lost their closer to a link
  // target (md4c 0.4.8, "~a [](~)"): they were never spans, so their
  // delimiters go back as text, and a link closes, before any block starts
  // or ends, so that every element nests.
  void endOpenSpans() {
    writePendingCloserAtLineEnd();
    while (!spans_.empty()) {
      OpenSpan& s = spans_.back();
      if (s.written) {
        if (s.type == MD_SPAN_A || s.type == MD_SPAN_CODE) {
          out_ += closingTag(s.type);
        } else {
          const std::string marks =
              !s.marks.empty() ? s.marks : s.type == MD_SPAN_DEL ? "~" : s.type == MD_SPAN_STRONG ? "**" : "*";
          out_.replace(s.tagAt, std::string_view(openingTag(s.type)).size(), marks);
        }
        --nesting_;
      }
      popSpan();
    }
    forgetTildes();
  }

  void writeBlock(std::string_view html) {
    if (blockWritten_.back()) out_ += html;
  }

  int enterBlock(MD_BLOCKTYPE type, void* detail) {
    endOpenSpans();
    blockTypes_.push_back(type);
    if (type == MD_BLOCK_DOC) {
      blockWritten_.push_back(true);
      return 0;
    }
    if (depth_++ == 0 && topBlocks_++ == 0) firstTop_ = type;
    const bool written = nesting_ < kMaxNesting;
    if (!written && type != MD_BLOCK_TD && type != MD_BLOCK_TH && !out_.empty() && out_.back() != '\n' &&
        !(out_.size() >= 6 && out_.compare(out_.size() - 6, 6, "<br />") == 0))
      out_ += "<br />";  // a block flattened into the last level still starts a line
    if (!written && (type == MD_BLOCK_TD || type == MD_BLOCK_TH)) out_ += ' ';
    blockWritten_.push_back(written);
    if (written) ++nesting_;
    switch (type) {
      case MD_BLOCK_QUOTE: writeBlock("<blockquote>\n"); break;
      case MD_BLOCK_UL: writeBlock("<ul>\n"); break;
      case MD_BLOCK_OL: {
        const unsigned start = static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start;
        writeBlock(start == 1 ? "<ol>\n" : "<ol start=\"" + std::to_string(start) + "\">\n");
        break;
      }
      case MD_BLOCK_LI: writeBlock("<li>"); break;
      case MD_BLOCK_HR: writeBlock("<hr />\n"); break;
      case MD_BLOCK_H: writeBlock("<h" + std::to_string(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level) + ">"); break;
      case MD_BLOCK_CODE: {
        const auto* code = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        std::string tag = "<pre><code";
        if (code->lang.size > 0) {
          tag += " class=\"language-";
          appendAttribute(tag, code->lang, false);
          tag += '"';
        }
        writeBlock(tag + '>');
        break;
      }
      case MD_BLOCK_P: writeBlock("<p>"); break;
      case MD_BLOCK_TABLE:
        writeBlock("<table>\n");
        tableColumns_ = static_cast<MD_BLOCK_TABLE_DETAIL*>(detail)->col_count;
        tableHeaderSeen_ = false;
        break;
      case MD_BLOCK_THEAD: writeBlock("<thead>\n"); break;
      case MD_BLOCK_TBODY: writeBlock("<tbody>\n"); break;
      case MD_BLOCK_TR: writeBlock("<tr>\n"); break;
      case MD_BLOCK_TH: writeBlock("<th>"); break;
      case MD_BLOCK_TD: writeBlock("<td>"); break;
      default: break;
    }
    return 0;
  }

  int leaveBlock(MD_BLOCKTYPE type, void* detail) {
    endOpenSpans();
    if (type == MD_BLOCK_DOC) return 0;
    --depth_;
    switch (type) {
      case MD_BLOCK_QUOTE: writeBlock("</blockquote>\n"); break;
      case MD_BLOCK_UL: writeBlock("</ul>\n"); break;
      case MD_BLOCK_OL: writeBlock("</ol>\n"); break;
      case MD_BLOCK_LI: writeBlock("</li>\n"); break;
      case MD_BLOCK_H: writeBlock("</h" + std::to_string(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level) + ">\n"); break;
      case MD_BLOCK_CODE: writeBlock("</code></pre>\n"); break;
      case MD_BLOCK_P: writeBlock("</p>\n"); break;
      case MD_BLOCK_TABLE: writeBlock("</table>\n"); break;
      case MD_BLOCK_THEAD: writeBlock("</thead>\n"); break;
      case MD_BLOCK_TBODY: writeBlock("</tbody>\n"); break;
      case MD_BLOCK_TR: writeBlock("</tr>\n"); break;
      case MD_BLOCK_TH: writeBlock("</th>\n"); break;
      case MD_BLOCK_TD: writeBlock("</td>\n"); break;
      default: break;
    }
    if (blockWritten_.back()) --nesting_;
    blockWritten_.pop_back();
    blockTypes_.pop_back();
    return 0;
  }

  // The first text of a header cell tells which line the header row is:
  // md4c takes a table's columns from its delimiter row alone.
  void noteTableHeader(const MD_CHAR* data) {
    if (tableHeaderSeen_ || data < source_.data() || data > source_.data() + source_.size()) return;
    tableHeaderSeen_ = true;
    const size_t line = lineOf(static_cast<size_t>(data - source_.data()));
    const size_t end = lineEnd(line);
    const bool matches = tableRowCells(source_.substr(lineStarts_[line], end - lineStarts_[line])) == tableColumns_;
    (matches ? tables_.accepted : tables_.refused).push_back(line + 1);
  }

  int enterSpan(MD_SPANTYPE type, void* detail) {
    markup_ = true;
    if (imageDepth_ > 0) {
      // An image's description becomes its alt text, without markup.
      if (type == MD_SPAN_IMG) ++imageDepth_;
      return 0;
    }
    forgetTildes();
    pendingCloser_.reset();
    if (type == MD_SPAN_IMG) {
      enterImage(*static_cast<MD_SPAN_IMG_DETAIL*>(detail));
      return 0;
    }
    if (!closingTag(type)) return 0;
    const bool written = nesting_ < kMaxNesting && blockWritten_.back();
    spans_.push_back({type, out_.size(), "", written});
    ++openSpans_[type];
    if (!written) return 0;
    ++nesting_;
    if (type != MD_SPAN_A) {
      out_ += openingTag(type);
      return 0;
    }
    const auto* a = static_cast<MD_SPAN_A_DETAIL*>(detail);
    out_ += "<a";
    if (allowedLinkTarget(decodedAttribute(a->href))) {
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
    return 0;
  }

  // Clients show images from the homeserver's media store only (Element
  // drops every other <img>, alt text and all): any other image becomes a
  // link to it named by its alt text, or the alt text alone where the
  // scheme may not be opened or a link holds the image already.
  void enterImage(const MD_SPAN_IMG_DETAIL& img) {
    ++imageDepth_;
    imageAlt_.clear();
    imageOpen_.clear();
    imageClose_.clear();
    const std::string target = decodedAttribute(img.src);
    const bool inLink = openSpans_[MD_SPAN_A] > 0;
    if (nesting_ >= kMaxNesting || !blockWritten_.back()) return;
    // Both forms carry the source (as src or as href) and the title.
    auto open = [&](const char* start) {
      imageOpen_ = start;
      appendAttribute(imageOpen_, img.src, true);
      imageOpen_ += '"';
      if (img.title.size > 0) {
        imageOpen_ += " title=\"";
        appendAttribute(imageOpen_, img.title, false);
        imageOpen_ += '"';
      }
    };
    if (linkScheme(target) == "mxc") {
      open("<img src=\"");
      imageOpen_ += " alt=\"";
      imageClose_ = "\" />";
    } else if (!inLink && allowedLinkTarget(target)) {
      open("<a href=\"");
      imageOpen_ += '>';
      imageClose_ = "</a>";
    }
  }

  int leaveSpan(MD_SPANTYPE type) {
    if (imageDepth_ > 0) {
      if (type == MD_SPAN_IMG && --imageDepth_ == 0) {
        out_ += imageOpen_;
        out_ += imageAlt_;
        out_ += imageClose_;
      }
      return 0;
    }
    if (!closingTag(type)) return 0;
    if (openSpans_[type] == 0) {
      leaveUnopenedSpan(type);
      return 0;
    }
    const auto open = std::find_if(spans_.rbegin(), spans_.rend(), [&](const OpenSpan& s) { return s.type == type; });
    // md4c may leave spans out of order around a link: the ones opened
    // inside this one close with it, so the HTML stays well-formed.
    const size_t index = spans_.size() - 1 - static_cast<size_t>(open - spans_.rbegin());
    while (spans_.size() > index) {
      if (spans_.back().written) {
        out_ += closingTag(spans_.back().type);
        --nesting_;
      }
      popSpan();
    }
    forgetTildes();
    return 0;
  }

  void popSpan() {
    --openSpans_[spans_.back().type];
    spans_.pop_back();
  }

  // md4c 0.4.8 leaves a span it never entered when the opener stood in a
  // link target ("https://x/~a and ~b~", "www.x/__a__"): the closer's
  // delimiters would be lost. They go back as text, and a strikethrough
  // closes on a "~" of the same run length written as text since the last
  // span edge, as GFM pairs them.
  void leaveUnopenedSpan(MD_SPANTYPE type) {
    const char expected = type == MD_SPAN_DEL ? '~' : '\0';
    size_t at = lastTextEnd_, run = 0;
    const size_t most = type == MD_SPAN_EM ? 1 : 2;
    while (at + run < source_.size() && run < most &&
           (expected ? source_[at + run] == expected : (source_[at + run] == '*' || source_[at + run] == '_')) &&
           (run == 0 || source_[at + run] == source_[at]))
      ++run;
    if (run == 0) {
      // The closer stands after a link's target: the run right before the
      // next text tells.
      pendingCloser_ = type;
      return;
    }
    const std::string marks(source_.substr(at, run));
    lastTextEnd_ += run;
    if (type == MD_SPAN_DEL && blockWritten_.back() && nesting_ < kMaxNesting && lastTilde_[run - 1]) {
      out_.replace(*lastTilde_[run - 1], run, "<del>");
      out_ += "</del>";
      forgetTildes();
      return;
    }
    out_ += marks;
  }

  // A closer after a link's target at the end of its line.
  void writePendingCloserAtLineEnd() {
    if (!pendingCloser_) return;
    size_t end = lineEnd(lineOf(lastTextEnd_));
    while (end > lastTextEnd_ && (source_[end - 1] == ' ' || source_[end - 1] == '\t' || source_[end - 1] == '\r')) --end;
    writePendingCloser(end);
  }

  void writePendingCloser(size_t textAt) {
    const MD_SPANTYPE type = *pendingCloser_;
    pendingCloser_.reset();
    const size_t most = type == MD_SPAN_EM ? 1 : 2;
    size_t from = textAt;
    while (from > lastTextEnd_ && textAt - from < most &&
           (type == MD_SPAN_DEL ? source_[from - 1] == '~' : source_[from - 1] == '*' || source_[from - 1] == '_') &&
           (from == textAt || source_[from - 1] == source_[textAt - 1]))
      --from;
    out_ += source_.substr(from, textAt - from);
  }

  static const char* openingTag(MD_SPANTYPE type) {
    switch (type) {
      case MD_SPAN_EM: return "<em>";
      case MD_SPAN_STRONG: return "<strong>";
      case MD_SPAN_CODE: return "<code>";
      case MD_SPAN_DEL: return "<del>";
      default: return "";
    }
  }

  static const char* closingTag(MD_SPANTYPE type) {
    switch (type) {
      case MD_SPAN_EM: return "</em>";
      case MD_SPAN_STRONG: return "</strong>";
      case MD_SPAN_CODE: return "</code>";
      case MD_SPAN_DEL: return "</del>";
      case MD_SPAN_A: return "</a>";
      default: return nullptr;
    }
  }

  bool inSource(const MD_CHAR* data) const { return data >= source_.data() && data <= source_.data() + source_.size(); }

  int text(MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size) {
    const std::string_view piece(data, size);
    std::string& out = imageDepth_ > 0 ? imageAlt_ : out_;
    if (inSource(data) && pendingCloser_ && imageDepth_ == 0 && type != MD_TEXT_BR && type != MD_TEXT_SOFTBR)
      writePendingCloser(static_cast<size_t>(data - source_.data()));
    if (inSource(data)) {
      // The delimiters right before a span's first text are what it
      // stands for, should it turn out never to have been one.
      if (!spans_.empty() && spans_.back().marks.empty() && spans_.back().type != MD_SPAN_A &&
          spans_.back().type != MD_SPAN_CODE && imageDepth_ == 0) {
        const auto offset = static_cast<size_t>(data - source_.data());
        size_t from = offset;
        while (from > 0 && offset - from < 2 &&
               (source_[from - 1] == '~' || source_[from - 1] == '*' || source_[from - 1] == '_'))
          --from;
        spans_.back().marks = source_.substr(from, offset - from);
      }
      noteGap(static_cast<size_t>(data - source_.data()));
      lastTextEnd_ = static_cast<size_t>(data - source_.data()) + size;
    }
    if (blockType() == MD_BLOCK_TH) noteTableHeader(data);
    switch (type) {
      case MD_TEXT_NULLCHAR:
        for (MD_SIZE n = 0; n < size; ++n) out += "\xEF\xBF\xBD";
        break;
      case MD_TEXT_BR:
        markup_ = true;
        [[fallthrough]];
      case MD_TEXT_SOFTBR:
        if (imageDepth_ == 0) writePendingCloserAtLineEnd();
        out += imageDepth_ > 0 || !blockWritten_.back() ? " " : "<br />";
        forgetTildes();
        break;
      case MD_TEXT_ENTITY: {
        // md4c takes any "&name;" for a reference; one HTML does not know
        // is text, which a client must not read as "&lt" and the rest.
        std::string decoded;
        if (decodeReference(piece, decoded) == piece.size() && piece.back() == ';') {
          markup_ = true;
          out += piece;
        } else {
          appendEscaped(out, piece);
        }
        break;
      }
      case MD_TEXT_NORMAL:
        if (imageDepth_ == 0) noteTildes(piece);
        appendEscaped(out, piece);
        break;
      case MD_TEXT_CODE:
        // In a table cell "\|" is a "|" that does not end the cell, code or not.
        if (blockType() == MD_BLOCK_TD || blockType() == MD_BLOCK_TH) {
          // So is "\\|": a run of backslashes before a "|" goes whole.
          std::string unescaped;
          for (size_t i = 0; i < piece.size();) {
            size_t run = i;
            while (run < piece.size() && piece[run] == '\\') ++run;
            if (run == i) {
              unescaped += piece[i++];
              continue;
            }
            if (run == piece.size() || piece[run] != '|') unescaped += piece.substr(i, run - i);
            i = run;
          }
          appendEscaped(out, unescaped);
          break;
        }
        appendEscaped(out, piece);
        break;
      default: appendEscaped(out, piece);
    }
    return 0;
  }

  // Source that reaches the reader as no text (an escape's backslash, a
  // link definition) means the message is not its text as written.
  void noteGap(size_t until) {
    for (size_t i = lastTextEnd_; i < until && !markup_; ++i)
      if (source_[i] != ' ' && source_[i] != '\t' && source_[i] != '\n' && source_[i] != '\r') markup_ = true;
  }

  // The runs of "~" written as text that a stray closer may pair with: a
  // run followed by a character other than white space. A closer pairs
  // with the last one of its length, so only that one is kept.
  void noteTildes(std::string_view piece) {
    size_t at = out_.size();  // where piece[i] stands in out_ once escaped
    for (size_t i = 0; i < piece.size();) {
      if (piece[i] != '~') {
        at += escapedLength(piece[i++]);
        continue;
      }
      size_t run = 1;
      while (i + run < piece.size() && piece[i + run] == '~') ++run;
      if (run <= 2 && i + run < piece.size() && piece[i + run] != ' ' && piece[i + run] != '\t')
        lastTilde_[run - 1] = at;
      i += run;
      at += run;
    }
  }

  void forgetTildes() { lastTilde_[0] = lastTilde_[1] = std::nullopt; }

  static size_t escapedLength(char c) {
    switch (c) {
      case '&': return 5;
      case '<':
      case '>': return 4;
      case '"': return 6;
      default: return 1;
    }
  }

  // Lines are looked up, not searched for: a table row's cells each ask.
  size_t lineOf(size_t offset) const {
    return static_cast<size_t>(std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset) - lineStarts_.begin()) -
           1;
  }
  size_t lineEnd(size_t line) const { return line + 1 < lineStarts_.size() ? lineStarts_[line + 1] - 1 : source_.size(); }

  MD_BLOCKTYPE blockType() const { return blockTypes_.empty() ? MD_BLOCK_DOC : blockTypes_.back(); }

  static constexpr size_t kPadding = 64;
  std::string padded_;
  std::string_view source_;
  std::vector<size_t> lineStarts_;
  std::string out_;
  std::string imageAlt_, imageOpen_, imageClose_;  // the image being written
  int imageDepth_ = 0;
  std::vector<OpenSpan> spans_;  // open spans with a closing tag, innermost last
  std::vector<bool> blockWritten_;  // per open block: whether its tags are written
  std::vector<MD_BLOCKTYPE> blockTypes_;
  std::optional<size_t> lastTilde_[2];  // offset in out_ of the last run of one and of two
  int openSpans_[MD_SPAN_U + 1] = {};  // spans_ per type
  size_t lastTextEnd_ = 0;
  std::optional<MD_SPANTYPE> pendingCloser_;  // a closer md4c left after a link, not written yet
  int nesting_ = 0;
  int depth_ = 0;
  int topBlocks_ = 0;
  unsigned tableColumns_ = 0;
  bool tableHeaderSeen_ = true;
  TableFindings tables_;
  MD_BLOCKTYPE firstTop_ = MD_BLOCK_DOC;
  bool markup_ = false;
};

}  // namespace

std::optional<std::string> markdownToHtml(std::string_view markdown) {
  // GFM's tables, which md4c reads otherwise in two ways: a delimiter cell
  // of one or two dashes it refuses, so such rows are widened for it; and
  // a header row with another number of cells than the delimiter row is no
  // table for GFM, while md4c would drop the cells past the delimiter's
  // count. A first pass tells which rows made tables; rows widened for
  // nothing go back as written, and a refused table's delimiter row gets a
  // backslash before its first "|", which shows the same text.
  const std::vector<std::string_view> lines = splitLines(markdown);
  std::vector<std::optional<std::string>> widened(lines.size());
  bool anyWidened = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    widened[i] = widenedDelimiterRow(lines[i]);
    anyWidened = anyWidened || widened[i];
  }
  const auto join = [&](const auto& lineText) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += '\n';
      text += lineText(i);
    }
    return text;
  };
  const std::string first = anyWidened ? join([&](size_t i) { return widened[i] ? *widened[i] : std::string(lines[i]); })
                                       : std::string(markdown);
  MarkdownRenderer pass(first);
  auto html = pass.render();
  const TableFindings& tables = pass.tables();
  // The findings as a flag per line: searching them for every line would
  // cost the lines times the tables.
  std::vector<char> accepted(lines.size()), refused(lines.size());
  for (const size_t line : tables.accepted)
    if (line < lines.size()) accepted[line] = 1;
  for (const size_t line : tables.refused)
    if (line < lines.size()) refused[line] = 1;
  bool again = !tables.refused.empty();
  for (size_t i = 0; i < lines.size(); ++i) again = again || (widened[i] && !accepted[i]);
  if (!again) return html && pass.markup() ? html : std::nullopt;
  MarkdownRenderer second(join([&](size_t i) {
    if (refused[i]) {
      std::string line(lines[i]);
      if (const size_t pipe = line.find('|'); pipe != std::string::npos) line.insert(pipe, 1, '\\');
      return line;
    }
    return widened[i] && accepted[i] ? *widened[i] : std::string(lines[i]);
  }));
  html = second.render();
  return html && second.markup() ? html : std::nullopt;
}

}  // namespace roomcast
