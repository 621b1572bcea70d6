// Homeserver requests: URLs, bodies, the reading of answers, and the repeats
// of passing failures.
#include "matrix/client.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "matrix/json.h"
#include "support/log.h"
#include "support/quote.h"

namespace roomcast {

namespace {

constexpr std::string_view kR0 = "/_matrix/client/r0";
constexpr std::string_view kV3 = "/_matrix/client/v3";
// The member a send's answer must name: the event it posted.
constexpr std::string_view kEventId = "event_id";

std::map<std::string, std::string> contentMembers(const MessageContent& content) {
  std::map<std::string, std::string> members{{"body", content.body}, {"msgtype", content.msgtype}};
  if (content.formattedBody) {
    members.emplace("format", "org.matrix.custom.html");
    members.emplace("formatted_body", *content.formattedBody);
  }
  return members;
}

// At most max bytes of a peer's text, cut before a UTF-8 sequence that would
// not fit. Secrets go first: a cut through one would leave a piece that the
// log no longer knows as the secret.
std::string shortened(std::string_view peerText, size_t max, bool cutOff = false) {
  const std::string text = LineLog::redact(peerText, cutOff);
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

// Enough to spread the jobs of one pipeline (splitmix64 over the clock and
// the process ID); nothing here needs a better generator. Atomic, since
// clients in threads of their own share it.
double systemRandom() {
  static std::atomic<uint64_t> state{
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<uint64_t>(::getpid()) << 32)};
  uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// 64 bits from the kernel's random source; /dev/urandom where getrandom(2)
// is not allowed (old kernels, strict seccomp filters).
uint64_t kernelRandom() {
  uint64_t value = 0;
  ssize_t got;
  do got = ::getrandom(&value, sizeof value, 0);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof value)) return value;
  if (const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); fd >= 0) {
    got = ::read(fd, &value, sizeof value);
    ::close(fd);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
  }
  // No random source at all: the monotonic clock still differs between
  // processes far more often than the wall clock's coarse ticks do.
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
         0x9E3779B97F4A7C15ull;
}

// The first JSON value of an answer of the key requests, whole, nested at
// most 64 deep (no key object goes deeper; a deeper one would only cost
// stack). Text that is not UTF-8 fails: a key or ID made of it is no key.
Result<nlohmann::json> readWholeValue(std::string_view body) {
  constexpr int kMaxDepth = 64;
  try {
    const auto bounded = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxDepth) throw std::length_error("nested deeper than 64");
      return true;
    };
    return nlohmann::json::parse(body, bounded);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// "429 M_LIMIT_EXCEEDED", or "429" for a proxy's rate limit without a body.
std::string rateLimitLabel(const std::string& errcode) {
  return errcode.empty() ? "429" : "429 " + errcode;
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
  // Redacted before the list is made: the log finds a secret's byte list
  // only where the body held it unescaped and whole.
  std::string out = "contents=" + byteList(LineLog::redact(responseBody, cut).substr(0, kShownErrorBody)) + note;
  out += " msg=" + description;
  out += " code=" + std::to_string(statusCode);
  out += " wrapped=";
  if (matrixError) out += *matrixError;
  return out;
}

Result<std::string> readEventId(int status, std::string_view body) {
  const std::string answer = std::to_string(status) + " answer";
  auto member = readReplyMember(body, kEventId);
  if (!member) return fail("unreadable " + answer + ": " + member.error().text, ErrorKind::BadAnswer);
  // 202 Accepted and its kin say the event may come later, or not at all.
  if (status != 200) return fail(answer + " instead of the 200 that names the posted event", ErrorKind::BadAnswer);
  if (*member && !(*member)->empty()) return std::move(**member);
  std::string cause = answer + " without an event ID";
  // A proxy or a broken homeserver may send its error with a 200.
  if (const auto fields = readMatrixError(body))
    cause += ": " + shortened(fields->errcode + ": " + fields->error, 200);
  return fail(std::move(cause), ErrorKind::BadAnswer);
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
  // Two jobs with one token that start in the same tick of a coarse clock
  // must not share an ID: the second message would be taken for a repeat.
  char random[17];
  std::snprintf(random, sizeof random, "%016llx", static_cast<unsigned long long>(kernelRandom()));
  return "rc" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "-" + random;
}

Url MatrixClient::buildApiUrl(const std::vector<PathElement>& elements) const {
  return roomcast::buildApiUrl(homeserverUrl, pathPrefix, elements);
}

