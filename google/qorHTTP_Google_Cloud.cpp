/*
 * Puts a Google credential on the request client before each API call, then sends the call and
 * hands back the reply. GetHTTPClient runs DoAuthentication, which picks one of four routes: a
 * self-signed JWT, a token got in exchange for such a JWT, a browser sign-in, or a credential
 * source, which also covers a sign-in that acts as a service account. Settings are compared with
 * snapshots on the way, so a changed option drops the clients and tokens made from the old one.
 * DoRequest wraps DoVerb, which sends and, when a reused exchange token or a source's token is
 * refused, gets another and tries once more. The API client and the exchange client are separate,
 * so token traffic leaves the API's last response alone. FSignInLock guards the cancelling of a
 * sign-in and FExchangeLock the findings of the last exchange; the rest of the state has no lock
 * here.
 */
#include "google/qorHTTP_Google_Cloud.h"

#include <strings.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>

#include "common/qorStream.h"
#include "common/qorTokenExpiry.h"

// Copies field by field when Source is of the same type; any other type goes to the base class to
// deal with. The self test comes first, so a list is never set from its own text.
void TqorHTTP_Google_Cloud_OAuth2_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTP_Google_Cloud_OAuth2_Options*>(&Source)) {
    if (s == this) return;
    FClientId = s->FClientId;
    FClientSecret = s->FClientSecret;
    FScope.SetText(s->FScope.Text());
    FLocalIP = s->FLocalIP;
    FLocalPort = s->FLocalPort;
    FRedirectURL = s->FRedirectURL;
    return;
  }
  TqorPersistent::Assign(Source);
}

void TqorHTTP_Google_Cloud_OAuth2_Options::SetScope(const TqorStringList& Value) { FScope.SetText(Value.Text()); }

void TqorHTTP_Google_Cloud_JWT_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTP_Google_Cloud_JWT_Options*>(&Source)) {
    if (s == this) return;
    FAlgorithm = s->FAlgorithm;
    FAPI_Endpoint = s->FAPI_Endpoint;
    FClientEmail = s->FClientEmail;
    FPrivateKeyId = s->FPrivateKeyId;
    FExpiry = s->FExpiry;
    FPrivateKey.SetText(s->FPrivateKey.Text());
    FSubject = s->FSubject;
    return;
  }
  TqorPersistent::Assign(Source);
}

void TqorHTTP_Google_Cloud_JWT_Options::SetPrivateKey(const TqorStringList& Value) {
  FPrivateKey.SetText(Value.Text());
}

void TqorHTTP_Google_Cloud_ADC_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTP_Google_Cloud_ADC_Options*>(&Source)) {
    if (s == this) return;
    FCredentialsFile = s->FCredentialsFile;
    FImpersonateServiceAccount = s->FImpersonateServiceAccount;
    FUseProcessEnvironment = s->FUseProcessEnvironment;
    FEnvironment = s->FEnvironment;
    return;
  }
  TqorPersistent::Assign(Source);
}

// With FUseProcessEnvironment set, the process is read anew at each call and FEnvironment is
// ignored. CurrentADCSettings relies on this: a variable changed between two sends shows up there
// as changed settings.
TqorGoogleEnvironment TqorHTTP_Google_Cloud_ADC_Options::EffectiveEnvironment() const {
  return FUseProcessEnvironment ? TqorGoogleEnvironment::FromProcess() : FEnvironment;
}

TqorHTTP_Google_Cloud_Options::TqorHTTP_Google_Cloud_Options()
    : FADC(nullptr), FJWT(nullptr), FOAuth2(std::make_unique<TqorHTTP_Google_Cloud_OAuth2_Options>()) {
  FJWT = std::make_unique<TqorHTTP_Google_Cloud_JWT_Options>();
  FADC = std::make_unique<TqorHTTP_Google_Cloud_ADC_Options>();
}

TqorHTTP_Google_Cloud_Options::~TqorHTTP_Google_Cloud_Options() {
  FJWT.reset();
  FOAuth2.reset();
}

// The three option objects are filled in place, not replaced, so a reference taken from an
// accessor earlier still points at the live object afterwards.
void TqorHTTP_Google_Cloud_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTP_Google_Cloud_Options*>(&Source)) {
    if (s == this) return;
    FAuthentication = s->FAuthentication;
    FOAuth2->Assign(*s->FOAuth2);
    FJWT->Assign(*s->FJWT);
    FADC->Assign(*s->FADC);
    return;
  }
  TqorPersistent::Assign(Source);
}

void TqorHTTP_Google_Cloud_Options::SetJWT(const TqorHTTP_Google_Cloud_JWT_Options& Value) {
  if (FJWT) FJWT->Assign(Value);
}

void TqorHTTP_Google_Cloud_Options::SetADC(const TqorHTTP_Google_Cloud_ADC_Options& Value) {
  if (FADC) FADC->Assign(Value);
}

void TqorHTTP_Google_Cloud_Options::SetOAuth2(const TqorHTTP_Google_Cloud_OAuth2_Options& Value) {
  if (FOAuth2) FOAuth2->Assign(Value);
}

// ---------------------------------------------------------------------------

