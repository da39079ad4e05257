// HTTP/2 for the emulator: libnghttp2's server session fed from the
// connection's bytes (mem_recv) and drained into its output (mem_send).
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "emulator/emuServerLoop.h"

namespace emu::detail {
namespace {

constexpr size_t kMaxBody = 64 * 1024 * 1024;
constexpr uint32_t kUnlimited = 0x7fffffff;

// Writes Max into the MAX_CONCURRENT_STREAMS entry of the SETTINGS frame at
// the start of Frame.
void AdvertiseMaxStreams(char* Frame, size_t Size, uint32_t Max) {
  if (Size < 9 || Frame[3] != NGHTTP2_SETTINGS) return;
  const size_t len = (size_t(uint8_t(Frame[0])) << 16) | (size_t(uint8_t(Frame[1])) << 8) | uint8_t(Frame[2]);
  for (size_t at = 9; at + 6 <= std::min(Size, 9 + len); at += 6) {
    if (uint8_t(Frame[at]) != 0 || uint8_t(Frame[at + 1]) != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
    for (int i = 0; i < 4; ++i) Frame[at + 2 + i] = static_cast<char>(Max >> (24 - 8 * i));
  }
}

struct Stream {
  int32_t Id = 0;
  uint64_t Serial = 0;  // changes when the record is taken again
  bool InUse = false;
  bool Complete = false;
  bool Answered = false;
  bool Trickle = false;
  bool TrickleTimer = false;
  size_t BodyOff = 0, Allow = 0;
  emuRequest Req;
  emuReply Rep;
  char Status[8];
  std::string Date, Length;
  std::vector<nghttp2_nv> Nv;
};

class H2 final : public Protocol {
 public:
  explicit H2(Conn& C);
  ~H2() override {
    if (FSession) nghttp2_session_del(FSession);
  }

  void OnBytes(const uint8_t* Data, size_t Size) override;
  bool Produce() override;
  void OnTimer(TimerKind Kind, uint64_t A, uint64_t B) override;
  bool Busy() const override { return FOpen > 0; }
  void GoAway(bool Graceful) override;
  void IdleExpired() override { Terminate(NGHTTP2_NO_ERROR, {}); }
  bool Finished() const override {
    return FTerminate ? !nghttp2_session_want_write(FSession)
                      : !nghttp2_session_want_read(FSession) && !nghttp2_session_want_write(FSession);
  }
  bool IsH2() const override { return true; }
  const char* EndedBy() const override { return FTerminate || FNoticeSent ? "server" : "client"; }

 private:
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* F, void* U);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* F, const uint8_t* Name, size_t NameLen,
                      const uint8_t* Value, size_t ValueLen, uint8_t, void* U);
  static int OnData(nghttp2_session*, uint8_t, int32_t Id, const uint8_t* Data, size_t Len, void* U);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* F, void* U);
  static int OnClose(nghttp2_session*, int32_t Id, uint32_t, void* U);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* Buf, size_t Len, uint32_t* Flags,
                          nghttp2_data_source* Src, void* U);
  static const nghttp2_session_callbacks* Callbacks();

  Stream* Find(int32_t Id) { return static_cast<Stream*>(nghttp2_session_get_stream_user_data(FSession, Id)); }
  void Dispatch(Stream& S);
  void CarryOut(Stream& S);
  void Respond(Stream& S);
  void OnPing();
  void Terminate(uint32_t Code, std::string_view Debug);
  void Release(Stream* S);

  Conn& C;
  nghttp2_session* FSession = nullptr;
  std::vector<std::unique_ptr<Stream>> FPool;
  std::vector<Stream*> FSpare;
  uint64_t FSerial = 0;
  size_t FOpen = 0;
  bool FTerminate = false;
  bool FAdvertised = false;
  bool FNoticeSent = false;
  int32_t FGoAwayLast = INT32_MAX;  // the last stream a GOAWAY of ours said it takes
  Clock::time_point FLastPing{};
  bool FPinged = false;
  int FStrikes = 0;
};

const nghttp2_session_callbacks* H2::Callbacks() {
  static nghttp2_session_callbacks* cb = [] {
    nghttp2_session_callbacks* c;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(c, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, OnClose);
    return c;
  }();
  return cb;
}

