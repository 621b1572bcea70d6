// roomcast: posts one message to a Matrix room and/or an IRC channel from the
// PLUGIN_* settings of a CI pipeline step, and ends with status 0 or 1.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <unistd.h>

#include "irc/notifier.h"
#include "irc/registration.h"
#include "matrix/e2ee/keys.h"
#include "matrix/http.h"
#include "matrix/notifier.h"
#include "support/destinations.h"
#include "support/error.h"
#include "support/hints.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/text.h"
#include "support/version.h"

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
  std::string matrixMsgtype;
  std::string matrixFormat;
  std::string ircTls;
  std::string ircSaslUser;
  std::string ircSaslPassword;
  std::string ircNotice;
  std::string ircChannelKey;
  std::string ircSkipJoin;
  std::string matrixE2eeKey;
};

namespace {

// The whole run ends within this bound, both roads and the waits included.
constexpr std::chrono::seconds kRunLimit{120};

// The one list of settings: what is read, in this order, and what --help
// says of each. README.md, docs.md, action.yml and the man page list the same
// names, and a test holds them to this table.
struct SettingEntry {
  const char* variable;
  std::string Settings::*field;
  const char* help;
};

constexpr SettingEntry kSettings[] = {
    {"PLUGIN_MATRIX_URL", &Settings::matrixURL, "homeserver base URL (default https://matrix.org)"},
    {"PLUGIN_MATRIX_ROOM_ID", &Settings::matrixRoomID,
     "room ID or alias, or several: #proj:example.org,#releases:example.org; set, it turns Matrix delivery on"},
    {"PLUGIN_MATRIX_USER", &Settings::matrixUser, "Matrix user ID of the bot (required for Matrix)"},
    {"PLUGIN_MATRIX_ACCESS_TOKEN", &Settings::matrixAccessToken, "access token of the bot (required; never shown)"},
    {"PLUGIN_MATRIX_MSG", &Settings::matrixMsg, "text posted to the room (required for Matrix)"},
    {"PLUGIN_IRC_SERVER", &Settings::ircServer, "IRC server as host:port (default irc.libera.chat:6697)"},
    {"PLUGIN_IRC_CHANNEL", &Settings::ircChannel, "channel, or several: #proj,#proj-ci; set, it turns IRC delivery on"},
    {"PLUGIN_IRC_NICKNAME", &Settings::ircNickname, "nickname, also the IRC user name"},
    {"PLUGIN_IRC_PASSWORD", &Settings::ircPassword, "server password (none sent when unset; never shown)"},
    {"PLUGIN_IRC_MSG", &Settings::ircMsg, "text posted to the channel, each of its lines as a message"},
    {"PLUGIN_MATRIX_MSGTYPE", &Settings::matrixMsgtype, "m.text (default) or m.notice, the type meant for bots"},
    {"PLUGIN_MATRIX_FORMAT", &Settings::matrixFormat, "plain (default), markdown or html"},
    {"PLUGIN_IRC_TLS", &Settings::ircTls, "true or false (default: TLS exactly on port 6697)"},
    {"PLUGIN_IRC_SASL_USER", &Settings::ircSaslUser, "account for the SASL login (default: the nickname)"},
    {"PLUGIN_IRC_SASL_PASSWORD", &Settings::ircSaslPassword, "SASL PLAIN login with this password (needs TLS; never shown)"},
    {"PLUGIN_IRC_NOTICE", &Settings::ircNotice, "true: post NOTICEs instead of PRIVMSGs (default false)"},
    {"PLUGIN_IRC_CHANNEL_KEY", &Settings::ircChannelKey,
     "key of a channel with mode +k; for several, in their order: k1,k2 (never shown)"},
    {"PLUGIN_IRC_SKIP_JOIN", &Settings::ircSkipJoin,
     "true: post without joining where the channel allows it (-n); joins when refused (default false)"},
    {"PLUGIN_MATRIX_E2EE_KEY", &Settings::matrixE2eeKey,
     "the bot's device secret, from roomcast --new-e2ee-key: encrypted rooms get the message end-to-end "
     "encrypted (never shown)"},
};

// Read by the HTTP client and the IRC dialling, not by the table above.
constexpr const char* kEnvironmentHelp[][2] = {
    {"HTTPS_PROXY, https_proxy", "proxy for https:// homeservers"},
    {"HTTP_PROXY, http_proxy", "proxy for http:// homeservers"},
    {"NO_PROXY, no_proxy", "hosts that go direct, comma-separated"},
    {"ALL_PROXY, all_proxy", "SOCKS5 proxy for IRC (socks5://[user:pass@]host[:port])"},
    {"SSL_CERT_FILE", "CA bundle used instead of the system's (Matrix and IRC)"},
    {"SSL_CERT_DIR", "folder of CA certificates used instead of the system's (Matrix and IRC)"},
};

// Values stay exactly as the environment gives them: a message's spaces and
// line breaks are the user's.
std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Settings readSettings() {
  Settings s;
  for (const SettingEntry& entry : kSettings) s.*entry.field = setting(entry.variable);
  return s;
}

// A true-or-false setting; empty is false.
Result<bool> flagSetting(const char* name, const std::string& value) {
  if (value.empty() || value == "false") return false;
  if (value == "true") return true;
  return fail(std::string("invalid ") + name + " setting " + quote(value) + ": want true or false");
}

// The IRC settings beyond the five texts. Checked before any delivery, so
// that a mistyped value never leaves the Matrix half of a run posted.
Result<IrcDeliveryOptions> ircOptions(const Settings& s) {
  IrcDeliveryOptions options;
  auto notice = flagSetting("irc_notice", s.ircNotice);
  if (!notice) return tl::unexpected(notice.error());
  options.notice = *notice;
  auto skipJoin = flagSetting("irc_skip_join", s.ircSkipJoin);
  if (!skipJoin) return tl::unexpected(skipJoin.error());
  options.skipJoin = *skipJoin;
  // notifyIRC checks it too; here it is caught before the Matrix half.
  if (!s.ircTls.empty() && s.ircTls != "true" && s.ircTls != "false")
    return fail("invalid irc_tls setting " + quote(s.ircTls) + ": want true or false");
  // IRC lines cannot carry a line break, so such a secret would go out
  // stripped, and the server would check another one than the configured.
  // Named, never shown.
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"irc_password", &s.ircPassword},
                                    {"irc_sasl_password", &s.ircSaslPassword},
                                    {"irc_channel_key", &s.ircChannelKey}})
    if (value->find_first_of("\r\n") != std::string::npos)
      return fail(std::string("invalid ") + name +
                  " setting: it holds a line break (CR or LF), which no IRC line can carry");
  // A mistyped list fails before the Matrix half, whatever else is set.
  if (auto channels = checkIrcChannels(s.ircChannel, s.ircChannelKey); !channels)
    return tl::unexpected(channels.error());
  options.channelKey = s.ircChannelKey;
  options.login = {s.ircTls, s.ircSaslUser, s.ircSaslPassword};
  // An empty nickname, an empty message or one too long for the time
  // limit, before the Matrix half is posted: a run that cannot reach IRC
  // must not leave the rooms with the message and the step failed.
  if (s.ircNickname.empty()) {
    Error empty{"empty 'nick'"};
    empty.code = "nick";
    return tl::unexpected(empty);
  }
  if (auto checked = checkIrcMessage(s.ircChannel, s.ircNickname, s.ircMsg, options); !checked)
    return tl::unexpected(checked.error());
  return options;
}

