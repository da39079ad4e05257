#pragma once
// The connect steps of a TCP client, on the connecting thread: dial
// (resolve, bind, connect), the proxy's tunnel, TLS, then the socket set
// for streaming. Each step raises what failed (EConnectStep, or an
// exception of its own kind: a refused proxy login, a TLS library failure).

#include <memory>
#include <string>

#include "http/qorTCP_Link.h"
#include "http/qorTCP_Options.h"

// Where to connect and within what bound (one attempt's, ms; 0: the
// platform's). Sender is what the SSL handlers are called with.
struct TqorTCPConnectTarget {
  std::string Host;
  int Port = 0;
  int BoundMs = 0;
  TqorPersistent* Sender = nullptr;
};

std::unique_ptr<TqorTCPLink> qorOpenTCPLink(const TqorTCPClient_Options& Options, const TqorTCPConnectTarget& Target);
