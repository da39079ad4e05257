// The emulator's credentials side: the service accounts and OAuth clients it
// knows, the token endpoint's grants, the sign-in page, and the access tokens
// it issued (so that FCM can check a bearer). Time is always passed in: the
// request's arrival time, so tests decide what has expired.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "emulator/emuService.h"

namespace emu {

using Clock = std::chrono::system_clock;

struct emuPKeyDeleter {
  void operator()(EVP_PKEY* P) const { EVP_PKEY_free(P); }
};
using emuPKey = std::unique_ptr<EVP_PKEY, emuPKeyDeleter>;

// The outcome of checking a send's Authorization field.
enum class emuBearer { Ok, Missing, Unknown, Expired, WrongProject };

// Whom a token was issued to and by which grant: for the records, and for
// FCM's rule that user credentials name a quota project.
struct emuTokenOrigin {
  // jwt-bearer, self-signed-jwt, authorization_code, refresh_token,
  // client_credentials, impersonation, token-exchange, metadata, control
  std::string Grant;
  // As IAM names members: serviceAccount:EMAIL, user:EMAIL, client:ID,
  // principal://iam.googleapis.com/... (a federated subject)
  std::string Principal;
  bool AuthorizedUser = false;  // from an authorized_user file's refresh token
  bool SendScope = true;        // its scopes hold firebase.messaging or cloud-platform
};

// Who may act for which service account (IAM's roles/iam.serviceAccountTokenCreator):
// a principal as emuTokenOrigin names it, or "*"; a service account's email, or "*".
struct emuImpersonation {
  std::string Principal, ServiceAccount;
};

struct emuAuthOptions {
  std::string TokenURI;
  std::string PublicURL;
  int TokenLifetimeSeconds = 3599;
  int JwtClockSkewSeconds = 300;
  bool AutoApprove = false;
  std::vector<emuImpersonation> Impersonation;
  // The subject tokens STS takes: given, or read from files at each exchange
  // (so a test may rotate them); the audience it expects (empty: any).
  std::vector<std::string> StsSubjectTokens, StsSubjectTokenFiles;
  std::string StsAudience;
  std::string MetadataEmail, MetadataProject;  // the metadata server's default service account and project
};

class emuAuth {
 public:
  explicit emuAuth(emuAuthOptions O);

  // A service-account key file's text; File names it in errors. Throws std::runtime_error.
  void AddServiceAccount(const std::string& KeyFileJson, const std::string& File);
  // An OAuth client file's text ({"installed":{...}} or {"web":{...}}).
  void AddOAuthClient(const std::string& ClientJson, const std::string& File);
  // An authorized_user file's text (gcloud's application default credentials).
  void AddAuthorizedUser(const std::string& FileJson, const std::string& File);
  void AddImpersonation(emuImpersonation Rule);
  void AddStsSubjectToken(std::string Token);
  std::vector<std::string> Projects() const;
  // The credentials it takes, without their secrets, for the control API.
  std::string CredentialsJson() const;
  void SetAutoApprove(bool On) { FAutoApprove.store(On, std::memory_order_relaxed); }
  bool AutoApprove() const { return FAutoApprove.load(std::memory_order_relaxed); }

  // POST /token (and Google's older token paths). Grant names the grant type for counts.
  emuReply Token(const emuRequest& R, std::string& Grant);
  // GET /o/oauth2/auth: the form, or at once the redirect when auto-approving.
  emuReply AuthorizePage(const emuRequest& R);
  // POST /o/oauth2/approve: the form's answer.
  emuReply Approve(const emuRequest& R);

  // POST /v1/projects/-/serviceAccounts/EMAIL:generateAccessToken (IAM Credentials).
  // Caller gets the origin of the bearer that asked.
  emuReply GenerateAccessToken(const emuRequest& R, const std::string& Email, std::string& Outcome,
                               emuTokenOrigin& Caller);
  // POST /v1/token (Security Token Service): token exchange.
  emuReply StsToken(const emuRequest& R, std::string& Outcome);
  // The metadata server's requests.
  emuReply Metadata(const emuRequest& R, std::string& Outcome);

