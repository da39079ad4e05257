#include "common/qorTimer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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
  std::thread::id ThreadId;
  TqorTimer* Owner = nullptr;
};

namespace {
void TimerLoop(std::shared_ptr<TqorTimer::State> S);
}

TqorTimer::TqorTimer(std::string DebugName) : FState(std::make_shared<State>()) {
  FState->Name = std::move(DebugName);
  FState->Owner = this;
  // Hold the lock while starting so the loop sees ThreadId published.
  std::lock_guard lock(FState->Lock);
  std::thread worker([s = FState] { TimerLoop(s); });
  FState->ThreadId = worker.get_id();
  // The destructor waits for the loop to end instead of joining, so that the
  // timer can also be released from inside its own tick.
  worker.detach();
}

TqorTimer::~TqorTimer() {
  std::unique_lock lock(FState->Lock);
  FState->Terminated = true;
  FState->Enabled = false;
  FState->Owner = nullptr;
  FState->OnTimer = nullptr;
  FState->OnException = nullptr;
  FState->Wake.notify_all();
  if (std::this_thread::get_id() == FState->ThreadId) return;  // released by its own tick
  // Wait until the thread has left any running tick (it clears ThreadId).
  FState->Wake.wait(lock, [&] { return FState->ThreadId == std::thread::id(); });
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
  S->ThreadId = std::thread::id();
  S->Wake.notify_all();
}
}  // namespace