// Every secret of the run, so that no log line can show one, even when a
// peer echoes it back in an error.
void hideSecrets(const Settings& s) {
  for (const std::string* secret :
       {&s.matrixAccessToken, &s.ircPassword, &s.ircSaslPassword, &s.ircChannelKey, &s.matrixE2eeKey})
    LineLog::hideSecret(*secret);
  // The key as it is used, without the white space a pasted secret brings.
  LineLog::hideSecret(std::string(trimSpace(s.matrixE2eeKey)));
  // Each key of a list stands alone in a JOIN and in a server's answer.
  if (s.ircChannelKey.find(',') != std::string::npos)
    for (const std::string& key : commaItems(s.ircChannelKey)) LineLog::hideSecret(key);
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    const ProxyParts proxy = splitProxyCredentials(setting(name));
    for (const std::string* secret : {&proxy.password, &proxy.rawPassword, &proxy.hidden})
      LineLog::hideSecret(*secret);
    // libcurl's Basic credential, which a proxy may echo in its answer.
    if (proxy.hasCredentials && !proxy.password.empty())
      LineLog::hideSecret(base64(proxy.user + ":" + proxy.password));
  }
}

// After a failed Matrix half of a run to several places, which channels
// did not get the message either: IRC runs only once every room has it. A
// run to one room and one channel keeps the room's error alone.
std::string ircSkipped(const Settings& s) {
  if (s.ircChannel.empty()) return "";
  auto rooms = destinationList(s.matrixRoomID, "matrix_room_id");
  auto channels = destinationList(s.ircChannel, "irc_channel");
  if (!channels || (rooms && rooms->size() < 2 && channels->size() < 2)) return "";
  std::vector<std::string> names;
  for (std::string& name : *channels)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  return "; not posted to " + namesText(names) + ": IRC runs only after every Matrix room has the message";
}

