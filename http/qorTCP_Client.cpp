#include "http/qorTCP_Client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/qorDateTime.h"
#include "common/qorMask.h"
#include "http/qorHTTP2_Classes.h"

// ---------------------------------------------------------------- options

void TqorTCPProxy_Options::Assign(const TqorPersistent& Source) {
  auto* s = dynamic_cast<const TqorTCPProxy_Options*>(&Source);
  if (!s) return TqorPersistent::Assign(Source);
  FEnabled = s->FEnabled;
  FHost = s->FHost;
  FPort = s->FPort;
  FUsername = s->FUsername;
  FPassword = s->FPassword;
  FProxyType = s->FProxyType;
}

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

TqorTCPLogIntercept::~TqorTCPLogIntercept() {
  if (FFile >= 0) ::close(FFile);
}

void TqorTCPLogIntercept::SetFileName(const std::string& Value) {
  std::lock_guard lock(FLock);
  if (FFile < 0) FFileName = Value;
}

std::string TqorTCPLogIntercept::FileName() const {
  std::lock_guard lock(FLock);
  return FFileName;
}

bool TqorTCPLogIntercept::Active() const {
  std::lock_guard lock(FLock);
  return FFile >= 0;
}

void TqorTCPLogIntercept::SetActive(bool Value) {
  std::lock_guard lock(FLock);
  if (Value && FFile < 0 && !FFileName.empty()) {
    FFile = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } else if (!Value && FFile >= 0) {
    ::close(FFile);
    FFile = -1;
  }
}

void TqorTCPLogIntercept::Stat(const std::string& Text) { WriteRaw("Stat " + Text); }

void TqorTCPLogIntercept::Line(const char* Kind, const std::string& Text) {
  WriteRaw(std::string(Kind) + qorLocalDateTimeText() + ": " + Text);
}

void TqorTCPLogIntercept::WriteRaw(const std::string& Line) {
  std::lock_guard lock(FLock);
  if (FFile < 0) return;
  const std::string out = Line + "\r\n";
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(FFile, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string qorMaskLogText(const std::string& Text) { return qorEscapeControls(qorMaskText(Text)); }

std::string qorMaskLogHeader(const std::string& Name, const std::string& Value) {
  return Name + ": " + qorEscapeControls(qorMaskHeaderValue(Name, Value, true));
}

// ---------------------------------------------------------------- socket helpers

namespace {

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
std::string SSLErrors() {
  std::string out;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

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

// The proxy handshake runs under one deadline, so a proxy that trickles bytes
// cannot stretch it beyond the bound it was given.
struct ProxyIO {
  int Fd;
  int LimitMs;
  std::chrono::steady_clock::time_point Deadline;

  ProxyIO(int fd, int limitMs)
      : Fd(fd), LimitMs(limitMs), Deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs)) {}

  [[noreturn]] void TimedOut() const {
    throw Exception("The proxy did not answer within " + std::to_string(LimitMs) + " ms.");
  }

  void Await(short events) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) TimedOut();
      if (WaitFd(Fd, events, static_cast<int>(left.count()))) return;
    }
  }

  void SendAll(const std::string& s) const {
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::send(Fd, s.data() + done, s.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Await(POLLOUT);
        continue;
      }
      if (n <= 0) throw Exception("Proxy write failed: " + std::string(std::strerror(errno)) + ".");
      done += static_cast<size_t>(n);
    }
  }

  std::string RecvExact(size_t count) const {
    std::string out(count, '\0');
    size_t done = 0;
    while (done < count) {
      const ssize_t n = ::recv(Fd, out.data() + done, count - done, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Await(POLLIN);
        continue;
      }
      if (n == 0) throw Exception("Proxy closed the connection.");
      if (n < 0) throw Exception("Proxy read failed: " + std::string(std::strerror(errno)) + ".");
      done += static_cast<size_t>(n);
    }
    return out;
  }
};

