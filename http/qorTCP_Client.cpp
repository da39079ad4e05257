#include "http/qorTCP_Client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "common/qorCharset.h"
#include "common/qorDateTime.h"
#include "common/qorMask.h"
#include "common/qorOpenSSL.h"
#include "common/qorThread.h"
#include "http/qorHTTP2_Classes.h"
#include "http/qorTCP_Link.h"
#include "http/qorTCP_TLSContext.h"

// ---------------------------------------------------------------- options

void TqorTCPKeepAlive::Assign(const TqorPersistent& Source) {
  auto* s = dynamic_cast<const TqorTCPKeepAlive*>(&Source);
  if (!s) return TqorPersistent::Assign(Source);
  FEnabled = s->FEnabled;
  FTime = s->FTime;
  FInterval = s->FInterval;
}

void TqorTCPHeartBeat_Options::Assign(const TqorPersistent& Source) {
  auto* s = dynamic_cast<const TqorTCPHeartBeat_Options*>(&Source);
  if (!s) return TqorPersistent::Assign(Source);
  FEnabled = s->FEnabled;
  FInterval = s->FInterval;
  FHeartBeatType = s->FHeartBeatType;
}

int64_t qorUnansweredPingLimitMs(const TqorTCPHeartBeat_Options& HeartBeat) {
  // Long enough that a busy peer or machine is not taken for a dead one.
  return static_cast<int64_t>(std::max(HeartBeat.Interval(), 5)) * 1000;
}

void TqorTCPWatchDog_Options::Assign(const TqorPersistent& Source) {
  auto* s = dynamic_cast<const TqorTCPWatchDog_Options*>(&Source);
  if (!s) return TqorPersistent::Assign(Source);
  FEnabled = s->FEnabled;
  FInterval = s->FInterval;
  FAttempts = s->FAttempts;
}

void TqorTCPThrottle_Options::Assign(const TqorPersistent& Source) {
  auto* s = dynamic_cast<const TqorTCPThrottle_Options*>(&Source);
  if (!s) return TqorPersistent::Assign(Source);
  FEnabled = s->FEnabled;
  FBitsPerSec = s->FBitsPerSec;
}

// ---------------------------------------------------------------- traffic log

TqorTCPLogIntercept::~TqorTCPLogIntercept() = default;

void TqorTCPLogIntercept::SetFileName(const std::string& Value) {
  std::lock_guard lock(FLock);
  if (!FFile.IsOpen()) FFileName = Value;
}

std::string TqorTCPLogIntercept::FileName() const {
  std::lock_guard lock(FLock);
  return FFileName;
}

bool TqorTCPLogIntercept::Active() const { return FFile.IsOpen(); }

void TqorTCPLogIntercept::SetActive(bool Value) {
  std::lock_guard lock(FLock);
  if (!Value)
    FFile.Close();
  else if (!FFileName.empty())
    FFile.Open(FFileName);
}

void TqorTCPLogIntercept::Stat(const std::string& Text) { FFile.WriteLine("Stat " + Text); }

// ---------------------------------------------------------------- socket helpers

