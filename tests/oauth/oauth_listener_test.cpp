// The loopback listener as a browser meets it: the redirect paths, the
// answer page, stopping from inside the handler, TLS, its log, destruction
// while a request runs. The browser here is cpp-httplib's client.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "oauth/qorOAuth_Listener.h"
#include "oauth_test_support.h"

namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// The test plays the browser here. StartHandled opens the listener and captures the authorization
// URL, PeerRedirect takes that URL to the peer and turns the answer into a target on our listener,
// and Browse sends that target. A test that needs other options sets them before StartHandled.
class Listener : public testing::Test {
 protected:
  void SetUp() override {
    C.OAuth2Options().SetGrantType(auth2CodePKCE);
    C.OAuth2Options().SetClientId("client-1");
    C.OAuth2Options().SetClientSecret("s3cret");
    C.AuthorizationServerOptions().SetAuthURL(Peer.HttpURL("/authorize"));
    C.AuthorizationServerOptions().SetTokenURL(Peer.HttpsURL("/token"));
    // The token URL is https with a certificate from the peer's own CA, so the exchange would fail
    // verification without this root.
    C.HTTPClientOptions().TLSOptions().SetRootCertFile(Peer.CAFile());
    // Port 0 lets the system pick a free port, so test runs do not collide.
    C.LocalServerOptions().SetPort(0);
    Log.Attach(C);
  }
  // Start with the browser leg handled: the listener waits, the URL is kept.
  void StartHandled() {
    // Replaces an earlier handler for this event and writes nothing to the log, which is why the
    // event lists expected below start after this step.
    C.SetOnBeforeAuthorizeCode([this](TqorPersistent*, std::string& U, bool& Handled) {
      URL = U;
      Handled = true;
    });
    C.Start();
    ASSERT_TRUE(C.HTTPServer() && C.HTTPServer()->Active());
    // The configured port is 0, so the real one is known only once the listener is bound.
    Port = C.HTTPServer()->FirstBindingPort();
  }
  // The peer's redirect target for our authorization URL (path and query on our listener).
  std::string PeerRedirect() {
    // The peer's base URL ends in its port. With a base ending in :4000 and a URL that continues
    // with /authorize?a=1, the client connects to port 4000 and asks for /authorize?a=1.
    const std::string prefix = Peer.HttpURL("");
    httplib::Client http("127.0.0.1", std::stoi(prefix.substr(prefix.rfind(':') + 1)));
    auto res = http.Get(URL.substr(prefix.size()).c_str());
    EXPECT_TRUE(res && res->status == 302);
    // EXPECT_TRUE does not leave the function, so a missing response has to be caught before it is
    // dereferenced. ASSERT_TRUE cannot be used in a function that returns a value.
    if (!res) return {};
    const std::string location = res->get_header_value("Location");
    const std::string ours = C.GetRedirectURL();
    EXPECT_EQ(location.rfind(ours, 0), 0u) << location;
    // The redirect URL has no trailing slash, so what remains of the location starts at the
    // question mark: ?code=c&state=s becomes /?code=c&state=s.
    return "/" + location.substr(ours.size());
  }
  httplib::Result Browse(const std::string& Target) {
    httplib::Client http("127.0.0.1", Port);
    http.set_read_timeout(30, 0);
    http.set_url_encode(false);  // the target goes out as a browser sends it
    return http.Get(Target.c_str());
  }
  // True when no response came at all. A listener that is up answers this path with 404, which
  // counts as a response and gives false.
  bool Refused() {
    httplib::Client http("127.0.0.1", Port);
    http.set_connection_timeout(2, 0);
    return !http.Get("/favicon.ico");
  }
  // The comparison adds 1 for a POST and 0 otherwise. The visit to the authorization endpoint is a
  // GET, so it does not count.
  size_t TokenPosts() {
    size_t n = 0;
    for (const auto& r : Peer.Requests()) n += r["method"] == "POST";
    return n;
  }

  // Members are destroyed in reverse order, so the peer is still running while C shuts down and
  // joins its threads.
  AuthServerPeer Peer;
  // Before the client: the client's destructor joins the listener threads
  // that write into the log.
  EventLog Log;
  TqorHTTPComponentClient_OAuth2 C;
  std::string URL;
  int Port = 0;
};

