/*
 * Issues and checks the access tokens of an emulated OAuth 2.0 service. Token trades a signed
 * assertion, a sign-in code, a refresh token or a client's secret for a random bearer token, which
 * Issue stores in a sharded table and CheckBearer later looks up. The sign-in page and its form
 * both end in Authorize, which makes the code that AuthorizationCode redeems. FAccountsLock guards
 * accounts and clients, FGrantsLock guards codes and refresh tokens, and each shard has its own
 * lock. Accounts and clients must be added before requests can use them.
 */
#include "emulator/emuFCM_Auth.h"

#include <openssl/pem.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/qorBase64.h"
#include "common/qorCharset.h"
#include "common/qorMask.h"
#include "common/qorOpenSSL.h"
#include "common/qorUUID.h"
#include "emulator/emuFCM_AuthParts.h"
#include "emulator/emuFCM_Message.h"

namespace emu {

namespace auth {

// Replies can carry tokens, so no-store keeps caches from holding them.
emuReply JsonReply(int Status, const Json& Body) {
  emuReply r;
  r.Status = Status;
  r.Headers = {{"content-type", "application/json; charset=utf-8"}, {"cache-control", "no-store"}};
  r.Body = Body.dump(2) + "\n";
  return r;
}

emuReply OAuthError(int Status, std::string_view Error, std::string_view Description) {
  Json j;
  j["error"] = Error;
  j["error_description"] = Description;
  return JsonReply(Status, j);
}

// Bytes counts random bytes, not characters: 48 bytes become 64 characters of base64url. Throws
// when the random generator fails, so no weak token is ever returned.
std::string RandomText(size_t Bytes) {
  std::vector<unsigned char> b(Bytes);
  qorRandomBytes(b.data(), b.size());
  return qorBase64URLEncode(b.data(), b.size());
}

// An absent parameter and an empty one look the same to the caller. Where the difference matters,
// as for state in Authorize, the map's count is asked instead.
std::string Param(const std::map<std::string, std::string>& P, const char* Name) {
  auto it = P.find(Name);
  return it == P.end() ? std::string() : it->second;
}

// Compares whole space-separated words, so a scope that merely starts with Want does not match.
// The loop runs while i equals the size too, and ends because the last word sets i to size + 1.
bool HasScope(std::string_view Scopes, std::string_view Want) {
  size_t i = 0;
  while (i <= Scopes.size()) {
    size_t j = Scopes.find(' ', i);
    if (j == std::string_view::npos) j = Scopes.size();
    if (Scopes.substr(i, j - i) == Want) return true;
    i = j + 1;
  }
  return false;
}

// The name is compared exactly, so callers pass it in the lower case the header list is expected
// to hold. The first match wins.
std::string HeaderValue(const Fields& H, std::string_view Name) {
  for (const auto& [n, v] : H)
    if (n == Name) return v;
  return {};
}

// Either scope is enough. JwtBearer refuses an assertion without one, while CheckSelfSigned also
// accepts a fitting audience in its place.
bool SendsMessages(std::string_view Scopes) {
  return HasScope(Scopes, "https://www.googleapis.com/auth/firebase.messaging") ||
         HasScope(Scopes, "https://www.googleapis.com/auth/cloud-platform");
}

}  // namespace auth

using namespace auth;

namespace {

constexpr std::string_view kJwtBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// Seconds allowed between iat and exp, checked by TimesOk.
constexpr int kMaxJwtLifetime = 3600;
constexpr auto kCodeLifetime = std::chrono::minutes(10);
// 15,625 tokens per shard. Issue makes room at this limit, while CheckSelfSigned just stops
// storing.
constexpr size_t kMaxIssuedPerShard = 1'000'000 / 64;

// Texts as Google's token endpoint gives them.
constexpr const char* kTxtSignature = "Invalid JWT Signature.";
constexpr const char* kTxtAccount = "Invalid grant: account not found";
constexpr const char* kTxtTime =
    "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. Check your iat and "
    "exp values in the JWT claim.";
constexpr const char* kTxtScope = "Invalid OAuth scope or ID token audience provided.";

// Lets unique_ptr free the context on every return path of VerifyRS256.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* C) const { EVP_MD_CTX_free(C); }
};
struct BioDeleter {
  void operator()(BIO* B) const { BIO_free(B); }
};

// Signed must be the exact bytes that were received, header and claims still encoded: decoding and
// writing the JSON again could change them and break the signature. False means either a mismatch
// or a failed setup.
bool VerifyRS256(EVP_PKEY* Key, std::string_view Signed, const std::string& Signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, Key) != 1) {
    qorOpenSSLErrors();
    return false;
  }
  const int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(Signature.data()), Signature.size(),
                                  reinterpret_cast<const unsigned char*>(Signed.data()), Signed.size());
  if (rc != 1) qorOpenSSLErrors();  // a bad signature leaves its reason in the queue: not ours to keep
  return rc == 1;
}

