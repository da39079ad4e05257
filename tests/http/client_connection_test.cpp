// The request client's connection, transport and event delivery: TLS
// failures, queued requests and re-queue, event hand-over, proxies, the
// traffic log, timers, and a check against nghttpd.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "h2_peer_fixture.h"
#include "http/qorHTTP_Client.h"
#include "support/pump_dispatcher.h"

// Drives the request client against real peers and checks what it reports, on which thread and in
// what order. Most tests start a scripted HTTP/2 peer, send requests through a client, and then
// compare two records: the events the client raised and the lines the peer wrote about what
// reached it. Queued requests move from the send queue to the pending list and leave it when
// answered, so the tests wait on those two counts before they drop a connection or switch hosts.
// The event tests put a pump in place of the main thread's loop, so that handed-over events run
// when the test pumps.
extern char** environ;

namespace {

// Collects what the events report, from whichever thread raises them.
struct EventLog {
  // Guards the lists and counters below. A test that reads them directly takes it first; the two
  // accessors take it themselves and return copies, so they can be polled.
  std::mutex M;
  std::vector<std::string> Exceptions;
  std::vector<std::string> Responses;  // URL + " " + Data
  std::vector<std::thread::id> Threads;
  int Connects = 0, Disconnects = 0;

  void Attach(TqorHTTPClient& c) {
    c.SetOnHTTP2Exception([this](TqorPersistent*, TqorHTTP2ConnectionClient*, const Exception& e) {
      std::lock_guard l(M);
      Exceptions.push_back(e.what());
    });
    c.SetOnHTTP2Response([this](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty& r,
                                const TqorHTTP2ResponseProperty& resp) {
      std::lock_guard l(M);
      // URL and body share one string, split at the first space. This works because the paths used
      // in these tests contain no space, while a body may.
      Responses.push_back(r.URL + " " + resp.Data);
      Threads.push_back(std::this_thread::get_id());
    });
    c.SetOnHTTP2Connect([this](TqorPersistent*, TqorHTTP2ConnectionClient*) {
      std::lock_guard l(M);
      ++Connects;
    });
    c.SetOnHTTP2Disconnect([this](TqorPersistent*, TqorHTTP2ConnectionClient*) {
      std::lock_guard l(M);
      ++Disconnects;
    });
  }
  size_t ResponseCount() {
    std::lock_guard l(M);
    return Responses.size();
  }
  std::vector<std::string> ExceptionTexts() {
    std::lock_guard l(M);
    return Exceptions;
  }
};

// Turns the outcome of a call into text, so that one EXPECT_EQ covers both a wrong message and a
// missing exception. Only Exception is caught; another type goes on to the test framework.
std::string CannotConnectText(const std::function<void()>& F) {
  try {
    F();
  } catch (const Exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// ---------------------------------------------------------------- TLS failures

TEST(ClientTLS, FailedHandshakesReportTheErrorThenRaiseCannotConnect) {
  TempDir dir;
  TestCA ca(dir.Path());
  struct Case {
    std::string Name;
    std::pair<std::string, std::string> Cert;
    std::vector<std::string> Extra;
    std::string Host;
    std::string ExpectedPart;
  };
  // The first three fail on the certificate: one not issued by the CA, one for another name, and
  // one that is good for localhost but is reached by IP address. The last has a usable certificate
  // and fails only because the peer offers http/1.1 in ALPN.
  const std::vector<Case> cases = {
      {"self-signed", ca.SelfSigned("self"), {}, "localhost", "certificate verification failed"},
      {"wrong host",
       ca.IssueServer("other", {"other.example"}, {}),
       {},
       "localhost",
       "certificate verification failed"},
      {"wrong IP", ca.IssueServer("named", {"localhost"}, {}), {}, "127.0.0.1", "certificate verification failed"},
      {"no h2", ca.IssueServer("noh2"), {"--alpn", "http/1.1"}, "localhost", "ALPN h2 is not supported."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> argv = {PeerPython(), PeerScript("h2_peer.py"), "--cert", c.Cert.first, "--key",
                                     c.Cert.second};
    argv.insert(argv.end(), c.Extra.begin(), c.Extra.end());
    PeerProcess peer(argv, dir.Path());
    auto client = NewClient(ca.CAFile());
    EventLog events;
    events.Attach(*client);
    const std::string url = "https://" + c.Host + ":" + std::to_string(peer.Port()) + "/echo";
    // The two channels carry different texts: the verb raises the general message, while the cause
    // arrives in the exception event, whose first entry is checked below.
    EXPECT_EQ(CannotConnectText([&] { client->Get(url); }), "Cannot connect to server.");
    auto ex = events.ExceptionTexts();
    ASSERT_FALSE(ex.empty());
    EXPECT_NE(ex[0].find(c.ExpectedPart), std::string::npos) << ex[0];
    EXPECT_FALSE(client->Active());
  }
}

TEST(ClientTLS, ARefusedConnectionIsReportedAndRaisesCannotConnect) {
  // The test depends on nothing listening on this port when the client connects.
  const int port = FreePort();
  auto client = NewClient("");
  EventLog events;
  events.Attach(*client);
  EXPECT_EQ(CannotConnectText([&] { client->Get("https://127.0.0.1:" + std::to_string(port) + "/"); }),
            "Cannot connect to server.");
  auto ex = events.ExceptionTexts();
  // Exactly one report: the refusal must not be repeated for the same attempt.
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_NE(ex[0].find("refused"), std::string::npos) << ex[0];
}

TEST(ClientTLS, AFirstFrameOtherThanSettingsIsAConnectionError) {
  // The peer stays silent until the request is in: were its PING to come
  // at once, it could end the connection before the verb sends, and the
  // verb would then rightly raise "Cannot connect to server." instead.
  H2Peer peer({"--first-frame", "ping-after-request"});
  auto client = NewClient(peer.CA->CAFile());
  EventLog events;
  events.Attach(*client);
  // The connection was already up when the request went out, so the verb returns an empty reply
  // instead of raising. The cause comes through the event, possibly after the verb is back, hence
  // the waits below.
  EXPECT_EQ(client->Get(peer.URL("/echo")), "");
  EXPECT_FALSE(peer.WaitRequest("/echo").is_null());
  ASSERT_TRUE(WaitUntil([&] { return !events.ExceptionTexts().empty(); }));
  EXPECT_EQ(events.ExceptionTexts()[0], "First frame received must be settings.");
  EXPECT_TRUE(WaitUntil([&] { return client->HTTP2Connection() == nullptr; }));
}

TEST(ClientTLS, SNIIsSentAndAClientCertificateIsPresented) {
  TempDir dir;
  TestCA ca(dir.Path());
  auto srv = ca.IssueServer("srv");
  auto cli = ca.IssueClient("the-client");
  const std::string rec = dir.File("rec.jsonl");
  PeerProcess peer({PeerPython(), PeerScript("h2_peer.py"), "--cert", srv.first, "--key", srv.second, "--record", rec,
                    "--client-ca", ca.CAFile()},
                   dir.Path());
  auto client = NewClient(ca.CAFile());
  client->TLSOptions().SetCertFile(cli.first);
  client->TLSOptions().SetKeyFile(cli.second);
  auto reply = nlohmann::json::parse(client->Get("https://localhost:" + std::to_string(peer.Port()) + "/echo"));
  EXPECT_EQ(reply["method"], "GET");
  const std::string text = ReadFile(rec);
  // The peer's first record line describes the connection, with the server name, protocol and
  // client certificate it saw; request lines follow it.
  auto first = nlohmann::json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(first["sni"], "localhost");
  EXPECT_EQ(first["alpn"], "h2");
  EXPECT_EQ(first["client_cn"], "the-client");
}

TEST(ClientTLS, AContextFromOnSSLGetHandlerIsUsed) {
  H2Peer peer;
  // Declared before the client, so it is released after the client is destroyed and the pointer
  // handed out below stays valid throughout.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), peer.CA->CAFile().c_str(), nullptr), 1);
  auto client = NewClient("");  // no root file: the supplied context carries the trust
  std::atomic<int> after{0};
  client->SetOnSSLGetHandler([&](TqorPersistent*, SSL_CTX*& h) { h = ctx.get(); });
  // Adds one only if the context passed in is the supplied one, so a final count of 1 proves both
  // that the handler ran and that no other context took its place.
  client->SetOnSSLAfterCreateHandler([&](TqorPersistent*, SSL_CTX* h) { after += h == ctx.get(); });
  EXPECT_EQ(nlohmann::json::parse(client->Get(peer.URL("/echo?supplied")))["method"], "GET");
  EXPECT_EQ(after.load(), 1);
}

// An unset version negotiates TLS 1.2 or newer; an explicit one is the only
// one allowed. Read from the context the client made, before its handshake.
TEST(ClientTLS, AnUnsetVersionMeansTLS12OrNewerAndAnExplicitOneIsTheOnlyOne) {
  H2Peer peer;
  const struct {
    TwsTLSVersions Version;
    int Min, Max;  // 0: no bound
  } cases[] = {
      {tlsUndefined, TLS1_2_VERSION, 0},
      {tls1_2, TLS1_2_VERSION, TLS1_2_VERSION},
      {tls1_3, TLS1_3_VERSION, TLS1_3_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Version);
    auto client = NewClient(peer.CA->CAFile());
    client->TLSOptions().SetVersion(c.Version);
    // Starts at -1 because 0 is a real answer, meaning no bound; a handler that never ran cannot
    // pass for an open maximum.
    std::atomic<long> min{-1}, max{-1};
    client->SetOnSSLAfterCreateHandler([&](TqorPersistent*, SSL_CTX* h) {
      min = SSL_CTX_get_min_proto_version(h);
      max = SSL_CTX_get_max_proto_version(h);
    });
    EXPECT_EQ(nlohmann::json::parse(client->Get(peer.URL("/echo?version")))["method"], "GET");
    EXPECT_EQ(min.load(), c.Min);
    EXPECT_EQ(max.load(), c.Max);
  }
}

// ---------------------------------------------------------------- queued requests

class ClientAsync : public H2PeerSuite {
 protected:
  void SetUp() override {
    // The base has to run first: Attach dereferences Client.
    H2PeerSuite::SetUp();
    Events.Attach(*Client);
  }
  EventLog Events;
};

TEST_F(ClientAsync, QueuedRequestsConnectOnTheIOThreadAndReplyThroughTheEvent) {
  for (int i = 0; i < 20; ++i) {
    TqorMemoryStream body("n=" + std::to_string(i));
    Client->PostAsync(Peer->URL("/echo?async=" + std::to_string(i)), &body);
  }
  ASSERT_TRUE(WaitUntil([&] { return Events.ResponseCount() == 20; }));
  // An answered request has to leave the pending list too, not just the send queue. The event may
  // come before that bookkeeping is finished, so this waits instead of reading once.
  EXPECT_TRUE(WaitUntil([&] { return Client->PendingRequestCount() == 0 && Client->QueuedRequestCount() == 0; }));
  std::lock_guard l(Events.M);
  // Replies may come in any order, so the paths are gathered in a set. A size of 20 shows that no
  // request was lost or answered under another's path.
  std::set<std::string> bodies;
  for (auto& r : Events.Responses) {
    auto j = nlohmann::json::parse(r.substr(r.find(' ') + 1));
    bodies.insert(j["path"].get<std::string>());
    EXPECT_EQ(j["method"], "POST");
  }
  EXPECT_EQ(bodies.size(), 20u);
  // Twenty requests queued while there was no connection must share one, not open one each.
  EXPECT_EQ(Events.Connects, 1);
}

TEST_F(ClientAsync, AWorkerThatSwitchesHostsFromInsideHasEndedWhenTheClientIsGone) {
  // A handler on the worker thread sends to another host, which stops that
  // worker from inside; the worker then stays in the handler until after
  // the client's release has returned, or a bound passes.
  struct EndMark {
    // Points outside the thread, because the mark is destroyed as the thread exits and the flag
    // has to be readable after that.
    std::atomic<bool>* Ended;
    ~EndMark() { Ended->store(true); }
  };
  std::atomic<bool> workerEnded{false};
  std::mutex m;
  std::condition_variable cv;
  bool switched = false, released = false;
  std::atomic<bool> once{false};
  const std::string elsewhere = "https://127.0.0.1:" + std::to_string(FreePort()) + "/elsewhere";
  // The handler uses this raw pointer because the main thread resets Client itself while the
  // handler is still running.
  TqorHTTPClient* client = Client.get();
  Client->SetOnHTTP2BeforeRequest([&](TqorPersistent*, TqorHTTP2ConnectionClient*, TqorStringList&) {
    if (once.exchange(true)) return;
    thread_local EndMark mark{&workerEnded};  // set when this thread ends
    try {
      // Nothing is expected to listen there, so the call raises. The exception is swallowed so
      // that the handler still reaches the signal below, without which the main thread would wait
      // in vain.
      client->Get(elsewhere);
    } catch (const Exception&) {
    }
    std::unique_lock l(m);
    switched = true;
    cv.notify_all();
    // The release flag is set only after the client is gone. A client that waits for its worker
    // therefore gets past this point through the two-second bound, and without that bound the two
    // would wait for each other forever.
    cv.wait_for(l, std::chrono::seconds(2), [&] { return released; });
  });
  Client->GetAsync(Peer->URL("/echo?switch"));
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return switched; }));
  }
  // The heart of the test: the worker is still held in its handler here. If the release returned
  // without waiting for it, workerEnded would still be false on the next line.
  Client.reset();
  EXPECT_TRUE(workerEnded.load());
  {
    std::lock_guard l(m);
    released = true;
  }
  cv.notify_all();
}