namespace {

// An answer's body as far as it is taken: a 2xx body only up to the end of
// its first JSON value, and an error body only up to its bound, so no
// answer can exhaust memory.
struct AnswerBody {
  explicit AnswerBody(size_t maxValue) : maxValue(maxValue) {}

  bool take(int status, std::string_view chunk) {
    if (status < 200 || status > 299) {
      const size_t room = kMaxErrorBody - text.size();
      text.append(chunk.substr(0, room));
      if (chunk.size() > room) cut = true;
      return !cut;
    }
    // Stopping a transfer costs the connection, so stop only when bytes
    // beyond the first value actually arrive, not when the value ends the body.
    if (scanner.complete()) return takeAfterValue(chunk);
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (scanner.feed(chunk.substr(i, 1))) {
        text.append(chunk.substr(0, i + 1));
        return takeAfterValue(chunk.substr(i + 1));
      }
    }
    text.append(chunk);
    if (text.size() <= maxValue) return true;
    cut = true;
    return false;
  }

  // After the first value only JSON's space may come: a body that goes on
  // with more (a second value, an error behind the event) is no one answer
  // that can be taken at its word. Space is skipped up to the same bound.
  bool takeAfterValue(std::string_view rest) {
    for (const char c : rest) {
      if ((c != ' ' && c != '\t' && c != '\n' && c != '\r') || ++spaceAfter > maxValue) {
        trailing = true;
        return false;
      }
    }
    return true;
  }

  std::string text;
  bool cut = false;
  bool trailing = false;  // more than space after the first value
  size_t spaceAfter = 0;
  size_t maxValue;
  FirstValueScanner scanner;
};

// A 2xx answer read into what the request wants of it. The homeserver took
// the request, but when the answer cannot be read what it did is not known:
// a send may have been posted.
Status readSuccess(std::string_view method, const Url& url, int status, const AnswerBody& body,
                   std::string_view replyMember, std::optional<std::string>* replyValue, FailureDetails* details,
                   JsonExchange* exchange) {
  const auto unanswered = [&](const std::string& cause) {
    if (details) details->unanswered = true;
    return tl::unexpected(requestError(method, url, cause, ErrorKind::BadAnswer));
  };
  const auto unreadable = [&](const std::string& cause) {
    return unanswered("unreadable " + std::to_string(status) + " answer: " + cause);
  };
  if (body.cut) return unreadable("its first JSON value is longer than " + std::to_string(body.maxValue) + " bytes");
  // Told only of a value that reads: what cannot begin one is the reader's to name.
  const char* const trailing = "content after its JSON value";
  if (replyMember == kEventId && !(exchange && exchange->answer)) {
    auto eventId = readEventId(status, body.text);
    if (!eventId) return unanswered(eventId.error().text);
    if (body.trailing) return unreadable(trailing);
    if (replyValue) *replyValue = std::move(*eventId);
    return {};
  }
  if (exchange && exchange->answer) {
    auto value = readWholeValue(body.text);
    if (!value) return unreadable(value.error().text);
    if (body.trailing) return unreadable(trailing);
    *exchange->answer = std::move(*value);
    return {};
  }
  auto member = readReplyMember(body.text, replyMember);
  if (!member) return unreadable(member.error().text);
  if (body.trailing) return unreadable(trailing);
  if (replyValue) *replyValue = std::move(*member);
  return {};
}

// The error of an answer outside 2xx, and what the retry rules read of it.
Error answerFailure(std::string_view method, const Url& url, const HttpAnswer& answer, AnswerBody& body,
                    FailureDetails* details) {
  HomeserverError error;
  error.statusCode = answer.status;
  error.cut = body.cut;
  error.size = answer.contentLength;
  error.responseBody = std::move(body.text);
  error.description = "Failed to " + std::string(method) + " JSON to " + url.path;
  // A cut body is no whole JSON value; its beginning is what can be shown.
  const auto fields = body.cut ? std::nullopt : readMatrixError(error.responseBody);
  if (fields) {
    error.matrixError = fields->errcode + ": " + fields->error;
  } else {
    error.description += ": ";
    error.description += LineLog::redact(error.responseBody, body.cut).substr(0, kShownErrorBody);
    error.description += error.cutNote();
  }
  if (details) {
    constexpr size_t kShownInNotice = 200;
    details->summary = std::to_string(answer.status);
    if (fields) {
      details->errcode = fields->errcode;
      details->summary += " " + shortened(fields->errcode + ": " + fields->error, kShownInNotice);
    } else if (!error.responseBody.empty()) {
      details->summary += ": " + shortened(error.responseBody, kShownInNotice, body.cut);
    }
    // The body's milliseconds are the finer figure; Retry-After has seconds.
    if (fields && fields->retryAfterMs && *fields->retryAfterMs >= 0)
      details->retryAfter = std::chrono::milliseconds(*fields->retryAfterMs);
    else if (answer.retryAfter)
      details->retryAfter = parseRetryAfter(*answer.retryAfter);
  }
  Error failed{error.text(), ErrorKind::HttpStatus, answer.status};
  if (fields) {
    failed.code = fields->errcode;
    failed.words = fields->error;
  }
  return failed;
}

}  // namespace