// A compact JWT's parts; false when it is not one.
struct JwtParts {
  Json Header, Claims;
  std::string Signature;
  // A view into the text given to SplitJwt, covering "header.claims" without the second dot. That
  // text must outlive this struct.
  std::string_view Signed;
};
// Needs exactly two dots. In "aa.bb.cc" they are at 2 and 5, so the claims are the 2 characters
// from 3 and Signed is "aa.bb". Nothing is verified here: the contents are only claims until
// VerifyRS256 has passed.
bool SplitJwt(std::string_view Jwt, JwtParts& Out) {
  const size_t a = Jwt.find('.');
  const size_t b = a == std::string_view::npos ? a : Jwt.find('.', a + 1);
  if (b == std::string_view::npos || Jwt.find('.', b + 1) != std::string_view::npos) return false;
  bool ok1 = false, ok2 = false, ok3 = false;
  const std::string h = emuBase64URLDecode(Jwt.substr(0, a), &ok1);
  const std::string c = emuBase64URLDecode(Jwt.substr(a + 1, b - a - 1), &ok2);
  Out.Signature = emuBase64URLDecode(Jwt.substr(b + 1), &ok3);
  if (!ok1 || !ok2 || !ok3) return false;
  // With exceptions off, bad JSON gives a discarded value, which is_object below turns into false.
  Out.Header = Json::parse(h, nullptr, false);
  Out.Claims = Json::parse(c, nullptr, false);
  Out.Signed = Jwt.substr(0, b);
  return Out.Header.is_object() && Out.Claims.is_object();
}

// With iat 1000, exp 4600 and a skew of 300, the token is good from 700 up to 4599: the skew only
// helps an iat in the future, never a past exp. A lifetime of exactly 3600 passes and 3601 fails.
// Both claims must be integers.
bool TimesOk(const Json& Claims, Clock::time_point Now, int Skew) {
  const auto iat = Claims.find("iat"), exp = Claims.find("exp");
  if (iat == Claims.end() || exp == Claims.end() || !iat->is_number_integer() || !exp->is_number_integer())
    return false;
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(Now.time_since_epoch()).count();
  const long long i = iat->get<long long>(), e = exp->get<long long>();
  return i <= now + Skew && e > now && e > i && e - i <= kMaxJwtLifetime;
}

// The S256 method of PKCE: the base64url text of the verifier's SHA-256, compared as text with the
// challenge in AuthorizationCode.
std::string S256(std::string_view Verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(Verifier.data()), Verifier.size(), d);
  return qorBase64URLEncode(d, sizeof d);
}

// Loopback addresses need no registration, since a desktop program picks its port at run time.
bool IsLoopbackRedirect(std::string_view U) {
  for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (!U.starts_with(host)) continue;
    const char next = U.size() > host.size() ? U[host.size()] : '\0';
    if (next == '\0' || next == ':' || next == '/' || next == '?') return true;
  }
  return false;
}

// Quotes are escaped too, because AuthorizePage puts request values inside quoted attributes.
std::string HtmlEscape(std::string_view S) {
  std::string o;
  for (char c : S) {
    switch (c) {
      case '&':
        o += "&amp;";
        break;
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '"':
        o += "&quot;";
        break;
      case '\'':
        o += "&#39;";
        break;
      default:
        o += c;
    }
  }
  return o;
}

// Percent-encodes what is not an unreserved URL character: a space becomes %20 and a slash %2F.
// The loop takes unsigned char because isalnum and the table index need a value that is not
// negative.
std::string FormEncode(std::string_view S) {
  static const char* hex = "0123456789ABCDEF";
  std::string o;
  for (unsigned char c : S) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      o += static_cast<char>(c);
    } else {
      o += '%';
      o += hex[c >> 4];
      o += hex[c & 15];
    }
  }
  return o;
}

// Title is escaped here but Inner is inserted as it stands, so the caller must escape any request
// text in it.
emuReply HtmlPage(int Status, const std::string& Title, const std::string& Inner) {
  emuReply r;
  r.Status = Status;
  r.Headers = {{"content-type", "text/html; charset=utf-8"}, {"cache-control", "no-store"}};
  r.Body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(Title) +
           "</title></head>\n<body>\n" + Inner + "\n</body></html>\n";
  return r;
}

// Error goes to the title unescaped because HtmlPage escapes it there; escaping it here as well
// would show the entities.
emuReply ErrorPage(int Status, const std::string& Error, const std::string& Text) {
  return HtmlPage(
      Status, "Error " + std::to_string(Status) + ": " + Error,
      "<h1>Error " + std::to_string(Status) + ": " + HtmlEscape(Error) + "</h1>\n<p>" + HtmlEscape(Text) + "</p>");
}

