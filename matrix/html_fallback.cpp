// HTML to the plain text a reader of it sees, with a small tokenizer: the
// plain text needs no tree, only the tags and a few of their attributes.
#include "matrix/html_fallback.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "matrix/html_reading.h"
#include "support/ascii.h"

namespace roomcast {

namespace {

// Elements whose edges are line edges in the text a reader sees.
bool isBlockElement(std::string_view name) {
  static constexpr std::string_view blocks[] = {
      "address", "article", "aside",  "blockquote", "caption", "dd",     "details", "div",    "dl",
      "dt",      "fieldset", "figcaption", "figure", "footer", "form",   "h1",      "h2",     "h3",
      "h4",      "h5",      "h6",     "header",     "hr",      "li",     "main",    "nav",    "ol",
      "p",       "pre",     "section", "summary",   "table",   "tr",     "ul"};
  return std::find(std::begin(blocks), std::end(blocks), name) != std::end(blocks);
}

// Elements whose contents are not text for the reader.
bool isHiddenElement(std::string_view name) {
  return name == "script" || name == "style" || name == "template" || name == "title" || name == "head";
}

bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

struct Tag {
  std::string name;
  bool closing = false;
  std::vector<std::pair<std::string, std::string>> attributes;  // names in lower case, values decoded
  size_t end = 0;  // just after its ">"

