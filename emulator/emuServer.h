// The emulator's transport: one TLS port serving HTTP/2 and HTTP/1.1 by ALPN
// on several threads, each with its own epoll loop, and a loopback-only plain
// HTTP/1.1 control port. Requests go to an emuService; its replies are
// carried out here (latency, holds, resets, GOAWAY, drops, trickles).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "emulator/emuService.h"

namespace emu {

struct emuServerOptions {
  std::string BindAddress = "127.0.0.1";
  int Port = 0;           // 0: a free port
  int ControlPort = 0;    // 0: a free port; -1: no control port
  int MetadataPort = -1;  // plain HTTP for the metadata server; 0: a free port; -1: none
  std::string MetadataBind = "127.0.0.1";
  int Threads = 0;                // 0: the number of cores, at most 8
  std::string CertFile, KeyFile;  // PEM; the server's certificate chain and key
  uint32_t MaxStreams = 100;      // SETTINGS_MAX_CONCURRENT_STREAMS, enforced with REFUSED_STREAM
  std::chrono::milliseconds IdleTimeout{180000};
  // A PING that comes sooner than this after the previous one while no stream
  // is open is a strike; more than PingStrikes strikes end the connection
  // with GOAWAY ENHANCE_YOUR_CALM "too_many_pings".
  std::chrono::milliseconds MinPingInterval{300000};
  int PingStrikes = 2;
  std::chrono::milliseconds Latency{0}, Jitter{0};
  // A new connection's first bytes (the TLS server's first flight) wait for
  // the latency too, so opening one costs a round trip.
  bool HandshakeLatency = false;
  size_t ClosedConnectionsKept = 100000;  // closed connections' records kept for the control API
  // How long a graceful GOAWAY's first notice precedes the final one.
  std::chrono::milliseconds GoAwayNotice{1000};
};

class emuServer {
 public:
  explicit emuServer(emuServerOptions Options);
  ~emuServer();
  emuServer(const emuServer&) = delete;
  emuServer& operator=(const emuServer&) = delete;

  // Reads the certificate and binds both ports, so Port() is known before the
  // service is made; throws with the file or address and the reason.
  void Listen();
  // Starts the threads and hands Service its control; Service must outlive
  // the server.
  void Start(emuService& Service);
  // Closes every connection and joins the threads; safe to call twice.
  void Stop();

  int Port() const;
  int ControlPort() const;   // -1 without a control port
  int MetadataPort() const;  // -1 without a metadata port
  const emuServerOptions& Options() const;
  emuTransportControl Control();

  struct Impl;

 private:
  std::unique_ptr<Impl> FImpl;
};

// "250ms", "3s", "2m", "1h", "0"; throws on anything else.
std::chrono::milliseconds emuParseDuration(const std::string& Text);
// "50ms", "50ms±10ms" (also "50ms+-10ms"): {base, jitter}.
std::pair<std::chrono::milliseconds, std::chrono::milliseconds> emuParseLatency(const std::string& Text);

}  // namespace emu