emuReply Redirect(const std::string& Location) {
  emuReply r;
  r.Status = 302;
  r.Headers = {{"location", Location}, {"content-type", "text/html; charset=utf-8"}, {"cache-control", "no-store"}};
  r.Body = "<HTML><HEAD><TITLE>Moved Temporarily</TITLE></HEAD><BODY>Moved Temporarily</BODY></HTML>\n";
  return r;
}

std::string QueryOf(std::string_view Path) {
  const size_t q = Path.find('?');
  return q == std::string_view::npos ? std::string() : std::string(Path.substr(q + 1));
}

}  // namespace

// Collects 6 bits per character and emits a byte whenever 8 are there. For "TQ" the values 19 and
// 16 give 12 bits, 1232; shifted right by 4 that is 77, "M", with 4 bits left over. Padding and
// the "+" and "/" of plain base64 are refused. On failure the result is empty and Ok false, so
// callers must look at Ok: empty text decodes successfully to an empty string.
std::string emuBase64URLDecode(std::string_view Text, bool* Ok) {
  std::string out;
  out.reserve(Text.size() * 3 / 4);
  unsigned buf = 0;
  int bits = 0;
  *Ok = false;
  for (char c : Text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return {};
    // Old bits run off the top of buf, which is harmless: unsigned shifts are well defined and
    // only the low bits are read.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  // Two or three characters in the last group leave 4 or 2 bits over; a single one leaves 6, too
  // few for a byte.
  if (bits >= 6) return {};  // one spare character: not base64
  *Ok = true;
  return out;
}

// Reads form or JSON text into one map, telling them apart by a leading brace. The first value of
// a repeated form name is kept, and the first such name goes to Duplicate, which may be null when
// the caller does not care. JSON that does not parse gives an empty map, so Token answers that
// grant_type is missing.
std::map<std::string, std::string> emuReadForm(std::string_view Body, std::string* Duplicate) {
  std::map<std::string, std::string> p;
  size_t first = Body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && Body[first] == '{') {
    const Json j = Json::parse(Body, nullptr, false);
    // Values that are not strings are kept as their JSON text, so the number 5 becomes "5".
    if (j.is_object())
      for (const auto& [k, v] : j.items()) p[k] = v.is_string() ? v.get<std::string>() : v.dump();
    return p;
  }
  for (const std::string& part : qorDecodeQuery(Body)) {
    const size_t eq = part.find('=');
    std::string name = part.substr(0, eq), value = part.substr(eq + 1);
    if (!p.emplace(name, value).second && Duplicate != nullptr && Duplicate->empty()) *Duplicate = name;
  }
  return p;
}

emuAuth::emuAuth(emuAuthOptions O)
    : FOptions(std::move(O)),
      FImpersonation(FOptions.Impersonation),
      FStsTokens(FOptions.StsSubjectTokens),
      FAutoApprove(FOptions.AutoApprove) {}

// Parses the file before taking the lock, so requests are not held up by key parsing. A second
// file for the same client_email replaces the first. Throws with the file's name when a field or
// the key is unusable.
void emuAuth::AddServiceAccount(const std::string& KeyFileJson, const std::string& File) {
  const Json j = Json::parse(KeyFileJson, nullptr, false);
  auto field = [&](const char* Name) {
    // The test for presence comes first because operator[] on a const JSON object must not be
    // given a missing key.
    if (!j.is_object() || !j.contains(Name) || !j[Name].is_string())
      throw std::runtime_error("Service-account key file \"" + File + "\" has no \"" + Name +
                               "\": give a key file as Google's console or --make-service-account writes it");
    return j[Name].get<std::string>();
  };
  const std::string pem = field("private_key"), email = field("client_email");
  Account a;
  a.KeyId = j.value("private_key_id", "");
  a.Project = j.value("project_id", "");
  // The BIO reads pem in place without copying it, so pem has to live longer than bio.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  a.Key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!a.Key || EVP_PKEY_base_id(a.Key.get()) != EVP_PKEY_RSA)
    throw std::runtime_error("Service-account key file \"" + File + "\": private_key is not an RSA key in PEM (" +
                             qorOpenSSLErrors() + "): make a new one with --make-service-account");
  std::unique_lock lock(FAccountsLock);
  FAccounts[email] = std::move(a);
}

