#include "http/qorHTTP2_Connection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <typeinfo>
#include <utility>

#include "common/qorCharset.h"
#include "common/qorDateTime.h"

namespace {

std::string Trim(const std::string& s) { return std::string(qorTrimBlanks(s)); }

const char* FrameTypeName(uint8_t t) {
  switch (t) {
    case NGHTTP2_DATA:
      return "DATA";
    case NGHTTP2_HEADERS:
      return "HEADERS";
    case NGHTTP2_PRIORITY:
      return "PRIORITY";
    case NGHTTP2_RST_STREAM:
      return "RST_STREAM";
    case NGHTTP2_SETTINGS:
      return "SETTINGS";
    case NGHTTP2_PUSH_PROMISE:
      return "PUSH_PROMISE";
    case NGHTTP2_PING:
      return "PING";
    case NGHTTP2_GOAWAY:
      return "GOAWAY";
    case NGHTTP2_WINDOW_UPDATE:
      return "WINDOW_UPDATE";
    case NGHTTP2_CONTINUATION:
      return "CONTINUATION";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

std::vector<std::string> qorHTTP2HeaderLines(const TqorHTTP2HeaderList& h) {
  std::vector<std::string> out;
  out.reserve(h.size());
  for (const auto& [n, v] : h) {
    std::string& line = out.emplace_back();
    line.reserve(n.size() + 1 + v.size());
    line.append(n).append(1, '=').append(v);
  }
  return out;
}

struct TqorHTTP2ConnectionClient::Stream {
  // Made when the reply begins, on the thread that reads it and mostly
  // frees it; the request record waits here until then.
  std::shared_ptr<TqorHTTP2StreamResponse> Response;
  std::unique_ptr<TqorHTTP2Request> Request;
  // The request body to send, shared with a queued request that may be sent
  // again on a new connection.
  std::shared_ptr<const std::string> Body;
  size_t BodyOffset = 0;
  bool Completed = false;
  bool Unprocessed = false;                        // noted as never processed
  int32_t Id = 0;                                  // once the engine has given it one
  std::shared_ptr<const std::string> SentLogBody;  // for the traffic log
  TFields Fields;                                  // what the engine's header list points into
  std::list<Stream>::iterator Self;
};

// One per completed stream (and per fragment), so it stays small: the rare
// kinds keep their descriptions apart.
struct TqorHTTP2ConnectionClient::Action {
  enum Kind { Completed, Fragment, GoAway, RSTStream, PushPromise, Fatal } What;
  std::shared_ptr<TqorHTTP2StreamResponse> Stream;
  std::string Bytes;  // a fragment's bytes; the fatal error's text
  struct TDetail {
    TqorHTTP2GoAwayProperty GoAwayInfo;
    TqorHTTP2RSTStreamProperty RSTInfo;
    TqorHTTP2PushPromiseProperty PushInfo;
  };
  std::unique_ptr<TDetail> Detail;

  static Action Described(Kind What) { return {What, nullptr, {}, std::make_unique<TDetail>()}; }
};

nghttp2_session_callbacks* TqorHTTP2ConnectionClient::Callbacks() {
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(c, &OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, &OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(c, &OnFrameSend);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(c, &OnFrameNotSend);
    nghttp2_session_callbacks_set_send_data_callback(c, &SendBody);
    return c;
  }();
  return cbs;
}

TqorHTTP2ConnectionClient::TqorHTTP2ConnectionClient(TqorHTTP2ConnectionEvents* Events, const std::string& Host,
                                                     const TqorHTTP2Settings& Settings,
                                                     Th2FragmentedData FragmentedData, bool LogFrames)
    : FEvents(Events), FHost(Host), FAuthority(Trim(Host)), FFragmentedData(FragmentedData), FLogFrames(LogFrames) {
  FSettings.Assign(Settings);
  FLastPeerFrameTick.store(qorTickCountMs());
  if (nghttp2_session_client_new(&FSession, Callbacks(), this) != 0)
    throw TqorHTTP2Exception("Cannot create the HTTP/2 session.", NGHTTP2_INTERNAL_ERROR);
}

TqorHTTP2ConnectionClient::~TqorHTTP2ConnectionClient() {
  if (FSession) nghttp2_session_del(FSession);
}

// ---------------------------------------------------------------- streams

TqorHTTP2ConnectionClient::Stream* TqorHTTP2ConnectionClient::StreamOf(int32_t StreamId) const {
  if (StreamId <= 0) return nullptr;
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(FSession, StreamId));
}

TqorHTTP2ConnectionClient::Stream& TqorHTTP2ConnectionClient::NewStream() {
  // A closed stream's node is taken again: no allocation per stream, and no
  // free on the reading thread of a node another thread allocated.
  if (FFreeStreams.empty())
    FStreams.emplace_back();
  else
    FStreams.splice(FStreams.end(), FFreeStreams, FFreeStreams.begin());
  Stream& s = FStreams.back();
  s.Self = std::prev(FStreams.end());
  FOpenStreams.store(FStreams.size());
  return s;
}

void TqorHTTP2ConnectionClient::DropStream(Stream& S) {
  S.Response.reset();
  S.Request.reset();
  S.Body.reset();
  S.BodyOffset = 0;
  S.Completed = false;
  S.Unprocessed = false;
  S.Id = 0;
  S.SentLogBody.reset();
  // Kept for the next stream; never more nodes than were open at once.
  FFreeStreams.splice(FFreeStreams.begin(), FStreams, S.Self);
  FOpenStreams.store(FStreams.size());
  FStreamsClosed.store(true);
}

TqorHTTP2StreamResponse& TqorHTTP2ConnectionClient::Reply(Stream& S) {
  if (!S.Response) {
    S.Response = std::make_shared<TqorHTTP2StreamResponse>();
    S.Response->Request = std::move(S.Request);
  }
  return *S.Response;
}

void TqorHTTP2ConnectionClient::ReportClosedStreams() {
  if (FStreamsClosed.exchange(false)) FEvents->OnConnectionStreamsClosed(this);
}

void TqorHTTP2ConnectionClient::NoteUnprocessed(Stream& S) {
  const TqorHTTP2Request* r = S.Request ? S.Request.get() : S.Response ? S.Response->Request.get() : nullptr;
  if (S.Unprocessed || !r || r->ID().empty()) return;
  S.Unprocessed = true;
  FUnprocessed.push_back(r->ID());
  FAnyUnprocessed.store(true);
}

void TqorHTTP2ConnectionClient::ReportUnprocessed() {
  if (!FAnyUnprocessed.load()) return;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(FSessionLock);
    ids.swap(FUnprocessed);
    FAnyUnprocessed.store(false);
  }
  if (!ids.empty()) FEvents->OnConnectionUnprocessed(this, ids);
}

// ---------------------------------------------------------------- engine I/O

void TqorHTTP2ConnectionClient::Start() {
  std::vector<nghttp2_settings_entry> iv = {
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, FSettings.HeaderTableSize()},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, FSettings.EnablePush() ? 1u : 0u},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, FSettings.MaxConcurrentStreams()},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, FSettings.InitialWindowSize()},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, FSettings.MaxFrameSize()},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, FSettings.MaxHeaderListSize()},
  };
  // 0 is the setting's initial value; only a client that enables it says so.
  if (FSettings.EnableConnectProtocol()) iv.push_back({NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1});
  std::lock_guard lock(FSessionLock);
  const int rc = nghttp2_submit_settings(FSession, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  if (rc != 0) throw TqorHTTP2Exception(std::string("Cannot queue SETTINGS: ") + nghttp2_strerror(rc));
  FlushLocked();
}

