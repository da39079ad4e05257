/*
 * Joins threads handed over by others on one helper thread, started with the first of them. A
 * queue under a mutex links the two sides, and at program exit the destructor waits until it is
 * drained.
 */
#include "common/qorThread.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

class Reaper {
 public:
  ~Reaper() {
    std::thread worker;
    {
      std::lock_guard lock(FLock);
      FStopping = true;
      // Taken out under the lock but joined outside it, as the worker needs the lock to finish.
      worker = std::move(FWorker);
    }
    FWake.notify_all();
    // The worker joins what is queued before it ends.
    if (worker.joinable()) worker.join();
    for (auto& t : FQueue)
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }

  void Adopt(std::thread Thread) {
    if (!Thread.joinable()) return;
    std::lock_guard lock(FLock);
    FQueue.push_back(std::move(Thread));
    if (!FWorker.joinable() && !FStopping) FWorker = std::thread([this] { Run(); });
    FWake.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(FLock);
    for (;;) {
      FWake.wait(lock, [this] { return FStopping || !FQueue.empty(); });
      // Empty here means stopping, so queued threads are joined first.
      if (FQueue.empty()) return;
      std::thread next = std::move(FQueue.front());
      FQueue.pop_front();
      // Released so that Adopt need not wait for a long join.
      lock.unlock();
      next.join();
      lock.lock();
    }
  }

  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::thread> FQueue;
  std::thread FWorker;
  bool FStopping = false;
};

Reaper& TheReaper() {
  static Reaper reaper;
  return reaper;
}

}  // namespace

void qorJoinLater(std::thread Thread) { TheReaper().Adopt(std::move(Thread)); }
