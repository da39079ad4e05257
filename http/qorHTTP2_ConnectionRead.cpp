// Frames in: the peer's bytes fed to the engine, its callbacks turned into
// actions under the session lock, and the actions run once it is let go.

#include <algorithm>
#include <mutex>

#include "common/qorDateTime.h"
#include "http/qorHTTP2_ConnectionStreams.h"

bool TqorHTTP2ConnectionClient::CheckFirstFrame(const char* Data, size_t Size) {
  if (FFirstFrameChecked) return true;
  // The server's first frame must be SETTINGS.
  FFirstFrame.append(Data, std::min<size_t>(Size, 9 - FFirstFrame.size()));
  if (FFirstFrame.size() < 4) return true;
  FFirstFrameChecked = true;
  return static_cast<uint8_t>(FFirstFrame[3]) == NGHTTP2_SETTINGS;
}

void TqorHTTP2ConnectionClient::Feed(const char* Data, size_t Size) {
  std::vector<Action> actions;
  bool finished = false, ended = false;
  {
    std::lock_guard lock(FSessionLock);
    if (!CheckFirstFrame(Data, Size)) {
      TerminateLocked(NGHTTP2_PROTOCOL_ERROR);
      throw TqorHTTP2Exception("First frame received must be settings.", NGHTTP2_PROTOCOL_ERROR);
    }
    const ssize_t rc = nghttp2_session_mem_recv(FSession, reinterpret_cast<const uint8_t*>(Data), Size);
    if (FPeerFrameRead) {
      FPeerFrameRead = false;
      FLastPeerFrameTick.store(qorTickCountMs());
    }
    std::string fatal;
    if (rc < 0) {
      fatal = std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(rc));
      nghttp2_session_terminate_session(FSession, NGHTTP2_PROTOCOL_ERROR);
    }
    actions.swap(FActions);
    try {
      FlushLocked(!fatal.empty());
    } catch (const Exception& e) {
      if (fatal.empty()) fatal = e.what();
    }
    if (!fatal.empty()) actions.push_back({Action::Fatal, nullptr, fatal, nullptr});
    finished = !nghttp2_session_want_read(FSession) && !nghttp2_session_want_write(FSession);
    ended = !fatal.empty();
  }
  if (!ended && !finished) {
    // The answer to this read (the next requests, as streams closed) goes
    // out before the read's events run: the server works while the
    // handlers do, and the worker refills meanwhile.
    FEvents->ConnectionWriteNow();
    ReportClosedStreams();
  }
  // Given back before the GOAWAY's event, and before the end it may bring.
  ReportUnprocessed();
  RunActions(actions);
  ReportClosedStreams();
  if (finished && !Disconnected()) {
    // Both sides are done (GOAWAY exchanged): close the socket.
    ReportFinished();
  }
}

void TqorHTTP2ConnectionClient::RunActions(std::vector<Action>& Actions) {
  // A GOAWAY closes the connection: what came before it in the same read
  // (a completed reply on a stream it lets finish) is delivered first.
  std::stable_partition(Actions.begin(), Actions.end(), [](const Action& a) { return a.What != Action::GoAway; });
  for (auto& a : Actions) RunAction(a);
}

void TqorHTTP2ConnectionClient::RunAction(Action& A) {
  switch (A.What) {
    case Action::Completed:
      try {
        DoStreamResponse(std::move(A.Stream));
      } catch (const Exception& e) {
        FEvents->OnConnectionEnded(shared_from_this(), heFailed, e.what(), &e);
      }
      break;
    case Action::Fragment:
      FEvents->OnConnectionStreamResponseFragment(
          this, A.Stream ? std::shared_ptr<const TqorHTTP2Request>(A.Stream, A.Stream->Request.get()) : nullptr,
          std::move(A.Bytes));
      break;
    case Action::GoAway:
      RunGoAway(A.Detail->GoAwayInfo);
      break;
    case Action::RSTStream:
      FEvents->OnConnectionRSTStream(this, A.Detail->RSTInfo);
      break;
    case Action::PushPromise:
      if (FEvents->OnConnectionPushPromise(this, A.Detail->PushInfo)) RefusePush(A.Detail->PushInfo.PromisedStreamId);
      break;
    case Action::Fatal: {
      const TqorHTTP2Exception e(A.Bytes, NGHTTP2_PROTOCOL_ERROR);
      FEvents->OnConnectionEnded(shared_from_this(), heFailed, A.Bytes, &e);
      break;
    }
  }
}

