// The bulk sender against the Google emulator: what the peer recorded
// decides (one result per input, nothing sent twice unless asked, retries
// no sooner than Retry-After, connections and streams within the limits).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/qorDateTime.h"
#include "emulator_fixture.h"
#include "google/qorHTTP_Google_Bulk.h"
#include "oauth/oauth_test_support.h"

namespace {

using namespace emulator_fixture;

// A port nothing listens on (bound, read, closed).
int FreePortForTest() {
  // The zeroed address asks for port 0, so the kernel chooses one and getsockname reads the choice
  // back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}
using nlohmann::json;

// The input index is part of the token, "tok-17" for input 17, so the peer's records can be
// matched with the results, and the index can be cut out again after the first four characters.
std::string Token(size_t I) { return "tok-" + std::to_string(I); }
std::string MessageBody(size_t I) {
  return R"({"message": {"token": ")" + Token(I) + R"(", "notification": {"title": "Hi", "body": "There"}}})";
}

// What the peer saw of one device token.
struct Seen {
  int Processed = 0;  // requests that reached the send handler (any reply)
  int Delivered = 0;  // ... answered 200
  int Refused = 0;    // faults that left the request unprocessed
  // Seconds on the peer's clock, one entry for each attempt, processed or refused, in the order of
  // the records.
  std::vector<double> Times;
  // Filled by answered requests only: a fault record adds nothing here, whether it was processed
  // or not.
  std::set<int> Connections;
};

class BulkTest : public ::testing::Test {
 protected:
  // One CA and account key serve the whole suite, so they are not made again for each test.
  static void SetUpTestSuite() { FMaterial = new Material(); }
  static void TearDownTestSuite() {
    delete FMaterial;
    FMaterial = nullptr;
  }

  void Start(const json& Faults = json::object(), std::vector<std::string> Extra = {}) {
    WriteFile(dir.File("faults.json"), Faults.dump());
    Extra.insert(Extra.end(),
                 {"--project", "demo-project", "--subject", kSubject, "--faults", dir.File("faults.json")});
    emulator = std::make_unique<Emulator>(*FMaterial, Extra);
    credentials = std::make_unique<EmulatedFCMClient>();
    credentials->Base = emulator->Base();
    credentials->Roots = FMaterial->CA.CAFile();
    auto& j = credentials->GoogleCloudOptions().JWT();
    credentials->GoogleCloudOptions().SetAuthentication(gcaJWT);
    j.SetClientEmail(kEmail);
    j.SetPrivateKeyId(kKid);
    j.PrivateKey().SetText(ReadFile(FMaterial->AccountKey));
    j.SetSubject(kSubject);
    bulk.SetCredentials(credentials.get());
    bulk.SetProject("demo-project");
    // A fixed count unless a test lets it grow: the cases below count on it.
    bulk.BulkOptions().SetMaxConnections(0);
  }

  // Sends Count messages; results by input index. Also checks, at every
  // pull, that the sender holds no more than its window plus a small buffer.
  std::vector<TqorFCMBulkResult> Run(size_t Count, std::function<void(const TqorFCMBulkResult&)> Each = nullptr) {
    std::vector<TqorFCMBulkResult> results;
    std::vector<int> got(Count, 0);
    size_t pulled = 0, reported = 0;
    const size_t window =
        static_cast<size_t>(std::max(bulk.BulkOptions().Connections(), bulk.BulkOptions().MaxConnections())) *
        bulk.BulkOptions().StreamsPerConnection();
    bulk.SetOnResult([&](TqorPersistent* Sender, const TqorFCMBulkResult& R) {
      EXPECT_EQ(Sender, &bulk);
      ASSERT_LT(R.Index, pulled);
      ++got[R.Index];
      ++reported;
      results.push_back(R);
      if (Each) Each(R);
    });
    summary = bulk.Send([&](std::string& Body) {
      EXPECT_LE(pulled - reported, window + 64) << "inputs held beyond the window and its buffer";
      if (pulled == Count) return false;
      Body = MessageBody(pulled++);
      return true;
    });
    EXPECT_EQ(summary.Inputs, pulled);
    for (size_t i = 0; i < pulled; ++i) EXPECT_EQ(got[i], 1) << "input " << i << " got " << got[i] << " results";
    std::vector<TqorFCMBulkResult> byIndex(pulled);
    for (auto& r : results) byIndex[r.Index] = std::move(r);
    return byIndex;
  }

  // Run, cancelled when it has not ended within Ceiling (Stalled then says
  // so): a sender that stalls still ends the test, with its results.
  std::vector<TqorFCMBulkResult> RunWithin(size_t Count, std::chrono::seconds Ceiling, bool& Stalled) {
    std::mutex m;
    std::condition_variable wake;
    bool done = false;
    Stalled = false;
    std::thread watchdog([&] {
      std::unique_lock l(m);
      if (!wake.wait_for(l, Ceiling, [&] { return done; })) {
        Stalled = true;
        bulk.Cancel();
      }
    });
    struct TEnd {
      std::mutex& M;
      std::condition_variable& Wake;
      bool& Done;
      std::thread& Watchdog;
      ~TEnd() {
        {
          std::lock_guard l(M);
          Done = true;
        }
        Wake.notify_all();
        Watchdog.join();
      }
    } end{m, wake, done, watchdog};
    return Run(Count);
  }

  // The peer's records of one event kind.
  std::vector<json> PeerEvents(const std::string& Event) const {
    std::vector<json> out;
    for (json& j : emulator->Records())
      if (j["event"] == Event) out.push_back(std::move(j));
    return out;
  }

  // An attempt shows up either as an answered request or as a fault, and the fault record says
  // whether the peer had processed the request. Processed plus Refused is therefore the number of
  // attempts, and Delivered never exceeds Processed.
  std::map<std::string, Seen> PeerSaw() const {
    std::map<std::string, Seen> seen;
    for (const json& j : emulator->Records()) {
      if (j["event"] == "request" && j["kind"] == "send") {
        Seen& s = seen[j.value("token", "")];
        ++s.Processed;
        if (j["status"] == 200) ++s.Delivered;
        s.Times.push_back(j["time"].get<double>());
        s.Connections.insert(j["conn"].get<int>());
      } else if (j["event"] == "send_fault") {
        Seen& s = seen[j.value("token", "")];
        if (j["processed"].get<bool>())
          ++s.Processed;
        else
          ++s.Refused;
        s.Times.push_back(j["time"].get<double>());
      }
    }
    return seen;
  }

  // Highest number of streams open on one connection when a send arrived,
  // and the number of connections that carried sends (the token exchange
  // has a connection of its own).
  std::pair<int, size_t> PeerLoad() const {
    int open = 0;
    std::set<int> connections;
    for (const json& j : emulator->Records()) {
      const bool send = (j["event"] == "request" && j["kind"] == "send") || j["event"] == "send_fault";
      if (send) connections.insert(j["conn"].get<int>());
      // The peer notes its own count of open streams with the send, so the limit is judged from
      // its side and not by what the sender believes.
      if (send && j.contains("open")) open = std::max(open, j["open"].get<int>());
      // Every test that asks for the load also fails on a protocol error the peer has recorded.
      EXPECT_NE(j["event"], "protocol_error") << j.dump();
    }
    return {open, connections.size()};
  }

  // The connections that carried sends (or none: the token exchange's
  // aside) as the peer recorded them opening and closing, in its order.
  struct ConnectionLog {
    int Peak = 0;              // open at once at most
    int First = -1;            // the first to open
    std::vector<json> Events;  // "connection", "connection_closed" and sends, each with "open_now"
  };
  ConnectionLog PeerConnections() const {
    std::set<int> tokenOnly, carried;
    const auto records = emulator->Records();
    for (const json& j : records) {
      if (j["event"] != "request") continue;
      (j["kind"] == "send" ? carried : tokenOnly).insert(j["conn"].get<int>());
    }
    for (int c : carried) tokenOnly.erase(c);
    ConnectionLog log;
    std::set<int> open;
    for (json j : records) {
      const bool send = j["event"] == "request" && j["kind"] == "send";
      const bool edge = j["event"] == "connection" || j["event"] == "connection_closed";
      if (!send && !edge) continue;
      const int conn = j["conn"].get<int>();
      if (tokenOnly.count(conn)) continue;
      if (j["event"] == "connection") {
        open.insert(conn);
        if (log.First < 0) log.First = conn;
      } else if (j["event"] == "connection_closed") {
        open.erase(conn);
      }
      log.Peak = std::max(log.Peak, static_cast<int>(open.size()));
      j["open_now"] = open.size();
      log.Events.push_back(std::move(j));
    }
    return log;
  }

  static Material* FMaterial;
  TempDir dir;
  std::unique_ptr<Emulator> emulator;
  // Declared before bulk, which holds a plain pointer to it, so bulk is destroyed first.
  std::unique_ptr<EmulatedFCMClient> credentials;
  TqorHTTP_Google_FCM_Bulk bulk;
  TqorFCMBulkSummary summary;
};

Material* BulkTest::FMaterial = nullptr;

TEST_F(BulkTest, EveryMessageOnceWithinTheStreamAndConnectionLimits) {
  // The peer holds its replies until as many requests are complete as the
  // lower limit allows, so streams pile up to what the sender lets through.
  struct Case {
    // The cases take turns at which side sets the lower limit: 4 of the peer against 8 of the
    // sender, the same on two connections, then 3 of the sender against 4 of the peer.
    int Connections, Streams, PeerLimit;
  };
  for (const auto& c : {Case{1, 8, 4}, Case{2, 8, 4}, Case{1, 3, 4}}) {
    SCOPED_TRACE(testing::Message() << c.Connections << " x " << c.Streams << ", peer " << c.PeerLimit);
    Start(json::object(), {"--max-streams", std::to_string(c.PeerLimit), "--hold-replies",
                           std::to_string(std::min(c.Streams, c.PeerLimit))});
    bulk.BulkOptions().SetConnections(c.Connections);
    bulk.BulkOptions().SetStreamsPerConnection(c.Streams);
    const auto results = Run(300);
    const auto seen = PeerSaw();
    std::set<std::string> names;
    for (size_t i = 0; i < results.size(); ++i) {
      const auto& r = results[i];
      EXPECT_EQ(r.Kind, fbkSent) << i << ": " << r.Message;
      EXPECT_EQ(r.Status, 200);
      EXPECT_EQ(r.Retries, 0);
      EXPECT_TRUE(r.Name.starts_with("projects/demo-project/messages/")) << r.Name;
      names.insert(r.Name);
      ASSERT_TRUE(seen.count(Token(i))) << Token(i);
      EXPECT_EQ(seen.at(Token(i)).Delivered, 1) << Token(i);
    }
    // A set of 300 names shows that no two inputs were given the same reply.
    EXPECT_EQ(names.size(), 300u);
    EXPECT_EQ(summary.Sent, 300u);
    const auto [open, connections] = PeerLoad();
    EXPECT_LE(open, std::min(c.Streams, c.PeerLimit));
    // A second connection is allowed but need not carry a send, so one is enough.
    EXPECT_LE(connections, static_cast<size_t>(c.Connections));
    EXPECT_GE(connections, 1u);
  }
}

TEST_F(BulkTest, FaultsAreRetriedAsFCMAsksAndErrorsComeWithTheirDetails) {
  // An HTTP date two seconds ahead (whole seconds, as the header gives it):
  // the retry comes no sooner than that moment.
  const TDateTime retryAt = qorIncMilliSecond(qorNowUTC(), 2000);
  const std::string date = qorHTTPDate(retryAt);
  const double retryAtSeconds = static_cast<double>(qorDateTimeToUnix(retryAt));
  struct Case {
    size_t Input;
    json Faults;
    TqorFCMBulkKind Kind;
    int Retries;
    std::string ErrorStatus;
    bool Remove;
    double MinGap;  // seconds between the attempts, at least
  };
  const std::vector<Case> cases = {
      {1, json::array({{{"status", 429}, {"retry_after", "1"}}}), fbkSent, 1, "", false, 1.0},
      {2, json::array({{{"status", 429}, {"retry_after", date}}}), fbkSent, 1, "", false, 0},
      {3, json::array({{{"status", 503}}}), fbkSent, 1, "", false, 0},
      {4, json::array({{{"status", 500}}, {{"status", 500}}}), fbkSent, 2, "", false, 0},
      {5, json::array({{{"reset", 7}}}), fbkSent, 1, "", false, 0},
      {6, json::array({{{"error", "UNREGISTERED"}}}), fbkFailed, 0, "NOT_FOUND", true, 0},
      {7, json::array({{{"error", "INVALID_TOKEN"}}}), fbkFailed, 0, "INVALID_ARGUMENT", true, 0},
      {8, json::array({{{"error", "SENDER_ID_MISMATCH"}}}), fbkFailed, 0, "PERMISSION_DENIED", false, 0},
      // No Retry-After: a minute at least, beyond the deadline here.
      {9, json::array({{{"error", "QUOTA_EXCEEDED"}}}), fbkFailed, 0, "RESOURCE_EXHAUSTED", false, 0},
      // More 503s than MaxRetries allows.
      {10, json::array({{{"status", 503}}, {{"status", 503}}, {{"status", 503}}, {{"status", 503}}}), fbkFailed, 2,
       "UNAVAILABLE", false, 0},
  };
  json faults = json::object();
  for (const Case& c : cases) faults[Token(c.Input)] = c.Faults;
  Start(faults);
  // Two retries are just enough for input 4, which gets through after two replies of 500. Input 10
  // gives up after its third attempt, with the last of its four faults unused.
  bulk.BulkOptions().SetMaxRetries(2);
  // 20 s is less than the minute that a 429 without Retry-After has to wait, so input 9 fails with
  // no retry instead of holding up the run.
  bulk.BulkOptions().SetMessageDeadlineMs(20000);
  bulk.BulkOptions().SetStreamsPerConnection(4);
  const auto results = Run(40);
  const auto seen = PeerSaw();

  uint64_t remove = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(Token(c.Input));
    const auto& r = results.at(c.Input);
    EXPECT_EQ(r.Kind, c.Kind) << r.Message;
    EXPECT_EQ(r.Retries, c.Retries);
    EXPECT_EQ(r.ErrorStatus, c.ErrorStatus);
    EXPECT_EQ(r.RemoveToken, c.Remove);
    // The device token is reported only when it is to be removed; otherwise the field stays empty.
    EXPECT_EQ(r.Token, c.Remove ? Token(c.Input) : "");
    if (c.Remove) ++remove;
    const Seen& s = seen.at(Token(c.Input));
    EXPECT_EQ(s.Processed + s.Refused, c.Retries + 1) << "attempts the peer saw";
    EXPECT_EQ(s.Delivered, c.Kind == fbkSent ? 1 : 0);
    for (size_t k = 1; k < s.Times.size(); ++k) EXPECT_GE(s.Times[k] - s.Times[k - 1], c.MinGap);
  }
  // Input 2 has a MinGap of 0 in the table because its wait ends at a moment and not after a span.
  // Here its second attempt is held against the date itself.
  ASSERT_EQ(seen.at(Token(2)).Times.size(), 2u);
  EXPECT_GE(seen.at(Token(2)).Times[1], retryAtSeconds);
  EXPECT_EQ(results[6].ErrorCodes, std::vector<std::string>{"UNREGISTERED"});
  ASSERT_EQ(results[7].FieldViolations.size(), 1u);
  EXPECT_EQ(results[7].FieldViolations[0].Field, "message.token");
  EXPECT_EQ(results[8].Status, 403);
  EXPECT_EQ(results[9].Status, 429);
  for (size_t i = 0; i < results.size(); ++i)
    if (!faults.contains(Token(i))) {
      EXPECT_EQ(results[i].Kind, fbkSent) << i << ": " << results[i].Message;
    }
  EXPECT_EQ(summary.TokensToRemove, remove);
  // Inputs 6 to 10 fail; the other 35 of the 40 go out, those with a passing fault included.
  EXPECT_EQ(summary.Failed, 5u);
  EXPECT_EQ(summary.Sent, 35u);
  EXPECT_EQ(summary.FailedByStatus["NOT_FOUND"], 1u);
  EXPECT_EQ(summary.FailedByStatus["UNAVAILABLE"], 1u);
  // Counts messages, not attempts: inputs 1 to 5 and 10 were retried, which took 8 retries in all.
  EXPECT_EQ(summary.Retried, 6u);
}

// A GOAWAY names the last stream the peer may have acted on. A request above it was surely not
// processed and can go again without risk; one at or below it that got no reply may have been
// delivered, so sending it again is left to an option.
TEST_F(BulkTest, GoAwayInTheMiddleOfABatch) {
  // Input 60: the peer takes it and goes away without a reply (it may have
  // been sent). Input 120: the peer goes away before it (not processed).
  for (const bool resend : {false, true}) {
    SCOPED_TRACE(resend ? "resending unknown" : "not resending unknown");
    Start({{Token(60), json::array({{{"goaway", 0}, {"last", "this"}}})},
           {Token(120), json::array({{{"goaway", 0}, {"last", "before"}}})}});
    bulk.BulkOptions().SetStreamsPerConnection(20);
    bulk.BulkOptions().SetResendUnknown(resend);
    const auto results = Run(200);
    const auto seen = PeerSaw();
    EXPECT_EQ(results[60].Kind, resend ? fbkSent : fbkUnknown) << results[60].Message;
    // Resending makes the peer process input 60 twice, which is the price of the option.
    EXPECT_EQ(seen.at(Token(60)).Processed, resend ? 2 : 1);
    EXPECT_EQ(results[120].Kind, fbkSent) << results[120].Message;
    EXPECT_EQ(seen.at(Token(120)).Refused, 1);
    EXPECT_EQ(seen.at(Token(120)).Delivered, 1);
    for (size_t i = 0; i < results.size(); ++i) {
      const auto it = seen.find(Token(i));
      const int processed = it == seen.end() ? 0 : it->second.Processed;
      // How inputs in flight beside 60 end is left open; a delivery is asked only of those
      // reported as sent.
      if (results[i].Kind == fbkSent) {
        EXPECT_EQ(it == seen.end() ? 0 : it->second.Delivered, 1) << i;
      }
      // Only the message the peer took without answering may arrive twice,
      // and only when asked to.
      if (i != 60 || !resend) {
        EXPECT_LE(processed, 1) << i;
      }
    }
    EXPECT_GE(PeerLoad().second, 3u);  // the first connection and two replacements
  }
}

TEST_F(BulkTest, AGracefulGoAwayLetsTheStreamsItCoversFinishAndSendsTheRestAgain) {
  // Input 65: the peer says GOAWAY (NO_ERROR) and still answers every stream
  // at or below the last id, input 65's own with "this"; what came above it
  // is not processed and must go again on a new connection, none twice. The
  // resends were no attempts: MaxRetries 0 does not stop them.
  for (const std::string last : {"this", "before"}) {
    SCOPED_TRACE("last: " + last);
    Start({{Token(65), json::array({{{"goaway", 0}, {"last", last}, {"answer", true}}})}});
    bulk.BulkOptions().SetStreamsPerConnection(20);
    bulk.BulkOptions().SetMaxRetries(0);
    const auto results = Run(200);
    const auto seen = PeerSaw();
    // The connection that went away, needed below to show that the resends took another one.
    int goAwayConn = -1;
    for (const json& j : emulator->Records())
      if (j["event"] == "goaway_sent") goAwayConn = j["conn"].get<int>();
    ASSERT_GE(goAwayConn, 0) << "the peer sent no GOAWAY";
    size_t again = 0;
    for (size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(Token(i));
      EXPECT_EQ(results[i].Kind, fbkSent) << results[i].Message;
      EXPECT_EQ(results[i].Retries, 0);
      ASSERT_TRUE(seen.count(Token(i)));
      const Seen& s = seen.at(Token(i));
      EXPECT_EQ(s.Delivered, 1);
      EXPECT_EQ(s.Processed, 1) << "processed twice";
      if (s.Refused > 0) {
        ++again;
        // Connections knows answered requests only, so this looks at the attempt that succeeded;
        // the refused one left no entry there.
        EXPECT_FALSE(s.Connections.count(goAwayConn)) << "went again on the connection that went away";
      }
    }
    const Seen& trigger = seen.at(Token(65));
    if (last == "this") {
      // Answered after the GOAWAY, on its connection.
      EXPECT_EQ(trigger.Refused, 0);
      EXPECT_TRUE(trigger.Connections.count(goAwayConn));
    } else {
      EXPECT_EQ(trigger.Refused, 1);
    }
    EXPECT_EQ(summary.Sent, 200u);
    EXPECT_EQ(summary.Retries, 0u);
    // With "before" input 65 itself is refused, so at least one message goes again. With "this"
    // there may be no open stream above it, so none is required.
    EXPECT_GE(again, last == "this" ? 0u : 1u);
    EXPECT_GE(PeerLoad().second, 2u);
  }
}

TEST_F(BulkTest, AServerThatWentAwayButNeverFinishesDoesNotHoldTheSendForEver) {
  // Input 30 gets a graceful GOAWAY covering its stream and never a reply,
  // and the peer never closes: the drain is given up within its bound, input
  // 30 is "unknown" (it was taken) and not sent again, the rest go out.
  Start({{Token(30), json::array({{{"goaway", 0}, {"answer", "stall"}}})}});
  bulk.BulkOptions().SetStreamsPerConnection(10);
  const auto results = Run(60);
  const auto seen = PeerSaw();
  EXPECT_EQ(results[30].Kind, fbkUnknown) << results[30].Message;
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(Token(i));
    if (i != 30) {
      EXPECT_EQ(results[i].Kind, fbkSent) << results[i].Message;
    }
    ASSERT_TRUE(seen.count(Token(i))) << "never reached the peer";
    // Holds for input 30 too, which was taken once but never answered.
    EXPECT_EQ(seen.at(Token(i)).Processed, 1) << "processed twice, or not at all";
  }
  EXPECT_EQ(summary.Sent, 59u);
  EXPECT_EQ(summary.Unknown, 1u);
}

