#include "http/qorHTTP2_Client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "common/qorCharset.h"
#include "common/qorUUID.h"

namespace {

constexpr int kCommandTimeoutMs = 10000;
// Sending again a synchronous request that never left, on a new connection.
constexpr int kNotSentRetries = 2;
// How long an asynchronous verb waits for room in a full send queue.
constexpr int kRoomWaitMs = 10000;

}  // namespace

// ================================================================ client

TqorHTTP2CLient_Base::TqorHTTP2CLient_Base(TqorComponent_Base* AOwner)
    : TqorTCPComponent(AOwner),
      FTokenHook([this](TqorPersistent* Sender, const std::string& TokenType, const std::string& Token,
                        const std::string& Data) { OnAuthTokenEvent(Sender, TokenType, Token, Data); },
                 [this](TqorPersistent* Sender, const std::string& Error, const std::string& ErrorDescription,
                        const std::string& Data) { OnAuthTokenErrorEvent(Sender, Error, ErrorDescription, Data); }),
      FHub(NewEventHub()),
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
  AbandonEvents();
  StopWorker();
  JoinRetiredWorkers();
  FTransport.Shutdown();
}

TqorHTTP2Response* TqorHTTP2CLient_Base::Response() const {
  auto c = Connection();
  // The caller reads through the pointer: keep that connection object alive
  // until the next call, even when the connection ends meanwhile.
  std::lock_guard lock(FNotesLock);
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
    std::lock_guard lock(FNotesLock);
    if (FLastURL && FLastURL->URL == URL) return FLastURL;
  }
  auto parts = std::make_shared<TURLParts>();
  parts->URL = URL;
  parts->Ok = ParseURL(URL, parts->Protocol, parts->Host, parts->Port, parts->Path);
  std::lock_guard lock(FNotesLock);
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
    auto snapshot = conn->Records().Take();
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
  std::lock_guard lock(FNotesLock);
  return FNoReplyReason;
}

void TqorHTTP2CLient_Base::SetNoReplyReason(const std::string& Value) {
  std::lock_guard lock(FNotesLock);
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