Status MatrixClient::homeserverRequest(std::string_view method, const Url& url,
                                       const std::optional<std::map<std::string, std::string>>& content,
                                       std::string_view replyMember,
                                       std::optional<std::string>* replyValue, FailureDetails* details,
                                       JsonExchange* exchange) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  if (content) request.body = writeJsonObject(*content);
  if (exchange && exchange->body) request.body = *exchange->body;
  request.headers.emplace_back("Content-Type", "application/json");
  if (!accessToken.empty()) request.headers.emplace_back("Authorization", "Bearer " + accessToken);
  if (!deadline) deadline = RequestDeadline{std::chrono::steady_clock::now() + deliveryLimit, deliveryLimit};
  request.deadline = deadline;

  AnswerBody body(exchange ? exchange->maxAnswer : kMaxReplyValue);
  const BodySink sink = [&body](int status, std::string_view chunk) { return body.take(status, chunk); };
  bool written = false;
  auto answer = httpClient->send(request, sink, &written);
  if (!answer) {
    if (details) details->unanswered = written;
    return tl::unexpected(answer.error());
  }

  const bool success = answer->status >= 200 && answer->status <= 299;
  // A body that broke off counts only when what arrived already held the
  // whole first value of a success answer.
  if (answer->bodyError && !(success && body.scanner.complete())) {
    if (details) details->unanswered = success;
    return tl::unexpected(*answer->bodyError);
  }
  if (success) return readSuccess(method, url, answer->status, body, replyMember, replyValue, details, exchange);
  return tl::unexpected(answerFailure(method, url, *answer, body, details));
}

Status MatrixClient::requestWithRetries(std::string_view method, const std::vector<PathElement>& elements,
                                        const std::optional<std::map<std::string, std::string>>& content,
                                        std::string_view replyMember, std::optional<std::string>* replyValue,
                                        bool transaction, JsonExchange* exchange) {
  AttemptState state;
  for (;;) {
    FailureDetails details;
    details.transaction = transaction;
    details.outcomeUnknown = state.mayHavePosted;
    const Url url = buildApiUrl(elements);
    Status status = homeserverRequest(method, url, content, replyMember, replyValue, &details, exchange);
    if (status) {
      answered = true;
      return status;
    }
    Error& error = status.error();
    const auto decide = [&] {
      state.onR0 = pathPrefix == kR0;
      state.mayDiscover = !answered && !discoveryTried;
      return afterFailure(error, details, state, retryPolicy, deadline->at - std::chrono::steady_clock::now(),
                          random ? random() : systemRandom());
    };
    AfterFailure after = decide();
    if (after.next == NextAttempt::discover) {
      if (useDiscoveredHomeserver()) continue;
      after = decide();
    }
    switch (after.next) {
      case NextAttempt::onV3:
        pathPrefix = kV3;
        continue;
      case NextAttempt::again:
        if (!after.notice.empty()) tellRetry(after.notice);
        std::this_thread::sleep_for(after.wait);
        continue;
      default:
        break;
    }
    if (after.stillRateLimited) {
      error = requestError(method, url,
                           "still rate-limited (" + rateLimitLabel(state.limitCode) + ") when the " +
                               secondsText(deadline->limit) + " s ran out",
                           ErrorKind::HttpStatus);
      error.status = 429;
      error.code = state.limitCode;
    }
    if (after.mayHavePosted) error.text += " (the homeserver may have posted the message)";
    error.mayHavePosted = after.mayHavePosted;
    return status;
  }
}

void MatrixClient::tellRetry(const std::string& line) const {
  if (retryNotice) retryNotice(line);
  else runLog().line(line);
}

