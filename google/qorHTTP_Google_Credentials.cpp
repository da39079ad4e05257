/*
 * Finds Google credentials and turns them into access tokens. The lookup settles on a credential
 * file or the metadata server, and Create builds the matching source, whose constructor checks the
 * file's members before any request goes out. Token is the way in afterwards: under a lock it
 * serves the held token or runs FetchToSend, which calls the source's own Fetch and, when an
 * impersonation URL is set, trades that token at IAM Credentials for the service account's.
 * Endpoint replies are judged in one place, TokenFrom, which gives a token with its expiry or
 * raises the endpoint's refusal. At the end, a small adapter feeds such a source's token to the
 * request client.
 */
#include "google/qorHTTP_Google_Credentials.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/qorBase_Classes.h"
#include "common/qorPercent.h"
#include "common/qorStream.h"
#include "google/qorHTTP_Google_Executable.h"
#include "google/qorHTTP_Google_PlainHTTP.h"
#include "http/qorHTTP_Client.h"
#include "jwt/qorHTTP_JWT_Client.h"

using nlohmann::json;

// FromProcess copies only these names. A variable that code below asks for through Env.Get must be
// listed here too, or it reads as unset whenever the environment comes from the process.
const char* const qorGoogleEnvironmentNames[6] = {
    "GOOGLE_APPLICATION_CREDENTIALS",           "CLOUDSDK_CONFIG", "HOME", "GCE_METADATA_HOST", "GOOGLE_CLOUD_PROJECT",
    "GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES"};

// A snapshot: later changes to the process's variables do not reach it. Unset variables are left
// out, which Get reports as empty text.
TqorGoogleEnvironment TqorGoogleEnvironment::FromProcess() {
  TqorGoogleEnvironment env;
  for (const char* name : qorGoogleEnvironmentNames)
    if (const char* v = std::getenv(name)) env.Set(name, v);
  return env;
}

// Unset and set-to-nothing look the same to callers, so a variable exported as empty counts as not
// given throughout the lookup.
std::string TqorGoogleEnvironment::Get(const std::string& Name) const {
  auto it = FValues.find(Name);
  return it == FValues.end() ? std::string() : it->second;
}

// Wording for people, used in Summary. The spelling that credential files use is in
// qorGoogleCredentialTypeName.
std::string qorGoogleCredentialTypeText(TqorGoogleCredentialType Type) {
  switch (Type) {
    case gctServiceAccount:
      return "service account";
    case gctAuthorizedUser:
      return "authorized user";
    case gctImpersonatedServiceAccount:
      return "impersonated service account";
    case gctExternalAccount:
      return "external account";
    case gctMetadataServer:
      return "metadata server";
  }
  return "unknown";
}

// The exact "type" values of credential files, which TypeOf compares with. The metadata server has
// no file and so no name; TypeOf leaves it out of its loop, so that a file with an empty "type" is
// refused rather than taken for it.
std::string qorGoogleCredentialTypeName(TqorGoogleCredentialType Type) {
  switch (Type) {
    case gctServiceAccount:
      return "service_account";
    case gctAuthorizedUser:
      return "authorized_user";
    case gctImpersonatedServiceAccount:
      return "impersonated_service_account";
    case gctExternalAccount:
      return "external_account";
    case gctMetadataServer:
      return "";
  }
  return "";
}

// Summary plus the place: the full file path, or the host for the metadata server, where FileName
// stays empty.
std::string TqorGoogleCredentialsFound::Description() const {
  if (Type == gctMetadataServer) return "the metadata server of Google Cloud at " + MetadataHost;
  return Summary() + " (" + FileName + ")";
}

// The metadata server returns early, so the switch only has to word the origins of files. For
// example, an authorized_user file found in gcloud's folder gives "authorized user from gcloud".
std::string TqorGoogleCredentialsFound::Summary() const {
  if (Type == gctMetadataServer) return "the metadata server";
  std::string from;
  switch (Origin) {
    case gcoGivenFile:
      from = "the file given";
      break;
    case gcoEnvironment:
      from = "GOOGLE_APPLICATION_CREDENTIALS";
      break;
    case gcoGcloud:
      from = "gcloud";
      break;
    case gcoMetadataServer:
      break;
  }
  return qorGoogleCredentialTypeText(Type) + " from " + from;
}

// Where to connect. Without GCE_METADATA_HOST this is the fixed address, while the Host header
// carries the name from qorGoogleMetadataHostHeader; with it, both use the variable's value, for
// example "localhost:8080", so an emulator sees its own name.
std::string qorGoogleMetadataHost(const TqorGoogleEnvironment& Env) {
  const std::string host = Env.Get("GCE_METADATA_HOST");
  return host.empty() ? qorGoogleMetadataAddress : host;
}

std::string qorGoogleMetadataHostHeader(const TqorGoogleEnvironment& Env) {
  const std::string host = Env.Get("GCE_METADATA_HOST");
  return host.empty() ? qorGoogleMetadataHostName : host;
}

// ---------------------------------------------------------------------------
// Reading the files

