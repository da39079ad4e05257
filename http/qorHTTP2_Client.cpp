#include "http/qorHTTP2_Client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "common/qorCharset.h"
#include "common/qorDispatcher.h"
#include "common/qorThread.h"
#include "common/qorUUID.h"

namespace {

constexpr int kCommandTimeoutMs = 10000;
// Sending again a synchronous request that never left, on a new connection.
constexpr int kNotSentRetries = 2;
// How long an asynchronous verb waits for room in a full send queue.
constexpr int kRoomWaitMs = 10000;
// The most queued requests the worker submits under one flush hold.
constexpr size_t kWorkerBatch = 128;
// Streams the worker keeps in the engine: twice the peer's limit, so the
// next requests are ready as streams close, but not above this unless the
// limit itself is; before the peer's SETTINGS frame is in, this many.
// Beyond that a request waits in the send queue: thousands queued in the
// engine cost memory and cache misses, not speed.
constexpr size_t kEngineWindow = 1024;

// E for a handler that runs later: the exception in flight when E is it
// (its full type kept), else a copy of its kind as far as that is known here.
std::exception_ptr KeptException(const Exception& E) {
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const Exception& thrown) {
      if (&thrown == &E) return current;
    } catch (...) {
    }
  }
  if (auto* e = dynamic_cast<const EHTTP2NoReply*>(&E)) return std::make_exception_ptr(*e);
  if (auto* e = dynamic_cast<const TqorHTTP2Exception*>(&E)) return std::make_exception_ptr(*e);
  if (auto* e = dynamic_cast<const EConnectFailure*>(&E)) return std::make_exception_ptr(*e);
  if (auto* e = dynamic_cast<const EConnectError*>(&E)) return std::make_exception_ptr(*e);
  if (auto* e = dynamic_cast<const EProxyAuthenticationError*>(&E)) return std::make_exception_ptr(*e);
  if (auto* e = dynamic_cast<const EAuthenticationError*>(&E)) return std::make_exception_ptr(*e);
  return std::make_exception_ptr(Exception(E.what()));
}

}  // namespace

// ================================================================ options

// ================================================================ event hand-over

// One list per event kind. A queued hand-over may run after the client is
// gone, so it holds the hub only weakly.
struct TqorHTTP2CLient_Base::EventHub {
  TqorRankedMutex Lock{lrEventHub, "TqorHTTP2CLient_Base::EventHub::Lock"};
  std::deque<std::function<void()>> Items[ekCount];
  bool Running[ekCount] = {};
  // Threads waiting for the main thread to run a synchronised hand-over;
  // once the client goes away (Abandoned) none waits any more, so that the
  // destructor, on the main thread, never joins a thread that waits for it.
  TqorRankedMutex WaitLock{lrEventWait, "TqorHTTP2CLient_Base::EventHub::WaitLock"};
  TqorRankedCondition WaitWake;
  bool Abandoned = false;
  struct TWaited {
    bool Ran = false;
    std::exception_ptr Failure;
  };

  void Dispatch(int Kind) {
    {
      std::lock_guard lock(Lock);
      if (Running[Kind]) return;  // an outer dispatch of this kind raises it
      Running[Kind] = true;
    }
    for (;;) {
      std::function<void()> item;
      {
        std::lock_guard lock(Lock);
        if (Items[Kind].empty()) {
          Running[Kind] = false;
          return;
        }
        item = std::move(Items[Kind].front());
        Items[Kind].pop_front();
      }
      try {
        item();
      } catch (...) {
        std::lock_guard lock(Lock);
        Running[Kind] = false;
        throw;
      }
    }
  }
};

bool TqorHTTP2CLient_Base::DeliversInPlace() const {
  return NotifyEvents() == neNoSync || !qorGetMainThreadDispatcher();
}

void TqorHTTP2CLient_Base::HandOver(EventKind Kind, bool Synchronised, std::function<void()> Raise) {
  {
    std::lock_guard lock(FHub->Lock);
    FHub->Items[Kind].push_back(std::move(Raise));
  }
  std::weak_ptr<EventHub> weak = FHub;
  auto dispatch = [weak, Kind] {
    if (auto hub = weak.lock()) hub->Dispatch(Kind);
  };
  const auto dispatcher = qorGetMainThreadDispatcher();
  if (!Synchronised) {
    qorQueueToMainThread(dispatch);
    return;
  }
  if (!dispatcher || dispatcher->IsMainThread()) {
    qorSynchronizeWithMainThread(dispatch);
    return;
  }
  // Queued, and waited for here, so that the wait ends when the client goes
  // away as well as when the main thread has run it.
  const std::shared_ptr<EventHub> hub = FHub;
  auto waited = std::make_shared<EventHub::TWaited>();
  dispatcher->Queue([weak, dispatch, waited] {
    std::exception_ptr failure;
    try {
      dispatch();
    } catch (...) {
      failure = std::current_exception();
    }
    if (auto h = weak.lock()) {
      std::lock_guard lock(h->WaitLock);
      waited->Failure = failure;
      waited->Ran = true;
      h->WaitWake.notify_all();
    }
  });
  TqorRankedLock lock(hub->WaitLock);
  hub->WaitWake.wait(lock, [&] { return waited->Ran || hub->Abandoned; });
  if (waited->Ran && waited->Failure) std::rethrow_exception(waited->Failure);
}

// ================================================================ client

TqorHTTP2CLient_Base::TqorHTTP2CLient_Base(TqorComponent_Base* AOwner)
    : TqorTCPComponent(AOwner),
      FTokenHook([this](TqorPersistent* Sender, const std::string& TokenType, const std::string& Token,
                        const std::string& Data) { OnAuthTokenEvent(Sender, TokenType, Token, Data); },
                 [this](TqorPersistent* Sender, const std::string& Error, const std::string& ErrorDescription,
                        const std::string& Data) { OnAuthTokenErrorEvent(Sender, Error, ErrorDescription, Data); }),
      FHub(std::make_shared<EventHub>()),
      FTransport(*this, *this, this) {
  SetTLS(true);
  TLSOptions().SetVersion(tls1_2);
  bool hasH2 = false;
  for (const auto& p : TLSOptions().ALPNProtocols()) hasH2 = hasH2 || p == "h2";
  if (!hasH2) TLSOptions().ALPNProtocols().Add("h2");
  SetTCPMode(tcpmCommands);
}

TqorHTTP2CLient_Base::~TqorHTTP2CLient_Base() {
  StopThreads();
  FHub.reset();
}

void TqorHTTP2CLient_Base::StopThreads() {
  // No source report reaches a client that is going away.
  FTokenHook.Close();
  // Nor does a thread wait any longer for the main thread, which may be
  // the one that joins it now.
  if (FHub) {
    {
      std::lock_guard lock(FHub->WaitLock);
      FHub->Abandoned = true;
    }
    FHub->WaitWake.notify_all();
  }
  StopWorker();
  JoinRetiredWorkers();
  FTransport.Shutdown();
}

TqorHTTP2Response* TqorHTTP2CLient_Base::Response() const {
  auto c = Connection();
  // The caller reads through the pointer: keep that connection object alive
  // until the next call, even when the connection ends meanwhile.
  std::lock_guard lock(FResponseOwnerLock);
  FResponseOwner = c;
  return c ? &c->Response() : nullptr;
}

// ---------------------------------------------------------------- URL

