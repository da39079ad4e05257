#pragma once
// The request client the Google Cloud client uses: the HTTP/2 request client
// plus the two token events it passes on.

#include "common/qorHTTP_Classes.h"
#include "http/qorHTTP2_Client.h"

class TqorHTTPClient : public TqorHTTP2CLient_Base {
 public:
  using TqorHTTP2CLient_Base::TqorHTTP2CLient_Base;
  ~TqorHTTPClient() override;

  TqorOnAuthToken OnAuthToken() const { return FOnAuthToken.Get(); }
  void SetOnAuthToken(TqorOnAuthToken Value) { FOnAuthToken.Set(std::move(Value)); }
  TqorOnAuthTokenError OnAuthTokenError() const { return FOnAuthTokenError.Get(); }
  void SetOnAuthTokenError(TqorOnAuthTokenError Value) { FOnAuthTokenError.Set(std::move(Value)); }

  // With an OAuth source: refreshes with aToken; true when a token is held
  // afterwards. Without one nothing happens and the result is false.
  bool RefreshToken(const std::string& aToken);
  // The token step without a request: the token the next request would carry
  // (the source started and waited for, as for a request), with its type,
  // expiry and route; empty when no source is set and none is held.
  TqorHTTP2_TokenHook::TAuthToken AcquireAuthToken();

 protected:
  // Pass the source's events on with this client as Sender; a token error
  // reaches the listeners before it becomes the exception "Error %s. %s".
  void OnAuthTokenEvent(TqorPersistent* Sender, const std::string& TokenType, const std::string& Token,
                        const std::string& Data) override;
  void OnAuthTokenErrorEvent(TqorPersistent* Sender, const std::string& Error, const std::string& ErrorDescription,
                             const std::string& Data) override;

 private:
  TqorGuardedEvent<TqorOnAuthToken> FOnAuthToken;
  TqorGuardedEvent<TqorOnAuthTokenError> FOnAuthTokenError;
};
