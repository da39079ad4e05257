// FCM's rule book: one table per rule (the send URL, reading a reply, which
// tokens to remove, which replies to retry, the plain words of each error).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "google/qorHTTP_Google_FCMRules.h"

namespace {

struct TReplyCase {
  const char* Name;
  std::string Reply;
  int Status;
  bool Remove;
  const char* Says;  // a part of the plain line; "" for none
};

std::string Error(int Code, const std::string& Status, const std::string& Details = "") {
  return "{\"error\":{\"code\":" + std::to_string(Code) + ",\"message\":\"m\",\"status\":\"" + Status + "\"" +
         (Details.empty() ? "" : ",\"details\":" + Details) + "}}";
}

std::string FcmCode(const std::string& Code) {
  return "{\"@type\":\"type.googleapis.com/google.firebase.fcm.v1.FcmError\",\"errorCode\":\"" + Code + "\"}";
}

TEST(FCMReply, StatusAndPlainLine) {
  const std::string violation =
      "{\"@type\":\"type.googleapis.com/google.rpc.BadRequest\",\"fieldViolations\":[{\"field\":\"message.token\","
      "\"description\":\"Invalid registration token\"}]}";
  const TReplyCase cases[] = {
      {"success", "{\n  \"name\": \"projects/p/messages/1\"\n}\n", 200, false, ""},
      {"empty", "", 0, false, ""},
      {"unregistered", Error(404, "NOT_FOUND", "[" + FcmCode("UNREGISTERED") + "]"), 404, true, "remove the token"},
      {"unregistered after a new code",
       Error(404, "NOT_FOUND", "[" + FcmCode("SOMETHING_NEW") + "," + FcmCode("UNREGISTERED") + "]"), 404, true,
       "remove the token"},
      {"sender id mismatch", Error(403, "PERMISSION_DENIED", "[" + FcmCode("SENDER_ID_MISMATCH") + "]"), 403, false,
       "another Firebase project"},
      {"field violation", Error(400, "INVALID_ARGUMENT", "[" + FcmCode("INVALID_ARGUMENT") + "," + violation + "]"),
       400, true, "field \"message.token\": Invalid registration token"},
      {"invalid argument alone", Error(400, "INVALID_ARGUMENT"), 400, false, "refused the payload"},
      {"quota", Error(429, "RESOURCE_EXHAUSTED", "[" + FcmCode("QUOTA_EXCEEDED") + "]"), 429, false, "quota"},
      {"unavailable with a delay",
       Error(503, "UNAVAILABLE",
             "[" + FcmCode("UNAVAILABLE") + ",{\"@type\":\"type.googleapis.com/google.rpc.RetryInfo\"," +
                 "\"retryDelay\":\"30s\"}]"),
       503, false, "retry later (the server asks to wait 30s)"},
      {"internal", Error(500, "INTERNAL"), 500, false, "retry later."},
      {"third party", Error(401, "UNAUTHENTICATED", "[" + FcmCode("THIRD_PARTY_AUTH_ERROR") + "]"), 401, false, "APNs"},
      {"unauthenticated", Error(401, "UNAUTHENTICATED"), 401, false, "Firebase messaging role"},
      {"permission denied", Error(403, "PERMISSION_DENIED"), 403, false, "Firebase messaging role"},
      // Only the send URL is asked: with no token's error code, the project is what is not found.
      {"unknown project", Error(404, "NOT_FOUND"), 404, false, "not a Firebase project this account can reach"},
      {"not listed", Error(409, "ABORTED"), 409, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TqorFCMReply r = qorReadFCMReply(c.Reply);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.TokenToRemove(), c.Remove);
    const std::string line = qorExplainFCMReply(r);
    if (std::string(c.Says).empty()) {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_NE(line.find(c.Says), std::string::npos) << line;
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
  }
  EXPECT_NE(qorExplainFCMReply(qorReadFCMReply(Error(500, "INTERNAL")), "120").find("wait 120 s"), std::string::npos);
}

TEST(FCMReply, BareStatusOfAReplyThatSaysNothing) {
  // A front end's own 404 page: the HTTP status counts, and is explained.
  const TqorFCMReply page = qorReadFCMReply("<html><body>Not Found</body></html>", 404);
  EXPECT_EQ(page.Status, 404);
  EXPECT_NE(qorExplainFCMReply(page).find("not a Firebase project this account can reach"), std::string::npos);
  // A 200 that names no message is still no success.
  const TqorFCMReply empty = qorReadFCMReply("{}", 200);
  EXPECT_EQ(empty.Status, 0);
  EXPECT_TRUE(empty.Failed());
  // The body's own code wins over the HTTP status.
  EXPECT_EQ(qorReadFCMReply(Error(403, "PERMISSION_DENIED"), 404).Status, 403);
}

TEST(FCMRules, SendURL) {
  const struct {
    const char* Base;
    const char* Project;
    const char* Want;
  } cases[] = {
      {"https://fcm.googleapis.com", "demo-1", "https://fcm.googleapis.com/v1/projects/demo-1/messages:send"},
      {"https://127.0.0.1:8443", "a/b c", "https://127.0.0.1:8443/v1/projects/a%2Fb%20c/messages:send"},
      {"https://h", "", "https://h/v1/projects//messages:send"},
  };
  for (const auto& c : cases) EXPECT_EQ(qorFCMSendURL(c.Base, c.Project), c.Want) << c.Project;
}

// Every errorCode is kept, not only the first, and every field violation.
TEST(FCMRules, ErrorRepliesKeepEveryCode) {
  TqorFCMError e;
  ASSERT_TRUE(qorReadFCMError(Error(404, "NOT_FOUND",
                                    "[" + FcmCode("SOMETHING_NEW") + "," + FcmCode("UNREGISTERED") +
                                        ",{\"retryDelay\":\"5s\",\"fieldViolations\":[{\"field\":\"a\"},"
                                        "{\"field\":\"b\",\"description\":\"d\"}]}]"),
                              e));
  EXPECT_EQ(e.Code, 404);
  EXPECT_EQ(e.Status, "NOT_FOUND");
  EXPECT_EQ(e.Message, "m");
  EXPECT_EQ(e.Codes, (std::vector<std::string>{"SOMETHING_NEW", "UNREGISTERED"}));
  EXPECT_EQ(e.FieldViolations, (std::vector<TqorFCMFieldViolation>{{"a", ""}, {"b", "d"}}));
  EXPECT_EQ(e.RetryDelay, "5s");
  EXPECT_EQ(e.Precise(), "SOMETHING_NEW");
  // A code it does not know first does not hide one it knows.
  EXPECT_NE(qorExplainFCMError(e, 404).find("remove the token"), std::string::npos);
  for (const char* body : {"", "[1]", "{\"error\": \"text\"}", "<html>502</html>", "{\"name\": \"n\"}"}) {
    e.Status = "left over";
    EXPECT_FALSE(qorReadFCMError(body, e)) << body;
    EXPECT_EQ(e.Status, "") << body;
  }
}

// The one rule for "remove this token".
TEST(FCMRules, TokenToRemove) {
  const std::vector<TqorFCMFieldViolation> onToken = {{"message.token", "Invalid registration token"}};
  const std::vector<TqorFCMFieldViolation> onOther = {{"message.android.ttl", "Invalid duration"}};
  const struct {
    const char* Name;
    std::string Status;
    std::vector<std::string> Codes;
    std::vector<TqorFCMFieldViolation> Violations;
    bool Remove;
  } cases[] = {
      {"unregistered", "NOT_FOUND", {"UNREGISTERED"}, {}, true},
      {"unregistered after another code", "NOT_FOUND", {"SOMETHING_NEW", "UNREGISTERED"}, {}, true},
      {"invalid token", "INVALID_ARGUMENT", {"INVALID_ARGUMENT"}, onToken, true},
      {"invalid token, no code", "INVALID_ARGUMENT", {}, onToken, true},
      {"another field", "INVALID_ARGUMENT", {"INVALID_ARGUMENT"}, onOther, false},
      {"invalid argument alone", "INVALID_ARGUMENT", {"INVALID_ARGUMENT"}, {}, false},
      // The status decides, not an errorCode that says INVALID_ARGUMENT.
      {"code without the status", "FAILED_PRECONDITION", {"INVALID_ARGUMENT"}, onToken, false},
      {"sender id mismatch", "PERMISSION_DENIED", {"SENDER_ID_MISMATCH"}, {}, false},
      {"project not found", "NOT_FOUND", {}, {}, false},
      {"quota", "RESOURCE_EXHAUSTED", {"QUOTA_EXCEEDED"}, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(qorFCMTokenToRemove(c.Status, c.Codes, c.Violations), c.Remove) << c.Name;
}

TEST(FCMRules, WhichRepliesAreRetried) {
  for (int status : {429, 500, 503}) EXPECT_TRUE(qorFCMRetryable(status)) << status;
  for (int status : {0, 200, 400, 401, 403, 404, 409, 501, 502, 504}) EXPECT_FALSE(qorFCMRetryable(status)) << status;
}

// Every code FCM documents has its line; the ones that name a field or a
// wait carry them; the rest say nothing rather than something wrong.
TEST(FCMRules, PlainWordsOfEachError) {
  const struct {
    std::string Code;  // errorCode, or the status alone when it starts with '='
    int HTTP;
    const char* Says;
  } cases[] = {
      {"UNREGISTERED", 404, "remove the token"},
      {"SENDER_ID_MISMATCH", 403, "another Firebase project"},
      {"INVALID_ARGUMENT", 400, "refused the payload"},
      {"QUOTA_EXCEEDED", 429, "quota"},
      {"=RESOURCE_EXHAUSTED", 429, "quota"},
      {"UNAVAILABLE", 503, "retry later"},
      {"INTERNAL", 500, "retry later"},
      {"THIRD_PARTY_AUTH_ERROR", 401, "APNs"},
      {"=UNAUTHENTICATED", 401, "sign in again"},
      {"=PERMISSION_DENIED", 403, "Firebase messaging role"},
      {"=NOT_FOUND", 404, "not a Firebase project this account can reach"},
      {"", 404, "not a Firebase project this account can reach"},
      {"=ABORTED", 409, ""},
      {"SOMETHING_NEW", 409, ""},
      {"", 502, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code + " " + std::to_string(c.HTTP));
    TqorFCMError e;
    if (c.Code.starts_with('='))
      e.Status = c.Code.substr(1);
    else if (!c.Code.empty())
      e.Codes = {c.Code};
    const std::string line = qorExplainFCMError(e, c.HTTP);
    if (std::string(c.Says).empty()) {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_NE(line.find(c.Says), std::string::npos) << line;
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
  }
}

}  // namespace
