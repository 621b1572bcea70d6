// Homeserver requests: URLs, bodies, the reading of answers, and the repeats
// of passing failures.
#include "matrix/client.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "matrix/json.h"
#include "support/log.h"
#include "support/quote.h"

namespace roomcast {

namespace {

constexpr std::string_view kR0 = "/_matrix/client/r0";
constexpr std::string_view kV3 = "/_matrix/client/v3";

std::map<std::string, std::string> contentMembers(const MessageContent& content) {
  std::map<std::string, std::string> members{{"body", content.body}, {"msgtype", content.msgtype}};
  if (content.formattedBody) {
    members.emplace("format", "org.matrix.custom.html");
    members.emplace("formatted_body", *content.formattedBody);
  }
  return members;
}

}  // namespace

std::string HomeserverError::cutNote() const {
  if (!cut && responseBody.size() <= kShownErrorBody) return "";
  const size_t shown = std::min(responseBody.size(), kShownErrorBody);
  std::string note = " ... (answer cut at " + std::to_string(shown) + " of ";
  if (size && *size >= responseBody.size()) note += std::to_string(*size);
  else if (cut) note += "more than " + std::to_string(responseBody.size());
  else note += std::to_string(responseBody.size());
  return note + " bytes)";
}

std::string HomeserverError::text() const {
  const std::string note = cutNote();
  std::string out = "contents=" + byteList(std::string_view(responseBody).substr(0, kShownErrorBody)) + note;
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
                                       std::optional<std::string>* replyValue, FailureDetails* details) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  if (content) request.body = writeJsonObject(*content);
  request.headers.emplace_back("Content-Type", "application/json");
  if (!accessToken.empty()) request.headers.emplace_back("Authorization", "Bearer " + accessToken);
  if (!deadline) deadline = RequestDeadline{std::chrono::steady_clock::now() + deliveryLimit, deliveryLimit};
  request.deadline = deadline;

  // A 2xx body is taken only up to the end of its first JSON value, and an
  // error body only up to its bound, so no answer can exhaust memory.
  std::string body;
  bool cut = false;
  FirstValueScanner scanner;
  const BodySink sink = [&](int status, std::string_view chunk) {
    if (status < 200 || status > 299) {
      const size_t room = kMaxErrorBody - body.size();
      body.append(chunk.substr(0, room));
      if (chunk.size() > room) cut = true;
      return !cut;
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
    if (body.size() <= kMaxReplyValue) return true;
    cut = true;
    return false;
  };

  auto answer = httpClient->send(request, sink);
  if (!answer) return tl::unexpected(answer.error());

  const bool success = answer->status >= 200 && answer->status <= 299;
  // A body that broke off counts only when what arrived already held the
  // whole first value of a success answer.
  if (answer->bodyError && !(success && scanner.complete())) return tl::unexpected(*answer->bodyError);
  if (success) {
    if (cut)
      return fail("the answer's first JSON value is longer than " + std::to_string(kMaxReplyValue) + " bytes",
                  ErrorKind::BadAnswer);
    auto member = readReplyMember(body, replyMember);
    if (!member) return fail(member.error().text, ErrorKind::BadAnswer);
    if (replyValue) *replyValue = std::move(*member);
    return {};
  }

  HomeserverError error;
  error.statusCode = answer->status;
  error.cut = cut;
  error.size = answer->contentLength;
  error.responseBody = std::move(body);
  error.description = "Failed to " + request.method + " JSON to " + url.path;
  // A cut body is no whole JSON value; its beginning is what can be shown.
  const auto fields = cut ? std::nullopt : readMatrixError(error.responseBody);
  if (fields) {
    error.matrixError = fields->errcode + ": " + fields->error;
  } else {
    error.description += ": ";
    error.description += std::string_view(error.responseBody).substr(0, kShownErrorBody);
    error.description += error.cutNote();
  }
  if (details) {
    if (fields) details->errcode = fields->errcode;
    if (answer->retryAfter) details->retryAfter = parseRetryAfter(*answer->retryAfter);
    if (!details->retryAfter && fields && fields->retryAfterMs)
      details->retryAfter = std::chrono::milliseconds(*fields->retryAfterMs);
  }
  return fail(error.text(), ErrorKind::HttpStatus, answer->status);
}

Status MatrixClient::requestWithRetries(std::string_view method, const std::vector<PathElement>& elements,
                                        const std::optional<std::map<std::string, std::string>>& content,
                                        std::string_view replyMember, std::optional<std::string>* replyValue) {
  for (int attempt = 1;; ++attempt) {
    FailureDetails details;
    Status status = homeserverRequest(method, buildApiUrl(elements), content, replyMember, replyValue, &details);
    if (status) return status;
    const Error& error = status.error();
    // A homeserver that has dropped r0 says so with M_UNRECOGNIZED; the same
    // request on v3 is not a retry of a failure, so it costs no attempt.
    if (error.kind == ErrorKind::HttpStatus && error.status == 404 && details.errcode == "M_UNRECOGNIZED" &&
        pathPrefix == kR0) {
      pathPrefix = kV3;
      --attempt;
      continue;
    }
    const auto wait = retryWait(error, details, attempt, retryPolicy);
    if (!wait || std::chrono::steady_clock::now() + *wait >= deadline->at) return status;
    const std::string notice = "Retrying in " + waitText(*wait) + ": " + error.text;
    if (retryNotice) retryNotice(notice);
    else runLog().line(notice);
    std::this_thread::sleep_for(*wait);
  }
}

Result<JoinReply> MatrixClient::postJoin(std::string_view room) {
  JoinReply reply;
  // The join's body is a JSON object in the client-server API; homeservers
  // that check it refuse an empty body sent as application/json.
  auto status = requestWithRetries("POST", {{"join"}, {std::string(room), true}},
                                   std::map<std::string, std::string>{}, "room_id", &reply.roomId);
  if (!status) return tl::unexpected(status.error());
  return reply;
}

Result<SendReply> MatrixClient::putRoomMessage(std::string_view room, const MessageContent& content) {
  // One transaction for all attempts: a repeat of a send that did arrive
  // gets the first event back instead of a second message.
  const std::string transaction = newTransactionId();
  SendReply reply;
  auto status = requestWithRetries(
      "PUT", {{"rooms"}, {std::string(room), true}, {"send"}, {"m.room.message"}, {transaction}},
      contentMembers(content), "event_id", &reply.eventId);
  if (!status) return tl::unexpected(status.error());
  return reply;
}

}  // namespace roomcast
