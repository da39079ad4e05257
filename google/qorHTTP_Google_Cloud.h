#pragma once
// Google Cloud options (authentication mode, OAuth2 and service-account
// groups, log switch) and the client core: requests through one request
// client, the authentication step with its token sources, and the JWT-bearer
// token exchange. The key-file loader is google/qorHTTP_Google_KeyFile.h.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/qorBase_Classes.h"
#include "common/qorDateTime.h"
#include "common/qorHTTP_Classes.h"
#include "common/qorTCP_Classes.h"
#include "google/qorHTTP_Google_Credentials.h"
#include "google/qorHTTP_Google_KeyFile.h"
#include "http/qorHTTP_Client.h"
#include "http/qorProxyEnvironment.h"
#include "jwt/qorHTTP_JWT_Client.h"
#include "oauth/qorHTTP_OAuth2_Client.h"

// gcaADC: Application Default Credentials (google/qorHTTP_Google_Credentials.h).
enum TqorGoogleCloudAuthentication : uint8_t { gcaOAuth2, gcaJWT, gcaADC };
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

// Settings of Application Default Credentials.
class TqorHTTP_Google_Cloud_ADC_Options : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;

  // A credential file to use; empty: the lookup finds one.
  const std::string& CredentialsFile() const { return FCredentialsFile; }
  void SetCredentialsFile(const std::string& Value) { FCredentialsFile = Value; }
  // A service account to act as (its email); empty: the source's own
  // identity. Also taken by the gcaOAuth2 route: the browser sign-in then
  // asks for the cloud-platform scope, and requests carry the service
  // account's token.
  const std::string& ImpersonateServiceAccount() const { return FImpersonateServiceAccount; }
  void SetImpersonateServiceAccount(const std::string& Value) { FImpersonateServiceAccount = Value; }
  // True (default): the lookup reads this process's environment; false: Environment.
  bool UseProcessEnvironment() const { return FUseProcessEnvironment; }
  void SetUseProcessEnvironment(bool Value) { FUseProcessEnvironment = Value; }
  const TqorGoogleEnvironment& Environment() const { return FEnvironment; }
  // Sets the environment the lookup reads, and UseProcessEnvironment false.
  void SetEnvironment(const TqorGoogleEnvironment& Value) {
    FEnvironment = Value;
    FUseProcessEnvironment = false;
  }
  // The environment the lookup reads now.
  TqorGoogleEnvironment EffectiveEnvironment() const;

 private:
  std::string FCredentialsFile;
  std::string FImpersonateServiceAccount;
  bool FUseProcessEnvironment = true;
  TqorGoogleEnvironment FEnvironment;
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
  TqorHTTP_Google_Cloud_ADC_Options& ADC() { return *FADC; }
  const TqorHTTP_Google_Cloud_ADC_Options& ADC() const { return *FADC; }
  void SetADC(const TqorHTTP_Google_Cloud_ADC_Options& Value);

 private:
  TqorGoogleCloudAuthentication FAuthentication = gcaOAuth2;
  std::unique_ptr<TqorHTTP_Google_Cloud_ADC_Options> FADC;
  std::unique_ptr<TqorHTTP_Google_Cloud_JWT_Options> FJWT;
  std::unique_ptr<TqorHTTP_Google_Cloud_OAuth2_Options> FOAuth2;
};

// Traffic log switch of the client; Assign takes any TqorSocketLogFile.
class TqorGoogleCloudLogFile : public TqorTCPLogFile {};

// The error of a request whose browser sign-in ended its wait without a token.
inline constexpr const char* qorSignInNotCompletedError = "sign_in_not_completed";

// Google's endpoints.
inline constexpr const char* qorGoogleOAuth2AuthURL = "https://accounts.google.com/o/oauth2/auth";
inline constexpr const char* qorGoogleOAuth2TokenURL = "https://accounts.google.com/o/oauth2/token";

// Google refuses an assertion whose iat lies further than this in the future.
inline constexpr int64_t qorGoogleClockSkewLimit = 60;

// What the reply of the last token exchange said, for the checks made on it.
struct TqorGoogleTokenExchange {
  bool Replied = false;  // a reply of any status came
  int HTTPStatus = 0;
  int64_t ExpiresIn = -1;  // seconds of the token it gave, -1 when it gave none
  // Seconds this machine's clock is ahead (+) or behind (-) the endpoint's
  // Date header; nothing when the reply had none.
  std::optional<int64_t> ClockSkew;
};

// An HTTP date (IMF-fixdate) as seconds since 1970, or nothing.
std::optional<int64_t> qorParseHTTPDate(const std::string& Text);