  std::string attribute(std::string_view wanted) const {
    for (const auto& [name, value] : attributes)
      if (name == wanted) return value;
    return {};
  }
};

// The tag whose name starts at i ("<name" or "</name" before it), read as
// HTML reads one: attributes up to the ">" outside a quoted value. Nothing
// when the text ends first, which shows nothing of it.
std::optional<Tag> readTag(std::string_view html, size_t i, bool closing) {
  Tag tag;
  tag.closing = closing;
  while (i < html.size() && !isHtmlSpace(html[i]) && html[i] != '/' && html[i] != '>') tag.name += html[i++];
  tag.name = asciiLower(tag.name);
  while (i < html.size()) {
    while (i < html.size() && (isHtmlSpace(html[i]) || html[i] == '/')) ++i;
    if (i == html.size()) break;
    if (html[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    std::string name(1, html[i++]);  // a leading "=" belongs to the name
    while (i < html.size() && !isHtmlSpace(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=')
      name += html[i++];
    while (i < html.size() && isHtmlSpace(html[i])) ++i;
    std::string value;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && isHtmlSpace(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const size_t close = html.find(html[i], i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        value = html.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        while (i < html.size() && !isHtmlSpace(html[i]) && html[i] != '>') value += html[i++];
      }
    }
    tag.attributes.emplace_back(asciiLower(name), decodeText(value, true));
  }
  return std::nullopt;
}

// The position of "</name" (any letter case) from i on, or npos.
size_t findEndTag(std::string_view html, size_t i, std::string_view name) {
  for (; (i = html.find("</", i)) != std::string_view::npos; i += 2) {
    if (asciiLower(html.substr(i + 2, name.size())) != name) continue;
    const size_t after = i + 2 + name.size();
    if (after == html.size() || !isAsciiAlnum(html[after])) return i;
  }
  return std::string_view::npos;
}

// The plain text, line by line: each line opens with its quote markers and
// the indentation of its list, the first line of a list item with the
// item's marker.
class PlainTextWriter {
 public:
  void text(std::string_view piece) {
    for (const char c : piece) {
      if (pre_ > 0) {
        if (c == '\n') {
          lineBreak();
        } else {
          startLine();
          out_ += c;
        }
        continue;
      }
      if (isHtmlSpace(c)) {
        space_ = true;
        continue;
      }
      if (space_ && !atLineStart_) out_ += ' ';
      space_ = false;
      startLine();
      out_ += c;
    }
  }
  // Text that stands as it is: a cell separator, a link's target.
  void literal(std::string_view piece) {
    startLine();
    out_ += piece;
    space_ = false;
  }
  void lineBreak() {
    startLine();
    out_ += '\n';
    atLineStart_ = true;
    space_ = false;
  }
  void blockEdge() {
    if (!atLineStart_) out_ += '\n';
    atLineStart_ = true;
    space_ = false;
  }
  void tag(const Tag& t) {
    const std::string& name = t.name;
    if (name == "br") {
      lineBreak();
      return;
    }
    if (isBlockElement(name) || name == "td" || name == "th") {
      if (name != "td" && name != "th") blockEdge();
    }
    if (name == "pre") {
      t.closing ? (pre_ = std::max(0, pre_ - 1)) : ++pre_;
    } else if (name == "blockquote") {
      t.closing ? (quote_ = std::max(0, quote_ - 1)) : ++quote_;
    } else if (name == "ul" || name == "ol") {
      if (!t.closing) {
        const std::string start = t.attribute("start");
        int first = 1;
        if (name == "ol" && !start.empty() && start.size() < 9 && std::all_of(start.begin(), start.end(), isAsciiDigit))
          first = std::stoi(start);
        lists_.push_back({name == "ol", first});
      } else if (!lists_.empty()) {
        lists_.pop_back();
        marker_.reset();  // an item left empty
      }
    } else if (name == "li" && !t.closing) {
      if (lists_.empty()) lists_.push_back({false, 1});  // an item outside a list still reads as one
      List& list = lists_.back();
      marker_ = list.ordered ? std::to_string(list.next++) + ". " : "- ";
    } else if (name == "tr") {
      cells_ = 0;
    } else if ((name == "td" || name == "th") && !t.closing) {
      if (cells_++ > 0) literal(" | ");
    } else if (name == "a") {
      if (!t.closing) {
        findShownText();
        links_.push_back({t.attribute("href"), std::string::npos});
      } else if (!links_.empty()) {
        endLink();
      }
    } else if (name == "img" && !t.closing) {
      text(t.attribute("alt"));
    }
  }
  void enterPreFirstLine() { skipNewline_ = true; }
  bool takeSkipNewline() {
    const bool skip = skipNewline_;
    skipNewline_ = false;
    return skip;
  }
  std::string finish() {
    while (!links_.empty()) endLink();
    size_t end = out_.size();
    while (end > 0 && (out_[end - 1] == '\n' || out_[end - 1] == ' ')) --end;
    size_t begin = 0;
    while (begin < end && out_[begin] == '\n') ++begin;
    return out_.substr(begin, end - begin);
  }

 private:
  struct List {
    bool ordered;
    int next;
  };
  struct Link {
    std::string href;
    size_t shownAt;  // where its text starts in out_, npos while none is written
  };

  // The target of a link goes behind its text, as the point of most CI
  // links; once only when the text is the target already.
  void endLink() {
    findShownText();
    const Link link = links_.back();
    links_.pop_back();
    resolved_ = std::min(resolved_, links_.size());
    if (link.href.empty()) return;
    const std::string_view shown = std::string_view(out_).substr(std::min(link.shownAt, out_.size()));
    const auto same = [&](std::string_view prefix) {
      return link.href.size() == prefix.size() + shown.size() && link.href.compare(0, prefix.size(), prefix) == 0 &&
             link.href.compare(prefix.size(), shown.size(), shown) == 0;
    };
    if (same("") || same("http://") || same("https://") || same("mailto:")) return;
    literal(shown.empty() ? link.href : " (" + link.href + ")");
  }

  // A link's text starts at the first character after its start tag that
  // is not white space. Links nested in links share their white space, so
  // out_ is looked through once for all of them: the first such character
  // written after the links still waiting for theirs is theirs.
  void findShownText() {
    for (; scanned_ < out_.size() && resolved_ < links_.size(); ++scanned_) {
      if (isHtmlSpace(out_[scanned_])) continue;
      for (; resolved_ < links_.size(); ++resolved_) links_[resolved_].shownAt = scanned_;
    }
    scanned_ = out_.size();
  }

  void startLine() {
    if (!atLineStart_) return;
    atLineStart_ = false;
    // A hundred levels at most: the markers of all on every line would make
    // the text grow as the square of the message.
    for (int q = 0; q < std::min(quote_, kMaxNesting); ++q) out_ += "> ";
    const size_t depth = std::min(lists_.size(), static_cast<size_t>(kMaxNesting));
    if (marker_) {
      out_.append(depth > 0 ? 2 * (depth - 1) : 0, ' ');
      out_ += *marker_;
      marker_.reset();
    } else if (depth > 0) {
      out_.append(2 * depth, ' ');
    }
  }

  std::string out_;
  bool space_ = false;
  bool atLineStart_ = true;
  bool skipNewline_ = false;
  int pre_ = 0;
  int quote_ = 0;
  int cells_ = 0;
  std::vector<List> lists_;
  std::vector<Link> links_;
  std::optional<std::string> marker_;
  size_t scanned_ = 0;   // out_ looked through for the links' text up to here
  size_t resolved_ = 0;  // links_ before this one know where their text starts
};

}  // namespace

std::string htmlToPlainText(std::string_view html) {
  PlainTextWriter writer;
  size_t i = 0;
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    std::string_view run = html.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i);
    // HTML drops the line feed right after <pre>'s start tag.
    if (writer.takeSkipNewline() && !run.empty() && run[0] == '\n') run.remove_prefix(1);
    writer.text(decodeText(run));
    if (lt == std::string_view::npos) break;
    i = lt;
    if (html.compare(i, 4, "<!--") == 0) {
      // "<!-->" and "<!--->" are whole comments; "--!>" ends one too.
      if (html.compare(i + 4, 1, ">") == 0 || html.compare(i + 4, 2, "->") == 0) {
        i = html.find('>', i + 4) + 1;
        continue;
      }
      size_t close = i + 4;
      size_t end = html.size();
      for (; (close = html.find("--", close)) != std::string_view::npos; ++close) {
        if (html.compare(close + 2, 1, ">") == 0) {
          end = close + 3;
          break;
        }
        if (html.compare(close + 2, 2, "!>") == 0) {
          end = close + 4;
          break;
        }
      }
      i = end;
      continue;
    }
    const bool closing = i + 1 < html.size() && html[i + 1] == '/';
    const size_t nameStart = i + (closing ? 2 : 1);
    if (nameStart < html.size() && (html[nameStart] == '!' || html[nameStart] == '?' ||
                                    (closing && !isAsciiAlpha(html[nameStart])))) {
      // A doctype, a processing instruction or a broken end tag: nothing a
      // reader sees, up to the next ">".
      const size_t close = html.find('>', nameStart);
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    if (nameStart >= html.size() || !isAsciiAlpha(html[nameStart])) {
      writer.text("<");  // a "<" that opens no tag is text
      ++i;
      continue;
    }
    const auto tag = readTag(html, nameStart, closing);
    if (!tag) break;  // a tag cut off at the end shows nothing
    i = tag->end;
    if (!closing && isHiddenElement(tag->name)) {
      const size_t close = findEndTag(html, i, tag->name);
      i = close == std::string_view::npos ? html.size() : close;
      continue;
    }
    writer.tag(*tag);
    if (!closing && tag->name == "pre") writer.enterPreFirstLine();
  }
  return writer.finish();
}

}  // namespace roomcast
