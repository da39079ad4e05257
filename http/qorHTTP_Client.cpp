#include "http/qorHTTP_Client.h"

TqorHTTPClient::~TqorHTTPClient() { StopThreads(); }

TqorOnAuthToken TqorHTTPClient::OnAuthToken() const {
  std::lock_guard lock(FTokenEventLock);
  return FOnAuthToken;
}

void TqorHTTPClient::SetOnAuthToken(TqorOnAuthToken Value) {
  std::lock_guard lock(FTokenEventLock);
  FOnAuthToken = std::move(Value);
}

TqorOnAuthTokenError TqorHTTPClient::OnAuthTokenError() const {
  std::lock_guard lock(FTokenEventLock);
  return FOnAuthTokenError;
}

void TqorHTTPClient::SetOnAuthTokenError(TqorOnAuthTokenError Value) {
  std::lock_guard lock(FTokenEventLock);
  FOnAuthTokenError = std::move(Value);
}

void TqorHTTPClient::OnAuthTokenEvent(TqorPersistent* Sender, const std::string& TokenType, const std::string& Token,
                                      const std::string& Data) {
  TqorHTTP2CLient_Base::OnAuthTokenEvent(Sender, TokenType, Token, Data);
  if (auto handler = OnAuthToken()) handler(this, TokenType, Token, Data);
}

void TqorHTTPClient::OnAuthTokenErrorEvent(TqorPersistent* Sender, const std::string& Error,
                                           const std::string& ErrorDescription, const std::string& Data) {
  TqorHTTP2CLient_Base::OnAuthTokenErrorEvent(Sender, Error, ErrorDescription, Data);
  if (auto handler = OnAuthTokenError()) handler(this, Error, ErrorDescription, Data);
}
