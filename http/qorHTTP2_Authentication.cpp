/*
 * Keeps the token a request sends in its Authorization line and fetches one when none is held.
 * Authenticate calls Acquire, which binds a source to the hook, starts it and waits; the source's
 * report passes the gate to the handlers, and TokenArrived or ErrorArrived stores the result under
 * FLock and wakes the waiter. The gate's lock comes before FLock, so FLock is not held while a
 * source is started or refreshed. Closing the gate cuts off sources that outlive the hook.
 */
#include "http/qorHTTP2_Authentication.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "common/qorCharset.h"
#include "common/qorTokenExpiry.h"

// Each slot is copied by its own atomic load and store, so a reader on another thread may see the
// new OAuth source with the old JWT source. The pointers are shared, and ownership stays
// elsewhere.
void TqorHTTP2_Authentication_Token::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTP2_Authentication_Token*>(&Source)) {
    FOAuth.store(s->FOAuth.load());
    FJWT.store(s->FJWT.load());
    FReadTimeout.store(s->FReadTimeout.load());
    return;
  }
  TqorPersistent::Assign(Source);
}

void TqorHTTP2_Authentication_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTP2_Authentication_Options*>(&Source)) {
    FToken.Assign(s->FToken);
    return;
  }
  TqorPersistent::Assign(Source);
}

namespace {

bool IsAuthorizationLine(const std::string& Line) { return qorStartsWithNoCase(Line, "authorization"); }

}  // namespace

void qorRemoveAuthorizationLines(TqorStringList& Lines) {
  std::vector<std::string> kept;
  kept.reserve(Lines.Count());
  for (const std::string& line : Lines)
    if (!IsAuthorizationLine(line)) kept.push_back(line);
  if (kept.size() == Lines.Count()) return;
  Lines.Clear();
  for (std::string& line : kept) Lines.Add(std::move(line));
}

void qorSetAuthorizationLine(TqorStringList& Lines, const std::string& TokenType, const std::string& Token) {
  qorRemoveAuthorizationLines(Lines);
  Lines.Add("Authorization: " + TokenType + " " + Token);
}

void qorRaiseAuthTokenError(const std::string& Error, const std::string& ErrorDescription) {
  throw Exception(qorFormat("Error %s. %s", Error.c_str(), ErrorDescription.c_str()));
}

// The handlers a source calls. Closed by the hook's destructor; a report
// under way holds the lock, so closing waits for it. Recursive because a
// handler may, through its listeners, make the same source report again on
// the same thread (a refresh from inside OnAuthToken).
struct TqorHTTP2_TokenHook::Gate {
  TqorRankedRecursiveMutex Lock{lrTokenGate, "TqorHTTP2_TokenHook::Gate::Lock"};
  bool Open = true;
  TqorOnAuthToken OnToken;
  TqorOnAuthTokenError OnTokenError;
};

TqorHTTP2_TokenHook::TqorHTTP2_TokenHook(TqorOnAuthToken OnToken, TqorOnAuthTokenError OnTokenError)
    : FGate(std::make_shared<Gate>()) {
  FGate->OnToken = std::move(OnToken);
  // The gate calls this only while the hook lives. The waiting request
  // learns of the error once the handler is through, also when it throws:
  // the waiter's owner may go away as soon as the wait ends.
  FGate->OnTokenError = [this, Handler = std::move(OnTokenError)](TqorPersistent* Sender, const std::string& Error,
                                                                  const std::string& ErrorDescription,
                                                                  const std::string& Data) {
    struct TAfterHandler {
      TqorHTTP2_TokenHook* Hook;
      const TqorPersistent* Sender;
      const std::string& Error;
      const std::string& ErrorDescription;
      ~TAfterHandler() { Hook->ErrorArrived(Sender, Error, ErrorDescription); }
    } after{this, Sender, Error, ErrorDescription};
    if (Handler) Handler(Sender, Error, ErrorDescription, Data);
  };
}