namespace {

// The opening words of file errors, also passed on as Whose. It tells which step of the lookup
// chose the file, since a user who never named one needs to know why it was read.
std::string Where(const std::string& FileName, TqorGoogleCredentialOrigin Origin) {
  switch (Origin) {
    case gcoEnvironment:
      return "The credentials file " + FileName + " (named by GOOGLE_APPLICATION_CREDENTIALS)";
    case gcoGcloud:
      return "gcloud's credentials file " + FileName;
    default:
      return "The credentials file " + FileName;
  }
}

// The file as JSON; its text is never quoted in an error, as it holds secrets.
json ReadCredentialFile(const std::string& FileName, TqorGoogleCredentialOrigin Origin) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in)
    throw Exception(Where(FileName, Origin) + " cannot be read: " + std::strerror(errno) +
                    ". Check the path, or unset the variable to let the lookup go on.");
  // The text is read whole before parsing, so that a syntax error can be reported by its byte
  // position alone.
  std::ostringstream text;
  text << in.rdbuf();
  try {
    json j = json::parse(text.str());
    // Valid JSON such as an array or a bare string is refused here, since the readers below look
    // members up by name. The handler below takes only json::parse_error, so this exception passes
    // it unchanged.
    if (!j.is_object()) throw Exception(Where(FileName, Origin) + " does not hold a JSON object.");
    return j;
  } catch (const json::parse_error& e) {
    throw Exception(Where(FileName, Origin) + " is not valid JSON (at byte " + std::to_string(e.byte) +
                    "). Make it again (for example with gcloud auth application-default login).");
  }
}

// Gives empty text for a missing member and for one that is not a string, so callers need one test
// for both. J may be any JSON value: find on something other than an object gives end().
std::string Text(const json& J, const char* Name) {
  auto it = J.find(Name);
  return it != J.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Either returns one of the four file types or throws; gctMetadataServer never comes out of it.
// Whose opens the error text and may name an inner object, such as a file's source_credentials.
TqorGoogleCredentialType TypeOf(const json& J, const std::string& Whose) {
  auto it = J.find("type");
  if (it == J.end() || !it->is_string()) throw Exception(Whose + " has no \"type\" member.");
  const std::string type = it->get<std::string>();
  for (TqorGoogleCredentialType t :
       {gctServiceAccount, gctAuthorizedUser, gctImpersonatedServiceAccount, gctExternalAccount})
    if (type == qorGoogleCredentialTypeName(t)) return t;
  throw Exception(Whose + " is of type \"" + type +
                  "\", which is not taken here (service_account, authorized_user, "
                  "impersonated_service_account and external_account are).");
}

// An empty string counts as missing. Constructors call this, so an incomplete file fails when the
// source is made and not at the first request.
std::string Required(const json& J, const char* Name, const std::string& Whose) {
  const std::string v = Text(J, Name);
  if (v.empty()) throw Exception(Whose + " has no \"" + Name + "\".");
  return v;
}

// The error_code overload does not throw: a folder that cannot be looked into counts as having no
// file, and the lookup goes on.
bool Exists(const std::string& Path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(Path, ec);
}

}  // namespace

// Order: the given file, GOOGLE_APPLICATION_CREDENTIALS, gcloud's file, the metadata server. The
// first two were named on purpose, so a missing or broken one raises instead of silently falling
// through to another identity.
TqorGoogleCredentialsFound qorFindGoogleCredentials(const TqorGoogleEnvironment& Env, const std::string& GivenFile) {
  TqorGoogleCredentialsFound found;
  found.MetadataHost = qorGoogleMetadataHost(Env);
  auto take = [&](const std::string& File, TqorGoogleCredentialOrigin Origin) {
    found.FileName = File;
    found.Origin = Origin;
    found.Type = TypeOf(ReadCredentialFile(File, Origin), Where(File, Origin));
    return found;
  };
  if (!GivenFile.empty()) return take(GivenFile, gcoGivenFile);
  const std::string named = Env.Get("GOOGLE_APPLICATION_CREDENTIALS");
  if (!named.empty()) return take(named, gcoEnvironment);
  // gcloud's configuration folder: CLOUDSDK_CONFIG when set, else the home one.
  const std::string config = Env.Get("CLOUDSDK_CONFIG");
  // HOME serves only when CLOUDSDK_CONFIG is empty. If CLOUDSDK_CONFIG is set but its folder holds
  // no credentials file, the home folder is not tried and the metadata server is next.
  const std::string home = Env.Get("HOME");
  std::string gcloud;
  if (!config.empty())
    gcloud = config + "/application_default_credentials.json";
  else if (!home.empty())
    gcloud = home + "/.config/gcloud/application_default_credentials.json";
  // Nobody named this file, so its absence is normal and is tested first. Once it exists it is
  // treated like a named one: bad JSON or an unknown type raises.
  if (!gcloud.empty() && Exists(gcloud)) return take(gcloud, gcoGcloud);
  // The last resort is assumed, not probed: no request is made here. Whether a metadata server
  // answers shows at the first Fetch, whose error then names the earlier steps as well.
  found.Type = gctMetadataServer;
  found.Origin = gcoMetadataServer;
  return found;
}

// ---------------------------------------------------------------------------
// Requests to the token endpoints

namespace {

// Status is 0 as long as no reply came, and NoReply then says why. A refusal is a reply: it has
// its status and body, and an empty NoReply.
struct TReply {
  int Status = 0;
  std::string Body;
  std::string NoReply;  // why none came
};

// One request client per source, kept between renewals.
class TEndpointClient {
 public:
  explicit TEndpointClient(const std::string& RootCertFile) {
    if (!RootCertFile.empty()) FClient.TLSOptions().SetRootCertFile(RootCertFile);
  }
  // Turns a failed request into NoReply instead of letting the Exception out, so that each caller
  // can word the error with its own endpoint and advice. Any method other than "GET" is sent as a
  // POST.
  TReply Send(const std::string& Method, const std::string& URL, const std::string& ContentType,
              const std::string& Body, const std::vector<std::string>& Lines) {
    // The client outlives the request, so the content type and header lines are set anew each
    // time; otherwise one request would carry what the one before it left.
    FClient.Request().SetContentType(ContentType);
    FClient.Request().CustomHeaders().Clear();
    for (const std::string& l : Lines) FClient.Request().CustomHeaders().Add(l);
    TqorMemoryStream body(Body);
    TReply r;
    try {
      r.Body = Method == "GET" ? FClient.Get(URL) : FClient.Post(URL, &body);
    } catch (const EConnectError& e) {
      r.NoReply = e.Host() + ":" + std::to_string(e.Port()) + ": " + e.Cause();
    } catch (const Exception& e) {
      r.NoReply = e.what();
    }
    // Bearer lines are not kept past the request.
    FClient.Request().CustomHeaders().Clear();
    // A request can also end without an exception and without a reply; the client then knows the
    // reason. A reason caught above is kept, as it is the more direct one.
    if (r.NoReply.empty()) r.NoReply = FClient.NoReplyReason();
    if (const TqorHTTP2Response* response = FClient.Response(); response && r.NoReply.empty())
      r.Status = response->Status();
    return r;
  }