bool TqorHTTP2CLient_Base::ParseURL(const std::string& URL, std::string& Protocol, std::string& Host, int& Port,
                                    std::string& Path) {
  Port = 443;
  Path.clear();
  Protocol.clear();
  Host.clear();
  bool result = false;
  // Items split at "/"; runs of blanks and control characters end an item
  // and are dropped; an item that begins with a double quote runs to the
  // closing quote.
  std::vector<std::string> items;
  std::string cur;
  size_t i = 0;
  const size_t n = URL.size();
  while (i < n) {
    if (cur.empty() && URL[i] == '"') {
      const size_t close = URL.find('"', i + 1);
      cur = URL.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
      i = close == std::string::npos ? n : close + 1;
      continue;
    }
    const unsigned char c = URL[i];
    if (c == '/') {
      items.push_back(std::move(cur));
      cur.clear();
      ++i;
    } else if (c <= ' ') {
      while (i < n && static_cast<unsigned char>(URL[i]) <= ' ') ++i;
      items.push_back(std::move(cur));
      cur.clear();
      if (i < n && URL[i] == '/') ++i;
    } else {
      cur += static_cast<char>(c);
      ++i;
    }
  }
  items.push_back(std::move(cur));
  if (!items.empty()) {
    std::string proto;
    for (char c : items[0])
      if (c != ':') proto += qorLowerChar(c);
    Protocol = proto;
  }
  if (items.size() > 2) {
    const std::string& authority = items[2];
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      const size_t colon = authority.find(':', start);
      parts.push_back(authority.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    Host = parts[0];
    if (parts.size() == 2) Port = StrToInt(parts[1]);
    result = true;
    for (size_t k = 3; k < items.size(); ++k) Path += "/" + items[k];
  }
  if (Path.empty()) Path = "/";
  return result;
}

std::shared_ptr<const TqorHTTP2CLient_Base::TURLParts> TqorHTTP2CLient_Base::PartsOf(const std::string& URL) {
  {
    std::lock_guard lock(FURLLock);
    if (FLastURL && FLastURL->URL == URL) return FLastURL;
  }
  auto parts = std::make_shared<TURLParts>();
  parts->URL = URL;
  parts->Ok = ParseURL(URL, parts->Protocol, parts->Host, parts->Port, parts->Path);
  std::lock_guard lock(FURLLock);
  FLastURL = parts;
  return parts;
}

void TqorHTTP2CLient_Base::StartConnection(const std::string& AHost, int APort, bool Async) {
  SetHost(AHost);
  SetPort(APort);
  if (Async)
    AddCommand(tcmActive);
  else
    SetActive(true);
}

void TqorHTTP2CLient_Base::ConnectToURL(const std::string& URL, bool Async) { ConnectToParts(*PartsOf(URL), Async); }

void TqorHTTP2CLient_Base::ConnectToParts(const TURLParts& Parts, bool Async) {
  // The host as read once; read again only where a connection was started.
  std::string current = Host();
  if (Parts.Ok) {
    const std::string& host = Parts.Host;
    const int port = Parts.Port;
    const bool differs = host != current || port != Port();
    if (differs) ClearRequestLists(false, true);
    const auto conn = Connection();
    bool started = true;
    if (!conn) {
      StartConnection(host, port, Async);
    } else if (differs) {
      if (Active()) {
        StopWorker();
        FTransport.Disconnect(kCommandTimeoutMs);
      }
      StartConnection(host, port, Async);
    } else if (!Active() || conn->GoingAway()) {
      // A connection that ended, or got GOAWAY and takes no new request, is
      // closing on the I/O thread: its disconnect handling must be done
      // before a new connection starts, or it would end the new one. One
      // still finishing the streams a graceful GOAWAY let run is closed then.
      if (!FTransport.WaitSessionGone(kCommandTimeoutMs) && Active()) FTransport.Disconnect(kCommandTimeoutMs);
      StartConnection(host, port, Async);
    } else {
      started = false;
    }
    if (started) current = Host();
  }
  std::lock_guard lock(FRequestLock);
  FRequest.SetHost(current);
}

// ---------------------------------------------------------------- requests

void TqorHTTP2CLient_Base::DispatchRequest(Th2Methods Method, const std::string& URL, TqorStream* ResponseContent,
                                           TqorStream* Source) {
  const auto parts = PartsOf(URL);
  for (int attempt = 0;; ++attempt) {
    ConnectToParts(*parts, ResponseContent == nullptr);
    if (!ResponseContent) {
      QueueAsync(Method, parts, Source);
      return;
    }
    if (!Active()) {
      std::string host = parts->Host, cause;
      int port = parts->Port;
      if (!parts->Ok) {
        cause = "the URL names no server";
        host = Host();
        port = Port();
      } else {
        cause = ConnectFailure();
        if (cause.empty()) cause = "the connection closed as soon as it was made";
      }
      throw EConnectError(host, port, cause);
    }
    FNotSent = false;
    DoHTTP2Request(Method, URL, std::string(), ResponseContent, Source);
    // Nothing of it left (the connection was going away): a new connection
    // takes it.
    if (!FNotSent || attempt >= kNotSentRetries) return;
  }
}

void TqorHTTP2CLient_Base::QueueAsync(Th2Methods Method, std::shared_ptr<const TURLParts> URL, TqorStream* Source) {
  auto item = std::make_shared<TqorHTTP2_Request>();
  qorNewIdentifierUUIDHex(item->ID);
  item->Method = Method;
  item->URL = std::move(URL);
  // The one copy of the body: the connection and any re-sent copy share it.
  // The record is read when the item is sent.
  item->Body = qorHTTP2BodyOf(Source);
  bool wake;
  {
    TqorRankedLock room(FRoomLock);
    WaitForRoom(room);
    std::lock_guard lock(FRequestsLock);
    FRequests.push_back(std::move(item));
    wake = FWorkerWaitsItems;
  }
  // A worker busy, or waiting for streams to close, is not woken per item.
  if (wake) FRequestsWake.notify_all();
}

void TqorHTTP2CLient_Base::WaitForRoom(TqorRankedLock& Room) {
  const int limit = FHTTP2Options.MaxQueuedRequests();
  if (limit <= 0) return;
  // Queue first: an item moving on to the pending list is counted twice at
  // worst, never missed.
  const auto full = [&] {
    const size_t queued = QueuedRequestCount();
    return queued + PendingRequestCount() >= static_cast<size_t>(limit);
  };
  if (!FRoomWake.wait_for(Room, std::chrono::milliseconds(kRoomWaitMs), [&] { return !full() || Destroying(); }))
    throw TqorHTTP2Exception("The send queue is full: " + std::to_string(limit) +
                             " requests are queued or waiting for their replies (MaxQueuedRequests).");
}

void TqorHTTP2CLient_Base::NotifyRoom() {
  if (FHTTP2Options.MaxQueuedRequests() <= 0) return;
  // Taken and released, so a caller between its check and its wait hears it.
  { std::lock_guard room(FRoomLock); }
  FRoomWake.notify_all();
}

void TqorHTTP2CLient_Base::DoHTTP2Request(Th2Methods Method, const std::string& URL, const std::string& ID,
                                          TqorStream* ResponseContent, TqorStream* Source) {
  const bool hasBody = Method == h2mePost || Method == h2mePut || Method == h2mePatch;
  if (!hasBody) return SubmitRequest(Method, URL, ID, ResponseContent, nullptr);
  // The call waits for its reply: the caller's bytes are lent to it rather than copied.
  TqorHTTP2LentBody body(Source, Source == ResponseContent);
  SubmitRequest(Method, URL, ID, ResponseContent, body.Take());
}

void TqorHTTP2CLient_Base::SubmitRequest(Th2Methods Method, const std::string& URL, const std::string& ID,
                                         TqorStream* ResponseContent, std::shared_ptr<const std::string> Body) {
  SubmitParsed(Method, *PartsOf(URL), ID, ResponseContent, std::move(Body), nullptr);
}

void TqorHTTP2CLient_Base::SubmitParsed(Th2Methods Method, const TURLParts& URL, const std::string& ID,
                                        TqorStream* ResponseContent, std::shared_ptr<const std::string> Body,
                                        const std::shared_ptr<TqorHTTP2ConnectionClient>* Conn) {
  if (!URL.Ok) {
    if (ResponseContent) SetNoReplyReason("Not sent: the URL names no server");
    return;
  }
  const std::string& path = URL.Path;
  std::shared_ptr<TqorHTTP2ConnectionClient> current;
  if (!Conn) {
    current = Connection();
    Conn = &current;
  }
  const auto& conn = *Conn;
  try {
    if (!conn) {
      if (ResponseContent) SetNoReplyReason("Not sent: there is no connection");
      return;
    }
    DoTokenAuthentication();
    // The record is shared with the worker thread: send a snapshot of it,
    // which the connection keeps for the stream.
    auto snapshot = std::make_unique<TqorHTTP2Request>();
    {
      std::lock_guard lock(FRequestLock);
      FRequest.SetID(ID);
      snapshot->Assign(FRequest);
    }
    const bool hasBody = Method == h2mePost || Method == h2mePut || Method == h2mePatch;
    conn->Send(Method, path, std::move(snapshot), hasBody ? std::move(Body) : nullptr,
               Method == h2meHead ? nullptr : ResponseContent);
    if (ResponseContent) {
      FCaptured = conn->TakeWaitStream();
      // Never sent, or refused unprocessed by a GOAWAY: it may go again.
      FNotSent = !FCaptured && (conn->WaitNotSent() || conn->WaitUnprocessed());
      SetNoReplyReason(FCaptured ? std::string() : conn->WaitFailure());
    }
  } catch (const EAuthenticationError& e) {
    // Nothing was sent: the caller learns why instead of an empty reply.
    if (ResponseContent) SetNoReplyReason(e.what());
    throw;
  } catch (const EHTTP2NotSent& e) {
    // The connection is on its way out already; a disconnect queued now
    // would hit the next one.
    if (ResponseContent) {
      FNotSent = true;
      SetNoReplyReason(e.what());
    } else if (!ID.empty()) {
      GiveBack(conn.get(), {ID});
    }
  } catch (const std::exception& e) {
    if (ResponseContent) SetNoReplyReason(e.what());
    // Marked at once, so the next request waits for the queued disconnect
    // rather than going out on the connection it is about to end.
    if (conn) conn->SetDisconnected();
    AddCommand(tcmNotActive);
  }
}

std::string TqorHTTP2CLient_Base::NoReplyReason() const {
  std::lock_guard lock(FNoReplyLock);
  return FNoReplyReason;
}

void TqorHTTP2CLient_Base::SetNoReplyReason(const std::string& Value) {
  std::lock_guard lock(FNoReplyLock);
  FNoReplyReason = Value;
}

std::shared_ptr<TqorHTTP2StreamResponse> TqorHTTP2CLient_Base::RunSynchronous(Th2Methods Method, const std::string& URL,
                                                                              TqorStream* ResponseContent,
                                                                              TqorStream* Source) {
  FCaptured.reset();
  SetNoReplyReason({});
  try {
    DispatchRequest(Method, URL, ResponseContent, Source);
  } catch (const EConnectError& e) {
    SetNoReplyReason(std::string(e.what()) + " " + e.Details());
    throw;
  } catch (const std::exception& e) {
    SetNoReplyReason(e.what());
    throw;
  }
  auto captured = std::move(FCaptured);
  FCaptured.reset();
  if (captured) {
    SetNoReplyReason({});
  } else if (NoReplyReason().empty()) {
    SetNoReplyReason("No reply");
  }
  return captured;
}

std::string TqorHTTP2CLient_Base::TextVerb(Th2Methods Method, const std::string& URL, TqorStream* Source) {
  TqorMemoryStream content;
  auto captured = RunSynchronous(Method, URL, &content, Source);
  const std::string charset = captured ? captured->Charset() : std::string();
  const std::string text = qorDecodeCharset(content.DataString(), charset);
  if (captured)
    if (auto conn = Connection()) conn->ReleaseStream(captured->StreamIdentifier);
  return text;
}

void TqorHTTP2CLient_Base::StreamVerb(Th2Methods Method, const std::string& URL, TqorStream* ResponseContent,
                                      TqorStream* Source) {
  auto captured = RunSynchronous(Method, URL, ResponseContent, Source);
  if (captured)
    if (auto conn = Connection()) conn->ReleaseStream(captured->StreamIdentifier);
}

void TqorHTTP2CLient_Base::DoConnect(const std::string& URL, TqorStream* R) {
  DispatchRequest(h2meConnect, URL, R, nullptr);
}
void TqorHTTP2CLient_Base::DoDelete(const std::string& URL, TqorStream* R) {
  DispatchRequest(h2meDelete, URL, R, nullptr);
}
void TqorHTTP2CLient_Base::DoOptions(const std::string& URL, TqorStream* R) {
  DispatchRequest(h2meOptions, URL, R, nullptr);
}
void TqorHTTP2CLient_Base::DoGet(const std::string& URL, TqorStream* R) { DispatchRequest(h2meGet, URL, R, nullptr); }
void TqorHTTP2CLient_Base::DoPost(const std::string& URL, TqorStream* R, TqorStream* S) {
  DispatchRequest(h2mePost, URL, R, S);
}
void TqorHTTP2CLient_Base::DoPut(const std::string& URL, TqorStream* R, TqorStream* S) {
  DispatchRequest(h2mePut, URL, R, S);
}
void TqorHTTP2CLient_Base::DoPatch(const std::string& URL, TqorStream* R, TqorStream* S) {
  DispatchRequest(h2mePatch, URL, R, S);
}
void TqorHTTP2CLient_Base::DoTrace(const std::string& URL, TqorStream* R) {
  DispatchRequest(h2meTrace, URL, R, nullptr);
}

std::string TqorHTTP2CLient_Base::Get(const std::string& URL) { return TextVerb(h2meGet, URL, nullptr); }
std::string TqorHTTP2CLient_Base::Post(const std::string& URL, TqorStream* Source) {
  return TextVerb(h2mePost, URL, Source);
}
std::string TqorHTTP2CLient_Base::Put(const std::string& URL, TqorStream* Source) {
  return TextVerb(h2mePut, URL, Source);
}
std::string TqorHTTP2CLient_Base::Patch(const std::string& URL, TqorStream* Source) {
  return TextVerb(h2mePatch, URL, Source);
}
std::string TqorHTTP2CLient_Base::Delete(const std::string& URL) { return TextVerb(h2meDelete, URL, nullptr); }
std::string TqorHTTP2CLient_Base::Options(const std::string& URL) { return TextVerb(h2meOptions, URL, nullptr); }
std::string TqorHTTP2CLient_Base::Trace(const std::string& URL) { return TextVerb(h2meTrace, URL, nullptr); }
std::string TqorHTTP2CLient_Base::Connect(const std::string& URL) { return TextVerb(h2meConnect, URL, nullptr); }
void TqorHTTP2CLient_Base::Get(const std::string& URL, TqorStream* R) { StreamVerb(h2meGet, URL, R, nullptr); }
void TqorHTTP2CLient_Base::Post(const std::string& URL, TqorStream* S, TqorStream* R) {
  StreamVerb(h2mePost, URL, R, S);
}
void TqorHTTP2CLient_Base::Put(const std::string& URL, TqorStream* S, TqorStream* R) { StreamVerb(h2mePut, URL, R, S); }
void TqorHTTP2CLient_Base::Patch(const std::string& URL, TqorStream* S, TqorStream* R) {
  StreamVerb(h2mePatch, URL, R, S);
}
void TqorHTTP2CLient_Base::Delete(const std::string& URL, TqorStream* R) { StreamVerb(h2meDelete, URL, R, nullptr); }
void TqorHTTP2CLient_Base::Options(const std::string& URL, TqorStream* R) { StreamVerb(h2meOptions, URL, R, nullptr); }
void TqorHTTP2CLient_Base::Trace(const std::string& URL, TqorStream* R) { StreamVerb(h2meTrace, URL, R, nullptr); }
void TqorHTTP2CLient_Base::Connect(const std::string& URL, TqorStream* R) { StreamVerb(h2meConnect, URL, R, nullptr); }
void TqorHTTP2CLient_Base::Head(const std::string& URL) { DispatchRequest(h2meHead, URL, nullptr, nullptr); }
void TqorHTTP2CLient_Base::GetAsync(const std::string& URL) { DispatchRequest(h2meGet, URL, nullptr, nullptr); }
void TqorHTTP2CLient_Base::PostAsync(const std::string& URL, TqorStream* S) {
  DispatchRequest(h2mePost, URL, nullptr, S);
}
void TqorHTTP2CLient_Base::PutAsync(const std::string& URL, TqorStream* S) {
  DispatchRequest(h2mePut, URL, nullptr, S);
}
void TqorHTTP2CLient_Base::PatchAsync(const std::string& URL, TqorStream* S) {
  DispatchRequest(h2mePatch, URL, nullptr, S);
}
void TqorHTTP2CLient_Base::DeleteAsync(const std::string& URL) { DispatchRequest(h2meDelete, URL, nullptr, nullptr); }
void TqorHTTP2CLient_Base::OptionsAsync(const std::string& URL) { DispatchRequest(h2meOptions, URL, nullptr, nullptr); }
void TqorHTTP2CLient_Base::TraceAsync(const std::string& URL) { DispatchRequest(h2meTrace, URL, nullptr, nullptr); }
void TqorHTTP2CLient_Base::ConnectAsync(const std::string& URL) { DispatchRequest(h2meConnect, URL, nullptr, nullptr); }

void TqorHTTP2CLient_Base::Ping() {
  if (auto conn = Connection(); conn && Active()) conn->Ping();
}

void TqorHTTP2CLient_Base::Close(uint32_t aCode, const std::string& aDescription) {
  if (auto conn = Connection()) {
    try {
      conn->GoAway(aCode, aDescription);
    } catch (const Exception& e) {
      DoHTTP2Exception(conn, e.what(), &e);
      return;
    }
  }
  Disconnect();
}

void TqorHTTP2CLient_Base::Disconnect() { AddCommand(tcmNotActive); }

TqorHTTP2_TokenSources TqorHTTP2CLient_Base::TokenSources() const {
  const auto& token = FAuthentication.Token();
  return {token.OAuth(), token.JWT(), token.ReadTimeout()};
}

void TqorHTTP2CLient_Base::DoTokenAuthentication() {
  std::string type, token;
  // The wait for a token runs without the record's lock; the edit takes it.
  if (!FTokenHook.Acquire(TokenSources(), type, token)) return;
  std::lock_guard lock(FRequestLock);
  qorSetAuthorizationLine(FRequest.CustomHeaders(), type, token);
}

void TqorHTTP2CLient_Base::SetAuthToken(const std::string& Token, const std::string& TokenType, TDateTime Expiry) {
  FTokenHook.SetAuthToken(Token, TokenType, Expiry);
}

void TqorHTTP2CLient_Base::OnAuthTokenEvent(TqorPersistent* Sender, const std::string& TokenType,
                                            const std::string& Token, const std::string&) {
  FTokenHook.TokenArrived(TokenSources(), Sender, TokenType, Token);
}

void TqorHTTP2CLient_Base::OnAuthTokenErrorEvent(TqorPersistent*, const std::string& Error,
                                                 const std::string& ErrorDescription, const std::string&) {
  qorRaiseAuthTokenError(Error, ErrorDescription);
}

void TqorHTTP2CLient_Base::RetryWithBasicAuthentication(TqorHTTP2ConnectionClient* Connection,
                                                        const TqorHTTP2StreamResponse& StreamResponse,
                                                        const std::string& UserName, const std::string& Password) {
  TqorHTTP2Request snapshot;
  {
    std::lock_guard lock(FRequestLock);
    FRequest.SetBasicAuthentication(true);
    FRequest.SetUsername(UserName);
    FRequest.SetPassword(Password);
    snapshot.Assign(FRequest);
    FRequest.SetBasicAuthentication(false);
    FRequest.SetUsername("");
    FRequest.SetPassword("");
  }
  if (Connection && StreamResponse.Request) Connection->Get(StreamResponse.Request->URL(), nullptr, &snapshot);
}

void TqorHTTP2CLient_Base::RetryWithBearerToken(TqorHTTP2ConnectionClient* Connection,
                                                const TqorHTTP2StreamResponse& StreamResponse,
                                                const std::string& Token) {
  TqorHTTP2Request snapshot;
  {
    std::lock_guard lock(FRequestLock);
    FRequest.SetBearerAuthentication(true);
    FRequest.SetBearerToken(Token);
    snapshot.Assign(FRequest);
    FRequest.SetBearerAuthentication(false);
    FRequest.SetBearerToken("");
  }
  if (Connection && StreamResponse.Request) Connection->Get(StreamResponse.Request->URL(), nullptr, &snapshot);
}

// ---------------------------------------------------------------- send queue and worker

size_t TqorHTTP2CLient_Base::QueuedRequestCount() const {
  std::lock_guard lock(FRequestsLock);
  return FRequests.size();
}

size_t TqorHTTP2CLient_Base::PendingRequestCount() const {
  std::lock_guard lock(FPendingLock);
  return FRequestsPending.Size();
}

void TqorHTTP2CLient_Base::SetSendQueueEnabled(bool Value) {
  {
    std::lock_guard lock(FRequestsLock);
    FSendQueueEnabled = Value;
    ++FSendQueueTurns;
  }
  FRequestsWake.notify_all();
}

void TqorHTTP2CLient_Base::ClearRequestLists(bool Queue, bool Pending) {
  if (Queue) {
    std::lock_guard lock(FRequestsLock);
    FRequests.clear();
  }
  if (Pending) {
    // Those given back were sent to this server: they go with the rest.
    std::lock_guard lock(FPendingLock);
    FRequestsPending.Clear();
    FCopies.Clear();
    FSent.clear();
    FGivenBack.clear();
  }
  NotifyRoom();
}

void TqorHTTP2CLient_Base::StartWorker() {
  std::lock_guard lock(FWorkerLock);
  if (FThreadRequests.joinable() || Destroying()) return;
  FWorkerTerminated = std::make_shared<std::atomic<bool>>(false);
  FWorkerEnded = std::make_shared<std::atomic<bool>>(false);
  FThreadRequests = std::thread([this, t = FWorkerTerminated, e = FWorkerEnded] {
    WorkerLoop(t);
    e->store(true);
  });
}

void TqorHTTP2CLient_Base::StopWorker() {
  // Joined with no lock held: a handler on the worker may call back in here.
  std::vector<std::thread> ended;
  std::thread stopped;
  {
    std::lock_guard lock(FWorkerLock);
    // Those that have ended are past their last step: joining them is immediate.
    std::erase_if(FRetiredWorkers, [&](auto& r) {
      if (!r.second->load()) return false;
      ended.push_back(std::move(r.first));
      return true;
    });
    if (FThreadRequests.joinable()) {
      {
        std::lock_guard l(FRequestsLock);
        FWorkerTerminated->store(true);
      }
      FRequestsWake.notify_all();
      // The worker may be waiting for this very thread: stopped from inside
      // (a handler it runs), or from the main thread, whose handler for one of
      // its synchronised events is what it waits for. Then it is not joined
      // here; it ends once back in its loop and is joined later.
      const auto dispatcher = qorGetMainThreadDispatcher();
      const bool waitsForUs = std::this_thread::get_id() == FThreadRequests.get_id() ||
                              (dispatcher && NotifyEvents() != neNoSync && dispatcher->IsMainThread());
      if (waitsForUs)
        FRetiredWorkers.emplace_back(std::move(FThreadRequests), FWorkerEnded);
      else
        stopped = std::move(FThreadRequests);
    }
  }
  for (auto& t : ended) t.join();
  if (stopped.joinable()) stopped.join();
}

void TqorHTTP2CLient_Base::JoinRetiredWorkers() {
  decltype(FRetiredWorkers) retired;
  {
    std::lock_guard lock(FWorkerLock);
    retired.swap(FRetiredWorkers);
  }
  for (auto& r : retired) {
    if (r.first.get_id() == std::this_thread::get_id())
      qorJoinLater(std::move(r.first));  // the client is released on that worker
    else
      r.first.join();
  }
}

size_t TqorHTTP2CLient_Base::EngineWindow(const TqorHTTP2ConnectionClient& Connection) {
  if (!Connection.PeerSettingsReceived()) return kEngineWindow;
  const size_t peer = Connection.PeerStreamLimit();
  // A limit above the window is kept whole; none means none (as the engine has it).
  return std::min(2 * peer, std::max(peer, kEngineWindow));
}

void TqorHTTP2CLient_Base::OnConnectionUnprocessed(TqorHTTP2ConnectionClient* Connection,
                                                   std::vector<std::string>& IDs) {
  GiveBack(Connection, IDs);
}

void TqorHTTP2CLient_Base::GiveBack(TqorHTTP2ConnectionClient* Connection, const std::vector<std::string>& IDs) {
  std::vector<std::shared_ptr<TqorHTTP2_Request>> dropped;
  {
    std::lock_guard lock(FPendingLock);
    const size_t before = FGivenBack.size();
    const int most = FRequestMaxRetries.load();
    for (const auto& id : IDs) {
      // A re-sent copy gives back the item it was made from, with its count.
      auto item = FRequestsPending.Take(id);
      if (!item)
        if (auto copy = FCopies.Take(id)) item = FRequestsPending.Take(copy->Origin->IDText());
      if (!item) continue;
      std::vector<std::shared_ptr<TqorHTTP2_Request>> copies;
      FCopies.RemoveIf([&](const auto& c) { return c->Origin == item; }, copies);
      // A server that never takes it must not make it go round for ever.
      if (++item->GivenBack > most)
        dropped.push_back(std::move(item));
      else
        FGivenBack.push_back(std::move(item));
    }
    std::sort(FGivenBack.begin() + static_cast<std::ptrdiff_t>(before), FGivenBack.end(),
              [](const auto& a, const auto& b) { return a->Serial < b->Serial; });
  }
  if (!dropped.empty()) NotifyRoom();
  auto conn = Connection ? Connection->shared_from_this() : nullptr;
  for (const auto& item : dropped) {
    const TqorHTTP2Exception e(std::string(qorH2MethodText(item->Method)) + " " + item->URL->URL + " (request " +
                               std::string(item->IDText()) + "): the server closed " + std::to_string(item->GivenBack) +
                               " connections (GOAWAY) without taking it; it is not sent again.");
    NotifyHTTP2Exception(conn, e);
  }
}

void TqorHTTP2CLient_Base::RestoreGivenBack(TqorHTTP2_Requests& Back) {
  {
    // The oldest go first: ahead of what was queued meanwhile.
    std::lock_guard lock(FRequestsLock);
    for (auto it = Back.rbegin(); it != Back.rend(); ++it) FRequests.push_front(std::move(*it));
  }
  Back.clear();
  FRequestsWake.notify_all();
}

void TqorHTTP2CLient_Base::OnConnectionStreamsClosed(TqorHTTP2ConnectionClient*) {
  if (!FWorkerWaitsStreams.load()) return;
  // Taken and released, so a worker between its check and its wait hears it.
  { std::lock_guard lock(FRequestsLock); }
  FRequestsWake.notify_all();
}

void TqorHTTP2CLient_Base::WorkerLoop(std::shared_ptr<std::atomic<bool>> Terminated) {
  std::vector<TBatchItem> batch;
  std::string id(TqorHTTP2_Request::kIDSize, '0');  // the item's ID as the record takes it
  for (;;) {
    const auto conn = Connection();
    const auto nextExpiry = ExpireUnanswered(conn);
    size_t room = 0;
    {
      TqorRankedLock lock(FRequestsLock);
      // A switch of the queue (a new connection) is looked at again from the top.
      const uint64_t turns = FSendQueueTurns;
      const auto ready = [&] {
        if (Terminated->load() || FSendQueueTurns != turns) return true;
        // Only a worker that runs sets this (a stopped one returns above).
        FWorkerWaitsItems = !FSendQueueEnabled || FRequests.empty();
        if (FWorkerWaitsItems) return false;
        // No connection, or one that refuses new streams: taken as before,
        // they wait on the pending list for the next connection.
        if (!conn || conn->GoingAway()) {
          room = kWorkerBatch;
          return true;
        }
        // Said before the count is read: a close after the read sees it.
        FWorkerWaitsStreams.store(true);
        const size_t open = conn->OpenStreams(), window = EngineWindow(*conn);
        room = open < window ? window - open : 0;
        return room > 0;
      };
      // Until the first reply limit of what was sent runs out, at most.
      const bool woken = nextExpiry == std::chrono::steady_clock::time_point::max()
                             ? (FRequestsWake.wait(lock, ready), true)
                             : FRequestsWake.wait_until(lock, nextExpiry, ready);
      FWorkerWaitsStreams.store(false);
      if (!woken) continue;
      if (Terminated->load()) return;
      if (FSendQueueTurns != turns) continue;
    }
    TakeBatch(*Terminated, room, batch);
    size_t sent = 0;
    {
      // The burst leaves in one write and one wake of the I/O thread.
      std::optional<TqorHTTP2ConnectionClient::TFlushBatch> hold;
      if (conn) hold.emplace(*conn);
      for (; sent < batch.size(); ++sent) {
        // Stopped or disabled (a handler it ran may have switched hosts):
        // the rest goes back to the queue.
        if (Terminated->load() || !FSendQueueEnabled.load()) break;
        const TqorHTTP2_Request& item = *batch[sent].Item;
        try {
          id.assign(item.ID, TqorHTTP2_Request::kIDSize);
          SubmitParsed(item.Method, *item.URL, id, nullptr, item.Body, conn ? &conn : nullptr);
        } catch (const EAuthenticationError&) {
          // No caller to tell here: the source has reported the error through
          // its events. The request was not sent; the connection is sound.
        }
      }
    }
    if (sent > 0 && conn) {
      // Each sent request waits for its reply within the limit.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReplyTimeout());
      std::weak_ptr<TqorHTTP2ConnectionClient> on = conn;
      std::lock_guard lock(FPendingLock);
      for (size_t k = 0; k < sent; ++k)
        if (batch[k].Added) FSent.push_back({deadline, batch[k].Item, on});
    }
    if (sent < batch.size()) {
      ReturnUnsent(batch, sent);
      // The worker of the next connection may be waiting for them already.
      FRequestsWake.notify_all();
    }
    batch.clear();
  }
}

std::chrono::steady_clock::time_point TqorHTTP2CLient_Base::ExpireUnanswered(
    const std::shared_ptr<TqorHTTP2ConnectionClient>& Conn) {
  auto next = std::chrono::steady_clock::time_point::max();
  std::vector<std::shared_ptr<TqorHTTP2_Request>> due;
  {
    std::lock_guard lock(FPendingLock);
    const auto now = std::chrono::steady_clock::now();
    while (!FSent.empty()) {
      const auto& front = FSent.front();
      auto item = front.Item.lock();
      // Answered, dropped, or sent on a connection that has ended (its end
      // decides what becomes of it): nothing to wait for.
      const auto* kept = item ? (item->Origin ? FCopies : FRequestsPending).Find(item->IDText()) : nullptr;
      if (!kept || *kept != item || !Conn || front.Connection.lock() != Conn) {
        FSent.pop_front();
        continue;
      }
      if (front.Deadline > now) {
        next = front.Deadline;
        break;
      }
      due.push_back(std::move(item));
      FSent.pop_front();
    }
  }
  const int limit = ReplyTimeout();
  for (const auto& item : due) {
    const std::string id(item->IDText());
    RetirePending(id);
    Conn->CancelRequest(id);
    const EHTTP2NoReply e(std::string(qorH2MethodText(item->Method)) + " " + item->URL->URL + " (request " + id +
                              "): " + Conn->NoReplyWithin(limit),
                          id, item->Method, item->URL->URL);
    NotifyHTTP2Exception(Conn, e);
  }
  return next;
}

void TqorHTTP2CLient_Base::TakeBatch(const std::atomic<bool>& Terminated, size_t Most, std::vector<TBatchItem>& Batch) {
  // Both lists at once: an item leaves the queue as it joins the pending
  // list, so the room check never misses it.
  std::lock_guard pending(FPendingLock);
  std::lock_guard lock(FRequestsLock);
  if (Terminated.load() || !FSendQueueEnabled) return;
  const size_t n = std::min({FRequests.size(), kWorkerBatch, Most});
  Batch.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    TBatchItem b{std::move(FRequests.front()), false};
    FRequests.pop_front();
    const auto& item = b.Item;
    // A re-queued copy is answered for the pending item it was made from;
    // that item keeps counting the retries.
    if (item->Origin) {
      if (FRequestsPending.Find(item->Origin->IDText())) b.Added = FCopies.Insert(item);
    } else {
      item->Serial = ++FPendingSerial;
      b.Added = FRequestsPending.Insert(item);
    }
    Batch.push_back(std::move(b));
  }
}