// Takes a client nested under "installed" or "web", or the bare object when client_id is at the
// top. When both nested forms are there, "web" wins because it is looked at last.
void emuAuth::AddOAuthClient(const std::string& ClientJson, const std::string& File) {
  const Json j = Json::parse(ClientJson, nullptr, false);
  // Points into j, so j must stay alive and unchanged until the client is stored.
  const Json* c = nullptr;
  if (j.is_object()) {
    for (const char* k : {"installed", "web"})
      if (j.contains(k) && j[k].is_object()) c = &j[k];
    if (c == nullptr && j.contains("client_id")) c = &j;
  }
  if (c == nullptr || !c->contains("client_id") || !(*c)["client_id"].is_string() || !c->contains("client_secret") ||
      !(*c)["client_secret"].is_string())
    throw std::runtime_error("OAuth client file \"" + File +
                             "\" has no client_id and client_secret: give a client file as Google's console or "
                             "--make-oauth-client writes it");
  Client cl;
  cl.Secret = (*c)["client_secret"].get<std::string>();
  cl.Project = c->value("project_id", "");
  if (c->contains("redirect_uris") && (*c)["redirect_uris"].is_array())
    for (const auto& u : (*c)["redirect_uris"])
      if (u.is_string()) cl.RedirectURIs.push_back(u.get<std::string>());
  std::unique_lock lock(FAccountsLock);
  FClients[(*c)["client_id"].get<std::string>()] = std::move(cl);
}

// A project named by several accounts or clients appears once for each; accounts come before
// clients.
std::vector<std::string> emuAuth::Projects() const {
  std::shared_lock lock(FAccountsLock);
  std::vector<std::string> out;
  for (const auto& [_, a] : FAccounts)
    if (!a.Project.empty()) out.push_back(a.Project);
  for (const auto& [_, c] : FClients)
    if (!c.Project.empty()) out.push_back(c.Project);
  return out;
}

// Stores the token with its project and expiry for CheckBearer. An empty Project makes a token
// that CheckBearer accepts for any project.
std::string emuAuth::Issue(const std::string& Project, Clock::time_point Now, std::chrono::seconds Lifetime,
                           emuTokenOrigin Origin) {
  std::string token = "ya29.c." + RandomText(48);
  Shard& s = ShardOf(token);
  std::unique_lock lock(s.Lock);
  if (s.Tokens.size() >= kMaxIssuedPerShard) {
    // Expired tokens go first. If the shard is still full, valid ones are dropped in the table's
    // own order to bound memory; their holders then get Unknown and must fetch a new token.
    std::erase_if(s.Tokens, [&](const auto& e) { return e.second.Expiry <= Now; });
    while (s.Tokens.size() >= kMaxIssuedPerShard) s.Tokens.erase(s.Tokens.begin());
  }
  s.Tokens[token] = Issued{Now + Lifetime, Project, std::move(Origin)};
  return token;
}

// Marks tokens expired instead of removing them, so CheckBearer answers Expired and not Unknown.
// The count includes tokens that had run out before.
size_t emuAuth::ExpireAll() {
  size_t n = 0;
  for (Shard& s : FShards) {
    std::unique_lock lock(s.Lock);
    for (auto& [_, t] : s.Tokens) t.Expiry = Clock::time_point::min();
    n += s.Tokens.size();
  }
  // Raised only after the entries are changed. The other way round, a thread could copy an old
  // expiry and keep it under the new generation.
  FGeneration.fetch_add(1, std::memory_order_acq_rel);
  return n;
}

size_t emuAuth::IssuedCount() const {
  size_t n = 0;
  for (const Shard& s : FShards) {
    std::shared_lock lock(s.Lock);
    n += s.Tokens.size();
  }
  return n;
}

// Looks the token up in the thread's cache, then in its shard, and last tries it as a self-signed
// JWT. Origin, when asked for, is also set for Expired and WrongProject of a stored token. It
// points into thread-local data that a later check on the same thread may overwrite, so use it
// before then and only on this thread.
emuBearer emuAuth::CheckBearer(std::string_view Authorization, Clock::time_point Now, std::string_view Project,
                               const emuTokenOrigin** Origin) {
  if (Authorization.empty()) return emuBearer::Missing;
  // "Bearer " takes 7 characters, so at least one more is needed for a token.
  if (Authorization.size() < 8 || !qorEqualsNoCase(Authorization.substr(0, 7), "Bearer ")) return emuBearer::Unknown;
  std::string_view token = Authorization.substr(7);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  // One sender uses one token for an hour: each thread keeps the last one it checked.
  struct Cache {
    // Tells instances apart, since the thread-local cache is shared by every emuAuth the thread
    // serves. Null marks the cache as unusable.
    const emuAuth* Owner = nullptr;
    uint64_t Generation = 0;
    std::string Token;
    Issued Entry;
  };
  thread_local Cache cache;
  // Read before the table. If ExpireAll runs in between, the entry is cached under the old number
  // and looked up again next time.
  const uint64_t generation = FGeneration.load(std::memory_order_acquire);
  if (cache.Owner != this || cache.Generation != generation || cache.Token != token) {
    bool found = false;
    {
      Shard& s = ShardOf(token);
      std::shared_lock lock(s.Lock);
      auto it = s.Tokens.find(std::string(token));
      if (it != s.Tokens.end()) {
        cache.Entry = it->second;
        found = true;
      }
    }
    if (!found) {
      cache.Owner = nullptr;
      // Issued tokens start with "ya29.c." and so have two dots as well. An unknown one reaches
      // CheckSelfSigned and fails in SplitJwt, because the single character "c" is not valid
      // base64url.
      if (std::count(token.begin(), token.end(), '.') != 2) return emuBearer::Unknown;
      return CheckSelfSigned(std::string(token), Now, Project, Origin);
    }
    cache.Owner = this;
    cache.Generation = generation;
    cache.Token = token;
  }
  const Issued& entry = cache.Entry;  // read in place: no copy of the project per request
  if (Origin != nullptr) *Origin = &entry.Origin;
  // Checked on every request, also for a cached token, as time passes without the generation
  // changing.
  if (Now >= entry.Expiry) return emuBearer::Expired;
  if (!entry.Project.empty() && entry.Project != Project) return emuBearer::WrongProject;
  return emuBearer::Ok;
}

