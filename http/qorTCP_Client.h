#pragma once
// The TCP/TLS client under the request client: connect (proxy, TLS with ALPN),
// one I/O thread that does the socket's reads and writes through a command
// queue (a synchronous caller may drive one exchange itself), keep-alive,
// heartbeat and watchdog timers, and the traffic log.
//
// Threads and what each may touch:
// - Caller threads set the options (while no connect runs) and call
//   SetActive / Connect / Disconnect / AddCommand / AddBytes. SetActive(true)
//   runs the whole connect (dial, proxy, TLS handshake, DoHTTP2Connect) on
//   the calling thread, then publishes the socket to the I/O thread.
// - The I/O thread (one per client, started by the first connect or command,
//   joined by Shutdown) reads, writes and closes a published socket; only
//   a driving caller (below) reads and writes it besides, never closes it.
//   Its one inbox (FCommands) holds, in order, the commands (a tcmActive runs
//   a connect on it), the bytes to write and the closes: bytes queued before
//   a close go out first. Shutdown puts the terminate ahead of everything;
//   the bytes still queued then go out with the close, best effort, and the
//   commands are dropped. It also runs DoReadBytes, DoLinkEnded,
//   DoCommandDone (a tcmNone command only wakes it for that: a derived
//   client's own work on this thread), DoHTTP2Disconnect and the throttle's
//   waits. With no socket
//   open it sleeps on its eventfd until the inbox or a new socket wakes it.
// - A driving caller (BeginDrive ... EndDrive, a synchronous request with
//   nothing else in flight) does the reading of the published socket itself
//   and writes the bytes at the head of the inbox, so that its exchange needs
//   no hand-over to the I/O thread and back; it runs DoReadBytes,
//   DoBytesWritten and DoLinkEnded on its own thread. Meanwhile the I/O
//   thread leaves the socket out of its poll (it still runs the inbox and
//   writes for other threads) and takes it back after a short linger with no
//   drive, or as soon as another thread queues something; so back-to-back
//   drives do not wake it, and what the server sends between them is still
//   read within that linger. Closes stay with the I/O thread.
// - Timer threads: the heartbeat's calls DoHeartBeatTick; the watchdog's only
//   queues tcmActive. Each starts when its timer is first enabled and is
//   joined when the client shuts down.
// - Events to the main thread are handed over by the HTTP/2 client
//   (http/qorHTTP2_Client.h); OnSSLGetHandler and OnSSLAfterCreateHandler run
//   on the connecting thread.
// Locks (ranked, http/qorLockRanks.h): FLock (socket, connection object,
// connect state, host and port), FCommandLock (the inbox), the traffic log's
// lock and each timer's lock are innermost: none is held while another lock
// is taken, a virtual step or an event runs, or a thread is joined. Outside
// them: FLinkLock, held for each use of the link object (a read, a write with
// the taking of its bytes from the inbox, the close), so one thread at a time
// touches the TLS session; it takes FLock and FCommandLock inside and is not
// held while a virtual step runs. FDriveLock is held by whoever reads and
// feeds: the I/O thread for a read, a driving caller for its whole drive; it
// is only ever tried, never waited for, and ranks first, as the virtual
// steps run under it. The HTTP/2 side takes FCommandLock and the log's lock
// under the connection's session lock; the bulk sender takes FLock and
// FCommandLock under its submit and stage locks; never the other way round.

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/qorBase_Classes.h"
#include "common/qorSocket_Classes.h"
#include "common/qorTCP_Classes.h"
#include "common/qorTLS_Classes.h"
#include "common/qorTimer.h"
#include "common/qorTrafficLog.h"
#include "http/qorLockRanks.h"
#include "http/qorTCP_Proxy.h"

class TqorHTTP2ConnectionClient;
class TqorTCPLink;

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

class TqorTCPCLient_Common : public TqorTCPComponent {
 public:
  using TSSLHandlerEvent = std::function<void(TqorPersistent* Sender, SSL_CTX* Handler)>;
  // May supply a ready TLS context; the client takes one reference of it
  // (SSL_CTX_up_ref) and leaves the caller's own reference alone.
  using TSSLGetHandlerEvent = std::function<void(TqorPersistent* Sender, SSL_CTX*& Handler)>;

