// Renders one message read from a file (or standard input) as roomcast
// would send it: Markdown to its HTML, or (with "html") HTML to its plain
// body, and writes the result, so that a whole process compares with
// cmark-gfm's. With "--time" it writes the milliseconds of the rendering
// alone instead, which is what grows with the message.
//   format_render [--time] [html] [FILE]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "matrix/html_fallback.h"
#include "matrix/markdown.h"

int main(int argc, char** argv) {
  int arg = 1;
  const bool timed = argc > arg && std::string_view(argv[arg]) == "--time";
  if (timed) ++arg;
  const bool html = argc > arg && std::string_view(argv[arg]) == "html";
  if (html) ++arg;
  std::ifstream file;
  if (argc > arg) file.open(argv[arg], std::ios::binary);
  std::istream& in = argc > arg ? file : std::cin;
  if (!in) {
    std::cerr << "cannot read " << argv[arg] << '\n';
    return 1;
  }
  const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto start = std::chrono::steady_clock::now();
  const std::string output = html ? roomcast::htmlToPlainText(input) : roomcast::markdownToHtml(input).value_or(input);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (timed) {
    std::printf("%.2f\n", took.count());
  } else {
    std::cout << output << '\n';
  }
  return 0;
}
