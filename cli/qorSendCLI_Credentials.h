#pragma once
// Credentials of pellucast-send (service-account key file, the window's
// settings, browser sign-in with a kept refresh token), the FCM client they
// configure, and the checks made before sending.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "cli/qorSendCLI_Message.h"
#include "cli/qorSendCLI_Options.h"
#include "google/qorHTTP.h"

// A credential that cannot be used; the text says what and where, never the secret.
class EqorSendCredentials : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The FCM client with the program's endpoints.
class TqorSendCLI_FCMClient : public TqorHTTPGoogleCloud_FCM_Client {
 public:
  explicit TqorSendCLI_FCMClient(const TqorSendCLI_Options& Options);

  // Sends one request body and reads the reply into a result.
  TqorSendResult Send(const std::string& Project, const TqorSendInput& Input);
  // Where FCM and the token endpoints are reached, through which proxy,
  // one line each (for --verbose); never a password.
  std::string ProxyReport() const;
  // The refresh token of the sign-in, when the OAuth2 route ran.
  std::string OAuth2RefreshToken() const;
  // Where a clock outside the limit is reported when an exchange reads it
  // (once a run); nullptr says nothing.
  void SetClockWarnings(std::ostream* Value) { FClockWarnings = Value; }

  using TqorHTTP_Google_Cloud_Client::CredentialSource;
  using TqorHTTP_Google_Cloud_Client::OAuth2Client;

 protected:
  std::string GetFCMBaseURL() const override;
  std::string GetJWTTokenURL() const override;
  std::string GetJWTTokenAudience() const override { return qorGoogleJWTTokenURL; }
  std::string GetOAuth2AuthURL() const override;
  std::string GetOAuth2TokenURL() const override;
  std::string GetIAMCredentialsURL() const override;
  std::string GetSTSTokenURL() const override;
  std::string GetRootCertFile() const override { return FOptions.CAFile; }
  void DoExchangeJWT(TqorHTTPClient& HTTPClient) override;

 private:
  const TqorSendCLI_Options& FOptions;
  // The sign-in's refresh token as its reply brought it: the OAuth2 client
  // stores its own copy only after the access token has gone out.
  mutable std::mutex FLock;
  std::string FRefreshToken;
  std::ostream* FClockWarnings;
  std::atomic<bool> FClockWarned{false};
};

// What the credentials resolved to.
struct TqorSendCredentials {
  std::string Route;             // "key file", "settings", "oauth", "default credentials"
  std::string Source;            // the credential source for a person, e.g. "authorized user from gcloud (FILE)"
  std::string Project;           // --project, else the key file's or settings' project, or the lookup's
  std::string ProjectFrom;       // where Project came from ("--project", "GOOGLE_CLOUD_PROJECT", ...)
  std::string ClientEmail;       // service account, when one
  std::string KeySource;         // where the key came from (file name)
  std::string RefreshTokenFile;  // OAuth2: where the refresh token is kept
  bool StoredRefreshToken = false;
};

// Configures Client from the options. Raises EqorSendCredentials.
TqorSendCredentials qorSetupSendCredentials(const TqorSendCLI_Options& Options, TqorSendCLI_FCMClient& Client);

// Offers a kept refresh token to the client (OAuth2 route), true when it
// gave an access token.
bool qorUseStoredRefreshToken(const TqorSendCLI_Options& Options, TqorSendCLI_FCMClient& Client,
                              TqorSendCredentials& Credentials, std::ostream& Err);
// Keeps the sign-in's refresh token protected for the next run.
void qorKeepRefreshToken(const TqorSendCLI_Options& Options, TqorSendCLI_FCMClient& Client,
                         const TqorSendCredentials& Credentials);

// The folder of the program's own data: qorUserDataFolder's "pellucast".
// Raises Exception when no folder can be known.
std::string qorSendDataFolder();

// The service account's key: problems found, one per line; empty when it looks right.
std::string qorCheckServiceAccount(const TqorHTTP_Google_Cloud_JWT_Options& JWT, const std::string& Project);
// The same for the key alone, without the project.
std::string qorCheckServiceAccountKey(const TqorHTTP_Google_Cloud_JWT_Options& JWT);

// --check: whether these credentials can send, found by sending as a real
// run would (one token exchange, one validate_only message to a topic when a
// project is known; on the OAuth2 route the kept sign-in's refresh, never a
// browser sign-in); prints each step's finding on Out. Returns the exit
// status: 0 only when every step passed.
int qorRunSendCheck(const TqorSendCLI_Options& Options, TqorSendCLI_FCMClient& Client,
                    const TqorSendCredentials& Credentials, std::ostream& Out);
// The topic the check's validate_only message is addressed to.
inline constexpr const char* qorSendCheckTopic = "pellucast-check";

// Service account's options of a configured client (for the checks).
const TqorHTTP_Google_Cloud_JWT_Options& qorClientJWT(TqorSendCLI_FCMClient& Client);
