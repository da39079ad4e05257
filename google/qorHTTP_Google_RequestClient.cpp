/*
 * Gives an HTTP client its access token by passing its token step, its token setter and the
 * reports of the sources on to the token hook. The hook calls back into the two event methods,
 * which run on whichever thread the source reports from. The sources are read anew from the
 * Authentication options for each call that needs them, so a changed option takes effect at the
 * next one.
 */
#include "google/qorHTTP_Google_RequestClient.h"

TqorHTTP_Google_RequestClient::TqorHTTP_Google_RequestClient(TqorComponent_Base* AOwner)
    : TqorHTTPClient(AOwner),
      FTokenHook([this](TqorPersistent* Sender, const std::string& TokenType, const std::string& Token,
                        const std::string& Data) { OnAuthTokenEvent(Sender, TokenType, Token, Data); },
                 [this](TqorPersistent* Sender, const std::string& Error, const std::string& ErrorDescription,
                        const std::string& Data) { OnAuthTokenErrorEvent(Sender, Error, ErrorDescription, Data); }) {}

// No report and no thread reaches this object once its destruction has begun.
TqorHTTP_Google_RequestClient::~TqorHTTP_Google_RequestClient() {
  // Closing first waits for a report under way on another thread and cuts off later ones while the
  // members they use still exist.
  FTokenHook.Close();
  StopThreads();
}

TqorHTTP2_TokenSources TqorHTTP_Google_RequestClient::Sources() {
  auto& token = Authentication().Token();
  return {token.OAuth(), token.JWT(), token.ReadTimeout()};
}

void TqorHTTP_Google_RequestClient::SetAuthToken(const std::string& Token, const std::string& TokenType,
                                                 TDateTime Expiry) {
  FTokenHook.SetAuthToken(Token, TokenType, Expiry);
}

bool TqorHTTP_Google_RequestClient::RefreshToken(const std::string& aToken) {
  return FTokenHook.RefreshToken(Sources(), aToken);
}

void TqorHTTP_Google_RequestClient::DoTokenAuthentication() {
  FTokenHook.Authenticate(Sources(), Request().CustomHeaders());
}

void TqorHTTP_Google_RequestClient::OnAuthTokenEvent(TqorPersistent* Sender, const std::string& TokenType,
                                                     const std::string& Token, const std::string& Data) {
  // Goes before the inherited handler, so a token the hook accepts is in place by the time
  // listeners hear of it.
  FTokenHook.TokenArrived(Sources(), Sender, TokenType, Token);
  TqorHTTPClient::OnAuthTokenEvent(Sender, TokenType, Token, Data);
}

void TqorHTTP_Google_RequestClient::OnAuthTokenErrorEvent(TqorPersistent* Sender, const std::string& Error,
                                                          const std::string& ErrorDescription,
                                                          const std::string& Data) {
  TqorHTTPClient::OnAuthTokenErrorEvent(Sender, Error, ErrorDescription, Data);
  qorRaiseAuthTokenError(Error, ErrorDescription);
}
