// The bulk sender's scheduling decisions, with the time passed in: retries,
// resends, GOAWAY give-backs, reply bounds, reconnects and the rate bucket;
// and the tables that keep the attempts and streams in flight.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "google/qorHTTP_Google_Bulk_Schedule.h"

namespace {

using P = TqorFCMBulkPolicy;
// Puts the sender's decision rules and its in-memory tables through their edge cases without a
// network, threads or sleeps. Times are plain milliseconds given as arguments and mostly set
// relative to this fixed moment, so a limit can be tested on the exact millisecond and one beside
// it. The policy, growth and rate tests ask what to do at a given time; the attempt and stream
// tests check that lookups stay right while entries come and go; the last one checks the latency
// histogram.
constexpr int64_t kNow = 1000000;

// The wait doubles with the retries made and is scaled by Random: at 0.5 it is 500 ms after none
// and 16000 ms after five, 32 times as much. The deadline runs from the first send: 400500 +
// 600000 is 1000500, exactly kNow + 500, so that retry is still allowed.
TEST(BulkSchedule, RetryGoesAgainUntilItsRetriesOrItsDeadlineRunOut) {
  struct Case {
    const char* What;
    int MaxRetries, DeadlineMs;
    int Status, Retries;
    int64_t RetryAfterMs;
    double Random;
    // False lifts the retry limit for this attempt, yet Retries still sets the length of the wait.
    bool Counts;
    // Zero means never sent. No deadline is running then, so even a Retry-After of 9000000 ms is
    // accepted.
    int64_t FirstSentMs;
    bool Cancelling;
    P::TStep Step;
    // Compared just for bsAgain; the rows with another step carry 0 as a filler.
    int64_t DueMs;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"first retry, jittered under 1 s", 5, 600000, 503, 0, -1, 0.5, true, 990000, false, P::bsAgain, kNow + 500},
           {"retries spent", 5, 600000, 503, 5, -1, 0.5, true, 990000, false, P::bsGiveUp, 0},
           {"not counted: no limit", 5, 600000, 503, 5, -1, 0.5, false, 990000, false, P::bsAgain, kNow + 16000},
           {"due exactly at the deadline", 5, 600000, 503, 0, -1, 0.5, true, 400500, false, P::bsAgain, kNow + 500},
           {"due 1 ms past the deadline", 5, 600000, 503, 0, -1, 0.502, true, 400500, false, P::bsPastDeadline, 0},
           {"Retry-After beyond the deadline", 5, 600000, 429, 0, 120000, 0.0, true, 500000, false, P::bsPastDeadline,
            0},
           {"never sent: no deadline yet", 5, 600000, 429, 0, 9000000, 0.0, true, 0, false, P::bsAgain, kNow + 9000000},
           {"no deadline set", 5, 0, 503, 0, 120000, 0.0, true, 1, false, P::bsAgain, kNow + 120000},
           {"429 without Retry-After waits a minute", 5, 600000, 429, 0, -1, 0.0, true, 990000, false, P::bsAgain,
            kNow + 60000},
           {"a Cancel stops it", 5, 600000, 503, 0, -1, 0.5, true, 990000, true, P::bsCancel, 0},
           {"spent retries win over a Cancel", 5, 600000, 503, 5, -1, 0.5, true, 990000, true, P::bsGiveUp, 0},
           {"no retries allowed", 0, 600000, 500, 0, -1, 0.5, true, 990000, false, P::bsGiveUp, 0},
       }) {
    SCOPED_TRACE(c.What);
    const P policy(c.MaxRetries, c.DeadlineMs, 10000, false);
    const P::TRetry r =
        policy.Retry(c.Status, c.Retries, c.RetryAfterMs, c.Random, c.Counts, c.FirstSentMs, c.Cancelling, kNow);
    EXPECT_EQ(r.Step, c.Step);
    // Holds for every step, so WaitMs and DueMs agree even when the message is given up.
    EXPECT_EQ(r.DueMs, kNow + r.WaitMs);
    if (c.Step == P::bsAgain) {
      EXPECT_EQ(r.DueMs, c.DueMs);
    }
  }
}