// Browsers ask for this icon on their own. The request has no state, so if it were treated as a
// redirect it would raise the error events and close the listener.
TEST_F(Listener, FaviconIs404AndRaisesNothing) {
  StartHandled();
  auto res = Browse("/favicon.ico");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(Log.Names(), (Names{}));
  EXPECT_TRUE(C.HTTPServer()->Active());
}

TEST_F(Listener, MissingOrWrongStateIs500AndStopsTheListener) {
  for (const std::string& target : {std::string("/"), std::string("/?code=c&state=WRONG&x=1")}) {
    // A new log for each turn lets the event list start empty. Attaching it replaces the handlers
    // that fed the fixture's log.
    EventLog log;
    log.Attach(C);
    StartHandled();
    // Read after the start, because Start replaces the state.
    const std::string expected = C.OAuth2Options().State();
    auto res = Browse(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(log.Names(), (Names{"ErrorAuthorizeCode", "AuthTokenError"}));
    // For the bare path the received state is empty, so the expected message has two spaces after
    // "Value". The last argument lists the decoded query, one pair to a line, each ended by CR LF.
    const std::string received = target == "/" ? "" : "WRONG";
    const std::string raw = target == "/" ? "" : "code=c\r\nstate=WRONG\r\nx=1\r\n";
    EXPECT_EQ(log.Find("ErrorAuthorizeCode").Args,
              (std::vector<std::string>{"", "State Value " + received + " is different from request " + expected, "",
                                        received, raw}));
    EXPECT_FALSE(C.HTTPServer()->Active());
    EXPECT_TRUE(Refused());
  }
  // The state is checked before the code is used, so even the target that carries a code leads to
  // no exchange.
  EXPECT_EQ(TokenPosts(), 0u);
}

TEST_F(Listener, ErrorRedirectGetsTheDefaultPageAndNoTokenRequest) {
  StartHandled();
  // The peer's deny endpoint redirects with error=access_denied and our state.
  URL = std::regex_replace(URL, std::regex("/authorize\\?"), "/authorize/deny?");
  auto res = Browse(PeerRedirect());
  ASSERT_TRUE(res);
  // The sign-in failed but the state was right, so the browser gets an ordinary page with 200 and
  // not the 500 of a state mismatch.
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Log.Names(), (Names{"ErrorAuthorizeCode", "AuthTokenError"}));
  EXPECT_EQ(Log.Find("ErrorAuthorizeCode").Args[0], "access_denied");
  EXPECT_EQ(Log.Find("ErrorAuthorizeCode").Args[1], "The user said no");
  EXPECT_EQ(Log.Find("AuthTokenError").Args[0], "access_denied");
  EXPECT_EQ(TokenPosts(), 0u);
  // An error redirect ends the sign-in, so the listener closes just as it does after a wrong
  // state.
  EXPECT_FALSE(C.HTTPServer()->Active());
}

TEST_F(Listener, CodeExchangeAnswersTheBrowserAndKeepsListening) {
  StartHandled();
  auto res = Browse(PeerRedirect());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, TqorHTTPComponentClient_OAuth2::SuccessText);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The exchange runs inside the browser's request: its events come before HTTPResponse, and only
  // then is the page sent.
  EXPECT_EQ(Log.Names(),
            (Names{"AfterAuthorizeCode", "BeforeAccessToken", "AfterAccessToken", "AuthToken", "HTTPResponse"}));
  EXPECT_EQ(Log.Find("HTTPResponse").Args, (std::vector<std::string>{"200", res->body}));
  EXPECT_EQ(Log.Find("AfterAuthorizeCode").Args[1], C.OAuth2Options().State());
  // Success leaves the listener open, in contrast to the error redirects above.
  EXPECT_TRUE(C.HTTPServer()->Active());
  EXPECT_EQ(C.RefreshToken().rfind("rt-", 0), 0u);
}

TEST_F(Listener, SecondStartKeepsTheBindingAndOutdatesTheFirstRedirect) {
  StartHandled();
  // Has to be fetched before the second start, which overwrites URL and makes a new state.
  const std::string firstRedirect = PeerRedirect();
  const int first = Port;
  StartHandled();
  // The port stays the same although the option is 0, so the running listener was kept and not
  // bound anew.
  EXPECT_EQ(Port, first);
  auto res = Browse(firstRedirect);
  ASSERT_TRUE(res);
  // The listener still takes the old redirect, but its state belongs to the first start and no
  // longer matches.
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(Log.Names(), (Names{"ErrorAuthorizeCode", "AuthTokenError"}));
  EXPECT_EQ(TokenPosts(), 0u);
}

