// The traffic log of frames, secrets masked; and header lines as text.

#include <functional>

#include "http/qorHTTP2_ConnectionStreams.h"

namespace {

// Writes frames to the owner's traffic log, with header fields and bodies passed through the
// masking functions first. LogFrame builds one head line per frame and hands its line writer to
// LogFrameBody, which adds the fields of a HEADERS frame or, at the DATA frame that ends the
// stream, the body. OnFrameRecv calls LogFrame inside the engine's callback, so the session lock
// is held. qorHTTP2HeaderLines stands apart: its lines are not masked, and push promise events
// carry them.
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
    // Extension frames land here; LogFrame makes a std::string of the result, so it must not be
    // null.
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
    // One allocation per line: the 1 is for the equals sign.
    line.reserve(n.size() + 1 + v.size());
    line.append(n).append(1, '=').append(v);
  }
  return out;
}

void TqorHTTP2ConnectionClient::LogFrame(bool Sent, const nghttp2_frame* Frame) {
  auto& log = FEvents->ConnectionLog();
  const auto line = [&](const std::string& t) { Sent ? log.Sent(t) : log.Recv(t); };
  std::string flags;
  auto flag = [&](uint8_t f, const char* name) {
    if (Frame->hd.flags & f) flags += std::string(" ") + name;
  };
  const uint8_t t = Frame->hd.type;
  // Flag bits are named by frame type because they overlap: 0x1 is ACK on SETTINGS and PING but
  // END_STREAM on DATA and HEADERS. HEADERS with 0x5 gives " flags: END_STREAM END_HEADERS".
  if (t == NGHTTP2_SETTINGS || t == NGHTTP2_PING) flag(NGHTTP2_FLAG_ACK, "ACK");
  if (t == NGHTTP2_DATA || t == NGHTTP2_HEADERS) flag(NGHTTP2_FLAG_END_STREAM, "END_STREAM");
  if (t == NGHTTP2_HEADERS || t == NGHTTP2_PUSH_PROMISE) flag(NGHTTP2_FLAG_END_HEADERS, "END_HEADERS");
  std::string head = std::string(FrameTypeName(t)) + " stream=" + std::to_string(Frame->hd.stream_id) +
                     " length=" + std::to_string(Frame->hd.length) + (flags.empty() ? "" : " flags:" + flags);
  // The frame is a union, so these fields may be read only after the type is checked.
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
  // Null when the frame belongs to no known stream, such as those on stream 0.
  const Stream* s = StreamOf(Frame->hd.stream_id);
  if (t == NGHTTP2_HEADERS) {
    // A sent frame carries its fields; for a received one the engine delivers them through
    // OnHeader, so they are read from the reply.
    if (Sent) {
      for (size_t i = 0; i < Frame->headers.nvlen; ++i) {
        const auto& nv = Frame->headers.nva[i];
        Line("  " + qorMaskLogHeader(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                                     std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen)));
      }
    } else if (s && s->Response) {
      for (const auto& l : s->Response->HeaderLines) {
        // Splits at the first equals sign, so "cookie=a=b" gives the name "cookie" and the value
        // "a=b".
        const size_t eq = l.find('=');
        Line("  " + qorMaskLogHeader(l.substr(0, eq), l.substr(eq + 1)));
      }
    }
  } else if (t == NGHTTP2_DATA && (Frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && s) {
    // The whole body at once, so a secret never straddles two lines unmasked.
    static const std::string kNone;
    // With h2fdOnlyFragmented, OnDataChunk keeps no bytes in Data, so a received body is logged as
    // empty.
    const std::string& body =
        Sent ? (s->SentLogBody ? *s->SentLogBody : kNone) : (s->Response ? s->Response->Data : kNone);
    Line("  DATA " + qorMaskLogText(body));
  }
}
