// Renders one message read from a file (or standard input) as roomcast
// would send it: Markdown to its HTML, or (with "html") HTML to its plain
// body, and writes the result, so that a whole process compares with
// cmark-gfm's.
//   format_render [html] [FILE]
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "matrix/format.h"

int main(int argc, char** argv) {
  const bool html = argc > 1 && std::string_view(argv[1]) == "html";
  const int fileArg = html ? 2 : 1;
  std::ifstream file;
  if (argc > fileArg) file.open(argv[fileArg], std::ios::binary);
  std::istream& in = argc > fileArg ? file : std::cin;
  if (!in) {
    std::cerr << "cannot read " << argv[fileArg] << '\n';
    return 1;
  }
  const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (html) {
    std::cout << roomcast::htmlToPlainText(input) << '\n';
  } else {
    std::cout << roomcast::markdownToHtml(input).value_or(input) << '\n';
  }
  return 0;
}
