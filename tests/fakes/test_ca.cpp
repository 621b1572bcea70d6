// A throwaway certificate authority and the server certificates the TLS tests
// serve, made with OpenSSL's C API so that no openssl program is needed.
#include "tests/fakes/fake_homeserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace roomcast::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Appends every entry of OpenSSL's error queue, oldest first. Reading the queue also empties it,
// so a later failure doesn't report these errors again.
[[noreturn]] void fail(const std::string& what) {
  std::string message = "test CA: " + what;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    message += ": ";
    message += buf;
  }
  throw std::runtime_error(message);
}

Key newKey() {
  // P-256 keeps a suite that makes several CAs fast; RSA generation is not.
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("generating a P-256 key");
  return key;
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. X509_add_ext stores a copy, so ext is freed here whether or not adding worked.
void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) fail(std::string("extension ") + OBJ_nid2sn(nid) + "=" + value);
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) fail(std::string("adding extension ") + OBJ_nid2sn(nid));
}

// IP entries for addresses, since clients match an IP host only against those.
void addSubjectAltNames(X509* cert, const std::vector<std::string>& names) {
  GENERAL_NAMES* gens = GENERAL_NAMES_new();
  if (gens == nullptr) fail("subjectAltName");
  std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> hold(gens, GENERAL_NAMES_free);
  for (const std::string& name : names) {
    std::string bare = name;
    // Accepts an IPv6 host as written in an address: "[::1]" becomes "::1", which inet_pton can
    // parse.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    unsigned char ip[16];
    int ipLen = 0;
    if (inet_pton(AF_INET, bare.c_str(), ip) == 1) {
      ipLen = 4;
    } else if (inet_pton(AF_INET6, bare.c_str(), ip) == 1) {
      ipLen = 16;
    }
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (gen == nullptr) fail("subjectAltName entry");
    // An address entry holds the raw bytes in network order, 4 or 16 of them, not its text; a DNS
    // entry holds the name as it was given.
    ASN1_STRING* value = ipLen > 0 ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    bool ok = value != nullptr && (ipLen > 0 ? ASN1_OCTET_STRING_set(value, ip, ipLen)
                                             : ASN1_STRING_set(value, name.data(), static_cast<int>(name.size())));
    if (!ok) {
      ASN1_STRING_free(value);
      GENERAL_NAME_free(gen);
      fail("subjectAltName entry " + name);
    }
    // Ownership moves inwards step by step: gen takes value here, and gens takes gen once the push
    // succeeds. That is why the failure path above frees both and the one below frees only gen.
    GENERAL_NAME_set0_value(gen, ipLen > 0 ? GEN_IPADD : GEN_DNS, value);
    if (sk_GENERAL_NAME_push(gens, gen) == 0) {
      GENERAL_NAME_free(gen);
      fail("subjectAltName entry " + name);
    }
  }
  // This encodes gens into the certificate and leaves the list itself with hold, which frees it on
  // return or throw.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT) != 1) fail("adding subjectAltName");
}

// issuer null: self-signed with key. A CA certificate may sign others; a
// server certificate covers names and serves TLS only.
Cert makeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
              const std::vector<std::string>& names) {
  Cert cert(X509_new());
  if (!cert) fail("X509_new");
  X509* x = cert.get();
  // The field counts from 0, so 2 means X.509 version 3, the version that allows extensions.
  if (X509_set_version(x, 2) != 1) fail("X509_set_version");

  // Random serials: certificates from one CA with equal serials confuse verifiers.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("RAND_bytes");
  // Clearing the top bit keeps the serial within 16 bytes: DER integers are signed, so a first
  // byte such as 0xff would need an extra zero byte before it, while 0x7f does not.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool serialOk = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  if (!serialOk) fail("serial number");

  // A day of slack keeps a skewed clock from making the certificate not yet valid.
  if (X509_gmtime_adj(X509_getm_notBefore(x), -24L * 3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600) == nullptr) {
    fail("validity");
  }
  if (X509_set_pubkey(x, key) != 1) fail("X509_set_pubkey");

  X509_NAME* subject = X509_get_subject_name(x);
  // A common name may have at most 64 characters, and OpenSSL refuses a longer one. A long host
  // name is still covered, since names go into subjectAltName in full.
  const std::string cn = commonName.size() <= 64 ? commonName : "roomcast test server";
  if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("roomcast tests"),
                                 -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                 -1, 0) != 1) {
    fail("subject name " + cn);
  }
  if (X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : subject) != 1) {
    fail("issuer name");
  }

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension code which certificates to read. "hash" below is computed from
  // x's public key, so the key must be set by now, and "keyid:always" copies the issuer's subject
  // key identifier, which a CA made here has.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  addExtension(x, &ctx, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(x, &ctx, NID_key_usage, isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  addExtension(x, &ctx, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) addExtension(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!isCa) addExtension(x, &ctx, NID_ext_key_usage, "serverAuth");
  if (!names.empty()) addSubjectAltNames(x, names);

  // Signing comes last because the signature covers all the fields and extensions; a change after
  // it would make the certificate invalid.
  if (X509_sign(x, issuerKey, EVP_sha256()) == 0) fail("signing " + cn);
  return cert;
}

