// Transport options of the request client: proxies, the traffic log, the
// heartbeat and watchdog timers, TCP-level connect/disconnect, and a check
// against nghttpd (with TLS and in clear text).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "h2_peer_fixture.h"
#include "http/qorHTTP_Client.h"

extern char** environ;

namespace {

bool PortAccepts(int port, bool v6 = false) {
  int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(s);
  return ok;
}

// A server program we did not write, started for one test.
class Spawned {
 public:
  explicit Spawned(const std::vector<std::string>& argv, const std::string& logFile) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawnp(&FPid, args[0], &fa, nullptr, args.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Spawned() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGTERM);
    int st;
    ::waitpid(FPid, &st, 0);
  }
  bool Started() const { return FPid > 0; }

 private:
  pid_t FPid = -1;
};

// ---------------------------------------------------------------- proxies

TEST(ClientProxy, RequestsTunnelThroughEveryProxyKind) {
  H2Peer peer;
  struct Case {
    std::string Mode;
    TwsProxy Type;
    std::string User, Password;
  };
  const std::vector<Case> cases = {{"connect", pxyHTTP, "", ""},  {"connect", pxyHTTP, "alice", "s3cret"},
                                   {"socks4", pxySocks4, "", ""}, {"socks4a", pxySocks4A, "bob", ""},
                                   {"socks5", pxySocks5, "", ""}, {"socks5", pxySocks5, "carol", "pw"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mode + " " + c.User);
    const std::string rec = peer.Dir->File("proxy-" + c.Mode + c.User + ".jsonl");
    std::vector<std::string> argv = {PeerPython(), PeerScript("proxy_peer.py"), "--mode", c.Mode, "--record", rec};
    if (!c.User.empty()) argv.insert(argv.end(), {"--username", c.User, "--password", c.Password});
    PeerProcess proxy(argv, peer.Dir->Path());
    auto client = NewClient(peer.CA->CAFile());
    client->Proxy().SetEnabled(true);
    client->Proxy().SetHost("127.0.0.1");
    client->Proxy().SetPort(proxy.Port());
    client->Proxy().SetProxyType(c.Type);
    client->Proxy().SetUsername(c.User);
    client->Proxy().SetPassword(c.Password);
    const std::string reply = client->Get(peer.URL("/echo?via=" + c.Mode));
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(nlohmann::json::parse(reply)["authority"], "localhost");
    const std::string text = ReadFile(rec);
    auto line = nlohmann::json::parse(text.substr(0, text.find('\n')));
    EXPECT_EQ(line["target_port"], peer.Port());
    EXPECT_EQ(line["auth_ok"], true);
    EXPECT_EQ(line["result"], "ok");
    if (c.Type == pxySocks4)
      EXPECT_EQ(line["target_host"], "127.0.0.1");  // SOCKS 4 resolves locally
    else
      EXPECT_EQ(line["target_host"], "localhost");
  }
}

TEST(ClientProxy, ARefusingProxyIsAConnectFailure) {
  H2Peer peer;
  PeerProcess proxy(
      {PeerPython(), PeerScript("proxy_peer.py"), "--mode", "socks5", "--username", "u", "--password", "right"},
      peer.Dir->Path());
  auto client = NewClient(peer.CA->CAFile());
  std::mutex m;
  std::vector<std::string> errors;
  client->SetOnHTTP2Exception([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const Exception& e) {
    std::lock_guard l(m);
    errors.push_back(e.what());
  });
  client->Proxy().SetEnabled(true);
  client->Proxy().SetHost("127.0.0.1");
  client->Proxy().SetPort(proxy.Port());
  client->Proxy().SetProxyType(pxySocks5);
  client->Proxy().SetUsername("u");
  client->Proxy().SetPassword("wrong");
  EXPECT_THROW(client->Get(peer.URL("/echo")), Exception);
  std::lock_guard l(m);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("SOCKS 5 proxy refused the credentials."), std::string::npos) << errors[0];
  EXPECT_EQ(errors[0].find("wrong"), std::string::npos);
}

// ---------------------------------------------------------------- traffic log

