// What every fuzz target shares: a property check that stops the run with
// a readable reason, so libFuzzer keeps the input and a replay fails.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace roomcast::fuzz {

inline void check(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// The input read a byte at a time, as the choices of a target that builds
// its case from it; zero once it is used up.
struct ByteReader {
  std::string_view data;
  uint8_t byte() {
    if (data.empty()) return 0;
    const auto b = static_cast<uint8_t>(data[0]);
    data.remove_prefix(1);
    return b;
  }
};

}  // namespace roomcast::fuzz