  // A bearer as FCM checks it; Project is the one in the URL. Origin, when
  // given, points at the token's origin (valid until this thread's next check).
  emuBearer CheckBearer(std::string_view Authorization, Clock::time_point Now, std::string_view Project,
                        const emuTokenOrigin** Origin = nullptr);
  // Every issued token expires now (the control API's expire-tokens).
  size_t ExpireAll();
  size_t IssuedCount() const;

  // Issues an access token for Project (empty: any) valid for Lifetime.
  std::string Issue(const std::string& Project, Clock::time_point Now, std::chrono::seconds Lifetime,
                    emuTokenOrigin Origin = {});

 private:
  struct Account {
    emuPKey Key;
    std::string KeyId, Project;
  };
  struct Client {
    std::string Secret, Project;
    std::vector<std::string> RedirectURIs;
  };
  struct Issued {
    Clock::time_point Expiry;
    std::string Project;
    emuTokenOrigin Origin;
  };
  struct User {
    std::string ClientId, Secret, Account, QuotaProject;
  };
  struct Code {
    std::string ClientId, RedirectURI, Challenge, Method, Scope;
    Clock::time_point Expiry;
  };
  struct Refresh {
    std::string ClientId, Scope, Project;
  };
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    mutable std::shared_mutex Lock;
    std::unordered_map<std::string, Issued> Tokens;
  };

  emuReply JwtBearer(const std::map<std::string, std::string>& P, Clock::time_point Now);
  emuReply AuthorizationCode(const std::map<std::string, std::string>& P, const emuRequest& R, Clock::time_point Now);
  emuReply RefreshToken(const std::map<std::string, std::string>& P, const emuRequest& R, Clock::time_point Now);
  emuReply ClientCredentials(const std::map<std::string, std::string>& P, const emuRequest& R, Clock::time_point Now);
  // The client a request names and proves (form or Basic): its id and
  // project; false with the reply in Error.
  bool AuthenticateClient(const std::map<std::string, std::string>& P, const emuRequest& R, std::string& ClientId,
                          std::string& Project, emuReply& Error) const;
  // The client id and secret a request gives, in its form or as HTTP Basic.
  static void ClientOf(const std::map<std::string, std::string>& P, const emuRequest& R, std::string& ClientId,
                       std::string& Secret);
  // A refresh token of an authorized_user file; false when it is none of theirs.
  bool UserRefresh(const std::map<std::string, std::string>& P, const emuRequest& R, Clock::time_point Now,
                   emuReply& Reply);
  bool MayImpersonate(const std::string& Principal, const std::string& Email) const;
  emuTokenOrigin SignInOrigin(const std::string& Grant, const std::string& ClientId) const;
  // An "Approve" turned into the redirect with a code (or the error page).
  emuReply Authorize(const std::map<std::string, std::string>& P, bool Approved, Clock::time_point Now);
  // A self-signed JWT as a bearer: checked once, then remembered like an issued token.
  emuBearer CheckSelfSigned(const std::string& Jwt, Clock::time_point Now, std::string_view Project,
                            const emuTokenOrigin** Origin);
  Shard& ShardOf(std::string_view Token) { return FShards[std::hash<std::string_view>{}(Token) % kShards]; }

  emuAuthOptions FOptions;
  mutable std::shared_mutex FAccountsLock;  // written at start, read on grants
  std::map<std::string, Account> FAccounts;
  std::map<std::string, Client> FClients;
  std::map<std::string, User> FUsers;  // by refresh token
  std::vector<emuImpersonation> FImpersonation;
  std::vector<std::string> FStsTokens;
  std::mutex FGrantsLock;  // codes and refresh tokens: the sign-in flow, not the send path
  std::unordered_map<std::string, Code> FCodes;
  std::unordered_map<std::string, Refresh> FRefresh;
  std::array<Shard, kShards> FShards;
  std::atomic<uint64_t> FGeneration{1};  // bumped when tokens expire on command: threads' caches then miss
  std::atomic<bool> FAutoApprove;
};

// The parts of form text (or a JSON object) as name -> value; a name given
// twice is reported in Duplicate.
std::map<std::string, std::string> emuReadForm(std::string_view Body, std::string* Duplicate);
std::string emuBase64URLDecode(std::string_view Text, bool* Ok);

}  // namespace emu
