// Transport options of the request client: proxies, the traffic log, the
// heartbeat and watchdog timers, TCP-level connect/disconnect, and a check
// against nghttpd (with TLS and in clear text).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "h2_peer_fixture.h"
#include "http/qorHTTP_Client.h"
#include "http/qorTCP_TLSContext.h"

// Tests here aim a client at a peer on the loopback interface (a scripted peer, an installed
// proxy, nghttpd or a raw socket), drive it through its verbs or by connecting it, and compare the
// replies and errors with what its callbacks and the other side recorded. The helpers start those
// peers, wait until their ports accept, and collect callbacks under a lock. Options are set before
// the connect they are meant to affect, and ports are taken from FreePort or from the kernel. The
// idle and wake-up tests read per-thread counters under /proc, so they depend on Linux and on the
// I/O thread's name.
extern char** environ;

namespace {

// Probes with a real connect to loopback and closes it at once, so a server under test sees one
// short connection that carries no data. The family matters: a server bound to ::1 refuses the
// IPv4 probe, and a caller waiting on the wrong one would run into its time limit.
bool PortAccepts(int port, bool v6 = false) {
  int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  // Storage large enough for both address families, zeroed so that the fields not set below are 0.
  // len carries the size of the structure really filled in, which connect() needs along with the
  // family.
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
  // Starts argv[0], looked up in PATH, with its output going to logFile. The pointers in args
  // refer to the strings of argv, which outlive the spawn call; the const_cast merely meets the
  // signature. The closing nullptr ends the list, as exec requires.
  explicit Spawned(const std::vector<std::string>& argv, const std::string& logFile) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both descriptors append. They are opened separately and so have separate offsets; without
    // O_APPEND the two streams would write over each other, and a second server using the same log
    // would overwrite the first one's lines.
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // posix_spawnp returns an error number and leaves the pid unspecified on failure, so FPid is
    // put back to -1, the value that Started() and the destructor test for.
    if (posix_spawnp(&FPid, args[0], &fa, nullptr, args.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Ends the program and reaps it, so that no zombie stays behind and its port is released before
  // the test goes on. The guard is needed: kill() with a pid of -1 would signal every process this
  // user may signal. The wait has no limit, so the program must end on SIGTERM.
  ~Spawned() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGTERM);
    int st;
    ::waitpid(FPid, &st, 0);
  }
  // Tells that a process was created, not that it serves yet. Callers therefore also wait for
  // PortAccepts before they send a client there.
  bool Started() const { return FPid > 0; }

 private:
  pid_t FPid = -1;
};

// A loopback listener that accepts only when the test does.
struct BareListener {
  int Fd = -1;
  int Port = 0;
  // Binds to port 0 so that the kernel picks a free one, then reads it back. Port stays 0 if a
  // step fails, which the tests assert against. The kernel completes TCP handshakes into the
  // backlog, so a client's connect succeeds even if nobody calls accept.
  BareListener() {
    Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(Fd, 8) == 0 &&
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      Port = ntohs(a.sin_port);
  }
  ~BareListener() { ::close(Fd); }
  // A copy would hold the same descriptor, and the second destructor would close a number that may
  // by then belong to another socket.
  BareListener(const BareListener&) = delete;
  BareListener& operator=(const BareListener&) = delete;
};

// An installed program by name, or empty.
std::string FindProgram(const std::string& Name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/usr/sbin";
  // Daemons are often installed here while an ordinary user's PATH leaves it out. If PATH has it
  // already, the directory is merely looked at twice.
  dirs += ":/usr/sbin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    // For the last entry find() gives npos, which min() turns into the end of the string. With
    // "/a::/b" the entries run from 0 to 2, from 3 to 3 and from 4 to 6.
    const size_t end = std::min(dirs.find(':', pos), dirs.size());
    const std::string candidate = dirs.substr(pos, end - pos) + "/" + Name;
    // An empty entry (end equal to pos) is passed over; it would otherwise make a candidate in the
    // root directory.
    if (end > pos && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    // After the last entry this is one past the size, which ends the loop.
    pos = end + 1;
  }
  return {};
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". Needle must not be empty,
// since the search moves on by its length.
size_t CountLines(const std::string& Text, const std::string& Needle) {
  size_t n = 0;
  for (size_t pos = 0; (pos = Text.find(Needle, pos)) != std::string::npos; pos += Needle.size()) ++n;
  return n;
}

// A proxy program from the system, on a free loopback port with its own
// configuration; what it saw is in its log.
struct SystemProxy {
  // The path of the log, not its text; tests read the file when they need it.
  std::string Log;
  int Port = 0;
  // Owns the running proxy: when the SystemProxy goes, the process is stopped and reaped.
  std::unique_ptr<Spawned> Process;

  // Gives null both when the program is not installed and when it never accepted a connection.
  // Callers treat the two alike and name the proxy in their skip message. On the second path the
  // return destroys p, which stops a process that did start.
  static std::unique_ptr<SystemProxy> Tinyproxy(const TempDir& Dir, const std::string& User,
                                                const std::string& Password) {
    const std::string bin = FindProgram("tinyproxy");
    if (bin.empty()) return nullptr;
    auto p = std::make_unique<SystemProxy>();
    p->Port = FreePort();
    // The port in the file names keeps apart the proxies that one test starts in the same folder.
    p->Log = Dir.File("tinyproxy-" + std::to_string(p->Port) + ".log");
    const std::string conf = Dir.File("tinyproxy-" + std::to_string(p->Port) + ".conf");
    WriteFile(conf, "Port " + std::to_string(p->Port) + "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" + p->Log +
                        "\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\nBasicAuth " + User + " " + Password +
                        "\n");
    // With -d tinyproxy stays in the foreground, so the pid held by Spawned is the server itself
    // and SIGTERM reaches it. Its standard output goes to a separate file, away from the log that
    // is counted.
    p->Process = std::make_unique<Spawned>(std::vector<std::string>{bin, "-d", "-c", conf}, p->Log + ".out");
    if (!p->Process->Started() || !WaitUntil([&] { return PortAccepts(p->Port); })) return nullptr;
    return p;
  }

  // This proxy takes its settings from the command line, so there is no configuration file, and
  // the log is simply its standard output and error. Null means the same as for Tinyproxy.
  static std::unique_ptr<SystemProxy> Microsocks(const TempDir& Dir, const std::string& User,
                                                 const std::string& Password) {
    const std::string bin = FindProgram("microsocks");
    if (bin.empty()) return nullptr;
    auto p = std::make_unique<SystemProxy>();
    p->Port = FreePort();
    p->Log = Dir.File("microsocks-" + std::to_string(p->Port) + ".log");
    p->Process = std::make_unique<Spawned>(
        std::vector<std::string>{bin, "-i", "127.0.0.1", "-p", std::to_string(p->Port), "-u", User, "-P", Password},
        p->Log);
    if (!p->Process->Started() || !WaitUntil([&] { return PortAccepts(p->Port); })) return nullptr;
    return p;
  }

  // SOCKS 5 without a login; tunnels only to PassPort on 127.0.0.1.
  static std::unique_ptr<SystemProxy> Dante(const TempDir& Dir, int PassPort) {
    const std::string bin = FindProgram("danted");
    if (bin.empty()) return nullptr;
    auto p = std::make_unique<SystemProxy>();
    p->Port = FreePort();
    p->Log = Dir.File("danted-" + std::to_string(p->Port) + ".log");
    const std::string conf = Dir.File("danted-" + std::to_string(p->Port) + ".conf");
    WriteFile(conf, "logoutput: " + p->Log + "\ninternal: 127.0.0.1 port = " + std::to_string(p->Port) +
                        "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        "socks pass { from: 127.0.0.0/8 to: 127.0.0.1/32 port = " +
                        std::to_string(PassPort) +
                        " }\n"
                        "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 log: connect error }\n");
    p->Process = std::make_unique<Spawned>(std::vector<std::string>{bin, "-f", conf, "-N", "1"}, p->Log + ".out");
    if (!p->Process->Started() || !WaitUntil([&] { return PortAccepts(p->Port); })) return nullptr;
    return p;
  }

  // Tunnel requests tinyproxy logged.
  size_t Connects() const { return CountLines(ReadFile(Log), "]: Request (file descriptor"); }
};

// Collects what the client reported, from any thread.
struct Reports {
  // Guards the list and both counters: the client's callbacks write them while the test reads.
  std::mutex Lock;
  std::vector<std::string> Errors;
  int Connects = 0, Disconnects = 0;

  // The handlers keep the address of this object, so it must not move once attached. That is why a
  // test which stores its runs in a vector holds each Reports behind a pointer.
  void Attach(TqorHTTPClient& Client) {
    Client.SetOnHTTP2Exception([this](TqorPersistent*, TqorHTTP2ConnectionClient*, const Exception& e) {
      std::lock_guard l(Lock);
      Errors.push_back(e.what());
    });
    Client.SetOnHTTP2Connect([this](TqorPersistent*, TqorHTTP2ConnectionClient*) {
      std::lock_guard l(Lock);
      ++Connects;
    });
    Client.SetOnHTTP2Disconnect([this](TqorPersistent*, TqorHTTP2ConnectionClient*) {
      std::lock_guard l(Lock);
      ++Disconnects;
    });
  }
  // Returns a copy taken under the lock, so a test can index it while further reports come in.
  std::vector<std::string> ErrorList() {
    std::lock_guard l(Lock);
    return Errors;
  }
  int DisconnectCount() {
    std::lock_guard l(Lock);
    return Disconnects;
  }
};

// Must come before the call that opens the connection. Empty strings for the user and password
// stand for a proxy without a login.
void UseProxy(TqorHTTPClient& Client, TwsProxy Type, int Port, const std::string& User, const std::string& Password) {
  Client.Proxy().SetEnabled(true);
  Client.Proxy().SetHost("127.0.0.1");
  Client.Proxy().SetPort(Port);
  Client.Proxy().SetProxyType(Type);
  Client.Proxy().SetUsername(User);
  Client.Proxy().SetPassword(Password);
}

// ---------------------------------------------------------------- proxies

TEST(ClientProxy, RequestsTunnelThroughEveryProxyKind) {
  H2Peer peer;
  struct Case {
    std::string Mode;
    TwsProxy Type;
    std::string User, Password;
  };
  const std::vector<Case> cases = {{"connect", pxyHTTP, "", ""},      {"connect", pxyHTTP, "alice", "s3cret"},
                                   {"socks4", pxySocks4, "", ""},     {"socks4a", pxySocks4A, "bob", ""},
                                   {"socks5", pxySocks5, "", ""},     {"socks5", pxySocks5, "carol", "pw"},
                                   {"socks5", pxySocks5Local, "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mode + " " + c.User);
    const std::string rec = peer.Dir->File("proxy-" + c.Mode + c.User + std::to_string(c.Type) + ".jsonl");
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
    if (c.Type == pxySocks4 || c.Type == pxySocks5Local)
      EXPECT_EQ(line["target_host"], "127.0.0.1");  // resolved here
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
  // A proxy that refuses makes the verb throw; it does not come back as an empty reply.
  EXPECT_THROW(client->Get(peer.URL("/echo")), Exception);
  std::lock_guard l(m);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("SOCKS 5 proxy refused the credentials."), std::string::npos) << errors[0];
  // The report must not give away the password that was tried.
  EXPECT_EQ(errors[0].find("wrong"), std::string::npos);
}

TEST(ClientProxy, SystemProxiesTunnelWithTheRightLogin) {
  H2Peer peer;
  struct Case {
    std::string Name;
    TwsProxy Type;
  };
  std::string missing;
  for (const auto& c : {Case{"tinyproxy", pxyHTTP}, Case{"microsocks", pxySocks5}, Case{"danted", pxySocks5}}) {
    SCOPED_TRACE(c.Name);
    auto proxy = c.Name == "tinyproxy"    ? SystemProxy::Tinyproxy(*peer.Dir, "alice", "s3cret")
                 : c.Name == "microsocks" ? SystemProxy::Microsocks(*peer.Dir, "alice", "s3cret")
                                          : SystemProxy::Dante(*peer.Dir, peer.Port());
    if (!proxy) {
      missing += " " + c.Name;
      continue;
    }
    auto client = NewClient(peer.CA->CAFile());
    // danted is configured without a login, so the client must not be given one for it.
    const bool login = c.Name != "danted";
    UseProxy(*client, c.Type, proxy->Port, login ? "alice" : "", login ? "s3cret" : "");
    const std::string reply = client->Get(peer.URL("/echo?via=" + c.Name));
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(nlohmann::json::parse(reply)["path"], "/echo?via=" + c.Name);
  }
  // The skip comes after the loop, so the installed proxies are checked first. A failure recorded
  // there still fails the test.
  if (!missing.empty()) GTEST_SKIP() << "not installed or did not start:" << missing;
}

TEST(ClientProxy, ARefusedLoginIsReportedOnceAndNotRetried) {
  // With the watchdog on and no limit on its attempts, every refusal of the
  // credentials is reported and left alone: one login at the proxy.
  H2Peer peer;
  struct Case {
    std::string Name;
    TwsProxy Type;
    std::string PeerMode;  // proxy_peer.py mode; empty for a system proxy
    std::string User, Password;
    std::string Text;  // what the report says
  };
  const std::vector<Case> cases = {
      {"tinyproxy", pxyHTTP, "", "alice", "wrong", "Proxy refused the tunnel: HTTP/1.0 401"},
      {"microsocks", pxySocks5, "", "alice", "wrong", "SOCKS 5 proxy refused the credentials."},
      {"peer connect", pxyHTTP, "connect", "alice", "wrong", "Proxy refused the tunnel: HTTP/1.1 407"},
      {"peer socks5", pxySocks5, "socks5", "alice", "wrong", "SOCKS 5 proxy refused the credentials."},
      {"peer socks5 without login", pxySocks5, "socks5", "", "",
       "SOCKS 5 proxy offers no acceptable authentication method."},
      {"peer socks4", pxySocks4, "socks4", "mallory", "", "(code 93: the user ID was not confirmed)"},
  };
  // Keeps each client and its proxy alive until after the shared wait. Six cases then cost one
  // wait of 3.5 s in place of six, about 21 s. Client is declared after the proxies and is
  // therefore destroyed before them.
  struct Run {
    // Points into cases, which is declared before runs and not changed afterwards.
    const Case* C;
    std::unique_ptr<SystemProxy> System;
    std::unique_ptr<PeerProcess> Peer;
    std::string Record;
    std::unique_ptr<TqorHTTPClient> Client;
    std::unique_ptr<Reports> Seen;
  };
  std::vector<Run> runs;
  std::string missing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Reports lives on the heap because its address is captured by the handlers, while r itself is
    // moved into the vector.
    Run r{&c, nullptr, nullptr, {}, nullptr, std::make_unique<Reports>()};
    int port;
    if (c.PeerMode.empty()) {
      r.System = c.Type == pxyHTTP ? SystemProxy::Tinyproxy(*peer.Dir, "alice", "s3cret")
                                   : SystemProxy::Microsocks(*peer.Dir, "alice", "s3cret");
      if (!r.System) {
        missing += " " + c.Name;
        continue;
      }
      port = r.System->Port;
    } else {
      // The number of finished runs serves as the file's index. A skipped case does not raise it,
      // but it leaves no record file behind either.
      r.Record = peer.Dir->File("refusal-" + std::to_string(runs.size()) + ".jsonl");
      // The peer expects alice's login in each of these cases; what varies is what the client
      // offers: a wrong password, no login, or an unknown user ID.
      r.Peer = std::make_unique<PeerProcess>(
          std::vector<std::string>{PeerPython(), PeerScript("proxy_peer.py"), "--mode", c.PeerMode, "--username",
                                   "alice", "--password", "s3cret", "--record", r.Record},
          peer.Dir->Path());
      port = r.Peer->Port();
    }
    r.Client = NewClient(peer.CA->CAFile());
    r.Seen->Attach(*r.Client);
    r.Client->WatchDog().SetEnabled(true);
    r.Client->WatchDog().SetInterval(1);
    UseProxy(*r.Client, c.Type, port, c.User, c.Password);
    EXPECT_THROW(r.Client->Get(peer.URL("/echo?refused")), Exception);
    // The watchdog was switched on above, so this shows that the refusal itself keeps it from
    // running, already when the verb returns.
    EXPECT_FALSE(r.Client->WatchDogRunning());
    runs.push_back(std::move(r));
  }
  // Long enough for three watchdog ticks, had it been left running.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  for (auto& r : runs) {
    SCOPED_TRACE(r.C->Name);
    EXPECT_EQ(r.Client->WatchDogTicks(), 0);
    const auto errors = r.Seen->ErrorList();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(r.C->Text), std::string::npos) << errors[0];
    // An empty text is found at position 0 of any string, so the check makes sense only for a case
    // with a password.
    if (!r.C->Password.empty()) {
      EXPECT_EQ(errors[0].find(r.C->Password), std::string::npos) << errors[0];
    }
    // tinyproxy's own log has request lines to count. For microsocks the single error report and
    // the zero ticks have to serve.
    if (r.System && r.C->Type == pxyHTTP) {
      EXPECT_EQ(r.System->Connects(), 1u) << ReadFile(r.System->Log);
    }
    if (r.Peer) {
      // One record stands for one login attempt at the peer; a retry would have added a second
      // line.
      const auto recs = ReadJSONLines(r.Record);
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0]["result"], "auth_failed");
    }
  }
  if (!missing.empty()) GTEST_SKIP() << "checked without" << missing << ": not installed or did not start";
}

