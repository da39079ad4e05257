// The service in memory: FCM's message checks, its replies, rates, faults,
// Instance ID, the control API and the records.
#include <atomic>
#include <set>
#include <thread>

#include "emu_fcm_fixture.h"
#include "support/json_lines.h"

using namespace emutest;

namespace {

// One row of the message table. Status decides which of the other members matter: a 200 row is
// checked for the message name and ignores Message and Field, while a 400 row is checked against
// both, except that an empty Field skips the violation check.
struct MessageCase {
  const char* Name;
  std::string Body;
  int Status;
  const char* Message;  // a part of error.message; "" for a success
  const char* Field;    // the field violation's field, "" when none is expected
};

std::string Big(size_t N) { return std::string(N, 'x'); }

// The size rows sit one byte either side of the limit. To a token, the one-byte key and a value of
// 4079 bytes pass and 4080 are refused; to a topic, 2031 pass and 2032 are refused, so more than
// the key and value counts towards 4096 and 2048. The TTL rows do the same around 2419200 seconds,
// which is 28 days. The Condition row uses the delimiter j because its text contains a parenthesis
// followed by a quote, which would end a plain raw literal.
const MessageCase kMessageCases[] = {
    {"Token", R"({"message":{"token":"dev-1","data":{"a":"b"}}})", 200, "", ""},
    {"Topic", R"({"message":{"topic":"news","notification":{"title":"t"}}})", 200, "", ""},
    {"InstallationId", R"({"message":{"fid":"dev-1"}})", 200, "", ""},
    {"TokenAndInstallationId", R"({"message":{"fid":"dev-1","token":"dev-1"}})", 400,
     "oneof field 'target' is already set", "message"},
    {"TopicWithPrefix", R"({"message":{"topic":"/topics/news"}})", 200, "", ""},
    {"Condition", R"j({"message":{"condition":"'a' in topics && ('b' in topics || !('c' in topics))"}})j", 200, "", ""},
    {"CollapseKeyIsAllowedData", R"({"message":{"token":"dev-1","data":{"collapse_key":"x"}}})", 200, "", ""},
    {"NoTarget", R"({"message":{"data":{"a":"b"}}})", 400, "Recipient of the message is not set.", ""},
    {"TwoTargets", R"({"message":{"token":"dev-1","topic":"news"}})", 400, "oneof field 'target' is already set",
     "message"},
    {"TargetNotString", R"({"message":{"token":12}})", 400, "Invalid value at 'message.token' (TYPE_STRING), 12",
     "message.token"},
    {"DataValueNumber", R"({"message":{"token":"dev-1","data":{"a":"b","n":1}}})", 400,
     "Invalid value at 'message.data[1].value' (TYPE_STRING), 1", "message.data[1].value"},
    {"ReservedFrom", R"({"message":{"token":"dev-1","data":{"from":"x"}}})", 400, "from", "message.data"},
    {"ReservedMessageType", R"({"message":{"token":"dev-1","data":{"message_type":"x"}}})", 400, "message_type",
     "message.data"},
    {"ReservedGoogle", R"({"message":{"token":"dev-1","data":{"google.c.a":"x"}}})", 400, "google.c.a", "message.data"},
    {"ReservedGcm", R"({"message":{"token":"dev-1","data":{"gcmx":"x"}}})", 400, "gcmx", "message.data"},
    {"ReservedInAndroidData", R"({"message":{"token":"dev-1","android":{"data":{"from":"x"}}}})", 400, "from",
     "message.android.data"},
    {"PayloadAtLimit", R"({"message":{"token":"dev-1","data":{"k":")" + Big(4096 - 17) + R"("}}})", 200, "", ""},
    {"PayloadOverLimit", R"({"message":{"token":"dev-1","data":{"k":")" + Big(4096 - 16) + R"("}}})", 400,
     "Message is too big", "message"},
    {"TopicPayloadOverLimit", R"({"message":{"topic":"news","data":{"k":")" + Big(2048 - 16) + R"("}}})", 400,
     "Message is too big", "message"},
    {"TopicPayloadAtLimit", R"({"message":{"topic":"news","data":{"k":")" + Big(2048 - 17) + R"("}}})", 200, "", ""},
    {"TTLFraction", R"({"message":{"token":"dev-1","android":{"ttl":"3.5s"}}})", 200, "", ""},
    {"TTLMax", R"({"message":{"token":"dev-1","android":{"ttl":"2419200s"}}})", 200, "", ""},
    {"TTLZero", R"({"message":{"token":"dev-1","android":{"ttl":"0s"}}})", 200, "", ""},
    {"TTLOverMax", R"({"message":{"token":"dev-1","android":{"ttl":"2419201s"}}})", 400, "TTL must be between",
     "message.android.ttl"},
    {"TTLOverMaxByFraction", R"({"message":{"token":"dev-1","android":{"ttl":"2419200.5s"}}})", 400,
     "TTL must be between", "message.android.ttl"},
    {"TTLNegative", R"({"message":{"token":"dev-1","android":{"ttl":"-1s"}}})", 400, "TTL must be between",
     "message.android.ttl"},
    {"TTLNoUnit", R"({"message":{"token":"dev-1","android":{"ttl":"35"}}})", 400, "duration must end with 's'",
     "message.android.ttl"},
    {"TTLNotANumber", R"({"message":{"token":"dev-1","android":{"ttl":"abcs"}}})", 400, "failed to parse seconds",
     "message.android.ttl"},
    {"TTLNumber", R"({"message":{"token":"dev-1","android":{"ttl":35}}})", 400, "google.protobuf.Duration",
     "message.android.ttl"},
    {"PriorityHigh", R"({"message":{"token":"dev-1","android":{"priority":"HIGH"}}})", 200, "", ""},
    {"PriorityLowerCase", R"({"message":{"token":"dev-1","android":{"priority":"high"}}})", 200, "", ""},
    {"PriorityUnknown", R"({"message":{"token":"dev-1","android":{"priority":"URGENT"}}})", 400,
     "AndroidMessagePriority), \"URGENT\"", "message.android.priority"},
    {"UnknownMessageMember", R"({"message":{"token":"dev-1","tokens":["a"]}})", 400,
     "Unknown name \"tokens\" at 'message': Cannot find field.", "message"},
    {"UnknownTopMember", R"({"message":{"token":"dev-1"},"dry_run":true})", 400, "Unknown name \"dry_run\"", ""},
    {"NotificationTitleNumber", R"({"message":{"token":"dev-1","notification":{"title":5}}})", 400,
     "Invalid value at 'message.notification.title' (TYPE_STRING), 5", "message.notification.title"},
    {"NotificationUnknownMember", R"({"message":{"token":"dev-1","notification":{"sound":"x"}}})", 400,
     "Unknown name \"sound\" at 'message.notification'", "message.notification"},
    {"NotificationImage",
     R"({"message":{"token":"dev-1","notification":{"title":"t","body":"b","image":"https://x/i.png"}}})", 200, "", ""},
    {"NotJson", "{\"message\":", 400, "Invalid JSON payload received.", ""},
    {"ValidateOnlyNotBool", R"({"message":{"token":"dev-1"},"validate_only":"yes"})", 400,
     "Invalid value at 'validate_only' (TYPE_BOOL)", "validate_only"},
    {"BadTopic", R"({"message":{"topic":"a b"}})", 400, "Invalid topic name", "message.topic"},
    {"ConditionSixTopics",
     R"({"message":{"condition":"'a' in topics || 'b' in topics || 'c' in topics || 'd' in topics || 'e' in topics || 'f' in topics"}})",
     400, "Invalid condition", "message.condition"},
    {"ConditionUnbalanced", R"({"message":{"condition":"('a' in topics"}})", 400, "Invalid condition",
     "message.condition"},
    {"MalformedToken", R"({"message":{"token":"not a token"}})", 400,
     "The registration token is not a valid FCM registration token", "message.token"},
};

// GoogleTest builds a new fixture object for each row, so the counts read at the end of a case
// belong to that case alone.
class MessageChecks : public ServiceFixture, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(MessageChecks, AnsweredAsFCMAnswers) {
  const MessageCase& c = GetParam();
  // The rows that expect 200 for dev-1 need it registered, since an unknown token gets 404. For
  // the 400 rows it rules out a refusal that comes merely from a missing device.
  AddDevice("dev-1");
  const auto r = S->Handle(
      Req("POST", "/v1/projects/emulated-project/messages:send", c.Body, {{"authorization", "Bearer " + Bearer()}}));
  ASSERT_EQ(r.Status, c.Status) << r.Body;
  EXPECT_EQ(r.Action, emu::emuAction::Reply);
  EXPECT_EQ(Header(r, "content-type"), "application/json; charset=UTF-8");
  const json body = Parse(r.Body);
  // This has to be an ASSERT: body is const, and looking up a missing key in a const json object
  // is undefined, so the checks below must not run on something that isn't an object.
  ASSERT_TRUE(body.is_object()) << r.Body;
  if (c.Status == 200) {
    const std::string name = body["name"];
    EXPECT_TRUE(name.starts_with("projects/emulated-project/messages/0:")) << name;
    // A successful reply has no error object, so the checks below apply to refusals alone.
    return;
  }
  const json& e = body["error"];
  EXPECT_EQ(e["code"], 400);
  EXPECT_EQ(e["status"], "INVALID_ARGUMENT");
  // Message is matched as a part of the text, so a row can name just the telling words, such as
  // the reserved key "from".
  EXPECT_NE(e["message"].get<std::string>().find(c.Message), std::string::npos) << e["message"];
  // Tests the first character of Field, which is the terminator for an empty string. Rows without
  // an expected field skip the search.
  if (*c.Field) {
    bool found = false;
    // The BadRequest entry is found by its type and not by position, so other details may stand
    // before it. Its first violation is the one compared, and value() with a default keeps a
    // violation without a field from throwing.
    for (const auto& d : e["details"])
      if (d["@type"] == "type.googleapis.com/google.rpc.BadRequest")
        found = found || d["fieldViolations"][0].value("field", "") == c.Field;
    EXPECT_TRUE(found) << e.dump();
  }
  // A refused message must not reach the delivered count, even though its device exists.
  EXPECT_EQ(Counts()["delivered"], 0);
}

INSTANTIATE_TEST_SUITE_P(Service, MessageChecks, ::testing::ValuesIn(kMessageCases), ByCaseName());

TEST_F(ServiceFixture, UnknownTokenIsUnregisteredWithFcmDetails) {
  const auto r = SendTo("never-seen");
  ASSERT_EQ(r.Status, 404);
  const json e = Parse(r.Body)["error"];
  EXPECT_EQ(e["status"], "NOT_FOUND");
  EXPECT_EQ(e["message"], "Requested entity was not found.");
  // The size is asserted first because the next checks index details[0]. It also pins that
  // FcmError is the sole detail here.
  ASSERT_EQ(e["details"].size(), 1u);
  EXPECT_EQ(e["details"][0]["@type"], "type.googleapis.com/google.firebase.fcm.v1.FcmError");
  EXPECT_EQ(e["details"][0]["errorCode"], "UNREGISTERED");
  // by_error is keyed by FCM's errorCode, UNREGISTERED, and not by the broader status NOT_FOUND in
  // the same reply.
  EXPECT_EQ(Counts()["by_error"]["UNREGISTERED"], 1);

  // Removed through the control API: known, then gone.
  AddDevice("dev-2");
  EXPECT_EQ(SendTo("dev-2").Status, 200);
  // Removal has to take effect on the very next send: the same token that got 200 a line earlier
  // now gets 404.
  S->Control(Req("POST", "/devices/remove", R"({"tokens":["dev-2"]})"));
  EXPECT_EQ(SendTo("dev-2").Status, 404);
}

TEST_F(ServiceFixture, AcceptAnyTokenAndBearerForBenchmarks) {
  // Make replaces S with a new service whose options start from the defaults again, so the second
  // Make below has to set AcceptAnyToken once more.
  Make([](auto& o) { o.AcceptAnyToken = true; });
  EXPECT_EQ(SendTo("whatever-token").Status, 200);
  // Accepting any token drops the lookup of the device but not the check of the token's form, and
  // the space still makes this one malformed.
  EXPECT_EQ(SendTo("bad token").Status, 400);
  // nlohmann turns a braced list into an object when each of its elements is a pair that begins
  // with a string. This gives {"message":{"token":"t"}}; dropping one pair of braces changes the
  // type.
  const json msg{{"message", {{"token", "t"}}}};
  // The two options are separate: with any token accepted, an unknown bearer is still refused.
  EXPECT_EQ(Send(msg, "ya29.made-up").Status, 401);
  Make([](auto& o) {
    o.AcceptAnyToken = true;
    o.AcceptAnyBearer = true;
  });
  EXPECT_EQ(Send(msg, "ya29.made-up").Status, 200);
  // Even with any bearer accepted, one has to be present.
  EXPECT_EQ(Send(msg, "").Status, 401);
}

TEST_F(ServiceFixture, ValidateOnlyIsCheckedAndNotDelivered) {
  AddDevice("dev-1");
  const std::string bearer = Bearer();
  auto r = Send(json{{"message", {{"token", "dev-1"}}}, {"validate_only", true}}, bearer);
  ASSERT_EQ(r.Status, 200) << r.Body;
  // A validated message gets a fixed name in place of a fresh id, which lets a client tell it from
  // a real delivery.
  EXPECT_EQ(Parse(r.Body)["name"], "projects/emulated-project/messages/fake_message_id");
  // validate_only does not relax the checks: the reserved key is refused just as in a real send.
  r = Send(json{{"message", {{"token", "dev-1"}, {"data", {{"from", "x"}}}}}, {"validate_only", true}}, bearer);
  EXPECT_EQ(r.Status, 400);
  r = Send(json{{"message", {{"token", "dev-1"}}}}, bearer);
  ASSERT_EQ(r.Status, 200);
  // Three sends were made. The first is validated and the third delivered, which gives two 200s,
  // and the second is the 400. The refused one adds to neither validated nor delivered.
  const json c = Counts();
  EXPECT_EQ(c["validated"], 1);
  EXPECT_EQ(c["delivered"], 1);
  EXPECT_EQ(c["by_status"]["200"], 2);
  EXPECT_EQ(c["by_status"]["400"], 1);
}

TEST_F(ServiceFixture, BearersItDidNotIssueAreUnauthenticated) {
  AddDevice("dev-1");
  const json msg{{"message", {{"token", "dev-1"}}}};
  // The bearer lives 60 seconds from T0. The expired row sends at exactly T0 + 60 and expects 401,
  // so the last instant at which it works lies before the full lifetime.
  const std::string good = Bearer(kProject, 60);
  // At is the time handed to the service for that send, so expiry is tested without waiting.
  struct Case {
    const char* Name;
    std::string Token;
    std::chrono::system_clock::time_point At;
    int Status;
    const char* Text;
  } cases[] = {
      {"issued", good, T0(), 200, ""},
      {"unknown", "ya29.not-issued", T0(), 401, "Request had invalid authentication credentials."},
      {"missing", "", T0(), 401, "Request is missing required authentication credential."},
      {"expired", good, T0() + std::chrono::seconds(60), 401, "Request had invalid authentication credentials."},
  };
  for (const auto& c : cases) {
    const auto r = Send(msg, c.Token, c.At);
    EXPECT_EQ(r.Status, c.Status) << c.Name << ": " << r.Body;
    // The header and error checks below fit refusals alone; the issued row ends here.
    if (c.Status != 401) continue;
    const json e = Parse(r.Body)["error"];
    EXPECT_EQ(e["status"], "UNAUTHENTICATED") << c.Name;
    // The texts are compared as prefixes, since the service may add a longer explanation after the
    // first sentence.
    EXPECT_TRUE(e["message"].get<std::string>().starts_with(c.Text)) << c.Name << ": " << e["message"];
    EXPECT_EQ(Header(r, "www-authenticate"), "Bearer realm=\"https://accounts.google.com/\"") << c.Name;
  }
  // A token of another project is refused as FCM refuses it.
  const auto r = Send(msg, Bearer("other-project"));
  // A valid bearer for the wrong project is a matter of permission, so it gives 403 and not the
  // 401 of a bearer the service does not know.
  EXPECT_EQ(r.Status, 403) << r.Body;
  EXPECT_EQ(Parse(r.Body)["error"]["status"], "PERMISSION_DENIED");
  // Expired on command: a thread that checked the token before must not keep taking it.
  EXPECT_EQ(Send(msg, good).Status, 200);
  S->Control(Req("POST", "/expire-tokens"));
  EXPECT_EQ(Send(msg, good).Status, 401);
}

TEST_F(ServiceFixture, ProjectQuotaPerMinute) {
  // Times are passed in with each send, so the minute passes without sleeping. The three sends at
  // 0, 1 and 2 seconds use the quota up.
  Make([](auto& o) { o.ProjectQuotaPerMinute = 3; });
  AddDevice("dev-1");
  // The window opens with the first send and lasts a minute.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SendTo("dev-1", T0() + std::chrono::seconds(i)).Status, 200);
  auto r = SendTo("dev-1", T0() + std::chrono::seconds(5));
  ASSERT_EQ(r.Status, 429);
  // The wait is what is left of the window: it opened at T0 and ends at 60, so a send at 5 seconds
  // is told 55.
  EXPECT_EQ(Header(r, "retry-after"), "55");
  const json e = Parse(r.Body)["error"];
  EXPECT_EQ(e["status"], "RESOURCE_EXHAUSTED");
  EXPECT_EQ(e["details"][0]["errorCode"], "QUOTA_EXCEEDED");
  // The refused send at 5 seconds did not move the window: 59 is still inside it and 60 opens the
  // next.
  EXPECT_EQ(SendTo("dev-1", T0() + std::chrono::seconds(59)).Status, 429);
  EXPECT_EQ(SendTo("dev-1", T0() + std::chrono::seconds(60)).Status, 200);  // the next window
  // Changed through the control API: a new window with the new limit.
  ASSERT_EQ(S->Control(Req("POST", "/rates", R"({"quota":1})")).Status, 200);
  EXPECT_EQ(SendTo("dev-1", T0() + std::chrono::seconds(61)).Status, 200);
  r = SendTo("dev-1", T0() + std::chrono::seconds(62));
  EXPECT_EQ(r.Status, 429);
  // After the change the window starts with the first send that follows, at 61. It ends at 121,
  // and a send at 62 is told 59.
  EXPECT_EQ(Header(r, "retry-after"), "59");
  // A negative quota and a misspelt member are both refused. The GET below shows that neither
  // disturbed the quota of 1 set earlier.
  EXPECT_EQ(S->Control(Req("POST", "/rates", R"({"quota":-1})")).Status, 400);
  EXPECT_EQ(S->Control(Req("POST", "/rates", R"({"qota":1})")).Status, 400);
  EXPECT_EQ(Parse(S->Control(Req("GET", "/rates")).Body), json::parse(R"({"quota":1,"device":0,"topic":0})"));
}

TEST_F(ServiceFixture, DeviceRateAndTopicRate) {
  // The two limits are set apart, 2 and 1, so that using up one of them can't be mistaken for the
  // other.
  Make([](auto& o) {
    o.DeviceRatePerMinute = 2;
    o.TopicRatePerMinute = 1;
  });
  AddDevice("dev-1");
  AddDevice("dev-2");
  EXPECT_EQ(SendTo("dev-1").Status, 200);
  EXPECT_EQ(SendTo("dev-1").Status, 200);
  // The third send to dev-1 goes over its allowance of 2. dev-2 then still gets 200, so the
  // allowance is not shared between devices.
  EXPECT_EQ(SendTo("dev-1").Status, 429);
  EXPECT_EQ(SendTo("dev-2").Status, 200);  // per device
  const std::string b = Bearer();
  EXPECT_EQ(Send(json{{"message", {{"topic", "news"}}}}, b).Status, 200);
  // A condition draws on the topic rate too: the topic send just before used up the allowance of
  // 1, so this one is refused although it names its target in another way.
  const auto r = Send(json{{"message", {{"condition", "'news' in topics"}}}}, b);
  EXPECT_EQ(r.Status, 429);
  EXPECT_FALSE(Header(r, "retry-after").empty());
}

// One fault and what Handle must return for it. ErrorCode is compared for resets and GOAWAYs, and
// LastStream for GOAWAYs alone; in the other rows they are fillers. Actions that are not error
// replies keep the status 200.
struct FaultCase {
  const char* Name;
  json Fault;
  emu::emuAction Action;
  int Status;
  const char* RetryAfter;
  uint32_t ErrorCode;
  int32_t LastStream;
};

// The send arrives on stream 9, and the GOAWAY rows follow from that: without "last" the last
// stream is 9 itself, "before" gives -1, and a number such as 3 is taken as it is. retry_after may
// be a string or a number, and both come out as header text. An error name picks its own status,
// here 403 for SENDER_ID_MISMATCH.
const FaultCase kFaultCases[] = {
    {"Internal", {{"status", 500}}, emu::emuAction::Reply, 500, "", 0, -1},
    {"UnavailableRetryAfter", {{"status", 503}, {"retry_after", "30"}}, emu::emuAction::Reply, 503, "30", 0, -1},
    {"QuotaWithRetryAfter", {{"status", 429}, {"retry_after", 10}}, emu::emuAction::Reply, 429, "10", 0, -1},
    {"QuotaWithoutRetryAfter", {{"status", 429}}, emu::emuAction::Reply, 429, "", 0, -1},
    {"ErrorCode", {{"error", "SENDER_ID_MISMATCH"}}, emu::emuAction::Reply, 403, "", 0, -1},
    {"Reset", {{"reset", 7}}, emu::emuAction::ResetStream, 200, "", 7, -1},
    {"GoAwayThis", {{"goaway", 0}}, emu::emuAction::GoAway, 200, "", 0, 9},
    {"GoAwayBefore", {{"goaway", 11}, {"last", "before"}}, emu::emuAction::GoAway, 200, "", 11, -1},
    {"GoAwayAt", {{"goaway", 0}, {"last", 3}}, emu::emuAction::GoAway, 200, "", 0, 3},
    {"Drop", {{"drop", true}}, emu::emuAction::DropConnection, 200, "", 0, -1},
    {"Never", {{"never", true}}, emu::emuAction::NeverReply, 200, "", 0, -1},
    {"Trickle", {{"trickle", 2}, {"interval_ms", 50}}, emu::emuAction::Trickle, 200, "", 0, -1},
};

// Each row runs on its own fixture object, so a fault that has no count does not reach into the
// next row.
class Faults : public ServiceFixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, TakeTheSend) {
  const FaultCase& c = GetParam();
  AddDevice("dev-1");
  AddFault(c.Fault);
  const std::string b = Bearer();
  auto rq = Req("POST", "/v1/projects/emulated-project/messages:send", R"({"message":{"token":"dev-1"}})",
                {{"authorization", "Bearer " + b}});
  // The GoAwayThis row expects this very number back as the last stream, so the two must change
  // together.
  rq.Stream = 9;
  const auto r = S->Handle(rq);
  EXPECT_EQ(r.Action, c.Action);
  EXPECT_EQ(r.Status, c.Status) << r.Body;
  // Rows with an empty RetryAfter are checked as well: a 429 must not gain a wait that the fault
  // did not ask for.
  EXPECT_EQ(Header(r, "retry-after"), c.RetryAfter);
  if (c.Action == emu::emuAction::ResetStream || c.Action == emu::emuAction::GoAway) {
    EXPECT_EQ(r.ErrorCode, c.ErrorCode);
  }
  if (c.Action == emu::emuAction::GoAway) {
    EXPECT_EQ(r.LastStreamId, c.LastStream);
  }
  // A trickled reply is an ordinary success sent slowly. The body still has to hold the message
  // name, while the pace of 2 bytes every 50 ms travels beside it in the reply.
  if (c.Action == emu::emuAction::Trickle) {
    EXPECT_EQ(r.TrickleBytes, 2u);
    EXPECT_EQ(r.TrickleInterval, std::chrono::milliseconds(50));
    EXPECT_NE(r.Body.find("\"name\""), std::string::npos);
  }
  // An injected error has to look like one of FCM's, with the code repeated in the body and an
  // FcmError detail, so that a client reads it in the usual way.
  if (c.Status >= 400) {
    const json e = Parse(r.Body)["error"];
    EXPECT_EQ(e["code"], c.Status);
    EXPECT_EQ(e["details"][0]["@type"], "type.googleapis.com/google.firebase.fcm.v1.FcmError");
  }
}

INSTANTIATE_TEST_SUITE_P(Service, Faults, ::testing::ValuesIn(kFaultCases), ByCaseName());

TEST_F(ServiceFixture, FaultsByTokenCountSkipAndShare) {
  AddDevice("dev-1");
  AddDevice("dev-2");
  // The conditions combine: sends to other tokens neither use up the skip nor the count. dev-2
  // passes once, fails twice and then passes again.
  AddFault({{"status", 503}, {"token", "dev-2"}, {"skip", 1}, {"count", 2}});
  std::vector<int> seen;
  for (int i = 0; i < 5; ++i) {
    seen.push_back(SendTo("dev-1").Status);
    seen.push_back(SendTo("dev-2").Status);
  }
  // Even places are dev-1 and odd ones dev-2. Taken alone, dev-2 reads 200, 503, 503, 200, 200.
  EXPECT_EQ(seen, (std::vector<int>{200, 200, 200, 503, 200, 503, 200, 200, 200, 200}));
  const json list = Parse(S->Control(Req("GET", "/faults")).Body);
  // used counts the sends the fault took, so the skipped one is not in it.
  EXPECT_EQ(list[0]["used"], 2);

  // By stream: a GOAWAY once a connection has reached stream 7.
  S->Control(Req("DELETE", "/faults"));
  AddFault({{"goaway", 0}, {"from_stream", 7}});
  const std::string b = Bearer();
  // The fault has no count, so it goes on applying: stream 9 gets a GOAWAY as well as stream 7,
  // while 1, 3 and 5 are answered as usual.
  for (int32_t stream : {1, 3, 5, 7, 9}) {
    auto rq = Req("POST", "/v1/projects/emulated-project/messages:send", R"({"message":{"token":"dev-1"}})",
                  {{"authorization", "Bearer " + b}});
    rq.Stream = stream;
    EXPECT_EQ(S->Handle(rq).Action, stream >= 7 ? emu::emuAction::GoAway : emu::emuAction::Reply) << stream;
  }

  S->Control(Req("DELETE", "/faults"));
  AddFault({{"status", 500}, {"share", 0.5}});
  int failed = 0;
  // The comparison is evaluated before the +=, so each 500 adds 1 and each other status adds 0.
  for (int i = 0; i < 1000; ++i) failed += SendTo("dev-1").Status == 500;
  EXPECT_GT(failed, 350);  // binomial(1000, 0.5): outside 350..650 about once in 10^20
  EXPECT_LT(failed, 650);
  // Clears by the POST form, where the steps above used DELETE /faults. A share of 0.5 left in
  // place would make the next check fail about half the time.
  S->Control(Req("POST", "/faults/clear"));
  EXPECT_EQ(SendTo("dev-1").Status, 200);
}

TEST_F(ServiceFixture, DateOffsetAndHold) {
  AddDevice("dev-1");
  // Each fault has a count of 1 and they are used in the order they were added: the first send
  // gets the shifted date and the second gets the hold.
  AddFault({{"date_offset", -3600}, {"count", 1}});
  AddFault({{"hold_ms", 250}, {"count", 1}});
  auto r = SendTo("dev-1");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(Header(r, "date"), "Fri, 15 Jan 2027 07:00:40 GMT");  // T0 less an hour
  r = SendTo("dev-1");
  EXPECT_EQ(r.Status, 200);
  // The delay is handed to the caller in the reply, where the test can read it as a value.
  EXPECT_EQ(r.Hold, std::chrono::milliseconds(250));
  // The option shifts the Date header for the whole service, with no fault involved: T0 is
  // 08:00:40, and 120 seconds more give 08:02:40. The new service does not know dev-1, so it is
  // added again.
  Make([](auto& o) { o.DateOffsetSeconds = 120; });
  AddDevice("dev-1");
  EXPECT_EQ(Header(SendTo("dev-1"), "date"), "Fri, 15 Jan 2027 08:02:40 GMT");
}

TEST_F(ServiceFixture, FaultsFileAndItsErrors) {
  // The empty line between the two faults must be skipped. The second fault carries "on":"token",
  // so the send below meets the 503 and the reset waits for a token request.
  WriteFile(Dir.File("faults.jsonl"), "{\"status\":503,\"retry_after\":\"7\"}\n\n{\"reset\":2,\"on\":\"token\"}\n");
  Make([&](auto& o) { o.FaultsFile = Dir.File("faults.jsonl"); });
  AddDevice("dev-1");
  const auto r = SendTo("dev-1");
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(Header(r, "retry-after"), "7");
  // The fault takes the place of the answer, so the body does not have to be a grant the service
  // would honour.
  EXPECT_EQ(S->Handle(Req("POST", "/token", "grant_type=x")).Action, emu::emuAction::ResetStream);

  // Each entry breaks one rule of a fault: the allowed statuses, a single action, at least one
  // action, members that belong together, known names, and being an object at all.
  const struct {
    const char* Line;
    const char* Says;
  } bad[] = {
      {"{\"status\":404}", "\"status\" wants 500, 503 or 429"},
      {"{\"reset\":7,\"drop\":true}", "has one of"},
      {"{\"token\":\"x\"}", "needs one of"},
      {"{\"reset\":7,\"retry_after\":\"1\"}", "retry_after goes with"},
      {"{\"status\":500,\"shares\":0.5}", "unknown fault member \"shares\""},
      {"[1]", "a fault is a JSON object"},
  };
  for (const auto& b : bad) {
    WriteFile(Dir.File("bad.jsonl"), std::string("{\"status\":500}\n") + b.Line + "\n");
    try {
      Make([&](auto& o) { o.FaultsFile = Dir.File("bad.jsonl"); });
      // Reached if Make did not throw. Without it a bad line that was accepted would pass
      // unnoticed, as the checks are in the catch block.
      ADD_FAILURE() << b.Line << " was taken";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("line 2"), std::string::npos) << what;
      EXPECT_NE(what.find(b.Says), std::string::npos) << what;
    }
    // The same text is refused through the control API, with a 400 in place of an exception. S is
    // used here after Make has thrown, so a failed Make must leave a usable service in S.
    const auto r = S->Control(Req("POST", "/faults", b.Line));
    EXPECT_EQ(r.Status, 400) << b.Line;
  }
}

TEST_F(ServiceFixture, InstanceIdTopics) {
  AddDevice("dev-1");
  AddDevice("dev-2");
  // The Instance ID calls here carry the access_token_auth header beside the bearer. The same pair
  // is reused for the calls below.
  const emu::Fields auth{{"authorization", "Bearer " + Bearer()}, {"access_token_auth", "true"}};
  auto r = S->Handle(
      Req("POST", "/iid/v1:batchAdd", R"({"to":"/topics/news","registration_tokens":["dev-1","gone","dev-2"]})", auth));
  ASSERT_EQ(r.Status, 200) << r.Body;
  // Results stand in the order of the tokens sent, with an empty object for a success. The unknown
  // token in the middle fails alone: the reply is still 200 and dev-2 after it is subscribed.
  EXPECT_EQ(Parse(r.Body), json::parse(R"({"results":[{},{"error":"NOT_FOUND"},{}]})"));

  r = S->Handle(Req("GET", "/iid/info/dev%2D1?details=true", "", auth));  // the token as a path segment
  ASSERT_EQ(r.Status, 200) << r.Body;
  json info = Parse(r.Body);
  EXPECT_EQ(info["platform"], "ANDROID");
  EXPECT_TRUE(info["application"].is_string());
  // The date is the day of T0, so it comes from the service's clock for the request and not from
  // the day the test runs.
  EXPECT_EQ(info["rel"]["topics"]["news"]["addDate"], "2027-01-15");

  r = S->Handle(Req("POST", "/iid/v1:batchRemove", R"({"to":"/topics/news","registration_tokens":["dev-1"]})", auth));
  EXPECT_EQ(Parse(r.Body), json::parse(R"({"results":[{}]})"));
  info = Parse(S->Handle(Req("GET", "/iid/info/dev-1?details=true", "", auth)).Body);
  // With its last topic removed, the device loses the whole rel member; an empty topics object
  // would not do.
  EXPECT_FALSE(info.contains("rel")) << info.dump();
  EXPECT_EQ(S->Handle(Req("GET", "/iid/info/gone", "", auth)).Status, 404);
  // json::array is spelled out so that the topic list is an array even with a single string in it.
  AddDevice("dev-3", json::array({"weather"}));  // topics given with the device: added on that day
  EXPECT_EQ(Parse(S->Handle(Req("GET", "/iid/info/dev-3?details=true", "", auth)).Body)["rel"]["topics"]["weather"],
            json::parse(R"({"addDate":"2027-01-15"})"));

  json many{{"to", "/topics/news"}, {"registration_tokens", json::array()}};
  // The limit counts entries and not distinct tokens: dev-1 a thousand times is accepted, and once
  // more makes 1001 and is refused.
  for (int i = 0; i < 1000; ++i) many["registration_tokens"].push_back("dev-1");
  EXPECT_EQ(S->Handle(Req("POST", "/iid/v1:batchAdd", many.dump(), auth)).Status, 200);
  many["registration_tokens"].push_back("dev-1");
  r = S->Handle(Req("POST", "/iid/v1:batchAdd", many.dump(), auth));
  EXPECT_EQ(r.Status, 400);
  EXPECT_NE(r.Body.find("at most 1000"), std::string::npos);
  EXPECT_EQ(S->Handle(Req("POST", "/iid/v1:batchAdd", "{}", {{"authorization", "Bearer nope"}})).Status, 401);
}

TEST_F(ServiceFixture, TopicSubscriptionsOfTheSendApi) {
  // The colon in the token has to be written %3A in the paths below, so every row that finds the
  // device also shows that the segment is decoded.
  AddDevice("dev:1");
  const emu::Fields auth{{"authorization", "Bearer " + Bearer()}};
  const std::string base = "/v1/projects/emulated-project/registrations/";
  // The rows run in order on one device and build on each other, so moving one changes the topics
  // expected after it. Adding news twice and deleting it twice both give 200 and change nothing
  // the second time. The refused rows at the end must leave the list at sport.
  struct Case {
    const char* Method;
    std::string Path;
    int Status;
    const char* Topics;  // the device's topics after it, as GET /devices lists them
  } cases[] = {
      {"POST", base + "dev%3A1/topicSubscriptions?topic_name=news", 200, R"(["news"])"},
      {"POST", base + "dev%3A1/topicSubscriptions?topic_name=sport", 200, R"(["news","sport"])"},
      {"POST", base + "dev%3A1/topicSubscriptions?topic_name=news", 200, R"(["news","sport"])"},
      {"DELETE", base + "dev%3A1/topicSubscriptions/news?allow_missing=true", 200, R"(["sport"])"},
      {"DELETE", base + "dev%3A1/topicSubscriptions/news?allow_missing=true", 200, R"(["sport"])"},
      {"POST", base + "gone/topicSubscriptions?topic_name=news", 404, R"(["sport"])"},
      {"POST", base + "dev%3A1/topicSubscriptions", 400, R"(["sport"])"},
      {"GET", base + "dev%3A1/topicSubscriptions", 404, R"(["sport"])"},
  };
  for (const auto& c : cases) {
    // std::string is needed for the comparison: two const char pointers would be compared by
    // address and not by content.
    const auto r = S->Handle(Req(c.Method, c.Path, c.Method == std::string("POST") ? "{}" : "", auth));
    EXPECT_EQ(r.Status, c.Status) << c.Method << " " << c.Path << ": " << r.Body;
    // dev:1 is the one registered device, so it is the first entry. For the row with the unknown
    // token this shows that nothing was changed elsewhere.
    const json d = Parse(S->Control(Req("GET", "/devices")).Body)["devices"][0];
    EXPECT_EQ(d["topics"], json::parse(c.Topics)) << c.Method << " " << c.Path;
  }
  const auto r = S->Handle(Req("POST", base + "gone/topicSubscriptions?topic_name=news", "{}", auth));
  EXPECT_EQ(Parse(r.Body)["error"]["details"][0]["errorCode"], "UNREGISTERED");
  // The path names a known device and a topic, so the missing bearer is what gives the 401.
  EXPECT_EQ(S->Handle(Req("POST", base + "dev%3A1/topicSubscriptions?topic_name=x", "{}")).Status, 401);
}

TEST_F(ServiceFixture, RecordsMaskSecretsAndCarryTheReply) {
  // Naming a file is enough to turn the records on; Records itself is not set here.
  Make([&](auto& o) { o.RecordsFile = Dir.File("records.jsonl"); });
  AddDevice("dev-1");
  const std::string bearer = Bearer();
  auto rq = Req("POST", "/v1/projects/emulated-project/messages:send", R"({"message":{"token":"dev-1"}})",
                {{"authorization", "Bearer " + bearer}, {"x-goog-api-key", "AIzaSecretKey"}});
  // Connection and Stream are set by hand because no transport is running. The record has to carry
  // them through unchanged.
  rq.Connection = 4;
  rq.Stream = 7;
  S->Handle(rq);
  // The client id and secret come from client.json in the test's directory, so this is a real
  // grant and the reply holds a real access token that has to be masked.
  const auto tok = S->Handle(Req(
      "POST", "/token",
      "grant_type=client_credentials&client_id=" +
          Parse(ReadFile(Dir.File("client.json")))["installed"]["client_id"].get<std::string>() +
          "&client_secret=" + Parse(ReadFile(Dir.File("client.json")))["installed"]["client_secret"].get<std::string>(),
      {{"content-type", "application/x-www-form-urlencoded"}}));
  ASSERT_EQ(tok.Status, 200) << tok.Body;
  const std::string issued = Parse(tok.Body)["access_token"];

  const std::string text = ReadFile(Dir.File("records.jsonl"));
  // The whole text is searched, before any line is parsed, so a secret is caught in whichever
  // member it turns up: a header, a request body or a reply.
  EXPECT_EQ(text.find(bearer), std::string::npos);
  EXPECT_EQ(text.find(issued), std::string::npos);
  EXPECT_EQ(text.find("GOCSPX-"), std::string::npos);
  EXPECT_EQ(text.find("AIzaSecretKey"), std::string::npos);
  const auto lines = ReadJSONLines(Dir.File("records.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["connection"], 4);
  EXPECT_EQ(lines[0]["stream"], 7);
  EXPECT_EQ(lines[0]["kind"], "send");
  EXPECT_EQ(lines[0]["outcome"], "delivered");
  // The scheme stays readable and the credential is replaced. Headers are kept as name and value
  // pairs in the order sent, so entry 0 is the authorization.
  EXPECT_EQ(lines[0]["headers"][0][1], "Bearer ***");
  EXPECT_EQ(lines[0]["reply"]["status"], 200);
  EXPECT_NE(lines[0]["reply"]["body"].get<std::string>().find("projects/emulated-project/messages/"),
            std::string::npos);
  EXPECT_EQ(lines[1]["kind"], "token");
  // Within a form body the value alone is masked. The name stays, so a record still shows which
  // parameters were sent.
  EXPECT_NE(lines[1]["body"].get<std::string>().find("client_secret=***"), std::string::npos);
  EXPECT_NE(lines[1]["reply"]["body"].get<std::string>().find("\"access_token\": \"***\""), std::string::npos)
      << lines[1]["reply"]["body"];
  // The control API shows the same lines; off unless asked.
  EXPECT_EQ(S->Control(Req("GET", "/records")).Body, text);
  // A new service with default options: the send that follows must leave no record.
  Make();
  SendTo("dev-1");
  EXPECT_EQ(S->Control(Req("GET", "/records")).Body, "");
  S->Control(Req("POST", "/records", R"({"enabled":true})"));
  // The new service was not given dev-1, so this send is refused. That makes the record checked
  // below one of an error outcome, where the earlier ones were deliveries.
  SendTo("dev-1");
  EXPECT_EQ(ReadJSONLines(Dir.File("records.jsonl")).size(), 2u);  // the old service's file is left alone
  EXPECT_NE(S->Control(Req("GET", "/records")).Body.find("\"outcome\":\"UNREGISTERED\""), std::string::npos);
}

TEST_F(ServiceFixture, ControlApiResetAndErrors) {
  AddDevice("dev-1");
  SendTo("dev-1");
  AddFault({{"status", 500}});
  // The send is the one request counted. Control calls such as adding the fault do not add to it.
  EXPECT_EQ(Counts()["requests"], 1);
  EXPECT_EQ(S->Control(Req("POST", "/reset")).Status, 200);
  EXPECT_EQ(Counts()["requests"], 0);
  EXPECT_EQ(SendTo("dev-1").Status, 200);  // the fault is gone, the device stays
  const json devices = Parse(S->Control(Req("GET", "/devices")).Body);
  EXPECT_EQ(devices["devices"][0]["token"], "dev-1");
  EXPECT_EQ(S->Control(Req("GET", "/nothing")).Status, 404);
  EXPECT_EQ(S->Control(Req("POST", "/faults", "{not json")).Status, 400);
  // GOAWAY needs a running transport to act on. Until SetTransport supplies one the answer is 503,
  // even though the request itself is in order.
  EXPECT_EQ(S->Control(Req("POST", "/goaway", "{}")).Status, 503);  // no transport yet
  bool graceful = false;
  emu::emuTransportControl t;
  // graceful starts out false, so it can become true only if the callback ran and the flag from
  // the body reached it.
  t.GoAwayAll = [&](bool g) { graceful = g; };
  S->SetTransport(t);
  EXPECT_EQ(S->Control(Req("POST", "/goaway", R"({"graceful":true})")).Status, 200);
  EXPECT_TRUE(graceful);
}

TEST_F(ServiceFixture, ConcurrentSendsAreAllCounted) {
  Make([](auto& o) {
    o.AcceptAnyToken = true;
    // Zero means no limit. The threads make 20000 sends in all, and not one may be answered with
    // 429.
    o.ProjectQuotaPerMinute = 0;
  });
  const std::string b = Bearer();
  constexpr int kThreads = 4, kEach = 5000;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // Each thread has its own set, so no lock is needed around it. Names are therefore compared
      // within one thread and not between threads.
      std::set<std::string> names;
      for (int i = 0; i < kEach; ++i) {
        // The index modulo 50 makes the threads hit the same fifty tokens at the same time, so
        // that they contend for the same entries.
        const auto r = Send(json{{"message", {{"token", "dev-" + std::to_string(i % 50)}}}}, b);
        // insert().second is false for a name seen before, so ok counts a send only if it
        // succeeded and its name was new to the thread.
        if (r.Status == 200 && names.insert(Parse(r.Body)["name"]).second) ok.fetch_add(1);
      }
    });
  // The threads must be joined before the totals are read, or sends under way would be missing
  // from them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(Counts()["delivered"], kThreads * kEach);
}

}  // namespace

