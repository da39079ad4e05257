/*
 * Issues certificates into a folder and builds a TLS server context from a certificate and key
 * file. emuMakeCertificates reuses or replaces the CA, then signs a new server certificate with
 * it, which is why the CA's key is kept beside its certificate. Both certificates go through the
 * same order: filled in, given an issuer, extended, signed, written. Fail turns OpenSSL's error
 * queue into the text of a std::runtime_error.
 */
#include "emulator/emuTLS.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace emu {
namespace {

// One overloaded deleter, so that each unique_ptr here releases its object with the matching
// OpenSSL function.
struct Free {
  void operator()(EVP_PKEY* P) const { EVP_PKEY_free(P); }
  void operator()(X509* P) const { X509_free(P); }
  void operator()(X509_EXTENSION* P) const { X509_EXTENSION_free(P); }
  void operator()(BIO* P) const { BIO_free(P); }
  void operator()(GENERAL_NAMES* P) const { GENERAL_NAMES_free(P); }
  void operator()(ASN1_OCTET_STRING* P) const { ASN1_OCTET_STRING_free(P); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// Reading an error also removes it from the calling thread's queue, so a second call no longer
// finds the same reasons.
std::string OpenSSLErrors() {
  std::string s;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!s.empty()) s += "; ";
    s += buf;
  }
  return s.empty() ? "no detail from OpenSSL" : s;
}

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What + ": " + OpenSSLErrors()); }

KeyPtr NewKey() {
  KeyPtr k(EVP_EC_gen("P-256"));
  if (!k) Fail("cannot make an EC P-256 key");
  return k;
}

// The context gives OpenSSL both certificates, because values such as "hash" and "keyid" are
// computed from them; Cert must have its public key by then.
void AddExt(X509* Cert, X509* Issuer, int Nid, const char* Value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, Issuer, Cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, Nid, Value));
  if (!ext || !X509_add_ext(Cert, ext.get(), -1)) Fail(std::string("cannot add certificate extension ") + Value);
}

// Leaves issuer, extensions and signature to the caller; the signature must come last because it
// covers the rest.
CertPtr NewCert(EVP_PKEY* Key, const std::string& CN, long Days) {
  CertPtr c(X509_new());
  if (!c) Fail("cannot make a certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  FILE* r = fopen("/dev/urandom", "rb");
  if (!r || fread(serial, 1, sizeof serial, r) != sizeof serial) {
    if (r) fclose(r);
    throw std::runtime_error("cannot read /dev/urandom for a certificate serial number");
  }
  fclose(r);
  // With the top bit clear (0xff becomes 0x7f) the serial fits 16 bytes in DER, with no leading
  // zero byte to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);  // a client whose clock is a little behind still accepts it
  // Counted from now, not from the backdated start: 825 days are 71,280,000 seconds.
  X509_gmtime_adj(X509_getm_notAfter(c.get()), Days * 24 * 3600);
  X509_set_pubkey(c.get(), Key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(CN.c_str()), -1, -1, 0);
  return c;
}

// Writes Key when it is given, otherwise Cert; Private only chooses the mode a newly created file
// gets.
void WritePEM(const std::filesystem::path& File, bool Private, EVP_PKEY* Key, X509* Cert) {
  const std::string f = File.string();
  const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, Private ? 0600 : 0644);
  if (fd < 0)
    throw std::runtime_error("cannot write " + f + ": " + std::strerror(errno) + " (choose a writable --state-dir)");
  // On success the stream owns the descriptor and fclose closes it; only a failed fdopen leaves it
  // to be closed by hand.
  FILE* fp = fdopen(fd, "w");
  if (!fp) {
    close(fd);
    throw std::runtime_error("cannot write " + f);
  }
  const bool ok =
      Key ? PEM_write_PrivateKey(fp, Key, nullptr, nullptr, 0, nullptr, nullptr) == 1 : PEM_write_X509(fp, Cert) == 1;
  // fclose comes first so that the stream is closed even after a failed write, and so that an
  // error while flushing counts as well.
  if (fclose(fp) != 0 || !ok) Fail("cannot write " + f);
}

bool IsIP(const std::string& Name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, Name.c_str(), buf) == 1 || inet_pton(AF_INET6, Name.c_str(), buf) == 1;
}