TEST_F(ClientAsync, QueuedRequestsBehindOneWhoseHandlerSwitchesHostsGoOutOnceOnTheNewConnection) {
  // All are queued before the connection is up, so the worker takes them
  // together; the first one's handler switches hosts, which stops that
  // worker with the others still unsent.
  std::atomic<bool> once{false};
  TqorHTTPClient* client = Client.get();
  const std::string other = Peer->URL("/echo?switched", "127.0.0.1");
  Client->SetOnHTTP2BeforeRequest([&](TqorPersistent*, TqorHTTP2ConnectionClient*, TqorStringList&) {
    // The inner Get prepares a request of its own and can come back into this handler, so the flag
    // is set before the call. Only the first request switches hosts.
    if (!once.exchange(true)) client->Get(other);
  });
  constexpr int kQueued = 6;
  for (int i = 0; i < kQueued; ++i) Client->GetAsync(Peer->URL("/echo?behind=" + std::to_string(i)));
  // Request 0 is lost with the old connection, so five replies are enough: those to requests 1 to
  // 5.
  ASSERT_TRUE(WaitUntil([&] { return Events.ResponseCount() >= kQueued - 1; }))
      << Events.ResponseCount() << " replies; queued " << Client->QueuedRequestCount();
  EXPECT_TRUE(WaitUntil([&] { return Client->PendingRequestCount() == 0 && Client->QueuedRequestCount() == 0; }));
  // The first went to the old connection as it closed; every other one
  // reached the peer exactly once, on the connection to the other name.
  std::map<std::string, int> seen;
  for (auto& j : Peer->Lines())
    if (j["event"] == "request" && j["path"].get<std::string>().rfind("/echo?behind=", 0) == 0) {
      ++seen[j["path"].get<std::string>()];
      // The authority tells the two connections apart, since both names lead to the same peer.
      EXPECT_EQ(j["authority"], "127.0.0.1") << j["path"];
    }
  for (int i = 1; i < kQueued; ++i) EXPECT_EQ(seen["/echo?behind=" + std::to_string(i)], 1) << i;
  EXPECT_EQ(seen.count("/echo?behind=0"), 0u);
}