TEST(BulkSchedule, UnansweredMessagesGoAgainOnlyWhenAskedAndWhileAllowed) {
  struct Case {
    const char* What;
    bool Resend;
    int Retries;
    int64_t FirstSentMs;
    bool Cancelling;
    bool Resends;
    // Requeue does not look at the resend option: with it off, ResendsUnknown says no while
    // Requeue still says bsAgain. Retries, deadline and Cancel bind both.
    P::TStep Requeue;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"off by default", false, 0, 990000, false, false, P::bsAgain},
           {"asked", true, 0, 990000, false, true, P::bsAgain},
           {"retries spent", true, 3, 990000, false, false, P::bsGiveUp},
           {"past its deadline", true, 0, kNow - 600001, false, false, P::bsGiveUp},
           {"at its deadline", true, 0, kNow - 600000, false, true, P::bsAgain},
           {"cancelling", true, 0, 990000, true, false, P::bsCancel},
       }) {
    SCOPED_TRACE(c.What);
    const P policy(3, 600000, 10000, c.Resend);
    EXPECT_EQ(policy.ResendsUnknown(c.Retries, c.FirstSentMs, c.Cancelling, kNow), c.Resends);
    EXPECT_EQ(policy.Requeue(c.Retries, c.FirstSentMs, c.Cancelling, kNow), c.Requeue);
  }
}

TEST(BulkSchedule, GoAwayGiveBacksEndByTheDeadlineOrByACountWithoutOne) {
  // The arguments are the retry limit, the deadline, the reply bound and whether unknown messages
  // are resent; a deadline of 0 means there is none.
  const P withDeadline(5, 600000, 10000, false), without(5, 0, 10000, false);
  // With a deadline, any number of give-backs is fine until it passes.
  EXPECT_FALSE(withDeadline.GoAwayGivesUp(1000, kNow - 600000, kNow));
  EXPECT_TRUE(withDeadline.GoAwayGivesUp(1, kNow - 600001, kNow));
  EXPECT_FALSE(withDeadline.GoAwayGivesUp(1, 0, kNow));  // never sent
  // Without one, the eleventh give-back fails it, whatever the time.
  EXPECT_FALSE(without.GoAwayGivesUp(10, 1, kNow));
  EXPECT_TRUE(without.GoAwayGivesUp(11, 1, kNow));
}

// The result is the earlier of SentMs + ReplyMs and FirstSentMs + DeadlineMs. Sent at 5000, the
// reply bound gives 15000 against 601000; sent at 600000, it gives 610000 and the deadline wins.
// With neither bound the answer is 0, which means no due time.
TEST(BulkSchedule, AnAttemptIsDueAtItsReplyBoundOrItsDeadlineWhicheverComesFirst) {
  struct Case {
    const char* What;
    int DeadlineMs, ReplyMs;
    int64_t SentMs;
    // False once the input has its result: the deadline belongs to the input and drops out, while
    // the reply bound still limits the open stream.
    bool HasInput;
    int64_t FirstSentMs, Due;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"reply bound first", 600000, 10000, 5000, true, 1000, 15000},
           {"deadline first", 600000, 10000, 600000, true, 1000, 601000},
           {"no reply bound", 600000, 0, 5000, true, 1000, 601000},
           {"no deadline", 0, 10000, 5000, true, 1000, 15000},
           {"its input has its result", 600000, 10000, 600000, false, 1000, 610000},
           {"neither", 0, 0, 5000, true, 1000, 0},
           {"result given, no reply bound", 600000, 0, 5000, false, 1000, 0},
       }) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(P(5, c.DeadlineMs, c.ReplyMs, false).DueMs(c.SentMs, c.HasInput, c.FirstSentMs), c.Due);
  }
}

TEST(BulkSchedule, ReconnectsBackOffDoublingUpToAMinute) {
  // The wait is 1 s doubled per failure, up to six times. Six failures and thirty both give 64000
  // ms, so a long outage neither overflows nor stretches the wait further.
  for (const auto& [failures, after] : std::initializer_list<std::pair<int, int64_t>>{
           {0, 1000}, {1, 2000}, {2, 4000}, {5, 32000}, {6, 64000}, {30, 64000}}) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(P::ReconnectAtMs(failures, kNow), kNow + after);
  }
}