// Accepts a JWT the service account signed itself, with no visit to the token endpoint. It must
// name the same account in iss and sub, and carry either the service's URL as audience or a
// sending scope. The signature is checked against the account's stored key.
emuBearer emuAuth::CheckSelfSigned(const std::string& Jwt, Clock::time_point Now, std::string_view Project,
                                   const emuTokenOrigin** Origin) {
  JwtParts p;
  if (!SplitJwt(Jwt, p) || p.Header.value("alg", "") != "RS256") return emuBearer::Unknown;
  const std::string iss = p.Claims.value("iss", "");
  if (iss.empty() || p.Claims.value("sub", "") != iss) return emuBearer::Unknown;
  const std::string aud =
      p.Claims.contains("aud") && p.Claims["aud"].is_string() ? p.Claims["aud"].get<std::string>() : "";
  const std::string scope =
      p.Claims.contains("scope") && p.Claims["scope"].is_string() ? p.Claims["scope"].get<std::string>() : "";
  const bool audOk =
      aud == "https://fcm.googleapis.com/" || (!FOptions.PublicURL.empty() && aud == FOptions.PublicURL + "/");
  if (!audOk && !SendsMessages(scope)) return emuBearer::Unknown;
  if (!TimesOk(p.Claims, Now, FOptions.JwtClockSkewSeconds)) return emuBearer::Expired;
  std::string project;
  {
    // Held during the verification too, since AddServiceAccount may replace the account and free
    // its key.
    std::shared_lock lock(FAccountsLock);
    auto it = FAccounts.find(iss);
    if (it == FAccounts.end()) return emuBearer::Unknown;
    const std::string kid = p.Header.value("kid", "");
    // A kid is optional, but one that is given must name the stored key.
    if (!kid.empty() && kid != it->second.KeyId) return emuBearer::Unknown;
    if (!VerifyRS256(it->second.Key.get(), p.Signed, p.Signature)) return emuBearer::Unknown;
    project = it->second.Project;
  }
  // TimesOk has already made sure that exp is there and an integer.
  const Clock::time_point expiry{std::chrono::seconds(p.Claims["exp"].get<long long>())};
  {
    Shard& s = ShardOf(Jwt);
    // Storing the JWT lets CheckBearer find it next time and skip the RSA check. A full shard is
    // left alone: the token still works and is merely verified again on each lookup that misses.
    std::unique_lock lock(s.Lock);
    if (s.Tokens.size() < kMaxIssuedPerShard)
      s.Tokens[Jwt] = Issued{expiry, project, emuTokenOrigin{"self-signed-jwt", "serviceAccount:" + iss, false, true}};
  }
  if (Origin != nullptr) {
    // Thread-local so that the pointer handed out stays valid after the return, until this
    // thread's next self-signed check that asks for an origin.
    thread_local emuTokenOrigin selfSigned;
    selfSigned = emuTokenOrigin{"self-signed-jwt", "serviceAccount:" + iss, false, true};
    *Origin = &selfSigned;
  }
  if (!project.empty() && project != Project) return emuBearer::WrongProject;
  return emuBearer::Ok;
}

// Dispatches on grant_type. Grant is filled in for the caller even when the type is unknown, but
// stays as it was for a wrong method or a repeated parameter.
emuReply emuAuth::Token(const emuRequest& R, std::string& Grant) {
  if (R.Method != "POST") return OAuthError(405, "invalid_request", "Only POST is accepted.");
  std::string duplicate;
  const auto p = emuReadForm(R.Body, &duplicate);
  if (!duplicate.empty()) return OAuthError(400, "invalid_request", "Duplicate parameter: " + duplicate);
  Grant = Param(p, "grant_type");
  // One time for the whole request, so the checks and the new token's expiry agree.
  const Clock::time_point now = R.Received;
  if (Grant.empty()) return OAuthError(400, "invalid_request", "Missing required parameter: grant_type");
  if (Grant == kJwtBearer) return JwtBearer(p, now);
  if (Grant == "authorization_code") return AuthorizationCode(p, R, now);
  if (Grant == "refresh_token") return RefreshToken(p, R, now);
  if (Grant == "client_credentials") return ClientCredentials(p, R, now);
  return OAuthError(400, "unsupported_grant_type", "Invalid grant_type: " + Grant);
}