TEST_F(ClientAsync, HeadReturnsAtOnceAndGoesThroughTheQueue) {
  Client->Head(Peer->URL("/echo?head"));
  auto rec = Peer->WaitRequest("/echo?head");
  ASSERT_FALSE(rec.is_null());
  EXPECT_EQ(rec["method"], "HEAD");
  // The request ends with its header block, so no body frame follows it.
  EXPECT_TRUE(rec["end_stream_on_headers"].get<bool>());
  ASSERT_TRUE(WaitUntil([&] { return Events.ResponseCount() == 1; }));
}

TEST_F(ClientAsync, CompressedBodiesAreInflatedForTheResponseEvent) {
  Client->GetAsync(Peer->URL("/gzip"));
  Client->GetAsync(Peer->URL("/deflate"));
  ASSERT_TRUE(WaitUntil([&] { return Events.ResponseCount() == 2; }));
  std::lock_guard l(Events.M);
  // A set, because the two replies may arrive in either order.
  std::set<std::string> got(Events.Responses.begin(), Events.Responses.end());
  const std::string json = "{\"compressed\":true,\"text\":\"Grüße\"}";
  EXPECT_EQ(got, (std::set<std::string>{"/gzip " + json, "/deflate " + json}));
}

TEST_F(ClientAsync, EachResponseEventDescribesItsOwnReplyWhateverCameBefore) {
  // Replies of other shapes one after another: more fields, then fewer; a
  // charset, then none, then another; a body, then none; an encoded body.
  const std::vector<std::string> paths = {"/gzip",       "/status/204", "/text/iso-8859-1", "/text/none",
                                          "/status/404", "/text/none",  "/text/utf-16le",   "/big/3000",
                                          "/gzip",       "/status/204", "/text/iso-8859-1"};
  struct TSeen {
    std::vector<std::string> Headers;
    std::string Data, Charset, URL;
    int Status = 0;
    bool PushPromise = false;
    Th2Methods Method = h2meHead;
  };
  // The same replies as the synchronous verb records them.
  std::map<std::string, TSeen> expected;
  for (const auto& p : paths) {
    // The eleven entries hold seven different paths, and a repeated path shares one expectation.
    // The comparison relies on the peer answering a path with the same header lines each time.
    if (expected.count(p)) continue;
    Client->Get(Peer->URL(p));
    TqorHTTP2Response* r = Client->Response();
    ASSERT_NE(r, nullptr) << p;
    // For /gzip the expected text is written out, because the event has to deliver the inflated
    // body; for the other paths the synchronous reply supplies it.
    const std::string data = p == "/gzip" ? "{\"compressed\":true,\"text\":\"Grüße\"}" : r->Content().DataString();
    expected[p] = {r->Headers().Lines(), data, r->CharSet(), p, r->Status(), false, h2meGet};
  }
  std::mutex m;
  std::vector<TSeen> seen;
  Client->SetOnHTTP2Response([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty& r,
                                 const TqorHTTP2ResponseProperty& resp) {
    std::lock_guard l(m);
    seen.push_back({resp.Headers, resp.Data, resp.Charset, r.URL, resp.Status, resp.PushPromise, r.Method});
  });
  for (size_t i = 0; i < paths.size(); ++i) {
    Client->GetAsync(Peer->URL(paths[i]));
    // One request at a time, so that seen[i] belongs to paths[i] and each reply really follows the
    // one listed before it.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard l(m);
      return seen.size() == i + 1;
    })) << paths[i];
  }
  std::lock_guard l(m);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + paths[i]);
    const TSeen& want = expected[paths[i]];
    EXPECT_EQ(seen[i].Headers, want.Headers);
    EXPECT_EQ(seen[i].Data, want.Data);
    EXPECT_EQ(seen[i].Charset, want.Charset);
    EXPECT_EQ(seen[i].URL, want.URL);
    EXPECT_EQ(seen[i].Status, want.Status);
    EXPECT_EQ(seen[i].PushPromise, want.PushPromise);
    EXPECT_EQ(seen[i].Method, want.Method);
  }
}

