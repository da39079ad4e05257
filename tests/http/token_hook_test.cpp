#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "http/qorHTTP2_Authentication.h"
#include "jwt/qorHTTP_JWT_Client.h"
#include "support/test_support.h"
#include "support/token_fakes.h"

namespace {

using namespace std::chrono_literals;

struct ReplacementCase {
  const char* Name;
  std::vector<std::string> Before;
  std::vector<std::string> After;
};

void PrintTo(const ReplacementCase& C, std::ostream* Os) { *Os << C.Name; }

class AuthorizationLineTest : public ::testing::TestWithParam<ReplacementCase> {};

TEST_P(AuthorizationLineTest, ReplacesEveryLineThatStartsWithTheName) {
  TqorStringList lines(GetParam().Before);
  qorSetAuthorizationLine(lines, "Bearer", "tok");
  EXPECT_EQ(lines.Lines(), GetParam().After);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AuthorizationLineTest,
    ::testing::Values(ReplacementCase{"Empty", {}, {"Authorization: Bearer tok"}},
                      ReplacementCase{"LetterCases",
                                      {"authorization: a", "AUTHORIZATION: b", "AuThOrIzAtIoN: c", "Accept: x"},
                                      {"Accept: x", "Authorization: Bearer tok"}},
                      ReplacementCase{"StartsWithTheName",
                                      {"Authorization-Extra: 1", "authorizationX: 2", "Authorization", "X-Other: 3"},
                                      {"X-Other: 3", "Authorization: Bearer tok"}},
                      ReplacementCase{
                          "MerelyContainsIt",
                          {"X-Authorization: keep", "Proxy-Authorization: keep", " Authorization: lead blank",
                           "Authorizatio: short"},
                          {"X-Authorization: keep", "Proxy-Authorization: keep", " Authorization: lead blank",
                           "Authorizatio: short", "Authorization: Bearer tok"}},
                      ReplacementCase{"OrderOfOthersKept",
                                      {"A: 1", "Authorization: Bearer old", "B: 2", "authorization: Basic x", "C: 3"},
                                      {"A: 1", "B: 2", "C: 3", "Authorization: Bearer tok"}}),
    ByCaseName());

TEST(AuthorizationLine, EmptyTokenTypeKeepsTheBlank) {
  TqorStringList lines;
  qorSetAuthorizationLine(lines, "", "tok");
  EXPECT_EQ(lines.Lines(), std::vector<std::string>{"Authorization:  tok"});
}

TEST(AuthorizationLine, ErrorTextFormat) {
  try {
    qorRaiseAuthTokenError("JWT Error", "Unable to load private key");
    FAIL() << "no exception";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "Error JWT Error. Unable to load private key");
  }
}

// The hook as a request client uses it: tokens go to TokenArrived, errors
// become the exception.
class TokenHookTest : public ::testing::Test {
 protected:
  TokenHookTest() {
    hook = std::make_unique<TqorHTTP2_TokenHook>(
        [this](TqorPersistent* Sender, const std::string& Type, const std::string& Token, const std::string&) {
          ++reports;
          hook->TokenArrived(options, Sender, Type, Token);
        },
        [](TqorPersistent*, const std::string& Error, const std::string& Description, const std::string&) {
          qorRaiseAuthTokenError(Error, Description);
        });
  }

  std::string Authorization() {
    for (const auto& line : headers)
      if (line.rfind("Authorization:", 0) == 0) return line;
    return "";
  }
  std::string Run() {
    hook->Authenticate(options, headers);
    return Authorization();
  }

  TestClock clock;
  TqorHTTP2_TokenSources options;
  std::unique_ptr<TqorHTTP2_TokenHook> hook;
  TqorStringList headers;
  std::atomic<int> reports{0};
};

TEST_F(TokenHookTest, WithoutSourceAnInstalledTokenIsNotAttached) {
  headers.Add("X-Keep: 1");
  hook->SetAuthToken("installed", "Bearer", qorIncMilliSecond(qorNowUTC(), 60000));
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(headers.Lines(), std::vector<std::string>{"X-Keep: 1"});
}

TEST_F(TokenHookTest, JWTSourceRenewsAfterItsInterval) {
  TqorHTTPComponentClient_JWT jwt;
  jwt.JWTOptions().Header().Setalg(jwtHS256);
  jwt.JWTOptions().Algorithms().HS().SetSecret("secret");
  jwt.JWTOptions().Payload().Setiss("issuer");
  jwt.JWTOptions().SetRefreshTokenAfter(1800);
  options.JWT = &jwt;

  const std::string first = Run();
  ASSERT_NE(first.rfind("Authorization: Bearer ey", 0), std::string::npos) << first;
  clock.Advance(1799s);
  EXPECT_EQ(Run(), first);
  EXPECT_EQ(reports, 1);
  clock.Advance(2s);
  const std::string renewed = Run();
  EXPECT_EQ(reports, 2);
  EXPECT_NE(renewed, first);
  EXPECT_EQ(headers.Count(), 1u);
}