void TqorHTTP2CLient_Base::ReturnUnsent(std::vector<TBatchItem>& Batch, size_t Sent) {
  // Back where they were, as if never taken; the queue keeps what was
  // queued meanwhile behind them. An item the pending list lost meanwhile
  // (another host) still goes back: queued requests survive a host switch.
  std::lock_guard pending(FPendingLock);
  std::lock_guard lock(FRequestsLock);
  for (size_t k = Batch.size(); k-- > Sent;) {
    auto& b = Batch[k];
    if (b.Added) (b.Item->Origin ? FCopies : FRequestsPending).Take(b.Item->IDText());
    FRequests.push_front(std::move(b.Item));
  }
}

void TqorHTTP2CLient_Base::RequeuePendingRequests() {
  std::lock_guard lock(FPendingLock);
  std::vector<std::shared_ptr<TqorHTTP2_Request>> pending, copies;
  pending.reserve(FRequestsPending.Size());
  FRequestsPending.ForEach([&](const auto& p) { pending.push_back(p); });
  std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a->Serial < b->Serial; });
  copies.reserve(pending.size());
  for (auto& p : pending) {
    ++p->NumReq;
    auto copy = std::make_shared<TqorHTTP2_Request>();
    qorNewIdentifierUUIDHex(copy->ID);
    copy->Origin = p;
    copy->Method = p->Method;
    copy->URL = p->URL;
    copy->Body = p->Body;
    copies.push_back(std::move(copy));
  }
  const int max = FRequestMaxRetries.load();
  for (auto& p : pending)
    if (p->NumReq >= max) FRequestsPending.Take(p->IDText());
  if (!copies.empty()) {
    std::lock_guard l(FRequestsLock);
    for (auto& c : copies) FRequests.push_back(std::move(c));
  }
  FRequestsWake.notify_all();
}