H2::H2(Conn& Conn_) : C(Conn_) {
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // nghttp2 keeps closed streams (for priorities, which RFC 9113 retired) up
  // to its stream limit, which is unlimited here: none are kept, so memory
  // stays flat however many streams a connection carries.
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_option_set_max_reserved_remote_streams(opt, 0);
  // firebase-admin's sendEach sends ":scheme: https:" (with the colon), which
  // Google's front ends take and nghttp2's request checks refuse with
  // PROTOCOL_ERROR: the requests are read as they come.
  nghttp2_option_set_no_http_messaging(opt, 1);
  nghttp2_session_server_new2(&FSession, Callbacks(), this, opt);
  nghttp2_option_del(opt);
  // nghttp2 takes a stream above its limit once the client acknowledged it
  // as a connection error; the limit is ours to keep (OnBeginHeaders), so
  // nghttp2 is given none and the wire gets the advertised value (Produce).
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kUnlimited},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 65536},
  };
  nghttp2_submit_settings(FSession, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(FSession, NGHTTP2_FLAG_NONE, 0, 16 << 20);
}

void H2::OnBytes(const uint8_t* Data, size_t Size) {
  const ssize_t rc = nghttp2_session_mem_recv(FSession, Data, Size);
  if (rc < 0) C.Close();  // nghttp2 has queued its GOAWAY for a protocol error; the client broke the rules
}

bool H2::Produce() {
  for (;;) {
    const uint8_t* data;
    const ssize_t n = nghttp2_session_mem_send(FSession, &data);
    if (n < 0) {
      C.Close();
      return false;
    }
    if (n == 0) return false;
    const size_t at = C.Out.size();
    C.Out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (!FAdvertised) {
      FAdvertised = true;  // the server's first frame is its SETTINGS
      AdvertiseMaxStreams(C.Out.data() + at, static_cast<size_t>(n), C.L.S.O.MaxStreams);
    }
    if (C.Out.size() - C.OutPos >= 256 * 1024) return true;
  }
}