// Gives null both for a file that cannot be opened and for one that does not parse; OpenSSL's
// errors stay queued for the caller to clear.
template <class T, class Read>
std::unique_ptr<T, Free> ReadPEM(const std::filesystem::path& File, Read R) {
  BioPtr b(BIO_new_file(File.c_str(), "r"));
  if (!b) return nullptr;
  return std::unique_ptr<T, Free>(R(b.get(), nullptr, nullptr, nullptr));
}

}  // namespace

emuCertificateFiles emuMakeCertificates(const std::filesystem::path& Dir, const std::vector<std::string>& Names) {
  if (Names.empty()) throw std::runtime_error("no names for the server certificate (give --names)");
  std::error_code ec;
  std::filesystem::create_directories(Dir, ec);
  if (ec) throw std::runtime_error("cannot make folder " + Dir.string() + ": " + ec.message());
  emuCertificateFiles files{(Dir / "ca.pem").string(), (Dir / "server.pem").string(), (Dir / "server.key").string()};
  const auto caKeyFile = Dir / "ca.key";

  KeyPtr caKey = ReadPEM<EVP_PKEY>(caKeyFile, PEM_read_bio_PrivateKey);
  CertPtr ca = caKey ? ReadPEM<X509>(files.CAFile, PEM_read_bio_X509) : nullptr;
  // The stored CA is kept only if key and certificate both load, belong together and have not
  // expired; otherwise both are replaced. The time comparison gives 0 on an error, so <= 0 also
  // replaces a CA whose end date cannot be read.
  if (!ca || X509_check_private_key(ca.get(), caKey.get()) != 1 ||
      X509_cmp_current_time(X509_get0_notAfter(ca.get())) <= 0) {
    // Drops what the failed reads queued, such as a missing ca.key on a first run, so that a later
    // Fail does not report it.
    ERR_clear_error();
    caKey = NewKey();
    ca = NewCert(caKey.get(), "pellucast-emulator local CA", 3650);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid" extension is taken from this identifier.
    AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    if (!X509_sign(ca.get(), caKey.get(), EVP_sha256())) Fail("cannot sign the CA certificate");
    WritePEM(caKeyFile, true, caKey.get(), nullptr);
    WritePEM(files.CAFile, false, nullptr, ca.get());
  }

  // The server key and certificate are made anew on each call, even when the CA is kept.
  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get(), Names.front(), 825);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& n : Names) {
    // Commas separate entries in the string built here, so a name holding one would be read as
    // more than one entry.
    if (n.empty() || n.find_first_of(", \t") != std::string::npos)
      throw std::runtime_error("not a host name or address for the certificate: \"" + n + "\"");
    if (!san.empty()) san += ",";
    san += (IsIP(n) ? "IP:" : "DNS:") + n;
  }
  AddExt(cert.get(), ca.get(), NID_subject_alt_name, san.c_str());
  AddExt(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  AddExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  AddExt(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
  if (!X509_sign(cert.get(), caKey.get(), EVP_sha256())) Fail("cannot sign the server certificate");
  WritePEM(files.KeyFile, true, key.get(), nullptr);
  WritePEM(files.CertFile, false, nullptr, cert.get());
  return files;
}

namespace {
// Our list is passed as the first one, so its order decides: a client offering http/1.1 before h2
// still gets h2. Without a common protocol, NOACK lets the handshake go on without ALPN.
int SelectALPN(SSL*, const unsigned char** Out, unsigned char* OutLen, const unsigned char* In, unsigned InLen, void*) {
  // Each name follows its length byte; sizeof less 1 leaves out the literal's closing NUL, giving
  // 12 bytes.
  static const unsigned char ours[] = "\x02h2\x08http/1.1";
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, OutLen, ours, sizeof ours - 1, In, InLen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *Out = sel;
  return SSL_TLSEXT_ERR_OK;
}
}  // namespace

emuSSLCtxPtr emuMakeServerContext(const std::string& CertFile, const std::string& KeyFile) {
  emuSSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) Fail("cannot make the TLS server context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), CertFile.c_str()) != 1)
    Fail("cannot read the server certificate " + CertFile + " (give a PEM file to --cert)");
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    Fail("cannot read the server key " + KeyFile + " (give an unencrypted PEM key to --key)");
  if (SSL_CTX_check_private_key(ctx.get()) != 1) Fail("the key " + KeyFile + " does not belong to " + CertFile);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A write may finish after only part of the data, and a retried write may pass the same bytes
  // from another address, as when a buffer has been reallocated.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectALPN, nullptr);
  return ctx;
}

}  // namespace emu
