// The whole sign-in with a real browser: Start opens headless Chromium through
// xdg-open ($BROWSER is tests/peers/browser.sh), the authorization-server peer
// redirects it to our listener, the code is exchanged over HTTPS with the
// per-run CA, and the browser shows our answer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "oauth_test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(BrowserSignIn, ChromiumFollowsTheRedirectAndGetsTheAnswer) {
  AuthServerPeer peer;
  TempDir dir;
  const std::string dom = dir.File("dom.html");
  // No desktop: xdg-open hands the URL to $BROWSER.
  UseBrowserWithoutDesktop(PeerScript("browser.sh"), dom);
  setenv("TMPDIR", dir.Path().c_str(), 1);

  EventLog log;  // outlives the client, whose destructor joins the threads that write into it
  TqorHTTPComponentClient_OAuth2 c;
  log.Attach(c);
  c.SetOnBeforeAuthorizeCode(nullptr);
  c.OAuth2Options().SetGrantType(auth2CodePKCE);
  c.OAuth2Options().SetClientId("client-1");
  c.OAuth2Options().SetClientSecret("s3cret");
  c.AuthorizationServerOptions().SetAuthURL(peer.HttpURL("/authorize"));
  c.AuthorizationServerOptions().SetTokenURL(peer.HttpsURL("/token"));
  c.AuthorizationServerOptions().Scope().Add("openid");
  c.HTTPClientOptions().TLSOptions().SetRootCertFile(peer.CAFile());
  c.LocalServerOptions().SetPort(0);

  c.Start();  // returns once the browser has been asked to open
  ASSERT_TRUE(log.WaitFor("AuthToken", 60s)) << "no token; events: " << log.Names().size();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(dom) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);  // Chromium is another process
  ASSERT_TRUE(std::filesystem::exists(dom)) << "the browser wrote no page";
  EXPECT_NE(ReadFile(dom).find(TqorHTTPComponentClient_OAuth2::SuccessText), std::string::npos) << ReadFile(dom);

  const auto token = log.Find("AuthToken");
  EXPECT_EQ(token.Args[0], "Bearer");
  EXPECT_EQ(token.Args[1].rfind("at-", 0), 0u);
  // The peer saw the browser at its authorization endpoint, then our exchange
  // with a verifier it checked against the challenge.
  const auto requests = peer.Requests();
  bool sawAuthorize = false, sawExchange = false;
  for (const auto& r : requests) {
    if (r["path"] == "/authorize") {
      sawAuthorize = true;
      EXPECT_EQ(r["query"]["code_challenge_method"], "S256");
      EXPECT_EQ(r["query"]["redirect_uri"], c.GetRedirectURL());
      EXPECT_NE(AuthServerPeer::Header(r, "user-agent").find("Chrome"), std::string::npos);
    }
    if (r["path"] == "/token") {
      sawExchange = true;
      EXPECT_EQ(r["scheme"], "https");
      EXPECT_NE(r["body"].get<std::string>().find("code_verifier=" + c.PKCE_CodeVerifier()), std::string::npos);
    }
  }
  EXPECT_TRUE(sawAuthorize);
  EXPECT_TRUE(sawExchange);
  EXPECT_TRUE(c.HTTPServer()->Active());
  c.Stop();
}

}  // namespace
