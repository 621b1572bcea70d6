#!/usr/bin/env python3
# Messages that once made a renderer spend time out of all proportion to
# their length, each cut to the size asked for. Prints the names (with the
# form they are rendered from) or writes one case:
#   format_cases.py                 lists "NAME markdown|html"
#   format_cases.py NAME BYTES      writes that case of BYTES bytes
import sys


def repeated(unit):
    return lambda n: (unit * (n // len(unit) + 1))[:n]


def framed(head, unit, tail):  # whole units only, spaces making up the rest
    def make(n):
        room = max(0, n - len(head) - len(tail))
        return head + unit * (room // len(unit)) + " " * (room % len(unit)) + tail
    return make


def nested_list(n):
    out, i = [], 0
    while sum(map(len, out)) < n:
        out.append(" " * (2 * i) + "- a\n")
        i += 1
    return "".join(out)[:n]


def half(first, second):
    return lambda n: repeated(first)(n // 2) + repeated(second)(n - n // 2)


MARKDOWN = {
    "tildes": repeated("~a "),
    "stars": repeated("*a "),
    "underscores": repeated("_a "),
    "strong-closers": repeated("a** "),
    "brackets": repeated("["),
    "link-openers": repeated("[a]("),
    "link-closers": repeated("]("),
    "links": repeated("[a](b) "),
    "backticks": repeated("`a ``"),
    "angles": repeated("<a "),
    "ampersands": repeated("&"),
    "entities": repeated("&amp;&copy;&CounterClockwiseContourIntegral;"),
    "unknown-entities": repeated("&CounterClockwiseContourIntegrax; "),
    "wide-table": lambda n: "|a" * (n // 4 - 1) + "|\n" + "|-" * (n // 4 - 1) + "|\n",
    "wide-refused-table": framed("", "|a", "|\n|-|\n"),
    "tables": repeated("|a|\n|-|\n\n"),
    "refused-tables": repeated("|a|b|\n|-|\n\n"),
    "quotes": framed("", ">", " a\n"),
    "quote-lines": repeated("> > > > > > > > > > > > a\n"),
    "lists": nested_list,
    "url-tildes": repeated("https://x/~a and ~b~ "),
    "www-underscores": repeated("www.x/__a__ __b "),
    "code-pipes": framed("|a|\n|-|\n|`", "\\|", "`|\n"),
    "emphasis-images": half("*a ", "![](x) "),
    "deep-emphasis-images": lambda n: half("*", "![](x)")(n - n // 4) + repeated("*")(n // 4),
    # md4c 0.4.8's own: it looks for the line of each bracket from the start
    # of the paragraph.
    "bracket-lines": repeated("[]\n"),
}

HTML = {
    "html-unclosed-tags": repeated("<b>"),
    "html-open-links": half('<a href="x">', "text "),
    "html-link-breaks": framed('<a href="x">', "<br>", "</a>"),
    "html-nested-links-breaks": half('<a href="x">', "<br>"),
    "html-quotes-lines": half("<blockquote>", "a<br>"),
    "html-lists-lines": half("<ul><li>", "a<br>"),
    "html-ampersands": repeated("&"),
    "html-entities": repeated("&CounterClockwiseContourIntegral;&amp"),
    "html-comments": repeated("<!-- -- "),
    "html-scripts": repeated("<script></scrip"),
    "html-angles": repeated("< <a"),
    "html-attributes": framed("<a ", 'b="c" ', ">"),
}


def main():
    if len(sys.argv) == 1:
        for name in MARKDOWN:
            print(name, "markdown")
        for name in HTML:
            print(name, "html")
        return
    name, size = sys.argv[1], int(sys.argv[2])
    make = MARKDOWN.get(name) or HTML.get(name)
    if make is None:
        sys.exit(f"no case {name}")
    sys.stdout.write(make(size)[:size])


main()
