// At the edges of a connection's life: a GOAWAY that comes just after a
// reply, a server that finds us too busy, an asynchronous request nobody
// answers, a connect nobody accepts, a host switch from a handler on the
// main thread, and what the exception event hands over.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <typeinfo>

#include "common/qorBase_Classes.h"
#include "common/qorDispatcher.h"
#include "common/qorStream.h"
#include "h2_peer_fixture.h"
#include "http/qorHTTP_Client.h"
#include "support/pump_dispatcher.h"

namespace {

// Runs Body on a thread of its own and waits for it up to Limit. A body
// that is still running then is a hang: the process ends as failed, as
// nothing could end that thread.
void RunBounded(const char* What, std::chrono::seconds Limit, std::function<void()> Body) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread t([&] {
    Body();
    done.set_value();
  });
  if (finished.wait_for(Limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not end within %lld s (a hang)\n", What,
                 static_cast<long long>(Limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  t.join();
}

// Requests by path as the peer recorded them: processed ("request") and
// refused unprocessed.
struct Taken {
  std::map<std::string, int> Processed, Unprocessed;
  explicit Taken(const H2Peer& Peer) {
    for (auto& j : Peer.Lines()) {
      if (j["event"] == "request") ++Processed[j["path"].get<std::string>()];
      if (j["event"] == "unprocessed") ++Unprocessed[j["path"].get<std::string>()];
    }
  }
};

// ---------------------------------------------------------------- GOAWAY

TEST(ClientGoAwayEdges, AGoAwayJustAfterAReplyLosesNoNextSend) {
  // The server answers, then takes nothing more on that connection and says
  // so with a GOAWAY (its last stream the answered one) 0, 5 or 50 ms later:
  // before the next request is written, or while it is, or after. Some
  // requests post a body larger than the stream window, so that the GOAWAY
  // can come while it is written.
  H2Peer peer;
  auto client = NewClient(peer.CA->CAFile());
  constexpr int kSends = 100;
  const std::string big(100 * 1024, 'b');
  for (const int delay : {0, 5, 50}) {
    SCOPED_TRACE("GOAWAY " + std::to_string(delay) + " ms after the reply");
    std::vector<std::string> paths, lost;
    for (int i = 0; i < kSends; ++i) {
      const std::string path = "/reply-then-goaway/" + std::to_string(delay) + "?i=" + std::to_string(i);
      paths.push_back(path);
      const std::string text = GetOrPost(*client, peer.URL(path), i % 10 == 5 ? &big : nullptr);
      const auto reply = nlohmann::json::parse(text, nullptr, false);
      if (!reply.is_object() || reply["path"] != path) lost.push_back(path + ": " + client->NoReplyReason());
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kSends << " lost, the first " << lost[0];
    const Taken taken(peer);
    int twice = 0, never = 0;
    for (const auto& p : paths) {
      const int n = taken.Processed.count(p) ? taken.Processed.at(p) : 0;
      twice += n > 1;
      never += n == 0;
    }
    EXPECT_EQ(never, 0) << "requests the server never processed";
    EXPECT_EQ(twice, 0) << "requests the server processed more than once";
  }
}

TEST(ClientGoAwayEdges, EnhanceYourCalmIsAGracefulClose) {
  // The front end's answer to too many PINGs: GOAWAY ENHANCE_YOUR_CALM with
  // "too_many_pings". The stream it covers is answered and delivered; one
  // above its last stream id goes again on a new connection; neither is a
  // failure.
  H2Peer peer;
  auto client = NewClient(peer.CA->CAFile());
  std::mutex m;
  std::vector<TqorHTTP2GoAwayProperty> goaways;
  std::vector<std::string> errors;
  client->SetOnHTTP2GoAway([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2GoAwayProperty& g) {
    std::lock_guard l(m);
    goaways.push_back(g);
  });
  client->SetOnHTTP2Exception([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const Exception& e) {
    std::lock_guard l(m);
    errors.push_back(e.what());
  });
  struct Case {
    std::string Name, Path;
    int Unprocessed;  // times the server refused it before taking it
  };
  const std::vector<Case> cases = {
      {"covered: answered after the GOAWAY", "/calm-then-reply/30", 0},
      {"first on its connection, not covered", "/calm-once?first", 1},
      {"behind an answered one, not covered", "/calm-once?second", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Path == "/calm-once?second") {
      ASSERT_FALSE(client->Get(peer.URL("/echo?before")).empty());
    }
    {
      std::lock_guard l(m);
      goaways.clear();
    }
    const auto reply = nlohmann::json::parse(client->Get(peer.URL(c.Path)), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << client->NoReplyReason();
    EXPECT_EQ(reply["path"], c.Path);
    EXPECT_EQ(client->NoReplyReason(), "");
    const Taken taken(peer);
    EXPECT_EQ(taken.Processed.at(c.Path), 1);
    EXPECT_EQ(taken.Unprocessed.count(c.Path) ? taken.Unprocessed.at(c.Path) : 0, c.Unprocessed);
    std::lock_guard l(m);
    ASSERT_FALSE(goaways.empty());
    EXPECT_EQ(goaways[0].ErrorCode, 11u);
    EXPECT_EQ(goaways[0].AdditionalDebugData, "too_many_pings");
  }
  // The next request goes out as usual, on a connection of its own.
  EXPECT_FALSE(client->Get(peer.URL("/echo?after")).empty());
  std::lock_guard l(m);
  EXPECT_TRUE(errors.empty()) << errors[0];
}

TEST(ClientGoAwayEdges, QueuedRequestsAGoAwayDidNotTakeGoAgainOnANewConnection) {
  // Four queued requests: the server takes the first, finds the second too
  // much (ENHANCE_YOUR_CALM, last stream id the first), and takes nothing
  // more on that connection. The first is answered there; the others go
  // again, at once, on a new connection; none is a failure.
  H2Peer peer;
  auto client = NewClient(peer.CA->CAFile());
  std::mutex m;
  std::vector<std::string> responses, errors;
  client->SetOnHTTP2Response([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty& r,
                                 const TqorHTTP2ResponseProperty&) {
    std::lock_guard l(m);
    responses.push_back(r.URL);
  });
  client->SetOnHTTP2Exception([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const Exception& e) {
    std::lock_guard l(m);
    errors.push_back(e.what());
  });
  std::vector<std::string> paths = {"/slow/200?a", "/calm-once?b", "/echo?c", "/echo?d"};
  for (const auto& p : paths) client->GetAsync(peer.URL(p));
  const bool all = WaitUntil([&] {
    std::lock_guard l(m);
    return responses.size() >= paths.size();
  });
  std::lock_guard l(m);
  EXPECT_TRUE(all) << responses.size() << " of " << paths.size() << " answered";
  std::sort(responses.begin(), responses.end());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(responses, paths);
  EXPECT_TRUE(errors.empty()) << errors[0];
  const Taken taken(peer);
  for (const auto& p : paths) EXPECT_EQ(taken.Processed.count(p) ? taken.Processed.at(p) : 0, 1) << p;
  EXPECT_EQ(taken.Unprocessed.count("/calm-once?b"), 1u);
  EXPECT_EQ(client->PendingRequestCount(), 0u);
  EXPECT_EQ(client->QueuedRequestCount(), 0u);
}

TEST(ClientGoAwayEdges, AQueuedRequestNoConnectionTakesIsDroppedAfterItsRetries) {
  // Every connection answers it with a GOAWAY below its stream: it goes
  // again RequestMaxRetries times, then it is dropped with an exception
  // event, and no connection is opened for it any more.
  H2Peer peer;
  auto client = NewClient(peer.CA->CAFile());
  client->SetRequestMaxRetries(2);
  std::mutex m;
  std::vector<std::string> errors;
  client->SetOnHTTP2Exception([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const Exception& e) {
    std::lock_guard l(m);
    errors.push_back(e.what());
  });
  const std::string url = peer.URL("/goaway/0");
  client->GetAsync(url);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(m);
    return !errors.empty();
  }));
  {
    std::lock_guard l(m);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("GET " + url + " (request "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("): the server closed 3 connections (GOAWAY) without taking it; it is not sent again."),
              std::string::npos)
        << errors[0];
  }
  EXPECT_EQ(Taken(peer).Processed.at("/goaway/0"), 3);
  EXPECT_EQ(client->PendingRequestCount() + client->QueuedRequestCount(), 0u);
}

// ---------------------------------------------------------------- no reply

TEST(ClientAsyncNoReply, AnAsynchronousRequestWithNoReplyGetsAnErrorEventOfItsOwn) {
  H2Peer peer;
  auto client = NewClient(peer.CA->CAFile());
  client->SetReplyTimeout(300);
  std::mutex m;
  struct Seen {
    std::string Message, ID, URL;
    Th2Methods Method;
  };
  std::vector<Seen> noReply;
  std::vector<std::string> others, responses;
  client->SetOnHTTP2Exception([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const Exception& e) {
    std::lock_guard l(m);
    if (auto* n = dynamic_cast<const EHTTP2NoReply*>(&e))
      noReply.push_back({e.what(), n->ID(), n->URL(), n->Method()});
    else
      others.push_back(e.what());
  });
  client->SetOnHTTP2Response([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty& r,
                                 const TqorHTTP2ResponseProperty&) {
    std::lock_guard l(m);
    responses.push_back(r.URL);
  });
  const std::string stalled = peer.URL("/stall?async");
  client->GetAsync(stalled);
  client->GetAsync(peer.URL("/echo?answered"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(m);
    return !noReply.empty() && !responses.empty();
  }));
  {
    std::lock_guard l(m);
    ASSERT_EQ(noReply.size(), 1u);
    const std::string server = "localhost:" + std::to_string(peer.Port());
    EXPECT_EQ(noReply[0].Message,
              "GET " + stalled + " (request " + noReply[0].ID + "): No reply from " + server + " within 300 ms.");
    EXPECT_EQ(noReply[0].ID.size(), 32u);
    EXPECT_EQ(noReply[0].URL, stalled);
    EXPECT_EQ(noReply[0].Method, h2meGet);
    EXPECT_EQ(responses, std::vector<std::string>{"/echo?answered"});
    EXPECT_TRUE(others.empty()) << others[0];
  }
  // It is no longer pending, and the server was told nobody waits for it.
  EXPECT_EQ(client->PendingRequestCount(), 0u);
  const auto req = peer.WaitRequest("/stall?async");
  ASSERT_FALSE(req.is_null());
  const auto rst = peer.WaitFor([&](const nlohmann::json& j) {
    return j["event"] == "rst" && j["conn"] == req["conn"] && j["stream"] == req["stream"];
  });
  ASSERT_FALSE(rst.is_null());
  EXPECT_EQ(rst["error_code"], 8);
  // The connection lives on.
  EXPECT_FALSE(client->Get(peer.URL("/echo?after")).empty());
  EXPECT_EQ(peer.Count("connect"), 1u);
}

// ---------------------------------------------------------------- connect

TEST(ClientConnectBound, AConnectNobodyAnswersEndsWithinTheDefaultBound) {
  // ConnectTimeout is left as it is: the reply limit bounds the connect, to
  // the server as to a proxy.
  Listener full(0);
  full.Fill();
  TempDir dir;
  TestCA ca(dir.Path());
  for (const bool viaProxy : {false, true}) {
    SCOPED_TRACE(viaProxy ? "proxy" : "server");
    auto client = NewClient(ca.CAFile());
    client->SetReplyTimeout(300);
    std::string host = "127.0.0.1";
    int port = full.Port();
    if (viaProxy) {
      client->Proxy().SetEnabled(true);
      client->Proxy().SetHost("127.0.0.1");
      client->Proxy().SetPort(full.Port());
      client->Proxy().SetProxyType(pxySocks5);
      port = 443;
    }
    std::string cause;
    RunBounded("a connect to a full accept queue", std::chrono::seconds(20), [&] {
      try {
        client->Get("https://" + host + ":" + std::to_string(port) + "/echo");
      } catch (const EConnectError& e) {
        cause = e.Cause();
      }
    });
    EXPECT_EQ(cause, viaProxy ? "proxy 127.0.0.1:" + std::to_string(full.Port()) + ": no answer within 300 ms"
                              : "no answer within 300 ms");
  }
}

// ---------------------------------------------------------------- exception types

// A handler's own kind of error.
class EHandlerFailure : public Exception {
 public:
  using Exception::Exception;
};

TEST(ClientExceptionEvent, TheHandlerGetsTheErrorAsRaised) {
  H2Peer peer;
  PeerProcess proxy(
      {PeerPython(), PeerScript("proxy_peer.py"), "--mode", "socks5", "--username", "u", "--password", "right"},
      peer.Dir->Path());
  const int closed = FreePort();
  struct Case {
    std::string Name;
    std::function<void(TqorHTTPClient&)> Setup;
    std::string URL;
    std::string Kind;
  };
  const std::vector<Case> cases = {
      {"refused connect", [](TqorHTTPClient&) {}, "https://127.0.0.1:" + std::to_string(closed) + "/", "connect"},
      {"refused proxy login",
       [&](TqorHTTPClient& c) {
         c.Proxy().SetEnabled(true);
         c.Proxy().SetHost("127.0.0.1");
         c.Proxy().SetPort(proxy.Port());
         c.Proxy().SetProxyType(pxySocks5);
         c.Proxy().SetUsername("u");
         c.Proxy().SetPassword("wrong");
       },
       peer.URL("/echo"), "proxy login"},
      {"a handler's error on a live connection",
       [](TqorHTTPClient& c) {
         c.SetOnHTTP2RSTStream([](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RSTStreamProperty&) {
           throw EHandlerFailure("the handler refused the reset");
         });
       },
       peer.URL("/rst/8"), "handler"},
  };
  for (const bool mainThread : {false, true}) {
    std::shared_ptr<TqorPumpDispatcher> dispatcher;
    if (mainThread) {
      dispatcher = std::make_shared<TqorPumpDispatcher>();
      qorSetMainThreadDispatcher(dispatcher);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name + (mainThread ? ", handed to the main thread" : ", where it arises"));
      auto client = NewClient(peer.CA->CAFile());
      if (mainThread) client->SetNotifyEvents(neAsynchronous);
      c.Setup(*client);
      std::mutex m;
      std::vector<std::string> kinds, texts;
      client->SetOnHTTP2Exception([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const Exception& e) {
        std::string kind = typeid(e).name();
        if (auto* ce = dynamic_cast<const EConnectError*>(&e))
          kind = "connect " + ce->Details();
        else if (dynamic_cast<const EProxyAuthenticationError*>(&e))
          kind = "proxy login";
        else if (dynamic_cast<const EHandlerFailure*>(&e))
          kind = "handler";
        std::lock_guard l(m);
        kinds.push_back(kind);
        texts.push_back(e.what());
      });
      try {
        client->Get(c.URL);
      } catch (const Exception&) {
      }
      const auto seen = [&] {
        std::lock_guard l(m);
        return !kinds.empty();
      };
      const bool raised = dispatcher ? dispatcher->PumpUntil(seen, std::chrono::seconds(10)) : WaitUntil(seen);
      ASSERT_TRUE(raised);
      std::lock_guard l(m);
      ASSERT_EQ(kinds.size(), 1u);
      if (c.Kind == "connect") {
        EXPECT_EQ(kinds[0], "connect 127.0.0.1:" + std::to_string(closed) + ": connection refused");
        // The words of the failing step, as before.
        EXPECT_NE(texts[0].find("Connection refused"), std::string::npos) << texts[0];
      } else {
        EXPECT_EQ(kinds[0], c.Kind);
      }
    }
    if (dispatcher) {
      dispatcher->Shutdown();
      qorSetMainThreadDispatcher(nullptr);
    }
  }
}