 private:
  TqorHTTPClient FClient;
};

// The scopes of a one-per-line text.
std::vector<std::string> Scopes(const std::string& Scope) {
  // Blank lines are dropped, so "a\n\nb" gives two scopes, and an empty text gives none.
  std::vector<std::string> out;
  for (std::string& s : qorSplitLines(Scope))
    if (!s.empty()) out.push_back(std::move(s));
  return out;
}

// A form body. Empty values are left out with their names: {a: "1"}, {b: ""}, {c: "3"} gives
// "a=1&c=3", so an optional field such as scope needs no test by the caller. Names are not encoded
// and must be plain literals.
std::string Form(std::initializer_list<std::pair<const char*, std::string>> Values) {
  std::string out;
  for (const auto& [name, value] : Values) {
    if (value.empty()) continue;
    if (!out.empty()) out += '&';
    out += std::string(name) + "=" + qorPercentEncodePathSegment(value);
  }
  return out;
}

// What an endpoint said when it refused, without anything the request carried.
std::string Refusal(const json& J, std::string& Error, std::string& Description) {
  // Two shapes are known: OAuth's "error" string with "error_description", and the Google API's
  // "error" object with "status" and "message". For {"error": "invalid_grant",
  // "error_description": "Bad Request"} the result is "invalid_grant (Bad Request)". Without an
  // "error" member both outputs stay as the caller passed them.
  if (auto e = J.find("error"); e != J.end()) {
    if (e->is_string()) {
      Error = e->get<std::string>();
      Description = Text(J, "error_description");
    } else if (e->is_object()) {
      Error = Text(*e, "status");
      Description = Text(*e, "message");
    }
  }
  return Description.empty() ? Error : Error + " (" + Description + ")";
}

int64_t LifetimeOf(const json& J, const char* Name) {
  auto it = J.find(Name);
  if (it == J.end()) return 1;  // as a reply without one: it serves a second
  // The clamp comes before the cast, because converting a double outside the range of int64_t is
  // undefined. A negative lifetime becomes 0.
  if (it->is_number()) return static_cast<int64_t>(std::clamp(it->get<double>(), 0.0, 1e10));
  // Some replies may give the number as text: "3599" becomes 3599, and text that does not start
  // with a number becomes 0.
  if (it->is_string()) return std::atoll(it->get<std::string>().c_str());
  return 1;
}

// "2014-10-02T15:01:23Z" (fraction allowed) as UTC days.
TDateTime ParseRFC3339(const std::string& Text) {
  // strptime fills only the fields it reads, hence the zeroed tm. It stops after the seconds, so a
  // fraction and the "Z" are not looked at, and timegm takes the fields as UTC, where mktime would
  // apply the machine's time zone. Unreadable text gives 0, which TokenFrom sees as an expiry in
  // the past.
  std::tm tm{};
  const char* end = strptime(Text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return 0;
  return qorUnixToDateTime(static_cast<int64_t>(timegm(&tm)));
}

// A token out of an endpoint's reply, or the endpoint's refusal in its words.
TqorGoogleAccessToken TokenFrom(const TReply& R, const std::string& What, const std::string& URL, TDateTime Now,
                                const std::string& Advice, bool IAMShape = false) {
  // Three outcomes: no reply raises with an empty error code and the reason; status 200 with a
  // token returns it; everything else raises as a refusal, including a 200 whose body holds no
  // token.
  if (!R.NoReply.empty())
    throw EAuthenticationError(
        What + " at " + URL + " gave no reply: " + R.NoReply + ". Check the connection and try again.", "", R.NoReply);
  json j;
  try {
    j = json::parse(R.Body);
  } catch (const json::parse_error&) {
    // A body that is not JSON, such as a proxy's HTML page, becomes an empty object, so that the
    // caller still gets a refusal with its HTTP status rather than a parse error.
    j = json::object();
  }
  const std::string token = j.is_object() ? Text(j, IAMShape ? "accessToken" : "access_token") : std::string();
  if (R.Status == 200 && !token.empty()) {
    TqorGoogleAccessToken t{token, {}};
    if (IAMShape) {
      t.Expiry = {Now, ParseRFC3339(Text(j, "expireTime"))};
      // A missing or unreadable expireTime, or one that this machine's clock already places in the
      // past, gives one second, the same short life LifetimeOf gives a reply without a lifetime.
      // The token just obtained can still be used.
      if (t.Expiry.Expiry <= Now) t.Expiry = qorTokenExpiryIn(Now, 1);
    } else {
      t.Expiry = qorTokenExpiryIn(Now, LifetimeOf(j, "expires_in"));
    }
    return t;
  }
  // The code raised is the endpoint's own when it gave one, else made from the status: a 503 with
  // an HTML body raises "http_503" with an empty description.
  std::string error, description;
  const std::string said = j.is_object() ? Refusal(j, error, description) : std::string();
  throw EAuthenticationError(What + " at " + URL + " refused (HTTP " + std::to_string(R.Status) +
                                 (said.empty() ? "" : ": " + said) + "). " + Advice,
                             error.empty() ? "http_" + std::to_string(R.Status) : error, description);
}

}  // namespace

// The "-" stands for whichever project owns the account, so its id need not be known. Base must
// not end in a slash, as the path begins with one.
std::string qorGoogleImpersonationURL(const std::string& Base, const std::string& Email) {
  return Base + "/v1/projects/-/serviceAccounts/" + qorPercentEncodePathSegment(Email) + ":generateAccessToken";
}

namespace {

TqorGoogleAccessToken Impersonate(TEndpointClient& Client, const std::string& URL, const std::string& SourceToken,
                                  const std::string& Scope, int64_t LifetimeSeconds, TDateTime Now) {
  // The API takes the scopes as a JSON array and the lifetime as text in seconds: two scope lines
  // and 3600 give {"scope": ["a", "b"], "lifetime": "3600s"}. This differs from the token
  // endpoints, which take one space-separated form value.
  const json scopes = Scopes(Scope);
  const json body = {{"scope", scopes}, {"lifetime", std::to_string(LifetimeSeconds) + "s"}};
  const TReply r = Client.Send("POST", URL, "application/json", body.dump(), {"Authorization: Bearer " + SourceToken});
  return TokenFrom(r, "IAM Credentials (generateAccessToken)", URL, Now,
                   "Check that the service account exists and that the identity used may act for it "
                   "(roles/iam.serviceAccountTokenCreator).",
                   true);
}

}  // namespace

TqorGoogleAccessToken qorGoogleImpersonate(const std::string& URL, const std::string& SourceToken,
                                           const std::string& Scope, int64_t LifetimeSeconds,
                                           const std::string& RootCertFile, TDateTime Now) {
  // A client for this one call: no connection is kept between impersonations, unlike the sources'
  // own FClient.
  TEndpointClient client(RootCertFile);
  return Impersonate(client, URL, SourceToken, Scope, LifetimeSeconds, Now);
}

// ---------------------------------------------------------------------------
// The sources

TqorGoogleCredentialSource::TqorGoogleCredentialSource(TqorGoogleCredentialsFound Found, TqorGoogleEnvironment Env,
                                                       TqorGoogleCredentialEndpoints Endpoints)
    : FFound(std::move(Found)), FEnv(std::move(Env)), FEndpoints(std::move(Endpoints)) {}

TqorGoogleCredentialSource::~TqorGoogleCredentialSource() = default;

// The "as" part appears only for an email passed to Create. An impersonation URL that comes from
// the credential file itself is not shown here.
std::string TqorGoogleCredentialSource::Description() const {
  return FFound.Description() + (FImpersonateEmail.empty() ? "" : ", as " + FImpersonateEmail);
}

// Makes the next Token call fetch. It clears this object's token only: the source inside a
// TImpersonatedSource holds its own, which the next fetch may use again.
void TqorGoogleCredentialSource::Forget() {
  std::lock_guard lock(FLock);
  FHeld = {};
}

TqorGoogleAccessToken TqorGoogleCredentialSource::Token(TDateTime Now) {
  // The lock is held through the network request. Threads that arrive during a renewal wait and
  // then find the new token held, instead of each starting an exchange.
  std::lock_guard lock(FLock);
  if (!FHeld.Token.empty() && !FHeld.Expiry.ExpiringSoon(Now)) return FHeld;
  try {
    // When the fetch throws, the assignment does not happen and the old token is still in FHeld
    // for the handler.
    FHeld = FetchToSend(Now);
  } catch (const std::exception&) {
    // Renewal starts before the old token runs out, so one failure need not fail the request: the
    // old token is served while KeptAfterFailedRenewal allows. After that it is dropped and the
    // error goes to the caller.
    if (!FHeld.Token.empty() && FHeld.Expiry.KeptAfterFailedRenewal(Now)) return FHeld;
    FHeld = {};
    throw;
  }
  return FHeld;
}

namespace {

// Shared by the sources that ask an endpoint: one request client each.
class TEndpointSource : public TqorGoogleCredentialSource {
 protected:
  // The parameters are moved into the base before FClient is made, so the certificate file is
  // taken from the base's FEndpoints, not from the emptied Endpoints.
  TEndpointSource(TqorGoogleCredentialsFound Found, TqorGoogleEnvironment Env, TqorGoogleCredentialEndpoints Endpoints)
      : TqorGoogleCredentialSource(std::move(Found), std::move(Env), std::move(Endpoints)),
        FClient(FEndpoints.RootCertFile) {}
  TEndpointClient FClient;
};

}  // namespace

TqorGoogleAccessToken TqorGoogleCredentialSource::FetchToSend(TDateTime Now) {
  // FImpersonationURL comes from the credential file or from the email given to Create. Without it
  // one request gives the final token; with it each renewal takes two steps, and FScope is asked
  // for only in the second.
  if (FImpersonationURL.empty()) return Fetch(Now, FScope);
  // The source's own token only needs to reach IAM Credentials.
  const TqorGoogleAccessToken source = Fetch(Now, qorGoogleCloudPlatformScope);
  return qorGoogleImpersonate(FImpersonationURL, source.Token, FScope, FEndpoints.ImpersonationLifetime,
                              FEndpoints.RootCertFile, Now);
}

// Order: GOOGLE_CLOUD_PROJECT, the project the credentials name, the metadata server. A failed
// metadata request does not raise: Id is then empty and the second field tells why. Nothing is
// kept, so each call that gets past the first two asks the server again.
TqorGoogleProject TqorGoogleCredentialSource::Project() {
  if (const std::string p = FEnv.Get("GOOGLE_CLOUD_PROJECT"); !p.empty()) return {p, "GOOGLE_CLOUD_PROJECT"};
  if (TqorGoogleProject p = FileProject(); !p.Id.empty()) return p;
  const std::string host = qorGoogleMetadataHost(FEnv);
  try {
    const TqorPlainHTTPReply r =
        qorPlainHTTPGet(host, qorGoogleMetadataHostHeader(FEnv), "/computeMetadata/v1/project/project-id",
                        {"Metadata-Flavor: Google"}, FEndpoints.MetadataConnectMs, FEndpoints.MetadataReplyMs);
    if (r.Status == 200 && !r.Body.empty()) return {r.Body, "the metadata server at " + host};
    return {"", "none: the metadata server at " + host + " answered HTTP " + std::to_string(r.Status)};
  } catch (const Exception& e) {
    return {"", std::string("none: GOOGLE_CLOUD_PROJECT is unset, the credentials name no project, and ") + e.what()};
  }
}

namespace {

// The JWT-bearer grant: the key in the file signs an assertion, which the token endpoint trades
// for an access token.
class TServiceAccountSource : public TEndpointSource {
 public:
  TServiceAccountSource(TqorGoogleCredentialsFound Found, TqorGoogleEnvironment Env,
                        TqorGoogleCredentialEndpoints Endpoints, const json& J, const std::string& Whose)
      : TEndpointSource(std::move(Found), std::move(Env), std::move(Endpoints)) {
    FEmail = Required(J, "client_email", Whose);
    FKey = Required(J, "private_key", Whose);
    FKid = Text(J, "private_key_id");
    FProject = Text(J, "project_id");
    FWhose = Whose;
  }