void ProxyHTTPConnect(const ProxyIO& io, const std::string& host, int port, const TqorTCPProxy_Options& p) {
  const std::string authority =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!p.Username().empty())
    req += "Proxy-Authorization: Basic " + qorBase64Encode(p.Username() + ":" + p.Password()) + "\r\n";
  req += "\r\n";
  io.SendAll(req);
  // Read the reply head byte by byte so nothing of the tunnel is consumed.
  std::string head;
  while (head.size() < 16384 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0))
    head += io.RecvExact(1);
  const size_t sp = head.find(' ');
  const int code = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
  if (code < 200 || code > 299) {
    std::string line = head.substr(0, head.find("\r\n"));
    for (auto& c : line)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    const std::string text = "Proxy refused the tunnel: " + line;
    if (code == 401 || code == 407) throw EProxyAuthenticationError(text + " (check the proxy user name and password)");
    throw Exception(text);
  }
}

in_addr ResolveIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
    throw Exception("Cannot resolve " + host + " for SOCKS 4.");
  std::unique_ptr<addrinfo, AddrInfoDeleter> guard(res);
  return reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
}

const char* Socks4ReplyText(unsigned char code) {
  switch (code) {
    case 0x5B:
      return "request rejected or failed";
    case 0x5C:
      return "the proxy cannot reach the client's identd";
    case 0x5D:
      return "the user ID was not confirmed";
    default:
      return "unknown reply";
  }
}

const char* Socks5ReplyText(unsigned char code) {
  static const char* const kTexts[] = {"succeeded",
                                       "general SOCKS server failure",
                                       "connection not allowed by ruleset",
                                       "network unreachable",
                                       "host unreachable",
                                       "connection refused",
                                       "TTL expired",
                                       "command not supported",
                                       "address type not supported"};
  return code < std::size(kTexts) ? kTexts[code] : "unassigned reply";
}

std::string RefusalText(int version, unsigned char code, const char* meaning) {
  return "SOCKS " + std::to_string(version) + " proxy refused the connection (code " + std::to_string(code) + ": " +
         meaning + ").";
}

void ProxySocks4(const ProxyIO& io, const std::string& host, int port, const TqorTCPProxy_Options& p, bool v4a) {
  std::string req;
  req += '\x04';
  req += '\x01';
  req += static_cast<char>((port >> 8) & 0xFF);
  req += static_cast<char>(port & 0xFF);
  in_addr ip{};
  const bool literal = inet_pton(AF_INET, host.c_str(), &ip) == 1;
  if (v4a && !literal) {
    req += std::string("\x00\x00\x00\x01", 4);
  } else {
    if (!literal) ip = ResolveIPv4(host);
    req.append(reinterpret_cast<const char*>(&ip.s_addr), 4);
  }
  req += p.Username();
  req += '\0';
  if (v4a && !literal) {
    req += host;
    req += '\0';
  }
  io.SendAll(req);
  const std::string rep = io.RecvExact(8);
  const auto code = static_cast<unsigned char>(rep[1]);
  if (code == 0x5A) return;
  // SOCKS 4 has no password: the user ID is the credential.
  if (code == 0x5D) throw EProxyAuthenticationError(RefusalText(4, code, Socks4ReplyText(code)));
  throw Exception(RefusalText(4, code, Socks4ReplyText(code)));
}

