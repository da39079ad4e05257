#pragma once
// Hand-over of calls to the main thread. The program installs a dispatcher
// (the window installs one onto its GUI thread); tests install one they pump.
// With none installed, calls run at once on the thread that raises them.

#include <functional>
#include <memory>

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
