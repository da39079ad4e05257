#include "http/qorTCP_Link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "common/qorCharset.h"
#include "common/qorOpenSSL.h"

namespace {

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

struct TqorTCPLink::TState {
  UniqueFd Fd;
  std::shared_ptr<SSL_CTX> Ctx;  // shared with the connections of the same trust
  TSocketWire Wire;              // under the TLS session, which it outlives
  std::unique_ptr<SSL, SSLDeleter> Ssl;
};

// Plaintext taken for one send of its records; the output bound of the
// HTTP/2 side with its last frames fits.
constexpr size_t kGatherBytes = 128 * 1024;

TqorTCPLink::TqorTCPLink() : F(std::make_unique<TState>()) {}
TqorTCPLink::~TqorTCPLink() = default;

int TqorTCPLink::Fd() const { return F->Fd.Get(); }

void TqorTCPLink::SetTimeouts(int Ms) { ::SetTimeouts(F->Fd.Get(), Ms); }

bool TqorTCPLink::Wait(short Events, int Ms) const { return WaitFd(F->Fd.Get(), Events, Ms); }

void TqorTCPLink::Dial(const TDial& Options) {
  const bool viaProxy = Options.ViaProxy;
  const std::string& dialHost = Options.Host;
  const int dialPort = Options.Port;
  addrinfo hints{};
  hints.ai_family = Options.IPv6 ? AF_INET6 : AF_INET;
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
  const int bound = Options.LimitMs;
  for (addrinfo* ai = res; ai && F->Fd.Get() < 0; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) continue;
    if (Options.LingerState >= 0) {
      linger l{1, Options.LingerState};
      setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    if (Options.BoundPortMin > 0 || Options.BoundPortMax > 0)
      BindLocalPort(fd.Get(), ai->ai_family, Options.BoundPortMin, Options.BoundPortMax);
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
    F->Fd = std::move(fd);
  }
  if (F->Fd.Get() < 0)
    throw EConnectStep("Cannot connect to " + dialHost + ":" + std::to_string(dialPort) + ": " + lastError,
                       viaProxy ? "proxy " + dialHost + ":" + std::to_string(dialPort) + ": " + lastCause : lastCause);
}

void TqorTCPLink::StartTLS(std::shared_ptr<SSL_CTX> Ctx, const std::string& Host, const std::vector<std::string>& ALPN,
                           bool Verify, int LimitMs) {
  F->Ctx = std::move(Ctx);
  F->Ssl.reset(SSL_new(F->Ctx.get()));
  if (!F->Ssl) throw Exception("Cannot create the TLS session: " + SSLErrors());
  SSL* ssl = F->Ssl.get();
  // Set on the session, so that a context from OnSSLGetHandler gets them too.
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes the socket without close_notify has closed the
  // connection (HTTP/2 frames its own ends), not failed a read.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // One receive takes what has arrived, not a record header and then its
  // body; what is read ahead shows in SSL_has_pending.
  SSL_set_read_ahead(ssl, 1);
  std::string alpn;
  for (const auto& p : ALPN) {
    if (p.empty() || p.size() > 255) continue;
    alpn += static_cast<char>(p.size());
    alpn += p;
  }
  if (!alpn.empty())
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
  if (IsIPAddress(Host)) {
    if (Verify) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), Host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, Host.c_str());
    if (Verify) SSL_set1_host(ssl, Host.c_str());
  }
  F->Wire.Fd = F->Fd.Get();
  BIO* bio = NewNoSignalSocketBIO(&F->Wire);
  if (!bio) throw Exception("Cannot create the TLS socket layer: " + SSLErrors());
  SSL_set_bio(ssl, bio, bio);
  Handshake(ssl, LimitMs);
}

// Takes bytes (not always all of them); under TLS what it took may still
// wait for the socket (Pending) and goes before anything else.
TqorTCPLink::TResult TqorTCPLink::Send(const char* Data, size_t Size) {
  if (F->Ssl) {
    if (TResult r = Flush(); r.Status != lsDone) return r;
    ERR_clear_error();
    errno = 0;
    F->Wire.Gather = true;
    const int n = SSL_write(F->Ssl.get(), Data, ClampToInt(std::min(Size, kGatherBytes)));
    F->Wire.Gather = false;
    if (n > 0) {
      if (TResult r = Flush(); r.Status == lsFailed) return r;
      return {lsDone, static_cast<size_t>(n)};
    }
    const int err = SSL_get_error(F->Ssl.get(), n);
    if (err == SSL_ERROR_WANT_WRITE) return {lsWantWrite};
    if (err == SSL_ERROR_WANT_READ) return {lsWantRead};
    // A peer that has gone shows as EPIPE or ECONNRESET, not in the TLS error queue.
    std::string detail = SSLErrors();
    if (detail.empty()) detail = errno ? std::strerror(errno) : "connection closed";
    return {lsFailed, 0, detail};
  }
  for (;;) {
    const ssize_t n = ::send(F->Fd.Get(), Data, Size, MSG_NOSIGNAL);
    if (n > 0) return {lsDone, static_cast<size_t>(n)};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {lsWantWrite};
    return {lsFailed, 0, std::strerror(errno)};
  }
}

// Records taken by Send and not yet on the socket.
bool TqorTCPLink::Pending() const { return F->Wire.Sent < F->Wire.Out.size(); }
TqorTCPLink::TResult TqorTCPLink::Flush() {
  const int rc = F->Wire.Flush();
  if (rc > 0) return {lsDone};
  if (rc == 0) return {lsWantWrite};
  return {lsFailed, 0, std::strerror(errno)};
}

// lsClosed: the peer ended the connection in order (close_notify, or a
// plain end of the stream).
TqorTCPLink::TResult TqorTCPLink::Receive(char* Data, size_t Size) {
  if (F->Ssl) {
    ERR_clear_error();
    const int r = SSL_read(F->Ssl.get(), Data, ClampToInt(Size));
    if (r > 0) return {lsDone, static_cast<size_t>(r)};
    const int err = SSL_get_error(F->Ssl.get(), r);
    if (err == SSL_ERROR_WANT_READ) return {lsWantRead};
    if (err == SSL_ERROR_WANT_WRITE) return {lsWantWrite};
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) return {lsClosed};
    return {lsFailed, 0, SSLErrors()};
  }
  for (;;) {
    const ssize_t n = ::recv(F->Fd.Get(), Data, Size, 0);
    if (n > 0) return {lsDone, static_cast<size_t>(n)};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {lsWantRead};
    if (n == 0) return {lsClosed};
    return {lsFailed, 0, std::strerror(errno)};
  }
}

// The protocol the TLS handshake agreed on; empty in clear text.
std::string TqorTCPLink::ALPN() const {
  if (!F->Ssl) return {};
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(F->Ssl.get(), &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

// Decrypted bytes wait in the TLS layer, which the socket does not show.
bool TqorTCPLink::HasPending() const { return F->Ssl && SSL_has_pending(F->Ssl.get()) == 1; }

// Non-blocking: a close_notify at best.
void TqorTCPLink::Shutdown() {
  if (F->Ssl) SSL_shutdown(F->Ssl.get());
}
