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
  // Per request, the first one included; rate limits do not count, since a
  // homeserver that names its wait will take the request after it.
  int maxAttempts = 4;
  std::chrono::milliseconds firstWait{1000};      // doubled after each retry: 1 s, 2 s, 4 s
  std::chrono::milliseconds rateLimitWait{5000};  // for a 429 that names no wait of its own
  // The shortest wait between rate-limited attempts: a homeserver that
  // names no wait at all ("retry_after_ms": 0, "Retry-After: 0") would
  // otherwise be asked again at once, thousands of times a second.
  std::chrono::milliseconds rateLimitFloor{1000};
  // A wait the homeserver names grows by up to this part of it, at random:
  // the jobs of one pipeline, told the same wait, must not all come back at
  // the same moment to be refused again.
  double jitter = 0.2;
};

// What a failed answer said beyond its status.
struct FailureDetails {
  std::string errcode;                                  // of a Matrix error body, "" without one
  std::optional<std::chrono::milliseconds> retryAfter;  // the answer's own wait
  // The request carries a transaction ID, so even a 500 (which may come
  // after the event was stored) can be repeated without a second message.
  bool transaction = false;
  // The whole request went out and no whole answer came back, or a 2xx
  // came whose body cannot be read: a send may have been posted.
  bool unanswered = false;
  // An earlier attempt of this request may have been acted on. Then an
  // answer that says the path is unknown (a 404 or 405 without a Matrix
  // error, M_UNRECOGNIZED) says nothing of that attempt, and is repeated on
  // the same path like a gateway error rather than taken as the end.
  bool outcomeUnknown = false;
  // One short line for the retry notice: "429 M_LIMIT_EXCEEDED: Too Many
  // Requests", the status and at most 200 characters of what the answer
  // said; "" for a failure without an answer.
  std::string summary;
};

// A 429 that means a rate limit: M_LIMIT_EXCEEDED, or no Matrix error at all,
// as proxies send it.
bool isRateLimit(const Error& error, const FailureDetails& details);

// The wait before the next attempt, after `failures` counted failures of
// which the last is error, or nothing when it must not be repeated: a refusal
// or a failure a second try cannot change (certificate, name, URL), or no
// attempts left. Repeated: rate limits (whatever the count, after the wait
// they name, else rateLimitWait), 502, 503 (after its Retry-After when it
// has one), 504, 500 of a request with a transaction ID, and network
// failures and time-outs before a complete answer. The wait is without its
// random part (jittered).
std::optional<std::chrono::milliseconds> retryWait(const Error& error, const FailureDetails& details,
                                                   int failures, const RetryPolicy& policy);

// What one request's attempts so far have come to, and the two facts of
// the client that the next step depends on. The driver sets onR0 and
// mayDiscover before each decision; afterFailure keeps the rest.
struct AttemptState {
  bool onR0 = true;          // the requests still go to the r0 paths
  bool mayDiscover = false;  // nothing answered yet, and .well-known not read
  int failures = 0;          // counted failures; rate limits do not count
  // A send that may have been acted on: it stays on its path, and its final
  // error says the message may have been posted.
  bool mayHavePosted = false;
  bool rateLimited = false;  // the last failure was a rate limit
  std::string limitCode;     // and its Matrix error ("" for a proxy's 429)
  // The wait of the last rate-limit line told: a homeserver that keeps
  // naming the same wait gets one line, not one for every attempt.
  std::optional<std::chrono::milliseconds> toldLimitWait;
};

enum class NextAttempt {
  again,     // the same request after wait
  onV3,      // the same request on the v3 paths, at once and uncounted
  discover,  // read .well-known/matrix/client, then decide again without it
  giveUp,    // the failure is the request's final error
};

struct AfterFailure {
  NextAttempt next = NextAttempt::giveUp;
  std::chrono::milliseconds wait{0};  // again: its random part included
  // again: "Retrying in 2s: <what failed>", or "" when a rate limit names
  // the wait told before.
  std::string notice;
  // giveUp: a repeat was due and the bound left no room for it, in a run
  // that was being rate-limited; the error says it is still rate-limited
  // (with state.limitCode) rather than how the last attempt ended.
  bool stillRateLimited = false;
  // giveUp: the error ends with "(the homeserver may have posted the message)".
  bool mayHavePosted = false;
};

// What follows a failed attempt (error, details) of a request, with
// timeLeft to the delivery's bound and unit, in [0, 1), for the random part
// of a wait the homeserver named:
// - a send whose whole request went out without a whole answer, or that got
//   any 5xx, may have been posted, and stays on its path from then on;
// - a path the homeserver does not know (404, 405, M_UNRECOGNIZED) on r0
//   goes to v3, unless the send may have been posted;
// - a plain 404 on v3 before anything answered reads .well-known once;
// - otherwise retryWait decides, and a wait that would end past the bound
//   ends the request instead.
AfterFailure afterFailure(const Error& error, const FailureDetails& details, AttemptState& state,
                          const RetryPolicy& policy, std::chrono::steady_clock::duration timeLeft, double unit);

// wait with its random part: unit, in [0, 1), picks how much of
// policy.jitter of it is added.
std::chrono::milliseconds jittered(std::chrono::milliseconds wait, const RetryPolicy& policy, double unit);

// The delay-seconds form of Retry-After ("120"); the date form and anything
// else give nothing.
// A 404 or 405 that is no other Matrix error than M_UNRECOGNIZED: the path
// is unknown there (a homeserver without r0, a proxy that routes only v3).
bool isUnknownPath(const Error& error, const FailureDetails& details);

std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value);

// A wait as the retry notice writes it: "500ms", "1s", "2.5s", "1m30s".
std::string waitText(std::chrono::milliseconds wait);

}  // namespace roomcast