// A cut connection brings no GOAWAY and so no last stream id: the sender cannot know which of the
// requests in flight were taken. They may end as unknown, and none may be processed twice.
TEST_F(BulkTest, AConnectionCutAfterTheRequestsWereWritten) {
  Start({{Token(50), json::array({{{"drop", true}}})}});
  bulk.BulkOptions().SetStreamsPerConnection(10);
  const auto results = Run(150);
  const auto seen = PeerSaw();
  EXPECT_EQ(results[50].Kind, fbkUnknown) << results[50].Message;
  EXPECT_FALSE(results[50].Message.empty());
  EXPECT_EQ(seen.at(Token(50)).Processed, 1) << "a message that may have been sent went again";
  size_t unknown = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    const auto it = seen.find(Token(i));
    // A request lost with the connection may leave no record at the peer, so an input without an
    // entry is no failure here.
    if (it != seen.end()) {
      EXPECT_LE(it->second.Processed, 1) << i;
    }
    if (results[i].Kind == fbkUnknown)
      ++unknown;
    else
      EXPECT_EQ(results[i].Kind, fbkSent) << i << ": " << results[i].Message;
  }
  EXPECT_EQ(summary.Unknown, unknown);
  EXPECT_LE(unknown, 10u);  // at most what was in flight on the cut connection
  // The connection that was cut and a single replacement.
  EXPECT_EQ(PeerLoad().second, 2u);
}

