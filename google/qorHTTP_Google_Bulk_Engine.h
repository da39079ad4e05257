#pragma once
// The bulk sender's engine: one Send, run on the caller's thread. Its
// methods stand with their job: the connections in _Pool.cpp, the order and
// timing of attempts in _Schedule.cpp, the token in _Token.cpp, the results
// in _Results.cpp, the events and the main loop in _Engine.cpp.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/qorDateTime.h"
#include "google/qorHTTP_Google_Bulk.h"
#include "google/qorHTTP_Google_Bulk_Inbox.h"
#include "google/qorHTTP_Google_Bulk_Pool.h"
#include "google/qorHTTP_Google_Bulk_Schedule.h"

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
// Liveness PINGs in a row on one connection without a frame of the server
// between them: FCM's front ends count more as abuse.
constexpr int kPingsUnheard = 2;

inline int64_t NowMs() { return qorTickCountMs(); }
// How often the figures for Stats() are brought up to date.
constexpr int64_t kStatsEveryMs = 250;

// One Send: the inputs, their attempts on the connections, and the results.
class TqorFCMBulkEngine {
 public:
  using TEvent = TqorFCMBulkInbox::TEvent;

  TqorFCMBulkEngine(TqorHTTP_Google_FCM_Bulk& Owner, std::shared_ptr<TqorFCMBulkInbox> Inbox);
  ~TqorFCMBulkEngine();
  TqorFCMBulkSummary Run(const TqorFCMBulkPull& Pull);

 private:
  struct TSlot {
    bool Live = false;
    uint64_t Index = 0;
    // Shared with the connection's stream, which sends it without a copy.
    std::shared_ptr<std::string> Body;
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
  struct TLinkState {
    std::unique_ptr<TqorFCMBulkLink> Client;
    std::shared_ptr<TqorHTTP2ConnectionClient> Connection;
    uint64_t Generation = 0;
    bool Up = false;
    bool GoingAway = false;  // no new stream starts here (GOAWAY, or a send it refused)
    bool GoAwayReceived = false;
    int32_t GoAwayLast = 0;
    TqorFCMBulkStreams Streams;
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
    int64_t IdleSinceMs = 0;           // opened beyond the start: without a stream since then; 0: busy
    std::thread Opener;
    bool Dead = false;
    std::string Failure;
  };

  // Input and dispatch.
  void PullInputs(const TqorFCMBulkPull& Pull);
  void Dispatch();
  int PickLink();
  // The free streams of each connection, read once per dispatch: they only
  // grow behind our back, as streams end.
  void ReadFree();
  bool Usable(int L) const {
    const TLinkState& k = FLinks[L];
    return k.Up && !k.GoingAway && k.Connection;
  }
  // Opened beyond the start, as the load asked.
  bool Extra(int L) const { return L >= FGrowth.Start(); }
  void AddLink();
  // More connections while every one is full and work waits; those beyond
  // the start closed when idle.
  void Grow();
  void CloseIdle(int64_t Now);
  // Inputs held at most: the streams of the connections up or opening.
  void UpdateWindow();
  void CheckAllDead(const std::string& Failure);
  // Stats() brought up to date; under the inbox lock.
  void PublishStatsLocked(int64_t At, bool Force);
  bool ConnectLink(int L);
  void ConnectLinkInBackground(int L);
  void BeginLink(int L);
  bool EndLink(int L, bool Up);
  int Capacity(int L);
  bool StageRoom(int L);
  // Into FToStage: handed to the connections by StageAll, one lock each.
  void StageOne(int SlotIndex, int L);
  void StageAll();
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
  // A 2xx reply whose body the connection made the message's name.
  void FinishSent(int SlotIndex, int Status, std::string& Name);
  // The slot's attempt let go, FResult's Index and Retries set.
  const TSlot& Begin(int SlotIndex);
  void Report(int SlotIndex);  // FResult counted and raised, the slot freed
  void FailAllWaiting(const std::string& Why);
  void StopForRefusal(const std::string& Why);
  // The wait with nothing in flight, for Waiting(); under the inbox lock.
  void NoteIdleLocked(int64_t WaitMs);
  // Every connection down and a reconnect failed, or back: said once each.
  void NoteLinks();
  bool PastDeadline(const TSlot& S, int64_t AtMs) const;
  // When a sent attempt is given up unanswered (its reply bound or its
  // message's deadline, whichever comes first); 0: never.
  int64_t DueMs(const TqorFCMBulkAttempt& A) const;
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
  TqorFCMBulkPolicy FPolicy{0, 0, 0, false};  // from FOptions
  std::shared_ptr<TqorFCMBulkInbox> FInbox;
  std::string FURL, FPath;
  bool FCalm = false;                                           // the server said ENHANCE_YOUR_CALM: no more PINGs
  std::vector<TLinkState> FLinks;                               // reserved for the most there may be: never moved
  std::vector<int> FFree;                                       // per connection, from ReadFree
  std::vector<std::vector<TqorFCMBulkLink::TStaged>> FToStage;  // per connection, this dispatch
  TqorFCMBulkGrowth FGrowth{1, 1, 0};
  int64_t FGrowBlockedUntilMs = 0;  // a grown connection's handshake failed: none more till then
  int FGrowFailures = 0;
  std::string FRoots;
  TqorFCMBulkLatency FLatency;
  int64_t FStatsAtMs = 0;
  TqorHTTP2Request FRequest;
  bool FOAuth2Route = false;  // the token is a user's, renewed by its refresh token
  // FRequest as the staged requests share it; made again after a change.
  std::shared_ptr<const TqorHTTP2Request> FTemplate;

  std::vector<TSlot> FSlots;
  // Bodies no stream holds any more, kept for the next inputs.
  std::vector<std::shared_ptr<std::string>> FBodies;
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
  TqorFCMBulkAttempts FAttempts;
  uint64_t FNextIndex = 0;
  bool FInputEnded = false;
  bool FCancelling = false;
  int64_t FCancelDeadlineMs = 0;
  std::string FAllDeadReason;
  // The token endpoint refused the credentials: nothing new starts.
  std::string FRefusal;
  std::string FHost;  // the FCM server, as the notices name it ("host:port")
  bool FDownNoted = false;

  TqorFCMBulkRate FRate;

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
