// The send window of the IRC delivery under a server that does anything in
// any order: it echoes a line in flight (as sent, with its formatting codes
// stripped, or as text of no line), drops one with a throttle notice,
// speaks words roomcast does not know, refuses lines for want of a JOIN or
// with a numeric (404), answers the window's PING, or loses the link (after
// its ERROR, or with lines that never left). The pieces are short lines of
// a few words, repeated ones among them, some with formatting codes.
// Properties, after every step, against a model kept from the rules: never
// more pieces in flight than the burst; a piece becomes confirmed only when
// an echo of its own text (or that text without its codes) came while it
// was in flight, or, without echoes, when the answer to a PING sent after
// it was written came; nothing confirmed is unconfirmed again; nothing is
// confirmed after the window has failed; and when it says it is done, it
// has either every piece confirmed or a failure, never both. The channel
// shows the message in order: no piece is written while a later one is
// confirmed, and with echoes a window answered (or lost) with a piece
// missing ahead of one shown back fails. Pieces that never left or that the
// server never handled are not among those that may have arrived.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "irc/pacing.h"

using roomcast::fuzz::check;
using roomcast::SendWindow;
using namespace std::chrono_literals;

namespace {

using Input = roomcast::fuzz::ByteReader;

std::string withoutCodes(std::string_view text) {
  std::string out;
  for (const char c : text)
    if (c != '\x02' && c != '\x1f') out += c;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 2048) return 0;
  Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
  static const char* const kWords[] = {"dup", "build", "ok", "\x02x\x02 y", "last", "r", "\x1fred\x1f"};
  const size_t count = 1 + in.byte() % 10;
  std::vector<std::string> pieces;
  for (size_t i = 0; i < count; ++i) pieces.emplace_back(kWords[in.byte() % std::size(kWords)]);
  roomcast::PacingRules rules;
  rules.burst = 1 + in.byte() % 5;
  rules.interval = 10ms;
  rules.firstPause = 20ms;
  const bool echo = in.byte() & 1;
  SendWindow window(pieces, rules, /*seed=*/7);
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  window.start(now, echo, 400);

