// Failures travel as values: one human-readable text, prefixed by each outer
// layer with its own context and printed unchanged at the top.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace roomcast {

struct Error {
  std::string text;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string text) {
  return tl::unexpected<Error>(Error{std::move(text)});
}

}  // namespace roomcast
