// Token requests against the authorization-server peer over HTTPS with the
// per-run CA: the bodies of each grant, replies and their events, refresh, the
// timer, the masked log.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "http/qorHTTP_IdHTTP.h"
#include "oauth_test_support.h"
#include "support/system_proxy.h"

namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class TokenRequests : public testing::Test {
 protected:
  void Configure(TqorHTTPComponentClient_OAuth2& C, TqorOAuth2GrantTypes Grant,
                 const std::string& TokenPath = "/token") {
    C.OAuth2Options().SetGrantType(Grant);
    C.OAuth2Options().SetClientId("client-1");
    C.OAuth2Options().SetClientSecret("s3cret");
    C.AuthorizationServerOptions().SetAuthURL(Peer.HttpURL("/authorize"));
    C.AuthorizationServerOptions().SetTokenURL(Peer.HttpsURL(TokenPath));
    C.HTTPClientOptions().TLSOptions().SetRootCertFile(Peer.CAFile());
    C.LocalServerOptions().SetPort(0);
    Log.Attach(C);
  }
  // Plays the browser up to the redirect: the code the peer issued for the
  // authorization URL of a Start whose browser leg is handled.
  std::string Authorize(TqorHTTPComponentClient_OAuth2& C) {
    std::string url;
    C.SetOnBeforeAuthorizeCode([&](TqorPersistent*, std::string& U, bool& Handled) {
      url = U;
      Handled = true;
    });
    C.Start();
    const std::string prefix = Peer.HttpURL("");
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    httplib::Client http("127.0.0.1", std::stoi(prefix.substr(prefix.rfind(':') + 1)));
    auto res = http.Get(url.substr(prefix.size()).c_str());
    EXPECT_TRUE(res && res->status == 302) << (res ? res->status : -1);
    if (!res) return {};
    const std::string location = res->get_header_value("Location");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(location, m, std::regex("[?&]code=([^&]+)"))) << location;
    return m.size() > 1 ? m[1].str() : std::string();
  }
  nlohmann::json LastTokenRequest() {
    auto r = Peer.Requests();
    for (auto it = r.rbegin(); it != r.rend(); ++it)
      if ((*it)["method"] == "POST") return *it;
    ADD_FAILURE() << "no token request";
    return {};
  }

  AuthServerPeer Peer;
  EventLog Log;
};