void ProxySocks5(const ProxyIO& io, const std::string& host, int port, const TqorTCPProxy_Options& p) {
  const bool auth = !p.Username().empty();
  io.SendAll(auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3));
  const std::string method = io.RecvExact(2);
  if (method[0] != 0x05) throw Exception("SOCKS 5 proxy answered with a wrong version.");
  const unsigned char m = method[1];
  if (m == 0x02) {
    if (!auth) throw EProxyAuthenticationError("SOCKS 5 proxy requires authentication.");
    if (p.Username().size() > 255 || p.Password().size() > 255) throw Exception("SOCKS 5 credentials too long.");
    std::string a;
    a += '\x01';
    a += static_cast<char>(p.Username().size());
    a += p.Username();
    a += static_cast<char>(p.Password().size());
    a += p.Password();
    io.SendAll(a);
    const std::string r = io.RecvExact(2);
    if (r[1] != 0) throw EProxyAuthenticationError("SOCKS 5 proxy refused the credentials.");
  } else if (m != 0x00) {
    // Asking again offers the same methods and gets the same answer.
    throw EProxyAuthenticationError("SOCKS 5 proxy offers no acceptable authentication method.");
  }
  std::string req("\x05\x01\x00", 3);
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&a4), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(&a6), 16);
  } else {
    if (host.size() > 255) throw Exception("Host name too long for SOCKS 5.");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>((port >> 8) & 0xFF);
  req += static_cast<char>(port & 0xFF);
  io.SendAll(req);
  const std::string rep = io.RecvExact(4);
  const auto code = static_cast<unsigned char>(rep[1]);
  if (code != 0) throw Exception(RefusalText(5, code, Socks5ReplyText(code)));
  size_t rest = 0;
  if (rep[3] == 0x01)
    rest = 4;
  else if (rep[3] == 0x04)
    rest = 16;
  else if (rep[3] == 0x03)
    rest = static_cast<unsigned char>(io.RecvExact(1)[0]);
  io.RecvExact(rest + 2);
}

int PasswordCallback(char* buf, int size, int, void* userdata) {
  const auto* pw = static_cast<const std::string*>(userdata);
  const int n = static_cast<int>(std::min<size_t>(pw->size(), static_cast<size_t>(size)));
  std::memcpy(buf, pw->data(), n);
  return n;
}

int ProtoVersion(TwsTLSVersions v) {
  switch (v) {
    case tls1_0:
      return TLS1_VERSION;
    case tls1_1:
      return TLS1_1_VERSION;
    case tls1_2:
      return TLS1_2_VERSION;
    case tls1_3:
      return TLS1_3_VERSION;
    default:
      return 0;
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
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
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

// The socket under TLS, written with MSG_NOSIGNAL: a peer that has gone
// (reset, or closed without close_notify) must not raise SIGPIPE in a host
// process whose signal dispositions are not ours to change.
int NoSignalWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t n;
  do n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int NoSignalRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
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
      const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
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

// The descriptor stays the link's: the BIO only borrows it.
BIO* NewNoSignalSocketBIO(int fd) {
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
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(b, 1);
  return b;
}

}  // namespace

struct TqorTCPCLient_Common::Link {
  UniqueFd Fd;
  std::unique_ptr<SSL_CTX, SSLCtxDeleter> Ctx;
  std::unique_ptr<SSL, SSLDeleter> Ssl;
  std::string Password;  // the key password, alive as long as the context
};

// ---------------------------------------------------------------- client

TqorTCPCLient_Common::TqorTCPCLient_Common(TqorComponent_Base* AOwner) : TqorTCPComponent(AOwner) {
  FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FWakeFd < 0) throw Exception("Cannot create the I/O thread's wake-up descriptor.");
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
  if (FWakeFd >= 0) ::close(FWakeFd);
}

