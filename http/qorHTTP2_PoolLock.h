#pragma once
// The lock of a pool of records: held for a few instructions by the thread
// that takes and the one that gives back, so a waiter spins briefly rather
// than sleeping in the kernel and being woken by the other.

#include <atomic>
#include <thread>

class TqorHTTP2PoolLock {
 public:
  void lock() {
    for (int spins = 0; FHeld.exchange(true, std::memory_order_acquire); ++spins) {
      while (FHeld.load(std::memory_order_relaxed)) {
        // The holder may have been descheduled: let it run.
        if (++spins > 64) std::this_thread::yield();
      }
    }
  }
  void unlock() { FHeld.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> FHeld{false};
};