  explicit TqorTCPCLient_Common(TqorComponent_Base* AOwner = nullptr);
  ~TqorTCPCLient_Common() override;

  // Options are set while no connect is running; a connect copies what it uses.
  std::string Host() const;
  void SetHost(const std::string& V);
  int Port() const;
  void SetPort(int V);
  bool TLS() const { return FTLS; }
  void SetTLS(bool V) { FTLS = V; }
  TqorTCPTLS_Options& TLSOptions() { return FTLSOptions; }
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
  void SetProxy(const TqorTCPProxy_Options& V) { FProxy.Assign(V); }
  TqorTCPKeepAlive& TCPKeepAlive() { return FTCPKeepAlive; }
  void SetTCPKeepAlive(const TqorTCPKeepAlive& V) { FTCPKeepAlive.Assign(V); }
  TqorTCPHeartBeat_Options& HeartBeat() { return FHeartBeat; }
  void SetHeartBeat(const TqorTCPHeartBeat_Options& V) { FHeartBeat.Assign(V); }
  TqorTCPWatchDog_Options& WatchDog() { return FWatchDog; }
  void SetWatchDog(const TqorTCPWatchDog_Options& V) { FWatchDog.Assign(V); }
  TqorTCPThrottle_Options& Throttle() { return FThrottle; }
  void SetThrottle(const TqorTCPThrottle_Options& V) { FThrottle.Assign(V); }
  TqorTCPLogFile& LogFile() { return FLogFile; }
  void SetLogFile(const TqorTCPLogFile& V) { FLogFile.Assign(V); }

  // Whether the socket is connected.
  bool Active() const;
  // True connects in the calling thread and never raises; false closes.
  void SetActive(bool Value);
  bool Connect(int aTimeout);
  bool Disconnect(int aTimeout);
  void AddCommand(TqorTCPCommands aCommand);
  void AddBytes(std::string ABytes);
  // AddBytes that leaves Bytes empty, holding a buffer already written out
  // when there is one: a steady flow of writes allocates nothing.
  void TakeBytes(std::string& Bytes);
  std::shared_ptr<TqorHTTP2ConnectionClient> Connection() const;

  void SetOnSSLGetHandler(TSSLGetHandlerEvent V) { FOnSSLGetHandler = std::move(V); }
  void SetOnSSLAfterCreateHandler(TSSLHandlerEvent V) { FOnSSLAfterCreateHandler = std::move(V); }

  // Why the last connect attempt failed, in plain words ("connection
  // refused", "name not found", ...); empty while it runs or after a success.
  std::string ConnectFailure() const;
  // The ALPN protocol the current connection negotiated.
  std::string NegotiatedALPN() const;
  // Reconnect ticks the watchdog made since the last successful connection.
  int WatchDogTicks() const { return FWatchDogTicks.load(); }
  bool WatchDogRunning() const;
  TqorTCPLogIntercept& LogIntercept() { return FLog; }
  // Tick of the last bytes received.
  int64_t LastReceiveTick() const { return FLastReceiveTick.load(); }