TEST_F(ClientAsync, ABurstBeyondTheEnginesWindowWaitsInTheSendQueue) {
  // The peer allows 1000 streams and answers none of these: the engine gets
  // 1024 (twice the limit, capped there unless the limit itself is higher),
  // the rest stays queued, so it would survive a host switch.
  constexpr size_t kLimit = 1000, kWindow = 1024, kBurst = kWindow + 100;
  for (size_t i = 0; i < kBurst; ++i) Client->GetAsync(Peer->URL("/stall?burst=" + std::to_string(i)));
  // Paths count from 0, so number 999 is the thousandth request, the last one the peer's limit
  // lets through.
  ASSERT_FALSE(Peer->WaitRequest("/stall?burst=" + std::to_string(kLimit - 1)).is_null());
  ASSERT_TRUE(WaitUntil([&] { return Client->PendingRequestCount() == kWindow; }, std::chrono::seconds(60)))
      << Client->PendingRequestCount() << " pending, " << Client->QueuedRequestCount() << " queued";
  // 1124 requests less the 1024 taken by the engine leaves 100 in the send queue.
  EXPECT_EQ(Client->QueuedRequestCount(), kBurst - kWindow);
  // The engine counts the 24 streams above the peer's limit as open too, although they cannot have
  // been sent yet.
  EXPECT_EQ(Client->HTTP2Connection()->OpenStreams(), kWindow);
}

