// When the transport goes wrong: a peer that ends the connection abruptly,
// a GOAWAY right before the next send, requests that get no reply and
// connects that fail. What the caller learns, and what the peer saw.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include "common/qorBase_Classes.h"
#include "h2_peer_fixture.h"
#include "http/qorHTTP_Client.h"

namespace {

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

using ClientFaults = H2PeerSuite;

TEST_F(ClientFaults, APeerThatEndsTheConnectionAbruptlyCostsOneEmptyReplyAndTheNextCallReconnects) {
  ExpectDefaultSIGPIPE();
  struct Case {
    std::string Path;
    bool Replied;  // the answer came before the connection ended
  };
  const std::vector<Case> cases = {
      {"/reset", false},        // TCP reset mid-reply
      {"/fin", false},          // FIN mid-reply, no close_notify
      {"/idle-close/0", true},  // the kept connection closed after its reply
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const std::string first = Client->Get(Peer->URL("/echo?before" + c.Path));
    ASSERT_FALSE(first.empty()) << Client->NoReplyReason();
    auto before = nlohmann::json::parse(first);
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = Client->Get(Peer->URL(c.Path));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (c.Replied) {
      EXPECT_EQ(nlohmann::json::parse(reply)["path"], c.Path);
      EXPECT_EQ(Client->NoReplyReason(), "");
    } else {
      EXPECT_EQ(reply, "");
      EXPECT_TRUE(StartsWith(Client->NoReplyReason(), "The connection closed before the reply came"))
          << Client->NoReplyReason();
    }
    ASSERT_TRUE(WaitUntil([&] { return Client->HTTP2Connection() == nullptr; }));
    const std::string next = Client->Get(Peer->URL("/echo?after" + c.Path));
    ASSERT_FALSE(next.empty()) << Client->NoReplyReason();
    EXPECT_NE(nlohmann::json::parse(next)["conn"], before["conn"]);
    EXPECT_EQ(Client->NoReplyReason(), "");
  }
  // The library left the host's signal handling as it was.
  ExpectDefaultSIGPIPE();
}

TEST_F(ClientFaults, AFailureWithTheOrderlyCloseTextIsStillAFailure) {
  // An event handler on the I/O thread fails while the reply is read, with
  // the very text the orderly close carries: the connection ends as failed.
  const std::string text = "Connection Closed Gracefully.";
  std::mutex m;
  std::vector<std::string> errors;
  Client->SetOnHTTP2RSTStream(
      [&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RSTStreamProperty&) { throw Exception(text); });
  Client->SetOnHTTP2Exception([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const Exception& e) {
    std::lock_guard l(m);
    errors.push_back(e.what());
  });
  EXPECT_EQ(Client->Get(Peer->URL("/rst/8")), "");
  ASSERT_TRUE(WaitUntil([&] { return Client->HTTP2Connection() == nullptr; }));
  std::lock_guard l(m);
  EXPECT_EQ(errors, std::vector<std::string>{text});
}

TEST(ClientGoAway, EverySendRightAfterAServerGoAwayReachesTheServer) {
  H2Peer peer;  // its own record: every request line counts
  auto client = NewClient(peer.CA->CAFile());
  constexpr int kSends = 100;
  std::vector<int> lost;
  for (int i = 0; i < kSends; ++i) {
    const std::string path = "/echo-goaway?i=" + std::to_string(i);
    const std::string reply = client->Get(peer.URL(path));
    if (reply.empty() || nlohmann::json::parse(reply)["path"] != path) lost.push_back(i);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kSends << " lost, the first " << lost[0] << ": "
                            << client->NoReplyReason();
  std::set<std::string> received;
  for (auto& j : peer.Lines())
    if (j["event"] == "request") received.insert(j["path"].get<std::string>());
  EXPECT_EQ(received.size(), static_cast<size_t>(kSends));
  // Each went out on a connection of its own, opened after the GOAWAY.
  EXPECT_GE(peer.Count("connect"), static_cast<size_t>(kSends));
}

TEST_F(ClientFaults, ARequestStoppedByAGoAwayBeforeItLeftGoesOutOnANewConnection) {
  auto first = nlohmann::json::parse(Client->Get(Peer->URL("/echo?first")));
  std::atomic<bool> armed{true};
  Client->SetOnHTTP2BeforeRequest([&](TqorPersistent*, TqorHTTP2ConnectionClient* conn, TqorStringList&) {
    if (!armed.exchange(false)) return;
    // The header list is built, the frames not yet queued: now the server
    // sends GOAWAY (asked for by a queued request on the same connection,
    // which it answers first).
    Client->GetAsync(Peer->URL("/goaway-later/0"));
    EXPECT_TRUE(WaitUntil([&] { return conn->GoingAway(); }));
  });
  const std::string reply = Client->Get(Peer->URL("/echo?stopped"));
  ASSERT_FALSE(reply.empty()) << Client->NoReplyReason();
  auto rec = nlohmann::json::parse(reply);
  EXPECT_EQ(rec["path"], "/echo?stopped");
  EXPECT_NE(rec["conn"], first["conn"]);
  EXPECT_EQ(Client->NoReplyReason(), "");
  size_t seen = 0;
  for (auto& j : Peer->Lines())
    if (j["event"] == "request" && j["path"] == "/echo?stopped") ++seen;
  EXPECT_EQ(seen, 1u);
}

TEST_F(ClientFaults, NoReplyReasonsTellWhyNothingCameAndAReplyClearsThem) {
  bool throwInBeforeRequest = false;
  Client->SetOnHTTP2BeforeRequest([&](TqorPersistent*, TqorHTTP2ConnectionClient*, TqorStringList&) {
    if (throwInBeforeRequest) throw Exception("header list refused");
  });
  struct Case {
    std::string Name, URL, Reason;
    bool Exact;
  };
  const std::vector<Case> cases = {
      {"reset stream", Peer->URL("/rst/2"), "The server reset the stream (code 2)", true},
      {"GOAWAY", Peer->URL("/goaway/0"), "The server closed the connection (GOAWAY)", true},
      {"dead connection", Peer->URL("/drop"), "The connection closed before the reply came", false},
      {"no host in the URL", "nohost", "Not sent: the URL names no server", true},
      {"absorbed exception", Peer->URL("/echo?throw"), "header list refused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Connected and with a reply of its own first, so nothing stale hides.
    ASSERT_EQ(Client->Get(Peer->URL("/status/500")), "status 500");
    ASSERT_EQ(Client->NoReplyReason(), "");
    ASSERT_NE(Client->Response(), nullptr);
    ASSERT_EQ(Client->Response()->Status(), 500);
    throwInBeforeRequest = c.Name == "absorbed exception";
    EXPECT_EQ(Client->Get(c.URL), "");
    throwInBeforeRequest = false;
    const std::string reason = Client->NoReplyReason();
    if (c.Exact)
      EXPECT_EQ(reason, c.Reason);
    else
      EXPECT_TRUE(StartsWith(reason, c.Reason)) << reason;
    // Where the connection lives on, its record says: no reply, and why.
    if (auto* r = Client->Response(); r && c.Name == "reset stream") {
      EXPECT_EQ(r->Status(), 0);
      EXPECT_EQ(r->Reason(), c.Reason);
    }
  }
  EXPECT_EQ(Client->Get(Peer->URL("/status/404")), "status 404");
  EXPECT_EQ(Client->NoReplyReason(), "");
  ASSERT_NE(Client->Response(), nullptr);
  EXPECT_EQ(Client->Response()->Reason(), "");
}

TEST(ClientConnectCauses, CannotConnectNamesHostPortAndTheCause) {
  TempDir dir;
  TestCA ca(dir.Path());
  const auto cert = ca.IssueServer("peer");
  PeerProcess plain({PeerPython(), PeerScript("h2_peer.py"), "--cert", cert.first, "--key", cert.second}, dir.Path());
  PeerProcess noH2(
      {PeerPython(), PeerScript("h2_peer.py"), "--cert", cert.first, "--key", cert.second, "--alpn", "http/1.1"},
      dir.Path());
  Listener silent(16);  // completes TCP, never speaks TLS
  Listener full(0);
  full.Fill();
  const int closed = FreePort();
  struct Case {
    std::string Name, Host;
    int Port;
    std::function<void(TqorHTTPClient&)> Setup;
    std::string Cause;
  };
  // A name that resolves nowhere is left out: its lookup would ask a name
  // server off this machine.
  const std::vector<Case> cases = {
      {"refused", "127.0.0.1", closed, [](TqorHTTPClient&) {}, "connection refused"},
      {"untrusted certificate", "localhost", plain.Port(),
       [](TqorHTTPClient& c) { c.TLSOptions().SetRootCertFile(""); },
       "TLS certificate verification failed: unable to get local issuer certificate"},
      {"no h2", "localhost", noH2.Port(), [](TqorHTTPClient&) {}, "the server does not offer HTTP/2 (ALPN h2)"},
      {"no TLS answer", "127.0.0.1", silent.Port(), [](TqorHTTPClient& c) { c.SetReadTimeout(300); },
       "the TLS handshake got no answer within 300 ms"},
      {"connect time-out", "127.0.0.1", full.Port(), [](TqorHTTPClient& c) { c.SetConnectTimeout(300); },
       "no answer within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto client = NewClient(ca.CAFile());
    c.Setup(*client);
    const std::string url = "https://" + c.Host + ":" + std::to_string(c.Port) + "/echo";
    try {
      client->Get(url);
      ADD_FAILURE() << "no exception";
    } catch (const EConnectError& e) {
      EXPECT_STREQ(e.what(), "Cannot connect to server.");
      EXPECT_EQ(e.Host(), c.Host);
      EXPECT_EQ(e.Port(), c.Port);
      EXPECT_EQ(e.Cause(), c.Cause);
      EXPECT_EQ(e.Details(), c.Host + ":" + std::to_string(c.Port) + ": " + c.Cause);
      EXPECT_NE(client->NoReplyReason().find(c.Cause), std::string::npos) << client->NoReplyReason();
    }
  }
}

}  // namespace
