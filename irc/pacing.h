// The send window of one IRC delivery: when the next piece of the message
// may go, how many may be on their way unconfirmed, which ones the server
// has confirmed, and which go again. Servers of the big networks drop or
// cut off a client that sends faster than they read; this is the pace the
// clients they expect keep. Pure logic over a clock the caller passes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace roomcast {

struct PacingRules {
  size_t burst = 5;  // pieces written at once; also the most written and not yet confirmed
  std::chrono::milliseconds interval{1000};  // then one piece each
  // After a window the server throttled or dropped: a pause, doubled for
  // each such window in a row, with up to this part more at random so that
  // parallel jobs posting to one channel do not come back together.
  std::chrono::milliseconds firstPause{2000};
  double jitter = 0.2;
};

// How many commands (pieces and the PINGs that confirm them) the rules let
// through within limit, keeping a sixth of it for dialling, registration,
// the join, and one lost link with its redial.
size_t piecesWithin(const PacingRules& rules, std::chrono::milliseconds limit);

// "line 4", "lines 12-15", "lines 2, 5-6"; numbers from 1.
std::string describePieces(const std::vector<size_t>& pieces);

// A token bucket: burst lines at once, then one each interval. A window has
// its own; a connection posting to several channels has one more that all
// their windows draw from, since flood rules count a connection's lines.
class LinePace {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit LinePace(const PacingRules& rules = {});
  void reset(Time now);  // full
  // Half the burst (at least one), twice the interval; no more tokens than
  // the new burst.
  void slowDown();
  // When the next line may go: now, or the time its token is earned.
  Time nextAt(Time now);
  void take() { tokens_ -= 1; }
  // One token, earned from then on: no burst after a pause.
  void holdUntil(Time then);
  size_t burst() const { return burst_; }

 private:
  size_t burst_;
  std::chrono::milliseconds interval_;
  double tokens_ = 0;
  Time refilledAt_{};
};

class SendWindow {
 public:
  using Time = std::chrono::steady_clock::time_point;

  SendWindow(std::vector<std::string> pieces, PacingRules rules, unsigned seed = std::random_device{}());
  // The lines of a message, each cut into pieces of at most limit bytes
  // (splitLine); a new limit cuts what is left of a line anew.
  SendWindow(const std::vector<std::string>& lines, size_t limit, PacingRules rules,
             unsigned seed = std::random_device{}());

  // A connection has joined the channel and may post: the bucket is full,
  // the pieces in flight on an earlier link are unconfirmed again (the
  // indices of those that may have arrived are returned: not after
  // unread()), and every unconfirmed piece longer than limit is cut to fit.
  // With echo, each piece counts when the server shows it back.
  std::vector<size_t> start(Time now, bool echo, size_t limit);
  // After a lost link: half the burst (at least one), twice the interval.
  void slowDown();

  struct Action {
    enum Kind { write, sync, wait, done } kind = wait;
    size_t piece = 0;            // write: which one
    Time until = Time::max();    // wait: until then, or until the next event
  };
  // What to do now. A write or a sync is taken as done when returned: the
  // caller sends the piece, or a PING whose answer ends the window. Each
  // also waits for a token of shared, when given, and takes it: flood rules
  // count every command, the PING too.
  Action next(Time now, LinePace* shared = nullptr);