namespace {

// What to do after a refusal: a clock this far off is the likely cause,
// else the key file.
std::string RefusalAdvice(const std::optional<int64_t>& Skew, const std::string& KeyAdvice) {
  // Skew is in seconds, positive when this machine is ahead. A skew exactly at the limit still
  // gets the key advice, as does an unknown one.
  if (!Skew || std::llabs(*Skew) <= qorGoogleClockSkewLimit) return KeyAdvice;
  return "This machine's clock is " + std::to_string(std::llabs(*Skew)) + " s " + (*Skew > 0 ? "ahead of" : "behind") +
         " the token endpoint's, and Google refuses tokens signed more than " +
         std::to_string(qorGoogleClockSkewLimit) +
         " s off: set the clock right (for example with NTP), then send "
         "again.";
}

// Wall clock with fractions of a second: it is compared with a server's date, for which a steady
// clock would have no common zero.
double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The exchange's failure, for a person: what the token endpoint said, or
// that it said nothing, and what to check.
[[noreturn]] void RaiseExchangeError(const std::map<std::string, std::string>& Members,
                                     const std::string& NoReplyReason, const std::optional<int64_t>& Skew) {
  // A missing member reads as empty text, so the cases below need not tell absent from empty.
  auto text = [&](const char* Name) {
    auto it = Members.find(Name);
    return it == Members.end() ? std::string() : it->second;
  };
  const std::string error = text("error"), description = text("error_description");
  // The endpoint's own error wins over a missing reply, and that over a reply without a token. An
  // error "invalid_grant" with the description "Bad key" reads "invalid_grant (Bad key)" in the
  // message, while the bare code and description also travel in the exception for DoRequest and
  // other callers to test.
  if (!error.empty()) {
    const std::string said = description.empty() ? error : error + " (" + description + ")";
    throw EAuthenticationError("The token endpoint refused the service account: " + said + ". " +
                                   RefusalAdvice(Skew,
                                                 "Check the key file (client email, key id and private key) and "
                                                 "that the service account exists and may act for the subject.") +
                                   " Nothing was sent.",
                               error, description);
  }
  if (!NoReplyReason.empty())
    throw EAuthenticationError("The token endpoint gave no reply: " + NoReplyReason +
                                   ". Check the connection and send again. Nothing was sent.",
                               "", NoReplyReason);
  throw EAuthenticationError("The token endpoint's reply holds no access token. " +
                                 RefusalAdvice(Skew, "Check the key file and the service account, then send again.") +
                                 " Nothing was sent.",
                             "", "");
}

}  // namespace

