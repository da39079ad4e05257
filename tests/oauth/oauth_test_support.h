#pragma once
// Fixtures of the OAuth2 tests: the authorization-server peer and a recorder
// of every event the client raises.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "oauth/qorHTTP_OAuth2_Client.h"
#include "support/json_lines.h"
#include "support/test_support.h"

// tests/peers/oauth2_server.py with a per-run CA: HTTPS for the token
// endpoint, plain HTTP on loopback for the browser leg.
class AuthServerPeer {
 public:
  explicit AuthServerPeer(const std::vector<std::string>& Extra = {}, const std::string& ClientSecret = "s3cret")
      : FCA(FDir.Path()) {
    auto [cert, key] = FCA.IssueServer("authserver");
    FRecord = FDir.File("record.jsonl");
    std::vector<std::string> argv{PeerPython(),      PeerScript("oauth2_server.py"),
                                  "--cert",          cert,
                                  "--key",           key,
                                  "--record",        FRecord,
                                  "--client-id",     "client-1",
                                  "--client-secret", ClientSecret};
    argv.insert(argv.end(), Extra.begin(), Extra.end());
    FPeer = std::make_unique<PeerProcess>(argv, FDir.Path());
  }
  std::string HttpsURL(const std::string& Path) const {
    return "https://127.0.0.1:" + std::to_string(FPeer->Port(0)) + Path;
  }
  std::string HttpURL(const std::string& Path) const {
    return "http://127.0.0.1:" + std::to_string(FPeer->Port(1)) + Path;
  }
  const std::string& CAFile() const { return FCA.CAFile(); }
  TestCA& CA() { return FCA; }
  const TempDir& Dir() const { return FDir; }
  // The requests the peer received, in order.
  std::vector<nlohmann::json> Requests() const { return ReadJSONLines(FRecord); }
  // Waits (bounded) until the peer has recorded at least Count requests.
  std::vector<nlohmann::json> WaitRequests(size_t Count, std::chrono::milliseconds Limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    auto r = Requests();
    while (r.size() < Count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the peer is another process
      r = Requests();
    }
    return r;
  }
  static std::string Header(const nlohmann::json& Request, const std::string& Name) {
    for (const auto& h : Request["headers"]) {
      std::string n = h[0].get<std::string>();
      for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n == Name) return h[1].get<std::string>();
    }
    return {};
  }

 private:
  TempDir FDir;
  TestCA FCA;
  std::string FRecord;
  std::unique_ptr<PeerProcess> FPeer;
};

// Records every event of a client: its name and its texts, in order.
class EventLog {
 public:
  struct Event {
    std::string Name;
    std::vector<std::string> Args;
  };

  void Add(std::string Name, std::vector<std::string> Args = {}) {
    std::lock_guard lock(FLock);
    FEvents.push_back({std::move(Name), std::move(Args)});
    FWake.notify_all();
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(FLock);
    return FEvents;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.Name);
    return out;
  }
  // The first event of that name (fails the test when there is none).
  Event Find(const std::string& Name) const {
    for (const auto& e : Events())
      if (e.Name == Name) return e;
    ADD_FAILURE() << "no event " << Name;
    return {};
  }
  bool WaitFor(const std::string& Name, std::chrono::milliseconds Limit = std::chrono::seconds(20)) {
    std::unique_lock lock(FLock);
    return FWake.wait_for(lock, Limit, [&] {
      for (const auto& e : FEvents)
        if (e.Name == Name) return true;
      return false;
    });
  }

  // Binds every event of the client to this log.
  void Attach(TqorHTTPComponentClient_OAuth2& C) {
    C.SetOnBeforeAuthorizeCode([this](TqorPersistent*, std::string& URL, bool&) { Add("BeforeAuthorizeCode", {URL}); });
    C.SetOnAfterAuthorizeCode([this](TqorPersistent*, const std::string& Code, const std::string& State,
                                     const std::string& Scope, const std::string& Raw, bool&) {
      Add("AfterAuthorizeCode", {Code, State, Scope, Raw});
    });
    C.SetOnErrorAuthorizeCode([this](TqorPersistent*, const std::string& E, const std::string& D, const std::string& U,
                                     const std::string& S, const std::string& Raw) {
      Add("ErrorAuthorizeCode", {E, D, U, S, Raw});
    });
    C.SetOnBeforeAccessToken([this](TqorPersistent*, std::string& URL, std::string& P, bool&) {
      Add("BeforeAccessToken", {URL, P});
    });
    C.SetOnAfterAccessToken([this](TqorPersistent*, const std::string& A, const std::string& T, const std::string& E,
                                   const std::string& R, const std::string& S, const std::string& Raw, bool&) {
      Add("AfterAccessToken", {A, T, E, R, S, Raw});
    });
    C.SetOnErrorAccessToken([this](TqorPersistent*, const std::string& E, const std::string& D, const std::string& U,
                                   const std::string& Raw) {
      Add("ErrorAccessToken", {E, D, U, Raw});
    });
    C.SetOnBeforeRefreshToken([this](TqorPersistent*, std::string& URL, std::string& P, bool&) {
      Add("BeforeRefreshToken", {URL, P});
    });
    C.SetOnAfterRefreshToken([this](TqorPersistent*, const std::string& A, const std::string& T, const std::string& E,
                                    const std::string& R, const std::string& S, const std::string& Raw, bool&) {
      Add("AfterRefreshToken", {A, T, E, R, S, Raw});
    });
    C.SetOnErrorRefreshToken([this](TqorPersistent*, const std::string& E, const std::string& D, const std::string& U,
                                    const std::string& Raw) {
      Add("ErrorRefreshToken", {E, D, U, Raw});
    });
    C.SetOnHTTPResponse([this](TqorPersistent*, int& Code, std::string& Text) {
      Add("HTTPResponse", {std::to_string(Code), Text});
    });
    C.SetOnAuthToken([this](TqorPersistent*, const std::string& T, const std::string& Tok, const std::string& D) {
      Add("AuthToken", {T, Tok, D});
    });
    C.SetOnAuthTokenError([this](TqorPersistent*, const std::string& E, const std::string& D, const std::string& Data) {
      Add("AuthTokenError", {E, D, Data});
    });
  }

 private:
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::vector<Event> FEvents;
};