// The error, then what to do about it where its cause is known.
int failed(const Error& error, const std::string& suffix, Road road, const Settings& s) {
  runLog().line(error.text + suffix);
  const HintContext context{s.matrixUser, !s.ircPassword.empty(), !s.ircSaslPassword.empty()};
  for (const std::string& hint : hintsFor(error, road, context)) runLog().line("hint: " + hint);
  return 1;
}

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string column(std::string_view name, size_t width) {
  std::string out = "  ";
  out += name;
  out.append(name.size() < width ? width - name.size() : 1, ' ');
  return out;
}

std::string helpText() {
  std::string text =
      "Usage: roomcast [--help | --version | --new-e2ee-key]\n"
      "\n"
      "Posts one message to a Matrix room and/or an IRC channel, as a CI pipeline\n"
      "step. roomcast takes no arguments in a pipeline: its settings come from\n"
      "these environment variables (a variable set to the empty text counts as\n"
      "unset):\n"
      "\n";
  for (const SettingEntry& entry : kSettings) text += column(entry.variable, 30) + entry.help + "\n";
  text += "\nProxies and trust:\n\n";
  for (const auto& [names, help] : kEnvironmentHelp) text += column(names, 30) + help + "\n";
  text +=
      "\n"
      "Matrix delivery runs first when a room is set, then IRC delivery when a\n"
      "channel is set. The closing line \"Message sent successfully\" or the first\n"
      "error goes to standard error; the IRC connection's log goes to standard\n"
      "output. Several rooms or channels, separated by commas, get the message\n"
      "once each (all channels over one connection); when one fails, the error\n"
      "says which ones have it.\n"
      "\n"
      "roomcast --new-e2ee-key prints a new matrix_e2ee_key: store it as a CI\n"
      "secret beside the access token; whoever holds it can speak as the bot's device.\n"
      "\n"
      "Exit status: 0 when every configured delivery succeeded (or none was\n"
      "configured), 1 after the first failed delivery, 2 for a wrong argument.\n";
  return text;
}

std::string versionText() {
  std::string text = std::string("roomcast ") + kVersion + "\n";
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  text += std::string("libcurl ") + (curl && curl->version ? curl->version : "unknown");
  if (curl && curl->ssl_version) text += std::string(" (") + curl->ssl_version + ")";
  // Which libcurl runs tells where its security fixes come from: the
  // distribution's updates for the shared one, a new image for the other.
#ifdef ROOMCAST_CURL_BUILT_IN
  text += ", built in (" ROOMCAST_CURL_BUILT_IN ")\n";
#else
  text += ", shared\n";
#endif
  if (!curl) return text;
  text += "libcurl protocols:";
  for (const char* const* p = curl->protocols; p && *p; ++p) text += std::string(" ") + *p;
  text += "\nlibcurl features:";
  for (const char* const* f = curl->feature_names; f && *f; ++f) text += std::string(" ") + *f;
  text += "\n";
  return text;
}

}  // namespace