namespace {

TEST(ServiceOptions, ParsedAndRefused) {
  TempDir dir;
  // The parser refuses a faults file that does not exist, as missing.jsonl below shows, so the
  // file is written before the options are parsed.
  WriteFile(dir.File("faults.jsonl"), "{\"status\":500}\n");
  emu::emuServiceOptions o;
  // The parser returns the error text, and an empty string means success.
  EXPECT_EQ(emu::emuParseServiceOptions(
                {"--accept-any-token", "--quota", "10", "--device-rate", "240", "--faults", dir.File("faults.jsonl"),
                 "--records", dir.File("r.jsonl"), "--project", "a", "--project", "b", "--date-offset", "-30"},
                o),
            "");
  EXPECT_TRUE(o.AcceptAnyToken);
  EXPECT_EQ(o.ProjectQuotaPerMinute, 10);
  EXPECT_EQ(o.DeviceRatePerMinute, 240);
  EXPECT_EQ(o.FaultsFile, dir.File("faults.jsonl"));
  // A repeated --project adds to the list in the order given and does not replace the earlier one.
  EXPECT_EQ(o.Projects, (std::vector<std::string>{"a", "b"}));
  // A value that starts with a dash is taken as the value and not as the next option. Whether a
  // negative number is allowed depends on the option: --quota refuses -1 below.
  EXPECT_EQ(o.DateOffsetSeconds, -30);
  emu::emuServiceOptions d;
  EXPECT_EQ(emu::emuParseServiceOptions({}, d), "");
  EXPECT_EQ(d.ProjectQuotaPerMinute, 600000);  // FCM's documented default
  // The first list names its type because the element type cannot be deduced from the bare braces
  // that follow it.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--quota", "-1"},
                                              {"--faults", dir.File("missing.jsonl")},
                                              {"--token-lifetime", "0"},
                                              {"--no-such-option"}}) {
    emu::emuServiceOptions b;
    EXPECT_NE(emu::emuParseServiceOptions(bad, b), "") << bad[0];
  }
}

}  // namespace

