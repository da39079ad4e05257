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
struct SSLDeleter {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct AddrInfoDeleter {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : FFd(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : FFd(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    Reset(o.Release());
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int Get() const { return FFd; }
  int Release() { return std::exchange(FFd, -1); }
  void Reset(int fd = -1) {
    if (FFd >= 0) ::close(FFd);
    FFd = fd;
  }

 private:
  int FFd = -1;
};

// OpenSSL's error queue as one text.
constexpr auto SSLErrors = qorOpenSSLErrors;

bool IsIPAddress(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

void SetTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Waits for fd to become ready for Events, up to Ms (negative: no limit).
bool WaitFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

// A connect step that failed: the message as the exception event shows it,
// and the cause in plain words for the caller of a synchronous verb.
class EConnectStep : public Exception {
 public:
  EConnectStep(const std::string& Msg, std::string Cause) : Exception(Msg), FCause(std::move(Cause)) {}
  const std::string& Cause() const { return FCause; }

 private:
  std::string FCause;
};

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = qorLowerChar(s[0]);
  return s;
}

std::string PlainErrno(int err) {
  switch (err) {
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      return "connect timed out";
    case EHOSTUNREACH:
      return "host unreachable";
    case ENETUNREACH:
      return "network unreachable";
    case ECONNRESET:
      return "connection reset";
    default:
      return LowerFirst(std::strerror(err));
  }
}

std::string PlainResolveError(int gai) {
  switch (gai) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "name not found";
    case EAI_AGAIN:
      return "name lookup failed for now (temporary failure)";
    case EAI_SYSTEM:
      return "name lookup failed: " + LowerFirst(std::strerror(errno));
    default:
      return "name lookup failed: " + LowerFirst(gai_strerror(gai));
  }
}

// The socket under TLS. Written with MSG_NOSIGNAL: a peer that has gone
// (reset, or closed without close_notify) must not raise SIGPIPE in a host
// process whose signal dispositions are not ours to change. While Gather is
// set the TLS records of one write are collected and leave in one send
// rather than one per record (a 64 KiB body is four full records).
struct TSocketWire {
  int Fd = -1;
  bool Gather = false;
  std::string Out;  // records gathered and not yet sent, from Sent on
  size_t Sent = 0;

