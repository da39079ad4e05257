#pragma once
// The HTTP/2 connection's own records, shared by its parts: a stream of the
// table and an event of a read, run once the session lock is let go.

#include <list>
#include <memory>
#include <string>

#include "http/qorHTTP2_Connection.h"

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

// Looked up for every header and chunk read: inline in each part that reads.
inline TqorHTTP2ConnectionClient::Stream* TqorHTTP2ConnectionClient::StreamOf(int32_t StreamId) const {
  if (StreamId <= 0) return nullptr;
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(FSession, StreamId));
}

inline TqorHTTP2StreamResponse& TqorHTTP2ConnectionClient::Reply(Stream& S) {
  if (!S.Response) {
    S.Response = TqorHTTP2RecordPool::NewResponse(FRecords);
    S.Response->Request = std::move(S.Request);
  }
  return *S.Response;
}