TEST(ClientProxy, AProxyThatNeverAnswersTimesOutWithItsBound) {
  // Takes connections into its backlog and never reads.
  BareListener silent;
  ASSERT_GT(silent.Port, 0);
  for (TwsProxy type : {pxyHTTP, pxySocks4, pxySocks4A, pxySocks5}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto client = NewClient("");
    Reports seen;
    seen.Attach(*client);
    // The read timeout also bounds the wait for the proxy's answer, and its value appears in the
    // message checked below.
    client->SetReadTimeout(400);
    UseProxy(*client, type, silent.Port, "", "");
    const auto start = std::chrono::steady_clock::now();
    // The address in the URL is never contacted: the client is still waiting for the proxy's first
    // answer.
    EXPECT_THROW(client->Get("https://localhost:443/"), Exception);
    // The lower bound shows that the client really waited, and did not fail at once for another
    // reason.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    const auto errors = seen.ErrorList();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "The proxy did not answer within 400 ms.");
  }
}

TEST(ClientProxy, SocksRefusalsNameTheirMeaning) {
  H2Peer peer;
  // Bound and never listening: connections to it are refused, and no other
  // test running beside this one can take the port meanwhile.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  struct TClose {
    int Fd;
    ~TClose() { close(Fd); }
  } holderClosed{holder};
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  socklen_t atSize = sizeof(at);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&at), &atSize), 0);
  const int closed = ntohs(at.sin_port);
  struct Case {
    std::string Server;  // a proxy_peer.py mode, or "danted"
    TwsProxy Type;
    std::string Host;
    int Port;
    std::string Text;
  };
  const std::string refused = "SOCKS 5 proxy refused the connection (code 5: connection refused).";
  const std::string ruleset = "SOCKS 5 proxy refused the connection (code 2: connection not allowed by ruleset).";
  const std::string rejected = "SOCKS 4 proxy refused the connection (code 91: request rejected or failed).";
  const std::vector<Case> cases = {
      {"socks5", pxySocks5, "127.0.0.1", closed, refused},  {"socks5", pxySocks5, "example.invalid", 443, ruleset},
      {"socks4", pxySocks4, "127.0.0.1", closed, rejected}, {"socks4a", pxySocks4A, "localhost", closed, rejected},
      {"danted", pxySocks5, "127.0.0.1", closed, refused},  {"danted", pxySocks5, "127.0.0.1", peer.Port(), ruleset},
  };
  std::string missing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Server + " " + c.Host + ":" + std::to_string(c.Port));
    std::unique_ptr<PeerProcess> proxyPeer;
    std::unique_ptr<SystemProxy> system;
    int port;
    if (c.Server == "danted") {
      // Lets through only the closed port: the peer's port is against its rules.
      system = SystemProxy::Dante(*peer.Dir, closed);
      if (!system) {
        missing = " danted";
        continue;
      }
      port = system->Port;
    } else {
      proxyPeer = std::make_unique<PeerProcess>(
          std::vector<std::string>{PeerPython(), PeerScript("proxy_peer.py"), "--mode", c.Server}, peer.Dir->Path());
      port = proxyPeer->Port();
    }
    auto client = NewClient(peer.CA->CAFile());
    Reports seen;
    seen.Attach(*client);
    UseProxy(*client, c.Type, port, "", "");
    try {
      client->Get("https://" + c.Host + ":" + std::to_string(c.Port) + "/");
      ADD_FAILURE() << "no exception";
    } catch (const EConnectError& e) {
      // The caller of the verb learns the proxy's refusal too.
      EXPECT_EQ(e.Host(), c.Host);
      EXPECT_EQ(e.Cause(), c.Text);
    }
    const auto errors = seen.ErrorList();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], c.Text);
  }
  if (!missing.empty()) GTEST_SKIP() << "checked without" << missing << ": not installed or did not start";
}

