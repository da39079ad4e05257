#pragma once
// A main-thread dispatcher for tests: the thread that made it is the "main
// thread" and runs the handed-over calls when it pumps.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/qorDispatcher.h"

// A dispatcher whose "main thread" is the thread that made it; that thread
// runs the handed-over calls when it calls Pump.
class TqorPumpDispatcher : public TqorMainThreadDispatcher {
 public:
  TqorPumpDispatcher();
  void Queue(std::function<void()> Call) override;
  void Synchronize(std::function<void()> Call) override;
  bool IsMainThread() const override;

  // Runs every call that is waiting; returns how many ran.
  size_t Pump();
  // Pumps until Done() is true or Timeout passes; returns Done().
  bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout);
  // Stops accepting calls: later Synchronize calls run on their own thread.
  void Shutdown();

 private:
  std::thread::id FMainThread;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FCalls;
  bool FShutdown = false;
};
