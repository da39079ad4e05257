#pragma once
// Log and OpenSSL option classes shared by the socket-based components.

#include <string>

#include "common/qorBase_Classes.h"

// A traffic log switch and file name. Assign copies both from any
// TqorSocketLogFile, so the log options of different components interchange.
class TqorSocketLogFile : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value) { FEnabled = Value; }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& Value) { FFileName = Value; }

 private:
  bool FEnabled = false;
  std::string FFileName;
};

enum TwsOpenSSLAPI { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
enum TwsOpenSSLLibPath { oslpNone, oslpDefaultFolder, oslpCustomPath };

// Which OpenSSL generation to load and from where. OpenSSL is linked into the
// program at build time, so APIVersion, LibPath and LibPathCustom are kept and
// copied for compatibility but select nothing; the linked OpenSSL 3 is used.
class TqorSocketOpenSSL_Options : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;

  TwsOpenSSLAPI APIVersion() const { return FAPIVersion; }
  void SetAPIVersion(TwsOpenSSLAPI Value) { FAPIVersion = Value; }
  TwsOpenSSLLibPath LibPath() const { return FLibPath; }
  void SetLibPath(TwsOpenSSLLibPath Value) { FLibPath = Value; }
  const std::string& LibPathCustom() const { return FLibPathCustom; }
  void SetLibPathCustom(const std::string& Value) { FLibPathCustom = Value; }
  // Colon-separated list of TLS groups/curves; empty keeps OpenSSL's default.
  const std::string& CurveList() const { return FCurveList; }
  void SetCurveList(const std::string& Value) { FCurveList = Value; }
  // Loads OpenSSL's legacy provider (old ciphers and digests) when true.
  bool LegacyProvider() const { return FLegacyProvider; }
  void SetLegacyProvider(bool Value) { FLegacyProvider = Value; }
  bool UnixSymLinks() const { return FUnixSymLinks; }
  void SetUnixSymLinks(bool Value) { FUnixSymLinks = Value; }

 private:
  TwsOpenSSLAPI FAPIVersion = oslAPI_1_0;
  TwsOpenSSLLibPath FLibPath = oslpNone;
  std::string FLibPathCustom;
  std::string FCurveList;
  bool FLegacyProvider = false;
  bool FUnixSymLinks = true;
};

// Loads OpenSSL's legacy provider once per process (idempotent, thread-safe).
// Returns false when the provider is not available.
bool qorLoadOpenSSLLegacyProvider();