// Several open streams can meet a 401 with the same access token. The sender has to renew it once
// for all of them and send each refused message again under the new one.
TEST_F(BulkTest, ATokenRevokedMidRunIsRenewedOnceAndTheMessagesGoAgain) {
  Start({{Token(40), json::array({{{"expire_tokens", true}}})}});
  bulk.BulkOptions().SetStreamsPerConnection(8);
  const auto results = Run(100);
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].Kind, fbkSent) << i << ": " << results[i].Message;
  EXPECT_EQ(results[40].Retries, 1);
  const auto tokens = emulator->Requests("token");
  // The first token of the run and one renewal.
  ASSERT_EQ(tokens.size(), 2u) << "one renewal serves every refused message";
  const std::string renewed = "Bearer " + tokens[1]["access_token"].get<std::string>();
  size_t refused = 0;
  // Device tokens of the refused messages; the loops below check that their success carried the
  // renewed access token and cost one retry.
  std::set<std::string> again;
  for (const json& s : emulator->Requests("send")) {
    if (s["status"] == 401) {
      ++refused;
      again.insert(s["token"].get<std::string>());
    }
  }
  EXPECT_GE(refused, 1u);
  for (const json& s : emulator->Requests("send"))
    if (again.count(s["token"]) && s["status"] == 200) {
      EXPECT_EQ(Header(s, "authorization"), renewed);
    }
  // Cutting "tok-" off gives the input index back, 40 for "tok-40".
  for (const auto& t : again) EXPECT_EQ(results[std::stoul(t.substr(4))].Retries, 1) << t;
}

