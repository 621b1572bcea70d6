// The one HTTP exchange of the homeserver requests, over libcurl: proxies
// chosen from the environment by roomcast itself, redirects followed by its
// own loop (so the rules for the token are ours), TLS verified, gzip decoded,
// one connection kept for consecutive requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "matrix/redirect.h"
#include "matrix/url.h"
#include "support/error.h"
#include "support/seconds.h"

namespace roomcast {

// The moment by which a request must be over, redirects included, and the
// limit it came from, which the time-out error names.
struct RequestDeadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::milliseconds limit{0};
};

struct HttpRequest {
  std::string method;  // "POST", "PUT"
  Url url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the request body with its exact length; a request without body
  // is sent with "Content-Length: 0" for POST and PUT.
  std::optional<std::string> body;
  // Without one, only the connect and TLS handshake limits apply.
  std::optional<RequestDeadline> deadline;
  // A redirect from https to any other scheme ends the request with an
  // error instead of being followed.
  bool keepTls = false;
};

// Receives the final answer's body as it arrives. Returning false stops the
// transfer early; the answer then counts as complete with what was taken.
using BodySink = std::function<bool(int status, std::string_view chunk)>;

struct HttpAnswer {
  int status = 0;
  // Set when the answer arrived but its body broke off before its end:
  // "Put \"URL\": 200 answer broke off: cause" (ErrorKind::Network), or, when
  // the deadline passed while the body was still coming, the request's
  // time-out error (ErrorKind::Timeout).
  std::optional<Error> bodyError;
  // The final answer's Retry-After header, as sent.
  std::optional<std::string> retryAfter;
  // The body's length as announced, when the body is not content-encoded
  // (a compressed body's decoded length is not known in advance).
  std::optional<unsigned long long> contentLength;
};

struct HttpTimings {
  std::chrono::milliseconds connect{30000};  // name resolution and TCP connect
  std::chrono::milliseconds tlsHandshake{10000};
  std::chrono::seconds keepAlive{30};
  // An exchange on a ready connection that moves no byte for this long
  // (sent, or received: header lines count as well as the body) is given
  // up, so that a homeserver or proxy that stops answering half-way leaves
  // time for a second attempt on a new connection.
  std::chrono::milliseconds stall{30000};
};

// Proxy settings of the environment, read once per process.
struct HttpProxyEnvironment {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  static const HttpProxyEnvironment& fromProcess();
  // The proxy URL for a request to url, or "" for a direct connection:
  // loopback hosts and hosts of the bypass list always go direct.
  std::string proxyFor(const Url& url) const;
};

// A proxy URL without its user information, and the decoded credentials it
// held. libcurl gets them through their own options, so that no text of
// libcurl's (an error that names the proxy) can ever carry them.
struct ProxyParts {
  std::string url;
  bool hasCredentials = false;
  std::string user;
  std::string password;
  std::string rawPassword;  // as written in the URL, percent-encoding and all
  // All between "//" and the last "@" when a "/", "?" or "#" ends the
  // authority before it ("http://bot:pa/ss@proxy"): what the user meant as
  // user information. The setting is then no URL with credentials, and the
  // error that refuses it quotes it; this is the text it must not show.
  std::string hidden;
};
ProxyParts splitProxyCredentials(std::string_view proxy);

class HttpClient {
 public:
  explicit HttpClient(HttpTimings timings = {},
                      const HttpProxyEnvironment* proxies = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request, following redirects as matrix/redirect.h decides, and
  // streams the final answer's body to sink. Failures before an answer read
  // "Post \"URL\": cause" and carry their kind; when the deadline passes, the
  // cause is "timed out after N s waiting for the homeserver", whether the
  // answer had begun or not. *requestWritten, when given, tells whether the whole
  // request (body included) went out and no answer came back: the
  // homeserver may have acted on it.
  Result<HttpAnswer> send(const HttpRequest& request, const BodySink& sink, bool* requestWritten = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client that the homeserver requests share.
HttpClient& defaultHttpClient();

// "POST" as "Post": the first field of a request's error text.
std::string methodLabel(std::string_view method);

// "Post \"URL\": cause" with the URL written redacted.
Error requestError(std::string_view method, const Url& url, std::string_view cause,
                   ErrorKind kind = ErrorKind::Other);

// The User-Agent text.
std::string userAgent();

}  // namespace roomcast
