/*
 * Runs calls on the GUI thread by posting them to an object that lives there, or on the calling
 * thread once shut down. FLock guards the shutdown flag and the claim on each waiting call, so
 * such a call runs once, whichever side takes it.
 */
#include "app/qorQtDispatcher.h"

#include <QCoreApplication>
#include <QThread>
#include <exception>

struct TqorQtDispatcher::TPending {
  std::function<void()> Call;
  bool Claimed = false;  // taken by the GUI thread or by Shutdown's waiter
  bool Finished = false;
  std::exception_ptr Failure;
};

TqorQtDispatcher::TqorQtDispatcher() : FContext(std::make_unique<QObject>()) {}

TqorQtDispatcher::~TqorQtDispatcher() { Shutdown(); }

bool TqorQtDispatcher::IsMainThread() const { return QThread::currentThread() == FContext->thread(); }

void TqorQtDispatcher::Queue(std::function<void()> Call) {
  {
    std::lock_guard lock(FLock);
    if (!FShutdown) {
      // Posted under the lock, so Shutdown cannot fall between the test and the post.
      QMetaObject::invokeMethod(FContext.get(), std::move(Call), Qt::QueuedConnection);
      return;
    }
  }
  Call();
}

void TqorQtDispatcher::Synchronize(std::function<void()> Call) {
  if (IsMainThread()) {
    Call();
    return;
  }
  auto pending = std::make_shared<TPending>();
  pending->Call = std::move(Call);
  std::unique_lock lock(FLock);
  if (!FShutdown) {
    QMetaObject::invokeMethod(
        FContext.get(),
        [this, pending] {
          {
            std::lock_guard claim(FLock);
            // After Shutdown the waiter may have taken the call; a late event then does nothing.
            if (pending->Claimed) return;
            pending->Claimed = true;
          }
          try {
            pending->Call();
          } catch (...) {
            // Kept for the waiting thread to rethrow, so it does not pass through Qt's event loop.
            pending->Failure = std::current_exception();
          }
          std::lock_guard done(FLock);
          pending->Finished = true;
          FDone.notify_all();
        },
        Qt::QueuedConnection);
    // A call the GUI thread has claimed is waited for even after Shutdown, as it may be running.
    FDone.wait(lock, [&] { return pending->Finished || (FShutdown && !pending->Claimed); });
  }
  if (!pending->Finished) {
    pending->Claimed = true;
    lock.unlock();
    pending->Call();
    return;
  }
  lock.unlock();
  if (pending->Failure) std::rethrow_exception(pending->Failure);
}

void TqorQtDispatcher::Shutdown() {
  std::lock_guard lock(FLock);
  FShutdown = true;
  FDone.notify_all();
}
