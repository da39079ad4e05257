#pragma once
// Credential sources found the way Google's own tools find them
// (Application Default Credentials): the lookup order, the credential file
// types, the metadata server of Google Cloud, impersonation of a service
// account from any source, and the project when none is given. Each source
// holds its token under the one token rule (common/qorTokenExpiry.h).
//
// The environment is passed in as data, so a caller (or a test) decides what
// the lookup sees. Secrets read from files (refresh tokens, subject tokens,
// private keys) stay in memory: no error, log or file gets them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/qorDateTime.h"
#include "common/qorHTTP_Classes.h"
#include "common/qorTokenExpiry.h"

// Google's endpoints, as their documentation names them.
inline constexpr const char* qorGoogleJWTTokenURL = "https://oauth2.googleapis.com/token";
inline constexpr const char* qorGoogleIAMCredentialsURL = "https://iamcredentials.googleapis.com";
inline constexpr const char* qorGoogleSTSTokenURL = "https://sts.googleapis.com/v1/token";
inline constexpr const char* qorGoogleMetadataHostName = "metadata.google.internal";
// The metadata server's fixed address: reached without asking a resolver,
// so that off Google Cloud nothing waits for DNS.
inline constexpr const char* qorGoogleMetadataAddress = "169.254.169.254";
// The scope a source token needs for IAM Credentials and STS.
inline constexpr const char* qorGoogleCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
// Sent with every API request of a source that names a quota project.
inline constexpr const char* qorGoogleUserProjectHeader = "x-goog-user-project";

enum TqorGoogleCredentialType : uint8_t {
  gctServiceAccount,              // "service_account": a key; JWT-bearer grant
  gctAuthorizedUser,              // "authorized_user": refresh-token grant
  gctImpersonatedServiceAccount,  // "impersonated_service_account": source + IAM Credentials
  gctExternalAccount,             // "external_account": subject token + STS exchange
  gctMetadataServer,              // the metadata server of Google Cloud
};

// Where the lookup found the credentials.
enum TqorGoogleCredentialOrigin : uint8_t {
  gcoGivenFile,       // a file the caller named
  gcoEnvironment,     // the file named by GOOGLE_APPLICATION_CREDENTIALS
  gcoGcloud,          // gcloud's application_default_credentials.json
  gcoMetadataServer,  // none of those: the metadata server
};

// "service account", "authorized user", ... for a person.
std::string qorGoogleCredentialTypeText(TqorGoogleCredentialType Type);
// The file's "type" member for a type ("service_account", ...); empty for the metadata server.
std::string qorGoogleCredentialTypeName(TqorGoogleCredentialType Type);

// The environment variables the lookup and the sources read, as data.
class TqorGoogleEnvironment {
 public:
  TqorGoogleEnvironment() = default;
  explicit TqorGoogleEnvironment(std::map<std::string, std::string> Values) : FValues(std::move(Values)) {}
  // The variables named below, as this process has them.
  static TqorGoogleEnvironment FromProcess();

  // Empty when unset.
  std::string Get(const std::string& Name) const;
  void Set(const std::string& Name, const std::string& Value) { FValues[Name] = Value; }
  const std::map<std::string, std::string>& Values() const { return FValues; }
  bool operator==(const TqorGoogleEnvironment&) const = default;

 private:
  std::map<std::string, std::string> FValues;
};
// The variables FromProcess takes: GOOGLE_APPLICATION_CREDENTIALS,
// CLOUDSDK_CONFIG, HOME, GCE_METADATA_HOST, GOOGLE_CLOUD_PROJECT,
// GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES.
extern const char* const qorGoogleEnvironmentNames[6];

// Where the sources go and how long they wait. Google's endpoints unless a
// test points them at an emulator; a URL a credential file names is used as
// the file names it.
struct TqorGoogleCredentialEndpoints {
  std::string TokenURL = qorGoogleJWTTokenURL;                 // refresh-token and JWT-bearer grants
  std::string TokenAudience = qorGoogleJWTTokenURL;            // aud of a key's assertion
  std::string IAMCredentialsURL = qorGoogleIAMCredentialsURL;  // impersonation by an email the caller gives
  std::string STSTokenURL = qorGoogleSTSTokenURL;              // when an external_account file names none
  std::string RootCertFile;              // PEM trust anchors of HTTPS requests; empty: the system's
  int MetadataConnectMs = 500;           // the metadata server's connect, at most 500
  int MetadataReplyMs = 3000;            // its reply, once connected
  int ExecutableTimeoutMs = 30000;       // a subject-token program, when its file says nothing
  int64_t ImpersonationLifetime = 3600;  // seconds asked of generateAccessToken
  bool operator==(const TqorGoogleCredentialEndpoints&) const = default;
};

// What the lookup found.
struct TqorGoogleCredentialsFound {
  TqorGoogleCredentialType Type = gctMetadataServer;
  TqorGoogleCredentialOrigin Origin = gcoMetadataServer;
  std::string FileName;      // empty for the metadata server
  std::string MetadataHost;  // host[:port] the metadata server is reached at
  // For a person: "authorized user from gcloud (/home/u/.config/gcloud/...)".
  std::string Description() const;
  // The same without the file: "authorized user from gcloud", "the metadata server".
  std::string Summary() const;
};

// Where the metadata server is reached: GCE_METADATA_HOST when set, else
// its fixed address (never a name to resolve).
std::string qorGoogleMetadataHost(const TqorGoogleEnvironment& Env);
// The host name a request to it carries (Host:): GCE_METADATA_HOST, or
// metadata.google.internal.
std::string qorGoogleMetadataHostHeader(const TqorGoogleEnvironment& Env);

