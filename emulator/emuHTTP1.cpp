// HTTP/1.1 for the emulator's TLS port (clients that choose it by ALPN or
// offer no ALPN) and for the control port: keep-alive, pipelining answered in
// order, content-length and chunked request bodies.
#include <algorithm>
#include <cstring>
#include <deque>

#include "emulator/emuServerLoop.h"

namespace emu::detail {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 64 * 1024 * 1024;

struct Pending {
  emuReply Rep;
  bool Ready = false;
  bool Close = false;    // the client asked, or the request was unreadable
  bool Started = false;  // a trickle's head is written
  bool Waiting = false;  // a trickle waits for its timer
  size_t BodyOff = 0;
};

char Lower(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C; }

bool IEquals(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (Lower(A[i]) != Lower(B[i])) return false;
  return true;
}

bool HasToken(std::string_view List, std::string_view Token) {
  size_t i = 0;
  while (i <= List.size()) {
    size_t j = List.find(',', i);
    if (j == std::string_view::npos) j = List.size();
    std::string_view t = List.substr(i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (IEquals(t, Token)) return true;
    i = j + 1;
  }
  return false;
}

class H1 final : public Protocol {
 public:
  explicit H1(Conn& C) : C(C) {}
  void OnBytes(const uint8_t* Data, size_t Size) override;
  bool Produce() override;
  void OnTimer(TimerKind Kind, uint64_t A, uint64_t B) override;
  bool Busy() const override { return !FQueue.empty(); }
  void GoAway(bool) override {
    FServerEnds = true;
    FCloseWhenDone = true;
    if (FQueue.empty()) FFinished = true;
  }
  void IdleExpired() override { C.Close(); }
  bool Finished() const override { return FFinished; }
  bool IsH2() const override { return false; }
  const char* EndedBy() const override { return FServerEnds ? "server" : "client"; }

 private:
  enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, Stopped };
  // What the head says of the body that follows.
  struct Framing {
    bool Chunked = false, HaveLength = false, Expect = false;
    size_t Length = 0;
  };
  // Parse runs the state's step while it can go on; a step gives false when
  // it waits for more bytes or has refused the request.
  void Parse();
  bool ReadHead();
  bool ReadData(std::string_view In);  // a body's or a chunk's bytes: true when all are read
  bool ReadChunkSize(std::string_view In);
  bool ReadChunkEnd(std::string_view In);
  bool ReadTrailers(std::string_view In);
  bool ParseHead(size_t End);
  bool RequestLine(std::string_view Line);
  bool Field(std::string_view H, Framing& F);
  bool StartBody(const Framing& F);
  void Complete();
  void Refuse(int Status, const char* Message);
  void WriteHead(Pending& P, size_t BodySize);

  Conn& C;
  std::string FIn;
  size_t FPos = 0;
  State FState = State::Head;
  size_t FNeed = 0;
  bool FKeepAlive = true;
  bool FContinue = false;
  emuRequest FReq;
  std::deque<Pending> FQueue;
  uint64_t FFrontSerial = 0;  // serial of FQueue.front()
  bool FCloseWhenDone = false;
  bool FFinished = false;
  bool FServerEnds = false;
};

void H1::OnBytes(const uint8_t* Data, size_t Size) {
  if (FState == State::Stopped) return;
  if (FPos > 0 && FPos == FIn.size()) {
    FIn.clear();
    FPos = 0;
  }
  FIn.append(reinterpret_cast<const char*>(Data), Size);
  Parse();
  if (FPos > 0 && FPos * 2 >= FIn.size()) {
    FIn.erase(0, FPos);
    FPos = 0;
  }
}

void H1::Refuse(int Status, const char* Message) {
  FState = State::Stopped;
  Pending p;
  p.Rep.Status = Status;
  p.Rep.Headers = {{"content-type", "application/json; charset=UTF-8"}};
  p.Rep.Body = std::string("{\"error\":{\"code\":") + std::to_string(Status) + ",\"message\":\"" + Message +
               "\",\"status\":\"INVALID_ARGUMENT\"}}";
  p.Ready = true;
  p.Close = true;
  FQueue.push_back(std::move(p));
}

void H1::Parse() {
  while (FState != State::Stopped && !FCloseWhenDone) {
    const std::string_view in(FIn.data() + FPos, FIn.size() - FPos);
    bool more = false;
    switch (FState) {
      case State::Head:
        more = ReadHead();
        break;
      case State::Body:
        more = ReadData(in);
        if (more) Complete();
        break;
      case State::ChunkSize:
        more = ReadChunkSize(in);
        break;
      case State::ChunkData:
        more = ReadData(in);
        if (more) FState = State::ChunkEnd;
        break;
      case State::ChunkEnd:
        more = ReadChunkEnd(in);
        break;
      case State::Trailers:
        more = ReadTrailers(in);
        break;
      case State::Stopped:
        break;
    }
    if (!more) return;
  }
}

bool H1::ReadHead() {
  while (FPos < FIn.size() && (FIn[FPos] == '\r' || FIn[FPos] == '\n')) ++FPos;  // stray CRLF between requests
  const size_t end = FIn.find("\r\n\r\n", FPos);
  if (end == std::string::npos) {
    if (FIn.size() - FPos > kMaxHead) Refuse(431, "request header fields too large");
    return false;
  }
  if (end - FPos > kMaxHead) {
    Refuse(431, "request header fields too large");
    return false;
  }
  if (!ParseHead(end)) return false;
  FPos = end + 4;
  return true;
}

bool H1::ReadData(std::string_view In) {
  const size_t n = std::min(FNeed, In.size());
  FReq.Body.append(In.data(), n);
  FPos += n;
  FNeed -= n;
  return FNeed == 0;
}

bool H1::ReadChunkSize(std::string_view In) {
  const size_t eol = In.find("\r\n");
  if (eol == std::string_view::npos) {
    if (In.size() > 1024) Refuse(400, "chunk size line too long");
    return false;
  }
  size_t size = 0, i = 0;
  for (; i < eol; ++i) {
    const char c = In[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) break;
    size = size * 16 + static_cast<size_t>(d);
    if (size > kMaxBody) break;
  }
  if (i == 0 || (i < eol && In[i] != ';' && In[i] != ' ' && In[i] != '\t') || FReq.Body.size() + size > kMaxBody) {
    Refuse(400, "bad chunk size");
    return false;
  }
  FPos += eol + 2;
  FNeed = size;
  FState = size == 0 ? State::Trailers : State::ChunkData;
  return true;
}

bool H1::ReadChunkEnd(std::string_view In) {
  if (In.size() < 2) return false;
  if (In.substr(0, 2) != "\r\n") {
    Refuse(400, "chunk not followed by CRLF");
    return false;
  }
  FPos += 2;
  FState = State::ChunkSize;
  return true;
}

bool H1::ReadTrailers(std::string_view In) {
  const size_t eol = In.find("\r\n");
  if (eol == std::string_view::npos) {
    if (In.size() > kMaxHead) Refuse(431, "trailers too large");
    return false;
  }
  FPos += eol + 2;
  if (eol == 0) Complete();
  return true;
}

bool H1::ParseHead(size_t End) {
  const std::string_view head(FIn.data() + FPos, End - FPos);
  size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) eol = head.size();
  if (!RequestLine(head.substr(0, eol))) return false;
  Framing f;
  size_t at = eol + 2;
  while (at < head.size()) {
    size_t e = head.find("\r\n", at);
    if (e == std::string_view::npos) e = head.size();
    if (!Field(head.substr(at, e - at), f)) return false;
    at = e + 2;
  }
  return StartBody(f);
}