TEST_F(BulkTest, AKeyRefusedMidRunStopsThePullsAndFailsWhatWaits) {
  // Tokens live 4 s and are renewed ahead; the renewal is refused. At 600
  // messages a second the send is still going then.
  Start(json::object(), {"--token-lifetime", "4", "--refuse-key-after", "1"});
  bulk.BulkOptions().SetRatePerMinute(36000);
  const auto results = Run(5000);
  EXPECT_LT(summary.Inputs, 5000u) << "inputs were pulled after the refusal";
  EXPECT_NE(summary.CredentialsRefused.find("invalid_grant"), std::string::npos) << summary.CredentialsRefused;
  const auto seen = PeerSaw();
  size_t failed = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(Token(i));
    const auto& r = results[i];
    const auto it = seen.find(Token(i));
    if (r.Kind == fbkSent) {
      EXPECT_EQ(it->second.Delivered, 1);
      continue;
    }
    ++failed;
    ASSERT_EQ(r.Kind, fbkFailed) << r.Message;
    EXPECT_TRUE(r.CredentialsRefused);
    EXPECT_EQ(r.Message, summary.CredentialsRefused);
    EXPECT_EQ(it == seen.end() ? 0 : it->second.Delivered, 0);
  }
  EXPECT_GT(failed, 0u);
  EXPECT_EQ(summary.Failed, failed);
  EXPECT_EQ(summary.FailedByStatus["CREDENTIALS_REFUSED"], failed);
  size_t refused = 0;
  for (const json& t : emulator->Requests("token")) refused += t.value("refused_key", false) ? 1 : 0;
  EXPECT_EQ(refused, 1u) << "a refused renewal was asked again";
}