// ---------------------------------------------------------------- traffic log

TEST(ClientLog, TheTrafficLogHoldsReadableFramesWithSecretsMasked) {
  H2Peer peer;
  const std::string file = peer.Dir->File("traffic.log");
  auto client = NewClient(peer.CA->CAFile());
  client->LogFile().SetEnabled(true);
  client->LogFile().SetFileName(file);
  client->Request().CustomHeaders().Add("Authorization: Bearer TOKEN-SECRET-1");
  // Two fields that must be masked around one that must stay readable, so that masking the whole
  // body would fail the test as well.
  TqorMemoryStream body(R"({"assertion":"ASSERT-SECRET-2","grant_type":"x","client_secret":"CS-SECRET-3"})");
  const std::string reply = client->Post(peer.URL("/echo?log"), &body);
  ASSERT_FALSE(reply.empty());
  // Waits for the disconnect to finish, so that its line is in the file before the file is read.
  ASSERT_TRUE(client->Disconnect(10000));
  const std::string log = ReadFile(file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The log holds traffic, so no one but its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // rfind with position 0 tests for a prefix: the connect line must be the first thing in the
  // file.
  EXPECT_EQ(log.rfind("Stat Connected.\r\n", 0), 0u);
  EXPECT_TRUE(log.ends_with("Stat Disconnected.\r\n"));
  for (const char* secret : {"TOKEN-SECRET-1", "ASSERT-SECRET-2", "CS-SECRET-3"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  // The peer echoes the request (with the bearer token) back: masked there too.
  EXPECT_NE(reply.find("TOKEN-SECRET-1"), std::string::npos);
  // The header's name and scheme stay readable; just the token is replaced.
  EXPECT_NE(log.find("authorization: Bearer ***"), std::string::npos);
  EXPECT_NE(log.find("\"assertion\":\"***\""), std::string::npos);
  EXPECT_NE(log.find("\"grant_type\":\"x\""), std::string::npos);
  EXPECT_NE(log.find(": HEADERS stream=1"), std::string::npos);
  EXPECT_NE(log.find(":path: /echo?log"), std::string::npos);
  EXPECT_NE(log.find("Recv "), std::string::npos);
  // Every line ends with CR LF and no bare LF.
  size_t pos = 0, lines = 0;
  // Visits each LF and looks at the character before it. The assertion on pos comes first, as
  // index pos - 1 would wrap around for an LF at position 0.
  while ((pos = log.find('\n', pos)) != std::string::npos) {
    ASSERT_GT(pos, 0u);
    EXPECT_EQ(log[pos - 1], '\r');
    ++pos;
    ++lines;
  }
  EXPECT_GT(lines, 8u);
}

TEST(ClientLog, ALogWithoutFileNameWritesNothingAndTheNameChangesOnlyWhileOff) {
  // Works on the log object alone, with no client or connection.
  TqorTCPLogIntercept log;
  TempDir dir;
  log.SetActive(true);  // no name yet
  EXPECT_FALSE(log.Active());
  log.SetFileName(dir.File("a.log"));
  log.SetActive(true);
  // Were this name taken over, the next line would land in b.log; the checks below look at both
  // files to rule that out.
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
  // Matches the connection as well as the event, so a PING on another connection does not count.
  // The interval is 1 second; the 30 seconds are a bound that only a failing run uses up.
  auto ping = peer.WaitFor([&](const nlohmann::json& j) { return j["event"] == "ping" && j["conn"] == rec["conn"]; }, 0,
                           std::chrono::seconds(30));
  EXPECT_FALSE(ping.is_null());
}

// Counts the heartbeat's ticks, so that pings can be held against them
// rather than against the clock.
class TickCountingClient : public TqorHTTPClient {
 public:
  explicit TickCountingClient(const std::string& CAFile) {
    SetNotifyEvents(neNoSync);
    TLSOptions().SetRootCertFile(CAFile);
  }
  // The base destructor runs after FTicks is destroyed, and by then a virtual call no longer
  // reaches this class. The threads must therefore stop here.
  ~TickCountingClient() override { StopThreads(); }  // no tick after the counter is gone
  int Ticks() const { return FTicks.load(); }

 protected:
  // Counts after the base class has done its work, so a tick that shows in Ticks() has already
  // made its decision whether to ping.
  void DoHeartBeatTick() override {
    TqorHTTPClient::DoHeartBeatTick();
    ++FTicks;
  }

 private:
  std::atomic<int> FTicks{0};
};

TEST(ClientTimers, TheHeartBeatCanWaitForQuietIntervals) {
  H2Peer peer;
  // A slow way back: the ACK of a PING arrives well after the PING left, so
  // a heartbeat that took the ACK for the peer's word would skip the next tick.
  PeerProcess proxy({PeerPython(), PeerScript("proxy_peer.py"), "--mode", "connect", "--latency", "300"},
                    peer.Dir->Path());
  TickCountingClient client(peer.CA->CAFile());
  UseProxy(client, pxyHTTP, proxy.Port(), "", "");
  client.HeartBeat().SetEnabled(true);
  client.HeartBeat().SetInterval(1);
  client.HeartBeat().SetHeartBeatType(hbtOnlyIfNoMsgRcvInterval);
  auto rec = nlohmann::json::parse(client.Get(peer.URL("/echo?quiet")));
  const auto conn = rec["conn"];
  // Counts afresh from the peer's record on each call, limited to the connection of the first
  // request, so that PINGs on another connection cannot mix in.
  auto pings = [&] {
    size_t n = 0;
    for (auto& j : peer.Lines())
      if (j["event"] == "ping" && j["conn"] == conn) ++n;
    return n;
  };
  // Busy: requests back to back over four ticks. Generous, as a request that
  // takes longer than the Interval on a loaded machine lets a PING through.
  const int busyFrom = client.Ticks();
  // Tick and ping counts are kept as starting points; the checks below work with differences, as
  // some of both may have happened before this point.
  const size_t busyPings = pings();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Stops after four more ticks or at the time limit. The limit keeps a heartbeat that never ticks
  // from hanging the test; the assertion on busyTicks then reports it.
  while (client.Ticks() < busyFrom + 4 && std::chrono::steady_clock::now() < limit)
    ASSERT_FALSE(client.Get(peer.URL("/echo?busy")).empty());
  const int busyTicks = client.Ticks() - busyFrom;
  ASSERT_GE(busyTicks, 4);
  // Integer division: with 4 or 5 ticks fewer than 2 PINGs may have gone out, with 6 ticks fewer
  // than 3. A heartbeat that ignored the traffic would have sent about one a tick.
  EXPECT_LT(pings() - busyPings, static_cast<size_t>(busyTicks) / 2);
  // Quiet: after the first tick, which may still see the busy traffic, every
  // tick pings, as the ACK of its own PING is no word from the peer.
  const int quietFrom = client.Ticks();
  const size_t quietPings = pings();
  // The PINGs read first, the ticks after: a PING still on its way cannot
  // make up for one that was skipped.
  size_t quietPinged = 0;
  int quietTicks = 0;
  const bool everyTick = WaitUntil(
      [&] {
        quietPinged = pings() - quietPings;
        quietTicks = client.Ticks() - quietFrom;
        // With 8 ticks at least 6 PINGs are needed. A heartbeat that took its own ACK for traffic
        // would ping on every second tick: 4 + 2 is below 8, and 10 + 2 is below 20 later on, so
        // waiting longer does not help it. Adding 2 on the left avoids an unsigned subtraction
        // below zero.
        return quietTicks >= 8 && quietPinged + 2 >= static_cast<size_t>(quietTicks);
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(everyTick) << quietPinged << " pings in " << quietTicks << " quiet ticks";
  // At most one a tick.
  EXPECT_LE(pings() - quietPings, static_cast<size_t>(client.Ticks() - quietFrom) + 1);
}

// Stops a process for the length of a scope; it carries on afterwards.
class Frozen {
 public:
  // FOk records whether the stop signal was accepted, and so whether there is anything to undo.
  explicit Frozen(pid_t Pid) : FPid(Pid) { FOk = ::kill(FPid, SIGSTOP) == 0; }
  // Also runs when an assertion leaves the test early. A process left stopped would not act on a
  // SIGTERM until it is continued, so ending the peer could hang.
  ~Frozen() { Thaw(); }
  bool Ok() const { return FOk; }
  void Thaw() {
    if (FOk) ::kill(FPid, SIGCONT);
    // Makes a second call harmless: the test thaws by hand and the destructor calls this again.
    FOk = false;
  }

 private:
  pid_t FPid;
  bool FOk = false;
};

TEST(ClientTimers, AnUnansweredPingEndsTheConnectionAndTheWatchDogReconnects) {
  H2Peer peer;
  auto client = NewClient(peer.CA->CAFile());
  Reports seen;
  seen.Attach(*client);
  client->HeartBeat().SetEnabled(true);
  client->HeartBeat().SetInterval(1);
  client->WatchDog().SetEnabled(true);
  client->WatchDog().SetInterval(1);
  auto first = nlohmann::json::parse(client->Get(peer.URL("/echo?frozen")));
  ASSERT_TRUE(client->Active());
  // Taken before the freeze, so the time measured covers the whole wait for the missing answer.
  const auto start = std::chrono::steady_clock::now();
  Frozen frozen(peer.Process->Pid());
  ASSERT_TRUE(frozen.Ok());
  // The socket stays open: only the missing PING answer tells.
  ASSERT_TRUE(WaitUntil([&] { return seen.DisconnectCount() == 1; }, std::chrono::seconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(qorUnansweredPingLimitMs(client->HeartBeat())));
  // More than one report is allowed here, since the watchdog's reconnects can fail as well while
  // the peer is stopped. The first one must name the PING.
  const auto errors = seen.ErrorList();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "The server did not answer a PING within 5000 ms; the connection is closed.");
  // A reconnect needs the peer's process for its handshake, so the peer has to run again before a
  // new connection can show up.
  frozen.Thaw();
  auto second =
      peer.WaitFor([&](const nlohmann::json& j) { return j["event"] == "connect" && j["conn"] != first["conn"]; }, 0,
                   std::chrono::seconds(30));
  ASSERT_FALSE(second.is_null());
  EXPECT_TRUE(WaitUntil([&] { return client->Active(); }, std::chrono::seconds(30)));
}

TEST(ClientTimers, TheWatchDogStopsAfterItsAttempts) {
  auto client = NewClient("");
  client->WatchDog().SetEnabled(true);
  client->WatchDog().SetInterval(1);
  // Counts the reconnects alone; the connect made by SetActive below does not use one up.
  client->WatchDog().SetAttempts(2);
  std::atomic<int> errors{0};
  client->SetOnHTTP2Exception([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const Exception&) { ++errors; });
  client->SetHost("127.0.0.1");
  client->SetPort(FreePort());
  // A failed connect does not throw here. It shows in the exception event and in Active(), and it
  // leaves the watchdog running.
  client->SetActive(true);
  EXPECT_FALSE(client->Active());
  EXPECT_TRUE(client->WatchDogRunning());
  ASSERT_TRUE(WaitUntil([&] { return errors.load() == 3; }, std::chrono::seconds(30)));
  EXPECT_TRUE(WaitUntil([&] { return !client->WatchDogRunning(); }, std::chrono::seconds(30)));
  // Longer than one interval of 1 second, so a third tick would show up in the counts that follow.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(client->WatchDogTicks(), 2);
  EXPECT_EQ(errors.load(), 3);  // the first attempt and two reconnect ticks
}

TEST(ClientTimers, TheWatchDogReconnectsAfterThePeerDropped) {
  H2Peer peer;
  auto client = NewClient(peer.CA->CAFile());
  client->WatchDog().SetEnabled(true);
  client->WatchDog().SetInterval(1);
  std::atomic<int> connects{0};
  client->SetOnHTTP2Connect([&](TqorPersistent*, TqorHTTP2ConnectionClient*) { ++connects; });
  auto first = nlohmann::json::parse(client->Get(peer.URL("/echo?wd")));
  // The connection is dropped under this request, so the verb returns an empty text. The watchdog
  // is left to reconnect without another call from the test.
  EXPECT_EQ(client->Get(peer.URL("/drop?wd")), "");
  // A connect event with another connection number than the first is the peer's proof of the
  // reconnect.
  auto second =
      peer.WaitFor([&](const nlohmann::json& j) { return j["event"] == "connect" && j["conn"] != first["conn"]; }, 0,
                   std::chrono::seconds(30));
  ASSERT_FALSE(second.is_null());
  // Active turns true while the reconnect is still being set up; the
  // connect event comes once the setup has stopped the watchdog.
  ASSERT_TRUE(WaitUntil([&] { return connects.load() >= 2; }, std::chrono::seconds(30)));
  EXPECT_TRUE(client->Active());
  EXPECT_FALSE(client->WatchDogRunning());
}

TEST(ClientTCP, ConnectAndDisconnectWithTimeouts) {
  H2Peer peer;
  auto client = NewClient(peer.CA->CAFile());
  client->SetHost("localhost");
  client->SetPort(peer.Port());
  // The result is false as there was no time to wait, yet the connection comes up, as the next
  // check shows. False thus does not mean that the client is left unconnected.
  EXPECT_FALSE(client->Connect(0));  // a limit that is not above 0
  ASSERT_TRUE(client->Active());
  // On a client that is already connected this succeeds without a disconnect in between.
  EXPECT_TRUE(client->Connect(10000));
  EXPECT_NE(client->HTTP2Connection(), nullptr);
  EXPECT_TRUE(client->Disconnect(10000));
  EXPECT_FALSE(client->Active());
  EXPECT_EQ(client->HTTP2Connection(), nullptr);
  // The close must also have reached the peer, not just the client's own state.
  EXPECT_FALSE(peer.WaitFor([](const nlohmann::json& j) { return j["event"] == "close"; }).is_null());
}

TEST(ClientTCP, TheThrottleHoldsTheConnectionToItsRate) {
  H2Peer peer;
  auto client = NewClient(peer.CA->CAFile());
  client->Throttle().SetEnabled(true);
  client->Throttle().SetBitsPerSec(160000);  // 20,000 bytes a second
  TqorMemoryStream body(std::string(30000, 'z'));
  // At 20,000 bytes a second the 30,000 bytes of the body alone take 1.5 s, which is the bound
  // checked below. The echo coming back can only add to that.
  const auto start = std::chrono::steady_clock::now();
  auto rec = nlohmann::json::parse(client->Post(peer.URL("/echo?throttle"), &body));
  // 30,000 bytes out and about 40,000 (the echo in base64) back.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(rec["content_length"], "30000");
}

TEST(ClientTCP, TheLocalPortComesFromTheBoundRange) {
  // A bare listener: it only notes the client's source port.
  BareListener listener;
  ASSERT_GT(listener.Port, 0);
  // Another program may take the free port before the client binds it:
  // then no connection comes, and the next try takes another port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int lo = FreePort();
    auto client = NewClient("");
    client->SetReadTimeout(300);  // the listener never speaks TLS
    client->SetHost("127.0.0.1");
    client->SetPort(listener.Port);
    client->SetBoundPortMin(lo);
    client->SetBoundPortMax(lo);
    std::thread t([&] {
      try {
        client->SetActive(true);
      } catch (const std::exception&) {
        // a port taken meanwhile: no connection arrives
      }
    });
    pollfd pfd{listener.Fd, POLLIN, 0};
    if (::poll(&pfd, 1, 15000) != 1) {
      t.join();
      continue;
    }
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    const int cs = ::accept(listener.Fd, reinterpret_cast<sockaddr*>(&peer), &plen);
    t.join();
    EXPECT_EQ(ntohs(peer.sin_port), lo);
    EXPECT_FALSE(client->Active());
    ::close(cs);
    return;
  }
  FAIL() << "no connection from the bound port range in three tries";
}

TEST(ClientTCP, ConnectionsWithTheSameTrustShareOneTLSContext) {
  H2Peer peer;
  // The counter covers the whole process, and earlier tests may have raised it, so the test works
  // with the difference from here.
  const uint64_t before = qorSharedTLSContextsBuilt();
  const auto built = [&] { return qorSharedTLSContextsBuilt() - before; };
  auto first = NewClient(peer.CA->CAFile());
  auto second = NewClient(peer.CA->CAFile());
  auto a = nlohmann::json::parse(first->Get(peer.URL("/echo?ctx-a")));
  auto b = nlohmann::json::parse(second->Get(peer.URL("/echo?ctx-b")));
  // Without two real connections, a single context would prove nothing about sharing.
  EXPECT_NE(a["conn"], b["conn"]) << "the two clients were meant to use two connections";
  EXPECT_EQ(built(), 1u);
  // A reconnect of the same client reuses it too.
  first->Disconnect();
  // Waits until the old connection is gone; otherwise the next request might not open a new one
  // and the reuse check would be empty.
  ASSERT_TRUE(WaitUntil([&] { return !first->Active() && first->HTTP2Connection() == nullptr; }));
  EXPECT_FALSE(nlohmann::json::parse(first->Get(peer.URL("/echo?ctx-again"))).is_null());
  EXPECT_EQ(built(), 1u);
  // Other verification options: another context.
  auto deeper = NewClient(peer.CA->CAFile());
  // The verify depth is the single difference from the earlier clients, so the second context can
  // be put down to it.
  deeper->TLSOptions().SetVerifyDepth(4);
  EXPECT_FALSE(nlohmann::json::parse(deeper->Get(peer.URL("/echo?ctx-depth"))).is_null());
  EXPECT_EQ(built(), 2u);
}

// ---------------------------------------------------------------- idle cost

// Read(task folder) summed over this process's threads named Name; -1 when
// no thread has that name.
int64_t SumOverThreads(const std::string& Name, const std::function<int64_t(const std::filesystem::path&)>& Read) {
  // -1 tells "no such thread" from a sum of 0, so a renamed thread fails the tests and does not
  // pass as an idle one. Two threads with 5 and 7 take the total from -1 to 5 and then to 12.
  int64_t total = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream commFile(e.path() / "comm");
    std::string comm;
    // A thread may end between the listing and this read; its file then gives no line and the
    // thread is left out.
    if (!std::getline(commFile, comm) || comm != Name) continue;
    total = std::max<int64_t>(total, 0) + Read(e.path());
  }
  return total;
}

// CPU time in ns that this process's threads named Name have used, from the
// scheduler's statistics.
int64_t ThreadCPUNs(const std::string& Name) {
  return SumOverThreads(Name, [](const std::filesystem::path& Task) {
    // The first number in schedstat is the time spent on the CPU in nanoseconds. If the file
    // cannot be read, ns keeps its 0.
    std::ifstream stat(Task / "schedstat");
    int64_t ns = 0;
    stat >> ns;
    return ns;
  });
}

// Must match the name the client gives its thread. The kernel keeps at most 15 characters of a
// thread name, and these 12 fit.
constexpr const char* kIOThreadName = "pellucast-io";
// 10 ms. Over the 2 s measured below that is half a percent of one CPU, enough for a few wake-ups
// but not for a loop that keeps polling.
constexpr int64_t kIdleCPULimitNs = 10'000'000;

struct IdleCase {
  const char* How;
  // Leaves the client without a socket.
  std::function<void(TqorHTTPClient& Client, const H2Peer& Peer)> Leave;
};

TEST(ClientTCP, TheIOThreadUsesNoCPUWhileNoSocketIsOpen) {
  H2Peer peer;
  // Three ways to end without a socket: closed by the client, closed by the server, and never
  // opened. Each may leave the I/O thread waiting in a different state.
  const IdleCase cases[] = {
      {"after Disconnect",
       [](TqorHTTPClient& c, const H2Peer& p) {
         ASSERT_FALSE(nlohmann::json::parse(c.Get(p.URL("/echo?idle"))).is_null());
         c.Disconnect();
       }},
      {"after the server closed the idle connection",
       [](TqorHTTPClient& c, const H2Peer& p) {
         ASSERT_FALSE(nlohmann::json::parse(c.Get(p.URL("/idle-close/50"))).is_null());
       }},
      {"after a refused connect",
       [](TqorHTTPClient& c, const H2Peer&) {
         EXPECT_THROW(c.Get("https://localhost:" + std::to_string(FreePort()) + "/"), EConnectError);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.How);
    auto client = NewClient(peer.CA->CAFile());
    k.Leave(*client, peer);
    // The measurement starts once the connection is fully gone, so that the work of closing it is
    // not charged to the idle period.
    ASSERT_TRUE(WaitUntil([&] { return !client->Active() && client->HTTP2Connection() == nullptr; }));
    const int64_t before = ThreadCPUNs(kIOThreadName);
    ASSERT_GE(before, 0) << "the client's I/O thread was not found by its name";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int64_t used = ThreadCPUNs(kIOThreadName) - before;
    EXPECT_LT(used, kIdleCPULimitNs) << "the I/O thread used " << used / 1000000.0
                                     << " ms of CPU in 2 s without a socket";
  }
}

TEST(ClientTCP, TheIOThreadUsesNoCPUWhileACallerConnects) {
  // A listener that accepts and never answers: the TLS handshake waits for
  // its bound on the connecting thread.
  BareListener listener;
  ASSERT_GT(listener.Port, 0);
  auto client = NewClient("");
  client->SetReadTimeout(1500);
  client->SetTLS(true);
  client->SetHost("127.0.0.1");
  client->SetPort(listener.Port);
  // Returns once the handshake has run into its limit of 1.5 s, so the time to be measured has
  // passed by the next lines.
  client->SetActive(true);
  EXPECT_FALSE(client->Active());
  // The total is compared and not a difference: the client was made in this test, so its thread's
  // whole life belongs to the measured case.
  const int64_t used = ThreadCPUNs(kIOThreadName);
  ASSERT_GE(used, 0) << "the client's I/O thread was not found by its name";
  EXPECT_LT(used, kIdleCPULimitNs) << "the I/O thread used " << used / 1000000.0
                                   << " ms of CPU during a 1.5 s handshake wait";
}

// ---------------------------------------------------------------- sequential calls

// How often this process's threads named Name went to sleep and were woken
// again (their voluntary context switches).
int64_t ThreadWakeUps(const std::string& Name) {
  return SumOverThreads(Name, [](const std::filesystem::path& Task) -> int64_t {
    std::ifstream status(Task / "status");
    // The name is compared at the start of the line; a search anywhere in it would also hit
    // "nonvoluntary_ctxt_switches:". stoll skips the blank space in front of the number.
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(line.find(':') + 1));
    return 0;
  });
}

TEST(ClientSequential, BackToBackCallsAreNotHandedToTheIOThread) {
  // Each call alone on the connection is carried by its caller: the I/O
  // thread is not woken to write it nor to read its reply. Some calls post a
  // body larger than the stream window, so the caller also reads the
  // server's WINDOW_UPDATEs and writes the rest.
  H2Peer peer;
  auto client = NewClient(peer.CA->CAFile());
  ASSERT_FALSE(nlohmann::json::parse(client->Get(peer.URL("/echo?warm"))).is_null());
  const int64_t before = ThreadWakeUps(kIOThreadName);
  ASSERT_GE(before, 0) << "the client's I/O thread was not found by its name";
  constexpr int kCalls = 200;
  const std::string big(100 * 1024, 'b');
  for (int i = 0; i < kCalls; ++i) {
    const std::string path = "/echo?seq=" + std::to_string(i);
    const std::string reply = GetOrPost(*client, peer.URL(path), i % 20 == 0 ? &big : nullptr);
    ASSERT_EQ(client->NoReplyReason(), "") << "call " << i;
    const auto record = nlohmann::json::parse(reply, nullptr, false);
    ASSERT_TRUE(record.is_object()) << "call " << i << ": " << reply;
    EXPECT_EQ(record["path"], path);
    EXPECT_EQ(record["body_b64"].get<std::string>().size(), i % 20 == 0 ? (big.size() + 2) / 3 * 4 : 0u);
    ASSERT_NE(client->Response(), nullptr);
    EXPECT_EQ(client->Response()->Status(), 200);
  }
  const int64_t woken = ThreadWakeUps(kIOThreadName) - before;
  // Handed over, each call woke it at least twice (to write, and for the reply).
  EXPECT_LT(woken, kCalls / 4) << "the I/O thread was woken " << woken << " times in " << kCalls << " calls";
  // All went over the one connection.
  EXPECT_EQ(peer.Count("connect"), 1u);
}

TEST(ClientSequential, WhatTheServerSendsBetweenCallsIsReadWithoutAnotherCall) {
  H2Peer peer;
  struct Case {
    const char* Path;
    const char* Expected;
  };
  const Case cases[] = {
      {"/ping-later/30", "the PING answered"},
      {"/goaway-later/30", "the GOAWAY seen and the connection closed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Path);
    auto client = NewClient(peer.CA->CAFile());
    std::atomic<int> goAways{0};
    // The counter is atomic because the frame arrives with no call in progress, so the handler may
    // run on a thread of the client.
    client->SetOnHTTP2GoAway(
        [&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2GoAwayProperty&) { ++goAways; });
    ASSERT_FALSE(nlohmann::json::parse(client->Get(peer.URL("/echo?before"))).is_null());
    const auto record = nlohmann::json::parse(client->Get(peer.URL(k.Path)), nullptr, false);
    ASSERT_TRUE(record.is_object());
    // No call follows: the client must read the frame on its own.
    bool seen;
    // A PING is proved by the peer, which records the ACK on that connection. A GOAWAY is proved
    // by the client, through its event and the closed connection.
    if (std::string(k.Path).rfind("/ping", 0) == 0)
      seen = !peer.WaitFor(
                      [&](const nlohmann::json& j) { return j["event"] == "ping-ack" && j["conn"] == record["conn"]; })
                  .is_null();
    else
      seen = WaitUntil([&] { return goAways.load() == 1 && !client->Active(); });
    EXPECT_TRUE(seen) << "not " << k.Expected << " within the bound";
  }
}

// ---------------------------------------------------------------- nghttpd

TEST(ClientInterop, NghttpdServesOurRequestsWithTLSAndInClearText) {
  TempDir dir;
  TestCA ca(dir.Path());
  // The pair holds the certificate file first and the key file second; nghttpd wants the key
  // before the certificate, hence second before first in its arguments.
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
    // nghttpd takes the port, key and certificate as positional arguments; in clear text the port
    // stands alone.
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
    // The URL says https in both cases. SetTLS above decides whether the connection is encrypted.
    const std::string base = "https://localhost:" + std::to_string(port);
    EXPECT_EQ(client->Get(base + "/hello.txt"), "hello from nghttpd");
    EXPECT_EQ(client->Response()->Status(), 200);
    TqorMemoryStream body(R"({"k":"v"})");
    EXPECT_EQ(client->Post(base + "/hello.txt", &body), R"({"k":"v"})");
    client->Get(base + "/missing");
    EXPECT_EQ(client->Response()->Status(), 404);
  }
}

TEST(ClientInterop, ThePeersStreamLimitIsReadFromItsSettings) {
  TempDir dir;
  TestCA ca(dir.Path());
  auto srv = ca.IssueServer("nghttpd");
  std::filesystem::create_directory(dir.Path() / "htdocs");
  WriteFile(dir.File("htdocs/hello.txt"), "hello");
  // Two different limits, so that a fixed default in the client could not pass for both.
  for (const int limit : {7, 250}) {
    SCOPED_TRACE(limit);
    const int port = FreePort();
    Spawned server({"nghttpd", "-a", "127.0.0.1", "-m", std::to_string(limit), "-d", dir.File("htdocs"),
                    std::to_string(port), srv.second, srv.first},
                   dir.File("nghttpd-m.log"));
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port, false); }));
    auto client = NewClient(ca.CAFile());
    // A reply means the peer's SETTINGS came before it.
    ASSERT_EQ(client->Get("https://localhost:" + std::to_string(port) + "/hello.txt"), "hello");
    ASSERT_NE(client->HTTP2Connection(), nullptr);
    EXPECT_EQ(client->HTTP2Connection()->PeerMaxConcurrentStreams(), static_cast<uint32_t>(limit));
  }
}

