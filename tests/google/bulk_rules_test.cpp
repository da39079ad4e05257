// The bulk sender's rules that need no peer: Retry-After, backoff, and how
// FCM's error replies are read.

#include <gtest/gtest.h>

#include <chrono>

#include "google/qorHTTP_Google_Bulk.h"

namespace {

using namespace std::chrono_literals;

// 2024-05-06 07:08:09 UTC.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1714979289));

// A number of seconds becomes milliseconds, with spaces around it ignored. A date becomes its
// distance from the given time: 07:08:12 less 07:08:09 is 3000. A date in the past gives 0, no
// wait at all, while -1 says that the value cannot be used; the two must not be mixed up.
TEST(BulkRules, RetryAfterInSecondsOrAsAnHTTPDate) {
  struct Case {
    const char* Value;
    int64_t Ms;
  };
  for (const auto& [value, ms] : std::initializer_list<Case>{
           {"1", 1000},
           {" 120 ", 120000},
           {"0", 0},
           {"Mon, 06 May 2024 07:08:12 GMT", 3000},    // IMF-fixdate, 3 s ahead
           {"Monday, 06-May-24 07:09:09 GMT", 60000},  // RFC 850
           {"Mon May  6 07:08:19 2024", 10000},        // asctime
           {"Mon, 06 May 2024 07:00:00 GMT", 0},       // already past
           {"99999999999", 3600000},                   // capped at an hour
           {"", -1},
           {"soon", -1},
           {"1.5", -1},
           {"-3", -1},
           {"Mon, 06 May 2024 07:08:12 GMT trailing", -1},
       }) {
    SCOPED_TRACE(value);
    // The current time is an argument, so the dates in the table give the same result on every
    // run.
    EXPECT_EQ(qorRetryAfterMs(value, kNow), ms);
  }
}

// Outside 429, the delay is Random times a ceiling of 1 s that doubles with each retry: after 3
// retries 8 s times 0.5 is 4000. From 6 retries on the ceiling stays at 64 s. Retry-After is a
// lower bound, so 5000 wins over a drawn 100, and a drawn 32000 wins over 1000.
TEST(BulkRules, BackoffGrowsWithJitterAndHonoursRetryAfter) {
  struct Case {
    int Status, Retries;
    // In milliseconds; -1 means the reply named no usable time, as qorRetryAfterMs reports it.
    int64_t RetryAfter;
    // The random draw is passed in as a fraction, so each delay can be compared exactly.
    double Random;
    int64_t Ms;
  };
  // A 429 without Retry-After starts from 60000 and doubles with each retry, 120000 after the
  // first. A draw of 0.5 adds 15000 to the first minute, which makes 75000.
  for (const auto& c : std::initializer_list<Case>{
           {503, 0, -1, 0.5, 500},  // full jitter below 1 s
           {503, 0, -1, 0.0, 0},
           {500, 3, -1, 0.5, 4000},     // 8 s ceiling after three retries
           {0, 1, -1, 0.25, 500},       // a refused stream backs off alike
           {503, 12, -1, 0.5, 32000},   // the ceiling stops at 64 s
           {503, 0, 5000, 0.1, 5000},   // never sooner than Retry-After
           {503, 6, 1000, 0.5, 32000},  // ... but the backoff may be longer
           {429, 0, 1000, 0.0, 1000},   // 429 with Retry-After: as it says
           {429, 0, -1, 0.0, 60000},    // 429 without it: a minute first
           {429, 1, -1, 0.0, 120000},   // doubling
           {429, 0, -1, 0.5, 75000},    // jitter on top of the minute
       }) {
    SCOPED_TRACE(testing::Message() << c.Status << " retries " << c.Retries << " after " << c.RetryAfter);
    EXPECT_EQ(qorBulkBackoffMs(c.Status, c.Retries, c.RetryAfter, c.Random), c.Ms);
  }
}

// The entries of "details" are told apart by their @type: FcmError brings an error code,
// BadRequest the field violations. A reply may hold both, as the second case does.
TEST(BulkRules, FCMErrorRepliesAreReadWithTheirDetails) {
  const std::string fcm = "type.googleapis.com/google.firebase.fcm.v1.FcmError";
  const std::string bad = "type.googleapis.com/google.rpc.BadRequest";
  struct Case {
    std::string Body;
    // When the body is no JSON, or its "error" is no object, Status stays empty and Message is the
    // whole body, so the caller still sees what came.
    std::string Status, Message;
    std::vector<std::string> Codes;
    std::vector<TqorFCMFieldViolation> Violations;
    // True when the device token itself is of no more use: UNREGISTERED, or a violation of
    // message.token. The status INVALID_ARGUMENT is not enough, since a wrong message.android.ttl
    // brings it too.
    bool Remove;
  };
  const std::vector<Case> cases = {
      {R"({"error": {"code": 404, "message": "Requested entity was not found.", "status": "NOT_FOUND",
           "details": [{"@type": ")" +
           fcm + R"(", "errorCode": "UNREGISTERED"}]}})",
       "NOT_FOUND",
       "Requested entity was not found.",
       {"UNREGISTERED"},
       {},
       true},
      {R"({"error": {"code": 400, "message": "The registration token is not a valid FCM registration token",
           "status": "INVALID_ARGUMENT", "details": [{"@type": ")" +
           fcm + R"(", "errorCode": "INVALID_ARGUMENT"},
           {"@type": ")" +
           bad + R"(", "fieldViolations": [{"field": "message.token",
           "description": "Invalid registration token"}]}]}})",
       "INVALID_ARGUMENT",
       "The registration token is not a valid FCM registration token",
       {"INVALID_ARGUMENT"},
       {{"message.token", "Invalid registration token"}},
       true},
      // Another field is wrong: the token stays.
      {R"({"error": {"code": 400, "message": "Invalid value", "status": "INVALID_ARGUMENT",
           "details": [{"@type": ")" +
           bad + R"(", "fieldViolations": [{"field": "message.android.ttl",
           "description": "Invalid duration"}]}]}})",
       "INVALID_ARGUMENT",
       "Invalid value",
       {},
       {{"message.android.ttl", "Invalid duration"}},
       false},
      {R"({"error": {"code": 403, "message": "SenderId mismatch", "status": "PERMISSION_DENIED",
           "details": [{"@type": ")" +
           fcm + R"(", "errorCode": "SENDER_ID_MISMATCH"}]}})",
       "PERMISSION_DENIED",
       "SenderId mismatch",
       {"SENDER_ID_MISMATCH"},
       {},
       false},
      {R"({"error": {"code": 429, "message": "Quota exceeded.", "status": "RESOURCE_EXHAUSTED",
           "details": [{"@type": ")" +
           fcm + R"(", "errorCode": "QUOTA_EXCEEDED"}]}})",
       "RESOURCE_EXHAUSTED",
       "Quota exceeded.",
       {"QUOTA_EXCEEDED"},
       {},
       false},
      {"<html>Bad Gateway</html>", "", "<html>Bad Gateway</html>", {}, {}, false},
      {R"({"error": "a string"})", "", R"({"error": "a string"})", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    TqorFCMBulkResult r;
    r.RemoveToken = true;  // cleared when the reply does not say so
    qorReadFCMError(c.Body, r);
    EXPECT_EQ(r.ErrorStatus, c.Status);
    EXPECT_EQ(r.Message, c.Message);
    EXPECT_EQ(r.ErrorCodes, c.Codes);
    EXPECT_EQ(r.FieldViolations, c.Violations);
    EXPECT_EQ(r.RemoveToken, c.Remove);
  }
}

TEST(BulkRules, SendRefusesToStartWithoutCredentialsOrProject) {
  TqorHTTP_Google_FCM_Bulk bulk;
  // Offers no input, so the exceptions below come from the missing settings and not from a
  // message: first there are no credentials, then there are credentials but no project.
  const TqorFCMBulkPull none = [](std::string&) { return false; };
  EXPECT_THROW(bulk.Send(none), Exception);
  TqorHTTP_Google_Cloud_FCM_Client credentials;
  bulk.SetCredentials(&credentials);
  EXPECT_THROW(bulk.Send(none), Exception);
  bulk.Cancel();  // no Send running: nothing to stop
  EXPECT_FALSE(bulk.Cancelled());
}

}  // namespace
