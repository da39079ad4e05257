#pragma once
// The HTTP/2 request client: the connection object that drives the HTTP/2
// engine, the synchronous and asynchronous verbs, the send queue with its
// worker thread, and the client's events.

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/qorHTTP_Classes.h"
#include "common/qorStream.h"
#include "http/qorHTTP2_Authentication.h"
#include "http/qorHTTP2_Classes.h"
#include "http/qorTCP_Client.h"

class TqorHTTP2CLient_Base;

// One HTTP/2 connection: the engine's session (guarded by one mutex), the
// registered streams and the single wait slot of a synchronous request.
// The engine never touches the socket: it takes bytes in (on the I/O thread)
// and hands bytes out to the client's command queue.
class TqorHTTP2ConnectionClient : public std::enable_shared_from_this<TqorHTTP2ConnectionClient> {
 public:
  TqorHTTP2ConnectionClient(TqorHTTP2CLient_Base* Client, const std::string& Host, const TqorHTTP2Settings& Settings,
                            Th2FragmentedData FragmentedData, bool LogFrames);
  ~TqorHTTP2ConnectionClient();
  TqorHTTP2ConnectionClient(const TqorHTTP2ConnectionClient&) = delete;
  TqorHTTP2ConnectionClient& operator=(const TqorHTTP2ConnectionClient&) = delete;

  // Queues the connection preface and the SETTINGS frame.
  void Start();
  // Bytes from the socket (I/O thread).
  void Feed(const char* Data, size_t Size);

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
  void WaitResponse(int32_t StreamIdentifier, TqorStream* Content, int Timeout);
  // Run on the I/O thread for every completed stream.
  void DoStreamResponse(std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse);
  void ReleaseStream(int32_t StreamIdentifier);
  // The response captured for the caller, taken out of the wait slot.
  std::shared_ptr<TqorHTTP2StreamResponse> TakeWaitStream();

  // The peer's SETTINGS_MAX_CONCURRENT_STREAMS as the engine applies it
  // (unlimited until the peer's SETTINGS frame is in).
  uint32_t PeerMaxConcurrentStreams();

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
  bool Disconnected() const { return FDisconnected.load(); }
  // The peer sent GOAWAY: no new stream starts on this connection.
  bool GoingAway() const { return FDisconnected.load() || FGoAwayReceived.load(); }
  // Why the last wait ended without a reply; empty when a reply came.
  std::string WaitFailure() const;
  // The last awaited request never left: the connection was going away.
  bool WaitNotSent() const;
  void SetDisconnected() { FDisconnected.store(true); }
  // The last error recorded for this connection.
  std::string LastError() const;
  void SetLastError(const std::string& Message);

 private:
  struct Stream;
  struct Action;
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
  // Hands what the engine wants to send to the command queue (session lock held).
  void FlushLocked();
  void RunActions(std::vector<Action>& Actions);
  void Complete(Stream& S, int32_t StreamId);
  void LogFrame(bool Sent, const nghttp2_frame* Frame);

  TqorHTTP2CLient_Base* FClient;
  std::string FHost;
  Th2FragmentedData FFragmentedData;
  bool FLogFrames;
  TqorHTTP2Settings FSettings;

  std::mutex FSessionLock;
  nghttp2_session* FSession = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> FStreams;
  std::vector<Action> FActions;
  std::string FFirstFrame;  // the first bytes received, until the first frame type is known
  bool FFirstFrameChecked = false;

  mutable std::mutex FWaitLock;
  std::condition_variable FWaitWake;
  std::shared_ptr<TqorHTTP2StreamResponse> FWaitStream;
  int32_t FWaitStreamIdentifier = 0;
  bool FWaitDisconnect = false;
  bool FWaitReset = false;
  uint32_t FWaitResetCode = 0;
  bool FWaitNotSent = false;
  std::string FWaitFailure;
  std::atomic<bool> FGoAwayReceived{false};
  std::atomic<int32_t> FGoAwayLastStreamId{0};
  std::atomic<bool> FDisconnected{false};
  std::atomic<int64_t> FPingSentTick{0};
  std::atomic<int64_t> FLastPeerFrameTick{0};
  TqorHTTP2Response FResponse;

  mutable std::mutex FErrorLock;
  std::string FLastError;
};

// A queued asynchronous request.
struct TqorHTTP2_Request {
  std::string ID;
  std::string OriginID;  // the pending item this copy was made from, when re-queued
  Th2Methods Method = h2meGet;
  std::string URL;
  std::unique_ptr<TqorHTTP2Request> Request;
  std::shared_ptr<TqorMemoryStream> Source;  // none for body-less methods
  int NumReq = 0;
};
using TqorHTTP2_Requests = std::deque<std::shared_ptr<TqorHTTP2_Request>>;

class TqorHTTP2CLient_Base : public TqorTCPCLient_Common {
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
  int RequestMaxRetries() const { return FRequestMaxRetries.load(); }
  void SetRequestMaxRetries(int V) { FRequestMaxRetries.store(V); }
  TqorHTTP2_Authentication_Options& Authentication() { return FAuthentication; }
  void SetAuthentication(const TqorHTTP2_Authentication_Options& V) { FAuthentication.Assign(V); }

