// The connection's making, its SETTINGS, and what its owner tells it:
// PING, GOAWAY, cancelling a request, its state and its last error.

#include "http/qorHTTP2_Connection.h"

#include "common/qorCharset.h"
#include "common/qorDateTime.h"
#include "http/qorHTTP2_ConnectionStreams.h"

// Creates the engine's session and submits the frames the owner asks for. The constructor
// registers the connection as the session's user data, so the callbacks shared by all connections
// can find it. Start comes next, because SETTINGS must be the first frame a client sends. After
// that, Ping, GoAway and CancelRequest each submit a frame and flush it to the owner under
// FSessionLock, which also covers Feed, and do nothing once the connection is disconnected.
nghttp2_session_callbacks* TqorHTTP2ConnectionClient::Callbacks() {
  // Built once, at first use, with the language's thread-safe static initialisation, and kept
  // until the process ends. It holds no state of a connection.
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
    // The engine calls this one only for DATA whose read callback set the no-copy flag; the
    // payload then bypasses the engine's own buffer.
    nghttp2_session_callbacks_set_send_data_callback(c, &SendBody);
    return c;
  }();
  return cbs;
}

TqorHTTP2ConnectionClient::TqorHTTP2ConnectionClient(TqorHTTP2ConnectionEvents* Events, const std::string& Host,
                                                     const TqorHTTP2Settings& Settings,
                                                     Th2FragmentedData FragmentedData, bool LogFrames)
    : FEvents(Events),
      FHost(Host),
      FAuthority(qorTrimBlanks(Host)),
      FFragmentedData(FragmentedData),
      FLogFrames(LogFrames) {
  FSettings.Assign(Settings);
  // Silence is measured from creation until the first frame arrives; a tick of 0 would look like a
  // very long one.
  FLastPeerFrameTick.store(qorTickCountMs());
  if (nghttp2_session_client_new3(&FSession, Callbacks(), this, nullptr, FSessionMemory.Mem()) != 0)
    throw TqorHTTP2Exception("Cannot create the HTTP/2 session.", NGHTTP2_INTERNAL_ERROR);
}

TqorHTTP2ConnectionClient::~TqorHTTP2ConnectionClient() {
  // The members are destroyed after this body, so the session's allocator is still there while the
  // engine frees its memory.
  if (FSession) nghttp2_session_del(FSession);
}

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
  // The engine copies the entries and checks their ranges: a maximum frame size below 16384, for
  // instance, gives an error here and nothing is flushed.
  const int rc = nghttp2_submit_settings(FSession, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  if (rc != 0) throw TqorHTTP2Exception(std::string("Cannot queue SETTINGS: ") + nghttp2_strerror(rc));
  FlushLocked();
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
  // Keeps the oldest tick: PINGs at 1000 and 6000 with no ACK between them leave 1000. OnFrameRecv
  // sets it back to 0 on an ACK.
  if (FPingSentTick.load() == 0) FPingSentTick.store(qorTickCountMs());
  FlushLocked();
}

void TqorHTTP2ConnectionClient::GoAway(uint32_t ErrorCode, const std::string& Description) {
  std::lock_guard lock(FSessionLock);
  if (Disconnected()) return;
  const int32_t last = nghttp2_session_get_last_proc_stream_id(FSession);
  // Set before the flush that sends the frame, so that the owner's error code is not taken for the
  // engine's answer to a broken rule, which ReportFinished reports as a failure.
  if (ErrorCode != NGHTTP2_NO_ERROR) FOwnerGoAway = true;
  nghttp2_submit_goaway(FSession, NGHTTP2_FLAG_NONE, last, ErrorCode,
                        reinterpret_cast<const uint8_t*>(Description.data()), Description.size());
  // The close follows at once: what the engine holds goes out now.
  FlushLocked(true);
}

void TqorHTTP2ConnectionClient::CancelRequest(const std::string& ID) {
  std::lock_guard lock(FSessionLock);
  // An empty ID would match the first open request that was given none.
  if (Disconnected() || ID.empty()) return;
  for (auto& s : FStreams) {
    // The request record is held by the stream itself or by its reply, so both places are
    // searched.
    const TqorHTTP2Request* r = s.Request ? s.Request.get() : s.Response ? s.Response->Request.get() : nullptr;
    if (!r || s.Completed || s.Id <= 0 || r->ID() != ID) continue;
    nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, s.Id, NGHTTP2_CANCEL);
    try {
      FlushLocked();
    } catch (const Exception&) {
      // The connection failed; its end is reported by the link.
    }
    // The loop cannot go on: sending the reset closes the stream, and OnStreamClose then drops the
    // node that s refers to.
    return;
  }
}

std::string TqorHTTP2ConnectionClient::LastError() const {
  // Returns a copy made under the lock, since another thread may replace the text right after.
  std::lock_guard lock(FErrorLock);
  return FLastError;
}

void TqorHTTP2ConnectionClient::SetLastError(const std::string& Message) {
  std::lock_guard lock(FErrorLock);
  FLastError = Message;
}

void TqorHTTP2ConnectionClient::SetEnding(TqorHTTP2Ending Value) { FState.SetEnding(Value); }
