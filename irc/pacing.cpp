// The send window: a token bucket for the pace, one window of pieces between
// two PINGs of our own, and the rules for what a window's answer confirms.
#include "irc/pacing.h"

#include <algorithm>

#include "irc/message_lines.h"

namespace roomcast {

size_t piecesWithin(const PacingRules& rules, std::chrono::milliseconds limit) {
  const auto paced = limit - limit / 6;
  const auto interval = std::max(rules.interval, std::chrono::milliseconds(1));
  return rules.burst + static_cast<size_t>(std::max<long long>(0, paced.count()) / interval.count());
}

std::string describePieces(const std::vector<size_t>& pieces) {
  std::string out = pieces.size() == 1 ? "line " : "lines ";
  for (size_t i = 0; i < pieces.size();) {
    size_t j = i;
    while (j + 1 < pieces.size() && pieces[j + 1] == pieces[j] + 1) ++j;
    if (i > 0) out += ", ";
    out += std::to_string(pieces[i] + 1);
    if (j > i) out += "-" + std::to_string(pieces[j] + 1);
    i = j + 1;
  }
  return out;
}

LinePace::LinePace(const PacingRules& rules)
    : burst_(std::max<size_t>(rules.burst, 1)), interval_(std::max(rules.interval, std::chrono::milliseconds(1))) {}

void LinePace::reset(Time now) {
  tokens_ = static_cast<double>(burst_);
  refilledAt_ = now;
}

void LinePace::slowDown() {
  burst_ = std::max<size_t>(burst_ / 2, 1);
  interval_ *= 2;
  tokens_ = std::min(tokens_, static_cast<double>(burst_));
}

LinePace::Time LinePace::nextAt(Time now) {
  if (now > refilledAt_) {
    const double earned = std::chrono::duration<double>(now - refilledAt_) / interval_;
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + earned);
    refilledAt_ = now;
  }
  if (tokens_ >= 1) return now;
  const auto missing = std::chrono::duration<double>(interval_) * (1 - tokens_);
  return std::max(now, refilledAt_) + std::chrono::duration_cast<std::chrono::steady_clock::duration>(missing);
}

void LinePace::holdUntil(Time then) {
  tokens_ = 1;
  refilledAt_ = then;
}

SendWindow::SendWindow(std::vector<std::string> pieces, PacingRules rules, unsigned seed)
    : rules_(rules), random_(seed), bucket_(rules), pause_(rules.firstPause) {
  pieces_.reserve(pieces.size());
  for (auto& text : pieces) pieces_.push_back({std::move(text)});
  rules_.burst = std::max<size_t>(rules_.burst, 1);
}

std::vector<size_t> SendWindow::start(Time now, bool echo, size_t limit) {
  std::vector<size_t> again;
  for (size_t i : flight_)
    if (!pieces_[i].confirmed) again.push_back(i);
  flight_.clear();
  echoCursor_ = 0;
  syncSent_ = throttled_ = held_ = false;
  notMember_ = 0;
  refusedWords_.clear();
  singlesEnd_ = 0;
  echo_ = echo;
  // A later link may show us with a longer prefix (a collision nickname,
  // another host), which leaves less room for the text.
  std::vector<Piece> cut;
  cut.reserve(pieces_.size());
  std::vector<size_t> renumbered(pieces_.size());
  for (size_t i = 0; i < pieces_.size(); ++i) {
    renumbered[i] = cut.size();
    if (pieces_[i].confirmed || pieces_[i].text.size() <= limit) {
      cut.push_back(std::move(pieces_[i]));
      continue;
    }
    for (auto& part : splitLine(pieces_[i].text, limit)) cut.push_back({std::move(part)});
  }
  pieces_ = std::move(cut);
  for (size_t& i : again) i = renumbered[i];
  bucket_.reset(now);
  pauseUntil_ = now;
  return again;
}

void SendWindow::slowDown() {
  rules_.burst = std::max<size_t>(rules_.burst / 2, 1);
  rules_.interval *= 2;
  bucket_.slowDown();
}

bool SendWindow::candidate(size_t& piece) const {
  for (size_t i = flight_.empty() ? 0 : flight_.back() + 1; i < pieces_.size(); ++i)
    if (!pieces_[i].confirmed) {
      piece = i;
      return true;
    }
  return false;
}

