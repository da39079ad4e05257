#pragma once
// The client TLS option set shared by the TLS connections of the components:
// protocol version, ALPN, which TLS stack, peer verification, trust anchors
// and client certificate.

#include <string>

#include "common/qorBase_Classes.h"
#include "common/qorSocket_Classes.h"

// tlsUndefined lets the TLS library negotiate TLS 1.2 or newer.
enum TwsTLSVersions { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
// iohSChannel names the Windows TLS provider; here both map to OpenSSL.
enum TwsTLSIOHandler { iohOpenSSL, iohSChannel };

// Settings of the Windows TLS provider. Kept and copied so that option sets
// interchange; they select nothing where OpenSSL serves.
class TqorSChannelClient_Options : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;

  const std::string& CertHash() const { return FCertHash; }
  void SetCertHash(const std::string& Value) { FCertHash = Value; }
  const std::string& CipherList() const { return FCipherList; }
  void SetCipherList(const std::string& Value) { FCipherList = Value; }
  const std::string& CertStoreName() const { return FCertStoreName; }
  void SetCertStoreName(const std::string& Value) { FCertStoreName = Value; }
  const std::string& CertStorePath() const { return FCertStorePath; }
  void SetCertStorePath(const std::string& Value) { FCertStorePath = Value; }
  bool UseLegacyCredentials() const { return FUseLegacyCredentials; }
  void SetUseLegacyCredentials(bool Value) { FUseLegacyCredentials = Value; }

 private:
  std::string FCertHash;
  std::string FCipherList;
  std::string FCertStoreName = "MY";
  std::string FCertStorePath = "CurrentUser";
  bool FUseLegacyCredentials = false;
};

class TqorSocketTLS_Options : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;

  TwsTLSVersions Version() const { return FVersion; }
  void SetVersion(TwsTLSVersions Value) { FVersion = Value; }
  TqorStringList& ALPNProtocols() { return FALPNProtocols; }
  const TqorStringList& ALPNProtocols() const { return FALPNProtocols; }
  void SetALPNProtocols(const TqorStringList& Value) { FALPNProtocols.Assign(Value); }
  TwsTLSIOHandler IOHandler() const { return FIOHandler; }
  void SetIOHandler(TwsTLSIOHandler Value) { FIOHandler = Value; }
  // Chain against the trusted roots and the name against the URL's host.
  bool VerifyCertificate() const { return FVerifyCertificate; }
  void SetVerifyCertificate(bool Value) { FVerifyCertificate = Value; }
  // 0 keeps the TLS library's default depth.
  int VerifyDepth() const { return FVerifyDepth; }
  void SetVerifyDepth(int Value) { FVerifyDepth = Value; }
  // Trust anchors (PEM); empty uses the system trust store.
  const std::string& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(const std::string& Value) { FRootCertFile = Value; }
  const std::string& CertFile() const { return FCertFile; }
  void SetCertFile(const std::string& Value) { FCertFile = Value; }
  const std::string& KeyFile() const { return FKeyFile; }
  void SetKeyFile(const std::string& Value) { FKeyFile = Value; }
  // Password of the private key in KeyFile.
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& Value) { FPassword = Value; }
  TqorSocketOpenSSL_Options& OpenSSL_Options() { return FOpenSSL_Options; }
  const TqorSocketOpenSSL_Options& OpenSSL_Options() const { return FOpenSSL_Options; }
  void SetOpenSSL_Options(const TqorSocketOpenSSL_Options& Value) { FOpenSSL_Options.Assign(Value); }
  TqorSChannelClient_Options& SChannel_Options() { return FSChannel_Options; }
  const TqorSChannelClient_Options& SChannel_Options() const { return FSChannel_Options; }
  void SetSChannel_Options(const TqorSChannelClient_Options& Value) { FSChannel_Options.Assign(Value); }

 private:
  TwsTLSVersions FVersion = tlsUndefined;
  TqorStringList FALPNProtocols;
  TwsTLSIOHandler FIOHandler = iohOpenSSL;
  bool FVerifyCertificate = true;
  int FVerifyDepth = 0;
  std::string FRootCertFile;
  std::string FCertFile;
  std::string FKeyFile;
  std::string FPassword;
  TqorSocketOpenSSL_Options FOpenSSL_Options;
  TqorSChannelClient_Options FSChannel_Options;
};
