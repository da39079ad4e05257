#pragma once
// The proxy handshakes (HTTP CONNECT, SOCKS 4, 4A and 5): a step over a
// connected socket that leaves a tunnel to the target on it.

#include <string>

#include "common/qorBase_Classes.h"

// pxySocks5 hands the proxy the target's name (socks5h:// of a proxy URL);
// pxySocks5Local resolves it here and hands over the address (socks5://).
enum TwsProxy { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5, pxySocks5Local };

// The proxy refused the login (HTTP 401/407; SOCKS 5 refused the
// credentials or every offered method; SOCKS 4 refused the user ID). Not
// retried by the watchdog.
class EProxyAuthenticationError : public Exception {
 public:
  using Exception::Exception;
};

class TqorTCPProxy_Options : public TqorPersistent {
 public:
  TqorTCPProxy_Options() = default;
  // A proxy choice is handed around as a value (qorParseProxyURL).
  TqorTCPProxy_Options(const TqorTCPProxy_Options& Source) : TqorPersistent() { Assign(Source); }
  void Assign(const TqorPersistent& Source) override;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool V) { FEnabled = V; }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& V) { FHost = V; }
  int Port() const { return FPort; }
  void SetPort(int V) { FPort = V; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& V) { FUsername = V; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& V) { FPassword = V; }
  TwsProxy ProxyType() const { return FProxyType; }
  void SetProxyType(TwsProxy V) { FProxyType = V; }

 private:
  bool FEnabled = false;
  std::string FHost;
  int FPort = 8080;
  std::string FUsername, FPassword;
  TwsProxy FProxyType = pxyHTTP;
};

// Opens a tunnel to Host:Port through the proxy on the connected socket Fd,
// the whole exchange within LimitMs. Reads nothing beyond the proxy's reply,
// so the tunnel's first bytes stay on the socket. Raises Exception with the
// proxy's refusal or the failure, EProxyAuthenticationError when the proxy
// refused the login.
void qorProxyHandshake(int Fd, const std::string& Host, int Port, const TqorTCPProxy_Options& Proxy, int LimitMs);
