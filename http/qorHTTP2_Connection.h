#pragma once
// One HTTP/2 connection: the engine's session, its streams and the single
// wait slot of a synchronous request. It never touches the socket: bytes come
// in through Feed (I/O thread, or a synchronous caller driving the link) and
// go out through its owner's events.

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/qorHTTP_Classes.h"
#include "common/qorStream.h"
#include "http/qorHTTP2_Classes.h"
#include "http/qorHTTP2_ConnectionState.h"
#include "http/qorHTTP2_SessionMemory.h"
#include "http/qorLockRanks.h"
#include "http/qorTCP_Client.h"

class TqorHTTP2ConnectionClient;

// The request was refused before any byte of it left: the connection is
// going away, so it may go out on a new one.
class EHTTP2NotSent : public TqorHTTP2Exception {
 public:
  using TqorHTTP2Exception::TqorHTTP2Exception;
};

// The whole of Source from its start, as a body to send; none without a source.
std::shared_ptr<const std::string> qorHTTP2BodyOf(TqorStream* Source);

// The body of a call that waits for its reply, for the length of the call:
// the bytes of a plain memory stream are moved out of it rather than copied,
// and moved back when the call is over (copied back instead when a stream
// still sends them then). Any other stream, or one that is also to take the
// reply (Shared), is read as qorHTTP2BodyOf reads it. Either way the stream
// is left at its end, as qorHTTP2BodyOf leaves it.
class TqorHTTP2LentBody {
 public:
  TqorHTTP2LentBody(TqorStream* Source, bool Shared);
  ~TqorHTTP2LentBody();
  TqorHTTP2LentBody(const TqorHTTP2LentBody&) = delete;
  TqorHTTP2LentBody& operator=(const TqorHTTP2LentBody&) = delete;
  // The body to send; once.
  std::shared_ptr<const std::string> Take() { return std::move(FBody); }

 private:
  struct TLoan;
  TqorMemoryStream* FMemory = nullptr;
  std::shared_ptr<TLoan> FLoan;
  std::shared_ptr<const std::string> FBody;
};

// "name=value" lines of a decoded header list, in arrival order.
std::vector<std::string> qorHTTP2HeaderLines(const TqorHTTP2HeaderList& Headers);

// What a connection asks of whoever owns it. Called on the thread that fed
// or drove the connection; the session lock is held for ConnectionSend and
// ConnectionLog (and the log's writing), which must not call back into the
// connection.
class TqorHTTP2ConnectionEvents {
 public:
  virtual ~TqorHTTP2ConnectionEvents() = default;
  // Bytes for the socket, in the engine's order. The owner takes them and
  // may leave a buffer of its own in Bytes for the next time.
  virtual void ConnectionSend(std::string& Bytes) = 0;
  // What ConnectionSend queued while a read was fed may be written now,
  // before that read's events run (the feeding thread, no lock held).
  virtual void ConnectionWriteNow() {}
  virtual TqorTCPLogIntercept& ConnectionLog() = 0;
  virtual void OnConnectionStreamResponse(TqorHTTP2ConnectionClient* Connection,
                                          std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse) = 0;
  virtual void OnConnectionStreamResponseFragment(TqorHTTP2ConnectionClient* Connection,
                                                  std::shared_ptr<const TqorHTTP2Request> Request,
                                                  std::string Bytes) = 0;
  virtual void OnConnectionGoAway(TqorHTTP2ConnectionClient* Connection, const TqorHTTP2GoAwayProperty& GoAway) = 0;
  virtual void OnConnectionRSTStream(TqorHTTP2ConnectionClient* Connection, const TqorHTTP2RSTStreamProperty& RST) = 0;
  // True cancels the promised stream.
  virtual bool OnConnectionPushPromise(TqorHTTP2ConnectionClient* Connection,
                                       const TqorHTTP2PushPromiseProperty& PushPromise) = 0;
  virtual void OnConnectionBeforeRequest(TqorHTTP2ConnectionClient* Connection, TqorStringList& Headers) = 0;
  // Whether OnConnectionBeforeRequest may edit the lines; without that the
  // header fields are built without the text round trip.
  virtual bool ConnectionEditsHeaders() = 0;
  // Streams of this connection closed during the last read or write (I/O
  // thread, no lock held): room for more requests in the engine.
  virtual void OnConnectionStreamsClosed(TqorHTTP2ConnectionClient*) {}
  // Requests (by their non-empty ID) that the server never processed: not
  // sent, or above a GOAWAY's last stream id. They may go again (no lock
  // held; before the connection's end is reported).
  virtual void OnConnectionUnprocessed(TqorHTTP2ConnectionClient*, std::vector<std::string>& IDs) { (void)IDs; }
  // The connection is over: both sides said so (heGraceful) or it failed
  // with Message (E, when there is one).
  virtual void OnConnectionEnded(const std::shared_ptr<TqorHTTP2ConnectionClient>& Connection, TqorHTTP2Ending How,
                                 const std::string& Message, const Exception* E) = 0;
  // A synchronous caller whose request is the only one in flight drives the
  // link itself: it writes its frames and reads (and feeds) until its reply
  // is in, with no hand-over to another thread. Begin says whether it may
  // now; Step writes what is queued and waits up to TimeoutMs for one read,
  // false once the link has gone.
  virtual bool ConnectionBeginDrive() { return false; }
  virtual bool ConnectionDriveStep(int TimeoutMs) {
    (void)TimeoutMs;
    return false;
  }
  virtual void ConnectionEndDrive() {}
};