TEST_F(TokenHookTest, JWTSourceWithZeroIntervalSignsForEveryRequest) {
  FakeTokenSource jwt;
  jwt.Renewal = 0;
  int n = 0;
  jwt.OnStart = [&n](FakeTokenSource& S) { S.Deliver("Bearer", "jwt-" + std::to_string(++n)); };
  options.JWT = &jwt;
  EXPECT_EQ(Run(), "Authorization: Bearer jwt-1");
  clock.Advance(1ms);
  EXPECT_EQ(Run(), "Authorization: Bearer jwt-2");
  EXPECT_EQ(jwt.Starts, 2);
}

TEST_F(TokenHookTest, InstalledTokenServesAJWTSourceUntilItsExpiry) {
  FakeTokenSource jwt;
  jwt.OnStart = [](FakeTokenSource& S) { S.Deliver("Bearer", "self-signed"); };
  options.JWT = &jwt;
  hook->SetAuthToken("exchanged", "Bearer", qorIncMilliSecond(qorNowUTC(), 60000));
  EXPECT_EQ(Run(), "Authorization: Bearer exchanged");
  EXPECT_EQ(hook->AuthToken().Origin, atoInstalled);
  clock.Advance(61s);
  EXPECT_EQ(Run(), "Authorization: Bearer self-signed");
  EXPECT_EQ(jwt.Starts, 1);
  EXPECT_EQ(hook->AuthToken().Origin, atoJWT);
}

TEST_F(TokenHookTest, OAuthTokenIsKeptWithoutExpiry) {
  FakeTokenSource oauth;
  oauth.OnStart = [](FakeTokenSource& S) { S.Deliver("Bearer", "oauth-1"); };
  options.OAuth = &oauth;
  EXPECT_EQ(Run(), "Authorization: Bearer oauth-1");
  clock.Advance(std::chrono::hours(24 * 30));
  EXPECT_EQ(Run(), "Authorization: Bearer oauth-1");
  EXPECT_EQ(oauth.Starts, 1);
  EXPECT_EQ(hook->AuthToken().Origin, atoOAuth);
}

TEST_F(TokenHookTest, BothSourcesUseOAuthAndHonourTheJWTExpiry) {
  FakeTokenSource oauth, jwt;
  jwt.Renewal = 10;
  int n = 0;
  oauth.OnStart = [&n](FakeTokenSource& S) { S.Deliver("Bearer", "oauth-" + std::to_string(++n)); };
  options.OAuth = &oauth;
  options.JWT = &jwt;
  EXPECT_EQ(Run(), "Authorization: Bearer oauth-1");
  clock.Advance(9s);
  EXPECT_EQ(Run(), "Authorization: Bearer oauth-1");
  clock.Advance(2s);
  EXPECT_EQ(Run(), "Authorization: Bearer oauth-2");
  EXPECT_EQ(jwt.Starts, 0);
}

TEST_F(TokenHookTest, TokenFromAnotherThreadWakesTheWait) {
  FakeTokenSource oauth;
  std::thread late;
  oauth.OnStart = [&late](FakeTokenSource& S) {
    late = std::thread([&S] {
      std::this_thread::sleep_for(50ms);
      S.Deliver("Bearer", "from-listener");
    });
  };
  options.OAuth = &oauth;
  options.ReadTimeout = 30000;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(), "Authorization: Bearer from-listener");
  // Woken by the arrival, far before the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  late.join();
}

TEST_F(TokenHookTest, NoTokenWithinReadTimeoutLeavesTheLinesAsTheyWere) {
  FakeTokenSource oauth;
  options.OAuth = &oauth;
  options.ReadTimeout = 100;
  headers.Add("Authorization: Bearer stale");
  headers.Add("X-Keep: 1");
  EXPECT_EQ(Run(), "Authorization: Bearer stale");
  EXPECT_EQ(headers.Count(), 2u);
  EXPECT_EQ(oauth.Starts, 1);
}