void TqorHTTP2_TokenHook::ErrorArrived(const TqorPersistent* Sender, const std::string& Error,
                                       const std::string& ErrorDescription) {
  {
    std::lock_guard lock(FLock);
    // Dropped when no request waits or another source reports; a null Sender counts as the source
    // waited for.
    if (!FWaitingFor || (Sender && Sender != FWaitingFor)) return;
    FAuthError = TAuthError{Error, ErrorDescription};
  }
  FTokenArrived.notify_all();
}

TqorHTTP2_TokenHook::~TqorHTTP2_TokenHook() { Close(); }

void TqorHTTP2_TokenHook::Close() {
  std::lock_guard lock(FGate->Lock);
  FGate->Open = false;
  FGate->OnToken = nullptr;
  FGate->OnTokenError = nullptr;
}

void TqorHTTP2_TokenHook::Bind(TqorHTTPComponentClientAuthToken_Base& Source) {
  // A weak reference lets a source outlive the hook: once the gate is gone, its report returns at
  // once. While a report runs, g keeps the gate and its mutex alive until the lock is released.
  std::weak_ptr<Gate> gate = FGate;
  Source.SetOnAuthToken(
      [gate](TqorPersistent* Sender, const std::string& TokenType, const std::string& Token, const std::string& Data) {
        auto g = gate.lock();
        if (!g) return;
        std::lock_guard lock(g->Lock);
        if (g->Open && g->OnToken) g->OnToken(Sender, TokenType, Token, Data);
      });
  Source.SetOnAuthTokenError([gate](TqorPersistent* Sender, const std::string& Error,
                                    const std::string& ErrorDescription, const std::string& Data) {
    auto g = gate.lock();
    if (!g) return;
    std::lock_guard lock(g->Lock);
    if (g->Open && g->OnTokenError) g->OnTokenError(Sender, Error, ErrorDescription, Data);
  });
}

bool TqorHTTP2_TokenHook::Acquire(const TqorHTTP2_TokenSources& Options, std::string& TokenType, std::string& Token) {
  TqorHTTPComponentClientAuthToken_Base* oauth = Options.OAuth;
  TqorHTTPComponentClientAuthToken_Base* jwt = Options.JWT;
  if (!oauth && !jwt) return false;

  bool empty;
  {
    std::lock_guard lock(FLock);
    // A JWT slot's token goes until it has expired (its renewal interval is
    // the source's own); one with no expiry is not kept for it.
    if (jwt && (FAuthTokenExpiry <= 0 || TqorTokenExpiry{0, FAuthTokenExpiry}.Expired(qorNowUTC()))) {
      // With an expiry of 0 or one that has passed, the held token is dropped here, which makes
      // empty true and starts a source below.
      FAuthToken.clear();
      FOrigin = atoNone;
    }
    empty = FAuthToken.empty();
  }

  if (empty) {
    TqorHTTPComponentClientAuthToken_Base* source = oauth ? oauth : jwt;
    {
      std::lock_guard lock(FLock);
      // Set before Start, because a source may report an error from inside Start, and ErrorArrived
      // drops reports while nothing is waited for.
      FWaitingFor = source;
      FAuthError.reset();
    }
    Bind(*source);
    try {
      // FLock is free here: the source may deliver its token on this same thread, and TokenArrived
      // locks FLock.
      source->Start();
    } catch (...) {
      std::lock_guard lock(FLock);
      FWaitingFor = nullptr;
      FAuthError.reset();
      throw;
    }
    const auto limit = std::chrono::milliseconds(std::max(0, Options.ReadTimeout));
    TqorRankedLock lock(FLock);
    // The condition is tested before sleeping, so a token that came during Start is found at once,
    // even with a limit of 0. An empty token wakes the wait but does not end it.
    FTokenArrived.wait_for(lock, limit, [this] { return !FAuthToken.empty() || FAuthError; });
    FWaitingFor = nullptr;
    std::optional<TAuthError> failed = std::exchange(FAuthError, std::nullopt);
    // A token wins when both a token and an error arrived.
    if (failed && FAuthToken.empty()) {
      lock.unlock();
      const std::string said =
          failed->ErrorDescription.empty() ? failed->Error : failed->Error + " (" + failed->ErrorDescription + ")";
      throw EAuthenticationError("The sign-in failed: " + said +
                                     ". Check the client ID and client secret, allow access when the browser asks, "
                                     "then send again. Nothing was sent.",
                                 failed->Error, failed->ErrorDescription);
    }
  }

  std::lock_guard lock(FLock);
  // True here when the limit ran out with nothing delivered; Authenticate then leaves the headers
  // unchanged.
  if (FAuthToken.empty()) return false;
  Token = FAuthToken;
  TokenType = FAuthTokenType;
  return true;
}

