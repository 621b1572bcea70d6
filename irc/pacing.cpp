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

namespace {

// text cut at limit as splitLine cuts it, and for each part after the first
// whether the cut before it dropped a space.
std::vector<std::pair<std::string, bool>> cutText(std::string_view text, size_t limit) {
  std::vector<std::pair<std::string, bool>> out;
  bool space = false;
  do {
    const LineCut cut = firstPiece(text, limit);
    out.emplace_back(std::string(text.substr(0, cut.length)), space);
    space = cut.consumed > cut.length;
    text.remove_prefix(cut.consumed);
  } while (!text.empty());
  return out;
}

}  // namespace

SendWindow::SendWindow(std::vector<std::string> pieces, PacingRules rules, unsigned seed)
    : rules_(rules), random_(seed), bucket_(rules), pause_(rules.firstPause) {
  pieces_.reserve(pieces.size());
  for (auto& text : pieces) {
    pieces_.push_back({std::move(text)});
    pieces_.back().line = pieces_.size();
  }
  rules_.burst = std::max<size_t>(rules_.burst, 1);
}

SendWindow::SendWindow(const std::vector<std::string>& lines, size_t limit, PacingRules rules, unsigned seed)
    : SendWindow(std::vector<std::string>{}, rules, seed) {
  limit_ = limit;
  for (size_t line = 0; line < lines.size(); ++line)
    for (auto& [text, space] : cutText(lines[line], limit)) {
      pieces_.push_back({std::move(text)});
      pieces_.back().line = line;
      pieces_.back().spaceBefore = space;
    }
}

