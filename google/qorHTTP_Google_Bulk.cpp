#include "google/qorHTTP_Google_Bulk.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <queue>
#include <random>
#include <thread>

#include "common/qorDateTime.h"
#include "http/qorHTTP_Client.h"

namespace {

constexpr int64_t kBackoffBaseMs = 1000;
// Inputs pulled ahead of the window, so a freed stream is refilled at once.
constexpr size_t kInputBuffer = 64;
constexpr int kConnectAttempts = 3;
// A server that takes no TCP connection is given up after this long: the
// request client's limit for a reply (its TLS handshake has the same bound).
constexpr int kConnectBoundMs = 10000;
// In-flight streams a Cancel waits for before the connections are closed.
constexpr int64_t kCancelGraceMs = 10000;
// How long a connection that got a graceful GOAWAY may take to answer the
// streams it still covers: as long as the request client waits for a reply.
constexpr int64_t kGoAwayDrainMs = 10000;
// Renew a token this long before it expires (less for short-lived ones).
constexpr int64_t kRenewAheadMs = 5 * 60 * 1000;
constexpr uint32_t kRefusedStream = 7;     // RST_STREAM REFUSED_STREAM: not processed
constexpr uint32_t kEnhanceYourCalm = 11;  // GOAWAY ENHANCE_YOUR_CALM: FCM's "too_many_pings"
// Times one message may come back unprocessed (above a GOAWAY's last stream
// id) when no message deadline bounds it.
constexpr int kNotProcessedLimit = 10;
// Liveness PINGs in a row on one connection without a frame of the server
// between them: FCM's front ends count more as abuse.
constexpr int kPingsUnheard = 2;

int64_t NowMs() { return qorTickCountMs(); }

// "name" of a success reply into Name (whose capacity is kept); empty when
// it has none.
void MessageName(const std::string& Body, std::string& Name) {
  Name.clear();
  const size_t key = Body.find("\"name\"");
  if (key != std::string::npos) {
    size_t i = Body.find_first_not_of(" \t\r\n", key + 6);
    if (i != std::string::npos && Body[i] == ':') {
      i = Body.find_first_not_of(" \t\r\n", i + 1);
      if (i != std::string::npos && Body[i] == '"') {
        const size_t end = Body.find_first_of("\"\\", i + 1);
        if (end != std::string::npos && Body[end] == '"') {
          Name.assign(Body, i + 1, end - i - 1);
          return;
        }
      }
    }
  }
  // Escapes or another layout: the full reader.
  const auto j = nlohmann::json::parse(Body, nullptr, false);
  if (j.is_object() && j.contains("name") && j["name"].is_string()) Name = j["name"].get<std::string>();
}

// message.token of a request body; empty when it has none.
std::string MessageToken(const std::string& Body) {
  const auto j = nlohmann::json::parse(Body, nullptr, false);
  if (!j.is_object() || !j.contains("message") || !j["message"].is_object()) return {};
  const auto& m = j["message"];
  return m.contains("token") && m["token"].is_string() ? m["token"].get<std::string>() : std::string();
}

// The body with "validate_only": true as the first member of its object.
std::string WithValidateOnly(const std::string& Body) {
  const size_t open = Body.find('{');
  if (open == std::string::npos) return Body;
  const size_t next = Body.find_first_not_of(" \t\r\n", open + 1);
  const bool empty = next != std::string::npos && Body[next] == '}';
  return Body.substr(0, open + 1) + "\"validate_only\": true" + (empty ? "" : ", ") + Body.substr(open + 1);
}

}  // namespace

const char* qorFCMBulkKindText(TqorFCMBulkKind Kind) {
  switch (Kind) {
    case fbkSent:
      return "sent";
    case fbkFailed:
      return "failed";
    case fbkUnknown:
      return "unknown";
    case fbkCancelled:
      return "cancelled";
  }
  return "failed";
}

void qorReadFCMError(const std::string& Body, TqorFCMBulkResult& Result) {
  TqorFCMError e;
  const bool read = qorReadFCMError(Body, e);
  Result.RemoveToken = qorFCMTokenToRemove(e);
  Result.ErrorStatus = std::move(e.Status);
  Result.ErrorCodes = std::move(e.Codes);
  Result.FieldViolations = std::move(e.FieldViolations);
  Result.Message = read ? std::move(e.Message) : Body.substr(0, 200);
}

void TqorHTTP_Google_FCM_Bulk_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTP_Google_FCM_Bulk_Options*>(&Source)) {
    FConnections = s->FConnections;
    FStreamsPerConnection = s->FStreamsPerConnection;
    FMaxRetries = s->FMaxRetries;
    FMessageDeadlineMs = s->FMessageDeadlineMs;
    FRatePerMinute = s->FRatePerMinute;
    FValidateOnly = s->FValidateOnly;
    FResendUnknown = s->FResendUnknown;
    FReplyTimeoutMs = s->FReplyTimeoutMs;
    FIdlePingMs = s->FIdlePingMs;
    return;
  }
  TqorPersistent::Assign(Source);
}

// ================================================================ inbox

// What the connections' I/O threads and the token helper tell the sending
// thread, and Cancel's flag: one lock, one wake-up.
struct TqorHTTP_Google_FCM_Bulk::TInbox {
  struct TEvent {
    // Submitted: a staged attempt went out on Stream; NotSent: the
    // connection refused it before any byte of it left.
    // Opened: a connection opened in the background is up (Code 1) or not.
    enum TKind { Reply, Reset, GoAway, Disconnected, Token, TokenFailed, Submitted, NotSent, Opened } Kind = Reply;
    int Link = -1;
    uint64_t Generation = 0;
    uint64_t Serial = 0;  // Reply: the attempt
    int32_t Stream = 0;   // Reset, GoAway (last stream id)
    uint32_t Code = 0;
    int Status = 0;
    std::string Body, RetryAfter, Message;
    TqorHTTP2_TokenHook::TAuthToken Credential;
  };

  std::mutex Lock;
  std::condition_variable Wake;
  // A vector swapped with the sending thread's: both keep their capacity, so
  // an event costs no allocation of its own.
  std::vector<TEvent> Events;
  bool Cancel = false;
  bool Running = false;
  // The sending thread sleeps on Wake; while it works it finds new events
  // when it looks next, so nobody pays a wake-up for them.
  bool Waiting = false;
  // While nothing is in flight and the sending thread waits for a timer:
  // until when (tick ms) and why; 0 otherwise. Read by Waiting().
  int64_t IdleUntilMs = 0;
  std::string IdleReason;

  void Push(TEvent E) {
    bool wake;
    {
      std::lock_guard l(Lock);
      Events.push_back(std::move(E));
      wake = Waiting;
    }
    if (wake) Wake.notify_one();
  }
  void Push(std::vector<TEvent>& Batch) {
    if (Batch.empty()) return;
    bool wake;
    {
      std::lock_guard l(Lock);
      for (auto& e : Batch) Events.push_back(std::move(e));
      wake = Waiting;
    }
    Batch.clear();
    if (wake) Wake.notify_one();
  }
};

// ================================================================ engine

class TqorHTTP_Google_FCM_Bulk::TEngine {
 public:
  using TEvent = TInbox::TEvent;

  TEngine(TqorHTTP_Google_FCM_Bulk& Owner, std::shared_ptr<TInbox> Inbox);
  ~TEngine();
  TqorFCMBulkSummary Run(const TqorFCMBulkPull& Pull);

 private:
  // One kept connection: the request client with its reports routed here.
  class TLink : public TqorHTTPClient {
   public:
    struct TStaged {
      uint64_t Serial = 0;
      // The request's headers (token included), shared by the staged
      // requests; each sent one gets its own copy with its ID.
      std::shared_ptr<const TqorHTTP2Request> Template;
      std::shared_ptr<const std::string> Body;
    };