// ---------------------------------------------------------------- host switch

TEST(ClientHostSwitch, AHostSwitchInABeforeRequestHandlerOnTheMainThreadDoesNotHang) {
  // The worker sends a queued request; its BeforeRequest runs on the main
  // thread, which the worker waits for; the handler sends to another server,
  // which stops the worker for the host switch.
  H2Peer first;
  PeerProcess second({PeerPython(), PeerScript("h2_peer.py"), "--cert", first.Cert, "--key", first.Key},
                     first.Dir->Path());
  bool switched = false;
  std::string otherReply;
  RunBounded("a host switch from BeforeRequest on the main thread", std::chrono::seconds(30), [&] {
    auto dispatcher = std::make_shared<TqorPumpDispatcher>();
    qorSetMainThreadDispatcher(dispatcher);
    {
      auto client = NewClient(first.CA->CAFile());
      client->SetNotifyEvents(neAsynchronous);
      std::atomic<bool> armed{true};
      client->SetOnHTTP2BeforeRequest([&](TqorPersistent*, TqorHTTP2ConnectionClient*, TqorStringList&) {
        if (!armed.exchange(false)) return;
        otherReply = client->Get("https://localhost:" + std::to_string(second.Port()) + "/echo?switched");
        switched = true;
      });
      client->GetAsync(first.URL("/echo?queued"));
      dispatcher->PumpUntil([&] { return switched; }, std::chrono::seconds(20));
      // Whatever the old worker still hands over runs before the client goes.
      dispatcher->PumpUntil([] { return false; }, std::chrono::milliseconds(200));
    }
    dispatcher->Shutdown();
    qorSetMainThreadDispatcher(nullptr);
  });
  ASSERT_TRUE(switched);
  const auto rec = nlohmann::json::parse(otherReply, nullptr, false);
  ASSERT_TRUE(rec.is_object()) << otherReply;
  EXPECT_EQ(rec["path"], "/echo?switched");
}