void TqorHTTP2_TokenHook::Authenticate(const TqorHTTP2_TokenSources& Options, TqorStringList& CustomHeaders) {
  std::string type, token;
  if (Acquire(Options, type, token)) qorSetAuthorizationLine(CustomHeaders, type, token);
}

void TqorHTTP2_TokenHook::TokenArrived(const TqorHTTP2_TokenSources& Options, const TqorPersistent* Sender,
                                       const std::string& TokenType, const std::string& Token) {
  TqorHTTPComponentClientAuthToken_Base* oauth = Options.OAuth;
  TqorHTTPComponentClientAuthToken_Base* jwt = Options.JWT;
  TqorHTTP2AuthTokenOrigin origin;
  // A report with a null Sender is credited to the OAuth slot if that is filled, otherwise to the
  // JWT slot.
  if (oauth && Sender == oauth)
    origin = atoOAuth;
  else if (jwt && Sender == jwt)
    origin = atoJWT;
  else if (Sender)
    return;  // a source no slot holds any more (a refresh timer after a route switch): not this route's token
  else
    origin = oauth ? atoOAuth : atoJWT;
  {
    std::lock_guard lock(FLock);
    FAuthTokenType = TokenType;
    FAuthToken = Token;
    FOrigin = Token.empty() ? atoNone : origin;
    // A renewal interval of 3600 s puts the expiry 3600000 ms from now. Without a JWT source the
    // expiry stays as it was, since Acquire looks at it only when one is set.
    if (!Token.empty() && jwt) FAuthTokenExpiry = qorIncMilliSecond(qorNowUTC(), jwt->TokenRenewalSeconds() * 1000);
  }
  FTokenArrived.notify_all();
}

// An Expiry of 0 or less will do for an OAuth source alone, but with a JWT source set the next
// Acquire drops the token.
void TqorHTTP2_TokenHook::SetAuthToken(const std::string& Token, const std::string& TokenType, TDateTime Expiry) {
  {
    std::lock_guard lock(FLock);
    FAuthToken = Token;
    FAuthTokenType = TokenType;
    FAuthTokenExpiry = Expiry;
    FOrigin = Token.empty() ? atoNone : atoInstalled;
  }
  FTokenArrived.notify_all();
}

void TqorHTTP2_TokenHook::ClearAuthToken() {
  std::lock_guard lock(FLock);
  FAuthToken.clear();
  FAuthTokenType.clear();
  FAuthTokenExpiry = 0;
  FOrigin = atoNone;
}

TqorHTTP2_TokenHook::TAuthToken TqorHTTP2_TokenHook::AuthToken() const {
  std::lock_guard lock(FLock);
  return {FAuthToken, FAuthTokenType, FAuthTokenExpiry, FOrigin};
}

bool TqorHTTP2_TokenHook::RefreshToken(const TqorHTTP2_TokenSources& Options, const std::string& aToken) {
  TqorHTTPComponentClientAuthToken_Base* oauth = Options.OAuth;
  if (!oauth) return false;
  Bind(*oauth);
  oauth->Refresh(aToken);
  std::lock_guard lock(FLock);
  // Also true for a token held from before, so it does not show that this refresh delivered one.
  return !FAuthToken.empty();
}
