// When the bulk sender's access token runs out and is renewed, with the
// time passed in.

#include <gtest/gtest.h>

#include "google/qorHTTP_Google_Bulk_Token.h"

namespace {

constexpr int64_t kNow = 5000000;
constexpr TDateTime kUTC = 45000.5;  // any instant
constexpr double kMsPerDay = 86400000.0;

TEST(BulkToken, ExpiryIsSeenOnTheTickClock) {
  EXPECT_EQ(qorBulkTokenExpiresMs(0, kUTC, kNow), 0);  // none known
  EXPECT_EQ(qorBulkTokenExpiresMs(-1, kUTC, kNow), 0);
  EXPECT_NEAR(qorBulkTokenExpiresMs(kUTC + 3600000 / kMsPerDay, kUTC, kNow), kNow + 3600000, 1);
  // Already past: it runs out now, not in the past.
  EXPECT_EQ(qorBulkTokenExpiresMs(kUTC - 1.0, kUTC, kNow), kNow);
}

TEST(BulkToken, RenewedFiveMinutesAheadOrAQuarterOfAShortLife) {
  struct Case {
    const char* What;
    int64_t LifeMs, AheadMs;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"an hour", 3600000, 300000},
           {"twenty minutes: exactly five ahead", 1200000, 300000},
           {"ten minutes", 600000, 150000},
           {"a minute", 60000, 15000},
           {"already out", 0, 0},
       }) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(qorBulkTokenRenewAtMs(kNow + c.LifeMs, kNow), kNow + c.LifeMs - c.AheadMs);
  }
  EXPECT_EQ(qorBulkTokenRenewAtMs(0, kNow), 0);  // no expiry: never
}

TEST(BulkToken, UsableWhileHeldAndNotRunOut) {
  EXPECT_FALSE(qorBulkTokenUsable(false, 0, kNow));
  EXPECT_TRUE(qorBulkTokenUsable(true, 0, kNow));
  EXPECT_TRUE(qorBulkTokenUsable(true, kNow + 1, kNow));
  EXPECT_FALSE(qorBulkTokenUsable(true, kNow, kNow));
  EXPECT_FALSE(qorBulkTokenUsable(false, kNow + 1, kNow));
}

}  // namespace