// A CI system never passes arguments; a person at a terminal may ask what
// roomcast is. Anything else is a mistake that must not post a message.
// Returns the exit status when the arguments end the run.
std::optional<int> handleArguments(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  if (argc == 2 && std::strcmp(argv[1], "--new-e2ee-key") == 0) {
    auto key = e2ee::newE2eeKey();
    if (!key) {
      writeAll(STDERR_FILENO, key.error().text + "\n");
      return 1;
    }
    writeAll(STDOUT_FILENO, *key + "\n");
    return 0;
  }
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      help = true;
    } else if (std::strcmp(argv[i], "--version") != 0) {
      writeAll(STDERR_FILENO, "unknown argument " + quote(argv[i]) +
                                  " (roomcast takes its settings from PLUGIN_* variables; see roomcast --help)\n");
      return 2;
    }
  }
  writeAll(STDOUT_FILENO, help ? helpText() : versionText());
  return 0;
}

}  // namespace roomcast

int main(int argc, char** argv) {
  using namespace roomcast;
  if (auto status = handleArguments(argc, argv)) return *status;
  // One bound for the whole run, both roads: IRC gets what Matrix left.
  const auto runDeadline = std::chrono::steady_clock::now() + kRunLimit;
  const Settings settings = readSettings();
  hideSecrets(settings);
  if (settings.matrixRoomID.empty() && settings.ircChannel.empty())
    runLog().line("nothing to send: neither matrix_room_id nor irc_channel is set");
  // The key is checked before any request of either road; its value is
  // never repeated.
  std::optional<e2ee::E2eeSecret> e2eeKey;
  if (!settings.matrixE2eeKey.empty()) {
    auto parsed = e2ee::parseE2eeKey(settings.matrixE2eeKey);
    if (!parsed) {
      Error error = parsed.error();
      error.code = "e2ee-key";
      return failed(error, "", Road::matrix, settings);
    }
    e2eeKey = std::move(*parsed);
  }
  Result<IrcDeliveryOptions> irc = ircOptions(settings);
  if (!settings.ircChannel.empty() && !irc) return failed(irc.error(), "", Road::irc, settings);
  std::vector<std::string> posted;  // the rooms that have the message
  if (!settings.matrixRoomID.empty()) {
    MatrixDeliveryOptions matrix;
    matrix.msgtype = settings.matrixMsgtype;
    matrix.format = settings.matrixFormat;
    matrix.deadline = runDeadline;
    matrix.e2eeKey = e2eeKey ? &*e2eeKey : nullptr;
    auto rooms = destinationList(settings.matrixRoomID, "matrix_room_id");
    if (!rooms) {
      runLog().line(rooms.error().text);
      return 1;
    }
    auto status = notifyMatrix(settings.matrixURL, *rooms, settings.matrixUser,
                               settings.matrixAccessToken, settings.matrixMsg, matrix);
    if (!status) return failed(status.error(), ircSkipped(settings), Road::matrix, settings);
    for (std::string& room : *rooms)
      if (std::find(posted.begin(), posted.end(), room) == posted.end()) posted.push_back(std::move(room));
  }
  if (!settings.ircChannel.empty()) {
    irc->deadline = runDeadline;
    auto status = notifyIRC(settings.ircServer, settings.ircChannel, settings.ircNickname,
                            settings.ircPassword, settings.ircMsg, *irc);
    if (!status) {
      // A step run again would post to these rooms a second time.
      Error error = std::move(status.error());
      if (!posted.empty()) error.text = "Matrix: posted to " + namesText(posted) + "; IRC: " + error.text;
      return failed(error, "", Road::irc, settings);
    }
  }
  runLog().line("Message sent successfully");
  return 0;
}