void TqorTCPCLient_Common::Shutdown() {
  FDestroying.store(true);
  if (FHeartBeatTimer) FHeartBeatTimer->SetEnabled(false);
  if (FWatchDogTimer) FWatchDogTimer->SetEnabled(false);
  {
    std::lock_guard lock(FLock);
    FTerminated = true;
    if (FLink) FCloseRequested = true;
  }
  Wake();
  if (FIOThread.joinable()) {
    if (std::this_thread::get_id() == FIOThread.get_id())
      FIOThread.detach();
    else
      FIOThread.join();
  }
  // Waits for a tick that is still running.
  FHeartBeatTimer.reset();
  FWatchDogTimer.reset();
  std::lock_guard lock(FLock);
  FLink.reset();
  FConnection.reset();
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

void TqorTCPCLient_Common::EnsureIOThread() {
  std::lock_guard lock(FLock);
  if (FIOThread.joinable() || FTerminated) return;
  FIOThread = std::thread([this] { IOLoop(); });
  FIOThreadId.store(FIOThread.get_id());
}

bool TqorTCPCLient_Common::Active() const {
  std::lock_guard lock(FLock);
  return FLink && !FCloseRequested;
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

void TqorTCPCLient_Common::AddBytes(std::string ABytes) {
  if (ABytes.empty()) return;
  bool wasEmpty;
  {
    std::lock_guard lock(FCommandLock);
    wasEmpty = FCommands.empty();
    // Consecutive writes travel as one item, so the I/O thread writes once.
    if (!wasEmpty && FCommands.back().Kind == tcmWriteBytes)
      FCommands.back().Bytes += ABytes;
    else
      FCommands.push_back({tcmWriteBytes, std::move(ABytes)});
  }
  // Commands already waiting have woken the I/O thread, or it queued them
  // itself and looks at the queue again before it waits.
  if (wasEmpty && !InIOThread()) Wake();
}

std::unique_ptr<TqorTCPCLient_Common::Link> TqorTCPCLient_Common::OpenLink() {
  auto link = std::make_unique<Link>();
  const std::string host = Host();
  const int port = Port();
  const bool viaProxy = FProxy.Enabled();
  const std::string dialHost = viaProxy ? FProxy.Host() : host;
  const int dialPort = viaProxy ? FProxy.Port() : port;
  // The handshakes (proxy, TLS) are bounded even where the read timeout is the
  // platform's unbounded default.
  const int handshakeMs = FReadTimeout > 0 ? FReadTimeout : 10000;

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
  for (addrinfo* ai = res; ai && link->Fd.Get() < 0; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) continue;
    if (FLingerState >= 0) {
      linger l{1, FLingerState};
      setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    if (FBoundPortMin > 0 || FBoundPortMax > 0) {
      const int lo = FBoundPortMin > 0 ? FBoundPortMin : FBoundPortMax;
      const int hi = FBoundPortMax >= lo ? FBoundPortMax : lo;
      bool bound = false;
      for (int p = lo; p <= hi && !bound; ++p) {
        sockaddr_storage ss{};
        socklen_t len;
        if (ai->ai_family == AF_INET6) {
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
        bound = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
      }
      if (!bound)
        throw Exception("Cannot bind a local port between " + std::to_string(lo) + " and " + std::to_string(hi) + ".");
    }
    int rc;
    if (FConnectTimeout > 0) {
      const int flags = fcntl(fd.Get(), F_GETFL);
      fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK);
      rc = ::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen);
      if (rc < 0 && errno == EINPROGRESS) {
        if (!WaitFd(fd.Get(), POLLOUT, FConnectTimeout)) {
          lastError = "Connect timed out.";
          lastCause = "no answer within " + std::to_string(FConnectTimeout) + " ms";
          continue;
        }
        int err = 0;
        socklen_t el = sizeof err;
        getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &el);
        errno = err;
        rc = err == 0 ? 0 : -1;
      }
      fcntl(fd.Get(), F_SETFL, flags);
    } else {
      do rc = ::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen);
      while (rc < 0 && errno == EINTR);
    }
    if (rc != 0) {
      lastError = std::string(std::strerror(errno)) + ".";
      lastCause = PlainErrno(errno);
      continue;
    }
    link->Fd = std::move(fd);
  }
  if (link->Fd.Get() < 0)
    throw EConnectStep("Cannot connect to " + dialHost + ":" + std::to_string(dialPort) + ": " + lastError,
                       viaProxy ? "proxy " + dialHost + ":" + std::to_string(dialPort) + ": " + lastCause : lastCause);
  const int fd = link->Fd.Get();
  const int nodelay = FUseNagle ? 0 : 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  SetTimeouts(fd, handshakeMs);

  if (viaProxy) ProxyHandshake(fd, host, port, handshakeMs);

  if (FTLS) {
    // Both TLS providers map to the linked OpenSSL.
    if (FTLSOptions.OpenSSL_Options().LegacyProvider()) qorLoadOpenSSLLegacyProvider();
    SSL_CTX* supplied = nullptr;
    if (FOnSSLGetHandler) FOnSSLGetHandler(this, supplied);
    if (supplied) {
      SSL_CTX_up_ref(supplied);
      link->Ctx.reset(supplied);
    } else {
      link->Ctx.reset(SSL_CTX_new(TLS_client_method()));
      if (!link->Ctx) throw EOpenSSLLoadError("Cannot create the TLS context: " + SSLErrors());
      ConfigureContext(link->Ctx.get(), link->Password);
    }
    SSL_CTX* ctx = link->Ctx.get();
    if (FOnSSLAfterCreateHandler) FOnSSLAfterCreateHandler(this, ctx);

    link->Ssl.reset(SSL_new(ctx));
    if (!link->Ssl) throw Exception("Cannot create the TLS session: " + SSLErrors());
    SSL* ssl = link->Ssl.get();
    // Set on the session, so that a context from OnSSLGetHandler gets them too.
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A peer that closes the socket without close_notify has closed the
    // connection (HTTP/2 frames its own ends), not failed a read.
    SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    std::string alpn;
    for (const auto& p : FTLSOptions.ALPNProtocols()) {
      if (p.empty() || p.size() > 255) continue;
      alpn += static_cast<char>(p.size());
      alpn += p;
    }
    if (!alpn.empty())
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
    if (IsIPAddress(host)) {
      if (FTLSOptions.VerifyCertificate()) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      if (FTLSOptions.VerifyCertificate()) SSL_set1_host(ssl, host.c_str());
    }
    BIO* bio = NewNoSignalSocketBIO(fd);
    if (!bio) throw Exception("Cannot create the TLS socket layer: " + SSLErrors());
    SSL_set_bio(ssl, bio, bio);
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl);
    if (rc != 1) {
      const int savedErrno = errno;
      const int sslError = SSL_get_error(ssl, rc);
      const long vr = SSL_get_verify_result(ssl);
      if (vr != X509_V_OK) {
        const std::string text =
            std::string("TLS certificate verification failed: ") + X509_verify_cert_error_string(vr);
        throw EConnectStep(text, text);
      }
      std::string detail = SSLErrors();
      // The socket is blocking with a receive time-out: a retry means it ran out.
      const bool timedOut = sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE ||
                            (sslError == SSL_ERROR_SYSCALL && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK));
      if (detail.empty() && timedOut) {
        const std::string text = "no answer within " + std::to_string(handshakeMs) + " ms";
        throw EConnectStep("TLS handshake failed: " + text, "the TLS handshake got " + text);
      }
      if (detail.empty()) detail = savedErrno ? std::strerror(savedErrno) : "connection closed";
      throw EConnectStep("TLS handshake failed: " + detail, "TLS handshake failed: " + LowerFirst(detail));
    }
  }
  // From here the I/O thread reads without blocking.
  SetTimeouts(fd, 0);
  if (FWriteTimeout > 0) {
    timeval tv{FWriteTimeout / 1000, (FWriteTimeout % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  if (FTCPKeepAlive.Enabled()) {
    const int on = 1;
    const int idle = std::max(1, FTCPKeepAlive.Time() / 1000);
    const int intvl = std::max(1, FTCPKeepAlive.Interval() / 1000);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return link;
}

void TqorTCPCLient_Common::ProxyHandshake(int Fd, const std::string& Host, int Port, int LimitMs) {
  const ProxyIO io(Fd, LimitMs);
  try {
    switch (FProxy.ProxyType()) {
      case pxyHTTP:
        ProxyHTTPConnect(io, Host, Port, FProxy);
        break;
      case pxySocks4:
        ProxySocks4(io, Host, Port, FProxy, false);
        break;
      case pxySocks4A:
        ProxySocks4(io, Host, Port, FProxy, true);
        break;
      case pxySocks5:
        ProxySocks5(io, Host, Port, FProxy);
        break;
    }
  } catch (const EProxyAuthenticationError&) {
    // Retrying refused credentials only repeats the refusal (and may lock
    // the account): no watchdog for this connection.
    FWatchDogApplies.store(false);
    StopWatchDog();
    throw;
  }
}

void TqorTCPCLient_Common::ConfigureContext(SSL_CTX* ctx, std::string& Password) {
  if (const int v = ProtoVersion(FTLSOptions.Version())) {
    SSL_CTX_set_min_proto_version(ctx, v);
    SSL_CTX_set_max_proto_version(ctx, v);
  } else {
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  }
  if (FTLSOptions.VerifyCertificate()) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!FTLSOptions.RootCertFile().empty()) {
      if (SSL_CTX_load_verify_locations(ctx, FTLSOptions.RootCertFile().c_str(), nullptr) != 1)
        throw Exception("Cannot load the root certificates " + FTLSOptions.RootCertFile() + ": " + SSLErrors());
    } else {
      SSL_CTX_set_default_verify_paths(ctx);
    }
    if (FTLSOptions.VerifyDepth() > 0) SSL_CTX_set_verify_depth(ctx, FTLSOptions.VerifyDepth());
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  Password = FTLSOptions.Password();
  SSL_CTX_set_default_passwd_cb(ctx, PasswordCallback);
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
      close = FConnection && FLink && !FCloseRequested;
    }
    if (close) CloseSocket();
    return;
  }
  {
    std::unique_lock lock(FLock);
    if (FLink && !FCloseRequested) return;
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
  // Intercepts: the throttle when enabled, the log when it is enabled and has
  // a file name.
  FThrottleBitsPerSec.store(FThrottle.Enabled() ? std::max(0, FThrottle.BitsPerSec()) : 0);
  if (FLogFile.Enabled() && !FLogFile.FileName().empty()) {
    FLog.SetFileName(FLogFile.FileName());
    FLog.SetActive(true);
  } else {
    FLog.SetActive(false);
  }
  try {
    // Wait until the I/O thread has let go of a previous socket (or let go
    // of it here, when this is the I/O thread).
    if (InIOThread()) CloseNow();
    {
      std::unique_lock lock(FLock);
      FStateChanged.wait_for(lock, std::chrono::milliseconds(10000), [this] { return !FLink; });
      if (FLink) throw Exception("The previous connection is still closing.");
    }
    auto link = OpenLink();
    std::string alpn;
    if (link->Ssl) {
      const unsigned char* p = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(link->Ssl.get(), &p, &len);
      if (p) alpn.assign(reinterpret_cast<const char*>(p), len);
    }
    {
      std::lock_guard lock(FLock);
      FLink = std::move(link);
      FALPN = alpn;
      FCloseRequested = false;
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
      if (FLink && !FCloseRequested) FReading = true;
    }
    Wake();
  } catch (const Exception& e) {
    const auto* step = dynamic_cast<const EConnectStep*>(&e);
    SetConnectFailure(step ? step->Cause() : std::string(e.what()));
    DoHTTP2Exception(Connection(), e.what(), &e);
    if (FWatchDogApplies.load()) StartWatchDog();
  } catch (const std::exception& e) {
    SetConnectFailure(e.what());
    const Exception ex(e.what());
    DoHTTP2Exception(Connection(), e.what(), &ex);
    if (FWatchDogApplies.load()) StartWatchDog();
  }
  {
    std::lock_guard lock(FLock);
    FConnecting = false;
  }
  FStateChanged.notify_all();
}

bool TqorTCPCLient_Common::Connect(int aTimeout) {
  SetActive(true);
  if (aTimeout <= 0) return false;
  std::unique_lock lock(FLock);
  // The connect ran in this thread: without a socket now, none is coming.
  if (!FLink && !FConnecting) return false;
  return FStateChanged.wait_for(lock, std::chrono::milliseconds(aTimeout),
                                [this] { return FConnection != nullptr && FLink && !FCloseRequested; });
}

bool TqorTCPCLient_Common::Disconnect(int aTimeout) {
  SetActive(false);
  std::unique_lock lock(FLock);
  // On the I/O thread the close above ran here and then; nobody else would
  // finish it, so waiting would only stall that thread (and a Shutdown joining it).
  if (aTimeout <= 0 || InIOThread()) return FConnection == nullptr || !FLink;
  return FStateChanged.wait_for(lock, std::chrono::milliseconds(aTimeout), [this] { return FConnection == nullptr; });
}

bool TqorTCPCLient_Common::WaitConnectionGone(int aTimeout) {
  std::unique_lock lock(FLock);
  if (InIOThread() || aTimeout <= 0) return FConnection == nullptr;
  return FStateChanged.wait_for(lock, std::chrono::milliseconds(aTimeout), [this] { return FConnection == nullptr; });
}

void TqorTCPCLient_Common::CloseSocket() {
  if (InIOThread()) {
    CloseNow();
    return;
  }
  {
    std::lock_guard lock(FLock);
    if (!FLink) return;
    FCloseRequested = true;
    FReading = false;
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
  if (!last.empty()) {
    try {
      WriteAll(last, true);
    } catch (const Exception&) {
    }
  }
  std::unique_ptr<Link> link;
  {
    std::lock_guard lock(FLock);
    link = std::move(FLink);
    FReading = false;
    FCloseRequested = false;
    FALPN.clear();
  }
  if (!link) return;
  if (link->Ssl) SSL_shutdown(link->Ssl.get());  // non-blocking: a close_notify at best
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
    bool reading, closeRequested;
    int fd = -1;
    {
      std::lock_guard lock(FLock);
      if (FTerminated && !FLink) break;
      reading = FReading && FLink;
      closeRequested = FCloseRequested || (FTerminated && FLink);
      if (FLink) fd = FLink->Fd.Get();
    }
    if (closeRequested) {
      CloseNow();
      continue;
    }
    RunCommands();
    {
      std::lock_guard lock(FLock);
      if (FCloseRequested || FTerminated) continue;
      if (!FLink || FLink->Fd.Get() != fd) continue;  // closed by a command
      bool pending = false;
      if (reading && FLink->Ssl) pending = SSL_has_pending(FLink->Ssl.get()) == 1;
      if (pending) {
        reading = true;
        fd = -2;  // read at once, no wait
      }
    }
    {
      std::lock_guard lock(FCommandLock);
      if (!FCommands.empty()) continue;
    }
    bool readable = fd == -2;
    if (!readable) {
      pollfd p[2] = {{FWakeFd, POLLIN, 0}, {reading ? fd : -1, POLLIN, 0}};
      const int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno != EINTR) break;
      if (p[0].revents & POLLIN)
        while (::read(FWakeFd, drain, sizeof drain) > 0) {
        }
      readable = reading && (p[1].revents & (POLLIN | POLLHUP | POLLERR));
    }
    if (readable) ReadAvailable();
  }
}

