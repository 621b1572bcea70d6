// Failures travel as values: one human-readable text, prefixed by each outer
// layer with its own context and printed unchanged at the top. Where a caller
// must branch on a failure (retry it or not), the kind says what happened; it
// is set where the failure is detected, never guessed from the text.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace roomcast {

enum class ErrorKind {
  Other,            // settings, URLs, redirect loops: nothing a second try would change
  Network,          // refused, reset, or ended before a complete answer
  Timeout,          // a time limit ran out
  TlsVerification,  // the peer's certificate or name did not verify
  NameResolution,   // the host name did not resolve
  HttpStatus,       // an answer outside 2xx; status holds its code
  BadAnswer,        // an answer that is not what the protocol promises
  TlsHandshake,     // no TLS session came about: a peer that does not speak TLS,
                    // or says nothing within the bound
  Refused,          // the peer refused what was asked for good (a login)
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
  int status = 0;  // the HTTP status code, for ErrorKind::HttpStatus
  // What the hint after an error goes by, set where the cause is known:
  // the protocol's own code (a Matrix errcode, an IRC numeric or "ERROR")
  // or one of roomcast's ("untrusted", "plain", "length", ...), the step
  // it came in ("join", "send"; "dial", "registration", "line"), and the
  // room or channel it concerns.
  std::string code{};
  std::string step{};
  std::string subject{};
  // A Matrix error's own words (its "error"), for the hints of a code that
  // covers several causes; "" without them.
  std::string words{};
  // The size in bytes of what was refused, where its size may be the cause
  // (the event of a send); 0 when not known.
  size_t size = 0;
  // A run to several destinations: each one's failure, in their order.
  std::vector<Error> causes{};
  // The request went out and no answer told what became of it: the message
  // may have been posted all the same.
  bool mayHavePosted = false;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other, int status = 0) {
  return tl::unexpected<Error>(Error{std::move(text), kind, status});
}

}  // namespace roomcast
