#pragma once
// What a TCP client is set up with: its enums and component bases, the
// option classes, the traffic log of a connection, and the options a client
// holds (TqorTCPClient_Options), which a connect reads on the connecting
// thread. Options are set while no connect runs.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/qorBase_Classes.h"
#include "common/qorSocket_Classes.h"
#include "common/qorTCP_Classes.h"
#include "common/qorTLS_Classes.h"
#include "common/qorTrafficLog.h"
#include "http/qorLockRanks.h"
#include "http/qorTCP_Proxy.h"

// A connect that failed (resolve, dial, proxy, TLS), as the exception event
// hands it over: an EConnectError that says where (the server asked for) and
// why (Cause), whose message is the failing step's own words. A refused
// proxy login stays an EProxyAuthenticationError.
class EConnectFailure : public EConnectError {
 public:
  EConnectFailure(std::string Message, std::string Host, int Port, std::string Cause)
      : EConnectError(std::move(Host), Port, std::move(Cause)), FMessage(std::move(Message)) {}
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

enum TwsNotifyEvent { neNoSync, neAsynchronous, neSynchronous };
enum TqorTCPMode { tcpmDefault, tcpmCommands };
enum TqorTCPCommands { tcmNone, tcmActive, tcmNotActive, tcmWriteBytes };
enum TqorHeartBeatType { hbtAlways, hbtOnlyIfNoMsgRcvInterval };
enum TqorIPVersion { ipv4, ipv6 };
// How the socket under a connection ended.
enum TqorLinkEnding { leFailed, lePeerClosed };

// Holds how events reach the main thread.
class TqorSocketComponent_Base : public TqorComponent_Base {
 public:
  using TqorComponent_Base::TqorComponent_Base;
  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  void SetNotifyEvents(TwsNotifyEvent Value) { FNotifyEvents.store(Value); }

 private:
  std::atomic<TwsNotifyEvent> FNotifyEvents{neAsynchronous};
};

class TqorTCPComponent_Base : public TqorSocketComponent_Base {
 public:
  using TqorSocketComponent_Base::TqorSocketComponent_Base;
};

class TqorTCPComponent : public TqorTCPComponent_Base {
 public:
  using TqorTCPComponent_Base::TqorTCPComponent_Base;
};

class TqorTCPKeepAlive : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool V) { FEnabled = V; }
  int Time() const { return FTime; }  // ms of idle before the first probe
  void SetTime(int V) { FTime = V; }
  int Interval() const { return FInterval; }  // ms between probes
  void SetInterval(int V) { FInterval = V; }

 private:
  bool FEnabled = false;
  int FTime = 7200000;
  int FInterval = 1000;
};

// A PING every Interval seconds; hbtOnlyIfNoMsgRcvInterval pings only after
// Interval seconds in which the peer sent nothing (the ACK of our own PING
// does not count). A PING left unanswered for max(Interval, 5 s) makes the
// connection dead: it is closed (disconnect event; the watchdog reconnects
// when it applies). The check runs on the ticks, so a dead connection is
// noticed within that bound plus one Interval.
class TqorTCPHeartBeat_Options : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool V) { FEnabled = V; }
  int Interval() const { return FInterval; }  // seconds
  void SetInterval(int V) { FInterval = V; }
  TqorHeartBeatType HeartBeatType() const { return FHeartBeatType; }
  void SetHeartBeatType(TqorHeartBeatType V) { FHeartBeatType = V; }

 private:
  bool FEnabled = false;
  int FInterval = 60;
  TqorHeartBeatType FHeartBeatType = hbtAlways;
};

// How long a heartbeat PING may stay unanswered, in ms.
int64_t qorUnansweredPingLimitMs(const TqorTCPHeartBeat_Options& HeartBeat);

class TqorTCPWatchDog_Options : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool V) { FEnabled = V; }
  int Interval() const { return FInterval; }  // seconds
  void SetInterval(int V) { FInterval = V; }
  int Attempts() const { return FAttempts; }  // 0: no limit
  void SetAttempts(int V) { FAttempts = V; }

 private:
  bool FEnabled = false;
  int FInterval = 10;
  int FAttempts = 0;
};

// Bandwidth limit of a connection, both directions: after moving N bytes the
// I/O thread waits N * 8 / BitsPerSec seconds. Chosen at each connect.
class TqorTCPThrottle_Options : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool V) { FEnabled = V; }
  int BitsPerSec() const { return FBitsPerSec; }
  void SetBitsPerSec(int V) { FBitsPerSec = V; }

 private:
  bool FEnabled = false;
  int FBitsPerSec = 0;
};

// OpenSSL is linked into the program, so APIVersion, LibPath and LibPathCustom
// select nothing: they are kept and copied only. The Windows TLS provider
// (iohSChannel) maps to OpenSSL as well.
using TqorOpenSSLClient_Options = TqorSocketOpenSSL_Options;

class TqorTCPTLS_Options : public TqorSocketTLS_Options {};

// The traffic log of a connection over the shared writer
// (common/qorTrafficLog.h, which also masks text for it). Callers pass text
// that holds no secrets.
class TqorTCPLogIntercept {
 public:
  ~TqorTCPLogIntercept();
  // Takes the file name only while the log is inactive.
  void SetFileName(const std::string& Value);
  std::string FileName() const;
  // Switching on opens the file for appending (created 0600 when missing).
  void SetActive(bool Value);
  bool Active() const;
  // "Stat " + Text.
  void Stat(const std::string& Text);
  // "Sent " / "Recv " + local date-time + ": " + Text.
  void Sent(const std::string& Text) { FFile.Write("Sent", Text); }
  void Recv(const std::string& Text) { FFile.Write("Recv", Text); }

