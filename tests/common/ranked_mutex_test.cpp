// The lock-rank checker: taking mutexes out of rank order aborts with both
// names; in order, tried, recursive or let go early, it does not.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "common/qorRankedMutex.h"

namespace {

// A fresh set for each test, with ranks that must rise as locks are taken. Inner and Twin share
// rank 20 to show that equal ranks do not count as rising.
struct TMutexes {
  TqorCheckedMutex Outer{10, "Outer"};
  TqorCheckedMutex Inner{20, "Inner"};
  TqorCheckedMutex Twin{20, "Twin"};
  TqorCheckedRecursiveMutex Reentrant{30, "Reentrant"};
};

TEST(RankedMutex, InRisingRankNothingAborts) {
  TMutexes m;
  {
    std::lock_guard a(m.Outer);
    std::lock_guard b(m.Inner);
    std::lock_guard c(m.Reentrant);
    std::lock_guard again(m.Reentrant);  // a recursive mutex may be taken again
  }
  // What was let go is forgotten: the order starts over.
  std::lock_guard b(m.Twin);
  std::unique_lock tried(m.Outer, std::try_to_lock);  // a try never waits, so it is not checked
  EXPECT_TRUE(tried.owns_lock());
}

TEST(RankedMutex, ALockLetGoEarlyLeavesTheOthersHeld) {
  TMutexes m;
  std::unique_lock a(m.Outer);
  std::unique_lock b(m.Inner);
  // The checker has to forget the mutex that was released, not the one taken last. Outer can be
  // taken again below only because Inner, of rank 20, is gone by then too.
  a.unlock();  // out of order
  b.unlock();
  a.lock();  // nothing held: allowed
  b.lock();
  EXPECT_TRUE(a.owns_lock() && b.owns_lock());
}

TEST(RankedMutex, AConditionWaitRetakesItsLockInOrder) {
  TMutexes m;
  // The _any form is needed, since std::condition_variable accepts only a unique_lock over
  // std::mutex.
  std::condition_variable_any wake;
  std::lock_guard a(m.Outer);
  std::unique_lock b(m.Inner);
  // The wait unlocks Inner and locks it again while Outer stays held, so the retake is checked as
  // 20 after 10. The predicate never holds, so the result is false once the time is up.
  EXPECT_FALSE(wake.wait_for(b, std::chrono::milliseconds(1), [] { return false; }));
  EXPECT_TRUE(b.owns_lock());
}

// Name becomes part of the test name, so it must be unique and hold only letters and digits.
// Message is a regular expression searched for in the error output, hence the escaped brackets and
// the shortened texts.
struct DeathCase {
  const char* Name;
  std::function<void(TMutexes&)> Steps;
  const char* Message;
};
// Found by GoogleTest through the namespace of DeathCase; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const DeathCase& C, std::ostream* Os) { *Os << C.Name; }

class RankedMutexDeath : public ::testing::TestWithParam<DeathCase> {};

TEST_P(RankedMutexDeath, AbortsWithBothNames) {
  // This style runs the test binary anew for the child, so the child does not depend on threads or
  // locks that happen to exist at the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TMutexes m;
        GetParam().Steps(m);
      },
      GetParam().Message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RankedMutexDeath,
    ::testing::Values(DeathCase{"Reversed",
                                [](TMutexes& m) {
                                  m.Inner.lock();
                                  m.Outer.lock();
                                },
                                "Lock order broken: taking Outer \\(rank 10\\) while holding Inner \\(rank 20\\)"},
                      DeathCase{"SameRank",
                                [](TMutexes& m) {
                                  m.Inner.lock();
                                  m.Twin.lock();
                                },
                                "taking Twin \\(rank 20\\) while holding Inner \\(rank 20\\)"},
                      DeathCase{"TakenAgain",
                                [](TMutexes& m) {
                                  // Taking a held non-recursive mutex again would block for good,
                                  // so the check has to come before the lock.
                                  m.Inner.lock();
                                  m.Inner.lock();
                                },
                                "taking again Inner \\(rank 20\\) while holding Inner"},
                      DeathCase{"TriedCountsAsHeld",
                                [](TMutexes& m) {
                                  // A try is not checked itself, but what it obtained counts
                                  // against later locks.
                                  if (m.Inner.try_lock()) m.Outer.lock();
                                },
                                "taking Outer \\(rank 10\\) while holding Inner"},
                      DeathCase{"HeldAfterAnEarlyRelease",
                                [](TMutexes& m) {
                                  m.Outer.lock();
                                  m.Inner.lock();
                                  // Releasing Outer leaves Inner held, so taking Outer again is 10
                                  // under 20.
                                  m.Outer.unlock();
                                  m.Outer.lock();
                                },
                                "taking Outer \\(rank 10\\) while holding Inner"},
                      DeathCase{"ReentrantUnderAHigherRank",
                                [](TMutexes& m) {
                                  // Being recursive excuses only taking the same mutex again, not
                                  // taking a lower rank after it.
                                  m.Reentrant.lock();
                                  m.Inner.lock();
                                },
                                "taking Inner \\(rank 20\\) while holding Reentrant \\(rank 30\\)"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A function of its own, because the preprocessor would split an EXPECT_DEATH argument at the
// commas in these brace initialisers.
void TakeRankedReversed() {
  TqorRankedMutex outer{1, "RankedOuter"};
  TqorRankedMutex inner{2, "RankedInner"};
  std::lock_guard a(inner);
  std::lock_guard b(outer);
}

// The mutex the code base declares is the checked one in Debug and
// sanitizer builds.
TEST(RankedMutex, TheBuildsOwnMutexIsCheckedWhenRanksAre) {
  // With ranks unchecked the function would simply return, and the death test would fail.
  if (!PELLUCAST_CHECK_LOCK_RANKS) GTEST_SKIP() << "release build: ranks are not checked";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(TakeRankedReversed(), "taking RankedOuter \\(rank 1\\) while holding RankedInner \\(rank 2\\)");
}

}  // namespace