void TqorTCPCLient_Common::RunCommands() {
  for (;;) {
    Command cmd;
    {
      std::lock_guard lock(FCommandLock);
      if (FCommands.empty()) return;
      cmd = std::move(FCommands.front());
      FCommands.pop_front();
    }
    try {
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
          WriteAll(cmd.Bytes);
          DoBytesWritten(cmd.Bytes.size());
          break;
        case tcmNone:
          break;
      }
    } catch (const Exception& e) {
      DoHTTP2Exception(Connection(), e.what(), &e);
    }
  }
}

void TqorTCPCLient_Common::WriteAll(const std::string& Bytes, bool Closing) {
  Link* link;
  {
    std::lock_guard lock(FLock);
    link = FCloseRequested && !Closing ? nullptr : FLink.get();
  }
  if (!link) return;  // no I/O handler: nothing to write to
  const int limit = Closing ? 1000 : FWriteTimeout > 0 ? FWriteTimeout : 10000;
  size_t done = 0;
  while (done < Bytes.size()) {
    if (link->Ssl) {
      ERR_clear_error();
      errno = 0;
      const int n = SSL_write(link->Ssl.get(), Bytes.data() + done, static_cast<int>(Bytes.size() - done));
      if (n > 0) {
        done += static_cast<size_t>(n);
        Throttle(static_cast<size_t>(n));
        continue;
      }
      const int err = SSL_get_error(link->Ssl.get(), n);
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        if (!WaitFd(link->Fd.Get(), err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, limit))
          throw Exception("Write timed out.");
        continue;
      }
      // A peer that has gone shows as EPIPE or ECONNRESET, not in the TLS error queue.
      std::string detail = SSLErrors();
      if (detail.empty()) detail = errno ? std::strerror(errno) : "connection closed";
      throw Exception("Write failed: " + detail);
    }
    const ssize_t n = ::send(link->Fd.Get(), Bytes.data() + done, Bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      Throttle(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFd(link->Fd.Get(), POLLOUT, limit)) throw Exception("Write timed out.");
      continue;
    }
    throw Exception("Write failed: " + std::string(std::strerror(errno)));
  }
}

