// The direct road to an IRC server, and the choice of road for one connect
// attempt.
#include "proxy/dialer.h"

#include <string>

#include "support/address.h"

namespace roomcast {

Result<std::unique_ptr<ByteStream>> DirectDialer::dial(std::string_view network, std::string_view address) {
  if (network != "tcp") {
    std::string name(network);
    return fail("dial " + name + ": unknown network " + name);
  }
  auto split = splitHostPort(address);
  if (!split) return fail(split.error().text);
  auto stream = TcpStream::connect(split->host, split->port, connectTimeout_);
  if (!stream) return fail(stream.error().text);
  return std::unique_ptr<ByteStream>(std::move(*stream));
}

std::unique_ptr<ConnectionDialer> dialerFromEnvironment(const DirectDialer& direct) {
  return std::make_unique<DirectDialer>(direct.connectTimeout());
}

}  // namespace roomcast