// The checks run in a fixed order: account, signature, audience, times, scope. An assertion with
// several faults gets the text of the first, and nothing in the claims but iss is used before the
// signature holds.
emuReply emuAuth::JwtBearer(const std::map<std::string, std::string>& P, Clock::time_point Now) {
  const std::string assertion = Param(P, "assertion");
  if (assertion.empty()) return OAuthError(400, "invalid_request", "Missing required parameter: assertion");
  JwtParts p;
  if (!SplitJwt(assertion, p)) return OAuthError(400, "invalid_grant", "Invalid JWT: malformed.");
  const std::string iss =
      p.Claims.contains("iss") && p.Claims["iss"].is_string() ? p.Claims["iss"].get<std::string>() : "";
  std::string project;
  {
    std::shared_lock lock(FAccountsLock);
    auto it = FAccounts.find(iss);
    // A missing iss was read as empty text and normally ends here too, as no account has that
    // name.
    if (it == FAccounts.end()) return OAuthError(400, "invalid_grant", kTxtAccount);
    const auto alg = p.Header.find("alg");
    const std::string kid =
        p.Header.contains("kid") && p.Header["kid"].is_string() ? p.Header["kid"].get<std::string>() : "";
    // A wrong algorithm, a foreign kid and a bad signature share one answer.
    if (alg == p.Header.end() || *alg != "RS256" || (!kid.empty() && kid != it->second.KeyId) ||
        !VerifyRS256(it->second.Key.get(), p.Signed, p.Signature))
      return OAuthError(400, "invalid_grant", kTxtSignature);
    project = it->second.Project;
  }
  const std::string aud =
      p.Claims.contains("aud") && p.Claims["aud"].is_string() ? p.Claims["aud"].get<std::string>() : "";
  // Google's own token URLs are accepted beside the configured one, so a client with a fixed
  // audience works unchanged.
  const bool audOk = aud == FOptions.TokenURI || aud == "https://oauth2.googleapis.com/token" ||
                     aud == "https://accounts.google.com/o/oauth2/token" ||
                     aud == "https://www.googleapis.com/oauth2/v4/token";
  if (!audOk)
    return OAuthError(400, "invalid_grant",
                      "Invalid JWT: Failed audience check. The right audience is " + FOptions.TokenURI);
  if (!TimesOk(p.Claims, Now, FOptions.JwtClockSkewSeconds)) return OAuthError(400, "invalid_grant", kTxtTime);
  const std::string scope =
      p.Claims.contains("scope") && p.Claims["scope"].is_string() ? p.Claims["scope"].get<std::string>() : "";
  if (!SendsMessages(scope)) return OAuthError(400, "invalid_scope", kTxtScope);
  Json j;
  j["access_token"] = Issue(project, Now, std::chrono::seconds(FOptions.TokenLifetimeSeconds),
                            emuTokenOrigin{"jwt-bearer", "serviceAccount:" + iss, false, true});
  j["expires_in"] = FOptions.TokenLifetimeSeconds;
  j["token_type"] = "Bearer";
  return JsonReply(200, j);
}

// Credentials in a Basic header replace those in the form, both together. A header that does not
// decode to a pair with a colon leaves the form's values in place.
void emuAuth::ClientOf(const std::map<std::string, std::string>& P, const emuRequest& R, std::string& ClientId,
                       std::string& Secret) {
  ClientId = Param(P, "client_id");
  Secret = Param(P, "client_secret");
  const std::string basic = HeaderValue(R.Headers, "authorization");
  if (basic.size() > 6 && qorEqualsNoCase(basic.substr(0, 6), "Basic ")) {
    const auto raw = qorBase64Decode(basic.substr(6));
    const std::string pair = raw ? std::string(raw->begin(), raw->end()) : std::string();
    const size_t colon = pair.find(':');
    if (colon != std::string::npos) {
      // The first colon separates the two. Each half is form-encoded before the base64, so a colon
      // inside the id arrives as %3A and does not split it.
      ClientId = qorDecodeFormText(pair.substr(0, colon));
      Secret = qorDecodeFormText(pair.substr(colon + 1));
    }
  }
}

