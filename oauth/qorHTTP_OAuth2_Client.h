#pragma once
// The OAuth2 client: browser sign-in with the authorization-code grants (with
// or without PKCE), the client-credentials and password grants, refresh
// requests and the refresh timer.

#include <atomic>
#include <climits>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/qorTimer.h"
#include "http/qorHTTP_IdHTTP.h"
#include "oauth/qorHTTP_OAuth_Client.h"
#include "oauth/qorHTTP_OAuth_Types.h"

class TqorHTTPOAuth2_Options : public TqorPersistent {
 public:
  // Copies everything but State.
  void Assign(const TqorPersistent& Source) override;

  const std::string& ClientId() const { return FClientId; }
  void SetClientId(const std::string& Value) { FClientId = Value; }
  const std::string& ClientSecret() const { return FClientSecret; }
  void SetClientSecret(const std::string& Value) { FClientSecret = Value; }
  TqorOAuth2GrantTypes GrantType() const { return FGrantType; }
  void SetGrantType(TqorOAuth2GrantTypes Value) { FGrantType = Value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& Value) { FPassword = Value; }
  // Made on first read when empty: 32 upper-case hexadecimal digits of a random UUID.
  std::string State() const;
  void SetState(const std::string& Value);
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& Value) { FUsername = Value; }

 private:
  std::string FClientId;
  std::string FClientSecret;
  TqorOAuth2GrantTypes FGrantType = auth2Code;
  std::string FPassword;
  // The listener's thread compares it while Start may be making a new one.
  mutable std::mutex FStateLock;
  mutable std::string FState;
  std::string FUsername;
};

class TqorHTTPClient_Options : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;

  TqorHttpLogFile& LogOptions() { return FLogOptions; }
  const TqorHttpLogFile& LogOptions() const { return FLogOptions; }
  void SetLogOptions(const TqorHttpLogFile& Value) { FLogOptions.Assign(Value); }
  TqorIdHTTPTLS_Options& TLSOptions() { return FTLSOptions; }
  const TqorIdHTTPTLS_Options& TLSOptions() const { return FTLSOptions; }
  void SetTLSOptions(const TqorSocketTLS_Options& Value) { FTLSOptions.Assign(Value); }
  // The proxy of the token requests (empty: direct).
  TqorProxySettings& Proxy() { return FProxy; }
  const TqorProxySettings& Proxy() const { return FProxy; }
  void SetProxy(const TqorProxySettings& Value) { FProxy.Assign(Value); }

 private:
  TqorHttpLogFile FLogOptions;
  TqorIdHTTPTLS_Options FTLSOptions;
  TqorProxySettings FProxy;
};

class TqorHTTPComponentClient_OAuth2 : public TqorHTTPComponentClient_OAuth {
 public:
  static constexpr const char* SuccessText = "The operation was successful, you can close your browser now.";

  explicit TqorHTTPComponentClient_OAuth2(TqorComponent_Base* AOwner = nullptr);
  // Must not run inside one of this component's own event handlers.
  ~TqorHTTPComponentClient_OAuth2() override;

  TqorHTTPOAuth2_Options& OAuth2Options() { return FOAuth2Options; }
  void SetOAuth2Options(const TqorHTTPOAuth2_Options& Value) { FOAuth2Options.Assign(Value); }
  TqorHTTPClient_Options& HTTPClientOptions() { return FHTTPClientOptions; }
  void SetHTTPClientOptions(const TqorHTTPClient_Options& Value) { FHTTPClientOptions.Assign(Value); }

  // Runs the flow of GrantType.
  void Start() override;
  // Stores the refresh token and posts a refresh request on the caller's thread.
  void Refresh(const std::string& aRefreshToken) override;
  // Stops the listener and disables the refresh timer.
  void Stop() override;
  // From any thread: cancels the browser sign-in. One that waits for its
  // redirect ends at once: the listener closes and OnAuthTokenError reports
  // qorSignInCancelledError, so a wait for the token ends with it. One being
  // started, and later ones, end in Start with EAuthenticationError of that
  // error, until AllowSignIn. A code already being exchanged is past
  // cancelling.
  void CancelSignIn();
  // Lets browser sign-ins start again after CancelSignIn.
  void AllowSignIn();

  void RequestAccessToken(const std::string& Code, int& Status, std::string& Text, std::string& Body);
  void RequestRefreshToken(const std::string& RefreshToken);
  void ParseAccessToken(const std::string& Body);
  void ParseRefreshToken(const std::string& Body);
  void ParseAccessTokenError(const std::string& Body);
  void ParseRefreshTokenError(const std::string& Body);
  void StartRefreshTimer(int64_t Seconds);
  TqorTimer& GetTimer();
  virtual std::string GetAuthorizationURL();

