// The request client's token step and 401 challenge path on queued requests,
// against the python3-h2 peer (/auth401 answers 401 unless the request
// carries an authorization field).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "h2_peer_fixture.h"
#include "http/qorHTTP_Client.h"
#include "support/test_support.h"
#include "support/token_fakes.h"

namespace {

using namespace std::chrono_literals;

// What the client reported, waited for with a bound.
class Reports {
 public:
  void Add(const std::string& What) {
    std::lock_guard lock(FLock);
    FItems.push_back(What);
    FWake.notify_all();
  }
  bool WaitFor(const std::string& What, std::chrono::milliseconds Limit = 10s) {
    std::unique_lock lock(FLock);
    return FWake.wait_for(lock, Limit, [&] { return std::find(FItems.begin(), FItems.end(), What) != FItems.end(); });
  }
  std::vector<std::string> Items() {
    std::lock_guard lock(FLock);
    return FItems;
  }

 private:
  std::mutex FLock;
  std::condition_variable FWake;
  std::vector<std::string> FItems;
};

class ChallengeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer = new H2Peer(); }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }
  void SetUp() override {
    client.TLSOptions().SetRootCertFile(peer->CA->CAFile());
    client.SetOnHTTP2Exception([this](TqorPersistent*, TqorHTTP2ConnectionClient*, const Exception& E) {
      reports.Add(std::string("exception:") + E.what());
    });
    client.SetOnHTTP2Response([this](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty& Req,
                                     const TqorHTTP2ResponseProperty&) { reports.Add("response:" + Req.URL); });
  }
  // A path no other test of the run uses, so the peer's record tells this test's requests apart.
  std::string Unique(const std::string& Query = "") {
    static int n = 0;
    return "/auth401?t=" + std::to_string(++n) + Query;
  }

  static H2Peer* peer;
  Reports reports;  // outlives the client, whose threads report into it
  TqorHTTPClient client;
};

H2Peer* ChallengeTest::peer = nullptr;

TEST_F(ChallengeTest, WithoutAHandlerTheConnectionReportsUnauthorized) {
  const std::string path = Unique();
  client.GetAsync(peer->URL(path));
  EXPECT_TRUE(reports.WaitFor("exception:Unauthorized")) << ::testing::PrintToString(reports.Items());
  ASSERT_FALSE(peer->WaitRequest(path).is_null());
  for (const auto& i : reports.Items()) EXPECT_EQ(i.rfind("response:", 0), std::string::npos) << i;
}

struct RetryCase {
  const char* Name;
  std::string Query;  // the challenge the peer sends
  std::string AuthType, AuthData;
  std::string User, Password, Token;
  std::string Authorization;  // expected on the retry
};

void PrintTo(const RetryCase& C, std::ostream* Os) { *Os << C.Name; }

class ChallengeRetryTest : public ChallengeTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(ChallengeRetryTest, TheHandlersCredentialsGoOutOnAGETRetry) {
  const RetryCase& k = GetParam();
  std::mutex lock;
  std::vector<std::string> seen;
  client.SetOnHTTP2Authorization([&](TqorPersistent* Sender, TqorHTTP2ConnectionClient*, const std::string& AuthType,
                                     const std::string& AuthData, std::string& UserName, std::string& Password,
                                     std::string& Token, bool& Handled) {
    std::lock_guard g(lock);
    EXPECT_EQ(Sender, &client);
    EXPECT_TRUE(UserName.empty() && Password.empty() && Token.empty() && !Handled);
    seen = {AuthType, AuthData};
    UserName = k.User;
    Password = k.Password;
    Token = k.Token;
  });
  const std::string path = Unique(k.Query);
  TqorMemoryStream body("{\"first\": true}");
  client.PostAsync(peer->URL(path), &body);
  const auto retry = peer->WaitRequest(path, 1);
  ASSERT_FALSE(retry.is_null()) << ::testing::PrintToString(reports.Items());
  EXPECT_EQ(retry["method"], "GET");
  EXPECT_EQ(retry["body_b64"], "");
  std::string authorization;
  for (const auto& h : retry["headers"])
    if (h[0] == "authorization") authorization = h[1];
  EXPECT_EQ(authorization, k.Authorization);
  {
    std::lock_guard g(lock);
    EXPECT_EQ(seen, (std::vector<std::string>{k.AuthType, k.AuthData}));
  }
  // The credentials served that one retry only: the next request carries none.
  const std::string next = "/echo?after-" + std::string(k.Name);
  client.GetAsync(peer->URL(next));
  const auto after = peer->WaitRequest(next);
  ASSERT_FALSE(after.is_null());
  for (const auto& h : after["headers"]) EXPECT_NE(h[0], "authorization") << h[1];
}

INSTANTIATE_TEST_SUITE_P(Schemes, ChallengeRetryTest,
                         ::testing::Values(RetryCase{"Bearer", "", "Bearer", "realm=\"peer\"", "", "", "tok-1",
                                                     "Bearer tok-1"},
                                           RetryCase{"Basic", "&scheme=Basic%20realm%3D%22x%22", "Basic", "realm=\"x\"",
                                                     "alice", "pw", "", "Basic YWxpY2U6cHc="}),
                         ByCaseName());

