#include "http/qorHTTP2_Client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "common/qorCharset.h"
#include "common/qorDispatcher.h"
#include "common/qorUUID.h"

namespace {

constexpr int kResponseTimeoutMs = 10000;
constexpr int kCommandTimeoutMs = 10000;
// Sending again a synchronous request that never left, on a new connection.
constexpr int kNotSentRetries = 2;

// The request was refused before any byte of it left: the connection is
// going away, so it may go out on a new one.
class EHTTP2NotSent : public TqorHTTP2Exception {
 public:
  using TqorHTTP2Exception::TqorHTTP2Exception;
};

std::string LowerText(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> HeaderLinesOf(const TqorHTTP2HeaderList& h) {
  std::vector<std::string> out;
  out.reserve(h.size());
  for (const auto& [n, v] : h) out.push_back(n + "=" + v);
  return out;
}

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

// ================================================================ connection object

struct TqorHTTP2ConnectionClient::Stream {
  std::shared_ptr<TqorHTTP2StreamResponse> Response = std::make_shared<TqorHTTP2StreamResponse>();
  std::string Body;  // request body to send
  size_t BodyOffset = 0;
  bool Completed = false;
  std::string SentLogBody;  // for the traffic log
};

struct TqorHTTP2ConnectionClient::Action {
  enum Kind { Completed, Fragment, GoAway, RSTStream, PushPromise, Fatal } What;
  std::shared_ptr<TqorHTTP2StreamResponse> Stream;
  std::string Bytes;
  TqorHTTP2GoAwayProperty GoAwayInfo;
  TqorHTTP2RSTStreamProperty RSTInfo;
  TqorHTTP2PushPromiseProperty PushInfo;
  std::string Message;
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
    return c;
  }();
  return cbs;
}

TqorHTTP2ConnectionClient::TqorHTTP2ConnectionClient(TqorHTTP2CLient_Base* Client, const std::string& Host,
                                                     const TqorHTTP2Settings& Settings,
                                                     Th2FragmentedData FragmentedData, bool LogFrames)
    : FClient(Client), FHost(Host), FFragmentedData(FragmentedData), FLogFrames(LogFrames) {
  FSettings.Assign(Settings);
  FLastPeerFrameTick.store(qorTickCountMs());
  if (nghttp2_session_client_new(&FSession, Callbacks(), this) != 0)
    throw TqorHTTP2Exception("Cannot create the HTTP/2 session.", NGHTTP2_INTERNAL_ERROR);
}

TqorHTTP2ConnectionClient::~TqorHTTP2ConnectionClient() {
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
  const int rc = nghttp2_submit_settings(FSession, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  if (rc != 0) throw TqorHTTP2Exception(std::string("Cannot queue SETTINGS: ") + nghttp2_strerror(rc));
  FlushLocked();
}

void TqorHTTP2ConnectionClient::FlushLocked() {
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(FSession, &data);
    if (n < 0) throw TqorHTTP2Exception(std::string("HTTP/2 send failed: ") + nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  // The session lock is held, so the bytes queue in the session's order.
  if (!out.empty()) FClient->AddBytes(std::move(out));
}

void TqorHTTP2ConnectionClient::Feed(const char* Data, size_t Size) {
  std::vector<Action> actions;
  bool finished = false;
  {
    std::lock_guard lock(FSessionLock);
    if (!FFirstFrameChecked) {
      // The server's first frame must be SETTINGS.
      FFirstFrame.append(Data, std::min<size_t>(Size, 9 - FFirstFrame.size()));
      if (FFirstFrame.size() >= 4) {
        FFirstFrameChecked = true;
        if (static_cast<uint8_t>(FFirstFrame[3]) != NGHTTP2_SETTINGS) {
          nghttp2_session_terminate_session(FSession, NGHTTP2_PROTOCOL_ERROR);
          try {
            FlushLocked();
          } catch (const Exception&) {
          }
          throw TqorHTTP2Exception("First frame received must be settings.", NGHTTP2_PROTOCOL_ERROR);
        }
      }
    }
    const ssize_t rc = nghttp2_session_mem_recv(FSession, reinterpret_cast<const uint8_t*>(Data), Size);
    std::string fatal;
    if (rc < 0) {
      fatal = std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(rc));
      nghttp2_session_terminate_session(FSession, NGHTTP2_PROTOCOL_ERROR);
    }
    actions.swap(FActions);
    try {
      FlushLocked();
    } catch (const Exception& e) {
      if (fatal.empty()) fatal = e.what();
    }
    if (!fatal.empty()) actions.push_back({Action::Fatal, nullptr, {}, {}, {}, {}, fatal});
    finished = !nghttp2_session_want_read(FSession) && !nghttp2_session_want_write(FSession);
  }
  RunActions(actions);
  if (finished && !Disconnected()) {
    // Both sides are done (GOAWAY exchanged): close the socket.
    FClient->DoHTTP2Exception(shared_from_this(), "Connection Closed Gracefully.", nullptr);
  }
}

void TqorHTTP2ConnectionClient::RunActions(std::vector<Action>& Actions) {
  // A GOAWAY closes the connection: what came before it in the same read
  // (a completed reply on a stream it lets finish) is delivered first.
  std::stable_partition(Actions.begin(), Actions.end(), [](const Action& a) { return a.What != Action::GoAway; });
  for (auto& a : Actions) {
    switch (a.What) {
      case Action::Completed:
        try {
          DoStreamResponse(a.Stream);
        } catch (const Exception& e) {
          FClient->DoHTTP2Exception(shared_from_this(), e.what(), &e);
        }
        break;
      case Action::Fragment:
        FClient->OnConnectionStreamResponseFragment(
            this, a.Stream ? std::shared_ptr<const TqorHTTP2Request>(a.Stream, a.Stream->Request.get()) : nullptr,
            std::move(a.Bytes));
        break;
      case Action::GoAway: {
        FClient->OnConnectionGoAway(this, a.GoAwayInfo);
        {
          std::lock_guard lock(FSessionLock);
          nghttp2_session_terminate_session(FSession, NGHTTP2_NO_ERROR);
          try {
            FlushLocked();
          } catch (const Exception&) {
          }
        }
        FClient->DoHTTP2Exception(shared_from_this(), "Connection Closed Gracefully.", nullptr);
        break;
      }
      case Action::RSTStream:
        FClient->OnConnectionRSTStream(this, a.RSTInfo);
        break;
      case Action::PushPromise: {
        const bool cancel = FClient->OnConnectionPushPromise(this, a.PushInfo);
        if (cancel) {
          std::lock_guard lock(FSessionLock);
          nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, a.PushInfo.PromisedStreamId, NGHTTP2_REFUSED_STREAM);
          try {
            FlushLocked();
          } catch (const Exception&) {
          }
        }
        break;
      }
      case Action::Fatal: {
        const TqorHTTP2Exception e(a.Message, NGHTTP2_PROTOCOL_ERROR);
        FClient->DoHTTP2Exception(shared_from_this(), a.Message, &e);
        break;
      }
    }
  }
}

int TqorHTTP2ConnectionClient::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<TqorHTTP2ConnectionClient*>(user);
  if (frame->hd.type == NGHTTP2_PUSH_PROMISE) {
    const int32_t id = frame->push_promise.promised_stream_id;
    auto& s = self->FStreams[id];
    if (!s) s = std::make_unique<Stream>();
    s->Response->StreamIdentifier = id;
    s->Response->PushPromise = true;
  } else if (frame->hd.type == NGHTTP2_HEADERS) {
    auto& s = self->FStreams[frame->hd.stream_id];
    if (!s) s = std::make_unique<Stream>();
    s->Response->StreamIdentifier = frame->hd.stream_id;
  }
  return 0;
}

