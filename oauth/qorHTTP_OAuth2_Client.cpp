#include "oauth/qorHTTP_OAuth2_Client.h"

#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/qorBase64.h"
#include "common/qorCharset.h"
#include "common/qorMask.h"
#include "common/qorPercent.h"
#include "common/qorUUID.h"

// ---------------------------------------------------------------------------
// Options

void TqorHTTPOAuth2_Options::Assign(const TqorPersistent& Source) {
  // FState is not copied, so the target keeps its own state value. A source of another class goes
  // to the base method.
  if (auto* s = dynamic_cast<const TqorHTTPOAuth2_Options*>(&Source)) {
    FClientId = s->FClientId;
    FClientSecret = s->FClientSecret;
    FUsername = s->FUsername;
    FPassword = s->FPassword;
    FGrantType = s->FGrantType;
    return;
  }
  TqorPersistent::Assign(Source);
}

std::string TqorHTTPOAuth2_Options::State() const {
  // Made on first use and then kept, so the value put into the authorization URL is the one the
  // redirect is compared with. The lock keeps two first callers from making different values.
  std::lock_guard lock(FStateLock);
  if (FState.empty()) FState = qorNewUUIDHex();
  return FState;
}

// Empty text does not leave the state empty: the next State() call makes a new value.
// DoRequestAuthorizationCode uses this to get a fresh one for each sign-in.
void TqorHTTPOAuth2_Options::SetState(const std::string& Value) {
  std::lock_guard lock(FStateLock);
  FState = Value;
}

void TqorHTTPClient_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTPClient_Options*>(&Source)) {
    FTLSOptions.Assign(s->FTLSOptions);
    FLogOptions.Assign(s->FLogOptions);
    FProxy.Assign(s->FProxy);
    return;
  }
  TqorPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------
// PKCE

std::string qorPKCECodeVerifier(const unsigned char (&Octets)[32]) { return qorBase64URLEncode(Octets, 32); }

// The hash is taken over the verifier's text, not over the 32 octets behind it, because the text
// is what the token endpoint receives as code_verifier and hashes again.
std::string qorPKCECodeChallenge(const std::string& Verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(Verifier.data()), Verifier.size(), digest);
  return qorBase64URLEncode(digest, sizeof digest);
}

// ---------------------------------------------------------------------------
// Reading replies

int64_t qorTokenLifetimeSeconds(const std::string& Text) {
  // The lowest value returned, one further from zero than the highest. Results are clamped to this
  // range, never wrapped.
  constexpr int64_t kMin = -qorMaxTokenLifetime - 1;
  int64_t v = 0;
  if (TryStrToInt64(Text, v)) return std::clamp(v, kMin, qorMaxTokenLifetime);
  // Only a number too large for any integer (more digits, or a JSON writer's
  // exponent form) is read further; it can be no real lifetime.
  const char* begin = Text.c_str();
  char* end = nullptr;
  const double d = std::strtod(begin, &end);
  // True when strtod read something and stopped at the end of the text, so "12abc" and empty text
  // do not count.
  const bool whole = end != begin && *end == '\0';
  // Decimal forms only: no hexadecimal, infinity or NaN spellings.
  const bool decimal = Text.find_first_of("xX$nN") == std::string::npos;
  // "1e30" gives qorMaxTokenLifetime and "-1e30" gives kMin. A number beyond double's range reads
  // as infinity and ends the same way, while a fraction such as "1.5" falls through and is raised
  // as invalid.
  if (whole && decimal && (std::isinf(d) || std::fabs(d) > static_cast<double>(qorMaxTokenLifetime)))
    return d > 0 ? qorMaxTokenLifetime : kMin;
  qorRaiseInvalidInteger(Text);
}