TEST_F(Listener, FailedExchangeSendsItsStatusAndEscapedText) {
  C.AuthorizationServerOptions().SetTokenURL(Peer.HttpsURL("/token/status/502"));
  StartHandled();
  auto res = Browse(PeerRedirect());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  // The angle brackets around the b come from the token server's text. They go out as entities, so
  // foreign text cannot become markup in the page.
  EXPECT_EQ(res->body, "status 502 &lt;b&gt;");
  EXPECT_EQ(Log.Names(),
            (Names{"AfterAuthorizeCode", "BeforeAccessToken", "ErrorAccessToken", "AuthTokenError", "HTTPResponse"}));
}

TEST_F(Listener, NoTokenRequestAnswers500UnlessTheResponseHandlerSetsAnAnswer) {
  C.AuthorizationServerOptions().SetTokenURL(Peer.HttpURL("/token"));  // not https: nothing is sent
  StartHandled();
  auto res = Browse(PeerRedirect());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "The authorization code was received, but no token request was sent.");
  // Code 0 with empty text tells the handler that no token request was sent. If it leaves them so,
  // the listener answers 500 with its own explanation.
  EXPECT_EQ(Log.Find("HTTPResponse").Args, (std::vector<std::string>{"0", ""}));

  // Code and Text are references, so what the handler writes is what the browser gets. Its text is
  // escaped as well, so the tags arrive as visible characters.
  C.SetOnHTTPResponse([](TqorPersistent*, int& Code, std::string& Text) {
    Code = 200;
    Text = "<i>done</i>";
  });
  // Start again for a fresh authorization URL, whose state the second redirect then carries.
  StartHandled();
  res = Browse(PeerRedirect());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "&lt;i&gt;done&lt;/i&gt;");
  EXPECT_EQ(TokenPosts(), 0u);
}

TEST_F(Listener, HandledAfterAuthorizeCodeSkipsTheExchange) {
  std::string code;
  C.SetOnAfterAuthorizeCode([&](TqorPersistent*, const std::string& Code, const std::string&, const std::string&,
                                const std::string&, bool& Handled) {
    code = Code;
    Handled = true;
  });
  StartHandled();
  auto res = Browse(PeerRedirect());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, TqorHTTPComponentClient_OAuth2::SuccessText);
  EXPECT_EQ(code.rfind("code-", 0), 0u);
  EXPECT_EQ(TokenPosts(), 0u);
  // The lambda above took the place of the log's handler, so AfterAuthorizeCode was raised but is
  // not listed. HTTPResponse still comes, as the browser needs an answer either way.
  EXPECT_EQ(Log.Names(), (Names{"HTTPResponse"}));
}

TEST_F(Listener, StopFromInsideTheHandlerStillAnswersAndAllowsANewStart) {
  // Stop is called while the request is still being served. If it waited for that request to end
  // it would wait for itself, so it has to return and let the answer go out.
  C.SetOnHTTPResponse([this](TqorPersistent*, int&, std::string&) { C.Stop(); });
  StartHandled();
  const int first = Port;
  auto res = Browse(PeerRedirect());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, TqorHTTPComponentClient_OAuth2::SuccessText);
  EXPECT_FALSE(C.HTTPServer()->Active());
  EXPECT_TRUE(Refused());
  // After a stop the listener is bound anew and may get another port, which StartHandled reads
  // back into Port.
  StartHandled();
  EXPECT_TRUE(C.HTTPServer()->Active());
  res = Browse("/favicon.ico");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  (void)first;
}

TEST_F(Listener, HandlerErrorAnswers500WithItsMessageAndTheListenerStays) {
  C.SetOnAuthTokenError([](TqorPersistent*, const std::string& E, const std::string& D, const std::string&) {
    throw Exception("Error " + E + ". " + D + " <now>");
  });
  StartHandled();
  auto res = Browse("/?state=WRONG");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // E is empty because the redirect carried no error parameter, hence "Error ." at the start. The
  // exception's text is escaped like other foreign text.
  EXPECT_EQ(res->body,
            "Error . State Value WRONG is different from request " + C.OAuth2Options().State() + " &lt;now&gt;");
  // A wrong state normally closes the listener, but an exception from the handler leaves it open.
  EXPECT_TRUE(C.HTTPServer()->Active());
}