class TqorHTTP2ConnectionClient : public std::enable_shared_from_this<TqorHTTP2ConnectionClient> {
 public:
  // Stop pulling frames from the engine while this much waits for the
  // socket; what is left goes out as the link drains. Several full frames,
  // so that a write fills whole TLS records (a 16 KiB bound cut a frame and
  // its header apart: one full record and one of 9 bytes per piece).
  static constexpr size_t kOutputBound = 64 * 1024;

  TqorHTTP2ConnectionClient(TqorHTTP2ConnectionEvents* Events, const std::string& Host,
                            const TqorHTTP2Settings& Settings, Th2FragmentedData FragmentedData, bool LogFrames);
  ~TqorHTTP2ConnectionClient();
  TqorHTTP2ConnectionClient(const TqorHTTP2ConnectionClient&) = delete;
  TqorHTTP2ConnectionClient& operator=(const TqorHTTP2ConnectionClient&) = delete;

  // Queues the connection preface and the SETTINGS frame.
  void Start();
  // Bytes from the socket (I/O thread).
  void Feed(const char* Data, size_t Size);
  // The link wrote Size of the bytes handed out (I/O thread); pulls more.
  void Written(size_t Size);
  // Bytes handed to the link and not yet written, and the most there were.
  size_t QueuedBytes() const { return FQueuedBytes.load(); }
  size_t PeakQueuedBytes() const { return FPeakQueuedBytes.load(); }

  // While a hold is on, requests that nobody waits for are not flushed one by
  // one: the last ReleaseFlush hands their frames to the link in one piece,
  // so a burst costs one write and one wake of the I/O thread.
  void HoldFlush();
  void ReleaseFlush();
  class TFlushBatch {
   public:
    explicit TFlushBatch(TqorHTTP2ConnectionClient& Connection) : FConnection(Connection) { FConnection.HoldFlush(); }
    ~TFlushBatch() {
      try {
        FConnection.ReleaseFlush();
      } catch (const Exception&) {
        // The connection failed; its end is reported by the link.
      }
    }
    TFlushBatch(const TFlushBatch&) = delete;
    TFlushBatch& operator=(const TFlushBatch&) = delete;

   private:
    TqorHTTP2ConnectionClient& FConnection;
  };

