// The inbox between the connections' threads and the sending thread.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "google/qorHTTP_Google_Bulk_Inbox.h"

namespace {

using TEvent = TqorFCMBulkInbox::TEvent;

// Checks that events pushed one at a time and as a batch reach a consumer blocked on Wake, in push
// order. The consumer sets Waiting under Lock and starts the pusher before it waits, which
// releases Lock.
TEST(BulkInbox, APushWakesTheWaitingSenderAndABatchArrivesWholeInOrder) {
  TqorFCMBulkInbox inbox;
  std::vector<TEvent> got;
  std::thread other;
  {
    std::unique_lock l(inbox.Lock);
    inbox.Waiting = true;
    other = std::thread([&] {
      TEvent one;
      one.Serial = 1;
      inbox.Push(std::move(one));
      std::vector<TEvent> batch(3);
      for (size_t i = 0; i < batch.size(); ++i) batch[i].Serial = 2 + i;
      inbox.Push(batch);
      EXPECT_TRUE(batch.empty());  // handed over, capacity kept for the next
      std::vector<TEvent> none;
      inbox.Push(none);
    });
    // After 10 s the wait ends anyway, so missing events fail the size check instead of hanging
    // the test.
    inbox.Wake.wait_for(l, std::chrono::seconds(10), [&] { return inbox.Events.size() >= 4; });
    inbox.Waiting = false;
    got.swap(inbox.Events);
  }
  other.join();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Serial, 1 + i);
}

}  // namespace
