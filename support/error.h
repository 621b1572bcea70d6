// Failures travel as values: one human-readable text, prefixed by each outer
// layer with its own context and printed unchanged at the top.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace roomcast {

// The one distinction a caller branches on: whether trying again can help.
enum class ErrorKind {
  transient,  // a lost link, a refused or timed-out connect: worth another try
  permanent,  // the peer will answer the same way every time (a certificate
              // that does not verify, a refused login): end at once
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::transient;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::transient) {
  return tl::unexpected<Error>(Error{std::move(text), kind});
}

}  // namespace roomcast
