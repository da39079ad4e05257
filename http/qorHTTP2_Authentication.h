#pragma once
// The request client's token hook: the token-source slots, the token held
// for the Authorization line with its expiry, and the wait for a token that
// a source delivers from another thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/qorBase_Classes.h"
#include "common/qorDateTime.h"
#include "common/qorHTTP_Classes.h"
#include "http/qorLockRanks.h"

// The token sources of the request client. The slots are read by the sources'
// threads while the sending thread sets them, hence atomics.
class TqorHTTP2_Authentication_Token : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;

  // Used when set, even if JWT is set too. Not owned.
  TqorHTTPComponentClientAuthToken_Base* OAuth() const { return FOAuth.load(); }
  void SetOAuth(TqorHTTPComponentClientAuthToken_Base* Value) { FOAuth.store(Value); }
  // Not owned.
  TqorHTTPComponentClientAuthToken_Base* JWT() const { return FJWT.load(); }
  void SetJWT(TqorHTTPComponentClientAuthToken_Base* Value) { FJWT.store(Value); }
  // Milliseconds the hook waits for a token after starting a source.
  int ReadTimeout() const { return FReadTimeout.load(); }
  void SetReadTimeout(int Value) { FReadTimeout.store(Value); }

 private:
  std::atomic<TqorHTTPComponentClientAuthToken_Base*> FOAuth{nullptr};
  std::atomic<TqorHTTPComponentClientAuthToken_Base*> FJWT{nullptr};
  std::atomic<int> FReadTimeout{60000};
};

class TqorHTTP2_Authentication_Options : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;

  TqorHTTP2_Authentication_Token& Token() { return FToken; }
  const TqorHTTP2_Authentication_Token& Token() const { return FToken; }
  void SetToken(const TqorHTTP2_Authentication_Token& Value) { FToken.Assign(Value); }

 private:
  TqorHTTP2_Authentication_Token FToken;
};

// The token sources and the wait limit, as the hook reads them for one step.
// Sources are not owned; OAuth is used when set, even if JWT is set too.
struct TqorHTTP2_TokenSources {
  TqorHTTPComponentClientAuthToken_Base* OAuth = nullptr;
  TqorHTTPComponentClientAuthToken_Base* JWT = nullptr;
  int ReadTimeout = 60000;  // milliseconds the hook waits for a token after starting a source
};

// Where the token held came from: a source of the OAuth slot, a source of the
// JWT slot, or SetAuthToken.
enum TqorHTTP2AuthTokenOrigin { atoNone, atoOAuth, atoJWT, atoInstalled };

// Deletes, from the last line to the first, every line whose first 13
// characters, lower-cased, are "authorization".
void qorRemoveAuthorizationLines(TqorStringList& Lines);
// The same, then appends "Authorization: " + TokenType + " " + Token.
void qorSetAuthorizationLine(TqorStringList& Lines, const std::string& TokenType, const std::string& Token);
// The exception a source's token error becomes: "Error %s. %s".
[[noreturn]] void qorRaiseAuthTokenError(const std::string& Error, const std::string& ErrorDescription);

// The token state and the steps of the hook. The three token fields (and the
// origin) are read and written under one lock, type and token together; a
// token arriving on any thread wakes the waiting request at once.
//
// Sources are bound to the two handlers given at construction through a gate:
// once the hook is destroyed, a late report of a source (a refresh timer, a
// listener thread) reaches nothing, and destruction waits for a report that
// is under way.
class TqorHTTP2_TokenHook {
 public:
  struct TAuthToken {
    std::string Token;
    std::string TokenType;
    TDateTime Expiry = 0;  // UTC days (qorNowUTC)
    TqorHTTP2AuthTokenOrigin Origin = atoNone;
  };

  TqorHTTP2_TokenHook(TqorOnAuthToken OnToken, TqorOnAuthTokenError OnTokenError);
  ~TqorHTTP2_TokenHook();
  TqorHTTP2_TokenHook(const TqorHTTP2_TokenHook&) = delete;
  TqorHTTP2_TokenHook& operator=(const TqorHTTP2_TokenHook&) = delete;

  // Points Source's two events at this hook's handlers (replacing, not restoring).
  void Bind(TqorHTTPComponentClientAuthToken_Base& Source);
  // Closes the gate: from now on no report reaches the handlers; waits for a
  // report under way. The owner calls it before its own parts go away.
  void Close();

  // Steps 1 to 3 of the token step: true, with the token to attach, when a
  // token is held (after starting the source and waiting, if need be). An
  // error the started source reports meanwhile, from any thread, ends the
  // wait at once with EAuthenticationError.
  bool Acquire(const TqorHTTP2_TokenSources& Options, std::string& TokenType, std::string& Token);

  // The token step of one request: with a source set and no valid token,
  // starts the source and waits up to ReadTimeout for a token; with a token,
  // replaces the Authorization lines of CustomHeaders. Exceptions of the
  // source's Start (and of the error handler) pass through.
  void Authenticate(const TqorHTTP2_TokenSources& Options, TqorStringList& CustomHeaders);

  // A source's token: type and token replace the held ones; for a JWT slot a
  // non-empty token lives for the slot's renewal interval. A report from a
  // source that neither slot holds is not taken: its token belongs to a
  // route not in use.
  void TokenArrived(const TqorHTTP2_TokenSources& Options, const TqorPersistent* Sender, const std::string& TokenType,
                    const std::string& Token);

  // Installs a token obtained elsewhere, used until Expiry (UTC days) with a
  // JWT source and indefinitely with an OAuth source.
  void SetAuthToken(const std::string& Token, const std::string& TokenType, TDateTime Expiry);
  void ClearAuthToken();
  TAuthToken AuthToken() const;

  // With an OAuth source: binds it and refreshes with aToken (the token
  // normally arrives before Refresh returns). True when a token is held
  // afterwards; false, and nothing done, without an OAuth source.
  bool RefreshToken(const TqorHTTP2_TokenSources& Options, const std::string& aToken);

 private:
  struct Gate;

  std::shared_ptr<Gate> FGate;
  struct TAuthError {
    std::string Error, ErrorDescription;
  };
  // A source's error report, before it reaches the owner's handler.
  void ErrorArrived(const TqorPersistent* Sender, const std::string& Error, const std::string& ErrorDescription);

  mutable TqorRankedMutex FLock{lrTokenHook, "TqorHTTP2_TokenHook::FLock"};
  TqorRankedCondition FTokenArrived;
  // The source the hook waits for, and the error it reported during the wait.
  const TqorHTTPComponentClientAuthToken_Base* FWaitingFor = nullptr;
  std::optional<TAuthError> FAuthError;
  std::string FAuthToken;
  std::string FAuthTokenType;
  TDateTime FAuthTokenExpiry = 0;
  TqorHTTP2AuthTokenOrigin FOrigin = atoNone;
};
