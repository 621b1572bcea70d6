// The Matrix road of a run, from its settings to the posted event.
#include "matrix/notifier.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string_view>

#include "matrix/encrypted_room.h"
#include "matrix/html_fallback.h"
#include "matrix/http.h"
#include "matrix/identifiers.h"
#include "matrix/markdown.h"
#include "support/destinations.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/text.h"

namespace roomcast {

namespace {

bool isUtf8(std::string_view text) {
  for (size_t i = 0, length; i < text.size(); i += length)
    if (decodeUtf8(text.substr(i), length) < 0) return false;
  return true;
}

Result<MessageContent> messageContent(const std::string& msg, const MatrixDeliveryOptions& options) {
  MessageContent content;
  content.msgtype = options.msgtype.empty() ? "m.text" : options.msgtype;
  if (content.msgtype != "m.text" && content.msgtype != "m.notice")
    return fail("invalid matrix_msgtype setting " + quote(options.msgtype) + ": want m.text or m.notice");
  const std::string& format = options.format;
  if (format.empty() || format == "plain") {
    content.body = msg;
  } else if (format == "markdown") {
    content.body = msg;
    content.formattedBody = markdownToHtml(msg);  // none for text without markup
  } else if (format == "html") {
    content.body = htmlToPlainText(msg);
    content.formattedBody = msg;
  } else {
    return fail("invalid matrix_format setting " + quote(format) + ": want plain, markdown or html");
  }
  return content;
}

// Errcodes that speak of the account or of the homeserver's API, not of the
// room the request named: every other room would get them too.
bool refusesEveryRoom(std::string_view errcode) {
  for (std::string_view code :
       {"M_UNKNOWN_TOKEN", "M_MISSING_TOKEN", "M_USER_DEACTIVATED", "M_RESOURCE_LIMIT_EXCEEDED", "M_UNRECOGNIZED"})
    if (errcode == code) return true;
  return false;
}

// A Matrix refusal of one room (M_FORBIDDEN, M_NOT_FOUND, M_TOO_LARGE, a
// malformed room ID) leaves the next room worth trying. The token refused,
// a rate limit that outlasted its waits, a 5xx or a network failure after
// the repeats, the bound reached, or a 4xx that is no Matrix answer at all
// (a proxy in the way) would end the next room's requests the same way.
// The errcode is the answer's, which the error carries.
bool refusesOnlyThisRoom(const Error& error) {
  if (error.kind != ErrorKind::HttpStatus || error.status < 400 || error.status > 499) return false;
  if (error.status == 401 || error.status == 429 || error.code.empty()) return false;
  return !refusesEveryRoom(error.code);
}

struct RoomOutcome {
  std::optional<Error> failure;
  bool endsTheRun = false;  // the cause holds for every room after this one
};

RoomOutcome failed(const Error& error) { return {error, !refusesOnlyThisRoom(error)}; }

// A join answered with a room that is not the one asked for: this room
// fails, and nothing is sent, neither to it nor to the room named.
RoomOutcome wrongAnswer(const std::string& room, const std::string& cause) {
  Error error{"the homeserver answered the join of " + room + " with " + cause + ": nothing sent",
              ErrorKind::BadAnswer};
  error.step = "join";
  error.subject = room;
  return {error, false};
}

// The event content as a room gets it; the same members, encrypted or not.
nlohmann::json contentJson(const MessageContent& content) {
  nlohmann::json out{{"body", content.body}, {"msgtype", content.msgtype}};
  if (content.formattedBody) {
    out["format"] = "org.matrix.custom.html";
    out["formatted_body"] = *content.formattedBody;
  }
  return out;
}

// The send, in the form the room's encryption asks for. Without the key an
// encrypted room gets the message in the clear, as before, and a line that
// says so; with it, nothing goes into an encrypted room unencrypted.
Result<SendReply> sendToRoom(MatrixClient& client, const std::string& room, const std::string& target,
                             const MessageContent& content, const BotDevice* device,
                             const BotDevice::Notice& tell) {
  const auto algorithmOf = [](const Result<std::optional<nlohmann::json>>& state) -> std::optional<std::string> {
    if (!state || !*state || !(*state)->is_object()) return std::nullopt;
    const auto it = (*state)->find("algorithm");
    if (it == (*state)->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  if (!device) {
    // The post as it always was; then one look at the room, only for the
    // line, once and without a wait, whatever it meets.
    auto sent = client.putRoomMessage(target, content);
    if (sent && algorithmOf(client.getRoomState(target, "m.room.encryption", /*once=*/true)))
      tell(room + " is an encrypted room, and matrix_e2ee_key is not set: the message went in the clear, and "
                  "Element marks it as not encrypted");
    return sent;
  }
  auto encryption = client.getRoomState(target, "m.room.encryption");
  if (!encryption) return tl::unexpected(encryption.error());
  const std::optional<std::string> algorithm = algorithmOf(encryption);
  if (!algorithm) return client.putRoomMessage(target, content);
  const auto roomFailure = [&](const std::string& text, const char* code) {
    Error error{text, ErrorKind::Other};
    error.code = code;
    error.step = "e2ee";
    error.subject = room;
    return tl::unexpected(std::move(error));
  };
  if (*algorithm != kRoomEncryption)
    return roomFailure(room + " is encrypted with " + quoteIdentifier(*algorithm) + ", which roomcast does not speak (only " +
                           kRoomEncryption + "): nothing sent",
                       "e2ee-algorithm");
  if (!isRoomId(target))
    return roomFailure("the join of " + room + " answered no room ID, which the encryption of its message needs: nothing sent",
                       "e2ee-room-id");
  return device->post(client, target, room, contentJson(content), tell);
}

// The join, then the send to the room ID it answered, unless an earlier
// item joined the same room (an alias and its ID): that room has had its
// one send, and this item shares its outcome. Only an alias may name
// another room; a room ID's join must answer that ID.
RoomOutcome postToRoom(MatrixClient& client, const std::string& room, const MessageContent& content,
                       std::map<std::string, RoomOutcome>& sentTo, const BotDevice* device,
                       const BotDevice::Notice& tell) {
  auto joined = client.postJoin(room);
  if (!joined) return failed(joined.error());
  const auto joinedTo = joinedRoom(room, joined->roomId);
  if (!joinedTo) return wrongAnswer(room, joinedTo.error().text);
  const std::string& target = *joinedTo;
  if (auto known = sentTo.find(target); known != sentTo.end()) {
    RoomOutcome shared = known->second;
    if (shared.failure) shared.failure->subject = room;
    return shared;
  }
  auto sent = sendToRoom(client, room, target, content, device, tell);
  RoomOutcome outcome = sent ? RoomOutcome{} : failed(sent.error());
  // What encryption found wrong with this room holds for no other.
  if (!sent && sent.error().code.rfind("e2ee-", 0) == 0) outcome.endsTheRun = false;
  // A hint names what the user configured, never a room ID the server chose.
  if (outcome.failure) outcome.failure->subject = room;
  sentTo.emplace(target, outcome);
  return outcome;
}

// The two settings every request carries as they are, checked before the
// first: a URL pasted with white space around it would fail to parse for
// a cause that names something else, and a control byte in the token can
// go into no header (a line break would start a header of its own).
Status checkRequestSettings(const std::string& homeserver, const std::string& token) {
  if (trimSpace(homeserver).size() != homeserver.size())
    return fail("parse " + quote(redactUrlText(homeserver.substr(0, homeserver.find('#')))) +
                ": the URL has spaces or line breaks around it");
  for (const unsigned char c : token) {
    if (c == '\r' || c == '\n')
      return fail("invalid matrix_access_token setting: it holds a line break (CR or LF), which no HTTP header "
                  "can carry");
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return fail("invalid matrix_access_token setting: it holds a control character, which no HTTP header can "
                  "carry");
  }
  return {};
}

// The rooms in their first order, each text once.
std::vector<std::string> distinctRooms(const std::vector<std::string>& rooms) {
  std::vector<std::string> out;
  for (const std::string& room : rooms)
    if (std::find(out.begin(), out.end(), room) == out.end()) out.push_back(room);
  return out;
}

}  // namespace

Result<std::string> joinedRoom(std::string_view room, const std::optional<std::string>& answered) {
  // Without it, nothing says which room the homeserver took the join for.
  if (!answered || answered->empty()) return fail("no room ID");
  if (room.starts_with('!') && *answered != room) return fail("another room, " + quoteIdentifier(*answered));
  // The send takes a room ID; the join has turned an alias into one.
  if (!isRoomId(*answered)) return fail(quoteIdentifier(*answered) + ", which is no room ID");
  return *answered;
}

Status notifyMatrix(const std::string& url, const std::vector<std::string>& rooms, const std::string& user,
                    const std::string& token, const std::string& msg, const MatrixDeliveryOptions& options) {
  const std::string homeserver = url.empty() ? kDefaultHomeserver : url;
  if (token.empty() || user.empty() || msg.empty()) {
    auto missing = fail("'matrix_usre', 'matrix_access_token', and 'matrix_msg' are required!");
    missing.value().code = "required";
    return missing;
  }
  // No room would be a success that posted nothing.
  if (rooms.empty()) return fail("no Matrix room to post to");
  if (auto checked = checkRooms(rooms); !checked) return checked;
  if (auto checked = checkRequestSettings(homeserver, token); !checked) return checked;
  // The bound is the whole delivery's: the time the message takes to
  // render is time the requests no longer have.
  const auto start = std::chrono::steady_clock::now();
  auto content = messageContent(msg, options);
  if (!content) return tl::unexpected(content.error());
  auto client = newMatrixClient(homeserver, options.http ? *options.http : defaultHttpClient());
  if (!client) return tl::unexpected(client.error());
  client->userId = user;
  client->accessToken = token;
  if (options.prepare) options.prepare(*client);
  // One bound and one client for every room: libcurl keeps the connection
  // from one request to the next.
  auto end = start + client->deliveryLimit;
  if (options.deadline && *options.deadline < end) end = *options.deadline;
  client->deadline = RequestDeadline{end, client->deliveryLimit};
  if (std::chrono::steady_clock::now() >= client->deadline->at)
    return fail("the message took the whole " + secondsText(client->deliveryLimit) + " s to render",
                ErrorKind::Timeout);

  const BotDevice::Notice tell = [&client](const std::string& line) {
    if (client->retryNotice) client->retryNotice(line);
    else runLog().line(line);
  };
  // A Matrix event is UTF-8 through and through: the room shows U+FFFD where
  // the message held other bytes, which the log says, as it is not the text
  // as given.
  if (!isUtf8(msg)) tell("matrix_msg holds bytes that are not UTF-8, which no Matrix event carries: each goes as U+FFFD");
  // The bot's device, once for the run and before anything is posted: a
  // device that another client set up fails every room alike.
  std::optional<BotDevice> device;
  if (options.e2eeKey) {
    auto prepared = BotDevice::prepare(*client, *options.e2eeKey, tell);
    if (!prepared) return tl::unexpected(prepared.error());
    device = std::move(*prepared);
  }

  const std::vector<std::string> distinct = distinctRooms(rooms);
  std::map<std::string, RoomOutcome> sentTo;
  std::optional<Error> cause;  // set once a failure holds for every room left
  // Some answer came from a homeserver: a Matrix error, or a success.
  bool homeserverAnswered = false;
  std::vector<DestinationResult> results;
  for (const std::string& room : distinct) {
    DestinationResult& result = results.emplace_back(DestinationResult{room, cause, ""});
    if (cause) {
      result.notTried = true;
      continue;
    }
    RoomOutcome outcome = postToRoom(*client, room, *content, sentTo, device ? &*device : nullptr, tell);
    if (Error* error = outcome.failure ? &*outcome.failure : nullptr) {
      // A 404 that is no Matrix answer says no homeserver is there only
      // when nothing here has answered as one.
      if (error->kind == ErrorKind::HttpStatus && error->status == 404 && error->code.empty() &&
          !homeserverAnswered && !client->answered)
        error->code = "no-homeserver";
      if (error->kind == ErrorKind::HttpStatus && !error->code.empty() && error->code != "no-homeserver")
        homeserverAnswered = true;
      result.mayHavePosted = error->mayHavePosted;
    }
    result.failure = outcome.failure;
    if (outcome.endsTheRun) cause = outcome.failure;
  }
  // One room's error stands as it is, with no list around it.
  if (distinct.size() == 1 && results[0].failure) return tl::unexpected(*results[0].failure);
  return deliveryReport(results);
}

}  // namespace roomcast
