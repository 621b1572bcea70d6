// The TLS stream. OpenSSL works on memory buffers only, and the bytes travel
// through the inner stream outside its lock: OpenSSL forbids two threads in
// one SSL object at a time, yet a reader waiting for the server must never
// hold up a line the writer has to send.
#include "support/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "support/address.h"
#include "support/quote.h"

namespace roomcast {
namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// OpenSSL's reason for the last failure on this thread, or fallback.
std::string openSslReason(const char* fallback) {
  std::string reason;
  while (unsigned long e = ERR_get_error()) {
    // The first entry is the root cause; later ones only say where it surfaced.
    if (!reason.empty()) continue;
    const char* text = ERR_reason_error_string(e);
    if (text) reason = text;
  }
  return reason.empty() ? fallback : reason;
}

// Whether dir holds certificates under the hashed names OpenSSL looks them
// up by, so that only the few a chain needs are ever read.
bool hasHashedCertificates(const char* dir) {
  DIR* folder = opendir(dir);
  if (!folder) return false;
  bool found = false;
  while (const dirent* entry = readdir(folder)) {
    const char* name = entry->d_name;
    size_t hex = 0;
    while (std::isxdigit(static_cast<unsigned char>(name[hex]))) ++hex;
    if (hex == 8 && name[8] == '.' && std::isdigit(static_cast<unsigned char>(name[9]))) {
      found = true;
      break;
    }
  }
  closedir(folder);
  return found;
}

// The system's store. A hashed folder is read lazily, certificate by
// certificate; a bundle file would be parsed whole (some 140 certificates,
// 1.4 MiB and milliseconds at every run), so it is the fallback. OpenSSL's
// compiled-in places come first, then the usual ones of the distributions,
// since a minimal image may hold the bundle alone, where libcurl looks.
void loadSystemStore(SSL_CTX* ctx) {
  for (const char* dir : {X509_get_default_cert_dir(), "/etc/ssl/certs"})
    if (hasHashedCertificates(dir)) {
      SSL_CTX_load_verify_dir(ctx, dir);
      return;
    }
  for (const char* file : {X509_get_default_cert_file(), "/etc/ssl/certs/ca-certificates.crt",
                           "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"})
    if (access(file, R_OK) == 0) {
      SSL_CTX_load_verify_file(ctx, file);
      return;
    }
}

// Loads the trust the variables name into ctx, or says what is wrong with
// it before the handshake: a trust of nothing would make every server's
// certificate read as untrusted, which hides the cause.
std::optional<std::string> loadTrustSettings(SSL_CTX* ctx, const char* file, const char* dir) {
  if (file && *file) {
    struct stat found {};
    if (::stat(file, &found) != 0)
      return std::string("error setting certificate file: ") + file + " (SSL_CERT_FILE): no such file";
    if (!S_ISREG(found.st_mode))
      return std::string("error setting certificate file: ") + file + " (SSL_CERT_FILE): not a file";
    if (SSL_CTX_load_verify_file(ctx, file) != 1)
      return std::string("error setting certificate file: ") + file + " (SSL_CERT_FILE): " +
             openSslReason("it holds no PEM certificate");
  }
  if (dir && *dir) {
    if (auto fault = trustFolderFault(dir)) return fault;
    SSL_CTX_load_verify_dir(ctx, dir);
  }
  return std::nullopt;
}

Result<std::unique_ptr<SSL_CTX, SslCtxFree>> clientContext() {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  // Without the floor an old protocol could be negotiated: no context then.
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
    return fail("tls: " + openSslReason("cannot set up TLS"));
  // A server cannot restart the handshake under a connection the writer
  // is using; no IRC server needs it.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The variables name the trusted certificates for the whole run, as on
  // the Matrix side: set, they stand instead of the system's store.
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (!(file && *file) && !(dir && *dir)) loadSystemStore(ctx.get());
  if (auto fault = loadTrustSettings(ctx.get(), file, dir)) {
    ERR_clear_error();
    return fail("tls: " + *fault, ErrorKind::TlsVerification);
  }
  ERR_clear_error();
  return ctx;
}

}  // namespace