int H2::OnBeginHeaders(nghttp2_session* Session, const nghttp2_frame* F, void* U) {
  auto* self = static_cast<H2*>(U);
  if (F->hd.type != NGHTTP2_HEADERS || F->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // Above the advertised limit: refused, whether or not the client has
  // acknowledged our SETTINGS yet.
  if (self->FOpen >= self->C.L.S.O.MaxStreams) {
    nghttp2_submit_rst_stream(Session, NGHTTP2_FLAG_NONE, F->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    self->C.CountRefused();
    return 0;  // no record: its other frames are ignored
  }
  Stream* s;
  if (!self->FSpare.empty()) {
    s = self->FSpare.back();
    self->FSpare.pop_back();
  } else {
    self->FPool.push_back(std::make_unique<Stream>());
    s = self->FPool.back().get();
  }
  s->Id = F->hd.stream_id;
  s->Serial = ++self->FSerial;
  s->InUse = true;
  s->Complete = s->Answered = s->Trickle = s->TrickleTimer = false;
  s->BodyOff = 0;
  s->Req.Method.clear();
  s->Req.Path.clear();
  s->Req.Authority.clear();
  s->Req.Headers.clear();
  s->Req.Body.clear();
  self->C.OpenStreams(++self->FOpen);
  nghttp2_session_set_stream_user_data(Session, F->hd.stream_id, s);
  return 0;
}

int H2::OnHeader(nghttp2_session*, const nghttp2_frame* F, const uint8_t* Name, size_t NameLen, const uint8_t* Value,
                 size_t ValueLen, uint8_t, void* U) {
  auto* self = static_cast<H2*>(U);
  Stream* s = self->Find(F->hd.stream_id);
  if (!s || s->Complete) return 0;  // trailers of a request taken as complete, or a refused stream
  const std::string_view n(reinterpret_cast<const char*>(Name), NameLen);
  const std::string_view v(reinterpret_cast<const char*>(Value), ValueLen);
  if (!n.empty() && n[0] == ':') {
    if (n == ":method")
      s->Req.Method.assign(v);
    else if (n == ":path")
      s->Req.Path.assign(v);
    else if (n == ":authority")
      s->Req.Authority.assign(v);
    return 0;
  }
  if (n == "host" && s->Req.Authority.empty()) s->Req.Authority.assign(v);
  s->Req.Headers.emplace_back(n, v);
  return 0;
}

int H2::OnData(nghttp2_session* Session, uint8_t, int32_t Id, const uint8_t* Data, size_t Len, void* U) {
  auto* self = static_cast<H2*>(U);
  Stream* s = self->Find(Id);
  if (!s) return 0;
  if (s->Req.Body.size() + Len > kMaxBody) {
    nghttp2_submit_rst_stream(Session, NGHTTP2_FLAG_NONE, Id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  s->Req.Body.append(reinterpret_cast<const char*>(Data), Len);
  return 0;
}

int H2::OnFrame(nghttp2_session*, const nghttp2_frame* F, void* U) {
  auto* self = static_cast<H2*>(U);
  switch (F->hd.type) {
    case NGHTTP2_PING:
      if (!(F->hd.flags & NGHTTP2_FLAG_ACK)) self->OnPing();
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      if (F->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        Stream* s = self->Find(F->hd.stream_id);
        if (s && !s->Complete) self->Dispatch(*s);
      }
      return 0;
    default:
      return 0;
  }
}

int H2::OnClose(nghttp2_session* Session, int32_t Id, uint32_t, void* U) {
  auto* self = static_cast<H2*>(U);
  Stream* s = self->Find(Id);
  if (!s) return 0;
  nghttp2_session_set_stream_user_data(Session, Id, nullptr);
  self->Release(s);
  return 0;
}

void H2::Release(Stream* S) {
  S->InUse = false;
  S->Serial = ++FSerial;  // timers that still name it find it gone
  if (S->Rep.Body.capacity() > 65536) S->Rep.Body = std::string();
  if (S->Req.Body.capacity() > 65536) S->Req.Body = std::string();
  FSpare.push_back(S);
  if (--FOpen == 0) C.BecameIdle();
}

void H2::OnPing() {
  // Google's front ends, like gRPC servers, allow a PING without open streams
  // only every few minutes; replies and open streams forgive the client.
  const auto now = C.L.Now();
  const auto& O = C.L.S.O;
  if (FOpen == 0 && FPinged && now - FLastPing < O.MinPingInterval) {
    if (++FStrikes > O.PingStrikes) Terminate(NGHTTP2_ENHANCE_YOUR_CALM, "too_many_pings");
  }
  FPinged = true;
  FLastPing = now;
}

void H2::Terminate(uint32_t Code, std::string_view Debug) {
  if (FTerminate) return;
  FTerminate = true;
  nghttp2_submit_goaway(FSession, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(FSession), Code,
                        reinterpret_cast<const uint8_t*>(Debug.data()), Debug.size());
}

void H2::GoAway(bool Graceful) {
  if (!Graceful) {
    Terminate(NGHTTP2_NO_ERROR, {});
    return;
  }
  if (FNoticeSent || FTerminate) return;
  // First the notice (last stream 2^31-1), so requests already on the way
  // are still taken; the final GOAWAY names the last one taken.
  FNoticeSent = true;
  nghttp2_submit_shutdown_notice(FSession);
  C.AddTimer(C.L.Now() + C.L.S.O.GoAwayNotice, TimerKind::GoAwayFinal, 0, 0);
}

void H2::Dispatch(Stream& S) {
  S.Complete = true;
  if (C.Dead) return;  // dropped earlier in this read: the rest is not taken
  if (S.Id > FGoAwayLast) {
    // Came in the same read as the GOAWAY that leaves it out: the client
    // may send it again elsewhere, so it must not be processed here.
    nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, S.Id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  S.Req.Connection = C.Id;
  S.Req.Stream = S.Id;
  if (S.Req.Protocol.empty()) S.Req.Protocol = "h2";
  S.Req.Received = std::chrono::system_clock::now();
  S.Req.ServerMs = C.L.S.SinceStart(C.L.Now());
  if (S.Req.PeerAddress.empty()) S.Req.PeerAddress = C.Peer;
  C.CountStream();
  S.Rep = C.L.S.Service->Handle(S.Req);
  if (S.Rep.Action == emuAction::NeverReply) return;
  if (S.Rep.Action == emuAction::DropConnection && S.Rep.Hold.count() == 0 && C.L.S.LatencyMs == 0) {
    C.Close();
    return;
  }
  const auto delay = C.L.ReplyDelay(S.Rep.Hold);
  if (delay.count() > 0) {
    C.AddTimer(C.L.Now() + delay, TimerKind::Stream, reinterpret_cast<uintptr_t>(&S), S.Serial);
    return;
  }
  CarryOut(S);
}

void H2::OnTimer(TimerKind Kind, uint64_t A, uint64_t B) {
  if (Kind == TimerKind::GoAwayFinal) {
    if (!FTerminate)
      nghttp2_submit_goaway(FSession, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(FSession),
                            NGHTTP2_NO_ERROR, nullptr, 0);
    return;
  }
  auto* s = reinterpret_cast<Stream*>(static_cast<uintptr_t>(A));
  if (!s->InUse || s->Serial != B) return;  // the client reset it meanwhile
  if (!s->Answered) {
    CarryOut(*s);
    return;
  }
  s->TrickleTimer = false;
  s->Allow = std::max<size_t>(s->Rep.TrickleBytes, 1);
  nghttp2_session_resume_data(FSession, s->Id);
}

void H2::CarryOut(Stream& S) {
  S.Answered = true;
  switch (S.Rep.Action) {
    case emuAction::Reply:
    case emuAction::Trickle:
      Respond(S);
      return;
    case emuAction::ResetStream:
      nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, S.Id, S.Rep.ErrorCode);
      return;
    case emuAction::GoAway: {
      // The client's streams are odd: "this one minus one" is the one before.
      int32_t last = S.Rep.LastStreamId >= 0 ? S.Rep.LastStreamId : std::max(S.Id - 2, 0);
      if (last > 0 && last % 2 == 0) --last;  // nghttp2 takes only a client stream id
      nghttp2_submit_goaway(FSession, NGHTTP2_FLAG_NONE, last, S.Rep.ErrorCode, nullptr, 0);
      FNoticeSent = true;
      FGoAwayLast = std::min(FGoAwayLast, last);
      if (S.Id <= last)
        Respond(S);
      else
        nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, S.Id, NGHTTP2_REFUSED_STREAM);
      return;
    }
    case emuAction::DropConnection:
      C.Close();
      return;
    case emuAction::NeverReply:
      return;
  }
}

void H2::Respond(Stream& S) {
  FStrikes = 0;
  auto& rep = S.Rep;
  std::snprintf(S.Status, sizeof S.Status, "%03d", std::clamp(rep.Status, 100, 999));
  S.Nv.clear();
  auto add = [&S](std::string_view N, const std::string& V) {
    S.Nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(N.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(V.data())), N.size(), V.size(),
                    NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
  };
  S.Nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(":status")), reinterpret_cast<uint8_t*>(S.Status), 7, 3,
                  NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
  bool date = false, length = false;
  for (const auto& [n, v] : rep.Headers) {
    if (n == "connection" || n == "transfer-encoding" || n == "keep-alive") continue;  // not allowed in HTTP/2
    date = date || n == "date";
    length = length || n == "content-length";
    add(n, v);
  }
  if (!date) {
    S.Date = C.L.Date();
    add("date", S.Date);
  }
  if (!length) {
    S.Length = std::to_string(rep.Body.size());
    add("content-length", S.Length);
  }
  S.Trickle = rep.Action == emuAction::Trickle;
  S.Allow = std::max<size_t>(rep.TrickleBytes, 1);
  nghttp2_data_provider prd{};
  prd.source.ptr = &S;
  prd.read_callback = ReadBody;
  nghttp2_submit_response(FSession, S.Id, S.Nv.data(), S.Nv.size(), rep.Body.empty() ? nullptr : &prd);
}

ssize_t H2::ReadBody(nghttp2_session*, int32_t, uint8_t* Buf, size_t Len, uint32_t* Flags, nghttp2_data_source* Src,
                     void* U) {
  auto* self = static_cast<H2*>(U);
  auto* s = static_cast<Stream*>(Src->ptr);
  const std::string& body = s->Rep.Body;
  size_t n = std::min(Len, body.size() - s->BodyOff);
  if (s->Trickle) {
    if (s->Allow == 0) {
      if (!s->TrickleTimer) {
        s->TrickleTimer = true;
        self->C.AddTimer(self->C.L.Now() + s->Rep.TrickleInterval, TimerKind::Stream, reinterpret_cast<uintptr_t>(s),
                         s->Serial);
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    n = std::min(n, s->Allow);
    s->Allow -= n;
  }
  std::memcpy(Buf, body.data() + s->BodyOff, n);
  s->BodyOff += n;
  if (s->BodyOff == body.size()) *Flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace

std::unique_ptr<Protocol> MakeH2(Conn& C) { return std::make_unique<H2>(C); }

}  // namespace emu::detail