 protected:
  // The bound of one connect attempt in ms (0: the platform's); the
  // request client bounds a ConnectTimeout of 0 by its reply limit.
  virtual int ConnectBound() const { return FConnectTimeout; }
  // After the socket and TLS are up, on the connecting thread.
  virtual void DoHTTP2Connect() {}
  // After the socket has closed, on the I/O thread.
  virtual void DoHTTP2Disconnect() {}
  // An error for the connection (null when there is none). The base closes
  // the connection when there is one.
  virtual void DoHTTP2Exception(const std::shared_ptr<TqorHTTP2ConnectionClient>& Connection,
                                const std::string& Message, const Exception* E);
  // The socket ended under the connection, on the I/O thread: the peer closed
  // it in order, or reading failed. The base takes both for an error.
  virtual void DoLinkEnded(const std::shared_ptr<TqorHTTP2ConnectionClient>& Connection, TqorLinkEnding How,
                           const std::string& Message, const Exception* E) {
    (void)How;
    DoHTTP2Exception(Connection, Message, E);
  }
  // Bytes read from the socket, on the I/O thread or a driving caller.
  virtual void DoReadBytes(const char* Data, size_t Size) {
    (void)Data;
    (void)Size;
  }
  // After Size bytes of AddBytes were written (I/O thread or a driving caller).
  virtual void DoBytesWritten(size_t Size) { (void)Size; }
  // After the I/O thread has run a tcmActive / tcmNotActive command, or
  // taken a tcmNone (a wake-up for work of the derived client).
  virtual void DoCommandDone(TqorTCPCommands aCommand, bool Succeeded) {
    (void)aCommand;
    (void)Succeeded;
  }
  virtual void DoHeartBeatTick() {}

  void SetConnection(std::shared_ptr<TqorHTTP2ConnectionClient> Value);
  void SetConnectFailure(const std::string& Cause);
  // Waits (bounded) until the connection object is gone, its disconnect
  // handling done; at once on the I/O thread, which would do that handling.
  bool WaitConnectionGone(int aTimeout);
  // Closes the socket: at once on the I/O thread, else by asking it to.
  void CloseSocket();
  bool InIOThread() const;
  // The calling thread takes the link for one exchange of its own: true when
  // it could at once (a published link, no read running on the I/O thread,
  // no other drive; never on the I/O thread). Until EndDrive it calls
  // DriveStep, and no other thread reads the socket.
  bool BeginDrive();
  // Writes what heads the inbox, then waits up to TimeoutMs for the socket
  // and feeds what one read brings. False once the link has gone (closed, or
  // failed: that end is reported as the I/O thread would).
  bool DriveStep(int TimeoutMs);
  void EndDrive();
  // From inside DoReadBytes: writes the bytes that head the inbox at once
  // rather than after the read is handled; false when writing failed.
  bool WriteQueuedBytes() { return DriveWrites(); }
  bool Destroying() const { return FDestroying.load(); }
  void StartHeartBeat();
  void StopHeartBeat();
  void StopWatchDog();
  // Stops timers and the I/O thread; derived destructors call it first.
  void Shutdown();

 private:
  // The socket, plain or under TLS (http/qorTCP_Link.h).
  using Link = TqorTCPLink;
  // The connect steps, on the connecting thread: dial (resolve, bind,
  // connect), proxy, TLS, then the socket set for the I/O thread.
  std::unique_ptr<Link> OpenLink();
  void Dial(Link& L, const std::string& Host, int Port);
  // Opens the tunnel on a connected socket; a refusal of the credentials
  // also switches the watchdog off for this connection.
  void ProxyHandshake(int Fd, const std::string& Host, int Port, int LimitMs);
  void StartTLS(Link& L, const std::string& Host, int LimitMs);
  // The context from OnSSLGetHandler, else the one shared by the
  // connections of the same TLS options (one of its own for a client with
  // OnSSLAfterCreateHandler, which may change it).
  std::shared_ptr<SSL_CTX> AcquireContext();
  // A context configured from the TLS options; the caller owns it.
  SSL_CTX* BuildContext();
  void SetStreaming(Link& L);
  void ArmIntercepts();
  // Hands the opened link to the I/O thread and sets up the connection.
  void PublishLink(std::unique_ptr<Link> L);
  void ConnectFailed(const std::string& Cause, const Exception& E);
  // Version, verification, trust anchors, client certificate, groups.
  void ConfigureContext(SSL_CTX* Ctx, std::string& Password);
  void IOLoop();
  // Whether the I/O thread leaves the socket to drives for now.
  bool SocketYielded();
  void RunCommands();
  // What TakeFront found at the head of the inbox.
  enum TFront { frNone, frWritten, frFailed, frCommand };
  struct Command;
  // Writes the head of the inbox when it is bytes, under the link lock; a
  // command is handed out in Cmd (marked running) when Commands is set, else
  // left for the I/O thread, as is everything behind it.
  TFront TakeFront(bool Commands, Command& Cmd);
  // Writes what heads the inbox on a driving caller; false when writing failed.
  bool DriveWrites();
  // Reuse: Bytes is left with the spare buffer (TakeBytes).
  void QueueBytes(std::string& Bytes, bool Reuse);
  void WriteAll(const std::string& Bytes, bool Closing = false);
  void ReadAvailable();
  void CloseNow();
  // E: the exception that failed the read, when there is one.
  void ReadError(const std::string& Message, TqorLinkEnding How = leFailed, const Exception* E = nullptr);
  void EnsureIOThread();
  void Wake();
  void SetLinger(int Ms);
  void StartWatchDog();
  // Holds the I/O thread back by the throttle's rate (woken by a close).
  void Throttle(size_t Bytes);

