/*
 * Copies the TLS option sets field by field when the source is of the same class or a descendant;
 * other sources go to the base class. A field added to a class must be added to its Assign too, or
 * copies silently lose it.
 */
#include "common/qorTLS_Classes.h"

void TqorSChannelClient_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorSChannelClient_Options*>(&Source)) {
    FCertHash = s->FCertHash;
    FCipherList = s->FCipherList;
    FCertStoreName = s->FCertStoreName;
    FCertStorePath = s->FCertStorePath;
    FUseLegacyCredentials = s->FUseLegacyCredentials;
    return;
  }
  TqorPersistent::Assign(Source);
}

void TqorSocketTLS_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorSocketTLS_Options*>(&Source)) {
    FVersion = s->FVersion;
    FALPNProtocols.Assign(s->FALPNProtocols);
    FIOHandler = s->FIOHandler;
    FVerifyCertificate = s->FVerifyCertificate;
    FVerifyDepth = s->FVerifyDepth;
    FRootCertFile = s->FRootCertFile;
    FCertFile = s->FCertFile;
    FKeyFile = s->FKeyFile;
    FPassword = s->FPassword;
    // Nested sets copy through their own Assign.
    FOpenSSL_Options.Assign(s->FOpenSSL_Options);
    FSChannel_Options.Assign(s->FSChannel_Options);
    return;
  }
  TqorPersistent::Assign(Source);
}
