// The homeserver exchange over libcurl. libcurl does the wire work (HTTP/1.1
// and HTTP/2, TLS, gzip, connection reuse); roomcast decides what libcurl
// would otherwise take from the environment or decide by itself: the proxy,
// the trust store variables, and where a redirect may take the token.
#include "matrix/http.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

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

std::string effectivePort(const Url& url) {
  std::string port = url.port();
  if (!port.empty()) return port;
  return url.scheme == "https" ? "443" : "80";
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

bool sameOrSubdomain(const std::string& dest, const std::string& parent) {
  if (dest == parent) return true;
  if (parseIp(parent)) return false;
  return dest.size() > parent.size() &&
         dest.compare(dest.size() - parent.size(), parent.size(), parent) == 0 &&
         dest[dest.size() - parent.size() - 1] == '.';
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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
  std::vector<curl_socket_t> sockets;  // opened for this transfer
  CURL* easy = nullptr;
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
  if (isRedirect(ex->status) && !ex->location.empty()) return n;  // followed, not read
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
// version that roomcast accepts (1.2 and newer).
void onTlsMessage(int, int, int contentType, const void* buf, size_t length, SSL* ssl, void* user) {
  Exchange* ex = static_cast<TlsObserver*>(user)->current;
  if (ex == nullptr || contentType != SSL3_RT_ALERT || length < 2) return;
  if (static_cast<const unsigned char*>(buf)[1] != SSL_AD_PROTOCOL_VERSION) return;
  ex->versionRefused = true;
  ex->versionRefusedByProxy = ex->proxyContext != nullptr && SSL_get_SSL_CTX(ssl) == ex->proxyContext;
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

std::string secondsText(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  if (const long long fraction = ms % 1000) {
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%03lld", fraction);
    std::string tail = digits;
    while (tail.back() == '0') tail.pop_back();
    text += tail;
  }
  return text;
}

// The token goes along only to the host and port it was meant for (or a
// subdomain of that host) and never from https down to plain http, where
// anyone on the path could read it.
bool mayCarryAuthorization(const Url& initial, const Url& dest) {
  if (initial.scheme == "https" && dest.scheme != "https") return false;
  if (effectivePort(initial) != effectivePort(dest)) return false;
  return sameOrSubdomain(asciiLower(dest.hostname()), asciiLower(initial.hostname()));
}

std::string userAgent() { return std::string("roomcast/") + kVersion; }

struct HttpClient::Impl {
  CURL* easy = nullptr;
  TlsObserver tls;
  HttpTimings timings;
  const HttpProxyEnvironment* proxies = nullptr;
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

Result<HttpAnswer> HttpClient::send(const HttpRequest& request, const BodySink& sink, bool* requestWritten) {
  const Url initial = request.url;
  Url url = request.url;
  // Every hop repeats them as they are (see the 303 rule below).
  const std::string& method = request.method;
  const std::optional<std::string>& body = request.body;
  const HttpProxyEnvironment& proxies =
      impl_->proxies ? *impl_->proxies : HttpProxyEnvironment::fromProcess();
  const char* caFile = std::getenv("SSL_CERT_FILE");
  const char* caDir = std::getenv("SSL_CERT_DIR");
  constexpr int maxRequests = 10;

  const auto timedOut = [&](const Url& at) {
    return requestError(request.method, at,
                        "timed out after " + secondsText(request.deadline->limit) + " s waiting for the homeserver",
                        ErrorKind::Timeout);
  };

  for (int hop = 1;; ++hop) {
    if (url.scheme != "http" && url.scheme != "https")
      return tl::unexpected(requestError(request.method, url,
                                         "unsupported protocol scheme " + quote(url.scheme)));
    std::vector<std::pair<std::string, std::string>> headers;
    const bool keepAuthorization = hop == 1 || mayCarryAuthorization(initial, url);
    for (const auto& [name, value] : request.headers) {
      if (!keepAuthorization && asciiLower(name) == "authorization") continue;
      if (!validHeaderValue(value))
        return tl::unexpected(requestError(request.method, url,
                                           "invalid header field value for " + quote(name)));
      headers.emplace_back(name, value);
    }
    if (url.host.empty())
      return tl::unexpected(requestError(request.method, url, "no Host in request URL"));

    // The whole chain shares the deadline; each hop gets what is left of it.
    long timeoutMs = 0;
    if (request.deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(request.deadline->at -
                                                                     std::chrono::steady_clock::now());
      if (left.count() <= 0) return tl::unexpected(timedOut(url));
      timeoutMs = static_cast<long>(left.count());
    }

    // The user information is roomcast's to show redacted, not libcurl's to
    // turn into a Basic credential; the fragment never leaves the client.
    Url wire = url;
    wire.hasUser = wire.hasPassword = false;
    wire.username.clear();
    wire.password.clear();
    wire.hasFragment = false;
    wire.fragment.clear();
    const std::string wireUrl = writeUrl(wire);

    CURL* easy = impl_->easy;
    curl_easy_reset(easy);  // keeps the connection cache
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    Exchange ex;
    ex.sink = &sink;
    ex.easy = easy;
    ex.https = url.scheme == "https";
    ex.tlsLimitMicros = static_cast<curl_off_t>(impl_->timings.tlsHandshake.count()) * 1000;
    ex.stallLimit = impl_->timings.stall;

    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers)
      list = curl_slist_append(list, (name + ": " + value).c_str());
    // libcurl's own additions that roomcast does not send.
    list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, wireUrl.c_str());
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
    const bool ownFile = caFile && *caFile;
    const bool ownDir = caDir && *caDir;
    // An https proxy is trusted as the homeserver is: the run has one trust.
    if (ownFile || ownDir) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, ownFile ? caFile : nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, ownDir ? caDir : nullptr);
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, ownFile ? caFile : nullptr);
      curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, ownDir ? caDir : nullptr);
    }
    if (ownDir && !ownFile) ex.caFolder = caDir;
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &impl_->tls);
    const long connectMs = static_cast<long>(impl_->timings.connect.count());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    if (timeoutMs > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(impl_->timings.keepAlive.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(impl_->timings.keepAlive.count()));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent().c_str());
    // Always explicit: libcurl would otherwise read ALL_PROXY and friends,
    // which belong to the IRC side of this program.
    const ProxyParts proxy = splitProxyCredentials(proxies.proxyFor(url));
    ex.httpsProxy = asciiLower(proxy.url).rfind("https://", 0) == 0;
    // A folder that is not there would trust nothing, and every certificate
    // would read as untrusted: say what is wrong instead.
    struct stat folder {};
    if (ownDir && (ex.https || ex.httpsProxy) &&
        (::stat(caDir, &folder) != 0 || !S_ISDIR(folder.st_mode))) {
      curl_slist_free_all(list);
      return tl::unexpected(requestError(
          request.method, url, std::string("error setting certificate path: ") + caDir + " (SSL_CERT_DIR): no such folder",
          ErrorKind::TlsVerification));
    }
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.url.c_str());
    if (proxy.hasCredentials) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &ex);
    ex.refuseResend = method != "GET" && method != "HEAD";
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onRequestStart);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &ex);

    // libcurl reads the body during perform, so it must outlive this block.
    static const std::string noBody;
    const std::string& data = body ? *body : noBody;
    if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data.data());
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    impl_->tls.current = &ex;
    const CURLcode rc = curl_easy_perform(easy);
    impl_->tls.current = nullptr;
    curl_slist_free_all(list);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    if (requestWritten) {
      curl_off_t ready = 0;
      curl_off_t uploaded = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      // How much of the first pass left before libcurl's repeat is not
      // known: all of it may have.
      *requestWritten = ex.resent || (ready > 0 && uploaded >= static_cast<curl_off_t>(data.size()) && !ex.headersDone);
    }
    std::optional<Error> failure;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.stopped)) {
      bool late = false;
      if (rc == CURLE_OPERATION_TIMEDOUT && timeoutMs > 0) {
        // The connect limit and the deadline end in the same code. Only the
        // connect phase has a limit of its own, and only when it is the
        // shorter one; any other time-out is the deadline's.
        curl_off_t ready = 0;
        long connects = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
        const bool connecting = connects > 0 && ready == 0;
        late = !(connecting && connectMs < timeoutMs);
      }
      if (late) {
        // A body that stalls counts as no answer at all.
        failure = timedOut(url);
      } else {
        std::string cause;
        if (ex.resent) cause = "the connection closed before any answer";
        else if (ex.tlsTimedOut) cause = "TLS handshake timeout";
        else if (ex.stalled) cause = "nothing received for " + secondsText(ex.stallLimit) + " s";
        else if (errorBuffer[0]) cause = errorBuffer;
        else cause = curl_easy_strerror(rc);
        // A second guard: whatever libcurl may say, the password never shows.
        if (!proxy.password.empty())
          for (const std::string& form : {proxy.password, escapePath(proxy.password)})
            for (size_t at = cause.find(form); at != std::string::npos; at = cause.find(form, at + 3))
              cause.replace(at, form.size(), "***");
        ErrorKind kind = ex.tlsTimedOut || ex.stalled ? ErrorKind::Timeout
                         : ex.resent                  ? ErrorKind::Network
                                                      : kindOf(rc);
        // Before the proxy's answer to CONNECT, or with no tunnel at all, a
        // TLS failure is the https proxy's own.
        long tunnel = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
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
        } else if (atProxy && rc == CURLE_PEER_FAILED_VERIFICATION) {
          cause = "the HTTPS proxy's certificate: " + cause;
        }
        failure = ex.headersDone ? requestError(request.method, url,
                                                std::to_string(ex.status) + " answer broke off: " + cause,
                                                ErrorKind::Network)
                                 : requestError(request.method, url, cause, kind);
        if (!ex.headersDone) failure->code = code;
      }
      if (!ex.headersDone) return tl::unexpected(std::move(*failure));
    }
    const long status = ex.status;
    if (!isRedirect(status) || ex.location.empty()) {
      HttpAnswer answer;
      answer.status = static_cast<int>(status);
      answer.bodyError = std::move(failure);
      answer.retryAfter = std::move(ex.retryAfter);
      if (!ex.contentEncoded) answer.contentLength = ex.contentLength;
      return answer;
    }

    if (hop == maxRequests)
      return tl::unexpected(requestError(request.method, url, "stopped after 10 redirects"));
    auto next = resolveReference(url, ex.location);
    if (!next)
      return tl::unexpected(requestError(
          request.method, url, "failed to follow the Location header " + quote(redactUrlText(ex.location))));
    // A GET in place of the request would get an answer that counts, with
    // nothing sent: a 200 would read as success.
    if (status == 303 && method != "GET" && method != "HEAD")
      return tl::unexpected(requestError(request.method, url,
                                         "the homeserver answers 303 See Other to " +
                                             quote(writeUrl(*next, /*redact=*/true)) + ": a " + method +
                                             " is never repeated as a GET"));
    if (request.keepTls && url.scheme == "https" && next->scheme != "https")
      return tl::unexpected(requestError(request.method, url,
                                         "redirected to " + quote(writeUrl(*next, /*redact=*/true)) +
                                             ", which leaves https"));
    // Followed, the request would lose its token (a new port): the answer
    // would be a refusal that hides the real fault.
    if (url.scheme == "http" && next->scheme == "https" && status != 303 &&
        asciiLower(next->hostname()) == asciiLower(url.hostname()))
      return tl::unexpected(requestError(request.method, url,
                                         "the homeserver redirects to " + quote(writeUrl(*next, /*redact=*/true)) +
                                             ": use its https:// URL"));
    url = std::move(*next);
  }
}

HttpClient& defaultHttpClient() {
  static HttpClient client;
  return client;
}

}  // namespace roomcast
