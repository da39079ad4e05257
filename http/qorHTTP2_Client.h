#pragma once
// The HTTP/2 request client: the synchronous and asynchronous verbs, the send
// queue with its worker thread, and the client's events, over one HTTP/2
// connection (http/qorHTTP2_Connection.h) over a link it owns (http/qorTCP_Driver.h).
//
// Threads and what each may touch:
// - Caller threads run the verbs. A synchronous verb submits on the
//   connection and waits on its wait slot; an asynchronous one only appends
//   to the send queue. Options are set while nothing is sent.
// - The worker (send-queue) thread takes queued requests in batches, moves
//   them to the pending list and submits them on the connection under one
//   flush hold, while the engine holds fewer streams than its window (the
//   I/O thread wakes it as streams close); what a stop leaves unsent goes
//   back to the queue. It is started on
//   connect and joined on disconnect and in StopThreads, never while a lock
//   is held. A worker that may be waiting for the stopping thread is not
//   joined by it: stopped from inside (a handler it runs switches hosts), or
//   from the main thread of a dispatcher (whose handler for one of the
//   worker's synchronised events does it); it ends once back in its loop and
//   is joined later (StopWorker, StopThreads). The worker also ends the wait
//   of what it sent when the reply limit runs out (an EHTTP2NoReply event).
// - The link is the driver's (FTransport, http/qorTCP_Driver.h), a member:
//   the client answers its events (LinkUp, LinkRead, LinkClosed, ...) with
//   the steps below (DoHTTP2Connect, DoReadBytes, DoHTTP2Disconnect, ...) and
//   holds the connection itself. The driver's I/O thread reads and writes
//   the socket: it feeds the connection (engine callbacks, completed
//   streams, redirects, the client's events), writes what the connection
//   hands out, and runs the disconnect handling. The exception: a
//   synchronous verb whose request is the only one on the connection
//   (nothing queued or pending, no flush hold) drives the link on its own
//   thread until its reply is in (TqorTCPDriver::BeginDrive); what that
//   exchange raises (a redirect's follow-up and its BeforeRequest, a
//   GOAWAY, an exception) then arises on the caller's thread and reaches the
//   main thread as any event does.
//   A derived client may submit requests on the I/O thread too (after a
//   read, or woken by tcmNone), as the bulk sender does.
// - After a graceful GOAWAY (NO_ERROR, or ENHANCE_YOUR_CALM) the connection
//   keeps reading until the streams at or below its last id have ended;
//   nothing of its own bounds that: the server's close does, or ConnectToURL,
//   which waits for it up to the command timeout and then closes it. What
//   the server did not process (above the last id, or never started) goes
//   again on a new connection: a synchronous request at once, queued ones
//   when the connection has ended, ahead of the rest of the queue.
// - The main thread receives the events when a dispatcher is installed and
//   NotifyEvents asks for it; a synchronised event blocks the raising thread
//   until the main thread has run it.
// The engine is only touched under the connection's session lock.
// Locks: each mutex of http/ has a rank (http/qorLockRanks.h, the one list
// of the order) and Debug and sanitizer builds abort when a thread takes
// one out of it. What nests, outer first:
// - the driver's FDriveLock over all of the following: the read (I/O
//   thread) or drive (caller) that holds it feeds the connection and runs
//   the engine's callbacks, the client's events and a derived client's
//   submits (the bulk sender's submit and stage locks);
// - FWorkerLock -> FRequestsLock (stopping the worker); FRoomLock ->
//   FRequestsLock and FRoomLock -> FPendingLock (a caller waiting for room
//   counts both); FPendingLock -> FRequestsLock (requeueing, clearing);
// - the token hook's gate -> the hook's lock (a source's report runs under
//   the gate);
// - the connection's FSessionLock -> the driver's FLock (ConnectionSend
//   queues the engine's bytes) and the traffic log's lock (ConnectionLog:
//   frames are logged as the engine reads and writes them); the
//   connection's own locks are in http/qorHTTP2_Connection.h;
// - the driver's FLinkLock -> its FLock.
// FRequestLock (the shared request record), FConnectionLock, FNotesLock, the event
// hand-over's locks and the request record's field cache nest nothing.
// Besides the drive lock, no lock of http/ is held while an event handler
// runs or while a verb waits for a reply.

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/qorHTTP_Classes.h"
#include "common/qorStream.h"
#include "http/qorHTTP2_Authentication.h"
#include "http/qorHTTP2_Classes.h"
#include "http/qorHTTP2_Connection.h"
#include "http/qorLockRanks.h"
#include "http/qorTCP_Driver.h"
#include "http/qorTCP_Options.h"

