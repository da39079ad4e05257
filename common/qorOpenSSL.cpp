/*
 * Collects OpenSSL's queued errors as text, supplies a key password to its PEM reader, and turns a
 * configured version into the minimum and maximum protocol set on an SSL_CTX.
 */
#include "common/qorOpenSSL.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>

std::string qorOpenSSLErrors() {
  std::string out;
  unsigned long e;
  char buf[256];
  // Each call removes the oldest entry, so the loop ends with an empty queue and later errors are
  // not mixed with these.
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

int qorKeyPasswordCallback(char* Buf, int Size, int, void* UserData) {
  if (!UserData || !Buf || Size < 0) return -1;
  const auto* password = static_cast<const std::string*>(UserData);
  // Copies at most Size bytes and adds no NUL; the returned count gives the length.
  const size_t n = std::min(password->size(), static_cast<size_t>(Size));
  std::memcpy(Buf, password->data(), n);
  return static_cast<int>(n);
}

TqorTLSVersionRange qorTLSVersionRange(TwsTLSVersions Version) {
  if (Version == tlsUndefined) return {};
  return {Version, Version};
}

int qorOpenSSLProtocol(TwsTLSVersions Version) {
  switch (Version) {
    case tls1_0:
      return TLS1_VERSION;
    case tls1_1:
      return TLS1_1_VERSION;
    case tls1_2:
      return TLS1_2_VERSION;
    case tls1_3:
      return TLS1_3_VERSION;
    case tlsUndefined:
      break;
  }
  return 0;
}

void qorApplyTLSVersion(SSL_CTX& Ctx, TwsTLSVersions Version) {
  const TqorTLSVersionRange range = qorTLSVersionRange(Version);
  SSL_CTX_set_min_proto_version(&Ctx, qorOpenSSLProtocol(range.Min));
  SSL_CTX_set_max_proto_version(&Ctx, qorOpenSSLProtocol(range.Max));
}
