#pragma once
// Token sources: the shared base of the OAuth2 and JWT clients, their event
// types and the JWT algorithm enumeration.

#include <functional>
#include <mutex>
#include <string>

#include "common/qorBase_Classes.h"

// Sender, TokenType, Token, Data.
using TqorOnAuthToken = std::function<void(TqorPersistent* Sender, const std::string& TokenType,
                                           const std::string& Token, const std::string& Data)>;
// Sender, Error, ErrorDescription, Data.
using TqorOnAuthTokenError = std::function<void(TqorPersistent* Sender, const std::string& Error,
                                                const std::string& ErrorDescription, const std::string& Data)>;

// Ordinals 1..3 are HMAC, 4..6 RSA, 7..9 ECDSA.
enum TqorHTTP_JWT_Algorithm {
  jwtNone,
  jwtHS256,
  jwtHS384,
  jwtHS512,
  jwtRS256,
  jwtRS384,
  jwtRS512,
  jwtES256,
  jwtES384,
  jwtES512
};

// An event handler that one thread may rebind while another raises it: Get
// hands out a copy, so the call runs outside the lock.
template <class F>
class TqorGuardedEvent {
 public:
  F Get() const {
    std::lock_guard lock(FLock);
    return FHandler;
  }
  void Set(F Value) {
    std::lock_guard lock(FLock);
    FHandler = std::move(Value);
  }

 private:
  mutable std::mutex FLock;
  F FHandler;
};

class TqorHTTPComponent_Base : public TqorComponent_Base {
 public:
  using TqorComponent_Base::TqorComponent_Base;
};

class TqorHTTPComponentClient_Base : public TqorHTTPComponent_Base {
 public:
  using TqorHTTPComponent_Base::TqorHTTPComponent_Base;
};

// Base of every token source. Consumers (the request client's token hook) may
// rebind the two handlers from any thread; the last binding wins, and raising
// an event never races with a rebinding.
class TqorHTTPComponentClientAuthToken_Base : public TqorHTTPComponentClient_Base {
 public:
  using TqorHTTPComponentClient_Base::TqorHTTPComponentClient_Base;

  TqorOnAuthToken OnAuthToken() const { return FOnAuthToken.Get(); }
  void SetOnAuthToken(TqorOnAuthToken Value) { FOnAuthToken.Set(std::move(Value)); }
  TqorOnAuthTokenError OnAuthTokenError() const { return FOnAuthTokenError.Get(); }
  void SetOnAuthTokenError(TqorOnAuthTokenError Value) { FOnAuthTokenError.Set(std::move(Value)); }

  // What a consumer needs of a source, whatever its kind:
  // sets token acquisition going (a token arrives through OnAuthToken, now or later);
  virtual void Start() = 0;
  // requests a new token with a refresh token (OAuth sources; others ignore it);
  virtual void Refresh(const std::string& aRefreshToken) { (void)aRefreshToken; }
  // seconds a token of this source may be reused (JWT sources; 0 for others).
  virtual int64_t TokenRenewalSeconds() const { return 0; }

 protected:
  virtual void DoAuthToken(const std::string& TokenType, const std::string& Token, const std::string& Data);
  virtual void DoAuthTokenError(const std::string& Error, const std::string& ErrorDescription, const std::string& Data);

 private:
  TqorGuardedEvent<TqorOnAuthToken> FOnAuthToken;
  TqorGuardedEvent<TqorOnAuthTokenError> FOnAuthTokenError;
};