bool TqorHTTP2ConnectionClient::OutputFull() const {
  return !FOutAll && FQueuedBytes.load() + FOut.size() >= kOutputBound;
}

void TqorHTTP2ConnectionClient::FlushLocked(bool All) {
  // Frames are gathered in FOut (the engine's own bytes, and the bodies'
  // DATA frames that SendBody puts there straight from the shared body).
  FOut.clear();
  FOutAll = All;
  FOutStream = 0;
  while (!OutputFull()) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(FSession, &data);
    if (n < 0) {
      FOut.clear();
      throw TqorHTTP2Exception(std::string("HTTP/2 send failed: ") + nghttp2_strerror(static_cast<int>(n)));
    }
    if (n == 0) break;
    FOut.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (FOut.empty()) return;
  const size_t queued = FQueuedBytes.fetch_add(FOut.size()) + FOut.size();
  size_t peak = FPeakQueuedBytes.load();
  while (queued > peak && !FPeakQueuedBytes.compare_exchange_weak(peak, queued)) {
  }
  // The session lock is held, so the bytes queue in the session's order.
  FEvents->ConnectionSend(FOut);
  FOut.clear();
}

void TqorHTTP2ConnectionClient::HoldFlush() {
  std::lock_guard lock(FSessionLock);
  ++FFlushHolds;
}

