/*
 * Works out when a held token is due for renewal, in millisecond ticks or in days, both taking the
 * slack from qorTokenRenewAheadMs.
 */
#include "common/qorTokenExpiry.h"

#include <algorithm>
#include <cmath>

int64_t qorTokenRenewAheadMs(int64_t LifeMs) {
  // A life of 8 minutes gives 2 minutes, one of 20 or more the full 5, a negative one 0.
  return std::min(qorTokenRenewAheadLimitMs, std::max<int64_t>(LifeMs, 0) / 4);
}

int64_t qorTokenRenewAtMs(int64_t ExpiresMs, int64_t NowMs) {
  if (ExpiresMs <= 0) return 0;
  return ExpiresMs - qorTokenRenewAheadMs(ExpiresMs - NowMs);
}

int64_t TqorTokenExpiry::LifeMs() const {
  if (Expiry <= 0) return 0;
  return std::llround((Expiry - Obtained) * MSecsPerDay);
}

bool TqorTokenExpiry::ExpiringSoon(TDateTime Now) const {
  if (Expiry <= 0) return false;
  return Now >= qorIncMilliSecond(Expiry, -qorTokenRenewAheadMs(LifeMs()));
}

int64_t TqorTokenExpiry::SecondsUntilRenewal(TDateTime Now) const {
  if (Expiry <= 0) return 0;
  const double ms = (qorIncMilliSecond(Expiry, -qorTokenRenewAheadMs(LifeMs())) - Now) * MSecsPerDay;
  // Fractions are dropped: 1999 ms gives 1, 999 ms gives 0.
  return ms <= 0 ? 0 : static_cast<int64_t>(ms / 1000);
}

TqorTokenExpiry qorTokenExpiryIn(TDateTime Now, int64_t LifeSeconds) {
  // Far beyond any token's life, and clear of overflow in ms.
  constexpr int64_t kLongest = int64_t{100} * 365 * 86400;
  // Clamped before the multiplication; a negative life expires at Now.
  return {Now, qorIncMilliSecond(Now, std::clamp<int64_t>(LifeSeconds, 0, kLongest) * 1000)};
}