// Gives seconds since 1970 in UTC: "Thu, 01 Jan 1970 00:01:00 GMT" gives 60. The whole text must
// match this one form; trailing characters give no value. timegm takes the fields as UTC, where
// mktime would shift them by the local time zone.
std::optional<int64_t> qorParseHTTPDate(const std::string& Text) {
  std::tm tm{};
  const char* end = strptime(Text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end) return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

// ---------------------------------------------------------------------------

TqorHTTP_Google_Cloud_Client::TqorHTTP_Google_Cloud_Client(TqorComponent_Base* AOwner)
    : TqorHTTP_Google_Cloud_Base(AOwner) {
  FGoogleCloudOptions = std::make_unique<TqorHTTP_Google_Cloud_Options>();
  FLogFile = std::make_unique<TqorGoogleCloudLogFile>();
}

// Listeners are detached first, so nothing reports into an object half gone. Each slot goes before
// the source it was built on, and FOAuth2 goes last because the token slots of both request
// clients may point at it.
TqorHTTP_Google_Cloud_Client::~TqorHTTP_Google_Cloud_Client() {
  DetachOAuth2();
  FJWT.reset();
  FLogFile.reset();
  FGoogleCloudOptions.reset();
  FHTTPClient.reset();
  FCredentialSlot.reset();
  FCredentialSource.reset();
  FSignInSlot.reset();
  FSignInSource.reset();
  FExchangeClient.reset();
  FOAuth2.reset();
}

// Passes a token report on under this component as the sender, not the inner client that raised
// it. The handler is taken into a local before the test, so the one tested is the one called.
void TqorHTTP_Google_Cloud_Client::OnAuthTokenEvent(TqorPersistent*, const std::string& TokenType,
                                                    const std::string& Token, const std::string& Data) {
  if (auto handler = OnAuthToken()) handler(this, TokenType, Token, Data);
}

void TqorHTTP_Google_Cloud_Client::OnAuthTokenErrorEvent(TqorPersistent*, const std::string& Error,
                                                         const std::string& ErrorDescription, const std::string& Data) {
  if (auto handler = OnAuthTokenError()) handler(this, Error, ErrorDescription, Data);
}

namespace {

// The request client of the API: a browser sign-in that ends its wait
// without a token stops the request, as a refused one does, rather than let
// it go out with no credential.
class TSignedRequestClient : public TqorHTTPClient {
 public:
  // The threads stop before this class goes: they call its overrides.
  ~TSignedRequestClient() override { StopThreads(); }

 protected:
  // The base class waits for the token first; only then does an empty one mean that the wait ran
  // out. Without an OAuth source no sign-in was awaited, so the check is skipped. The wait is
  // rounded up to whole seconds for the message: 1500 ms gives (1500 + 999) / 1000 = 2 s.
  void DoTokenAuthentication() override {
    TqorHTTPClient::DoTokenAuthentication();
    const TqorHTTP2_TokenSources sources = TokenSources();
    if (!sources.OAuth || !AuthToken().Token.empty()) return;
    throw EAuthenticationError(qorFormat("The browser sign-in was not completed within %d s. Nothing was sent: send "
                                         "again and finish the sign-in in the browser within that time.",
                                         (sources.ReadTimeout + 999) / 1000),
                               qorSignInNotCompletedError, "");
  }
};

}  // namespace

// Makes both the API client and the exchange client. The handlers capture this object, so a client
// made here must not outlive it. An empty root file leaves the client's own TLS setting as it is.
std::unique_ptr<TqorHTTPClient> TqorHTTP_Google_Cloud_Client::NewRequestClient() {
  std::unique_ptr<TqorHTTPClient> client = std::make_unique<TSignedRequestClient>();
  client->SetOnAuthToken([this](TqorPersistent* Sender, const std::string& TokenType, const std::string& Token,
                                const std::string& Data) { OnAuthTokenEvent(Sender, TokenType, Token, Data); });
  client->SetOnAuthTokenError(
      [this](TqorPersistent* Sender, const std::string& Error, const std::string& ErrorDescription,
             const std::string& Data) { OnAuthTokenErrorEvent(Sender, Error, ErrorDescription, Data); });
  const std::string roots = GetRootCertFile();
  if (!roots.empty()) client->TLSOptions().SetRootCertFile(roots);
  return client;
}

// More than a getter: each call copies the current wait and log settings and runs
// DoAuthentication, which may go to the network, open a sign-in or throw. Code that only wants to
// look at the client's present state therefore reads FHTTPClient directly.
TqorHTTPClient& TqorHTTP_Google_Cloud_Client::GetHTTPClient() {
  if (!FHTTPClient) FHTTPClient = NewRequestClient();
  FHTTPClient->Authentication().Token().SetReadTimeout(FSignInWaitMs);
  FHTTPClient->LogFile().SetEnabled(FLogFile->Enabled());
  FHTTPClient->LogFile().SetFileName(FLogFile->FileName());
  DoAuthentication(*FHTTPClient);
  return *FHTTPClient;
}

// Unlike GetHTTPClient this attaches no credential: the caller puts in the token source it needs.
// The API client's Response and NoReplyReason stay those of the last API call while a token is
// fetched.
TqorHTTPClient& TqorHTTP_Google_Cloud_Client::GetExchangeClient() {
  if (!FExchangeClient) FExchangeClient = NewRequestClient();
  FExchangeClient->LogFile().SetEnabled(FLogFile->Enabled());
  FExchangeClient->LogFile().SetFileName(FLogFile->FileName());
  return *FExchangeClient;
}

// The snapshot that GetJWT stores and DropOutdatedSources compares. Values go in by position, so
// their order must follow the struct's; several are plain strings, and the compiler would not
// notice a swap.
TqorHTTP_Google_Cloud_Client::TJWTSettings TqorHTTP_Google_Cloud_Client::CurrentJWTSettings() const {
  const auto& o = FGoogleCloudOptions->JWT();
  return {o.Algorithm(),    o.PrivateKeyId(),      o.ClientEmail(), o.Subject(),
          o.API_Endpoint(), o.PrivateKey().Text(), o.Expiry()};
}

// The last value is only whether an account is acted for, not which one. GetOAuth2 picks its scope
// by that, so turning it on or off needs a new client, while a change from one account to another
// keeps the user's sign-in.
TqorHTTP_Google_Cloud_Client::TOAuth2Settings TqorHTTP_Google_Cloud_Client::CurrentOAuth2Settings() const {
  const auto& o = FGoogleCloudOptions->OAuth2();
  return {o.ClientId(),    o.ClientSecret(), o.LocalIP(),
          o.RedirectURL(), o.LocalPort(),    !FGoogleCloudOptions->ADC().ImpersonateServiceAccount().empty()};
}

// Only the signing identity and key count here. After a change of Expiry alone, the signing client
// is rebuilt but the exchanged token stays in use.
TqorHTTP_Google_Cloud_Client::TTokenOwner TqorHTTP_Google_Cloud_Client::OwnerOf(const TJWTSettings& Settings) {
  return {Settings.Algorithm, Settings.ClientEmail, Settings.PrivateKeyId, Settings.PrivateKey};
}

// Forgets the exchanged token here and, if the client holds an installed one, there too. A token
// that an attached source brought has another origin and is left alone.
void TqorHTTP_Google_Cloud_Client::DropCachedToken(TqorHTTPClient& HTTPClient) {
  FJWTToken.clear();
  FJWTExpires = 0;
  if (HTTPClient.AuthToken().Origin == atoInstalled) HTTPClient.ClearAuthToken();
}

// Called before a source is attached, so that none made from old options is used again. It looks
// only at the current route's source; the other one is checked when its route is next taken.
void TqorHTTP_Google_Cloud_Client::DropOutdatedSources(TqorHTTPClient& HTTPClient) {
  auto& token = HTTPClient.Authentication().Token();
  if (FGoogleCloudOptions->Authentication() == gcaOAuth2) {
    // GetOAuth2 takes the current options when it builds, so with no client yet there is nothing
    // outdated.
    if (!FOAuth2 || CurrentOAuth2Settings() == FOAuth2Settings) return;
    // Another client id or secret: a new client with no sign-in state, and
    // the user's token of the old one is not sent again.
    token.SetOAuth(nullptr);
    DetachOAuth2();
    if (HTTPClient.AuthToken().Origin == atoOAuth) HTTPClient.ClearAuthToken();
    std::unique_ptr<TqorHTTPComponentClient_OAuth2> old;
    {
      // CancelSignIn uses FOAuth2 under this lock, possibly from another thread. Moving the
      // pointer out under the lock means it finds either the whole client or none.
      std::lock_guard lock(FSignInLock);
      old = std::move(FOAuth2);
    }
    // Outside the lock: its listener's handler may be cancelling.
    old.reset();
    return;
  }
  const TJWTSettings now = CurrentJWTSettings();
  // Tested before FJWT, because DoClear drops the signing client but leaves the exchanged token: a
  // token can be held with no FJWT to compare.
  if (!FJWTToken.empty() && OwnerOf(now) != FJWTTokenOwner) DropCachedToken(HTTPClient);
  if (!FJWT || now == FJWTSettings) return;
  // The slot holds a plain pointer to FJWT, so it is emptied before the object goes.
  token.SetJWT(nullptr);
  // A JWT signed with the old claims or key is not sent again.
  if (HTTPClient.AuthToken().Origin == atoJWT) HTTPClient.ClearAuthToken();
  FJWT.reset();
}

void TqorHTTP_Google_Cloud_Client::DoAuthentication(TqorHTTPClient& HTTPClient) {
  // Both marks speak of this send only. Cleared up front, they stay clear if anything below
  // throws, and DoVerb does not take an earlier send's token for this one's.
  FCachedTokenInstalled = false;
  FInstalledFrom = nullptr;
  // A token made on the ADC route, or for another route while switching to
  // it, is not sent on the other.
  const TqorGoogleCloudAuthentication route = FGoogleCloudOptions->Authentication();
  const std::string actAs = FGoogleCloudOptions->ADC().ImpersonateServiceAccount();
  const bool actingAs = route == gcaOAuth2 && !actAs.empty();
  constexpr int kSignInActingAs = 100;  // beside the enumeration's values
  // Acting as an account gets a key of its own, since it shares gcaOAuth2 with the plain sign-in
  // but must not share its token.
  const int key = actingAs ? kSignInActingAs : route;
  auto special = [](int K) { return K == gcaADC || K == kSignInActingAs; };
  // Exchanged tokens and source tokens both go in through SetAuthToken, so their origin does not
  // tell these routes apart; the key does. A switch from JWT to plain sign-in has no special key
  // on either side and is left to the origin tests further down. On the first call no route is
  // held and nothing is dropped.
  if (FHeldRoute && *FHeldRoute != key && (special(key) || special(*FHeldRoute))) {
    HTTPClient.Authentication().Token().SetJWT(nullptr);
    HTTPClient.ClearAuthToken();
  }
  FHeldRoute = key;
  if (route == gcaADC) {
    DoADCAuthentication(HTTPClient);
    return;
  }
  if (actingAs) {
    // A quota project set on the ADC route would otherwise go along with another route's
    // credential.
    SetUserProjectLine(HTTPClient, "");
    DoSignInImpersonation(HTTPClient, actAs);
    return;
  }
  SetUserProjectLine(HTTPClient, "");
  DropOutdatedSources(HTTPClient);
  // A held token belongs to the route that produced it. Dropped before the
  // other route's source goes into its slot, so a token that source reports
  // meanwhile (from its own thread) is not dropped with it.
  auto& token = HTTPClient.Authentication().Token();
  if (FGoogleCloudOptions->Authentication() == gcaOAuth2) {
    const TqorHTTP2AuthTokenOrigin held = HTTPClient.AuthToken().Origin;
    // A token of OAuth origin is kept, so repeated sends do not ask the user to sign in again.
    if (held == atoJWT || held == atoInstalled) HTTPClient.ClearAuthToken();
    token.SetOAuth(&GetOAuth2());
    token.SetJWT(nullptr);
    return;
  }
  token.SetOAuth(nullptr);
  if (HTTPClient.AuthToken().Origin == atoOAuth) HTTPClient.ClearAuthToken();
  token.SetJWT(&GetJWT());
  // An expiry of 0 marks no usable token, hence the test above the expiry check. The mark set
  // below lets DoVerb try again if the API refuses this reused token.
  if (!FJWTToken.empty() && FJWTExpires > 0 && !TqorTokenExpiry{0, FJWTExpires}.Expired(qorNowUTC())) {
    HTTPClient.SetAuthToken(FJWTToken, "Bearer", FJWTExpires);
    FCachedTokenInstalled = true;
    return;
  }
  // Without a subject there is no exchange: the JWT from the slot is itself the credential for the
  // API.
  if (!FGoogleCloudOptions->JWT().Subject().empty()) DoExchangeJWT(HTTPClient);
}

TqorGoogleCredentialEndpoints TqorHTTP_Google_Cloud_Client::GetCredentialEndpoints() const {
  TqorGoogleCredentialEndpoints e;
  e.TokenURL = GetJWTTokenURL();
  e.TokenAudience = GetJWTTokenAudience();
  e.IAMCredentialsURL = GetIAMCredentialsURL();
  e.STSTokenURL = GetSTSTokenURL();
  e.RootCertFile = GetRootCertFile();
  return e;
}

// The environment, endpoints and scope are part of the snapshot, so a change in any of them leads
// to a new source, not only a change of the file or account.
TqorHTTP_Google_Cloud_Client::TADCSettings TqorHTTP_Google_Cloud_Client::CurrentADCSettings() {
  const auto& o = FGoogleCloudOptions->ADC();
  return {o.CredentialsFile(), o.ImpersonateServiceAccount(), o.EffectiveEnvironment(), GetCredentialEndpoints(),
          GetAPIScope()};
}

// Gives the held source while the settings are equal, and with it the token it holds. Otherwise it
// unhooks the old one from the client, then drops slot and source in that order, before looking
// for another.
TqorGoogleCredentialSource& TqorHTTP_Google_Cloud_Client::GetCredentialSource() {
  TADCSettings now = CurrentADCSettings();
  if (FCredentialSource && now == FADCSettings) return *FCredentialSource;
  // Other settings: another source, and the old one's token is not sent again.
  if (FHTTPClient) {
    FHTTPClient->Authentication().Token().SetJWT(nullptr);
    FHTTPClient->ClearAuthToken();
  }
  FCredentialSlot.reset();
  FCredentialSource.reset();
  auto source = TqorGoogleCredentialSource::Find(now.Environment, now.Endpoints, now.Scope, now.CredentialsFile,
                                                 now.ImpersonateServiceAccount);
  // Source, slot and settings are stored only after the search has given a result. If it throws,
  // no source is held and the next call searches again.
  FCredentialSource = std::move(source);
  FCredentialSlot = std::make_unique<TqorGoogleCredentialTokenSource>(*FCredentialSource);
  FADCSettings = std::move(now);
  return *FCredentialSource;
}

void TqorHTTP_Google_Cloud_Client::SetUserProjectLine(TqorHTTPClient& HTTPClient, const std::string& Project) {
  qorSetGoogleUserProjectLine(HTTPClient.Request().CustomHeaders(), Project);
}

// Shared by the ADC route and the sign-in that acts as an account. Slot must belong to Source and
// outlive its stay in the client. With the OAuth place emptied, the API client itself waits for no
// browser sign-in.
void TqorHTTP_Google_Cloud_Client::InstallSourceToken(TqorHTTPClient& HTTPClient, TqorGoogleCredentialSource& Source,
                                                      TqorHTTPComponentClientAuthToken_Base& Slot) {
  auto& slots = HTTPClient.Authentication().Token();
  slots.SetOAuth(nullptr);
  slots.SetJWT(&Slot);
  // May fetch over the network and throw. The old Authorization lines are taken out only once a
  // token is there, so that it does not go out beside an earlier credential.
  const TqorGoogleAccessToken token = Source.Token(qorNowUTC());
  qorRemoveAuthorizationLines(HTTPClient.Request().CustomHeaders());
  HTTPClient.SetAuthToken(token.Token, "Bearer", token.Expiry.Expiry);
  // Set last: a failure above leaves it null, and DoVerb then has no source to ask for another
  // token.
  FInstalledFrom = &Source;
}

void TqorHTTP_Google_Cloud_Client::DoADCAuthentication(TqorHTTPClient& HTTPClient) {
  // This call must come first, as it may replace FCredentialSlot, which the next line
  // dereferences.
  TqorGoogleCredentialSource& source = GetCredentialSource();
  InstallSourceToken(HTTPClient, source, *FCredentialSlot);
  // User credentials need a quota project, which FCM reads from this line.
  SetUserProjectLine(HTTPClient, source.QuotaProject());
}

namespace {

// The browser sign-in as a source: its user's token, only ever traded at
// IAM Credentials for the service account's.
class TSignInSource : public TqorGoogleCredentialSource {
 public:
  // The base class gets empty credential fields, because the user's token comes from the callback.
  // The impersonation fields it would otherwise be given are filled in here.
  TSignInSource(std::function<std::string()> UserToken, const TqorGoogleCredentialEndpoints& Endpoints,
                const std::string& Scope, const std::string& Email)
      : TqorGoogleCredentialSource({gctAuthorizedUser, gcoGivenFile, "", ""}, {}, Endpoints),
        FUserToken(std::move(UserToken)) {
    FScope = Scope;
    FImpersonateEmail = Email;
    FImpersonationURL = qorGoogleImpersonationURL(Endpoints.IAMCredentialsURL, Email);
  }
  std::string Description() const override { return "the browser sign-in, as " + FImpersonateEmail; }

 protected:
  // The callback gives only the text of the token, not its lifetime, so the expiry is put just
  // past Now. The exchange client is what keeps the user's token between calls.
  TqorGoogleAccessToken Fetch(TDateTime Now, const std::string&) override {
    return {FUserToken(), qorTokenExpiryIn(Now, 1)};
  }

 private:
  std::function<std::string()> FUserToken;
};

}  // namespace

// The callback of TSignInSource. It may block for up to FSignInWaitMs while the user is in the
// browser.
std::string TqorHTTP_Google_Cloud_Client::SignedInUserToken() {
  // The exchange client holds the user's token, so that the API client
  // holds only the service account's.
  TqorHTTPClient& exchange = GetExchangeClient();
  auto& slots = exchange.Authentication().Token();
  // The exchange client also serves DoExchangeJWT, so the slot is set for this use each time.
  slots.SetJWT(nullptr);
  slots.SetOAuth(&GetOAuth2());
  slots.SetReadTimeout(FSignInWaitMs);
  const TqorHTTP2_TokenHook::TAuthToken user = exchange.AcquireAuthToken();
  // An empty token is stopped here, so that it is not traded at IAM Credentials.
  if (user.Token.empty())
    throw EAuthenticationError(qorFormat("The browser sign-in was not completed within %d s. Nothing was sent: send "
                                         "again and finish the sign-in in the browser within that time.",
                                         (FSignInWaitMs + 999) / 1000),
                               qorSignInNotCompletedError, "");
  return user.Token;
}

// The source is kept from send to send for the same account, so the account's token can be used
// again without a new trade. Another email takes the client's token away and builds a new pair.
void TqorHTTP_Google_Cloud_Client::DoSignInImpersonation(TqorHTTPClient& HTTPClient, const std::string& Email) {
  DropOutdatedSources(HTTPClient);
  if (!FSignInSource || FSignInEmail != Email) {
    HTTPClient.Authentication().Token().SetJWT(nullptr);
    HTTPClient.ClearAuthToken();
    // The slot refers to the source that the next assignment destroys, so it goes first.
    FSignInSlot.reset();
    FSignInSource = std::make_unique<TSignInSource>([this] { return SignedInUserToken(); }, GetCredentialEndpoints(),
                                                    GetAPIScope(), Email);
    FSignInSlot = std::make_unique<TqorGoogleCredentialTokenSource>(*FSignInSource);
    FSignInEmail = Email;
  }
  InstallSourceToken(HTTPClient, *FSignInSource, *FSignInSlot);
}

// Looks up nothing: empty on other routes and until a first ADC send, or one of the two methods
// below, has found a source.
std::string TqorHTTP_Google_Cloud_Client::QuotaProject() const {
  if (FGoogleCloudOptions->Authentication() != gcaADC || !FCredentialSource) return {};
  return FCredentialSource->QuotaProject();
}

// Unlike QuotaProject, this and the next method search for a source if none fits the settings,
// whichever route is chosen, and pass on any exception of that search.
std::string TqorHTTP_Google_Cloud_Client::CredentialSourceDescription() { return GetCredentialSource().Description(); }

TqorGoogleProject TqorHTTP_Google_Cloud_Client::CredentialSourceProject() { return GetCredentialSource().Project(); }

// Builds the client once and then returns it unchanged. Later option changes take effect only
// through DropOutdatedSources, which removes it so that the next call builds anew.
TqorHTTPComponentClient_OAuth2& TqorHTTP_Google_Cloud_Client::GetOAuth2() {
  if (FOAuth2) return *FOAuth2;
  auto& options = FGoogleCloudOptions->OAuth2();
  // Acting as a service account, the user's token only reaches IAM Credentials.
  const bool actingAs = !FGoogleCloudOptions->ADC().ImpersonateServiceAccount().empty();
  // The scope is worked out here and written into the options, replacing what a caller put there.
  options.Scope().SetText(actingAs ? std::string(qorGoogleCloudPlatformScope) : GetAPIScope());
  auto oauth2 = std::make_unique<TqorHTTPComponentClient_OAuth2>();
  oauth2->OAuth2Options().SetGrantType(auth2CodePKCE);
  oauth2->AuthorizationServerOptions().SetAuthURL(GetOAuth2AuthURL());
  oauth2->AuthorizationServerOptions().SetTokenURL(GetOAuth2TokenURL());
  oauth2->AuthorizationServerOptions().Scope().SetText(options.Scope().Text());
  oauth2->OAuth2Options().SetClientId(options.ClientId());
  oauth2->OAuth2Options().SetClientSecret(options.ClientSecret());
  oauth2->LocalServerOptions().SetIP(options.LocalIP());
  oauth2->LocalServerOptions().SetPort(options.LocalPort());
  oauth2->LocalServerOptions().SetRedirectURL(options.RedirectURL());
  const std::string roots = GetRootCertFile();
  if (!roots.empty()) oauth2->HTTPClientOptions().TLSOptions().SetRootCertFile(roots);
  oauth2->HTTPClientOptions().SetProxy(FProxy);
  // Taken from the options just used, as the state that DropOutdatedSources compares with.
  FOAuth2Settings = CurrentOAuth2Settings();
  // The test of the flag and the storing of the client share one hold of the lock. A cancel thus
  // either comes earlier and is seen in the flag, or comes later and finds FOAuth2.
  std::lock_guard lock(FSignInLock);
  // A cancel that came before the client was made holds for it too.
  if (FSignInCancelled) oauth2->CancelSignIn();
  FOAuth2 = std::move(oauth2);
  return *FOAuth2;
}

// Makes one of two kinds of JWT. With a subject it is an assertion for the token endpoint, naming
// the user in sub and the scopes wanted. Without one it is meant for the API directly, with the
// client email as both iss and sub and the API endpoint as aud.
TqorHTTPComponentClient_JWT& TqorHTTP_Google_Cloud_Client::GetJWT() {
  if (FJWT) return *FJWT;
  const auto& options = FGoogleCloudOptions->JWT();
  auto jwt = std::make_unique<TqorHTTPComponentClient_JWT>();
  auto& claims = jwt->JWTOptions();
  claims.Header().Setalg(options.Algorithm());
  claims.Header().Setkid(options.PrivateKeyId());
  claims.Payload().Setiss(options.ClientEmail());
  if (!options.Subject().empty()) {
    claims.Payload().Setsub(options.Subject());
    claims.Payload().Setaud(GetJWTTokenAudience());
    TqorStringList scope;
    // The scope list has one entry a line, while the claim wants them in one text parted by
    // spaces: lines "a" and "b" become "a b".
    scope.SetText(GetAPIScope());
    scope.SetDelimiter(' ');
    claims.Payload().AddKeyValue("scope", scope.DelimitedText());
  } else {
    claims.Payload().Setsub(options.ClientEmail());
    claims.Payload().Setaud(options.API_Endpoint());
  }
  // Renewing at half the lifetime leaves time before the old JWT runs out: an Expiry of 3600 gives
  // 1800.
  claims.SetRefreshTokenAfter(options.Expiry() / 2);
  // The ranges below rely on the enumeration keeping each family's values together and in order.
  // HS signs with a shared secret, given as text; RS and ES take the private key's lines. Any
  // other algorithm gets no key here.
  const int family = static_cast<int>(options.Algorithm());
  if (family >= jwtHS256 && family <= jwtHS512)
    claims.Algorithms().HS().SetSecret(options.PrivateKey().Text());
  else if (family >= jwtRS256 && family <= jwtRS512)
    claims.Algorithms().RS().SetPrivateKey(options.PrivateKey());
  else if (family >= jwtES256 && family <= jwtES512)
    claims.Algorithms().ES().SetPrivateKey(options.PrivateKey());
  FJWTSettings = CurrentJWTSettings();
  FJWT = std::move(jwt);
  return *FJWT;
}

// Signs an assertion, posts it to the token endpoint and installs the access token from the reply.
// It ends either with that token in the client or with an exception. DoAuthentication must have
// put the JWT client in its slot first.
void TqorHTTP_Google_Cloud_Client::DoExchangeJWT(TqorHTTPClient& HTTPClient) {
  auto* source = dynamic_cast<TqorHTTPComponentClient_JWT*>(HTTPClient.Authentication().Token().JWT());
  if (!source) throw Exception("No JWT client is attached to the request client.");
  const std::string assertion = source->Sign();
  // The assertion needs no JSON escaping: a signed JWT in compact form has only base64url
  // characters and dots.
  TqorMemoryStream body("{\"assertion\": \"" + assertion +
                        "\", \"grant_type\": \"urn:ietf:params:oauth:grant-type:jwt-bearer\"}");
  // The token request carries a self-signed JWT of the same source, signed
  // afresh for each exchange.
  TqorHTTPClient& exchange = GetExchangeClient();
  exchange.Authentication().Token().SetJWT(source);
  exchange.ClearAuthToken();
  std::string reply;
  TqorGoogleTokenExchange seen;
  // The findings are gathered in a local and copied whole under the lock, so LastTokenExchange
  // never reads them half filled.
  auto keep = [&] {
    std::lock_guard lock(FExchangeLock);
    FLastExchange = seen;
  };
  keep();  // a failed exchange leaves no earlier one's findings behind
  const double before = NowSeconds();
  try {
    exchange.Proxy().Assign(FProxy.For(GetJWTTokenURL()));
    reply = exchange.Post(GetJWTTokenURL(), &body);
  } catch (const Exception&) {
    // The exchange client must not keep this pointer, on failure or success: FJWT may be replaced
    // while that client lives on, and only the API client's slot is emptied then.
    exchange.Authentication().Token().SetJWT(nullptr);
    FJWTToken.clear();
    FJWTExpires = 0;
    throw;
  }
  // The two readings bracket the request. With 100.0 before, 100.4 after and a Date of 95, the
  // middle is 100.2 and the server's moment 95.5, as Date drops the fraction; 4.7 rounds to a skew
  // of 5, this clock ahead.
  const double after = NowSeconds();
  exchange.Authentication().Token().SetJWT(nullptr);
  // The clock is read from this reply's own Date: no request of its own.
  if (const TqorHTTP2Response* response = exchange.Response();
      response && response->Status() != 0 && exchange.NoReplyReason().empty()) {
    seen.Replied = true;
    seen.HTTPStatus = response->Status();
    for (const std::string& h : response->Headers()) {
      // Header lines come as name=value, and the name may be in any case.
      if (h.size() < 5 || strncasecmp(h.c_str(), "date=", 5) != 0) continue;
      // The server's second is somewhere in the request's span: take its middle.
      if (const auto server = qorParseHTTPDate(h.substr(5)))
        seen.ClockSkew = std::llround((before + after) / 2 - (static_cast<double>(*server) + 0.5));
      // Only the first Date counts. If it cannot be read, the skew stays unknown and the advice
      // falls back to the key file.
      break;
    }
  }
  // Not one JSON object: no members, so the send stops below with the reason.
  const std::map<std::string, std::string> members =
      qorReadJSONReplyMembers(reply).value_or(std::map<std::string, std::string>());
  auto it = members.find("access_token");
  if (it == members.end() || it->second.empty()) {
    // No credential for the API: the send stops here rather than carry the
    // JWT meant for the token endpoint, and the user reads why.
    FJWTToken.clear();
    FJWTExpires = 0;
    HTTPClient.ClearAuthToken();
    qorRemoveAuthorizationLines(HTTPClient.Request().CustomHeaders());
    // Stored before the raise, which does not return, so the reply's status and skew can still be
    // read after a failure.
    keep();
    RaiseExchangeError(members, exchange.NoReplyReason(), seen.ClockSkew);
  }
  FJWTToken = it->second;
  // The owner comes from the settings FJWT was built with, not from the options, as those are what
  // signed this assertion.
  FJWTTokenOwner = OwnerOf(FJWTSettings);
  // A reply without expires_in counts as 1 s: above zero, so the token is valid for this send, but
  // soon too old for DoAuthentication to use again.
  seen.ExpiresIn = 1;
  if (auto e = members.find("expires_in"); e != members.end()) seen.ExpiresIn = qorTokenLifetimeSeconds(e->second);
  FJWTExpires = qorIncMilliSecond(qorNowUTC(), seen.ExpiresIn * 1000);
  keep();
  qorRemoveAuthorizationLines(HTTPClient.Request().CustomHeaders());
  // FCachedTokenInstalled stays false here: a token just exchanged and refused at once would not
  // fare better for another exchange.
  HTTPClient.SetAuthToken(FJWTToken, "Bearer", FJWTExpires);
}

// True only for a real reply with status 401 whose text also names UNAUTHENTICATED. Any other 401
// is passed to the caller without a second try.
bool TqorHTTP_Google_Cloud_Client::IsUnauthenticated(TqorHTTPClient& HTTPClient, const std::string& Reply) {
  if (!HTTPClient.NoReplyReason().empty() || Reply.find("UNAUTHENTICATED") == std::string::npos) return false;
  const TqorHTTP2Response* response = HTTPClient.Response();
  return response && response->Status() == 401;
}

// Counts the requests running and ends a cancel with the last of them. With two running and a
// cancel given, the first to finish leaves the count at 1 and the flag set; the second brings it
// to 0, clears the flag and lets the OAuth client sign in again.
class TqorHTTP_Google_Cloud_Client::TRequestScope {
 public:
  explicit TRequestScope(TqorHTTP_Google_Cloud_Client& Client) : FClient(Client) {
    std::lock_guard lock(FClient.FSignInLock);
    ++FClient.FRequestsRunning;
  }
  ~TRequestScope() {
    std::lock_guard lock(FClient.FSignInLock);
    if (--FClient.FRequestsRunning > 0 || !FClient.FSignInCancelled) return;
    FClient.FSignInCancelled = false;
    if (FClient.FOAuth2) FClient.FOAuth2->AllowSignIn();
  }
  TRequestScope(const TRequestScope&) = delete;
  TRequestScope& operator=(const TRequestScope&) = delete;

 private:
  TqorHTTP_Google_Cloud_Client& FClient;
};

// With no request running it does nothing, since no TRequestScope would be there to clear the flag
// and it would stop the next sign-in. The flag is set even when a client exists, so that one built
// later in the same request is cancelled too.
void TqorHTTP_Google_Cloud_Client::CancelSignIn() {
  std::lock_guard lock(FSignInLock);
  if (FRequestsRunning == 0) return;
  FSignInCancelled = true;
  if (FOAuth2) FOAuth2->CancelSignIn();
}

// Runs one request and keeps the reason of a failure for NoReplyReason, then throws on. The scope
// object stands outside the try, so the request still counts as running while a handler works.
std::string TqorHTTP_Google_Cloud_Client::DoRequest(const std::string& Method, const std::string& URL,
                                                    const std::string& Body) {
  // NoReplyReason prefers this text, so one left from an earlier request would hide the result of
  // this one.
  FRequestFailure.clear();
  TRequestScope scope(*this);
  try {
    return DoVerb(Method, URL, Body);
  } catch (const EAuthenticationError& e) {
    // Told by the error code, not the message. The new exception keeps code and description, so
    // callers can still tell a cancel from a failure.
    if (e.Error() != qorSignInCancelledError) {
      FRequestFailure = e.what();
      throw;
    }
    // The user's own doing: said plainly, without the checks a failed sign-in suggests.
    FRequestFailure = "The sign-in was cancelled. Nothing was sent.";
    throw EAuthenticationError(FRequestFailure, e.Error(), e.ErrorDescription());
  } catch (const EConnectError& e) {
    FRequestFailure = std::string(e.what()) + " " + e.Details();
    throw;
  } catch (const std::exception& e) {
    FRequestFailure = e.what();
    throw;
  }
}

// An unknown method is not thrown but recorded: the reply is empty and NoReplyReason says why.
// Methods are matched by case, so "get" is refused. Body is not sent with GET or DELETE.
std::string TqorHTTP_Google_Cloud_Client::DoVerb(const std::string& Method, const std::string& URL,
                                                 const std::string& Body) {
  const bool get = Method == "GET", del = Method == "DELETE";
  if (!get && !del && Method != "POST" && Method != "PUT" && Method != "PATCH") {
    FRequestFailure = "Not sent: unknown request method \"" + Method + "\"";
    return {};
  }
  auto send = [&]() -> std::string {
    // The text is UTF-8 already: the body goes out byte for byte.
    TqorMemoryStream stream(Body);
    // Authentication is done anew for each try, which is how the second one comes by another
    // token. The stream is new each time too, so a repeated body starts at its first byte.
    auto& client = GetHTTPClient();
    client.Proxy().Assign(FProxy.For(URL));
    if (get) return client.Get(URL);
    if (del) return client.Delete(URL);
    if (Method == "POST") return client.Post(URL, &stream);
    if (Method == "PUT") return client.Put(URL, &stream);
    return client.Patch(URL, &stream);
  };
  // At most two tries are made. DoAuthentication clears both marks and sets at most one, so only
  // one of the branches can apply.
  std::string reply = send();
  // A cached exchange token the API refuses (revoked, or the account
  // changed behind us) is dropped: one new exchange, one more try.
  if (FCachedTokenInstalled && FHTTPClient && IsUnauthenticated(*FHTTPClient, reply)) {
    DropCachedToken(*FHTTPClient);
    reply = send();
  } else if (FInstalledFrom && FHTTPClient && IsUnauthenticated(*FHTTPClient, reply)) {
    // The same for a credential source's token: it gets a new one.
    FInstalledFrom->Forget();
    reply = send();
  }
  // After a second try its reply is returned as it came, even if it is another refusal.
  return reply;
}

TqorGoogleTokenExchange TqorHTTP_Google_Cloud_Client::LastTokenExchange() const {
  std::lock_guard lock(FExchangeLock);
  return FLastExchange;
}

// The stored failure comes first: when no credential could be got, the API client was never asked,
// and its own reason would be that of an earlier call.
std::string TqorHTTP_Google_Cloud_Client::NoReplyReason() const {
  if (!FRequestFailure.empty()) return FRequestFailure;
  return FHTTPClient ? FHTTPClient->NoReplyReason() : std::string();
}

// Names are matched by case and the first match wins. The "=" is part of the prefix: "retry-after"
// finds 30 in "retry-after=30", while "retry" finds nothing there. Empty also when the last
// request had no reply.
std::string TqorHTTP_Google_Cloud_Client::ReplyHeader(const std::string& Name) const {
  if (!NoReplyReason().empty() || !FHTTPClient) return {};
  const TqorHTTP2Response* response = FHTTPClient->Response();
  if (!response) return {};
  const std::string prefix = Name + "=";
  for (const std::string& line : response->Headers())
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  return {};
}

void TqorHTTP_Google_Cloud_Client::DetachOAuth2() {
  if (!FOAuth2) return;
  FOAuth2->SetOnAuthToken(nullptr);
  FOAuth2->SetOnAuthTokenError(nullptr);
}

// FOAuth2 itself is kept, with its sign-in and refresh token, so a later request can go on without
// the browser. The clients are built again on next use.
void TqorHTTP_Google_Cloud_Client::DoClear() {
  // A late report of the OAuth2 client's refresh timer must reach nothing
  // that is gone.
  DetachOAuth2();
  FJWT.reset();
  FHTTPClient.reset();
  FExchangeClient.reset();
}

// Gives the token the next request would carry, getting one if need be, which can mean a wait for
// the browser. Renew first forgets the exchanged token, the credential source's and the client's
// own.
TqorHTTP2_TokenHook::TAuthToken TqorHTTP_Google_Cloud_Client::AccessToken(bool Renew) {
  if (Renew) {
    FJWTToken.clear();
    FJWTExpires = 0;
    if (FCredentialSource) FCredentialSource->Forget();
    if (FHTTPClient) FHTTPClient->ClearAuthToken();
  }
  TqorHTTP2_TokenHook::TAuthToken token = GetHTTPClient().AcquireAuthToken();
  // qorBulkTokenExpiresMs takes 0 as an unknown expiry, so no renewal is timed from a sign-in's
  // token.
  if (token.Origin == atoOAuth) token.Expiry = 0;
  return token;
}

// For a caller that cannot wait for a user: gives a newer token than Refused, or an empty one with
// the reason in Why.
TqorHTTP2_TokenHook::TAuthToken TqorHTTP_Google_Cloud_Client::RenewOAuth2TokenWithoutSignIn(const std::string& Refused,
                                                                                            std::string& Why) {
  Why.clear();
  // Read straight from the client, because GetHTTPClient would authenticate and might open the
  // browser.
  TqorHTTP2_TokenHook::TAuthToken token = FHTTPClient ? FHTTPClient->AuthToken() : TqorHTTP2_TokenHook::TAuthToken{};
  // The refresh timer may have brought a new one already.
  if (token.Origin == atoOAuth && !token.Token.empty() && token.Token != Refused) {
    token.Expiry = 0;
    return token;
  }
  const std::string refresh = FOAuth2 ? FOAuth2->RefreshToken() : std::string();
  if (refresh.empty()) {
    Why = "no refresh token is held";
    return {};
  }
  // The refused token is removed first, so that the acquisition below cannot hand it back.
  if (FHTTPClient) FHTTPClient->ClearAuthToken();
  // Held once the refresh succeeded, so the acquisition starts no sign-in.
  if (!RefreshToken(refresh)) {
    Why = "the token endpoint refused the refresh token";
    return {};
  }
  token = GetHTTPClient().AcquireAuthToken();
  token.Expiry = 0;
  return token;
}

// Acting as an account, this keeps away from GetHTTPClient, which would run the whole trade and
// could open a browser sign-in before the refresh token is used.
bool TqorHTTP_Google_Cloud_Client::RefreshToken(const std::string& aToken) {
  if (FGoogleCloudOptions->Authentication() == gcaOAuth2 &&
      !FGoogleCloudOptions->ADC().ImpersonateServiceAccount().empty()) {
    // Acting as a service account: the user's token is held where the
    // trade at IAM Credentials takes it from.
    TqorHTTPClient& exchange = GetExchangeClient();
    exchange.Authentication().Token().SetJWT(nullptr);
    exchange.Authentication().Token().SetOAuth(&GetOAuth2());
    return exchange.RefreshToken(aToken);
  }
  return GetHTTPClient().RefreshToken(aToken);
}

// Fills only the JWT options and leaves the chosen route as it is. The next send on the JWT route
// sees the changed settings and drops what the old key made.
void TqorHTTP_Google_Cloud_Client::DoLoadSettingsFromFile(const std::string& aFileName) {
  qorLoadGoogleKeyFile(aFileName, FGoogleCloudOptions->JWT());
}