void TqorHTTP2ConnectionClient::ReleaseFlush() {
  {
    std::lock_guard lock(FSessionLock);
    // A connection that has ended sends nothing more: its bytes would reach
    // whatever link comes next.
    if (FFlushHolds > 0 && --FFlushHolds == 0 && FSession && !Disconnected()) FlushLocked();
  }
  ReportUnprocessed();
}

void TqorHTTP2ConnectionClient::Written(size_t Size) {
  size_t queued = FQueuedBytes.load();
  while (!FQueuedBytes.compare_exchange_weak(queued, queued - std::min(queued, Size))) {
  }
  {
    std::lock_guard lock(FSessionLock);
    if (FQueuedBytes.load() < kOutputBound && nghttp2_session_want_write(FSession)) FlushLocked();
  }
  ReportUnprocessed();
  ReportClosedStreams();
}

void TqorHTTP2ConnectionClient::TerminateLocked(uint32_t ErrorCode) {
  nghttp2_session_terminate_session(FSession, ErrorCode);
  try {
    FlushLocked(true);
  } catch (const Exception&) {
  }
}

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
    FEvents->OnConnectionEnded(shared_from_this(), heGraceful, "Connection Closed Gracefully.", nullptr);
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
    case Action::GoAway: {
      FEvents->OnConnectionGoAway(this, A.Detail->GoAwayInfo);
      bool drain;
      {
        std::lock_guard lock(FSessionLock);
        // A graceful GOAWAY lets the streams at or below its last id finish
        // (the engine has closed those above it and starts no new one); the
        // read that ends the last of them closes the connection. A server
        // that found us too busy (ENHANCE_YOUR_CALM, "too_many_pings")
        // closes as gracefully: what it took, it answers.
        const uint32_t code = A.Detail->GoAwayInfo.ErrorCode;
        drain = (code == NGHTTP2_NO_ERROR || code == NGHTTP2_ENHANCE_YOUR_CALM) && nghttp2_session_want_read(FSession);
        if (!drain) TerminateLocked(NGHTTP2_NO_ERROR);
      }
      if (!drain) FEvents->OnConnectionEnded(shared_from_this(), heGraceful, "Connection Closed Gracefully.", nullptr);
      break;
    }
    case Action::RSTStream:
      FEvents->OnConnectionRSTStream(this, A.Detail->RSTInfo);
      break;
    case Action::PushPromise:
      if (FEvents->OnConnectionPushPromise(this, A.Detail->PushInfo)) {
        std::lock_guard lock(FSessionLock);
        nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, A.Detail->PushInfo.PromisedStreamId,
                                  NGHTTP2_REFUSED_STREAM);
        try {
          FlushLocked();
        } catch (const Exception&) {
        }
      }
      break;
    case Action::Fatal: {
      const TqorHTTP2Exception e(A.Bytes, NGHTTP2_PROTOCOL_ERROR);
      FEvents->OnConnectionEnded(shared_from_this(), heFailed, A.Bytes, &e);
      break;
    }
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
  FGoAwayReceived.store(true);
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
  if (!s->Completed && self->FGoAwayReceived.load() && id > self->FGoAwayLastStreamId.load()) self->NoteUnprocessed(*s);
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