// On true, ClientId and Project are set; on false, Error holds the reply to send and Project is
// untouched.
bool emuAuth::AuthenticateClient(const std::map<std::string, std::string>& P, const emuRequest& R,
                                 std::string& ClientId, std::string& Project, emuReply& Error) const {
  std::string secret;
  ClientOf(P, R, ClientId, secret);
  if (ClientId.empty()) {
    Error = OAuthError(400, "invalid_request", "Could not determine client ID from request.");
    return false;
  }
  std::shared_lock lock(FAccountsLock);
  auto it = FClients.find(ClientId);
  if (it == FClients.end()) {
    Error = OAuthError(401, "invalid_client", "The OAuth client was not found.");
    return false;
  }
  if (secret != it->second.Secret) {
    Error = OAuthError(401, "invalid_client", "Unauthorized");
    return false;
  }
  Project = it->second.Project;
  return true;
}

// The client is authenticated before the code is touched, so a wrong secret does not use the code
// up. From then on any failure does, and the user has to sign in again.
emuReply emuAuth::AuthorizationCode(const std::map<std::string, std::string>& P, const emuRequest& R,
                                    Clock::time_point Now) {
  std::string clientId, project;
  emuReply error;
  if (!AuthenticateClient(P, R, clientId, project, error)) return error;
  const std::string codeText = Param(P, "code");
  if (codeText.empty()) return OAuthError(400, "invalid_request", "Missing required parameter: code");
  Code code;
  {
    // Finding and erasing under one lock means that of two requests with the same code only one
    // gets it.
    std::lock_guard lock(FGrantsLock);
    auto it = FCodes.find(codeText);
    if (it == FCodes.end()) return OAuthError(400, "invalid_grant", "Malformed auth code.");
    code = it->second;
    FCodes.erase(it);  // a code is good once, whatever follows
  }
  // Expiry is tested here because Authorize sweeps old codes only when it makes a new one.
  if (Now >= code.Expiry || code.ClientId != clientId) return OAuthError(400, "invalid_grant", "Bad Request");
  // Must be the same text as at sign-in, including the port of a loopback address.
  if (Param(P, "redirect_uri") != code.RedirectURI) return OAuthError(400, "redirect_uri_mismatch", "Bad Request");
  // A verifier is asked for only when the sign-in sent a challenge. With "plain" the verifier
  // itself must equal the challenge.
  if (!code.Challenge.empty()) {
    const std::string verifier = Param(P, "code_verifier");
    if (verifier.empty()) return OAuthError(400, "invalid_grant", "Missing code verifier.");
    const std::string derived = code.Method == "S256" ? S256(verifier) : verifier;
    if (derived != code.Challenge) return OAuthError(400, "invalid_grant", "Invalid code verifier.");
  }
  const std::string refresh = "1//0e" + RandomText(48);
  {
    std::lock_guard lock(FGrantsLock);
    // Bound to the client and stored without an expiry.
    FRefresh[refresh] = Refresh{clientId, code.Scope, project};
  }
  Json j;
  j["access_token"] = Issue(project, Now, std::chrono::seconds(FOptions.TokenLifetimeSeconds),
                            SignInOrigin("authorization_code", clientId));
  j["expires_in"] = FOptions.TokenLifetimeSeconds;
  j["refresh_token"] = refresh;
  j["scope"] = code.Scope;
  j["token_type"] = "Bearer";
  return JsonReply(200, j);
}

// UserRefresh gets the first look and returns true when it has made the reply. Otherwise the
// client is authenticated and its grant looked up. The reply has no refresh_token, as the old one
// stays valid for further use.
emuReply emuAuth::RefreshToken(const std::map<std::string, std::string>& P, const emuRequest& R,
                               Clock::time_point Now) {
  emuReply user;
  if (UserRefresh(P, R, Now, user)) return user;
  std::string clientId, project;
  emuReply error;
  if (!AuthenticateClient(P, R, clientId, project, error)) return error;
  const std::string text = Param(P, "refresh_token");
  if (text.empty()) return OAuthError(400, "invalid_request", "Missing required parameter: refresh_token");
  Refresh grant;
  {
    std::lock_guard lock(FGrantsLock);
    auto it = FRefresh.find(text);
    // Another client's token gets the same answer as an unknown one.
    if (it == FRefresh.end() || it->second.ClientId != clientId)
      return OAuthError(400, "invalid_grant", "Token has been expired or revoked.");
    grant = it->second;
  }
  Json j;
  j["access_token"] = Issue(grant.Project, Now, std::chrono::seconds(FOptions.TokenLifetimeSeconds),
                            SignInOrigin("refresh_token", clientId));
  j["expires_in"] = FOptions.TokenLifetimeSeconds;
  j["scope"] = grant.Scope;
  j["token_type"] = "Bearer";
  return JsonReply(200, j);
}