void TqorHTTP2CLient_Base::RetirePending(const std::string& ID) {
  if (ID.empty()) return;
  // Dropped once the lock is released: the last reference frees the item
  // and its body.
  std::shared_ptr<TqorHTTP2_Request> done;
  std::vector<std::shared_ptr<TqorHTTP2_Request>> copies;
  {
    std::lock_guard lock(FPendingLock);
    // Copies exist only after a reconnect; without them the ID is the item's own.
    if (FCopies.Empty()) {
      done = FRequestsPending.Take(ID);
    } else {
      auto copy = FCopies.Take(ID);
      const std::string_view root = copy ? copy->Origin->IDText() : std::string_view(ID);
      done = FRequestsPending.Take(root);
      FCopies.RemoveIf([&](const auto& c) { return c->Origin->IDText() == root; }, copies);
      copies.push_back(std::move(copy));
    }
  }
  NotifyRoom();
}

// ---------------------------------------------------------------- request table

size_t TqorHTTP2_RequestTable::Home(std::string_view ID) const {
  // Random hexadecimal digits: two words of them, mixed, spread well.
  uint64_t a = 0, b = 0;
  std::memcpy(&a, ID.data(), 8);
  std::memcpy(&b, ID.data() + ID.size() - 8, 8);
  uint64_t h = a ^ (b * 0x9E3779B97F4A7C15ull);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<size_t>(h) & (FSlots.size() - 1);
}

