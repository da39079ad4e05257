#pragma once
// The OAuth client base: authorization-server and listener options, and the
// loopback HTTP listener that receives the browser's redirect.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/qorBase_Classes.h"
#include "common/qorHTTP_Classes.h"
#include "common/qorSocket_Classes.h"
#include "common/qorTLS_Classes.h"
#include "oauth/qorHTTP_OAuth_Types.h"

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

// What the listener hands its request handler.
struct TqorHTTPServerContext {
  std::string RemoteIP;
  int RemotePort = 0;
};

struct TqorHTTPServerRequestInfo {
  std::string Command;   // the method
  std::string Document;  // the path, without the query
  std::string Target;    // the request target as received
  // The query parameters in arrival order, each "name=value", decoded
  // ("+" as a space, percent escapes as UTF-8).
  std::vector<std::string> Params;
};

struct TqorHTTPServerResponseInfo {
  int ResponseNo = 200;
  // Sent as "text/html; charset=utf-8"; when empty, a default page for the status.
  std::string ContentText;
};

// The loopback listener: one listening socket per binding, each served by its
// own thread and connection threads. Request handlers run on the connection
// threads. Deactivating from inside a handler does not wait for that handler:
// the sockets close at once and the threads are joined later.
class TqorOAuthHTTPServer {
 public:
  using THandler =
      std::function<void(TqorHTTPServerContext&, const TqorHTTPServerRequestInfo&, TqorHTTPServerResponseInfo&)>;

  explicit TqorOAuthHTTPServer(THandler Handler);
  ~TqorOAuthHTTPServer();
  TqorOAuthHTTPServer(const TqorOAuthHTTPServer&) = delete;
  TqorOAuthHTTPServer& operator=(const TqorOAuthHTTPServer&) = delete;

  void SetLog(bool Enabled, const std::string& FileName);
  int DefaultPort() const;
  void SetDefaultPort(int Value);
  void SetSSL(bool Value);
  void SetSSLOptions(const TqorHTTPOAuthSSL_Options& Value);

  void AddBinding(const std::string& IP, int Port);
  void ClearBindings();
  size_t BindingCount() const;
  // The port of a binding; once active, the port actually bound.
  int BindingPort(size_t Index) const;
  // The port of the first binding, or -1 without one.
  int FirstBindingPort() const;

  bool Active() const;
  // True binds and listens (a failure throws and leaves it inactive);
  // false closes the sockets and waits for the threads unless called from
  // one of them.
  void SetActive(bool Value);
  // True on a connection thread of this listener while its handler runs.
  bool InHandler() const;
  // Deactivates and waits for every thread, also those of earlier stops.
  void Shutdown();

  // Query decoding used for the handler's parameter list.
  static std::vector<std::string> DecodeQuery(std::string_view Query);
  // The target with the value of every secret parameter masked, for the log.
  static std::string MaskTarget(std::string_view Target);

  struct Listener;

 private:
  void Deactivate(std::unique_lock<std::mutex>& Lock);
  void JoinRetired(std::unique_lock<std::mutex>& Lock);
  void Log(const char* Kind, const std::string& Text);

  THandler FHandler;
  mutable std::mutex FLock;
  std::mutex FLogLock;
  bool FLogEnabled = false;
  std::string FLogFileName;
  int FDefaultPort = 0;
  bool FSSL = false;
  std::unique_ptr<TqorHTTPOAuthSSL_Options> FSSLOptions;
  struct Binding {
    std::string IP;
    int Port = 0;
  };
  std::vector<Binding> FBindings;
  bool FActive = false;
  std::vector<std::unique_ptr<Listener>> FListeners;
  std::vector<std::unique_ptr<Listener>> FRetired;  // stopped from a handler, joined later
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

// Percent-encodes every character of code 32 or below or 128 or above and
// each character of Extra; a "%" followed by two hexadecimal digits stays.
std::string qorPercentEncode(std::string_view Text, std::string_view Extra);
// Escapes &, <, >, " and ' for an HTML page.
std::string qorHTMLEscape(std::string_view Text);