std::optional<std::string> trustFolderFault(const char* dir) {
  struct stat found {};
  if (::stat(dir, &found) == 0 && S_ISDIR(found.st_mode)) return std::nullopt;
  return std::string("error setting certificate path: ") + dir + " (SSL_CERT_DIR): no such folder";
}

std::string verifyCauseCode(long verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "untrusted";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "name";
    default:
      return "";
  }
}

namespace {

class TlsStream : public ByteStream {
 public:
  TlsStream(std::unique_ptr<ByteStream> inner, SSL_CTX* ctx)
      : inner_(std::move(inner)), ctx_(ctx), ssl_(SSL_new(ctx)) {
    if (!ssl_) return;
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    if (!rbio_ || !wbio_) {
      BIO_free(rbio_);
      BIO_free(wbio_);
      rbio_ = wbio_ = nullptr;
      return;
    }
    SSL_set_bio(ssl_.get(), rbio_, wbio_);  // the SSL object owns both from here
    SSL_set_connect_state(ssl_.get());
  }

  bool usable() const { return rbio_ != nullptr; }

  Status handshake(std::string_view host, std::string_view serverAddress, SteadyTime deadline) {
    const std::string failedText = "tls: handshake failed for " + std::string(serverAddress) + ": ";
    const std::string name(host);
    SSL* ssl = ssl_.get();
    // OpenSSL takes an empty name as "check no name", and cuts a name at an
    // embedded NUL: either would accept a certificate for some other host.
    const std::string verifyFailed = "tls: certificate verify failed for " + std::string(serverAddress) + ": ";
    if (name.empty()) return fail(verifyFailed + "no server name to check it against", ErrorKind::TlsVerification);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const bool address = parseIp(name).has_value();
    // No SNI for an address: the protocol allows host names only.
    const bool checked = address ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                                 : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) == 1;
    if (!checked) {
      ERR_clear_error();
      return fail(verifyFailed + "cannot check it against the name " + quote(name), ErrorKind::TlsVerification);
    }
    if (!address) SSL_set_tlsext_host_name(ssl, name.c_str());
    // A TLS record starts with its type, 20 to 23: a printable first byte
    // is a server that answers in plain text (an IRC NOTICE or ERROR).
    bool plainText = false;
    bool heard = false;
    const auto handshakeFailed = [&](std::string why) {
      auto failed = fail(failedText + why, ErrorKind::TlsHandshake);
      if (plainText) failed.value().code = "plain";
      return failed;
    };
    char chunk[16 * 1024];
    for (;;) {
      // Only this thread knows the stream yet; the lock is not needed.
      const int result = SSL_do_handshake(ssl);
      const int error = SSL_get_error(ssl, result);
      // Also after a failure: the alert tells the server why.
      auto flushed = flush(deadline);
      if (result == 1) {
        if (!flushed) return handshakeFailed(flushed.error().text);
        // SSL_VERIFY_PEER already ends a handshake whose chain or name
        // fails; this only makes sure no success comes without the check.
        if (SSL_get0_peer_certificate(ssl) == nullptr || SSL_get_verify_result(ssl) != X509_V_OK)
          return fail(verifyFailed + "no verified certificate", ErrorKind::TlsVerification);
        return {};
      }
      if (error == SSL_ERROR_WANT_READ) {
        if (!flushed) return handshakeFailed(flushed.error().text);
        auto n = inner_->read(chunk, sizeof chunk, deadline);
        if (!n) return handshakeFailed(n.error().text);
        if (*n == 0) {
          // Closed without a word in answer to our hello: what a plain
          // server does with bytes it cannot read as a line; a TLS server
          // would have sent an alert.
          auto closed = handshakeFailed("EOF");
          if (!heard) closed.value().code = "closed";
          return closed;
        }
        if (!heard) plainText = chunk[0] >= 0x20 && chunk[0] < 0x7f;
        heard = true;
        BIO_write(rbio_, chunk, static_cast<int>(*n));
        continue;
      }
      const long verified = SSL_get_verify_result(ssl);
      if (verified != X509_V_OK) {
        ERR_clear_error();
        auto failedCheck = fail(verifyFailed + X509_verify_cert_error_string(verified), ErrorKind::TlsVerification);
        failedCheck.value().code = verifyCauseCode(verified);
        return failedCheck;
      }
      return handshakeFailed(openSslReason("handshake failed"));
    }
  }