void TqorHTTP2ConnectionClient::RunGoAway(const TqorHTTP2GoAwayProperty& GoAway) {
  FEvents->OnConnectionGoAway(this, GoAway);
  bool drain;
  {
    std::lock_guard lock(FSessionLock);
    // A graceful GOAWAY lets the streams at or below its last id finish
    // (the engine has closed those above it and starts no new one); the
    // read that ends the last of them closes the connection. A server
    // that found us too busy (ENHANCE_YOUR_CALM, "too_many_pings")
    // closes as gracefully: what it took, it answers.
    const uint32_t code = GoAway.ErrorCode;
    drain = (code == NGHTTP2_NO_ERROR || code == NGHTTP2_ENHANCE_YOUR_CALM) && nghttp2_session_want_read(FSession);
    if (!drain) TerminateLocked(NGHTTP2_NO_ERROR);
  }
  if (!drain) ReportFinished();
}

void TqorHTTP2ConnectionClient::ReportFinished() {
  // When the engine's GOAWAY answered a broken rule, the end is that failure.
  if (const uint32_t code = FSentGoAwayError.load()) {
    const TqorHTTP2Exception e(FSentGoAwayText, code);
    FEvents->OnConnectionEnded(shared_from_this(), heFailed, FSentGoAwayText, &e);
    return;
  }
  FEvents->OnConnectionEnded(shared_from_this(), heGraceful, "Connection Closed Gracefully.", nullptr);
}

void TqorHTTP2ConnectionClient::RefusePush(int32_t PromisedStreamId) {
  std::lock_guard lock(FSessionLock);
  nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, PromisedStreamId, NGHTTP2_REFUSED_STREAM);
  try {
    FlushLocked();
  } catch (const Exception&) {
  }
}

// ---------------------------------------------------------------- engine callbacks

int TqorHTTP2ConnectionClient::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<TqorHTTP2ConnectionClient*>(user);
  const bool push = frame->hd.type == NGHTTP2_PUSH_PROMISE;
  if (!push && frame->hd.type != NGHTTP2_HEADERS) return 0;
  const int32_t id = push ? frame->push_promise.promised_stream_id : frame->hd.stream_id;
  Stream* s = self->StreamOf(id);
  if (!s) {
    s = &self->NewStream();
    if (nghttp2_session_set_stream_user_data(session, id, s) != 0) {
      self->DropStream(*s);
      return 0;
    }
  }
  TqorHTTP2StreamResponse& r = self->Reply(*s);
  r.StreamIdentifier = id;
  if (push) r.PushPromise = true;
  // A reply's few fields without growing the list field by field.
  if (!push && r.HeaderLines.empty()) r.HeaderLines.reserve(8);
  return 0;
}

int TqorHTTP2ConnectionClient::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<TqorHTTP2ConnectionClient*>(user);
  const bool push = frame->hd.type == NGHTTP2_PUSH_PROMISE;
  Stream* s = self->StreamOf(push ? frame->push_promise.promised_stream_id : frame->hd.stream_id);
  if (!s || !s->Response) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (push)
    s->Response->PushHeaders.emplace_back(n, v);
  else
    s->Response->AddHeader(n, v);
  return 0;
}

void TqorHTTP2ConnectionClient::Complete(Stream& S, int32_t StreamId) {
  if (S.Completed) return;
  S.Completed = true;
  Reply(S).StreamIdentifier = StreamId;
  if (FFragmentedData == h2fdOnlyFragmented && S.Response->HasData) return;  // fragments only
  FActions.push_back({Action::Completed, S.Response, {}, nullptr});
}

