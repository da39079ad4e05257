// The single wait slot of a synchronous request: armed before its frames
// leave, filled by its reply (or a redirect's), ended by a reset, a GOAWAY,
// the end of the connection or the time limit.

#include <chrono>
#include <mutex>

#include "http/qorHTTP2_ConnectionStreams.h"

void TqorHTTP2ConnectionClient::ArmWaitLocked(int32_t StreamId, TWait Wait) {
  std::lock_guard wl(FWaitLock);
  // A redirect's follow-up keeps what the waiter has seen so far.
  if (Wait != TWait::Redirect) {
    FWaitStream.reset();
    FWaitDisconnect = false;
  }
  FWaitReset = false;
  FWaitResetCode = 0;
  FWaitNotSent = false;
  FWaitUnprocessed = false;
  FWaitFailure.clear();
  FWaitStreamIdentifier = StreamId;
}

std::string TqorHTTP2ConnectionClient::NoReplyText(bool Ended, int Timeout) const {
  const int32_t awaited = FWaitStreamIdentifier;
  const bool goAway = FState.GoAwayReceived();
  if (!Ended) return NoReplyWithin(Timeout);
  if (FWaitNotSent) return "The connection was closing; the request was not sent";
  if (FWaitReset && !(goAway && awaited > FGoAwayLastStreamId.load()))
    return "The server reset the stream (code " + std::to_string(FWaitResetCode) + ")";
  // A GOAWAY that broke a rule is no ordinary close: the failure is told.
  if (goAway && FSentGoAwayError.load() == 0) return "The server closed the connection (GOAWAY)";
  std::string text = "The connection closed before the reply came";
  const std::string error = LastError();
  if (!error.empty() && Ending() != heGraceful) text += " (" + error + ")";
  return text;
}