TEST_F(Listener, BindsOnlyTheConfiguredAddress) {
  StartHandled();
  // On Linux the whole 127 block is loopback, so a listener bound to the wildcard address would
  // answer here too.
  httplib::Client other("127.0.0.2", Port);
  other.set_connection_timeout(2, 0);
  EXPECT_FALSE(other.Get("/favicon.ico"));
  EXPECT_TRUE(Browse("/favicon.ico"));
}

TEST_F(Listener, TLSListenerOnItsOwnPort) {
  auto [cert, key] = Peer.CA().IssueServer("listener");
  C.LocalServerOptions().SetSSL(true);
  C.LocalServerOptions().SSLOptions().SetCertFile(cert);
  C.LocalServerOptions().SSLOptions().SetKeyFile(key);
  // The TLS port in SSLOptions stays 0, so the system picks it. A listener that used this plain
  // port would show up as Port being 1.
  C.LocalServerOptions().SetPort(1);  // the plain port is not what TLS binds
  StartHandled();
  EXPECT_NE(Port, 1);
  // The redirect URL carries the port actually bound for TLS.
  EXPECT_EQ(C.GetRedirectURL(), "https://127.0.0.1:" + std::to_string(Port));
  httplib::SSLClient tls("127.0.0.1", Port);
  // The listener's certificate was issued by the peer's CA, so verification can stay on. Browse
  // cannot be used here because it speaks plain HTTP.
  tls.set_ca_cert_path(Peer.CAFile().c_str());
  tls.enable_server_certificate_verification(true);
  tls.set_url_encode(false);
  const std::string redirect = PeerRedirect();
  auto res = tls.Get(redirect.c_str());
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, TqorHTTPComponentClient_OAuth2::SuccessText);
}

TEST_F(Listener, LogMasksTheCode) {
  TempDir dir;
  const std::string logFile = dir.File("listener.log");
  C.LocalServerOptions().LogOptions().SetEnabled(true);
  C.LocalServerOptions().LogOptions().SetFileName(logFile);
  StartHandled();
  const std::string redirect = PeerRedirect();
  std::smatch m;
  // Takes the code the peer really issued, up to the next ampersand, so the search in the log
  // looks for the true value.
  ASSERT_TRUE(std::regex_search(redirect, m, std::regex("code=([^&]+)")));
  ASSERT_TRUE(Browse(redirect));
  const std::string log = ReadFile(logFile);
  EXPECT_NE(log.find("code=***"), std::string::npos) << log;
  // The state stays readable in the log; only the code is hidden.
  EXPECT_NE(log.find("state=" + C.OAuth2Options().State()), std::string::npos);
  EXPECT_EQ(log.find(m[1].str()), std::string::npos) << log;
}