  // The server showed one of our lines back to the channel (echo-message),
  // maybe rewritten (matchEcho); maybeCut: the relayed line reached the
  // limit. It confirms the line in flight it came from, the first that
  // matches after the last one echoed; one that matches none confirms
  // nothing, and the lines of its window that go again may show twice. One
  // that comes after its window's answer (a bouncer answers the PING
  // itself) confirms the first line of that window that waits to go
  // again, while none of them has gone. A
  // cut echo confirms what it shows: the rest of the piece becomes a piece
  // of its own, after it, which goes in the next window. (Failing the
  // channel instead would leave a half line there with status 1 for
  // nothing: the rest can still be posted.) Where the server has relayed
  // lines of the window after the cut one, the rest would show after them:
  // that is a gap (below), found once synced, or at once for a late echo.
  void echoed(std::string_view text, bool maybeCut = false);
  // Our prefix changed (a NICK, a CHGHOST, a cloak): pieces not yet written
  // are cut again to the new limit. Pieces in flight that no longer fit may
  // have been relayed with the new prefix and cut: with echoes their echo
  // says so; without, they go again, cut to the new limit, once the
  // window's answer is in.
  void relimit(size_t limit);
  // The server dropped a line of the current window and said so.
  void throttled();
  // While the window was in flight the server said something to us that
  // roomcast does not know to be harmless (InspIRCd's repeat filter drops
  // a line with only a NOTICE): the window counts as throttled. Without
  // echoes, a piece so refused a second time ends the delivery (refusal);
  // with them, the echoes alone say what arrived. Nothing when no piece is
  // in flight: the words are about nothing we sent.
  void refused(std::string_view words);
  // The server refused a line of the window because we are not in the
  // channel (404 without a JOIN). Each refused line gets its own; without
  // echoes they do not say which lines they answer, so the whole window
  // goes again, and when it got fewer refusals than lines, the others may
  // show twice. The window ends now, and no later one starts until
  // resume(): the lines wait for the JOIN.
  void notMember();
  void resume() { held_ = false; }
  // The server refused a line of the window with a numeric (404). With
  // echoes it answers the first line not yet shown back; whether that line
  // was refused is known once the window's answer is in, since an echo of
  // it may still come, and then the refusal answered none of our lines.
  // Without echoes it answers one of the window's lines, which one unknown:
  // the window's answer ends the delivery, and when the window got fewer
  // refusals than lines, the others may have arrived. Ends the window.
  // Nothing when no piece is in flight.
  void refusedLine();
  // Whether the last synced window holds a line a refusedLine answered and
  // the server never showed back: the delivery ends with the server's words.
  bool lineRefused() const { return lineRefused_; }
  // Whether every refusal refusedLine noted has turned out to answer none of
  // the window's lines (what it would answer was shown back, or every line
  // in flight already was); forgets them then.
  bool takeAnsweredNone();
  // The next window holds the first unconfirmed piece alone: where it may
  // be refused, the rest waits for the answer (ngIRCd holds a client back
  // some seconds for each refusal).
  void probeFirst();
  // Whether the last synced window's lines go again for want of a JOIN
  // (and no throttle or notice).
  bool waitedForJoin() const { return waitedForJoin_; }
  // The answer to the window's PING: the server has handled every piece
  // before it. Returns the pieces that go again, in order.
  std::vector<size_t> synced(Time now);

  // Whether the lines the last synced window sends again may already have
  // arrived (shown changed beyond matching, or cut), so that they may show
  // twice; without echoes after a throttle or a notice they always may.
  bool mayShowTwice() const { return mayShowTwice_; }
  // With echoes, whether an echo of that window matched none of its lines.
  bool shownChanged() const { return shownChanged_; }
  // Whether they go again only for a prefix that grew under them.
  bool againForPrefix() const { return againForPrefix_; }
  // The pieces a cut echo split since the last call, numbered as the
  // pieces of that piece's head are now.
  std::vector<size_t> takeCuts() { return std::exchange(cuts_, {}); }
  // The pieces not confirmed that may have arrived all the same: in a
  // window the server spoke against or cut, or lost with a link.
  std::vector<size_t> doubtful() const;

  // The server's words once synced found pieces refused a second time
  // (with echoes: a line that came back changed beyond matching twice);
  // nothing is confirmed from then on.
  const std::optional<std::string>& refusal() const { return refusal_; }

  // With echoes, pieces the server did not show back ahead of pieces of the
  // same window that it did (a line dropped in the middle): sent again,
  // they would show after lines meant to follow them, so the delivery ends
  // instead, once synced or on the next link's start. words: the server's
  // NOTICE to the window, if any; changed: an echo matched no line, so the
  // missing ones may have arrived changed. A piece the server cut is such a
  // hole too once a later piece of its window was shown back: its rest, not
  // yet sent, would show after that one.
  struct Gap {
    std::vector<size_t> missing;
    std::vector<size_t> after;  // the ones shown back behind the first missing (or cut) one
    std::vector<size_t> cut;    // shown back cut, their rest not sent
    std::string words;
    bool changed = false;
  };
  const std::optional<Gap>& gap() const { return gap_; }
  // Any of the three ends above: nothing is written or confirmed from then on.
  bool stopped() const { return refusal_ || gap_ || lineRefused_; }