SendWindow::Action SendWindow::next(Time now, LinePace* shared) {
  if (finished()) return {Action::done};
  if (syncSent_ || refusal_) return {};
  if (held_ && flight_.empty()) return {};
  if (now < pauseUntil_) return {Action::wait, 0, pauseUntil_};
  size_t piece = 0;
  const bool more = candidate(piece);
  const bool singles = !flight_.empty() ? flight_.front() < singlesEnd_ : more && piece < singlesEnd_;
  const size_t room = singles ? 1 : rules_.burst;
  // A window ends when it is full, when nothing is left to add, when the
  // server has already dropped one of its lines (adding more would only be
  // dropped too), and where the one-by-one lines begin or end.
  const bool mixed = !flight_.empty() && more && (piece < singlesEnd_) != singles;
  if (!flight_.empty() && (!more || flight_.size() >= room || throttled_ || notMember_ > 0 || mixed)) {
    // The PING is a command too, which a server's flood rules count.
    if (shared) {
      const Time at = shared->nextAt(now);
      if (at > now) return {Action::wait, 0, at};
      shared->take();
    }
    syncSent_ = true;
    return {Action::sync};
  }
  if (!more) return {};  // cannot happen: unconfirmed pieces are in flight or ahead
  Time at = bucket_.nextAt(now);
  if (shared) at = std::max(at, shared->nextAt(now));
  if (at > now) return {Action::wait, 0, at};
  bucket_.take();
  if (shared) shared->take();
  flight_.push_back(piece);
  return {Action::write, piece};
}

void SendWindow::echoed(std::string_view text) {
  if (!echo_) return;
  // Echoes come in the order of our lines; a dropped line has none. A text
  // the server changed on the way (colours stripped) is taken in order.
  size_t at = echoCursor_;
  while (at < flight_.size() && pieces_[flight_[at]].text != text) ++at;
  if (at == flight_.size()) at = echoCursor_;
  if (at >= flight_.size()) return;
  pieces_[flight_[at]].confirmed = true;
  echoCursor_ = at + 1;
}

void SendWindow::throttled() { throttled_ = true; }

void SendWindow::probeFirst() {
  size_t piece = 0;
  if (flight_.empty() && candidate(piece)) singlesEnd_ = std::max(singlesEnd_, piece + 1);
}

void SendWindow::notMember() {
  if (flight_.empty()) return;
  ++notMember_;
  held_ = true;
}

void SendWindow::refused(std::string_view words) {
  if (flight_.empty()) return;
  throttled_ = true;
  if (refusedWords_.empty()) refusedWords_ = words;
}

std::vector<size_t> SendWindow::synced(Time now) {
  if (!syncSent_ || refusal_) return {};
  std::vector<size_t> again;
  const size_t refusedFrom = flight_.size() - std::min(notMember_, flight_.size());
  for (size_t at = 0; at < flight_.size(); ++at) {
    const size_t i = flight_[at];
    // Without echoes, a window the server said nothing against is whole;
    // one it throttled cannot be told apart, so all of it goes again.
    if (!echo_ && !throttled_ && at < refusedFrom) pieces_[i].confirmed = true;
    if (!pieces_[i].confirmed) again.push_back(i);
  }
  // Lines refused only for want of a JOIN were no flood: no pause.
  const bool flooded = throttled_ || !refusedWords_.empty() || (echo_ && notMember_ == 0);
  waitedForJoin_ = notMember_ > 0 && !flooded;
  notMember_ = 0;
  // Words we do not know may be a refusal that a slower pace does not
  // lift: one more try, line by line, and a line refused again ends it.
  if (!echo_ && !refusedWords_.empty()) {
    for (size_t i : again) {
      if (pieces_[i].refused) refusal_ = refusedWords_;
      pieces_[i].refused = true;
    }
  }
  if (refusal_) {
    flight_.clear();
    return {};
  }
  refusedWords_.clear();
  if (again.empty()) {
    pause_ = rules_.firstPause;
  } else if (flooded) {
    const auto jitter = std::chrono::duration_cast<std::chrono::milliseconds>(
        pause_ * (rules_.jitter * std::uniform_real_distribution<double>(0, 1)(random_)));
    pauseUntil_ = now + pause_ + jitter;
    pause_ *= 2;
    // Tokens are earned from the pause's end: no burst into a channel that
    // was just flooded.
    bucket_.holdUntil(pauseUntil_);
    if (!echo_) singlesEnd_ = std::max(singlesEnd_, again.back() + 1);
  }
  flight_.clear();
  echoCursor_ = 0;
  syncSent_ = throttled_ = false;
  return again;
}

size_t SendWindow::confirmed() const {
  return static_cast<size_t>(std::count_if(pieces_.begin(), pieces_.end(), [](const Piece& p) { return p.confirmed; }));
}

}  // namespace roomcast
