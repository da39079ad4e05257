#include "common/qorTimer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/qorThread.h"

struct TqorTimer::State {
  std::string Name;
  mutable std::mutex Lock;
  std::condition_variable Wake;
  uint32_t Interval = 1000;
  bool Enabled = false;
  bool Terminated = false;
  uint64_t Generation = 0;  // bumped on every (re)arm so a wait restarts
  TTickEvent OnTimer;
  TExceptionEvent OnException;
  std::thread Thread;  // started when the timer is first enabled
  std::thread::id ThreadId;
  TqorTimer* Owner = nullptr;
};

namespace {
void TimerLoop(std::shared_ptr<TqorTimer::State> S);
}

TqorTimer::TqorTimer(std::string DebugName) : FState(std::make_shared<State>()) {
  FState->Name = std::move(DebugName);
  FState->Owner = this;
}

TqorTimer::~TqorTimer() {
  std::thread worker;
  {
    std::lock_guard lock(FState->Lock);
    FState->Terminated = true;
    FState->Enabled = false;
    FState->Owner = nullptr;
    FState->OnTimer = nullptr;
    FState->OnException = nullptr;
    worker = std::move(FState->Thread);
  }
  FState->Wake.notify_all();
  if (!worker.joinable()) return;
  // Released by its own tick: the loop ends when the tick returns, and is
  // joined then. Otherwise this waits for a running tick to end.
  if (worker.get_id() == std::this_thread::get_id())
    qorJoinLater(std::move(worker));
  else
    worker.join();
}

uint32_t TqorTimer::Interval() const {
  std::lock_guard lock(FState->Lock);
  return FState->Interval;
}

void TqorTimer::SetInterval(uint32_t Milliseconds) {
  std::lock_guard lock(FState->Lock);
  FState->Interval = Milliseconds;
  ++FState->Generation;
  FState->Wake.notify_all();
}

bool TqorTimer::Enabled() const {
  std::lock_guard lock(FState->Lock);
  return FState->Enabled;
}

void TqorTimer::SetEnabled(bool Value) {
  std::lock_guard lock(FState->Lock);
  FState->Enabled = Value;
  ++FState->Generation;
  // The loop takes the lock before it looks at the state, so it sees
  // ThreadId published.
  if (Value && !FState->Thread.joinable() && !FState->Terminated) {
    FState->Thread = std::thread([s = FState] { TimerLoop(s); });
    FState->ThreadId = FState->Thread.get_id();
  }
  FState->Wake.notify_all();
}

void TqorTimer::SetOnTimer(TTickEvent Handler) {
  std::lock_guard lock(FState->Lock);
  FState->OnTimer = std::move(Handler);
}

void TqorTimer::SetOnException(TExceptionEvent Handler) {
  std::lock_guard lock(FState->Lock);
  FState->OnException = std::move(Handler);
}

const std::string& TqorTimer::DebugName() const { return FState->Name; }

bool TqorTimer::InTimerThread() const {
  std::lock_guard lock(FState->Lock);
  return std::this_thread::get_id() == FState->ThreadId;
}

bool TqorTimer::ThreadStarted() const {
  std::lock_guard lock(FState->Lock);
  return FState->Thread.joinable();
}

namespace {
void TimerLoop(std::shared_ptr<TqorTimer::State> S) {
  std::unique_lock lock(S->Lock);
  while (!S->Terminated) {
    if (!S->Enabled) {
      S->Wake.wait(lock, [&] { return S->Terminated || S->Enabled; });
      continue;
    }
    const uint64_t gen = S->Generation;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(S->Interval);
    const bool changed = S->Wake.wait_until(lock, deadline, [&] { return S->Terminated || S->Generation != gen; });
    if (changed) continue;
    auto tick = S->OnTimer;
    auto onError = S->OnException;
    TqorTimer* owner = S->Owner;
    if (!tick || owner == nullptr) continue;
    lock.unlock();
    try {
      tick(*owner);
    } catch (...) {
      // The owner may have been released by the tick; the handler copy is ours.
      std::unique_lock l2(S->Lock);
      TqorTimer* stillOwner = S->Owner;
      l2.unlock();
      if (onError && stillOwner) onError(*stillOwner, std::current_exception());
    }
    lock.lock();
  }
}
}  // namespace
