/*
 * Runs timers on real threads and checks how calls reach the main thread through a dispatcher.
 * Results come back through promises and atomics, and waits with a five-second limit turn a lost
 * tick or call into a failure. In the dispatcher tests the test thread plays the main thread and
 * must pump while another thread waits on it. An installed dispatcher is shared state and is taken
 * out again at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/qorTimer.h"
#include "support/pump_dispatcher.h"

namespace {

using namespace std::chrono_literals;

TEST(Timer, TicksOnItsOwnThreadAndStopsFromItsTick) {
  TqorTimer timer("test");
  std::promise<std::thread::id> ticked;
  std::atomic<int> ticks{0};
  timer.SetInterval(20);
  timer.SetOnTimer([&](TqorTimer& t) {
    EXPECT_TRUE(t.InTimerThread());
    t.SetEnabled(false);
    // A promise takes one value only; a second set_value would throw, so an unexpected further
    // tick is just counted.
    if (ticks++ == 0) ticked.set_value(std::this_thread::get_id());
  });
  timer.SetEnabled(true);
  auto f = ticked.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  EXPECT_FALSE(timer.Enabled());
  EXPECT_EQ(ticks.load(), 1);
}

TEST(Timer, ExceptionFromTickGoesToHandler) {
  TqorTimer timer;
  std::promise<std::string> caught;
  timer.SetInterval(10);
  timer.SetOnTimer([](TqorTimer& t) {
    // Disabled before the throw, so the handler fills its promise once.
    t.SetEnabled(false);
    throw std::runtime_error("tick failed");
  });
  timer.SetOnException([&](TqorTimer&, std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      caught.set_value(ex.what());
    }
  });
  timer.SetEnabled(true);
  auto f = caught.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "tick failed");
}

// Here reset() runs the destructor on the timer's own thread. It cannot wait for the running tick
// as it does for other callers, since that tick is waiting for it. The tick still uses its
// captures afterwards, so the function object has to outlive the timer.
TEST(Timer, ReleasedFromItsOwnTick) {
  auto timer = std::make_unique<TqorTimer>();
  std::promise<void> released;
  std::mutex m;
  timer->SetInterval(10);
  timer->SetOnTimer([&](TqorTimer&) {
    std::lock_guard lock(m);
    timer.reset();
    released.set_value();
  });
  timer->SetEnabled(true);
  ASSERT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
  // The tick signals while still holding the mutex, so this waits until it has let go before
  // reading the pointer.
  std::lock_guard lock(m);
  EXPECT_EQ(timer, nullptr);
}

TEST(Timer, DestructorWaitsForARunningTick) {
  std::atomic<bool> tickDone{false};
  std::promise<void> inTick;
  {
    TqorTimer timer;
    timer.SetInterval(5);
    timer.SetOnTimer([&](TqorTimer& t) {
      t.SetEnabled(false);
      inTick.set_value();
      std::this_thread::sleep_for(50ms);
      tickDone = true;
    });
    timer.SetEnabled(true);
    // Leaves the block only once the tick is running, so the destructor meets it during its sleep.
    // The flag is set after the sleep and is true below only if the destructor waited.
    inTick.get_future().wait();
  }
  EXPECT_TRUE(tickDone.load());
}

// Threads of this process, as the kernel lists them.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Timer, StartsItsThreadWhenFirstEnabledAndOnlyOnce) {
  const size_t before = ThreadCount();
  std::vector<std::unique_ptr<TqorTimer>> timers;
  for (int i = 0; i < 4; ++i) {
    timers.push_back(std::make_unique<TqorTimer>());
    // Long enough that no tick falls within the test.
    timers.back()->SetInterval(60000);
  }
  // Made, given an interval, never enabled: no thread yet.
  EXPECT_EQ(ThreadCount(), before);
  for (auto& t : timers) EXPECT_FALSE(t->ThreadStarted());
  timers[0]->SetEnabled(true);
  EXPECT_TRUE(timers[0]->ThreadStarted());
  EXPECT_FALSE(timers[1]->ThreadStarted());
  // Counted after the first start: a sanitizer may add a thread of its own then.
  const size_t started = ThreadCount();
  EXPECT_GT(started, before);
  timers[0]->SetEnabled(false);
  timers[0]->SetEnabled(true);
  EXPECT_EQ(ThreadCount(), started) << "enabling again started another thread";
}

TEST(Dispatcher, NoneInstalledRunsAtOnce) {
  // With no dispatcher both kinds of call run before they return, so a plain int can be read at
  // once.
  qorSetMainThreadDispatcher(nullptr);
  int ran = 0;
  qorQueueToMainThread([&] { ++ran; });
  qorSynchronizeWithMainThread([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(Dispatcher, QueuedAndSynchronisedCallsRunOnThePumpingThread) {
  auto d = std::make_shared<TqorPumpDispatcher>();
  qorSetMainThreadDispatcher(d);
  const auto mainId = std::this_thread::get_id();
  std::vector<int> order;
  std::atomic<bool> syncReturned{false};
  std::thread other([&] {
    qorQueueToMainThread([&] {
      EXPECT_EQ(std::this_thread::get_id(), mainId);
      order.push_back(1);
    });
    qorSynchronizeWithMainThread([&] {
      EXPECT_EQ(std::this_thread::get_id(), mainId);
      order.push_back(2);
    });
    syncReturned = true;
  });
  // Pumping has to come before join: the other thread is blocked in its synchronised call until
  // this thread runs it. The vector needs no lock, as both calls append to it from here.
  EXPECT_TRUE(d->PumpUntil([&] { return syncReturned.load(); }, 5s));
  other.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // On the main thread itself, a synchronised call runs directly.
  int direct = 0;
  // Queueing to itself and then waiting would block this thread for good.
  qorSynchronizeWithMainThread([&] { ++direct; });
  EXPECT_EQ(direct, 1);
  qorSetMainThreadDispatcher(nullptr);
}

TEST(Dispatcher, SynchronisedExceptionReachesTheCaller) {
  auto d = std::make_shared<TqorPumpDispatcher>();
  std::atomic<bool> threw{false};
  std::thread other([&] {
    try {
      // Thrown on the pumping thread but caught on the calling one. Were it to escape from the
      // pump instead, the flag would stay false.
      d->Synchronize([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
  });
  EXPECT_TRUE(d->PumpUntil([&] { return threw.load(); }, 5s));
  other.join();
}

}  // namespace
