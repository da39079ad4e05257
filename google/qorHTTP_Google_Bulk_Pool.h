#pragma once
// A kept connection of the bulk sender: the requests staged for it and
// sent on its own I/O thread, and what becomes of them, reported to the
// inbox.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "google/qorHTTP_Google_Bulk_Inbox.h"
#include "google/qorHTTP_Google_Bulk_Replies.h"
#include "http/qorHTTP_Client.h"
#include "http/qorLockRanks.h"

// The steady clock in microseconds (NowMs's clock).
inline int64_t qorBulkTickUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One kept connection: the request client with its reports routed here.
class TqorFCMBulkLink : public TqorHTTPClient {
 public:
  using TEvent = TqorFCMBulkInbox::TEvent;
  struct TStaged {
    uint64_t Serial = 0;
    // The request's headers (token included), shared by the staged
    // requests; each sent one gets its own copy with its ID.
    std::shared_ptr<const TqorHTTP2Request> Template;
    std::shared_ptr<const std::string> Body;
  };

  TqorFCMBulkLink(TqorFCMBulkInbox& Inbox, int Index, std::string Path, int Streams)
      : FInbox(Inbox), FIndex(Index), FPath(std::move(Path)), FStreams(std::max(1, Streams)) {}
  ~TqorFCMBulkLink() override { StopThreads(); }
  // Connects (waits, bounded by the client's connect limit); true when an
  // HTTP/2 connection is up.
  bool Open(const std::string& URL, uint64_t Generation) {
    {
      std::lock_guard l(FStageLock);
      FOpen.clear();
      FStaged.clear();
      FAnswered = false;
      FStartPing = false;
      FPeerMax = 1;
      FWindowConnection.reset();
    }
    FGeneration.store(Generation);
    ConnectToURL(URL, false);
    const bool up = Active() && HTTP2Connection() && !HTTP2Connection()->GoingAway();
    if (up) {
      std::lock_guard l(FStageLock);
      FPeerMax = HTTP2Connection()->PeerMaxConcurrentStreams();
      FWindowConnection = HTTP2Connection();
    }
    return up;
  }
  // Whether this connection may send PINGs (off after ENHANCE_YOUR_CALM).
  void SetPings(bool Value) { FPings.store(Value); }

  // Requests wait here, ready to go, for a stream of this connection to
  // come free. Whichever thread sees room first sends them: the I/O thread
  // right after the read that freed the streams, so a refill costs no
  // thread switch; the sending thread right after it staged them.
  void Stage(TStaged S) {
    std::lock_guard l(FStageLock);
    FStaged.push_back(std::move(S));
  }
  // All of Batch under one lock; Batch left empty.
  void Stage(std::vector<TStaged>& Batch) {
    {
      std::lock_guard l(FStageLock);
      for (auto& s : Batch) FStaged.push_back(std::move(s));
    }
    Batch.clear();
  }
  // Streams free for staged requests to take, and the staged ones.
  int Free() {
    std::lock_guard l(FStageLock);
    return static_cast<int>(CapLocked()) - static_cast<int>(FOpen.size()) - static_cast<int>(FStaged.size());
  }
  // Staged requests and a free stream for them.
  bool CanDrain() {
    std::lock_guard l(FStageLock);
    return !FStaged.empty() && FOpen.size() < CapLocked();
  }
  // Whether the peer's stream limit is known (a reply came, or the ACK of
  // the PING sent with the first request): until then one stream.
  bool WindowKnown() {
    std::lock_guard l(FStageLock);
    return FAnswered || (FStartPing && FWindowConnection && FWindowConnection->PingSentTick() == 0);
  }
  size_t StagedCount() {
    std::lock_guard l(FStageLock);
    return FStaged.size();
  }
  // The staged requests taken back, in staging order.
  std::vector<uint64_t> TakeStaged() {
    std::lock_guard l(FStageLock);
    std::vector<uint64_t> out;
    out.reserve(FStaged.size());
    for (const auto& st : FStaged) out.push_back(st.Serial);
    FStaged.clear();
    return out;
  }
  // Sends staged requests while streams are free, in one flush; what
  // became of each goes to Out (Submitted or NotSent).
  void Drain(std::vector<TEvent>& Out) {
    auto connection = HTTP2Connection();
    // Going away: what is staged stays, to go on the next connection.
    if (!connection || connection->GoingAway()) return;
    {
      std::lock_guard l(FStageLock);
      if (FStaged.empty()) return;
    }
    const size_t peerMax = connection->PeerMaxConcurrentStreams();
    const int64_t sentUs = qorBulkTickUs();
    std::unique_ptr<TqorHTTP2ConnectionClient::TFlushBatch> batch;
    for (bool failed = false; !failed;) {
      if (connection->GoingAway()) break;
      // As many as streams are free, with records to carry them, taken
      // under one lock.
      {
        std::lock_guard l(FStageLock);
        if (FAnswered) FPeerMax = peerMax;
        const size_t cap = CapLocked();
        while (!FStaged.empty() && FOpen.size() + FTaking.size() < cap) {
          FTaking.push_back(std::move(FStaged.front()));
          FStaged.pop_front();
          if (!FRecords.empty()) {
            FTakingRecords.push_back(std::move(FRecords.back()));
            FRecords.pop_back();
          }
        }
      }
      if (FTaking.empty()) break;
      if (!batch) batch = std::make_unique<TqorHTTP2ConnectionClient::TFlushBatch>(*connection);
      size_t sent = 0;
      {
        // The streams are counted as open before a reply to them can be read.
        std::lock_guard l(FSubmitLock);
        for (; sent < FTaking.size() && !failed; ++sent) {
          TStaged& next = FTaking[sent];
          TEvent& e = Out.emplace_back();
          Init(e, TEvent::Submitted);
          e.Serial = next.Serial;
          e.AtUs = sentUs;
          try {
            e.Stream = connection->Send(h2mePost, FPath, RecordFor(next), std::move(next.Body), nullptr);
            FSent.push_back(e.Stream);
          } catch (const Exception&) {
            // Nothing of it left: the connection is going away (or broken).
            e.Kind = TEvent::NotSent;
            failed = true;
          }
          if (sent == 0 && !failed && StartPing()) connection->Ping();
        }
        std::lock_guard st(FStageLock);
        FOpen.insert(FOpen.end(), FSent.begin(), FSent.end());
        // Those not tried go back to the front, in their order.
        for (size_t i = FTaking.size(); i > sent; --i) FStaged.push_front(std::move(FTaking[i - 1]));
        for (auto& r : FTakingRecords) FRecords.push_back(std::move(r));
      }
      FSent.clear();
      FTaking.clear();
      FTakingRecords.clear();
    }
  }
  // Asks the I/O thread to drain (one wake-up until it has).
  void Kick() {
    if (!FKicked.exchange(true)) AddCommand(tcmNone);
  }