std::vector<size_t> SendWindow::start(Time now, bool echo, size_t limit) {
  // A refusal that nothing on the lost link contradicted stands, and the
  // echoes that did come may leave a hole no later line can fill in order.
  lineRefused_ = lineRefused_ || refusalStands() || blindRefusals_ > 0;
  if (!stopped()) gap_ = findGap();
  // Written on a link lost before their answer: they may have arrived,
  // unless they never left or the server's last words came before it
  // handled them; those go as if never sent. Once the delivery has ended,
  // the pieces up to the last one shown back or refused are settled.
  size_t from = 0;
  for (size_t at = 0; stopped() && at < flight_.size(); ++at)
    if (pieces_[flight_[at]].confirmed || std::find(refusedAt_.begin(), refusedAt_.end(), at) != refusedAt_.end())
      from = at + 1;
  std::vector<size_t> again;
  for (size_t at = from; at < flight_.size() && !unread_ && at < unwrittenFrom_; ++at)
    if (!pieces_[flight_[at]].confirmed) again.push_back(flight_[at]);
  for (size_t i : again) pieces_[i].doubtful = true;
  if (gap_ && gap_->changed)
    for (size_t i : gap_->missing) pieces_[i].doubtful = true;
  if (stopped()) again.clear();
  unread_ = false;
  unwrittenFrom_ = static_cast<size_t>(-1);
  refusedAt_.clear();
  blindRefusals_ = 0;
  late_.clear();
  flight_.clear();
  echoCursor_ = strays_ = 0;
  limit_ = limit;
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
    pieces_[i].maybeCut = false;
    if (pieces_[i].confirmed || pieces_[i].text.size() <= limit) {
      cut.push_back(std::move(pieces_[i]));
      continue;
    }
    bool first = true;
    for (auto& [part, space] : cutText(pieces_[i].text, limit)) {
      cut.push_back(pieces_[i]);
      cut.back().text = std::move(part);
      if (!std::exchange(first, false)) cut.back().spaceBefore = space;
    }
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

bool SendWindow::refusalStands() const {
  return std::any_of(refusedAt_.begin(), refusedAt_.end(),
                     [&](size_t at) { return at < flight_.size() && !pieces_[flight_[at]].confirmed; });
}

std::optional<SendWindow::Gap> SendWindow::findGap() const {
  if (!echo_) return std::nullopt;
  size_t end = flight_.size();
  while (end > 0 && !pieces_[flight_[end - 1]].confirmed) --end;
  Gap gap;
  for (size_t at = 0; at < end; ++at) {
    const size_t i = flight_[at];
    if (!pieces_[i].confirmed) {
      gap.missing.push_back(i);
      continue;
    }
    if (!gap.missing.empty() || !gap.cut.empty()) gap.after.push_back(i);
    // Its rest was never written (were it in the window, it would count as
    // missing): the pieces shown back behind it are already past it.
    if (pieces_[i].cut && at + 1 < end && std::find(flight_.begin(), flight_.end(), i + 1) == flight_.end())
      gap.cut.push_back(i);
  }
  if (gap.missing.empty() && gap.cut.empty()) return std::nullopt;
  gap.words = refusedWords_;
  gap.changed = strays_ > 0;
  return gap;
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
  if (syncSent_ || stopped()) return {};
  if (held_ && flight_.empty()) return {};
  if (now < pauseUntil_) return {Action::wait, 0, pauseUntil_};
  size_t piece = 0;
  const bool more = candidate(piece);
  const bool singles = !flight_.empty() ? flight_.front() < singlesEnd_ : more && piece < singlesEnd_;
  const size_t room = singles ? 1 : rules_.burst;
  // A window ends when it is full, when nothing is left to add, when the
  // server has already dropped or refused one of its lines (adding more
  // would only be dropped too), and where the one-by-one lines begin or end.
  const bool mixed = !flight_.empty() && more && (piece < singlesEnd_) != singles;
  const bool spoken = throttled_ || notMember_ > 0 || !refusedAt_.empty() || blindRefusals_ > 0;
  if (!flight_.empty() && (!more || flight_.size() >= room || spoken || mixed)) {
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
  pieces_[piece].written = true;
  late_.erase(std::remove(late_.begin(), late_.end(), piece), late_.end());
  return {Action::write, piece};
}

void SendWindow::splice(size_t i, size_t count, std::vector<std::pair<std::string, bool>> parts) {
  if (parts.empty() || count == 0) return;
  std::vector<Piece> made;
  for (size_t k = 0; k < parts.size(); ++k) {
    made.push_back(pieces_[i]);
    made.back().text = std::move(parts[k].first);
    if (k > 0) made.back().spaceBefore = parts[k].second;
  }
  const auto at = pieces_.begin() + static_cast<std::ptrdiff_t>(i);
  pieces_.erase(at, at + static_cast<std::ptrdiff_t>(count));
  pieces_.insert(pieces_.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(made.begin()),
                 std::make_move_iterator(made.end()));
  const auto moved = [&](size_t& index) {
    if (index >= i + count) index = index - count + parts.size();
  };
  for (size_t& f : flight_) moved(f);
  late_.clear();
  if (singlesEnd_ > i) singlesEnd_ = singlesEnd_ >= i + count ? singlesEnd_ - count + parts.size() : i + parts.size();
}

void SendWindow::echoed(std::string_view text, bool maybeCut) {
  if (!echo_) return;
  // A late echo of the last window before anything goes again confirms
  // the first line waiting to, which then does not go. Only the first: a
  // later one confirmed ahead of it would leave it to go after it.
  if (flight_.empty()) {
    if (!stopped() && !late_.empty() && matchEcho(pieces_[late_.front()].text, text, false).kind == EchoMatch::whole) {
      const size_t shown = late_.front();
      pieces_[shown].confirmed = true;
      late_.erase(late_.begin());
      // The rest of a piece the server cut still waits ahead of it.
      for (size_t i = 1; i < shown; ++i)
        if (!pieces_[i].confirmed && pieces_[i - 1].cut) {
          gap_ = Gap{{}, {shown}, {i - 1}, "", false};
          break;
        }
    }
    return;
  }
  // Echoes come in the order of our lines, and a dropped line has none: an
  // echo is the first line after the last one echoed that it can be.
  for (size_t at = echoCursor_; at < flight_.size(); ++at) {
    const size_t i = flight_[at];
    if (pieces_[i].confirmed) continue;
    const EchoMatch match = matchEcho(pieces_[i].text, text, maybeCut);
    if (match.kind == EchoMatch::none) continue;
    echoCursor_ = at + 1;
    if (match.kind == EchoMatch::cut) {
      const std::string& sent = pieces_[i].text;
      const bool space = sent[match.rest - 1] == ' ';
      std::vector<std::pair<std::string, bool>> parts{{sent.substr(0, match.rest - (space ? 1 : 0)), false}};
      auto rest = cutText(std::string_view(sent).substr(match.rest), limit_);
      rest.front().second = space;
      for (auto& part : rest) parts.push_back(std::move(part));
      const size_t count = parts.size();
      splice(i, 1, std::move(parts));
      for (size_t k = i + 1; k < i + count; ++k) {
        Piece& p = pieces_[k];
        p.confirmed = p.refused = p.doubtful = p.maybeCut = p.strayed = false;
        p.written = false;
      }
      cuts_.push_back(i);
      pieces_[i].cut = true;
    }
    pieces_[i].confirmed = true;
    return;
  }
  if (strays_++ == 0) strayText_ = text;
}

void SendWindow::relimit(size_t limit) {
  limit_ = limit;
  for (size_t i = pieces_.size(); i-- > 0;) {
    Piece& p = pieces_[i];
    if (p.confirmed) continue;
    if (std::find(flight_.begin(), flight_.end(), i) != flight_.end()) {
      if (!echo_ && p.text.size() > limit) p.maybeCut = true;
      continue;
    }
    if (p.written) {
      if (p.text.size() > limit) splice(i, 1, cutText(p.text, limit));
      continue;
    }
    // What is left of a line and was never written is cut anew as a whole,
    // so that the new limit leaves no crumbs behind each old piece.
    size_t first = i;
    while (first > 0 && !pieces_[first - 1].written && !pieces_[first - 1].confirmed &&
           pieces_[first - 1].line == p.line)
      --first;
    std::string text;
    for (size_t k = first; k <= i; ++k) text += (k > first && pieces_[k].spaceBefore ? " " : "") + pieces_[k].text;
    auto parts = cutText(text, limit);
    bool same = parts.size() == i - first + 1;
    for (size_t k = 0; same && k < parts.size(); ++k) same = parts[k].first == pieces_[first + k].text;
    if (!same) splice(first, i - first + 1, std::move(parts));
    i = first;
  }
}

std::vector<size_t> SendWindow::doubtful() const {
  std::vector<size_t> out;
  for (size_t i = 0; i < pieces_.size(); ++i)
    if (!pieces_[i].confirmed && pieces_[i].doubtful) out.push_back(i);
  return out;
}

void SendWindow::throttled() { throttled_ = true; }

void SendWindow::refusedLine() {
  // It answers the line after the last one shown back. The echoes are
  // still looked for from there: should that line be shown back after
  // all, the refusal was about none of ours.
  // One place each: a server repeating its refusal grows nothing.
  if (echo_ && !flight_.empty() && (refusedAt_.empty() || refusedAt_.back() != echoCursor_))
    refusedAt_.push_back(echoCursor_);
  if (!echo_ && !flight_.empty()) ++blindRefusals_;
}

bool SendWindow::takeAnsweredNone() {
  const bool none = !refusedAt_.empty() && std::all_of(refusedAt_.begin(), refusedAt_.end(), [&](size_t at) {
    return at >= flight_.size() || pieces_[flight_[at]].confirmed;
  });
  if (none) refusedAt_.clear();
  return none;
}

void SendWindow::unread() {
  if (!flight_.empty()) unread_ = true;
}

void SendWindow::abandon() {
  for (size_t at = 0; at < flight_.size() && at < unwrittenFrom_; ++at)
    if (!pieces_[flight_[at]].confirmed) pieces_[flight_[at]].doubtful = true;
}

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
  if (!syncSent_ || stopped()) return {};
  if (blindRefusals_ > 0) {
    // A line the server refused without saying which: as many refusals as
    // lines leave none of them in the channel.
    lineRefused_ = true;
    if (blindRefusals_ < flight_.size())
      for (size_t i : flight_) pieces_[i].doubtful = true;
    blindRefusals_ = 0;
    mayShowTwice_ = againForPrefix_ = waitedForJoin_ = false;
    flight_.clear();
    return {};
  }
  std::vector<size_t> again;
  // Without echoes nothing tells which lines a refusal for not being in
  // the channel answered: the server may take the first and refuse a
  // later one (InspIRCd's +c refuses a line with colours from outside and
  // in), so all of the window goes again after the JOIN, from its first.
  const size_t refusedFrom = notMember_ > 0 ? 0 : flight_.size();
  bool maybeCut = false;
  for (size_t at = 0; at < flight_.size(); ++at) {
    const size_t i = flight_[at];
    // Without echoes, a window the server said nothing against is whole;
    // one it throttled cannot be told apart, so all of it goes again.
    if (!echo_ && !throttled_ && at < refusedFrom && !pieces_[i].maybeCut) pieces_[i].confirmed = true;
    if (pieces_[i].confirmed) continue;
    again.push_back(i);
    maybeCut = maybeCut || pieces_[i].maybeCut;
  }
  // The echoes are all in: a refused line that never came back was the
  // one refused, and a line missing ahead of lines shown back can no
  // longer go in its place.
  lineRefused_ = refusalStands();
  refusedAt_.clear();
  if (!lineRefused_) gap_ = findGap();
  if (stopped()) {
    if (gap_ && gap_->changed)
      for (size_t i : gap_->missing) pieces_[i].doubtful = true;
    mayShowTwice_ = againForPrefix_ = waitedForJoin_ = false;
    flight_.clear();
    return {};
  }
  // What may have arrived all the same: without echoes, what a throttle or
  // a notice leaves unknown and what may have been cut; with them, lines
  // whose echo may be one that matched nothing. Lines refused for want of
  // a JOIN did not arrive.
  const bool someTaken = notMember_ > 0 && notMember_ < flight_.size();
  shownChanged_ = echo_ && strays_ > 0;
  // With echoes a line not shown back may only be late (a bouncer answers
  // the PING itself): it may show twice too.
  mayShowTwice_ = !again.empty() && (echo_ ? strays_ > 0 || notMember_ < again.size()
                                           : throttled_ || !refusedWords_.empty() || maybeCut || someTaken);
  againForPrefix_ = !again.empty() && maybeCut && !throttled_ && refusedWords_.empty() && notMember_ == 0;
  if (mayShowTwice_)
    for (size_t i : again) pieces_[i].doubtful = true;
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
  // A line that comes back changed beyond matching twice (a word censored)
  // will not come back as sent: posting it again only repeats it.
  if (echo_ && strays_ > 0) {
    for (size_t i : again) {
      if (pieces_[i].strayed) refusal_ = "a line came back changed: " + strayText_;
      pieces_[i].strayed = true;
    }
  }
  if (refusal_) {
    flight_.clear();
    return {};
  }
  // Pieces that may have been cut go again as a fresh cut to the limit.
  std::vector<size_t> renumbered;
  size_t shift = 0;
  for (size_t i : again) {
    const size_t at = i + shift;
    if (!pieces_[at].maybeCut) {
      renumbered.push_back(at);
      continue;
    }
    auto parts = cutText(pieces_[at].text, limit_);
    const size_t count = parts.size();
    splice(at, 1, std::move(parts));
    for (size_t k = at; k < at + count; ++k) {
      pieces_[k].maybeCut = false;
      renumbered.push_back(k);
    }
    shift += count - 1;
  }
  again = std::move(renumbered);
  if (echo_) late_ = again;
  refusedWords_.clear();
  if (again.empty()) {
    pause_ = rules_.firstPause;
  } else if (flooded) {
    const auto jitter = std::chrono::duration_cast<std::chrono::milliseconds>(
        pause_ * (rules_.jitter * std::uniform_real_distribution<double>(0, 1)(random_)));
    pauseUntil_ = now + pause_ + jitter;
    // No pause outlasts a delivery; doubled without end it would overflow
    // the clock's type.
    pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, std::chrono::seconds(120));
    // Tokens are earned from the pause's end: no burst into a channel that
    // was just flooded.
    bucket_.holdUntil(pauseUntil_);
    if (!echo_) singlesEnd_ = std::max(singlesEnd_, again.back() + 1);
  }
  flight_.clear();
  echoCursor_ = strays_ = 0;
  syncSent_ = throttled_ = false;
  unwrittenFrom_ = static_cast<size_t>(-1);
  return again;
}

size_t SendWindow::confirmed() const {
  return static_cast<size_t>(std::count_if(pieces_.begin(), pieces_.end(), [](const Piece& p) { return p.confirmed; }));
}

}  // namespace roomcast