// Counts the calls handed to the main thread.
class CountingDispatcher : public TqorPumpDispatcher {
 public:
  void Queue(std::function<void()> Call) override {
    ++Calls;
    TqorPumpDispatcher::Queue(std::move(Call));
  }
  void Synchronize(std::function<void()> Call) override {
    ++Calls;
    TqorPumpDispatcher::Synchronize(std::move(Call));
  }
  std::atomic<int> Calls{0};
};

TEST(ClientHostSwitch, AClientDestroyedWhileItsWorkerWaitsForTheMainThreadDoesNotHang) {
  // The worker waits for the main thread to run BeforeRequest of a queued
  // request; the main thread, without running it, destroys the client,
  // which joins the worker.
  H2Peer peer;
  bool destroyed = false;
  RunBounded("destroying a client whose worker waits for the main thread", std::chrono::seconds(30), [&] {
    auto dispatcher = std::make_shared<CountingDispatcher>();
    qorSetMainThreadDispatcher(dispatcher);
    {
      auto client = NewClient(peer.CA->CAFile());
      client->SetNotifyEvents(neAsynchronous);
      client->SetOnHTTP2BeforeRequest([](TqorPersistent*, TqorHTTP2ConnectionClient*, TqorStringList&) {});
      ASSERT_FALSE(client->Get(peer.URL("/echo?connected")).empty());
      dispatcher->Calls = 0;
      client->GetAsync(peer.URL("/echo?queued"));
      ASSERT_TRUE(WaitUntil([&] { return dispatcher->Calls.load() > 0; }));
    }
    destroyed = true;
    dispatcher->Shutdown();
    qorSetMainThreadDispatcher(nullptr);
  });
  EXPECT_TRUE(destroyed);
}