void TqorHTTP2_RequestTable::Grow() {
  std::vector<TItem> old(FSlots.empty() ? 64 : 2 * FSlots.size());
  old.swap(FSlots);
  for (auto& item : old) {
    if (!item) continue;
    size_t at = Home(item->IDText());
    while (FSlots[at]) at = (at + 1) & (FSlots.size() - 1);
    FSlots[at] = std::move(item);
  }
}

bool TqorHTTP2_RequestTable::Insert(TItem Item) {
  if (2 * (FCount + 1) > FSlots.size()) Grow();
  const std::string_view id = Item->IDText();
  size_t at = Home(id);
  for (; FSlots[at]; at = (at + 1) & (FSlots.size() - 1))
    if (FSlots[at]->IDText() == id) return false;
  FSlots[at] = std::move(Item);
  ++FCount;
  return true;
}

const TqorHTTP2_RequestTable::TItem* TqorHTTP2_RequestTable::Find(std::string_view ID) const {
  if (FCount == 0 || ID.size() != TqorHTTP2_Request::kIDSize) return nullptr;
  for (size_t at = Home(ID); FSlots[at]; at = (at + 1) & (FSlots.size() - 1))
    if (FSlots[at]->IDText() == ID) return &FSlots[at];
  return nullptr;
}

