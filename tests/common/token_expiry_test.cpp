// The one rule for a held token, with "now" passed in.

#include <gtest/gtest.h>

#include "common/qorTokenExpiry.h"

namespace {

// Every probe below is an offset from this instant, and the tests never read the system clock, so
// they give the same result on any day.
constexpr TDateTime kGot = 45000.25;  // any instant, UTC days

// Takes the age of the token in milliseconds and gives the instant to ask about.
TDateTime At(int64_t Ms) { return qorIncMilliSecond(kGot, Ms); }

TEST(TokenExpiry, RenewAheadIsFiveMinutesOrAQuarterOfTheLife) {
  struct Case {
    const char* What;
    int64_t LifeMs, AheadMs;
  };
  // A quarter of the life is used until it reaches five minutes: ten minutes gives 150000, while
  // the quarter of an hour, 900000, is cut to 300000. At twenty minutes the two are equal. A zero
  // or negative life gives 0, never a negative lead.
  for (const Case& c : std::initializer_list<Case>{{"an hour", 3600000, 300000},
                                                   {"twenty minutes", 1200000, 300000},
                                                   {"ten minutes", 600000, 150000},
                                                   {"a second", 1000, 250},
                                                   {"none", 0, 0},
                                                   {"negative", -5000, 0}}) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(qorTokenRenewAheadMs(c.LifeMs), c.AheadMs);
  }
}

TEST(TokenExpiry, ExpiringSoonExpiredAndKeptAt) {
  const TqorTokenExpiry hour = qorTokenExpiryIn(kGot, 3600);
  const TqorTokenExpiry minute = qorTokenExpiryIn(kGot, 60);
  // An Expiry of 0 means that none is known. Such a token is never due and never expired, and it
  // is kept even at 999999999 ms, more than eleven days on.
  const TqorTokenExpiry unknown{kGot, 0};
  struct Case {
    const char* What;
    TqorTokenExpiry Token;
    int64_t NowMs;
    bool Soon, Expired, Kept;
  };
  // The hour is due from 3600000 - 300000 = 3300000 and the minute from 60000 - 15000 = 45000, so
  // the probes sit a second on either side. The instant of expiry itself already counts as
  // expired, and from then on a failed renewal no longer keeps the token.
  for (const Case& c : std::initializer_list<Case>{
           {"hour, fresh", hour, 0, false, false, true},
           {"hour, just before the slack", hour, 3300000 - 1000, false, false, true},
           {"hour, in the slack", hour, 3300000 + 1000, true, false, true},
           {"hour, at expiry", hour, 3600000, true, true, false},
           {"hour, after expiry", hour, 3700000, true, true, false},
           {"minute, before its quarter", minute, 44000, false, false, true},
           {"minute, in its quarter", minute, 46000, true, false, true},
           {"no expiry known", unknown, 999999999, false, false, true},
       }) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(c.Token.ExpiringSoon(At(c.NowMs)), c.Soon);
    EXPECT_EQ(c.Token.Expired(At(c.NowMs)), c.Expired);
    EXPECT_EQ(c.Token.KeptAfterFailedRenewal(At(c.NowMs)), c.Kept);
  }
}

TEST(TokenExpiry, SecondsUntilRenewalAndTheTickForm) {
  const TqorTokenExpiry hour = qorTokenExpiryIn(kGot, 3600);
  EXPECT_EQ(hour.SecondsUntilRenewal(kGot), 3300);
  // 3400 s is past the renewal point at 3300 s, so the wait is held at 0 and does not become -100.
  EXPECT_EQ(hour.SecondsUntilRenewal(At(3400000)), 0);
  EXPECT_EQ(hour.LifeMs(), 3600000);
  // The same rule on ticks.
  EXPECT_EQ(qorTokenRenewAtMs(10000 + 3600000, 10000), 10000 + 3300000);
  // Zero stays zero on ticks too: no known expiry gives no renewal time, and the next line shows
  // that it does not count as expired.
  EXPECT_EQ(qorTokenRenewAtMs(0, 10000), 0);
  EXPECT_FALSE(qorTokenExpiredMs(0, 10000));
  EXPECT_TRUE(qorTokenExpiredMs(10000, 10000));
  EXPECT_FALSE(qorTokenExpiredMs(10001, 10000));
  // An absurd life does not overflow into the past.
  EXPECT_GT(qorTokenExpiryIn(kGot, INT64_MAX).Expiry, kGot);
}

}  // namespace
