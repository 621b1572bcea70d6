// The send window of the IRC delivery under a server that does anything in
// any order: it echoes a line in flight (as sent, with its formatting codes
// stripped, or as text of no line), drops one with a throttle notice,
// speaks words roomcast does not know, refuses lines for want of a JOIN or
// with a numeric (404), answers the window's PING, or loses the link (after
// its ERROR, or with lines that never left). The pieces are short lines of
// a few words, repeated ones among them, some with formatting and colour
// codes.
// Properties, after every step, against a model kept from the rules: never
// more pieces in flight than the burst; an echo confirms the first piece in
// flight after the last one echoed that it shows; a piece becomes confirmed only when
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

// The text as a server that strips formatting shows it: bold and
// underline gone, and a colour code with its colours ("\x03" 04,12 or
// "\x04" FF0000,00FF00: up to two digits or six hex digits, then a comma
// and as many again).
std::string withoutCodes(std::string_view text) {
  const auto digit = [](char c, bool hex) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\x02' || c == '\x1f') continue;
    if (c != '\x03' && c != '\x04') {
      out += c;
      continue;
    }
    const bool hex = c == '\x04';
    const size_t most = hex ? 6 : 2;
    size_t n = 0;
    while (n < most && i + 1 < text.size() && digit(text[i + 1], hex)) ++i, ++n;
    if (n > 0 && i + 2 < text.size() && text[i + 1] == ',' && digit(text[i + 2], hex)) {
      ++i;
      for (n = 0; n < most && i + 1 < text.size() && digit(text[i + 1], hex); ++n) ++i;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 2048) return 0;
  Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
  static const char* const kWords[] = {"dup",  "build", "ok", "\x02x\x02 y", "last", "r", "\x1fred\x1f",
                                       "\x03" "04,12red\x03 x", "\x04" "ff0000hex\x04"};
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
  size_t echoCursor = 0;  // in flight: where the next echo's line may be
  bool failed = false;
  bool blindRefused = false;  // without echoes, a line of the window in flight refused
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
    bool late = false;   // it came with nothing in flight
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
          // Echoes come in the order of the lines: one, as sent or
          // stripped of its codes, confirms the first piece in flight after
          // the last one echoed, not yet confirmed, that shows that text.
          for (size_t at = echoCursor; at < flight.size(); ++at) {
            const size_t first = flight[at];
            if (confirmed[first] || withoutCodes(pieces[first]) != withoutCodes(echoed)) continue;
            check(window.stopped() || window.isConfirmed(first), "an echo of a piece in flight confirms nothing");
            echoCursor = at + 1;
            break;
          }
        }
        break;
      case 3:
        if (echo && flight.empty() && in.byte() & 1) {
          // Late, after its window's answer (a bouncer's PONG): it may
          // confirm the first piece waiting to go again, and no other.
          echoed = pieces[in.byte() % count];
          window.echoed(echoed);
          late = true;
        } else if (echo) {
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
          } else if (how & 4) {
            // Without echoes: one of the window's lines, which one unknown.
            window.refusedLine();
            blindRefused = !echo;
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
          check(!blindRefused || window.stopped(), "a window with a line refused goes on");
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
          blindRefused = false;
          flight.clear();
          echoCursor = 0;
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
        check(!blindRefused || window.stopped(), "a link lost after a line was refused goes on");
        flight.clear();
        echoCursor = 0;
        syncSent = false;
        blindRefused = false;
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
        const size_t first = static_cast<size_t>(std::find(confirmed.begin(), confirmed.end(), false) - confirmed.begin());
        check(std::find(flight.begin(), flight.end(), piece) != flight.end() || (late && piece == first),
              "a piece confirmed by an echo while it was not in flight, nor the first waiting to go again");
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