  // Token and PKCE state.
  std::string RefreshToken() const;
  int32_t ExpiresIn() const;
  std::string PKCE_CodeVerifier() const;
  std::string PKCE_CodeChallenge() const;
  std::string PKCE_CodeChallengeMethod() const;
  // True once the refresh timer has been made.
  bool HasTimer() const;

  // Events. A handled OnAfterAuthorizeCode means the handler took the code:
  // no exchange follows and the browser gets 200 with SuccessText. When no
  // token request was sent (a handled OnBeforeAccessToken, a token URL that is
  // not https) and OnHTTPResponse sets no status, the browser gets 500 and a
  // text saying so. Texts sent to the browser are HTML-escaped.
  const TqorOnAuth2AfterAuthorizeCode& OnAfterAuthorizeCode() const { return FOnAfterAuthorizeCode; }
  void SetOnAfterAuthorizeCode(TqorOnAuth2AfterAuthorizeCode V) { FOnAfterAuthorizeCode = std::move(V); }
  const TqorOnAuth2BeforeAuthorizeCode& OnBeforeAuthorizeCode() const { return FOnBeforeAuthorizeCode; }
  void SetOnBeforeAuthorizeCode(TqorOnAuth2BeforeAuthorizeCode V) { FOnBeforeAuthorizeCode = std::move(V); }
  const TqorOnAuth2ErrorAuthorizeCode& OnErrorAuthorizeCode() const { return FOnErrorAuthorizeCode; }
  void SetOnErrorAuthorizeCode(TqorOnAuth2ErrorAuthorizeCode V) { FOnErrorAuthorizeCode = std::move(V); }
  const TqorOnAuth2BeforeAccessToken& OnBeforeAccessToken() const { return FOnBeforeAccessToken; }
  void SetOnBeforeAccessToken(TqorOnAuth2BeforeAccessToken V) { FOnBeforeAccessToken = std::move(V); }
  const TqorOnAuth2AfterAccessToken& OnAfterAccessToken() const { return FOnAfterAccessToken; }
  void SetOnAfterAccessToken(TqorOnAuth2AfterAccessToken V) { FOnAfterAccessToken = std::move(V); }
  const TqorOnAuth2ErrorAccessToken& OnErrorAccessToken() const { return FOnErrorAccessToken; }
  void SetOnErrorAccessToken(TqorOnAuth2ErrorAccessToken V) { FOnErrorAccessToken = std::move(V); }
  const TqorOnAuth2BeforeRefreshToken& OnBeforeRefreshToken() const { return FOnBeforeRefreshToken; }
  void SetOnBeforeRefreshToken(TqorOnAuth2BeforeRefreshToken V) { FOnBeforeRefreshToken = std::move(V); }
  const TqorOnAuth2AfterRefreshToken& OnAfterRefreshToken() const { return FOnAfterRefreshToken; }
  void SetOnAfterRefreshToken(TqorOnAuth2AfterRefreshToken V) { FOnAfterRefreshToken = std::move(V); }
  const TqorOnAuth2ErrorRefreshToken& OnErrorRefreshToken() const { return FOnErrorRefreshToken; }
  void SetOnErrorRefreshToken(TqorOnAuth2ErrorRefreshToken V) { FOnErrorRefreshToken = std::move(V); }
  const TqorOnAuth2HTTPResponse& OnHTTPResponse() const { return FOnHTTPResponse; }
  void SetOnHTTPResponse(TqorOnAuth2HTTPResponse V) { FOnHTTPResponse = std::move(V); }

 protected:
  void DoHTTPServerCommandGet(TqorHTTPServerContext& Context, const TqorHTTPServerRequestInfo& RequestInfo,
                              TqorHTTPServerResponseInfo& ResponseInfo) override;