 protected:
  // Each fetch signs a new assertion, since an assertion holds its own times. The audience is set
  // apart from the URL posted to, so that an emulator at another address can receive an assertion
  // made out to Google's endpoint.
  TqorGoogleAccessToken Fetch(TDateTime Now, const std::string& Scope) override {
    TqorHTTPComponentClient_JWT jwt;
    auto& claims = jwt.JWTOptions();
    claims.Header().Setalg(jwtRS256);
    claims.Header().Setkid(FKid);
    claims.Payload().Setiss(FEmail);
    claims.Payload().Setsub(FEmail);
    claims.Payload().Setaud(FEndpoints.TokenAudience);
    // The scopes come one per line and the claim wants them separated by spaces: "a\nb" becomes "a
    // b".
    TqorStringList scope;
    scope.SetText(Scope);
    scope.SetDelimiter(' ');
    claims.Payload().AddKeyValue("scope", scope.DelimitedText());
    claims.SetRefreshTokenAfter(3600);
    TqorStringList key;
    key.SetText(FKey);
    claims.Algorithms().RS().SetPrivateKey(key);
    const std::string assertion = jwt.Sign();
    const TReply r = FClient.Send(
        "POST", FEndpoints.TokenURL, "application/x-www-form-urlencoded",
        Form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", assertion}}), {});
    return TokenFrom(r, "The token endpoint", FEndpoints.TokenURL, Now,
                     "Check the key in " + FFound.FileName + " and that the service account is enabled.");
  }
  // An empty id tells Project to go on to the metadata server.
  TqorGoogleProject FileProject() const override {
    return {FProject, FProject.empty() ? "" : "project_id of " + FFound.FileName};
  }

 private:
  std::string FEmail, FKey, FKid, FProject, FWhose;
};

// The refresh-token grant with what gcloud's sign-in stored. The refresh token is read once, when
// the source is made, so a new sign-in takes effect only with a new source.
class TAuthorizedUserSource : public TEndpointSource {
 public:
  TAuthorizedUserSource(TqorGoogleCredentialsFound Found, TqorGoogleEnvironment Env,
                        TqorGoogleCredentialEndpoints Endpoints, const json& J, const std::string& Whose)
      : TEndpointSource(std::move(Found), std::move(Env), std::move(Endpoints)) {
    FClientId = Required(J, "client_id", Whose);
    FClientSecret = Required(J, "client_secret", Whose);
    FRefreshToken = Required(J, "refresh_token", Whose);
    FQuotaProject = Text(J, "quota_project_id");
  }