namespace {

// How long the I/O thread leaves the socket to drives after the last one:
// long enough that the next call of a sequential caller comes within it,
// short enough that what the server sends between calls is read at once.
constexpr int kDriveLingerMs = 5;

// The largest written buffer kept for reuse: a little over the HTTP/2
// side's output bound, so that a usual flush fits.
constexpr size_t kSpareBytesLimit = 256 * 1024;

struct SSLCtxDeleter {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

// OpenSSL's error queue as one text.
constexpr auto SSLErrors = qorOpenSSLErrors;

}  // namespace

// ---------------------------------------------------------------- client

TqorTCPCLient_Common::TqorTCPCLient_Common(TqorComponent_Base* AOwner) : TqorTCPComponent(AOwner) {
  FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  FDriveWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  FLingerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (FWakeFd < 0 || FDriveWakeFd < 0 || FLingerFd < 0) {
    for (int fd : {FWakeFd, FDriveWakeFd, FLingerFd})
      if (fd >= 0) ::close(fd);
    throw Exception("Cannot create the I/O thread's wake-up descriptors.");
  }
  FHeartBeatTimer = std::make_unique<TqorTimer>("HeartBeat");
  FHeartBeatTimer->SetOnTimer([this](TqorTimer&) {
    if (!Destroying()) DoHeartBeatTick();
  });
  FWatchDogTimer = std::make_unique<TqorTimer>("WatchDog");
  FWatchDogTimer->SetOnTimer([this](TqorTimer& t) {
    if (Destroying() || !FWatchDogApplies.load()) return;
    AddCommand(tcmActive);
    const int ticks = ++FWatchDogTicks;
    if (FWatchDog.Attempts() > 0 && ticks >= FWatchDog.Attempts()) t.SetEnabled(false);
  });
}

TqorTCPCLient_Common::~TqorTCPCLient_Common() {
  Shutdown();
  for (int fd : {FWakeFd, FDriveWakeFd, FLingerFd})
    if (fd >= 0) ::close(fd);
}

void TqorTCPCLient_Common::Shutdown() {
  FDestroying.store(true);
  if (FHeartBeatTimer) FHeartBeatTimer->SetEnabled(false);
  if (FWatchDogTimer) FWatchDogTimer->SetEnabled(false);
  {
    // Ahead of the commands, which are not run any more; the bytes queued
    // still go out with the close, best effort.
    std::lock_guard lock(FCommandLock);
    FCommands.push_front({tcmNone, {}, Command::opTerminate, 0});
  }
  std::thread io;
  {
    // No I/O thread starts once FDestroying is set (EnsureIOThread).
    std::lock_guard lock(FLock);
    io = std::move(FIOThread);
  }
  FStateChanged.notify_all();  // ends a throttle wait
  Wake();
  if (io.joinable()) {
    // Released on its own I/O thread: that thread cannot join itself.
    if (std::this_thread::get_id() == io.get_id())
      qorJoinLater(std::move(io));
    else
      io.join();
  }
  // Waits for a tick that is still running.
  FHeartBeatTimer.reset();
  FWatchDogTimer.reset();
  std::shared_ptr<Link> link;
  std::shared_ptr<TqorHTTP2ConnectionClient> connection;
  {
    std::lock_guard linkLock(FLinkLock);
    std::lock_guard lock(FLock);
    link = std::move(FLink);
    connection = std::move(FConnection);
  }
}

std::string TqorTCPCLient_Common::Host() const {
  std::lock_guard lock(FLock);
  return FHost;
}

void TqorTCPCLient_Common::SetHost(const std::string& V) {
  std::lock_guard lock(FLock);
  FHost = V;
}

int TqorTCPCLient_Common::Port() const {
  std::lock_guard lock(FLock);
  return FPort;
}

void TqorTCPCLient_Common::SetPort(int V) {
  std::lock_guard lock(FLock);
  FPort = V;
}

bool TqorTCPCLient_Common::InIOThread() const { return std::this_thread::get_id() == FIOThreadId.load(); }

void TqorTCPCLient_Common::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(FWakeFd, &one, sizeof one);
}

void TqorTCPCLient_Common::SetLinger(int Ms) {
  itimerspec t{};
  t.it_value.tv_sec = Ms / 1000;
  t.it_value.tv_nsec = static_cast<long>(Ms % 1000) * 1000000L;
  ::timerfd_settime(FLingerFd, 0, &t, nullptr);
}

void TqorTCPCLient_Common::EnsureIOThread() {
  std::lock_guard lock(FLock);
  if (FIOThread.joinable() || FDestroying.load()) return;
  FIOThread = std::thread([this] { IOLoop(); });
  // Named, so that tools (and tests) can tell its CPU time from the others'.
  pthread_setname_np(FIOThread.native_handle(), "pellucast-io");
  FIOThreadId.store(FIOThread.get_id());
}

bool TqorTCPCLient_Common::Active() const {
  std::lock_guard lock(FLock);
  return FLink && !FClosePending.load();
}

std::shared_ptr<TqorHTTP2ConnectionClient> TqorTCPCLient_Common::Connection() const {
  std::lock_guard lock(FLock);
  return FConnection;
}

void TqorTCPCLient_Common::SetConnection(std::shared_ptr<TqorHTTP2ConnectionClient> Value) {
  std::shared_ptr<TqorHTTP2ConnectionClient> old;
  {
    std::lock_guard lock(FLock);
    old = std::exchange(FConnection, std::move(Value));
  }
  FStateChanged.notify_all();
}

std::string TqorTCPCLient_Common::ConnectFailure() const {
  std::lock_guard lock(FLock);
  return FConnectFailure;
}

void TqorTCPCLient_Common::SetConnectFailure(const std::string& Cause) {
  std::lock_guard lock(FLock);
  FConnectFailure = Cause;
}

std::string TqorTCPCLient_Common::NegotiatedALPN() const {
  std::lock_guard lock(FLock);
  return FALPN;
}

void TqorTCPCLient_Common::AddCommand(TqorTCPCommands aCommand) {
  {
    std::lock_guard lock(FCommandLock);
    FCommands.push_back({aCommand, {}});
  }
  if (aCommand == tcmActive) EnsureIOThread();
  Wake();
}