TEST(ClientAsyncOrder, TheRequestAStreamsCloseLetsOutLeavesBeforeThatReplysHandlerRuns) {
  // One stream at a time: the second request waits in the engine for the
  // first to close, and leaves with the answer to the read that closes it.
  // A handler that waits for the peer to have it proves it left before the
  // handler ran (it used to wait for the handler, as the server idled).
  H2Peer peer({"--max-streams", "1"});
  auto client = NewClient(peer.CA->CAFile());
  std::mutex m;
  std::vector<std::string> seen;  // per reply: its path, and whether the second was in at the peer by then
  client->SetOnHTTP2Response([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty& Req,
                                 const TqorHTTP2ResponseProperty&) {
    const bool first = Req.URL.find("first") != std::string::npos;
    // Blocks inside the first reply's handler until the peer has the second request. If that
    // request could leave only after the handler returned, the wait would run out and the entry
    // would read second-not-in.
    const bool secondIn = first && !peer.WaitRequest("/echo?second").is_null();
    std::lock_guard l(m);
    seen.push_back(Req.URL + (first ? (secondIn ? " second-in" : " second-not-in") : ""));
  });
  // The peer's limit is known before the two go out.
  ASSERT_FALSE(client->Get(peer.URL("/echo?settings")).empty());
  client->GetAsync(peer.URL("/slow/1500?first"));
  client->GetAsync(peer.URL("/echo?second"));
  // Both taken into the engine (the first reply is 1.5 s away).
  ASSERT_TRUE(WaitUntil([&] { return client->PendingRequestCount() == 2 && client->QueuedRequestCount() == 0; }));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard l(m);
        return seen.size() == 2;
      },
      std::chrono::seconds(30)))
      << seen.size() << " replies";
  std::lock_guard l(m);
  EXPECT_EQ(seen[0], "/slow/1500?first second-in");
  EXPECT_EQ(seen[1], "/echo?second");
}

TEST_F(ClientAsync, WithoutAPendingHandlerBothListsAreEmptiedAndNoReconnectIsMade) {
  Client->GetAsync(Peer->URL("/stall?nohandler"));
  ASSERT_FALSE(Peer->WaitRequest("/stall?nohandler").is_null());
  // The request has to be on the pending list before the drop, or the empty list seen afterwards
  // would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return Client->PendingRequestCount() == 1; }));
  EXPECT_EQ(Client->Get(Peer->URL("/drop")), "");
  ASSERT_TRUE(WaitUntil([&] { return Client->HTTP2Connection() == nullptr; }));
  EXPECT_EQ(Client->PendingRequestCount(), 0u);
  EXPECT_EQ(Client->QueuedRequestCount(), 0u);
  // Time for an unwanted reconnect to show itself; the check after it would pass too early without
  // the pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Client->HTTP2Connection(), nullptr);
}

