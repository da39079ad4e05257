#pragma once
// Hand-over of calls to the main thread. The program installs a dispatcher
// (the window installs one onto its GUI thread); tests install a pumpable one.
// With none installed, calls run at once on the thread that raises them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TqorMainThreadDispatcher {
 public:
  virtual ~TqorMainThreadDispatcher() = default;
  // Runs Call on the main thread later; the caller goes on at once.
  virtual void Queue(std::function<void()> Call) = 0;
  // Runs Call on the main thread and waits until it has run. Called on the
  // main thread itself, runs Call directly.
  virtual void Synchronize(std::function<void()> Call) = 0;
  virtual bool IsMainThread() const = 0;
};

// Installs (or, with nullptr, removes) the process-wide dispatcher.
void qorSetMainThreadDispatcher(std::shared_ptr<TqorMainThreadDispatcher> Dispatcher);
std::shared_ptr<TqorMainThreadDispatcher> qorGetMainThreadDispatcher();
// Queue / Synchronize through the installed dispatcher, or run at once.
void qorQueueToMainThread(std::function<void()> Call);
void qorSynchronizeWithMainThread(std::function<void()> Call);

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