void TqorTCPCLient_Common::AddBytes(std::string ABytes) { QueueBytes(ABytes, false); }

void TqorTCPCLient_Common::TakeBytes(std::string& Bytes) { QueueBytes(Bytes, true); }

void TqorTCPCLient_Common::QueueBytes(std::string& Bytes, bool Reuse) {
  if (Bytes.empty()) return;
  bool wasEmpty;
  {
    std::lock_guard lock(FCommandLock);
    wasEmpty = FCommands.empty();
    // Consecutive writes travel as one item, so the I/O thread writes once.
    if (!wasEmpty && FCommands.back().Kind == tcmWriteBytes) {
      FCommands.back().Bytes += Bytes;
    } else {
      FCommands.push_back({tcmWriteBytes, std::move(Bytes)});
      if (Reuse) Bytes.swap(FSpareBytes);
    }
    Bytes.clear();
  }
  // Commands already waiting have woken the I/O thread, or it queued them
  // itself and looks at the queue again before it waits; a driving caller
  // writes what it queued itself.
  if (wasEmpty && !InIOThread() && FDriver.load() != std::this_thread::get_id()) Wake();
}

std::unique_ptr<TqorTCPCLient_Common::Link> TqorTCPCLient_Common::OpenLink() {
  auto link = std::make_unique<Link>();
  const std::string host = Host();
  const int port = Port();
  // The handshakes (proxy, TLS) are bounded even where the read timeout is the
  // platform's unbounded default.
  const int handshakeMs = FReadTimeout > 0 ? FReadTimeout : 10000;
  Dial(*link, host, port);
  const int fd = link->Fd();
  const int nodelay = FUseNagle ? 0 : 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  link->SetTimeouts(handshakeMs);
  if (FProxy.Enabled()) ProxyHandshake(fd, host, port, handshakeMs);
  if (FTLS) StartTLS(*link, host, handshakeMs);
  SetStreaming(*link);
  return link;
}

void TqorTCPCLient_Common::Dial(Link& L, const std::string& Host, int Port) {
  TqorTCPLink::TDial d;
  d.ViaProxy = FProxy.Enabled();
  d.Host = d.ViaProxy ? FProxy.Host() : Host;
  d.Port = d.ViaProxy ? FProxy.Port() : Port;
  d.IPv6 = FIPVersion == ipv6;
  d.LingerState = FLingerState;
  d.BoundPortMin = FBoundPortMin;
  d.BoundPortMax = FBoundPortMax;
  d.LimitMs = ConnectBound();
  L.Dial(d);
}

void TqorTCPCLient_Common::ProxyHandshake(int Fd, const std::string& Host, int Port, int LimitMs) {
  try {
    qorProxyHandshake(Fd, Host, Port, FProxy, LimitMs);
  } catch (const EProxyAuthenticationError&) {
    // Retrying refused credentials only repeats the refusal (and may lock
    // the account): no watchdog for this connection.
    FWatchDogApplies.store(false);
    StopWatchDog();
    throw;
  }
}

void TqorTCPCLient_Common::StartTLS(Link& L, const std::string& Host, int LimitMs) {
  L.StartTLS(AcquireContext(), Host, FTLSOptions.ALPNProtocols().Lines(), FTLSOptions.VerifyCertificate(), LimitMs);
}

std::shared_ptr<SSL_CTX> TqorTCPCLient_Common::AcquireContext() {
  std::shared_ptr<SSL_CTX> context;
  // Both TLS providers map to the linked OpenSSL.
  if (FTLSOptions.OpenSSL_Options().LegacyProvider()) qorLoadOpenSSLLegacyProvider();
  SSL_CTX* supplied = nullptr;
  if (FOnSSLGetHandler) FOnSSLGetHandler(this, supplied);
  if (supplied) {
    SSL_CTX_up_ref(supplied);
    context.reset(supplied, SSLCtxDeleter());
  } else if (FOnSSLAfterCreateHandler) {
    // The handler may change the context: it gets one of its own.
    context.reset(BuildContext(), SSLCtxDeleter());
  } else {
    context = qorSharedTLSContext(qorTLSContextKey(FTLSOptions), [this] { return BuildContext(); });
  }
  SSL_CTX* ctx = context.get();
  if (FOnSSLAfterCreateHandler) FOnSSLAfterCreateHandler(this, ctx);
  return context;
}