  std::shared_ptr<TqorHTTP2ConnectionClient> HTTP2Connection() const { return Connection(); }
  // The current connection's last synchronous response; none without a connection.
  TqorHTTP2Response* Response() const;

  // Why the last synchronous verb got no reply ("No reply within 10000 ms",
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
  using TqorTCPCLient_Common::Connect;
  using TqorTCPCLient_Common::Disconnect;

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
  friend class TqorHTTP2ConnectionClient;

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
  virtual void OnConnectionStreamResponse(TqorHTTP2ConnectionClient* Connection,
                                          std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse);
  virtual void OnConnectionStreamResponseFragment(TqorHTTP2ConnectionClient* Connection,
                                                  std::shared_ptr<const TqorHTTP2Request> Request, std::string Bytes);
  virtual void OnConnectionGoAway(TqorHTTP2ConnectionClient* Connection, const TqorHTTP2GoAwayProperty& GoAway);
  virtual void OnConnectionRSTStream(TqorHTTP2ConnectionClient* Connection, const TqorHTTP2RSTStreamProperty& RST);
  virtual bool OnConnectionPushPromise(TqorHTTP2ConnectionClient* Connection,
                                       const TqorHTTP2PushPromiseProperty& PushPromise);
  virtual void OnConnectionBeforeRequest(TqorHTTP2ConnectionClient* Connection, TqorStringList& Headers);
  // A 401 reply to a queued request: the challenge path through
  // OnHTTP2Authorization.
  virtual void DoHTTP2Authorization(TqorHTTP2ConnectionClient* Connection,
                                    std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse);

  void ConnectToURL(const std::string& URL, bool Async);
  // Stops the worker and the I/O thread; every derived destructor calls it
  // first, so no thread calls into a half-destroyed object.
  void StopThreads();

  void DoHTTP2Connect() override;
  void DoHTTP2Disconnect() override;
  void DoHTTP2Exception(const std::shared_ptr<TqorHTTP2ConnectionClient>& Connection, const std::string& Message,
                        const Exception* E) override;
  void DoReadBytes(const char* Data, size_t Size) override;
  void DoCommandDone(TqorTCPCommands aCommand, bool Succeeded) override;
  void DoHeartBeatTick() override;

 private:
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
  void Deliver(EventKind Kind, bool Synchronised, std::function<void()> Raise);
  // A synchronous request with its no-reply reason; the reply captured, if any.
  std::shared_ptr<TqorHTTP2StreamResponse> RunSynchronous(Th2Methods Method, const std::string& URL,
                                                          TqorStream* ResponseContent, TqorStream* Source);
  void SetNoReplyReason(const std::string& Value);
  std::string TextVerb(Th2Methods Method, const std::string& URL, TqorStream* Source);
  void StreamVerb(Th2Methods Method, const std::string& URL, TqorStream* ResponseContent, TqorStream* Source);
  void QueueAsync(Th2Methods Method, const std::string& URL, TqorStream* Source);
  void StartConnection(const std::string& Host, int Port, bool Async);
  void StartWorker();
  void StopWorker();
  void WorkerLoop(std::shared_ptr<std::atomic<bool>> Terminated);
  void SetSendQueueEnabled(bool Value);
  void RetirePending(const std::string& ID);
  void ClearRequestLists(bool Queue, bool Pending);

  TqorHTTP2Request FRequest;
  std::mutex FRequestLock;  // the shared record between the caller and the worker
  TqorHTTP2Settings FSettings;
  TqorWSHTTP2Client_Options FHTTP2Options;
  std::atomic<int> FRequestMaxRetries{3};
  TqorHTTP2_Authentication_Options FAuthentication;
  TqorHTTP2_TokenHook FTokenHook;
  std::shared_ptr<TqorHTTP2StreamResponse> FCaptured;  // the synchronous caller's reply
  bool FNotSent = false;                               // ... never left: the connection was going away
  mutable std::mutex FNoReplyLock;
  std::string FNoReplyReason;
  mutable std::mutex FResponseOwnerLock;
  mutable std::shared_ptr<TqorHTTP2ConnectionClient> FResponseOwner;  // what Response() last pointed into

  mutable std::mutex FRequestsLock;  // send queue
  std::condition_variable FRequestsWake;
  TqorHTTP2_Requests FRequests;
  bool FSendQueueEnabled = false;
  mutable std::mutex FPendingLock;  // pending list
  // In sending order, with an index by ID: replies retire items in any order.
  std::list<std::shared_ptr<TqorHTTP2_Request>> FRequestsPending;
  std::unordered_map<std::string, std::list<std::shared_ptr<TqorHTTP2_Request>>::iterator> FPendingIndex;
  std::map<std::string, std::string> FCopyOrigins;  // re-queued copy ID -> pending item ID

  std::mutex FWorkerLock;
  std::thread FThreadRequests;
  std::shared_ptr<std::atomic<bool>> FWorkerTerminated;

  std::atomic<bool> FDisconnected{false};
  std::atomic<bool> FDisconnecting{false};

  std::shared_ptr<EventHub> FHub;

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