// Flattens a reply into name and text pairs: {"expires_in":3600} gives "3600", the same as a
// server that sends "3600" in quotes. Text that is not a JSON object gives nullopt, which differs
// from the empty map of {}.
std::optional<std::map<std::string, std::string>> qorReadJSONReplyMembers(std::string_view Body) {
  // The false argument turns parse exceptions off; bad input comes back as a discarded value
  // instead.
  const nlohmann::json j = nlohmann::json::parse(Body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::map<std::string, std::string> members;
  for (const auto& [name, value] : j.items()) {
    if (value.is_null())
      members[name].clear();
    else if (value.is_string())
      members[name] = value.get<std::string>();
    else
      members[name] = value.dump();  // numbers as their digits, true/false, nested values as JSON
  }
  return members;
}

namespace {

// Members of a token reply as text. Empty means missing, null or empty in the reply; the three are
// not told apart.
struct TokenReply {
  std::string AccessToken, TokenType, ExpiresIn, RefreshToken, Scope;
};

struct ErrorReply {
  std::string Error, Description, URI;
};

// A missing member reads as empty text, just as qorReadJSONReplyMembers renders null.
std::string MemberText(const std::map<std::string, std::string>& Members, const char* Name) {
  auto it = Members.find(Name);
  return it == Members.end() ? std::string() : it->second;
}

// Only the outer shape is checked: a body that is no JSON object throws, but missing members, even
// access_token, come through as empty text.
TokenReply ReadTokenReply(const std::string& Body) {
  const auto members = qorReadJSONReplyMembers(Body);
  if (!members) throw Exception("The token endpoint's reply is not a JSON object.");
  return {MemberText(*members, "access_token"), MemberText(*members, "token_type"), MemberText(*members, "expires_in"),
          MemberText(*members, "refresh_token"), MemberText(*members, "scope")};
}

ErrorReply ReadErrorReply(const std::string& Body) {
  const auto members = qorReadJSONReplyMembers(Body);
  // An error reply that is not JSON still reports something useful.
  if (!members) return {"invalid_request", Body, ""};
  return {MemberText(*members, "error"), MemberText(*members, "error_description"), MemberText(*members, "error_uri")};
}

// An RFC 6749 error object, which some statuses other than 400 carry too
// (401 invalid_client): its members say more than the whole reply.
bool IsErrorObject(const std::string& Body) {
  const nlohmann::json j = nlohmann::json::parse(Body, nullptr, false);
  // An "error" member that is empty or not a string does not count; the callers then report the
  // whole reply as invalid_request, unless the status was 400.
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("error");
  return it != j.end() && it->is_string() && !it->get<std::string>().empty();
}

// An error's description ends up in messages a person reads: a reply that
// carries tokens after all is described without their values.
std::string MaskTokenMembers(const std::string& Body) {
  const nlohmann::json j = nlohmann::json::parse(Body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Body;
  const std::string compact = j.dump();
  std::string masked = qorMaskJSON(compact);
  return masked != compact ? masked : Body;
}

// A missing lifetime counts as 0, for which neither parse method starts the timer. Text that is no
// number throws.
int32_t ExpiresInValue(const std::string& Text) {
  return Text.empty() ? 0 : static_cast<int32_t>(qorTokenLifetimeSeconds(Text));
}

bool IsHTTPS(const std::string& URL) { return qorStartsWithNoCase(URL, "https"); }

// An exception_ptr cannot be inspected directly; rethrowing it here is how its text is reached.
std::string MessageOf(std::exception_ptr E) {
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

constexpr const char* kNoTokenRequest = "The authorization code was received, but no token request was sent.";
constexpr const char* kSignInCancelled = "The sign-in was cancelled.";

}  // namespace

// ---------------------------------------------------------------------------
// The component

TqorHTTPComponentClient_OAuth2::TqorHTTPComponentClient_OAuth2(TqorComponent_Base* AOwner)
    : TqorHTTPComponentClient_OAuth(AOwner) {}

TqorHTTPComponentClient_OAuth2::~TqorHTTPComponentClient_OAuth2() {
  // Set before anything is stopped: token requests watch this flag through the pointer
  // NewTokenClient gives them, and StartRefreshTimer and DoTimerRefreshToken return early once it
  // is true.
  FDestroying = true;
  // No listener handler and no tick may run while the members go away: stop
  // the listener and the timer first, each waiting for its running handler
  // (a token request under way gives up at once).
  ShutdownLocalServer();
  // Taken out under the lock but stopped outside it. Stopping waits for a running tick, and that
  // tick may itself need FTimerLock in GetTimer, so waiting with the lock held could deadlock.
  std::unique_ptr<TqorTimer> timer;
  {
    std::lock_guard lock(FTimerLock);
    timer = std::move(FTimer);
  }
  if (timer) timer->SetEnabled(false);
  timer.reset();
}

// Returns a copy made under FLock, because the listener's handler or a timer tick can replace the
// token meanwhile. The getters below work the same way.
std::string TqorHTTPComponentClient_OAuth2::RefreshToken() const {
  std::lock_guard lock(FLock);
  return FRefreshToken;
}

int32_t TqorHTTPComponentClient_OAuth2::ExpiresIn() const {
  std::lock_guard lock(FLock);
  return FExpiresIn;
}

std::string TqorHTTPComponentClient_OAuth2::PKCE_CodeVerifier() const {
  std::lock_guard lock(FLock);
  return FPKCE_CodeVerifier;
}

std::string TqorHTTPComponentClient_OAuth2::PKCE_CodeChallenge() const {
  std::lock_guard lock(FLock);
  return FPKCE_CodeChallenge;
}

std::string TqorHTTPComponentClient_OAuth2::PKCE_CodeChallengeMethod() const {
  std::lock_guard lock(FLock);
  return FPKCE_CodeChallengeMethod;
}

// Lets a caller ask about the timer without creating it, which GetTimer would do.
bool TqorHTTPComponentClient_OAuth2::HasTimer() const {
  std::lock_guard lock(FTimerLock);
  return FTimer != nullptr;
}

// Creates the timer on first use, under the lock so that concurrent callers share one. The
// handlers capture this, which is why the destructor must stop the timer before the members go.
// The reference stays valid until then.
TqorTimer& TqorHTTPComponentClient_OAuth2::GetTimer() {
  std::lock_guard lock(FTimerLock);
  if (!FTimer) {
    FTimer = std::make_unique<TqorTimer>("OAuth2 Timer");
    // One minute is just the starting value; StartRefreshTimer sets the real interval before it
    // enables the timer.
    FTimer->SetInterval(60000);
    FTimer->SetOnTimer([this](TqorTimer& Sender) { DoTimerRefreshToken(Sender); });
    FTimer->SetOnException([this](TqorTimer& Sender, std::exception_ptr E) {
      // The timer has nobody to hand an error on to: it ends here.
      try {
        DoTimerException(Sender, E);
      } catch (...) {
      }
    });
  }
  return *FTimer;
}

void TqorHTTPComponentClient_OAuth2::Start() { DoStart(); }

void TqorHTTPComponentClient_OAuth2::Refresh(const std::string& aRefreshToken) { RequestRefreshToken(aRefreshToken); }

void TqorHTTPComponentClient_OAuth2::Stop() {
  DoStopLocalServer();
  {
    std::lock_guard lock(FSignInLock);
    // Only a waiting sign-in is reset here. A starting one is settled by DoStart, and an exchange
    // under way by the guard in DoHTTPServerCommandGet.
    if (FSignInPhase == spWaiting) FSignInPhase = spIdle;
  }
  std::lock_guard lock(FTimerLock);
  if (FTimer) FTimer->SetEnabled(false);
}

// What happens depends on the phase. A waiting sign-in is ended and reported here; a starting one
// finds the flag in DoStart, which raises the error on its own thread; an exchange already under
// way runs on. With no sign-in active, only the flag is set.
void TqorHTTPComponentClient_OAuth2::CancelSignIn() {
  bool ended = false;
  {
    std::lock_guard lock(FSignInLock);
    FSignInCancelled = true;
    // While starting, the listener is being made on the starting thread,
    // which looks at the flag once it is up.
    if (FSignInPhase == spWaiting) {
      if (TqorOAuthHTTPServer* server = HTTPServer()) server->Close();
      FSignInPhase = spIdle;
      // Decided under the lock, so the report is made only by a call that itself ended a waiting
      // sign-in; a second cancel finds spIdle and returns.
      ended = true;
    }
  }
  if (!ended) return;
  // Outside the lock: the handlers may do anything, cancel again included.
  // A handler that raises the report as an exception (a request client
  // does) has been told; the caller of a cancel has nothing to learn.
  try {
    DoAuthTokenError(qorSignInCancelledError, kSignInCancelled, "");
  } catch (...) {
  }
}

// The cancel flag stays set until this call. Until then DoStart raises the cancelled error for
// both authorization code grants.
void TqorHTTPComponentClient_OAuth2::AllowSignIn() {
  std::lock_guard lock(FSignInLock);
  FSignInCancelled = false;
}

void TqorHTTPComponentClient_OAuth2::RaiseSignInCancelled() {
  throw EAuthenticationError(kSignInCancelled, qorSignInCancelledError, "");
}

// ----- events

bool TqorHTTPComponentClient_OAuth2::DoBeforeAuthorizeCode(std::string& URL) {
  // True means carry on, also when no handler is assigned. The handler may rewrite the URL, or set
  // handled to keep the browser from being opened here.
  bool handled = false;
  if (FOnBeforeAuthorizeCode) FOnBeforeAuthorizeCode(this, URL, handled);
  return !handled;
}

bool TqorHTTPComponentClient_OAuth2::DoAfterAuthorizeCode(const std::string& Code, const std::string& State,
                                                          const std::string& Scope, const std::string& RawParams) {
  // A handler that sets handled takes the code over, and DoHTTPServerCommandGet then sends no
  // token request.
  bool handled = false;
  if (FOnAfterAuthorizeCode) FOnAfterAuthorizeCode(this, Code, State, Scope, RawParams, handled);
  return !handled;
}

void TqorHTTPComponentClient_OAuth2::DoErrorAuthorizeCode(const std::string& Error,
                                                          const std::string& Error_Description,
                                                          const std::string& Error_URI, const std::string& State,
                                                          const std::string& RawParams) {
  // The specific event comes first, then the general token error. If the first handler throws, the
  // second is not reached.
  if (FOnErrorAuthorizeCode) FOnErrorAuthorizeCode(this, Error, Error_Description, Error_URI, State, RawParams);
  DoAuthTokenError(Error, Error_Description, RawParams);
}

bool TqorHTTPComponentClient_OAuth2::DoBeforeAccessToken(std::string& URL, std::string& Parameters) {
  // The handler may change both the address and the form body. Setting handled means that no
  // request is sent and the status stays 0.
  bool handled = false;
  if (FOnBeforeAccessToken) FOnBeforeAccessToken(this, URL, Parameters, handled);
  return !handled;
}

bool TqorHTTPComponentClient_OAuth2::DoAfterAccessToken(const std::string& Access_Token, const std::string& Token_Type,
                                                        const std::string& Expires_In, const std::string& Refresh_Token,
                                                        const std::string& Scope, const std::string& RawParams) {
  bool handled = false;
  if (FOnAfterAccessToken)
    FOnAfterAccessToken(this, Access_Token, Token_Type, Expires_In, Refresh_Token, Scope, RawParams, handled);
  // Setting handled suppresses the general token event here and, through the false result, the
  // storing of the refresh token and the timer in ParseAccessToken.
  if (!handled) DoAuthToken(Token_Type, Access_Token, RawParams);
  return !handled;
}

void TqorHTTPComponentClient_OAuth2::DoErrorAccessToken(const std::string& Error, const std::string& Error_Description,
                                                        const std::string& Error_URI, const std::string& RawParams) {
  if (FOnErrorAccessToken) FOnErrorAccessToken(this, Error, Error_Description, Error_URI, RawParams);
  DoAuthTokenError(Error, Error_Description, RawParams);
}

bool TqorHTTPComponentClient_OAuth2::DoBeforeRefreshToken(std::string& URL, std::string& Parameters) {
  bool handled = false;
  if (FOnBeforeRefreshToken) FOnBeforeRefreshToken(this, URL, Parameters, handled);
  return !handled;
}

bool TqorHTTPComponentClient_OAuth2::DoAfterRefreshToken(const std::string& Access_Token, const std::string& Token_Type,
                                                         const std::string& Expires_In,
                                                         const std::string& Refresh_Token, const std::string& Scope,
                                                         const std::string& RawParams) {
  bool handled = false;
  if (FOnAfterRefreshToken)
    FOnAfterRefreshToken(this, Access_Token, Token_Type, Expires_In, Refresh_Token, Scope, RawParams, handled);
  // When handled is set, ParseRefreshToken also leaves the stored token and lifetime as they were
  // and does not restart the timer.
  if (!handled) DoAuthToken(Token_Type, Access_Token, RawParams);
  return !handled;
}

void TqorHTTPComponentClient_OAuth2::DoErrorRefreshToken(const std::string& Error, const std::string& Error_Description,
                                                         const std::string& Error_URI, const std::string& RawParams) {
  if (FOnErrorRefreshToken) FOnErrorRefreshToken(this, Error, Error_Description, Error_URI, RawParams);
  DoAuthTokenError(Error, Error_Description, RawParams);
}

void TqorHTTPComponentClient_OAuth2::DoHTTPResponse(int& Code, std::string& Text) {
  // Both arguments are references: the handler can replace the status and the text that the
  // browser will be shown.
  if (FOnHTTPResponse) FOnHTTPResponse(this, Code, Text);
}

// ----- browser sign-in

void TqorHTTPComponentClient_OAuth2::DoStart() {
  {
    // Drops the token of an earlier sign-in. A timer still running from then finds empty text in
    // DoTimerRefreshToken and sends nothing.
    std::lock_guard lock(FLock);
    FRefreshToken.clear();
  }
  switch (FOAuth2Options.GrantType()) {
    case auth2Code:
    case auth2CodePKCE: {
      // Tests the cancel flag and sets the phase in one locked step. CancelSignIn uses the same
      // lock, so a cancel either finds the new phase or is found here; none is lost between the
      // two.
      const auto enter = [this](TSignInPhase Phase) {
        std::lock_guard lock(FSignInLock);
        FSignInPhase = FSignInCancelled ? spIdle : Phase;
        return !FSignInCancelled;
      };
      if (!enter(spStarting)) RaiseSignInCancelled();
      try {
        // Not under the lock: a start joins the threads of an earlier
        // listener, whose handler may be waiting for it.
        DoStartLocalServer();
        // Catches a cancel made while the listener was starting, before a browser is opened for a
        // sign-in nobody wants.
        if (!enter(spWaiting)) RaiseSignInCancelled();
        DoRequestAuthorizationCode();
      } catch (...) {
        // The result does not matter: with or without a cancel the phase becomes spIdle.
        enter(spIdle);
        DoStopLocalServer();
        throw;
      }
      break;
    }
    case auth2ClientCredentials:
    case auth2ResourceOwnerPassword:
      try {
        DoStartLocalServer();
        // These grants need no browser and no code, so the request runs on the calling thread.
        // Status and texts are dropped because the outcome is told through the token events.
        int status = 0;
        std::string text, body;
        RequestAccessToken("", status, text, body);
      } catch (...) {
        DoStopLocalServer();
        throw;
      }
      break;
  }
}

void TqorHTTPComponentClient_OAuth2::DoRequestAuthorizationCode() {
  if (AuthorizationServerOptions().AuthURL().empty()) throw Exception("Authentication URL must not be empty.");
  if (AuthorizationServerOptions().TokenURL().empty()) throw Exception("Token URL must not be empty.");
  if (FOAuth2Options.ClientId().empty()) throw Exception("Client ID must not be empty.");
  // State and PKCE values must be renewed before GetAuthorizationURL reads them. Otherwise the URL
  // would carry those of an earlier sign-in.
  FOAuth2Options.SetState("");
  DoGeneratePKCE();
  std::string url = GetAuthorizationURL();
  // If the handler takes over, the browser stays closed but the listener keeps waiting for the
  // redirect.
  if (DoBeforeAuthorizeCode(url)) {
    if (!DoOpenWebBrowser(url)) throw Exception("WebBrowser cannot be opened.");
  }
}

void TqorHTTPComponentClient_OAuth2::DoGeneratePKCE() {
  if (FOAuth2Options.GrantType() != auth2CodePKCE) return;
  unsigned char octets[32];
  qorRandomBytes(octets, sizeof octets);
  const std::string verifier = qorPKCECodeVerifier(octets);
  const std::string challenge = qorPKCECodeChallenge(verifier);
  // Random octets and hash are made before locking; the three fields then change together, so that
  // no reader sees a challenge without its method.
  std::lock_guard lock(FLock);
  FPKCE_CodeVerifier = verifier;
  FPKCE_CodeChallenge = challenge;
  FPKCE_CodeChallengeMethod = "S256";
}

std::string TqorHTTPComponentClient_OAuth2::GetAuthorizationURL() {
  // The query is put together as plain text and encoded once at the end. This is why the scope is
  // asked for unencoded; an encoded one would be encoded twice.
  std::string query = "response_type=code";
  if (!FOAuth2Options.ClientId().empty()) query += "&client_id=" + FOAuth2Options.ClientId();
  const std::string redirect = GetRedirectURL();
  if (!redirect.empty()) query += "&redirect_uri=" + redirect;
  query += "&scope=" + AuthorizationServerOptions().GetScopeUnEncoded();
  query += "&state=" + FOAuth2Options.State();
  if (FOAuth2Options.GrantType() == auth2CodePKCE) {
    std::lock_guard lock(FLock);
    query += "&code_challenge=" + FPKCE_CodeChallenge;
    query += "&code_challenge_method=" + FPKCE_CodeChallengeMethod;
  }
  return AuthorizationServerOptions().AuthURL() + "?" + qorPercentEncodeQuery(query);
}

void TqorHTTPComponentClient_OAuth2::DoHTTPServerCommandGet(TqorHTTPServerContext&,
                                                            const TqorHTTPServerRequestInfo& RequestInfo,
                                                            TqorHTTPServerResponseInfo& ResponseInfo) {
  // Browsers ask for this icon unprompted. Without the early return the request, which carries no
  // state, would fail the state check below and stop the listener before the real redirect
  // arrives.
  if (RequestInfo.Document == "/favicon.ico") {
    ResponseInfo.ResponseNo = 404;
    return;
  }
  bool cancelled = false;
  {
    std::lock_guard lock(FSignInLock);
    cancelled = FSignInCancelled;
    // From here on CancelSignIn no longer closes the listener, since it acts only on spWaiting.
    if (!cancelled && FSignInPhase == spWaiting) FSignInPhase = spExchanging;
  }
  if (cancelled) {
    // A connection taken before the cancel closed the listener: its code
    // is not exchanged.
    ResponseInfo.ResponseNo = 500;
    ResponseInfo.ContentText = qorHTMLEscape(kSignInCancelled);
    return;
  }
  // Resets the phase on each way out below, exceptions included. It touches only spExchanging, so
  // a phase set meanwhile by another thread, such as a new start, is kept.
  struct TExchangeEnd {
    TqorHTTPComponentClient_OAuth2* Client;
    ~TExchangeEnd() {
      std::lock_guard lock(Client->FSignInLock);
      if (Client->FSignInPhase == spExchanging) Client->FSignInPhase = spIdle;
    }
  } exchangeEnd{this};
  std::string code, state, scope, error, errorDescription, errorURI, raw;
  for (const auto& p : RequestInfo.Params) {
    // Splits at the first '=' only: "state=a=b" gives the value "a=b". Without '=' the whole text
    // is the name and the value is empty. When a name is repeated, the last value wins.
    const size_t eq = p.find('=');
    const std::string name = p.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : p.substr(eq + 1);
    if (name == "code")
      code = value;
    else if (name == "state")
      state = value;
    else if (name == "scope")
      scope = value;
    else if (name == "error")
      error = value;
    else if (name == "error_description")
      errorDescription = value;
    else if (name == "error_uri")
      errorURI = value;
    raw += p + "\r\n";
  }
  // Compared before the code or an error is acted on. State() never leaves the value unset, so a
  // redirect that brings no state does not match either.
  const std::string expected = FOAuth2Options.State();
  if (state != expected) {
    DoErrorAuthorizeCode(error,
                         qorFormat("State Value %s is different from request %s", state.c_str(), expected.c_str()),
                         errorURI, state, raw);
    DoStopLocalServer();
    ResponseInfo.ResponseNo = 500;
    return;
  }
  if (!error.empty()) {
    DoErrorAuthorizeCode(error, errorDescription, errorURI, state, raw);
    DoStopLocalServer();
    return;
  }
  // Stays 0 when RequestAccessToken sends nothing, because a handler took over or the address is
  // not HTTPS.
  int status = 0;
  std::string text;
  if (DoAfterAuthorizeCode(code, state, scope, raw)) {
    std::string body;
    RequestAccessToken(code, status, text, body);
  } else {
    // The handler took the code over: nothing to exchange here.
    status = 200;
    text = SuccessText;
  }
  // Called before the zero status is replaced, so that a handler which made the token request
  // itself can supply its own answer.
  DoHTTPResponse(status, text);
  if (status <= 0) {
    // No request was sent and nobody set an answer: the sign-in is not complete.
    status = 500;
    if (text.empty()) text = kNoTokenRequest;
  }
  ResponseInfo.ResponseNo = status;
  // The text can carry the token endpoint's reply: never markup.
  ResponseInfo.ContentText = qorHTMLEscape(text);
}

// ----- token requests

std::unique_ptr<TqorIdHTTP> TqorHTTPComponentClient_OAuth2::NewTokenClient() {
  auto http = std::make_unique<TqorIdHTTP>();
  if (FOAuth2Options.GrantType() != auth2ResourceOwnerPassword && !FOAuth2Options.Username().empty()) {
    http->SetBasicAuthentication(true);
    http->SetUsername(FOAuth2Options.Username());
    http->SetPassword(FOAuth2Options.Password());
  }
  http->SetAccept("application/json");
  http->SetContentType("application/x-www-form-urlencoded");
  http->SetTLSOptions(FHTTPClientOptions.TLSOptions());
  http->SetProxy(FHTTPClientOptions.Proxy());
  http->SetLogFileName(FHTTPClientOptions.LogOptions().FileName());
  http->SetAbortFlag(&FDestroying);
  return http;
}

// Sends the token request for the configured grant and reports the result through events as well
// as the three outputs. Status 0 on return means that no request was sent. Code is used only by
// the two authorization code grants.
void TqorHTTPComponentClient_OAuth2::RequestAccessToken(const std::string& Code, int& Status, std::string& Text,
                                                        std::string& Body) {
  Status = 0;
  Text.clear();
  Body.clear();
  const TqorOAuth2GrantTypes grant = FOAuth2Options.GrantType();
  std::string params;
  switch (grant) {
    case auth2Code:
    case auth2CodePKCE:
      params = "grant_type=authorization_code&code=" + qorPercentEncodeFormValue(Code);
      break;
    case auth2ClientCredentials:
      params = "grant_type=client_credentials&scope=" + AuthorizationServerOptions().GetScope();
      break;
    case auth2ResourceOwnerPassword:
      params = "grant_type=password&username=" + qorPercentEncodeFormValue(FOAuth2Options.Username()) +
               "&password=" + qorPercentEncodeFormValue(FOAuth2Options.Password()) +
               "&scope=" + AuthorizationServerOptions().GetScope();
      break;
  }
  // The same source as in GetAuthorizationURL: the server expects the redirect address of the
  // token request to equal the one it was given with the authorization request.
  const std::string redirect = GetRedirectURL();
  if (!redirect.empty()) params += "&redirect_uri=" + qorPercentEncodeFormValue(redirect);
  if (!FOAuth2Options.ClientId().empty())
    params += "&client_id=" + qorPercentEncodeFormValue(FOAuth2Options.ClientId());
  if (!FOAuth2Options.ClientSecret().empty())
    params += "&client_secret=" + qorPercentEncodeFormValue(FOAuth2Options.ClientSecret());
  // The server hashes this verifier and compares it with the challenge from the authorization URL,
  // so DoGeneratePKCE must not run between the two requests.
  if (grant == auth2CodePKCE) params += "&code_verifier=" + qorPercentEncodeFormValue(PKCE_CodeVerifier());

  auto http = NewTokenClient();
  std::string url = AuthorizationServerOptions().TokenURL();
  if (!DoBeforeAccessToken(url, params)) return;
  // Looks at the address after the handler, which may have replaced it. Returning here leaves
  // Status at 0.
  if (!IsHTTPS(url)) return;

  TqorIdHTTPReply reply;
  try {
    reply = http->Post(url, params);
  } catch (const EqorIdHTTPProtocolException& e) {
    // Errors of the handlers called here go on to the caller.
    Status = e.ErrorCode();
    Text = e.ErrorMessage();
    // A 401 with {"error":"invalid_client"} is reported as invalid_client, while a 503 with an
    // HTML page becomes invalid_request with the page as its description. A 400 is always parsed,
    // because ReadErrorReply copes with bodies that are not JSON.
    if (Status == 400 || IsErrorObject(Text))
      ParseAccessTokenError(Text);
    else
      DoErrorAccessToken("invalid_request", Text, "", "");
    return;
  } catch (const std::exception& e) {
    // A failure without an HTTP reply has no status of its own; 500 lets the listener answer with
    // an error rather than with "no token request was sent".
    Status = 500;
    Text = e.what();
    DoErrorAccessToken("invalid_request", Text, "", "");
    return;
  }
  // Unlike the block above, this one also catches what event handlers throw on the success path,
  // so that an exception there becomes status 500 and an error event.
  try {
    Status = reply.Status;
    Body = reply.Text;
    if (Status == 200)
      Text = SuccessText;
    else
      DoErrorAccessToken("invalid_request", MaskTokenMembers(Body), "", "");
    ParseAccessToken(Body);
  } catch (const std::exception& e) {
    Status = 500;
    Text = e.what();
    DoErrorAccessToken("invalid_request", Text, "", "");
  } catch (...) {
    Status = 500;
    Text = "Unknown error";
    DoErrorAccessToken("invalid_request", Text, "", "");
  }
}

bool TqorHTTPComponentClient_OAuth2::DoExchangeAuthorizationCode(const std::string& Code) {
  int status = 0;
  std::string text, body;
  RequestAccessToken(Code, status, text, body);
  // Status 0, where nothing was sent, counts as failure, and so does a 200 whose body could not be
  // parsed, since that was turned into 500.
  return status >= 200 && status <= 299;
}

void TqorHTTPComponentClient_OAuth2::RequestRefreshToken(const std::string& RefreshToken) {
  {
    // Stored before the request: a reply without a new refresh token leaves this one in place for
    // the next timer tick.
    std::lock_guard lock(FLock);
    FRefreshToken = RefreshToken;
  }
  std::string params = "grant_type=refresh_token&refresh_token=" + qorPercentEncodeFormValue(RefreshToken) +
                       "&scope=" + AuthorizationServerOptions().GetScope();
  if (!FOAuth2Options.ClientId().empty())
    params += "&client_id=" + qorPercentEncodeFormValue(FOAuth2Options.ClientId());
  if (!FOAuth2Options.ClientSecret().empty())
    params += "&client_secret=" + qorPercentEncodeFormValue(FOAuth2Options.ClientSecret());

  auto http = NewTokenClient();
  std::string url = AuthorizationServerOptions().TokenURL();
  if (!DoBeforeRefreshToken(url, params)) return;
  if (!IsHTTPS(url)) return;

  TqorIdHTTPReply reply;
  // Only HTTP error replies are handled here. Other failures, such as a lost connection, go to the
  // caller; on a timer tick they end in DoTimerException.
  try {
    reply = http->Post(url, params);
  } catch (const EqorIdHTTPProtocolException& e) {
    if (e.ErrorCode() == 400 || IsErrorObject(e.ErrorMessage()))
      ParseRefreshTokenError(e.ErrorMessage());
    else
      DoErrorRefreshToken("invalid_request", e.ErrorMessage(), "", "");
    return;
  }
  if (reply.Status == 200) ParseRefreshToken(reply.Text);
  // Another 2xx or a redirect brings no token: say so instead of nothing.
  else
    DoErrorRefreshToken("invalid_request", MaskTokenMembers(reply.Text), "", "");
}

void TqorHTTPComponentClient_OAuth2::ParseAccessToken(const std::string& Body) {
  const TokenReply r = ReadTokenReply(Body);
  {
    // Cleared before the event, so that a handler which takes the reply over leaves no older token
    // behind for the timer.
    std::lock_guard lock(FLock);
    FRefreshToken.clear();
  }
  if (!DoAfterAccessToken(r.AccessToken, r.TokenType, r.ExpiresIn, r.RefreshToken, r.Scope, Body)) return;
  // Read before the lock and before either field changes: a lifetime that is no number throws here
  // and leaves both untouched, although the token event has already fired.
  const int32_t expires = ExpiresInValue(r.ExpiresIn);
  {
    std::lock_guard lock(FLock);
    FRefreshToken = r.RefreshToken;
    FExpiresIn = expires;
  }
  // Refreshes at half the lifetime, well before the token expires: 3600 seconds start a timer of
  // 1800. At 60 seconds or less, or without a refresh token, no timer is started.
  if (!r.RefreshToken.empty() && expires > 60) StartRefreshTimer(expires / 2);
}

void TqorHTTPComponentClient_OAuth2::ParseRefreshToken(const std::string& Body) {
  const TokenReply r = ReadTokenReply(Body);
  if (!DoAfterRefreshToken(r.AccessToken, r.TokenType, r.ExpiresIn, r.RefreshToken, r.Scope, Body)) return;
  const int32_t expires = ExpiresInValue(r.ExpiresIn);
  {
    std::lock_guard lock(FLock);
    // A server may leave the refresh token out of its reply, meaning that the old one stays in
    // use; storing the empty text would end the automatic refresh.
    if (!r.RefreshToken.empty()) FRefreshToken = r.RefreshToken;
    FExpiresIn = expires;
  }
  if (expires > 0) StartRefreshTimer(expires);
}

void TqorHTTPComponentClient_OAuth2::ParseAccessTokenError(const std::string& Body) {
  const ErrorReply e = ReadErrorReply(Body);
  // Passes the parsed members along with the untouched body, so that a handler can read fields
  // this class does not know.
  DoErrorAccessToken(e.Error, e.Description, e.URI, Body);
}

void TqorHTTPComponentClient_OAuth2::ParseRefreshTokenError(const std::string& Body) {
  const ErrorReply e = ReadErrorReply(Body);
  DoErrorRefreshToken(e.Error, e.Description, e.URI, Body);
}

// ----- refresh timer

void TqorHTTPComponentClient_OAuth2::StartRefreshTimer(int64_t Seconds) {
  // Checked before GetTimer, which would otherwise create a new timer while the destructor is
  // taking the old one away.
  if (FDestroying) return;
  TqorTimer& timer = GetTimer();
  if (timer.Enabled()) timer.SetEnabled(false);
  // The largest count of seconds whose milliseconds fit a signed 32-bit integer.
  if (Seconds >= 0 && Seconds * 1000 <= INT32_MAX) {
    // The limit works out at 2147483 seconds, nearly 25 days. For anything longer the timer stays
    // off and no automatic refresh takes place.
    timer.SetInterval(static_cast<uint32_t>(Seconds * 1000));
    timer.SetEnabled(true);
  }
}

void TqorHTTPComponentClient_OAuth2::DoTimerRefreshToken(TqorTimer& Sender) {
  // Makes each tick a single shot. It must come before the request, because a successful refresh
  // enables the timer again through StartRefreshTimer; after a failed one it stays off.
  Sender.SetEnabled(false);
  const std::string token = RefreshToken();
  if (!token.empty() && !FDestroying) RequestRefreshToken(token);
}

void TqorHTTPComponentClient_OAuth2::DoTimerException(TqorTimer&, std::exception_ptr E) {
  if (FDestroying) return;
  // Without an assigned handler the error is dropped. An exception thrown by the handler itself is
  // swallowed by the wrapper in GetTimer.
  if (OnAuthTokenError()) DoAuthTokenError("TimerException", MessageOf(E), "");
}
