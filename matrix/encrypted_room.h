// The bot's end-to-end encrypted sends: its device for the run (keys
// derived from matrix_e2ee_key, checked and uploaded once, cross-signed),
// and a post to one encrypted room (a new Megolm session, its key to every
// member's device over Olm, then the message encrypted with it).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/client.h"
#include "matrix/e2ee/keys.h"
#include "support/error.h"

namespace roomcast {

// The one algorithm roomcast speaks; a room that names another gets nothing.
inline constexpr char kRoomEncryption[] = "m.megolm.v1.aes-sha2";

class BotDevice {
 public:
  using Notice = std::function<void(const std::string&)>;

  // The token's device (whoami), its keys derived from secret and uploaded
  // when the server holds none; cross-signing uploaded when the bot has
  // none, and the device signed. Fails, before anything is posted, when
  // the server holds other keys for the device or the token has none.
  // Cross-signing that cannot be set up is one line on notice, not a
  // failure: the messages are readable all the same.
  static Result<BotDevice> prepare(MatrixClient& client, const e2ee::E2eeSecret& secret, const Notice& notice);

  // The message content encrypted for roomId (the ID, never an alias) and
  // sent as m.room.encrypted, after its key went to every device of the
  // members that may read it. Devices that cannot get the key are told in
  // one line (shownRoom names the room); when no device of another user
  // can, the room fails and nothing is sent to it.
  Result<SendReply> post(MatrixClient& client, const std::string& roomId, const std::string& shownRoom,
                         const nlohmann::json& content, const Notice& notice) const;

  const std::string& userId() const { return userId_; }
  const std::string& deviceId() const { return deviceId_; }

 private:
  BotDevice(std::string userId, std::string deviceId, e2ee::DeviceKeys keys)
      : userId_(std::move(userId)), deviceId_(std::move(deviceId)), keys_(std::move(keys)) {}

  std::string userId_;
  std::string deviceId_;
  e2ee::DeviceKeys keys_;
};

}  // namespace roomcast