  // The model: what is in flight (written since the window began), what a
  // PING sent covers, what is confirmed.
  std::vector<size_t> flight;
  std::set<size_t> syncCovers;
  bool syncSent = false;
  std::vector<bool> confirmed(count, false);
  bool failed = false;
  // With echoes: whether the window in flight holds a piece missing ahead
  // of one shown back.
  const auto holed = [&] {
    bool missing = false;
    for (size_t piece : flight) {
      if (!confirmed[piece]) missing = true;
      else if (missing) return true;
    }
    return false;
  };
  for (int step = 0; step < 400; ++step) {
    const uint8_t op = in.data.empty() ? 0 : in.byte();
    std::string echoed;  // the text of an echo this step, if any
    bool ponged = false;
    switch (op % 8) {
      case 0:
      case 1: {
        const SendWindow::Action action = window.next(now);
        if (action.kind == SendWindow::Action::write) {
          check(action.piece < count, "a write of a piece that is none");
          check(!window.stopped(), "a write after the window failed");
          for (size_t later = action.piece + 1; later < count; ++later)
            check(!confirmed[later], "a piece written after a later one was confirmed: out of order");
          flight.push_back(action.piece);
          check(flight.size() <= rules.burst, "more pieces in flight than the burst");
        } else if (action.kind == SendWindow::Action::sync) {
          syncSent = true;
          syncCovers.clear();
          syncCovers.insert(flight.begin(), flight.end());
        } else if (action.kind == SendWindow::Action::wait) {
          now = action.until == SendWindow::Time::max() ? now + 5ms : std::max(now, action.until);
        } else {
          check(window.finished() != window.stopped(), "done with every piece and a failure, or neither");
          if (in.data.empty()) return 0;
        }
        break;
      }
      case 2:
        if (echo && !flight.empty()) {
          const size_t piece = flight[in.byte() % flight.size()];
          echoed = in.byte() & 1 ? withoutCodes(pieces[piece]) : pieces[piece];
          window.echoed(echoed);
        }
        break;
      case 3:
        if (echo) {
          echoed = "no line of ours";
          window.echoed(echoed);
        }
        break;
      case 4:
        if (in.byte() & 1) window.throttled();
        else window.refused("*** This line is too similar to one of your last lines.");
        break;
      case 5:
        if (!flight.empty()) {
          const uint8_t how = in.byte();
          if (echo && how & 2) {
            window.refusedLine();
            window.takeAnsweredNone();
          } else {
            window.notMember();
            if (how & 1) window.resume();
          }
        }
        break;
      case 6:
        if (syncSent) {
          const bool hole = echo && !window.stopped() && holed();
          window.synced(now);
          check(!hole || window.stopped(), "a window answered with a piece missing ahead of one shown back goes on");
          check(!hole || window.lineRefused() || window.refusal() || window.gap(), "a hole that is no gap");
          if (window.gap()) {
            for (size_t piece : window.gap()->missing) check(!confirmed[piece], "a gap's missing piece was confirmed");
            for (size_t piece : window.gap()->after)
              check(window.isConfirmed(piece) && piece > window.gap()->missing.front(),
                    "a gap's piece after the missing ones is not one shown back after them");
          }
          ponged = true;
          syncSent = false;
          flight.clear();
        }
        break;
      default: {
        // A lost link: the redial starts the window again, after the
        // server's ERROR (nothing in flight was handled) or with the last
        // pieces never written.
        const uint8_t how = in.byte();
        const bool hole = echo && !window.stopped() && holed();
        size_t left = flight.size();
        if (how & 1) window.unread();
        if (how & 2) {
          left = flight.empty() ? 0 : in.byte() % flight.size();
          window.unwritten(left);
        }
        if (how & 4) {
          // The delivery ends here: what was written and not answered may
          // have arrived, what never left did not.
          window.abandon();
          const auto maybe = window.doubtful();
          for (size_t at = 0; at < flight.size(); ++at) {
            const bool listed = std::find(maybe.begin(), maybe.end(), flight[at]) != maybe.end();
            if (!confirmed[flight[at]] && at < left)
              check(listed, "a written piece left unanswered is not among those that may have arrived");
          }
          return 0;
        }
        const auto again = window.start(now, echo, 400);
        check(!hole || window.stopped(), "a link lost with a piece missing ahead of one shown back goes on");
        for (size_t piece : again) {
          const auto at = std::find(flight.begin(), flight.end(), piece);
          check(at != flight.end() && !confirmed[piece], "sent again: a piece that was not in flight unconfirmed");
          check(!(how & 1) && static_cast<size_t>(at - flight.begin()) < left,
                "sent again as maybe arrived: a piece the server never handled or that never left");
        }
        flight.clear();
        syncSent = false;
        window.resume();
        break;
      }
    }
    for (size_t piece = 0; piece < count; ++piece) {
      const bool isConfirmed = window.isConfirmed(piece);
      if (confirmed[piece]) {
        check(isConfirmed, "a confirmed piece unconfirmed again");
        continue;
      }
      if (!isConfirmed) continue;
      check(!failed, "a piece confirmed after the window failed");
      if (echo) {
        check(!echoed.empty() && withoutCodes(pieces[piece]) == withoutCodes(echoed),
              "a piece confirmed by an echo of another text, or by none");
        check(std::find(flight.begin(), flight.end(), piece) != flight.end(),
              "a piece confirmed by an echo while it was not in flight");
      } else {
        check(ponged && syncCovers.count(piece), "a piece confirmed without a PING answer after it was written");
      }
      confirmed[piece] = true;
    }
    failed = failed || window.stopped();
    check(window.flightSize() == flight.size() || window.stopped(), "the window in flight is not what was written");
  }
  return 0;
}
