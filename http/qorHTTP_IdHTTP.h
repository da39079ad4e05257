#pragma once
// The HTTP/1.1 client of the OAuth2 token requests, over libcurl: HTTP/1.1
// only, redirects returned rather than followed, peer and host-name
// verification on, and a traffic log in which secrets are masked.

#include <atomic>
#include <string>
#include <string_view>

#include "common/qorBase_Classes.h"
#include "common/qorTLS_Classes.h"
#include "http/qorProxyEnvironment.h"

// Traffic log of token requests: on when FileName is not empty.
class TqorHttpLogFile : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& Value) { FFileName = Value; }

 private:
  std::string FFileName;
};

// TLS settings of token requests. ALPN is fixed to HTTP/1.1 by the client, so
// ALPNProtocols is kept but not offered; IOHandler maps to OpenSSL.
class TqorIdHTTPTLS_Options : public TqorSocketTLS_Options {};

// A reply with a status of 400 or above, or a redirect without a location.
class EqorIdHTTPProtocolException : public Exception {
 public:
  EqorIdHTTPProtocolException(const std::string& Msg, int ErrorCode, std::string ErrorMessage)
      : Exception(Msg), FErrorCode(ErrorCode), FErrorMessage(std::move(ErrorMessage)) {}
  // The reply's status.
  int ErrorCode() const { return FErrorCode; }
  // The reply text, decoded by the reply's charset.
  const std::string& ErrorMessage() const { return FErrorMessage; }

 private:
  int FErrorCode;
  std::string FErrorMessage;
};

struct TqorIdHTTPReply {
  int Status = 0;
  std::string Text;      // the body decoded by its charset (UTF-8 without one)
  std::string Location;  // of a redirect
  std::string ContentType;
};

class TqorIdHTTP {
 public:
  TqorIdHTTP();
  ~TqorIdHTTP();
  TqorIdHTTP(const TqorIdHTTP&) = delete;
  TqorIdHTTP& operator=(const TqorIdHTTP&) = delete;

  static constexpr const char* DefaultUserAgent = "Mozilla/5.0 (Qorvane 2024.9.0)";

  const std::string& Accept() const { return FAccept; }
  void SetAccept(const std::string& Value) { FAccept = Value; }
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(const std::string& Value) { FContentType = Value; }
  const std::string& UserAgent() const { return FUserAgent; }
  void SetUserAgent(const std::string& Value) { FUserAgent = Value; }
  // Basic credentials go out with the first request, without waiting for a challenge.
  bool BasicAuthentication() const { return FBasicAuthentication; }
  void SetBasicAuthentication(bool Value) { FBasicAuthentication = Value; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& Value) { FUsername = Value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& Value) { FPassword = Value; }

  TqorIdHTTPTLS_Options& TLSOptions() { return FTLSOptions; }
  void SetTLSOptions(const TqorSocketTLS_Options& Value) { FTLSOptions.Assign(Value); }
  // Traffic log file; empty means no log.
  const std::string& LogFileName() const { return FLogFileName; }
  void SetLogFileName(const std::string& Value) { FLogFileName = Value; }

  // The proxy of each request, chosen by its URL; nothing is taken from
  // the environment by the library itself. Empty: direct.
  TqorProxySettings& Proxy() { return FProxy; }
  void SetProxy(const TqorProxySettings& Value) { FProxy.Assign(Value); }

  // Limits of one request, in milliseconds.
  long ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(long Value) { FConnectTimeout = Value; }
  long ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(long Value) { FReadTimeout = Value; }
  // When the flag becomes true, a request under way is abandoned.
  void SetAbortFlag(const std::atomic<bool>* Flag) { FAbort = Flag; }

  // Posts Body to URL. Returns a 2xx reply or a redirect with a location;
  // throws EqorIdHTTPProtocolException for a status of 400 and above or a
  // redirect without a location, and Exception for every other failure.
  TqorIdHTTPReply Post(const std::string& URL, const std::string& Body);

  // The masking used by the traffic log.
  static std::string MaskFormBody(std::string_view Body);
  static std::string MaskHeaders(std::string_view Headers);
  static std::string MaskJSON(std::string_view Text);

 private:
  std::string FAccept = "text/html, */*";
  std::string FContentType;
  std::string FUserAgent = DefaultUserAgent;
  bool FBasicAuthentication = false;
  std::string FUsername;
  std::string FPassword;
  TqorIdHTTPTLS_Options FTLSOptions;
  TqorProxySettings FProxy;
  std::string FLogFileName;
  long FConnectTimeout = 10000;
  long FReadTimeout = 60000;
  const std::atomic<bool>* FAbort = nullptr;
};