TEST(ClientBackPressure, AFloodOfQueuedPostsStaysWithinTheBoundAndIsAllAnswered) {
  TempDir dir;
  TestCA ca(dir.Path());
  auto srv = ca.IssueServer("nghttpd");
  std::filesystem::create_directory(dir.Path() / "htdocs");
  const int port = FreePort();
  Spawned server({"nghttpd", "-a", "127.0.0.1", "--echo-upload", "-d", dir.File("htdocs"), std::to_string(port),
                  srv.second, srv.first},
                 dir.File("nghttpd-echo.log"));
  ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port, false); }));
  auto client = NewClient(ca.CAFile());
  constexpr size_t kBound = 64;
  constexpr int kRequests = 100000;
  client->HTTP2Options().SetMaxQueuedRequests(static_cast<int>(kBound));
  const std::string body = R"({"n":1})";
  std::atomic<int> good{0}, wrong{0};
  // The handler compares status and body and raises one of two atomic counters. Their sum tells
  // when the flood is over, and each alone tells how it went.
  client->SetOnHTTP2Response(
      [&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty&,
          const TqorHTTP2ResponseProperty& r) { (r.Status == 200 && r.Data == body ? good : wrong)++; });
  const std::string url = "https://localhost:" + std::to_string(port) + "/echo";
  size_t most = 0;
  for (int i = 0; i < kRequests; ++i) {
    // This stream ends with the iteration, while the request may still be waiting. Comparing each
    // reply with the body thus also shows that PostAsync does not need the stream later.
    TqorMemoryStream source(body);
    client->PostAsync(url, &source);
    // Read in a statement of its own because the order of the operands of + is not fixed, and
    // requests move from one list to the other meanwhile.
    const size_t pending = client->PendingRequestCount();
    most = std::max(most, pending + client->QueuedRequestCount());
  }
  // The item the worker is sending sits in both lists for a moment.
  EXPECT_LE(most, kBound + 1);
  EXPECT_TRUE(WaitUntil([&] { return good + wrong == kRequests; }, std::chrono::seconds(240)))
      << good << " good and " << wrong << " wrong replies of " << kRequests;
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(good.load(), kRequests);
}