void TqorHTTP2_RequestTable::EraseAt(size_t Slot) {
  // Backward shift: the items after it in its run move up where their home
  // allows, so no marker is left and a search still stops at the first gap.
  const size_t mask = FSlots.size() - 1;
  FSlots[Slot].reset();
  --FCount;
  for (size_t next = (Slot + 1) & mask; FSlots[next]; next = (next + 1) & mask) {
    const size_t home = Home(FSlots[next]->IDText());
    // Movable unless its home lies in (Slot, next], cyclically.
    if (((next - home) & mask) >= ((next - Slot) & mask)) {
      FSlots[Slot] = std::move(FSlots[next]);
      Slot = next;
    }
  }
}

TqorHTTP2_RequestTable::TItem TqorHTTP2_RequestTable::Take(std::string_view ID) {
  const TItem* found = Find(ID);
  if (!found) return nullptr;
  const size_t at = static_cast<size_t>(found - FSlots.data());
  TItem item = std::move(FSlots[at]);
  EraseAt(at);
  return item;
}

void TqorHTTP2_RequestTable::Clear() {
  std::vector<TItem>().swap(FSlots);
  FCount = 0;
}

// ---------------------------------------------------------------- connection life

void TqorHTTP2CLient_Base::DoHTTP2Connect() {
  if (Destroying()) return;
  FTransport.StopWatchDog();
  FDisconnected.store(false);
  std::shared_ptr<TqorHTTP2ConnectionClient> conn;
  try {
    conn = std::make_shared<TqorHTTP2ConnectionClient>(static_cast<TqorHTTP2ConnectionEvents*>(this), Host(), FSettings,
                                                       FHTTP2Options.FragmentedData(), LogIntercept().Active());
    conn->SetPort(Port());
    conn->SetReplyTimeout(ReplyTimeout());
    SetConnection(conn);
    if (TLS() && NegotiatedALPN() != "h2") {
      FTransport.SetConnectFailure("the server does not offer HTTP/2 (ALPN h2)");
      throw TqorHTTP2Exception("ALPN h2 is not supported.", 0, 0);
    }
    conn->Start();
    RequeuePendingRequests();
    NotifyHTTP2Connect(conn);
    StartWorker();
    if (HeartBeat().Enabled()) FTransport.StartHeartBeat();
    SetSendQueueEnabled(true);
  } catch (const Exception& e) {
    if (ConnectFailure().empty()) FTransport.SetConnectFailure(e.what());
    DoHTTP2Exception(conn, e.what(), &e);
  }
}