class TqorHTTP_Google_Cloud_Base : public TqorComponent_Base {
 public:
  using TqorComponent_Base::TqorComponent_Base;
};

class TqorHTTP_Google_Cloud_Client : public TqorHTTP_Google_Cloud_Base {
 public:
  explicit TqorHTTP_Google_Cloud_Client(TqorComponent_Base* AOwner = nullptr);
  ~TqorHTTP_Google_Cloud_Client() override;

  TqorGoogleCloudLogFile& LogFile() { return *FLogFile; }
  const TqorGoogleCloudLogFile& LogFile() const { return *FLogFile; }
  void SetLogFile(const TqorGoogleCloudLogFile& Value) { FLogFile->Assign(Value); }
  TqorHTTP_Google_Cloud_Options& GoogleCloudOptions() { return *FGoogleCloudOptions; }
  const TqorHTTP_Google_Cloud_Options& GoogleCloudOptions() const { return *FGoogleCloudOptions; }
  void SetGoogleCloudOptions(const TqorHTTP_Google_Cloud_Options& Value) { FGoogleCloudOptions->Assign(Value); }

  // Raised on the thread the token source reports from, with this client as Sender.
  TqorOnAuthToken OnAuthToken() const { return FOnAuthToken.Get(); }
  void SetOnAuthToken(TqorOnAuthToken Value) { FOnAuthToken.Set(std::move(Value)); }
  TqorOnAuthTokenError OnAuthTokenError() const { return FOnAuthTokenError.Get(); }
  void SetOnAuthTokenError(TqorOnAuthTokenError Value) { FOnAuthTokenError.Set(std::move(Value)); }

  void LoadSettingsFromFile(const std::string& aFileName) { DoLoadSettingsFromFile(aFileName); }
  // Releases the JWT client and the request client; the next request makes
  // them again from the options. The OAuth2 client and the cached exchange
  // token stay.
  void Clear() { DoClear(); }
  // Why the last request got no reply; empty when a reply of any status
  // came (the reply text is then the result).
  std::string NoReplyReason() const;
  // A header of the last request's reply by its lower-case name ("retry-after"),
  // empty when the reply had none or no reply came.
  std::string ReplyHeader(const std::string& Name) const;
  // Runs the authentication step, then refreshes through the request client.
  bool RefreshToken(const std::string& aToken);
  // The credential the next request would carry, obtained as a request
  // obtains it (exchange, signed JWT or sign-in) but without sending one.
  // Renew drops the held token first, so that a new one is obtained. Expiry
  // is in UTC days (qorNowUTC); 0 when the route gives none (OAuth2).
  TqorHTTP2_TokenHook::TAuthToken AccessToken(bool Renew);
  // On the OAuth2 route: a token other than Refused, the held one or else
  // one from the refresh token, never by a browser sign-in. Empty, with Why,
  // when no refresh token is held or the token endpoint refused it.
  TqorHTTP2_TokenHook::TAuthToken RenewOAuth2TokenWithoutSignIn(const std::string& Refused, std::string& Why);
  // Trust anchors the requests use (empty: the system trust store).
  std::string RootCertFile() const { return GetRootCertFile(); }
  // On the gcaADC route: the source the options lead to (made, and its file
  // read, when none is held or the options changed), for a person, e.g.
  // "authorized user from gcloud (/home/u/.config/gcloud/...)". Raises what
  // the lookup or the file raise.
  std::string CredentialSourceDescription();
  // The quota project API requests name (x-goog-user-project): the gcaADC
  // route's source's, once it is made; empty otherwise.
  std::string QuotaProject() const;
  // On the gcaADC route: the project when none is given, and where it came from.
  TqorGoogleProject CredentialSourceProject();
  // The proxy of every connection the client makes, chosen by its URL: the
  // API's requests, the token exchange and the sign-in's token requests.
  // Empty (the default): direct; the environment is read only by programs.
  // Set it before the first request: the sign-in's client takes it when
  // it is made.
  TqorProxySettings& Proxy() { return FProxy; }
  const TqorProxySettings& Proxy() const { return FProxy; }
  void SetProxy(const TqorProxySettings& Value) { FProxy.Assign(Value); }
  // The last JWT-bearer exchange's reply; Replied is false before any.
  TqorGoogleTokenExchange LastTokenExchange() const;
  // From any thread: ends the browser sign-in that a request of this client
  // waits for, at once: the listener closes, nothing is sent, and the
  // request raises EAuthenticationError with qorSignInCancelledError. A
  // request that has not reached its sign-in yet ends there. Does nothing
  // while no request runs; the next request may sign in again.
  void CancelSignIn();
  // How long a request waits for the browser sign-in (milliseconds, default
  // 60,000). When it ends without a token the request raises
  // EAuthenticationError with qorSignInNotCompletedError and sends nothing.
  int SignInWaitMs() const { return FSignInWaitMs; }
  void SetSignInWaitMs(int Value) { FSignInWaitMs = Value; }

