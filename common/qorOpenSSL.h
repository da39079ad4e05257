#pragma once
// What every OpenSSL user of the system shares: the text of OpenSSL's error
// queue, the key-password callback, and the TLS version policy.

#include <openssl/ssl.h>

#include <string>

#include "common/qorTLS_Classes.h"

// OpenSSL's error queue, drained, as one text ("; " between entries);
// empty when the queue was empty.
std::string qorOpenSSLErrors();

// A pass-phrase callback (pem_password_cb) that hands OpenSSL the
// std::string UserData points to. Without UserData it gives none, so an
// encrypted key fails to load instead of OpenSSL prompting on a terminal.
int qorKeyPasswordCallback(char* Buf, int Size, int RWFlag, void* UserData);

// The protocol range a configured version allows: an explicit version is
// the only one; unset allows TLS 1.2 and newer (1.0 and 1.1 are deprecated).
// Max tlsUndefined stands for the newest the library knows.
struct TqorTLSVersionRange {
  TwsTLSVersions Min = tls1_2;
  TwsTLSVersions Max = tlsUndefined;
};
TqorTLSVersionRange qorTLSVersionRange(TwsTLSVersions Version);

// OpenSSL's protocol number of a version (TLS1_2_VERSION, ...); 0 for
// tlsUndefined, which OpenSSL reads as "no bound".
int qorOpenSSLProtocol(TwsTLSVersions Version);

// Bounds Ctx's protocol versions by qorTLSVersionRange(Version).
void qorApplyTLSVersion(SSL_CTX& Ctx, TwsTLSVersions Version);