TEST(ClientLog, TheTrafficLogHoldsReadableFramesWithSecretsMasked) {
  H2Peer peer;
  const std::string file = peer.Dir->File("traffic.log");
  auto client = NewClient(peer.CA->CAFile());
  client->LogFile().SetEnabled(true);
  client->LogFile().SetFileName(file);
  client->Request().CustomHeaders().Add("Authorization: Bearer TOKEN-SECRET-1");
  TqorMemoryStream body(R"({"assertion":"ASSERT-SECRET-2","grant_type":"x","client_secret":"CS-SECRET-3"})");
  const std::string reply = client->Post(peer.URL("/echo?log"), &body);
  ASSERT_FALSE(reply.empty());
  ASSERT_TRUE(client->Disconnect(10000));
  const std::string log = ReadFile(file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(log.rfind("Stat Connected.\r\n", 0), 0u);
  EXPECT_TRUE(log.ends_with("Stat Disconnected.\r\n"));
  for (const char* secret : {"TOKEN-SECRET-1", "ASSERT-SECRET-2", "CS-SECRET-3"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  // The peer echoes the request (with the bearer token) back: masked there too.
  EXPECT_NE(reply.find("TOKEN-SECRET-1"), std::string::npos);
  EXPECT_NE(log.find("authorization: Bearer ***"), std::string::npos);
  EXPECT_NE(log.find("\"assertion\":\"***\""), std::string::npos);
  EXPECT_NE(log.find("\"grant_type\":\"x\""), std::string::npos);
  EXPECT_NE(log.find(": HEADERS stream=1"), std::string::npos);
  EXPECT_NE(log.find(":path: /echo?log"), std::string::npos);
  EXPECT_NE(log.find("Recv "), std::string::npos);
  // Every line ends with CR LF and no bare LF.
  size_t pos = 0, lines = 0;
  while ((pos = log.find('\n', pos)) != std::string::npos) {
    ASSERT_GT(pos, 0u);
    EXPECT_EQ(log[pos - 1], '\r');
    ++pos;
    ++lines;
  }
  EXPECT_GT(lines, 8u);
}

TEST(ClientLog, ALogWithoutFileNameWritesNothingAndTheNameChangesOnlyWhileOff) {
  TqorTCPLogIntercept log;
  TempDir dir;
  log.SetActive(true);  // no name yet
  EXPECT_FALSE(log.Active());
  log.SetFileName(dir.File("a.log"));
  log.SetActive(true);
  log.SetFileName(dir.File("b.log"));  // ignored while active
  log.Stat("Connected.");
  log.SetActive(false);
  EXPECT_EQ(ReadFile(dir.File("a.log")), "Stat Connected.\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("b.log")));
  log.SetFileName(dir.File("b.log"));
  log.SetActive(true);
  log.Stat("Disconnected.");
  log.SetActive(false);
  EXPECT_EQ(ReadFile(dir.File("b.log")), "Stat Disconnected.\r\n");
}

// ---------------------------------------------------------------- timers and TCP-level calls

TEST(ClientTimers, TheHeartBeatPingsTheConnection) {
  H2Peer peer;
  auto client = NewClient(peer.CA->CAFile());
  client->HeartBeat().SetEnabled(true);
  client->HeartBeat().SetInterval(1);
  auto rec = nlohmann::json::parse(client->Get(peer.URL("/echo?hb")));
  auto ping = peer.WaitFor([&](const nlohmann::json& j) { return j["event"] == "ping" && j["conn"] == rec["conn"]; }, 0,
                           std::chrono::seconds(5));
  EXPECT_FALSE(ping.is_null());
}

TEST(ClientTimers, TheHeartBeatCanWaitForQuietIntervals) {
  H2Peer peer;
  auto client = NewClient(peer.CA->CAFile());
  client->HeartBeat().SetEnabled(true);
  client->HeartBeat().SetInterval(1);
  client->HeartBeat().SetHeartBeatType(hbtOnlyIfNoMsgRcvInterval);
  auto rec = nlohmann::json::parse(client->Get(peer.URL("/echo?quiet")));
  auto pinged = [&] { return peer.Count("ping") > 0; };
  // Traffic every 300 ms keeps it quiet.
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(client->Get(peer.URL("/echo?busy")).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_FALSE(pinged());
  EXPECT_TRUE(WaitUntil(pinged, std::chrono::seconds(4)));
}

TEST(ClientTimers, TheWatchDogStopsAfterItsAttempts) {
  auto client = NewClient("");
  client->WatchDog().SetEnabled(true);
  client->WatchDog().SetInterval(1);
  client->WatchDog().SetAttempts(2);
  std::atomic<int> errors{0};
  client->SetOnHTTP2Exception([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const Exception&) { ++errors; });
  client->SetHost("127.0.0.1");
  client->SetPort(FreePort());
  client->SetActive(true);
  EXPECT_FALSE(client->Active());
  EXPECT_TRUE(client->WatchDogRunning());
  ASSERT_TRUE(WaitUntil([&] { return errors.load() == 3; }, std::chrono::seconds(6)));
  EXPECT_TRUE(WaitUntil([&] { return !client->WatchDogRunning(); }, std::chrono::seconds(2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(client->WatchDogTicks(), 2);
  EXPECT_EQ(errors.load(), 3);  // the first attempt and two reconnect ticks
}

TEST(ClientTimers, TheWatchDogReconnectsAfterThePeerDropped) {
  H2Peer peer;
  auto client = NewClient(peer.CA->CAFile());
  client->WatchDog().SetEnabled(true);
  client->WatchDog().SetInterval(1);
  auto first = nlohmann::json::parse(client->Get(peer.URL("/echo?wd")));
  EXPECT_EQ(client->Get(peer.URL("/drop?wd")), "");
  auto second =
      peer.WaitFor([&](const nlohmann::json& j) { return j["event"] == "connect" && j["conn"] != first["conn"]; }, 0,
                   std::chrono::seconds(5));
  ASSERT_FALSE(second.is_null());
  EXPECT_TRUE(WaitUntil([&] { return client->Active(); }));
  EXPECT_FALSE(client->WatchDogRunning());
}

TEST(ClientTCP, ConnectAndDisconnectWithTimeouts) {
  H2Peer peer;
  auto client = NewClient(peer.CA->CAFile());
  client->SetHost("localhost");
  client->SetPort(peer.Port());
  EXPECT_FALSE(client->Connect(0));  // a limit that is not above 0
  ASSERT_TRUE(client->Active());
  EXPECT_TRUE(client->Connect(10000));
  EXPECT_NE(client->HTTP2Connection(), nullptr);
  EXPECT_TRUE(client->Disconnect(10000));
  EXPECT_FALSE(client->Active());
  EXPECT_EQ(client->HTTP2Connection(), nullptr);
  EXPECT_FALSE(peer.WaitFor([](const nlohmann::json& j) { return j["event"] == "close"; }).is_null());
}

TEST(ClientTCP, TheLocalPortComesFromTheBoundRange) {
  // A bare listener: it only notes the client's source port.
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  const int lo = FreePort();
  auto client = NewClient("");
  client->SetReadTimeout(300);  // the listener never speaks TLS
  client->SetHost("127.0.0.1");
  client->SetPort(ntohs(a.sin_port));
  client->SetBoundPortMin(lo);
  client->SetBoundPortMax(lo);
  std::thread t([&] { client->SetActive(true); });
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  const int cs = ::accept(ls, reinterpret_cast<sockaddr*>(&peer), &plen);
  t.join();
  EXPECT_EQ(ntohs(peer.sin_port), lo);
  EXPECT_FALSE(client->Active());
  ::close(cs);
  ::close(ls);
}

// ---------------------------------------------------------------- nghttpd

TEST(ClientInterop, NghttpdServesOurRequestsWithTLSAndInClearText) {
  TempDir dir;
  TestCA ca(dir.Path());
  auto srv = ca.IssueServer("nghttpd");
  std::filesystem::create_directory(dir.Path() / "htdocs");
  WriteFile(dir.File("htdocs/hello.txt"), "hello from nghttpd");
  struct Case {
    bool TLS;
    TqorIPVersion IP;
  };
  for (const auto& [tls, ip] : {Case{true, ipv4}, Case{false, ipv4}}) {
    SCOPED_TRACE(std::string(tls ? "tls" : "clear text") + (ip == ipv6 ? " ipv6" : ""));
    const int port = FreePort();
    std::vector<std::string> argv = {"nghttpd",          "-a",           ip == ipv6 ? "::1" : "127.0.0.1", "-d",
                                     dir.File("htdocs"), "--echo-upload"};
    if (tls)
      argv.insert(argv.end(), {std::to_string(port), srv.second, srv.first});
    else
      argv.insert(argv.end(), {"--no-tls", std::to_string(port)});
    Spawned server(argv, dir.File("nghttpd.log"));
    ASSERT_TRUE(server.Started());
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port, ip == ipv6); }));
    auto client = NewClient(ca.CAFile());
    client->SetTLS(tls);
    client->SetIPVersion(ip);
    const std::string base = "https://localhost:" + std::to_string(port);
    EXPECT_EQ(client->Get(base + "/hello.txt"), "hello from nghttpd");
    EXPECT_EQ(client->Response()->Status(), 200);
    TqorMemoryStream body(R"({"k":"v"})");
    EXPECT_EQ(client->Post(base + "/hello.txt", &body), R"({"k":"v"})");
    client->Get(base + "/missing");
    EXPECT_EQ(client->Response()->Status(), 404);
  }
}

TEST(ClientInterop, IPv6ConnectsAndChecksTheAddressInTheCertificate) {
  TempDir dir;
  TestCA ca(dir.Path());
  std::filesystem::create_directory(dir.Path() / "htdocs");
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "certificate names ::1" : "certificate without ::1");
    auto srv = named ? ca.IssueServer("v6", {"localhost"}, {"127.0.0.1", "::1"}) : ca.IssueServer("v4only");
    const int port = FreePort();
    Spawned server({"nghttpd", "-a", "::1", "-d", dir.File("htdocs"), std::to_string(port), srv.second, srv.first},
                   dir.File("nghttpd6.log"));
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port, true); }));
    auto client = NewClient(ca.CAFile());
    client->SetIPVersion(ipv6);
    client->SetHost("::1");
    client->SetPort(port);
    EXPECT_EQ(client->Connect(10000), named);
    EXPECT_EQ(client->NegotiatedALPN(), named ? "h2" : "");
  }
}

}  // namespace