int TqorHTTP2ConnectionClient::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<TqorHTTP2ConnectionClient*>(user);
  if (self->FLogFrames) self->LogFrame(true, frame);
  return 0;
}

int TqorHTTP2ConnectionClient::OnFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
  auto* self = static_cast<TqorHTTP2ConnectionClient*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (Stream* s = self->StreamOf(frame->hd.stream_id)) self->NoteUnprocessed(*s);
    std::lock_guard wl(self->FWaitLock);
    if (self->FWaitStreamIdentifier == frame->hd.stream_id) {
      self->FWaitReset = true;
      self->FWaitNotSent = true;
      self->FWaitWake.notify_all();
    }
  }
  return 0;
}

ssize_t TqorHTTP2ConnectionClient::ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                                            nghttp2_data_source* source, void*) {
  // Only the frame's size: SendBody puts the bytes into the output itself,
  // without a stop in the engine's frame buffer.
  auto* s = static_cast<Stream*>(source->ptr);
  const size_t left = s->Body->size() - s->BodyOffset;
  const size_t n = std::min(length, left);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (n == left) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int TqorHTTP2ConnectionClient::SendBody(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                                        nghttp2_data_source* source, void* user) {
  auto* self = static_cast<TqorHTTP2ConnectionClient*>(user);
  auto* s = static_cast<Stream*>(source->ptr);
  // At the bound the frame waits for the link to drain, but the frame that
  // ends a body whose previous frame is in this output goes with it: a
  // tail of its own would cost a write (and a TLS record) for a few bytes.
  const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (self->OutputFull() && !(ends && self->FOutStream == frame->hd.stream_id)) return NGHTTP2_ERR_WOULDBLOCK;
  std::string& out = self->FOut;
  const size_t pad = frame->data.padlen;
  out.reserve(out.size() + 9 + pad + length);
  out.append(reinterpret_cast<const char*>(framehd), 9);
  if (pad > 0) out.push_back(static_cast<char>(pad - 1));
  out.append(s->Body->data() + s->BodyOffset, length);
  if (pad > 1) out.append(pad - 1, '\0');
  self->FOutStream = frame->hd.stream_id;
  s->BodyOffset += length;
  if (s->BodyOffset >= s->Body->size()) {
    if (self->FLogFrames) s->SentLogBody = s->Body;
    s->Body.reset();
    s->BodyOffset = 0;
  }
  return 0;
}

// ---------------------------------------------------------------- traffic log

void TqorHTTP2ConnectionClient::LogFrame(bool Sent, const nghttp2_frame* Frame) {
  auto& log = FEvents->ConnectionLog();
  const auto line = [&](const std::string& t) { Sent ? log.Sent(t) : log.Recv(t); };
  std::string flags;
  auto flag = [&](uint8_t f, const char* name) {
    if (Frame->hd.flags & f) flags += std::string(" ") + name;
  };
  const uint8_t t = Frame->hd.type;
  if (t == NGHTTP2_SETTINGS || t == NGHTTP2_PING) flag(NGHTTP2_FLAG_ACK, "ACK");
  if (t == NGHTTP2_DATA || t == NGHTTP2_HEADERS) flag(NGHTTP2_FLAG_END_STREAM, "END_STREAM");
  if (t == NGHTTP2_HEADERS || t == NGHTTP2_PUSH_PROMISE) flag(NGHTTP2_FLAG_END_HEADERS, "END_HEADERS");
  std::string head = std::string(FrameTypeName(t)) + " stream=" + std::to_string(Frame->hd.stream_id) +
                     " length=" + std::to_string(Frame->hd.length) + (flags.empty() ? "" : " flags:" + flags);
  if (t == NGHTTP2_GOAWAY)
    head += " last_stream_id=" + std::to_string(Frame->goaway.last_stream_id) +
            " error_code=" + std::to_string(Frame->goaway.error_code);
  if (t == NGHTTP2_RST_STREAM) head += " error_code=" + std::to_string(Frame->rst_stream.error_code);
  if (t == NGHTTP2_PUSH_PROMISE) head += " promised_stream=" + std::to_string(Frame->push_promise.promised_stream_id);
  line(head);
  LogFrameBody(Sent, Frame, line);
}

void TqorHTTP2ConnectionClient::LogFrameBody(bool Sent, const nghttp2_frame* Frame,
                                             const std::function<void(const std::string&)>& Line) {
  const uint8_t t = Frame->hd.type;
  const Stream* s = StreamOf(Frame->hd.stream_id);
  if (t == NGHTTP2_HEADERS) {
    if (Sent) {
      for (size_t i = 0; i < Frame->headers.nvlen; ++i) {
        const auto& nv = Frame->headers.nva[i];
        Line("  " + qorMaskLogHeader(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                                     std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen)));
      }
    } else if (s && s->Response) {
      for (const auto& l : s->Response->HeaderLines) {
        const size_t eq = l.find('=');
        Line("  " + qorMaskLogHeader(l.substr(0, eq), l.substr(eq + 1)));
      }
    }
  } else if (t == NGHTTP2_DATA && (Frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && s) {
    // The whole body at once, so a secret never straddles two lines unmasked.
    static const std::string kNone;
    const std::string& body =
        Sent ? (s->SentLogBody ? *s->SentLogBody : kNone) : (s->Response ? s->Response->Data : kNone);
    Line("  DATA " + qorMaskLogText(body));
  }
}

// ---------------------------------------------------------------- requests

int32_t TqorHTTP2ConnectionClient::Get(const std::string& Path, TqorStream* ResponseContent,
                                       const TqorHTTP2Request* Request) {
  return DoSendRequest(h2meGet, Path, Request, ResponseContent, nullptr);
}
int32_t TqorHTTP2ConnectionClient::Delete(const std::string& Path, TqorStream* ResponseContent,
                                          const TqorHTTP2Request* Request) {
  return DoSendRequest(h2meDelete, Path, Request, ResponseContent, nullptr);
}
int32_t TqorHTTP2ConnectionClient::Options(const std::string& Path, TqorStream* ResponseContent,
                                           const TqorHTTP2Request* Request) {
  return DoSendRequest(h2meOptions, Path, Request, ResponseContent, nullptr);
}
int32_t TqorHTTP2ConnectionClient::Trace(const std::string& Path, TqorStream* ResponseContent,
                                         const TqorHTTP2Request* Request) {
  return DoSendRequest(h2meTrace, Path, Request, ResponseContent, nullptr);
}
int32_t TqorHTTP2ConnectionClient::Connect(const std::string& Path, TqorStream* ResponseContent,
                                           const TqorHTTP2Request* Request) {
  return DoSendRequest(h2meConnect, Path, Request, ResponseContent, nullptr);
}
int32_t TqorHTTP2ConnectionClient::Post(const std::string& Path, TqorStream* Source, const TqorHTTP2Request* Request,
                                        TqorStream* ResponseContent) {
  return DoSendRequest(h2mePost, Path, Request, ResponseContent, Source);
}
int32_t TqorHTTP2ConnectionClient::Put(const std::string& Path, TqorStream* Source, const TqorHTTP2Request* Request,
                                       TqorStream* ResponseContent) {
  return DoSendRequest(h2mePut, Path, Request, ResponseContent, Source);
}
int32_t TqorHTTP2ConnectionClient::Patch(const std::string& Path, TqorStream* Source, const TqorHTTP2Request* Request,
                                         TqorStream* ResponseContent) {
  return DoSendRequest(h2mePatch, Path, Request, ResponseContent, Source);
}
int32_t TqorHTTP2ConnectionClient::Head(const std::string& Path, const TqorHTTP2Request* Request) {
  return DoSendRequest(h2meHead, Path, Request, nullptr, nullptr);
}

int32_t TqorHTTP2ConnectionClient::DoSendRequest(Th2Methods Method, const std::string& Path,
                                                 const TqorHTTP2Request* Request, TqorStream* ResponseContent,
                                                 TqorStream* Source) {
  std::unique_ptr<TqorHTTP2Request> record;
  if (Request) {
    record = std::make_unique<TqorHTTP2Request>();
    record->Assign(*Request);
  }
  return Send(Method, Path, std::move(record), qorHTTP2BodyOf(Source), ResponseContent);
}

int32_t TqorHTTP2ConnectionClient::Send(Th2Methods Method, const std::string& Path,
                                        std::unique_ptr<TqorHTTP2Request> Request,
                                        std::shared_ptr<const std::string> Body, TqorStream* ResponseContent) {
  return SendRequest(Method, Path, std::move(Request), std::move(Body), ResponseContent ? TWait::Reply : TWait::None,
                     ResponseContent);
}

std::shared_ptr<const std::string> qorHTTP2BodyOf(TqorStream* Source) {
  if (!Source) return nullptr;
  Source->SetPosition(0);
  // Read at its size in one piece: through a small buffer and a growing
  // string a 64 KiB body cost more than its encryption.
  auto body = std::make_shared<std::string>();
  const int64_t size = Source->Size();
  if (size > 0) {
    body->resize(static_cast<size_t>(size));
    size_t got = 0;
    while (got < body->size()) {
      const size_t n = Source->Read(body->data() + got, body->size() - got);
      if (n == 0) break;
      got += n;
    }
    body->resize(got);
  }
  // A stream that knows no size, or grew meanwhile: the rest as it comes.
  body->append(Source->ReadAll());
  return body;
}

struct TqorHTTP2LentBody::TLoan {
  std::string Bytes;
  std::atomic<bool> Back{false};  // the last holder of the body has let go
};

TqorHTTP2LentBody::TqorHTTP2LentBody(TqorStream* Source, bool Shared) {
  // Exactly the plain class: a derived one may read other bytes than it holds.
  if (!Source || Shared || typeid(*Source) != typeid(TqorMemoryStream)) {
    FBody = qorHTTP2BodyOf(Source);
    return;
  }
  FMemory = static_cast<TqorMemoryStream*>(Source);
  FLoan = std::make_shared<TLoan>();
  FMemory->SwapData(FLoan->Bytes);
  FBody = std::shared_ptr<const std::string>(
      &FLoan->Bytes, [loan = FLoan](const std::string*) { loan->Back.store(true, std::memory_order_release); });
}

TqorHTTP2LentBody::~TqorHTTP2LentBody() {
  if (!FMemory) return;
  FBody.reset();
  std::string bytes;
  if (FLoan->Back.load(std::memory_order_acquire))
    bytes.swap(FLoan->Bytes);
  else
    bytes = FLoan->Bytes;  // the sender keeps its bytes
  FMemory->SwapData(bytes);
  FMemory->Seek(0, TqorSeekOrigin::soEnd);
}

TqorHTTP2ConnectionClient::TFields TqorHTTP2ConnectionClient::HeaderFields(Th2Methods Method, const std::string& Path,
                                                                           const TqorHTTP2Request* Record,
                                                                           const std::string* Body) {
  TFields fields;
  if (FEvents->ConnectionEditsHeaders()) {
    TqorStringList lines;
    lines.Add(std::string(":method: ") + qorH2MethodText(Method));
    lines.Add(":scheme: https");
    lines.Add(":path: " + Path);
    lines.Add(":authority: " + FHost);
    if (Body) lines.Add("content-length: " + std::to_string(Body->size()));
    if (Record) {
      for (auto& l : Record->HeaderLines()) lines.Add(std::move(l));
    } else {
      lines.Add("accept: text/html");
    }
    FEvents->OnConnectionBeforeRequest(this, lines);
    fields.Edited = true;
    fields.Own.reserve(lines.Count());
    for (const auto& l : lines) qorHTTP2AddFieldLine(fields.Own, l);
    fields.SharedAt = fields.Own.size();
    return fields;
  }
  // The same fields, built as such; those of the record's values are shared
  // by the requests sent with the same values. The pseudo-fields point into
  // the record, the host and the method's text.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (!Path.empty() && (blank(Path.front()) || blank(Path.back()))) {
    fields.Trimmed = true;
    fields.Path = Trim(Path);
  }
  if (Body) fields.Length = std::to_string(Body->size());
  if (!Record) {
    fields.Bare = true;
    return fields;
  }
  fields.Shared = Record->ValueFields();
  Record->AddListFields(fields.Own);
  return fields;
}