 protected:
  // The scope argument is unused: a refresh without a scope gives the scopes agreed to at the
  // sign-in. FScope therefore has an effect here only through impersonation.
  TqorGoogleAccessToken Fetch(TDateTime Now, const std::string&) override {
    const TReply r = FClient.Send("POST", FEndpoints.TokenURL, "application/x-www-form-urlencoded",
                                  Form({{"grant_type", "refresh_token"},
                                        {"client_id", FClientId},
                                        {"client_secret", FClientSecret},
                                        {"refresh_token", FRefreshToken}}),
                                  {});
    return TokenFrom(r, "The token endpoint", FEndpoints.TokenURL, Now,
                     "The sign-in of " + FFound.FileName +
                         " may have been revoked or expired: run gcloud auth application-default login again.");
  }
  TqorGoogleProject FileProject() const override {
    return {FQuotaProject, FQuotaProject.empty() ? "" : "quota_project_id of " + FFound.FileName};
  }

 private:
  std::string FClientId, FClientSecret, FRefreshToken;
};

// Not a TEndpointSource, because the metadata server is reached over plain HTTP and needs no TLS
// client or trust anchors.
class TMetadataSource : public TqorGoogleCredentialSource {
 public:
  TMetadataSource(TqorGoogleCredentialsFound Found, TqorGoogleEnvironment Env, TqorGoogleCredentialEndpoints Endpoints)
      : TqorGoogleCredentialSource(std::move(Found), std::move(Env), std::move(Endpoints)) {}

