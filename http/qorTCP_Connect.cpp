#include "http/qorTCP_Connect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>

#include "common/qorOpenSSL.h"
#include "http/qorTCP_TLSContext.h"

namespace {

struct SSLCtxDeleter {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

// OpenSSL's error queue as one text.
constexpr auto SSLErrors = qorOpenSSLErrors;

void Dial(TqorTCPLink& L, const TqorTCPClient_Options& O, const TqorTCPConnectTarget& T) {
  TqorTCPLink::TDial d;
  d.ViaProxy = O.Proxy().Enabled();
  d.Host = d.ViaProxy ? O.Proxy().Host() : T.Host;
  d.Port = d.ViaProxy ? O.Proxy().Port() : T.Port;
  d.IPv6 = O.IPVersion() == ipv6;
  d.LingerState = O.LingerState();
  d.BoundPortMin = O.BoundPortMin();
  d.BoundPortMax = O.BoundPortMax();
  d.LimitMs = T.BoundMs;
  L.Dial(d);
}

// Version, verification, trust anchors, client certificate, groups.
void ConfigureContext(SSL_CTX* ctx, const TqorTCPTLS_Options& TLS, std::string& Password) {
  qorApplyTLSVersion(*ctx, TLS.Version());
  if (TLS.VerifyCertificate()) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!TLS.RootCertFile().empty()) {
      if (SSL_CTX_load_verify_locations(ctx, TLS.RootCertFile().c_str(), nullptr) != 1)
        throw Exception("Cannot load the root certificates " + TLS.RootCertFile() + ": " + SSLErrors());
    } else if (!qorUseDefaultTrust(ctx)) {
      throw Exception("Cannot set up the system's trusted certificates: " + SSLErrors());
    }
    if (TLS.VerifyDepth() > 0) SSL_CTX_set_verify_depth(ctx, TLS.VerifyDepth());
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  Password = TLS.Password();
  SSL_CTX_set_default_passwd_cb(ctx, qorKeyPasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &Password);
  if (!TLS.CertFile().empty() && SSL_CTX_use_certificate_chain_file(ctx, TLS.CertFile().c_str()) != 1)
    throw Exception("Cannot load the client certificate " + TLS.CertFile() + ": " + SSLErrors());
  if (!TLS.KeyFile().empty() && SSL_CTX_use_PrivateKey_file(ctx, TLS.KeyFile().c_str(), SSL_FILETYPE_PEM) != 1)
    throw Exception("Cannot load the client key " + TLS.KeyFile() + ": " + SSLErrors());
  const auto& ssl = TLS.OpenSSL_Options();
  if (!ssl.CurveList().empty() && SSL_CTX_set1_groups_list(ctx, ssl.CurveList().c_str()) != 1)
    throw Exception("Unsupported curve list " + ssl.CurveList() + ": " + SSLErrors());
}

// A context configured from the TLS options; the caller owns it.
SSL_CTX* BuildContext(const TqorTCPTLS_Options& TLS) {
  std::unique_ptr<SSL_CTX, SSLCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw EOpenSSLLoadError("Cannot create the TLS context: " + SSLErrors());
  std::string password;
  ConfigureContext(ctx.get(), TLS, password);
  // The key is loaded: the context, which may be shared, keeps no way back
  // to the password.
  SSL_CTX_set_default_passwd_cb(ctx.get(), nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
  OPENSSL_cleanse(password.data(), password.size());
  return ctx.release();
}

// The context from OnSSLGetHandler, else the one shared by the connections
// of the same TLS options (one of its own for a client with
// OnSSLAfterCreateHandler, which may change it).
std::shared_ptr<SSL_CTX> AcquireContext(const TqorTCPClient_Options& O, TqorPersistent* Sender) {
  const auto& tls = O.TLSOptions();
  std::shared_ptr<SSL_CTX> context;
  // Both TLS providers map to the linked OpenSSL.
  if (tls.OpenSSL_Options().LegacyProvider()) qorLoadOpenSSLLegacyProvider();
  SSL_CTX* supplied = nullptr;
  if (O.OnSSLGetHandler()) O.OnSSLGetHandler()(Sender, supplied);
  if (supplied) {
    SSL_CTX_up_ref(supplied);
    context.reset(supplied, SSLCtxDeleter());
  } else if (O.OnSSLAfterCreateHandler()) {
    // The handler may change the context: it gets one of its own.
    context.reset(BuildContext(tls), SSLCtxDeleter());
  } else {
    context = qorSharedTLSContext(qorTLSContextKey(tls), [&tls] { return BuildContext(tls); });
  }
  if (O.OnSSLAfterCreateHandler()) O.OnSSLAfterCreateHandler()(Sender, context.get());
  return context;
}

void SetStreaming(TqorTCPLink& L, const TqorTCPClient_Options& O) {
  // From here the I/O thread reads without blocking.
  L.SetTimeouts(0);
  const int Fd = L.Fd();
  if (O.WriteTimeout() > 0) {
    timeval tv{O.WriteTimeout() / 1000, (O.WriteTimeout() % 1000) * 1000};
    setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  if (O.TCPKeepAlive().Enabled()) {
    const int on = 1;
    const int idle = std::max(1, O.TCPKeepAlive().Time() / 1000);
    const int intvl = std::max(1, O.TCPKeepAlive().Interval() / 1000);
    setsockopt(Fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(Fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(Fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  }
  fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

std::unique_ptr<TqorTCPLink> qorOpenTCPLink(const TqorTCPClient_Options& O, const TqorTCPConnectTarget& T) {
  auto link = std::make_unique<TqorTCPLink>();
  // The handshakes (proxy, TLS) are bounded even where the read timeout is the
  // platform's unbounded default.
  const int handshakeMs = O.ReadTimeout() > 0 ? O.ReadTimeout() : 10000;
  Dial(*link, O, T);
  const int fd = link->Fd();
  const int nodelay = O.UseNagle() ? 0 : 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  link->SetTimeouts(handshakeMs);
  if (O.Proxy().Enabled()) qorProxyHandshake(fd, T.Host, T.Port, O.Proxy(), handshakeMs);
  if (O.TLS()) {
    const auto& tls = O.TLSOptions();
    link->StartTLS(AcquireContext(O, T.Sender), T.Host, tls.ALPNProtocols().Lines(), tls.VerifyCertificate(),
                   handshakeMs);
  }
  SetStreaming(*link, O);
  return link;
}