TEST(BulkSchedule, TheRateBucketLetsASecondsWorthGoAndThenOneAtATime) {
  TqorFCMBulkRate rate;
  rate.Start(120, kNow);  // 2 a second, 2 in a burst
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rate.Allows(kNow)) << i;
    rate.Take(kNow);
  }
  EXPECT_FALSE(rate.Allows(kNow));
  const int64_t next = rate.NextMs();
  // At two a second the next one is 500 ms away; the extra millisecond makes sure a sender that
  // wakes at this time finds a full token there and does not spin.
  EXPECT_EQ(next, kNow + 501);
  EXPECT_FALSE(rate.Allows(next - 2));
  EXPECT_TRUE(rate.Allows(next));
  rate.Take(next);
  // A long pause fills it to its size, no more.
  EXPECT_TRUE(rate.Allows(next + 3600000));
  // An hour would bring 7200 tokens, but the bucket holds 2, so two takes empty it again.
  rate.Take(next + 3600000);
  rate.Take(next + 3600000);
  EXPECT_FALSE(rate.Allows(next + 3600000));

  // Under one a second: one at a time, 2 s apart.
  TqorFCMBulkRate slow;
  // Half a message a second still has to leave room for one whole token, or nothing could ever go.
  slow.Start(30, kNow);
  ASSERT_TRUE(slow.Allows(kNow));
  slow.Take(kNow);
  EXPECT_FALSE(slow.Allows(kNow + 1999));
  const int64_t at = slow.NextMs();
  EXPECT_GE(at, kNow + 2000);
  EXPECT_LE(at, kNow + 2001);
  EXPECT_TRUE(slow.Allows(at));

  // No limit: always, and no wait.
  TqorFCMBulkRate none;
  none.Start(0, kNow);
  // Without a limit, taking any number leaves no debt behind.
  for (int i = 0; i < 1000; ++i) none.Take(kNow);
  EXPECT_TRUE(none.Allows(kNow));
  EXPECT_EQ(none.NextMs(), 0);
}

// At 36000 a minute a second's worth is 600, and nine tenths of that is 540: 540 sends count as
// reached, 539 do not. The answer lapses when that second is over, and without a limit it stays
// false.
TEST(BulkSchedule, TheRateCountsAsReachedOnceASecondCameNearIt) {
  // 600 a second: the first second's burst is no reason for more connections.
  struct Case {
    const char* What;
    int PerMinute, Sent;
    int64_t SentAtMs, AskedAtMs;
    bool Reached;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"nothing sent yet", 36000, 0, kNow, kNow, false},
           {"9 in 10 of a second's worth", 36000, 540, kNow, kNow + 10, true},
           {"less than that", 36000, 539, kNow, kNow + 10, false},
           {"that second is over", 36000, 600, kNow, kNow + 1000, false},
           {"no limit", 0, 100000, kNow, kNow, false},
       }) {
    SCOPED_TRACE(c.What);
    TqorFCMBulkRate rate;
    rate.Start(c.PerMinute, kNow);
    for (int i = 0; i < c.Sent; ++i) rate.Take(c.SentAtMs);
    EXPECT_EQ(rate.Reached(c.AskedAtMs), c.Reached);
  }
}

