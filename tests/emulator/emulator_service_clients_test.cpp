// The emulator program's FCM service (not a scripted one) seen by clients
// we did not write: curl on the per-device rate and the topic fan-out
// limit, Python's h2 client on faults that act on streams and connections.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "support/emulator_program.h"
#include "support/test_support.h"

using nlohmann::json;

namespace {

constexpr int kRefusedStream = 7;

std::string Bearer(const EmulatorProgram& E) {
  return E.Control("POST", "/access-tokens", {{"project", "p"}})["access_token"];
}

std::string SendPath() { return "/v1/projects/p/messages:send"; }

// The message name in a recorded reply.
std::string NameOf(const json& Record) {
  const json body = json::parse(Record["reply"].value("body", ""), nullptr, false);
  return body.is_object() ? body.value("name", "") : "";
}

// ---- rates, with curl ----

struct Sent {
  int Status = 0;
  std::string RetryAfter, Body;
};

Sent CurlSend(const EmulatorProgram& E, const std::string& Bearer, const json& Message) {
  TempDir d;
  std::string out;
  const int rc = RunProgram({"curl",
                             "-sS",
                             "--http2",
                             "--max-time",
                             "20",
                             "--cacert",
                             E.CAFile(),
                             "-H",
                             "authorization: Bearer " + Bearer,
                             "-H",
                             "content-type: application/json",
                             "-d",
                             json{{"message", Message}}.dump(),
                             "-D",
                             d.File("headers"),
                             "-o",
                             d.File("body"),
                             "-w",
                             "%{http_code}",
                             E.Base() + SendPath()},
                            &out);
  EXPECT_EQ(rc, 0) << out;
  Sent s;
  s.Status = std::stoi(out.empty() ? "0" : out);
  s.Body = ReadFile(d.File("body"));
  const std::string h = ReadFile(d.File("headers"));
  const size_t at = h.find("retry-after: ");
  if (at != std::string::npos) s.RetryAfter = h.substr(at + 13, h.find('\r', at) - at - 13);
  return s;
}

// Each step a send and what FCM answers it; RetryAfter: a 429 must carry
// one (seconds until the minute's window closes).
struct RateStep {
  json Message;
  int Status;
};

struct RateCase {
  const char* Name;
  std::vector<std::string> Args;
  std::vector<RateStep> Steps;
};

class RateCases : public testing::TestWithParam<RateCase> {};

TEST_P(RateCases, OverTheRateIs429WithRetryAfter) {
  const auto& c = GetParam();
  EmulatorProgram e(PELLUCAST_EMULATOR_BINARY, c.Args);
  const std::string bearer = Bearer(e);
  int refused = 0;
  for (size_t i = 0; i < c.Steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + c.Steps[i].Message.dump());
    const Sent s = CurlSend(e, bearer, c.Steps[i].Message);
    ASSERT_EQ(s.Status, c.Steps[i].Status) << s.Body;
    const json body = json::parse(s.Body);
    if (s.Status == 200) {
      EXPECT_TRUE(s.RetryAfter.empty());
      EXPECT_EQ(body["name"].get<std::string>().rfind("projects/p/messages/0:", 0), 0u) << s.Body;
      continue;
    }
    ++refused;
    EXPECT_EQ(body["error"]["status"], "RESOURCE_EXHAUSTED") << s.Body;
    EXPECT_EQ(body["error"]["details"][0]["errorCode"], "QUOTA_EXCEEDED") << s.Body;
    ASSERT_FALSE(s.RetryAfter.empty());
    const int wait = std::stoi(s.RetryAfter);
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 60);
  }
  const json counts = e.Counts();
  EXPECT_EQ(counts["by_error"].value("QUOTA_EXCEEDED", 0), refused) << counts.dump();
  EXPECT_EQ(counts["delivered"], static_cast<int>(c.Steps.size()) - refused) << counts.dump();
  int recorded = 0;
  for (const auto& r : e.Sends()) recorded += r["outcome"] == "QUOTA_EXCEEDED" && r["reply"]["status"] == 429;
  EXPECT_EQ(recorded, refused);
}

