// The send window of one IRC delivery: when the next piece of the message
// may go, how many may be on their way unconfirmed, which ones the server
// has confirmed, and which go again. Servers of the big networks drop or
// cut off a client that sends faster than they read; this is the pace the
// clients they expect keep. Pure logic over a clock the caller passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>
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

  // A connection has joined the channel and may post: the bucket is full,
  // the pieces in flight on an earlier link are unconfirmed again (their
  // indices are returned), and every unconfirmed piece longer than limit is
  // cut to fit. With echo, each piece counts when the server shows it back.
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

  // The server showed one of our lines back to the channel (echo-message).
  void echoed(std::string_view text);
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
  // channel (404 without a JOIN). Each refused line gets its own, and lines
  // are refused from the first one on, so without echoes k of them mean the
  // window's last k lines. The window ends now, and no later one starts
  // until resume(): the lines wait for the JOIN.
  void notMember();
  void resume() { held_ = false; }
  // The next window holds the first unconfirmed piece alone: where it may
  // be refused, the rest waits for the answer (ngIRCd holds a client back
  // some seconds for each refusal).
  void probeFirst();
  // Whether the last synced window's lines go again only for want of a JOIN.
  bool waitedForJoin() const { return waitedForJoin_; }
  // The answer to the window's PING: the server has handled every piece
  // before it. Returns the pieces that go again, in order.
  std::vector<size_t> synced(Time now);

  // The server's words once synced found pieces refused a second time;
  // nothing is confirmed from then on.
  const std::optional<std::string>& refusal() const { return refusal_; }

  size_t confirmed() const;
  size_t total() const { return pieces_.size(); }
  bool finished() const { return confirmed() == pieces_.size(); }
  bool echo() const { return echo_; }
  bool inFlight() const { return !flight_.empty(); }
  const std::string& text(size_t piece) const { return pieces_[piece].text; }
  const PacingRules& rules() const { return rules_; }

 private:
  struct Piece {
    std::string text;
    bool confirmed = false;
    bool refused = false;  // in a window the server spoke against with words of its own
  };
  // The first unconfirmed piece after the window, if any.
  bool candidate(size_t& piece) const;

  std::vector<Piece> pieces_;
  PacingRules rules_;
  std::minstd_rand random_;
  bool echo_ = false;
  std::vector<size_t> flight_;  // the window: written, not yet synced
  size_t echoCursor_ = 0;       // in flight_: where the next echo is looked for
  bool syncSent_ = false;
  bool throttled_ = false;
  size_t notMember_ = 0;  // the current window's refusals for not being in the channel
  bool held_ = false;
  bool waitedForJoin_ = false;
  std::string refusedWords_;  // the first the current window got
  std::optional<std::string> refusal_;
  // Through this piece, a window holds one piece: a throttled window's
  // lines, which cannot be told apart without echoes, go one by one.
  size_t singlesEnd_ = 0;
  LinePace bucket_;
  Time pauseUntil_{};
  std::chrono::milliseconds pause_;
};

}  // namespace roomcast