void TqorTCPCLient_Common::ReadAvailable() {
  Link* link;
  {
    std::lock_guard lock(FLock);
    link = FLink.get();
  }
  if (!link) return;
  char buf[65536];
  for (;;) {
    ssize_t n;
    if (link->Ssl) {
      ERR_clear_error();
      const int r = SSL_read(link->Ssl.get(), buf, sizeof buf);
      if (r <= 0) {
        const int err = SSL_get_error(link->Ssl.get(), r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
        if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
          return ReadError("Connection Closed Gracefully.");
        return ReadError("Read failed: " + SSLErrors());
      }
      n = r;
    } else {
      n = ::recv(link->Fd.Get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n == 0) return ReadError("Connection Closed Gracefully.");
      if (n < 0) return ReadError("Read failed: " + std::string(std::strerror(errno)));
    }
    FLastReceiveTick.store(qorTickCountMs());
    Throttle(static_cast<size_t>(n));
    try {
      DoReadBytes(buf, static_cast<size_t>(n));
    } catch (const Exception& e) {
      return ReadError(e.what());
    }
    const auto stillOpen = [&] {
      std::lock_guard lock(FLock);
      return FLink.get() == link && !FCloseRequested;
    };
    if (!stillOpen()) return;
    // Flush what the engine answered before reading on; a queued command
    // may close the socket meanwhile.
    RunCommands();
    if (!stillOpen()) return;
  }
}

void TqorTCPCLient_Common::ReadError(const std::string& Message) {
  {
    std::lock_guard lock(FLock);
    FReading = false;
  }
  const Exception e(Message);
  auto conn = Connection();
  // The base closes the connection (and so runs the disconnect handling).
  DoHTTP2Exception(conn, Message, &e);
  if (!conn) CloseNow();
}

void TqorTCPCLient_Common::Throttle(size_t Bytes) {
  const int bps = FThrottleBitsPerSec.load();
  if (bps <= 0 || Bytes == 0) return;
  const auto wait = std::chrono::microseconds(static_cast<int64_t>(Bytes) * 8 * 1000000 / bps);
  std::unique_lock lock(FLock);
  FStateChanged.wait_for(lock, wait, [this] { return FTerminated || FCloseRequested; });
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
