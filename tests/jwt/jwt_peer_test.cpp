// Our tokens checked by a verifier we did not write (PyJWT with cryptography),
// and our verifiers checked on tokens that PyJWT made.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "jwt/qorHTTP_JWT_Client.h"
#include "jwt_test_keys.h"

namespace {

using nlohmann::json;

const char kSecret[] =
    "s\xC3\xA9"
    "cret-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87-0123456789";

struct AlgCase {
  TqorHTTP_JWT_Algorithm alg;
  const char* kind;  // key kind, or null for HMAC
};

const AlgCase kAlgorithms[] = {
    {jwtHS256, nullptr}, {jwtHS384, nullptr}, {jwtHS512, nullptr}, {jwtRS256, "rsa"},  {jwtRS384, "rsa"},
    {jwtRS512, "rsa"},   {jwtES256, "p256"},  {jwtES384, "p384"},  {jwtES512, "p521"},
};

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> out;
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Runs the independent verifier over Tokens; returns one line per token.
std::vector<std::string> PeerVerify(const std::string& Alg, const std::string& VerifyKey,
                                    const std::vector<std::string>& Tokens, int* Status = nullptr) {
  static int serial = 0;
  const std::string id = Alg + "." + std::to_string(serial++);
  const std::string keyFile = JWTTestKeys::File(id + ".verify.key"), tokenFile = JWTTestKeys::File(id + ".tokens");
  WriteFile(keyFile, VerifyKey);
  std::string all;
  for (const auto& t : Tokens) all += t + "\n";
  WriteFile(tokenFile, all);
  std::string out;
  const int rc = RunProgram({PeerPython(), PeerScript("jwt_verify.py"), Alg, keyFile, tokenFile}, &out);
  if (Status) *Status = rc;
  return Lines(out);
}

std::string VerifyKeyFor(const AlgCase& c, bool Other = false) {
  if (!c.kind) return Other ? std::string("another secret") : std::string(kSecret);
  return Other ? JWTTestKeys::OtherPublic(c.kind) : JWTTestKeys::Public(c.kind);
}

class JWTPeerTest : public ::testing::Test {
 protected:
  void Configure(const AlgCase& c, bool Traditional) {
    auto& o = client.JWTOptions();
    o.Header().Setalg(c.alg);
    o.Header().Setkid("key/1");
    o.Payload().Setiss("sa@project.iam.example");
    o.Payload().Setsub("Jos\xC3\xA9 \xF0\x9F\x98\x80 \"q\"");
    o.Payload().Setaud("https://oauth2.example/token");
    o.Payload().ClearKeyValues();
    o.Payload().AddKeyValue("scope", "https://www.example/auth/firebase.messaging");
    o.Payload().AddKeyValue("admin", true);
    o.Payload().AddKeyValue("n", "$ff");
    o.Payload().AddKeyValue("caf\xC3\xA9", "x");
    o.SetRefreshTokenAfter(1800);
    o.Algorithms().HS().SetSecret(kSecret);
    if (c.kind) {
      const std::string key = Traditional ? JWTTestKeys::Traditional(c.kind) : JWTTestKeys::Private(c.kind);
      // PrivateKey's text ends every line with CR LF whatever the source had.
      (c.alg >= jwtES256 ? o.Algorithms().ES().PrivateKey() : o.Algorithms().RS().PrivateKey()).SetText(key);
    }
  }