// ---------------------------------------------------------------- hand-over in bursts

TEST(ClientHandOver, ABurstOfRepliesWakesTheMainThreadOnceAndRaisesEachReplyOnce) {
  // Replies that come while the main thread has not run the first hand-over
  // join it: fewer calls queued than replies, every reply raised once.
  H2Peer peer;
  constexpr int kRequests = 20;
  std::vector<std::string> paths;
  int queuedForBurst = -1;
  RunBounded("a burst of replies handed to the main thread", std::chrono::seconds(30), [&] {
    auto dispatcher = std::make_shared<CountingDispatcher>();
    qorSetMainThreadDispatcher(dispatcher);
    {
      auto client = NewClient(peer.CA->CAFile());
      client->SetNotifyEvents(neAsynchronous);
      client->SetOnHTTP2Response([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty& r,
                                     const TqorHTTP2ResponseProperty&) { paths.push_back(r.URL); });
      ASSERT_FALSE(client->Get(peer.URL("/echo?connected")).empty());
      dispatcher->Pump();
      paths.clear();
      dispatcher->Calls = 0;
      for (int i = 0; i < kRequests; ++i) client->GetAsync(peer.URL("/echo?n=" + std::to_string(i)));
      // All answered (each is handed over as it is retired) before the main thread runs any.
      ASSERT_TRUE(WaitUntil([&] { return client->QueuedRequestCount() + client->PendingRequestCount() == 0; }));
      ASSERT_TRUE(dispatcher->PumpUntil([&] { return paths.size() == static_cast<size_t>(kRequests); },
                                        std::chrono::seconds(20)));
      queuedForBurst = dispatcher->Calls.load();
    }
    dispatcher->Shutdown();
    qorSetMainThreadDispatcher(nullptr);
  });
  ASSERT_EQ(paths.size(), static_cast<size_t>(kRequests));
  std::vector<std::string> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "a reply raised twice";
  EXPECT_GT(queuedForBurst, 0);
  EXPECT_LT(queuedForBurst, kRequests);
}

}  // namespace