// A URL as the request client parsed it (ParseURL); requests queued for the
// same URL share one.
struct TqorHTTP2URLParts {
  std::string URL, Protocol, Host, Path;
  int Port = 443;
  bool Ok = false;
};

// A queued asynchronous request: one block with its ID.
struct TqorHTTP2_Request {
  static constexpr size_t kIDSize = 32;
  char ID[kIDSize] = {};  // 32 hexadecimal digits, not terminated
  std::string_view IDText() const { return {ID, kIDSize}; }
  std::shared_ptr<TqorHTTP2_Request> Origin;  // the pending item this copy was made from, when re-queued
  Th2Methods Method = h2meGet;
  std::shared_ptr<const TqorHTTP2URLParts> URL;
  std::shared_ptr<const std::string> Body;  // none for body-less methods
  int NumReq = 0;
  int GivenBack = 0;    // times a connection ended without the server taking it
  uint64_t Serial = 0;  // its place in the sending order, once pending
};

// A request the worker sent, until its reply limit: the first to run out
// heads the list.
struct TqorHTTP2_SentRequest {
  std::chrono::steady_clock::time_point Deadline;
  std::weak_ptr<TqorHTTP2_Request> Item;
  std::weak_ptr<TqorHTTP2ConnectionClient> Connection;
};
using TqorHTTP2_Requests = std::deque<std::shared_ptr<TqorHTTP2_Request>>;

// Queued requests by ID in one flat table (open addressing, linear probing):
// no node per item, and the IDs, random already, are their own hash. The
// owner locks it.
class TqorHTTP2_RequestTable {
 public:
  using TItem = std::shared_ptr<TqorHTTP2_Request>;
  // False when an item of that ID is there already.
  bool Insert(TItem Item);
  const TItem* Find(std::string_view ID) const;
  // Removes the item of that ID; none when there is none.
  TItem Take(std::string_view ID);
  // Removes the items for which Drop says so, into Dropped.
  template <class F>
  void RemoveIf(F&& Drop, std::vector<TItem>& Dropped) {
    for (size_t at = 0; at < FSlots.size();) {
      // An erase moves a later item into this slot: look at it again.
      if (FSlots[at] && Drop(FSlots[at])) {
        Dropped.push_back(std::move(FSlots[at]));
        EraseAt(at);
      } else {
        ++at;
      }
    }
  }
  template <class F>
  void ForEach(F&& Visit) const {
    for (const auto& s : FSlots)
      if (s) Visit(s);
  }
  size_t Size() const { return FCount; }
  bool Empty() const { return FCount == 0; }
  void Clear();

 private:
  size_t Home(std::string_view ID) const;
  void Grow();
  void EraseAt(size_t Slot);
  std::vector<TItem> FSlots;  // a power of two in size, at most half full
  size_t FCount = 0;
};

// An asynchronous request got no reply within the reply limit; its stream is
// reset and it is no longer pending.
class EHTTP2NoReply : public TqorHTTP2Exception {
 public:
  EHTTP2NoReply(const std::string& Message, std::string ID, Th2Methods Method, std::string URL)
      : TqorHTTP2Exception(Message), FID(std::move(ID)), FMethod(Method), FURL(std::move(URL)) {}
  const std::string& ID() const { return FID; }
  Th2Methods Method() const { return FMethod; }
  const std::string& URL() const { return FURL; }

 private:
  std::string FID;
  Th2Methods FMethod;
  std::string FURL;
};

