// The Matrix client-server requests roomcast makes: join a room, send one
// message event. Each answer becomes a reply record or one error value whose
// text is final. Passing failures are repeated within one overall bound.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/http.h"
#include "matrix/retry.h"
#include "matrix/url.h"
#include "support/error.h"

namespace roomcast {

struct JoinReply {
  std::optional<std::string> roomId;
};

struct SendReply {
  std::optional<std::string> eventId;
};

// The event content, written as JSON with its members in byte order: body,
// then format and formatted_body when there is an HTML form, then msgtype.
struct MessageContent {
  std::string msgtype = "m.text";  // or "m.notice"
  std::string body;
  std::optional<std::string> formattedBody;  // sent with format "org.matrix.custom.html"
};

// How much of an answer is read: a success answer's first JSON value, and an
// error answer's body, of which the error text shows the beginning.
inline constexpr size_t kMaxReplyValue = 1 << 20;
inline constexpr size_t kMaxErrorBody = 64 << 10;
inline constexpr size_t kShownErrorBody = 4 << 10;

// A request of the end-to-end encryption steps: a body of any JSON shape,
// written once before the attempts, and the whole first JSON value of a 2xx
// answer, read within its own bound (a key query of a big room is larger
// than any other answer).
struct JsonExchange {
  std::optional<std::string> body;   // compact JSON, sent as it is
  nlohmann::json* answer = nullptr;  // the 2xx answer's first value, when wanted
  size_t maxAnswer = kMaxReplyValue;
};

// An answer outside 200..299.
struct HomeserverError {
  std::string responseBody;                // as received, up to kMaxErrorBody
  bool cut = false;                        // the answer was longer than responseBody
  std::optional<unsigned long long> size;  // the whole answer's length, when known
  std::optional<std::string> matrixError;  // "errcode: error"
  std::string description;                 // "Failed to POST JSON to /path[: body]"
  int statusCode = 0;

  // contents=[bytes] msg=<description> code=<status> wrapped=<matrixError>;
  // a body longer than kShownErrorBody shows its beginning and how much
  // was cut, in both places.
  std::string text() const;
  // " ... (answer cut at 4096 of N bytes)" when the texts show only the
  // beginning of the body, else "".
  std::string cutNote() const;
};

struct MatrixClient {
  Url homeserverUrl;
  // r0 first; a homeserver that no longer knows r0 moves the client to v3.
  std::string pathPrefix = "/_matrix/client/r0";
  std::string userId;       // held for the caller; no request carries it
  std::string accessToken;  // sent as the bearer credential while non-empty
  HttpClient* httpClient = nullptr;

  // Every request of this client, retries and waits included, ends within
  // this bound of the first request's start.
  std::chrono::milliseconds deliveryLimit{120000};
  RetryPolicy retryPolicy;
  // Told of every retry, one "Retrying in 2s: <what failed>" line each (a
  // rate limit that names the same wait again is told once), and of what
  // .well-known gave; runLog when empty.
  std::function<void(const std::string&)> retryNotice;
  // Numbers in [0, 1) for the random part of the waits; a generator seeded
  // by the system when empty.
  std::function<double()> random;

  // The request URL for prefix and elements; the room is one segment.
  Url buildApiUrl(const std::vector<PathElement>& elements) const;

  // Each repeats passing failures as retryPolicy allows; the send keeps its
  // transaction ID across the repeats.
  Result<JoinReply> postJoin(std::string_view room);
  Result<SendReply> putRoomMessage(std::string_view room, const MessageContent& content);

  // One request and its answer. content, when given, is sent as JSON; the
  // member named replyMember of a 2xx answer is read into *replyValue. A
  // failed answer's errcode and wait go to *details when given.
  Status homeserverRequest(std::string_view method, const Url& url,
                           const std::optional<std::map<std::string, std::string>>& content,
                           std::string_view replyMember, std::optional<std::string>* replyValue,
                           FailureDetails* details = nullptr, JsonExchange* exchange = nullptr);