  TqorHTTPComponentClient_JWT client;
};

TEST_F(JWTPeerTest, EveryAlgorithmVerifiesWithPyJWT) {
  for (const auto& c : kAlgorithms) {
    const std::string name = GetJWTAlgorithmName(c.alg);
    std::vector<std::string> tokens;
    for (bool traditional : {false, true}) {
      Configure(c, traditional);
      tokens.push_back(client.Sign());
    }
    int rc = -1;
    const auto out = PeerVerify(name, VerifyKeyFor(c), tokens, &rc);
    EXPECT_EQ(rc, 0) << name;
    ASSERT_EQ(out.size(), tokens.size()) << name;
    for (const auto& line : out) {
      ASSERT_EQ(line.rfind('{', 0), 0u) << name << ": " << line;
      const json j = json::parse(line);
      EXPECT_EQ(j["header"], json::parse(R"({"alg":")" + name + R"(","typ":"JWT","kid":"key/1"})")) << name;
      const json& p = j["payload"];
      EXPECT_EQ(p["iss"], "sa@project.iam.example");
      EXPECT_EQ(p["sub"], "Jos\xC3\xA9 \xF0\x9F\x98\x80 \"q\"");
      EXPECT_EQ(p["aud"], "https://oauth2.example/token");
      EXPECT_EQ(p["scope"], "https://www.example/auth/firebase.messaging");
      EXPECT_EQ(p["admin"], true);
      EXPECT_EQ(p["n"], 255);
      EXPECT_EQ(p["caf\xC3\xA9"], "x");
      // 1801 when the two clock readings fall on either side of a second boundary.
      const int64_t lifetime = p["exp"].get<int64_t>() - p["iat"].get<int64_t>();
      EXPECT_TRUE(lifetime == 1800 || lifetime == 1801) << lifetime;
    }
    // The verifier does refuse: a wrong key fails every token.
    const auto wrong = PeerVerify(name, VerifyKeyFor(c, true), tokens, &rc);
    EXPECT_NE(rc, 0) << name;
    ASSERT_EQ(wrong.size(), tokens.size());
    for (const auto& line : wrong) EXPECT_EQ(line.rfind("INVALID", 0), 0u) << name << ": " << line;
  }
}

TEST_F(JWTPeerTest, ES256SignaturesWithShortNumbersVerify) {
  Configure({jwtES256, "p256"}, false);
  auto& o = client.JWTOptions();
  o.SetRefreshTokenAfter(0);
  std::vector<std::string> tokens;
  for (int i = 0; i < 5000 && tokens.size() < 3; ++i) {
    o.Payload().Setjti(std::to_string(i));
    const std::string t = client.Sign();
    const TBytes sig = Base64URLDecodeBytes(t.substr(t.rfind('.') + 1));
    ASSERT_EQ(sig.size(), 64u);
    if (sig[0] == 0 || sig[32] == 0) tokens.push_back(t);
  }
  ASSERT_FALSE(tokens.empty());
  int rc = -1;
  const auto out = PeerVerify("ES256", JWTTestKeys::Public("p256"), tokens, &rc);
  EXPECT_EQ(rc, 0);
  for (const auto& line : out) EXPECT_EQ(line.rfind('{', 0), 0u) << line;
}

TEST(JWTPeerTokens, OurVerifiersAcceptPyJWTTokens) {
  const std::string payload = R"({"iss":"peer","sub":"x/y","n":7})";
  std::vector<std::string> args = {PeerPython(), PeerScript("jwt_make.py"), payload};
  for (const auto& c : kAlgorithms) {
    const std::string name = GetJWTAlgorithmName(c.alg);
    const std::string keyFile = JWTTestKeys::File(name + ".make.key");
    WriteFile(keyFile, c.kind ? JWTTestKeys::Private(c.kind) : std::string(kSecret));
    args.push_back(name + "=" + keyFile);
  }
  std::string out;
  ASSERT_EQ(RunProgram(args, &out), 0) << out;
  const auto tokens = Lines(out);
  ASSERT_EQ(tokens.size(), std::size(kAlgorithms));

  TqorHTTP_JWT_HMAC hmac;
  TqorHTTP_JWT_RSA rsa;
  TqorHTTP_JWT_ES es;
  auto validate = [&](TqorHTTP_JWT_Algorithm alg, const std::string& h, const std::string& p, const std::string& s,
                      const std::string& key) {
    switch (alg) {
      case jwtHS256:
        return hmac.ValidateHMAC256(h, p, s, key);
      case jwtHS384:
        return hmac.ValidateHMAC384(h, p, s, key);
      case jwtHS512:
        return hmac.ValidateHMAC512(h, p, s, key);
      case jwtRS256:
        return rsa.ValidateRSA256(h, p, s, key);
      case jwtRS384:
        return rsa.ValidateRSA384(h, p, s, key);
      case jwtRS512:
        return rsa.ValidateRSA512(h, p, s, key);
      case jwtES256:
        return es.ValidateES256(h, p, s, key);
      case jwtES384:
        return es.ValidateES384(h, p, s, key);
      case jwtES512:
        return es.ValidateES512(h, p, s, key);
      default:
        return false;
    }
  };
  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto& c = kAlgorithms[i];
    const std::string name = GetJWTAlgorithmName(c.alg);
    const std::string& t = tokens[i];
    const size_t d1 = t.find('.'), d2 = t.rfind('.');
    ASSERT_NE(d1, d2) << t;
    const std::string h = t.substr(0, d1), p = t.substr(d1 + 1, d2 - d1 - 1), s = t.substr(d2 + 1);
    const TBytes hb = Base64URLDecodeBytes(h);
    EXPECT_EQ(GetJWTAlgorithmFromName(json::parse(hb.begin(), hb.end())["alg"].get<std::string>()), c.alg);
    EXPECT_TRUE(validate(c.alg, h, p, s, VerifyKeyFor(c))) << name;
    EXPECT_FALSE(validate(c.alg, h, p + "A", s, VerifyKeyFor(c))) << name;
    EXPECT_FALSE(validate(c.alg, h, p, s, VerifyKeyFor(c, true))) << name;
    if (c.alg == jwtRS256) {
      EXPECT_TRUE(validate(c.alg, h, p, s, JWTTestKeys::PublicPKCS1("rsa")));
    }
  }
}

}  // namespace