TEST_F(BulkTest, AUserTokenRefusedMidRunIsRenewedByItsRefreshTokenNeverByABrowser) {
  // The first sends are refused (401); the user's token is renewed by its
  // refresh token. When the token endpoint refuses that too, only a sign-in
  // could help: the messages fail saying so, and no browser opens.
  for (const bool revoked : {false, true}) {
    SCOPED_TRACE(revoked ? "refresh token revoked" : "refresh token taken");
    AuthServerPeer authServer;
    // The emulator did not issue the user's tokens, so it is told to accept them by their prefix.
    Start(json::object(), {"--accept-token-prefix", "at-"});
    // The two peers have a CA each, and the credentials take one file of roots, so both are joined
    // in it.
    const std::string bundle = dir.File("roots.pem");
    WriteFile(bundle, ReadFile(FMaterial->CA.CAFile()) + ReadFile(authServer.CAFile()));
    credentials->Roots = bundle;
    credentials->AuthURL = authServer.HttpURL("/authorize");
    credentials->TokenURL = authServer.HttpsURL("/token");
    credentials->GoogleCloudOptions().OAuth2().SetClientId("client-1");
    credentials->GoogleCloudOptions().OAuth2().SetClientSecret("s3cret");
    // Replaces the JWT mode that Start has set.
    credentials->GoogleCloudOptions().SetAuthentication(gcaOAuth2);
    // A browser that would complete the sign-in, and leaves a mark.
    const std::string opened = dir.File("browser-opened");
    const std::string browser = dir.File("follow.sh");
    // The script leaves its mark before anything else and runs Python in the background, so even a
    // sign-in that failed would be noticed.
    WriteFile(browser, "#!/bin/sh\ntouch '" + opened + "'\n" + PeerPython() +
                           " - \"$1\" >/dev/null 2>&1 <<'EOF' &\n"
                           "import sys, urllib.request\n"
                           "try:\n    urllib.request.urlopen(sys.argv[1], timeout=20).read()\n"
                           "except Exception:\n    pass\n"
                           "EOF\n"
                           "exit 0\n");
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    UseBrowserWithoutDesktop(browser);
    // Gets the access token the run starts with. This is the first of the two refreshes expected
    // below; the second has to come from the run itself.
    ASSERT_TRUE(credentials->RefreshToken("stored-refresh-token"));
    // Revoked only after the refresh above has worked, so the run starts with an access token and
    // fails when it tries to renew it.
    if (revoked) {
      std::string out;
      ASSERT_EQ(RunProgram({PeerPython(), "-c",
                            "import sys, urllib.request\n"
                            "urllib.request.urlopen(urllib.request.Request(sys.argv[1], data=b'', method='POST'), "
                            "timeout=10).read()",
                            authServer.HttpURL("/control/revoke")},
                           &out),
                0)
          << out;
    }
    {
      TqorHTTPClient control;
      control.TLSOptions().SetRootCertFile(FMaterial->CA.CAFile());
      // The peer refuses three sends; the three retried messages expected below come from this
      // number.
      TqorMemoryStream body(json({{"count", 3}}).dump());
      ASSERT_NE(control.Post(emulator->Base() + "/control/refuse-sends", &body).find("\""), std::string::npos);
    }
    bulk.BulkOptions().SetStreamsPerConnection(8);
    const auto results = Run(60);

    EXPECT_FALSE(std::filesystem::exists(opened)) << "a browser was opened during the bulk send";
    size_t refreshes = 0;
    for (const auto& r : authServer.Requests()) {
      // rfind from position 0 gives 0 only when the path begins with the text, so a path with a
      // query is caught as well.
      EXPECT_NE(r["path"].get<std::string>().rfind("/authorize", 0), 0u) << "a sign-in started";
      if (r["path"] == "/token" && r["body"].get<std::string>().find("grant_type=refresh_token") != std::string::npos)
        ++refreshes;
    }
    EXPECT_GE(refreshes, 2u) << "the refused token was not renewed by its refresh token";
    const auto seen = PeerSaw();
    size_t retried = 0, failed = 0;
    for (size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(Token(i));
      const auto& r = results[i];
      const auto it = seen.find(Token(i));
      const int delivered = it == seen.end() ? 0 : it->second.Delivered;
      if (r.Kind == fbkSent) {
        EXPECT_EQ(delivered, 1);
      } else {
        ++failed;
        EXPECT_EQ(r.Kind, fbkFailed);
        EXPECT_EQ(delivered, 0);
        EXPECT_NE(r.Message.find("browser sign-in"), std::string::npos) << r.Message;
      }
      if (r.Retries > 0) ++retried;
    }
    if (revoked) {
      // Only a lower bound, since the old access token is refused for three sends and may still
      // serve others.
      EXPECT_GE(failed, 1u);
    } else {
      EXPECT_EQ(failed, 0u);
      EXPECT_EQ(retried, 3u);
      EXPECT_EQ(summary.Sent, 60u);
    }
  }
}

TEST_F(BulkTest, TheTokenIsRenewedAheadOfItsExpiryAndTheRateIsKept) {
  // Tokens live 6 s; at 20 messages a second 160 messages take 7 s or more.
  Start(json::object(), {"--token-lifetime", "6"});
  // 1200 a minute are the 20 a second on which the times in this test rest.
  bulk.BulkOptions().SetRatePerMinute(1200);
  const auto started = std::chrono::steady_clock::now();
  const auto results = Run(160);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].Kind, fbkSent) << i << ": " << results[i].Message;
  for (const json& s : emulator->Requests("send")) EXPECT_EQ(s["status"], 200) << "a send met an expired token";
  // Seven seconds of sending outlast a token of 6 s, so there must be a renewal, and no send may
  // have met a 401 before it.
  EXPECT_GE(emulator->Requests("token").size(), 2u);
  // The bucket starts with a second's worth (20), then refills at 20/s.
  EXPECT_GE(seconds, (160.0 - 20.0) / 20.0);
}

