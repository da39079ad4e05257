#pragma once
// Hand-over of the components' calls onto the Qt GUI thread.

#include <QObject>
#include <condition_variable>
#include <mutex>

#include "common/qorDispatcher.h"

class TqorQtDispatcher : public TqorMainThreadDispatcher {
 public:
  // Made on the GUI thread; calls run there through its event loop.
  TqorQtDispatcher();
  ~TqorQtDispatcher() override;

  void Queue(std::function<void()> Call) override;
  // Waits until the GUI thread has run Call, or until Shutdown.
  void Synchronize(std::function<void()> Call) override;
  bool IsMainThread() const override;

  // Once the event loop has ended: later calls run on their own thread, and
  // threads waiting in Synchronize run theirs there, so none waits for a
  // loop that no longer runs.
  void Shutdown();

 private:
  struct TPending;
  std::unique_ptr<QObject> FContext;
  std::mutex FLock;
  std::condition_variable FDone;
  bool FShutdown = false;
};