class ClientBackPressureFull : public H2PeerSuite {};

TEST_F(ClientBackPressureFull, AFullQueueWithNoRepliesComingTellsTheCallerAfterItsWait) {
  Client->HTTP2Options().SetMaxQueuedRequests(2);
  // The stalled requests must outlast the queue's wait: their own no-reply
  // bound would otherwise free the room just as the wait ends.
  Client->SetReplyTimeout(60000);
  TqorMemoryStream source("{}");
  Client->PostAsync(Peer->URL("/stall"), &source);
  Client->PostAsync(Peer->URL("/stall"), &source);
  const auto start = std::chrono::steady_clock::now();
  try {
    Client->PostAsync(Peer->URL("/stall"), &source);
    FAIL() << "a third request went into a full queue";
  } catch (const TqorHTTP2Exception& e) {
    EXPECT_STREQ(e.what(),
                 "The send queue is full: 2 requests are queued or waiting for their replies (MaxQueuedRequests).");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9000));
  // The refused request is in neither list.
  const size_t pending = Client->PendingRequestCount();
  EXPECT_EQ(pending + Client->QueuedRequestCount(), 2u);
}

TEST(ClientInterop, IPv6ConnectsAndChecksTheAddressInTheCertificate) {
  TempDir dir;
  TestCA ca(dir.Path());
  std::filesystem::create_directory(dir.Path() / "htdocs");
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "certificate names ::1" : "certificate without ::1");
    // The client connects to the literal address, so the certificate must list ::1 itself; being
    // signed by the right CA is not enough.
    auto srv = named ? ca.IssueServer("v6", {"localhost"}, {"127.0.0.1", "::1"}) : ca.IssueServer("v4only");
    const int port = FreePort();
    Spawned server({"nghttpd", "-a", "::1", "-d", dir.File("htdocs"), std::to_string(port), srv.second, srv.first},
                   dir.File("nghttpd6.log"));
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port, true); }));
    auto client = NewClient(ca.CAFile());
    client->SetIPVersion(ipv6);
    client->SetHost("::1");
    client->SetPort(port);
    // Both certificates come from the trusted CA, so the missing address alone makes the second
    // connect fail. No protocol is negotiated then, and the ALPN result is empty.
    EXPECT_EQ(client->Connect(10000), named);
    EXPECT_EQ(client->NegotiatedALPN(), named ? "h2" : "");
  }
}