bool H1::RequestLine(std::string_view Line) {
  const size_t sp1 = Line.find(' ');
  const size_t sp2 = Line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || sp1 == 0) {
    Refuse(400, "bad request line");
    return false;
  }
  const std::string_view version = Line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    Refuse(400, "not HTTP/1.x");
    return false;
  }
  FReq.Method.assign(Line.substr(0, sp1));
  FReq.Path.assign(Line.substr(sp1 + 1, sp2 - sp1 - 1));
  FReq.Authority.clear();
  FReq.Headers.clear();
  FReq.Body.clear();
  FKeepAlive = version == "HTTP/1.1";
  return true;
}

bool H1::Field(std::string_view H, Framing& F) {
  const size_t colon = H.find(':');
  if (colon == std::string_view::npos || colon == 0 || H[0] == ' ' || H[0] == '\t') {
    Refuse(400, "bad header line");
    return false;
  }
  std::string name(H.substr(0, colon));
  for (char& c : name) c = Lower(c);
  std::string_view v = H.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (name == "host") {
    FReq.Authority.assign(v);
  } else if (name == "content-length") {
    const bool digits =
        !v.empty() && v.size() <= 12 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    const size_t n = digits ? std::stoull(std::string(v)) : 0;
    if (!digits || (F.HaveLength && n != F.Length)) {
      Refuse(400, "bad content-length");
      return false;
    }
    F.Length = n;
    F.HaveLength = true;
  } else if (name == "transfer-encoding") {
    F.Chunked = HasToken(v, "chunked");
    if (!F.Chunked) {
      Refuse(501, "transfer-encoding other than chunked");
      return false;
    }
  } else if (name == "connection") {
    if (HasToken(v, "close"))
      FKeepAlive = false;
    else if (HasToken(v, "keep-alive"))
      FKeepAlive = true;
  } else if (name == "expect") {
    F.Expect = IEquals(v, "100-continue");
  }
  FReq.Headers.emplace_back(std::move(name), v);
  return true;
}

bool H1::StartBody(const Framing& F) {
  if (F.Chunked && F.HaveLength) {
    Refuse(400, "both content-length and transfer-encoding");
    return false;
  }
  if (F.Length > kMaxBody) {
    Refuse(413, "request body too large");
    return false;
  }
  FContinue = F.Expect && (F.Chunked || F.Length > 0);
  if (FContinue && FQueue.empty()) {
    C.Out += "HTTP/1.1 100 Continue\r\n\r\n";
    FContinue = false;
  }
  if (F.Chunked) {
    FState = State::ChunkSize;
  } else if (F.Length > 0) {
    FNeed = F.Length;
    FState = State::Body;
  } else {
    Complete();
  }
  return true;
}

