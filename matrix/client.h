// The Matrix client-server requests roomcast makes: join a room, send one
// message event. Each answer becomes a reply record or one error value whose
// text is final.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/http.h"
#include "matrix/url.h"
#include "support/error.h"

namespace roomcast {

struct JoinReply {
  std::optional<std::string> roomId;
};

struct SendReply {
  std::optional<std::string> eventId;
};

// The event content: msgtype "m.text" and the body, written "body" first.
struct MessageContent {
  std::string msgtype = "m.text";
  std::string body;
};

// An answer outside 200..299.
struct HomeserverError {
  std::string responseBody;
  std::optional<std::string> matrixError;  // "errcode: error"
  std::string description;                 // "Failed to POST JSON to /path[: body]"
  int statusCode = 0;

  // contents=[bytes] msg=<description> code=<status> wrapped=<matrixError>
  std::string text() const;
};

struct MatrixClient {
  Url homeserverUrl;
  std::string pathPrefix = "/_matrix/client/r0";
  std::string userId;       // held for the caller; no request carries it
  std::string accessToken;  // sent as the bearer credential while non-empty
  HttpClient* httpClient = nullptr;

  // The request URL for prefix and elements; the room is one segment.
  Url buildApiUrl(const std::vector<PathElement>& elements) const;

  Result<JoinReply> postJoin(std::string_view room);
  Result<SendReply> putRoomMessage(std::string_view room, const MessageContent& content);

  // One request and its answer. content, when given, is sent as JSON; the
  // member named replyMember of a 2xx answer is read into *replyValue.
  Status homeserverRequest(std::string_view method, const Url& url,
                           const std::optional<std::map<std::string, std::string>>& content,
                           std::string_view replyMember, std::optional<std::string>* replyValue);
};

// Fails only when the homeserver text does not parse as a URL.
Result<MatrixClient> newMatrixClient(std::string_view homeserver,
                                     HttpClient& http = defaultHttpClient());

// Two letters and the wall clock in nanoseconds since the Unix epoch.
std::string newTransactionId();

}  // namespace roomcast