TEST(BulkSchedule, ALateReportOfAnEarlierAttemptFindsNothing) {
  TqorFCMBulkAttempts attempts;
  EXPECT_TRUE(attempts.Empty());
  // The second value is the Slot, which the lookups below use to tell the attempts apart.
  const uint64_t a = attempts.Add(TqorFCMBulkAttempt{0, 3, 0, 1, 0, 1, 0});
  const uint64_t b = attempts.Add(TqorFCMBulkAttempt{0, 4, 1, 1, 0, 1, 0});
  ASSERT_NE(a, b);
  ASSERT_NE(attempts.Find(a), nullptr);
  EXPECT_EQ(attempts.Find(a)->Slot, 3);
  EXPECT_EQ(attempts.Find(b)->Slot, 4);
  attempts.Erase(a);
  EXPECT_EQ(attempts.Find(a), nullptr);
  // Its entry is reused, under a serial of its own.
  const uint64_t c = attempts.Add(TqorFCMBulkAttempt{0, 5, 0, 2, 0, 1, 0});
  // The new serial must differ although the entry is the same; otherwise a late report on the
  // first attempt would be credited to this one.
  EXPECT_NE(c, a);
  EXPECT_EQ(attempts.Find(a), nullptr);
  EXPECT_EQ(attempts.Find(c)->Slot, 5);
  EXPECT_EQ(attempts.Find(0), nullptr);
  // By now the entry belongs to c, so erasing by the old serial must not remove it. The count of 2
  // below is b and c.
  attempts.Erase(a);  // twice: no effect on the others
  int live = 0;
  attempts.ForEach([&](const TqorFCMBulkAttempt&) { ++live; });
  EXPECT_EQ(live, 2);
  attempts.Erase(b);
  attempts.Erase(c);
  EXPECT_TRUE(attempts.Empty());
}

TEST(BulkSchedule, StreamsKeepTheirAttemptsThroughGrowthWrapAndErasure) {
  // Against a plain map: ids rising by 2 as on a connection, most ended
  // soon, a few held long (given up, still open), the table grown and
  // wrapped around meanwhile.
  TqorFCMBulkStreams streams;
  std::map<int32_t, uint64_t> want;
  // A fixed seed repeats the same sequence in each run, so the step printed by a failure can be
  // reached again.
  std::mt19937 random(7);
  int32_t next = 1;
  for (int step = 0; step < 20000; ++step) {
    // Two steps in three add a stream while fewer than 150 are open; the rest erase, which keeps
    // the table growing and shrinking around that size.
    if (want.size() < 150 && random() % 3 != 0) {
      // The serial is derived from the stream id, so an entry moved under the wrong id is caught
      // by its value.
      streams.Add(next, static_cast<uint64_t>(next) * 10);
      want[next] = static_cast<uint64_t>(next) * 10;
      next += 2;
    } else if (!want.empty()) {
      // Mostly the oldest ends; now and then one at random.
      auto it = want.begin();
      // The map is sorted and ids only rise, so its first entry is the oldest stream.
      if (random() % 4 == 0) std::advance(it, random() % want.size());
      // Ids such as 1, 195 and 389 survive seven of eight attempts to erase them. Old ids thus
      // stay among much newer ones, which a table that relied on a dense range of ids would not
      // withstand.
      if (it->first % 97 == 1 && random() % 8 != 0) continue;  // held long
      streams.Erase(it->first);
      want.erase(it);
    }
    ASSERT_EQ(streams.size(), want.size()) << step;
  }
  for (const auto& [stream, serial] : want) {
    ASSERT_NE(streams.Find(stream), nullptr) << stream;
    EXPECT_EQ(*streams.Find(stream), serial);
  }
  // Walking the table must give the same pairs as the plain map, in whatever order it visits them.
  std::map<int32_t, uint64_t> seen(streams.begin(), streams.end());
  EXPECT_EQ(seen, want);
  // The id that would come next was not added yet, so it must not match an entry left by an erased
  // stream.
  EXPECT_EQ(streams.Find(next), nullptr);
  EXPECT_EQ(streams.Find(0), nullptr);
}

TEST(BulkSchedule, StreamsThatShareASlotStayFoundWhenOneBeforeThemEnds) {
  // 1, 33, 65 and 97 fall on the same slot of the smallest table (16), 3
  // on the next: each erasure must leave the others reachable.
  for (const int32_t gone : {1, 33, 65, 3}) {
    SCOPED_TRACE(gone);
    TqorFCMBulkStreams streams;
    // Adding 3 between 65 and 97 puts a stream of another slot among those that collide, so an
    // erasure has to handle both kinds.
    for (const int32_t s : {1, 33, 65, 3, 97}) streams.Add(s, static_cast<uint64_t>(s) + 1000);
    streams.Erase(gone);
    EXPECT_EQ(streams.Find(gone), nullptr);
    for (const int32_t s : {1, 33, 65, 3, 97}) {
      if (s == gone) continue;
      ASSERT_NE(streams.Find(s), nullptr) << s;
      EXPECT_EQ(*streams.Find(s), static_cast<uint64_t>(s) + 1000);
    }
    EXPECT_EQ(streams.size(), 4u);
  }
}