void H1::Complete() {
  if (FState != State::Stopped) FState = State::Head;
  FReq.Connection = C.Id;
  FReq.Stream = 0;
  if (FReq.Protocol.empty()) FReq.Protocol = "http/1.1";
  FReq.Received = std::chrono::system_clock::now();
  if (FReq.PeerAddress.empty()) FReq.PeerAddress = C.Peer;
  FReq.ServerMs = C.L.S.SinceStart(C.L.Now());
  C.CountStream();
  auto& service = *C.L.S.Service;
  FQueue.emplace_back();
  Pending& p = FQueue.back();
  p.Rep = C.Metadata ? service.Metadata(FReq) : C.Control ? service.Control(FReq) : service.Handle(FReq);
  p.Close = !FKeepAlive;
  if (!FKeepAlive) FState = State::Stopped;
  const uint64_t serial = FFrontSerial + FQueue.size() - 1;
  if (p.Rep.Action == emuAction::NeverReply) return;
  const auto delay = C.Control ? p.Rep.Hold : C.L.ReplyDelay(p.Rep.Hold);
  if (delay.count() > 0)
    C.AddTimer(C.L.Now() + delay, TimerKind::Stream, serial, 0);
  else
    p.Ready = true;
}

void H1::OnTimer(TimerKind, uint64_t A, uint64_t) {
  if (A < FFrontSerial || A - FFrontSerial >= FQueue.size()) return;
  Pending& p = FQueue[A - FFrontSerial];
  if (p.Started)
    p.Waiting = false;
  else
    p.Ready = true;
}

void H1::WriteHead(Pending& P, size_t BodySize) {
  auto& out = C.Out;
  char line[64];
  std::snprintf(line, sizeof line, "HTTP/1.1 %03d %s\r\n", std::clamp(P.Rep.Status, 100, 999),
                ReasonPhrase(P.Rep.Status));
  out += line;
  bool date = false, length = false;
  for (const auto& [n, v] : P.Rep.Headers) {
    if (n == "connection" || n == "transfer-encoding") continue;
    date = date || n == "date";
    length = length || n == "content-length";
    out.append(n).append(": ").append(v).append("\r\n");
  }
  if (!date) out.append("date: ").append(C.L.Date()).append("\r\n");
  if (!length) out.append("content-length: ").append(std::to_string(BodySize)).append("\r\n");
  if (P.Close) out += "connection: close\r\n";
  out += "\r\n";
}

bool H1::Produce() {
  while (!FQueue.empty() && FQueue.front().Ready) {
    if (C.Out.size() - C.OutPos >= 256 * 1024) return true;  // a pipelining client that does not read waits
    Pending& p = FQueue.front();
    if (FCloseWhenDone && FQueue.size() == 1) p.Close = true;
    switch (p.Rep.Action) {
      case emuAction::ResetStream:
      case emuAction::DropConnection:
        C.Close();
        return false;
      case emuAction::GoAway:
        // HTTP/1.1 has no GOAWAY: a request it leaves out is not answered,
        // one it covers is answered on a connection that then closes.
        if (p.Rep.LastStreamId < 0) {
          C.Close();
          return false;
        }
        p.Close = true;
        FServerEnds = true;
        [[fallthrough]];
      case emuAction::Reply:
        WriteHead(p, p.Rep.Body.size());
        C.Out += p.Rep.Body;
        break;
      case emuAction::Trickle: {
        if (!p.Started) {
          p.Started = true;
          WriteHead(p, p.Rep.Body.size());
        }
        if (p.Waiting) return false;
        const size_t n = std::min(std::max<size_t>(p.Rep.TrickleBytes, 1), p.Rep.Body.size() - p.BodyOff);
        C.Out.append(p.Rep.Body, p.BodyOff, n);
        p.BodyOff += n;
        if (p.BodyOff < p.Rep.Body.size()) {
          p.Waiting = true;
          C.AddTimer(C.L.Now() + p.Rep.TrickleInterval, TimerKind::Stream, FFrontSerial, 0);
          return false;
        }
        break;
      }
      case emuAction::NeverReply:
        return false;
    }
    const bool close = p.Close;
    FQueue.pop_front();
    ++FFrontSerial;
    if (close) {
      FFinished = true;
      FQueue.clear();
      return false;
    }
    if (FContinue && FQueue.empty()) {
      C.Out += "HTTP/1.1 100 Continue\r\n\r\n";
      FContinue = false;
    }
    if (FQueue.empty()) {
      if (FCloseWhenDone)
        FFinished = true;
      else
        C.BecameIdle();
    }
  }
  return false;
}

}  // namespace

std::unique_ptr<Protocol> MakeH1(Conn& C) { return std::make_unique<H1>(C); }

}  // namespace emu::detail
