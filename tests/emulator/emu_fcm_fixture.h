/*
 * Runs the emulated FCM service inside the test process, with requests passed as plain structures
 * and no socket. Make sets default options, lets the test change them and builds the service,
 * which writes its credential files into the fixture's temporary folder. From then on Handle
 * answers what a client would send, while Control prepares devices, faults and bearers. Requests
 * carry the time at which they were received, so a test moves the clock by passing another
 * instant.
 */
#pragma once
// A service made in memory with its own key file, and requests to it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "emulator/emuFCM.h"
#include "support/test_support.h"

namespace emutest {

using nlohmann::json;

// A fixed clock: tests move it, the service reads it from each request.
inline std::chrono::system_clock::time_point T0() {
  // 2027-01-15 08:00:40 UTC. Expected times written out in the tests, such as an expireTime an
  // hour later, depend on this value.
  return std::chrono::system_clock::time_point{std::chrono::seconds(1'800'000'040)};
}

// Fills in what a connection would supply. The authority is FCM's own, so a test of another host
// has to set it afterwards.
inline emu::emuRequest Req(std::string Method, std::string Path, std::string Body = {}, emu::Fields Headers = {},
                           std::chrono::system_clock::time_point At = T0()) {
  emu::emuRequest r;
  r.Connection = 1;
  r.Stream = 1;
  r.Protocol = "h2";
  r.Method = std::move(Method);
  r.Path = std::move(Path);
  r.Authority = "fcm.googleapis.com";
  r.Headers = std::move(Headers);
  r.Body = std::move(Body);
  r.Received = At;
  r.PeerAddress = "127.0.0.1:40000";
  return r;
}

// The name must match exactly, in lower case as HTTP/2 has it. A missing header gives an empty
// string, the same as an empty one.
inline std::string Header(const emu::emuReply& R, const std::string& Name) {
  for (const auto& [n, v] : R.Headers)
    if (n == Name) return v;
  return {};
}

// Malformed text gives a discarded value and no exception, because the last argument turns
// exceptions off.
inline json Parse(const std::string& Text) { return json::parse(Text, nullptr, false); }

class ServiceFixture : public ::testing::Test {
 protected:
  static constexpr const char* kProject = "emulated-project";

  // Makes the service; Adjust changes the options first.
  void Make(const std::function<void(emu::emuServiceOptions&)>& Adjust = {}) {
    // Starts from fresh options, so a second Make does not inherit what the first one changed.
    O = {};
    O.PublicURL = "https://127.0.0.1:8443";
    O.MakeServiceAccountFile = Dir.File("sa.json");
    O.MakeOAuthClientFile = Dir.File("client.json");
    // Runs after the defaults are set and can therefore override them.
    if (Adjust) Adjust(O);
    S = emu::emuMakeService(O);
  }
  void SetUp() override { Make(); }

  // A bearer issued through the control API.
  std::string Bearer(const std::string& Project = kProject, int ExpiresIn = 3599) {
    const auto r =
        S->Control(Req("POST", "/access-tokens", json{{"project", Project}, {"expires_in", ExpiresIn}}.dump()));
    EXPECT_EQ(r.Status, 200) << r.Body;
    return Parse(r.Body)["access_token"];
  }
  void AddDevice(const std::string& Token, const json& Topics = json::array()) {
    const auto r = S->Control(
        Req("POST", "/devices", json{{"devices", json::array({json{{"token", Token}, {"topics", Topics}}})}}.dump()));
    // A fatal failure in a helper leaves the helper only; the test that called it goes on.
    ASSERT_EQ(r.Status, 200) << r.Body;
  }
  void AddFault(const json& F) {
    const auto r = S->Control(Req("POST", "/faults", F.dump()));
    ASSERT_EQ(r.Status, 200) << r.Body;
  }
  json Counts() { return Parse(S->Control(Req("GET", "/counts")).Body); }

  emu::emuReply Send(const json& Body, const std::string& Token, std::chrono::system_clock::time_point At = T0(),
                     const std::string& Project = kProject) {
    emu::Fields h{{"content-type", "application/json"}};
    // An empty token sends no authorization header at all, which is not the same as sending an
    // empty bearer.
    if (!Token.empty()) h.emplace_back("authorization", "Bearer " + Token);
    return S->Handle(Req("POST", "/v1/projects/" + Project + "/messages:send", Body.dump(), h, At));
  }
  emu::emuReply SendTo(const std::string& Device, std::chrono::system_clock::time_point At = T0()) {
    // The bearer is fetched on the first call and kept for later ones.
    return Send(json{{"message", {{"token", Device}, {"data", {{"k", "v"}}}}}},
                FBearer.empty() ? (FBearer = Bearer()) : FBearer, At);
  }

  // Declared before S and so destroyed after it: the folder is still there while the service shuts
  // down.
  TempDir Dir;
  emu::emuServiceOptions O;
  std::unique_ptr<emu::emuService> S;
  std::string FBearer;
};

}  // namespace emutest
