// The Qt hand-over of the components' calls onto the GUI thread.

#include <QThread>
#include <QtTest>
#include <atomic>
#include <thread>

#include "app/qorQtDispatcher.h"
#include "common/qorBase_Classes.h"

class TDispatcherTest : public QObject {
  Q_OBJECT

 private slots:
  void queueRunsOnGUIThreadLater();
  void synchronizeWaitsForGUIThread();
  void synchronizePassesExceptionsBack();
  void synchronizeOnGUIThreadRunsAtOnce();
  void shutdownReleasesWaiters();
};

void TDispatcherTest::queueRunsOnGUIThreadLater() {
  TqorQtDispatcher d;
  std::atomic<bool> ran{false};
  std::atomic<bool> onGUI{false};
  std::thread([&] {
    QVERIFY(!d.IsMainThread());
    d.Queue([&] {
      onGUI = QThread::currentThread() == QCoreApplication::instance()->thread();
      ran = true;
    });
  }).join();
  QVERIFY(!ran);  // not before the loop runs
  QTRY_VERIFY_WITH_TIMEOUT(ran, 5000);
  QVERIFY(onGUI);
}

void TDispatcherTest::synchronizeWaitsForGUIThread() {
  TqorQtDispatcher d;
  std::atomic<int> order{0};
  int seenInCall = -1, seenAfter = -1;
  bool onGUI = false;
  std::thread worker([&] {
    d.Synchronize([&] {
      onGUI = QThread::currentThread() == QCoreApplication::instance()->thread();
      seenInCall = order++;
    });
    seenAfter = order++;
  });
  QTRY_VERIFY_WITH_TIMEOUT(order == 2, 5000);
  worker.join();
  QVERIFY(onGUI);
  QCOMPARE(seenInCall, 0);
  QCOMPARE(seenAfter, 1);
}

void TDispatcherTest::synchronizePassesExceptionsBack() {
  TqorQtDispatcher d;
  std::atomic<bool> done{false};
  std::string caught;
  std::thread worker([&] {
    try {
      d.Synchronize([] { throw Exception("raised on the GUI thread"); });
    } catch (const Exception& e) {
      caught = e.what();
    }
    done = true;
  });
  QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
  worker.join();
  QCOMPARE(caught, std::string("raised on the GUI thread"));
}

void TDispatcherTest::synchronizeOnGUIThreadRunsAtOnce() {
  TqorQtDispatcher d;
  bool ran = false;
  d.Synchronize([&] { ran = true; });
  QVERIFY(ran);
}

void TDispatcherTest::shutdownReleasesWaiters() {
  // The GUI thread no longer runs its loop: a waiting caller must not hang.
  TqorQtDispatcher d;
  std::atomic<bool> done{false};
  std::atomic<bool> ranOnWorker{false};
  std::thread worker([&] {
    const auto self = std::this_thread::get_id();
    d.Synchronize([&] { ranOnWorker = std::this_thread::get_id() == self; });
    done = true;
  });
  // Give the worker time to queue and wait, without running the loop.
  QThread::msleep(100);
  QVERIFY(!done);
  d.Shutdown();
  worker.join();
  QVERIFY(done);
  QVERIFY(ranOnWorker);
  // The queued copy, run later by the loop, does not run the call again.
  ranOnWorker = false;
  QCoreApplication::processEvents();
  QVERIFY(!ranOnWorker);
  // After shutdown calls run where they are made.
  bool queued = false;
  d.Queue([&] { queued = true; });
  QVERIFY(queued);
}

QTEST_GUILESS_MAIN(TDispatcherTest)
#include "dispatcher_test.moc"
