#pragma once
// When the bulk sender's access token runs out and is renewed; tick times in
// ms (qorTickCountMs), passed in.

#include <cstdint>

#include "common/qorDateTime.h"
#include "common/qorTokenExpiry.h"

// The tick at which a token that expires at Expiry (UTC; 0 or less:
// unknown) runs out, seen at NowUTC and NowMs; 0 when no expiry is known.
int64_t qorBulkTokenExpiresMs(TDateTime Expiry, TDateTime NowUTC, int64_t NowMs);
// When a token got at NowMs that runs out at ExpiresMs is renewed, by the
// one token rule (common/qorTokenExpiry.h); 0: never.
int64_t qorBulkTokenRenewAtMs(int64_t ExpiresMs, int64_t NowMs);
// Whether a held token (Held: not empty) may still go at NowMs.
inline bool qorBulkTokenUsable(bool Held, int64_t ExpiresMs, int64_t NowMs) {
  return Held && !qorTokenExpiredMs(ExpiresMs, NowMs);
}