TEST_F(ClientAsync, PendingRequestsAreSentAgainAfterAReconnectAndRetiredOnceAnswered) {
  std::atomic<int> asked{0};
  Client->SetOnHTTP2PendingRequests([&](TqorPersistent*, TqorHTTP2ConnectionClient*, bool& aReconnect, bool& aClear) {
    ++asked;
    // Asks for a new connection and keeps the pending list, so that the unanswered request is sent
    // on it again.
    aReconnect = true;
    aClear = false;
  });
  const std::string path = "/slow/1500?requeue";
  Client->GetAsync(Peer->URL(path));
  ASSERT_FALSE(Peer->WaitRequest(path).is_null());
  // Drop the connection while the reply is outstanding.
  EXPECT_EQ(Client->Get(Peer->URL("/drop?requeue")), "");
  ASSERT_TRUE(WaitUntil([&] { return asked.load() >= 1; }));
  // The index counts from 0, so 1 waits for the second arrival of the same path, which is the
  // repeated one.
  auto again = Peer->WaitRequest(path, 1);
  ASSERT_FALSE(again.is_null());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(Events.M);
    for (auto& r : Events.Responses)
      if (r.rfind(path, 0) == 0) return true;
    return false;
  }));
  EXPECT_TRUE(WaitUntil([&] { return Client->PendingRequestCount() == 0; }));
  // A later reconnect does not send the answered request again.
  const int before = asked.load();
  Client->SetOnHTTP2PendingRequests(nullptr);
  EXPECT_EQ(Client->Get(Peer->URL("/drop?second")), "");
  // The verb after a drop opens a new connection by itself. That is the moment at which an
  // answered request left on the pending list would go out a third time.
  EXPECT_FALSE(Client->Get(Peer->URL("/echo?after")).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t sent = 0;
  for (auto& j : Peer->Lines())
    if (j["event"] == "request" && j["path"] == path) ++sent;
  // Two in total: the first sending and the one repeat after the first drop.
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(asked.load(), before);
}

TEST_F(ClientAsync, RequeuedRequestsGoOutAgainInTheOrderTheyWereSent) {
  std::atomic<int> asked{0};
  Client->SetOnHTTP2PendingRequests([&](TqorPersistent*, TqorHTTP2ConnectionClient*, bool& aReconnect, bool& aClear) {
    ++asked;
    aReconnect = true;
    aClear = false;
  });
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back("/stall?order=" + std::to_string(i));
  for (const auto& p : paths) Client->GetAsync(Peer->URL(p));
  // All eight must have reached the peer before the drop, so that they are repeated from the
  // pending list and not sent for the first time from the queue.
  for (const auto& p : paths) ASSERT_FALSE(Peer->WaitRequest(p).is_null()) << p;
  EXPECT_EQ(Client->Get(Peer->URL("/drop?order")), "");
  ASSERT_TRUE(WaitUntil([&] { return asked.load() >= 1; }));
  for (const auto& p : paths) ASSERT_FALSE(Peer->WaitRequest(p, 1).is_null()) << p;
  // The second time each path reaches the peer, in the order of arrival.
  std::map<std::string, int> seen;
  std::vector<std::string> again;
  for (auto& j : Peer->Lines())
    if (j["event"] == "request" && j["path"].get<std::string>().rfind("/stall?order=", 0) == 0)
      if (++seen[j["path"]] == 2) again.push_back(j["path"]);
  EXPECT_EQ(again, paths);
}

TEST_F(ClientAsync, RetriesStopAtRequestMaxRetries) {
  Client->SetRequestMaxRetries(2);
  std::atomic<int> asked{0};
  Client->SetOnHTTP2PendingRequests([&](TqorPersistent*, TqorHTTP2ConnectionClient*, bool& aReconnect, bool& aClear) {
    ++asked;
    aReconnect = true;
    aClear = false;
  });
  const std::string path = "/stall?retries";
  Client->GetAsync(Peer->URL(path));
  for (int round = 0; round < 2; ++round) {
    // Round 0 waits for the first sending and round 1 for the repeat. The drop in round 0 causes
    // re-queue 1, which is sent; the drop in round 1 causes re-queue 2, which meets the limit of 2
    // and is discarded.
    ASSERT_FALSE(Peer->WaitRequest(path, round).is_null()) << round;
    ASSERT_TRUE(WaitUntil([&] { return Client->Active(); }));
    EXPECT_EQ(Client->Get(Peer->URL("/drop?retries" + std::to_string(round))), "");
    ASSERT_TRUE(WaitUntil([&] { return asked.load() == round + 1; }));
  }
  // Second re-queue reached the bound: the pending item is gone.
  EXPECT_TRUE(WaitUntil([&] { return Client->PendingRequestCount() == 0; }));
}

TEST_F(ClientAsync, AnotherHostEmptiesThePendingListButKeepsTheSendQueue) {
  Client->GetAsync(Peer->URL("/stall?switch"));
  ASSERT_TRUE(WaitUntil([&] { return Client->PendingRequestCount() == 1; }));
  // The same peer under another name counts as another host. The stalled request belonged to the
  // old connection, so it is given up instead of repeated here.
  auto rec = nlohmann::json::parse(Client->Get(Peer->URL("/echo?switch", "127.0.0.1")));
  EXPECT_EQ(rec["authority"], "127.0.0.1");
  EXPECT_EQ(Client->PendingRequestCount(), 0u);
}