const json kDev1 = {{"token", "dev-1"}}, kDev2 = {{"token", "dev-2"}};
const json kNews = {{"topic", "news"}}, kSport = {{"topic", "sport"}};
const json kCondition = {{"condition", "'news' in topics || 'sport' in topics"}};

INSTANTIATE_TEST_SUITE_P(
    Emulator, RateCases,
    testing::Values(
        // Per device: the fourth send to dev-1 in its minute, not dev-2's first.
        RateCase{"PerDevice",
                 {"--accept-any-token", "--device-rate", "3"},
                 {{kDev1, 200}, {kDev1, 200}, {kDev1, 200}, {kDev1, 429}, {kDev2, 200}, {kDev1, 429}}},
        // Fan-outs: topics and conditions share the limit, devices do not.
        RateCase{"TopicFanOut",
                 {"--accept-any-token", "--topic-rate", "2"},
                 {{kNews, 200}, {kDev1, 200}, {kSport, 200}, {kCondition, 429}, {kNews, 429}, {kDev2, 200}}},
        // Both limits at once, each on its own.
        RateCase{"Both",
                 {"--accept-any-token", "--device-rate", "1", "--topic-rate", "1"},
                 {{kDev1, 200}, {kNews, 200}, {kDev1, 429}, {kCondition, 429}, {kDev2, 200}}}),
    ByCaseName());

// ---- stream and connection faults through the service, with Python's h2 ----

struct StreamFaultCase {
  const char* Name;
  json Fault;
  // By stream (1, 3, 5: dev-1, dev-2, dev-3, sent at once): the HTTP
  // status, 0 for no answer, -N for RST_STREAM with code N.
  std::map<int, int> Want;
  int GoAwayLast;  // -1: no GOAWAY
  std::vector<std::string> Delivered;
  std::string Faulted, Action;  // the device whose send the fault took, and its recorded action
};

class StreamFaultCases : public testing::TestWithParam<StreamFaultCase> {};

TEST_P(StreamFaultCases, ClientAndRecordsAgree) {
  const auto& c = GetParam();
  EmulatorProgram e(PELLUCAST_EMULATOR_BINARY, {"--accept-any-token"});
  e.Control("POST", "/faults", c.Fault);
  std::vector<std::string> argv = {PeerPython(),
                                   PELLUCAST_EMU_CLIENT,
                                   "--deadline",
                                   "3",
                                   "requests",
                                   "--header",
                                   "authorization:Bearer " + Bearer(e)};
  int answers = 0;
  for (const auto& [stream, status] : c.Want) answers += status != 0;
  argv.insert(argv.end(), {"--stop-after", std::to_string(answers), std::to_string(e.Port()), e.CAFile()});
  for (const char* t : {"dev-1", "dev-2", "dev-3"})
    argv.push_back(SendPath() + "|" + json{{"message", {{"token", t}}}}.dump());
  std::string out;
  ASSERT_EQ(RunProgram(argv, &out), 0) << out;
  const json r = json::parse(out);
  std::map<int, int> got;
  int goaway = -1;
  for (const auto& ev : r["events"]) {
    if (ev["event"] == "response") {
      got[ev["stream"]] = ev["status"];
      if (ev["status"] == 200) {
        // An answer FCM would give: the message's name.
        const json body = json::parse(ev["body"].get<std::string>(), nullptr, false);
        EXPECT_TRUE(body.is_object() && body.value("name", "").rfind("projects/p/messages/0:", 0) == 0) << ev.dump();
      }
    } else if (ev["event"] == "reset") {
      got[ev["stream"]] = -ev["code"].get<int>();
    } else if (ev["event"] == "goaway") {
      goaway = ev["last"];
      EXPECT_EQ(ev["code"], 0) << ev.dump();
    }
  }
  std::map<int, int> want;
  for (const auto& [stream, status] : c.Want)
    if (status != 0) want[stream] = status;
  EXPECT_EQ(got, want) << r.dump();
  EXPECT_EQ(goaway, c.GoAwayLast) << r.dump();

  // What the emulator says it delivered is what the client saw answered.
  std::vector<std::string> delivered;
  for (const auto& s : e.Sends())
    if (s["outcome"] == "delivered") delivered.push_back(s["token"]);
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, c.Delivered) << e.Counts().dump();
  EXPECT_EQ(e.Counts()["delivered"], c.Delivered.size());
  int faulted = 0;
  for (const auto& s : e.Sends()) {
    if (s["token"] != c.Faulted) continue;
    ++faulted;
    EXPECT_EQ(s["reply"]["action"], c.Action) << s.dump();
  }
  EXPECT_EQ(faulted, 1) << "records of " << c.Faulted;
}