namespace {

// The control API changes what sends see while they run: every send is
// still answered and counted (and under ThreadSanitizer, without a race).
TEST_F(ServiceFixture, ControlWhileSending) {
  Make([](auto& o) {
    // The control thread adds devices while the sends run. With any token accepted a send does not
    // depend on that timing, so a 404 would be a real error.
    o.AcceptAnyToken = true;
    o.Records = true;
    o.RecordsKept = 100;
  });
  const std::string b = Bearer();
  constexpr int kThreads = 4, kEach = 3000;
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::thread control([&] {
    // Runs until the senders are done, so they meet changing state for as long as they send.
    for (int i = 0; !stop.load(); ++i) {
      // A share of 0.5 leaves two allowed outcomes while the fault is there, 200 and 500, and
      // these are the ones the senders accept.
      S->Control(Req("POST", "/faults", R"({"status":500,"share":0.5})"));
      // Alternates between no limit and one far above the 12000 sends made here, so the window is
      // replaced again and again without any send being due a 429.
      S->Control(Req("POST", "/rates", i % 2 ? R"({"quota":0})" : R"({"quota":1000000})"));
      S->Control(Req("POST", "/records", i % 2 ? R"({"enabled":true})" : R"({"enabled":false})"));
      S->Control(Req("POST", "/devices", R"({"devices":["dev-)" + std::to_string(i % 7) + R"("]})"));
      S->Control(Req("GET", "/counts"));
      S->Control(Req("GET", "/records"));
      S->Control(Req("GET", "/devices"));
      S->Control(Req("DELETE", "/faults"));
      // Each round also sets the counts back to zero, so the final totals say nothing about the
      // number of sends. The senders check their statuses instead.
      S->Control(Req("POST", "/reset"));
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const int status = Send(json{{"message", {{"token", "dev-" + std::to_string(i % 7)}}}}, b).Status;
        // Counted in an atomic and checked once after the join, because several threads may add to
        // it.
        if (status != 200 && status != 500) unexpected.fetch_add(1);
      }
    });
  for (auto& t : senders) t.join();
  // The flag is set after the senders have ended and before control is joined. Joining first would
  // wait for ever, since the loop has no other way out.
  stop = true;
  control.join();
  EXPECT_EQ(unexpected.load(), 0);
  // With all threads finished, this reset clears what was counted after the loop's last one. The
  // single send that follows must then give exactly 1, which shows the counters still work after
  // the contention.
  S->Control(Req("POST", "/reset"));
  EXPECT_EQ(SendTo("dev-1").Status, 200);
  EXPECT_EQ(Counts()["requests"], 1);
}

}  // namespace
