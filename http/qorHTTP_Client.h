#pragma once
// The request client the Google Cloud client uses: the HTTP/2 request client
// plus the two token events it passes on.

#include "common/qorHTTP_Classes.h"
#include "http/qorHTTP2_Client.h"

class TqorHTTPClient : public TqorHTTP2CLient_Base {
 public:
  using TqorHTTP2CLient_Base::TqorHTTP2CLient_Base;
  ~TqorHTTPClient() override;

  TqorOnAuthToken OnAuthToken() const;
  void SetOnAuthToken(TqorOnAuthToken Value);
  TqorOnAuthTokenError OnAuthTokenError() const;
  void SetOnAuthTokenError(TqorOnAuthTokenError Value);

 protected:
  // Pass the source's events on with this client as Sender.
  void OnAuthTokenEvent(TqorPersistent* Sender, const std::string& TokenType, const std::string& Token,
                        const std::string& Data) override;
  void OnAuthTokenErrorEvent(TqorPersistent* Sender, const std::string& Error, const std::string& ErrorDescription,
                             const std::string& Data) override;

 private:
  mutable std::mutex FTokenEventLock;
  TqorOnAuthToken FOnAuthToken;
  TqorOnAuthTokenError FOnAuthTokenError;
};
