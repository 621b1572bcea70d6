// roomcast: posts one message to a Matrix room and/or an IRC channel from the
// PLUGIN_* settings of a CI pipeline step, and ends with status 0 or 1.
#include <cstdlib>
#include <string>

#include "irc/notifier.h"
#include "matrix/client.h"
#include "support/error.h"
#include "support/log.h"

namespace roomcast {

struct Settings {
  std::string matrixURL;
  std::string matrixRoomID;
  std::string matrixUser;
  std::string matrixAccessToken;
  std::string matrixMsg;
  std::string ircServer;
  std::string ircChannel;
  std::string ircNickname;
  std::string ircPassword;
  std::string ircMsg;
  std::string ircTls;
  std::string ircSaslUser;
  std::string ircSaslPassword;
};

namespace {

// Values stay exactly as the environment gives them: a message's spaces and
// line breaks are the user's.
std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Settings readSettings() {
  Settings s;
  s.matrixURL = setting("PLUGIN_MATRIX_URL");
  s.matrixRoomID = setting("PLUGIN_MATRIX_ROOM_ID");
  s.matrixUser = setting("PLUGIN_MATRIX_USER");
  s.matrixAccessToken = setting("PLUGIN_MATRIX_ACCESS_TOKEN");
  s.matrixMsg = setting("PLUGIN_MATRIX_MSG");
  s.ircServer = setting("PLUGIN_IRC_SERVER");
  s.ircChannel = setting("PLUGIN_IRC_CHANNEL");
  s.ircNickname = setting("PLUGIN_IRC_NICKNAME");
  s.ircPassword = setting("PLUGIN_IRC_PASSWORD");
  s.ircMsg = setting("PLUGIN_IRC_MSG");
  s.ircTls = setting("PLUGIN_IRC_TLS");
  s.ircSaslUser = setting("PLUGIN_IRC_SASL_USER");
  s.ircSaslPassword = setting("PLUGIN_IRC_SASL_PASSWORD");
  return s;
}

// A bare host name can never be requested; the default must be a full URL.
constexpr const char* defaultHomeserver = "https://matrix.org";

}  // namespace

Status notifyMatrix(const std::string& url, const std::string& room, const std::string& user,
                    const std::string& token, const std::string& msg) {
  const std::string homeserver = url.empty() ? defaultHomeserver : url;
  if (token.empty() || user.empty() || msg.empty())
    return fail("'matrix_usre', 'matrix_access_token', and 'matrix_msg' are required!");
  auto client = newMatrixClient(homeserver);
  if (!client) return tl::unexpected(client.error());
  client->userId = user;
  client->accessToken = token;
  if (auto joined = client->postJoin(room); !joined) return tl::unexpected(joined.error());
  MessageContent content;
  content.body = msg;
  if (auto sent = client->putRoomMessage(room, content); !sent) return tl::unexpected(sent.error());
  return {};
}

}  // namespace roomcast

int main() {
  using namespace roomcast;
  const Settings settings = readSettings();
  if (!settings.matrixRoomID.empty()) {
    auto status = notifyMatrix(settings.matrixURL, settings.matrixRoomID, settings.matrixUser,
                               settings.matrixAccessToken, settings.matrixMsg);
    if (!status) {
      runLog().line(status.error().text);
      return 1;
    }
  }
  if (!settings.ircChannel.empty()) {
    IrcDeliveryOptions options;
    options.login = {settings.ircTls, settings.ircSaslUser, settings.ircSaslPassword};
    auto status = notifyIRC(settings.ircServer, settings.ircChannel, settings.ircNickname,
                            settings.ircPassword, settings.ircMsg, options);
    if (!status) {
      runLog().line(status.error().text);
      return 1;
    }
  }
  runLog().line("Message sent successfully");
  return 0;
}
