#pragma once
// The OAuth client base: authorization-server and listener options, and the
// start and stop of the loopback listener (oauth/qorOAuth_Listener.h) that
// receives the browser's redirect.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/qorBase_Classes.h"
#include "common/qorHTTP_Classes.h"
#include "common/qorPercent.h"
#include "common/qorSocket_Classes.h"
#include "common/qorTLS_Classes.h"
#include "oauth/qorHTTP_OAuth_Types.h"
#include "oauth/qorOAuth_Listener.h"

// Traffic log of the loopback listener (Enabled, FileName).
class TqorHTTPOAuthLogFile : public TqorSocketLogFile {};

// Server-side TLS of the listener and the port it binds with TLS.
class TqorHTTPOAuthSSL_Options : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;

  const std::string& CertFile() const { return FCertFile; }
  void SetCertFile(const std::string& Value) { FCertFile = Value; }
  const std::string& KeyFile() const { return FKeyFile; }
  void SetKeyFile(const std::string& Value) { FKeyFile = Value; }
  // Trust anchors for client certificates.
  const std::string& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(const std::string& Value) { FRootCertFile = Value; }
  // Password of the private key.
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& Value) { FPassword = Value; }
  TwsTLSVersions Version() const { return FVersion; }
  void SetVersion(TwsTLSVersions Value) { FVersion = Value; }
  // Require and verify a client certificate.
  bool VerifyCertificate() const { return FVerifyCertificate; }
  void SetVerifyCertificate(bool Value) { FVerifyCertificate = Value; }
  int VerifyDepth() const { return FVerifyDepth; }
  void SetVerifyDepth(int Value) { FVerifyDepth = Value; }
  TqorSocketOpenSSL_Options& OpenSSL_Options() { return FOpenSSL_Options; }
  const TqorSocketOpenSSL_Options& OpenSSL_Options() const { return FOpenSSL_Options; }
  int Port() const { return FPort; }
  void SetPort(int Value) { FPort = Value; }

 private:
  std::string FCertFile;
  std::string FKeyFile;
  std::string FRootCertFile;
  std::string FPassword;
  TwsTLSVersions FVersion = tlsUndefined;
  bool FVerifyCertificate = false;
  int FVerifyDepth = 0;
  TqorSocketOpenSSL_Options FOpenSSL_Options;
  int FPort = 0;
};

class TqorHTTPOAuth_AuthorizationServer : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;

  const std::string& AuthURL() const { return FAuthURL; }
  void SetAuthURL(const std::string& Value) { FAuthURL = Value; }
  TqorStringList& Scope() { return FScope; }
  const TqorStringList& Scope() const { return FScope; }
  void SetScope(const TqorStringList& Value) { FScope.Assign(Value); }
  const std::string& TokenURL() const { return FTokenURL; }
  void SetTokenURL(const std::string& Value) { FTokenURL = Value; }

  // The trimmed lines joined by single spaces.
  std::string GetScopeUnEncoded() const;
  // GetScopeUnEncoded percent-encoded for a form body.
  std::string GetScope() const;

 private:
  std::string FAuthURL;
  TqorStringList FScope;
  std::string FTokenURL;
};

class TqorHTTPOAuth_LocalServerOptions : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;

  const std::string& IP() const { return FIP; }
  void SetIP(const std::string& Value) { FIP = Value; }
  TqorHTTPOAuthLogFile& LogOptions() { return FLogOptions; }
  const TqorHTTPOAuthLogFile& LogOptions() const { return FLogOptions; }
  void SetLogOptions(const TqorHTTPOAuthLogFile& Value) { FLogOptions.Assign(Value); }
  int Port() const { return FPort; }
  void SetPort(int Value) { FPort = Value; }
  const std::string& RedirectURL() const { return FRedirectURL; }
  void SetRedirectURL(const std::string& Value) { FRedirectURL = Value; }
  bool SSL() const { return FSSL; }
  void SetSSL(bool Value) { FSSL = Value; }
  TqorHTTPOAuthSSL_Options& SSLOptions() { return FSSLOptions; }
  const TqorHTTPOAuthSSL_Options& SSLOptions() const { return FSSLOptions; }
  void SetSSLOptions(const TqorHTTPOAuthSSL_Options& Value) { FSSLOptions.Assign(Value); }

 private:
  std::string FIP = "127.0.0.1";
  TqorHTTPOAuthLogFile FLogOptions;
  int FPort = 8080;
  std::string FRedirectURL;
  bool FSSL = false;
  TqorHTTPOAuthSSL_Options FSSLOptions;
};

class TqorHTTPComponentClient_OAuth : public TqorHTTPComponentClientAuthToken_Base {
 public:
  explicit TqorHTTPComponentClient_OAuth(TqorComponent_Base* AOwner = nullptr);
  ~TqorHTTPComponentClient_OAuth() override;

  TqorHTTPOAuth_AuthorizationServer& AuthorizationServerOptions() { return FAuthorizationServerOptions; }
  void SetAuthorizationServerOptions(const TqorHTTPOAuth_AuthorizationServer& Value) {
    FAuthorizationServerOptions.Assign(Value);
  }
  TqorHTTPOAuth_LocalServerOptions& LocalServerOptions() { return FLocalServerOptions; }
  void SetLocalServerOptions(const TqorHTTPOAuth_LocalServerOptions& Value) { FLocalServerOptions.Assign(Value); }

  // The listener; null until the first start.
  TqorOAuthHTTPServer* HTTPServer() const { return FHTTPServer.get(); }

  virtual std::string GetRedirectURL();
  // Stops the listener.
  virtual void Stop();

 protected:
  // The listener's request handler, on its connection thread.
  virtual void DoHTTPServerCommandGet(TqorHTTPServerContext& Context, const TqorHTTPServerRequestInfo& RequestInfo,
                                      TqorHTTPServerResponseInfo& ResponseInfo) = 0;
  virtual void DoStartLocalServer();
  virtual void DoStopLocalServer();
  // Hands URL to the desktop's opener; true when it reports success.
  virtual bool DoOpenWebBrowser(const std::string& URL);
  // Stops the listener and waits for its threads. A subclass calls it first in
  // its destructor, so that no handler runs while its members go away.
  void ShutdownLocalServer();

 private:
  std::unique_ptr<TqorOAuthHTTPServer> FHTTPServer;
  TqorHTTPOAuth_AuthorizationServer FAuthorizationServerOptions;
  TqorHTTPOAuth_LocalServerOptions FLocalServerOptions;
};