 protected:
  // The API's OAuth2 scope, one per line.
  virtual std::string GetAPIScope() = 0;
  // "GET", "POST", "PUT", "PATCH" or "DELETE" (case-sensitive); any other
  // method sends nothing and gives empty text. Bodies go out as UTF-8.
  virtual std::string DoRequest(const std::string& Method, const std::string& URL, const std::string& Body);
  virtual void OnAuthTokenEvent(TqorPersistent* Sender, const std::string& TokenType, const std::string& Token,
                                const std::string& Data);
  virtual void OnAuthTokenErrorEvent(TqorPersistent* Sender, const std::string& Error,
                                     const std::string& ErrorDescription, const std::string& Data);
  // The JWT-bearer exchange: posts a freshly signed assertion to the token
  // endpoint and hands the access token to HTTPClient.
  virtual void DoExchangeJWT(TqorHTTPClient& HTTPClient);
  virtual void DoClear();
  virtual void DoLoadSettingsFromFile(const std::string& aFileName);

  // Where the client goes: Google's endpoints. A test build overrides these
  // to reach an emulator; they are not settings.
  virtual std::string GetJWTTokenURL() const { return qorGoogleJWTTokenURL; }
  // The audience of the exchange JWT: the token endpoint's URL as Google
  // names it, also when an emulator answers at another address.
  virtual std::string GetJWTTokenAudience() const { return GetJWTTokenURL(); }
  virtual std::string GetOAuth2AuthURL() const { return qorGoogleOAuth2AuthURL; }
  virtual std::string GetOAuth2TokenURL() const { return qorGoogleOAuth2TokenURL; }
  // The gcaADC route's endpoints: IAM Credentials (impersonation by the
  // email of the options) and STS (an external_account file naming none).
  // The refresh-token and JWT-bearer grants go to GetJWTTokenURL.
  virtual std::string GetIAMCredentialsURL() const { return qorGoogleIAMCredentialsURL; }
  virtual std::string GetSTSTokenURL() const { return qorGoogleSTSTokenURL; }
  // Where the gcaADC route goes, made from the overridable URLs above.
  virtual TqorGoogleCredentialEndpoints GetCredentialEndpoints() const;
  // Trust anchors (PEM file) of the request client and of the OAuth2
  // client's token requests; empty keeps the system trust store. Certificate
  // verification stays on either way.
  virtual std::string GetRootCertFile() const { return {}; }

  // State, for descendants.
  const std::string& JWTToken() const { return FJWTToken; }
  // UTC days (qorNowUTC), so that a daylight-saving change does not move it.
  TDateTime JWTExpires() const { return FJWTExpires; }
  TqorHTTPClient* HTTPClient() const { return FHTTPClient.get(); }
  TqorHTTPComponentClient_JWT* JWTClient() const { return FJWT.get(); }
  TqorHTTPComponentClient_OAuth2* OAuth2Client() const { return FOAuth2.get(); }
  // The gcaADC route's source; none before its first request.
  TqorGoogleCredentialSource* CredentialSource() const { return FCredentialSource.get(); }

 private:
  TqorHTTPClient& GetHTTPClient();
  // The token endpoint's own request client: an exchange never switches the
  // API's kept connection to another host.
  TqorHTTPClient& GetExchangeClient();
  std::unique_ptr<TqorHTTPClient> NewRequestClient();
  TqorHTTPComponentClient_OAuth2& GetOAuth2();
  TqorHTTPComponentClient_JWT& GetJWT();
  void DoAuthentication(TqorHTTPClient& HTTPClient);
  static std::string ConvertLineBreaks(const std::string& Text) { return qorConvertLineBreaks(Text); }
  // Unbinds the OAuth2 client's token events from the request client.
  void DetachOAuth2();