void TqorHTTP2CLient_Base::SetConnection(std::shared_ptr<TqorHTTP2ConnectionClient> Value) {
  const bool up = Value != nullptr;
  // The old one is let go here, after the driver has heard of the change.
  auto old = FConnection.exchange(std::move(Value));
  FTransport.SetSessionUp(up);
}

int TqorHTTP2CLient_Base::ConnectBound() const {
  const int own = ConnectTimeout();
  return own > 0 ? own : ReplyTimeout();
}

void TqorHTTP2CLient_Base::SetReplyTimeout(int V) {
  FReplyTimeout.store(V);
  if (auto conn = Connection()) conn->SetReplyTimeout(V);
}

void TqorHTTP2CLient_Base::DoHTTP2Disconnect() {
  if (Destroying() || FDisconnecting.exchange(true)) return;
  SetSendQueueEnabled(false);
  StopWorker();
  FTransport.StopHeartBeat();
  FDisconnected.store(true);
  if (auto conn = Connection()) {
    conn->ReleaseWaiter();
    // What the server never processed goes again on a new connection, at
    // once, whatever becomes of the rest.
    TqorHTTP2_Requests back;
    {
      std::lock_guard lock(FPendingLock);
      back.swap(FGivenBack);
    }
    const bool any = QueuedRequestCount() > 0 || PendingRequestCount() > 0;
    bool reconnect = false;
    if (any) {
      bool clear = true;
      NotifyHTTP2PendingRequests(conn, reconnect, clear);
      if (clear) ClearRequestLists(true, true);
    }
    if (!back.empty()) {
      RestoreGivenBack(back);
      reconnect = true;
    }
    if (reconnect) AddCommand(tcmActive);
    NotifyHTTP2Disconnect(conn);
    SetConnection(nullptr);
  }
  FDisconnecting.store(false);
}

void TqorHTTP2CLient_Base::DoHTTP2Exception(const std::shared_ptr<TqorHTTP2ConnectionClient>& Connection,
                                            const std::string& Message, const Exception* E) {
  OnConnectionEnded(Connection, heFailed, Message, E);
}

void TqorHTTP2CLient_Base::DoLinkEnded(const std::shared_ptr<TqorHTTP2ConnectionClient>& Connection, TqorLinkEnding How,
                                       const std::string& Message, const Exception* E) {
  OnConnectionEnded(Connection, How == lePeerClosed ? heGraceful : heFailed, Message, E);
}

void TqorHTTP2CLient_Base::OnConnectionEnded(const std::shared_ptr<TqorHTTP2ConnectionClient>& Connection,
                                             TqorHTTP2Ending How, const std::string& Message, const Exception* E) {
  if (Destroying()) return;
  const bool graceful = How == heGraceful;
  if (Connection) {
    Connection->SetLastError(Message);
    Connection->SetEnding(How);
    if (!graceful) {
      if (E)
        NotifyHTTP2Exception(Connection, *E);
      else
        NotifyHTTP2Exception(Connection, Exception(Message));
    }
    if (!Connection->Disconnected()) {
      Connection->SetDisconnected();
      FTransport.CloseSocket();
    }
    return;
  }
  if (graceful || !FOnHTTP2Exception) return;
  // As it was raised: a conditional would copy it down to the base class.
  if (E)
    FOnHTTP2Exception(this, nullptr, *E);
  else
    FOnHTTP2Exception(this, nullptr, Exception(Message));
}

bool TqorHTTP2CLient_Base::ConnectionBeginDrive() {
  // Asynchronous requests queued or awaiting replies keep the I/O thread on
  // the link.
  return QueuedRequestCount() == 0 && PendingRequestCount() == 0 && FTransport.BeginDrive();
}

void TqorHTTP2CLient_Base::DoReadBytes(const char* Data, size_t Size) {
  if (auto conn = Connection()) conn->Feed(Data, Size);
}

void TqorHTTP2CLient_Base::DoBytesWritten(size_t Size) {
  if (auto conn = Connection()) conn->Written(Size);
}

void TqorHTTP2CLient_Base::DoCommandDone(TqorTCPCommands aCommand, bool Succeeded) {
  if (aCommand == tcmActive && Succeeded) SetSendQueueEnabled(true);
  if (aCommand == tcmNotActive && Succeeded) SetSendQueueEnabled(false);
}

void TqorHTTP2CLient_Base::DoHeartBeatTick() {
  auto conn = Connection();
  if (!conn || conn->Disconnected()) return;
  try {
    const int64_t now = qorTickCountMs();
    if (const int64_t sent = conn->PingSentTick(); sent != 0) {
      // One PING in flight at a time; one that stays unanswered means the
      // peer or the path to it is gone, though the socket looks open.
      const int64_t limit = qorUnansweredPingLimitMs(HeartBeat());
      if (now - sent < limit) return;
      throw Exception("The server did not answer a PING within " + std::to_string(limit) +
                      " ms; the connection is closed.");
    }
    if (HeartBeat().HeartBeatType() == hbtOnlyIfNoMsgRcvInterval &&
        now - conn->LastPeerFrameTick() <= static_cast<int64_t>(HeartBeat().Interval()) * 1000)
      return;
    conn->Ping();
  } catch (const Exception& e) {
    DoHTTP2Exception(conn, e.what(), &e);
  }
}

// ---------------------------------------------------------------- connection handlers

void TqorHTTP2CLient_Base::OnConnectionStreamResponse(TqorHTTP2ConnectionClient* Connection,
                                                      std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse) {
  if (StreamResponse->Request) RetirePending(StreamResponse->Request->ID());
  auto conn = Connection ? Connection->shared_from_this() : nullptr;
  if (StreamResponse->Status() == 401 && !StreamResponse->PushPromise) {
    NotifyHTTP2Authorization(conn, std::move(StreamResponse));
    return;
  }
  NotifyHTTP2Response(conn, std::move(StreamResponse));
}

void TqorHTTP2CLient_Base::OnConnectionStreamResponseFragment(TqorHTTP2ConnectionClient* Connection,
                                                              std::shared_ptr<const TqorHTTP2Request> Request,
                                                              std::string Bytes) {
  NotifyHTTP2ResponseFragment(Connection ? Connection->shared_from_this() : nullptr, std::move(Request),
                              std::move(Bytes));
}

void TqorHTTP2CLient_Base::OnConnectionGoAway(TqorHTTP2ConnectionClient* Connection,
                                              const TqorHTTP2GoAwayProperty& GoAway) {
  NotifyHTTP2GoAway(Connection ? Connection->shared_from_this() : nullptr, GoAway);
}

void TqorHTTP2CLient_Base::OnConnectionRSTStream(TqorHTTP2ConnectionClient* Connection,
                                                 const TqorHTTP2RSTStreamProperty& RST) {
  NotifyHTTP2RSTStream(Connection ? Connection->shared_from_this() : nullptr, RST);
}

bool TqorHTTP2CLient_Base::OnConnectionPushPromise(TqorHTTP2ConnectionClient* Connection,
                                                   const TqorHTTP2PushPromiseProperty& PushPromise) {
  return NotifyHTTP2PushPromise(Connection ? Connection->shared_from_this() : nullptr, PushPromise);
}

void TqorHTTP2CLient_Base::OnConnectionBeforeRequest(TqorHTTP2ConnectionClient* Connection, TqorStringList& Headers) {
  NotifyHTTP2BeforeRequest(Connection, Headers);
}