  // The request of elements made until it succeeds or must not be repeated;
  // its URL is built again for each attempt, so that a move to v3 or to the
  // homeserver that .well-known names holds. A request with a transaction ID
  // (transaction) that may have been acted on without an answer stays on its
  // path from then on, and ends in an error that says the message may have
  // been posted. A run that the bound ends while it is rate-limited says so.
  Status requestWithRetries(std::string_view method, const std::vector<PathElement>& elements,
                            const std::optional<std::map<std::string, std::string>>& content,
                            std::string_view replyMember, std::optional<std::string>* replyValue,
                            bool transaction = false, JsonExchange* exchange = nullptr);

  // A retry line, or what .well-known gave: to retryNotice, else runLog.
  void tellRetry(const std::string& line) const;
  // .well-known/matrix/client of the homeserver URL read (once a run), and
  // the homeserver it names taken, on r0: true when there was one.
  bool useDiscoveredHomeserver();

  // The requests of end-to-end encryption, each through requestWithRetries.
  // whoami: the token's own user and device.
  struct Whoami {
    std::string userId;
    std::string deviceId;  // "" for a token without a device
  };
  Result<Whoami> getWhoami();
  // The content of the room's state event of type (state key ""), or
  // nothing when the room has none (404 M_NOT_FOUND). once: one attempt,
  // for a read that only decides a line on the log.
  Result<std::optional<nlohmann::json>> getRoomState(std::string_view roomId, std::string_view type,
                                                     bool once = false);
  // All of the room's state events (members, history visibility).
  Result<nlohmann::json> getRoomStateEvents(std::string_view roomId);
  // POST of body to keys/<what> (upload, query, claim, device_signing/upload,
  // signatures/upload); the answer.
  Result<nlohmann::json> postKeys(std::string_view what, const nlohmann::json& body);
  // To-device events of type, {user: {device: content}}, in batches of at
  // most kToDeviceBatch devices, each batch on a transaction ID of its own
  // kept across its attempts.
  static constexpr size_t kToDeviceBatch = 100;
  Status sendToDevice(std::string_view type, const nlohmann::json& messages);
  // One room event of type with content, on one transaction ID for all
  // attempts, as putRoomMessage.
  Result<SendReply> putRoomEvent(std::string_view roomId, std::string_view type, const nlohmann::json& content);

  // Set by the first request, deliveryLimit from then, unless the caller
  // started the bound earlier (the notifier, before it renders the message).
  std::optional<RequestDeadline> deadline;
  // Some request got a 2xx answer: the URL is a homeserver's.
  bool answered = false;
  // .well-known/matrix/client has been read (once a run at most).
  bool discoveryTried = false;
};

// The event ID of a send's answer (status, and its body up to the end of
// its first JSON value): only a 200 whose value holds a non-empty text
// event_id says the event was posted. Anything else fails with the cause
// ("200 answer without an event ID", "unreadable 200 answer: EOF"), and
// since the send reached the homeserver, it may have been posted.
Result<std::string> readEventId(int status, std::string_view body);

// Fails only when the homeserver text does not parse as a URL.
Result<MatrixClient> newMatrixClient(std::string_view homeserver,
                                     HttpClient& http = defaultHttpClient());

// What GET /.well-known/matrix/client of server's origin names as its
// homeserver (m.homeserver.base_url), read without the token and with the
// bounds of every answer; nothing when there is no such file or it names
// none. From an https server the discovery stays on https: a redirect to
// plain http, or a plain-http homeserver named, is an error that says why.
Result<std::optional<Url>> discoverHomeserver(HttpClient& http, const Url& server, const RequestDeadline& deadline);

// Two letters, the wall clock in nanoseconds since the Unix epoch, "-" and
// 64 random bits in hexadecimal.
std::string newTransactionId();

}  // namespace roomcast