TEST_F(TokenRequests, ClientCredentialsBodyHeadersAndEvents) {
  TqorHTTPComponentClient_OAuth2 c;
  Configure(c, auth2ClientCredentials);
  c.AuthorizationServerOptions().Scope().Add("a b");
  c.Start();
  EXPECT_EQ(Log.Names(), (Names{"BeforeAccessToken", "AfterAccessToken", "AuthToken"}));
  const auto req = LastTokenRequest();
  EXPECT_EQ(req["body"], "grant_type=client_credentials&scope=a%20b&redirect_uri=" + c.GetRedirectURL() +
                             "&client_id=client-1&client_secret=s3cret");
  EXPECT_EQ(req["version"], "HTTP/1.1");
  EXPECT_EQ(AuthServerPeer::Header(req, "accept"), "application/json");
  EXPECT_EQ(AuthServerPeer::Header(req, "content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(AuthServerPeer::Header(req, "user-agent"), "Mozilla/5.0 (Qorvane 2024.9.0)");
  EXPECT_EQ(AuthServerPeer::Header(req, "authorization"), "");
  const auto token = Log.Find("AuthToken");
  EXPECT_EQ(token.Args[0], "Bearer");
  EXPECT_EQ(token.Args[1].rfind("at-", 0), 0u);
  EXPECT_EQ(nlohmann::json::parse(token.Args[2])["access_token"], token.Args[1]);  // Data: the whole reply
  // No refresh token in a client-credentials reply: no timer.
  EXPECT_FALSE(c.HasTimer() && c.GetTimer().Enabled());
}

TEST_F(TokenRequests, PasswordGrantCarriesTheOwnerInTheBodyAndNoBasicCredentials) {
  TqorHTTPComponentClient_OAuth2 c;
  Configure(c, auth2ResourceOwnerPassword);
  c.OAuth2Options().SetUsername("alice");
  c.OAuth2Options().SetPassword("wonderland");
  c.Start();
  const auto req = LastTokenRequest();
  EXPECT_EQ(req["body"], "grant_type=password&username=alice&password=wonderland&scope=&redirect_uri=" +
                             c.GetRedirectURL() + "&client_id=client-1&client_secret=s3cret");
  EXPECT_EQ(AuthServerPeer::Header(req, "authorization"), "");
  EXPECT_EQ(Log.Names(), (Names{"BeforeAccessToken", "AfterAccessToken", "AuthToken"}));
  EXPECT_EQ(c.RefreshToken().rfind("rt-", 0), 0u);
  EXPECT_EQ(c.ExpiresIn(), 3600);
  EXPECT_TRUE(c.GetTimer().Enabled());
  EXPECT_EQ(c.GetTimer().Interval(), 1800000u);
}

TEST(TokenRequestValues, APasswordCannotAddOrCutParameters) {
  const std::string password = "p&scope=admin+x%41 \xC3\xBC=";
  AuthServerPeer peer({"--password", password});
  TqorHTTPComponentClient_OAuth2 c;
  EventLog log;
  log.Attach(c);
  c.OAuth2Options().SetGrantType(auth2ResourceOwnerPassword);
  c.OAuth2Options().SetClientId("client-1");
  c.OAuth2Options().SetClientSecret("s3cret");
  c.OAuth2Options().SetUsername("alice");
  c.OAuth2Options().SetPassword(password);
  c.AuthorizationServerOptions().SetTokenURL(peer.HttpsURL("/token"));
  c.HTTPClientOptions().TLSOptions().SetRootCertFile(peer.CAFile());
  c.LocalServerOptions().SetPort(0);
  c.Start();
  // The peer compared the decoded password with its own: accepted, scope empty.
  EXPECT_EQ(log.Names(), (Names{"BeforeAccessToken", "AfterAccessToken", "AuthToken"}));
  EXPECT_EQ(log.Find("AfterAccessToken").Args[4], "");
  EXPECT_NE(log.Find("BeforeAccessToken").Args[1].find("&password=p%26scope%3Dadmin%2Bx%2541%20%C3%BC%3D&scope=&"),
            std::string::npos);
}

TEST_F(TokenRequests, PKCECodeExchangeBodyInOrderAndVerifiedByThePeer) {
  TqorHTTPComponentClient_OAuth2 c;
  Configure(c, auth2CodePKCE);
  const std::string code = Authorize(c);
  ASSERT_FALSE(code.empty());
  int status = 0;
  std::string text, body;
  c.RequestAccessToken(code, status, text, body);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(text, TqorHTTPComponentClient_OAuth2::SuccessText);
  EXPECT_EQ(LastTokenRequest()["body"],
            "grant_type=authorization_code&code=" + code + "&redirect_uri=" + c.GetRedirectURL() +
                "&client_id=client-1&client_secret=s3cret&code_verifier=" + c.PKCE_CodeVerifier());
  EXPECT_EQ(Log.Names(), (Names{"BeforeAccessToken", "AfterAccessToken", "AuthToken"}));
  EXPECT_EQ(nlohmann::json::parse(body)["access_token"], Log.Find("AuthToken").Args[1]);
}

// The listener's handler within reach, as a connection thread runs it.
class HandlerOAuth2 : public TqorHTTPComponentClient_OAuth2 {
 public:
  using TqorHTTPComponentClient_OAuth2::DoHTTPServerCommandGet;
};

TEST_F(TokenRequests, ACancelledSignInClosesItsListenerExchangesNoCodeAndStartsNoOtherUntilAllowed) {
  HandlerOAuth2 c;
  Configure(c, auth2CodePKCE);
  const std::string code = Authorize(c);
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(c.HTTPServer()->Active());

  c.CancelSignIn();
  EXPECT_FALSE(c.HTTPServer()->Active());
  const auto error = Log.Find("AuthTokenError");
  ASSERT_EQ(error.Args.size(), 3u);
  EXPECT_EQ(error.Args[0], qorSignInCancelledError);
  // A redirect on a connection taken before the cancel: no exchange.
  TqorHTTPServerContext context;
  TqorHTTPServerRequestInfo request;
  request.Command = "GET";
  request.Document = "/";
  request.Params = {"code=" + code, "state=" + c.OAuth2Options().State()};
  TqorHTTPServerResponseInfo response;
  c.DoHTTPServerCommandGet(context, request, response);
  EXPECT_EQ(response.ResponseNo, 500);
  EXPECT_NE(response.ContentText.find("cancelled"), std::string::npos) << response.ContentText;
  for (const auto& r : Peer.Requests()) EXPECT_NE(r["method"], "POST");
  EXPECT_EQ(Log.Names(), (Names{"AuthTokenError"}));

  // Cancelled stays cancelled: a start opens no listener.
  try {
    c.Start();
    ADD_FAILURE() << "started";
  } catch (const EAuthenticationError& e) {
    EXPECT_EQ(e.Error(), qorSignInCancelledError);
  }
  EXPECT_FALSE(c.HTTPServer()->Active());

  c.AllowSignIn();
  EXPECT_FALSE(Authorize(c).empty());
  EXPECT_TRUE(c.HTTPServer()->Active());
  c.Stop();
}

TEST_F(TokenRequests, WrongVerifierIsRejectedWithTheErrorReplyMembers) {
  TqorHTTPComponentClient_OAuth2 c;
  Configure(c, auth2CodePKCE);
  const std::string code = Authorize(c);
  // The Before handler may rewrite the body: spoil the verifier.
  c.SetOnBeforeAccessToken([](TqorPersistent*, std::string&, std::string& P, bool&) {
    P = std::regex_replace(P, std::regex("code_verifier=[^&]*"), "code_verifier=wrong");
  });
  int status = 0;
  std::string text, body;
  c.RequestAccessToken(code, status, text, body);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(Log.Names(), (Names{"ErrorAccessToken", "AuthTokenError"}));
  EXPECT_EQ(Log.Find("ErrorAccessToken").Args[0], "invalid_grant");
  EXPECT_EQ(Log.Find("ErrorAccessToken").Args[1], "PKCE verification failed");
  const auto err = Log.Find("AuthTokenError");
  EXPECT_EQ(err.Args[0], "invalid_grant");
  EXPECT_EQ(nlohmann::json::parse(err.Args[2])["error"], "invalid_grant");  // Data: the whole reply
  EXPECT_EQ(text, err.Args[2]);
}

TEST_F(TokenRequests, CodeGrantWithUsernameSendsBasicCredentialsFirstTime) {
  TqorHTTPComponentClient_OAuth2 c;
  Configure(c, auth2Code);
  c.OAuth2Options().SetClientSecret("");
  c.OAuth2Options().SetUsername("client-1");
  c.OAuth2Options().SetPassword("s3cret");
  const std::string code = Authorize(c);
  int status = 0;
  std::string text, body;
  c.RequestAccessToken(code, status, text, body);
  EXPECT_EQ(status, 200) << text;
  const auto posts = Peer.Requests();
  size_t postCount = 0;
  for (const auto& r : posts) postCount += r["method"] == "POST";
  EXPECT_EQ(postCount, 1u);  // no challenge round trip
  const auto req = LastTokenRequest();
  EXPECT_EQ(AuthServerPeer::Header(req, "authorization"), "Basic Y2xpZW50LTE6czNjcmV0");
  EXPECT_EQ(req["body"], "grant_type=authorization_code&code=" + code + "&redirect_uri=" + c.GetRedirectURL() +
                             "&client_id=client-1");
}

struct ReplyCase {
  std::string Name;
  std::string Path;
  int Status;
  std::string Text;  // empty: not checked
  Names Events;
  std::string Error;
  std::string Description;  // of the first error event; "*" for any
};

void PrintTo(const ReplyCase& C, std::ostream* Os) { *Os << C.Name; }

class TokenReplies : public TokenRequests, public testing::WithParamInterface<ReplyCase> {};

TEST_P(TokenReplies, StatusTextAndEvents) {
  TqorHTTPComponentClient_OAuth2 c;
  Configure(c, auth2ClientCredentials, GetParam().Path);
  int status = -1;
  std::string text, body;
  c.RequestAccessToken("", status, text, body);
  EXPECT_EQ(status, GetParam().Status);
  if (!GetParam().Text.empty()) {
    EXPECT_EQ(text, GetParam().Text);
  }
  EXPECT_EQ(Log.Names(), GetParam().Events);
  if (!GetParam().Error.empty()) {
    const auto e = Log.Find("ErrorAccessToken");
    EXPECT_EQ(e.Args[0], GetParam().Error);
    if (GetParam().Description != "*") {
      EXPECT_EQ(e.Args[1], GetParam().Description);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TokenReplies,
                         testing::Values(ReplyCase{"BadRequest",
                                                   "/token/status/400",
                                                   400,
                                                   "",
                                                   {"BeforeAccessToken", "ErrorAccessToken", "AuthTokenError"},
                                                   "invalid_grant",
                                                   "grant rejected on request"},
                                         ReplyCase{"ServerError",
                                                   "/token/status/500",
                                                   500,
                                                   "status 500 <b>",
                                                   {"BeforeAccessToken", "ErrorAccessToken", "AuthTokenError"},
                                                   "invalid_request",
                                                   "status 500 <b>"},
                                         ReplyCase{"Created",
                                                   "/token/created",
                                                   201,
                                                   "",
                                                   {"BeforeAccessToken", "ErrorAccessToken", "AuthTokenError",
                                                    "AfterAccessToken", "AuthToken"},
                                                   "invalid_request",
                                                   "*"},
                                         ReplyCase{"RedirectWithoutLocation",
                                                   "/token/redirect-noloc",
                                                   302,
                                                   "moved somewhere",
                                                   {"BeforeAccessToken", "ErrorAccessToken", "AuthTokenError"},
                                                   "invalid_request",
                                                   "moved somewhere"},
                                         // A redirect is not followed; its empty body is no token reply.
                                         ReplyCase{"Redirect",
                                                   "/token/redirect",
                                                   500,
                                                   "The token endpoint's reply is not a JSON object.",
                                                   {"BeforeAccessToken", "ErrorAccessToken", "AuthTokenError",
                                                    "ErrorAccessToken", "AuthTokenError"},
                                                   "invalid_request",
                                                   ""},
                                         ReplyCase{"NotJSON",
                                                   "/token/notjson",
                                                   500,
                                                   "The token endpoint's reply is not a JSON object.",
                                                   {"BeforeAccessToken", "ErrorAccessToken", "AuthTokenError"},
                                                   "invalid_request",
                                                   "The token endpoint's reply is not a JSON object."}),
                         ByCaseName());

// An error object under another status than 400 (401 invalid_client for a
// wrong secret) reports its own members, as a 400 reply does.
TEST_F(TokenRequests, WrongSecretReportsTheEndpointsErrorObject) {
  TqorHTTPComponentClient_OAuth2 c;
  Configure(c, auth2ClientCredentials);
  c.OAuth2Options().SetClientSecret("wrong");
  int status = -1;
  std::string text, body;
  c.RequestAccessToken("", status, text, body);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(Log.Names(), (Names{"BeforeAccessToken", "ErrorAccessToken", "AuthTokenError"}));
  const auto e = Log.Find("ErrorAccessToken");
  EXPECT_EQ(e.Args[0], "invalid_client");
  EXPECT_EQ(e.Args[1], "client authentication failed");
  EXPECT_EQ(Log.Find("AuthTokenError").Args[0], "invalid_client");

  TqorHTTPComponentClient_OAuth2 r;
  EventLog refreshLog;
  Configure(r, auth2CodePKCE);
  refreshLog.Attach(r);
  r.OAuth2Options().SetClientSecret("wrong");
  r.Refresh("stored-refresh-token");
  const auto re = refreshLog.Find("ErrorRefreshToken");
  EXPECT_EQ(re.Args[0], "invalid_client");
  EXPECT_EQ(re.Args[1], "client authentication failed");
}

// A 2xx reply other than 200 is reported as an error whose description
// reaches messages: the tokens it carries are not in it.
TEST_F(TokenRequests, TokensInAnErrorsDescriptionAreMasked) {
  TqorHTTPComponentClient_OAuth2 c;
  Configure(c, auth2ClientCredentials, "/token/created");
  int status = -1;
  std::string text, body;
  c.RequestAccessToken("", status, text, body);
  EXPECT_EQ(status, 201);
  const std::string token = Log.Find("AfterAccessToken").Args[0];
  ASSERT_FALSE(token.empty());
  const std::string description = Log.Find("ErrorAccessToken").Args[1];
  EXPECT_EQ(description.find(token), std::string::npos) << description;
  EXPECT_NE(description.find("\"access_token\":\"***\""), std::string::npos) << description;
  EXPECT_EQ(Log.Find("AuthTokenError").Args[1], description);
}

TEST(TokenLifetime, SaturatesWhatCannotBeARealLifetime) {
  const struct {
    const char* Text;
    int64_t Seconds;
  } cases[] = {
      {"3600", 3600},
      {" 61", 61},
      {"-5", -5},
      {"$10", 16},
      {"2147483647", qorMaxTokenLifetime},
      {"2147483648", qorMaxTokenLifetime},
      {"9223372036854775807", qorMaxTokenLifetime},
      {"99999999999999999999999", qorMaxTokenLifetime},
      {"1e+300", qorMaxTokenLifetime},
      {"1.5e10", qorMaxTokenLifetime},
      {"-2147483649", -qorMaxTokenLifetime - 1},
      {"-99999999999999999999999", -qorMaxTokenLifetime - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(qorTokenLifetimeSeconds(c.Text), c.Seconds) << c.Text;
  // Text that is no number stays a conversion error; so does a small fraction.
  for (const char* bad : {"soon", "", "3600.5", "1e3", "inf", "nan", "12abc", "$FFFFFFFFFFFFFFFFFFFF"})
    EXPECT_THROW(qorTokenLifetimeSeconds(bad), EConvertError) << bad;
}

// A huge expires_in still gives the token; the lifetime is the longest one
// taken, past the timer's limit, so no refresh is armed.
TEST(TokenLifetime, HugeExpiresInStillGivesTheToken) {
  for (const char* huge : {"99999999999999999999999", "9223372036854775807", "1e300"}) {
    SCOPED_TRACE(huge);
    const std::string reply =
        std::string(R"({"access_token":"at","token_type":"Bearer","refresh_token":"rt","expires_in":)") + huge + "}";
    TqorHTTPComponentClient_OAuth2 c;
    EventLog log;
    log.Attach(c);
    c.ParseAccessToken(reply);
    EXPECT_EQ(log.Names(), (Names{"AfterAccessToken", "AuthToken"}));
    EXPECT_EQ(c.ExpiresIn(), qorMaxTokenLifetime);
    EXPECT_EQ(c.RefreshToken(), "rt");
    EXPECT_FALSE(c.HasTimer() && c.GetTimer().Enabled());
    c.ParseRefreshToken(reply);
    EXPECT_EQ(c.ExpiresIn(), qorMaxTokenLifetime);
    EXPECT_FALSE(c.HasTimer() && c.GetTimer().Enabled());
  }
}

TEST_F(TokenRequests, TransportFailuresBecomeStatus500AndEvents) {
  // A closed port, then a peer whose certificate the configured roots do not trust.
  for (const std::string& url : {"https://127.0.0.1:" + std::to_string(ClosedPort()) + "/token", std::string()}) {
    TqorHTTPComponentClient_OAuth2 c;
    EventLog log;
    Configure(c, auth2ClientCredentials);
    log.Attach(c);
    if (!url.empty()) {
      c.AuthorizationServerOptions().SetTokenURL(url);
    } else {
      auto [cert, key] = Peer.CA().SelfSigned("stranger");
      (void)key;
      c.HTTPClientOptions().TLSOptions().SetRootCertFile(cert);
    }
    int status = 0;
    std::string text, body;
    c.RequestAccessToken("", status, text, body);
    EXPECT_EQ(status, 500);
    EXPECT_NE(text.find("failed"), std::string::npos) << text;
    EXPECT_EQ(log.Names(), (Names{"BeforeAccessToken", "ErrorAccessToken", "AuthTokenError"}));
    EXPECT_EQ(log.Find("ErrorAccessToken").Args, (std::vector<std::string>{"invalid_request", text, "", ""}));
  }
  for (const auto& r : Peer.Requests()) EXPECT_NE(r["method"], "POST");  // the untrusted handshake sent nothing
}

// Token requests follow the version policy of every TLS link: unset means
// TLS 1.2 or newer, an explicit version is the only one offered.
TEST(TokenRequestTLS, AnUnsetVersionReachesTLS12And13ServersAnExplicitOneOnlyItsOwn) {
  AuthServerPeer only12({"--tls", "1.2"}), only13({"--tls", "1.3"});
  const struct {
    const AuthServerPeer& Peer;
    const char* PeerName;
    TwsTLSVersions Version;
    bool Connects;
  } cases[] = {
      {only12, "1.2", tlsUndefined, true}, {only12, "1.2", tls1_2, true}, {only12, "1.2", tls1_3, false},
      {only13, "1.3", tlsUndefined, true}, {only13, "1.3", tls1_3, true}, {only13, "1.3", tls1_2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("server ") + c.PeerName + ", version " + std::to_string(c.Version));
    TqorIdHTTP http;
    http.TLSOptions().SetRootCertFile(c.Peer.CAFile());
    http.TLSOptions().SetVersion(c.Version);
    http.SetContentType("application/x-www-form-urlencoded");
    bool connected = false;
    std::string failure;
    try {
      http.Post(c.Peer.HttpsURL("/token"), "grant_type=client_credentials&client_id=client-1&client_secret=s3cret");
      connected = true;
    } catch (const EqorIdHTTPProtocolException&) {
      connected = true;  // a reply came: the handshake worked
    } catch (const Exception& e) {
      failure = e.what();
    }
    EXPECT_EQ(connected, c.Connects) << failure;
    if (!c.Connects) {
      EXPECT_NE(failure.find("Token request to"), std::string::npos) << failure;
    }
  }
}

TEST_F(TokenRequests, NonHTTPSTokenURLSendsNothing) {
  TqorHTTPComponentClient_OAuth2 c;
  Configure(c, auth2ClientCredentials);
  c.AuthorizationServerOptions().SetTokenURL(Peer.HttpURL("/token"));
  c.Start();
  c.Refresh("stored-refresh-token");
  EXPECT_EQ(Log.Names(), (Names{"BeforeAccessToken", "BeforeRefreshToken"}));
  std::this_thread::sleep_for(200ms);  // a request would have been recorded by now
  EXPECT_TRUE(Peer.Requests().empty());
}

TEST_F(TokenRequests, HandlerErrorsInTheNormalBranchAreCaughtOthersGoOn) {
  TqorHTTPComponentClient_OAuth2 c;
  Configure(c, auth2ClientCredentials);
  c.SetOnAuthToken([](TqorPersistent*, const std::string&, const std::string&, const std::string&) {
    throw Exception("handler refused the token");
  });
  int status = 0;
  std::string text, body;
  c.RequestAccessToken("", status, text, body);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(text, "handler refused the token");
  EXPECT_EQ(Log.Names(), (Names{"BeforeAccessToken", "AfterAccessToken", "ErrorAccessToken", "AuthTokenError"}));

  // In the protocol-error branch a handler's error reaches the caller.
  TqorHTTPComponentClient_OAuth2 d;
  Configure(d, auth2ClientCredentials, "/token/status/400");
  d.SetOnAuthTokenError([](TqorPersistent*, const std::string& E, const std::string& D, const std::string&) {
    throw Exception("Error " + E + ". " + D);
  });
  EXPECT_THROW(d.RequestAccessToken("", status, text, body), Exception);
}

TEST_F(TokenRequests, RefreshBodyEventsAndTimer) {
  TqorHTTPComponentClient_OAuth2 c;
  Configure(c, auth2CodePKCE);
  c.Refresh("stored-refresh-token");
  EXPECT_EQ(
      LastTokenRequest()["body"],
      "grant_type=refresh_token&refresh_token=stored-refresh-token&scope=&client_id=client-1&client_secret=s3cret");
  EXPECT_EQ(Log.Names(), (Names{"BeforeRefreshToken", "AfterRefreshToken", "AuthToken"}));
  EXPECT_EQ(c.RefreshToken().rfind("rt-", 0), 0u);
  EXPECT_TRUE(c.GetTimer().Enabled());
  EXPECT_EQ(c.GetTimer().Interval(), 3600000u);
}

TEST_F(TokenRequests, RefreshErrorReplyKeepsTheTokenAndTheTimer) {
  TqorHTTPComponentClient_OAuth2 c;
  Configure(c, auth2CodePKCE);
  c.Refresh("unknown");
  EXPECT_EQ(Log.Names(), (Names{"BeforeRefreshToken", "ErrorRefreshToken", "AuthTokenError"}));
  EXPECT_EQ(Log.Find("ErrorRefreshToken").Args[0], "invalid_grant");
  EXPECT_EQ(c.RefreshToken(), "unknown");
  EXPECT_FALSE(c.HasTimer());
}

TEST_F(TokenRequests, RefreshTransportFailureGoesToTheCaller) {
  TqorHTTPComponentClient_OAuth2 c;
  Configure(c, auth2CodePKCE);
  c.AuthorizationServerOptions().SetTokenURL("https://127.0.0.1:" + std::to_string(ClosedPort()) + "/token");
  EXPECT_THROW(c.Refresh("stored-refresh-token"), Exception);
  EXPECT_EQ(Log.Names(), (Names{"BeforeRefreshToken"}));
}

TEST_F(TokenRequests, TimerRefreshesAndReportsItsFailures) {
  TqorHTTPComponentClient_OAuth2 c;
  Configure(c, auth2CodePKCE);
  c.Refresh("stored-refresh-token");
  const std::string first = c.RefreshToken();
  c.StartRefreshTimer(1);
  ASSERT_TRUE(Log.WaitFor("BeforeRefreshToken") && [&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      size_t n = 0;
      for (const auto& name : Log.Names()) n += name == "AuthToken";
      if (n >= 2) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  // The tick refreshed with the token in force and the reply re-armed the timer.
  const auto posts = Peer.Requests();
  EXPECT_NE(posts.back()["body"].get<std::string>().find("refresh_token=" + first), std::string::npos);
  EXPECT_TRUE(c.GetTimer().Enabled());
  EXPECT_EQ(c.GetTimer().Interval(), 3600000u);

  // A tick whose request cannot connect: "TimerException", and the timer stays off.
  c.AuthorizationServerOptions().SetTokenURL("https://127.0.0.1:" + std::to_string(ClosedPort()) + "/token");
  c.StartRefreshTimer(0);
  ASSERT_TRUE(Log.WaitFor("AuthTokenError"));
  const auto err = Log.Find("AuthTokenError");
  EXPECT_EQ(err.Args[0], "TimerException");
  EXPECT_NE(err.Args[1].find("failed"), std::string::npos);
  EXPECT_FALSE(c.GetTimer().Enabled());
}

TEST_F(TokenRequests, DestructionWhileATimerTickRequestsReturnsPromptly) {
  auto c = std::make_unique<TqorHTTPComponentClient_OAuth2>();
  Configure(*c, auth2CodePKCE, "/token/slow/8000");
  c->AuthorizationServerOptions().SetTokenURL(Peer.HttpsURL("/token"));
  c->Refresh("stored-refresh-token");
  c->AuthorizationServerOptions().SetTokenURL(Peer.HttpsURL("/token/slow/8000"));
  c->StartRefreshTimer(0);
  ASSERT_TRUE(Log.WaitFor("BeforeRefreshToken") && Peer.WaitRequests(2).size() >= 2);
  const auto t0 = std::chrono::steady_clock::now();
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A reply that names no charset is read as UTF-8, whatever its type.
TEST_F(TokenRequests, RepliesWithoutACharsetAreUTF8) {
  auto [cert, key] = Peer.CA().IssueServer("utf8");
  httplib::SSLServer server(cert.c_str(), key.c_str());
  // One connection thread, one request per connection: the two requests
  // come one after the other, and the library's shared state between its
  // threads is none of this test's business.
  server.new_task_queue = [] { return new httplib::ThreadPool(1); };
  server.set_keep_alive_max_count(1);
  const std::string text = "Caf\xC3\xA9 \xE2\x82\xAC";
  server.Post("/plain", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.set_content(text, "text/plain");
  });
  server.Post("/untyped", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.body = text;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  for (const std::string path : {"/plain", "/untyped"}) {
    TqorHTTPComponentClient_OAuth2 c;
    Configure(c, auth2ClientCredentials);
    c.AuthorizationServerOptions().SetTokenURL("https://127.0.0.1:" + std::to_string(port) + path);
    int status = 0;
    std::string reply, body;
    c.RequestAccessToken("", status, reply, body);
    EXPECT_EQ(status, 502) << path;
    EXPECT_EQ(reply, text) << path;
  }
  server.stop();
  serving.join();
}

TEST_F(TokenRequests, LogMasksEverySecret) {
  TempDir dir;
  const std::string logFile = dir.File("token.log");
  TqorHTTPComponentClient_OAuth2 c;
  Configure(c, auth2CodePKCE);
  c.HTTPClientOptions().LogOptions().SetFileName(logFile);
  c.OAuth2Options().SetUsername("client-1");
  c.OAuth2Options().SetPassword("s3cret");
  const std::string code = Authorize(c);
  int status = 0;
  std::string text, body;
  c.RequestAccessToken(code, status, text, body);
  ASSERT_EQ(status, 200) << text;
  const auto reply = nlohmann::json::parse(body);
  c.Refresh(reply["refresh_token"].get<std::string>());
  const std::string log = ReadFile(logFile);
  EXPECT_NE(log.find("grant_type=authorization_code"), std::string::npos) << log;
  EXPECT_NE(log.find("grant_type=refresh_token"), std::string::npos);
  EXPECT_NE(log.find("Authorization: ***"), std::string::npos);
  EXPECT_NE(log.find("\"access_token\": \"***\""), std::string::npos);
  for (const std::string& secret :
       {std::string("s3cret"), code, c.PKCE_CodeVerifier(), reply["access_token"].get<std::string>(),
        reply["refresh_token"].get<std::string>(), std::string("Y2xpZW50LTE6czNjcmV0"), c.RefreshToken()})
    EXPECT_EQ(log.find(secret), std::string::npos) << "in the log: " << secret;
}

// Token requests take the proxy their settings choose for the URL and
// nothing from the environment: neither a proxy nor an exemption.
TEST_F(TokenRequests, TakeTheirProxySettingsAndNotTheEnvironment) {
  std::string why;
  auto tiny = SystemProxy::Start(Peer.Dir(), {SystemProxy::Tinyproxy, "alice", "s3cret", "127.0.0.9", ""}, why);
  auto socks = SystemProxy::Start(Peer.Dir(), {SystemProxy::Microsocks, "alice", "s3cret", "127.0.0.10", ""}, why);
  if (!tiny || !socks) GTEST_SKIP() << why;
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string Name;
    std::map<std::string, std::string> Env;  // of this process, during the request
    TqorProxySettings Settings;
    std::string From;  // where the server sees the request come from
  };
  std::vector<Case> cases;
  cases.push_back(
      {"no settings, a proxy in the environment", {{"HTTPS_PROXY", dead}, {"ALL_PROXY", dead}}, {}, "127.0.0.1"});
  cases.push_back({"settings, an exemption in the environment",
                   {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "*"}},
                   qorProxySettingsFromEnvironment({{"HTTPS_PROXY", tiny->URL("http", "alice", "s3cret")}}),
                   "127.0.0.9"});
  cases.push_back({"socks5h",
                   {},
                   qorProxySettingsFromEnvironment({{"all_proxy", socks->URL("socks5h", "alice", "s3cret")}}),
                   "127.0.0.10"});
  cases.push_back({"exempt by the settings",
                   {},
                   qorProxySettingsFromEnvironment({{"HTTPS_PROXY", dead}, {"no_proxy", "127.0.0.0/8"}}),
                   "127.0.0.1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const auto& [k, v] : c.Env) setenv(k.c_str(), v.c_str(), 1);
    TqorHTTPComponentClient_OAuth2 client;
    Configure(client, auth2ClientCredentials);
    client.HTTPClientOptions().SetProxy(c.Settings);
    const size_t before = Peer.Requests().size();
    int status = 0;
    std::string text, body;
    client.RequestAccessToken("", status, text, body);
    for (const auto& [k, v] : c.Env) unsetenv(k.c_str());
    EXPECT_EQ(status, 200) << text;
    const auto requests = Peer.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back()["peer"], c.From);
  }
}

TEST_F(TokenRequests, AProxyRefusingTheLoginIsOneAttemptWithoutThePassword) {
  std::string why;
  auto tiny = SystemProxy::Start(Peer.Dir(), {SystemProxy::Tinyproxy, "alice", "s3cret", "127.0.0.9", ""}, why);
  if (!tiny) GTEST_SKIP() << why;
  TqorIdHTTP http;
  http.TLSOptions().SetRootCertFile(Peer.CAFile());
  http.Proxy().Assign(qorProxySettingsFromEnvironment({{"HTTPS_PROXY", tiny->URL("http", "alice", "Wr0ngPass")}}));
  try {
    http.Post(Peer.HttpsURL("/token"), "grant_type=client_credentials&client_id=client-1&client_secret=s3cret");
    ADD_FAILURE() << "sent";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("through the proxy http://alice@127.0.0.1"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("Wr0ngPass"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(Peer.Requests().empty());
  EXPECT_EQ(tiny->Accepted(), 1) << tiny->LogText();
}

}  // namespace