// A browser opens speculative connections that stay idle, and a slow client
// may stop in the middle of its request; neither may keep the redirect from
// being answered.
TEST_F(Listener, HeldConnectionsDoNotDelayTheRedirect) {
  struct Case {
    const char* What;
    int Count;
    std::string Sent;
  };
  // The second kind sends a request line but not the blank line that ends the headers, so the
  // listener goes on waiting for the rest of the request.
  const std::vector<Case> cases = {{"idle", 200, ""}, {"half a request", 60, "GET /favicon.ico HTTP/1.1\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    StartHandled();
    // Fetched before the connections are opened, so the time measured below covers only the
    // listener's answer.
    const std::string redirect = PeerRedirect();
    std::vector<int> held;
    for (int i = 0; i < c.Count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      held.push_back(fd);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(Port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
      if (!c.Sent.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, so a failure is
        // reported here and does not end the process with SIGPIPE.
        ASSERT_EQ(::send(fd, c.Sent.data(), c.Sent.size(), MSG_NOSIGNAL), ssize_t(c.Sent.size()));
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto res = Browse(redirect);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    // Closed before the checks, because a failed ASSERT_TRUE returns from the test at once.
    for (int fd : held) ::close(fd);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, TqorHTTPComponentClient_OAuth2::SuccessText);
    EXPECT_LT(elapsed, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  }
}

TEST_F(Listener, LogMasksTheCodeTheHandlerReadsWhateverTheEncodingOfItsName) {
  TempDir dir;
  const std::string logFile = dir.File("listener.log");
  C.LocalServerOptions().LogOptions().SetEnabled(true);
  C.LocalServerOptions().LogOptions().SetFileName(logFile);
  std::vector<std::string> codes;
  C.SetOnAfterAuthorizeCode([&](TqorPersistent*, const std::string& Code, const std::string&, const std::string&,
                                const std::string&, bool& Handled) {
    codes.push_back(Code);
    Handled = true;  // no exchange: only what the listener reads matters here
  });
  StartHandled();
  const std::string state = "&state=" + C.OAuth2Options().State();
  // %63, %6F, %64 and %65 are c, o, d and e, so the names all decode to code. When the name comes
  // twice the handler gets the later value, Yb5Nc4, and a plus sign in a value is read as a space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/?%63ode=Kq7Vd1" + state, "Kq7Vd1"},   {"/?c%6Fde=Hs4Pz2" + state, "Hs4Pz2"},
      {"/?c%6fd%65=Rm8Tw3" + state, "Rm8Tw3"}, {"/?code=first&%63ode=Yb5Nc4" + state, "Yb5Nc4"},
      {"/?code=Jf6+Lx5" + state, "Jf6 Lx5"},
  };
  // One state serves all the targets, because a handled redirect leaves both the listener and the
  // state as they were.
  for (const auto& [target, code] : cases) {
    auto res = Browse(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 200) << target;
  }
  ASSERT_EQ(codes.size(), cases.size());
  const std::string log = ReadFile(logFile);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(codes[i], cases[i].second);  // the handler did read it as the code
    // Three characters are enough to search for and also catch the undecoded form: the log could
    // hold Jf6+Lx5 where the handler read "Jf6 Lx5", and both begin with Jf6.
    EXPECT_EQ(log.find(cases[i].second.substr(0, 3)), std::string::npos) << log;
  }
  // The handler does not use the earlier of two codes, but it is masked all the same.
  EXPECT_EQ(log.find("first"), std::string::npos) << log;
  EXPECT_NE(log.find("code=***"), std::string::npos) << log;
}

// A browser that ends the connection abruptly (its FIN, then a reset, no
// close_notify) while a large answer is still going out: the listener's next
// write fails with EPIPE. That must not raise SIGPIPE in the host, the
// listener must leave the host's SIGPIPE disposition as it was, and it goes
// on answering.
TEST(ListenerWrites, APeerGoneInTheMiddleOfTheAnswerNeitherKillsTheProcessNorStopsTheListener) {
  // Under the default disposition a SIGPIPE ends the process, so the test cannot outlive one. If
  // the signal were ignored from the start, the test would prove nothing.
  ExpectDefaultSIGPIPE();
  TempDir dir;
  TestCA ca(dir.Path());
  const auto [cert, key] = ca.IssueServer("listener");
  // More than the socket buffers of both ends hold: the answer is still
  // being written when the browser goes.
  const std::string big(32 << 20, 'x');
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    TqorOAuthHTTPServer server(
        [&](TqorHTTPServerContext&, const TqorHTTPServerRequestInfo& Request, TqorHTTPServerResponseInfo& Response) {
          // Any other path is echoed back, which lets the request for /after be told from a late
          // answer to /big.
          Response.ContentText = Request.Document == "/big" ? big : Request.Document;
        });
    server.SetSSL(tls);
    TqorHTTPOAuthSSL_Options opts;
    opts.SetCertFile(cert);
    opts.SetKeyFile(key);
    server.SetSSLOptions(opts);
    server.AddBinding("127.0.0.1", 0);
    server.SetActive(true);
    // The disposition belongs to the whole process, so it is checked again now that the server is
    // running.
    ExpectDefaultSIGPIPE();
    const int port = server.FirstBindingPort();

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const timeval bound{20, 0};  // a listener that never answers fails the read, not the run
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // Declared after ctx and so freed before it. SSL_shutdown is not called on it, since that
    // would send a close_notify.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    if (tls) {
      ASSERT_TRUE(ctx);
      ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), ca.CAFile().c_str(), nullptr), 1);
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
      ssl.reset(SSL_new(ctx.get()));
      ASSERT_TRUE(ssl);
      // The descriptor stays ours: SSL_free does not close it, so the close below is the one that
      // ends the connection.
      SSL_set_fd(ssl.get(), fd);
      ASSERT_EQ(SSL_connect(ssl.get()), 1);
      ASSERT_EQ(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())),
                static_cast<int>(request.size()));
    } else {
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    // Read until the body has begun: the listener is inside the write of the
    // body (the head goes out in a write of its own).
    std::string received;
    // Needs at least one byte beyond the blank line. If the blank line is found at offset 100, 104
    // bytes are only the head and the loop goes on; 105 bytes end it.
    while (received.find("\r\n\r\n") == std::string::npos || received.size() <= received.find("\r\n\r\n") + 4) {
      char buf[4096];
      const int n = tls ? SSL_read(ssl.get(), buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
      ASSERT_GT(n, 0) << "the answer stopped after " << received.size() << " bytes";
      received.append(buf, static_cast<size_t>(n));
    }
    ASSERT_EQ(received.rfind("HTTP/1.1 200 ", 0), 0u) << received.substr(0, 100);
    // The FIN has to come first. On Linux a reset that follows it is reported to the writer as
    // EPIPE, the error that goes with SIGPIPE, while a reset alone is first reported as
    // ECONNRESET, which raises no signal.
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    // Lingering switched on with a time of zero makes close drop the connection with a reset.
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    ::close(fd);

    // The scheme in the URL chooses plain or TLS, so one client type serves both turns. It uses a
    // new connection, which shows that the listener still accepts.
    httplib::Client next((tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port));
    next.set_ca_cert_path(ca.CAFile().c_str());
    next.enable_server_certificate_verification(true);
    next.set_read_timeout(20, 0);
    auto res = next.Get("/after");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "/after");
    // Joins the connection threads: the failed writes are behind us.
    server.Shutdown();
  }
  ExpectDefaultSIGPIPE();
  // A SIGPIPE that was blocked and not delivered would not end the process, but it would be
  // pending here for this thread or the process.
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(ListenerLifetime, DestructionWhileARequestRunsWaitsForItAndAbortsTheExchange) {
  AuthServerPeer peer;
  // Held by pointer so the test can choose the moment of destruction, in the middle of the
  // exchange.
  auto c = std::make_unique<TqorHTTPComponentClient_OAuth2>();
  EventLog log;
  c->OAuth2Options().SetClientId("client-1");
  c->AuthorizationServerOptions().SetAuthURL(peer.HttpURL("/authorize"));
  c->AuthorizationServerOptions().SetTokenURL(peer.HttpsURL("/token/slow/8000"));
  c->HTTPClientOptions().TLSOptions().SetRootCertFile(peer.CAFile());
  c->LocalServerOptions().SetPort(0);
  log.Attach(*c);
  c->SetOnBeforeAuthorizeCode([](TqorPersistent*, std::string&, bool& Handled) { Handled = true; });
  c->Start();
  const int port = c->HTTPServer()->FirstBindingPort();
  // The redirect is built by hand with an invented code. The state has to be the real one, or the
  // request would fail before the exchange begins.
  const std::string target = "/?code=abc&state=" + c->OAuth2Options().State();
  // Runs on its own thread because the request stays unanswered until the exchange ends, while the
  // test thread destroys the client.
  auto browser = std::async(std::launch::async, [&] {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(20, 0);
    http.set_url_encode(false);
    auto res = http.Get(target.c_str());
    return res ? res->status : -1;
  });
  // Both waits are needed: the event comes before the request is sent, and only the peer's record
  // shows that the request has arrived.
  ASSERT_TRUE(log.WaitFor("BeforeAccessToken"));
  ASSERT_EQ(peer.WaitRequests(1).size(), 1u);  // the exchange is under way
  const auto t0 = std::chrono::steady_clock::now();
  c.reset();
  // The bound shows that the slow exchange is cut short and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Waits with a limit first, since get alone would block for as long as the request hangs.
  ASSERT_EQ(browser.wait_for(10s), std::future_status::ready);
  const int status = browser.get();
  // Both outcomes are right: the aborted exchange is answered with 500, or the connection ends
  // before an answer gets out and the lambda gives -1.
  EXPECT_TRUE(status == 500 || status == -1) << status;
}

}  // namespace
