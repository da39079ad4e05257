// Frames out: the engine's output gathered up to the bound and handed to
// the owner, the bodies' DATA frames written straight from the shared body,
// and the flush hold of a burst.

#include <algorithm>
#include <mutex>

#include "common/qorMask.h"
#include "http/qorHTTP2_ConnectionStreams.h"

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

int TqorHTTP2ConnectionClient::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<TqorHTTP2ConnectionClient*>(user);
  if (self->FLogFrames) self->LogFrame(true, frame);
  if (frame->hd.type == NGHTTP2_GOAWAY) self->NoteSentGoAway(frame->goaway);
  return 0;
}

void TqorHTTP2ConnectionClient::NoteSentGoAway(const nghttp2_goaway& GoAway) {
  // The owner's own GOAWAY ends as it chose; only the engine's answer to a
  // broken rule turns the end into a failure. The first one says why.
  if (GoAway.error_code == NGHTTP2_NO_ERROR || FSentGoAwayError.load() != 0) return;
  if (FOwnerGoAway) {
    FOwnerGoAway = false;
    return;
  }
  std::string text = std::string("HTTP/2 protocol error: the server broke a rule of the protocol");
  if (GoAway.opaque_data_len > 0)
    text +=
        " (" +
        qorEscapeControls(std::string_view(reinterpret_cast<const char*>(GoAway.opaque_data), GoAway.opaque_data_len)) +
        ")";
  text += "; the connection was closed with GOAWAY " + std::string(nghttp2_http2_strerror(GoAway.error_code)) +
          ". The server or a proxy on the way is at fault; try again, or report it to its operator.";
  FSentGoAwayText = std::move(text);
  FSentGoAwayError.store(GoAway.error_code);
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