// A clear-text peer that accepts one connection, sends an empty SETTINGS
// frame (no stream limit) and then reads nothing.
class DeafPeer {
 public:
  DeafPeer() {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set on the listening socket because the accepted one inherits it; set after the accept, it
    // would come too late for the window offered in the handshake.
    const int small = 4096;  // a small window, so the link fills at once
    ::setsockopt(FListen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(FListen, 1) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] {
      pollfd p{FListen, POLLIN, 0};
      // The limit lets the thread end even if no client connects, so the join in the destructor
      // cannot wait forever.
      if (::poll(&p, 1, 10000) != 1) return;
      FConn = ::accept(FListen, nullptr, nullptr);
      const unsigned char settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
      // MSG_NOSIGNAL turns a write to a client that has already gone into an error; a SIGPIPE
      // would end the test program.
      if (FConn >= 0) [[maybe_unused]]
        auto n = ::send(FConn, settings, sizeof settings, MSG_NOSIGNAL);
    });
  }
  ~DeafPeer() {
    // The join comes before FConn is read, since the thread is the one that sets it.
    if (FThread.joinable()) FThread.join();
    if (FConn >= 0) ::close(FConn);
    ::close(FListen);
  }
  int Port() const { return FPort; }
  // Drops the connection, so a write blocked on it fails at once.
  void Close() {
    if (FThread.joinable()) FThread.join();
    if (FConn >= 0) ::close(FConn);
    // Keeps the destructor from closing the same number a second time.
    FConn = -1;
  }

 private:
  int FListen = -1, FConn = -1, FPort = 0;
  std::thread FThread;
};