TEST(BulkSchedule, StreamsMapToTheirAttempts) {
  TqorFCMBulkStreams streams;
  streams.Set(1, 10);
  streams.Set(3, 30);
  streams.Set(5, 50);
  streams.Set(3, 31);  // the same stream again: replaced
  EXPECT_EQ(streams.size(), 3u);
  ASSERT_NE(streams.Find(3), nullptr);
  EXPECT_EQ(*streams.Find(3), 31u);
  streams.Erase(1);
  EXPECT_EQ(streams.Find(1), nullptr);
  EXPECT_EQ(*streams.Find(5), 50u);
  EXPECT_EQ(*streams.Find(3), 31u);
  // Erasing a stream that is not there changes nothing: the size stays at the 2 left after stream
  // 1 was erased.
  streams.Erase(7);
  EXPECT_EQ(streams.size(), 2u);
  streams.clear();
  EXPECT_TRUE(streams.empty());
}

// Where connections are opened, the total aimed at is three per usable one, capped at Max, less
// those usable or connecting. Three usable and two connecting give 9 - 5 = 4; 30 usable with a Max
// of 32 give 2. One usable with two connecting is already at 3, so nothing opens until those are
// up.
TEST(BulkSchedule, MoreConnectionsOpenOnlyWhileAllAreFullWorkWaitsAndTheRateAllows) {
  using G = TqorFCMBulkGrowth;
  struct Case {
    const char* What;
    int Start, Max;
    // usable, connecting, all full, work waiting, rate reached, untried, waiting
    G::TLoad Load;
    // The block ends at this very moment: kNow + 1 still holds growth back, kNow no longer does.
    int64_t BlockedUntilMs;
    int Open;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"one full, work waiting: two more", 1, 32, {1, 0, true, true, false}, 0, 2},
           {"one full, two already opening", 1, 32, {1, 2, true, true, false}, 0, 0},
           {"three full, two opening: four more", 1, 32, {3, 2, true, true, false}, 0, 4},
           {"near the maximum", 1, 32, {30, 0, true, true, false}, 0, 2},
           {"at the maximum", 1, 32, {28, 4, true, true, false}, 0, 0},
           {"a stream free somewhere", 1, 32, {4, 0, false, true, false}, 0, 0},
           {"no work waiting", 1, 32, {4, 0, true, false, false}, 0, 0},
           {"the rate is the limit", 1, 32, {4, 0, true, true, true}, 0, 0},
           {"fixed: max equals the start", 4, 4, {4, 0, true, true, false}, 0, 0},
           {"fixed: max below the start", 4, 0, {4, 0, true, true, false}, 0, 0},
           {"starts at 4, grows to 6", 4, 6, {4, 0, true, true, false}, 0, 2},
           {"nothing up: reconnecting is not growing", 1, 32, {0, 0, true, true, false}, 0, 0},
           {"a grown one failed its handshake lately", 1, 32, {2, 0, true, true, false}, kNow + 1, 0},
           {"... and that wait is over", 1, 32, {2, 0, true, true, false}, kNow, 4},
           // Before the limit is known a connection has one stream.
           {"limit not known, more waits than it can take", 1, 32, {1, 0, true, true, false, 99, 163}, 0, 2},
           {"limit not known, all that waits fits it", 1, 32, {1, 0, true, true, false, 99, 99}, 0, 0},
           {"one full, one not known that takes the rest", 1, 32, {2, 0, true, true, false, 99, 40}, 0, 0},
           {"one full, one not known, more than it takes", 1, 32, {2, 0, true, true, false, 99, 140}, 0, 4},
           {"one not known, another with a stream free", 1, 32, {2, 0, false, true, false, 99, 500}, 0, 0},
       }) {
    SCOPED_TRACE(c.What);
    const G g(c.Start, c.Max, 10000);
    EXPECT_EQ(g.ToOpen(c.Load, c.BlockedUntilMs, kNow), c.Open);
    // A Max at or below the start, including 0, means the number of connections does not change
    // with the load.
    EXPECT_EQ(g.Fixed(), c.Max <= c.Start);
  }
}

