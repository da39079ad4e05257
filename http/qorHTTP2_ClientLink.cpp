// The request client over its link: the connection made when the link is
// up and ended with it, and the driver's events that feed it.

#include <utility>

#include "common/qorDateTime.h"
#include "http/qorHTTP2_Client.h"

// ---------------------------------------------------------------- connection life

void TqorHTTP2CLient_Base::DoHTTP2Connect() {
  if (Destroying()) return;
  FTransport.StopWatchDog();
  std::shared_ptr<TqorHTTP2ConnectionClient> conn;
  try {
    conn = std::make_shared<TqorHTTP2ConnectionClient>(static_cast<TqorHTTP2ConnectionEvents*>(this), Host(), FSettings,
                                                       FHTTP2Options.FragmentedData(), LogIntercept().Active());
    conn->SetPort(Port());
    conn->SetReplyTimeout(ReplyTimeout());
    SetConnection(conn);
    if (TLS() && NegotiatedALPN() != "h2") {
      FTransport.SetConnectFailure("the server does not offer HTTP/2 (ALPN h2)");
      throw TqorHTTP2Exception("ALPN h2 is not supported.", 0, 0);
    }
    conn->Start();
    RequeuePendingRequests();
    NotifyHTTP2Connect(conn);
    StartWorker();
    if (HeartBeat().Enabled()) FTransport.StartHeartBeat();
    SetSendQueueEnabled(true);
  } catch (const Exception& e) {
    if (ConnectFailure().empty()) FTransport.SetConnectFailure(e.what());
    DoHTTP2Exception(conn, e.what(), &e);
  }
}

void TqorHTTP2CLient_Base::SetConnection(std::shared_ptr<TqorHTTP2ConnectionClient> Value) {
  const bool up = Value != nullptr;
  std::shared_ptr<TqorHTTP2ConnectionClient> old;
  {
    std::lock_guard lock(FConnectionLock);
    old = std::exchange(FConnection, std::move(Value));
  }
  // The old one is let go here, after the driver has heard of the change.
  FTransport.SetSessionUp(up);
}

int TqorHTTP2CLient_Base::ConnectBound() const {
  const int own = ConnectTimeout();
  return own > 0 ? own : ReplyTimeout();
}

void TqorHTTP2CLient_Base::SetReplyTimeout(int V) {
  FReplyTimeout.store(V);
  if (auto conn = Connection()) conn->SetReplyTimeout(V);
}

void TqorHTTP2CLient_Base::DoHTTP2Disconnect() {
  if (Destroying() || FDisconnecting.exchange(true)) return;
  SetSendQueueEnabled(false);
  StopWorker();
  FTransport.StopHeartBeat();
  if (auto conn = Connection()) {
    conn->ReleaseWaiter();
    // What the server never processed goes again on a new connection, at
    // once, whatever becomes of the rest.
    TqorHTTP2_Requests back;
    {
      std::lock_guard lock(FPendingLock);
      back.swap(FGivenBack);
    }
    const bool any = QueuedRequestCount() > 0 || PendingRequestCount() > 0;
    bool reconnect = false;
    if (any) {
      bool clear = true;
      NotifyHTTP2PendingRequests(conn, reconnect, clear);
      if (clear) ClearRequestLists(true, true);
    }
    if (!back.empty()) {
      RestoreGivenBack(back);
      reconnect = true;
    }
    if (reconnect) AddCommand(tcmActive);
    NotifyHTTP2Disconnect(conn);
    SetConnection(nullptr);
  }
  FDisconnecting.store(false);
}

void TqorHTTP2CLient_Base::DoHTTP2Exception(const std::shared_ptr<TqorHTTP2ConnectionClient>& Connection,
                                            const std::string& Message, const Exception* E) {
  OnConnectionEnded(Connection, heFailed, Message, E);
}

void TqorHTTP2CLient_Base::DoLinkEnded(const std::shared_ptr<TqorHTTP2ConnectionClient>& Connection, TqorLinkEnding How,
                                       const std::string& Message, const Exception* E) {
  OnConnectionEnded(Connection, How == lePeerClosed ? heGraceful : heFailed, Message, E);
}

void TqorHTTP2CLient_Base::OnConnectionEnded(const std::shared_ptr<TqorHTTP2ConnectionClient>& Connection,
                                             TqorHTTP2Ending How, const std::string& Message, const Exception* E) {
  if (Destroying()) return;
  const bool graceful = How == heGraceful;
  if (Connection) {
    Connection->SetLastError(Message);
    Connection->SetEnding(How);
    if (!graceful) {
      if (E)
        NotifyHTTP2Exception(Connection, *E);
      else
        NotifyHTTP2Exception(Connection, Exception(Message));
    }
    if (!Connection->Disconnected()) {
      Connection->SetDisconnected();
      FTransport.CloseSocket();
    }
    return;
  }
  if (graceful || !FOnHTTP2Exception) return;
  // As it was raised: a conditional would copy it down to the base class.
  if (E)
    FOnHTTP2Exception(this, nullptr, *E);
  else
    FOnHTTP2Exception(this, nullptr, Exception(Message));
}

bool TqorHTTP2CLient_Base::ConnectionBeginDrive() {
  // Asynchronous requests queued or awaiting replies keep the I/O thread on
  // the link.
  return QueuedRequestCount() == 0 && PendingRequestCount() == 0 && FTransport.BeginDrive();
}

void TqorHTTP2CLient_Base::DoReadBytes(const char* Data, size_t Size) {
  if (auto conn = Connection()) conn->Feed(Data, Size);
}

void TqorHTTP2CLient_Base::DoBytesWritten(size_t Size) {
  if (auto conn = Connection()) conn->Written(Size);
}

void TqorHTTP2CLient_Base::DoCommandDone(TqorTCPCommands aCommand, bool Succeeded) {
  if (aCommand == tcmActive && Succeeded) SetSendQueueEnabled(true);
  if (aCommand == tcmNotActive && Succeeded) SetSendQueueEnabled(false);
}

void TqorHTTP2CLient_Base::DoHeartBeatTick() {
  auto conn = Connection();
  if (!conn || conn->Disconnected()) return;
  try {
    const int64_t now = qorTickCountMs();
    if (const int64_t sent = conn->PingSentTick(); sent != 0) {
      // One PING in flight at a time; one that stays unanswered means the
      // peer or the path to it is gone, though the socket looks open.
      const int64_t limit = qorUnansweredPingLimitMs(HeartBeat());
      if (now - sent < limit) return;
      throw Exception("The server did not answer a PING within " + std::to_string(limit) +
                      " ms; the connection is closed.");
    }
    if (HeartBeat().HeartBeatType() == hbtOnlyIfNoMsgRcvInterval &&
        now - conn->LastPeerFrameTick() <= static_cast<int64_t>(HeartBeat().Interval()) * 1000)
      return;
    conn->Ping();
  } catch (const Exception& e) {
    DoHTTP2Exception(conn, e.what(), &e);
  }
}
