// TLS as a ByteStream over any other ByteStream (a TCP connection, or the
// tunnel of a SOCKS5 proxy), so the IRC reader and writer need not know
// whether their bytes are encrypted.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/socket.h"

namespace roomcast {

// The code a hint goes by for an OpenSSL verification result: "untrusted"
// (no chain to a trusted CA), "name" (made out to another name), or "".
std::string verifyCauseCode(long verifyResult);

// SSL_CERT_DIR's fault when it names no folder, which would trust nothing:
// "error setting certificate path: DIR (SSL_CERT_DIR): no such folder".
// Both roads say it before any TLS hello.
std::optional<std::string> trustFolderFault(const char* dir);

// Runs the client handshake (TLS 1.2 or newer) over inner and returns the
// encrypted stream, or an error that names serverAddress,
//   "tls: certificate verify failed for HOST:PORT: self-signed certificate"
//   "tls: handshake failed for HOST:PORT: wrong version number"
//   "tls: handshake failed for HOST:PORT: read tcp ...: i/o timeout"
// of kind TlsVerification or TlsHandshake: such a peer answers the same way
// every time.
//
// host is the server's own name (never a proxy's): it goes out as SNI unless
// it is an IP literal, and the certificate must cover it. A name that
// cannot be checked (empty, or with a NUL in it) fails before any byte is
// sent: TLS never runs without the name check. The certificate is
// checked against the system's trust store, or, when SSL_CERT_FILE or
// SSL_CERT_DIR is set, against what they name instead. The handshake ends by
// deadline.
Result<std::unique_ptr<ByteStream>> startTls(std::unique_ptr<ByteStream> inner, std::string_view host,
                                             std::string_view serverAddress, SteadyTime deadline);

}  // namespace roomcast
