// The homeserver exchange over libcurl. libcurl does the wire work (HTTP/1.1
// and HTTP/2, TLS, gzip, connection reuse); roomcast decides what libcurl
// would otherwise take from the environment or decide by itself: the proxy,
// the trust store variables, and where a redirect may take the token.
#include "matrix/http.h"

#include <sys/socket.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "matrix/redirect.h"
#include "matrix/response_head.h"
#include "support/address.h"
#include "support/ascii.h"
#include "support/quote.h"
#include "support/text.h"
#include "support/tls.h"
#include "support/version.h"

namespace roomcast {

namespace {


std::string firstEnv(const char* upper, const char* lowerName) {
  const char* value = std::getenv(upper);
  if (value == nullptr || *value == '\0') value = std::getenv(lowerName);
  return value ? value : "";
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  const auto ip = parseIp(host);
  if (!ip) return false;
  if (ip->isV4()) return ip->bytes[12] == 127;
  static const IpAddress v6loop{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  return *ip == v6loop;
}

// The bypass list: "*" for every host, CIDR networks and IP addresses for IP
// literals, "name" for the name and its subdomains, ".name" or "*.name" for
// subdomains only, each optionally with ":port".
// The IRC road reads the same NO_PROXY with other rules on purpose
// (proxy/dialer.cpp: exact and case-sensitive, "*.zone" including the zone,
// no ports): each road keeps the rules its kind of client has long had (this
// one curl's), so that one list means on each road what its users expect.
bool bypassed(const std::string& noProxy, const Url& url) {
  const std::string host = asciiLower(url.hostname());
  const std::optional<IpAddress> ip = parseIp(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = asciiLower(trimSpace(std::string_view(noProxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      const auto network = parseCidr(entry);
      if (ip && network && network->contains(*ip)) return true;
      continue;
    }
    if (const auto entryIp = parseIp(entry)) {
      if (ip && *ip == *entryIp) return true;
      continue;
    }
    std::string port;
    if (entry.front() == '[') {
      const size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
      const auto entryIp = parseIp(entry);
      if (ip && entryIp && *ip == *entryIp &&
          (port.empty() || port == effectivePort(url)))
        return true;
      continue;
    }
    const size_t colon = entry.rfind(':');
    if (colon != std::string::npos) {
      port = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!port.empty() && port != effectivePort(url)) continue;
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
    const bool subdomainsOnly = !entry.empty() && entry.front() == '.';
    const std::string name = subdomainsOnly ? entry.substr(1) : entry;
    if (name.empty()) continue;
    if (!subdomainsOnly && host == name) return true;
    if (host.size() > name.size() + 1 && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

struct Exchange : ResponseHead {
  const BodySink* sink = nullptr;
  bool stopped = false;
  bool tlsTimedOut = false;
  bool https = false;
  curl_off_t tlsLimitMicros = 0;
  curl_off_t tcpConnectedAt = -1;
  std::chrono::milliseconds stallLimit{0};
  std::chrono::steady_clock::time_point lastProgress;
  curl_off_t moved = -1;  // bytes up and down at lastProgress
  // libcurl's counters hold body bytes only; a peer that sends its header
  // lines slowly is not silent.
  curl_off_t headerBytes = 0;
  bool stalled = false;
  // A request with a body whose connection died before any answer is not
  // sent again by libcurl: the first may have reached the homeserver, and
  // whether to repeat it, and on which path, is the caller's to decide.
  bool refuseResend = false;
  int starts = 0;        // the request was about to go out this often
  bool resent = false;   // libcurl was about to send it again, and did not
  // The TLS sessions libcurl set up for this transfer, the proxy's first
  // when it is https; and which of them was refused for its version.
  const char* caFolder = nullptr;  // SSL_CERT_DIR alone
  bool httpsProxy = false;
  int tlsContexts = 0;
  void* proxyContext = nullptr;
  bool versionRefused = false;
  bool versionRefusedByProxy = false;
  // The answer to the TLS hello began as HTTP does: the port speaks plain
  // HTTP, and no repeat makes it speak TLS.
  bool plainAnswer = false;
  bool plainAnswerByProxy = false;
  std::vector<curl_socket_t> sockets;  // opened for this transfer
  CURL* easy = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->headerBytes += static_cast<curl_off_t>(size * count);
  ex->readLine(std::string_view(data, size * count));
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (redirectsTo(static_cast<int>(ex->status), ex->location)) return n;  // followed, not read
  if (ex->stopped) return 0;
  if (!(*ex->sink)(static_cast<int>(ex->status), std::string_view(data, n))) {
    ex->stopped = true;
    return 0;
  }
  return n;
}

// libcurl bounds the connect phase as a whole (resolution, TCP, TLS) and
// reports no time for the TCP connect alone while TLS is under way; roomcast
// watches its own sockets to give the TLS handshake its own, shorter bound
// from the moment the TCP connection stands.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) ex->sockets.push_back(fd);
  return fd;
}

// Called before each time libcurl sends the request, also before a repeat
// of its own on a new connection after a reused one closed without an answer.
int onRequestStart(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  if (++ex->starts > 1 && ex->refuseResend) {
    ex->resent = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Once the connection stands, an exchange that moves no byte for stallLimit
// is over; before that the connect and TLS limits hold.
bool stalledNow(Exchange* ex, curl_off_t moved) {
  const auto now = std::chrono::steady_clock::now();
  if (moved != ex->moved) {
    ex->moved = moved;
    ex->lastProgress = now;
    return false;
  }
  ex->stalled = ex->stallLimit.count() > 0 && now - ex->lastProgress >= ex->stallLimit;
  return ex->stalled;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  curl_off_t ready = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
  if (ready > 0) return stalledNow(ex, dlnow + ulnow + ex->headerBytes) ? 1 : 0;
  if (!ex->https || ex->sockets.empty()) return 0;  // plain HTTP, or a reused connection
  curl_off_t now = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_TOTAL_TIME_T, &now);
  if (ex->tcpConnectedAt < 0) {
    for (const curl_socket_t fd : ex->sockets) {
      sockaddr_storage peer;
      socklen_t length = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        ex->tcpConnectedAt = now;
        break;
      }
    }
    return 0;
  }
  if (now - ex->tcpConnectedAt > ex->tlsLimitMicros) {
    ex->tlsTimedOut = true;
    return 1;
  }
  return 0;
}

// What a hint needs to know of a libcurl failure beyond its kind: no
// connection came about, or the certificate's chain or name failed (the
// proxy's, with its prefix). libcurl checks the name itself, once OpenSSL
// found the chain good and before it records the chain's result (until then
// X509_V_ERR_UNSPECIFIED): a refused peer without a chain error has the
// wrong name.
std::string causeCode(CURL* easy, CURLcode rc, bool atProxy) {
  if (rc == CURLE_COULDNT_CONNECT) return "connect";
  if (rc != CURLE_PEER_FAILED_VERIFICATION) return "";
  long verified = 0;
  curl_easy_getinfo(easy, atProxy ? CURLINFO_PROXY_SSL_VERIFYRESULT : CURLINFO_SSL_VERIFYRESULT, &verified);
  const bool nameCheck = verified == X509_V_OK || verified == X509_V_ERR_UNSPECIFIED;
  const std::string code = nameCheck ? "name" : verifyCauseCode(verified);
  return atProxy && !code.empty() ? "proxy-" + code : code;
}

// What kind of failure a libcurl result is, for the callers that decide
// whether a second attempt could change it.
ErrorKind kindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::NameResolution;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::TlsVerification;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return ErrorKind::Network;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::BadAnswer;
    default:
      return ErrorKind::Other;
  }
}

// libcurl still loads its built-in bundle when only a folder is named; the
// folder alone must be the trust of the run, as SSL_CERT_DIR means. Called
// once libcurl has set up the context, so the store it made is replaced whole
// (its verification flags kept).
bool trustOnlyFolder(SSL_CTX* ctx, const char* folder) {
  X509_STORE* store = X509_STORE_new();
  if (!store || !X509_STORE_load_path(store, folder)) {
    X509_STORE_free(store);
    return false;
  }
  X509_STORE_set_flags(store, X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(ctx))));
  SSL_CTX_set_cert_store(ctx, store);
  return true;
}

// The exchange under way, for the TLS contexts of its connections; they
// live on in libcurl's connection cache past the transfer that made them.
struct TlsObserver {
  Exchange* current = nullptr;
};

// An alert "protocol_version", sent or received: the peer speaks no TLS
// version that roomcast accepts (1.2 and newer). A received record whose
// header reads "HTTP/": the peer answered the hello in plain HTTP.
void onTlsMessage(int sent, int, int contentType, const void* buf, size_t length, SSL* ssl, void* user) {
  Exchange* ex = static_cast<TlsObserver*>(user)->current;
  if (ex == nullptr) return;
  const bool atProxy = ex->proxyContext != nullptr && SSL_get_SSL_CTX(ssl) == ex->proxyContext;
  if (contentType == SSL3_RT_HEADER && !sent && length >= 5 && std::memcmp(buf, "HTTP/", 5) == 0) {
    ex->plainAnswer = true;
    ex->plainAnswerByProxy = atProxy;
    return;
  }
  if (contentType != SSL3_RT_ALERT || length < 2) return;
  if (static_cast<const unsigned char*>(buf)[1] != SSL_AD_PROTOCOL_VERSION) return;
  ex->versionRefused = true;
  ex->versionRefusedByProxy = atProxy;
}

// Each TLS session's context, the proxy's and the homeserver's alike.
CURLcode onTlsContext(CURL*, void* context, void* user) {
  auto* observer = static_cast<TlsObserver*>(user);
  Exchange* ex = observer->current;
  auto* ctx = static_cast<SSL_CTX*>(context);
  if (ex == nullptr) return CURLE_OK;
  if (++ex->tlsContexts == 1 && ex->httpsProxy) ex->proxyContext = ctx;
  if (ex->caFolder != nullptr && !trustOnlyFolder(ctx, ex->caFolder)) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_msg_callback(ctx, onTlsMessage);
  SSL_CTX_set_msg_callback_arg(ctx, observer);
  return CURLE_OK;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE to the program; a peer
    // that closes early must come back as an error value, not end the step.
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace

ProxyParts splitProxyCredentials(std::string_view proxy) {
  ProxyParts parts;
  const size_t scheme = proxy.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = std::min(proxy.find_first_of("/?#", start), proxy.size());
  const size_t at = proxy.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) {
    parts.url = proxy;
    if (const size_t last = proxy.rfind('@'); last != std::string_view::npos && last >= end)
      parts.hidden = proxy.substr(start, last - start);
    return parts;
  }
  parts.url = std::string(proxy.substr(0, start)) + std::string(proxy.substr(at + 1));
  parts.hasCredentials = true;
  const std::string_view info = proxy.substr(start, at - start);
  const size_t colon = info.find(':');
  const std::string_view user = info.substr(0, colon);
  const std::string_view password = colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1);
  if (!unescapePercent(user, parts.user)) parts.user = user;
  if (!unescapePercent(password, parts.password)) parts.password = password;
  parts.rawPassword = password;
  return parts;
}

const HttpProxyEnvironment& HttpProxyEnvironment::fromProcess() {
  static const HttpProxyEnvironment env{firstEnv("HTTPS_PROXY", "https_proxy"),
                                        firstEnv("HTTP_PROXY", "http_proxy"),
                                        firstEnv("NO_PROXY", "no_proxy")};
  return env;
}

std::string HttpProxyEnvironment::proxyFor(const Url& url) const {
  const std::string& proxy = url.scheme == "https" ? httpsProxy : httpProxy;
  if (proxy.empty() || isLoopback(asciiLower(url.hostname())) || bypassed(noProxy, url)) return "";
  // A bare host:port names an HTTP proxy, as users of these variables expect.
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

std::string methodLabel(std::string_view method) {
  std::string out = asciiLower(method);
  if (!out.empty()) out[0] = asciiUpper(out[0]);
  return out;
}

Error requestError(std::string_view method, const Url& url, std::string_view cause, ErrorKind kind) {
  std::string text = methodLabel(method);
  text += ' ';
  text += quote(writeUrl(url, /*redact=*/true));
  text += ": ";
  text += cause;
  return Error{std::move(text), kind};
}

std::string userAgent() { return std::string("roomcast/") + kVersion; }

namespace {

// One hop of a request: where it goes and what it carries.
struct Hop {
  Url url;
  std::string method;
  const std::string* body = nullptr;  // none
  bool authorization = true;
};

struct HeaderListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// What libcurl reads of a hop while it runs, so it lives until the hop ends.
// A proxy URL of a scheme libcurl cannot speak to a proxy fails the same
// way on every attempt: said once, naming the variable.
std::optional<std::string> proxySchemeFault(const std::string& proxy, const char* variable) {
  if (proxy.empty()) return std::nullopt;
  const std::string scheme = asciiLower(std::string_view(proxy).substr(0, proxy.find("://")));
  for (const char* known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
    if (scheme == known) return std::nullopt;
  // Only a scheme's own characters are shown: anything else may be a
  // login written where the scheme goes.
  const bool named = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
  return std::string("the proxy in ") + variable +
         (named ? " starts with " + quote(scheme + "://") + ", which is no proxy's scheme"
                : std::string(" starts with no scheme a proxy has")) +
         ": write it http://host:port (or https://, socks5://)";
}

struct HopSetup {
  std::string wireUrl;
  HeaderList headers;
  long connectMs = 0;
  long timeoutMs = 0;  // 0: no deadline
  ProxyParts proxy;
  // SSL_CERT_FILE and SSL_CERT_DIR, when set and not empty.
  const char* caFile = nullptr;
  const char* caDir = nullptr;
};

// The answer of one hop, and where it points when it is a redirect.
struct HopReply {
  HttpAnswer answer;
  std::string location;
};

Error timedOut(const HttpRequest& request, const Url& at) {
  return requestError(request.method, at,
                      "timed out after " + secondsText(request.deadline->limit) + " s waiting for the homeserver",
                      ErrorKind::Timeout);
}

// The request's headers as this hop sends them: the token only where the
// redirect rules let it go, and no value that could end the header early.
Result<HeaderList> hopHeaders(const HttpRequest& request, const Hop& hop) {
  HeaderList list;
  const auto append = [&list](const std::string& line) {
    // The head stays the same once there is one; NULL leaves the list as it was.
    if (curl_slist* head = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();
      list.reset(head);
    }
  };
  for (const auto& [name, value] : request.headers) {
    if (!hop.authorization && asciiLower(name) == "authorization") continue;
    if (!validHeaderValue(value))
      return tl::unexpected(requestError(request.method, hop.url, "invalid header field value for " + quote(name)));
    append(name + ": " + value);
  }
  // libcurl's own additions that roomcast does not send.
  append("Accept:");
  append("Expect:");
  return list;
}

// The URL as libcurl gets it: the user information is roomcast's to show
// redacted, not libcurl's to turn into a Basic credential; the fragment
// never leaves the client.
std::string wireUrlOf(const Url& url) {
  Url wire = url;
  wire.hasUser = wire.hasPassword = false;
  wire.username.clear();
  wire.password.clear();
  wire.hasFragment = false;
  wire.fragment.clear();
  return writeUrl(wire);
}

// Whether the whole request (body included) went out and no answer came
// back: the homeserver may have acted on it.
bool requestWasWritten(CURL* easy, const Exchange& ex, const Hop& hop) {
  curl_off_t ready = 0;
  curl_off_t uploaded = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  const curl_off_t length = hop.body ? static_cast<curl_off_t>(hop.body->size()) : 0;
  // How much of the first pass left before libcurl's repeat is not
  // known: all of it may have.
  return ex.resent || (ready > 0 && uploaded >= length && !ex.headersDone);
}

// The error of a transfer that libcurl ended: with no answer yet, the cause
// and its kind and code; once an answer had begun, the break in its body.
Error transferFailure(const HttpRequest& request, const Url& url, const HopSetup& setup, Exchange& ex,
                      CURLcode rc) {
  CURL* easy = ex.easy;
  if (rc == CURLE_OPERATION_TIMEDOUT && setup.timeoutMs > 0) {
    // The connect limit and the deadline end in the same code. Only the
    // connect phase has a limit of its own, and only when it is the
    // shorter one; any other time-out is the deadline's.
    curl_off_t ready = 0;
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    const bool connecting = connects > 0 && ready == 0;
    // A body that stalls counts as no answer at all.
    if (!(connecting && setup.connectMs < setup.timeoutMs)) return timedOut(request, url);
  }
  std::string cause;
  // Through a proxy the TLS limit runs from the proxy's connect on, and a
  // proxy that has not answered the CONNECT holds up the handshake.
  long tunnel = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
  if (ex.resent) cause = "the connection closed before any answer";
  else if (ex.tlsTimedOut && !setup.proxy.url.empty() && tunnel == 0)
    cause = "the proxy answered no CONNECT within " +
            secondsText(std::chrono::milliseconds(ex.tlsLimitMicros / 1000)) + " s";
  else if (ex.tlsTimedOut) cause = "TLS handshake timeout";
  else if (ex.stalled) cause = "nothing received for " + secondsText(ex.stallLimit) + " s";
  else if (ex.errorBuffer[0]) cause = ex.errorBuffer;
  else cause = curl_easy_strerror(rc);
  // A second guard: whatever libcurl may say, the password never shows.
  const std::string& password = setup.proxy.password;
  if (!password.empty())
    for (const std::string& form : {password, escapePath(password)})
      for (size_t at = cause.find(form); at != std::string::npos; at = cause.find(form, at + 3))
        cause.replace(at, form.size(), "***");
  if (ex.headersDone)
    return requestError(request.method, url, std::to_string(ex.status) + " answer broke off: " + cause,
                        ErrorKind::Network);
  ErrorKind kind = ex.tlsTimedOut || ex.stalled ? ErrorKind::Timeout
                   : ex.resent                  ? ErrorKind::Network
                                                : kindOf(rc);
  // Before the proxy's answer to CONNECT, or with no tunnel at all, a
  // TLS failure is the https proxy's own.
  const bool atProxy = ex.httpsProxy && (url.scheme != "https" || tunnel == 0);
  std::string code = causeCode(easy, rc, atProxy);
  // Refusals that a second attempt would only repeat.
  if (tunnel == 407) {
    kind = ErrorKind::Refused;
    code = "proxy-login";
  } else if (ex.versionRefused) {
    cause = std::string(ex.versionRefusedByProxy ? "the HTTPS proxy" : "the homeserver") +
            " speaks only TLS older than 1.2, which is refused (" + cause + ")";
    kind = ErrorKind::TlsHandshake;
    code = ex.versionRefusedByProxy ? "proxy-tls-version" : "tls-version";
  } else if (ex.plainAnswer) {
    cause = std::string(ex.plainAnswerByProxy ? "the HTTPS proxy's port" : "the homeserver's port") +
            " answers in plain HTTP, not TLS (" + cause + ")";
    kind = ErrorKind::TlsHandshake;
    code = ex.plainAnswerByProxy ? "proxy-plain-http" : "plain-http";
  } else if (atProxy && rc == CURLE_PEER_FAILED_VERIFICATION) {
    cause = "the HTTPS proxy's certificate: " + cause;
  }
  Error failure = requestError(request.method, url, cause, kind);
  failure.code = code;
  return failure;
}

}  // namespace

struct HttpClient::Impl {
  CURL* easy = nullptr;
  TlsObserver tls;
  HttpTimings timings;
  const HttpProxyEnvironment* proxies = nullptr;

  Result<HopReply> exchange(const HttpRequest& request, const Hop& hop, const BodySink& sink,
                            bool* requestWritten);
  Result<HopSetup> prepareHop(const HttpRequest& request, const Hop& hop, Exchange& ex);
  void setConnectionOptions(const HopSetup& setup, Exchange& ex);
  void setTransferOptions(const Hop& hop, const HopSetup& setup, Exchange& ex);
};

HttpClient::HttpClient(HttpTimings timings, const HttpProxyEnvironment* proxies)
    : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->easy = curl_easy_init();
  impl_->timings = timings;
  impl_->proxies = proxies;
}

HttpClient::~HttpClient() {
  impl_->tls.current = nullptr;
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
}

// One hop's request: what is checked before any connection, then the
// handle's options for it.
Result<HopSetup> HttpClient::Impl::prepareHop(const HttpRequest& request, const Hop& hop, Exchange& ex) {
  const Url& url = hop.url;
  if (url.scheme != "http" && url.scheme != "https")
    return tl::unexpected(requestError(request.method, url, "unsupported protocol scheme " + quote(url.scheme)));
  HopSetup setup;
  auto headers = hopHeaders(request, hop);
  if (!headers) return tl::unexpected(std::move(headers.error()));
  setup.headers = std::move(*headers);
  if (url.host.empty()) return tl::unexpected(requestError(request.method, url, "no Host in request URL"));
  // The whole chain shares the deadline; each hop gets what is left of it.
  if (request.deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(request.deadline->at - std::chrono::steady_clock::now());
    if (left.count() <= 0) return tl::unexpected(timedOut(request, url));
    setup.timeoutMs = static_cast<long>(left.count());
  }
  setup.wireUrl = wireUrlOf(url);
  setup.connectMs = static_cast<long>(timings.connect.count());
  // Always explicit: libcurl would otherwise read ALL_PROXY and friends,
  // which belong to the IRC side of this program.
  const HttpProxyEnvironment& environment = proxies ? *proxies : HttpProxyEnvironment::fromProcess();
  setup.proxy = splitProxyCredentials(environment.proxyFor(url));
  if (auto fault = proxySchemeFault(setup.proxy.url, url.scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY"))
    return tl::unexpected(requestError(request.method, url, *fault, ErrorKind::Refused));
  ex.https = url.scheme == "https";
  ex.httpsProxy = asciiLower(setup.proxy.url).rfind("https://", 0) == 0;
  // A folder that is not there would trust nothing, and every certificate
  // would read as untrusted: say what is wrong instead.
  const auto setting = [](const char* name) -> const char* {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
  };
  setup.caFile = setting("SSL_CERT_FILE");
  setup.caDir = setting("SSL_CERT_DIR");
  if (setup.caDir && (ex.https || ex.httpsProxy))
    if (auto fault = trustFolderFault(setup.caDir))
      return tl::unexpected(requestError(request.method, url, *fault, ErrorKind::TlsVerification));
  if (setup.caDir && !setup.caFile) ex.caFolder = setup.caDir;
  setConnectionOptions(setup, ex);
  setTransferOptions(hop, setup, ex);
  return setup;
}

// How the hop reaches the homeserver: protocols, TLS and its trust, limits,
// the proxy.
void HttpClient::Impl::setConnectionOptions(const HopSetup& setup, Exchange& ex) {
  curl_easy_setopt(easy, CURLOPT_URL, setup.wireUrl.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The proxy's TLS carries the token as well: no older version for it.
  curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Either variable names the whole trust of the run, as README says: the
  // other of libcurl's two built-in places must not stay trusted beside it.
  // An https proxy is trusted as the homeserver is: the run has one trust.
  if (setup.caFile || setup.caDir) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, setup.caFile);
    curl_easy_setopt(easy, CURLOPT_CAPATH, setup.caDir);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, setup.caFile);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, setup.caDir);
  }
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &tls);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, setup.connectMs);
  if (setup.timeoutMs > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, setup.timeoutMs);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(timings.keepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(timings.keepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent().c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, setup.proxy.url.c_str());
  if (setup.proxy.hasCredentials) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, setup.proxy.user.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, setup.proxy.password.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &ex);
}