TEST_F(TokenHookTest, SourceErrorsLeaveTheHookAsExceptions) {
  struct Case {
    const char* Name;
    std::function<void(FakeTokenSource&)> Start;
    const char* Message;
  };
  const Case cases[] = {
      {"reported", [](FakeTokenSource& S) { S.Fail("JWT Error", "Unable to load private key"); },
       "Error JWT Error. Unable to load private key"},
      {"thrown", [](FakeTokenSource&) { throw Exception("Client ID must not be empty."); },
       "Client ID must not be empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeTokenSource jwt;
    jwt.OnStart = c.Start;
    options.JWT = &jwt;
    headers.Clear();
    headers.Add("X-Keep: 1");
    try {
      Run();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
      EXPECT_STREQ(E.what(), c.Message);
    }
    EXPECT_EQ(headers.Lines(), std::vector<std::string>{"X-Keep: 1"});
  }
}

// An error the started source reports later, from its own thread (a denied
// consent, a failed code exchange), ends the wait at once.
TEST_F(TokenHookTest, AnErrorFromTheSourcesThreadEndsTheWaitAtOnce) {
  FakeTokenSource oauth, stranger;
  std::thread late;
  oauth.OnStart = [&late](FakeTokenSource& S) {
    late = std::thread([&S] {
      try {
        S.Fail("access_denied", "The user said no");
      } catch (const Exception&) {
        // The handler's exception goes back into the source's thread.
      }
    });
  };
  options.OAuth = &oauth;
  options.ReadTimeout = 60000;
  headers.Add("X-Keep: 1");
  const auto start = std::chrono::steady_clock::now();
  try {
    Run();
    ADD_FAILURE() << "no exception";
  } catch (const EAuthenticationError& E) {
    EXPECT_EQ(E.Error(), "access_denied");
    EXPECT_EQ(E.ErrorDescription(), "The user said no");
    EXPECT_NE(std::string(E.what()).find("access_denied (The user said no)"), std::string::npos) << E.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  late.join();
  EXPECT_EQ(headers.Lines(), std::vector<std::string>{"X-Keep: 1"});

  // An error left from that wait, or reported outside a wait or by a source
  // no slot holds, does not end the next one: its token does.
  hook->Bind(stranger);
  EXPECT_THROW(stranger.Fail("invalid_grant", "not ours"), Exception);
  oauth.OnStart = [&late, &stranger](FakeTokenSource& S) {
    late = std::thread([&S, &stranger] {
      try {
        stranger.Fail("invalid_grant", "not ours");
      } catch (const Exception&) {
      }
      S.Deliver("Bearer", "after-all");
    });
  };
  EXPECT_EQ(Run(), "Authorization: Bearer after-all");
  late.join();
}

TEST_F(TokenHookTest, RefreshTokenNeedsAnOAuthSource) {
  FakeTokenSource jwt;
  options.JWT = &jwt;
  EXPECT_FALSE(hook->RefreshToken(options, "r1"));
  EXPECT_TRUE(hook->AuthToken().Token.empty());

  FakeTokenSource oauth;
  options.OAuth = &oauth;
  EXPECT_TRUE(hook->RefreshToken(options, "r1"));
  EXPECT_EQ(oauth.Refreshes, std::vector<std::string>{"r1"});
  EXPECT_EQ(hook->AuthToken().Token, "refreshed-with-r1");
  EXPECT_EQ(jwt.Starts, 0);
}

TEST_F(TokenHookTest, BindingReplacesTheSourcesHandlers) {
  FakeTokenSource oauth;
  int earlier = 0;
  oauth.SetOnAuthToken(
      [&earlier](TqorPersistent*, const std::string&, const std::string&, const std::string&) { ++earlier; });
  oauth.OnStart = [](FakeTokenSource& S) { S.Deliver("Bearer", "t"); };
  options.OAuth = &oauth;
  Run();
  EXPECT_EQ(earlier, 0);
  EXPECT_EQ(reports, 1);
}

TEST_F(TokenHookTest, AReportFromASourceNoSlotHoldsIsNotTaken) {
  FakeTokenSource oauth, jwt;
  jwt.Renewal = 1800;
  jwt.OnStart = [](FakeTokenSource& S) { S.Deliver("Bearer", "service-account"); };
  hook->Bind(oauth);  // bound on an earlier route
  options.JWT = &jwt;
  EXPECT_EQ(Run(), "Authorization: Bearer service-account");
  oauth.Deliver("Bearer", "user-token-from-timer");
  EXPECT_EQ(reports, 2);  // still passed on to listeners
  EXPECT_EQ(Run(), "Authorization: Bearer service-account");
  EXPECT_EQ(hook->AuthToken().Origin, atoJWT);
}

TEST_F(TokenHookTest, LateReportsAfterTheHookIsGoneReachNothing) {
  FakeTokenSource oauth;
  options.OAuth = &oauth;
  hook->Bind(oauth);
  hook.reset();
  oauth.Deliver("Bearer", "late");
  EXPECT_NO_THROW(oauth.Fail("Refresh Error", "late"));
  EXPECT_EQ(reports, 0);
}

TEST_F(TokenHookTest, ConcurrentArrivalsKeepTypeAndTokenTogether) {
  FakeTokenSource oauth;
  options.OAuth = &oauth;
  hook->Bind(oauth);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) oauth.Deliver(i % 2 ? "TypeA" : "TypeB", i % 2 ? "tokenA" : "tokenB");
  });
  for (int i = 0; i < 2000; ++i) {
    const auto t = hook->AuthToken();
    if (t.Token.empty()) continue;
    ASSERT_EQ(t.TokenType == "TypeA", t.Token == "tokenA") << t.TokenType << " " << t.Token;
  }
  stop = true;
  writer.join();
}

}  // namespace