  virtual void DoGeneratePKCE();
  virtual void DoTimerRefreshToken(TqorTimer& Sender);
  virtual void DoTimerException(TqorTimer& Sender, std::exception_ptr E);
  virtual bool DoExchangeAuthorizationCode(const std::string& Code);
  virtual void DoRequestAuthorizationCode();
  virtual void DoStart();
  virtual bool DoBeforeAuthorizeCode(std::string& URL);
  virtual bool DoAfterAuthorizeCode(const std::string& Code, const std::string& State, const std::string& Scope,
                                    const std::string& RawParams);
  virtual bool DoBeforeAccessToken(std::string& URL, std::string& Parameters);
  virtual bool DoAfterAccessToken(const std::string& Access_Token, const std::string& Token_Type,
                                  const std::string& Expires_In, const std::string& Refresh_Token,
                                  const std::string& Scope, const std::string& RawParams);
  virtual void DoErrorAccessToken(const std::string& Error, const std::string& Error_Description,
                                  const std::string& Error_URI, const std::string& RawParams);
  virtual bool DoBeforeRefreshToken(std::string& URL, std::string& Parameters);
  virtual bool DoAfterRefreshToken(const std::string& Access_Token, const std::string& Token_Type,
                                   const std::string& Expires_In, const std::string& Refresh_Token,
                                   const std::string& Scope, const std::string& RawParams);
  virtual void DoErrorRefreshToken(const std::string& Error, const std::string& Error_Description,
                                   const std::string& Error_URI, const std::string& RawParams);
  virtual void DoHTTPResponse(int& Code, std::string& Text);
  void DoErrorAuthorizeCode(const std::string& Error, const std::string& Error_Description,
                            const std::string& Error_URI, const std::string& State, const std::string& RawParams);

 private:
  // A new token client set up for one request.
  std::unique_ptr<TqorIdHTTP> NewTokenClient();
  [[noreturn]] static void RaiseSignInCancelled();
  // The browser sign-in's phase, under FSignInLock, so that a cancel from
  // another thread closes only a listener that is up and no exchange runs
  // after it.
  enum TSignInPhase { spIdle, spStarting, spWaiting, spExchanging };
  std::mutex FSignInLock;
  TSignInPhase FSignInPhase = spIdle;
  bool FSignInCancelled = false;

  mutable std::mutex FLock;  // the token and PKCE state, written from several threads
  std::string FPKCE_CodeVerifier;
  std::string FPKCE_CodeChallenge;
  std::string FPKCE_CodeChallengeMethod;
  mutable std::mutex FTimerLock;
  std::unique_ptr<TqorTimer> FTimer;
  std::string FRefreshToken;
  int32_t FExpiresIn = 0;
  TqorHTTPOAuth2_Options FOAuth2Options;
  TqorHTTPClient_Options FHTTPClientOptions;
  TqorOnAuth2AfterAuthorizeCode FOnAfterAuthorizeCode;
  TqorOnAuth2BeforeAuthorizeCode FOnBeforeAuthorizeCode;
  TqorOnAuth2ErrorAuthorizeCode FOnErrorAuthorizeCode;
  TqorOnAuth2BeforeAccessToken FOnBeforeAccessToken;
  TqorOnAuth2AfterAccessToken FOnAfterAccessToken;
  TqorOnAuth2ErrorAccessToken FOnErrorAccessToken;
  TqorOnAuth2BeforeRefreshToken FOnBeforeRefreshToken;
  TqorOnAuth2AfterRefreshToken FOnAfterRefreshToken;
  TqorOnAuth2ErrorRefreshToken FOnErrorRefreshToken;
  TqorOnAuth2HTTPResponse FOnHTTPResponse;
  // Set by the destructor: token requests under way give up, no timer is armed.
  std::atomic<bool> FDestroying{false};
};

// OnAuthTokenError's Error when a browser sign-in was cancelled.
inline constexpr const char* qorSignInCancelledError = "sign_in_cancelled";

// The longest token lifetime taken, in seconds (the largest a 32-bit count
// holds): a larger "expires_in" counts as this one, a more negative one as
// its negative minus one.
inline constexpr int64_t qorMaxTokenLifetime = INT32_MAX;
// "expires_in" as whole seconds within those bounds: integer text in the
// StrToInt64 forms, or a decimal number beyond the bounds (more digits than
// any integer holds, an exponent form), which saturates. Anything else
// raises the conversion error.
int64_t qorTokenLifetimeSeconds(const std::string& Text);

// The top-level members of a token endpoint's JSON reply as text: strings
// decoded, null as empty, numbers, literals and nested values as JSON text;
// of repeated members the last counts. None (nullopt) for a reply that is
// not one JSON object.
std::optional<std::map<std::string, std::string>> qorReadJSONReplyMembers(std::string_view Body);

// PKCE (RFC 7636): the verifier of 32 octets and the S256 challenge of a verifier.
std::string qorPKCECodeVerifier(const unsigned char (&Octets)[32]);
std::string qorPKCECodeChallenge(const std::string& Verifier);
