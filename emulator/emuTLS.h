// TLS for the emulator: its throw-away CA and server certificate, and the
// server context that picks HTTP/2 or HTTP/1.1 by ALPN.
#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace emu {

struct emuSSLDeleter {
  void operator()(SSL* P) const { SSL_free(P); }
  void operator()(SSL_CTX* P) const { SSL_CTX_free(P); }
};
using emuSSLPtr = std::unique_ptr<SSL, emuSSLDeleter>;
using emuSSLCtxPtr = std::unique_ptr<SSL_CTX, emuSSLDeleter>;

struct emuCertificateFiles {
  std::string CAFile;  // what clients trust
  std::string CertFile;
  std::string KeyFile;
};

// Makes a CA in Dir (or keeps the one already there, so a CA a user trusts
// once stays valid across runs) and issues a server certificate for Names:
// IP addresses become IP entries, the rest DNS entries. Throws with the file
// and OpenSSL's reason when something cannot be made or written.
emuCertificateFiles emuMakeCertificates(const std::filesystem::path& Dir, const std::vector<std::string>& Names);

// A server context over CertFile/KeyFile; ALPN prefers "h2", then
// "http/1.1"; a client offering neither gets no ALPN answer (HTTP/1.1).
emuSSLCtxPtr emuMakeServerContext(const std::string& CertFile, const std::string& KeyFile);

}  // namespace emu