INSTANTIATE_TEST_SUITE_P(Emulator, StreamFaultCases,
                         testing::Values(
                             // Never answered: the stream stays open, the others are answered.
                             StreamFaultCase{"NeverReply",
                                             {{"never", true}, {"token", "dev-2"}},
                                             {{1, 200}, {3, 0}, {5, 200}},
                                             -1,
                                             {"dev-1", "dev-3"},
                                             "dev-2",
                                             "never"},
                             // GOAWAY that does not cover its own stream: that one is refused,
                             // not processed; the one before is answered.
                             StreamFaultCase{"GoAwayBeforeThisStream",
                                             {{"goaway", 0}, {"last", "before"}, {"token", "dev-2"}},
                                             {{1, 200}, {3, -kRefusedStream}, {5, -kRefusedStream}},
                                             1,
                                             {"dev-1"},
                                             "dev-2",
                                             "goaway"},
                             // GOAWAY covering its own stream: that message is processed and
                             // answered as any other.
                             StreamFaultCase{"GoAwayCoveringThisStream",
                                             {{"goaway", 0}, {"last", "this"}, {"token", "dev-2"}},
                                             {{1, 200}, {3, 200}, {5, -kRefusedStream}},
                                             3,
                                             {"dev-1", "dev-2"},
                                             "dev-2",
                                             "goaway"},
                             // Once a connection carried two streams: GOAWAY at the third.
                             StreamFaultCase{"GoAwayFromStream",
                                             {{"goaway", 0}, {"last", "before"}, {"from_stream", 5}},
                                             {{1, 200}, {3, 200}, {5, -kRefusedStream}},
                                             3,
                                             {"dev-1", "dev-2"},
                                             "dev-3",
                                             "goaway"}),
                         ByCaseName());

// HTTP/1.1 has no GOAWAY: curl sees the message answered when the fault
// covers it, and no answer (nothing processed) when it does not.
TEST(EmulatorServiceClients, GoAwayFaultOverHttp1) {
  const struct {
    const char* Last;
    int Curl;  // 52: the server closed without a reply
    std::string Status, Outcome;
  } cases[] = {{"this", 0, "200", "delivered"}, {"before", 52, "000", "fault"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Last);
    EmulatorProgram e(PELLUCAST_EMULATOR_BINARY, {"--accept-any-token"});
    e.Control("POST", "/faults", {{"goaway", 0}, {"last", c.Last}});
    TempDir d;
    std::string out;
    EXPECT_EQ(RunProgram({"curl", "-sS", "--http1.1", "--max-time", "20", "--cacert", e.CAFile(), "-H",
                          "authorization: Bearer " + Bearer(e), "-d", R"({"message":{"token":"dev-1"}})", "-o",
                          d.File("body"), "-w", "%{http_code}", e.Base() + SendPath()},
                         &out),
              c.Curl);
    EXPECT_EQ(out, c.Status);
    const auto sends = e.Sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0]["outcome"], c.Outcome);
    EXPECT_EQ(sends[0]["protocol"], "http/1.1");
    if (c.Curl == 0) {
      const json body = json::parse(ReadFile(d.File("body")), nullptr, false);
      EXPECT_TRUE(body.is_object() && body.value("name", "") == NameOf(sends[0]) && !NameOf(sends[0]).empty())
          << ReadFile(d.File("body")) << "\n"
          << sends[0].dump();
    }
    EXPECT_EQ(e.Counts()["delivered"], c.Outcome == "delivered" ? 1 : 0);
  }
}

}  // namespace