    TLink(TInbox& Inbox, int Index, std::string Path, int Streams)
        : FInbox(Inbox), FIndex(Index), FPath(std::move(Path)), FStreams(std::max(1, Streams)) {}
    ~TLink() override { StopThreads(); }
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
      std::unique_ptr<TqorHTTP2ConnectionClient::TFlushBatch> batch;
      for (;;) {
        TStaged next;
        {
          std::lock_guard l(FStageLock);
          if (FAnswered) FPeerMax = peerMax;
          if (FStaged.empty() || FOpen.size() >= CapLocked() || connection->GoingAway()) break;
          next = std::move(FStaged.front());
          FStaged.pop_front();
        }
        if (!batch) batch = std::make_unique<TqorHTTP2ConnectionClient::TFlushBatch>(*connection);
        TEvent e = Make(TEvent::Submitted);
        e.Serial = next.Serial;
        auto record = std::make_unique<TqorHTTP2Request>();
        record->Assign(*next.Template);
        record->SetID(std::to_string(next.Serial));
        try {
          // The stream is counted as open before a reply to it can be read.
          std::lock_guard l(FSubmitLock);
          e.Stream = connection->Send(h2mePost, FPath, std::move(record), std::move(next.Body), nullptr);
          bool ping = false;
          {
            std::lock_guard s(FStageLock);
            FOpen.push_back(e.Stream);
            ping = !FAnswered && !FStartPing && FPings.load();
            if (ping) FStartPing = true;
          }
          // Its ACK comes after the server's SETTINGS, so the window may open
          // before the first reply (a server slow to answer holds no more
          // than one stream otherwise). A PING with a stream open is no
          // idle PING to FCM.
          if (ping) connection->Ping();
        } catch (const Exception&) {
          // Nothing of it left: the connection is going away (or broken).
          e.Kind = TEvent::NotSent;
        }
        Out.push_back(std::move(e));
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
      struct TEnd {
        TLink& Link;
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
      TEvent e = Make(TEvent::Reply);
      if (Response->Request) e.Serial = std::strtoull(Response->Request->ID().c_str(), nullptr, 10);
      e.Stream = Response->StreamIdentifier;
      Closed(e.Stream, true);
      e.Status = Response->Status();
      e.RetryAfter = Response->Header("retry-after");
      e.Body = std::move(Response->Data);
      Report(std::move(e));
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
    void Closed(int32_t Stream, bool Replied) {
      // Submitted on another thread: wait until its stream is counted.
      std::lock_guard w(FSubmitLock);
      std::lock_guard l(FStageLock);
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
      e.Kind = Kind;
      e.Link = FIndex;
      e.Generation = FGeneration.load();
      return e;
    }
    TInbox& FInbox;
    const int FIndex;
    std::atomic<uint64_t> FGeneration{0};
    // The I/O thread while it feeds a read to the connection, and what that
    // read brought so far.
    std::atomic<std::thread::id> FReader{};
    std::vector<TEvent> FPending;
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
    bool FAnswered = false;
    bool FStartPing = false;  // the PING that opens the window went out
    std::shared_ptr<TqorHTTP2ConnectionClient> FWindowConnection;
    size_t FPeerMax = 1;
    std::atomic<bool> FPings{true};
  };

  struct TSlot {
    bool Live = false;
    uint64_t Index = 0;
    // Shared with the connection's stream, which sends it without a copy.
    std::shared_ptr<const std::string> Body;
    std::string Token;  // the device token, read when needed
    int Retries = 0;
    int NotProcessed = 0;         // times a GOAWAY sent it back unprocessed
    bool Renewed401 = false;      // a 401 has renewed the token for it once
    uint64_t NeedTokenAfter = 0;  // waits for a token newer than this generation
    bool WaitingToken = false;
    int64_t FirstSentMs = 0;  // 0: never sent
    uint64_t Serial = 0;      // the attempt in flight; 0 when none
    int LastStatus = 0;
    std::string LastBody;  // the last error reply
  };
  struct TAttempt {
    uint64_t Serial = 0;  // 0: the entry is free
    int Slot = -1;        // -1: its slot got its result meanwhile (deadline)
    int Link = 0;
    uint64_t Generation = 0;
    int32_t Stream = 0;
    uint64_t TokenGeneration = 0;
    int64_t SentMs = 0;  // when it went out; 0 while staged
  };
  // The attempts in flight, in reused entries: a serial names its entry in
  // its low bits and is never reused, so a late report of an earlier
  // attempt finds nothing. No allocation per attempt.
  class TAttempts {
   public:
    uint64_t Add(TAttempt A) {
      size_t i;
      if (!FFree.empty()) {
        i = FFree.back();
        FFree.pop_back();
      } else {
        i = FEntries.size();
        FEntries.emplace_back();
      }
      A.Serial = (++FSequence << kIndexBits) | i;
      FEntries[i] = A;
      ++FCount;
      return A.Serial;
    }
    TAttempt* Find(uint64_t Serial) {
      const size_t i = Serial & kIndexMask;
      if (Serial == 0 || i >= FEntries.size() || FEntries[i].Serial != Serial) return nullptr;
      return &FEntries[i];
    }
    void Erase(uint64_t Serial) {
      if (TAttempt* a = Find(Serial)) {
        a->Serial = 0;
        FFree.push_back(Serial & kIndexMask);
        --FCount;
      }
    }
    bool Empty() const { return FCount == 0; }
    void Clear() {
      FEntries.clear();
      FFree.clear();
      FCount = 0;
    }
    template <class F>
    void ForEach(F Visit) {
      for (auto& a : FEntries)
        if (a.Serial != 0) Visit(a);
    }

   private:
    static constexpr int kIndexBits = 24;
    static constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
    std::vector<TAttempt> FEntries;
    std::vector<size_t> FFree;
    size_t FCount = 0;
    uint64_t FSequence = 0;
  };
  // A connection's streams in flight (stream id, attempt serial): a few
  // hundred at most, so a flat vector beats a node per stream.
  class TStreams {
   public:
    using TEntry = std::pair<int32_t, uint64_t>;
    const uint64_t* Find(int32_t Stream) const {
      for (const auto& e : FEntries)
        if (e.first == Stream) return &e.second;
      return nullptr;
    }
    void Set(int32_t Stream, uint64_t Serial) {
      for (auto& e : FEntries)
        if (e.first == Stream) {
          e.second = Serial;
          return;
        }
      FEntries.emplace_back(Stream, Serial);
    }
    void Erase(int32_t Stream) {
      for (auto& e : FEntries)
        if (e.first == Stream) {
          e = FEntries.back();
          FEntries.pop_back();
          return;
        }
    }
    bool empty() const { return FEntries.empty(); }
    size_t size() const { return FEntries.size(); }
    void clear() { FEntries.clear(); }
    std::vector<TEntry>::const_iterator begin() const { return FEntries.begin(); }
    std::vector<TEntry>::const_iterator end() const { return FEntries.end(); }

   private:
    std::vector<TEntry> FEntries;
  };
  struct TLinkState {
    std::unique_ptr<TLink> Client;
    std::shared_ptr<TqorHTTP2ConnectionClient> Connection;
    uint64_t Generation = 0;
    bool Up = false;
    bool GoingAway = false;  // no new stream starts here (GOAWAY, or a send it refused)
    bool GoAwayReceived = false;
    int32_t GoAwayLast = 0;
    TStreams Streams;
    int Failures = 0;
    int64_t RetryAtMs = 0;
    bool Connecting = false;           // opened in the background by Opener
    bool LostWhileConnecting = false;  // its Disconnected came before its Opened
    int64_t DrainUntilMs = 0;          // after a graceful GOAWAY: closed then if still up
    bool Answered = false;             // a reply came on this connection
    bool HasAbandoned = false;         // a stream of it got no reply in time and was given up
    int GaveBack = 0;                  // streams a GOAWAY of it gave back untaken
    int Barren = 0;                    // connections in a row that gave back streams and answered none
    int64_t PingAtMs = 0;              // the last liveness PING on it
    int PingsUnheard = 0;              // ... in a row without a frame of the server
    std::string DropReason;            // why we closed it, for the streams it takes down
    std::thread Opener;
    bool Dead = false;
    std::string Failure;
  };

  // Input and dispatch.
  void PullInputs(const TqorFCMBulkPull& Pull);
  void Dispatch();
  int PickLink();
  bool ConnectLink(int L);
  void ConnectLinkInBackground(int L);
  void BeginLink(int L);
  bool EndLink(int L, bool Up);
  int Capacity(int L);
  bool StageRoom(int L);
  void StageOne(int SlotIndex, int L);
  void OnSubmitted(const TEvent& E);
  void Unstaged(int SlotIndex);
  void TakeBackStaged(int L);
  void DrainLinks();
  bool RateAllows();
  // Events and timers.
  void Handle(TEvent& E);
  void OnReply(TEvent& E);
  void OnReset(const TEvent& E);
  void OnLinkDown(int L, const std::string& Why);
  void OnTimers();
  void CheckAbandoned(int L);
  void CheckAlive(int L, int64_t Now);
  void DropLink(int L, const std::string& Why);
  bool PingsAllowed() const { return FOptions.IdlePingMs() > 0 && !FCalm; }
  int64_t NextWakeMs() const;
  void BeginCancel();
  // Outcomes.
  void Retry(int SlotIndex, int Status, const std::string& RetryAfter, bool CountsAgainstLimit);
  void Requeue(int SlotIndex);
  void NotProcessed(int SlotIndex);
  void OnGoAway(int L);
  // Explained: Why already says FCM may have taken it.
  void Unanswered(int SlotIndex, const std::string& Why, bool Explained = false);
  void Abandon(int SlotIndex);
  bool HasReady() const { return !FGivenBack.empty() || !FReady.empty(); }
  int TakeReady();
  void Finish(int SlotIndex, TqorFCMBulkKind Kind, int Status, const std::string& Body, std::string Message);
  void FailAllWaiting(const std::string& Why);
  void StopForRefusal(const std::string& Why);
  // The wait with nothing in flight, for Waiting(); under the inbox lock.
  void NoteIdleLocked(int64_t WaitMs);
  // Every connection down and a reconnect failed, or back: said once each.
  void NoteLinks();
  bool PastDeadline(const TSlot& S, int64_t AtMs) const;
  // When a sent attempt is given up unanswered (its reply bound or its
  // message's deadline, whichever comes first); 0: never.
  int64_t DueMs(const TAttempt& A) const;
  // Token.
  void AskToken();
  void TokenLoop();
  void InstallToken(const TqorHTTP2_TokenHook::TAuthToken& Token);
  bool TokenUsable() const;

  int NewSlot();
  void FreeSlot(int SlotIndex);
  void ForgetAttempt(uint64_t Serial);

  TqorHTTP_Google_FCM_Bulk& FOwner;
  TqorFCMBulkResultEvent FOnResult;
  TqorFCMBulkNoticeEvent FOnNotice;
  TqorHTTP_Google_FCM_Bulk_Options FOptions;
  std::shared_ptr<TInbox> FInbox;
  std::string FURL, FPath;
  bool FCalm = false;   // the server said ENHANCE_YOUR_CALM: no more PINGs
  std::vector<TLinkState> FLinks;
  TqorHTTP2Request FRequest;
  bool FOAuth2Route = false;  // the token is a user's, renewed by its refresh token
  // FRequest as the staged requests share it; made again after a change.
  std::shared_ptr<const TqorHTTP2Request> FTemplate;

  std::vector<TSlot> FSlots;
  std::vector<int> FFreeSlots;
  size_t FLive = 0;
  size_t FWindow = 0;
  std::deque<int> FReady;
  // Given back untaken (a GOAWAY, a connection that refused them): ahead of
  // FReady, the oldest input first, so none is overtaken again and again.
  using TGiven = std::pair<uint64_t, int>;  // input index, slot
  std::priority_queue<TGiven, std::vector<TGiven>, std::greater<>> FGivenBack;
  using TTimed = std::pair<int64_t, uint64_t>;
  std::priority_queue<TTimed, std::vector<TTimed>, std::greater<>> FRetries;  // due, slot
  int64_t FNextDeadlineMs = 0;  // earliest deadline of an attempt in flight; 0: none
  TAttempts FAttempts;
  uint64_t FNextIndex = 0;
  bool FInputEnded = false;
  bool FCancelling = false;
  int64_t FCancelDeadlineMs = 0;
  std::string FAllDeadReason;
  // The token endpoint refused the credentials: nothing new starts.
  std::string FRefusal;
  std::string FHost;  // the FCM server, as the notices name it ("host:port")
  bool FDownNoted = false;

  double FBucket = 0;
  int64_t FBucketMs = 0;

  // Token: used here on the sending thread; renewed by the helper.
  std::string FTokenType, FToken;
  int64_t FTokenExpiresMs = 0;  // 0: no expiry known
  int64_t FTokenRenewAtMs = 0;
  uint64_t FTokenGeneration = 0;
  bool FTokenAsked = false;
  std::string FTokenFailure;
  std::mutex FHelperLock;
  std::condition_variable FHelperWake;
  bool FHelperAsked = false;
  std::string FHelperRefused;  // the token to replace
  bool FHelperStop = false;
  std::thread FHelper;

  std::mt19937_64 FRandom{std::random_device{}()};
  TqorFCMBulkSummary FSummary;
  TqorFCMBulkResult FResult;  // the one being reported
};

TqorHTTP_Google_FCM_Bulk::TEngine::TEngine(TqorHTTP_Google_FCM_Bulk& Owner, std::shared_ptr<TInbox> Inbox)
    : FOwner(Owner), FOnResult(Owner.OnResult()), FOnNotice(Owner.OnNotice()), FInbox(std::move(Inbox)) {
  FOptions.Assign(Owner.BulkOptions());
}

TqorHTTP_Google_FCM_Bulk::TEngine::~TEngine() {
  {
    std::lock_guard l(FHelperLock);
    FHelperStop = true;
  }
  FHelperWake.notify_all();
  if (FHelper.joinable()) FHelper.join();
  for (auto& link : FLinks)
    if (link.Opener.joinable()) link.Opener.join();
  // The connections go before the inbox they report to.
  for (auto& link : FLinks) {
    link.Connection.reset();
    link.Client.reset();
  }
}

// ---------------------------------------------------------------- token

static int64_t ExpiryMs(TDateTime Expiry) {
  if (Expiry <= 0) return 0;
  const double left = (Expiry - qorNowUTC()) * 86400000.0;
  return NowMs() + static_cast<int64_t>(std::max(left, 0.0));
}

void TqorHTTP_Google_FCM_Bulk::TEngine::InstallToken(const TqorHTTP2_TokenHook::TAuthToken& Token) {
  FTokenType = Token.TokenType.empty() ? "Bearer" : Token.TokenType;
  FToken = Token.Token;
  const int64_t now = NowMs();
  FTokenExpiresMs = ExpiryMs(Token.Expiry);
  FTokenRenewAtMs = 0;
  if (FTokenExpiresMs > 0) {
    const int64_t life = FTokenExpiresMs - now;
    FTokenRenewAtMs = FTokenExpiresMs - std::min(kRenewAheadMs, life / 4);
  }
  ++FTokenGeneration;
  FTokenFailure.clear();
  FRequest.SetBearerAuthentication(true);
  FRequest.SetBearerToken(FToken);
  FTemplate.reset();
  // Staged requests carry the old token: they are made again with this one.
  for (size_t l = 0; l < FLinks.size(); ++l) TakeBackStaged(static_cast<int>(l));
  // Messages that got a 401 with the old token go again.
  for (size_t i = 0; i < FSlots.size(); ++i) {
    TSlot& s = FSlots[i];
    if (s.Live && s.WaitingToken && FTokenGeneration > s.NeedTokenAfter) {
      s.WaitingToken = false;
      FReady.push_front(static_cast<int>(i));
    }
  }
}

bool TqorHTTP_Google_FCM_Bulk::TEngine::TokenUsable() const {
  return !FToken.empty() && (FTokenExpiresMs == 0 || NowMs() < FTokenExpiresMs);
}

void TqorHTTP_Google_FCM_Bulk::TEngine::AskToken() {
  if (FTokenAsked || !FRefusal.empty()) return;
  FTokenAsked = true;
  {
    std::lock_guard l(FHelperLock);
    FHelperAsked = true;
    FHelperRefused = FToken;
  }
  FHelperWake.notify_all();
}

void TqorHTTP_Google_FCM_Bulk::TEngine::TokenLoop() {
  for (;;) {
    {
      std::unique_lock l(FHelperLock);
      FHelperWake.wait(l, [this] { return FHelperAsked || FHelperStop; });
      if (FHelperStop) return;
      FHelperAsked = false;
    }
    std::string refused;
    {
      std::lock_guard l(FHelperLock);
      refused = std::move(FHelperRefused);
    }
    TEvent e;
    try {
      auto* credentials = FOwner.Credentials();
      if (credentials->GoogleCloudOptions().Authentication() == gcaOAuth2) {
        // Renewed by the refresh token only: a bulk send opens no browser.
        std::string why;
        try {
          e.Credential = credentials->RenewOAuth2TokenWithoutSignIn(refused, why);
        } catch (const std::exception& x) {
          e.Credential = {};
          why = x.what();
        }
        if (e.Credential.Token.empty()) {
          e.Message = "The access token was refused and only a browser sign-in could renew it (" + why +
                      "), which a bulk send does not start: sign in again, then send these messages again.";
          e.Code = 1;  // refused: nothing this Send could do renews it
        }
      } else {
        // A source that renews by itself may hold a newer token already;
        // otherwise a new one is obtained.
        e.Credential = credentials->AccessToken(false);
        if (e.Credential.Token.empty() || e.Credential.Token == refused) e.Credential = credentials->AccessToken(true);
        if (e.Credential.Token.empty()) e.Message = "The token source gave no access token.";
      }
      e.Kind = e.Credential.Token.empty() ? TEvent::TokenFailed : TEvent::Token;
    } catch (const EAuthenticationError& x) {
      e.Kind = TEvent::TokenFailed;
      if (x.Error().empty()) {
        e.Message = x.ErrorDescription().empty() ? std::string(x.what())
                                                 : "the token endpoint gave no reply (" + x.ErrorDescription() + ")";
      } else {
        // The endpoint answered, and said no: the key was revoked or
        // disabled. Worded here, as the exchange's own text says nothing
        // was sent, which mid-run is not so.
        e.Code = 1;
        e.Message = "The token endpoint refused the service account: " + x.Error() +
                    (x.ErrorDescription().empty() ? "" : " (" + x.ErrorDescription() + ")") +
                    ". Its key may have been revoked or disabled: check the key and the account, then send the "
                    "messages not sent again.";
      }
    } catch (const EConnectError& x) {
      e.Kind = TEvent::TokenFailed;
      e.Message = "cannot reach the token endpoint " + x.Details();
    } catch (const std::exception& x) {
      e.Kind = TEvent::TokenFailed;
      e.Message = x.what();
    }
    FInbox->Push(std::move(e));
  }
}

// ---------------------------------------------------------------- slots

int TqorHTTP_Google_FCM_Bulk::TEngine::NewSlot() {
  int i;
  if (!FFreeSlots.empty()) {
    i = FFreeSlots.back();
    FFreeSlots.pop_back();
  } else {
    i = static_cast<int>(FSlots.size());
    FSlots.emplace_back();
  }
  FSlots[i] = TSlot{};
  FSlots[i].Live = true;
  ++FLive;
  return i;
}

void TqorHTTP_Google_FCM_Bulk::TEngine::FreeSlot(int SlotIndex) {
  TSlot& s = FSlots[SlotIndex];
  s.Live = false;
  s.Body.reset();
  std::string().swap(s.LastBody);
  FFreeSlots.push_back(SlotIndex);
  --FLive;
}

void TqorHTTP_Google_FCM_Bulk::TEngine::ForgetAttempt(uint64_t Serial) {
  TAttempt* a = FAttempts.Find(Serial);
  if (!a) return;
  TLinkState& link = FLinks[a->Link];
  if (a->Generation == link.Generation && a->Stream != 0) link.Streams.Erase(a->Stream);
  if (a->Slot >= 0 && FSlots[a->Slot].Serial == Serial) FSlots[a->Slot].Serial = 0;
  FAttempts.Erase(Serial);
}

int64_t TqorHTTP_Google_FCM_Bulk::TEngine::DueMs(const TAttempt& A) const {
  int64_t due = 0;
  if (FOptions.ReplyTimeoutMs() > 0) due = A.SentMs + FOptions.ReplyTimeoutMs();
  if (FOptions.MessageDeadlineMs() > 0 && A.Slot >= 0) {
    const int64_t deadline = FSlots[A.Slot].FirstSentMs + FOptions.MessageDeadlineMs();
    due = due == 0 ? deadline : std::min(due, deadline);
  }
  return due;
}

bool TqorHTTP_Google_FCM_Bulk::TEngine::PastDeadline(const TSlot& S, int64_t AtMs) const {
  return FOptions.MessageDeadlineMs() > 0 && S.FirstSentMs > 0 && AtMs > S.FirstSentMs + FOptions.MessageDeadlineMs();
}

// ---------------------------------------------------------------- results

void TqorHTTP_Google_FCM_Bulk::TEngine::Finish(int SlotIndex, TqorFCMBulkKind Kind, int Status, const std::string& Body,
                                               std::string Message) {
  TSlot& s = FSlots[SlotIndex];
  if (s.Serial) {
    // Its stream stays open until the peer ends it; a late reply is dropped.
    if (TAttempt* a = FAttempts.Find(s.Serial)) a->Slot = -1;
    s.Serial = 0;
  }
  // One record for every result: its strings keep their capacity.
  TqorFCMBulkResult& r = FResult;
  r.Index = s.Index;
  r.Kind = Kind;
  r.Status = Status;
  r.Retries = s.Retries;
  r.Name.clear();
  r.ErrorStatus.clear();
  r.ErrorCodes.clear();
  r.FieldViolations.clear();
  r.Message.clear();
  r.RemoveToken = false;
  r.Token.clear();
  r.CredentialsRefused = Kind == fbkFailed && !FRefusal.empty() && Message == FRefusal;
  if (Kind == fbkSent) {
    MessageName(Body, r.Name);
  } else if (Status != 0 && !Body.empty()) {
    qorReadFCMError(Body, r);
    if (r.RemoveToken) r.Token = MessageToken(*s.Body);
  }
  if (!Message.empty()) r.Message = r.Message.empty() ? std::move(Message) : Message + ": " + r.Message;
  if (Kind == fbkSent && r.Name.empty()) {
    r.Kind = fbkFailed;
    r.Message = "The reply names no message: " + Body.substr(0, 200);
  }
  switch (r.Kind) {
    case fbkSent:
      ++FSummary.Sent;
      break;
    case fbkFailed:
      ++FSummary.Failed;
      ++FSummary.FailedByStatus[!r.ErrorStatus.empty() ? r.ErrorStatus
                                : Status != 0          ? "HTTP " + std::to_string(Status)
                                : r.CredentialsRefused ? std::string("CREDENTIALS_REFUSED")
                                                       : std::string("NO_REPLY")];
      break;
    case fbkUnknown:
      ++FSummary.Unknown;
      break;
    case fbkCancelled:
      ++FSummary.Cancelled;
      break;
  }
  if (r.Retries > 0) ++FSummary.Retried;
  FSummary.Retries += static_cast<uint64_t>(r.Retries);
  if (r.RemoveToken) ++FSummary.TokensToRemove;
  FreeSlot(SlotIndex);
  if (FOnResult) FOnResult(&FOwner, r);
}

void TqorHTTP_Google_FCM_Bulk::TEngine::NotProcessed(int SlotIndex) {
  TSlot& s = FSlots[SlotIndex];
  // Not an attempt, so MaxRetries does not apply: the message deadline ends
  // its turns (a count only when there is none), so a storm of GOAWAYs
  // fails no message that goes first on the next connection.
  ++s.NotProcessed;
  const bool deadline = FOptions.MessageDeadlineMs() > 0;
  if (deadline ? PastDeadline(s, NowMs()) : s.NotProcessed > kNotProcessedLimit) {
    Finish(
        SlotIndex, fbkFailed, s.LastStatus, s.LastBody,
        "Not sent: the server went away before taking it, " + std::to_string(s.NotProcessed) + " times" +
            (deadline ? ", until the message deadline (" + std::to_string(FOptions.MessageDeadlineMs()) + " ms) passed"
                      : std::string()));
    return;
  }
  if (!FCancelling) ++FSummary.ResentAfterGoAway;
  Unstaged(SlotIndex);
}

void TqorHTTP_Google_FCM_Bulk::TEngine::OnGoAway(int L) {
  TLinkState& link = FLinks[L];
  // Above the last stream id the server did not process them: they go again
  // at once; those at or below it may still be answered here.
  std::vector<std::pair<int32_t, uint64_t>> above;
  for (const auto& st : link.Streams)
    if (st.first > link.GoAwayLast) above.push_back(st);
  std::sort(above.begin(), above.end(), std::greater<>());
  for (const auto& [stream, serial] : above) {
    const TAttempt* a = FAttempts.Find(serial);
    const int slot = a ? a->Slot : -1;
    ForgetAttempt(serial);
    if (slot >= 0) {
      ++link.GaveBack;
      NotProcessed(slot);
    }
  }
  TakeBackStaged(L);
}

void TqorHTTP_Google_FCM_Bulk::TEngine::Requeue(int SlotIndex) {
  TSlot& s = FSlots[SlotIndex];
  if (s.Retries >= FOptions.MaxRetries() || PastDeadline(s, NowMs())) {
    Finish(SlotIndex, fbkFailed, s.LastStatus, s.LastBody,
           "Not sent: the server went away before taking it, " + std::to_string(s.Retries + 1) + " times");
    return;
  }
  ++s.Retries;
  if (FCancelling) {
    Finish(SlotIndex, fbkCancelled, s.LastStatus, s.LastBody, "Cancelled before it went again");
    return;
  }
  FReady.push_front(SlotIndex);
}

void TqorHTTP_Google_FCM_Bulk::TEngine::Retry(int SlotIndex, int Status, const std::string& RetryAfter,
                                              bool CountsAgainstLimit) {
  TSlot& s = FSlots[SlotIndex];
  const int64_t after = qorRetryAfterMs(RetryAfter, std::chrono::system_clock::now());
  const int64_t wait =
      qorBulkBackoffMs(Status, s.Retries, after, std::uniform_real_distribution<double>(0, 1)(FRandom));
  const int64_t due = NowMs() + wait;
  const std::string what = Status ? "HTTP " + std::to_string(Status) : std::string("the stream was refused");
  if (CountsAgainstLimit && s.Retries >= FOptions.MaxRetries()) {
    Finish(SlotIndex, fbkFailed, Status, s.LastBody,
           "Gave up after " + std::to_string(s.Retries) + " retries (" + what + ")");
    return;
  }
  if (PastDeadline(s, due)) {
    Finish(SlotIndex, fbkFailed, Status, s.LastBody,
           "No retry within the message deadline (" + what + ", next try in " + std::to_string(wait) + " ms)");
    return;
  }
  if (FCancelling) {
    Finish(SlotIndex, fbkCancelled, Status, s.LastBody, "Cancelled before it went again");
    return;
  }
  ++s.Retries;
  FRetries.push({due, static_cast<uint64_t>(SlotIndex)});
}

void TqorHTTP_Google_FCM_Bulk::TEngine::Unanswered(int SlotIndex, const std::string& Why, bool Explained) {
  TSlot& s = FSlots[SlotIndex];
  if (FOptions.ResendUnknown() && s.Retries < FOptions.MaxRetries() && !PastDeadline(s, NowMs()) && !FCancelling) {
    Requeue(SlotIndex);
    return;
  }
  Finish(SlotIndex, fbkUnknown, 0, {}, Explained ? Why : Why + "; FCM may have sent it, so it was not sent again");
}

void TqorHTTP_Google_FCM_Bulk::TEngine::FailAllWaiting(const std::string& Why) {
  while (HasReady()) {
    const int i = TakeReady();
    if (i >= 0) Finish(i, fbkFailed, FSlots[i].LastStatus, FSlots[i].LastBody, Why);
  }
}

int TqorHTTP_Google_FCM_Bulk::TEngine::TakeReady() {
  if (!FGivenBack.empty()) {
    const auto [index, slot] = FGivenBack.top();
    FGivenBack.pop();
    return FSlots[slot].Live && FSlots[slot].Index == index ? slot : -1;
  }
  const int i = FReady.front();
  FReady.pop_front();
  return FSlots[i].Live ? i : -1;
}

void TqorHTTP_Google_FCM_Bulk::TEngine::Abandon(int SlotIndex) {
  TSlot& s = FSlots[SlotIndex];
  // Its stream stays open until the peer ends it (or the connection goes);
  // a late reply finds no slot.
  if (TAttempt* a = FAttempts.Find(s.Serial)) {
    a->Slot = -1;
    if (a->Generation == FLinks[a->Link].Generation) FLinks[a->Link].HasAbandoned = true;
  }
  s.Serial = 0;
}

void TqorHTTP_Google_FCM_Bulk::TEngine::StopForRefusal(const std::string& Why) {
  if (FRefusal.empty()) {
    FRefusal = Why;
    FSummary.CredentialsRefused = Why;
    // Nothing new starts: no further input, no renewal; what was staged
    // and has not left stays here.
    FInputEnded = true;
    FTokenRenewAtMs = 0;
    for (size_t l = 0; l < FLinks.size(); ++l) TakeBackStaged(static_cast<int>(l));
  }
  // Every message not in flight fails with the endpoint's answer alone.
  while (HasReady()) {
    const int i = TakeReady();
    if (i >= 0) Finish(i, fbkFailed, 0, {}, FRefusal);
  }
  while (!FRetries.empty()) {
    const int i = static_cast<int>(FRetries.top().second);
    FRetries.pop();
    if (FSlots[i].Live) Finish(i, fbkFailed, 0, {}, FRefusal);
  }
  for (size_t i = 0; i < FSlots.size(); ++i)
    if (FSlots[i].Live && FSlots[i].WaitingToken) Finish(static_cast<int>(i), fbkFailed, 0, {}, FRefusal);
}

void TqorHTTP_Google_FCM_Bulk::TEngine::NoteIdleLocked(int64_t WaitMs) {
  FInbox->IdleUntilMs = 0;
  if (WaitMs <= 0 || FCancelling || !FAttempts.Empty()) return;
  if (!HasReady()) {
    if (FRetries.empty()) return;
    const TSlot& s = FSlots[FRetries.top().second];
    FInbox->IdleUntilMs = FRetries.top().first;
    const int status = s.Live ? s.LastStatus : 0;
    FInbox->IdleReason = status == 429 ? std::string("FCM asked to slow down")
                         : status != 0 ? "FCM answered HTTP " + std::to_string(status)
                                       : std::string("the server refused the stream");
    return;
  }
  // Messages ready and no connection to take them: the wait for a reconnect.
  int64_t at = 0;
  for (const auto& link : FLinks) {
    if (link.Up || link.Connecting) return;
    if (!link.Dead) at = at == 0 ? link.RetryAtMs : std::min(at, link.RetryAtMs);
  }
  if (at <= NowMs()) return;
  FInbox->IdleUntilMs = at;
  FInbox->IdleReason = "reconnecting to " + FHost;
}

void TqorHTTP_Google_FCM_Bulk::TEngine::NoteLinks() {
  const bool up = std::any_of(FLinks.begin(), FLinks.end(), [](const TLinkState& k) { return k.Up; });
  if (FDownNoted) {
    if (!up) return;
    FDownNoted = false;
    if (FOnNotice) FOnNotice(&FOwner, "connected to " + FHost + " again");
    return;
  }
  if (up) return;
  // Down is worth a word once a reconnect failed: the wait for the next one
  // begins.
  const TLinkState* failed = nullptr;
  for (const auto& link : FLinks) {
    if (link.Connecting) return;
    if (!failed && link.Failures > 0) failed = &link;
  }
  if (!failed) return;
  std::string cause = failed->Client->ConnectFailure();
  if (cause.empty()) cause = "the connection closed as soon as it was made";
  FDownNoted = true;
  if (FOnNotice) FOnNotice(&FOwner, "all connections to " + FHost + " are down (" + cause + "); reconnecting");
}

// ---------------------------------------------------------------- input and dispatch

void TqorHTTP_Google_FCM_Bulk::TEngine::PullInputs(const TqorFCMBulkPull& Pull) {
  while (!FInputEnded && !FCancelling && FLive < FWindow + kInputBuffer) {
    std::string body;
    if (!Pull(body)) {
      FInputEnded = true;
      break;
    }
    const int i = NewSlot();
    TSlot& s = FSlots[i];
    s.Index = FNextIndex++;
    s.Body = std::make_shared<const std::string>(FOptions.ValidateOnly() ? WithValidateOnly(body) : std::move(body));
    ++FSummary.Inputs;
    if (!FAllDeadReason.empty()) {
      Finish(i, fbkFailed, 0, {}, FAllDeadReason);
      continue;
    }
    FReady.push_back(i);
  }
}

int TqorHTTP_Google_FCM_Bulk::TEngine::Capacity(int L) {
  TLinkState& link = FLinks[L];
  if (!link.Up || link.GoingAway || !link.Connection) return 0;
  return std::max(0, link.Client->Free());
}

bool TqorHTTP_Google_FCM_Bulk::TEngine::StageRoom(int L) {
  TLinkState& link = FLinks[L];
  return link.Up && !link.GoingAway && link.Connection && link.Client->StagedCount() < kInputBuffer;
}

bool TqorHTTP_Google_FCM_Bulk::TEngine::ConnectLink(int L) {
  BeginLink(L);
  return EndLink(L, FLinks[L].Client->Open(FURL, FLinks[L].Generation));
}

void TqorHTTP_Google_FCM_Bulk::TEngine::ConnectLinkInBackground(int L) {
  BeginLink(L);
  TLinkState& link = FLinks[L];
  link.Connecting = true;
  link.Opener = std::thread([client = link.Client.get(), inbox = FInbox, url = FURL, gen = link.Generation, L] {
    TEvent e;
    e.Kind = TEvent::Opened;
    e.Link = L;
    e.Generation = gen;
    try {
      e.Code = client->Open(url, gen) ? 1 : 0;
    } catch (const std::exception&) {
      e.Code = 0;
    }
    inbox->Push(std::move(e));
  });
}

void TqorHTTP_Google_FCM_Bulk::TEngine::BeginLink(int L) {
  TLinkState& link = FLinks[L];
  link.Connection.reset();
  link.Streams.clear();
  link.Up = link.GoingAway = link.GoAwayReceived = link.LostWhileConnecting = false;
  link.DrainUntilMs = 0;
  link.Answered = link.HasAbandoned = false;
  link.GaveBack = 0;
  link.PingAtMs = 0;
  link.PingsUnheard = 0;
  link.DropReason.clear();
  ++link.Generation;
}

bool TqorHTTP_Google_FCM_Bulk::TEngine::EndLink(int L, bool Up) {
  TLinkState& link = FLinks[L];
  if (Up) {
    link.Connection = link.Client->HTTP2Connection();
    link.Up = true;
    link.Failures = 0;
    return true;
  }
  std::string proto, host, path;
  int port = 443;
  TqorHTTP2CLient_Base::ParseURL(FURL, proto, host, port, path);
  std::string cause = link.Client->ConnectFailure();
  if (cause.empty()) cause = "the connection closed as soon as it was made";
  link.Failure = EConnectError(host, port, cause).Details();
  ++link.Failures;
  link.RetryAtMs = NowMs() + (kBackoffBaseMs << std::min(link.Failures, 6));
  if (link.Failures >= kConnectAttempts) link.Dead = true;
  if (std::all_of(FLinks.begin(), FLinks.end(), [](const TLinkState& k) { return k.Dead; })) {
    FAllDeadReason = "Not sent: cannot connect to FCM (" + link.Failure + ")";
    FailAllWaiting(FAllDeadReason);
  }
  return false;
}

int TqorHTTP_Google_FCM_Bulk::TEngine::PickLink() {
  const int n = static_cast<int>(FLinks.size());
  // The connection with the most free streams: the load spreads over all,
  // and each still gets its share in one burst (sent after the dispatch).
  int most = -1, free = 0;
  for (int l = 0; l < n; ++l) {
    const int c = Capacity(l);
    if (c > free) most = l, free = c;
  }
  if (most >= 0) return most;
  // Every open connection is full: open another one if the options allow.
  const int64_t now = NowMs();
  for (int l = 0; l < n; ++l) {
    TLinkState& link = FLinks[l];
    if (link.Up || link.Connecting || link.Dead || now < link.RetryAtMs) continue;
    if (ConnectLink(l) && Capacity(l) > 0) return l;
    if (!FAllDeadReason.empty()) return -1;
  }
  // All full: staged on the connection with the fewest waiting, ready for
  // the first stream that comes free.
  int best = -1;
  size_t fewest = 0;
  for (int l = 0; l < n; ++l) {
    if (!StageRoom(l)) continue;
    const size_t staged = FLinks[l].Client->StagedCount();
    if (best < 0 || staged < fewest) best = l, fewest = staged;
  }
  return best;
}

bool TqorHTTP_Google_FCM_Bulk::TEngine::RateAllows() {
  if (FOptions.RatePerMinute() <= 0) return true;
  const double perMs = FOptions.RatePerMinute() / 60000.0;
  const double capacity = std::max(1.0, FOptions.RatePerMinute() / 60.0);
  const int64_t now = NowMs();
  FBucket = std::min(capacity, FBucket + static_cast<double>(now - FBucketMs) * perMs);
  FBucketMs = now;
  return FBucket >= 1.0;
}

void TqorHTTP_Google_FCM_Bulk::TEngine::StageOne(int SlotIndex, int L) {
  TLinkState& link = FLinks[L];
  TSlot& s = FSlots[SlotIndex];
  // Its stream is known once it went out (Submitted).
  const uint64_t serial = FAttempts.Add(TAttempt{0, SlotIndex, L, link.Generation, 0, FTokenGeneration});
  TLink::TStaged staged;
  staged.Serial = serial;
  if (!FTemplate) {
    auto t = std::make_shared<TqorHTTP2Request>();
    t->Assign(FRequest);
    FTemplate = std::move(t);
  }
  staged.Template = FTemplate;
  staged.Body = s.Body;
  if (FOptions.RatePerMinute() > 0) FBucket -= 1.0;
  s.Serial = serial;
  link.Client->Stage(std::move(staged));
}

void TqorHTTP_Google_FCM_Bulk::TEngine::OnSubmitted(const TEvent& E) {
  TAttempt* a = FAttempts.Find(E.Serial);
  if (!a) return;
  TLinkState& link = FLinks[E.Link];
  if (E.Kind == TEvent::Submitted) {
    a->Stream = E.Stream;
    a->SentMs = NowMs();
    link.Streams.Set(E.Stream, E.Serial);
    if (a->Slot < 0) return;
    TSlot& s = FSlots[a->Slot];
    if (s.FirstSentMs == 0) s.FirstSentMs = a->SentMs;
    if (const int64_t due = DueMs(*a); due > 0)
      FNextDeadlineMs = FNextDeadlineMs == 0 ? due : std::min(FNextDeadlineMs, due);
    return;
  }
  // Refused before it left: not an attempt; it goes again elsewhere, and the
  // connection is closed so that its end is reported.
  const int slot = a->Slot;
  ForgetAttempt(E.Serial);
  if (!link.GoingAway) {
    link.GoingAway = true;
    link.Client->Disconnect();
  }
  if (slot >= 0) Unstaged(slot);
}

void TqorHTTP_Google_FCM_Bulk::TEngine::Unstaged(int SlotIndex) {
  TSlot& s = FSlots[SlotIndex];
  s.Serial = 0;
  if (FCancelling) {
    Finish(SlotIndex, fbkCancelled, s.LastStatus, s.LastBody, "Cancelled before it was sent");
    return;
  }
  FGivenBack.push({s.Index, SlotIndex});
}

void TqorHTTP_Google_FCM_Bulk::TEngine::TakeBackStaged(int L) {
  TLinkState& link = FLinks[L];
  if (!link.Client) return;
  std::vector<uint64_t> serials = link.Client->TakeStaged();
  // Back to the front in their order.
  for (auto it = serials.rbegin(); it != serials.rend(); ++it) {
    const TAttempt* a = FAttempts.Find(*it);
    if (!a) continue;
    const int slot = a->Slot;
    ForgetAttempt(*it);
    if (slot >= 0) Unstaged(slot);
  }
}

void TqorHTTP_Google_FCM_Bulk::TEngine::DrainLinks() {
  // The connection's own thread sends them: the sending thread stays free
  // for the replies and the next inputs.
  for (auto& link : FLinks)
    if (link.Up && !link.GoingAway && link.Connection && link.Client->CanDrain()) link.Client->Kick();
}

void TqorHTTP_Google_FCM_Bulk::TEngine::Dispatch() {
  // No connection or no token to be had: what comes due fails at once.
  if (!FRefusal.empty()) StopForRefusal(FRefusal);
  if (!FAllDeadReason.empty()) FailAllWaiting(FAllDeadReason);
  // Staged first, then sent per connection in one flush (a burst costs one
  // write).
  while (HasReady() && !FCancelling) {
    if (!TokenUsable()) {
      AskToken();
      break;
    }
    if (!RateAllows()) break;
    const int l = PickLink();
    if (l < 0) break;
    const int i = TakeReady();
    if (i < 0) continue;
    StageOne(i, l);
  }
  DrainLinks();
}

// ---------------------------------------------------------------- events

void TqorHTTP_Google_FCM_Bulk::TEngine::Handle(TEvent& E) {
  if (E.Kind == TEvent::Token) {
    FTokenAsked = false;
    InstallToken(E.Credential);
    return;
  }
  if (E.Kind == TEvent::TokenFailed) {
    FTokenAsked = false;
    FTokenFailure = E.Message;
    if (E.Code == 1) {
      StopForRefusal(E.Message);
      return;
    }
    if (FTokenRenewAtMs > 0) FTokenRenewAtMs = NowMs() + 5000;
    // Messages that wait for a new token fail; the held one serves the rest
    // while it lasts. Their text is the token's trouble alone: FCM's 401
    // text after it would only blur it.
    bool refused = false;
    for (size_t i = 0; i < FSlots.size(); ++i)
      if (FSlots[i].Live && FSlots[i].WaitingToken) {
        refused = true;
        Finish(static_cast<int>(i), fbkFailed, FSlots[i].LastStatus, {}, "No new access token: " + E.Message);
      }
    // A refused user token that only a sign-in could replace serves nobody.
    if (refused && FOAuth2Route) FToken.clear();
    if (!TokenUsable()) {
      const std::string why = "Not sent: no access token (" + E.Message + ")";
      FailAllWaiting(why);
      FAllDeadReason = why;
    }
    return;
  }
  if (E.Link < 0 || E.Link >= static_cast<int>(FLinks.size())) return;
  TLinkState& link = FLinks[E.Link];
  if (E.Generation != link.Generation) return;  // an earlier connection of the link
  switch (E.Kind) {
    case TEvent::Reply:
      OnReply(E);
      break;
    case TEvent::Submitted:
    case TEvent::NotSent:
      OnSubmitted(E);
      break;
    case TEvent::Opened:
      if (link.Opener.joinable()) link.Opener.join();
      link.Connecting = false;
      // A connection that closed as soon as it was made is not up, whatever Open saw.
      EndLink(E.Link, E.Code == 1 && !link.LostWhileConnecting);
      break;
    case TEvent::Reset:
      OnReset(E);
      break;
    case TEvent::GoAway:
      link.GoingAway = link.GoAwayReceived = true;
      link.GoAwayLast = E.Stream;
      link.DrainUntilMs = NowMs() + kGoAwayDrainMs;
      if (E.Code == kEnhanceYourCalm && !FCalm) {
        // "too_many_pings": a close like any graceful one, and no PING from
        // here on; unanswered streams are then bounded by their reply limit.
        FCalm = true;
        for (auto& k : FLinks) k.Client->SetPings(false);
      }
      OnGoAway(E.Link);
      break;
    case TEvent::Disconnected:
      if (link.Connecting) link.LostWhileConnecting = true;
      OnLinkDown(E.Link, !link.DropReason.empty() ? link.DropReason
                         : link.GoAwayReceived    ? "The server closed the connection (GOAWAY) after taking the request"
                                                  : "The connection was lost after the request was written");
      break;
    default:
      break;
  }
}

void TqorHTTP_Google_FCM_Bulk::TEngine::OnReply(TEvent& E) {
  const TAttempt* found = FAttempts.Find(E.Serial);
  if (!found) return;
  const TAttempt attempt = *found;
  ForgetAttempt(E.Serial);
  TLinkState& link = FLinks[E.Link];
  link.Answered = true;
  link.Barren = 0;
  // A connection left with only given-up streams is replaced.
  if (link.HasAbandoned) CheckAbandoned(E.Link);
  if (attempt.Slot < 0) return;  // already reported (deadline)
  TSlot& s = FSlots[attempt.Slot];
  const int status = E.Status;
  if (status >= 200 && status < 300) {
    Finish(attempt.Slot, fbkSent, status, E.Body, {});
    return;
  }
  s.LastStatus = status;
  s.LastBody = std::move(E.Body);
  if (status == 401 && !FRefusal.empty()) {
    // No token is to be had any more.
    Finish(attempt.Slot, fbkFailed, 0, {}, FRefusal);
    return;
  }
  if (status == 401 && !s.Renewed401) {
    // The token was refused (revoked, expired early): one new token, one more try.
    s.Renewed401 = true;
    ++s.Retries;
    if (attempt.TokenGeneration < FTokenGeneration) {
      FReady.push_front(attempt.Slot);
      return;
    }
    s.WaitingToken = true;
    s.NeedTokenAfter = attempt.TokenGeneration;
    AskToken();
    return;
  }
  if (qorFCMRetryable(status)) {
    Retry(attempt.Slot, status, E.RetryAfter, true);
    return;
  }
  Finish(attempt.Slot, fbkFailed, status, s.LastBody, {});
}

void TqorHTTP_Google_FCM_Bulk::TEngine::OnReset(const TEvent& E) {
  TLinkState& link = FLinks[E.Link];
  const uint64_t* st = link.Streams.Find(E.Stream);
  if (!st) return;
  const uint64_t serial = *st;
  const TAttempt* a = FAttempts.Find(serial);
  const int slot = a ? a->Slot : -1;
  ForgetAttempt(serial);
  if (link.HasAbandoned) CheckAbandoned(E.Link);
  if (slot < 0) return;
  if (E.Code == kRefusedStream) {
    Retry(slot, 0, {}, true);
    return;
  }
  Unanswered(slot, "The server reset the stream (code " + std::to_string(E.Code) + ")");
}

void TqorHTTP_Google_FCM_Bulk::TEngine::OnLinkDown(int L, const std::string& Why) {
  TLinkState& link = FLinks[L];
  // Only a GOAWAY says which streams the server did not process.
  const bool goAway = link.GoAwayReceived;
  const int32_t last = link.GoAwayLast;
  std::vector<std::pair<int32_t, uint64_t>> streams(link.Streams.begin(), link.Streams.end());
  // In sending order, so that requeued messages keep theirs.
  std::sort(streams.begin(), streams.end(), std::greater<>());
  link.Up = false;
  link.Connection.reset();
  // Staged and never sent: they go on another connection as they are.
  TakeBackStaged(L);
  // Taken by the I/O thread as the connection ended: it may have left.
  std::vector<uint64_t> leaving;
  FAttempts.ForEach([&](const TAttempt& a) {
    if (a.Link == L && a.Generation == link.Generation && a.Stream == 0) leaving.push_back(a.Serial);
  });
  for (const uint64_t serial : leaving) {
    const int slot = FAttempts.Find(serial)->Slot;
    ForgetAttempt(serial);
    if (slot >= 0) Unanswered(slot, Why);
  }
  for (const auto& [stream, serial] : streams) {
    const TAttempt* a = FAttempts.Find(serial);
    const int slot = a ? a->Slot : -1;
    ForgetAttempt(serial);
    if (slot < 0) continue;
    if (goAway && stream > last) {
      ++link.GaveBack;
      NotProcessed(slot);
    } else {
      Unanswered(slot, Why);
    }
  }
  link.Streams.clear();
  // A server that gives every stream back and answers none is not called
  // again at once, lest the connections spin until the messages' deadline.
  if (link.GaveBack > 0 && !link.Answered) {
    ++link.Barren;
    link.RetryAtMs = NowMs() + (kBackoffBaseMs << std::min(link.Barren, 6));
  }
}

void TqorHTTP_Google_FCM_Bulk::TEngine::OnTimers() {
  const int64_t now = NowMs();
  while (!FRetries.empty() && FRetries.top().first <= now) {
    const int slot = static_cast<int>(FRetries.top().second);
    FRetries.pop();
    if (FSlots[slot].Live) FReady.push_back(slot);
  }
  if (FNextDeadlineMs > 0 && now >= FNextDeadlineMs) {
    // The attempts in flight are few (the window): a scan finds the overdue ones.
    FNextDeadlineMs = 0;
    std::vector<std::pair<int, bool>> overdue;  // slot, and whether its own reply bound ran out
    FAttempts.ForEach([&](const TAttempt& attempt) {
      // Not yet sent (staged): its time starts when it goes out.
      if (attempt.Slot < 0 || attempt.Stream == 0) return;
      const int64_t due = DueMs(attempt);
      if (due == 0) return;
      if (due <= now)
        overdue.emplace_back(attempt.Slot, !PastDeadline(FSlots[attempt.Slot], now));
      else
        FNextDeadlineMs = FNextDeadlineMs == 0 ? due : std::min(FNextDeadlineMs, due);
    });
    for (const auto& [slot, byReply] : overdue) {
      if (!FSlots[slot].Live) continue;
      Abandon(slot);
      if (byReply)
        Unanswered(slot, qorFCMNoReplyExplanation(FURL, FOptions.ReplyTimeoutMs()), true);
      else
        Finish(slot, fbkUnknown, 0, {},
               "No reply within the message deadline (" + std::to_string(FOptions.MessageDeadlineMs()) +
                   " ms); FCM may have sent it, so it was not sent again");
    }
    for (size_t l = 0; l < FLinks.size(); ++l) CheckAbandoned(static_cast<int>(l));
  }
  if (PingsAllowed())
    for (size_t l = 0; l < FLinks.size(); ++l) CheckAlive(static_cast<int>(l), now);
  // A server that went away gracefully but does not finish its streams does
  // not hold the connection (and its slot) for ever: its end reports them.
  for (auto& link : FLinks)
    if (link.Up && link.DrainUntilMs > 0 && now >= link.DrainUntilMs) {
      link.DrainUntilMs = 0;
      link.Client->Disconnect();
    }
  if (FTokenRenewAtMs > 0 && now >= FTokenRenewAtMs) AskToken();
  if (FCancelling && now >= FCancelDeadlineMs && !FAttempts.Empty()) {
    // The grace is over: the streams still open are reset with their connections.
    for (size_t l = 0; l < FLinks.size(); ++l) {
      if (!FLinks[l].Up) continue;
      FLinks[l].Client->TqorTCPCLient_Common::Disconnect(10000);
      OnLinkDown(static_cast<int>(l), "Cancelled while the request was in flight");
    }
    std::vector<int> open;
    FAttempts.ForEach([&](const TAttempt& a) {
      if (a.Slot >= 0) open.push_back(a.Slot);
    });
    for (const int slot : open)
      Finish(slot, fbkUnknown, 0, {}, "Cancelled while the request was in flight; FCM may have sent it");
    FAttempts.Clear();
  }
}

void TqorHTTP_Google_FCM_Bulk::TEngine::CheckAbandoned(int L) {
  TLinkState& link = FLinks[L];
  if (!link.Up || !link.HasAbandoned || link.Streams.empty()) return;
  size_t given = 0;
  for (const auto& st : link.Streams) {
    const TAttempt* a = FAttempts.Find(st.second);
    if (!a || a->Slot < 0) ++given;
  }
  if (given == link.Streams.size()) {
    // Nothing left to wait for on it: another one takes its place.
    DropLink(L, "The connection was closed: its streams got no reply in time");
  } else if (!link.GoingAway && given * 2 >= static_cast<size_t>(std::max(1, FOptions.StreamsPerConnection()))) {
    // Half its streams held by a server that does not answer them: no new
    // ones start here; the rest finish, then it is replaced.
    link.GoingAway = true;
    TakeBackStaged(L);
  }
}

void TqorHTTP_Google_FCM_Bulk::TEngine::CheckAlive(int L, int64_t Now) {
  TLinkState& link = FLinks[L];
  // Only while streams wait: a connection without any is never pinged.
  if (!link.Up || link.GoingAway || !link.Connection || link.Streams.empty()) return;
  const int64_t limit = FOptions.IdlePingMs();
  if (const int64_t sent = link.Connection->PingSentTick(); sent != 0) {
    if (Now - sent >= limit)
      DropLink(L, "The server did not answer a PING within " + std::to_string(limit) +
                      " ms (it stopped reading, or the way to it is gone); the connection was replaced");
    return;
  }
  const int64_t heard = link.Connection->LastPeerFrameTick();
  if (heard > link.PingAtMs) link.PingsUnheard = 0;
  if (Now - heard < limit || Now - link.PingAtMs < limit || link.PingsUnheard >= kPingsUnheard) return;
  link.Connection->Ping();
  link.PingAtMs = Now;
  ++link.PingsUnheard;
}

void TqorHTTP_Google_FCM_Bulk::TEngine::DropLink(int L, const std::string& Why) {
  TLinkState& link = FLinks[L];
  if (!link.DropReason.empty()) return;
  link.DropReason = Why;
  link.GoingAway = true;
  TakeBackStaged(L);
  // Its end (Disconnected) reports the streams still open.
  link.Client->Disconnect();
}

int64_t TqorHTTP_Google_FCM_Bulk::TEngine::NextWakeMs() const {
  int64_t next = NowMs() + 60000;
  if (!FRetries.empty()) next = std::min(next, FRetries.top().first);
  if (FNextDeadlineMs > 0) next = std::min(next, FNextDeadlineMs);
  if (FTokenRenewAtMs > 0) next = std::min(next, FTokenRenewAtMs);
  if (FCancelling) next = std::min(next, FCancelDeadlineMs);
  for (const auto& link : FLinks) {
    if (link.Up && link.DrainUntilMs > 0) next = std::min(next, link.DrainUntilMs);
    if (PingsAllowed() && link.Up && !link.GoingAway && link.Connection && !link.Streams.empty()) {
      const int64_t sent = link.Connection->PingSentTick();
      const int64_t quiet = std::max(link.Connection->LastPeerFrameTick(), link.PingAtMs);
      next = std::min(next, (sent != 0 ? sent : quiet) + FOptions.IdlePingMs());
    }
  }
  if (HasReady()) {
    if (FOptions.RatePerMinute() > 0 && FBucket < 1.0)
      next = std::min<int64_t>(
          next, FBucketMs + static_cast<int64_t>((1.0 - FBucket) * 60000.0 / FOptions.RatePerMinute()) + 1);
    for (const auto& link : FLinks)
      if (!link.Up && !link.Connecting && !link.Dead) next = std::min(next, link.RetryAtMs);
  }
  return next;
}

void TqorHTTP_Google_FCM_Bulk::TEngine::BeginCancel() {
  FCancelling = true;
  FCancelDeadlineMs = NowMs() + kCancelGraceMs;
  for (size_t l = 0; l < FLinks.size(); ++l) TakeBackStaged(static_cast<int>(l));
  while (HasReady()) {
    const int i = TakeReady();
    if (i >= 0) Finish(i, fbkCancelled, FSlots[i].LastStatus, FSlots[i].LastBody, "Cancelled before it was sent");
  }
  while (!FRetries.empty()) {
    const int i = static_cast<int>(FRetries.top().second);
    FRetries.pop();
    if (FSlots[i].Live)
      Finish(i, fbkCancelled, FSlots[i].LastStatus, FSlots[i].LastBody, "Cancelled while waiting to go again");
  }
  for (size_t i = 0; i < FSlots.size(); ++i)
    if (FSlots[i].Live && FSlots[i].WaitingToken)
      Finish(static_cast<int>(i), fbkCancelled, FSlots[i].LastStatus, FSlots[i].LastBody,
             "Cancelled while waiting for a new token");
}

// ---------------------------------------------------------------- run

TqorFCMBulkSummary TqorHTTP_Google_FCM_Bulk::TEngine::Run(const TqorFCMBulkPull& Pull) {
  const auto started = std::chrono::steady_clock::now();
  auto* credentials = FOwner.Credentials();
  FURL = qorFCMSendURL(credentials->FCMBaseURL(), FOwner.Project());
  std::string proto, host;
  int port = 443;
  if (!TqorHTTP2CLient_Base::ParseURL(FURL, proto, host, port, FPath))
    throw Exception("The FCM base URL \"" + credentials->FCMBaseURL() + "\" names no server.");
  FHost = EConnectError(host, port, "").Details();
  FOAuth2Route = credentials->GoogleCloudOptions().Authentication() == gcaOAuth2;
  FRequest.SetAccept("application/json");
  FRequest.SetContentType("application/json");
  FRequest.SetCharSet("UTF-8");

  const int connections = std::max(1, FOptions.Connections());
  FWindow = static_cast<size_t>(connections) * static_cast<size_t>(std::max(1, FOptions.StreamsPerConnection()));
  const std::string roots = credentials->RootCertFile();
  for (int l = 0; l < connections; ++l) {
    TLinkState link;
    link.Client = std::make_unique<TLink>(*FInbox, l, FPath, FOptions.StreamsPerConnection());
    if (!roots.empty()) link.Client->TLSOptions().SetRootCertFile(roots);
    // PINGs come from here, only while streams wait (CheckAlive), never
    // from the client's heartbeat on an idle connection.
    link.Client->SetPings(FOptions.IdlePingMs() > 0);
    link.Client->SetConnectTimeout(kConnectBoundMs);
    FLinks.push_back(std::move(link));
  }

  // The first token and the first connection, before anything is pulled:
  // either failing ends the Send with its reason.
  InstallToken(credentials->AccessToken(false));
  if (FToken.empty()) throw EAuthenticationError("The token source gave no access token. Nothing was sent.", "", "");
  if (!ConnectLink(0)) {
    std::string cause = FLinks[0].Client->ConnectFailure();
    throw EConnectError(host, port, cause.empty() ? "the connection closed as soon as it was made" : cause);
  }
  FLinks[0].Failures = 0;
  // The others open meanwhile, so the first messages need not wait for them.
  for (int l = 1; l < connections; ++l) ConnectLinkInBackground(l);
  FHelper = std::thread([this] { TokenLoop(); });
  FBucketMs = NowMs();
  FBucket = std::max(1.0, FOptions.RatePerMinute() / 60.0);

  std::vector<TEvent> events;
  for (;;) {
    PullInputs(Pull);
    Dispatch();
    NoteLinks();
    if ((FInputEnded || FCancelling) && FLive == 0) break;
    {
      std::unique_lock l(FInbox->Lock);
      // More input to take (a slot came free meanwhile): no wait.
      const bool more = !FInputEnded && !FCancelling && FLive < FWindow + kInputBuffer;
      const int64_t wait = more ? 0 : std::max<int64_t>(0, NextWakeMs() - NowMs());
      FInbox->Waiting = true;
      NoteIdleLocked(wait);
      FInbox->Wake.wait_for(l, std::chrono::milliseconds(wait),
                            [&] { return !FInbox->Events.empty() || (FInbox->Cancel && !FCancelling); });
      FInbox->Waiting = false;
      FInbox->IdleUntilMs = 0;
      events.swap(FInbox->Events);
      if (FInbox->Cancel && !FCancelling) {
        l.unlock();
        BeginCancel();
      }
    }
    for (auto& e : events) Handle(e);
    events.clear();
    OnTimers();
  }
  FSummary.GaveUp = FAllDeadReason;
  FSummary.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return FSummary;
}

// ================================================================ component

TqorHTTP_Google_FCM_Bulk::TqorHTTP_Google_FCM_Bulk(TqorComponent_Base* AOwner)
    : TqorComponent_Base(AOwner),
      FBulkOptions(std::make_unique<TqorHTTP_Google_FCM_Bulk_Options>()),
      FInbox(std::make_shared<TInbox>()) {}

TqorHTTP_Google_FCM_Bulk::~TqorHTTP_Google_FCM_Bulk() = default;

TqorFCMBulkWait TqorHTTP_Google_FCM_Bulk::Waiting() const {
  TqorFCMBulkWait w;
  std::lock_guard l(FInbox->Lock);
  if (!FInbox->Running || FInbox->IdleUntilMs == 0) return w;
  w.LeftMs = std::max<int64_t>(1, FInbox->IdleUntilMs - NowMs());
  w.Reason = FInbox->IdleReason;
  return w;
}

bool TqorHTTP_Google_FCM_Bulk::Cancelled() const {
  std::lock_guard l(FInbox->Lock);
  return FInbox->Cancel;
}

void TqorHTTP_Google_FCM_Bulk::Cancel() {
  {
    std::lock_guard l(FInbox->Lock);
    if (!FInbox->Running) return;
    FInbox->Cancel = true;
  }
  FInbox->Wake.notify_all();
}

TqorFCMBulkSummary TqorHTTP_Google_FCM_Bulk::Send(const TqorFCMBulkPull& Pull) {
  if (!FCredentials) throw Exception("The bulk sender has no credentials: set Credentials to a configured FCM client.");
  if (FProject.empty()) throw Exception("The bulk sender has no project: set Project to the Google Cloud project id.");
  if (!Pull) throw Exception("The bulk sender has no input: give Send a pull function.");
  {
    std::lock_guard l(FInbox->Lock);
    if (FInbox->Running) throw Exception("The bulk sender is already sending.");
    FInbox->Running = true;
    FInbox->Cancel = false;
    FInbox->Events.clear();
  }
  struct TDone {
    TInbox& Inbox;
    ~TDone() {
      std::lock_guard l(Inbox.Lock);
      Inbox.Running = false;
      Inbox.Events.clear();
      Inbox.IdleUntilMs = 0;
    }
  } done{*FInbox};
  TEngine engine(*this, FInbox);
  return engine.Run(Pull);
}