  // 1: all of Out is sent; 0: the socket takes no more now; -1: failed (errno).
  int Flush() {
    while (Sent < Out.size()) {
      const ssize_t n = ::send(Fd, Out.data() + Sent, Out.size() - Sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
      Sent += static_cast<size_t>(n);
    }
    Out.clear();
    Sent = 0;
    return 1;
  }
};

TSocketWire* WireOf(BIO* b) { return static_cast<TSocketWire*>(BIO_get_data(b)); }

int NoSignalWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  TSocketWire* w = WireOf(b);
  if (w->Gather) {
    w->Out.append(data, static_cast<size_t>(len));
    return len;
  }
  // What was gathered goes first.
  if (const int rc = w->Flush(); rc <= 0) {
    if (rc == 0) BIO_set_retry_write(b);
    return -1;
  }
  ssize_t n;
  do n = ::send(w->Fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int NoSignalRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const int fd = WireOf(b)->Fd;
  ssize_t n;
  do n = ::recv(fd, data, static_cast<size_t>(len), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  // The TLS layer asks for the end of input through BIO_CTRL_EOF.
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

int NoSignalPuts(BIO* b, const char* s) { return NoSignalWrite(b, s, static_cast<int>(std::strlen(s))); }

long NoSignalCtrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_C_GET_FD: {
      const int fd = WireOf(b)->Fd;
      if (ptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

// The wire (and its descriptor) stays the link's: the BIO only borrows it.
BIO* NewNoSignalSocketBIO(TSocketWire* Wire) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket, no SIGPIPE");
    if (!m) return m;
    BIO_meth_set_write(m, NoSignalWrite);
    BIO_meth_set_read(m, NoSignalRead);
    BIO_meth_set_puts(m, NoSignalPuts);
    BIO_meth_set_ctrl(m, NoSignalCtrl);
    return m;
  }();
  if (!method) return nullptr;
  BIO* b = BIO_new(method);
  if (!b) return nullptr;
  BIO_set_data(b, Wire);
  BIO_set_init(b, 1);
  return b;
}

// Binds Fd to the first free local port of [Min, Max] (either may be 0).
void BindLocalPort(int Fd, int Family, int Min, int Max) {
  const int lo = Min > 0 ? Min : Max;
  const int hi = Max >= lo ? Max : lo;
  for (int p = lo; p <= hi; ++p) {
    sockaddr_storage ss{};
    socklen_t len;
    if (Family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(static_cast<uint16_t>(p));
      len = sizeof *s6;
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(static_cast<uint16_t>(p));
      len = sizeof *s4;
    }
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return;
  }
  throw Exception("Cannot bind a local port between " + std::to_string(lo) + " and " + std::to_string(hi) + ".");
}

// How one connect attempt ended: 0, an errno value, or no answer in time.
struct ConnectOutcome {
  int Error = 0;
  bool TimedOut = false;
};

// Connects Fd to Address; within LimitMs when it is above 0, else within the
// platform's own bound.
ConnectOutcome ConnectWithin(int Fd, const addrinfo& Address, int LimitMs) {
  int rc;
  if (LimitMs > 0) {
    const int flags = fcntl(Fd, F_GETFL);
    fcntl(Fd, F_SETFL, flags | O_NONBLOCK);
    rc = ::connect(Fd, Address.ai_addr, Address.ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      if (!WaitFd(Fd, POLLOUT, LimitMs)) return {0, true};
      int err = 0;
      socklen_t el = sizeof err;
      getsockopt(Fd, SOL_SOCKET, SO_ERROR, &err, &el);
      errno = err;
      rc = err == 0 ? 0 : -1;
    }
    fcntl(Fd, F_SETFL, flags);
  } else {
    do rc = ::connect(Fd, Address.ai_addr, Address.ai_addrlen);
    while (rc < 0 && errno == EINTR);
  }
  return {rc == 0 ? 0 : errno, false};
}

// Runs the TLS handshake on a blocking socket with a receive time-out of
// LimitMs; a failure says which step failed and why, in plain words.
void Handshake(SSL* Ssl, int LimitMs) {
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_connect(Ssl);
  if (rc == 1) return;
  const int savedErrno = errno;
  const int sslError = SSL_get_error(Ssl, rc);
  const long vr = SSL_get_verify_result(Ssl);
  if (vr != X509_V_OK) {
    const std::string text = std::string("TLS certificate verification failed: ") + X509_verify_cert_error_string(vr);
    throw EConnectStep(text, text);
  }
  std::string detail = SSLErrors();
  // The socket is blocking with a receive time-out: a retry means it ran out.
  const bool timedOut = sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE ||
                        (sslError == SSL_ERROR_SYSCALL && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK));
  if (detail.empty() && timedOut) {
    const std::string text = "no answer within " + std::to_string(LimitMs) + " ms";
    throw EConnectStep("TLS handshake failed: " + text, "the TLS handshake got " + text);
  }
  if (detail.empty()) detail = savedErrno ? std::strerror(savedErrno) : "connection closed";
  throw EConnectStep("TLS handshake failed: " + detail, "TLS handshake failed: " + LowerFirst(detail));
}

int ClampToInt(size_t Size) { return static_cast<int>(std::min<size_t>(Size, INT_MAX)); }

}  // namespace

// One connected socket, plain or under TLS, with one way to send and one to
// receive. Neither blocks: a step that cannot go on says what it waits for.
struct TqorTCPCLient_Common::Link {
  enum TStatus { lsDone, lsWantRead, lsWantWrite, lsClosed, lsFailed };
  struct TResult {
    TResult(TStatus S, size_t N = 0, std::string Why = {}) : Status(S), Bytes(N), Detail(std::move(Why)) {}
    TStatus Status;
    size_t Bytes;
    std::string Detail;  // why it failed
  };

  UniqueFd Fd;
  std::shared_ptr<SSL_CTX> Ctx;  // shared with the connections of the same trust
  TSocketWire Wire;              // under the TLS session, which it outlives
  std::unique_ptr<SSL, SSLDeleter> Ssl;

  // Plaintext taken for one send of its records; the output bound of the
  // HTTP/2 side with its last frames fits.
  static constexpr size_t kGatherBytes = 128 * 1024;