  // The server ended the link in its own words (an ERROR) before it handled
  // the window's unconfirmed pieces: they did not arrive, and the next link
  // sends them as unsent ones. Its words come behind every line it sent,
  // so the caller knows this with echoes (no echo came), and without them
  // for a window written behind a PING the server never answered.
  void unread();
  // The pieces of the window in flight from this place on never reached
  // the socket (the link ended first): they did not arrive.
  void unwritten(size_t from) { unwrittenFrom_ = std::min(unwrittenFrom_, from); }
  // The delivery ends with the window in flight and unanswered: its pieces
  // not confirmed that were written may have arrived.
  void abandon();

  size_t confirmed() const;
  size_t total() const { return pieces_.size(); }
  bool finished() const { return confirmed() == pieces_.size(); }
  bool echo() const { return echo_; }
  bool inFlight() const { return !flight_.empty(); }
  size_t flightSize() const { return flight_.size(); }
  const std::string& text(size_t piece) const { return pieces_[piece].text; }
  bool isConfirmed(size_t piece) const { return pieces_[piece].confirmed; }
  const PacingRules& rules() const { return rules_; }

 private:
  struct Piece {
    std::string text;
    bool confirmed = false;
    bool refused = false;  // in a window the server spoke against with words of its own
    bool doubtful = false;  // may have arrived, though not confirmed
    bool maybeCut = false;  // in flight when our prefix grew past what it fits
    bool strayed = false;   // in a window with an echo that matched no line
    bool written = false;
    size_t line = 0;           // of the message
    bool spaceBefore = false;  // the cut before it dropped a space
    bool cut = false;          // shown back cut: its rest follows as pieces of their own
  };
  // Pieces i to i + count - 1 become parts (text, and whether a space goes
  // before it; the first keeps piece i's), in order: the indices behind
  // them move.
  void splice(size_t i, size_t count, std::vector<std::pair<std::string, bool>> parts);
  // The first unconfirmed piece after the window, if any.
  bool candidate(size_t& piece) const;
  // With echoes, a window's missing pieces ahead of ones shown back.
  std::optional<Gap> findGap() const;
  // Whether a refusedLine answers a piece in flight never shown back.
  bool refusalStands() const;

  std::vector<Piece> pieces_;
  PacingRules rules_;
  std::minstd_rand random_;
  bool echo_ = false;
  std::vector<size_t> flight_;  // the window: written, not yet synced
  size_t echoCursor_ = 0;       // in flight_: where the next echo is looked for
  // With echoes, the last answered window's lines that go again, not yet
  // written: a late echo still confirms one, in order.
  std::vector<size_t> late_;
  size_t strays_ = 0;           // the window's echoes that matched no line of it
  std::string strayText_;       // the first of them
  size_t limit_ = static_cast<size_t>(-1);  // the longest piece that is relayed whole
  bool mayShowTwice_ = false;
  bool shownChanged_ = false;
  bool againForPrefix_ = false;
  std::vector<size_t> cuts_;
  bool syncSent_ = false;
  bool throttled_ = false;
  size_t notMember_ = 0;  // the current window's refusals for not being in the channel
  bool held_ = false;
  bool waitedForJoin_ = false;
  std::string refusedWords_;  // the first the current window got
  std::optional<std::string> refusal_;
  std::optional<Gap> gap_;
  // Places in flight_ that a refusedLine answered, and whether one of them
  // was never shown back.
  std::vector<size_t> refusedAt_;
  size_t blindRefusals_ = 0;  // without echoes: the window's refusedLine calls
  bool lineRefused_ = false;
  bool unread_ = false;  // the window in flight was never handled
  size_t unwrittenFrom_ = static_cast<size_t>(-1);
  // Through this piece, a window holds one piece: a throttled window's
  // lines, which cannot be told apart without echoes, go one by one.
  size_t singlesEnd_ = 0;
  LinePace bucket_;
  Time pauseUntil_{};
  std::chrono::milliseconds pause_;
};

}  // namespace roomcast