 protected:
  TqorGoogleAccessToken Fetch(TDateTime Now, const std::string& Scope) override {
    // Each scope is encoded by itself and then joined, so the commas between them stay plain:
    // "a\nb" gives "?scopes=a,b". With no scopes the query is left out and the server picks its
    // default.
    std::string scopes;
    for (const std::string& s : Scopes(Scope)) scopes += (scopes.empty() ? "" : ",") + qorPercentEncodePathSegment(s);
    const std::string host = qorGoogleMetadataHost(FEnv);
    const std::string path =
        "/computeMetadata/v1/instance/service-accounts/default/token" + (scopes.empty() ? "" : "?scopes=" + scopes);
    TqorPlainHTTPReply r;
    // Reaching this source usually means that the lookup found nothing else, so a failed
    // connection is reported as missing credentials, with what to do, and not as a bare network
    // error.
    try {
      r = qorPlainHTTPGet(host, qorGoogleMetadataHostHeader(FEnv), path, {"Metadata-Flavor: Google"},
                          FEndpoints.MetadataConnectMs, FEndpoints.MetadataReplyMs);
    } catch (const Exception& e) {
      throw EAuthenticationError(std::string("No credentials: GOOGLE_APPLICATION_CREDENTIALS is unset, gcloud has no "
                                             "application default credentials, and the metadata server of Google "
                                             "Cloud did not answer (") +
                                     e.what() +
                                     "). Off Google Cloud, run gcloud auth application-default login or name a "
                                     "credentials file.",
                                 "", e.what());
    }
    // Off Google Cloud, something else may answer at this address. The header must be there before
    // the body is read as a token. count goes first, because at throws on a missing key.
    if (r.Headers.count("metadata-flavor") == 0 || r.Headers.at("metadata-flavor") != "Google")
      throw EAuthenticationError("What answered at http://" + host +
                                     " is not the metadata server of Google Cloud (no \"Metadata-Flavor: Google\" in "
                                     "its reply). Name a credentials file, or correct GCE_METADATA_HOST.",
                                 "", "not the metadata server");
    // Put into the shape of an endpoint's reply, with NoReply empty since one did come, so that
    // TokenFrom judges it like the others.
    TReply reply{r.Status, r.Body, ""};
    return TokenFrom(reply, "The metadata server", "http://" + host, Now,
                     "Check that the instance has a service account with the scope it needs.");
  }
};

// Workload identity federation: a subject token from a file, URL or program is traded at the
// security token service. If the file also names an impersonation URL, FetchToSend makes the
// second trade.
class TExternalAccountSource : public TEndpointSource {
 public:
  TExternalAccountSource(TqorGoogleCredentialsFound Found, TqorGoogleEnvironment Env,
                         TqorGoogleCredentialEndpoints Endpoints, const json& J, const std::string& Whose)
      : TEndpointSource(std::move(Found), std::move(Env), std::move(Endpoints)), FWhose(Whose) {
    FAudience = Required(J, "audience", Whose);
    FSubjectTokenType = Required(J, "subject_token_type", Whose);
    FTokenURL = Text(J, "token_url");
    if (FTokenURL.empty()) FTokenURL = FEndpoints.STSTokenURL;
    // Kept in the base's field, which is what switches FetchToSend to two steps. An email passed
    // to Create later replaces it.
    FImpersonationURL = Text(J, "service_account_impersonation_url");
    FQuotaProject = Text(J, "quota_project_id");
    auto source = J.find("credential_source");
    if (source == J.end() || !source->is_object()) throw Exception(Whose + " has no \"credential_source\" object.");
    FSource = *source;
    const bool file = FSource.contains("file"), url = FSource.contains("url"), program = FSource.contains("executable");
    // The bools add up as integers: none gives 0, "file" with "url" gives 2, and both are refused.
    // SubjectToken and FromProgram rely on exactly one being there.
    if (file + url + program != 1)
      throw Exception(Whose + "'s \"credential_source\" must name exactly one of \"file\", \"url\" or \"executable\".");
    // A cloud source that also has a "url" passes the count above, so it needs this test of its
    // own; its URL would not give a subject token.
    if (FSource.contains("environment_id"))
      throw Exception(Whose +
                      " takes its subject token from a cloud's own credentials (\"environment_id\"), "
                      "which is not taken here: use a file, url or executable source.");
  }

