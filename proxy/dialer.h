// How the IRC connection reaches its server: a dialler chosen from the
// environment at every connect attempt.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "support/error.h"
#include "support/socket.h"

namespace roomcast {

class ConnectionDialer {
 public:
  virtual ~ConnectionDialer() = default;
  // network is "tcp"; address is "host:port" ("[v6]:port"). The stream is
  // the caller's; on error no connection opened for the attempt stays open.
  virtual Result<std::unique_ptr<ByteStream>> dial(std::string_view network, std::string_view address) = 0;
};

// A plain TCP connection, name resolution included, within connectTimeout.
class DirectDialer : public ConnectionDialer {
 public:
  explicit DirectDialer(std::chrono::milliseconds connectTimeout) : connectTimeout_(connectTimeout) {}
  Result<std::unique_ptr<ByteStream>> dial(std::string_view network, std::string_view address) override;
  std::chrono::milliseconds connectTimeout() const { return connectTimeout_; }

 private:
  std::chrono::milliseconds connectTimeout_;
};

// The dialler for one connect attempt: a direct dialler with the same
// connect timeout.
std::unique_ptr<ConnectionDialer> dialerFromEnvironment(const DirectDialer& direct);

}  // namespace roomcast