  // What a token source was configured from; the next request compares it
  // with the options, so a corrected field takes effect without a restart.
  struct TJWTSettings {
    TqorHTTP_JWT_Algorithm Algorithm = jwtNone;
    std::string PrivateKeyId, ClientEmail, Subject, API_Endpoint, PrivateKey;
    int32_t Expiry = 0;
    bool operator==(const TJWTSettings&) const = default;
  };
  struct TOAuth2Settings {
    std::string ClientId, ClientSecret, LocalIP, RedirectURL;
    int32_t LocalPort = 0;
    bool Impersonating = false;
    bool operator==(const TOAuth2Settings&) const = default;
  };
  // The account and key an exchange token was obtained with.
  struct TTokenOwner {
    TqorHTTP_JWT_Algorithm Algorithm = jwtNone;
    std::string ClientEmail, PrivateKeyId, PrivateKey;
    bool operator==(const TTokenOwner&) const = default;
  };
  TJWTSettings CurrentJWTSettings() const;
  TOAuth2Settings CurrentOAuth2Settings() const;
  static TTokenOwner OwnerOf(const TJWTSettings& Settings);
  // Releases a token source made from settings the options no longer hold,
  // with the tokens that belong to it.
  void DropOutdatedSources(TqorHTTPClient& HTTPClient);
  void DropCachedToken(TqorHTTPClient& HTTPClient);
  // True when Reply is the API's refusal of the credential.
  static bool IsUnauthenticated(TqorHTTPClient& HTTPClient, const std::string& Reply);

  // Counts a running request for CancelSignIn; the last one to end lets
  // the OAuth2 client sign in again.
  class TRequestScope;
  // Hands FOAuth2 (made lazily on the sending thread) to CancelSignIn, with
  // the two fields below. Recursive: a cancel raises the token error, whose
  // handler may cancel again.
  std::recursive_mutex FSignInLock;
  int FRequestsRunning = 0;
  bool FSignInCancelled = false;

  TqorProxySettings FProxy;
  std::unique_ptr<TqorHTTPClient> FHTTPClient;
  std::unique_ptr<TqorHTTPClient> FExchangeClient;
  // Written by the exchange, on whichever thread renews the token.
  mutable std::mutex FExchangeLock;
  TqorGoogleTokenExchange FLastExchange;
  std::string FRequestFailure;  // a request that stopped before the request client
  int FSignInWaitMs = 60000;
  std::string DoVerb(const std::string& Method, const std::string& URL, const std::string& Body);
  std::unique_ptr<TqorHTTPComponentClient_OAuth2> FOAuth2;
  TJWTSettings FJWTSettings;
  TOAuth2Settings FOAuth2Settings;
  TTokenOwner FJWTTokenOwner;
  // The last authentication step handed the request client the cached token.
  bool FCachedTokenInstalled = false;
  // The credential source whose token the last authentication step installed.
  TqorGoogleCredentialSource* FInstalledFrom = nullptr;
  std::string FJWTToken;
  TDateTime FJWTExpires = 0;
  std::unique_ptr<TqorHTTPComponentClient_JWT> FJWT;
  // The gcaADC route: its source, what it was made from, its slot in the
  // request client, and the route the held token was made on.
  struct TADCSettings {
    std::string CredentialsFile, ImpersonateServiceAccount;
    TqorGoogleEnvironment Environment;
    TqorGoogleCredentialEndpoints Endpoints;
    std::string Scope;
    bool operator==(const TADCSettings&) const = default;
  };
  TADCSettings CurrentADCSettings();
  TqorGoogleCredentialSource& GetCredentialSource();
  void DoADCAuthentication(TqorHTTPClient& HTTPClient);
  // The gcaOAuth2 route acting as a service account: the signed-in user's
  // token (held by the exchange client) traded at IAM Credentials.
  void DoSignInImpersonation(TqorHTTPClient& HTTPClient, const std::string& Email);
  std::string SignedInUserToken();
  // Installs Source's token in HTTPClient with Slot as its JWT slot.
  void InstallSourceToken(TqorHTTPClient& HTTPClient, TqorGoogleCredentialSource& Source,
                          TqorHTTPComponentClientAuthToken_Base& Slot);
  std::unique_ptr<TqorGoogleCredentialSource> FSignInSource;
  std::unique_ptr<TqorHTTPComponentClientAuthToken_Base> FSignInSlot;
  std::string FSignInEmail;
  // Removes or sets the quota project line of the API requests.
  void SetUserProjectLine(TqorHTTPClient& HTTPClient, const std::string& Project);
  std::unique_ptr<TqorGoogleCredentialSource> FCredentialSource;
  std::unique_ptr<TqorHTTPComponentClientAuthToken_Base> FCredentialSlot;
  TADCSettings FADCSettings;
  // The route the held token was made on (the sign-in acting as a service
  // account counts as a route of its own).
  std::optional<int> FHeldRoute;
  std::unique_ptr<TqorGoogleCloudLogFile> FLogFile;
  std::unique_ptr<TqorHTTP_Google_Cloud_Options> FGoogleCloudOptions;
  TqorGuardedEvent<TqorOnAuthToken> FOnAuthToken;
  TqorGuardedEvent<TqorOnAuthTokenError> FOnAuthTokenError;
};
