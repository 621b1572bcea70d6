// Lines per second through the IRC intake: parsing plus dispatch of a line
// that no handler wants, on a mix of the lines a busy channel brings.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "irc/connection.h"

namespace {

const std::vector<std::string> kLines = {
    "PING :irc.libera.chat\r\n",
    "@time=2026-12-22T09:14:03.123Z;account=alice;msgid=abc\\sdef :alice!~alice@user/alice PRIVMSG #ci :build "
    "1234 passed on main in 4m12s\r\n",
    ":irc.example.net 353 bot = #ci :bot alice bob @carol +dave erin frank\r\n",
    ":irc.example.net 366 bot #ci :End of /NAMES list.\r\n",
    ":bob!bob@203.0.113.9 JOIN #ci\r\n",
    ":irc.example.net 001 bot :Welcome to the Example Internet Relay Chat Network bot\r\n",
    "@batch=xyz;+draft/reply=123 :carol!c@host PRIVMSG #ci :\x01" "ACTION waves\x01\r\n",
    ":irc.example.net NOTICE * :*** Looking up your hostname...\r\n",
};

void parseAndDispatch(benchmark::State& state) {
  roomcast::LineLog quiet(-1);
  auto irc = roomcast::IrcConnection::create("bot", "bot", quiet);
  size_t i = 0;
  for (auto _ : state) {
    auto event = roomcast::parseServerLine(kLines[i]);
    if (event) irc->dispatchEvent(*event);
    benchmark::DoNotOptimize(event);
    i = (i + 1) % kLines.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("items/s = lines per second");
}
BENCHMARK(parseAndDispatch);

}  // namespace

BENCHMARK_MAIN();