bool TqorHTTP2ConnectionClient::AwaitLocked(TqorRankedLock& Lock, int Timeout, bool Driven) {
  // Armed before the frames left; a 302 answered meanwhile has already
  // moved it on to the follow-up stream, so leave it be.
  const auto over = [&] {
    return (FWaitStream && FWaitStream->StreamIdentifier == FWaitStreamIdentifier) || FWaitDisconnect || FWaitReset ||
           Disconnected();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  bool ended = over();
  while (Driven && !ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    Lock.unlock();
    const bool linked = FEvents->ConnectionDriveStep(static_cast<int>(left));
    Lock.lock();
    ended = over();
    // The link has gone under the drive: its close, on the I/O thread,
    // releases the wait.
    if (!linked) Driven = false;
  }
  if (!ended) ended = FWaitWake.wait_until(Lock, deadline, over);
  return ended;
}

void TqorHTTP2ConnectionClient::WaitResponse(int32_t, TqorStream* Content, int Timeout, bool Driven) {
  FResponse.Content().Clear();
  // Until a reply comes the record says none did: status 0.
  FResponse.Headers().Clear();
  FResponse.SetReason({});
  Content->SetPosition(0);
  FResponse.Content().WriteString(Content->ReadAll());
  std::shared_ptr<TqorHTTP2StreamResponse> captured;
  {
    TqorRankedLock wl(FWaitLock);
    const bool ended = AwaitLocked(wl, Timeout, Driven);
    if (FWaitStream && FWaitStream->StreamIdentifier == FWaitStreamIdentifier) {
      captured = FWaitStream;
      FWaitFailure.clear();
    } else {
      FWaitFailure = NoReplyText(ended, Timeout);
      // RFC 9113 section 6.8: a stream above the GOAWAY's last stream id was
      // not processed, whether the engine had written it or not.
      FWaitUnprocessed =
          ended && (FWaitNotSent || (FState.GoAwayReceived() && FWaitStreamIdentifier > FGoAwayLastStreamId.load()));
    }
    FWaitStreamIdentifier = 0;
  }
  if (captured)
    TakeReply(*captured, Content);
  else
    FResponse.SetReason(WaitFailure());
}

void TqorHTTP2ConnectionClient::TakeReply(const TqorHTTP2StreamResponse& Reply, TqorStream* Content) {
  // Cleared by the wait: the lines go straight into the list's kept storage.
  for (const auto& l : Reply.HeaderLines) FResponse.Headers().Add(l);
  if (!Reply.HasData) return;
  Content->WriteString(Reply.Data);
  Content->SetPosition(0);
  FResponse.Content().Clear();
  // The record mirrors the caller's stream; a memory stream is read in place.
  if (auto* memory = dynamic_cast<TqorMemoryStream*>(Content))
    FResponse.Content().WriteString(memory->DataString());
  else
    FResponse.Content().WriteString(Content->ReadAll());
  FResponse.Content().SetPosition(0);
  Content->SetPosition(0);
}

void TqorHTTP2ConnectionClient::DoStreamResponse(std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse) {
  int32_t waiting;
  {
    std::lock_guard wl(FWaitLock);
    waiting = FWaitStreamIdentifier;
  }
  const bool awaited = waiting != 0 && waiting == StreamResponse->StreamIdentifier;
  const auto location = StreamResponse->Status() == 302 ? StreamResponse->FindHeader("location") : std::nullopt;
  if (location && !location->empty() && StreamResponse->Request) {
    StreamResponse->Request->SetRedirect(true);
    // The awaited request's waiter moves on to the follow-up stream; a queued
    // request's follow-up takes the queued route.
    auto record = std::make_unique<TqorHTTP2Request>();
    record->Assign(*StreamResponse->Request);
    SendRequest(h2meGet, std::string(*location), std::move(record), nullptr, awaited ? TWait::Redirect : TWait::None,
                nullptr);
    return;
  }
  if (awaited && StreamResponse->Request) {
    std::lock_guard wl(FWaitLock);
    if (FWaitStreamIdentifier == StreamResponse->StreamIdentifier) {
      FWaitStream = std::move(StreamResponse);
      FWaitWake.notify_all();
      return;
    }
  }
  FEvents->OnConnectionStreamResponse(this, std::move(StreamResponse));
}

void TqorHTTP2ConnectionClient::ReleaseStream(int32_t StreamIdentifier) {
  std::lock_guard wl(FWaitLock);
  if (FWaitStream && FWaitStream->StreamIdentifier == StreamIdentifier) FWaitStream.reset();
}

std::shared_ptr<TqorHTTP2StreamResponse> TqorHTTP2ConnectionClient::TakeWaitStream() {
  std::lock_guard wl(FWaitLock);
  return FWaitStream;
}

void TqorHTTP2ConnectionClient::ReleaseWaiter() {
  std::lock_guard wl(FWaitLock);
  FWaitDisconnect = true;
  FState.AddDisconnected();
  FWaitWake.notify_all();
}

std::string TqorHTTP2ConnectionClient::WaitFailure() const {
  std::lock_guard wl(FWaitLock);
  return FWaitFailure;
}

bool TqorHTTP2ConnectionClient::WaitNotSent() const {
  std::lock_guard wl(FWaitLock);
  return FWaitNotSent;
}

bool TqorHTTP2ConnectionClient::WaitUnprocessed() const {
  std::lock_guard wl(FWaitLock);
  return FWaitUnprocessed;
}

std::string TqorHTTP2ConnectionClient::NoReplyWithin(int Timeout) const {
  const bool v6 = FAuthority.find(':') != std::string::npos;
  const std::string server = (v6 ? "[" + FAuthority + "]" : FAuthority) + ":" + std::to_string(FPort.load());
  const std::string limit =
      Timeout > 0 && Timeout % 1000 == 0 ? std::to_string(Timeout / 1000) + " s" : std::to_string(Timeout) + " ms";
  return "No reply from " + server + " within " + limit + ".";
}
