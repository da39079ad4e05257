#pragma once
// The loopback HTTP listener that receives the browser's redirect of the
// sign-in, over the embedded HTTP server.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class TqorHTTPOAuthSSL_Options;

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
namespace httplib {
class Server;
}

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
  // Closes the listening sockets at once, from any thread, without waiting
  // for the threads: a later start or Shutdown joins them.
  void Close();
  // Deactivates and waits for every thread, also those of earlier stops.
  void Shutdown();

  // Query decoding used for the handler's parameter list.
  static std::vector<std::string> DecodeQuery(std::string_view Query);
  // The target with the value of every secret parameter masked, for the log.
  static std::string MaskTarget(std::string_view Target);

  struct Listener;

 private:
  struct Binding {
    std::string IP;
    int Port = 0;
  };
  // One binding's server made, bound and listening; throws when it cannot.
  std::unique_ptr<Listener> StartListener(const Binding& B);
  // Every request to Svr goes to the handler.
  void Route(httplib::Server& Svr);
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
  std::vector<Binding> FBindings;
  bool FActive = false;
  std::vector<std::unique_ptr<Listener>> FListeners;
  std::vector<std::unique_ptr<Listener>> FRetired;  // stopped from a handler, joined later
};

// Escapes &, <, >, " and ' for an HTML page.
std::string qorHTMLEscape(std::string_view Text);