bool MatrixClient::useDiscoveredHomeserver() {
  discoveryTried = true;
  auto found = discoverHomeserver(*httpClient, homeserverUrl, *deadline);
  const std::string site = writeUrl(homeserverUrl, /*redact=*/true);
  if (!found) {
    tellRetry("Not using the .well-known/matrix/client of " + site + ": " + found.error().text);
    return false;
  }
  if (!*found) return false;
  tellRetry("Using homeserver " + writeUrl(**found, /*redact=*/true) + " from the .well-known/matrix/client of " +
            site);
  homeserverUrl = std::move(**found);
  pathPrefix = std::string(kR0);
  return true;
}

Result<std::optional<Url>> discoverHomeserver(HttpClient& http, const Url& server, const RequestDeadline& deadline) {
  HttpRequest request;
  request.method = "GET";
  request.url.scheme = server.scheme;
  request.url.host = server.host;
  request.url.path = "/.well-known/matrix/client";
  request.deadline = deadline;
  // The answer names where the token goes: from an https server it must
  // come over https all the way, or anyone on the path could name another.
  request.keepTls = server.scheme == "https";
  std::string body;
  const BodySink sink = [&](int code, std::string_view chunk) {
    body.append(chunk);
    return code == 200 && body.size() <= kMaxReplyValue;
  };
  auto answer = http.send(request, sink);
  if (!answer) return tl::unexpected(answer.error());
  if (answer->status != 200 || answer->bodyError || body.size() > kMaxReplyValue) return std::nullopt;
  const auto baseUrl = readInnerMember(body, "m.homeserver", "base_url");
  auto url = baseUrl ? parseUrl(*baseUrl) : fail("");
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty()) return std::nullopt;
  // The token goes to that homeserver; it must not leave TLS for it.
  if (server.scheme == "https" && url->scheme != "https")
    return fail("it names the plain-http homeserver " + quote(writeUrl(*url, /*redact=*/true)) +
                ", which would get the token in clear");
  while (!url->path.empty() && url->path.back() == '/') url->path.pop_back();
  url->rawPath.clear();
  return std::optional<Url>(std::move(*url));
}

Result<JoinReply> MatrixClient::postJoin(std::string_view room) {
  JoinReply reply;
  // The join's body is a JSON object in the client-server API; homeservers
  // that check it refuse an empty body sent as application/json.
  auto status = requestWithRetries("POST", {{"join"}, {std::string(room), true}},
                                   std::map<std::string, std::string>{}, "room_id", &reply.roomId);
  if (!status) {
    status.error().step = "join";
    status.error().subject = room;
    return tl::unexpected(status.error());
  }
  return reply;
}

Result<SendReply> MatrixClient::putRoomMessage(std::string_view room, const MessageContent& content) {
  // One transaction for all attempts: a repeat of a send that did arrive
  // gets the first event back instead of a second message.
  const std::string transaction = newTransactionId();
  SendReply reply;
  auto status = requestWithRetries(
      "PUT", {{"rooms"}, {std::string(room), true}, {"send"}, {"m.room.message"}, {transaction}},
      contentMembers(content), "event_id", &reply.eventId, /*transaction=*/true);
  if (!status) {
    status.error().step = "send";
    status.error().subject = room;
    status.error().size = writeJsonObject(contentMembers(content)).size();
    return tl::unexpected(status.error());
  }
  return reply;
}

// The requests of end-to-end encryption. Each goes through
// requestWithRetries, on the run's one deadline, with its JSON written once.

namespace {

// A key query of a room's members is the largest answer a run reads: a
// device's keys take about 1 KB, and a room may hold a few thousand.
constexpr size_t kMaxKeysAnswer = 8 << 20;

std::string compactJson(const nlohmann::json& value) {
  // The bodies are ours; a text that is not UTF-8 (a user ID from the
  // settings) goes out with U+FFFD, as the message's JSON writer does.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Status stepped(Status status, std::string_view step, std::string_view subject) {
  if (!status) {
    status.error().step = std::string(step);
    status.error().subject = std::string(subject);
  }
  return status;
}

}  // namespace

Result<MatrixClient::Whoami> MatrixClient::getWhoami() {
  nlohmann::json answer;
  JsonExchange exchange{std::nullopt, &answer, kMaxReplyValue};
  auto status = requestWithRetries("GET", {{"account"}, {"whoami"}}, std::nullopt, "", nullptr, false, &exchange);
  if (!status) return tl::unexpected(stepped(status, "whoami", "").error());
  Whoami who;
  if (answer.is_object()) {
    if (auto it = answer.find("user_id"); it != answer.end() && it->is_string()) who.userId = *it;
    if (auto it = answer.find("device_id"); it != answer.end() && it->is_string()) who.deviceId = *it;
  }
  return who;
}

