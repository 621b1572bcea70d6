// Homeserver requests: URLs, bodies, and the reading of answers.
#include "matrix/client.h"

#include <chrono>

#include "matrix/json.h"
#include "support/quote.h"

namespace roomcast {

std::string HomeserverError::text() const {
  std::string out = "contents=" + byteList(responseBody);
  out += " msg=" + description;
  out += " code=" + std::to_string(statusCode);
  out += " wrapped=";
  if (matrixError) out += *matrixError;
  return out;
}

Result<MatrixClient> newMatrixClient(std::string_view homeserver, HttpClient& http) {
  auto url = parseUrl(homeserver);
  if (!url) return tl::unexpected(url.error());
  MatrixClient client;
  client.homeserverUrl = std::move(*url);
  client.httpClient = &http;
  return client;
}

std::string newTransactionId() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return "rc" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

Url MatrixClient::buildApiUrl(const std::vector<PathElement>& elements) const {
  return roomcast::buildApiUrl(homeserverUrl, pathPrefix, elements);
}

Status MatrixClient::homeserverRequest(std::string_view method, const Url& url,
                                       const std::optional<std::map<std::string, std::string>>& content,
                                       std::string_view replyMember,
                                       std::optional<std::string>* replyValue) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  if (content) request.body = writeJsonObject(*content);
  request.headers.emplace_back("Content-Type", "application/json");
  if (!accessToken.empty()) request.headers.emplace_back("Authorization", "Bearer " + accessToken);

  // A 2xx body is taken only up to the end of its first JSON value, so an
  // endless answer cannot exhaust memory; an error body is taken whole.
  std::string body;
  FirstValueScanner scanner;
  const BodySink sink = [&](int status, std::string_view chunk) {
    if (status < 200 || status > 299) {
      body.append(chunk);
      return true;
    }
    // Stopping a transfer costs the connection, so stop only when bytes
    // beyond the first value actually arrive, not when the value ends the body.
    if (scanner.complete()) return false;
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (scanner.feed(chunk.substr(i, 1))) {
        body.append(chunk.substr(0, i + 1));
        return true;
      }
    }
    body.append(chunk);
    return true;
  };

  auto answer = httpClient->send(request, sink);
  if (!answer) return tl::unexpected(answer.error());

  const bool success = answer->status >= 200 && answer->status <= 299;
  // A body that broke off counts only when what arrived already held the
  // whole first value of a success answer.
  if (answer->bodyError && !(success && scanner.complete())) return fail(*answer->bodyError);
  if (success) {
    auto member = readReplyMember(body, replyMember);
    if (!member) return tl::unexpected(member.error());
    if (replyValue) *replyValue = std::move(*member);
    return {};
  }

  HomeserverError error;
  error.statusCode = answer->status;
  error.description = "Failed to " + request.method + " JSON to " + url.path;
  if (auto fields = readMatrixError(body)) {
    error.matrixError = fields->errcode + ": " + fields->error;
  } else {
    error.description += ": " + body;
  }
  error.responseBody = std::move(body);
  return fail(error.text());
}

Result<JoinReply> MatrixClient::postJoin(std::string_view room) {
  const Url url = buildApiUrl({{"join"}, {std::string(room), true}});
  JoinReply reply;
  // The join's body is a JSON object in the client-server API; homeservers
  // that check it refuse an empty body sent as application/json.
  auto status = homeserverRequest("POST", url, std::map<std::string, std::string>{}, "room_id",
                                  &reply.roomId);
  if (!status) return tl::unexpected(status.error());
  return reply;
}

Result<SendReply> MatrixClient::putRoomMessage(std::string_view room, const MessageContent& content) {
  const Url url = buildApiUrl(
      {{"rooms"}, {std::string(room), true}, {"send"}, {"m.room.message"}, {newTransactionId()}});
  SendReply reply;
  auto status = homeserverRequest(
      "PUT", url, std::map<std::string, std::string>{{"body", content.body}, {"msgtype", content.msgtype}},
      "event_id", &reply.eventId);
  if (!status) return tl::unexpected(status.error());
  return reply;
}

}  // namespace roomcast
