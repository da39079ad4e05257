/*
 * Raises the token and error events of a token source, passing the source itself as sender; an
 * event with no handler bound is skipped.
 */
#include "common/qorHTTP_Classes.h"

void TqorHTTPComponentClientAuthToken_Base::DoAuthToken(const std::string& TokenType, const std::string& Token,
                                                        const std::string& Data) {
  // Call a copy: the handler may rebind the event while it runs.
  if (auto handler = OnAuthToken()) handler(this, TokenType, Token, Data);
}

void TqorHTTPComponentClientAuthToken_Base::DoAuthTokenError(const std::string& Error,
                                                             const std::string& ErrorDescription,
                                                             const std::string& Data) {
  // The copy is taken under the event's lock but called outside it.
  if (auto handler = OnAuthTokenError()) handler(this, Error, ErrorDescription, Data);
}
