// The request client's events: the hand-over to the main thread, the
// connection's handlers and the notifiers that raise each event.

#include <exception>
#include <utility>

#include "common/qorDispatcher.h"
#include "http/qorHTTP2_Client.h"

namespace {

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

// ================================================================ event hand-over

// One list per event kind. A queued hand-over may run after the client is
// gone, so it holds the hub only weakly.
struct TqorHTTP2CLient_Base::EventHub {
  TqorRankedMutex Lock{lrEventHub, "TqorHTTP2CLient_Base::EventHub::Lock"};
  std::deque<std::function<void()>> Items[ekCount];
  bool Running[ekCount] = {};
  // The hub's newest dispatch queued to the main thread and not yet begun,
  // and its kind: an event of that kind joins it instead of queueing one
  // more (a burst of replies wakes the main thread once), and none of
  // another kind is queued between them, so the order of kinds holds.
  // Only while that dispatcher is the one installed: a replaced one may
  // never run what it holds.
  uint64_t Queued = 0;
  int QueuedKind = -1;
  std::weak_ptr<TqorMainThreadDispatcher> QueuedTo;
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

std::shared_ptr<TqorHTTP2CLient_Base::EventHub> TqorHTTP2CLient_Base::NewEventHub() {
  return std::make_shared<EventHub>();
}

void TqorHTTP2CLient_Base::AbandonEvents() {
  if (!FHub) return;
  {
    std::lock_guard lock(FHub->WaitLock);
    FHub->Abandoned = true;
  }
  FHub->WaitWake.notify_all();
}

bool TqorHTTP2CLient_Base::DeliversInPlace() const {
  return NotifyEvents() == neNoSync || !qorGetMainThreadDispatcher();
}

void TqorHTTP2CLient_Base::HandOver(EventKind Kind, bool Synchronised, std::function<void()> Raise) {
  const auto dispatcher = qorGetMainThreadDispatcher();
  uint64_t serial;
  {
    std::lock_guard lock(FHub->Lock);
    FHub->Items[Kind].push_back(std::move(Raise));
    if (!Synchronised && dispatcher && FHub->QueuedKind == Kind && FHub->QueuedTo.lock() == dispatcher)
      return;  // the queued dispatch raises it
    serial = ++FHub->Queued;
    FHub->QueuedKind = Synchronised ? -1 : Kind;
    FHub->QueuedTo = dispatcher;
  }
  std::weak_ptr<EventHub> weak = FHub;
  auto dispatch = [weak, Kind, serial] {
    auto hub = weak.lock();
    if (!hub) return;
    {
      // Begun: what comes now needs a dispatch of its own.
      std::lock_guard lock(hub->Lock);
      if (hub->Queued == serial) hub->QueuedKind = -1;
    }
    hub->Dispatch(Kind);
  };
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