Result<std::optional<nlohmann::json>> MatrixClient::getRoomState(std::string_view roomId, std::string_view type,
                                                                 bool once) {
  nlohmann::json answer;
  JsonExchange exchange{std::nullopt, &answer, kMaxReplyValue};
  const std::vector<PathElement> elements{{"rooms"}, {std::string(roomId), true}, {"state"}, {std::string(type), true}};
  auto status = once ? homeserverRequest("GET", buildApiUrl(elements), std::nullopt, "", nullptr, nullptr, &exchange)
                     : requestWithRetries("GET", elements, std::nullopt, "", nullptr, false, &exchange);
  if (!status) {
    // The room has no such state: a 404 with the Matrix error that says so.
    const Error& error = status.error();
    if (error.kind == ErrorKind::HttpStatus && error.status == 404 && error.code == "M_NOT_FOUND")
      return std::optional<nlohmann::json>();
    return tl::unexpected(stepped(status, "state", roomId).error());
  }
  return std::optional<nlohmann::json>(std::move(answer));
}

Result<nlohmann::json> MatrixClient::getRoomStateEvents(std::string_view roomId) {
  nlohmann::json answer;
  JsonExchange exchange{std::nullopt, &answer, kMaxKeysAnswer};
  auto status = requestWithRetries("GET", {{"rooms"}, {std::string(roomId), true}, {"state"}}, std::nullopt, "",
                                   nullptr, false, &exchange);
  if (!status) return tl::unexpected(stepped(status, "state", roomId).error());
  return answer;
}

Result<nlohmann::json> MatrixClient::postKeys(std::string_view what, const nlohmann::json& body) {
  nlohmann::json answer;
  JsonExchange exchange{compactJson(body), &answer, kMaxKeysAnswer};
  std::vector<PathElement> elements{{"keys"}};
  for (size_t start = 0; start <= what.size();) {
    const size_t slash = std::min(what.find('/', start), what.size());
    elements.push_back({std::string(what.substr(start, slash - start)), true});
    start = slash + 1;
  }
  auto status = requestWithRetries("POST", elements, std::nullopt, "", nullptr, false, &exchange);
  if (!status) return tl::unexpected(stepped(status, "keys", "").error());
  return answer;
}

Status MatrixClient::sendToDevice(std::string_view type, const nlohmann::json& messages) {
  // Homeservers bound a request's size (Synapse and others at a few MB, some
  // proxies at 1 MB): a batch of 100 Olm messages of about 1 KB each stays
  // far below that.
  std::vector<nlohmann::json> batches;
  size_t inBatch = kToDeviceBatch;
  for (const auto& [user, devices] : messages.items()) {
    for (const auto& [device, content] : devices.items()) {
      if (inBatch == kToDeviceBatch) {
        batches.push_back(nlohmann::json::object());
        inBatch = 0;
      }
      batches.back()[user][device] = content;
      ++inBatch;
    }
  }
  for (const nlohmann::json& batch : batches) {
    // A transaction of its own per batch, the same for its repeats: a
    // repeat of a batch that arrived is not delivered twice.
    const std::string transaction = newTransactionId();
    JsonExchange exchange{compactJson({{"messages", batch}}), nullptr, kMaxReplyValue};
    auto status = requestWithRetries("PUT", {{"sendToDevice"}, {std::string(type), true}, {transaction, true}},
                                     std::nullopt, "", nullptr, /*transaction=*/true, &exchange);
    if (!status) return stepped(status, "to-device", "");
  }
  return {};
}

Result<SendReply> MatrixClient::putRoomEvent(std::string_view roomId, std::string_view type,
                                             const nlohmann::json& content) {
  const std::string transaction = newTransactionId();
  SendReply reply;
  JsonExchange exchange{compactJson(content), nullptr, kMaxReplyValue};
  auto status = requestWithRetries("PUT",
                                   {{"rooms"}, {std::string(roomId), true}, {"send"}, {std::string(type), true},
                                    {transaction, true}},
                                   std::nullopt, "event_id", &reply.eventId, /*transaction=*/true, &exchange);
  if (!status) {
    status.error().size = exchange.body->size();
    return tl::unexpected(stepped(status, "send", roomId).error());
  }
  return reply;
}

}  // namespace roomcast
