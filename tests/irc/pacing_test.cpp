// The send window as a table of events: what goes out when, what a window's
// answer confirms, and what goes again after a throttle, a drop or a loss.
#include "irc/pacing.h"

#include <gtest/gtest.h>

namespace roomcast {
namespace {

using namespace std::chrono_literals;
using Time = SendWindow::Time;

// Steps count in milliseconds from here. Time() is the clock's epoch, 1000 hours earlier, so a
// default-constructed time lies in the past for the steps below.
const Time t0 = Time() + 1000h;

// Everything next() allows at once: "w0 w1 sync", then where it stops:
// "wait 1000" (ms after t0), "wait" (for an event) or "done".
std::string drain(SendWindow& window, Time now, LinePace* shared = nullptr) {
  std::string out;
  for (int guard = 0; guard < 100; ++guard) {
    const auto a = window.next(now, shared);
    if (a.kind == SendWindow::Action::write) {
      out += "w" + std::to_string(a.piece) + " ";
    } else if (a.kind == SendWindow::Action::sync) {
      out += "sync ";
    } else if (a.kind == SendWindow::Action::done) {
      return out + "done";
    } else {
      if (a.until == Time::max()) return out + "wait";
      return out + "wait " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(a.until - t0).count());
    }
  }
  return out + "loop";
}

// Joins the piece numbers with commas: {0, 1, 2} gives "0,1,2" and an empty list gives "". That is
// why a step where nothing goes again expects "again " with the space left at its end.
std::string list(const std::vector<size_t>& pieces) {
  std::string out;
  for (size_t p : pieces) out += (out.empty() ? "" : ",") + std::to_string(p);
  return out;
}

struct Step {
  int at;          // ms after t0
  // drain, synced, throttle, refuse, echo:TEXT, cut:TEXT, relimit:N, start, start-echo, slow, member,
  // resume, refuse-line (a 404 with echoes), unread, abandon; and what the window says: twice, doubtful,
  // pieces, gap, answered-none
  std::string op;
  std::string expected;
};

std::string apply(SendWindow& window, const Step& step, size_t limit) {
  const Time now = t0 + std::chrono::milliseconds(step.at);
  if (step.op == "drain") return drain(window, now);
  if (step.op == "synced") {
    const auto again = window.synced(now);
    if (window.lineRefused()) return "line refused";
    if (window.gap()) return "gap";
    return window.refusal() ? "refused: " + *window.refusal() : "again " + list(again);
  }
  if (step.op == "gap") {
    if (!window.gap()) return "none";
    const SendWindow::Gap& gap = *window.gap();
    return (gap.cut.empty() ? "" : "cut " + list(gap.cut) + " ") + "missing " + list(gap.missing) + " after " +
           list(gap.after) + (gap.changed ? " changed" : "") + (gap.words.empty() ? "" : " (" + gap.words + ")");
  }
  if (step.op == "refuse-line") return window.refusedLine(), "";
  if (step.op == "answered-none") return window.takeAnsweredNone() ? "none" : "pending";
  if (step.op == "unread") return window.unread(), "";
  if (step.op == "abandon") return window.abandon(), "";
  if (step.op == "throttle") return window.throttled(), "";
  if (step.op == "refuse") return window.refused("*** too similar"), "";
  if (step.op.rfind("echo:", 0) == 0) return window.echoed(step.op.substr(5)), "";
  // An echo whose relayed line reached the limit.
  if (step.op.rfind("cut:", 0) == 0) return window.echoed(step.op.substr(4), true), "";
  if (step.op.rfind("relimit:", 0) == 0) return window.relimit(std::stoul(step.op.substr(8))), "";
  if (step.op == "twice") return window.mayShowTwice() ? "may show twice" : "once";
  if (step.op == "doubtful") return list(window.doubtful());
  if (step.op == "pieces") {  // every piece, "*" after a confirmed one
    std::string out;
    for (size_t i = 0; i < window.total(); ++i)
      out += (i ? "|" : "") + window.text(i) + (window.isConfirmed(i) ? "*" : "");
    return out;
  }
  if (step.op == "start" || step.op == "start-echo") {
    const auto again = window.start(now, step.op == "start-echo", limit);
    if (window.lineRefused()) return "line refused";
    return window.gap() ? "gap" : "again " + list(again);
  }
  if (step.op == "slow") return window.slowDown(), "";
  if (step.op == "member") return window.notMember(), "";  // a 404 for not being in the channel
  if (step.op == "resume") return window.resume(), "";
  return "unknown op";
}

// Pieces with distinct texts, far shorter than the limit of 400 used below, so none is cut and the
// number in the text is also the piece's index.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

// The connection's pace counts every command, each window's PING too:
// flood rules count them all.
TEST(SendWindow, TheSharedPaceCountsThePings) {
  SendWindow window(numbered(7), PacingRules{});
  LinePace shared;
  shared.reset(t0);
  window.start(t0, false, 400);
  EXPECT_EQ(drain(window, t0, &shared), "w0 w1 w2 w3 w4 wait 1000");
  EXPECT_EQ(drain(window, t0 + 1000ms, &shared), "sync wait");
  window.synced(t0 + 1010ms);
  EXPECT_EQ(drain(window, t0 + 1010ms, &shared), "wait 2000");
  EXPECT_EQ(drain(window, t0 + 2000ms, &shared), "w5 wait 3000");
  EXPECT_EQ(drain(window, t0 + 3000ms, &shared), "w6 wait 4000");
  EXPECT_EQ(drain(window, t0 + 4000ms, &shared), "sync wait");
}

TEST(SendWindow, EventsInTurn) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one line: written, its PING, done on the answer",
       numbered(1),
       {{0, "start", "again "}, {0, "drain", "w0 sync wait"}, {5, "synced", "again "}, {5, "drain", "done"}}},
      {"five at once, then one a second, a PING after each window",
       numbered(8),
       {{0, "start", "again "},
        {0, "drain", "w0 w1 w2 w3 w4 sync wait"},
        {10, "synced", "again "},
        {10, "drain", "wait 1000"},
        {1000, "drain", "w5 wait 2000"},
        {2000, "drain", "w6 wait 3000"},
        {3000, "drain", "w7 sync wait"},
        {3010, "synced", "again "},
        {3010, "drain", "done"}}},
      {"never a second window before the first is answered",
       numbered(12),
       {{0, "start", "again "}, {0, "drain", "w0 w1 w2 w3 w4 sync wait"}, {9000, "drain", "wait"},
        {9000, "synced", "again "}, {9000, "drain", "w5 w6 w7 w8 w9 sync wait"}}},
      {"a throttled window goes again after a pause, one line per PING",
       numbered(6),
       {{0, "start", "again "},
        {0, "drain", "w0 w1 w2 w3 w4 sync wait"},
        {5, "throttle", ""},
        {10, "synced", "again 0,1,2,3,4"},
        {10, "drain", "wait 2010"},
        {2500, "drain", "w0 sync wait"},
        {2510, "synced", "again "},
        {2510, "drain", "wait 3010"},
        {3010, "drain", "w1 sync wait"}}},
      {"throttled again: the pause doubles; a clean window resets it",
       numbered(2),
       {{0, "start", "again "},
        {0, "drain", "w0 w1 sync wait"},
        {1, "throttle", ""},
        {1, "synced", "again 0,1"},
        {2500, "drain", "w0 sync wait"},
        {2500, "throttle", ""},
        {2500, "synced", "again 0"},
        {2500, "drain", "wait 6500"},
        {7000, "drain", "w0 sync wait"},
        {7000, "synced", "again "},
        {8000, "drain", "w1 sync wait"},
        {8000, "synced", "again "},
        {8000, "drain", "done"}}},
      {"a throttle notice ends the window at once",
       numbered(9),
       {{0, "start", "again "}, {0, "drain", "w0 w1 w2 w3 w4 sync wait"}, {1, "synced", "again "},
        {1000, "drain", "w5 wait 2000"}, {1500, "throttle", ""}, {1500, "drain", "sync wait"}}},
      {"words of the server's own: the window goes again line by line, and a line refused again ends it",
       numbered(3),
       {{0, "start", "again "},
        {0, "drain", "w0 w1 w2 sync wait"},
        {1, "refuse", ""},
        {2, "synced", "again 0,1,2"},
        {2500, "drain", "w0 sync wait"},
        {2510, "synced", "again "},
        {3010, "drain", "w1 sync wait"},
        {3010, "refuse", ""},
        {3011, "synced", "refused: *** too similar"},
        {3011, "drain", "wait"},
        {9000, "drain", "wait"}}},
      {"words while nothing is in flight are about nothing we sent",
       numbered(1),
       {{0, "start", "again "}, {0, "refuse", ""}, {0, "drain", "w0 sync wait"}, {1, "synced", "again "},
        {1, "drain", "done"}}},
      {"with echoes the words end the window, and the echoes alone count",
       {"a", "b"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 sync wait"},
        {1, "echo:a", ""},
        {1, "refuse", ""},
        {2, "synced", "again 1"},
        {3000, "drain", "w1 sync wait"},
        {3000, "refuse", ""},
        {3001, "synced", "again 1"},
        {9000, "drain", "w1 sync wait"},
        {9000, "echo:b", ""},
        {9001, "synced", "again "},
        {9001, "drain", "done"}}},
      {"echoes: the trailing lines without one go again, in order",
       {"a", "b", "c"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 sync wait"},
        {1, "echo:a", ""},
        {2, "synced", "again 1,2"},
        {3000, "drain", "w1 wait 3002"},
        {3002, "drain", "w2 sync wait"},
        {3003, "echo:b", ""},
        {3003, "echo:c", ""},
        {3004, "synced", "again "},
        {3004, "drain", "done"}}},
      {"echoes: a line missing ahead of one shown back ends the delivery, nothing goes again out of order",
       {"a", "b", "c"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 sync wait"},
        {1, "echo:a", ""},
        {1, "echo:c", ""},
        {2, "synced", "gap"},
        {2, "gap", "missing 1 after 2"},
        {2, "doubtful", ""},
        {3000, "drain", "wait"}}},
      {"echoes of equal lines are taken in order",
       {"x", "y", "x", "z"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 w3 sync wait"},
        {1, "echo:y", ""},
        {1, "echo:x", ""},
        {1, "echo:z", ""},
        {2, "synced", "gap"},
        {2, "gap", "missing 0 after 1,2,3"}}},
      {"a dropped line and a stripped echo in one window: each echo is its own line's",
       {"dup", "dup", "dup", "\x02x\x02 y", "last"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 w3 w4 sync wait"},
        {1, "echo:dup", ""},
        {1, "echo:dup", ""},
        {1, "refuse", ""},
        {1, "echo:x y", ""},
        {1, "echo:last", ""},
        {2, "synced", "gap"},
        {2, "gap", "missing 2 after 3,4 (*** too similar)"},
        {2, "doubtful", ""}}},
      {"an echo that matches no line confirms nothing, and what goes again may show twice",
       {"a", "b", "c"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 sync wait"},
        {1, "echo:a", ""},
        {1, "echo:*** censored ***", ""},
        {2, "synced", "again 1,2"},
        {2, "twice", "may show twice"},
        {2, "doubtful", "1,2"}}},
      {"a changed echo ahead of one shown back: the missing line may have arrived changed",
       {"a", "b", "c"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 sync wait"},
        {1, "echo:*** censored ***", ""},
        {1, "echo:b", ""},
        {2, "synced", "gap"},
        {2, "gap", "missing 0 after 1 changed"},
        {2, "doubtful", "0"}}},
      {"a lost link after a hole in the echoes ends the delivery too",
       {"a", "b", "c"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 sync wait"},
        {1, "echo:a", ""},
        {1, "echo:c", ""},
        {2, "start-echo", "gap"},
        {2, "drain", "wait"}}},
      {"a refusal answers the first line not shown back, and stands when that line never comes back",
       {"a", "b", "c"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 sync wait"},
        {1, "echo:a", ""},
        {1, "refuse-line", ""},
        {1, "answered-none", "pending"},
        {1, "echo:c", ""},
        {2, "synced", "line refused"},
        {2, "drain", "wait"}}},
      {"a refusal whose line is shown back after all answers none of ours",
       {"a", "b", "c"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 sync wait"},
        {1, "echo:a", ""},
        {1, "echo:b", ""},
        {1, "refuse-line", ""},
        {1, "echo:c", ""},
        {1, "answered-none", "none"},
        {2, "synced", "again "},
        {2, "drain", "done"}}},
      {"a refusal after every line in flight was shown back answers none",
       {"a", "b", "c", "d", "e", "f"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 w3 w4 sync wait"},
        {1, "echo:a", ""},
        {1, "echo:b", ""},
        {1, "echo:c", ""},
        {1, "echo:d", ""},
        {1, "echo:e", ""},
        {1, "refuse-line", ""},
        {1, "answered-none", "none"},
        {2, "synced", "again "},
        {1000, "drain", "w5 sync wait"}}},
      {"a refusal on a link lost before the answer stands",
       {"a", "b"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 sync wait"},
        {1, "refuse-line", ""},
        {2, "start-echo", "line refused"}}},
      {"lines the server never handled before its ERROR go again as unsent, not as doubtful",
       numbered(3),
       {{0, "start", "again "},
        {0, "drain", "w0 w1 w2 sync wait"},
        {1, "unread", ""},
        {2, "start", "again "},
        {2, "doubtful", ""},
        {2, "drain", "w0 w1 w2 sync wait"}}},
      {"a delivery that ends with a window unanswered: its lines may have arrived",
       numbered(7),
       {{0, "start", "again "},
        {0, "drain", "w0 w1 w2 w3 w4 sync wait"},
        {5, "synced", "again "},
        {1000, "drain", "w5 wait 2000"},
        {1500, "abandon", ""},
        {1500, "doubtful", "5"}}},
      {"an echo short of the limit is no cut",
       {"aaaa bbbb"},
       {{0, "start-echo", "again "}, {0, "drain", "w0 sync wait"}, {1, "echo:aaaa", ""}, {2, "synced", "again 0"}}},
      {"a cut echo confirms what it shows; the rest goes as a piece of its own, in the next window",
       {"dddd", "aaaa bbbb cccc"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 sync wait"},
        {1, "echo:dddd", ""},
        {1, "cut:aaaa bb", ""},
        {1, "pieces", "dddd*|aaaa bb*|bb cccc"},
        {2, "synced", "again "},
        {2, "drain", "w2 sync wait"},
        {3, "echo:bb cccc", ""},
        {3, "synced", "again "},
        {3, "drain", "done"}}},
      {"a cut piece whose later pieces were not shown back: its rest goes first, and they after it",
       {"aaaa bbbb cccc", "dddd", "eeee"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 sync wait"},
        {1, "cut:aaaa bb", ""},
        {2, "synced", "again 2,3"},
        {2002, "drain", "w1 wait 3002"},
        {2500, "echo:bb cccc", ""},
        {3002, "drain", "w2 wait 4002"},
        {3500, "echo:dddd", ""},
        {4002, "drain", "w3 sync wait"},
        {4500, "echo:eeee", ""},
        {4500, "synced", "again "},
        {4500, "drain", "done"}}},
      {"a cut piece with a later piece of its window shown back: its rest would show after that one, a gap",
       {"aaaa bbbb cccc", "dddd", "eeee"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 sync wait"},
        {1, "cut:aaaa bb", ""},
        {1, "echo:dddd", ""},
        {2, "synced", "gap"},
        {2, "gap", "cut 0 missing  after 2"},
        {2, "pieces", "aaaa bb*|bb cccc|dddd*|eeee"},
        {2, "doubtful", ""},
        {2, "drain", "wait"}}},
      {"a cut and then a missing piece ahead of one shown back: one gap, the cut first",
       {"aaaa bbbb cccc", "dddd", "eeee"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 sync wait"},
        {1, "cut:aaaa bb", ""},
        {1, "echo:eeee", ""},
        {2, "start-echo", "gap"},
        {2, "gap", "cut 0 missing 2 after 3"}}},
      {"the late echo of a piece the rest of a cut one still waits ahead of: a gap at once",
       {"aaaa bbbb cccc", "dddd", "eeee"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 sync wait"},
        {1, "cut:aaaa bb", ""},
        {2, "synced", "again 2,3"},
        {3, "echo:dddd", ""},
        {3, "gap", "cut 0 missing  after 2"},
        {3, "drain", "wait"}}},
      {"a longer prefix: pieces not yet written are cut again, and without echoes those in flight that no longer "
       "fit go again",
       {"aaaa bbbb", "cc", "dddd eeee", "ff", "gg", "hhhh iiii"},
       {{0, "start", "again "},
        {0, "drain", "w0 w1 w2 w3 w4 sync wait"},
        {1, "relimit:5", ""},
        {1, "pieces", "aaaa bbbb|cc|dddd eeee|ff|gg|hhhh|iiii"},
        {2, "synced", "again 0,1,3,4"},
        {2, "twice", "may show twice"},
        {2, "pieces", "aaaa|bbbb|cc*|dddd|eeee|ff*|gg*|hhhh|iiii"},
        {2, "drain", "wait 1000"},
        {1000, "drain", "w0 wait 2000"}}},
      {"a longer prefix with echoes: the echoes say what was cut",
       {"cc", "dddd eeee", "aaaa bbbb"},
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 sync wait"},
        {1, "relimit:5", ""},
        {1, "pieces", "cc|dddd eeee|aaaa bbbb"},
        {2, "echo:cc", ""},
        {2, "echo:dddd eeee", ""},
        {2, "cut:aaaa b", ""},
        {3, "synced", "again "},
        {3, "pieces", "cc*|dddd eeee*|aaaa b*|bbb"},
        {3, "drain", "w3 sync wait"}}},
      {"k refusals for not being a member of a window of more: all of it again after the JOIN, some may show "
       "twice, without a pause",
       numbered(6),
       {{0, "start", "again "},
        {0, "drain", "w0 w1 w2 w3 w4 sync wait"},
        {5, "member", ""},
        {5, "member", ""},
        {10, "synced", "again 0,1,2,3,4"},
        {10, "twice", "may show twice"},
        {10, "doubtful", "0,1,2,3,4"},
        {2000, "drain", "wait"},
        {2000, "resume", ""},
        {2000, "drain", "w0 w1 wait 3000"}}},
      {"a refusal for not being a member ends the window and holds the next",
       numbered(9),
       {{0, "start", "again "},
        {0, "drain", "w0 w1 w2 w3 w4 sync wait"},
        {10, "synced", "again "},
        {1000, "drain", "w5 wait 2000"},
        {1500, "member", ""},
        {1500, "drain", "sync wait"},
        {1510, "synced", "again 5"},
        {1510, "twice", "once"},
        {3000, "drain", "wait"}}},
      {"with a throttle in the same window all of it goes again, after a pause",
       numbered(5),
       {{0, "start", "again "},
        {0, "drain", "w0 w1 w2 w3 w4 sync wait"},
        {5, "member", ""},
        {5, "throttle", ""},
        {10, "synced", "again 0,1,2,3,4"},
        {10, "resume", ""},
        {10, "drain", "wait 2010"}}},
      {"with echoes, the lines not shown back",
       numbered(5),
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 w3 w4 sync wait"},
        {1, "echo:line 0", ""},
        {1, "echo:line 1", ""},
        {2, "member", ""},
        {2, "member", ""},
        {3, "synced", "again 2,3,4"},
        {3000, "resume", ""},
        {3000, "drain", "w2 w3 w4 sync wait"}}},
      {"echoes after the window's answer (a bouncer's PONG): each confirms the first line waiting to go again",
       numbered(4),
       {{0, "start-echo", "again "},
        {0, "drain", "w0 w1 w2 w3 sync wait"},
        {5, "synced", "again 0,1,2,3"},
        {5, "twice", "may show twice"},
        {300, "echo:line 0", ""},
        {300, "echo:line 2", ""},  // not the first waiting: it would leave line 1 to go after it
        {300, "echo:line 1", ""},
        {300, "pieces", "line 0*|line 1*|line 2|line 3"},
        {4100, "drain", "w2 w3 sync wait"},
        {4100, "echo:line 2", ""},
        {4100, "echo:line 3", ""},
        {4110, "synced", "again "}}},
      {"a new link starts clean of a hold",
       numbered(2),
       {{0, "start", "again "},
        {0, "drain", "w0 w1 sync wait"},
        {1, "member", ""},
        {2, "start", "again 0,1"},
        {2, "drain", "w0 w1 sync wait"}}},
      {"a lost link: the next one sends the unconfirmed lines first, slower",
       numbered(4),
       {{0, "start", "again "},
        {0, "drain", "w0 w1 w2 w3 sync wait"},
        {100, "slow", ""},
        {100, "start", "again 0,1,2,3"},
        {100, "drain", "w0 w1 sync wait"},
        {2100, "synced", "again "},
        {2100, "drain", "w2 wait 4100"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacingRules rules;
    rules.jitter = 0;
    SendWindow window(c.pieces, rules, 1);
    for (const auto& step : c.steps) EXPECT_EQ(apply(window, step, 400), step.expected) << "at " << step.at << " " << step.op;
  }
}

// A later link that leaves less room cuts the unconfirmed pieces again;
// confirmed ones stay as they went out.
TEST(SendWindow, StartCutsUnconfirmedPiecesToTheNewLimit) {
  // A burst of one puts each piece in a window of its own, so the first can be confirmed while the
  // second is still open.
  SendWindow window({"aaaa bbbb", "cccc dddd"}, PacingRules{1, 1000ms, 2000ms, 0}, 1);
  window.start(t0, false, 100);
  ASSERT_EQ(drain(window, t0), "w0 sync wait");
  window.synced(t0);
  ASSERT_EQ(drain(window, t0 + 1s), "w1 sync wait");
  // Piece 1 was written at 1 s but never answered, so the new link takes it up again. Its 9 bytes
  // don't fit in 5 and become "cccc" and "dddd", while piece 0 is just as long and stays whole
  // because it is confirmed.
  const auto again = window.start(t0 + 2s, false, 5);
  EXPECT_EQ(list(again), "1");
  // An assertion that stops the test, because text(2) below needs the third piece to exist.
  ASSERT_EQ(window.total(), 3u);
  EXPECT_EQ(window.text(0), "aaaa bbbb");
  EXPECT_EQ(window.text(1), "cccc");
  EXPECT_EQ(window.text(2), "dddd");
  EXPECT_EQ(window.confirmed(), 1u);
}

// A window made from lines: a new limit cuts what is left of a line, never
// written, anew as a whole, with the spaces the old cuts dropped, so that
// each old piece leaves no crumb behind.
TEST(SendWindow, NewLimitCutsWhatIsLeftOfALineAnew) {
  SendWindow window(std::vector<std::string>{"ab cd ef gh ij kl mn op qr st", "uv wx"}, 9,
                    PacingRules{1, 1000ms, 2000ms, 0}, 1);
  window.start(t0, false, 9);
  std::string pieces;
  for (size_t i = 0; i < window.total(); ++i) pieces += (i ? "|" : "") + window.text(i);
  ASSERT_EQ(pieces, "ab cd ef|gh ij kl|mn op qr|st|uv wx");
  ASSERT_EQ(drain(window, t0), "w0 sync wait");
  window.relimit(6);
  pieces.clear();
  for (size_t i = 0; i < window.total(); ++i) pieces += (i ? "|" : "") + window.text(i);
  // Piece by piece it would be gh ij|kl|mn op|qr|st.
  EXPECT_EQ(pieces, "ab cd ef|gh ij|kl mn|op qr|st|uv wx");
}

TEST(SendWindow, FitAndDescriptions) {
  // The expected counts are the burst plus paced lines: 105 is 5 + 100 at one a second, and 55 is
  // 5 + 50 at one every two seconds. Both fit 100 s of pacing, 20 s less than the time given. With
  // just 1 s the burst of 5 still counts.
  EXPECT_EQ(piecesWithin(PacingRules{}, 120s), 105u);
  EXPECT_EQ(piecesWithin(PacingRules{5, 2000ms, 2000ms, 0}, 120s), 55u);
  EXPECT_EQ(piecesWithin(PacingRules{}, 1s), 5u);
  struct Case {
    std::vector<size_t> pieces;
    std::string text;
  };
  const Case cases[] = {
      {{3}, "line 4"}, {{11, 12, 13, 14}, "lines 12-15"}, {{1, 4, 5}, "lines 2, 5-6"}, {{0, 2}, "lines 1, 3"}};
  for (const auto& c : cases) EXPECT_EQ(describePieces(c.pieces), c.text);
}

}  // namespace
}  // namespace roomcast