  std::string FHost;
  int FPort = 80;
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

  // The TCP client's lock: socket state, connection object, reading flag.
  mutable TqorRankedMutex FLock{lrTCPState, "TqorTCPCLient_Common::FLock"};
  TqorRankedCondition FStateChanged;
  // The published socket, used under FLinkLock; a driving caller keeps it
  // alive while it polls.
  std::shared_ptr<Link> FLink;
  bool FConnecting = false;
  bool FReading = false;
  // Published links are numbered, so that a close queued for one cannot end the next.
  uint64_t FLinkNumber = 0;
  std::string FALPN;
  std::string FConnectFailure;
  std::shared_ptr<TqorHTTP2ConnectionClient> FConnection;

  // The I/O thread's one inbox: the caller's commands, bytes to write, and
  // the closes and the terminate, in the order they are to happen.
  TqorRankedMutex FLinkLock{lrLink, "TqorTCPCLient_Common::FLinkLock"};
  TqorRankedMutex FCommandLock{lrCommands, "TqorTCPCLient_Common::FCommandLock"};
  struct Command {
    enum TOp { opCommand, opClose, opTerminate };
    TqorTCPCommands Kind = tcmNone;
    std::string Bytes;
    TOp Op = opCommand;
    uint64_t LinkNumber = 0;  // of the link a close is for
  };
  std::deque<Command> FCommands;
  std::string FSpareBytes;  // a written buffer for TakeBytes to hand back (FCommandLock)
  // A close is queued for the current link: it no longer counts as active
  // and takes no new bytes. Set under FLock, cleared when the link closes.
  std::atomic<bool> FClosePending{false};
  bool FIOStop = false;          // the terminate has run; the I/O thread's own
  bool FCommandRunning = false;  // the I/O thread runs a command taken from the inbox (FCommandLock)

  TqorRankedMutex FDriveLock{lrDrive, "TqorTCPCLient_Common::FDriveLock"};
  std::atomic<std::thread::id> FDriver{};  // the driving caller
  std::atomic<bool> FDriving{false};
  // The socket is left to drives until the linger after the last one ends.
  std::atomic<bool> FYielded{false};
  std::atomic<bool> FIOPollsSocket{false};  // the I/O thread has the socket in its poll
  std::vector<char> FDriveBuffer;           // the driver's, under FDriveLock
  int FLingerFd = -1;                       // ends the I/O thread's linger after a drive
  int FDriveWakeFd = -1;                    // tells a driving caller the link has gone

  int FWakeFd = -1;
  std::thread FIOThread;
  std::atomic<std::thread::id> FIOThreadId{};
  std::atomic<bool> FDestroying{false};
  std::atomic<int64_t> FLastReceiveTick{0};

  TqorTCPLogIntercept FLog;
  std::unique_ptr<TqorTimer> FHeartBeatTimer;
  std::unique_ptr<TqorTimer> FWatchDogTimer;
  std::atomic<bool> FWatchDogApplies{false};
  std::atomic<int> FWatchDogTicks{0};
  std::atomic<int> FThrottleBitsPerSec{0};  // of the current connection; 0 = off
};