void TqorHTTP2ConnectionClient::FieldArrayLocked(Th2Methods Method, const Stream& S) {
  const TFields& f = S.Fields;
  FNva.clear();
  // Names are lower-case already, as the engine would make them on a copy.
  const auto add = [this](std::string_view n, std::string_view v) {
    FNva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
  };
  if (!f.Edited) {
    add(":method", qorH2MethodText(Method));
    add(":scheme", "https");
    add(":path", f.Trimmed ? std::string_view(f.Path) : std::string_view(S.Request->URL()));
    add(":authority", FAuthority);
    if (!f.Length.empty()) add("content-length", f.Length);
    if (f.Bare) add("accept", "text/html");
  }
  for (size_t i = 0; i < f.SharedAt; ++i) add(f.Own[i].first, f.Own[i].second);
  if (f.Shared)
    for (const auto& [n, v] : *f.Shared) add(n, v);
  for (size_t i = f.SharedAt; i < f.Own.size(); ++i) add(f.Own[i].first, f.Own[i].second);
}

int32_t TqorHTTP2ConnectionClient::SendRequest(Th2Methods Method, const std::string& Path,
                                               std::unique_ptr<TqorHTTP2Request> Record,
                                               std::shared_ptr<const std::string> Body, TWait Wait,
                                               TqorStream* ResponseContent) {
  const bool bare = !Record;
  auto copy = bare ? std::make_unique<TqorHTTP2Request>() : std::move(Record);
  copy->SetMethod(Method);
  copy->SetURL(Path);
  TFields fields = HeaderFields(Method, Path, bare ? nullptr : copy.get(), Body.get());

  // Alone on the connection, the caller drives the link through its
  // exchange; the drive starts before its frames are queued, so that they
  // are not handed to the I/O thread.
  bool driven = false;
  if (Wait == TWait::Reply) {
    bool alone;
    {
      std::lock_guard lock(FSessionLock);
      alone = FStreams.empty() && FFlushHolds == 0;
    }
    driven = alone && FEvents->ConnectionBeginDrive();
  }
  struct TDrive {
    TqorHTTP2ConnectionEvents* Events;
    bool On;
    ~TDrive() {
      if (On) Events->ConnectionEndDrive();
    }
  } drive{FEvents, driven};
  int32_t id;
  {
    std::lock_guard lock(FSessionLock);
    if (GoingAway()) throw EHTTP2NotSent("The connection is closed.");
    Stream& stream = NewStream();
    const bool hasBody = Body != nullptr;
    stream.Body = std::move(Body);
    stream.Request = std::move(copy);
    stream.Fields = std::move(fields);
    FieldArrayLocked(Method, stream);
    nghttp2_data_provider prd{};
    prd.source.ptr = &stream;
    prd.read_callback = &ReadBody;
    id = nghttp2_submit_request(FSession, nullptr, FNva.data(), FNva.size(), hasBody ? &prd : nullptr, &stream);
    if (id < 0) {
      DropStream(stream);
      throw TqorHTTP2Exception(std::string("Cannot send the request: ") + nghttp2_strerror(id));
    }
    stream.Id = id;
    // The wait slot is armed before the frames leave, so a fast reply
    // cannot arrive before anyone waits for it.
    if (Wait != TWait::None) ArmWaitLocked(id, Wait);
    if (FFlushHolds == 0 || Wait != TWait::None) FlushLocked();
  }
  ReportUnprocessed();
  if (Wait == TWait::Reply) WaitResponse(id, ResponseContent, FReplyTimeout.load(), driven);
  return id;
}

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
  const bool goAway = FGoAwayReceived.load();
  if (!Ended) return NoReplyWithin(Timeout);
  if (FWaitNotSent) return "The connection was closing; the request was not sent";
  if (FWaitReset && !(goAway && awaited > FGoAwayLastStreamId.load()))
    return "The server reset the stream (code " + std::to_string(FWaitResetCode) + ")";
  if (goAway) return "The server closed the connection (GOAWAY)";
  std::string text = "The connection closed before the reply came";
  const std::string error = LastError();
  if (!error.empty() && Ending() != heGraceful) text += " (" + error + ")";
  return text;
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
      wl.unlock();
      const bool linked = FEvents->ConnectionDriveStep(static_cast<int>(left));
      wl.lock();
      ended = over();
      // The link has gone under the drive: its close, on the I/O thread,
      // releases the wait.
      if (!linked) Driven = false;
    }
    if (!ended) ended = FWaitWake.wait_until(wl, deadline, over);
    if (FWaitStream && FWaitStream->StreamIdentifier == FWaitStreamIdentifier) {
      captured = FWaitStream;
      FWaitFailure.clear();
    } else {
      FWaitFailure = NoReplyText(ended, Timeout);
      // RFC 9113 section 6.8: a stream above the GOAWAY's last stream id was
      // not processed, whether the engine had written it or not.
      FWaitUnprocessed =
          ended && (FWaitNotSent || (FGoAwayReceived.load() && FWaitStreamIdentifier > FGoAwayLastStreamId.load()));
    }
    FWaitStreamIdentifier = 0;
  }
  if (!captured) {
    FResponse.SetReason(WaitFailure());
    return;
  }
  // Cleared above: the lines go straight into the list's kept storage.
  for (const auto& l : captured->HeaderLines) FResponse.Headers().Add(l);
  if (captured->HasData) {
    Content->WriteString(captured->Data);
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

uint32_t TqorHTTP2ConnectionClient::PeerMaxConcurrentStreams() {
  std::lock_guard lock(FSessionLock);
  return nghttp2_session_get_remote_settings(FSession, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

// ---------------------------------------------------------------- control

void TqorHTTP2ConnectionClient::Ping() {
  std::lock_guard lock(FSessionLock);
  if (Disconnected()) return;
  nghttp2_submit_ping(FSession, NGHTTP2_FLAG_NONE, nullptr);
  if (FPingSentTick.load() == 0) FPingSentTick.store(qorTickCountMs());
  FlushLocked();
}

void TqorHTTP2ConnectionClient::GoAway(uint32_t ErrorCode, const std::string& Description) {
  std::lock_guard lock(FSessionLock);
  if (Disconnected()) return;
  const int32_t last = nghttp2_session_get_last_proc_stream_id(FSession);
  nghttp2_submit_goaway(FSession, NGHTTP2_FLAG_NONE, last, ErrorCode,
                        reinterpret_cast<const uint8_t*>(Description.data()), Description.size());
  // The close follows at once: what the engine holds goes out now.
  FlushLocked(true);
}

void TqorHTTP2ConnectionClient::ReleaseWaiter() {
  std::lock_guard wl(FWaitLock);
  FWaitDisconnect = true;
  FDisconnected.store(true);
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

void TqorHTTP2ConnectionClient::CancelRequest(const std::string& ID) {
  std::lock_guard lock(FSessionLock);
  if (Disconnected() || ID.empty()) return;
  for (auto& s : FStreams) {
    const TqorHTTP2Request* r = s.Request ? s.Request.get() : s.Response ? s.Response->Request.get() : nullptr;
    if (!r || s.Completed || s.Id <= 0 || r->ID() != ID) continue;
    nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, s.Id, NGHTTP2_CANCEL);
    try {
      FlushLocked();
    } catch (const Exception&) {
      // The connection failed; its end is reported by the link.
    }
    return;
  }
}

std::string TqorHTTP2ConnectionClient::LastError() const {
  std::lock_guard lock(FErrorLock);
  return FLastError;
}

void TqorHTTP2ConnectionClient::SetLastError(const std::string& Message) {
  std::lock_guard lock(FErrorLock);
  FLastError = Message;
}

void TqorHTTP2ConnectionClient::SetEnding(TqorHTTP2Ending Value) { FEnding.store(Value); }