TEST(BulkSchedule, ConnectionsBeyondTheStartCloseAfterTheirIdleTime) {
  struct Case {
    const char* What;
    int Start, Max, IdleCloseMs, Usable;
    // Zero stands for a busy connection, which has no closing time.
    int64_t IdleSinceMs;
    bool Closes;
    int64_t CloseAtMs;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"idle long enough", 1, 32, 10000, 3, kNow - 10000, true, kNow},
           {"idle not long enough", 1, 32, 10000, 3, kNow - 9999, false, kNow + 1},
           {"busy", 1, 32, 10000, 3, 0, false, 0},
           {"only the start left", 2, 32, 10000, 2, kNow - 20000, false, kNow - 10000},
           {"never closed (0)", 1, 32, 0, 3, kNow - 20000, false, 0},
       }) {
    SCOPED_TRACE(c.What);
    const TqorFCMBulkGrowth g(c.Start, c.Max, c.IdleCloseMs);
    EXPECT_EQ(g.Closes(c.Usable, c.IdleSinceMs, kNow), c.Closes);
    // The closing time ignores how many connections are left: with just the start left it is kNow
    // - 10000, already past, while Closes still says no. A caller has to ask Closes and not act on
    // the time alone.
    EXPECT_EQ(g.CloseAtMs(c.IdleSinceMs), c.CloseAtMs);
  }
}

TEST(BulkSchedule, LatencyPercentilesComeWithinTheBucketWidth) {
  TqorFCMBulkLatency none;
  // With nothing recorded the percentile is 0, so a run without replies can still be summed up.
  EXPECT_EQ(none.PercentileMs(0.5), 0);
  // 1..1000 ms: the p-th percentile is p * 1000 ms, within 1/16.
  TqorFCMBulkLatency l;
  // Times go in as microseconds and come out as milliseconds. Adding them from longest to shortest
  // shows that the order does not matter.
  for (int64_t ms = 1000; ms >= 1; --ms) l.Add(ms * 1000);
  EXPECT_EQ(l.Count(), 1000u);
  for (const double q : {0.01, 0.5, 0.9, 0.99, 1.0}) {
    SCOPED_TRACE(q);
    // The error allowed grows with the value: the median may be off by 31.25 ms around 500, the
    // first percentile by 0.625 ms around 10.
    EXPECT_NEAR(l.PercentileMs(q), q * 1000, q * 1000 / 16);
  }
  // One slow reply in a hundred moves p99, not p50.
  TqorFCMBulkLatency tail;
  for (int i = 0; i < 98; ++i) tail.Add(200);
  tail.Add(200);
  // Of 100 samples the slow one is the last in rank, so p99 still falls on the 99th, a fast one,
  // and just the maximum shows 5000 ms.
  tail.Add(5000000);
  EXPECT_NEAR(tail.PercentileMs(0.5), 0.2, 0.2 / 16);
  EXPECT_NEAR(tail.PercentileMs(0.99), 0.2, 0.2 / 16);
  EXPECT_NEAR(tail.PercentileMs(1.0), 5000, 5000 / 16);
  // Each bucket starts where the one before ends, and every time finds
  // the bucket that holds it.
  for (uint64_t us : {0ull, 1ull, 15ull, 16ull, 17ull, 31ull, 32ull, 33ull, 1000ull, 123456789ull}) {
    SCOPED_TRACE(us);
    // The sample times sit on both sides of 16 and 32, where an error of one in the bucket
    // arithmetic would show. Checking against the start of bucket b + 1 also rules out gaps
    // between neighbours.
    const size_t b = TqorFCMBulkLatency::Bucket(us);
    EXPECT_LE(TqorFCMBulkLatency::Low(b), us);
    EXPECT_GT(TqorFCMBulkLatency::Low(b + 1), us);
  }
  tail.Clear();
  EXPECT_EQ(tail.Count(), 0u);
}

}  // namespace
