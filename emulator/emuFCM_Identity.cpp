// Credentials without key files: gcloud's user credentials (an
// authorized_user file's refresh token), IAM Credentials' generateAccessToken
// (impersonation), the Security Token Service's token exchange (workload
// identity federation) and the metadata server of Google Cloud.
#include <algorithm>
#include <stdexcept>

#include "common/qorFile.h"
#include "common/qorMask.h"
#include "emulator/emuFCM_Auth.h"
#include "emulator/emuFCM_AuthParts.h"
#include "emulator/emuFCM_Message.h"

namespace emu {

using namespace auth;

namespace {

constexpr const char* kSignInUser = "emulated-user@example.com";  // whom the sign-in page signs in
constexpr const char* kTokenExchange = "urn:ietf:params:oauth:grant-type:token-exchange";
constexpr const char* kAccessTokenType = "urn:ietf:params:oauth:token-type:access_token";
// The values StsToken accepts as subject_token_type. The type is only checked against this list;
// it does not change how the token is compared.
constexpr std::string_view kSubjectTokenTypes[] = {
    "urn:ietf:params:oauth:token-type:jwt", "urn:ietf:params:oauth:token-type:id_token",
    "urn:ietf:params:oauth:token-type:saml2", "urn:ietf:params:oauth:token-type:access_token",
    "urn:ietf:params:aws:token-type:aws4_request"};
constexpr long long kMaxImpersonatedLifetime = 3600;  // without the organisation policy that extends it

// IAM Credentials' refusal of a caller without roles/iam.serviceAccountTokenCreator [obs].
constexpr const char* kTxtGetAccessToken =
    "Permission 'iam.serviceAccounts.getAccessToken' denied on resource (or it may not exist).";
// Kept as ready JSON text, since GoogleError hands its details on as a string.
constexpr const char* kGetAccessTokenDetails =
    R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"IAM_PERMISSION_DENIED",)"
    R"("domain":"iam.googleapis.com","metadata":{"permission":"iam.serviceAccounts.getAccessToken"}})";

// An error in the form of Google's REST APIs, unlike OAuthError, which the token endpoints here
// use.
emuReply GoogleError(int Code, std::string_view Status, std::string_view Message, std::string_view Details = "") {
  emuReply r;
  r.Status = Code;
  r.Headers = {{"content-type", "application/json; charset=UTF-8"}};
  r.Body = emuErrorBody(Code, Status, Message, Details);
  // Only a 401 carries the challenge that tells a client to authenticate with a bearer token.
  if (Code == 401) r.Headers.emplace_back("www-authenticate", "Bearer realm=\"https://accounts.google.com/\"");
  return r;
}

// "2027-01-04T16:28:31Z"
std::string Rfc3339(Clock::time_point T) {
  // In UTC, as the closing Z says, and without fractions of a second. gmtime_r fills a local tm,
  // so calls on several threads do not share a buffer.
  const std::time_t t = Clock::to_time_t(T);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

// The project of a service account's email, NAME@PROJECT.iam.gserviceaccount.com; empty for others.
std::string ProjectOfEmail(const std::string& Email) {
  constexpr std::string_view kDomain = ".iam.gserviceaccount.com";
  const size_t at = Email.find('@');
  if (at == std::string::npos || !std::string_view(Email).ends_with(kDomain)) return {};
  return Email.substr(at + 1, Email.size() - at - 1 - kDomain.size());
}

// Takes off line ends and spaces at the end only; leading ones stay and still count in a
// comparison.
std::string Trimmed(std::string S) {
  while (!S.empty() && (S.back() == '\n' || S.back() == '\r' || S.back() == ' ')) S.pop_back();
  return S;
}

// The metadata server's replies: every one names its flavour.
emuReply MetadataReply(int Status, std::string Body, const char* Type = "application/text") {
  // Metadata's replies go through here, the error pages too, so clients that look for the
  // metadata-flavor header find it on each of them.
  emuReply r;
  r.Status = Status;
  r.Headers = {{"metadata-flavor", "Google"}, {"content-type", Type}, {"server", "Metadata Server for VM"}};
  r.Body = std::move(Body);
  return r;
}

// Google's HTML error page, as its front ends and the metadata server give it.
emuReply MetadataPage(int Status, const std::string& Path, const std::string& Why) {
  // Two cases only: 403 has its own title and closing words, and any other status reads as Not
  // Found.
  const char* title = Status == 403 ? "Forbidden" : "Not Found";
  // The escapes are the UTF-8 bytes of a typographic apostrophe. The letter s after them is no hex
  // digit, so it ends the last escape.
  std::string body =
      "<!DOCTYPE html>\n<html lang=en>\n  <meta charset=utf-8>\n  <title>Error " + std::to_string(Status) + " (" +
      title + ")!!1</title>\n  <p><b>" + std::to_string(Status) +
      ".</b> <ins>That\xE2\x80\x99s an error.</ins>\n  <p>" + Why + " <code>" + Path + "</code> " +
      (Status == 403 ? "from this server. Missing Metadata-Flavor:Google header." : "was not found on this server.") +
      "  <ins>That\xE2\x80\x99s all we know.</ins>\n";
  return MetadataReply(Status, std::move(body), "text/html; charset=UTF-8");
}

}  // namespace

// The principal is written "user:ADDRESS", and an impersonation rule has to name it in that same
// form.
emuTokenOrigin emuAuth::SignInOrigin(const std::string& Grant, const std::string&) const {
  return emuTokenOrigin{Grant, std::string("user:") + kSignInUser, false, true};
}

// Registers one user under its refresh token, which is how UserRefresh finds it. All fields are
// read before the lock is taken, so a bad file throws and leaves the table as it was. A second
// file with the same refresh token replaces the first.
void emuAuth::AddAuthorizedUser(const std::string& FileJson, const std::string& File) {
  const Json j = Json::parse(FileJson, nullptr, false);
  // Absent, not a string and empty are treated alike, and so is a file that is no JSON object:
  // each throws with the name of the field.
  auto field = [&](const char* Name) {
    if (!j.is_object() || !j.contains(Name) || !j[Name].is_string() || j[Name].get<std::string>().empty())
      throw std::runtime_error("authorized_user file \"" + File + "\" has no \"" + Name +
                               "\": give a file as gcloud auth application-default login or "
                               "--make-authorized-user writes it");
    return j[Name].get<std::string>();
  };
  // Comes before the fields so that a key file of another type is told so, not that it lacks a
  // client_id. Text that is no object skips this check and fails at the first field.
  if (j.is_object() && j.value("type", "") != "authorized_user")
    throw std::runtime_error("\"" + File + "\" is of type \"" + j.value("type", "") +
                             "\", not authorized_user: give it to the option for its type");
  // The braces fix the order of evaluation, so client_id is reported before client_secret when
  // both are missing. The last two are optional.
  User u{field("client_id"), field("client_secret"), j.value("account", ""), j.value("quota_project_id", "")};
  // Covers both an absent account and one given as an empty string.
  if (u.Account.empty()) u.Account = kSignInUser;
  const std::string refresh = field("refresh_token");
  std::unique_lock lock(FAccountsLock);
  FUsers[refresh] = std::move(u);
}

// Rules only grant. Their order does not matter and a repeated one changes nothing but the list,
// since MayImpersonate needs a single match.
void emuAuth::AddImpersonation(emuImpersonation Rule) {
  std::unique_lock lock(FAccountsLock);
  FImpersonation.push_back(std::move(Rule));
}

// Kept exactly as given, a line end included; only tokens from files are trimmed before they are
// compared.
void emuAuth::AddStsSubjectToken(std::string Token) {
  std::unique_lock lock(FAccountsLock);
  FStsTokens.push_back(std::move(Token));
}

// True when one rule fits both sides. "*" stands for a whole field and is not a pattern: "user:*"
// matches only that literal text. With no rules, nobody may impersonate.
bool emuAuth::MayImpersonate(const std::string& Principal, const std::string& Email) const {
  std::shared_lock lock(FAccountsLock);
  return std::any_of(FImpersonation.begin(), FImpersonation.end(), [&](const emuImpersonation& I) {
    return (I.Principal == "*" || I.Principal == Principal) && (I.ServiceAccount == "*" || I.ServiceAccount == Email);
  });
}

// What is configured, read under one lock so that the three lists and the token count belong
// together. Client secrets, refresh tokens and subject tokens are left out.
std::string emuAuth::CredentialsJson() const {
  std::shared_lock lock(FAccountsLock);
  Json j;
  Json accounts = Json::array(), users = Json::array(), rules = Json::array();
  for (const auto& [email, a] : FAccounts) accounts.push_back(Json{{"email", email}, {"project", a.Project}});
  // The key passed over here is the refresh token.
  for (const auto& [_, u] : FUsers)
    users.push_back(Json{{"client_id", u.ClientId}, {"account", u.Account}, {"quota_project", u.QuotaProject}});
  for (const auto& r : FImpersonation)
    rules.push_back(Json{{"principal", r.Principal}, {"service_account", r.ServiceAccount}});
  j["service_accounts"] = accounts;
  j["authorized_users"] = users;
  j["impersonation"] = rules;
  // The given subject tokens appear as a number only, the files by their paths.
  j["sts"] = Json{{"audience", FOptions.StsAudience},
                  {"subject_tokens", FStsTokens.size()},
                  {"subject_token_files", FOptions.StsSubjectTokenFiles}};
  j["metadata"] = Json{{"email", FOptions.MetadataEmail}, {"project", FOptions.MetadataProject}};
  return j.dump();
}

// Returns true when it has answered, with the answer in Reply, and false when neither the refresh
// token nor the client is known here; Reply is then untouched and the caller must go on. The
// checks run from client to secret to token, and the first that fails decides the error.
bool emuAuth::UserRefresh(const std::map<std::string, std::string>& P, const emuRequest& R, Clock::time_point Now,
                          emuReply& Reply) {
  std::string id, secret;
  ClientOf(P, R, id, secret);
  // A copy, so that the lock is released before the reply is built and the token issued.
  User u;
  bool known = false;  // the refresh token is one of theirs, not only the client
  {
    std::shared_lock lock(FAccountsLock);
    auto it = FUsers.find(Param(P, "refresh_token"));
    known = it != FUsers.end();
    if (known) {
      u = it->second;
    } else {
      // The token is unknown but the client may not be. Any user of that client lends its secret
      // for the check below, so a right client with a stale token gets the "expired or revoked"
      // answer instead of being passed on.
      auto same = std::find_if(FUsers.begin(), FUsers.end(), [&](const auto& E) { return E.second.ClientId == id; });
      if (same == FUsers.end()) return false;  // a client of the sign-in page's, perhaps
      u = same->second;
    }
  }
  // Can differ only for a known refresh token, since the other branch picked u by this very id.
  if (id != u.ClientId) {
    Reply = OAuthError(400, "invalid_grant", "Bad Request");  // a refresh token of another client
    return true;
  }
  // Before the check of known: a wrong secret gives 401 even when the refresh token is unknown as
  // well.
  if (secret != u.Secret) {
    Reply = OAuthError(401, "invalid_client", "Unauthorized");
    return true;
  }
  if (!known) {
    Reply = OAuthError(400, "invalid_grant", "Token has been expired or revoked.");
    return true;
  }
  Json j;
  // The project is empty, as a user's token belongs to none. The lifetime is the same option that
  // expires_in reports below, and the two have to agree.
  j["access_token"] = Issue("", Now, std::chrono::seconds(FOptions.TokenLifetimeSeconds),
                            emuTokenOrigin{"refresh_token", "user:" + u.Account, true, true});
  j["expires_in"] = FOptions.TokenLifetimeSeconds;
  j["scope"] = "https://www.googleapis.com/auth/cloud-platform openid https://www.googleapis.com/auth/userinfo.email";
  j["token_type"] = "Bearer";
  Reply = JsonReply(200, j);
  return true;
}

// Each way out sets Outcome. Caller is filled only once the bearer token is accepted, so on a 404
// or 401 it keeps what was passed in. A request is checked for form before permission: a malformed
// one gets 400 even from a caller that no rule allows.
emuReply emuAuth::GenerateAccessToken(const emuRequest& R, const std::string& Email, std::string& Outcome,
                                      emuTokenOrigin& Caller) {
  if (R.Method != "POST") {
    Outcome = "NOT_FOUND";
    return GoogleError(404, "NOT_FOUND", "Method not found.");
  }
  const std::string authorization = HeaderValue(R.Headers, "authorization");
  const emuTokenOrigin* origin = nullptr;
  const emuBearer bearer = CheckBearer(authorization, R.Received, "", &origin);
  // WrongProject is let through: no project is asked for here, and whether the caller may go on is
  // decided by the impersonation rules. Any other result ends in 401.
  if (bearer != emuBearer::Ok && bearer != emuBearer::WrongProject) {
    Outcome = "UNAUTHENTICATED";
    return GoogleError(401, "UNAUTHENTICATED",
                       bearer == emuBearer::Missing ? kMissingCredentialText : kUnauthenticatedText);
  }
  // Relies on CheckBearer having set origin for both accepted results. Copied at once, so that
  // nothing later depends on the pointer.
  Caller = *origin;
  const Json body = Json::parse(R.Body, nullptr, false);
  // Bad JSON parses to a discarded value, which is no object either, so it ends here too.
  if (!body.is_object()) {
    Outcome = "INVALID_ARGUMENT";
    return GoogleError(400, "INVALID_ARGUMENT", "Invalid JSON payload received. Expected an object.");
  }
  const auto scope = body.find("scope");
  // Joined with spaces, ["a","b"] giving "a b", the form SendsMessages is given below. Entries
  // that are not strings are skipped, and a scope that is a plain string instead of an array
  // counts as none.
  std::string scopes;
  if (scope != body.end() && scope->is_array())
    for (const auto& s : *scope)
      if (s.is_string()) scopes += (scopes.empty() ? "" : " ") + s.get<std::string>();
  if (scopes.empty()) {
    Outcome = "INVALID_ARGUMENT";
    return GoogleError(400, "INVALID_ARGUMENT", "Scope required.");
  }
  // Holds when the body has no lifetime; one that is present but not a string is refused below.
  long long lifetime = kMaxImpersonatedLifetime;
  if (const auto l = body.find("lifetime"); l != body.end()) {
    // A Duration as proto JSON writes it: "3600s", "1.5s".
    const std::string text = l->is_string() ? l->get<std::string>() : "";
    // How many characters stod read. It stops quietly at the first one that does not fit, so all
    // but the final s must be accounted for: "1.5s" reads 3 and 3 + 1 is its size of 4, while
    // "3x0s" reads 1 and is refused.
    size_t used = 0;
    double v = -1;
    try {
      // stod throws on text without a number and on one out of range; both become -1 and the same
      // 400.
      v = text.ends_with('s') ? std::stod(text, &used) : -1;
    } catch (...) {
      v = -1;
    }
    if (v < 0 || used + 1 != text.size()) {
      Outcome = "INVALID_ARGUMENT";
      return GoogleError(
          400, "INVALID_ARGUMENT",
          "Invalid value at 'lifetime' (type.googleapis.com/google.protobuf.Duration), \"" + text + "\"");
    }
    lifetime = static_cast<long long>(v);
    // Tested after the fraction is cut off: "1.5s" becomes 1 and passes, "0.5s" becomes 0 and does
    // not.
    if (lifetime < 1 || lifetime > kMaxImpersonatedLifetime) {
      Outcome = "INVALID_ARGUMENT";
      return GoogleError(400, "INVALID_ARGUMENT",
                         "The lifetime requested is not allowed: it must be between 1s and 3600s unless the "
                         "organisation policy constraints/iam.allowServiceAccountCredentialLifetimeExtension "
                         "allows more.");
    }
  }
  if (!MayImpersonate(Caller.Principal, Email)) {
    Outcome = "PERMISSION_DENIED";
    return GoogleError(403, "PERMISSION_DENIED", kTxtGetAccessToken, kGetAccessTokenDetails);
  }
  // From the same start and lifetime as the token issued below, so expireTime tells when that
  // token ends.
  const Clock::time_point expiry = R.Received + std::chrono::seconds(lifetime);
  Json j;
  // The token belongs to the project in the email, or to none when the email has another form.
  // Whether it may send depends on the scopes asked for.
  j["accessToken"] = Issue(ProjectOfEmail(Email), R.Received, std::chrono::seconds(lifetime),
                           emuTokenOrigin{"impersonation", "serviceAccount:" + Email, false, SendsMessages(scopes)});
  j["expireTime"] = Rfc3339(expiry);
  Outcome = "token";
  emuReply r = JsonReply(200, j);
  // Overwrites the value of the first header, so it depends on JsonReply putting content-type
  // there.
  r.Headers[0].second = "application/json; charset=UTF-8";
  return r;
}

// Exchanges an outside token for an access token of a federated principal. The parameters are
// checked one after another and the first bad one decides the error; only then is the subject
// token compared with the accepted ones.
emuReply emuAuth::StsToken(const emuRequest& R, std::string& Outcome) {
  // Sets Outcome and the reply from the same error code, so that the two cannot differ.
  auto refuse = [&](int Status, const char* Error, const std::string& Text) {
    Outcome = Error;
    return OAuthError(Status, Error, Text);
  };
  if (R.Method != "POST") return refuse(405, "invalid_request", "Only POST is accepted.");
  std::string duplicate;
  auto p = emuReadForm(R.Body, &duplicate);
  if (!duplicate.empty()) return refuse(400, "invalid_request", "Duplicate parameter: " + duplicate);
  // The REST form names them in camelCase, the OAuth form in snake_case.
  for (const auto& [camel, snake] : {std::pair{"grantType", "grant_type"},
                                     {"requestedTokenType", "requested_token_type"},
                                     {"subjectToken", "subject_token"},
                                     {"subjectTokenType", "subject_token_type"}})
    if (p.count(camel) && !p.count(snake)) p[snake] = p[camel];
  // From here on only the snake_case names are read. When a request sent both forms, the
  // snake_case value has won. audience and scope are spelled alike in both.
  const std::string grant = Param(p, "grant_type");
  if (grant.empty()) return refuse(400, "invalid_request", "Missing required parameter: grant_type");
  if (grant != kTokenExchange) return refuse(400, "unsupported_grant_type", "Invalid grant_type: " + grant);
  const std::string audience = Param(p, "audience"), subjectType = Param(p, "subject_token_type"),
                    subject = Param(p, "subject_token"), scope = Param(p, "scope");
  if (audience.empty()) return refuse(400, "invalid_request", "Missing required parameter: audience");
  if (subjectType.empty()) return refuse(400, "invalid_request", "Missing required parameter: subject_token_type");
  if (std::find(std::begin(kSubjectTokenTypes), std::end(kSubjectTokenTypes), subjectType) ==
      std::end(kSubjectTokenTypes))
    return refuse(400, "invalid_request", "Invalid value for subject_token_type: " + subjectType);
  // Optional, hence the count: leaving it out is fine, but sending it empty is refused like any
  // other wrong value.
  if (p.count("requested_token_type") && Param(p, "requested_token_type") != kAccessTokenType)
    return refuse(400, "invalid_request",
                  "Invalid value for requested_token_type: " + Param(p, "requested_token_type") + "; expected " +
                      kAccessTokenType);
  if (subject.empty()) return refuse(400, "invalid_request", "Missing required parameter: subject_token");
  // With no audience configured, any that is not empty will do.
  if (!FOptions.StsAudience.empty() && audience != FOptions.StsAudience)
    return refuse(400, "invalid_target", "The target service indicated by the \"audience\" parameter is invalid.");
  bool known = false;
  {
    // Exact for given tokens; a file's is compared without its line end.
    std::shared_lock lock(FAccountsLock);
    known = std::find(FStsTokens.begin(), FStsTokens.end(), subject) != FStsTokens.end();
  }
  // Files are read again on each request that the given tokens did not settle, so a token renewed
  // on disk counts from the next request on.
  for (const auto& f : FOptions.StsSubjectTokenFiles) {
    if (known) break;
    try {
      known = Trimmed(qorReadWholeFile(f)) == Trimmed(subject);  // clients differ on the file's line end
    } catch (const std::exception&) {
      // an unreadable file takes no token; the others may
    }
  }
  if (!known) return refuse(400, "invalid_grant", "The subject token is not one this provider accepts.");
  // A federated principal: the pool of the audience and the subject of the
  // token (a JWT's sub, else one name for every opaque token).
  std::string pool = audience;
  // "//iam.googleapis.com/projects/1/locations/global/workloadIdentityPools/p/providers/x" loses
  // its slashes here and "/providers/x" below, leaving the pool's path for the principal. An
  // audience without "/providers/" is used whole.
  if (pool.starts_with("//")) pool.erase(0, 2);
  if (const size_t at = pool.find("/providers/"); at != std::string::npos) pool.resize(at);
  std::string sub = "emulated-subject";
  {
    // The claims are the part between the first two dots: in "h.c.s" a is 1 and b is 3, which cuts
    // out "c". With fewer than two dots ok stays false and the default name stands.
    const size_t a = subject.find('.'), b = a == std::string::npos ? a : subject.find('.', a + 1);
    bool ok = false;
    const std::string claims = b == std::string::npos ? "" : emuBase64URLDecode(subject.substr(a + 1, b - a - 1), &ok);
    // Text that does not decode or parse gives a value that is no object, so it also keeps the
    // default. The token was accepted above; here it only supplies a name.
    const Json c = ok ? Json::parse(claims, nullptr, false) : Json();
    if (c.is_object() && c.contains("sub") && c["sub"].is_string()) sub = c["sub"];
  }
  Json j;
  // No scope at all counts as permission to send; a given one has to include it.
  j["access_token"] = Issue("", R.Received, std::chrono::seconds(FOptions.TokenLifetimeSeconds),
                            emuTokenOrigin{"token-exchange", "principal://" + pool + "/subject/" + sub, false,
                                           scope.empty() || SendsMessages(scope)});
  j["issued_token_type"] = kAccessTokenType;
  j["token_type"] = "Bearer";
  j["expires_in"] = FOptions.TokenLifetimeSeconds;
  Outcome = "token";
  return JsonReply(200, j);
}

// Cuts the path down to a key and compares that with the known ones in turn. Outcome starts as
// "value" for plain answers and is changed for a token and for a key that is not found.
emuReply emuAuth::Metadata(const emuRequest& R, std::string& Outcome) {
  // Without a question mark, find gives npos and substr keeps the whole path; the query is then
  // empty.
  const std::string path = R.Path.substr(0, R.Path.find('?'));
  const std::string query = R.Path.size() > path.size() ? R.Path.substr(path.size() + 1) : std::string();
  // Answered before the header check, so the root listing needs no Metadata-Flavor.
  if (path == "/") {
    Outcome = "listing";
    return MetadataReply(200, "computeMetadata/\n");
  }
  // The metadata server refuses what a proxy forwarded, and anything
  // without its header: a page that a browser was led to cannot ask it.
  if (!HeaderValue(R.Headers, "x-forwarded-for").empty() || HeaderValue(R.Headers, "metadata-flavor") != "Google") {
    Outcome = "FORBIDDEN";
    return MetadataPage(403, path, "Your client does not have permission to get URL");
  }
  const std::string email = FOptions.MetadataEmail, project = FOptions.MetadataProject;
  const std::string v1 = "/computeMetadata/v1/";
  // A path outside v1 gets a key that equals none of those below and so ends in the 404.
  std::string key = path.starts_with(v1) ? path.substr(v1.size()) : "\x01";
  // Makes "instance/" and "instance" the same key. Only one slash is taken off.
  if (key.size() > 1 && key.back() == '/') key.pop_back();
  const std::string sa = "instance/service-accounts/";
  std::string account;  // "default" or the account's email, for keys under it
  // Both names of the account lead to the same keys: "instance/service-accounts/default/token" has
  // the rest "default/token" and becomes "sa/token". Any other account keeps its long key, which
  // matches nothing and gives 404.
  if (key.starts_with(sa)) {
    const std::string rest = key.substr(sa.size());
    account = rest.substr(0, rest.find('/'));
    if (account == "default" || account == email) key = "sa" + rest.substr(account.size());
  }
  Outcome = "value";
  if (key == "instance") return MetadataReply(200, "hostname\nid\nservice-accounts/\nzone\n");
  if (key == "instance/hostname") return MetadataReply(200, "emulated-instance.c." + project + ".internal");
  if (key == "instance/id") return MetadataReply(200, "1234567890123456789");
  if (key == "instance/zone") return MetadataReply(200, "projects/123456789012/zones/europe-west1-b");
  if (key == "instance/service-accounts") return MetadataReply(200, "default/\n" + email + "/\n");
  if (key == "sa") {
    // With recursive=true the account comes as one JSON object, otherwise as a list of the keys
    // under it.
    if (query.find("recursive=true") != std::string::npos)
      return MetadataReply(200,
                           Json{{"aliases", {"default"}},
                                {"email", email},
                                {"scopes", {"https://www.googleapis.com/auth/cloud-platform"}}}
                               .dump(),
                           "application/json");
    return MetadataReply(200, "aliases\nemail\nidentity\nscopes\ntoken\n");
  }
  if (key == "sa/email") return MetadataReply(200, email);
  if (key == "sa/aliases") return MetadataReply(200, "default\n");
  if (key == "sa/scopes") return MetadataReply(200, "https://www.googleapis.com/auth/cloud-platform\n");
  if (key == "sa/token") {
    Outcome = "token";
    // ?scopes=a,b asks for those instead of the instance's own (cloud-platform).
    std::string scopes;
    // The name and its equals sign take 7 characters. If scopes is given more than once, the last
    // one counts.
    for (const std::string& part : qorDecodeQuery(query))
      if (part.starts_with("scopes=")) scopes = part.substr(7);
    // Clients separate scopes with commas here; SendsMessages gets them with spaces, as in the
    // other flows.
    std::replace(scopes.begin(), scopes.end(), ',', ' ');
    // Issued anew for each request, counted from when it was received, so expires_in is the full
    // lifetime. Without scopes the token may send.
    const Json j{{"access_token", Issue(project, R.Received, std::chrono::seconds(FOptions.TokenLifetimeSeconds),
                                        emuTokenOrigin{"metadata", "serviceAccount:" + email, false,
                                                       scopes.empty() || SendsMessages(scopes)})},
                 {"expires_in", FOptions.TokenLifetimeSeconds},
                 {"token_type", "Bearer"}};
    return MetadataReply(200, j.dump(), "application/json");
  }
  if (key == "project") return MetadataReply(200, "numeric-project-id\nproject-id\n");
  if (key == "project/project-id") return MetadataReply(200, project);
  if (key == "project/numeric-project-id") return MetadataReply(200, "123456789012");
  if (key == "universe/universe-domain") return MetadataReply(200, "googleapis.com");
  // Replaces the "value" set above once no key has matched.
  Outcome = "NOT_FOUND";
  return MetadataPage(404, path, "The requested URL");
}

}  // namespace emu
