// The retry decision after a failed homeserver request, over every kind of
// failure, status, Matrix error, named wait, count of failures so far and
// policy, against the rules README gives: a rate limit (429 with
// M_LIMIT_EXCEEDED or no Matrix error) is waited out whatever the count,
// for the wait it names (else the policy's), never less than the floor; a
// 502, 503, 504, a 500 with a transaction ID, a network failure or a time
// limit, and a 404 or 405 that says only that the path is unknown after an
// attempt that may have been acted on, go again while attempts are left, a
// 503 after its Retry-After, the rest after the first wait doubled for each
// failure before; anything else never. And the random part stays within
// its share of the wait; Retry-After reads only its delay-seconds form.
// Then the step after the failure, from any state of the attempts so far:
// a send that may have been posted (no whole answer, or any 5xx) stays on
// its path and ends with the note, and only a repeat that retryWait allows, within the bound, is made.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "matrix/retry.h"

using roomcast::fuzz::check;
using namespace std::chrono;

namespace {

struct Input : roomcast::fuzz::ByteReader {
  // In order: the bytes of one call are read first to last, whichever
  // compiler built it.
  uint32_t number() {
    uint32_t value = byte();
    value = value << 8 | byte();
    return value << 8 | byte();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
  static const int kStatuses[] = {400, 401, 403, 404, 405, 408, 413, 429, 500, 501, 502, 503, 504, 200, 0};
  static const char* const kErrcodes[] = {"", "M_LIMIT_EXCEEDED", "M_UNRECOGNIZED", "M_FORBIDDEN", "M_UNKNOWN"};
  roomcast::Error error;
  error.kind = static_cast<roomcast::ErrorKind>(in.byte() % 9);
  error.status = kStatuses[in.byte() % std::size(kStatuses)];
  roomcast::FailureDetails details;
  details.errcode = kErrcodes[in.byte() % std::size(kErrcodes)];
  const uint8_t flags = in.byte();
  if (flags & 1) details.retryAfter = milliseconds(in.number());
  details.transaction = flags & 2;
  details.unanswered = flags & 4;
  details.outcomeUnknown = flags & 8;
  roomcast::RetryPolicy policy;
  if (flags & 16) {
    policy.maxAttempts = 1 + in.byte() % 8;
    policy.firstWait = milliseconds(1 + in.byte() * 10);
    policy.rateLimitWait = milliseconds(in.number() % 100000);
    policy.rateLimitFloor = milliseconds(in.number() % 10000);
  }
  const int failures = 1 + in.byte() % 12;

  const bool http = error.kind == roomcast::ErrorKind::HttpStatus;
  const bool rateLimit =
      http && error.status == 429 && (details.errcode.empty() || details.errcode == "M_LIMIT_EXCEEDED");
  const bool unknownPath = http && (error.status == 404 || error.status == 405) &&
                           (details.errcode.empty() || details.errcode == "M_UNRECOGNIZED");
  const bool repeatable =
      error.kind == roomcast::ErrorKind::Network || error.kind == roomcast::ErrorKind::Timeout ||
      (http && (error.status == 502 || error.status == 503 || error.status == 504 ||
                (error.status == 500 && details.transaction) || (unknownPath && details.outcomeUnknown)));

  const auto wait = roomcast::retryWait(error, details, failures, policy);
  check(roomcast::isRateLimit(error, details) == rateLimit, "a rate limit told otherwise");
  if (rateLimit) {
    check(wait.has_value(), "a rate limit not waited out");
    const milliseconds named = details.retryAfter.value_or(policy.rateLimitWait);
    check(*wait >= policy.rateLimitFloor, "a rate-limited wait below the floor");
    check(*wait == std::max(named, policy.rateLimitFloor) || *wait < named, "a rate limit's named wait not kept");
    check(*wait <= hours(24), "a wait past a day");
  } else if (!repeatable || failures >= policy.maxAttempts) {
    check(!wait, "a failure repeated that must not be, or past the attempts allowed");
  } else {
    check(wait.has_value(), "a failure that may go again not repeated");
    if (http && error.status == 503 && details.retryAfter) {
      check(*wait == std::min(*details.retryAfter, milliseconds(hours(24))), "a 503's Retry-After not kept");
    } else {
      milliseconds expected = policy.firstWait;
      for (int i = 1; i < failures; ++i) expected *= 2;
      check(*wait == expected, "a wait other than the first one doubled for each failure before");
    }
  }

  // The random part: within [wait, wait + jitter * wait].
  const milliseconds base(in.number());
  const double part = in.byte() / 256.0;
  const milliseconds jittered = roomcast::jittered(base, policy, part);
  check(jittered >= base && jittered.count() <= base.count() + base.count() * policy.jitter + 1,
        "a random part outside its share");

  // Retry-After: digits only, as seconds.
  std::string value(in.data.substr(0, 12));
  in.data.remove_prefix(std::min<size_t>(in.data.size(), 12));
  const auto parsed = roomcast::parseRetryAfter(value);
  bool digits = !value.empty();
  for (const char c : value) digits = digits && c >= '0' && c <= '9';
  check(parsed.has_value() == digits, "a Retry-After of other than digits read, or of digits not");
  if (digits) {
    // Exact as far as any wait that is kept goes, and past a day beyond.
    const size_t first = std::min(value.find_first_not_of('0'), value.size() - 1);
    if (value.size() - first <= 6)
      check(*parsed == seconds(std::stoll(value)), "a delay-seconds Retry-After read otherwise");
    else
      check(*parsed > hours(24), "a long Retry-After read as a short one");
  }

  // What follows the failure, from any state of the attempts so far: a
  // send that may have been posted is never moved (v3, discovery) and ends
  // with the note; v3 and discovery cost no attempt; a repeat is one
  // retryWait allows, within the time left, and told unless a rate limit
  // names the wait told before; the rate limit that outlasts the bound is
  // said only after one.
  roomcast::AttemptState state;
  const uint8_t facts = in.byte();
  state.onR0 = facts & 1;
  state.mayDiscover = facts & 2;
  state.mayHavePosted = facts & 4;
  state.rateLimited = facts & 8;
  if (facts & 16) state.toldLimitWait = milliseconds(in.number());
  state.failures = failures - 1;
  details.outcomeUnknown = state.mayHavePosted;
  details.summary = facts & 32 ? "503" : "";
  const auto timeLeft = milliseconds(in.number());
  const double unit = in.byte() / 256.0;
  const roomcast::AttemptState before = state;
  const roomcast::AfterFailure after = roomcast::afterFailure(error, details, state, policy, timeLeft, unit);
  const bool inDoubt = before.mayHavePosted || (details.transaction && (details.unanswered || (http && error.status / 100 == 5)));
  check(state.mayHavePosted == inDoubt, "a send in doubt forgotten, or one that is not taken for one");
  const bool moved = after.next == roomcast::NextAttempt::onV3 || after.next == roomcast::NextAttempt::discover;
  check(!(moved && inDoubt), "a send in doubt moved off its path");
  check(after.next != roomcast::NextAttempt::onV3 || (before.onR0 && unknownPath), "v3 for other than an unknown r0 path");
  check(after.next != roomcast::NextAttempt::discover ||
            (before.mayDiscover && http && error.status == 404 && details.errcode.empty()),
        "a discovery for other than a plain 404 before any answer");
  check(!moved || state.failures == before.failures, "a move counted as a failure");
  if (after.next == roomcast::NextAttempt::again) {
    const auto allowed = roomcast::retryWait(error, details, state.failures, policy);
    check(allowed && after.wait >= *allowed && after.wait < timeLeft, "a repeat retryWait does not allow, or past the bound");
    check(!after.notice.empty() || (rateLimit && before.toldLimitWait == allowed), "a repeat not told");
    check(state.rateLimited == rateLimit, "the rate limit of the last failure not kept");
  }
  if (after.next == roomcast::NextAttempt::giveUp) {
    check(after.mayHavePosted == inDoubt, "the final error of a send in doubt without its note, or one with it");
    check(!after.stillRateLimited || before.rateLimited, "still rate-limited after no rate limit");
  } else {
    check(!after.mayHavePosted && !after.stillRateLimited, "a final error's notes on a step that goes on");
  }
  return 0;
}