 protected:
  // What one read of the socket brings goes to the inbox in one piece.
  // Then the staged requests take the streams it freed.
  void DoReadBytes(const char* Data, size_t Size) override {
    FReader.store(std::this_thread::get_id());
    FReadUs = qorBulkTickUs();
    struct TEnd {
      TqorFCMBulkLink& Link;
      ~TEnd() { Link.DrainAndReport(); }
    } end{*this};
    TqorHTTPClient::DoReadBytes(Data, Size);
  }
  void DoCommandDone(TqorTCPCommands Command, bool Succeeded) override {
    TqorHTTPClient::DoCommandDone(Command, Succeeded);
    if (Command != tcmNone) return;
    FKicked.store(false);
    FReader.store(std::this_thread::get_id());
    DrainAndReport();
  }
  void OnConnectionStreamResponse(TqorHTTP2ConnectionClient*,
                                  std::shared_ptr<TqorHTTP2StreamResponse> Response) override {
    Closed(Response->StreamIdentifier, true, std::move(Response->Request));
    // Made where it is kept: an event is large.
    TEvent local;
    const bool reader = FReader.load() == std::this_thread::get_id();
    TEvent& e = reader ? FPending.emplace_back() : local;
    Init(e, TEvent::Reply);
    e.Serial = FClosedSerial;
    e.Stream = Response->StreamIdentifier;
    e.AtUs = FReadUs;
    e.Status = Response->Status();
    // Only a refusal (429, 503) may carry it.
    if (e.Status >= 400) e.RetryAfter = Response->Header("retry-after");
    e.Body = std::move(Response->Data);
    // Read here, while the bytes are at hand.
    if (e.Status >= 200 && e.Status < 300) e.Named = qorBulkNameInPlace(e.Body);
    if (!reader) FInbox.Push(std::move(local));
  }
  void OnConnectionRSTStream(TqorHTTP2ConnectionClient*, const TqorHTTP2RSTStreamProperty& RST) override {
    TEvent e = Make(TEvent::Reset);
    e.Stream = RST.StreamId;
    Closed(e.Stream, false);
    e.Code = RST.ErrorCode;
    Report(std::move(e));
  }
  void OnConnectionGoAway(TqorHTTP2ConnectionClient* Connection, const TqorHTTP2GoAwayProperty& GoAway) override {
    TEvent e = Make(TEvent::GoAway);
    e.Stream = GoAway.LastStreamId;
    e.Code = GoAway.ErrorCode;
    Report(std::move(e));
    TqorHTTPClient::OnConnectionGoAway(Connection, GoAway);
  }
  void DoHTTP2Disconnect() override {
    TqorHTTPClient::DoHTTP2Disconnect();
    TEvent e = Make(TEvent::Disconnected);
    Report(std::move(e));
  }