std::unique_ptr<FILE, FileClose> openForWriting(const std::string& path) {
  std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "w"));
  if (!f) throw std::runtime_error("test CA: cannot write " + path + ": " + std::generic_category().message(errno));
  return f;
}

void writeCert(const std::string& path, X509* cert) {
  auto f = openForWriting(path);
  if (PEM_write_X509(f.get(), cert) != 1) fail("writing " + path);
  // Buffered output may reach the disk only at the close, so its result is checked. release()
  // hands the file over first, or the deleter would close it again.
  if (std::fclose(f.release()) != 0) fail("closing " + path);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  auto f = openForWriting(path);
  // With no cipher and no passphrase the key is written unencrypted, so a server can load it
  // without a prompt.
  if (PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("writing " + path);
  if (std::fclose(f.release()) != 0) fail("closing " + path);
}

}  // namespace

// Makes the CA in memory, then writes its certificate and three server certificates with their
// keys into a new directory. The CA's key is never written, so nothing more can be signed once
// this returns. On success the directory is left to the caller, for removeTree; on a failure it is
// removed here and the error passed on.
TestCa makeTestCa(const std::vector<std::string>& names) {
  // mkdtemp replaces the XXXXXX in place, so this has to be a writable array.
  char dirTemplate[] = "/tmp/roomcast-ca-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) {
    throw std::runtime_error(std::string("test CA: mkdtemp: ") + std::generic_category().message(errno));
  }
  TestCa ca;
  ca.dir = dirTemplate;
  try {
    Key caKey = newKey();
    Cert caCert = makeCert("roomcast test CA", caKey.get(), nullptr, caKey.get(), true, {});
    ca.caFile = ca.dir + "/ca.pem";
    writeCert(ca.caFile, caCert.get());

    auto leaf = [&](const std::string& stem, const std::vector<std::string>& covered, bool selfSigned) {
      Key key = newKey();
      std::string cn = covered.empty() ? "roomcast test server" : covered.front();
      Cert cert = selfSigned ? makeCert(cn, key.get(), nullptr, key.get(), false, covered)
                             : makeCert(cn, key.get(), caCert.get(), caKey.get(), false, covered);
      TlsFiles files{ca.dir + "/" + stem + ".pem", ca.dir + "/" + stem + "-key.pem"};
      writeCert(files.certFile, cert.get());
      writeKey(files.keyFile, key.get());
      return files;
    };
    ca.server = leaf("server", names, false);
    // Covers the same names as server but is signed by its own key, so a client that trusts only
    // the CA rejects it for its issuer and not for its name.
    ca.untrusted = leaf("untrusted", names, true);
    // The opposite case: the CA signed it, but it covers only other.test, so just the host name
    // check fails.
    ca.wrongName = leaf("wrong-name", {"other.test"}, false);
  } catch (...) {
    removeTree(ca.dir);
    throw;
  }
  return ca;
}

void removeTree(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ignored;  // called from teardown, where throwing helps nobody
  std::filesystem::remove_all(dir, ignored);
}

void copyCaHashed(const TestCa& ca, const std::string& folder) {
  FILE* in = std::fopen(ca.caFile.c_str(), "r");
  if (!in) throw std::runtime_error("cannot read " + ca.caFile);
  X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (!cert) throw std::runtime_error("no certificate in " + ca.caFile);
  char hashed[32];
  // OpenSSL looks up a CA in a certificate folder by file name: the subject's hash as eight hex
  // digits, then a counter. A hash of 0x1a2b gives "/00001a2b.0".
  std::snprintf(hashed, sizeof hashed, "/%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  // The folder must exist already, and copy_file throws if it holds a file of this name.
  std::filesystem::copy_file(ca.caFile, folder + hashed);
}

}  // namespace roomcast::test
