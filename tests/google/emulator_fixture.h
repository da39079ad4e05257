#pragma once
// The Google emulator as the tests of the Google clients run it: a CA and a
// service account made once, the emulator process with its record, and the
// FCM client pointed at it.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "google/qorHTTP.h"
#include "support/json_lines.h"
#include "support/test_support.h"
#include "support/token_fakes.h"

namespace emulator_fixture {

using nlohmann::json;

inline const std::string kEmail = "sender@demo-project.iam.gserviceaccount.com";
inline const std::string kSubject = "operator@example.com";
inline const std::string kKid = "0123456789abcdef";
// The client as built, with its endpoints pointed at the test's servers.
class EmulatedFCMClient : public TqorHTTPGoogleCloud_FCM_Client {
 public:
  std::string Base, Roots, AuthURL, TokenURL;
  std::string TokenBase;  // where the exchange goes; empty: Base

  using TqorHTTP_Google_Cloud_Client::HTTPClient;
  using TqorHTTP_Google_Cloud_Client::JWTClient;
  using TqorHTTP_Google_Cloud_Client::JWTExpires;
  using TqorHTTP_Google_Cloud_Client::JWTToken;
  using TqorHTTP_Google_Cloud_Client::OAuth2Client;

 protected:
  std::string GetFCMBaseURL() const override { return Base; }
  std::string GetJWTTokenURL() const override { return (TokenBase.empty() ? Base : TokenBase) + "/token"; }
  // The emulator checks Google's own audience.
  std::string GetJWTTokenAudience() const override { return qorGoogleJWTTokenURL; }
  std::string GetOAuth2AuthURL() const override { return AuthURL; }
  std::string GetOAuth2TokenURL() const override { return TokenURL; }
  std::string GetRootCertFile() const override { return Roots; }
};

// Made once: the CA, the emulator's certificate and the service account's key.
struct Material {
  TempDir Dir;
  TestCA CA{Dir.Path()};
  std::string Cert, Key, AccountKey, AccountPub;

  Material() {
    std::tie(Cert, Key) = CA.IssueServer("emulator");
    AccountKey = Dir.File("account.pem");
    AccountPub = Dir.File("account.pub");
    std::string out;
    if (RunProgram({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                    AccountKey},
                   &out) != 0 ||
        RunProgram({"openssl", "pkey", "-in", AccountKey, "-pubout", "-out", AccountPub}, &out) != 0)
      throw std::runtime_error("openssl: " + out);
  }
};

class Emulator {
 public:
  Emulator(const Material& M, const std::vector<std::string>& Extra) {
    FRecord = FDir.File("record.jsonl");
    std::vector<std::string> argv{PeerPython(),    PeerScript("google_emulator.py"),
                                  "--cert",        M.Cert,
                                  "--key",         M.Key,
                                  "--record",      FRecord,
                                  "--account",     kEmail + "=" + M.AccountPub,
                                  "--account-kid", kEmail + "=" + kKid};
    argv.insert(argv.end(), Extra.begin(), Extra.end());
    FPeer = std::make_unique<PeerProcess>(argv, FDir.Path());
    FRoots = M.CA.CAFile();
  }
  std::string Base(size_t Port = 0) const { return "https://127.0.0.1:" + std::to_string(FPeer->Port(Port)); }
  int Port(size_t Index = 0) const { return FPeer->Port(Index); }
  // Connections accepted on a port of the emulator.
  size_t ConnectionsOn(int Port) const {
    size_t n = 0;
    for (const json& j : ReadJSONLines(FRecord))
      if (j["event"] == "connection" && j["port"] == Port) ++n;
    return n;
  }
  void Stop() { FPeer->Stop(); }
  std::string Log() const { return FPeer->LogText(); }

  // Every line of the record, in the order written.
  std::vector<json> Records() const { return ReadJSONLines(FRecord); }
  // Recorded requests of a kind ("token", "send"), in arrival order.
  std::vector<json> Requests(const std::string& Kind = "") const {
    std::vector<json> out;
    for (json& j : ReadJSONLines(FRecord))
      if (j["event"] == "request" && j["kind"] != "other" && (Kind.empty() || j["kind"] == Kind))
        out.push_back(std::move(j));
    return out;
  }
  // Shapes the next token replies (POST /control/token-reply).
  void ShapeTokenReply(const json& Shape) {
    TqorHTTPClient control;
    control.TLSOptions().SetRootCertFile(FRoots);
    TqorMemoryStream body(Shape.dump());
    const std::string reply = control.Post(Base() + "/control/token-reply", &body);
    ASSERT_NE(reply.find("queued"), std::string::npos) << reply;
  }

 private:
  TempDir FDir;
  std::string FRecord, FRoots;
  std::unique_ptr<PeerProcess> FPeer;
};

inline std::string Header(const json& Request, const std::string& Name) {
  for (const auto& h : Request["headers"])
    if (h[0] == Name) return h[1];
  return {};
}

inline std::string Body(const json& Request) {
  std::string out;
  EXPECT_EQ(RunProgram({"/bin/sh", "-c", "printf %s \"$0\" | base64 -d", Request["body_b64"].get<std::string>()}, &out),
            0);
  return out;
}

}  // namespace emulator_fixture