// The client acts for itself, so there is no refresh token: it can ask again with its secret.
emuReply emuAuth::ClientCredentials(const std::map<std::string, std::string>& P, const emuRequest& R,
                                    Clock::time_point Now) {
  std::string clientId, project;
  emuReply error;
  if (!AuthenticateClient(P, R, clientId, project, error)) return error;
  Json j;
  j["access_token"] = Issue(project, Now, std::chrono::seconds(FOptions.TokenLifetimeSeconds),
                            emuTokenOrigin{"client_credentials", "client:" + clientId, false, true});
  j["expires_in"] = FOptions.TokenLifetimeSeconds;
  j["token_type"] = "Bearer";
  return JsonReply(200, j);
}

// Shows the form, or answers at once with auto-approval. The query's parameters travel through the
// form as hidden fields, and Approve has them checked again.
emuReply emuAuth::AuthorizePage(const emuRequest& R) {
  const auto p = emuReadForm(QueryOf(R.Path), nullptr);
  if (AutoApprove()) return Authorize(p, true, R.Received);
  // The checks first, so the form never offers what Approve would refuse.
  emuReply refused = Authorize(p, false, R.Received);
  // A 302 from the unapproved call means that the checks passed. That redirect, which says
  // access_denied, is thrown away.
  if (refused.Status != 302) return refused;
  std::string hidden;
  for (const auto& [k, v] : p)
    hidden += "<input type=\"hidden\" name=\"" + HtmlEscape(k) + "\" value=\"" + HtmlEscape(v) + "\">\n";
  return HtmlPage(200, "Sign in - pellucast-emulator",
                  "<h1>pellucast-emulator</h1>\n<p>The application <b>" + HtmlEscape(Param(p, "client_id")) +
                      "</b> asks for access to: " + HtmlEscape(Param(p, "scope")) +
                      "</p>\n<form method=\"POST\" action=\"/o/oauth2/approve\">\n" + hidden +
                      "<button type=\"submit\" name=\"decision\" value=\"approve\" id=\"approve\">Approve</button>\n"
                      "<button type=\"submit\" name=\"decision\" value=\"deny\" id=\"deny\">Deny</button>\n</form>");
}

// Any decision other than "approve" counts as a denial. It is removed from the map since it
// belongs to the form, not to the original request.
emuReply emuAuth::Approve(const emuRequest& R) {
  if (R.Method != "POST") return ErrorPage(405, "invalid_request", "The form is sent with POST.");
  auto p = emuReadForm(R.Body, nullptr);
  const std::string decision = Param(p, "decision");
  p.erase("decision");
  return Authorize(p, decision == "approve", R.Received);
}

// Checks the request, then redirects with a code or with access_denied. Failed checks give an
// error page and never a redirect, as the address to send the browser to may itself be the wrong
// part.
emuReply emuAuth::Authorize(const std::map<std::string, std::string>& P, bool Approved, Clock::time_point Now) {
  const std::string clientId = Param(P, "client_id"), redirect = Param(P, "redirect_uri");
  {
    std::shared_lock lock(FAccountsLock);
    auto it = FClients.find(clientId);
    if (it == FClients.end()) return ErrorPage(401, "invalid_client", "The OAuth client was not found.");
    const auto& uris = it->second.RedirectURIs;
    if (redirect.empty() ||
        (!IsLoopbackRedirect(redirect) && std::find(uris.begin(), uris.end(), redirect) == uris.end()))
      return ErrorPage(400, "redirect_uri_mismatch",
                       "The redirect URI in the request, " + redirect +
                           ", does not match the ones authorized for the "
                           "OAuth client.");
  }
  if (Param(P, "response_type") != "code")
    return ErrorPage(400, "invalid_request", "Invalid response_type: " + Param(P, "response_type"));
  const std::string scope = Param(P, "scope");
  if (scope.empty()) return ErrorPage(400, "invalid_request", "Missing required parameter: scope");
  // Without a method, a challenge is compared as plain text.
  const std::string method = P.count("code_challenge_method") ? Param(P, "code_challenge_method") : "plain";
  if (P.count("code_challenge") && method != "S256" && method != "plain")
    return ErrorPage(400, "invalid_request", "Invalid code_challenge_method: " + method);
  std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&");
  if (P.count("state")) location += "state=" + FormEncode(Param(P, "state")) + "&";
  // AuthorizePage asks unapproved before it shows the form: no code then.
  if (!Approved) return Redirect(location + "error=access_denied");
  const std::string code = "4/0A" + RandomText(32);
  {
    std::lock_guard lock(FGrantsLock);
    // Codes that were never redeemed are cleared here, which keeps the table from growing with
    // abandoned sign-ins.
    std::erase_if(FCodes, [&](const auto& e) { return e.second.Expiry <= Now; });
    FCodes[code] = Code{clientId, redirect, Param(P, "code_challenge"), method, scope, Now + kCodeLifetime};
  }
  return Redirect(location + "code=" + FormEncode(code) + "&scope=" + FormEncode(scope));
}

}  // namespace emu
