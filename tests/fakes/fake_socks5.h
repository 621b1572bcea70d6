// A scripted SOCKS5 proxy on loopback for tests: it records every byte it
// receives and answers as each test says, down to short or missing replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace roomcast::test {

class FakeSocks5 {
 public:
  // The client message a step waits for; the fake reads it by its own
  // structure (so it takes exactly that message's bytes and no more).
  enum class Expect {
    greeting,      // VER NMETHODS METHODS...
    userPassword,  // VER ULEN USER PLEN PASS
    request,       // VER CMD RSV ATYP ADDR PORT
  };
  // What the fake does once the step's answer has been sent.
  enum class Then {
    next,     // goes on with the next step (none left: waits silently)
    close,    // ends its side of the stream (the client reads EOF)
    silence,  // says nothing more, and keeps recording
    relay,    // (request steps) connects to the requested loopback address
              // first, then sends the answer and relays bytes both ways;
              // refuses with REP 02 any destination not on loopback, and
              // with REP 05 one that cannot be reached
  };
  struct Step {
    Expect expect;
    std::string answer;  // sent whole, in one write
    Then then = Then::next;
  };

  // Listens on 127.0.0.1 on a free port; every connection runs the script.
  // With acceptAfter, the fake is an overloaded proxy: its accept queue is
  // full until then, so a connect meanwhile waits for the kernel's SYN
  // retries (about a second apart) and completes only some time after it.
  explicit FakeSocks5(std::vector<Step> script, std::chrono::milliseconds acceptAfter = {});
  ~FakeSocks5();  // closes every connection and joins every thread
  FakeSocks5(const FakeSocks5&) = delete;
  FakeSocks5& operator=(const FakeSocks5&) = delete;

  // Connections from index on run script instead, as a proxy that carried
  // a first connection and stalls on the redial. Set before they come.
  void scriptFrom(int index, std::vector<Step> script);

  uint16_t port() const;
  std::string address() const;  // "127.0.0.1:PORT"

  int connectionCount() const;
  // Everything connection index has sent so far, relayed bytes included.
  std::string received(int index) const;
  // Waits until connection index has ended its side of the stream.
  bool waitForClientClose(int index, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roomcast::test