void TqorHTTP2CLient_Base::DoHTTP2Authorization(TqorHTTP2ConnectionClient* Connection,
                                                std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse) {
  auto conn = Connection ? Connection->shared_from_this() : nullptr;
  if (!FOnHTTP2Authorization || !StreamResponse) {
    DoHTTP2Exception(conn, "Unauthorized", nullptr);
    return;
  }
  const std::string challenge = StreamResponse->Header("www-authenticate");
  std::string authType = challenge, authData;
  if (const size_t blank = challenge.find(' '); blank != std::string::npos) {
    authType = challenge.substr(0, blank);
    authData = challenge.substr(blank + 1);
  }
  std::string userName, password, token;
  bool handled = false;
  FOnHTTP2Authorization(this, Connection, authType, authData, userName, password, token, handled);
  if (handled) return;
  if (authType == "Basic")
    RetryWithBasicAuthentication(Connection, *StreamResponse, userName, password);
  else if (authType == "Bearer")
    RetryWithBearerToken(Connection, *StreamResponse, token);
  else
    DoHTTP2Exception(conn, "Unauthorized", nullptr);
}

// ---------------------------------------------------------------- notifiers

void TqorHTTP2CLient_Base::NotifyHTTP2Connect(std::shared_ptr<TqorHTTP2ConnectionClient> Connection) {
  if (!FOnHTTP2Connect) return;
  Deliver(ekConnect, NotifyEvents() == neSynchronous, [this, Connection] {
    if (FOnHTTP2Connect) FOnHTTP2Connect(this, Connection.get());
  });
}

void TqorHTTP2CLient_Base::NotifyHTTP2Disconnect(std::shared_ptr<TqorHTTP2ConnectionClient> Connection) {
  if (!FOnHTTP2Disconnect) return;
  Deliver(ekDisconnect, NotifyEvents() == neSynchronous, [this, Connection] {
    if (FOnHTTP2Disconnect) FOnHTTP2Disconnect(this, Connection.get());
  });
}

void TqorHTTP2CLient_Base::NotifyHTTP2Exception(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                                const Exception& E) {
  if (!FOnHTTP2Exception) return;
  // The handler may run later, on another thread: it gets the exception as
  // thrown (a refused proxy login, a connect failure, its own kind), not a
  // copy cut down to the base class.
  std::exception_ptr kept = KeptException(E);
  Deliver(ekException, NotifyEvents() == neSynchronous, [this, Connection, kept] {
    if (!FOnHTTP2Exception) return;
    try {
      std::rethrow_exception(kept);
    } catch (const Exception& e) {
      FOnHTTP2Exception(this, Connection.get(), e);
    }
  });
}

void TqorHTTP2CLient_Base::NotifyHTTP2Response(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                               std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse) {
  // The stream is released after the event, handler or not.
  if (!FOnHTTP2Response) return;
  Deliver(ekResponse, NotifyEvents() == neSynchronous,
          [this, Connection = std::move(Connection), sr = std::move(StreamResponse)] {
            if (!FOnHTTP2Response) return;
            TqorHTTP2RequestProperty req;
            if (sr->Request) {
              req.Method = sr->Request->Method();
              req.URL = sr->Request->URL();
              req.Request = std::shared_ptr<const TqorHTTP2Request>(sr, sr->Request.get());
            } else if (sr->PushPromise) {
              auto pushed = std::make_shared<TqorHTTP2Request>();
              for (const auto& [n, v] : sr->PushHeaders) {
                if (n == ":path") req.URL = v;
                if (n == ":method" && v == "HEAD") req.Method = h2meHead;
              }
              pushed->SetURL(req.URL);
              req.Request = pushed;
            }
            TqorHTTP2ResponseProperty resp;
            // The stream's last use: an unencoded body and the field lines move
            // into the event.
            const auto encoding = sr->FindHeader("content-encoding");
            if (encoding && (*encoding == "gzip" || *encoding == "deflate"))
              resp.Data = qorDecodeContentEncoding(sr->Data, std::string(*encoding));
            else
              resp.Data = std::move(sr->Data);
            resp.PushPromise = sr->PushPromise;
            resp.Charset = sr->Charset();
            resp.Status = sr->Status();
            resp.Headers = std::move(sr->HeaderLines);
            FOnHTTP2Response(this, Connection.get(), req, resp);
          });
}

void TqorHTTP2CLient_Base::NotifyHTTP2ResponseFragment(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                                       std::shared_ptr<const TqorHTTP2Request> Request,
                                                       std::string Bytes) {
  if (!FOnHTTP2ResponseFragment) return;
  Deliver(ekResponseFragment, NotifyEvents() == neSynchronous,
          [this, Connection, Request, b = std::move(Bytes)]() mutable {
            if (!FOnHTTP2ResponseFragment) return;
            TqorHTTP2RequestProperty req;
            if (Request) {
              req.Method = Request->Method();
              req.URL = Request->URL();
              req.Request = Request;
            }
            TqorHTTP2ResponseFragmentProperty frag;
            frag.Bytes = std::move(b);  // raised once
            FOnHTTP2ResponseFragment(this, Connection.get(), req, frag);
          });
}

void TqorHTTP2CLient_Base::NotifyHTTP2Authorization(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                                    std::shared_ptr<TqorHTTP2StreamResponse> StreamResponse) {
  Deliver(ekAuthorization, true, [this, Connection, sr = std::move(StreamResponse)]() mutable {
    DoHTTP2Authorization(Connection.get(), std::move(sr));
  });
}

void TqorHTTP2CLient_Base::NotifyHTTP2BeforeRequest(TqorHTTP2ConnectionClient* Connection, TqorStringList& Headers) {
  if (!FOnHTTP2BeforeRequest) return;
  // The edited list comes back through shared state, so a handler that runs
  // late (behind an outer dispatch) never writes into a finished call.
  auto list = std::make_shared<TqorStringList>();
  list->Assign(Headers);
  auto keep = Connection ? Connection->shared_from_this() : nullptr;
  Deliver(ekBeforeRequest, true, [this, keep, list] {
    if (FOnHTTP2BeforeRequest) FOnHTTP2BeforeRequest(this, keep.get(), *list);
  });
  Headers.Assign(*list);
}

void TqorHTTP2CLient_Base::NotifyHTTP2GoAway(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                             const TqorHTTP2GoAwayProperty& GoAway) {
  if (!FOnHTTP2GoAway) return;
  Deliver(ekGoAway, NotifyEvents() == neSynchronous, [this, Connection, GoAway] {
    if (FOnHTTP2GoAway) FOnHTTP2GoAway(this, Connection.get(), GoAway);
  });
}

void TqorHTTP2CLient_Base::NotifyHTTP2PendingRequests(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                                      bool& aReconnect, bool& aClear) {
  if (!FOnHTTP2PendingRequests) return;
  auto answer = std::make_shared<std::pair<bool, bool>>(aReconnect, aClear);
  Deliver(ekPendingRequests, true, [this, Connection, answer] {
    if (FOnHTTP2PendingRequests) FOnHTTP2PendingRequests(this, Connection.get(), answer->first, answer->second);
  });
  aReconnect = answer->first;
  aClear = answer->second;
}

bool TqorHTTP2CLient_Base::NotifyHTTP2PushPromise(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                                  const TqorHTTP2PushPromiseProperty& PushPromise) {
  if (!FOnHTTP2PushPromise) return false;
  auto cancel = std::make_shared<bool>(false);
  Deliver(ekPushPromise, true, [this, Connection, PushPromise, cancel] {
    if (FOnHTTP2PushPromise) FOnHTTP2PushPromise(this, Connection.get(), PushPromise, *cancel);
  });
  return *cancel;
}

void TqorHTTP2CLient_Base::NotifyHTTP2RSTStream(std::shared_ptr<TqorHTTP2ConnectionClient> Connection,
                                                const TqorHTTP2RSTStreamProperty& RSTStream) {
  if (!FOnHTTP2RSTStream) return;
  Deliver(ekRSTStream, true, [this, Connection, RSTStream] {
    if (FOnHTTP2RSTStream) FOnHTTP2RSTStream(this, Connection.get(), RSTStream);
  });
}
