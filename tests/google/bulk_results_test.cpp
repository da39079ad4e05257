// One result per input and the summary's counts: what a reply makes of the
// reused result record.

#include <gtest/gtest.h>

#include "google/qorHTTP_Google_Bulk_Replies.h"
#include "google/qorHTTP_Google_Bulk_Results.h"

namespace {

// Feeds replies to the functions that fill a result record and add it to a summary, then compares
// both with a table. The record and the summary live across all rows of a test, as in a real run,
// so a field left over from one row shows up in the next. The last test reads the message name
// from a reply in two ways, the general one and the in-place shortcut, and pins down where they
// may differ.
const std::string kRequest = R"({"message": {"token": "dev-1", "data": {"k": "v"}}})";
const std::string kUnregistered =
    R"({"error": {"code": 404, "message": "Requested entity was not found.", "status": "NOT_FOUND",
        "details": [{"@type": "type.googleapis.com/google.firebase.fcm.v1.FcmError", "errorCode": "UNREGISTERED"}]}})";

TEST(BulkResults, ARecordIsFilledFromTheReplyAndCountedOnce) {
  struct Case {
    const char* What;
    TqorFCMBulkKind Kind;
    int Status;
    std::string Body, Message;
    bool Refused;
    // The outcome can differ from Kind: a 200 that names no message goes in as fbkSent and comes
    // out as fbkFailed, counted under "HTTP 200".
    TqorFCMBulkKind ResultKind;
    std::string Name, ResultMessage, Token, FailedKey;
  };
  const std::vector<Case> cases = {
      {"sent", fbkSent, 200, R"({"name": "projects/p/messages/1"})", "", false, fbkSent, "projects/p/messages/1", "",
       "", ""},
      {"sent, names no message", fbkSent, 200, R"({"other": 1})", "", false, fbkFailed, "",
       R"(The reply names no message: {"other": 1})", "", "HTTP 200"},
      {"token gone", fbkFailed, 404, kUnregistered, "", false, fbkFailed, "", "Requested entity was not found.",
       "dev-1", "NOT_FOUND"},
      {"retries spent, not FCM's JSON", fbkFailed, 503, "busy", "Gave up after 5 retries (HTTP 503)", false, fbkFailed,
       "", "Gave up after 5 retries (HTTP 503): busy", "", "HTTP 503"},
      {"no reply", fbkFailed, 0, "", "cannot connect", false, fbkFailed, "", "cannot connect", "", "NO_REPLY"},
      {"credentials refused", fbkFailed, 0, "", "refused", true, fbkFailed, "", "refused", "", "CREDENTIALS_REFUSED"},
      {"unknown", fbkUnknown, 0, "", "no reply in time", false, fbkUnknown, "", "no reply in time", "", ""},
      {"cancelled", fbkCancelled, 503, "busy", "Cancelled before it went again", false, fbkCancelled, "",
       "Cancelled before it went again: busy", "", ""},
  };
  // One record for all, as the sender reuses it: nothing of one result may
  // stay in the next.
  TqorFCMBulkResult r;
  TqorFCMBulkSummary sum;
  uint64_t failed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // The fill function is not given the retries, so the caller sets them in the record before it
    // is counted.
    r.Retries = 0;
    qorBulkFillResult(r, c.Kind, c.Status, c.Body, c.Message, kRequest, c.Refused);
    // Counting comes after filling because it reads the outcome from the record, not the Kind that
    // was passed in.
    qorBulkCountResult(sum, r);
    EXPECT_EQ(r.Kind, c.ResultKind);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Name, c.Name);
    EXPECT_EQ(r.Message, c.ResultMessage);
    EXPECT_EQ(r.RemoveToken, !c.Token.empty());
    EXPECT_EQ(r.Token, c.Token);
    EXPECT_EQ(r.CredentialsRefused, c.Refused);
    if (r.Kind != fbkFailed) {
      EXPECT_TRUE(r.ErrorStatus.empty() && r.ErrorCodes.empty());
    }
    if (!c.FailedKey.empty()) {
      ++failed;
      // Each failing row has a key of its own, so its count is exactly 1. The key is the error
      // status if the reply has one, otherwise "HTTP 503" and the like, or NO_REPLY or
      // CREDENTIALS_REFUSED.
      EXPECT_EQ(sum.FailedByStatus[c.FailedKey], 1u);
    }
  }
  EXPECT_EQ(sum.Sent, 1u);
  // Five of the eight rows fail; one each is sent, unknown and cancelled, which accounts for all
  // eight.
  EXPECT_EQ(sum.Failed, failed);
  EXPECT_EQ(sum.Unknown, 1u);
  EXPECT_EQ(sum.Cancelled, 1u);
  EXPECT_EQ(sum.TokensToRemove, 1u);
  EXPECT_EQ(sum.Retried, 0u);
}

TEST(BulkResults, RetriesAreCountedPerInputAndInAll) {
  TqorFCMBulkSummary sum;
  TqorFCMBulkResult r;
  // The input without retries adds to neither count: Retried is the 2 inputs that had some,
  // Retries is 0 + 2 + 3 = 5.
  for (const int retries : {0, 2, 3}) {
    r.Retries = retries;
    qorBulkFillResult(r, fbkSent, 200, R"({"name": "m"})", "", kRequest, false);
    qorBulkCountResult(sum, r);
  }
  EXPECT_EQ(sum.Retried, 2u);
  EXPECT_EQ(sum.Retries, 5u);
  EXPECT_EQ(sum.Sent, 3u);
}

TEST(BulkResults, TheMessageNameIsReadFromAnyLayoutOfTheReply) {
  struct Case {
    const char* What;
    std::string Body, Name;
    bool InPlace;  // read by the connection's shortcut
  };
  for (const auto& c : std::initializer_list<Case>{
           {"FCM's own", "{\n  \"name\": \"projects/p/messages/1\"\n}\n", "projects/p/messages/1", true},
           {"compact", R"({"name":"projects/p/messages/2"})", "projects/p/messages/2", true},
           {"another member first", R"({"x": 1, "name": "projects/p/messages/3"})", "projects/p/messages/3", false},
           {"an escape in it", R"({"name": "projects/p/messages/a\"b"})", "projects/p/messages/a\"b", false},
           {"an empty name", R"({"name": ""})", "", false},
           {"not a string", R"({"name": 7})", "", false},
           {"cut short", R"({"name": "projects/p/mess)", "", false},
           {"none", R"({"other": "x"})", "", false},
           {"empty", "", "", false},
       }) {
    SCOPED_TRACE(c.What);
    // Starting from old text shows that a reply without a usable name clears the string instead of
    // leaving it.
    std::string name = "left from before";
    qorBulkMessageName(c.Body, name);
    EXPECT_EQ(name, c.Name);
    std::string body = c.Body;
    // On success the shortcut replaces the body by the name itself. When it declines, as for an
    // escaped quote or another member in front, the body must stay untouched so that the general
    // reader can still parse it.
    EXPECT_EQ(qorBulkNameInPlace(body), c.InPlace);
    EXPECT_EQ(body, c.InPlace ? c.Name : c.Body);
  }
}

}  // namespace
