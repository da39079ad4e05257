#pragma once
// The request client of the Google Cloud client: the HTTP/2 request client
// with the token hook in its token step.

#include <string>

#include "http/qorHTTP2_Authentication.h"
#include "http/qorHTTP_Client.h"

class TqorHTTP_Google_RequestClient : public TqorHTTPClient {
 public:
  explicit TqorHTTP_Google_RequestClient(TqorComponent_Base* AOwner = nullptr);
  ~TqorHTTP_Google_RequestClient() override;

  // Expiry in UTC days (qorNowUTC).
  void SetAuthToken(const std::string& Token, const std::string& TokenType, TDateTime Expiry) override;
  // Refreshes through the OAuth source; false (and nothing done) without one.
  bool RefreshToken(const std::string& aToken);
  TqorHTTP2_TokenHook::TAuthToken AuthToken() const { return FTokenHook.AuthToken(); }
  void ClearAuthToken() { FTokenHook.ClearAuthToken(); }

 protected:
  void DoTokenAuthentication() override;
  void OnAuthTokenEvent(TqorPersistent* Sender, const std::string& TokenType, const std::string& Token,
                        const std::string& Data) override;
  // Raises OnAuthTokenError first, then the exception "Error %s. %s".
  void OnAuthTokenErrorEvent(TqorPersistent* Sender, const std::string& Error, const std::string& ErrorDescription,
                             const std::string& Data) override;

 private:
  TqorHTTP2_TokenSources Sources();

  TqorHTTP2_TokenHook FTokenHook;
};
