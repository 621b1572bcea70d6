// The retry rules of the homeserver requests.
#include "matrix/retry.h"

#include <algorithm>
#include <charconv>

namespace roomcast {

namespace {

bool repeatable(const Error& error, const FailureDetails& details) {
  switch (error.kind) {
    case ErrorKind::Network:
    case ErrorKind::Timeout:
      return true;
    case ErrorKind::HttpStatus:
      if (error.status == 500) return details.transaction;
      if (details.outcomeUnknown && isUnknownPath(error, details)) return true;
      return error.status == 502 || error.status == 503 || error.status == 504;
    default:
      return false;
  }
}

// Beyond a day is no wait anyone means; the cap also keeps the end of a
// wait that a homeserver names within the clock's range.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24);

// "1.5" from 1500 ms with unit "s"; whole values without a point.
std::string decimal(long long value, long long unit) {
  std::string text = std::to_string(value / unit);
  long long rest = value % unit;
  if (rest == 0) return text;
  text += '.';
  for (long long digit = unit / 10; digit > 0 && rest > 0; digit /= 10) {
    text += static_cast<char>('0' + rest / digit);
    rest %= digit;
  }
  return text;
}

}  // namespace

bool isRateLimit(const Error& error, const FailureDetails& details) {
  return error.kind == ErrorKind::HttpStatus && error.status == 429 &&
         (details.errcode.empty() || details.errcode == "M_LIMIT_EXCEEDED");
}

bool isUnknownPath(const Error& error, const FailureDetails& details) {
  return error.kind == ErrorKind::HttpStatus && (error.status == 404 || error.status == 405) &&
         (details.errcode.empty() || details.errcode == "M_UNRECOGNIZED");
}

std::optional<std::chrono::milliseconds> retryWait(const Error& error, const FailureDetails& details,
                                                   int failures, const RetryPolicy& policy) {
  if (isRateLimit(error, details))
    return std::clamp(details.retryAfter.value_or(policy.rateLimitWait), policy.rateLimitFloor, kLongestWait);
  if (failures >= policy.maxAttempts || !repeatable(error, details)) return std::nullopt;
  if (error.kind == ErrorKind::HttpStatus && error.status == 503 && details.retryAfter)
    return std::min(*details.retryAfter, kLongestWait);
  auto wait = policy.firstWait;
  for (int i = 1; i < failures; ++i) wait *= 2;
  return wait;
}

AfterFailure afterFailure(const Error& error, const FailureDetails& details, AttemptState& state,
                          const RetryPolicy& policy, std::chrono::steady_clock::duration timeLeft, double unit) {
  AfterFailure after;
  // Any 5xx may come after the event was stored: a gateway's 502 or 504
  // says nothing of what the homeserver behind it did.
  if (details.transaction &&
      (details.unanswered || (error.kind == ErrorKind::HttpStatus && error.status >= 500 && error.status <= 599)))
    state.mayHavePosted = true;
  // Once a send may have been acted on, its transaction stays where it
  // went: a homeserver that keys transactions by path would take the same
  // ID on another path for a new message.
  // The same request on v3 is no repeat of a failure, so it costs no attempt.
  if (!state.mayHavePosted && state.onR0 && isUnknownPath(error, details)) {
    after.next = NextAttempt::onV3;
    return after;
  }
  // Not even v3 here, and nothing answered yet: the URL may name the
  // server rather than its homeserver.
  if (!state.mayHavePosted && state.mayDiscover && error.kind == ErrorKind::HttpStatus && error.status == 404 &&
      details.errcode.empty()) {
    after.next = NextAttempt::discover;
    return after;
  }
  const bool limited = isRateLimit(error, details);
  if (!limited) ++state.failures;
  auto wait = retryWait(error, details, state.failures, policy);
  const std::optional<std::chrono::milliseconds> baseWait = wait;
  const bool named = limited || (error.status == 503 && details.retryAfter);
  if (wait && named) *wait = jittered(*wait, policy, unit);
  if (!wait || *wait >= timeLeft) {
    // A repeat was due and the bound left no room for it: in a run that
    // was being rate-limited, the time-out of the attempt after the wait
    // would hide the rate limit. A first 429 whose own wait is too long
    // keeps its answer as the error.
    if (wait && state.rateLimited && (limited || error.kind == ErrorKind::Timeout)) {
      if (limited) state.limitCode = details.errcode;
      after.stillRateLimited = true;
    }
    after.mayHavePosted = state.mayHavePosted;
    return after;
  }
  state.rateLimited = limited;
  if (limited) state.limitCode = details.errcode;
  if (!limited || state.toldLimitWait != baseWait)
    after.notice = "Retrying in " + waitText(*wait) + ": " + (details.summary.empty() ? error.text : details.summary);
  state.toldLimitWait = limited ? baseWait : std::nullopt;
  after.next = NextAttempt::again;
  after.wait = *wait;
  return after;
}

std::chrono::milliseconds jittered(std::chrono::milliseconds wait, const RetryPolicy& policy, double unit) {
  const double extra = static_cast<double>(wait.count()) * policy.jitter * std::clamp(unit, 0.0, 1.0);
  return wait + std::chrono::milliseconds(static_cast<long long>(extra));
}

std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (const char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  // Leading zeros say nothing of the size: "0000001" is one second.
  const size_t first = std::min(value.find_first_not_of('0'), value.size() - 1);
  const std::string_view digits = value.substr(first);
  // Long enough for any wait that retryWait keeps, short enough to convert.
  long long seconds = 9999999;
  if (digits.size() < 7) std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  return std::chrono::seconds(seconds);
}

std::string waitText(std::chrono::milliseconds wait) {
  const long long ms = wait.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms < 60000) return decimal(ms, 1000) + "s";
  const long long minutes = ms / 60000;
  if (minutes < 60) return std::to_string(minutes) + "m" + decimal(ms % 60000, 1000) + "s";
  return std::to_string(minutes / 60) + "h" + std::to_string(minutes % 60) + "m" + decimal(ms % 60000, 1000) + "s";
}

}  // namespace roomcast