// The lookup order: GivenFile when not empty; else GOOGLE_APPLICATION_CREDENTIALS;
// else $CLOUDSDK_CONFIG/application_default_credentials.json, or
// $HOME/.config/gcloud/application_default_credentials.json; else the
// metadata server (not contacted here). A file named (by the caller or the
// variable) that is missing raises Exception, saying which file and who
// named it; the file's type is read, and a type not taken is refused by name.
TqorGoogleCredentialsFound qorFindGoogleCredentials(const TqorGoogleEnvironment& Env,
                                                    const std::string& GivenFile = "");

// An access token and when it expires (UTC days, qorNowUTC).
struct TqorGoogleAccessToken {
  std::string Token;
  TqorTokenExpiry Expiry;
};

// The project when none is given, and where it came from.
struct TqorGoogleProject {
  std::string Id;    // empty: none found
  std::string From;  // "GOOGLE_CLOUD_PROJECT", "project_id of FILE", ..., "the metadata server"
};

// One credential source, made from what the lookup found (its file read
// once, at creation). Token may be called from any thread.
class TqorGoogleCredentialSource {
 public:
  virtual ~TqorGoogleCredentialSource();
  TqorGoogleCredentialSource(const TqorGoogleCredentialSource&) = delete;
  TqorGoogleCredentialSource& operator=(const TqorGoogleCredentialSource&) = delete;

  // The source for Found. Scope: the API's scope (one per line allowed).
  // ImpersonateEmail, when not empty, makes every token one of that service
  // account (IAM Credentials generateAccessToken, from this source's token).
  // A broken file raises Exception naming the file and what is wrong.
  static std::unique_ptr<TqorGoogleCredentialSource> Create(const TqorGoogleCredentialsFound& Found,
                                                            const TqorGoogleEnvironment& Env,
                                                            const TqorGoogleCredentialEndpoints& Endpoints,
                                                            const std::string& Scope,
                                                            const std::string& ImpersonateEmail = "");
  // The lookup, then Create.
  static std::unique_ptr<TqorGoogleCredentialSource> Find(const TqorGoogleEnvironment& Env,
                                                          const TqorGoogleCredentialEndpoints& Endpoints,
                                                          const std::string& Scope, const std::string& GivenFile = "",
                                                          const std::string& ImpersonateEmail = "");

  const TqorGoogleCredentialsFound& Found() const { return FFound; }
  // Found's description, with "as EMAIL" when impersonating.
  virtual std::string Description() const;
  const std::string& ImpersonateEmail() const { return FImpersonateEmail; }
  // The quota project API requests name in x-goog-user-project; empty: none.
  const std::string& QuotaProject() const { return FQuotaProject; }
  // GOOGLE_CLOUD_PROJECT, then the file's project_id or quota_project_id,
  // then the metadata server's project/project-id; Id empty when none.
  TqorGoogleProject Project();

  // The token to send at Now, by the one rule: the held one while it is
  // not expiring soon; else a new one; when getting it fails and the held
  // one has not expired, the held one. Raises EAuthenticationError, in the
  // source's own words, when there is none to send.
  TqorGoogleAccessToken Token(TDateTime Now);
  // Drops the held token: the next Token gets a new one.
  void Forget();

 protected:
  TqorGoogleCredentialSource(TqorGoogleCredentialsFound Found, TqorGoogleEnvironment Env,
                             TqorGoogleCredentialEndpoints Endpoints);
  // A new token from the source itself (before any impersonation).
  virtual TqorGoogleAccessToken Fetch(TDateTime Now, const std::string& Scope) = 0;
  // The project the source's file names, with where ("project_id of FILE").
  virtual TqorGoogleProject FileProject() const { return {}; }
  static void SetScopeOf(TqorGoogleCredentialSource& Source, const std::string& Scope) { Source.FScope = Scope; }

  TqorGoogleCredentialsFound FFound;
  TqorGoogleEnvironment FEnv;
  TqorGoogleCredentialEndpoints FEndpoints;
  std::string FScope;
  std::string FQuotaProject;
  std::string FImpersonateEmail;
  // Impersonation URL of the file (impersonated_service_account, external_account).
  std::string FImpersonationURL;

 private:
  TqorGoogleAccessToken FetchToSend(TDateTime Now);

  std::mutex FLock;
  TqorGoogleAccessToken FHeld;
};

// A credential source in a request client's token slot: Start delivers the
// source's token ("Bearer") through OnAuthToken, or raises the source's
// error; a token is reused until the one rule says renew.
class TqorGoogleCredentialTokenSource : public TqorHTTPComponentClientAuthToken_Base {
 public:
  explicit TqorGoogleCredentialTokenSource(TqorGoogleCredentialSource& Source) : FSource(Source) {}
  void Start() override;
  int64_t TokenRenewalSeconds() const override;

 private:
  TqorGoogleCredentialSource& FSource;
  TqorTokenExpiry FLast;
};

// Replaces the x-goog-user-project line of Lines by one naming Project
// (none when Project is empty).
void qorSetGoogleUserProjectLine(TqorStringList& Lines, const std::string& Project);

// IAM Credentials generateAccessToken: a token of the service account at URL
// (…/serviceAccounts/EMAIL:generateAccessToken), asked with SourceToken.
TqorGoogleAccessToken qorGoogleImpersonate(const std::string& URL, const std::string& SourceToken,
                                           const std::string& Scope, int64_t LifetimeSeconds,
                                           const std::string& RootCertFile, TDateTime Now);
// The generateAccessToken URL for EMAIL under Base (IAMCredentialsURL).
std::string qorGoogleImpersonationURL(const std::string& Base, const std::string& Email);