class TqorHTTP2CLient_Base : public TqorTCPComponent,
                             public TqorTCPClient_Options,
                             private TqorHTTP2ConnectionEvents,
                             private TqorTCPDriverEvents {
 public:
  using TConnectionEvent = std::function<void(TqorPersistent* Sender, TqorHTTP2ConnectionClient* Connection)>;
  using TExceptionEvent =
      std::function<void(TqorPersistent* Sender, TqorHTTP2ConnectionClient* Connection, const Exception& E)>;
  using TResponseEvent =
      std::function<void(TqorPersistent* Sender, TqorHTTP2ConnectionClient* Connection,
                         const TqorHTTP2RequestProperty& Request, const TqorHTTP2ResponseProperty& Response)>;
  using TResponseFragmentEvent =
      std::function<void(TqorPersistent* Sender, TqorHTTP2ConnectionClient* Connection,
                         const TqorHTTP2RequestProperty& Request, const TqorHTTP2ResponseFragmentProperty& Fragment)>;
  using TGoAwayEvent = std::function<void(TqorPersistent* Sender, TqorHTTP2ConnectionClient* Connection,
                                          const TqorHTTP2GoAwayProperty& GoAway)>;
  using TRSTStreamEvent = std::function<void(TqorPersistent* Sender, TqorHTTP2ConnectionClient* Connection,
                                             const TqorHTTP2RSTStreamProperty& RSTStream)>;
  using TPushPromiseEvent = std::function<void(TqorPersistent* Sender, TqorHTTP2ConnectionClient* Connection,
                                               const TqorHTTP2PushPromiseProperty& PushPromise, bool& Cancel)>;
  using TPendingRequestsEvent = std::function<void(TqorPersistent* Sender, TqorHTTP2ConnectionClient* Connection,
                                                   bool& aReconnect, bool& aClear)>;
  using TAuthorizationEvent = std::function<void(
      TqorPersistent* Sender, TqorHTTP2ConnectionClient* Connection, const std::string& AuthType,
      const std::string& AuthData, std::string& UserName, std::string& Password, std::string& Token, bool& Handled)>;
  using TBeforeRequestEvent =
      std::function<void(TqorPersistent* Sender, TqorHTTP2ConnectionClient* Connection, TqorStringList& Headers)>;

  explicit TqorHTTP2CLient_Base(TqorComponent_Base* AOwner = nullptr);
  ~TqorHTTP2CLient_Base() override;

  TqorHTTP2Request& Request() { return FRequest; }
  void SetRequest(const TqorHTTP2Request& V) { FRequest.Assign(V); }
  TqorHTTP2Settings& Settings() { return FSettings; }
  void SetSettings(const TqorHTTP2Settings& V) { FSettings.Assign(V); }
  TqorWSHTTP2Client_Options& HTTP2Options() { return FHTTP2Options; }
  void SetHTTP2Options(const TqorWSHTTP2Client_Options& V) { FHTTP2Options.Assign(V); }
  // How long a request waits for its reply, in ms (10,000): a synchronous
  // verb returns empty, an asynchronous request gets an exception event
  // (EHTTP2NoReply). A ConnectTimeout of 0 bounds each connect by it too.
  int ReplyTimeout() const { return FReplyTimeout.load(); }
  void SetReplyTimeout(int V);
  int RequestMaxRetries() const { return FRequestMaxRetries.load(); }
  void SetRequestMaxRetries(int V) { FRequestMaxRetries.store(V); }
  TqorHTTP2_Authentication_Options& Authentication() { return FAuthentication; }
  void SetAuthentication(const TqorHTTP2_Authentication_Options& V) { FAuthentication.Assign(V); }

  // The link's host and port: set by a URL, read at each connect.
  std::string Host() const { return FTransport.Host(); }
  void SetHost(const std::string& V) { FTransport.SetHost(V); }
  int Port() const { return FTransport.Port(); }
  void SetPort(int V) { FTransport.SetPort(V); }
  // Whether the link is connected (and no close is queued for it).
  bool Active() const { return FTransport.Active(); }
  // True connects in the calling thread and never raises; false closes.
  void SetActive(bool Value) { FTransport.SetActive(Value); }
  bool Connect(int aTimeout) { return FTransport.Connect(aTimeout); }
  bool Disconnect(int aTimeout) { return FTransport.Disconnect(aTimeout); }
  void AddCommand(TqorTCPCommands aCommand) { FTransport.AddCommand(aCommand); }
  void AddBytes(std::string ABytes) { FTransport.AddBytes(std::move(ABytes)); }
  // Why the last connect attempt failed, in plain words ("connection
  // refused", "name not found", ...); empty while it runs or after a success.
  std::string ConnectFailure() const { return FTransport.ConnectFailure(); }
  // The ALPN protocol the current connection negotiated.
  std::string NegotiatedALPN() const { return FTransport.NegotiatedALPN(); }
  // Reconnect ticks the watchdog made since the last successful connection.
  int WatchDogTicks() const { return FTransport.WatchDogTicks(); }
  bool WatchDogRunning() const { return FTransport.WatchDogRunning(); }
  TqorTCPLogIntercept& LogIntercept() { return FTransport.LogIntercept(); }
  // Tick of the last bytes received.
  int64_t LastReceiveTick() const { return FTransport.LastReceiveTick(); }

  std::shared_ptr<TqorHTTP2ConnectionClient> Connection() const {
    std::lock_guard lock(FConnectionLock);
    return FConnection;
  }
  std::shared_ptr<TqorHTTP2ConnectionClient> HTTP2Connection() const { return Connection(); }
  // The current connection's last synchronous response; none without a connection.
  TqorHTTP2Response* Response() const;

  // Why the last synchronous verb got no reply ("No reply from HOST:PORT within 10 s.",
  // "The server reset the stream (code 2)", ...); empty when a reply of any
  // status came. The text results stay as they are for callers.
  std::string NoReplyReason() const;
  // Synchronous verbs: the reply body decoded by its charset.
  std::string Get(const std::string& URL);
  std::string Post(const std::string& URL, TqorStream* Source);
  std::string Put(const std::string& URL, TqorStream* Source);
  std::string Patch(const std::string& URL, TqorStream* Source);
  std::string Delete(const std::string& URL);
  std::string Options(const std::string& URL);
  std::string Trace(const std::string& URL);
  std::string Connect(const std::string& URL);
  // Stream forms: the body bytes go into ResponseContent, left at position 0.
  void Get(const std::string& URL, TqorStream* ResponseContent);
  void Post(const std::string& URL, TqorStream* Source, TqorStream* ResponseContent);
  void Put(const std::string& URL, TqorStream* Source, TqorStream* ResponseContent);
  void Patch(const std::string& URL, TqorStream* Source, TqorStream* ResponseContent);
  void Delete(const std::string& URL, TqorStream* ResponseContent);
  void Options(const std::string& URL, TqorStream* ResponseContent);
  void Trace(const std::string& URL, TqorStream* ResponseContent);
  void Connect(const std::string& URL, TqorStream* ResponseContent);
  // Queued: HEAD has no response stream.
  void Head(const std::string& URL);
  void GetAsync(const std::string& URL);
  void PostAsync(const std::string& URL, TqorStream* Source);
  void PutAsync(const std::string& URL, TqorStream* Source);
  void PatchAsync(const std::string& URL, TqorStream* Source);
  void DeleteAsync(const std::string& URL);
  void OptionsAsync(const std::string& URL);
  void TraceAsync(const std::string& URL);
  void ConnectAsync(const std::string& URL);

  void Ping();
  void Close(uint32_t aCode, const std::string& aDescription);
  // Queues a disconnect for the I/O thread.
  void Disconnect();

  static bool ParseURL(const std::string& URL, std::string& Protocol, std::string& Host, int& Port, std::string& Path);

  // Installs a token obtained elsewhere: with a JWT source it serves until
  // Expiry (UTC days, qorNowUTC), with an OAuth source until replaced.
  virtual void SetAuthToken(const std::string& Token, const std::string& TokenType, TDateTime Expiry);
  // The token held, with its type, expiry and the route it came from.
  TqorHTTP2_TokenHook::TAuthToken AuthToken() const { return FTokenHook.AuthToken(); }
  void ClearAuthToken() { FTokenHook.ClearAuthToken(); }

  size_t QueuedRequestCount() const;
  size_t PendingRequestCount() const;

  void SetOnHTTP2Connect(TConnectionEvent V) { FOnHTTP2Connect = std::move(V); }
  void SetOnHTTP2Disconnect(TConnectionEvent V) { FOnHTTP2Disconnect = std::move(V); }
  void SetOnHTTP2Exception(TExceptionEvent V) { FOnHTTP2Exception = std::move(V); }
  void SetOnHTTP2Response(TResponseEvent V) { FOnHTTP2Response = std::move(V); }
  void SetOnHTTP2ResponseFragment(TResponseFragmentEvent V) { FOnHTTP2ResponseFragment = std::move(V); }
  void SetOnHTTP2GoAway(TGoAwayEvent V) { FOnHTTP2GoAway = std::move(V); }
  void SetOnHTTP2RSTStream(TRSTStreamEvent V) { FOnHTTP2RSTStream = std::move(V); }
  void SetOnHTTP2PushPromise(TPushPromiseEvent V) { FOnHTTP2PushPromise = std::move(V); }
  void SetOnHTTP2PendingRequests(TPendingRequestsEvent V) { FOnHTTP2PendingRequests = std::move(V); }
  void SetOnHTTP2Authorization(TAuthorizationEvent V) { FOnHTTP2Authorization = std::move(V); }
  void SetOnHTTP2BeforeRequest(TBeforeRequestEvent V) { FOnHTTP2BeforeRequest = std::move(V); }

 protected:
  virtual void RequeuePendingRequests();
  virtual void RetryWithBasicAuthentication(TqorHTTP2ConnectionClient* Connection,
                                            const TqorHTTP2StreamResponse& StreamResponse, const std::string& UserName,
                                            const std::string& Password);
  virtual void RetryWithBearerToken(TqorHTTP2ConnectionClient* Connection,
                                    const TqorHTTP2StreamResponse& StreamResponse, const std::string& Token);
  virtual void OnAuthTokenEvent(TqorPersistent* Sender, const std::string& TokenType, const std::string& Token,
                                const std::string& Data);
  virtual void OnAuthTokenErrorEvent(TqorPersistent* Sender, const std::string& Error,
                                     const std::string& ErrorDescription, const std::string& Data);
  // The token step before a request: obtains a token from the source when
  // none is held and replaces the Authorization custom header line.
  virtual void DoTokenAuthentication();
  // The token sources as the hook reads them now.
  TqorHTTP2_TokenSources TokenSources() const;
  TqorHTTP2_TokenHook& TokenHook() { return FTokenHook; }
  virtual void DoHTTP2Request(Th2Methods Method, const std::string& URL, const std::string& ID,
                              TqorStream* ResponseContent, TqorStream* Source);
  // DoHTTP2Request with the body read already (shared with a queued item).
  void SubmitRequest(Th2Methods Method, const std::string& URL, const std::string& ID, TqorStream* ResponseContent,
                     std::shared_ptr<const std::string> Body);
  virtual void DispatchRequest(Th2Methods Method, const std::string& URL, TqorStream* ResponseContent,
                               TqorStream* Source);
  virtual void DoConnect(const std::string& URL, TqorStream* ResponseContent);
  virtual void DoDelete(const std::string& URL, TqorStream* ResponseContent);
  virtual void DoOptions(const std::string& URL, TqorStream* ResponseContent);
  virtual void DoGet(const std::string& URL, TqorStream* ResponseContent);
  virtual void DoPost(const std::string& URL, TqorStream* ResponseContent, TqorStream* Source);
  virtual void DoPut(const std::string& URL, TqorStream* ResponseContent, TqorStream* Source);
  virtual void DoPatch(const std::string& URL, TqorStream* ResponseContent, TqorStream* Source);
  virtual void DoTrace(const std::string& URL, TqorStream* ResponseContent);

  // Notifiers: raise at once or hand over to the main thread (by NotifyEvents).
  virtual void NotifyHTTP2Connect(std::shared_ptr<TqorHTTP2ConnectionClient> Connection);
  virtual void NotifyHTTP2Disconnect(std::shared_ptr<TqorHTTP2ConnectionClient> Connection);
  virtual void NotifyHTTP2Exception(std::shared_ptr<TqorHTTP2ConnectionClient> Connection, const Exception& E);
  virtual void NotifyHTTP2Response(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                   std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse);
  virtual void NotifyHTTP2ResponseFragment(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                           std::shared_ptr<const TqorHTTP2Request> Request, std::string Bytes);
  virtual void NotifyHTTP2Authorization(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                        std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse);
  virtual void NotifyHTTP2BeforeRequest(TqorHTTP2ConnectionClient* Connection, TqorStringList& Headers);
  virtual void NotifyHTTP2GoAway(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                 const TqorHTTP2GoAwayProperty& GoAway);
  virtual void NotifyHTTP2PendingRequests(std::shared_ptr<TqorHTTP2ConnectionClient> Connection, bool& aReconnect,
                                          bool& aClear);
  virtual bool NotifyHTTP2PushPromise(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                      const TqorHTTP2PushPromiseProperty& PushPromise);
  virtual void NotifyHTTP2RSTStream(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                    const TqorHTTP2RSTStreamProperty& RSTStream);
  // Handlers bound to the connection object.
  void OnConnectionStreamResponse(TqorHTTP2ConnectionClient* Connection,
                                  std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse) override;
  void OnConnectionStreamResponseFragment(TqorHTTP2ConnectionClient* Connection,
                                          std::shared_ptr<const TqorHTTP2Request> Request, std::string Bytes) override;
  void OnConnectionGoAway(TqorHTTP2ConnectionClient* Connection, const TqorHTTP2GoAwayProperty& GoAway) override;
  void OnConnectionRSTStream(TqorHTTP2ConnectionClient* Connection, const TqorHTTP2RSTStreamProperty& RST) override;
  bool OnConnectionPushPromise(TqorHTTP2ConnectionClient* Connection,
                               const TqorHTTP2PushPromiseProperty& PushPromise) override;
  void OnConnectionBeforeRequest(TqorHTTP2ConnectionClient* Connection, TqorStringList& Headers) override;
  void OnConnectionEnded(const std::shared_ptr<TqorHTTP2ConnectionClient>& Connection, TqorHTTP2Ending How,
                         const std::string& Message, const Exception* E) override;
  void ConnectionSend(std::string& Bytes) override { FTransport.TakeBytes(Bytes); }
  // Only the thread that feeds the connection gets here, and it holds the
  // link for reading: the I/O thread, or the caller that drives it.
  void ConnectionWriteNow() override { FTransport.WriteQueuedBytes(); }
  bool ConnectionBeginDrive() override;
  bool ConnectionDriveStep(int TimeoutMs) override { return FTransport.DriveStep(TimeoutMs); }
  void ConnectionEndDrive() override { FTransport.EndDrive(); }
  bool ConnectionEditsHeaders() override { return static_cast<bool>(FOnHTTP2BeforeRequest); }
  void OnConnectionStreamsClosed(TqorHTTP2ConnectionClient* Connection) override;
  void OnConnectionUnprocessed(TqorHTTP2ConnectionClient* Connection, std::vector<std::string>& IDs) override;
  TqorTCPLogIntercept& ConnectionLog() override { return LogIntercept(); }
  // A 401 reply to a queued request: the challenge path through
  // OnHTTP2Authorization.
  virtual void DoHTTP2Authorization(TqorHTTP2ConnectionClient* Connection,
                                    std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse);

  void ConnectToURL(const std::string& URL, bool Async);
  // Stops the worker and the I/O thread; every derived destructor calls it
  // first, so no thread calls into a half-destroyed object.
  void StopThreads();

  // The steps of the connection's life, called from the driver's events
  // (LinkUp, LinkClosed, ...) on the threads it names (http/qorTCP_Driver.h);
  // a derived client may add to them.
  // The bound of one connect attempt in ms: ConnectTimeout, or the reply
  // limit when that is 0.
  virtual int ConnectBound() const;
  // The link is up: the connection is made and started (connecting thread).
  virtual void DoHTTP2Connect();
  // The link has closed: the connection's end is handled (I/O thread).
  virtual void DoHTTP2Disconnect();
  // An error for Connection (null when there is none): it is ended.
  virtual void DoHTTP2Exception(const std::shared_ptr<TqorHTTP2ConnectionClient>& Connection,
                                const std::string& Message, const Exception* E);
  // Reading the link ended under Connection: the peer closed in order, or failed.
  virtual void DoLinkEnded(const std::shared_ptr<TqorHTTP2ConnectionClient>& Connection, TqorLinkEnding How,
                           const std::string& Message, const Exception* E);
  // Bytes read from the link, on the I/O thread or a driving caller.
  virtual void DoReadBytes(const char* Data, size_t Size);
  // After Size bytes of what the connection handed out were written.
  virtual void DoBytesWritten(size_t Size);
  // After the I/O thread has run a tcmActive / tcmNotActive command, or
  // taken a tcmNone (a wake-up for work of a derived client).
  virtual void DoCommandDone(TqorTCPCommands aCommand, bool Succeeded);
  virtual void DoHeartBeatTick();
  bool Destroying() const { return FTransport.Destroying(); }
  bool InIOThread() const { return FTransport.InIOThread(); }

 private:
  // The driver's events, each handed to its step above.
  void LinkUp() override { DoHTTP2Connect(); }
  void LinkRead(const char* Data, size_t Size) override { DoReadBytes(Data, Size); }
  void LinkWritten(size_t Size) override { DoBytesWritten(Size); }
  void LinkEnded(TqorLinkEnding How, const std::string& Message, const Exception* E) override {
    DoLinkEnded(Connection(), How, Message, E);
  }
  void LinkFailed(const std::string& Message, const Exception* E) override {
    DoHTTP2Exception(Connection(), Message, E);
  }
  void LinkClosed() override { DoHTTP2Disconnect(); }
  void LinkCommandDone(TqorTCPCommands Command, bool Succeeded) override { DoCommandDone(Command, Succeeded); }
  void LinkHeartBeat() override { DoHeartBeatTick(); }
  int LinkConnectBound() const override { return ConnectBound(); }
  void SetConnection(std::shared_ptr<TqorHTTP2ConnectionClient> Value);

  struct EventHub;
  enum EventKind : int {
    ekConnect,
    ekDisconnect,
    ekException,
    ekResponse,
    ekResponseFragment,
    ekAuthorization,
    ekBeforeRequest,
    ekGoAway,
    ekPendingRequests,
    ekPushPromise,
    ekRSTStream,
    ekCount
  };
  // Without a dispatcher the event runs where it arises, with no function
  // object built for it; otherwise it is handed to the main thread.
  template <class F>
  void Deliver(EventKind Kind, bool Synchronised, F&& Raise) {
    if (DeliversInPlace()) {
      Raise();
      return;
    }
    HandOver(Kind, Synchronised, std::function<void()>(std::forward<F>(Raise)));
  }
  bool DeliversInPlace() const;
  static std::shared_ptr<EventHub> NewEventHub();
  // No thread waits for the main thread any more.
  void AbandonEvents();
  void HandOver(EventKind Kind, bool Synchronised, std::function<void()> Raise);
  // A synchronous request with its no-reply reason; the reply captured, if any.
  std::shared_ptr<TqorHTTP2StreamResponse> RunSynchronous(Th2Methods Method, const std::string& URL,
                                                          TqorStream* ResponseContent, TqorStream* Source);
  void SetNoReplyReason(const std::string& Value);
  std::string TextVerb(Th2Methods Method, const std::string& URL, TqorStream* Source);
  void StreamVerb(Th2Methods Method, const std::string& URL, TqorStream* ResponseContent, TqorStream* Source);
  // ParseURL's result, kept for the last URL: a request reads it twice and
  // a sender usually posts to one URL.
  using TURLParts = TqorHTTP2URLParts;
  std::shared_ptr<const TURLParts> PartsOf(const std::string& URL);
  void ConnectToParts(const TURLParts& Parts, bool Async);
  void QueueAsync(Th2Methods Method, std::shared_ptr<const TURLParts> URL, TqorStream* Source);
  // SubmitRequest with the URL parsed, on Conn when given (the worker's
  // batch), else on the current connection.
  void SubmitParsed(Th2Methods Method, const TURLParts& URL, const std::string& ID, TqorStream* ResponseContent,
                    std::shared_ptr<const std::string> Body, const std::shared_ptr<TqorHTTP2ConnectionClient>* Conn);
  // Waits (bounded) until the send queue takes one more (Room held).
  void WaitForRoom(TqorRankedLock& Room);
  void NotifyRoom();
  void StartConnection(const std::string& Host, int Port, bool Async);
  void StartWorker();
  void StopWorker();
  void JoinRetiredWorkers();
  void WorkerLoop(std::shared_ptr<std::atomic<bool>> Terminated);
  // A queued item the worker has taken; Added when it joined the pending
  // list (or the copy table) on the way.
  struct TBatchItem {
    std::shared_ptr<TqorHTTP2_Request> Item;
    bool Added = false;
  };
  // Moves the first queued items (at most Most) to the pending list.
  void TakeBatch(const std::atomic<bool>& Terminated, size_t Most, std::vector<TBatchItem>& Batch);
  // How many streams the worker keeps in the engine of Connection.
  static size_t EngineWindow(const TqorHTTP2ConnectionClient& Connection);
  // Puts the items from Sent on back at the head of the queue.
  void ReturnUnsent(std::vector<TBatchItem>& Batch, size_t Sent);
  // Ends the wait of the sent requests whose reply limit ran out on Conn:
  // each gets its exception event. Returns when the next one runs out.
  std::chrono::steady_clock::time_point ExpireUnanswered(const std::shared_ptr<TqorHTTP2ConnectionClient>& Conn);
  void SetSendQueueEnabled(bool Value);
  void RetirePending(const std::string& ID);
  // Requests the server never processed leave the pending list (GiveBack);
  // when the connection ends they head the send queue again
  // (RestoreGivenBack) and a new connection is opened for them.
  // One given back more than RequestMaxRetries times is dropped with an
  // exception event for Connection.
  void GiveBack(TqorHTTP2ConnectionClient* Connection, const std::vector<std::string>& IDs);
  void RestoreGivenBack(TqorHTTP2_Requests& Back);
  void ClearRequestLists(bool Queue, bool Pending);

  TqorHTTP2Request FRequest;
  TqorRankedMutex FRequestLock{
      lrRequestRecord, "TqorHTTP2CLient_Base::FRequestLock"};  // the shared record between the caller and the worker
  TqorHTTP2Settings FSettings;
  TqorWSHTTP2Client_Options FHTTP2Options;
  std::atomic<int> FRequestMaxRetries{3};
  std::atomic<int> FReplyTimeout{10000};
  TqorHTTP2_Authentication_Options FAuthentication;
  TqorHTTP2_TokenHook FTokenHook;
  std::shared_ptr<TqorHTTP2StreamResponse> FCaptured;  // the synchronous caller's reply
  bool FNotSent = false;                               // ... never left: the connection was going away
  // The client's notes: the last URL parsed, the no-reply reason, the
  // connection Response() points into. Nothing is taken under it.
  mutable TqorRankedMutex FNotesLock{lrClientNotes, "TqorHTTP2CLient_Base::FNotesLock"};
  std::shared_ptr<const TURLParts> FLastURL;
  std::string FNoReplyReason;
  mutable std::shared_ptr<TqorHTTP2ConnectionClient> FResponseOwner;  // what Response() last pointed into

  // Callers waiting for room in the send queue; outer to FRequestsLock and
  // FPendingLock.
  TqorRankedMutex FRoomLock{lrRoom, "TqorHTTP2CLient_Base::FRoomLock"};
  TqorRankedCondition FRoomWake;
  mutable TqorRankedMutex FRequestsLock{lrRequests, "TqorHTTP2CLient_Base::FRequestsLock"};  // send queue
  TqorRankedCondition FRequestsWake;
  TqorHTTP2_Requests FRequests;
  std::atomic<bool> FSendQueueEnabled{false};  // written under FRequestsLock
  uint64_t FSendQueueTurns = 0;                // under FRequestsLock: counts the enable switches
  // The worker waits for streams to close (set before it reads their count).
  std::atomic<bool> FWorkerWaitsStreams{false};
  bool FWorkerWaitsItems = false;  // under FRequestsLock: the worker waits for the queue
  mutable TqorRankedMutex FPendingLock{lrPending, "TqorHTTP2CLient_Base::FPendingLock"};  // pending list
  // By ID, as replies retire items in any order; the sending order is their
  // serial.
  TqorHTTP2_RequestTable FRequestsPending;
  uint64_t FPendingSerial = 0;
  TqorHTTP2_RequestTable FCopies;           // re-queued copies sent, by their own ID (each names its Origin)
  std::deque<TqorHTTP2_SentRequest> FSent;  // under FPendingLock, in sending order
  TqorHTTP2_Requests FGivenBack;            // under FPendingLock, in sending order

  TqorRankedMutex FWorkerLock{lrWorker, "TqorHTTP2CLient_Base::FWorkerLock"};
  std::thread FThreadRequests;
  std::shared_ptr<std::atomic<bool>> FWorkerTerminated;
  std::shared_ptr<std::atomic<bool>> FWorkerEnded;
  // Workers stopped from inside themselves, with their ended flags: joined
  // once ended by the next StopWorker, the rest by StopThreads.
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> FRetiredWorkers;

  // The disconnect handling runs (on the I/O thread): a second one keeps out.
  std::atomic<bool> FDisconnecting{false};

  std::shared_ptr<EventHub> FHub;

  // The link and its I/O thread, and the connection over it (a leaf lock,
  // so that any thread may read it whatever it holds).
  TqorTCPDriver FTransport;
  mutable TqorRankedMutex FConnectionLock{lrConnection, "TqorHTTP2CLient_Base::FConnectionLock"};
  std::shared_ptr<TqorHTTP2ConnectionClient> FConnection;

  TConnectionEvent FOnHTTP2Connect, FOnHTTP2Disconnect;
  TExceptionEvent FOnHTTP2Exception;
  TResponseEvent FOnHTTP2Response;
  TResponseFragmentEvent FOnHTTP2ResponseFragment;
  TGoAwayEvent FOnHTTP2GoAway;
  TRSTStreamEvent FOnHTTP2RSTStream;
  TPushPromiseEvent FOnHTTP2PushPromise;
  TPendingRequestsEvent FOnHTTP2PendingRequests;
  TAuthorizationEvent FOnHTTP2Authorization;
  TBeforeRequestEvent FOnHTTP2BeforeRequest;
};