// A client whose token hook fails: the request is dropped and the connection closed.
class FailingHookClient : public TqorHTTPClient {
 public:
  std::atomic<int> Calls{0};
  // The I/O thread calls virtuals: it must be gone before this part is.
  ~FailingHookClient() override { StopThreads(); }

 protected:
  // Runs while a request is being prepared, so throwing here stops the request after the
  // connection is up and before anything is sent.
  void DoTokenAuthentication() override {
    ++Calls;
    throw Exception("no token");
  }
};

TEST_F(ClientAsync, AnExceptionWhilePreparingARequestIsAbsorbedAndDisconnects) {
  FailingHookClient client;
  client.SetNotifyEvents(neNoSync);
  client.TLSOptions().SetRootCertFile(Peer->CA->CAFile());
  // The peer is shared by the suite and its record keeps growing. The number of connections so far
  // is also the index of the next one, which is the one this client makes.
  const size_t earlier = Peer->Count("connect");
  // The hook's exception does not reach the caller; the verb just returns an empty reply.
  EXPECT_EQ(client.Get(Peer->URL("/echo?hook-fails")), "");
  EXPECT_EQ(client.Calls.load(), 1);
  EXPECT_TRUE(WaitUntil([&] { return client.HTTP2Connection() == nullptr; }));
  // The peer records all it read on a connection before its close: once
  // that is in, a request that went out would be there too.
  const auto connect = Peer->WaitFor([](const nlohmann::json& j) { return j["event"] == "connect"; }, earlier);
  ASSERT_FALSE(connect.is_null());
  const auto conn = connect["conn"];
  ASSERT_FALSE(
      Peer->WaitFor([&](const nlohmann::json& j) { return j["event"] == "close" && j["conn"] == conn; }).is_null());
  // Not every line of the record has a path, so a default stands in for those without one.
  for (const auto& j : Peer->Lines()) EXPECT_NE(j.value("path", ""), "/echo?hook-fails");
}

TEST_F(ClientAsync, FragmentedDataArrivesAsItComesAndTheBufferedStreamToo) {
  Client->HTTP2Options().SetFragmentedData(h2fdAll);
  std::mutex m;
  size_t fragmentBytes = 0, fragments = 0;
  Client->SetOnHTTP2ResponseFragment([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty& r,
                                         const TqorHTTP2ResponseFragmentProperty& f) {
    std::lock_guard l(m);
    EXPECT_EQ(r.URL, "/big/100000");
    fragmentBytes += f.Bytes.size();
    ++fragments;
  });
  Client->GetAsync(Peer->URL("/big/100000"));
  ASSERT_TRUE(WaitUntil([&] { return Events.ResponseCount() == 1; }));
  std::lock_guard l(m);
  EXPECT_EQ(fragmentBytes, 100000u);
  // More than one fragment shows that the data was passed on as it came, not once at the end.
  EXPECT_GT(fragments, 1u);
  std::lock_guard l2(Events.M);
  // The log entry is the 12 characters of the path and its space plus the 100000 of the body, so
  // the whole body was buffered as well as handed out in fragments.
  EXPECT_EQ(Events.Responses[0].size(), std::string("/big/100000 ").size() + 100000);
}

TEST_F(ClientAsync, OnlyFragmentsMeansASynchronousRequestWithABodyCannotComplete) {
  Client->HTTP2Options().SetFragmentedData(h2fdOnlyFragmented);
  std::atomic<size_t> bytes{0};
  Client->SetOnHTTP2ResponseFragment([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty&,
                                         const TqorHTTP2ResponseFragmentProperty& f) { bytes += f.Bytes.size(); });
  TqorMemoryStream out;
  const auto start = std::chrono::steady_clock::now();
  Client->Get(Peer->URL("/status/200?fragments"), &out);
  // With the body going to fragments alone, the verb has nothing to complete on and returns once
  // its waiting time is over. The check allows a tenth of a second below ten seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9900));
  EXPECT_EQ(out.Size(), 0);
  // The ten bytes of the body did arrive, through the fragment event, while the output stream
  // stayed empty.
  EXPECT_EQ(bytes.load(), std::string("status 200").size());
}

// ---------------------------------------------------------------- event hand-over

class ClientEvents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Peer = new H2Peer(); }
  static void TearDownTestSuite() {
    delete Peer;
    Peer = nullptr;
  }
  void SetUp() override {
    Dispatcher = std::make_shared<TqorPumpDispatcher>();
    qorSetMainThreadDispatcher(Dispatcher);
  }
  void TearDown() override {
    Dispatcher->Shutdown();
    qorSetMainThreadDispatcher(nullptr);
  }
  static H2Peer* Peer;
  std::shared_ptr<TqorPumpDispatcher> Dispatcher;
};
H2Peer* ClientEvents::Peer = nullptr;