TEST(ClientOutput, QueuedBytesStayBoundedWhileThePeerDoesNotRead) {
  DeafPeer peer;
  TqorHTTPClient client;
  client.SetNotifyEvents(neNoSync);
  client.SetTLS(false);
  // Too large for the header table: every request carries it in full, so
  // the flood is megabytes however well the rest compresses.
  client.Request().CustomHeaders().Add("X-Filler: " + std::string(8000, 'f'));
  // With 8,000 bytes of filler each, the requests come to about 8 MB, far beyond what the small
  // receive window and the output bound can take in.
  constexpr int kRequests = 1000;
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.Port()) + "/flood";
  for (int i = 0; i < kRequests; ++i) client.GetAsync(url);
  // Every request has gone from the send queue into the connection.
  ASSERT_TRUE(WaitUntil([&] { return client.QueuedRequestCount() == 0; }, std::chrono::seconds(30)));
  // The peer answers nothing, so no request can have completed: those that left the queue must
  // still be waiting for replies.
  EXPECT_EQ(client.PendingRequestCount(), static_cast<size_t>(kRequests));
  auto conn = client.HTTP2Connection();
  ASSERT_TRUE(conn);
  // What waits for the socket is the bound plus at most one request's frame.
  EXPECT_LE(conn->PeakQueuedBytes(), TqorHTTP2ConnectionClient::kOutputBound + 16 * 1024);
  // Guards the check above, which would also pass if nothing had ever been queued.
  EXPECT_GT(conn->PeakQueuedBytes(), 0u);
  // The client is destroyed before the peer, being declared later. Dropping the connection here
  // frees a write that is still blocked on it, so the client's shutdown need not wait for it.
  peer.Close();
}

