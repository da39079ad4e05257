#include "http/qorHTTP_Client.h"

// Stopped here, while this class's listeners and overrides still exist; they are gone once this
// destructor ends.
TqorHTTPClient::~TqorHTTPClient() { StopThreads(); }

void TqorHTTPClient::OnAuthTokenEvent(TqorPersistent* Sender, const std::string& TokenType, const std::string& Token,
                                      const std::string& Data) {
  // Listeners first, as for errors: the request waiting for this token goes
  // on as soon as the hook holds it, and what a listener keeps of the reply
  // (a refresh token) must be in place by then.
  if (auto handler = OnAuthToken()) handler(this, TokenType, Token, Data);
  TqorHTTP2CLient_Base::OnAuthTokenEvent(Sender, TokenType, Token, Data);
}

void TqorHTTPClient::OnAuthTokenErrorEvent(TqorPersistent* Sender, const std::string& Error,
                                           const std::string& ErrorDescription, const std::string& Data) {
  if (auto handler = OnAuthTokenError()) handler(this, Error, ErrorDescription, Data);
  TqorHTTP2CLient_Base::OnAuthTokenErrorEvent(Sender, Error, ErrorDescription, Data);
}

bool TqorHTTPClient::RefreshToken(const std::string& aToken) {
  return TokenHook().RefreshToken(TokenSources(), aToken);
}

TqorHTTP2_TokenHook::TAuthToken TqorHTTPClient::AcquireAuthToken() {
  std::string type, token;
  // Without a newly acquired token the held one is the answer; otherwise only its type and token
  // are replaced below.
  if (!TokenHook().Acquire(TokenSources(), type, token)) return AuthToken();
  TqorHTTP2_TokenHook::TAuthToken held = AuthToken();
  held.TokenType = type;
  held.Token = token;
  return held;
}
