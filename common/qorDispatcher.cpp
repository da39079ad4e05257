/*
 * Passes calls to the installed dispatcher, or runs them at once on the calling thread. The lock
 * covers only the pointer: callers work on their own shared_ptr copy, so a dispatcher replaced
 * meanwhile lives until the call returns.
 */
#include "common/qorDispatcher.h"

#include <mutex>

namespace {
std::mutex gDispatcherLock;
std::shared_ptr<TqorMainThreadDispatcher> gDispatcher;
}  // namespace

void qorSetMainThreadDispatcher(std::shared_ptr<TqorMainThreadDispatcher> Dispatcher) {
  std::lock_guard lock(gDispatcherLock);
  gDispatcher = std::move(Dispatcher);
}

std::shared_ptr<TqorMainThreadDispatcher> qorGetMainThreadDispatcher() {
  std::lock_guard lock(gDispatcherLock);
  return gDispatcher;
}

void qorQueueToMainThread(std::function<void()> Call) {
  if (auto d = qorGetMainThreadDispatcher())
    d->Queue(std::move(Call));
  else
    Call();
}

void qorSynchronizeWithMainThread(std::function<void()> Call) {
  if (auto d = qorGetMainThreadDispatcher())
    d->Synchronize(std::move(Call));
  else
    Call();
}
