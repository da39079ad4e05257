#pragma once
// FCM's rules as the bulk sender applies them: what a reply says, which
// tokens to remove, which replies go again. qorRetryAfterMs, qorBulkBackoffMs
// and qorReadFCMError are declared with the sender's public class.

#include <cstdint>
#include <string>

#include "google/qorHTTP_Google_Bulk.h"

inline constexpr int64_t kBulkBackoffBaseMs = 1000;
inline constexpr int64_t kBulkBackoffCapMs = 64000;
inline constexpr int64_t kBulkQuotaBackoffMs = 60000;  // 429 without Retry-After
inline constexpr int64_t kBulkRetryAfterCapMs = 3600 * 1000;
inline constexpr uint32_t kBulkRefusedStream = 7;     // RST_STREAM REFUSED_STREAM: not processed
inline constexpr uint32_t kBulkEnhanceYourCalm = 11;  // GOAWAY ENHANCE_YOUR_CALM: FCM's "too_many_pings"

// "name" of a success reply into Name (whose capacity is kept); empty when
// it has none.
void qorBulkMessageName(const std::string& Body, std::string& Name);
// message.token of a request body; empty when it has none.
std::string qorBulkMessageToken(const std::string& Body);
// The body with "validate_only": true as the first member of its object.
std::string qorBulkWithValidateOnly(const std::string& Body);
// Whether a reply with this HTTP status goes again (within MaxRetries).
bool qorBulkRetryable(int Status);
