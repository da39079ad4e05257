#pragma once
// A python3-h2 peer started once per test suite, with its own CA and record
// file, and helpers to read what it recorded.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http/qorHTTP_Client.h"
#include "support/json_lines.h"
#include "support/test_support.h"

struct H2Peer {
  std::unique_ptr<TempDir> Dir;
  std::unique_ptr<TestCA> CA;
  std::string Cert, Key, Record;
  std::unique_ptr<PeerProcess> Process;

  explicit H2Peer(const std::vector<std::string>& Extra = {}) {
    Dir = std::make_unique<TempDir>();
    CA = std::make_unique<TestCA>(Dir->Path());
    std::tie(Cert, Key) = CA->IssueServer("peer");
    Record = Dir->File("record.jsonl");
    std::vector<std::string> argv = {PeerPython(), PeerScript("h2_peer.py"), "--cert", Cert, "--key", Key, "--record",
                                     Record};
    argv.insert(argv.end(), Extra.begin(), Extra.end());
    Process = std::make_unique<PeerProcess>(argv, Dir->Path());
  }
  int Port() const { return Process->Port(); }
  std::string URL(const std::string& Path, const std::string& Host = "localhost") const {
    return "https://" + Host + ":" + std::to_string(Port()) + Path;
  }

  std::vector<nlohmann::json> Lines() const { return ReadJSONLines(Record); }

  // Waits (bounded) for the Nth record line (from 0) that matches.
  template <class Pred>
  nlohmann::json WaitFor(Pred P, size_t Nth = 0, std::chrono::milliseconds Limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + Limit;
    do {
      size_t seen = 0;
      for (auto& j : Lines())
        if (P(j) && seen++ == Nth) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
    return nullptr;
  }
  nlohmann::json WaitRequest(const std::string& Path, size_t Nth = 0) const {
    return WaitFor([&](const nlohmann::json& j) { return j["event"] == "request" && j["path"] == Path; }, Nth);
  }
  size_t Count(const std::string& Event) const {
    size_t n = 0;
    for (auto& j : Lines())
      if (j["event"] == Event) ++n;
    return n;
  }
};

// Polls Done with a bound; for tests only.
template <class F>
bool WaitUntil(F Done, std::chrono::milliseconds Limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A request client that trusts CAFile and raises its events where they arise.
inline std::unique_ptr<TqorHTTPClient> NewClient(const std::string& CAFile) {
  auto c = std::make_unique<TqorHTTPClient>();
  c->SetNotifyEvents(neNoSync);
  c->TLSOptions().SetRootCertFile(CAFile);
  return c;
}

// A GET of URL, or a POST of Body when there is one; the reply's text.
inline std::string GetOrPost(TqorHTTPClient& Client, const std::string& URL, const std::string* Body) {
  if (!Body) return Client.Get(URL);
  TqorMemoryStream body(*Body);
  return Client.Post(URL, &body);
}

// One h2 peer for a whole test suite and a fresh client for each test.
class H2PeerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Peer = new H2Peer(); }
  static void TearDownTestSuite() {
    delete Peer;
    Peer = nullptr;
  }
  void SetUp() override { Client = NewClient(Peer->CA->CAFile()); }
  static inline H2Peer* Peer = nullptr;
  std::unique_ptr<TqorHTTPClient> Client;
};

// A loopback port nothing listens on (at the moment of asking).
inline int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A listening socket on the loopback address that never accepts.
class Listener {
 public:
  explicit Listener(int Backlog) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FFd, Backlog);
    socklen_t len = sizeof a;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
  }
  ~Listener() {
    for (int f : FFillers) ::close(f);
    ::close(FFd);
  }
  int Port() const { return FPort; }
  // Connects until the accept queue is full: the next SYN gets no answer.
  void Fill() {
    for (int i = 0; i < 8; ++i) {
      int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(FPort));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
      FFillers.push_back(f);
    }
  }

 private:
  int FFd = -1;
  int FPort = 0;
  std::vector<int> FFillers;
};
