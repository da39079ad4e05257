// The request client's verbs against the python3-h2 peer: what the peer
// received, and what the caller gets back.

#include <gtest/gtest.h>

#include <mutex>

#include "common/qorBase_Classes.h"
#include "h2_peer_fixture.h"
#include "http/qorHTTP_Client.h"

namespace {

std::string B64Decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    if (c == '=') break;
    const auto p = chars.find(c);
    if (p == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Headers(const nlohmann::json& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& h : req["headers"]) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
  return out;
}

class ClientVerbs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Peer = new H2Peer(); }
  static void TearDownTestSuite() {
    delete Peer;
    Peer = nullptr;
  }
  void SetUp() override {
    Client = std::make_unique<TqorHTTPClient>();
    Client->SetNotifyEvents(neNoSync);
    Client->TLSOptions().SetRootCertFile(Peer->CA->CAFile());
  }
  static H2Peer* Peer;
  std::unique_ptr<TqorHTTPClient> Client;
};
H2Peer* ClientVerbs::Peer = nullptr;

TEST_F(ClientVerbs, PostSendsPseudoHeadersTableLinesAndBody) {
  TqorMemoryStream body(R"({"a":1})");
  body.SetPosition(3);  // the position plays no part
  Client->Request().SetContentType("application/json");
  Client->Request().SetCharSet("utf-8");
  Client->Request().CustomHeaders().Add("X-Custom: one");
  const std::string reply = Client->Post(Peer->URL("/echo?x=1"), &body);
  auto rec = nlohmann::json::parse(reply);
  EXPECT_EQ(rec["method"], "POST");
  EXPECT_EQ(rec["path"], "/echo?x=1");
  EXPECT_EQ(rec["scheme"], "https");
  EXPECT_EQ(rec["authority"], "localhost");
  EXPECT_EQ(rec["content_length"], "7");
  EXPECT_FALSE(rec["end_stream_on_headers"].get<bool>());
  EXPECT_EQ(B64Decode(rec["body_b64"]), R"({"a":1})");
  const auto h = Headers(rec);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {":method", "POST"},
      {":scheme", "https"},
      {":path", "/echo?x=1"},
      {":authority", "localhost"},
      {"content-length", "7"},
      {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"content-type", "application/json; charset=utf-8"},
      {"user-agent", "Mozilla/5.0 (Qorvane 2024.9.0)"},
      {"x-custom", "one"}};
  EXPECT_EQ(h, expected);
  ASSERT_NE(Client->Response(), nullptr);
  EXPECT_EQ(Client->Response()->Status(), 200);
}

}  // namespace
