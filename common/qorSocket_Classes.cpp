/*
 * Copies the socket option sets and loads OpenSSL's legacy provider. Each Assign copies field by
 * field from a source of its own class or a descendant and hands other sources to the base class.
 */
#include "common/qorSocket_Classes.h"

#include <openssl/provider.h>

#include <mutex>

void TqorSocketLogFile::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorSocketLogFile*>(&Source)) {
    FEnabled = s->FEnabled;
    FFileName = s->FFileName;
    return;
  }
  TqorPersistent::Assign(Source);
}

void TqorSocketOpenSSL_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorSocketOpenSSL_Options*>(&Source)) {
    FAPIVersion = s->FAPIVersion;
    FLibPath = s->FLibPath;
    FLibPathCustom = s->FLibPathCustom;
    FCurveList = s->FCurveList;
    FLegacyProvider = s->FLegacyProvider;
    FUnixSymLinks = s->FUnixSymLinks;
    return;
  }
  TqorPersistent::Assign(Source);
}

bool qorLoadOpenSSLLegacyProvider() {
  // The first call's outcome is kept, so a failed load is not tried again and later callers get
  // the same false.
  static std::once_flag once;
  static bool loaded = false;
  std::call_once(once, [] {
    // Loading "legacy" drops the implicit default provider, so load both.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    loaded = legacy != nullptr && deflt != nullptr;
  });
  return loaded;
}
