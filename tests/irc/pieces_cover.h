// What a channel received of a long message whose pieces may have gone
// again or been cut by the server: for the scripted and the real-server
// tests alike.
#pragma once

#include <string>
#include <vector>

namespace roomcast::test {

// Whether the pieces bring every byte of text but the spaces a cut drops,
// in any order (the rest of a piece the server cut comes after later ones);
// repeats counts the pieces that brought nothing new (sent again).
inline bool coveredWithRepeats(const std::vector<std::string>& pieces, const std::string& text, size_t& repeats) {
  std::vector<bool> covered(text.size(), false);
  bool whole = true;
  repeats = 0;
  for (const auto& piece : pieces) {
    const size_t p = text.find(piece);
    if (piece.empty() || p == std::string::npos) {
      whole = false;
      continue;
    }
    bool brought = false;
    for (size_t i = p; i < p + piece.size(); ++i) brought = !covered[i] || brought, covered[i] = true;
    if (!brought) ++repeats;
  }
  for (size_t i = 0; i < text.size(); ++i) whole = whole && (covered[i] || text[i] == ' ');
  return whole;
}

}  // namespace roomcast::test