TEST_F(BulkTest, WithoutASubjectOneSignedJWTServesEveryStream) {
  // The signed JWT goes out as the bearer itself, with no token exchange. The emulator listens at
  // another address, so it has to be told which audience to accept.
  Start(json::object(), {"--fcm-audience", qorGoogleFCMBaseURL});
  // Has to follow Start, which sets a subject.
  credentials->GoogleCloudOptions().JWT().SetSubject("");
  bulk.BulkOptions().SetStreamsPerConnection(10);
  const auto results = Run(50);
  for (const auto& r : results) EXPECT_EQ(r.Kind, fbkSent) << r.Message;
  EXPECT_TRUE(emulator->Requests("token").empty());
  const auto sends = emulator->Requests("send");
  ASSERT_EQ(sends.size(), 50u);
  std::set<std::string> bearers;
  for (const json& s : sends) {
    EXPECT_EQ(s["auth"], "self_signed_jwt");
    bearers.insert(Header(s, "authorization"));
  }
  // One header over all 50 sends: the JWT is signed once and shared, not made anew for each
  // stream.
  EXPECT_EQ(bearers.size(), 1u);
}

TEST_F(BulkTest, ValidateOnlyReachesThePeerWithTheFlag) {
  Start();
  bulk.BulkOptions().SetValidateOnly(true);
  const auto results = Run(5);
  for (const auto& r : results) EXPECT_EQ(r.Kind, fbkSent) << r.Message;
  const auto sends = emulator->Requests("send");
  ASSERT_EQ(sends.size(), 5u);
  for (const json& s : sends) {
    const json body = json::parse(Body(s));
    // The flag stands beside "message" at the top of the body, and the message itself arrives as
    // the caller wrote it.
    EXPECT_EQ(body["validate_only"], true) << body.dump();
    EXPECT_EQ(body["message"]["notification"]["title"], "Hi");
  }
}

TEST_F(BulkTest, CancelStopsTheSendAndEveryPulledInputGetsItsResult) {
  struct Case {
    const char* What;
    std::vector<std::string> Peer;
    int MaxConnections;
  };
  for (const auto& c : {Case{"one connection", {}, 0},
                        Case{"connections grown for a far peer", {"--latency", "100", "--max-streams", "10"}, 6}}) {
    SCOPED_TRACE(c.What);
    Start(json::object(), c.Peer);
    bulk.BulkOptions().SetStreamsPerConnection(10);
    bulk.BulkOptions().SetMaxConnections(c.MaxConnections);
    size_t seenResults = 0;
    const auto results = Run(100000, [&](const TqorFCMBulkResult&) {
      if (++seenResults == 100) bulk.Cancel();
    });
    EXPECT_LT(results.size(), 100000u);
    size_t cancelled = 0;
    const auto seen = PeerSaw();
    for (size_t i = 0; i < results.size(); ++i) {
      if (results[i].Kind == fbkCancelled) {
        ++cancelled;
        EXPECT_EQ(seen.count(Token(i)), 0u) << "a cancelled message reached the peer: " << i;
      } else {
        EXPECT_EQ(results[i].Kind, fbkSent) << i << ": " << results[i].Message;
        EXPECT_EQ(seen.count(Token(i)) ? seen.at(Token(i)).Delivered : 0, 1) << i;
      }
    }
    EXPECT_GT(cancelled, 0u);
    EXPECT_EQ(summary.Cancelled, cancelled);
    if (c.MaxConnections > 0) {
      EXPECT_GT(summary.PeakConnections, 1) << "the case did not grow";
    }
  }
}