  Result<size_t> read(char* buffer, size_t size, std::optional<SteadyTime> deadline) override {
    char chunk[16 * 1024];
    for (;;) {
      if (shutDown_) return fail(prefix("read") + "use of closed network connection");
      int result;
      int error;
      bool output;
      std::string reason;
      {
        std::lock_guard lock(sslLock_);
        ERR_clear_error();
        result = SSL_read(ssl_.get(), buffer, static_cast<int>(size > INT32_MAX ? INT32_MAX : size));
        error = SSL_get_error(ssl_.get(), result);
        if (error == SSL_ERROR_SSL) reason = openSslReason("protocol error");
        output = BIO_ctrl_pending(wbio_) > 0;
      }
      // Reading can make records of its own (a key update's answer); they
      // go out before anything that is written later.
      if (output)
        if (auto flushed = flush(deadline); !flushed) return tl::unexpected(flushed.error());
      if (result > 0) return static_cast<size_t>(result);
      if (error == SSL_ERROR_ZERO_RETURN) return 0;  // close_notify
      if (error != SSL_ERROR_WANT_READ) return fail(prefix("read") + reason);
      // The wait for the server, outside the lock, so the writer can go on.
      auto n = inner_->read(chunk, sizeof chunk, deadline);
      if (!n) return tl::unexpected(n.error());
      if (*n == 0) return 0;  // a close without close_notify ends the stream all the same
      std::lock_guard lock(sslLock_);
      BIO_write(rbio_, chunk, static_cast<int>(*n));
    }
  }

  Status write(std::string_view bytes, std::optional<SteadyTime> deadline) override {
    std::lock_guard order(writeLock_);
    if (shutDown_) return fail(prefix("write") + "use of closed network connection");
    std::string records;
    {
      std::lock_guard lock(sslLock_);
      ERR_clear_error();
      size_t written = 0;
      if (!bytes.empty() && SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) != 1)
        return fail(prefix("write") + openSslReason("protocol error"));
      records = takeOutput();
    }
    return inner_->write(records, deadline);
  }

  void shutdown() override {
    shutDown_ = true;
    inner_->shutdown();
  }

  std::string remoteAddress() const override { return inner_->remoteAddress(); }
  std::string localAddress() const override { return inner_->localAddress(); }

 private:
  std::string prefix(const char* op) const {
    return std::string(op) + " tls " + inner_->localAddress() + "->" + inner_->remoteAddress() + ": ";
  }

  // Under sslLock_: the records OpenSSL has made so far.
  std::string takeOutput() {
    std::string out(BIO_ctrl_pending(wbio_), '\0');
    if (!out.empty()) out.resize(static_cast<size_t>(std::max(0, BIO_read(wbio_, out.data(), static_cast<int>(out.size())))));
    return out;
  }

  // Sends what OpenSSL has made. Taken and written under writeLock_, so
  // records leave in the order they were made, whichever thread made them.
  Status flush(std::optional<SteadyTime> deadline) {
    std::lock_guard order(writeLock_);
    std::string records;
    {
      std::lock_guard lock(sslLock_);
      records = takeOutput();
    }
    if (records.empty()) return {};
    return inner_->write(records, deadline);
  }

  std::unique_ptr<ByteStream> inner_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::mutex writeLock_;  // taken before sslLock_, never after it
  std::mutex sslLock_;    // around every OpenSSL call on ssl_ and its buffers
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;
  std::atomic<bool> shutDown_{false};
};

}  // namespace

Result<std::unique_ptr<ByteStream>> startTls(std::unique_ptr<ByteStream> inner, std::string_view host,
                                             std::string_view serverAddress, SteadyTime deadline) {
  auto ctx = clientContext();
  if (!ctx) return tl::unexpected(ctx.error());
  auto stream = std::make_unique<TlsStream>(std::move(inner), ctx->release());
  if (!stream->usable()) return fail("tls: " + openSslReason("cannot set up TLS"));
  if (auto done = stream->handshake(host, serverAddress, deadline); !done) return tl::unexpected(done.error());
  return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace roomcast
