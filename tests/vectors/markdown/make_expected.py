#!/usr/bin/env python3
# Writes the two example files of this folder from the published example
# collections, each example with the HTML cmark-gfm renders for it (with
# the table, strikethrough and autolink extensions). Run once by hand when
# a collection changes; the tests read the files and never run cmark-gfm.
#   make_expected.py COMMONMARK_JSON GFM_TEXT_GZ
import gzip
import json
import subprocess
import sys


def render(markdown):
    return subprocess.run(
        ["cmark-gfm", "-e", "table", "-e", "strikethrough", "-e", "autolink"],
        input=markdown.encode(), capture_output=True, check=True).stdout.decode()


def gfm_examples(path):
    fence = "`" * 32 + " example"
    examples, section, lines, part, current = [], "", None, 0, None
    for line in gzip.open(path, "rt", encoding="utf-8").read().split("\n"):
        if lines is None:
            if line.startswith("#"):
                section = line.lstrip("#").strip()
            if line.startswith(fence):
                lines, current = [], {"markdown": "", "html": ""}
                part = "markdown"
            continue
        if line == "`" * 32:
            current[part] = "\n".join(lines) + ("\n" if lines else "")
            examples.append({"example": len(examples) + 1, "section": section,
                             "markdown": current["markdown"].replace("\u2192", "\t")})
            lines = None
        elif line == "." and part == "markdown":
            current["markdown"] = "\n".join(lines) + ("\n" if lines else "")
            lines, part = [], "html"
        else:
            lines.append(line)
    return examples


def write(path, examples):
    for e in examples:
        e["cmark_gfm"] = render(e["markdown"])
    with open(path, "w", encoding="utf-8") as f:
        json.dump(examples, f, ensure_ascii=False, indent=0)
        f.write("\n")


commonmark = [{"example": e["example"], "section": e["section"], "markdown": e["markdown"]}
              for e in json.load(open(sys.argv[1], encoding="utf-8"))]
write("commonmark-0.30.json", commonmark)
write("gfm-0.29.json", gfm_examples(sys.argv[2]))
