#pragma once
// One connected socket, plain or under TLS, that the TCP driver owns: the
// dial (to the server, or to the proxy whose tunnel the client opens on Fd),
// the TLS handshake, then one way to send and one to receive.

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/qorBase_Classes.h"

// A connect step that failed: the message as the exception event shows it,
// and the cause in plain words for the caller of a synchronous verb.
class EConnectStep : public Exception {
 public:
  EConnectStep(const std::string& Msg, std::string Cause) : Exception(Msg), FCause(std::move(Cause)) {}
  const std::string& Cause() const { return FCause; }

 private:
  std::string FCause;
};

// What the driver moves bytes through once a link is up; a test puts one of
// its own under the driver.
//
// Send, Flush and Receive never block. They return lsDone with the bytes
// moved (Send may take fewer than offered; under TLS what it took may still
// wait for the socket, Pending, and Flush sends that before anything else);
// lsWantRead or lsWantWrite when the socket must be ready for that first
// (Wait, then call again); lsClosed when the peer ended the connection in
// order (close_notify, or a plain end of the stream; Receive only); lsFailed
// with Detail saying why. HasPending: received bytes wait in the link (the
// TLS layer), which polling Fd does not show. Shutdown sends a close_notify
// at best, without blocking; the socket closes with the link. Fd is what
// the driver polls for reading.
class TqorTCPLinkIO {
 public:
  enum TStatus { lsDone, lsWantRead, lsWantWrite, lsClosed, lsFailed };
  struct TResult {
    TResult(TStatus S, size_t N = 0, std::string Why = {}) : Status(S), Bytes(N), Detail(std::move(Why)) {}
    TStatus Status;
    size_t Bytes;
    std::string Detail;  // why it failed
  };
  virtual ~TqorTCPLinkIO() = default;
  virtual int Fd() const = 0;
  // Waits up to Ms (negative: no limit) for the link to be ready for Events.
  virtual bool Wait(short Events, int Ms) const = 0;
  virtual TResult Send(const char* Data, size_t Size) = 0;
  virtual bool Pending() const = 0;
  virtual TResult Flush() = 0;
  virtual TResult Receive(char* Data, size_t Size) = 0;
  virtual bool HasPending() const = 0;
  // The protocol the TLS handshake agreed on; empty in clear text.
  virtual std::string ALPN() const = 0;
  virtual void Shutdown() = 0;
};

class TqorTCPLink : public TqorTCPLinkIO {
 public:
  // Where and how to dial.
  struct TDial {
    std::string Host;  // the proxy's, when ViaProxy
    int Port = 0;
    bool ViaProxy = false;  // for the texts of a failure
    bool IPv6 = false;
    int LingerState = -1;  // SO_LINGER seconds; none below 0
    int BoundPortMin = 0, BoundPortMax = 0;
    int LimitMs = 0;  // one attempt's bound; 0: the platform's
  };

  TqorTCPLink();
  ~TqorTCPLink() override;
  TqorTCPLink(const TqorTCPLink&) = delete;
  TqorTCPLink& operator=(const TqorTCPLink&) = delete;

  // Resolves and connects, trying each address in turn; raises EConnectStep.
  void Dial(const TDial& Options);
  // The connected socket; -1 before Dial succeeded.
  int Fd() const override;
  // Receive and send time-outs of the socket while it blocks (0: none).
  void SetTimeouts(int Ms);
  bool Wait(short Events, int Ms) const override;
  // The TLS handshake on the blocking socket, within LimitMs; raises
  // EConnectStep (or Exception when the session cannot be made).
  void StartTLS(std::shared_ptr<SSL_CTX> Ctx, const std::string& Host, const std::vector<std::string>& ALPN,
                bool Verify, int LimitMs);

  TResult Send(const char* Data, size_t Size) override;
  bool Pending() const override;
  TResult Flush() override;
  TResult Receive(char* Data, size_t Size) override;
  std::string ALPN() const override;
  bool HasPending() const override;
  void Shutdown() override;

 private:
  struct TState;
  std::unique_ptr<TState> F;
};
