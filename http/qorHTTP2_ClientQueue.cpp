// The request client's send queue: the worker that submits queued requests,
// the pending list and its reply limits, requests given back by a
// connection, and the table that holds them by ID.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "common/qorDispatcher.h"
#include "common/qorThread.h"
#include "common/qorUUID.h"
#include "http/qorHTTP2_Client.h"

namespace {

// The most queued requests the worker submits under one flush hold.
constexpr size_t kWorkerBatch = 128;
// Streams the worker keeps in the engine: twice the peer's limit, so the
// next requests are ready as streams close, but not above this unless the
// limit itself is; before the peer's SETTINGS frame is in, this many.
// Beyond that a request waits in the send queue: thousands queued in the
// engine cost memory and cache misses, not speed.
constexpr size_t kEngineWindow = 1024;

}  // namespace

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