TEST_F(ClientEvents, AsynchronousEventsArriveOnTheMainThreadAfterTheVerbReturns) {
  auto client = NewClient(Peer->CA->CAFile());
  client->SetNotifyEvents(neAsynchronous);
  std::vector<std::string> order;  // main thread only
  std::atomic<bool> inVerb{false};
  bool ranInVerb = false;
  const auto main = std::this_thread::get_id();
  bool allOnMain = true;
  client->SetOnHTTP2Connect([&](TqorPersistent* s, TqorHTTP2ConnectionClient*) {
    ranInVerb = ranInVerb || inVerb.load();
    allOnMain = allOnMain && std::this_thread::get_id() == main;
    order.push_back("connect");
    EXPECT_EQ(s, client.get());
  });
  client->SetOnHTTP2Disconnect([&](TqorPersistent*, TqorHTTP2ConnectionClient*) {
    allOnMain = allOnMain && std::this_thread::get_id() == main;
    order.push_back("disconnect");
  });
  inVerb = true;
  EXPECT_FALSE(client->Get(Peer->URL("/echo?async-events")).empty());
  inVerb = false;
  // The connection is up and the verb has returned, yet the event is still waiting; it runs in the
  // Pump call below and not before.
  EXPECT_TRUE(order.empty());
  Dispatcher->Pump();
  EXPECT_EQ(order, std::vector<std::string>{"connect"});
  // Either answer will do: the disconnect finished within its bound, or the connection was already
  // gone.
  EXPECT_TRUE(client->Disconnect(10000) || client->HTTP2Connection() == nullptr);
  EXPECT_TRUE(Dispatcher->PumpUntil([&] { return order.size() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(order, (std::vector<std::string>{"connect", "disconnect"}));
  EXPECT_FALSE(ranInVerb);
  EXPECT_TRUE(allOnMain);
}

TEST_F(ClientEvents, SynchronisedEventsHoldTheRaisingThreadUntilTheMainThreadRanThem) {
  auto client = NewClient(Peer->CA->CAFile());
  client->SetNotifyEvents(neAsynchronous);
  const auto main = std::this_thread::get_id();
  bool onMain = false, canceled = false;
  // This event returns an answer, so the raising thread has to wait for it even though the client
  // is set to asynchronous events.
  client->SetOnHTTP2PushPromise(
      [&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2PushPromiseProperty&, bool& Cancel) {
        onMain = std::this_thread::get_id() == main;
        Cancel = true;
        canceled = true;
      });
  client->GetAsync(Peer->URL("/push?sync"));
  ASSERT_TRUE(Dispatcher->PumpUntil([&] { return canceled; }, std::chrono::seconds(10)));
  EXPECT_TRUE(onMain);
  // The Cancel answer travelled back to the I/O thread: the promise was refused.
  auto req = Peer->WaitRequest("/push?sync");
  ASSERT_FALSE(req.is_null());
  // The reset is matched by connection, because the peer's record also holds those of other tests.
  auto rst = Peer->WaitFor([&](const nlohmann::json& j) { return j["event"] == "rst" && j["conn"] == req["conn"]; });
  ASSERT_FALSE(rst.is_null());
  // Code 7 is REFUSED_STREAM in HTTP/2.
  EXPECT_EQ(rst["error_code"], 7);
}

TEST_F(ClientEvents, NoSyncRaisesOnTheThreadWhereTheEventArises) {
  auto client = NewClient(Peer->CA->CAFile());
  client->SetNotifyEvents(neNoSync);
  std::mutex m;
  std::thread::id where;
  bool got = false;
  client->SetOnHTTP2Response([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty&,
                                 const TqorHTTP2ResponseProperty&) {
    std::lock_guard l(m);
    where = std::this_thread::get_id();
    got = true;
  });
  client->GetAsync(Peer->URL("/echo?nosync"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(m);
    return got;
  }));
  std::lock_guard l(m);
  EXPECT_NE(where, std::this_thread::get_id());
  // Nothing had been handed to the dispatcher, so the event did not take the way through the main
  // thread.
  EXPECT_EQ(Dispatcher->Pump(), 0u);
}

TEST_F(ClientEvents, SynchronousModeRunsResponsesOnTheMainThreadInArrivalOrder) {
  auto client = NewClient(Peer->CA->CAFile());
  client->SetNotifyEvents(neSynchronous);
  std::vector<std::string> paths;
  const auto main = std::this_thread::get_id();
  bool onMain = true;
  client->SetOnHTTP2Response([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty& r,
                                 const TqorHTTP2ResponseProperty&) {
    onMain = onMain && std::this_thread::get_id() == main;
    paths.push_back(r.URL);
  });
  // The delays of 50 and 300 ms fix the order in which the replies arrive, and the handler has to
  // see them in that order.
  client->GetAsync(Peer->URL("/slow/50?a"));
  client->GetAsync(Peer->URL("/slow/300?b"));
  ASSERT_TRUE(Dispatcher->PumpUntil([&] { return paths.size() == 2; }, std::chrono::seconds(10)));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(paths, (std::vector<std::string>{"/slow/50?a", "/slow/300?b"}));
}

}  // namespace