 private:
  mutable TqorRankedMutex FLock{lrTrafficLog, "TqorTCPLogIntercept::FLock"};
  std::string FFileName;
  TqorTrafficLog FFile;
};

// The options of a TCP client (its host and port are the driver's, which
// reads them at each connect). A connect reads them on the connecting thread.
class TqorTCPClient_Options {
 public:
  using TSSLHandlerEvent = std::function<void(TqorPersistent* Sender, SSL_CTX* Handler)>;
  // May supply a ready TLS context; the client takes one reference of it
  // (SSL_CTX_up_ref) and leaves the caller's own reference alone.
  using TSSLGetHandlerEvent = std::function<void(TqorPersistent* Sender, SSL_CTX*& Handler)>;

  bool TLS() const { return FTLS; }
  void SetTLS(bool V) { FTLS = V; }
  TqorTCPTLS_Options& TLSOptions() { return FTLSOptions; }
  const TqorTCPTLS_Options& TLSOptions() const { return FTLSOptions; }
  void SetTLSOptions(const TqorTCPTLS_Options& V) { FTLSOptions.Assign(V); }
  // Both modes go through the I/O thread: only it touches the socket.
  TqorTCPMode TCPMode() const { return FTCPMode; }
  void SetTCPMode(TqorTCPMode V) { FTCPMode = V; }
  int ConnectTimeout() const { return FConnectTimeout.load(); }
  void SetConnectTimeout(int V) { FConnectTimeout = V; }
  int ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int V) { FReadTimeout = V; }
  int WriteTimeout() const { return FWriteTimeout; }
  void SetWriteTimeout(int V) { FWriteTimeout = V; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool V) { FUseNagle = V; }
  TqorIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TqorIPVersion V) { FIPVersion = V; }
  int BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(int V) { FBoundPortMin = V; }
  int BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(int V) { FBoundPortMax = V; }
  int LingerState() const { return FLingerState; }
  void SetLingerState(int V) { FLingerState = V; }
  TqorTCPProxy_Options& Proxy() { return FProxy; }
  const TqorTCPProxy_Options& Proxy() const { return FProxy; }
  void SetProxy(const TqorTCPProxy_Options& V) { FProxy.Assign(V); }
  TqorTCPKeepAlive& TCPKeepAlive() { return FTCPKeepAlive; }
  const TqorTCPKeepAlive& TCPKeepAlive() const { return FTCPKeepAlive; }
  void SetTCPKeepAlive(const TqorTCPKeepAlive& V) { FTCPKeepAlive.Assign(V); }
  TqorTCPHeartBeat_Options& HeartBeat() { return FHeartBeat; }
  const TqorTCPHeartBeat_Options& HeartBeat() const { return FHeartBeat; }
  void SetHeartBeat(const TqorTCPHeartBeat_Options& V) { FHeartBeat.Assign(V); }
  TqorTCPWatchDog_Options& WatchDog() { return FWatchDog; }
  const TqorTCPWatchDog_Options& WatchDog() const { return FWatchDog; }
  void SetWatchDog(const TqorTCPWatchDog_Options& V) { FWatchDog.Assign(V); }
  TqorTCPThrottle_Options& Throttle() { return FThrottle; }
  const TqorTCPThrottle_Options& Throttle() const { return FThrottle; }
  void SetThrottle(const TqorTCPThrottle_Options& V) { FThrottle.Assign(V); }
  TqorTCPLogFile& LogFile() { return FLogFile; }
  const TqorTCPLogFile& LogFile() const { return FLogFile; }
  void SetLogFile(const TqorTCPLogFile& V) { FLogFile.Assign(V); }

  void SetOnSSLGetHandler(TSSLGetHandlerEvent V) { FOnSSLGetHandler = std::move(V); }
  void SetOnSSLAfterCreateHandler(TSSLHandlerEvent V) { FOnSSLAfterCreateHandler = std::move(V); }
  const TSSLGetHandlerEvent& OnSSLGetHandler() const { return FOnSSLGetHandler; }
  const TSSLHandlerEvent& OnSSLAfterCreateHandler() const { return FOnSSLAfterCreateHandler; }

 private:
  bool FTLS = false;
  TqorTCPTLS_Options FTLSOptions;
  TqorTCPMode FTCPMode = tcpmDefault;
  std::atomic<int> FConnectTimeout{0};
  int FReadTimeout = -1;
  int FWriteTimeout = 0;
  bool FUseNagle = false;
  TqorIPVersion FIPVersion = ipv4;
  int FBoundPortMin = 0, FBoundPortMax = 0;
  int FLingerState = -1;
  TqorTCPProxy_Options FProxy;
  TqorTCPKeepAlive FTCPKeepAlive;
  TqorTCPHeartBeat_Options FHeartBeat;
  TqorTCPWatchDog_Options FWatchDog;
  TqorTCPThrottle_Options FThrottle;
  TqorTCPLogFile FLogFile;
  TSSLGetHandlerEvent FOnSSLGetHandler;
  TSSLHandlerEvent FOnSSLAfterCreateHandler;
};