  // Takes bytes (not always all of them); under TLS what it took may still
  // wait for the socket (Pending) and goes before anything else.
  TResult Send(const char* Data, size_t Size) {
    if (Ssl) {
      if (TResult r = Flush(); r.Status != lsDone) return r;
      ERR_clear_error();
      errno = 0;
      Wire.Gather = true;
      const int n = SSL_write(Ssl.get(), Data, ClampToInt(std::min(Size, kGatherBytes)));
      Wire.Gather = false;
      if (n > 0) {
        if (TResult r = Flush(); r.Status == lsFailed) return r;
        return {lsDone, static_cast<size_t>(n)};
      }
      const int err = SSL_get_error(Ssl.get(), n);
      if (err == SSL_ERROR_WANT_WRITE) return {lsWantWrite};
      if (err == SSL_ERROR_WANT_READ) return {lsWantRead};
      // A peer that has gone shows as EPIPE or ECONNRESET, not in the TLS error queue.
      std::string detail = SSLErrors();
      if (detail.empty()) detail = errno ? std::strerror(errno) : "connection closed";
      return {lsFailed, 0, detail};
    }
    for (;;) {
      const ssize_t n = ::send(Fd.Get(), Data, Size, MSG_NOSIGNAL);
      if (n > 0) return {lsDone, static_cast<size_t>(n)};
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {lsWantWrite};
      return {lsFailed, 0, std::strerror(errno)};
    }
  }

  // Records taken by Send and not yet on the socket.
  bool Pending() const { return Wire.Sent < Wire.Out.size(); }
  TResult Flush() {
    const int rc = Wire.Flush();
    if (rc > 0) return {lsDone};
    if (rc == 0) return {lsWantWrite};
    return {lsFailed, 0, std::strerror(errno)};
  }

  // lsClosed: the peer ended the connection in order (close_notify, or a
  // plain end of the stream).
  TResult Receive(char* Data, size_t Size) {
    if (Ssl) {
      ERR_clear_error();
      const int r = SSL_read(Ssl.get(), Data, ClampToInt(Size));
      if (r > 0) return {lsDone, static_cast<size_t>(r)};
      const int err = SSL_get_error(Ssl.get(), r);
      if (err == SSL_ERROR_WANT_READ) return {lsWantRead};
      if (err == SSL_ERROR_WANT_WRITE) return {lsWantWrite};
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) return {lsClosed};
      return {lsFailed, 0, SSLErrors()};
    }
    for (;;) {
      const ssize_t n = ::recv(Fd.Get(), Data, Size, 0);
      if (n > 0) return {lsDone, static_cast<size_t>(n)};
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {lsWantRead};
      if (n == 0) return {lsClosed};
      return {lsFailed, 0, std::strerror(errno)};
    }
  }

