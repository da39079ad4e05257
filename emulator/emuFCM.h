// What pellucast-emulator answers: FCM HTTP v1, the token endpoint, the
// sign-in page, Instance ID, and the control API, behind emuService.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emulator/emuService.h"

namespace CLI {
class App;
}

namespace emu {

struct emuServiceOptions {
  // The URL clients reach the emulator at ("https://127.0.0.1:8443"); the
  // token_uri written into key files is this plus "/token". The program sets
  // it from its listener when the user gives none.
  std::string PublicURL;
  std::string TokenURI;               // empty: PublicURL + "/token"
  std::vector<std::string> Projects;  // known project ids; empty: any (a token still sends for its own project only)

  // Credentials it accepts.
  std::vector<std::string> ServiceAccountFiles;
  std::string MakeServiceAccountFile;  // written at start (fresh RSA key), then accepted
  std::string MakeServiceAccountProject = "emulated-project";
  std::vector<std::string> OAuthClientFiles;
  std::string MakeOAuthClientFile;
  bool AutoApprove = false;         // the sign-in page redirects at once instead of showing its form
  int TokenLifetimeSeconds = 3599;  // expires_in of issued access tokens, as Google gives it
  int JwtClockSkewSeconds = 300;    // how far an assertion's iat may lie ahead of this clock

  // Credentials without key files.
  std::vector<std::string> AuthorizedUserFiles;  // gcloud's authorized_user files: their refresh tokens are taken
  std::string MakeAuthorizedUserFile;            // written at start, then taken
  // FCM refuses an authorized_user's token without x-goog-user-project (403, "requires a quota project").
  bool RequireQuotaProject = true;
  std::vector<std::string> Impersonation;  // "PRINCIPAL=SERVICE_ACCOUNT", either "*"
  std::vector<std::string> StsSubjectTokens, StsSubjectTokenFiles;
  std::string StsAudience;                     // empty: any
  std::string MetadataEmail, MetadataProject;  // empty: PROJECT-compute@developer..., --make-project

  // Devices.
  bool AcceptAnyToken = false;   // any well-formed token is a device (benchmarks)
  bool AcceptAnyBearer = false;  // any bearer is taken, none is still 401 (h2load, which cannot get one)
  std::string DevicesFile;       // JSON lines: {"token","app","platform","topics":[...]} or plain tokens

  // Rates, per minute; 0 for no limit.
  long long ProjectQuotaPerMinute = 600000;
  long long DeviceRatePerMinute = 0;
  long long TopicRatePerMinute = 0;

  std::string FaultsFile;   // JSON lines, one fault each
  std::string RecordsFile;  // JSON lines, one request each; records are kept only when asked
  bool Records = false;     // keep records in memory for the control API's GET /records
  size_t RecordsKept = 10000;
  int DateOffsetSeconds = 0;  // every reply's Date header this far off (clock skew)
};

// Registers the service's options on App, into O.
void emuAddServiceOptions(CLI::App& App, emuServiceOptions& O);
// Parses Args (the service's options only, without the program name) into O.
// Returns an error text (what is wrong and what to give instead), empty on success.
std::string emuParseServiceOptions(const std::vector<std::string>& Args, emuServiceOptions& O);
// The help text of the service's options, with the source of each behaviour.
std::string emuServiceHelp();

// Makes the service; writes the files it was asked to make. Throws
// std::runtime_error with what failed and where (an unreadable key file, a
// faults file's bad line).
std::unique_ptr<emuService> emuMakeService(const emuServiceOptions& O);

// Writes a service-account key file (fresh 2048-bit RSA key, mode 0600) for
// Project whose token_uri is TokenURI. Throws std::runtime_error on failure.
void emuWriteServiceAccount(const std::string& File, const std::string& Project, const std::string& TokenURI);
// Writes an authorized_user file as gcloud writes application default
// credentials (client_id, client_secret, refresh_token, quota_project_id
// Project, mode 0600).
void emuWriteAuthorizedUser(const std::string& File, const std::string& Project);
// Writes an OAuth client file ({"installed":{client_id, client_secret, ...}}, mode 0600).
void emuWriteOAuthClient(const std::string& File, const std::string& Project, const std::string& PublicURL,
                         const std::string& TokenURI);

}  // namespace emu
