/*
 * Observers join every channel before roomcast starts as a child process, and what they read
 * afterwards is the evidence for the outcome. Both entry points go the same way: watch() sets the
 * scene, environment() turns the arguments into PLUGIN_IRC_* variables, runProcess() runs the
 * binary, and judge() fills the per-channel results. Observers, channels and results share one
 * index, so judge() may only follow a watch() that left problem empty.
 */
#include "tests/e2e/channels.h"

#include <chrono>
#include <memory>
#include <regex>

#include "tests/e2e/posting.h"

namespace roomcast::test {

namespace {

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Observers in every channel, keys and modes set; problem says what failed.
std::vector<std::unique_ptr<IrcObserver>> watch(int port, const std::vector<WatchedChannel>& channels,
                                                const std::string& nick, std::string& problem) {
  // Stops at the first failure, so this list can be shorter than channels; callers must look at
  // problem before indexing it.
  std::vector<std::unique_ptr<IrcObserver>> observers;
  for (size_t i = 0; i < channels.size(); ++i) {
    const WatchedChannel& c = channels[i];
    observers.push_back(std::make_unique<IrcObserver>(port, "w" + std::to_string(i) + nick.substr(0, 6)));
    IrcObserver& o = *observers.back();
    if (!o.welcomed() || !o.join(c.name)) problem = "the observer did not join " + c.name + ":\n" + o.transcript();
    else if (!c.key.empty() && !o.setKey(c.name, c.key)) problem = "could not set the key of " + c.name;
    else if (c.inviteOnly && changeModes(o, c.name, "+i").find('i') == std::string::npos)
      problem = "could not set +i on " + c.name + ":\n" + o.transcript();
    if (!problem.empty()) break;
  }
  return observers;
}

void judge(ChannelsOutcome& out, std::vector<std::unique_ptr<IrcObserver>>& observers,
           const std::vector<WatchedChannel>& channels, const std::vector<std::string>& lines, const std::string& nick) {
  // Anchored at the sender, with trailing underscores allowed: for nick "multi1" both ":multi1!"
  // and ":multi1__!" count, while the observer's own ":w0multi1!" does not.
  const std::regex own("^:" + nick + "_*!");
  for (size_t i = 0; i < channels.size(); ++i) {
    IrcObserver& o = *observers[i];
    // Synced before its lines are read. A lost link does not end the loop: each result list still
    // gets one entry per channel.
    if (!o.sync()) out.problem = "an observer lost its link:\n" + o.transcript();
    out.arrivals.push_back(arrivalOf(lines, textsIn(o, channels[i].name)));
    size_t joins = 0, quits = 0;
    for (const auto& line : o.lines()) {
      if (!std::regex_search(line, own)) continue;
      joins += line.find(" JOIN ") != std::string::npos;
      quits += line.find(" QUIT") != std::string::npos;
    }
    out.joins.push_back(joins);
    out.quits.push_back(quits);
    out.transcripts.push_back(o.transcript());
  }
}

std::map<std::string, std::string> environment(int port, const std::string& channels, const std::string& nick,
                                               const std::vector<std::string>& lines) {
  return {{"PATH", "/usr/bin:/bin"},
          {"PLUGIN_IRC_SERVER", "127.0.0.1:" + std::to_string(port)},
          {"PLUGIN_IRC_CHANNEL", channels},
          {"PLUGIN_IRC_NICKNAME", nick},
          {"PLUGIN_IRC_MSG", joinedLines(lines)}};
}

}  // namespace

ChannelsOutcome postToChannels(int port, const std::vector<WatchedChannel>& channels,
                               const std::vector<std::string>& lines, const std::string& nick,
                               const std::map<std::string, std::string>& settings) {
  ChannelsOutcome out;
  auto observers = watch(port, channels, nick, out.problem);
  if (!out.problem.empty()) return out;
  std::string names, keys;
  bool keyed = false;
  for (const auto& c : channels) {
    names += (names.empty() ? "" : ",") + c.name;
    // The comma hangs on the position, not on keys being empty, since the first key may be empty:
    // "", "sesame", "" gives ",sesame,", where a test on keys would give "sesame," and move the
    // key to the first channel.
    keys += (&c == &channels.front() ? "" : ",") + c.key;
    keyed = keyed || !c.key.empty();
  }
  auto env = environment(port, names, nick, lines);
  if (keyed) env["PLUGIN_IRC_CHANNEL_KEY"] = keys;
  // Applied last, so a caller's setting replaces a default of the same name.
  for (const auto& [name, value] : settings) env[name] = value;
  const auto start = std::chrono::steady_clock::now();
  // Past roomcast's own 120 s bound: a hang shows as a time-out here.
  out.run = runProcess(ROOMCAST_BINARY, {}, env, std::chrono::seconds(150));
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  judge(out, observers, channels, lines, nick);
  return out;
}

ChannelsOutcome postOneByOne(int port, const std::vector<WatchedChannel>& channels,
                             const std::vector<std::string>& lines, const std::string& nick) {
  ChannelsOutcome out;
  auto observers = watch(port, channels, nick, out.problem);
  if (!out.problem.empty()) return out;
  // Started once the observers are in place, so their setup is not in the time; the sum covers all
  // the runs.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : channels) {
    auto env = environment(port, c.name, nick, lines);
    if (!c.key.empty()) env["PLUGIN_IRC_CHANNEL_KEY"] = c.key;
    out.run = runProcess(ROOMCAST_BINARY, {}, env, std::chrono::seconds(150));
    // run keeps the failed run's result; channels after it are still judged, without a run of
    // their own.
    if (out.run.exitStatus != 0) break;
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  judge(out, observers, channels, lines, nick);
  return out;
}

}  // namespace roomcast::test
