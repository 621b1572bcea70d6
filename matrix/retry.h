// Which failed homeserver requests are worth a second attempt, and how long
// to wait before it. A send carries its transaction ID on every attempt, so
// the homeserver answers a repeat with the first event instead of posting
// twice; that is what makes repeating anything but a refusal safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace roomcast {

struct RetryPolicy {
  int maxAttempts = 4;                            // per request, the first one included
  std::chrono::milliseconds firstWait{1000};      // doubled after each retry: 1 s, 2 s, 4 s
  std::chrono::milliseconds rateLimitWait{5000};  // for a 429 that names no wait of its own
};

// What a failed answer said beyond its status.
struct FailureDetails {
  std::string errcode;                                  // of a Matrix error body, "" without one
  std::optional<std::chrono::milliseconds> retryAfter;  // the answer's own wait
};

// The wait before the next attempt, after `attempt` attempts of which the
// last failed with error, or nothing when it must not be repeated: a refusal
// or a failure a second try cannot change (certificate, name, URL), or no
// attempts left. Repeated: 429 (M_LIMIT_EXCEEDED, or no Matrix error at
// all, as proxies send it), 502, 503, 504, and network failures and time-outs
// before a complete answer.
std::optional<std::chrono::milliseconds> retryWait(const Error& error, const FailureDetails& details,
                                                   int attempt, const RetryPolicy& policy);

// The delay-seconds form of Retry-After ("120"); the date form and anything
// else give nothing.
std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value);

// A wait as the retry notice writes it: "500ms", "1s", "2.5s", "1m30s".
std::string waitText(std::chrono::milliseconds wait);

}  // namespace roomcast