TEST(ClientOutput, TLSWritesThatFillTheSocketArriveWholeOnceThePeerReadsAgain) {
  // While the peer does not read, megabytes of header frames (too large for
  // the header table, so each request carries its filler in full) fill the
  // socket under TLS: writes go out in part and the rest must follow in order.
  H2Peer peer;
  auto client = NewClient(peer.CA->CAFile());
  std::string filler(8000, 'f');
  // Puts a letter at every 13th place, "a" at 0, "n" at 13, "a" again at 26. In a run of equal
  // letters, pieces swapped or shifted on the way would go unseen.
  for (size_t i = 0; i < filler.size(); i += 13) filler[i] = static_cast<char>('a' + i % 26);
  client->Request().CustomHeaders().Add("X-Filler: " + filler);
  constexpr int kRequests = 1000;
  std::mutex m;
  int good = 0, bad = 0;
  client->SetOnHTTP2Response([&](TqorPersistent*, TqorHTTP2ConnectionClient*, const TqorHTTP2RequestProperty&,
                                 const TqorHTTP2ResponseProperty& r) {
    std::lock_guard l(m);
    // The peer echoes the request's headers, so the complete filler in the reply shows that the
    // large header arrived whole. One lost or misplaced part would also spoil the TLS records
    // after it.
    ++(r.Status == 200 && r.Data.find(filler) != std::string::npos ? good : bad);
  });
  // Asks the peer to pause its reading. The reply is awaited first, so the request for the pause
  // has reached the peer before the flood begins.
  ASSERT_FALSE(client->Get(peer.URL("/pause-reading/1000")).empty());
  for (int i = 0; i < kRequests; ++i) client->GetAsync(peer.URL("/echo?fill=" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard l(m);
        return good + bad == kRequests;
      },
      std::chrono::seconds(60)));
  std::lock_guard l(m);
  EXPECT_EQ(good, kRequests);
  EXPECT_EQ(bad, 0);
}

}  // namespace