  int32_t Get(const std::string& Path, TqorStream* ResponseContent, const TqorHTTP2Request* Request);
  int32_t Delete(const std::string& Path, TqorStream* ResponseContent, const TqorHTTP2Request* Request);
  int32_t Options(const std::string& Path, TqorStream* ResponseContent, const TqorHTTP2Request* Request);
  int32_t Trace(const std::string& Path, TqorStream* ResponseContent, const TqorHTTP2Request* Request);
  int32_t Connect(const std::string& Path, TqorStream* ResponseContent, const TqorHTTP2Request* Request);
  int32_t Post(const std::string& Path, TqorStream* Source, const TqorHTTP2Request* Request,
               TqorStream* ResponseContent);
  int32_t Put(const std::string& Path, TqorStream* Source, const TqorHTTP2Request* Request,
              TqorStream* ResponseContent);
  int32_t Patch(const std::string& Path, TqorStream* Source, const TqorHTTP2Request* Request,
                TqorStream* ResponseContent);
  int32_t Head(const std::string& Path, const TqorHTTP2Request* Request);
  // Builds the header list, registers the stream, queues its frames and, with
  // a response stream, waits for the reply. Returns the stream identifier.
  int32_t DoSendRequest(Th2Methods Method, const std::string& Path, const TqorHTTP2Request* Request,
                        TqorStream* ResponseContent, TqorStream* Source);
  // DoSendRequest with a record the connection takes over instead of copying
  // and a body it shares (none for a body-less request).
  int32_t Send(Th2Methods Method, const std::string& Path, std::unique_ptr<TqorHTTP2Request> Request,
               std::shared_ptr<const std::string> Body, TqorStream* ResponseContent);
  // Driven: the caller drives the link while it waits (ConnectionBeginDrive
  // said yes).
  void WaitResponse(int32_t StreamIdentifier, TqorStream* Content, int Timeout, bool Driven = false);
  // Run on the I/O thread for every completed stream.
  void DoStreamResponse(std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse);
  void ReleaseStream(int32_t StreamIdentifier);
  // The response captured for the caller, taken out of the wait slot.
  std::shared_ptr<TqorHTTP2StreamResponse> TakeWaitStream();
  // Request records for Send, given back as the replies they end in go.
  TqorHTTP2RecordPool& Records() { return *FRecords; }

  // The peer's SETTINGS_MAX_CONCURRENT_STREAMS as the engine applies it
  // (unlimited until the peer's SETTINGS frame is in).
  uint32_t PeerMaxConcurrentStreams();
  // The peer's first SETTINGS frame is in.
  bool PeerSettingsReceived() const { return FPeerSettings.load(); }
  // PeerMaxConcurrentStreams as of the peer's last SETTINGS frame, without the lock.
  uint32_t PeerStreamLimit() const { return FPeerStreamLimit.load(); }
  // Streams the engine holds for this connection: sent, queued in it or
  // being answered.
  size_t OpenStreams() const { return FOpenStreams.load(); }

  void Ping();
  // Tick at which the oldest unanswered PING went out; 0 when none is.
  int64_t PingSentTick() const { return FPingSentTick.load(); }
  // Tick of the peer's last frame, leaving out the ACKs of our PINGs.
  int64_t LastPeerFrameTick() const { return FLastPeerFrameTick.load(); }
  void GoAway(uint32_t ErrorCode, const std::string& Description);
  // Ends the wait of a synchronous caller: the connection is gone.
  void ReleaseWaiter();

  TqorHTTP2Response& Response() { return FResponse; }
  const std::string& Host() const { return FHost; }
  // The server's port, for the texts that name the server.
  int Port() const { return FPort.load(); }
  void SetPort(int Value) { FPort.store(Value); }
  // How long a synchronous request waits for its reply, in ms.
  int ReplyTimeout() const { return FReplyTimeout.load(); }
  void SetReplyTimeout(int Value) { FReplyTimeout.store(Value); }
  // "No reply from HOST:PORT within N s." for a wait of Timeout ms.
  std::string NoReplyWithin(int Timeout) const;
  // Resets the stream of the request with that ID (CANCEL), unless it has
  // ended: nobody takes its reply any more.
  void CancelRequest(const std::string& ID);
  // How far the connection has come to its end; the accessors below read it.
  const TqorHTTP2ConnectionState& State() const { return FState; }
  // Its owner let go of it: nothing more is sent.
  bool Disconnected() const { return FState.Disconnected(); }
  // The peer sent GOAWAY, or the owner let go: no new stream starts on it.
  bool GoingAway() const { return FState.GoingAway(); }
  // Why the last wait ended without a reply; empty when a reply came.
  std::string WaitFailure() const;
  // The last awaited request never left: the connection was going away.
  bool WaitNotSent() const;
  // ... or it left, and the server's GOAWAY says it was not processed (its
  // stream is above the GOAWAY's last stream id): it may go again.
  bool WaitUnprocessed() const;
  // True for the one call that let go of it.
  bool SetDisconnected() { return FState.AddDisconnected(); }
  // The last error recorded for this connection.
  std::string LastError() const;
  void SetLastError(const std::string& Message);
  // How the connection ended, recorded with the last error.
  TqorHTTP2Ending Ending() const { return FState.Ending(); }
  void SetEnding(TqorHTTP2Ending Value);