 protected:
  TqorGoogleAccessToken Fetch(TDateTime Now, const std::string& Scope) override {
    const std::string subject = SubjectToken();
    const TReply r = FClient.Send("POST", FTokenURL, "application/x-www-form-urlencoded",
                                  Form({{"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                                        {"audience", FAudience},
                                        {"scope", ScopeText(Scope)},
                                        {"requested_token_type", "urn:ietf:params:oauth:token-type:access_token"},
                                        {"subject_token", subject},
                                        {"subject_token_type", FSubjectTokenType}}),
                                  {});
    return TokenFrom(r, "The security token service", FTokenURL, Now,
                     "Check the workload identity pool and provider named by \"audience\" in " + FFound.FileName +
                         ", and that the subject token is current.");
  }

 private:
  static std::string ScopeText(const std::string& Scope) {
    std::string out;
    for (const std::string& s : Scopes(Scope)) out += (out.empty() ? "" : " ") + s;
    return out;
  }

  // The subject token as its source gives it, read at every exchange.
  std::string SubjectToken() {
    // A file or URL is read again at each exchange, since subject tokens are short-lived and
    // another process may replace them. "format" applies to these two only: what the program gives
    // is returned as it is.
    std::string raw;
    if (FSource.contains("file")) {
      const std::string name = Text(FSource, "file");
      std::ifstream in(name, std::ios::binary);
      if (!in)
        throw Exception(FWhose + ": its subject token file " + name + " cannot be read: " + std::strerror(errno));
      std::ostringstream t;
      t << in.rdbuf();
      raw = t.str();
    } else if (FSource.contains("url")) {
      raw = FromURL(Text(FSource, "url"));
    } else {
      raw = FromProgram();
      return raw;
    }
    return Formatted(raw);
  }

  std::string Formatted(const std::string& Raw) const {
    // Without a "format" of type json the text is the token, exactly as read. With {"type":
    // "json", "subject_token_field_name": "id_token"}, a source text of {"id_token": "abc"} gives
    // "abc".
    auto format = FSource.find("format");
    if (format == FSource.end() || Text(*format, "type") != "json") return Raw;
    const std::string field = Text(*format, "subject_token_field_name");
    json j;
    try {
      j = json::parse(Raw);
    } catch (const json::parse_error&) {
      throw Exception(FWhose + ": its subject token source did not give JSON, as its \"format\" says.");
    }
    const std::string token = j.is_object() ? Text(j, field.c_str()) : std::string();
    if (token.empty()) throw Exception(FWhose + ": its subject token's JSON has no \"" + field + "\" text.");
    return token;
  }

  std::string FromURL(const std::string& URL) {
    std::vector<std::string> lines;
    // Header values that are not strings are skipped without an error.
    if (auto h = FSource.find("headers"); h != FSource.end() && h->is_object())
      for (auto it = h->begin(); it != h->end(); ++it)
        if (it->is_string()) lines.push_back(it.key() + ": " + it->get<std::string>());
    if (URL.rfind("http://", 0) == 0) {
      const std::string rest = URL.substr(7);
      const size_t slash = rest.find('/');
      const std::string host = rest.substr(0, slash);
      const TqorPlainHTTPReply r = qorPlainHTTPGet(host, host, slash == std::string::npos ? "/" : rest.substr(slash),
                                                   lines, FEndpoints.MetadataConnectMs, FEndpoints.MetadataReplyMs);
      if (r.Status != 200)
        throw Exception(FWhose + ": its subject token URL " + URL + " answered HTTP " + std::to_string(r.Status) + ".");
      return r.Body;
    }
    const TReply r = FClient.Send("GET", URL, "", "", lines);
    if (!r.NoReply.empty()) throw Exception(FWhose + ": its subject token URL " + URL + " gave no reply: " + r.NoReply);
    if (r.Status != 200)
      throw Exception(FWhose + ": its subject token URL " + URL + " answered HTTP " + std::to_string(r.Status) + ".");
    return r.Body;
  }

  std::string FromProgram() {
    // Running a command named in a file needs the user's consent, and only the exact value "1"
    // gives it. It is read from the environment handed to the source, which need not be the
    // process's own.
    if (FEnv.Get("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES") != "1")
      throw Exception(FWhose +
                      " takes its subject token from a program, which runs only when "
                      "GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES=1 is set.");
    // The member exists: the constructor allowed exactly one source, and SubjectToken has already
    // ruled out the other two. If it is not an object, Text finds no command and the error below
    // is raised.
    const json& e = FSource["executable"];
    TqorSubjectTokenProgram program;
    program.Command = Text(e, "command");
    if (program.Command.empty()) throw Exception(FWhose + "'s \"executable\" has no \"command\".");
    program.TimeoutMs = FEndpoints.ExecutableTimeoutMs;
    // Only an integer replaces the default timeout; a number written as text is ignored.
    if (auto t = e.find("timeout_millis"); t != e.end() && t->is_number_integer()) program.TimeoutMs = t->get<int>();
    program.OutputFile = Text(e, "output_file");
    program.Audience = FAudience;
    program.TokenType = FSubjectTokenType;
    program.ImpersonatedEmail = ImpersonatedEmail();
    return qorRunSubjectTokenProgram(program, qorUnixNow(), FWhose);
  }

  // Cuts the account out of the impersonation URL: in
  // ".../serviceAccounts/robot:generateAccessToken" the marker is 17 characters long and the name
  // ends at the colon, which gives "robot". Without an impersonation URL the result is empty.
  std::string ImpersonatedEmail() const {
    const size_t at = FImpersonationURL.rfind("/serviceAccounts/");
    if (at == std::string::npos) return {};
    const std::string rest = FImpersonationURL.substr(at + 17);
    return rest.substr(0, rest.find(':'));
  }

  TqorGoogleProject FileProject() const override {
    return {FQuotaProject, FQuotaProject.empty() ? "" : "quota_project_id of " + FFound.FileName};
  }

  std::string FWhose, FAudience, FSubjectTokenType, FTokenURL;
  // The "credential_source" object as the file gave it; its members are looked up anew at each
  // exchange.
  json FSource;
};

// Declared ahead because TImpersonatedSource builds its inner source with it, and it builds
// TImpersonatedSource in turn.
std::unique_ptr<TqorGoogleCredentialSource> FromJSON(const TqorGoogleCredentialsFound& Found,
                                                     const TqorGoogleEnvironment& Env,
                                                     const TqorGoogleCredentialEndpoints& Endpoints, const json& J,
                                                     const std::string& Whose, int Depth);

// An impersonated_service_account file: its source, then its URL.
class TImpersonatedSource : public TqorGoogleCredentialSource {
 public:
  TImpersonatedSource(TqorGoogleCredentialsFound Found, TqorGoogleEnvironment Env,
                      TqorGoogleCredentialEndpoints Endpoints, const json& J, const std::string& Whose, int Depth)
      : TqorGoogleCredentialSource(Found, Env, Endpoints) {
    FImpersonationURL = Required(J, "service_account_impersonation_url", Whose);
    FQuotaProject = Text(J, "quota_project_id");
    auto source = J.find("source_credentials");
    if (source == J.end() || !source->is_object()) throw Exception(Whose + " has no \"source_credentials\" object.");
    const std::string inner = Whose + "'s source_credentials";
    // The inner source keeps the outer file name and origin, so that its errors still point to the
    // file on disk; only the type is its own.
    TqorGoogleCredentialsFound f = Found;
    f.Type = TypeOf(*source, inner);
    // Create sets the scope on the outermost source only, so the inner one gets its scope right
    // after it is made.
    FSource = FromJSON(f, Env, Endpoints, *source, inner, Depth + 1);
    // Its token only needs to reach IAM Credentials.
    SetScopeOf(*FSource, qorGoogleCloudPlatformScope);
  }