TEST_F(BulkTest, FCMsConnectionRulesIdleCloseAndTooManyPingsCostNoMessage) {
  // The peer keeps two of FCM's rules: a connection without streams for 5 s
  // is closed (GOAWAY), and a PING on a connection without streams sooner
  // than 30 s after the previous one gets GOAWAY ENHANCE_YOUR_CALM
  // "too_many_pings". A message waits for its retry meanwhile, so the
  // connections idle. No message may fail or go twice; no idle PING may
  // provoke the peer; after an ENHANCE_YOUR_CALM no PING goes at all.
  struct Case {
    const char* Name;
    json Faults;
    bool Calm;  // the peer says ENHANCE_YOUR_CALM by itself, mid-batch
  };
  const std::vector<Case> cases = {
      {"idle past the close", {{Token(10), json::array({{{"status", 429}, {"retry_after", "6"}}})}}, false},
      {"told to calm down",
       {{Token(30), json::array({{{"goaway", 11}, {"last", "before"}, {"answer", true}, {"debug", "too_many_pings"}}})},
        {Token(50), json::array({{{"status", 429}, {"retry_after", "3"}}})}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Start(c.Faults, {"--idle-close", "5", "--ping-min-interval", "30"});
    bulk.BulkOptions().SetStreamsPerConnection(10);
    bulk.BulkOptions().SetIdlePingMs(1000);
    const auto results = Run(80);
    const auto seen = PeerSaw();
    for (size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(Token(i));
      EXPECT_EQ(results[i].Kind, fbkSent) << results[i].Message;
      ASSERT_TRUE(seen.count(Token(i)));
      EXPECT_EQ(seen.at(Token(i)).Delivered, 1);
      EXPECT_EQ(seen.at(Token(i)).Processed, 1 + results[i].Retries);
    }
    EXPECT_EQ(summary.Failed + summary.Unknown, 0u);
    double calmAt = -1;
    size_t calm = 0;
    for (const json& g : PeerEvents("goaway_sent"))
      if (g["code"] == 11) {
        ++calm;
        if (calmAt < 0) calmAt = g["time"].get<double>();
      }
    if (c.Calm) {
      EXPECT_EQ(calm, 1u) << "an idle PING provoked the peer";
      EXPECT_GE(summary.ResentAfterGoAway, 1u);
      for (const json& p : PeerEvents("ping"))
        EXPECT_LT(p["time"].get<double>(), calmAt) << "a PING after ENHANCE_YOUR_CALM";
    } else {
      EXPECT_EQ(calm, 0u) << "an idle PING provoked the peer";
      EXPECT_GE(PeerEvents("idle_close").size(), 1u) << "the connection never idled past the peer's limit";
      EXPECT_GE(PeerLoad().second, 2u) << "no new connection after the idle close";
    }
  }
}

TEST_F(BulkTest, AServerThatTakesStreamsAndNeverAnswersDoesNotStallTheSend) {
  // Each peer takes the connection and then answers nothing: every input
  // still gets one result, the run ends (a generous ceiling), and what may
  // have reached the peer is "unknown" and goes again only when asked.
  struct Case {
    const char* Name;
    std::vector<std::string> Peer;
    bool Resend;
    int ReplyMs;  // the stream's own bound; long where the PING must do it
  };
  const std::vector<Case> cases = {
      {"takes every send, answers none", {"--stall-sends"}, false, 1000},
      {"the same, resending unknown", {"--stall-sends"}, true, 1000},
      {"gives no window for the bodies", {"--stall-window"}, false, 1000},
      {"stops reading after 20 sends", {"--stop-reading-after", "20"}, false, 120000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Start(json::object(), c.Peer);
    bulk.BulkOptions().SetConnections(2);
    bulk.BulkOptions().SetStreamsPerConnection(25);
    bulk.BulkOptions().SetReplyTimeoutMs(c.ReplyMs);
    bulk.BulkOptions().SetIdlePingMs(500);
    bulk.BulkOptions().SetResendUnknown(c.Resend);
    bulk.BulkOptions().SetMaxRetries(1);
    bool stalled = false;
    const auto results = RunWithin(150, std::chrono::seconds(60), stalled);
    EXPECT_FALSE(stalled) << "the send had not ended after 60 s";
    ASSERT_EQ(results.size(), 150u);
    const auto seen = PeerSaw();
    size_t sent = 0, unknown = 0, twice = 0, pingCause = 0, byBound = 0;
    for (size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(Token(i));
      const auto& r = results[i];
      const auto it = seen.find(Token(i));
      const int processed = it == seen.end() ? 0 : it->second.Processed;
      const int delivered = it == seen.end() ? 0 : it->second.Delivered;
      if (processed == 2) ++twice;
      EXPECT_LE(processed, c.Resend ? 2 : 1) << "sent again";
      if (r.Kind == fbkSent) {
        ++sent;
        EXPECT_EQ(delivered, 1);
        continue;
      }
      ++unknown;
      EXPECT_EQ(r.Kind, fbkUnknown) << r.Message;
      EXPECT_EQ(delivered, 0);
      if (r.Message.find("PING") != std::string::npos) ++pingCause;
      if (c.Peer[0] == "--stall-window") {
        EXPECT_EQ(processed, 0) << "a body completed without window";
      }
      if (c.Peer[0] == "--stall-sends") {
        // The rule book's words, as a single send gives them; or, for a
        // request that was leaving as its connection was replaced (a slow
        // machine), the connection's end.
        if (r.Message.rfind("No reply from ", 0) == 0) {
          ++byBound;
          EXPECT_EQ(r.Message, qorFCMNoReplyExplanation("127.0.0.1", emulator->Port(), 1000));
        } else {
          EXPECT_EQ(r.Message.rfind("The connection was closed: its streams got no reply in time", 0), 0u) << r.Message;
        }
      }
    }
    EXPECT_EQ(summary.Sent, sent);
    EXPECT_EQ(summary.Unknown, unknown);
    if (c.Peer[0] == "--stall-sends") {
      EXPECT_EQ(sent, 0u);
      EXPECT_GE(byBound, unknown / 2) << "most streams end by their own bound";
      EXPECT_EQ(twice > 0, c.Resend) << twice << " sent twice";
    }
    if (c.Peer[0] == "--stop-reading-after") {
      EXPECT_GE(sent, 20u);
      EXPECT_GE(pingCause, 1u) << "no connection was dropped for its unanswered PING";
    }
  }
}

TEST_F(BulkTest, AGoAwayEveryFiftyStreamsFailsNoMessageAndEachGoesOnce) {
  // Every connection goes away after its 50th send; what it did not take
  // goes first on the next one, however often that happens.
  Start(json::object(), {"--goaway-every", "50"});
  bulk.BulkOptions().SetConnections(2);
  bulk.BulkOptions().SetStreamsPerConnection(100);
  const auto results = Run(5000);
  const auto seen = PeerSaw();
  size_t bad = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    const auto it = seen.find(Token(i));
    const int processed = it == seen.end() ? 0 : it->second.Processed;
    const int delivered = it == seen.end() ? 0 : it->second.Delivered;
    if ((results[i].Kind != fbkSent || processed != 1 || delivered != 1) && ++bad <= 10)
      ADD_FAILURE() << Token(i) << ": " << qorFCMBulkKindText(results[i].Kind) << " (" << results[i].Message
                    << "), processed " << processed << ", delivered " << delivered;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(summary.Sent, 5000u);
  EXPECT_EQ(summary.Failed, 0u);
  EXPECT_EQ(summary.Retries, 0u);
  // The peer records what it read above a GOAWAY; more may have crossed it unread.
  EXPECT_GT(summary.ResentAfterGoAway, 0u) << "nothing was given back: the storm did not happen";
  EXPECT_GE(summary.ResentAfterGoAway, PeerEvents("send_fault").size());
  EXPECT_GE(PeerEvents("goaway_sent").size(), 5000u / 50 - 1);
}

TEST_F(BulkTest, AServerThatGoesAwayForGoodFailsTheRestWithTheReason) {
  Start();
  bulk.BulkOptions().SetStreamsPerConnection(5);
  size_t done = 0;
  const auto results = Run(300, [&](const TqorFCMBulkResult&) {
    // Stops the peer from within the result callback, while up to 5 streams are in flight and many
    // inputs are still to come.
    if (++done == 50) emulator->Stop();
  });
  size_t sent = 0, failed = 0, unknown = 0;
  for (const auto& r : results) {
    if (r.Kind == fbkSent) ++sent;
    if (r.Kind == fbkUnknown) ++unknown;
    if (r.Kind == fbkFailed) {
      ++failed;
      // Inputs that never got onto a connection fail with the reason, while those in flight may be
      // unknown.
      EXPECT_NE(r.Message.find("cannot connect"), std::string::npos) << r.Message;
    }
  }
  EXPECT_GE(sent, 50u);
  EXPECT_LE(unknown, 5u);  // at most the streams in flight when it went
  EXPECT_GT(failed, 0u);
  // Leaves no room for another kind of result, such as a cancelled one.
  EXPECT_EQ(sent + failed + unknown, results.size());
}

TEST_F(BulkTest, NoServerMeansAClearErrorBeforeAnythingIsPulled) {
  Start();
  // The sends go to a port where nothing listens, while the token endpoint still works, so the
  // failure lies in the connection and not in the credentials.
  credentials->Base = "https://127.0.0.1:" + std::to_string(FreePortForTest());
  credentials->TokenBase = emulator->Base();
  bool pulled = false;
  try {
    bulk.Send([&](std::string&) {
      // Send has to connect before it asks for the first input, so that no message is taken from
      // the caller when there is no server.
      pulled = true;
      return false;
    });
    ADD_FAILURE() << "no exception";
  } catch (const EConnectError& e) {
    EXPECT_NE(e.Details().find("127.0.0.1"), std::string::npos) << e.Details();
  }
  EXPECT_FALSE(pulled);
}

}  // namespace

namespace {

// Each token delivered once and every result a success.
void ExpectEachSentOnce(const std::vector<TqorFCMBulkResult>& Results, const std::map<std::string, Seen>& PeerSaw) {
  size_t bad = 0;
  for (size_t i = 0; i < Results.size(); ++i) {
    const auto it = PeerSaw.find(Token(i));
    const int delivered = it == PeerSaw.end() ? 0 : it->second.Delivered;
    if ((Results[i].Kind != fbkSent || delivered != 1) && ++bad <= 10)
      ADD_FAILURE() << Token(i) << ": " << qorFCMBulkKindText(Results[i].Kind) << " (" << Results[i].Message
                    << "), delivered " << delivered;
  }
  EXPECT_EQ(bad, 0u);
}

TEST_F(BulkTest, ConnectionsAreAddedWhileTheStreamsAreSaturatedNotWhileTheRateHoldsBack) {
  // 10 streams a connection and 100 ms to each reply: one connection
  // carries 100 messages a second.
  struct Case {
    const char* What;
    int RatePerMinute;
    size_t Count;
    bool Grows;
  };
  for (const auto& c : {Case{"no rate limit", 0, 300, true}, Case{"50 a second", 3000, 100, false}}) {
    SCOPED_TRACE(c.What);
    Start(json::object(), {"--latency", "100", "--max-streams", "10"});
    bulk.BulkOptions().SetMaxConnections(6);
    bulk.BulkOptions().SetRatePerMinute(c.RatePerMinute);
    const auto results = Run(c.Count);
    ExpectEachSentOnce(results, PeerSaw());
    const ConnectionLog log = PeerConnections();
    if (!c.Grows) {
      EXPECT_EQ(log.Peak, 1);
      EXPECT_EQ(summary.PeakConnections, 1);
      continue;
    }
    EXPECT_GT(log.Peak, 1);
    EXPECT_LE(log.Peak, 6);
    EXPECT_GT(summary.PeakConnections, 1);
    EXPECT_LE(summary.PeakConnections, 6);
    EXPECT_GE(summary.ConnectionsOpened, summary.PeakConnections);
    // The second opened only once all streams of the first were in use.
    int fullAt = -1, secondAt = -1;
    for (size_t i = 0; i < log.Events.size(); ++i) {
      const json& e = log.Events[i];
      if (fullAt < 0 && e["event"] == "request" && e["conn"] == log.First && e.value("open", 0) >= 10)
        fullAt = static_cast<int>(i);
      if (secondAt < 0 && e["event"] == "connection" && e["conn"] != log.First) secondAt = static_cast<int>(i);
    }
    ASSERT_GE(fullAt, 0) << "the first connection never had its 10 streams in use";
    ASSERT_GE(secondAt, 0);
    EXPECT_LT(fullAt, secondAt);
    // Every reply was held 100 ms: no latency below that (within a bucket).
    EXPECT_GE(summary.LatencyP50Ms, 100 * 15 / 16.0);
    EXPECT_GE(summary.LatencyP99Ms, summary.LatencyP50Ms);
  }
}

TEST_F(BulkTest, ConnectionsOpenedForTheLoadCloseWhenIdleAndTheFirstCarriesOn) {
  // The last three messages are asked to come back in 2 s: meanwhile the
  // connections grown for the burst have nothing to do.
  json faults = json::object();
  for (size_t i = 297; i < 300; ++i) faults[Token(i)] = json::array({{{"status", 429}, {"retry_after", "2"}}});
  Start(faults, {"--latency", "100", "--max-streams", "10"});
  bulk.BulkOptions().SetMaxConnections(6);
  bulk.BulkOptions().SetIdleCloseMs(200);
  const auto results = Run(300);
  ExpectEachSentOnce(results, PeerSaw());
  for (size_t i = 297; i < 300; ++i) EXPECT_EQ(results[i].Retries, 1) << Token(i);
  const ConnectionLog log = PeerConnections();
  EXPECT_GT(log.Peak, 1);
  // The retries came when only the first connection was left open, on it.
  std::map<std::string, int> sends;
  int retried = 0;
  for (const json& e : log.Events) {
    if (e["event"] != "request") continue;
    if (++sends[e.value("token", "")] < 2) continue;
    ++retried;
    EXPECT_EQ(e["open_now"], 1) << e.dump();
    EXPECT_EQ(e["conn"], log.First) << e.dump();
  }
  EXPECT_EQ(retried, 3);
}

TEST_F(BulkTest, GrownConnectionsThatGoAwayLoseNoMessageAndSendNoneTwice) {
  Start(json::object(), {"--latency", "50", "--max-streams", "10", "--goaway-every", "30"});
  bulk.BulkOptions().SetMaxConnections(6);
  const auto results = Run(600);
  const auto seen = PeerSaw();
  ExpectEachSentOnce(results, seen);
  for (const auto& [token, s] : seen) EXPECT_EQ(s.Processed, 1) << token;
  EXPECT_EQ(summary.Sent, 600u);
  EXPECT_EQ(summary.Retries, 0u);
  const ConnectionLog log = PeerConnections();
  EXPECT_GT(log.Peak, 1);
  // Connections other than the first went away too.
  std::set<int> wentAway;
  for (const json& g : PeerEvents("goaway_sent")) wentAway.insert(g["conn"].get<int>());
  wentAway.erase(log.First);
  EXPECT_FALSE(wentAway.empty());
}

TEST_F(BulkTest, AConnectionAddedForTheLoadThatFailsItsHandshakeCostsNoMessage) {
  // Two connections at most: the token exchange's and the first; each one
  // added for the load is cut before its handshake.
  Start(json::object(), {"--latency", "50", "--max-streams", "10", "--max-connections", "2"});
  bulk.BulkOptions().SetMaxConnections(6);
  const auto results = Run(200);
  const auto seen = PeerSaw();
  ExpectEachSentOnce(results, seen);
  for (const auto& [token, s] : seen) EXPECT_EQ(s.Processed, 1) << token;
  EXPECT_FALSE(PeerEvents("connection_refused").empty()) << "no connection was added: the case did not happen";
  EXPECT_EQ(summary.Failed + summary.Unknown, 0u);
  EXPECT_LE(summary.PeakConnections, 2);
  EXPECT_TRUE(summary.GaveUp.empty()) << summary.GaveUp;
}

}  // namespace