  // The protocol the TLS handshake agreed on; empty in clear text.
  std::string ALPN() const {
    if (!Ssl) return {};
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(Ssl.get(), &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }

  // Decrypted bytes wait in the TLS layer, which the socket does not show.
  bool HasPending() const { return Ssl && SSL_has_pending(Ssl.get()) == 1; }

  // Non-blocking: a close_notify at best.
  void Shutdown() {
    if (Ssl) SSL_shutdown(Ssl.get());
  }
};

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
  const int fd = link->Fd.Get();
  const int nodelay = FUseNagle ? 0 : 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  SetTimeouts(fd, handshakeMs);
  if (FProxy.Enabled()) ProxyHandshake(fd, host, port, handshakeMs);
  if (FTLS) StartTLS(*link, host, handshakeMs);
  SetStreaming(fd);
  return link;
}

void TqorTCPCLient_Common::Dial(Link& L, const std::string& Host, int Port) {
  const bool viaProxy = FProxy.Enabled();
  const std::string dialHost = viaProxy ? FProxy.Host() : Host;
  const int dialPort = viaProxy ? FProxy.Port() : Port;
  addrinfo hints{};
  hints.ai_family = FIPVersion == ipv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int gai = getaddrinfo(dialHost.c_str(), std::to_string(dialPort).c_str(), &hints, &res);
  if (gai != 0 || !res) {
    const std::string cause = PlainResolveError(gai);
    throw EConnectStep("Cannot resolve host " + dialHost + ": " + gai_strerror(gai),
                       viaProxy ? "proxy " + dialHost + ": " + cause : cause);
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> addrs(res);

  std::string lastError = "Connection refused.";
  std::string lastCause = "connection refused";
  const int bound = ConnectBound();
  for (addrinfo* ai = res; ai && L.Fd.Get() < 0; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) continue;
    if (FLingerState >= 0) {
      linger l{1, FLingerState};
      setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    if (FBoundPortMin > 0 || FBoundPortMax > 0) BindLocalPort(fd.Get(), ai->ai_family, FBoundPortMin, FBoundPortMax);
    const ConnectOutcome outcome = ConnectWithin(fd.Get(), *ai, bound);
    if (outcome.TimedOut) {
      lastError = "Connect timed out.";
      lastCause = "no answer within " + std::to_string(bound) + " ms";
      continue;
    }
    if (outcome.Error != 0) {
      lastError = std::string(std::strerror(outcome.Error)) + ".";
      lastCause = PlainErrno(outcome.Error);
      continue;
    }
    L.Fd = std::move(fd);
  }
  if (L.Fd.Get() < 0)
    throw EConnectStep("Cannot connect to " + dialHost + ":" + std::to_string(dialPort) + ": " + lastError,
                       viaProxy ? "proxy " + dialHost + ":" + std::to_string(dialPort) + ": " + lastCause : lastCause);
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
  AcquireContext(L);
  L.Ssl.reset(SSL_new(L.Ctx.get()));
  if (!L.Ssl) throw Exception("Cannot create the TLS session: " + SSLErrors());
  SSL* ssl = L.Ssl.get();
  // Set on the session, so that a context from OnSSLGetHandler gets them too.
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes the socket without close_notify has closed the
  // connection (HTTP/2 frames its own ends), not failed a read.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // One receive takes what has arrived, not a record header and then its
  // body; what is read ahead shows in SSL_has_pending.
  SSL_set_read_ahead(ssl, 1);
  std::string alpn;
  for (const auto& p : FTLSOptions.ALPNProtocols()) {
    if (p.empty() || p.size() > 255) continue;
    alpn += static_cast<char>(p.size());
    alpn += p;
  }
  if (!alpn.empty())
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
  if (IsIPAddress(Host)) {
    if (FTLSOptions.VerifyCertificate()) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), Host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, Host.c_str());
    if (FTLSOptions.VerifyCertificate()) SSL_set1_host(ssl, Host.c_str());
  }
  L.Wire.Fd = L.Fd.Get();
  BIO* bio = NewNoSignalSocketBIO(&L.Wire);
  if (!bio) throw Exception("Cannot create the TLS socket layer: " + SSLErrors());
  SSL_set_bio(ssl, bio, bio);
  Handshake(ssl, LimitMs);
}

void TqorTCPCLient_Common::AcquireContext(Link& L) {
  // Both TLS providers map to the linked OpenSSL.
  if (FTLSOptions.OpenSSL_Options().LegacyProvider()) qorLoadOpenSSLLegacyProvider();
  SSL_CTX* supplied = nullptr;
  if (FOnSSLGetHandler) FOnSSLGetHandler(this, supplied);
  if (supplied) {
    SSL_CTX_up_ref(supplied);
    L.Ctx.reset(supplied, SSLCtxDeleter());
  } else if (FOnSSLAfterCreateHandler) {
    // The handler may change the context: it gets one of its own.
    L.Ctx.reset(BuildContext(), SSLCtxDeleter());
  } else {
    L.Ctx = qorSharedTLSContext(qorTLSContextKey(FTLSOptions), [this] { return BuildContext(); });
  }
  SSL_CTX* ctx = L.Ctx.get();
  if (FOnSSLAfterCreateHandler) FOnSSLAfterCreateHandler(this, ctx);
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

void TqorTCPCLient_Common::SetStreaming(int Fd) {
  // From here the I/O thread reads without blocking.
  SetTimeouts(Fd, 0);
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
      const int fd = link ? link->Fd.Get() : -1;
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
        if (!WaitFd(link->Fd.Get(), r.Status == Link::lsWantWrite ? POLLOUT : POLLIN, limit))
          throw Exception("Write timed out.");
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
    pollfd p[2] = {{link->Fd.Get(), POLLIN, 0}, {FDriveWakeFd, POLLIN, 0}};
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