 protected:
  // Calls Token and not Fetch, so the inner token is held and renewed on its own schedule, and an
  // inner external account still makes its own impersonation step. The inner source has its own
  // lock, taken while the outer one is held.
  TqorGoogleAccessToken Fetch(TDateTime Now, const std::string&) override { return FSource->Token(Now); }
  TqorGoogleProject FileProject() const override {
    return {FQuotaProject, FQuotaProject.empty() ? "" : "quota_project_id of " + FFound.FileName};
  }

 private:
  std::unique_ptr<TqorGoogleCredentialSource> FSource;
};

std::unique_ptr<TqorGoogleCredentialSource> FromJSON(const TqorGoogleCredentialsFound& Found,
                                                     const TqorGoogleEnvironment& Env,
                                                     const TqorGoogleCredentialEndpoints& Endpoints, const json& J,
                                                     const std::string& Whose, int Depth) {
  // The file itself is depth 0 and its source_credentials depth 1. An impersonated source inside
  // that would ask for depth 2 and is refused, which also bounds the recursion.
  if (Depth > 1) throw Exception(Whose + " nests impersonation more than once, which is not taken here.");
  std::unique_ptr<TqorGoogleCredentialSource> s;
  switch (TypeOf(J, Whose)) {
    case gctServiceAccount:
      s = std::make_unique<TServiceAccountSource>(Found, Env, Endpoints, J, Whose);
      break;
    case gctAuthorizedUser:
      s = std::make_unique<TAuthorizedUserSource>(Found, Env, Endpoints, J, Whose);
      break;
    case gctExternalAccount:
      s = std::make_unique<TExternalAccountSource>(Found, Env, Endpoints, J, Whose);
      break;
    case gctImpersonatedServiceAccount:
      s = std::make_unique<TImpersonatedSource>(Found, Env, Endpoints, J, Whose, Depth);
      break;
    // Only completes the switch: TypeOf returns one of the four file types or throws, so s is set
    // on return.
    case gctMetadataServer:
      break;
  }
  return s;
}

}  // namespace

std::unique_ptr<TqorGoogleCredentialSource> TqorGoogleCredentialSource::Create(
    const TqorGoogleCredentialsFound& Found, const TqorGoogleEnvironment& Env,
    const TqorGoogleCredentialEndpoints& Endpoints, const std::string& Scope, const std::string& ImpersonateEmail) {
  std::unique_ptr<TqorGoogleCredentialSource> s;
  // Found.Type decides only between the metadata server and a file. The file is read again here,
  // and the kind of source follows from the "type" it holds now.
  if (Found.Type == gctMetadataServer) {
    s = std::make_unique<TMetadataSource>(Found, Env, Endpoints);
  } else {
    const std::string whose = Where(Found.FileName, Found.Origin);
    s = FromJSON(Found, Env, Endpoints, ReadCredentialFile(Found.FileName, Found.Origin), whose, 0);
  }
  s->FScope = Scope;
  // This comes after construction on purpose: it replaces an impersonation URL the constructor
  // took from the file. The file's underlying identity then acts directly for the given account,
  // without passing through the file's own.
  if (!ImpersonateEmail.empty()) {
    s->FImpersonateEmail = ImpersonateEmail;
    s->FImpersonationURL = qorGoogleImpersonationURL(Endpoints.IAMCredentialsURL, ImpersonateEmail);
  }
  return s;
}

std::unique_ptr<TqorGoogleCredentialSource> TqorGoogleCredentialSource::Find(
    const TqorGoogleEnvironment& Env, const TqorGoogleCredentialEndpoints& Endpoints, const std::string& Scope,
    const std::string& GivenFile, const std::string& ImpersonateEmail) {
  // Reads files but sends nothing; the first request goes out with Token or Project.
  return Create(qorFindGoogleCredentials(Env, GivenFile), Env, Endpoints, Scope, ImpersonateEmail);
}

void qorSetGoogleUserProjectLine(TqorStringList& Lines, const std::string& Project) {
  // The colon belongs to the compared prefix, so a longer header name that begins the same way is
  // not matched. Case is ignored, as in HTTP header names.
  const std::string name = std::string(qorGoogleUserProjectHeader) + ":";
  std::vector<std::string> kept;
  for (const std::string& line : Lines)
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) kept.push_back(line);
  // Old lines of that name are gone by now, so at most one remains, at the end. An empty Project
  // just removes it.
  if (!Project.empty()) kept.push_back(name + " " + Project);
  // A list that would not change is left untouched, so calling this before each request costs no
  // rewrite.
  if (kept == Lines.Lines()) return;
  Lines.Clear();
  for (std::string& line : kept) Lines.Add(std::move(line));
}

void TqorGoogleCredentialTokenSource::Start() {
  // Runs on the caller's thread and may block on a request; what Token raises goes to the caller,
  // and then no token is handed over. FLast is set before DoAuthToken, so that TokenRenewalSeconds
  // already answers for the new token if it is called from there.
  const TqorGoogleAccessToken t = FSource.Token(qorNowUTC());
  FLast = t.Expiry;
  DoAuthToken("Bearer", t.Token, "");
}

// Goes by the token Start handed over last. If the source has renewed its token since for another
// caller, that shows here only after the next Start.
int64_t TqorGoogleCredentialTokenSource::TokenRenewalSeconds() const { return FLast.SecondsUntilRenewal(qorNowUTC()); }
