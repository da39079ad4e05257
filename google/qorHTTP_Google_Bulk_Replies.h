#pragma once
// The bulk sender's fast readers of request and reply bodies; FCM's rules
// themselves (which replies go again and when, which tokens to remove) are
// the rule book's, google/qorHTTP_Google_FCMRules.h.

#include <cstdint>
#include <string>

#include "google/qorHTTP_Google_Bulk.h"

inline constexpr int64_t kBulkBackoffBaseMs = 1000;
inline constexpr uint32_t kBulkRefusedStream = 7;     // RST_STREAM REFUSED_STREAM: not processed
inline constexpr uint32_t kBulkEnhanceYourCalm = 11;  // GOAWAY ENHANCE_YOUR_CALM: FCM's "too_many_pings"

// "name" of a success reply into Name (whose capacity is kept); empty when
// it has none.
void qorBulkMessageName(const std::string& Body, std::string& Name);
// When Body is FCM's own success reply ({"name": "..."}, no escapes, a
// name not empty): Body made that name, in place, and true; else false and
// Body as it was.
bool qorBulkNameInPlace(std::string& Body);
// message.token of a request body; empty when it has none.
std::string qorBulkMessageToken(const std::string& Body);
// The body with "validate_only": true as the first member of its object.
std::string qorBulkWithValidateOnly(const std::string& Body);