int TqorHTTP2ConnectionClient::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<TqorHTTP2ConnectionClient*>(user);
  std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
  if (frame->hd.type == NGHTTP2_PUSH_PROMISE) {
    auto it = self->FStreams.find(frame->push_promise.promised_stream_id);
    if (it != self->FStreams.end()) it->second->Response->PushHeaders.emplace_back(std::move(n), std::move(v));
  } else {
    auto it = self->FStreams.find(frame->hd.stream_id);
    if (it != self->FStreams.end()) it->second->Response->Headers.emplace_back(std::move(n), std::move(v));
  }
  return 0;
}

void TqorHTTP2ConnectionClient::Complete(Stream& S, int32_t StreamId) {
  if (S.Completed) return;
  S.Completed = true;
  S.Response->StreamIdentifier = StreamId;
  if (FFragmentedData == h2fdOnlyFragmented && S.Response->HasData) return;  // fragments only
  FActions.push_back({Action::Completed, S.Response, {}, {}, {}, {}, {}});
}

int TqorHTTP2ConnectionClient::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<TqorHTTP2ConnectionClient*>(user);
  if (self->FLogFrames) self->LogFrame(false, frame);
  // PINGs are answered in order: an ACK answers every PING sent before it.
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK))
    self->FPingSentTick.store(0);
  else
    self->FLastPeerFrameTick.store(qorTickCountMs());
  const int32_t id = frame->hd.stream_id;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        auto it = self->FStreams.find(id);
        if (it != self->FStreams.end()) self->Complete(*it->second, id);
      }
      break;
    case NGHTTP2_GOAWAY: {
      // Seen before anyone is woken by this read: a caller whose reply came
      // with it must not start its next request here.
      self->FGoAwayLastStreamId.store(frame->goaway.last_stream_id);
      self->FGoAwayReceived.store(true);
      Action a{Action::GoAway, nullptr, {}, {}, {}, {}, {}};
      a.GoAwayInfo.LastStreamId = frame->goaway.last_stream_id;
      a.GoAwayInfo.ErrorCode = frame->goaway.error_code;
      a.GoAwayInfo.ErrorDescription = qorHTTP2ErrorDescription(frame->goaway.error_code);
      a.GoAwayInfo.AdditionalDebugData.assign(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                              frame->goaway.opaque_data_len);
      self->FActions.push_back(std::move(a));
      break;
    }
    case NGHTTP2_RST_STREAM: {
      Action a{Action::RSTStream, nullptr, {}, {}, {}, {}, {}};
      a.RSTInfo.StreamId = id;
      a.RSTInfo.ErrorCode = frame->rst_stream.error_code;
      a.RSTInfo.ErrorDescription = qorHTTP2ErrorDescription(frame->rst_stream.error_code);
      self->FActions.push_back(std::move(a));
      break;
    }
    case NGHTTP2_PUSH_PROMISE: {
      Action a{Action::PushPromise, nullptr, {}, {}, {}, {}, {}};
      a.PushInfo.StreamId = id;
      a.PushInfo.PromisedStreamId = frame->push_promise.promised_stream_id;
      auto it = self->FStreams.find(a.PushInfo.PromisedStreamId);
      if (it != self->FStreams.end()) a.PushInfo.Headers = HeaderLinesOf(it->second->Response->PushHeaders);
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
  auto it = self->FStreams.find(id);
  if (it == self->FStreams.end()) return 0;
  auto& r = *it->second->Response;
  r.HasData = true;
  if (self->FFragmentedData != h2fdOnlyFragmented) r.Data.append(reinterpret_cast<const char*>(data), len);
  if (self->FFragmentedData != h2fdOnlyBuffer)
    self->FActions.push_back({Action::Fragment,
                              it->second->Response,
                              std::string(reinterpret_cast<const char*>(data), len),
                              {},
                              {},
                              {},
                              {}});
  return 0;
}

int TqorHTTP2ConnectionClient::OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
  auto* self = static_cast<TqorHTTP2ConnectionClient*>(user);
  auto it = self->FStreams.find(id);
  if (it == self->FStreams.end()) return 0;
  if (!it->second->Completed) {
    // Reset (or refused) before it completed: a caller waiting for it gets
    // its empty result now rather than after the full wait.
    std::lock_guard wl(self->FWaitLock);
    if (self->FWaitStreamIdentifier == id) {
      self->FWaitReset = true;
      self->FWaitResetCode = error_code;
      self->FWaitWake.notify_all();
    }
  }
  self->FStreams.erase(it);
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
    std::lock_guard wl(self->FWaitLock);
    if (self->FWaitStreamIdentifier == frame->hd.stream_id) {
      self->FWaitReset = true;
      self->FWaitNotSent = true;
      self->FWaitWake.notify_all();
    }
  }
  return 0;
}

ssize_t TqorHTTP2ConnectionClient::ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                                            nghttp2_data_source*, void* user) {
  auto* self = static_cast<TqorHTTP2ConnectionClient*>(user);
  auto it = self->FStreams.find(id);
  if (it == self->FStreams.end()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  Stream& s = *it->second;
  const size_t n = std::min(length, s.Body.size() - s.BodyOffset);
  std::copy_n(s.Body.data() + s.BodyOffset, n, buf);
  s.BodyOffset += n;
  if (s.BodyOffset >= s.Body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (self->FLogFrames) s.SentLogBody = std::move(s.Body);
    s.Body.clear();
    s.Body.shrink_to_fit();
    s.BodyOffset = 0;
  }
  return static_cast<ssize_t>(n);
}

void TqorHTTP2ConnectionClient::LogFrame(bool Sent, const nghttp2_frame* Frame) {
  auto& log = FClient->LogIntercept();
  auto line = [&](const std::string& t) { Sent ? log.Sent(t) : log.Recv(t); };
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
  auto it = FStreams.find(Frame->hd.stream_id);
  if (t == NGHTTP2_HEADERS) {
    if (Sent) {
      for (size_t i = 0; i < Frame->headers.nvlen; ++i) {
        const auto& nv = Frame->headers.nva[i];
        line("  " + qorMaskLogHeader(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                                     std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen)));
      }
    } else if (it != FStreams.end()) {
      for (const auto& [n, v] : it->second->Response->Headers) line("  " + qorMaskLogHeader(n, v));
    }
  } else if (t == NGHTTP2_DATA && (Frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && it != FStreams.end()) {
    // The whole body at once, so a secret never straddles two lines unmasked.
    const std::string& body = Sent ? it->second->SentLogBody : it->second->Response->Data;
    line("  DATA " + qorMaskLogText(body));
  }
}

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
  auto copy = std::make_unique<TqorHTTP2Request>();
  if (Request) copy->Assign(*Request);
  copy->SetMethod(Method);
  copy->SetURL(Path);

  TqorStringList lines;
  lines.Add(std::string(":method: ") + qorH2MethodText(Method));
  lines.Add(":scheme: https");
  lines.Add(":path: " + Path);
  lines.Add(":authority: " + FHost);
  if (Source) lines.Add("content-length: " + std::to_string(Source->Size()));
  if (Request) {
    for (auto& l : copy->HeaderLines()) lines.Add(std::move(l));
  } else {
    lines.Add("accept: text/html");
  }
  FClient->OnConnectionBeforeRequest(this, lines);

  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(lines.Count());
  for (const auto& l : lines) {
    const size_t colon = l.find(':', l.empty() || l[0] != ':' ? 0 : 1);
    if (colon == std::string::npos) continue;
    fields.emplace_back(LowerText(l.substr(0, colon)), Trim(l.substr(colon + 1)));
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [n, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});

  auto stream = std::make_unique<Stream>();
  if (Source) {
    Source->SetPosition(0);
    stream->Body = Source->ReadAll();
  }
  stream->Response->Request = std::move(copy);

  const bool redirectWait = ResponseContent != nullptr && ResponseContent == &FResponse.Content();
  int32_t id;
  {
    std::lock_guard lock(FSessionLock);
    if (GoingAway()) throw EHTTP2NotSent("The connection is closed.");
    nghttp2_data_provider prd{};
    prd.read_callback = &ReadBody;
    id = nghttp2_submit_request(FSession, nullptr, nva.data(), nva.size(), Source ? &prd : nullptr, nullptr);
    if (id < 0) throw TqorHTTP2Exception(std::string("Cannot send the request: ") + nghttp2_strerror(id));
    stream->Response->StreamIdentifier = id;
    FStreams[id] = std::move(stream);
    if (ResponseContent) {
      // The wait slot is armed before the frames leave, so a fast reply
      // cannot arrive before anyone waits for it.
      std::lock_guard wl(FWaitLock);
      if (!redirectWait) {
        FWaitStream.reset();
        FWaitDisconnect = false;
      }
      FWaitReset = false;
      FWaitResetCode = 0;
      FWaitNotSent = false;
      FWaitFailure.clear();
      FWaitStreamIdentifier = id;
    }
    FlushLocked();
  }
  if (ResponseContent) WaitResponse(id, ResponseContent, kResponseTimeoutMs);
  return id;
}