// What the hop sends and how its answer comes back: headers, method and
// body, and the callbacks that read it.
void HttpClient::Impl::setTransferOptions(const Hop& hop, const HopSetup& setup, Exchange& ex) {
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, setup.headers.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex.errorBuffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);
  ex.refuseResend = hop.method != "GET" && hop.method != "HEAD";
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onRequestStart);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &ex);
  // libcurl reads the body during perform, so it must outlive the hop.
  static const std::string noBody;
  const std::string& data = hop.body ? *hop.body : noBody;
  if (hop.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data.data());
    if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
}

// One exchange through libcurl: the hop's answer (its body streamed to
// sink unless it is a redirect), or why none came.
Result<HopReply> HttpClient::Impl::exchange(const HttpRequest& request, const Hop& hop, const BodySink& sink,
                                            bool* requestWritten) {
  curl_easy_reset(easy);  // keeps the connection cache
  Exchange ex;
  ex.sink = &sink;
  ex.easy = easy;
  ex.tlsLimitMicros = static_cast<curl_off_t>(timings.tlsHandshake.count()) * 1000;
  ex.stallLimit = timings.stall;
  auto setup = prepareHop(request, hop, ex);
  if (!setup) return tl::unexpected(std::move(setup.error()));

  tls.current = &ex;
  const CURLcode rc = curl_easy_perform(easy);
  tls.current = nullptr;
  setup->headers.reset();
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  if (requestWritten) *requestWritten = requestWasWritten(easy, ex, hop);
  HopReply reply;
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.stopped)) {
    Error failure = transferFailure(request, hop.url, *setup, ex, rc);
    if (!ex.headersDone) return tl::unexpected(std::move(failure));
    reply.answer.bodyError = std::move(failure);
  }
  reply.answer.status = static_cast<int>(ex.status);
  reply.answer.retryAfter = std::move(ex.retryAfter);
  if (!ex.contentEncoded) reply.answer.contentLength = ex.contentLength;
  reply.location = std::move(ex.location);
  return reply;
}

Result<HttpAnswer> HttpClient::send(const HttpRequest& request, const BodySink& sink, bool* requestWritten) {
  RedirectState chain{request.url, request.url, 1, request.method, request.body.has_value(), request.keepTls};
  Hop hop{request.url, request.method, request.body ? &*request.body : nullptr, /*authorization=*/true};
  for (;; ++chain.requests) {
    auto reply = impl_->exchange(request, hop, sink, requestWritten);
    if (!reply) return tl::unexpected(std::move(reply.error()));
    RedirectStep step = nextRedirectStep(chain, reply->answer.status, reply->location);
    switch (step.action) {
      case RedirectStep::Action::Final:
        return std::move(reply->answer);
      case RedirectStep::Action::Stop:
        return tl::unexpected(requestError(request.method, hop.url, step.cause));
      case RedirectStep::Action::Follow:
        break;
    }
    hop = Hop{step.next, step.method, step.withBody ? hop.body : nullptr, step.authorization};
    chain.current = std::move(step.next);
  }
}

HttpClient& defaultHttpClient() {
  static HttpClient client;
  return client;
}

}  // namespace roomcast
