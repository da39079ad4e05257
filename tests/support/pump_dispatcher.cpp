/*
 * Hands calls from other threads to the thread that built the dispatcher, which runs them in order
 * when it pumps. One mutex guards the queue and the shutdown flag, and one condition variable
 * serves both pumping and waiting threads, hence notify_all. Calls always run with the mutex
 * released, so they may queue more.
 */
#include "support/pump_dispatcher.h"

#include <atomic>
#include <exception>
#include <memory>

TqorPumpDispatcher::TqorPumpDispatcher() : FMainThread(std::this_thread::get_id()) {}

bool TqorPumpDispatcher::IsMainThread() const { return std::this_thread::get_id() == FMainThread; }

void TqorPumpDispatcher::Queue(std::function<void()> Call) {
  {
    std::lock_guard lock(FLock);
    if (!FShutdown) {
      FCalls.push_back(std::move(Call));
      FWake.notify_all();
      return;
    }
  }
  Call();
}

void TqorPumpDispatcher::Synchronize(std::function<void()> Call) {
  // Waiting here on the main thread would hang, as the waiter is the one who has to pump.
  if (IsMainThread()) {
    Call();
    return;
  }
  // Shared ownership, because shutdown can release the waiter while the queued lambda still has to
  // write to both.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto failure = std::make_shared<std::exception_ptr>();
  std::unique_lock lock(FLock);
  if (FShutdown) {
    lock.unlock();
    Call();
    return;
  }
  FCalls.push_back([this, done, failure, call = std::move(Call)] {
    try {
      call();
    } catch (...) {
      *failure = std::current_exception();
    }
    // Setting the flag under the lock keeps the wake-up from falling between the waiter's check
    // and its sleep.
    std::lock_guard l(FLock);
    done->store(true);
    FWake.notify_all();
  });
  FWake.notify_all();
  FWake.wait(lock, [&] { return done->load() || FShutdown; });
  lock.unlock();
  if (*failure) std::rethrow_exception(*failure);
}

size_t TqorPumpDispatcher::Pump() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard lock(FLock);
      if (FCalls.empty()) break;
      call = std::move(FCalls.front());
      FCalls.pop_front();
    }
    call();
    ++ran;
  }
  return ran;
}

bool TqorPumpDispatcher::PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  for (;;) {
    Pump();
    if (Done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return Done();
    // Done may turn true on another thread without a queued call, so wake
    // at least every few milliseconds to look at it (a test helper only).
    std::unique_lock lock(FLock);
    FWake.wait_for(lock, std::chrono::milliseconds(5), [&] { return !FCalls.empty(); });
  }
}

void TqorPumpDispatcher::Shutdown() {
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard lock(FLock);
    FShutdown = true;
    rest.swap(FCalls);
    FWake.notify_all();
  }
  for (auto& c : rest) c();
}
