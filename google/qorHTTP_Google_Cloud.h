#pragma once
// Google Cloud options (authentication mode, OAuth2 and service-account
// groups, log switch) and the service-account key-file loader.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/qorBase_Classes.h"
#include "common/qorHTTP_Classes.h"
#include "common/qorTCP_Classes.h"

enum TqorGoogleCloudAuthentication : uint8_t { gcaOAuth2, gcaJWT };
static_assert(sizeof(TqorGoogleCloudAuthentication) == 1);

// Settings of the interactive sign-in.
class TqorHTTP_Google_Cloud_OAuth2_Options : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;

  const std::string& ClientId() const { return FClientId; }
  void SetClientId(const std::string& Value) { FClientId = Value; }
  const std::string& ClientSecret() const { return FClientSecret; }
  void SetClientSecret(const std::string& Value) { FClientSecret = Value; }
  const std::string& LocalIP() const { return FLocalIP; }
  void SetLocalIP(const std::string& Value) { FLocalIP = Value; }
  int32_t LocalPort() const { return FLocalPort; }
  void SetLocalPort(int32_t Value) { FLocalPort = Value; }
  const std::string& RedirectURL() const { return FRedirectURL; }
  void SetRedirectURL(const std::string& Value) { FRedirectURL = Value; }
  TqorStringList& Scope() { return FScope; }
  const TqorStringList& Scope() const { return FScope; }
  void SetScope(const TqorStringList& Value);

 private:
  std::string FClientId;
  std::string FClientSecret;
  std::string FLocalIP = "127.0.0.1";
  int32_t FLocalPort = 0;
  std::string FRedirectURL;
  TqorStringList FScope;
};

// Settings of the service account.
class TqorHTTP_Google_Cloud_JWT_Options : public TqorPersistent {
 public:
  // Copies everything but ProjectId, which only key files set.
  void Assign(const TqorPersistent& Source) override;

  TqorHTTP_JWT_Algorithm Algorithm() const { return FAlgorithm; }
  void SetAlgorithm(TqorHTTP_JWT_Algorithm Value) { FAlgorithm = Value; }
  const std::string& API_Endpoint() const { return FAPI_Endpoint; }
  void SetAPI_Endpoint(const std::string& Value) { FAPI_Endpoint = Value; }
  const std::string& ClientEmail() const { return FClientEmail; }
  void SetClientEmail(const std::string& Value) { FClientEmail = Value; }
  // Seconds; the JWT client renews after half of it.
  int32_t Expiry() const { return FExpiry; }
  void SetExpiry(int32_t Value) { FExpiry = Value; }
  TqorStringList& PrivateKey() { return FPrivateKey; }
  const TqorStringList& PrivateKey() const { return FPrivateKey; }
  void SetPrivateKey(const TqorStringList& Value);
  const std::string& PrivateKeyId() const { return FPrivateKeyId; }
  void SetPrivateKeyId(const std::string& Value) { FPrivateKeyId = Value; }
  const std::string& ProjectId() const { return FProjectId; }
  void SetProjectId(const std::string& Value) { FProjectId = Value; }
  const std::string& Subject() const { return FSubject; }
  void SetSubject(const std::string& Value) { FSubject = Value; }

 private:
  TqorHTTP_JWT_Algorithm FAlgorithm = jwtRS256;
  std::string FAPI_Endpoint;
  std::string FClientEmail;
  int32_t FExpiry = 3600;
  TqorStringList FPrivateKey;
  std::string FPrivateKeyId;
  std::string FProjectId;
  std::string FSubject;
};

class TqorHTTP_Google_Cloud_Options : public TqorPersistent {
 public:
  TqorHTTP_Google_Cloud_Options();
  ~TqorHTTP_Google_Cloud_Options() override;

  void Assign(const TqorPersistent& Source) override;

  TqorGoogleCloudAuthentication Authentication() const { return FAuthentication; }
  void SetAuthentication(TqorGoogleCloudAuthentication Value) { FAuthentication = Value; }
  TqorHTTP_Google_Cloud_JWT_Options& JWT() { return *FJWT; }
  const TqorHTTP_Google_Cloud_JWT_Options& JWT() const { return *FJWT; }
  void SetJWT(const TqorHTTP_Google_Cloud_JWT_Options& Value);
  TqorHTTP_Google_Cloud_OAuth2_Options& OAuth2() { return *FOAuth2; }
  const TqorHTTP_Google_Cloud_OAuth2_Options& OAuth2() const { return *FOAuth2; }
  void SetOAuth2(const TqorHTTP_Google_Cloud_OAuth2_Options& Value);

 private:
  TqorGoogleCloudAuthentication FAuthentication = gcaOAuth2;
  std::unique_ptr<TqorHTTP_Google_Cloud_JWT_Options> FJWT;
  std::unique_ptr<TqorHTTP_Google_Cloud_OAuth2_Options> FOAuth2;
};

// Traffic log switch of the client; Assign takes any TqorSocketLogFile.
class TqorGoogleCloudLogFile : public TqorTCPLogFile {};

// Every backslash-n pair becomes CR LF; a backslash before anything else stays.
std::string qorConvertLineBreaks(std::string_view Text);

// Reads a service-account key file into JWT: "project_id", "client_email",
// "private_key_id" and "private_key", each only when present. Values are
// the characters between their quotes, JSON escapes not decoded. An empty
// file changes nothing; a file that cannot be opened raises EFOpenError
// "Cannot open file "%s". %s" and changes nothing.
void qorLoadGoogleKeyFile(const std::string& FileName, TqorHTTP_Google_Cloud_JWT_Options& JWT);
