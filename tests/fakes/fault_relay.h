// A TCP relay on loopback that sits between roomcast and a fake server and
// breaks the link at an exact byte: after k bytes in one direction it
// closes, resets or stalls the connection, on the first connection only or
// on every one. It records what passed, so a test can find the boundaries
// of an exchange on a clean run and then break it at each of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace roomcast::test {

struct Fault {
  enum class Direction { toServer, toClient };
  enum class Action {
    none,   // relays everything
    close,  // ends both connections in order (each side reads EOF)
    reset,  // aborts both connections (each side sees a reset)
    stall,  // keeps both open and passes nothing more either way
  };
  Action action = Action::none;
  Direction direction = Direction::toServer;
  size_t offset = 0;  // bytes passed in direction before the fault strikes
  bool everyConnection = false;  // else the first connection only
};

class FaultRelay {
 public:
  // Listens on 127.0.0.1 on a free port and relays each connection to
  // 127.0.0.1:targetPort.
  FaultRelay(uint16_t targetPort, Fault fault);
  ~FaultRelay();  // ends every connection and joins every thread
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  uint16_t port() const;
  std::string address() const;  // "127.0.0.1:PORT"

  int connectionCount() const;
  // The bytes that passed connection index in that direction so far.
  std::string passed(int index, Fault::Direction direction) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roomcast::test
