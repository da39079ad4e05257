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

#include "emulator/emuService.h"

namespace emu {

using Clock = std::chrono::system_clock;

struct emuPKeyDeleter {
  void operator()(EVP_PKEY* P) const { EVP_PKEY_free(P); }
};
using emuPKey = std::unique_ptr<EVP_PKEY, emuPKeyDeleter>;

// The outcome of checking a send's Authorization field.
enum class emuBearer { Ok, Missing, Unknown, Expired, WrongProject };

struct emuAuthOptions {
  std::string TokenURI;
  std::string PublicURL;
  int TokenLifetimeSeconds = 3599;
  int JwtClockSkewSeconds = 300;
  bool AutoApprove = false;
};

class emuAuth {
 public:
  explicit emuAuth(emuAuthOptions O);

  // A service-account key file's text; File names it in errors. Throws std::runtime_error.
  void AddServiceAccount(const std::string& KeyFileJson, const std::string& File);
  // An OAuth client file's text ({"installed":{...}} or {"web":{...}}).
  void AddOAuthClient(const std::string& ClientJson, const std::string& File);
  std::vector<std::string> Projects() const;
  void SetAutoApprove(bool On) { FAutoApprove.store(On, std::memory_order_relaxed); }
  bool AutoApprove() const { return FAutoApprove.load(std::memory_order_relaxed); }

  // POST /token (and Google's older token paths). Grant names the grant type for counts.
  emuReply Token(const emuRequest& R, std::string& Grant);
  // GET /o/oauth2/auth: the form, or at once the redirect when auto-approving.
  emuReply AuthorizePage(const emuRequest& R);
  // POST /o/oauth2/approve: the form's answer.
  emuReply Approve(const emuRequest& R);

  // A bearer as FCM checks it; Project is the one in the URL.
  emuBearer CheckBearer(std::string_view Authorization, Clock::time_point Now, std::string_view Project);
  // Every issued token expires now (the control API's expire-tokens).
  size_t ExpireAll();
  size_t IssuedCount() const;

  // Issues an access token for Project (empty: any) valid for Lifetime.
  std::string Issue(const std::string& Project, Clock::time_point Now, std::chrono::seconds Lifetime);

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
  // An "Approve" turned into the redirect with a code (or the error page).
  emuReply Authorize(const std::map<std::string, std::string>& P, bool Approved, Clock::time_point Now);
  // A self-signed JWT as a bearer: checked once, then remembered like an issued token.
  emuBearer CheckSelfSigned(const std::string& Jwt, Clock::time_point Now, std::string_view Project);
  Shard& ShardOf(std::string_view Token) { return FShards[std::hash<std::string_view>{}(Token) % kShards]; }

  emuAuthOptions FOptions;
  mutable std::shared_mutex FAccountsLock;  // written at start, read on grants
  std::map<std::string, Account> FAccounts;
  std::map<std::string, Client> FClients;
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