void TqorHTTP2ConnectionClient::WaitResponse(int32_t StreamIdentifier, TqorStream* Content, int Timeout) {
  if (Content == &FResponse.Content()) {
    std::lock_guard wl(FWaitLock);
    FWaitStreamIdentifier = StreamIdentifier;
    return;
  }
  FResponse.Content().Clear();
  // Until a reply comes the record says none did: status 0.
  FResponse.Headers().Clear();
  FResponse.SetReason({});
  Content->SetPosition(0);
  FResponse.Content().WriteString(Content->ReadAll());
  std::shared_ptr<TqorHTTP2StreamResponse> captured;
  {
    std::unique_lock wl(FWaitLock);
    // Armed by DoSendRequest before the frames left; a 302 answered meanwhile
    // has already moved it on to the follow-up stream, so leave it be.
    const bool ended = FWaitWake.wait_for(wl, std::chrono::milliseconds(Timeout), [&] {
      return (FWaitStream && FWaitStream->StreamIdentifier == FWaitStreamIdentifier) || FWaitDisconnect || FWaitReset ||
             Disconnected();
    });
    if (FWaitStream && FWaitStream->StreamIdentifier == FWaitStreamIdentifier) {
      captured = FWaitStream;
      FWaitFailure.clear();
    } else {
      const int32_t awaited = FWaitStreamIdentifier;
      const bool goAway = FGoAwayReceived.load();
      if (!ended) {
        FWaitFailure = "No reply within " + std::to_string(Timeout) + " ms";
      } else if (FWaitNotSent) {
        FWaitFailure = "The connection was closing; the request was not sent";
      } else if (FWaitReset && !(goAway && awaited > FGoAwayLastStreamId.load())) {
        FWaitFailure = "The server reset the stream (code " + std::to_string(FWaitResetCode) + ")";
      } else if (goAway) {
        FWaitFailure = "The server closed the connection (GOAWAY)";
      } else {
        const std::string error = LastError();
        FWaitFailure = "The connection closed before the reply came";
        if (!error.empty() && error != "Connection Closed Gracefully.") FWaitFailure += " (" + error + ")";
      }
    }
    FWaitStreamIdentifier = 0;
  }
  if (!captured) {
    FResponse.SetReason(WaitFailure());
    return;
  }
  FResponse.Headers().Assign(TqorStringList(HeaderLinesOf(captured->Headers)));
  if (captured->HasData) {
    Content->WriteString(captured->Data);
    Content->SetPosition(0);
    FResponse.Content().Clear();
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
  const std::string location = StreamResponse->Header("location");
  if (StreamResponse->Status() == 302 && !location.empty() && StreamResponse->Request) {
    StreamResponse->Request->SetRedirect(true);
    // The awaited request's waiter moves on to the follow-up stream; a queued
    // request's follow-up takes the queued route.
    DoSendRequest(h2meGet, location, StreamResponse->Request.get(), awaited ? &FResponse.Content() : nullptr, nullptr);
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
  FClient->OnConnectionStreamResponse(this, std::move(StreamResponse));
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
  FlushLocked();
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

std::string TqorHTTP2ConnectionClient::LastError() const {
  std::lock_guard lock(FErrorLock);
  return FLastError;
}

void TqorHTTP2ConnectionClient::SetLastError(const std::string& Message) {
  std::lock_guard lock(FErrorLock);
  FLastError = Message;
}

// ================================================================ options

// ================================================================ event hand-over

// One list per event kind. A queued hand-over may run after the client is
// gone, so it holds the hub only weakly.
struct TqorHTTP2CLient_Base::EventHub {
  std::mutex Lock;
  std::deque<std::function<void()>> Items[ekCount];
  bool Running[ekCount] = {};

  void Dispatch(int Kind) {
    {
      std::lock_guard lock(Lock);
      if (Running[Kind]) return;  // an outer dispatch of this kind raises it
      Running[Kind] = true;
    }
    for (;;) {
      std::function<void()> item;
      {
        std::lock_guard lock(Lock);
        if (Items[Kind].empty()) {
          Running[Kind] = false;
          return;
        }
        item = std::move(Items[Kind].front());
        Items[Kind].pop_front();
      }
      try {
        item();
      } catch (...) {
        std::lock_guard lock(Lock);
        Running[Kind] = false;
        throw;
      }
    }
  }
};

void TqorHTTP2CLient_Base::Deliver(EventKind Kind, bool Synchronised, std::function<void()> Raise) {
  // Without a dispatcher the event runs where it arises.
  if (NotifyEvents() == neNoSync || !qorGetMainThreadDispatcher()) {
    Raise();
    return;
  }
  {
    std::lock_guard lock(FHub->Lock);
    FHub->Items[Kind].push_back(std::move(Raise));
  }
  std::weak_ptr<EventHub> weak = FHub;
  auto dispatch = [weak, Kind] {
    if (auto hub = weak.lock()) hub->Dispatch(Kind);
  };
  if (Synchronised)
    qorSynchronizeWithMainThread(dispatch);
  else
    qorQueueToMainThread(dispatch);
}

// ================================================================ client

TqorHTTP2CLient_Base::TqorHTTP2CLient_Base(TqorComponent_Base* AOwner)
    : TqorTCPCLient_Common(AOwner),
      FTokenHook([this](TqorPersistent* Sender, const std::string& TokenType, const std::string& Token,
                        const std::string& Data) { OnAuthTokenEvent(Sender, TokenType, Token, Data); },
                 [this](TqorPersistent* Sender, const std::string& Error, const std::string& ErrorDescription,
                        const std::string& Data) { OnAuthTokenErrorEvent(Sender, Error, ErrorDescription, Data); }),
      FHub(std::make_shared<EventHub>()) {
  SetTLS(true);
  TLSOptions().SetVersion(tls1_2);
  bool hasH2 = false;
  for (const auto& p : TLSOptions().ALPNProtocols()) hasH2 = hasH2 || p == "h2";
  if (!hasH2) TLSOptions().ALPNProtocols().Add("h2");
  SetTCPMode(tcpmCommands);
}

TqorHTTP2CLient_Base::~TqorHTTP2CLient_Base() {
  StopThreads();
  FHub.reset();
}

void TqorHTTP2CLient_Base::StopThreads() {
  // No source report reaches a client that is going away.
  FTokenHook.Close();
  StopWorker();
  Shutdown();
}

TqorHTTP2Response* TqorHTTP2CLient_Base::Response() const {
  auto c = Connection();
  // The caller reads through the pointer: keep that connection object alive
  // until the next call, even when the connection ends meanwhile.
  std::lock_guard lock(FResponseOwnerLock);
  FResponseOwner = c;
  return c ? &c->Response() : nullptr;
}

// ---------------------------------------------------------------- URL

bool TqorHTTP2CLient_Base::ParseURL(const std::string& URL, std::string& Protocol, std::string& Host, int& Port,
                                    std::string& Path) {
  Port = 443;
  Path.clear();
  Protocol.clear();
  Host.clear();
  bool result = false;
  // Items split at "/"; runs of blanks and control characters end an item
  // and are dropped; an item that begins with a double quote runs to the
  // closing quote.
  std::vector<std::string> items;
  std::string cur;
  size_t i = 0;
  const size_t n = URL.size();
  while (i < n) {
    if (cur.empty() && URL[i] == '"') {
      const size_t close = URL.find('"', i + 1);
      cur = URL.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
      i = close == std::string::npos ? n : close + 1;
      continue;
    }
    const unsigned char c = URL[i];
    if (c == '/') {
      items.push_back(std::move(cur));
      cur.clear();
      ++i;
    } else if (c <= ' ') {
      while (i < n && static_cast<unsigned char>(URL[i]) <= ' ') ++i;
      items.push_back(std::move(cur));
      cur.clear();
      if (i < n && URL[i] == '/') ++i;
    } else {
      cur += static_cast<char>(c);
      ++i;
    }
  }
  items.push_back(std::move(cur));
  if (!items.empty()) {
    std::string proto;
    for (char c : items[0])
      if (c != ':') proto += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Protocol = proto;
  }
  if (items.size() > 2) {
    const std::string& authority = items[2];
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      const size_t colon = authority.find(':', start);
      parts.push_back(authority.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    Host = parts[0];
    if (parts.size() == 2) Port = StrToInt(parts[1]);
    result = true;
    for (size_t k = 3; k < items.size(); ++k) Path += "/" + items[k];
  }
  if (Path.empty()) Path = "/";
  return result;
}

void TqorHTTP2CLient_Base::StartConnection(const std::string& AHost, int APort, bool Async) {
  SetHost(AHost);
  SetPort(APort);
  if (Async)
    AddCommand(tcmActive);
  else
    SetActive(true);
}

void TqorHTTP2CLient_Base::ConnectToURL(const std::string& URL, bool Async) {
  std::string proto, host, path;
  int port = 443;
  if (ParseURL(URL, proto, host, port, path)) {
    const bool differs = host != Host() || port != Port();
    if (differs) ClearRequestLists(false, true);
    const auto conn = Connection();
    if (!conn) {
      StartConnection(host, port, Async);
    } else if (differs) {
      if (Active()) {
        StopWorker();
        TqorTCPCLient_Common::Disconnect(kCommandTimeoutMs);
      }
      StartConnection(host, port, Async);
    } else if (!Active() || conn->GoingAway()) {
      // A connection that ended, or got GOAWAY and takes no new request, is
      // closing on the I/O thread: its disconnect handling must be done
      // before a new connection starts, or it would end the new one.
      WaitConnectionGone(kCommandTimeoutMs);
      StartConnection(host, port, Async);
    }
  }
  std::lock_guard lock(FRequestLock);
  FRequest.SetHost(Host());
}

// ---------------------------------------------------------------- requests

void TqorHTTP2CLient_Base::DispatchRequest(Th2Methods Method, const std::string& URL, TqorStream* ResponseContent,
                                           TqorStream* Source) {
  for (int attempt = 0;; ++attempt) {
    ConnectToURL(URL, ResponseContent == nullptr);
    if (!ResponseContent) {
      QueueAsync(Method, URL, Source);
      return;
    }
    if (!Active()) {
      std::string proto, host, path;
      int port = 443;
      std::string cause;
      if (!ParseURL(URL, proto, host, port, path)) {
        cause = "the URL names no server";
        host = Host();
        port = Port();
      } else {
        cause = ConnectFailure();
        if (cause.empty()) cause = "the connection closed as soon as it was made";
      }
      throw EConnectError(host, port, cause);
    }
    FNotSent = false;
    DoHTTP2Request(Method, URL, std::string(), ResponseContent, Source);
    // Nothing of it left (the connection was going away): a new connection
    // takes it.
    if (!FNotSent || attempt >= kNotSentRetries) return;
  }
}

void TqorHTTP2CLient_Base::QueueAsync(Th2Methods Method, const std::string& URL, TqorStream* Source) {
  auto item = std::make_shared<TqorHTTP2_Request>();
  item->ID = qorNewUUIDHex();
  item->Method = Method;
  item->URL = URL;
  item->Request = std::make_unique<TqorHTTP2Request>();
  {
    std::lock_guard lock(FRequestLock);
    item->Request->Assign(FRequest);
  }
  if (Source) {
    Source->SetPosition(0);
    item->Source = std::make_shared<TqorMemoryStream>(Source->ReadAll());
  }
  {
    std::lock_guard lock(FRequestsLock);
    FRequests.push_back(std::move(item));
  }
  FRequestsWake.notify_all();
}

void TqorHTTP2CLient_Base::DoHTTP2Request(Th2Methods Method, const std::string& URL, const std::string& ID,
                                          TqorStream* ResponseContent, TqorStream* Source) {
  std::string proto, host, path;
  int port = 443;
  if (!ParseURL(URL, proto, host, port, path)) {
    if (ResponseContent) SetNoReplyReason("Not sent: the URL names no server");
    return;
  }
  std::shared_ptr<TqorHTTP2ConnectionClient> conn;
  try {
    conn = Connection();
    if (!conn) {
      if (ResponseContent) SetNoReplyReason("Not sent: there is no connection");
      return;
    }
    DoTokenAuthentication();
    // The record is shared with the worker thread: send a snapshot of it.
    TqorHTTP2Request snapshot;
    {
      std::lock_guard lock(FRequestLock);
      FRequest.SetID(ID);
      snapshot.Assign(FRequest);
    }
    switch (Method) {
      case h2meGet:
        conn->Get(path, ResponseContent, &snapshot);
        break;
      case h2meDelete:
        conn->Delete(path, ResponseContent, &snapshot);
        break;
      case h2meOptions:
        conn->Options(path, ResponseContent, &snapshot);
        break;
      case h2meTrace:
        conn->Trace(path, ResponseContent, &snapshot);
        break;
      case h2meConnect:
        conn->Connect(path, ResponseContent, &snapshot);
        break;
      case h2mePost:
        conn->Post(path, Source, &snapshot, ResponseContent);
        break;
      case h2mePut:
        conn->Put(path, Source, &snapshot, ResponseContent);
        break;
      case h2mePatch:
        conn->Patch(path, Source, &snapshot, ResponseContent);
        break;
      case h2meHead:
        conn->Head(path, &snapshot);
        break;
    }
    if (ResponseContent) {
      FCaptured = conn->TakeWaitStream();
      FNotSent = !FCaptured && conn->WaitNotSent();
      SetNoReplyReason(FCaptured ? std::string() : conn->WaitFailure());
    }
  } catch (const EAuthenticationError& e) {
    // Nothing was sent: the caller learns why instead of an empty reply.
    if (ResponseContent) SetNoReplyReason(e.what());
    throw;
  } catch (const EHTTP2NotSent& e) {
    // The connection is on its way out already; a disconnect queued now
    // would hit the next one.
    if (ResponseContent) {
      FNotSent = true;
      SetNoReplyReason(e.what());
    }
  } catch (const std::exception& e) {
    if (ResponseContent) SetNoReplyReason(e.what());
    // Marked at once, so the next request waits for the queued disconnect
    // rather than going out on the connection it is about to end.
    if (conn) conn->SetDisconnected();
    AddCommand(tcmNotActive);
  }
}

std::string TqorHTTP2CLient_Base::NoReplyReason() const {
  std::lock_guard lock(FNoReplyLock);
  return FNoReplyReason;
}

void TqorHTTP2CLient_Base::SetNoReplyReason(const std::string& Value) {
  std::lock_guard lock(FNoReplyLock);
  FNoReplyReason = Value;
}

std::shared_ptr<TqorHTTP2StreamResponse> TqorHTTP2CLient_Base::RunSynchronous(Th2Methods Method, const std::string& URL,
                                                                              TqorStream* ResponseContent,
                                                                              TqorStream* Source) {
  FCaptured.reset();
  SetNoReplyReason({});
  try {
    DispatchRequest(Method, URL, ResponseContent, Source);
  } catch (const EConnectError& e) {
    SetNoReplyReason(std::string(e.what()) + " " + e.Details());
    throw;
  } catch (const std::exception& e) {
    SetNoReplyReason(e.what());
    throw;
  }
  auto captured = std::move(FCaptured);
  FCaptured.reset();
  if (captured) {
    SetNoReplyReason({});
  } else if (NoReplyReason().empty()) {
    SetNoReplyReason("No reply");
  }
  return captured;
}

std::string TqorHTTP2CLient_Base::TextVerb(Th2Methods Method, const std::string& URL, TqorStream* Source) {
  TqorMemoryStream content;
  auto captured = RunSynchronous(Method, URL, &content, Source);
  const std::string charset = captured ? captured->Charset() : std::string();
  content.SetPosition(0);
  const std::string text = qorDecodeCharset(content.ReadAll(), charset);
  if (captured)
    if (auto conn = Connection()) conn->ReleaseStream(captured->StreamIdentifier);
  return text;
}

void TqorHTTP2CLient_Base::StreamVerb(Th2Methods Method, const std::string& URL, TqorStream* ResponseContent,
                                      TqorStream* Source) {
  auto captured = RunSynchronous(Method, URL, ResponseContent, Source);
  if (captured)
    if (auto conn = Connection()) conn->ReleaseStream(captured->StreamIdentifier);
}

void TqorHTTP2CLient_Base::DoConnect(const std::string& URL, TqorStream* R) {
  DispatchRequest(h2meConnect, URL, R, nullptr);
}
void TqorHTTP2CLient_Base::DoDelete(const std::string& URL, TqorStream* R) {
  DispatchRequest(h2meDelete, URL, R, nullptr);
}
void TqorHTTP2CLient_Base::DoOptions(const std::string& URL, TqorStream* R) {
  DispatchRequest(h2meOptions, URL, R, nullptr);
}
void TqorHTTP2CLient_Base::DoGet(const std::string& URL, TqorStream* R) { DispatchRequest(h2meGet, URL, R, nullptr); }
void TqorHTTP2CLient_Base::DoPost(const std::string& URL, TqorStream* R, TqorStream* S) {
  DispatchRequest(h2mePost, URL, R, S);
}
void TqorHTTP2CLient_Base::DoPut(const std::string& URL, TqorStream* R, TqorStream* S) {
  DispatchRequest(h2mePut, URL, R, S);
}
void TqorHTTP2CLient_Base::DoPatch(const std::string& URL, TqorStream* R, TqorStream* S) {
  DispatchRequest(h2mePatch, URL, R, S);
}
void TqorHTTP2CLient_Base::DoTrace(const std::string& URL, TqorStream* R) {
  DispatchRequest(h2meTrace, URL, R, nullptr);
}

std::string TqorHTTP2CLient_Base::Get(const std::string& URL) { return TextVerb(h2meGet, URL, nullptr); }
std::string TqorHTTP2CLient_Base::Post(const std::string& URL, TqorStream* Source) {
  return TextVerb(h2mePost, URL, Source);
}
std::string TqorHTTP2CLient_Base::Put(const std::string& URL, TqorStream* Source) {
  return TextVerb(h2mePut, URL, Source);
}
std::string TqorHTTP2CLient_Base::Patch(const std::string& URL, TqorStream* Source) {
  return TextVerb(h2mePatch, URL, Source);
}
std::string TqorHTTP2CLient_Base::Delete(const std::string& URL) { return TextVerb(h2meDelete, URL, nullptr); }
std::string TqorHTTP2CLient_Base::Options(const std::string& URL) { return TextVerb(h2meOptions, URL, nullptr); }
std::string TqorHTTP2CLient_Base::Trace(const std::string& URL) { return TextVerb(h2meTrace, URL, nullptr); }
std::string TqorHTTP2CLient_Base::Connect(const std::string& URL) { return TextVerb(h2meConnect, URL, nullptr); }
void TqorHTTP2CLient_Base::Get(const std::string& URL, TqorStream* R) { StreamVerb(h2meGet, URL, R, nullptr); }
void TqorHTTP2CLient_Base::Post(const std::string& URL, TqorStream* S, TqorStream* R) {
  StreamVerb(h2mePost, URL, R, S);
}
void TqorHTTP2CLient_Base::Put(const std::string& URL, TqorStream* S, TqorStream* R) { StreamVerb(h2mePut, URL, R, S); }
void TqorHTTP2CLient_Base::Patch(const std::string& URL, TqorStream* S, TqorStream* R) {
  StreamVerb(h2mePatch, URL, R, S);
}
void TqorHTTP2CLient_Base::Delete(const std::string& URL, TqorStream* R) { StreamVerb(h2meDelete, URL, R, nullptr); }
void TqorHTTP2CLient_Base::Options(const std::string& URL, TqorStream* R) { StreamVerb(h2meOptions, URL, R, nullptr); }
void TqorHTTP2CLient_Base::Trace(const std::string& URL, TqorStream* R) { StreamVerb(h2meTrace, URL, R, nullptr); }
void TqorHTTP2CLient_Base::Connect(const std::string& URL, TqorStream* R) { StreamVerb(h2meConnect, URL, R, nullptr); }
void TqorHTTP2CLient_Base::Head(const std::string& URL) { DispatchRequest(h2meHead, URL, nullptr, nullptr); }
void TqorHTTP2CLient_Base::GetAsync(const std::string& URL) { DispatchRequest(h2meGet, URL, nullptr, nullptr); }
void TqorHTTP2CLient_Base::PostAsync(const std::string& URL, TqorStream* S) {
  DispatchRequest(h2mePost, URL, nullptr, S);
}
void TqorHTTP2CLient_Base::PutAsync(const std::string& URL, TqorStream* S) {
  DispatchRequest(h2mePut, URL, nullptr, S);
}
void TqorHTTP2CLient_Base::PatchAsync(const std::string& URL, TqorStream* S) {
  DispatchRequest(h2mePatch, URL, nullptr, S);
}
void TqorHTTP2CLient_Base::DeleteAsync(const std::string& URL) { DispatchRequest(h2meDelete, URL, nullptr, nullptr); }
void TqorHTTP2CLient_Base::OptionsAsync(const std::string& URL) { DispatchRequest(h2meOptions, URL, nullptr, nullptr); }
void TqorHTTP2CLient_Base::TraceAsync(const std::string& URL) { DispatchRequest(h2meTrace, URL, nullptr, nullptr); }
void TqorHTTP2CLient_Base::ConnectAsync(const std::string& URL) { DispatchRequest(h2meConnect, URL, nullptr, nullptr); }

void TqorHTTP2CLient_Base::Ping() {
  if (auto conn = Connection(); conn && Active()) conn->Ping();
}

void TqorHTTP2CLient_Base::Close(uint32_t aCode, const std::string& aDescription) {
  if (auto conn = Connection()) {
    try {
      conn->GoAway(aCode, aDescription);
    } catch (const Exception& e) {
      DoHTTP2Exception(conn, e.what(), &e);
      return;
    }
  }
  Disconnect();
}

void TqorHTTP2CLient_Base::Disconnect() { AddCommand(tcmNotActive); }

TqorHTTP2_TokenSources TqorHTTP2CLient_Base::TokenSources() const {
  const auto& token = FAuthentication.Token();
  return {token.OAuth(), token.JWT(), token.ReadTimeout()};
}

void TqorHTTP2CLient_Base::DoTokenAuthentication() {
  std::string type, token;
  // The wait for a token runs without the record's lock; the edit takes it.
  if (!FTokenHook.Acquire(TokenSources(), type, token)) return;
  std::lock_guard lock(FRequestLock);
  qorSetAuthorizationLine(FRequest.CustomHeaders(), type, token);
}

void TqorHTTP2CLient_Base::SetAuthToken(const std::string& Token, const std::string& TokenType, TDateTime Expiry) {
  FTokenHook.SetAuthToken(Token, TokenType, Expiry);
}

void TqorHTTP2CLient_Base::OnAuthTokenEvent(TqorPersistent* Sender, const std::string& TokenType,
                                            const std::string& Token, const std::string&) {
  FTokenHook.TokenArrived(TokenSources(), Sender, TokenType, Token);
}

void TqorHTTP2CLient_Base::OnAuthTokenErrorEvent(TqorPersistent*, const std::string& Error,
                                                 const std::string& ErrorDescription, const std::string&) {
  qorRaiseAuthTokenError(Error, ErrorDescription);
}

void TqorHTTP2CLient_Base::RetryWithBasicAuthentication(TqorHTTP2ConnectionClient* Connection,
                                                        const TqorHTTP2StreamResponse& StreamResponse,
                                                        const std::string& UserName, const std::string& Password) {
  TqorHTTP2Request snapshot;
  {
    std::lock_guard lock(FRequestLock);
    FRequest.SetBasicAuthentication(true);
    FRequest.SetUsername(UserName);
    FRequest.SetPassword(Password);
    snapshot.Assign(FRequest);
    FRequest.SetBasicAuthentication(false);
    FRequest.SetUsername("");
    FRequest.SetPassword("");
  }
  if (Connection && StreamResponse.Request) Connection->Get(StreamResponse.Request->URL(), nullptr, &snapshot);
}

void TqorHTTP2CLient_Base::RetryWithBearerToken(TqorHTTP2ConnectionClient* Connection,
                                                const TqorHTTP2StreamResponse& StreamResponse,
                                                const std::string& Token) {
  TqorHTTP2Request snapshot;
  {
    std::lock_guard lock(FRequestLock);
    FRequest.SetBearerAuthentication(true);
    FRequest.SetBearerToken(Token);
    snapshot.Assign(FRequest);
    FRequest.SetBearerAuthentication(false);
    FRequest.SetBearerToken("");
  }
  if (Connection && StreamResponse.Request) Connection->Get(StreamResponse.Request->URL(), nullptr, &snapshot);
}

// ---------------------------------------------------------------- send queue and worker

size_t TqorHTTP2CLient_Base::QueuedRequestCount() const {
  std::lock_guard lock(FRequestsLock);
  return FRequests.size();
}

size_t TqorHTTP2CLient_Base::PendingRequestCount() const {
  std::lock_guard lock(FPendingLock);
  return FRequestsPending.size();
}

void TqorHTTP2CLient_Base::SetSendQueueEnabled(bool Value) {
  {
    std::lock_guard lock(FRequestsLock);
    FSendQueueEnabled = Value;
  }
  FRequestsWake.notify_all();
}

void TqorHTTP2CLient_Base::ClearRequestLists(bool Queue, bool Pending) {
  if (Queue) {
    std::lock_guard lock(FRequestsLock);
    FRequests.clear();
  }
  if (Pending) {
    std::lock_guard lock(FPendingLock);
    FRequestsPending.clear();
    FPendingIndex.clear();
    FCopyOrigins.clear();
  }
}

void TqorHTTP2CLient_Base::StartWorker() {
  std::lock_guard lock(FWorkerLock);
  if (FThreadRequests.joinable() || Destroying()) return;
  FWorkerTerminated = std::make_shared<std::atomic<bool>>(false);
  FThreadRequests = std::thread([this, t = FWorkerTerminated] { WorkerLoop(t); });
}

void TqorHTTP2CLient_Base::StopWorker() {
  std::lock_guard lock(FWorkerLock);
  if (!FThreadRequests.joinable()) return;
  {
    std::lock_guard l(FRequestsLock);
    FWorkerTerminated->store(true);
  }
  FRequestsWake.notify_all();
  if (std::this_thread::get_id() == FThreadRequests.get_id())
    FThreadRequests.detach();
  else
    FThreadRequests.join();
}

void TqorHTTP2CLient_Base::WorkerLoop(std::shared_ptr<std::atomic<bool>> Terminated) {
  for (;;) {
    std::shared_ptr<TqorHTTP2_Request> item;
    {
      std::unique_lock lock(FRequestsLock);
      FRequestsWake.wait(lock, [&] { return Terminated->load() || (FSendQueueEnabled && !FRequests.empty()); });
      if (Terminated->load()) return;
      item = FRequests.front();
    }
    {
      std::lock_guard lock(FPendingLock);
      const auto has = [&](const std::string& id) { return FPendingIndex.count(id) > 0; };
      // A re-queued copy is answered for the pending item it was made from;
      // that item keeps counting the retries.
      if (!item->OriginID.empty()) {
        if (has(item->OriginID)) FCopyOrigins[item->ID] = item->OriginID;
      } else if (!has(item->ID)) {
        FRequestsPending.push_back(item);
        FPendingIndex[item->ID] = std::prev(FRequestsPending.end());
      }
    }
    try {
      DoHTTP2Request(item->Method, item->URL, item->ID, nullptr, item->Source.get());
    } catch (const EAuthenticationError&) {
      // No caller to tell here: the source has reported the error through
      // its events. The request was not sent; the connection is sound.
    }
    {
      std::lock_guard lock(FRequestsLock);
      if (!FRequests.empty() && FRequests.front() == item) FRequests.pop_front();
    }
  }
}

void TqorHTTP2CLient_Base::RequeuePendingRequests() {
  std::lock_guard lock(FPendingLock);
  std::vector<std::shared_ptr<TqorHTTP2_Request>> copies;
  for (auto& p : FRequestsPending) {
    ++p->NumReq;
    auto copy = std::make_shared<TqorHTTP2_Request>();
    copy->ID = qorNewUUIDHex();
    copy->OriginID = p->ID;
    copy->Method = p->Method;
    copy->URL = p->URL;
    copy->Request = std::make_unique<TqorHTTP2Request>();
    if (p->Request) copy->Request->Assign(*p->Request);
    copy->Source = p->Source;
    copies.push_back(std::move(copy));
  }
  const int max = FRequestMaxRetries.load();
  for (auto it = FRequestsPending.begin(); it != FRequestsPending.end();) {
    if ((*it)->NumReq >= max) {
      FPendingIndex.erase((*it)->ID);
      it = FRequestsPending.erase(it);
    } else {
      ++it;
    }
  }
  if (!copies.empty()) {
    std::lock_guard l(FRequestsLock);
    for (auto& c : copies) FRequests.push_back(std::move(c));
  }
  FRequestsWake.notify_all();
}

void TqorHTTP2CLient_Base::RetirePending(const std::string& ID) {
  if (ID.empty()) return;
  std::lock_guard lock(FPendingLock);
  std::string root = ID;
  if (auto it = FCopyOrigins.find(ID); it != FCopyOrigins.end()) root = it->second;
  for (const std::string* key : std::initializer_list<const std::string*>{&root, &ID}) {
    if (auto it = FPendingIndex.find(*key); it != FPendingIndex.end()) {
      FRequestsPending.erase(it->second);
      FPendingIndex.erase(it);
    }
  }
  if (!FCopyOrigins.empty())
    std::erase_if(FCopyOrigins, [&](const auto& kv) { return kv.first == ID || kv.second == root; });
}

// ---------------------------------------------------------------- connection life

void TqorHTTP2CLient_Base::DoHTTP2Connect() {
  if (Destroying()) return;
  StopWatchDog();
  FDisconnected.store(false);
  std::shared_ptr<TqorHTTP2ConnectionClient> conn;
  try {
    conn = std::make_shared<TqorHTTP2ConnectionClient>(this, Host(), FSettings, FHTTP2Options.FragmentedData(),
                                                       LogIntercept().Active());
    SetConnection(conn);
    if (TLS() && NegotiatedALPN() != "h2") {
      SetConnectFailure("the server does not offer HTTP/2 (ALPN h2)");
      throw TqorHTTP2Exception("ALPN h2 is not supported.", 0, 0);
    }
    conn->Start();
    RequeuePendingRequests();
    NotifyHTTP2Connect(conn);
    StartWorker();
    if (HeartBeat().Enabled()) StartHeartBeat();
    SetSendQueueEnabled(true);
  } catch (const Exception& e) {
    if (ConnectFailure().empty()) SetConnectFailure(e.what());
    DoHTTP2Exception(conn, e.what(), &e);
  }
}

void TqorHTTP2CLient_Base::DoHTTP2Disconnect() {
  if (Destroying() || FDisconnecting.exchange(true)) return;
  SetSendQueueEnabled(false);
  StopWorker();
  StopHeartBeat();
  FDisconnected.store(true);
  if (auto conn = Connection()) {
    conn->ReleaseWaiter();
    const bool any = QueuedRequestCount() > 0 || PendingRequestCount() > 0;
    if (any) {
      bool reconnect = false, clear = true;
      NotifyHTTP2PendingRequests(conn, reconnect, clear);
      if (clear) ClearRequestLists(true, true);
      if (reconnect) AddCommand(tcmActive);
    }
    NotifyHTTP2Disconnect(conn);
    SetConnection(nullptr);
  }
  FDisconnecting.store(false);
}

void TqorHTTP2CLient_Base::DoHTTP2Exception(const std::shared_ptr<TqorHTTP2ConnectionClient>& Connection,
                                            const std::string& Message, const Exception* E) {
  if (Destroying()) return;
  const bool graceful = Message == "Connection Closed Gracefully.";
  if (Connection) {
    Connection->SetLastError(Message);
    if (!graceful) NotifyHTTP2Exception(Connection, E ? *E : Exception(Message));
    if (!Connection->Disconnected()) {
      Connection->SetDisconnected();
      TqorTCPCLient_Common::DoHTTP2Exception(Connection, Message, E);
    }
    return;
  }
  if (!graceful && FOnHTTP2Exception) FOnHTTP2Exception(this, nullptr, E ? *E : Exception(Message));
}

void TqorHTTP2CLient_Base::DoReadBytes(const char* Data, size_t Size) {
  if (auto conn = Connection()) conn->Feed(Data, Size);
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

// ---------------------------------------------------------------- connection handlers

void TqorHTTP2CLient_Base::OnConnectionStreamResponse(TqorHTTP2ConnectionClient* Connection,
                                                      std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse) {
  if (StreamResponse->Request) RetirePending(StreamResponse->Request->ID());
  auto conn = Connection ? Connection->shared_from_this() : nullptr;
  if (StreamResponse->Status() == 401 && !StreamResponse->PushPromise) {
    NotifyHTTP2Authorization(conn, std::move(StreamResponse));
    return;
  }
  NotifyHTTP2Response(conn, std::move(StreamResponse));
}

void TqorHTTP2CLient_Base::OnConnectionStreamResponseFragment(TqorHTTP2ConnectionClient* Connection,
                                                              std::shared_ptr<const TqorHTTP2Request> Request,
                                                              std::string Bytes) {
  NotifyHTTP2ResponseFragment(Connection ? Connection->shared_from_this() : nullptr, std::move(Request),
                              std::move(Bytes));
}

void TqorHTTP2CLient_Base::OnConnectionGoAway(TqorHTTP2ConnectionClient* Connection,
                                              const TqorHTTP2GoAwayProperty& GoAway) {
  NotifyHTTP2GoAway(Connection ? Connection->shared_from_this() : nullptr, GoAway);
}

void TqorHTTP2CLient_Base::OnConnectionRSTStream(TqorHTTP2ConnectionClient* Connection,
                                                 const TqorHTTP2RSTStreamProperty& RST) {
  NotifyHTTP2RSTStream(Connection ? Connection->shared_from_this() : nullptr, RST);
}

bool TqorHTTP2CLient_Base::OnConnectionPushPromise(TqorHTTP2ConnectionClient* Connection,
                                                   const TqorHTTP2PushPromiseProperty& PushPromise) {
  return NotifyHTTP2PushPromise(Connection ? Connection->shared_from_this() : nullptr, PushPromise);
}

void TqorHTTP2CLient_Base::OnConnectionBeforeRequest(TqorHTTP2ConnectionClient* Connection, TqorStringList& Headers) {
  NotifyHTTP2BeforeRequest(Connection, Headers);
}

void TqorHTTP2CLient_Base::DoHTTP2Authorization(TqorHTTP2ConnectionClient* Connection,
                                                std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse) {
  auto conn = Connection ? Connection->shared_from_this() : nullptr;
  if (!FOnHTTP2Authorization || !StreamResponse) {
    DoHTTP2Exception(conn, "Unauthorized", nullptr);
    return;
  }
  const std::string challenge = StreamResponse->Header("www-authenticate");
  std::string authType = challenge, authData;
  if (const size_t blank = challenge.find(' '); blank != std::string::npos) {
    authType = challenge.substr(0, blank);
    authData = challenge.substr(blank + 1);
  }
  std::string userName, password, token;
  bool handled = false;
  FOnHTTP2Authorization(this, Connection, authType, authData, userName, password, token, handled);
  if (handled) return;
  if (authType == "Basic")
    RetryWithBasicAuthentication(Connection, *StreamResponse, userName, password);
  else if (authType == "Bearer")
    RetryWithBearerToken(Connection, *StreamResponse, token);
  else
    DoHTTP2Exception(conn, "Unauthorized", nullptr);
}

// ---------------------------------------------------------------- notifiers

void TqorHTTP2CLient_Base::NotifyHTTP2Connect(std::shared_ptr<TqorHTTP2ConnectionClient> Connection) {
  if (!FOnHTTP2Connect) return;
  Deliver(ekConnect, NotifyEvents() == neSynchronous, [this, Connection] {
    if (FOnHTTP2Connect) FOnHTTP2Connect(this, Connection.get());
  });
}

void TqorHTTP2CLient_Base::NotifyHTTP2Disconnect(std::shared_ptr<TqorHTTP2ConnectionClient> Connection) {
  if (!FOnHTTP2Disconnect) return;
  Deliver(ekDisconnect, NotifyEvents() == neSynchronous, [this, Connection] {
    if (FOnHTTP2Disconnect) FOnHTTP2Disconnect(this, Connection.get());
  });
}

void TqorHTTP2CLient_Base::NotifyHTTP2Exception(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                                const Exception& E) {
  if (!FOnHTTP2Exception) return;
  std::shared_ptr<Exception> copy;
  if (auto* h2 = dynamic_cast<const TqorHTTP2Exception*>(&E))
    copy = std::make_shared<TqorHTTP2Exception>(*h2);
  else
    copy = std::make_shared<Exception>(E.what());
  Deliver(ekException, NotifyEvents() == neSynchronous, [this, Connection, copy] {
    if (FOnHTTP2Exception) FOnHTTP2Exception(this, Connection.get(), *copy);
  });
}

void TqorHTTP2CLient_Base::NotifyHTTP2Response(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                               std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse) {
  // The stream is released after the event, handler or not.
  if (!FOnHTTP2Response) return;
  Deliver(ekResponse, NotifyEvents() == neSynchronous, [this, Connection, sr = std::move(StreamResponse)] {
    if (!FOnHTTP2Response) return;
    TqorHTTP2RequestProperty req;
    if (sr->Request) {
      req.Method = sr->Request->Method();
      req.URL = sr->Request->URL();
      req.Request = std::shared_ptr<const TqorHTTP2Request>(sr, sr->Request.get());
    } else if (sr->PushPromise) {
      auto pushed = std::make_shared<TqorHTTP2Request>();
      for (const auto& [n, v] : sr->PushHeaders) {
        if (n == ":path") req.URL = v;
        if (n == ":method" && v == "HEAD") req.Method = h2meHead;
      }
      pushed->SetURL(req.URL);
      req.Request = pushed;
    }
    TqorHTTP2ResponseProperty resp;
    resp.Headers = HeaderLinesOf(sr->Headers);
    resp.Data = qorDecodeContentEncoding(sr->Data, sr->Header("content-encoding"));
    resp.PushPromise = sr->PushPromise;
    resp.Charset = sr->Charset();
    resp.Status = sr->Status();
    FOnHTTP2Response(this, Connection.get(), req, resp);
  });
}

void TqorHTTP2CLient_Base::NotifyHTTP2ResponseFragment(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                                       std::shared_ptr<const TqorHTTP2Request> Request,
                                                       std::string Bytes) {
  if (!FOnHTTP2ResponseFragment) return;
  Deliver(ekResponseFragment, NotifyEvents() == neSynchronous, [this, Connection, Request, b = std::move(Bytes)] {
    if (!FOnHTTP2ResponseFragment) return;
    TqorHTTP2RequestProperty req;
    if (Request) {
      req.Method = Request->Method();
      req.URL = Request->URL();
      req.Request = Request;
    }
    TqorHTTP2ResponseFragmentProperty frag;
    frag.Bytes = b;
    FOnHTTP2ResponseFragment(this, Connection.get(), req, frag);
  });
}

void TqorHTTP2CLient_Base::NotifyHTTP2Authorization(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                                    std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse) {
  Deliver(ekAuthorization, true, [this, Connection, sr = std::move(StreamResponse)]() mutable {
    DoHTTP2Authorization(Connection.get(), std::move(sr));
  });
}

void TqorHTTP2CLient_Base::NotifyHTTP2BeforeRequest(TqorHTTP2ConnectionClient* Connection, TqorStringList& Headers) {
  if (!FOnHTTP2BeforeRequest) return;
  // The edited list comes back through shared state, so a handler that runs
  // late (behind an outer dispatch) never writes into a finished call.
  auto list = std::make_shared<TqorStringList>();
  list->Assign(Headers);
  auto keep = Connection ? Connection->shared_from_this() : nullptr;
  Deliver(ekBeforeRequest, true, [this, keep, list] {
    if (FOnHTTP2BeforeRequest) FOnHTTP2BeforeRequest(this, keep.get(), *list);
  });
  Headers.Assign(*list);
}

void TqorHTTP2CLient_Base::NotifyHTTP2GoAway(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                             const TqorHTTP2GoAwayProperty& GoAway) {
  if (!FOnHTTP2GoAway) return;
  Deliver(ekGoAway, NotifyEvents() == neSynchronous, [this, Connection, GoAway] {
    if (FOnHTTP2GoAway) FOnHTTP2GoAway(this, Connection.get(), GoAway);
  });
}

void TqorHTTP2CLient_Base::NotifyHTTP2PendingRequests(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                                      bool& aReconnect, bool& aClear) {
  if (!FOnHTTP2PendingRequests) return;
  auto answer = std::make_shared<std::pair<bool, bool>>(aReconnect, aClear);
  Deliver(ekPendingRequests, true, [this, Connection, answer] {
    if (FOnHTTP2PendingRequests) FOnHTTP2PendingRequests(this, Connection.get(), answer->first, answer->second);
  });
  aReconnect = answer->first;
  aClear = answer->second;
}

bool TqorHTTP2CLient_Base::NotifyHTTP2PushPromise(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                                  const TqorHTTP2PushPromiseProperty& PushPromise) {
  if (!FOnHTTP2PushPromise) return false;
  auto cancel = std::make_shared<bool>(false);
  Deliver(ekPushPromise, true, [this, Connection, PushPromise, cancel] {
    if (FOnHTTP2PushPromise) FOnHTTP2PushPromise(this, Connection.get(), PushPromise, *cancel);
  });
  return *cancel;
}

void TqorHTTP2CLient_Base::NotifyHTTP2RSTStream(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                                const TqorHTTP2RSTStreamProperty& RSTStream) {
  if (!FOnHTTP2RSTStream) return;
  Deliver(ekRSTStream, true, [this, Connection, RSTStream] {
    if (FOnHTTP2RSTStream) FOnHTTP2RSTStream(this, Connection.get(), RSTStream);
  });
}