 private:
  // The request record for a staged request: one back from an answered
  // stream when there is one.
  std::unique_ptr<TqorHTTP2Request> RecordFor(const TStaged& Next) {
    std::unique_ptr<TRecord> record;
    if (!FTakingRecords.empty()) {
      record = std::move(FTakingRecords.back());
      FTakingRecords.pop_back();
    } else {
      record = std::make_unique<TRecord>();
    }
    // Made from the same template, it holds its values already.
    if (record->From != Next.Template) {
      record->Assign(*Next.Template);
      record->From = Next.Template;
    }
    record->SetID(std::to_string(Next.Serial));
    return record;
  }
  // Whether the PING that opens the window goes now (with the first stream).
  // Its ACK comes after the server's SETTINGS, so the window may open before
  // the first reply (a server slow to answer holds no more than one stream
  // otherwise). A PING with a stream open is no idle PING to FCM.
  bool StartPing() {
    std::lock_guard l(FStageLock);
    const bool ping = !FAnswered && !FStartPing && FPings.load();
    if (ping) FStartPing = true;
    return ping;
  }
  // On the I/O thread: the staged requests sent, and what this turn
  // brought reported in one piece.
  void DrainAndReport() {
    try {
      Drain(FPending);
    } catch (const std::exception&) {
      // What is left stays staged; the next read or kick drains it.
    }
    FReader.store(std::thread::id());
    FInbox.Push(FPending);
  }
  size_t CapLocked() const {
    // Until a reply, or the ACK of the PING sent with the first request,
    // shows the peer's SETTINGS are in, one stream.
    const bool acked = FStartPing && FWindowConnection && FWindowConnection->PingSentTick() == 0;
    if (!FAnswered && !acked) return 1;
    if (!FAnswered) return std::min<size_t>(static_cast<size_t>(FStreams), FWindowConnection->PeerStreamLimit());
    return std::min<size_t>(static_cast<size_t>(FStreams), FPeerMax);
  }
  // Record: the request record of a stream that got its reply, kept for the
  // next request (its serial into FClosedSerial).
  void Closed(int32_t Stream, bool Replied, std::unique_ptr<TqorHTTP2Request> Record = nullptr) {
    // Submitted on another thread: wait until its stream is counted.
    std::lock_guard w(FSubmitLock);
    std::lock_guard l(FStageLock);
    FClosedSerial = 0;
    if (Record) {
      FClosedSerial = std::strtoull(Record->ID().c_str(), nullptr, 10);
      // Every record sent here is one of ours.
      if (FRecords.size() < static_cast<size_t>(FStreams))
        FRecords.emplace_back(static_cast<TRecord*>(Record.release()));
    }
    if (auto it = std::find(FOpen.begin(), FOpen.end(), Stream); it != FOpen.end()) {
      *it = FOpen.back();
      FOpen.pop_back();
    }
    if (Replied && !FAnswered) {
      FAnswered = true;
      if (auto c = HTTP2Connection()) FPeerMax = c->PeerMaxConcurrentStreams();
    }
  }
  void Report(TEvent E) {
    if (FReader.load() == std::this_thread::get_id())
      FPending.push_back(std::move(E));
    else
      FInbox.Push(std::move(E));
  }
  TEvent Make(TEvent::TKind Kind) const {
    TEvent e;
    Init(e, Kind);
    return e;
  }
  void Init(TEvent& E, TEvent::TKind Kind) const {
    E.Kind = Kind;
    E.Link = FIndex;
    E.Generation = FGeneration.load();
  }
  TqorFCMBulkInbox& FInbox;
  const int FIndex;
  std::atomic<uint64_t> FGeneration{0};
  // The I/O thread while it feeds a read to the connection, and what that
  // read brought so far.
  std::atomic<std::thread::id> FReader{};
  std::vector<TEvent> FPending;
  int64_t FReadUs = 0;  // when the read being fed came
  std::atomic<bool> FKicked{false};
  const std::string FPath;
  const int FStreams;
  // Held while a request is handed to the connection and its stream
  // counted. Lock order: FSubmitLock -> FStageLock, and FSubmitLock -> the
  // connection's session lock; FStageLock -> the session lock (Open, Closed).
  TqorRankedMutex FSubmitLock{lrBulkSubmit, "bulk link FSubmitLock"};
  TqorRankedMutex FStageLock{lrBulkStage, "bulk link FStageLock"};  // over what follows
  std::deque<TStaged> FStaged;
  // Streams sent and not yet ended: at most the stream cap, so a flat
  // vector beats a node per stream.
  std::vector<int32_t> FOpen;
  // A request record with the template it was made from (held, so that no
  // other template takes its address).
  struct TRecord : TqorHTTP2Request {
    std::shared_ptr<const TqorHTTP2Request> From;
  };
  // Records back from answered streams, reused: no allocation per request.
  std::vector<std::unique_ptr<TRecord>> FRecords;
  // Drain's: the staged requests it took, and the streams it opened.
  std::vector<TStaged> FTaking;
  std::vector<std::unique_ptr<TRecord>> FTakingRecords;
  std::vector<int32_t> FSent;
  uint64_t FClosedSerial = 0;  // Closed's, read right after it on the same thread
  bool FAnswered = false;
  bool FStartPing = false;  // the PING that opens the window went out
  std::shared_ptr<TqorHTTP2ConnectionClient> FWindowConnection;
  size_t FPeerMax = 1;
  std::atomic<bool> FPings{true};
};