TEST_F(ChallengeTest, HandledEndsThePath) {
  std::atomic<int> calls{0};
  client.SetOnHTTP2Authorization([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const std::string&,
                                     const std::string&, std::string&, std::string&, std::string& Token,
                                     bool& Handled) {
    ++calls;
    Token = "unused";
    Handled = true;
  });
  const std::string path = Unique();
  client.GetAsync(peer->URL(path));
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  // A request queued after it comes back; by then a retry would have gone out first.
  client.GetAsync(peer->URL("/echo?after-handled"));
  ASSERT_TRUE(reports.WaitFor("response:/echo?after-handled")) << ::testing::PrintToString(reports.Items());
  EXPECT_TRUE(peer->WaitRequest(path).is_object());
  EXPECT_TRUE(peer->WaitFor([&](const nlohmann::json& j) { return j.value("path", "") == path; }, 1, 0ms).is_null());
  for (const auto& i : reports.Items()) EXPECT_EQ(i.find("auth401"), std::string::npos) << i;
}

TEST_F(ChallengeTest, AnUnknownSchemeReportsUnauthorized) {
  client.SetOnHTTP2Authorization([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const std::string&,
                                     const std::string&, std::string&, std::string&, std::string&, bool&) {});
  client.GetAsync(peer->URL(Unique("&scheme=Digest%20realm%3D%22d%22")));
  EXPECT_TRUE(reports.WaitFor("exception:Unauthorized")) << ::testing::PrintToString(reports.Items());
}

TEST_F(ChallengeTest, QueuedRequestsRunTheTokenStepOnTheWorker) {
  FakeTokenSource jwt;
  jwt.Renewal = 1800;
  int n = 0;
  jwt.OnStart = [&n](FakeTokenSource& S) { S.Deliver("Bearer", "queued-" + std::to_string(++n)); };
  client.Authentication().Token().SetJWT(&jwt);
  client.Request().CustomHeaders().Add("AUTHORIZATION: Bearer stale");
  const std::string path = Unique();
  client.GetAsync(peer->URL(path));
  ASSERT_TRUE(reports.WaitFor("response:" + path)) << ::testing::PrintToString(reports.Items());
  const auto r = peer->WaitRequest(path);
  std::vector<std::string> auth;
  for (const auto& h : r["headers"])
    if (h[0] == "authorization") auth.push_back(h[1]);
  EXPECT_EQ(auth, std::vector<std::string>{"Bearer queued-1"});
  EXPECT_EQ(jwt.Starts, 1);
}

// A queued request whose sign-in fails is not sent, and the worker goes on
// with the next one.
TEST_F(ChallengeTest, AQueuedRequestWhoseSignInFailsIsNotSent) {
  FakeTokenSource oauth;
  std::thread late;
  oauth.OnStart = [&late](FakeTokenSource& S) {
    if (S.Starts == 1) {
      late = std::thread([&S] {
        try {
          S.Fail("access_denied", "The user said no");
        } catch (const Exception&) {
          // The handler's exception goes back into the source's thread.
        }
      });
    } else {
      S.Deliver("Bearer", "second-try");
    }
  };
  client.Authentication().Token().SetOAuth(&oauth);
  const std::string denied = Unique(), next = Unique();
  client.GetAsync(peer->URL(denied));
  client.GetAsync(peer->URL(next));
  const bool answered = reports.WaitFor("response:" + next);
  if (late.joinable()) late.join();
  ASSERT_TRUE(answered) << ::testing::PrintToString(reports.Items());
  EXPECT_EQ(oauth.Starts, 2);
  for (const auto& j : peer->Lines()) EXPECT_FALSE(j["event"] == "request" && j["path"] == denied) << j.dump();
}

// A token from another thread: the client's own OnAuthToken listeners have
// run before the request that waited for it goes on, so what they keep of the
// reply is there when the reply to the request is read.
TEST_F(ChallengeTest, TheTokenListenersRunBeforeTheWaitingRequestGoesOn) {
  FakeTokenSource oauth;
  std::thread late;
  oauth.OnStart = [&late](FakeTokenSource& S) { late = std::thread([&S] { S.Deliver("Bearer", "from-listener"); }); };
  client.Authentication().Token().SetOAuth(&oauth);
  std::atomic<bool> returned{false}, listenerSawReturn{false}, listenerDone{false};
  client.SetOnAuthToken([&](TqorPersistent*, const std::string&, const std::string&, const std::string&) {
    // Long enough for a request that did not wait for this listener to
    // have come back.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (!returned && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    listenerSawReturn = returned.load();
    listenerDone = true;
  });
  const std::string path = Unique();
  client.Get(peer->URL(path));
  returned = true;
  const bool doneFirst = listenerDone.load();
  late.join();
  EXPECT_TRUE(doneFirst) << "the request went on before the token's listener was through";
  EXPECT_FALSE(listenerSawReturn);
}

}  // namespace