void TqorHTTP2ConnectionClient::AddGoAwayAction(const nghttp2_frame* Frame) {
  // Seen before anyone is woken by this read: a caller whose reply came
  // with it must not start its next request here.
  FGoAwayLastStreamId.store(Frame->goaway.last_stream_id);
  FState.AddGoAway();
  Action a = Action::Described(Action::GoAway);
  auto& info = a.Detail->GoAwayInfo;
  info.LastStreamId = Frame->goaway.last_stream_id;
  info.ErrorCode = Frame->goaway.error_code;
  info.ErrorDescription = qorHTTP2ErrorDescription(Frame->goaway.error_code);
  info.AdditionalDebugData.assign(reinterpret_cast<const char*>(Frame->goaway.opaque_data),
                                  Frame->goaway.opaque_data_len);
  FActions.push_back(std::move(a));
}

int TqorHTTP2ConnectionClient::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<TqorHTTP2ConnectionClient*>(user);
  if (self->FLogFrames) self->LogFrame(false, frame);
  // PINGs are answered in order: an ACK answers every PING sent before it.
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK))
    self->FPingSentTick.store(0);
  else
    self->FPeerFrameRead = true;  // one clock reading per read, in Feed
  const int32_t id = frame->hd.stream_id;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)
        if (Stream* s = self->StreamOf(id)) self->Complete(*s, id);
      break;
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        // Applied by the engine before this call.
        self->FPeerStreamLimit.store(
            nghttp2_session_get_remote_settings(self->FSession, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
        self->FPeerSettings.store(true);
        self->FStreamsClosed.store(true);  // the owner looks at its window again
      }
      break;
    case NGHTTP2_GOAWAY:
      self->AddGoAwayAction(frame);
      break;
    case NGHTTP2_RST_STREAM: {
      Action a = Action::Described(Action::RSTStream);
      auto& info = a.Detail->RSTInfo;
      info.StreamId = id;
      info.ErrorCode = frame->rst_stream.error_code;
      info.ErrorDescription = qorHTTP2ErrorDescription(frame->rst_stream.error_code);
      self->FActions.push_back(std::move(a));
      break;
    }
    case NGHTTP2_PUSH_PROMISE: {
      Action a = Action::Described(Action::PushPromise);
      auto& info = a.Detail->PushInfo;
      info.StreamId = id;
      info.PromisedStreamId = frame->push_promise.promised_stream_id;
      if (Stream* s = self->StreamOf(info.PromisedStreamId); s && s->Response)
        info.Headers = qorHTTP2HeaderLines(s->Response->PushHeaders);
      self->FActions.push_back(std::move(a));
      break;
    }
    default:
      break;
  }
  return 0;
}

int TqorHTTP2ConnectionClient::OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                                           void* user) {
  auto* self = static_cast<TqorHTTP2ConnectionClient*>(user);
  Stream* s = self->StreamOf(id);
  if (!s) return 0;
  auto& r = self->Reply(*s);
  r.HasData = true;
  if (self->FFragmentedData != h2fdOnlyFragmented) r.Data.append(reinterpret_cast<const char*>(data), len);
  if (self->FFragmentedData != h2fdOnlyBuffer)
    self->FActions.push_back(
        {Action::Fragment, s->Response, std::string(reinterpret_cast<const char*>(data), len), nullptr});
  return 0;
}

int TqorHTTP2ConnectionClient::OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
  auto* self = static_cast<TqorHTTP2ConnectionClient*>(user);
  Stream* s = self->StreamOf(id);
  if (!s) return 0;
  // RFC 9113 section 6.8: above a GOAWAY's last stream id, not processed.
  if (!s->Completed && self->FState.GoAwayReceived() && id > self->FGoAwayLastStreamId.load())
    self->NoteUnprocessed(*s);
  if (!s->Completed) {
    // Reset (or refused) before it completed: a caller waiting for it gets
    // its empty result now rather than after the full wait.
    std::lock_guard wl(self->FWaitLock);
    if (self->FWaitStreamIdentifier == id) {
      self->FWaitReset = true;
      self->FWaitResetCode = error_code;
      self->FWaitWake.notify_all();
    }
  }
  self->DropStream(*s);
  return 0;
}
