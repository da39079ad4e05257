// The seam between the emulator's transport (TLS, ALPN, HTTP/2 and HTTP/1.1,
// connections, latency) and what it answers (FCM, the token endpoint, the
// sign-in page, Instance ID, the control API). The transport turns each
// complete request into an emuRequest, asks the service, and carries out the
// emuReply it gets back; the service never touches a socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace emu {

using Fields = std::vector<std::pair<std::string, std::string>>;  // lower-case names, arrival order

struct emuRequest {
  uint64_t Connection = 0;  // counts accepted connections from 1, per listener
  int32_t Stream = 0;       // HTTP/2 stream id; 0 for HTTP/1.1
  std::string Protocol;     // "h2" or "http/1.1"
  std::string Method;
  std::string Path;       // with its query, as received
  std::string Authority;  // :authority or Host
  Fields Headers;         // without the pseudo-fields
  std::string Body;
  std::chrono::system_clock::time_point Received;
  std::string PeerAddress;  // "127.0.0.1:53422"
  int64_t ServerMs = -1;    // when it was read: the server's monotonic ms since it started (-1: no server)
};

// What the transport does instead of, or besides, writing the reply.
enum class emuAction {
  Reply,           // write Status, Headers and Body
  ResetStream,     // RST_STREAM with ErrorCode (HTTP/1.1: close the connection)
  GoAway,          // GOAWAY with ErrorCode and LastStreamId, then reply to the streams it covers
  DropConnection,  // close the connection without a reply (the "unknown" case)
  NeverReply,      // keep the stream open and silent until the client gives up
  Trickle,         // write the reply TrickleBytes at a time, TrickleInterval apart
};

struct emuReply {
  int Status = 200;
  Fields Headers;  // content-type etc.; the transport adds date unless present
  std::string Body;
  emuAction Action = emuAction::Reply;
  uint32_t ErrorCode = 0;             // RST_STREAM / GOAWAY code
  int32_t LastStreamId = -1;          // GoAway: -1 means "this stream minus one"
  std::chrono::milliseconds Hold{0};  // held this long on top of the server's latency
  size_t TrickleBytes = 1;
  std::chrono::milliseconds TrickleInterval{100};
};

// Whether the client is written Status, Headers and Body of a reply to a
// request on Stream (0 on HTTP/1.1): a GOAWAY answers the streams it covers.
inline bool emuAnswered(const emuReply& R, int32_t Stream) {
  return R.Action == emuAction::Reply || R.Action == emuAction::Trickle ||
         (R.Action == emuAction::GoAway && R.LastStreamId >= Stream);
}

// Connection-level commands the service may give the transport (from the
// control API or a fault file).
struct emuTransportControl {
  std::function<void(bool graceful)> GoAwayAll;  // GOAWAY on every open HTTP/2 connection
  std::function<void(std::chrono::milliseconds base, std::chrono::milliseconds jitter)> SetLatency;
  std::function<void(std::chrono::milliseconds idle)> SetIdleTimeout;
  std::function<std::string()> ConnectionsJson;  // counts for the control API
  // One entry per accepted connection (open, and the last closed ones): when
  // it opened and closed, on the server's monotonic clock, and its streams;
  // only those numbered above Since.
  std::function<std::string(uint64_t Since)> ConnectionRecordsJson;
  std::function<void()> ClearConnectionRecords;  // forgets the closed ones
  // Whether a new connection's first bytes wait for the latency too.
  std::function<void(bool on)> SetHandshakeLatency;
};

class emuService {
 public:
  virtual ~emuService() = default;
  // Called from any transport thread, concurrently: must be thread-safe and cheap.
  virtual emuReply Handle(const emuRequest& Request) = 0;
  // The loopback-only control port's requests (JSON over HTTP/1.1).
  virtual emuReply Control(const emuRequest& Request) = 0;
  // The metadata port's requests (plain HTTP/1.1), when the server has one.
  virtual emuReply Metadata(const emuRequest&) {
    emuReply r;
    r.Status = 404;
    return r;
  }
  virtual void SetTransport(emuTransportControl Control) = 0;
};

}  // namespace emu
