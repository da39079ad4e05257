#pragma once
// The one rule for a held access token: when it counts as expiring soon (and
// is renewed ahead), when it has expired (and must not go out), and whether
// it is kept when a renewal fails. "Now" is always passed in, so the rule is
// tested without replacing the clock. Two time bases are served: UTC days
// (qorNowUTC) for expiries as sources give them, and steady ticks in ms
// (qorTickCountMs) for holders that must not see the wall clock jump.

#include <cstdint>

#include "common/qorDateTime.h"

// Renewed this long before expiry at most; a short-lived token a quarter of
// its life ahead instead.
inline constexpr int64_t qorTokenRenewAheadLimitMs = 5 * 60 * 1000;

// How long before its expiry a token that lives LifeMs is renewed.
int64_t qorTokenRenewAheadMs(int64_t LifeMs);

// The moment (ms ticks) a token got at NowMs that expires at ExpiresMs is
// renewed; 0 (no expiry known) gives 0: never.
int64_t qorTokenRenewAtMs(int64_t ExpiresMs, int64_t NowMs);
// Expired at NowMs: at or after ExpiresMs; 0 means no expiry known.
inline bool qorTokenExpiredMs(int64_t ExpiresMs, int64_t NowMs) { return ExpiresMs != 0 && NowMs >= ExpiresMs; }

// The same on UTC days. A token got at Obtained, expiring at Expiry (0 or
// less: no expiry known), seen at Now.
struct TqorTokenExpiry {
  TDateTime Obtained = 0;
  TDateTime Expiry = 0;

  // The life the renew-ahead slack is counted from, in ms.
  int64_t LifeMs() const;
  // Renew now: within the slack before Expiry, or expired.
  bool ExpiringSoon(TDateTime Now) const;
  // Must not be sent any more.
  bool Expired(TDateTime Now) const { return Expiry > 0 && Now >= Expiry; }
  // A renewal failed at Now: the old token stays while it has not expired.
  bool KeptAfterFailedRenewal(TDateTime Now) const { return !Expired(Now); }
  // Whole seconds from Now until it should be renewed (0 when due).
  int64_t SecondsUntilRenewal(TDateTime Now) const;
};

// A token that lives LifeSeconds from Now.
TqorTokenExpiry qorTokenExpiryIn(TDateTime Now, int64_t LifeSeconds);
