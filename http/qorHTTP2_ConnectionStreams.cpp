// The stream table: a node per open stream, kept for the next one once it
// closes, and the streams the server never processed, handed back.

#include "http/qorHTTP2_ConnectionStreams.h"

#include <mutex>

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