SSL_CTX* TqorTCPCLient_Common::BuildContext() {
  std::unique_ptr<SSL_CTX, SSLCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw EOpenSSLLoadError("Cannot create the TLS context: " + SSLErrors());
  std::string password;
  ConfigureContext(ctx.get(), password);
  // The key is loaded: the context, which may be shared, keeps no way back
  // to the password.
  SSL_CTX_set_default_passwd_cb(ctx.get(), nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
  OPENSSL_cleanse(password.data(), password.size());
  return ctx.release();
}

void TqorTCPCLient_Common::SetStreaming(Link& L) {
  // From here the I/O thread reads without blocking.
  L.SetTimeouts(0);
  const int Fd = L.Fd();
  if (FWriteTimeout > 0) {
    timeval tv{FWriteTimeout / 1000, (FWriteTimeout % 1000) * 1000};
    setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  if (FTCPKeepAlive.Enabled()) {
    const int on = 1;
    const int idle = std::max(1, FTCPKeepAlive.Time() / 1000);
    const int intvl = std::max(1, FTCPKeepAlive.Interval() / 1000);
    setsockopt(Fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(Fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(Fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  }
  fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) | O_NONBLOCK);
}

void TqorTCPCLient_Common::ConfigureContext(SSL_CTX* ctx, std::string& Password) {
  qorApplyTLSVersion(*ctx, FTLSOptions.Version());
  if (FTLSOptions.VerifyCertificate()) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!FTLSOptions.RootCertFile().empty()) {
      if (SSL_CTX_load_verify_locations(ctx, FTLSOptions.RootCertFile().c_str(), nullptr) != 1)
        throw Exception("Cannot load the root certificates " + FTLSOptions.RootCertFile() + ": " + SSLErrors());
    } else if (!qorUseDefaultTrust(ctx)) {
      throw Exception("Cannot set up the system's trusted certificates: " + SSLErrors());
    }
    if (FTLSOptions.VerifyDepth() > 0) SSL_CTX_set_verify_depth(ctx, FTLSOptions.VerifyDepth());
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  Password = FTLSOptions.Password();
  SSL_CTX_set_default_passwd_cb(ctx, qorKeyPasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &Password);
  if (!FTLSOptions.CertFile().empty() && SSL_CTX_use_certificate_chain_file(ctx, FTLSOptions.CertFile().c_str()) != 1)
    throw Exception("Cannot load the client certificate " + FTLSOptions.CertFile() + ": " + SSLErrors());
  if (!FTLSOptions.KeyFile().empty() &&
      SSL_CTX_use_PrivateKey_file(ctx, FTLSOptions.KeyFile().c_str(), SSL_FILETYPE_PEM) != 1)
    throw Exception("Cannot load the client key " + FTLSOptions.KeyFile() + ": " + SSLErrors());
  if (!FTLSOptions.OpenSSL_Options().CurveList().empty() &&
      SSL_CTX_set1_groups_list(ctx, FTLSOptions.OpenSSL_Options().CurveList().c_str()) != 1)
    throw Exception("Unsupported curve list " + FTLSOptions.OpenSSL_Options().CurveList() + ": " + SSLErrors());
}

void TqorTCPCLient_Common::SetActive(bool Value) {
  if (!Value) {
    StopWatchDog();
    FWatchDogApplies.store(false);
    bool close = false;
    {
      std::lock_guard lock(FLock);
      close = FConnection && FLink && !FClosePending.load();
    }
    if (close) CloseSocket();
    return;
  }
  {
    TqorRankedLock lock(FLock);
    if (FLink && !FClosePending.load()) return;
    // One connect at a time: a second caller waits for the running one.
    if (FConnecting) {
      FStateChanged.wait_for(lock, std::chrono::milliseconds(30000), [this] { return !FConnecting; });
      return;
    }
    if (FDestroying.load()) return;
    FConnecting = true;
  }
  SetConnectFailure({});
  EnsureIOThread();
  FWatchDogApplies.store(FWatchDog.Enabled());
  ArmIntercepts();
  try {
    // Wait until the I/O thread has let go of a previous socket (or let go
    // of it here, when this is the I/O thread).
    if (InIOThread()) CloseNow();
    {
      TqorRankedLock lock(FLock);
      FStateChanged.wait_for(lock, std::chrono::milliseconds(10000), [this] { return !FLink; });
      if (FLink) throw Exception("The previous connection is still closing.");
    }
    PublishLink(OpenLink());
  } catch (const std::exception& e) {
    const auto* step = dynamic_cast<const EConnectStep*>(&e);
    const auto* own = dynamic_cast<const Exception*>(&e);
    const std::string cause = step ? step->Cause() : std::string(e.what());
    if (own && !step && typeid(*own) != typeid(Exception)) {
      // A kind of its own (a refused proxy login, a TLS library failure):
      // the exception event gets it as it is.
      ConnectFailed(cause, *own);
    } else {
      // Raised and caught, so the exception event can keep it as thrown.
      try {
        throw EConnectFailure(e.what(), Host(), Port(), cause);
      } catch (const EConnectFailure& failure) {
        ConnectFailed(cause, failure);
      }
    }
  }
  {
    std::lock_guard lock(FLock);
    FConnecting = false;
  }
  FStateChanged.notify_all();
}

void TqorTCPCLient_Common::ArmIntercepts() {
  // The throttle when enabled, the log when it is enabled and has a file name.
  FThrottleBitsPerSec.store(FThrottle.Enabled() ? std::max(0, FThrottle.BitsPerSec()) : 0);
  if (FLogFile.Enabled() && !FLogFile.FileName().empty()) {
    FLog.SetFileName(FLogFile.FileName());
    FLog.SetActive(true);
  } else {
    FLog.SetActive(false);
  }
}

void TqorTCPCLient_Common::PublishLink(std::unique_ptr<Link> L) {
  const std::string alpn = L->ALPN();
  {
    std::lock_guard lock(FLock);
    FLink = std::move(L);
    FYielded.store(false);
    ++FLinkNumber;
    FALPN = alpn;
    FClosePending.store(false);
    FLastReceiveTick.store(qorTickCountMs());
  }
  FLog.Stat("Connected.");
  DoHTTP2Connect();
  if (Active()) {
    FWatchDogTicks.store(0);
    StopWatchDog();
  }
  {
    std::lock_guard lock(FLock);
    if (FLink && !FClosePending.load()) FReading = true;
  }
  Wake();
}

void TqorTCPCLient_Common::ConnectFailed(const std::string& Cause, const Exception& E) {
  SetConnectFailure(Cause);
  DoHTTP2Exception(Connection(), E.what(), &E);
  if (FWatchDogApplies.load()) StartWatchDog();
}

bool TqorTCPCLient_Common::Connect(int aTimeout) {
  SetActive(true);
  if (aTimeout <= 0) return false;
  TqorRankedLock lock(FLock);
  // The connect ran in this thread: without a socket now, none is coming.
  if (!FLink && !FConnecting) return false;
  return FStateChanged.wait_for(lock, std::chrono::milliseconds(aTimeout),
                                [this] { return FConnection != nullptr && FLink && !FClosePending.load(); });
}

bool TqorTCPCLient_Common::Disconnect(int aTimeout) {
  SetActive(false);
  TqorRankedLock lock(FLock);
  // On the I/O thread the close above ran here and then; nobody else would
  // finish it, so waiting would only stall that thread (and a Shutdown joining it).
  if (aTimeout <= 0 || InIOThread()) return FConnection == nullptr || !FLink;
  return FStateChanged.wait_for(lock, std::chrono::milliseconds(aTimeout), [this] { return FConnection == nullptr; });
}

bool TqorTCPCLient_Common::WaitConnectionGone(int aTimeout) {
  TqorRankedLock lock(FLock);
  if (InIOThread() || aTimeout <= 0) return FConnection == nullptr;
  return FStateChanged.wait_for(lock, std::chrono::milliseconds(aTimeout), [this] { return FConnection == nullptr; });
}

void TqorTCPCLient_Common::CloseSocket() {
  if (InIOThread()) {
    CloseNow();
    return;
  }
  uint64_t number;
  {
    std::lock_guard lock(FLock);
    if (!FLink) return;
    FClosePending.store(true);
    FReading = false;
    number = FLinkNumber;
  }
  FStateChanged.notify_all();  // ends a throttle wait
  {
    // Behind the bytes already queued, which go out first.
    std::lock_guard lock(FCommandLock);
    FCommands.push_back({tcmNone, {}, Command::opClose, number});
  }
  EnsureIOThread();
  Wake();
}

void TqorTCPCLient_Common::CloseNow() {
  // What the engine queued last (a GOAWAY answer) still goes out, best effort.
  std::string last;
  {
    std::lock_guard lock(FCommandLock);
    for (auto& c : FCommands)
      if (c.Kind == tcmWriteBytes) last += c.Bytes;
    std::erase_if(FCommands, [](const Command& c) { return c.Kind == tcmWriteBytes; });
  }
  std::shared_ptr<Link> link;
  {
    std::lock_guard linkLock(FLinkLock);
    if (!last.empty()) {
      try {
        WriteAll(last, true);
      } catch (const Exception&) {
      }
    }
    {
      std::lock_guard lock(FLock);
      link = std::move(FLink);
      FReading = false;
      FClosePending.store(false);
      FALPN.clear();
    }
    if (link) link->Shutdown();
  }
  if (!link) return;
  // A driving caller may be polling this link: it lets go of it now.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(FDriveWakeFd, &one, sizeof one);
  link.reset();
  // Writes still queued belong to the closed connection.
  {
    std::lock_guard lock(FCommandLock);
    std::erase_if(FCommands, [](const Command& c) { return c.Kind == tcmWriteBytes; });
  }
  FLog.Stat("Disconnected.");
  FStateChanged.notify_all();
  DoHTTP2Disconnect();
  if (FWatchDogApplies.load() && !Destroying()) StartWatchDog();
}

void TqorTCPCLient_Common::DoHTTP2Exception(const std::shared_ptr<TqorHTTP2ConnectionClient>& Connection,
                                            const std::string&, const Exception*) {
  if (Connection) CloseSocket();
}

void TqorTCPCLient_Common::IOLoop() {
  char drain[8];
  for (;;) {
    RunCommands();
    if (FIOStop) return;
    std::shared_ptr<Link> link;
    {
      std::lock_guard lock(FLock);
      if (FReading && FLink) link = FLink;
    }
    if (link && SocketYielded()) link.reset();
    bool pending = false;
    if (link) {
      std::lock_guard linkLock(FLinkLock);
      pending = link->HasPending();
    }
    if (!pending) {
      {
        std::lock_guard lock(FCommandLock);
        if (!FCommands.empty()) {
          FIOPollsSocket.store(false);
          continue;
        }
      }
      // With no socket to read the loop waits for the inbox alone, not spins.
      const int fd = link ? link->Fd() : -1;
      link.reset();
      pollfd p[3] = {{FWakeFd, POLLIN, 0}, {FLingerFd, POLLIN, 0}, {fd, POLLIN, 0}};
      const int rc = ::poll(p, 3, -1);
      FIOPollsSocket.store(false);
      if (rc < 0 && errno != EINTR) break;
      if (p[0].revents & POLLIN) {
        while (::read(FWakeFd, drain, sizeof drain) > 0) {
        }
        // Another thread has queued work: the run of drives is over.
        if (!FDriving.load()) FYielded.store(false);
      }
      if (p[1].revents & POLLIN) {
        while (::read(FLingerFd, drain, sizeof drain) > 0) {
        }
        if (!FDriving.load()) FYielded.store(false);
      }
      if (fd < 0 || !(p[2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    } else {
      FIOPollsSocket.store(false);
    }
    ReadAvailable();
    if (FIOStop) return;
  }
}

bool TqorTCPCLient_Common::SocketYielded() {
  if (FYielded.load()) return true;
  // Announced before looking, as BeginDrive sets its flag before it looks
  // at this one: either the drive sees the socket in this poll and wakes
  // the thread, or the thread sees the drive.
  FIOPollsSocket.store(true);
  if (!FDriving.load()) return false;
  FIOPollsSocket.store(false);
  return true;
}

TqorTCPCLient_Common::TFront TqorTCPCLient_Common::TakeFront(bool Commands, Command& Cmd) {
  std::string failure;
  {
    std::lock_guard linkLock(FLinkLock);
    {
      std::lock_guard lock(FCommandLock);
      if (FCommands.empty() || FCommandRunning) return frNone;
      const Command& head = FCommands.front();
      const bool bytes = head.Op == Command::opCommand && head.Kind == tcmWriteBytes;
      if (!bytes && !Commands) return frNone;
      Cmd = std::move(FCommands.front());
      FCommands.pop_front();
      if (!bytes) {
        FCommandRunning = true;
        return frCommand;
      }
    }
    // Taken and written under the link lock: the inbox's order is the wire's.
    try {
      WriteAll(Cmd.Bytes);
    } catch (const Exception& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) {
    const Exception e(failure);
    DoHTTP2Exception(Connection(), e.what(), &e);
    return frFailed;
  }
  const size_t written = Cmd.Bytes.size();
  {
    // The buffer goes back for the next TakeBytes; one that a rare large
    // flush grew is let go.
    std::lock_guard lock(FCommandLock);
    if (FSpareBytes.capacity() < Cmd.Bytes.capacity() && Cmd.Bytes.capacity() <= kSpareBytesLimit)
      FSpareBytes.swap(Cmd.Bytes);
  }
  try {
    DoBytesWritten(written);
  } catch (const Exception& e) {
    DoHTTP2Exception(Connection(), e.what(), &e);
    return frFailed;
  }
  return frWritten;
}

void TqorTCPCLient_Common::RunCommands() {
  for (;;) {
    Command cmd;
    const TFront front = TakeFront(true, cmd);
    if (front == frNone) return;
    if (front != frCommand) continue;
    struct Done {
      TqorTCPCLient_Common& C;
      ~Done() {
        std::lock_guard lock(C.FCommandLock);
        C.FCommandRunning = false;
      }
    } done{*this};
    try {
      if (cmd.Op == Command::opTerminate) {
        CloseNow();
        FIOStop = true;
        return;
      }
      if (cmd.Op == Command::opClose) {
        bool current;
        {
          std::lock_guard lock(FLock);
          current = FLink && FLinkNumber == cmd.LinkNumber;
        }
        if (current) CloseNow();
        continue;
      }
      switch (cmd.Kind) {
        case tcmActive: {
          const bool had = Connection() != nullptr;
          bool ok = had;
          if (!had) ok = Connect(10000);
          DoCommandDone(tcmActive, ok && !had);
          break;
        }
        case tcmNotActive: {
          const bool had = Connection() != nullptr;
          bool ok = false;
          if (had) ok = Disconnect(10000);
          DoCommandDone(tcmNotActive, ok && had);
          break;
        }
        case tcmWriteBytes:
        case tcmNone:
          // A wake-up with no socket work: the derived client's turn.
          DoCommandDone(tcmNone, true);
          break;
      }
    } catch (const Exception& e) {
      DoHTTP2Exception(Connection(), e.what(), &e);
    }
  }
}

// Under the link lock.
void TqorTCPCLient_Common::WriteAll(const std::string& Bytes, bool Closing) {
  Link* link;
  {
    std::lock_guard lock(FLock);
    link = FLink.get();
  }
  if (!link) return;  // no I/O handler: nothing to write to
  // Bytes queued before a close go out, but a close does not wait long for them.
  const bool closing = Closing || FClosePending.load();
  const int limit = closing ? 1000 : FWriteTimeout > 0 ? FWriteTimeout : 10000;
  size_t done = 0;
  while (done < Bytes.size() || link->Pending()) {
    const Link::TResult r = done < Bytes.size() ? link->Send(Bytes.data() + done, Bytes.size() - done) : link->Flush();
    switch (r.Status) {
      case Link::lsDone:
        done += r.Bytes;
        Throttle(r.Bytes);
        break;
      case Link::lsWantRead:
      case Link::lsWantWrite:
        if (!link->Wait(r.Status == Link::lsWantWrite ? POLLOUT : POLLIN, limit)) throw Exception("Write timed out.");
        break;
      case Link::lsClosed:
      case Link::lsFailed:
        throw Exception("Write failed: " + r.Detail);
    }
  }
}

void TqorTCPCLient_Common::ReadAvailable() {
  // A caller that drives the link reads it; this thread keeps out.
  std::unique_lock drive(FDriveLock, std::try_to_lock);
  if (!drive) return;
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(FLock);
    link = FLink;
  }
  if (!link) return;
  char buf[65536];
  const auto stillOpen = [&] {
    std::lock_guard lock(FLock);
    return FLink == link && !FClosePending.load();
  };
  for (;;) {
    Link::TResult r(Link::lsClosed);
    {
      std::lock_guard linkLock(FLinkLock);
      if (FLink != link) return;
      r = link->Receive(buf, sizeof buf);
    }
    if (r.Status == Link::lsWantRead || r.Status == Link::lsWantWrite) return;
    if (r.Status == Link::lsClosed) return ReadError("Connection Closed Gracefully.", lePeerClosed);
    if (r.Status == Link::lsFailed) return ReadError("Read failed: " + r.Detail);
    FLastReceiveTick.store(qorTickCountMs());
    Throttle(r.Bytes);
    try {
      DoReadBytes(buf, r.Bytes);
    } catch (const Exception& e) {
      return ReadError(e.what(), leFailed, &e);
    }
    if (!stillOpen()) return;
    // Flush what the engine answered before reading on; a queued command
    // may close the socket meanwhile.
    RunCommands();
    if (!stillOpen()) return;
  }
}

void TqorTCPCLient_Common::ReadError(const std::string& Message, TqorLinkEnding How, const Exception* E) {
  {
    std::lock_guard lock(FLock);
    FReading = false;
  }
  const Exception e(Message);
  auto conn = Connection();
  // The base closes the connection (and so runs the disconnect handling);
  // on a driving caller the close goes to the I/O thread.
  DoLinkEnded(conn, How, Message, E ? E : &e);
  if (!conn) CloseSocket();
}

// ---------------------------------------------------------------- driving caller

bool TqorTCPCLient_Common::BeginDrive() {
  const auto self = std::this_thread::get_id();
  if (InIOThread() || FDestroying.load() || FDriver.load() == self) return false;
  std::unique_lock drive(FDriveLock, std::try_to_lock);
  if (!drive) return false;
  {
    std::lock_guard lock(FLock);
    if (!FLink || !FReading || FClosePending.load()) return false;
  }
  drive.release();  // held until EndDrive
  FDriver.store(self);
  FDriving.store(true);
  FYielded.store(true);
  // The linger of the last drive is left armed (one system call less per
  // call): should it end during this drive, the I/O thread sees the drive
  // and keeps out; EndDrive arms it anew.
  // The I/O thread has the socket in its poll: it would wake with the reply.
  if (FIOPollsSocket.load()) Wake();
  return true;
}

void TqorTCPCLient_Common::EndDrive() {
  SetLinger(kDriveLingerMs);
  FDriver.store({});
  FDriving.store(false);
  FDriveLock.unlock();
  bool left;
  {
    std::lock_guard lock(FCommandLock);
    left = !FCommands.empty();
  }
  if (left) Wake();
}

bool TqorTCPCLient_Common::DriveWrites() {
  for (;;) {
    Command cmd;
    switch (TakeFront(false, cmd)) {
      case frNone:
        return true;
      case frFailed:
        return false;
      case frWritten:
      case frCommand:
        break;
    }
  }
}

bool TqorTCPCLient_Common::DriveStep(int TimeoutMs) {
  if (!DriveWrites()) return false;
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(FLock);
    if (!FLink || !FReading || FClosePending.load()) return false;
    link = FLink;
  }
  bool pending;
  {
    std::lock_guard linkLock(FLinkLock);
    pending = link->HasPending();
  }
  if (!pending) {
    pollfd p[2] = {{link->Fd(), POLLIN, 0}, {FDriveWakeFd, POLLIN, 0}};
    const int rc = ::poll(p, 2, std::max(TimeoutMs, 0));
    if (p[1].revents & POLLIN) {
      char drain[8];
      while (::read(FDriveWakeFd, drain, sizeof drain) > 0) {
      }
    }
    // Woken or timed out: the caller looks at its deadline and the link.
    if (rc <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::lock_guard lock(FLock);
      return FLink == link;
    }
  }
  if (FDriveBuffer.empty()) FDriveBuffer.resize(65536);
  Link::TResult r(Link::lsClosed);
  {
    std::lock_guard linkLock(FLinkLock);
    if (FLink != link) return false;
    r = link->Receive(FDriveBuffer.data(), FDriveBuffer.size());
  }
  if (r.Status == Link::lsWantRead || r.Status == Link::lsWantWrite) return true;
  if (r.Status == Link::lsClosed) {
    ReadError("Connection Closed Gracefully.", lePeerClosed);
    return false;
  }
  if (r.Status == Link::lsFailed) {
    ReadError("Read failed: " + r.Detail);
    return false;
  }
  FLastReceiveTick.store(qorTickCountMs());
  Throttle(r.Bytes);
  try {
    DoReadBytes(FDriveBuffer.data(), r.Bytes);
  } catch (const Exception& e) {
    ReadError(e.what(), leFailed, &e);
    return false;
  }
  {
    std::lock_guard lock(FLock);
    if (FLink != link || FClosePending.load()) return false;
  }
  return DriveWrites();
}

void TqorTCPCLient_Common::Throttle(size_t Bytes) {
  const int bps = FThrottleBitsPerSec.load();
  if (bps <= 0 || Bytes == 0) return;
  const auto wait = std::chrono::microseconds(static_cast<int64_t>(Bytes) * 8 * 1000000 / bps);
  TqorRankedLock lock(FLock);
  FStateChanged.wait_for(lock, wait, [this] { return FDestroying.load() || FClosePending.load(); });
}

void TqorTCPCLient_Common::StartHeartBeat() {
  if (!FHeartBeatTimer) return;
  FHeartBeatTimer->SetInterval(static_cast<uint32_t>(std::max(1, FHeartBeat.Interval())) * 1000u);
  FHeartBeatTimer->SetEnabled(true);
}

void TqorTCPCLient_Common::StopHeartBeat() {
  if (FHeartBeatTimer) FHeartBeatTimer->SetEnabled(false);
}

void TqorTCPCLient_Common::StartWatchDog() {
  if (Destroying() || !FWatchDogTimer) return;
  if (FWatchDog.Attempts() > 0 && FWatchDogTicks.load() >= FWatchDog.Attempts()) return;
  if (FWatchDogTimer->Enabled()) return;
  FWatchDogTimer->SetInterval(static_cast<uint32_t>(std::max(1, FWatchDog.Interval())) * 1000u);
  FWatchDogTimer->SetEnabled(true);
}

void TqorTCPCLient_Common::StopWatchDog() {
  if (FWatchDogTimer) FWatchDogTimer->SetEnabled(false);
}

bool TqorTCPCLient_Common::WatchDogRunning() const { return FWatchDogTimer && FWatchDogTimer->Enabled(); }
