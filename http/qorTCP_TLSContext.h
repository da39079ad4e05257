#pragma once
// Verified TLS contexts shared across connections: one per trust
// configuration. Building one loads the trust anchors, which with the
// system store takes tens of milliseconds; a context, once configured, is
// only read by the sessions made from it.

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/qorTLS_Classes.h"

// What a context built from Options depends on: the options it reads and
// the identity of the files it loads (path, inode, size, modification time),
// so a rewritten trust file makes a new context. Secrets enter it hashed.
std::string qorTLSContextKey(const TqorSocketTLS_Options& Options);

// The context kept for Key, or the one Build makes (kept then). Build returns
// a configured context or raises; nothing is kept when it raises. A few
// configurations are kept, the least recently used dropped first; a dropped
// one lives on as long as a connection holds it.
std::shared_ptr<SSL_CTX> qorSharedTLSContext(const std::string& Key, const std::function<SSL_CTX*()>& Build);

// Contexts built through qorSharedTLSContext in this process.
uint64_t qorSharedTLSContextsBuilt();

// Makes Ctx trust what OpenSSL's default paths trust (the bundle file and
// the hashed folder, SSL_CERT_FILE and SSL_CERT_DIR honoured alike) without
// parsing the whole bundle when the context is made: on the first lookup the
// bundle is read once and indexed by subject (names only), and only the
// certificates whose subject is asked for are parsed; what the bundle lacks is
// searched in the folder by subject hash. False when the lookups cannot be
// set up.
bool qorUseDefaultTrust(SSL_CTX* Ctx);

// Certificates parsed from bundle files through qorUseDefaultTrust in this
// process.
uint64_t qorDefaultTrustBundleCertificatesParsed();