 private:
  struct Stream;
  struct Action;
  // Whether a request's caller waits for its reply, or the reply's waiter
  // moves on to it from a redirected stream.
  enum class TWait { None, Reply, Redirect };
  static nghttp2_session_callbacks* Callbacks();
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t,
                      void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnFrameNotSend(nghttp2_session*, const nghttp2_frame*, int, void*);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);
  static int SendBody(nghttp2_session*, nghttp2_frame*, const uint8_t*, size_t, nghttp2_data_source*, void*);
  // The output of this flush has reached the bound (session lock held).
  bool OutputFull() const;
  Stream* StreamOf(int32_t StreamId) const;
  Stream& NewStream();
  void DropStream(Stream& S);
  // The stream's reply record, made at its first use.
  TqorHTTP2StreamResponse& Reply(Stream& S);
  // Reports closed streams to the owner (no lock held).
  void ReportClosedStreams();
  // Notes the stream's request as never processed (session lock held).
  void NoteUnprocessed(Stream& S);
  // Hands the requests noted so to the owner (no lock held).
  void ReportUnprocessed();
  // Hands what the engine wants to send to the owner (session lock held):
  // up to the output bound, or all of it when the session is ending.
  void FlushLocked(bool All = false);
  // Sends the engine's last frames and ends the session (session lock held).
  void TerminateLocked(uint32_t ErrorCode);
  bool CheckFirstFrame(const char* Data, size_t Size);
  void RunActions(std::vector<Action>& Actions);
  void RunAction(Action& A);
  // The peer's GOAWAY: drains the streams it lets finish, or ends now.
  void RunGoAway(const TqorHTTP2GoAwayProperty& GoAway);
  // Notes a GOAWAY the engine sent with an error code (session lock held).
  void NoteSentGoAway(const nghttp2_goaway& GoAway);
  // Both sides are done: reports the end, graceful or the broken rule's failure.
  void ReportFinished();
  // Resets a promised stream the owner does not take.
  void RefusePush(int32_t PromisedStreamId);
  void Complete(Stream& S, int32_t StreamId);
  void AddGoAwayAction(const nghttp2_frame* Frame);
  void LogFrame(bool Sent, const nghttp2_frame* Frame);
  void LogFrameBody(bool Sent, const nghttp2_frame* Frame, const std::function<void(const std::string&)>& Line);
  // Record is null for a bare request (accept: text/html only).
  int32_t SendRequest(Th2Methods Method, const std::string& Path, std::unique_ptr<TqorHTTP2Request> Record,
                      std::shared_ptr<const std::string> Body, TWait Wait, TqorStream* ResponseContent);
  // A request's header fields in sending order: the pseudo-fields and the
  // length (unless the lines were edited: then they are in Own), Own up to
  // SharedAt, then Shared (the record's value fields), then the rest of Own.
  // The engine is handed them without a copy, so they stay with the stream
  // until its node is taken again.
  struct TFields {
    bool Edited = false;
    bool Bare = false;     // no record: accept text/html only
    bool Trimmed = false;  // the record's URL had blanks to trim: :path is Path
    std::string Path;
    std::string Length;  // content-length, when there is a body
    TqorHTTP2HeaderList Own;
    std::shared_ptr<const TqorHTTP2HeaderList> Shared;
    size_t SharedAt = 0;
  };
  TFields HeaderFields(Th2Methods Method, const std::string& Path, const TqorHTTP2Request* Record,
                       const std::string* Body);
  // The engine's list of the stream's fields, in FNva (session lock held).
  void FieldArrayLocked(Th2Methods Method, const Stream& S);
  void ArmWaitLocked(int32_t StreamId, TWait Wait);
  std::string NoReplyText(bool Ended, int Timeout) const;
  // Waits (and drives, when Driven) until the wait slot's stream is over or
  // the time is up, FWaitLock held through Lock; true when it is over.
  bool AwaitLocked(TqorRankedLock& Lock, int Timeout, bool Driven);
  // The awaited reply into the caller's stream and the response record.
  void TakeReply(const TqorHTTP2StreamResponse& Reply, TqorStream* Content);

  TqorHTTP2ConnectionEvents* FEvents;
  std::string FHost;
  std::string FAuthority;  // FHost without blanks around it
  Th2FragmentedData FFragmentedData;
  bool FLogFrames;
  TqorHTTP2Settings FSettings;

  TqorRankedMutex FSessionLock{lrSession, "TqorHTTP2ConnectionClient::FSessionLock"};
  const std::shared_ptr<TqorHTTP2RecordPool> FRecords = std::make_shared<TqorHTTP2RecordPool>();
  TqorHTTP2SessionMemory FSessionMemory;  // outlives FSession: declared before it
  nghttp2_session* FSession = nullptr;
  // Owns the streams; the engine's stream user data points into it.
  std::list<Stream> FStreams;
  std::list<Stream> FFreeStreams;  // closed streams' nodes, for the next ones
  std::vector<Action> FActions;
  std::vector<nghttp2_nv> FNva;           // under FSessionLock, reused by every request
  std::vector<std::string> FUnprocessed;  // under FSessionLock: IDs for ReportUnprocessed
  std::atomic<bool> FAnyUnprocessed{false};
  std::string FFirstFrame;  // the first bytes received, until the first frame type is known
  bool FFirstFrameChecked = false;
  bool FPeerFrameRead = false;  // under FSessionLock: a frame other than a PING's ACK came in this read
  // The output of the running flush, under FSessionLock; its buffer is
  // kept from one flush to the next.
  std::string FOut;
  bool FOutAll = false;    // this flush takes everything, past the bound
  int32_t FOutStream = 0;  // the stream of the last DATA frame in FOut
  std::atomic<size_t> FQueuedBytes{0};
  int FFlushHolds = 0;  // under FSessionLock
  std::atomic<size_t> FPeakQueuedBytes{0};
  std::atomic<size_t> FOpenStreams{0};      // FStreams.size(), readable without the lock
  std::atomic<bool> FStreamsClosed{false};  // since the last report
  std::atomic<bool> FPeerSettings{false};
  std::atomic<uint32_t> FPeerStreamLimit{0xffffffffu};

  mutable TqorRankedMutex FWaitLock{lrWait, "TqorHTTP2ConnectionClient::FWaitLock"};
  TqorRankedCondition FWaitWake;
  std::shared_ptr<TqorHTTP2StreamResponse> FWaitStream;
  int32_t FWaitStreamIdentifier = 0;
  bool FWaitDisconnect = false;
  bool FWaitReset = false;
  uint32_t FWaitResetCode = 0;
  bool FWaitNotSent = false;
  bool FWaitUnprocessed = false;
  std::string FWaitFailure;
  TqorHTTP2ConnectionState FState;
  // The engine answered a broken rule with a GOAWAY of this code (not one
  // the owner asked for): the end that follows is a failure, not graceful.
  std::atomic<uint32_t> FSentGoAwayError{0};
  std::string FSentGoAwayText;                  // written once, before FSentGoAwayError is set
  bool FOwnerGoAway = false;                    // under FSessionLock: the owner's error GOAWAY is due
  std::atomic<int32_t> FGoAwayLastStreamId{0};  // of the peer's last GOAWAY
  std::atomic<int64_t> FPingSentTick{0};
  std::atomic<int64_t> FLastPeerFrameTick{0};
  std::atomic<int> FPort{443};
  std::atomic<int> FReplyTimeout{10000};
  TqorHTTP2Response FResponse;

  mutable TqorRankedMutex FErrorLock{lrError, "TqorHTTP2ConnectionClient::FErrorLock"};
  std::string FLastError;
};
