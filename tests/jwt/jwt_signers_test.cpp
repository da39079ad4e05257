#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <functional>
#include <thread>

#include "jwt/qorHTTP_JWT_Classes.h"
#include "jwt/qorHTTP_JWT_ES.h"
#include "jwt/qorHTTP_JWT_HMAC.h"
#include "jwt/qorHTTP_JWT_RSA.h"
#include "jwt_test_keys.h"

namespace {

std::string Text(const TBytes& b) { return std::string(b.begin(), b.end()); }

// ---------------------------------------------------------------------------
// base64url

TEST(Base64URL, EncodesWithoutPaddingOrLineBreaks) {
  const struct {
    TBytes in;
    const char* out;
  } cases[] = {
      {{}, ""},
      {Bytes("f"), "Zg"},
      {Bytes("fo"), "Zm8"},
      {Bytes("foo"), "Zm9v"},
      {Bytes("foob"), "Zm9vYg"},
      {{0xfb, 0xef, 0xbe}, "----"},
      {{0xff, 0xff, 0xff}, "____"},
      {{0xfb, 0xff}, "-_8"},
      {{0x00}, "AA"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64URLEncodeBytes(c.in), c.out);
  const TBytes long_(100, 0xfe);
  const std::string enc = Base64URLEncodeBytes(long_);
  EXPECT_EQ(enc.size(), 134u);
  EXPECT_EQ(enc.find_first_of("\r\n=+/"), std::string::npos);
  EXPECT_EQ(Base64URLEncodeText("{\"alg\":\"RS256\"}"), "eyJhbGciOiJSUzI1NiJ9");
}

TEST(Base64URL, DecodesWithOrWithoutPadding) {
  const struct {
    const char* in;
    TBytes out;
  } cases[] = {
      {"", {}},
      {"Zg", Bytes("f")},
      {"Zg==", Bytes("f")},
      {"Zm8", Bytes("fo")},
      {"Zm8=", Bytes("fo")},
      {"Zm9v", Bytes("foo")},
      {"-_8", {0xfb, 0xff}},
      {"+/8=", {0xfb, 0xff}},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64URLDecodeBytes(c.in), c.out) << c.in;
  for (const char* bad : {"Z", "Zg=x", "Zm9v=", "Zg===", "Z*8", "Zm 9v", "Zm9v\n"})
    EXPECT_THROW(Base64URLDecodeBytes(bad), EConvertError) << bad;
  TBytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  EXPECT_EQ(Base64URLDecodeBytes(Base64URLEncodeBytes(all)), all);
}

// ---------------------------------------------------------------------------
// Known answers: RFC 7515 appendices A.1 and A.2, on their exact bytes.

const char kRFCHeaderHS[] = "{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}";
const char kRFCPayload[] = "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";
const char kRFCHeaderHSB64[] = "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9";
const char kRFCPayloadB64[] =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
const char kRFCHMACKey[] = "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";
const char kRFCHMACSig[] = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

const char kRFCRSAn[] =
    "ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-"
    "SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-"
    "KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-"
    "DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ";
const char kRFCRSAp[] =
    "4BzEEOtIpmVdVEZNCqS7baC4crd0pqnRH_5IB3jw3bcxGn6QLvnEtfdUdiYrqBdss1l58BQ3KhooKeQTa9AB0Hw_Py5PJdTJNPY8cQn7ouZ2KKDc"
    "mnPGBY5t7yLc1QlQ5xHdwW1VhvKn-nXqhJTBgIPgtldC-KDV5z-y2XDwGUc";
const char kRFCRSAq[] =
    "uQPEfgmVtjL0Uyyx88GZFF1fOunH3-7cepKmtH4pxhtCoHqpWmT8YAmZxaewHgHAjLYsp1ZSe7zFYHj7C6ul7TjeLQeZD_YwD66t62wDmpe_"
    "HlB-TnBA-njbglfIsRLtXlnDzQkv5dTltRJ11BKBBypeeF6689rjcJIDEz9RWdc";
const char kRFCHeaderRSB64[] = "eyJhbGciOiJSUzI1NiJ9";
const char kRFCRSASig[] =
    "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t1"
    "dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--"
    "xi12jzDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_"
    "IoypGlUPQGe77Rw";

struct BNDeleter {
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using BN = std::unique_ptr<BIGNUM, BNDeleter>;

BN FromB64(const char* Text) {
  const TBytes b = Base64URLDecodeBytes(Text);
  return BN(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// The appendix A.2 key from its n, e, p and q as PEM (PKCS#8) text and as a
// PEM public key. The private exponent follows from them.
std::pair<std::string, std::string> RFCRSAKey() {
  BN n = FromB64(kRFCRSAn), p = FromB64(kRFCRSAp), q = FromB64(kRFCRSAq), e(BN_new());
  BN_set_word(e.get(), 65537);
  std::unique_ptr<BN_CTX, BNDeleter> ctx(BN_CTX_new());
  BN p1(BN_dup(p.get())), q1(BN_dup(q.get())), phi(BN_new()), d(BN_new()), dp(BN_new()), dq(BN_new()), qi(BN_new());
  BN_sub_word(p1.get(), 1);
  BN_sub_word(q1.get(), 1);
  BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
  BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get());
  BN_mod(dp.get(), d.get(), p1.get(), ctx.get());
  BN_mod(dq.get(), d.get(), q1.get(), ctx.get());
  BN_mod_inverse(qi.get(), q.get(), p.get(), ctx.get());
  std::unique_ptr<OSSL_PARAM_BLD, BNDeleter> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get());
  std::unique_ptr<OSSL_PARAM, BNDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, TqorOpenSSLDeleter> kctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(kctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(kctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()), 1);
  TqorEVPKeyPtr key(raw);
  auto pem = [&](bool Private) {
    std::unique_ptr<BIO, TqorOpenSSLDeleter> bio(BIO_new(BIO_s_mem()));
    if (Private)
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    else
      PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
  };
  return {pem(true), pem(false)};
}

TEST(KnownAnswers, RFC7515AppendixA1HS256) {
  EXPECT_EQ(Base64URLEncodeText(kRFCHeaderHS), kRFCHeaderHSB64);
  EXPECT_EQ(Base64URLEncodeText(kRFCPayload), kRFCPayloadB64);
  const std::string input = std::string(kRFCHeaderHSB64) + "." + kRFCPayloadB64;
  TqorHTTP_JWT_HMAC hmac;
  const TBytes key = Base64URLDecodeBytes(kRFCHMACKey);
  EXPECT_EQ(Base64URLEncodeBytes(hmac.SignHMAC256(Bytes(input), key)), kRFCHMACSig);
  const std::string secret = Text(key);
  EXPECT_TRUE(hmac.ValidateHMAC256(kRFCHeaderHSB64, kRFCPayloadB64, kRFCHMACSig, secret));
  EXPECT_FALSE(hmac.ValidateHMAC256(kRFCHeaderHSB64, std::string(kRFCPayloadB64) + "a", kRFCHMACSig, secret));
  EXPECT_FALSE(hmac.ValidateHMAC256(kRFCHeaderHSB64, kRFCPayloadB64, kRFCHMACSig, secret + "x"));
  EXPECT_FALSE(hmac.ValidateHMAC384(kRFCHeaderHSB64, kRFCPayloadB64, kRFCHMACSig, secret));
}

TEST(KnownAnswers, RFC7515AppendixA2RS256) {
  const auto [priv, pub] = RFCRSAKey();
  ASSERT_FALSE(priv.empty());
  const std::string input = std::string(kRFCHeaderRSB64) + "." + kRFCPayloadB64;
  TqorHTTP_JWT_RSA rsa;
  const TBytes sig = rsa.SignRSA256(Bytes(input), Bytes(priv));
  EXPECT_EQ(sig.size(), 256u);
  EXPECT_EQ(Base64URLEncodeBytes(sig), kRFCRSASig);
  EXPECT_TRUE(rsa.ValidateRSA256(kRFCHeaderRSB64, kRFCPayloadB64, kRFCRSASig, pub));
  EXPECT_FALSE(rsa.ValidateRSA256(kRFCHeaderRSB64, std::string(kRFCPayloadB64) + "Q", kRFCRSASig, pub));
  EXPECT_FALSE(rsa.ValidateRSA384(kRFCHeaderRSB64, kRFCPayloadB64, kRFCRSASig, pub));
}

std::string Hex(const TBytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(KnownAnswers, HMACWithEachDigest) {
  // RFC 4231 test case 2, and an empty secret.
  TqorHTTP_JWT_HMAC hmac;
  const TBytes key = Bytes("Jefe"), data = Bytes("what do ya want for nothing?");
  EXPECT_EQ(Hex(hmac.SignHMAC256(data, key)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(hmac.SignHMAC384(data, key)),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(Hex(hmac.SignHMAC512(data, key)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  EXPECT_EQ(Hex(hmac.SignHMAC256(Bytes("a.b"), {})),
            "6a23c98f4666a74d43a700b9f8c858bc39ea8f899a4c96c5aad6e2d016db9cb7");
}

// ---------------------------------------------------------------------------
// Keys that fail, keys that work

struct KeyCase {
  const char* name;
  std::function<std::string()> key;
  const char* error;  // null: signs
};

TEST(RSASigner, KeyForms) {
  const KeyCase cases[] = {
      {"PKCS#8, LF", [] { return JWTTestKeys::Private("rsa"); }, nullptr},
      {"PKCS#8, CR LF", [] { return WithCRLF(JWTTestKeys::Private("rsa")); }, nullptr},
      {"PKCS#1, LF", [] { return JWTTestKeys::Traditional("rsa"); }, nullptr},
      {"PKCS#1, CR LF", [] { return WithCRLF(JWTTestKeys::Traditional("rsa")); }, nullptr},
      {"garbage", [] { return std::string("not a key at all"); }, "Unable to load private key"},
      {"empty", [] { return std::string(); }, "Unable to load private key"},
      {"truncated", [] { return JWTTestKeys::Private("rsa").substr(0, 400); }, "Unable to load private key"},
      {"public key", [] { return JWTTestKeys::Public("rsa"); }, "Unable to load private key"},
      {"encrypted", [] { return JWTTestKeys::Encrypted("rsa"); }, "Unable to load private key"},
      {"EC key", [] { return JWTTestKeys::Private("p256"); }, "Unable to load private key"},
      {"EC key, SEC 1", [] { return JWTTestKeys::Traditional("p256"); }, "Unable to load private key"},
  };
  TqorHTTP_JWT_RSA rsa;
  const TBytes input = Bytes("eyJhbGciOiJSUzI1NiJ9.e30");
  const TBytes reference = rsa.SignRSA256(input, Bytes(JWTTestKeys::Private("rsa")));
  for (const auto& c : cases) {
    const std::string key = c.key();
    if (!c.error) {
      // RSASSA-PKCS1-v1_5 is deterministic: every form of the key signs alike.
      EXPECT_EQ(rsa.SignRSA256(input, Bytes(key)), reference) << c.name;
      continue;
    }
    try {
      rsa.SignRSA256(input, Bytes(key));
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

TEST(ECDSASigner, KeyForms) {
  const KeyCase cases[] = {
      {"PKCS#8, LF", [] { return JWTTestKeys::Private("p256"); }, nullptr},
      {"PKCS#8, CR LF", [] { return WithCRLF(JWTTestKeys::Private("p256")); }, nullptr},
      {"SEC 1, LF", [] { return JWTTestKeys::Traditional("p256"); }, nullptr},
      {"SEC 1, CR LF", [] { return WithCRLF(JWTTestKeys::Traditional("p256")); }, nullptr},
      {"garbage", [] { return std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"); },
       "Unable to load private key"},
      {"empty", [] { return std::string(); }, "Unable to load private key"},
      {"public key", [] { return JWTTestKeys::Public("p256"); }, "Unable to load private key"},
      {"encrypted", [] { return JWTTestKeys::Encrypted("p256"); }, "Unable to load private key"},
      {"RSA key", [] { return JWTTestKeys::Private("rsa"); }, "Unable to get EC Key"},
      {"RSA key, PKCS#1", [] { return JWTTestKeys::Traditional("rsa"); }, "Unable to get EC Key"},
      {"P-384 key for ES256", [] { return JWTTestKeys::Private("p384"); }, "The EC key's curve is too large for ES256"},
      {"P-521 key for ES256", [] { return JWTTestKeys::Private("p521"); }, "The EC key's curve is too large for ES256"},
  };
  TqorHTTP_JWT_ES es;
  const std::string header = "eyJhbGciOiJFUzI1NiJ9", payload = "e30";
  const TBytes input = Bytes(header + "." + payload);
  for (const auto& c : cases) {
    const std::string key = c.key();
    if (!c.error) {
      const TBytes sig = es.SignES256(input, Bytes(key));
      EXPECT_EQ(sig.size(), 64u) << c.name;
      EXPECT_TRUE(es.ValidateES256(header, payload, Base64URLEncodeBytes(sig), JWTTestKeys::Public("p256"))) << c.name;
      continue;
    }
    try {
      es.SignES256(input, Bytes(key));
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

TEST(ECDSASigner, SignatureSizesAndCurves) {
  const struct {
    const char* kind;
    int alg;
    size_t size;
  } cases[] = {
      {"p256", jwtES256, 64},
      {"p384", jwtES384, 96},
      {"p521", jwtES512, 132},
      // A smaller curve than the algorithm's: the halves are left-padded.
      {"p256", jwtES512, 132},
  };
  TqorHTTP_JWT_ES es;
  const std::string header = "eyJhbGciOiJFUzUxMiJ9", payload = "eyJzdWIiOiJ4In0";
  const TBytes input = Bytes(header + "." + payload);
  for (const auto& c : cases) {
    const TBytes key = Bytes(JWTTestKeys::Private(c.kind));
    const TBytes sig = c.alg == jwtES256   ? es.SignES256(input, key)
                       : c.alg == jwtES384 ? es.SignES384(input, key)
                                           : es.SignES512(input, key);
    EXPECT_EQ(sig.size(), c.size) << c.kind;
    const std::string b64 = Base64URLEncodeBytes(sig);
    const std::string pub = JWTTestKeys::Public(c.kind);
    const bool valid = c.alg == jwtES256   ? es.ValidateES256(header, payload, b64, pub)
                       : c.alg == jwtES384 ? es.ValidateES384(header, payload, b64, pub)
                                           : es.ValidateES512(header, payload, b64, pub);
    EXPECT_TRUE(valid) << c.kind;
  }
  try {
    es.SignES384(input, Bytes(JWTTestKeys::Private("p521")));
    ADD_FAILURE() << "P-521 with ES384 signed";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The EC key's curve is too large for ES384");
  }
}

TEST(ECDSASigner, ShortNumbersKeepTheirLeadingZeros) {
  TqorHTTP_JWT_ES es;
  const TBytes key = Bytes(JWTTestKeys::Private("p256"));
  const std::string pub = JWTTestKeys::Public("p256");
  const std::string header = "eyJhbGciOiJFUzI1NiJ9";
  // About 1 signature in 128 has r or s shorter than 32 bytes.
  int found = 0;
  for (int i = 0; i < 4000 && found < 2; ++i) {
    const std::string payload = Base64URLEncodeText("{\"n\":" + std::to_string(i) + "}");
    const TBytes sig = es.SignES256(Bytes(header + "." + payload), key);
    ASSERT_EQ(sig.size(), 64u);
    if (sig[0] != 0 && sig[32] != 0) continue;
    ++found;
    EXPECT_TRUE(es.ValidateES256(header, payload, Base64URLEncodeBytes(sig), pub));
  }
  EXPECT_GT(found, 0);
}

TEST(Signers, ECDSASignaturesAreRandomisedRSAAndHMACAreNot) {
  const TBytes input = Bytes("a.b");
  TqorHTTP_JWT_ES es;
  TqorHTTP_JWT_RSA rsa;
  TqorHTTP_JWT_HMAC hmac;
  const TBytes ek = Bytes(JWTTestKeys::Private("p256")), rk = Bytes(JWTTestKeys::Private("rsa"));
  EXPECT_NE(es.SignES256(input, ek), es.SignES256(input, ek));
  EXPECT_EQ(rsa.SignRSA512(input, rk), rsa.SignRSA512(input, rk));
  EXPECT_EQ(hmac.SignHMAC384(input, Bytes("k")), hmac.SignHMAC384(input, Bytes("k")));
  EXPECT_EQ(hmac.SignHMAC256(input, Bytes("k")).size(), 32u);
  EXPECT_EQ(hmac.SignHMAC384(input, Bytes("k")).size(), 48u);
  EXPECT_EQ(hmac.SignHMAC512(input, Bytes("k")).size(), 64u);
  EXPECT_NE(hmac.SignHMAC256(input, Bytes("k")), hmac.SignHMAC256(input, Bytes("K")));
}

TEST(Signers, ParsedKeysFollowTheKeyText) {
  // A changed key is parsed anew, and a failure leaves nothing behind that a
  // later call could pick up.
  TqorHTTP_JWT_RSA rsa;
  const std::string header = "eyJhbGciOiJSUzI1NiJ9", payload = "e30";
  const TBytes input = Bytes(header + "." + payload);
  const TBytes a = Bytes(JWTTestKeys::Private("rsa")), b = Bytes(JWTTestKeys::Other("rsa"));
  const std::string sa = Base64URLEncodeBytes(rsa.SignRSA256(input, a));
  const std::string sb = Base64URLEncodeBytes(rsa.SignRSA256(input, b));
  EXPECT_NE(sa, sb);
  EXPECT_TRUE(rsa.ValidateRSA256(header, payload, sb, JWTTestKeys::OtherPublic("rsa")));
  EXPECT_FALSE(rsa.ValidateRSA256(header, payload, sb, JWTTestKeys::Public("rsa")));
  EXPECT_THROW(rsa.SignRSA256(input, Bytes("junk")), Exception);
  EXPECT_EQ(Base64URLEncodeBytes(rsa.SignRSA256(input, a)), sa);
  EXPECT_THROW(rsa.SignRSA256(input, Bytes("junk")), Exception);
  const TBytes truncated(a.begin(), a.begin() + static_cast<long>(a.size() / 2));
  EXPECT_THROW(rsa.SignRSA256(input, truncated), Exception);
}

TEST(Signers, OneSignerServesSeveralThreads) {
  // The kept key and its prepared contexts are shared state: threads that sign
  // with one signer, switching keys, must each get a correct signature.
  TqorHTTP_JWT_ES es;
  const TBytes keys[2] = {Bytes(JWTTestKeys::Private("p256")), Bytes(JWTTestKeys::Other("p256"))};
  const std::string pubs[2] = {JWTTestKeys::Public("p256"), JWTTestKeys::OtherPublic("p256")};
  const std::string header = "eyJhbGciOiJFUzI1NiJ9";
  std::vector<std::string> sigs[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i)
        sigs[t].push_back(Base64URLEncodeBytes(es.SignES256(Bytes(header + ".e30"), keys[(t + i / 4) % 2])));
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 40; ++i)
      EXPECT_TRUE(es.ValidateES256(header, "e30", sigs[t][static_cast<size_t>(i)], pubs[(t + i / 4) % 2]))
          << t << "/" << i;
}

// ---------------------------------------------------------------------------
// Verification failures

template <class F>
void ExpectMessage(F&& Call, const char* Message) {
  try {
    Call();
    ADD_FAILURE() << "no exception, expected " << Message;
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), Message);
  }
}

TEST(Verification, RSAKeyFormsAndFailures) {
  TqorHTTP_JWT_RSA rsa;
  const std::string header = "eyJhbGciOiJSUzM4NCJ9", payload = "eyJhIjoxfQ";
  const std::string sig =
      Base64URLEncodeBytes(rsa.SignRSA384(Bytes(header + "." + payload), Bytes(JWTTestKeys::Private("rsa"))));
  EXPECT_TRUE(rsa.ValidateRSA384(header, payload, sig, JWTTestKeys::Public("rsa")));
  EXPECT_TRUE(rsa.ValidateRSA384(header, payload, sig, JWTTestKeys::PublicPKCS1("rsa")));
  EXPECT_FALSE(rsa.ValidateRSA384(header, "eyJhIjoyfQ", sig, JWTTestKeys::Public("rsa")));
  EXPECT_FALSE(rsa.ValidateRSA384(header, payload, sig.substr(1), JWTTestKeys::Public("rsa")));
  EXPECT_FALSE(rsa.ValidateRSA384(header, payload, "not*base64", JWTTestKeys::Public("rsa")));
  ExpectMessage([&] { rsa.ValidateRSA384(header, payload, sig, "junk"); }, "Cannot Load Public Key.");
  ExpectMessage([&] { rsa.ValidateRSA384(header, payload, sig, JWTTestKeys::Public("p256")); },
                "Cannot Load Public Key.");
}

TEST(Verification, ECDSAFailures) {
  TqorHTTP_JWT_ES es;
  const std::string header = "eyJhbGciOiJFUzM4NCJ9", payload = "eyJhIjoxfQ";
  const std::string sig =
      Base64URLEncodeBytes(es.SignES384(Bytes(header + "." + payload), Bytes(JWTTestKeys::Private("p384"))));
  const std::string pub = JWTTestKeys::Public("p384");
  EXPECT_TRUE(es.ValidateES384(header, payload, sig, pub));
  EXPECT_FALSE(es.ValidateES384(header, "eyJhIjoyfQ", sig, pub));
  EXPECT_FALSE(es.ValidateES256(header, payload, sig, pub));
  EXPECT_FALSE(es.ValidateES384(header, payload, "", pub));
  EXPECT_FALSE(es.ValidateES384(header, payload, "AAA", pub));
  ExpectMessage([&] { es.ValidateES384(header, payload, sig, "junk"); }, "Cannot Load Public Key.");
  ExpectMessage([&] { es.ValidateES384(header, payload, sig, JWTTestKeys::Public("rsa")); }, "Cannot get EC_KEY.");
}

// The protected steps with an algorithm outside their family.
class RSAProbe : public TqorHTTP_JWT_RSA {
 public:
  using TqorHTTP_JWT_RSA::DoSign;
  using TqorHTTP_JWT_RSA::DoValidate;
};
class ESProbe : public TqorHTTP_JWT_ES {
 public:
  using TqorHTTP_JWT_ES::DoSign;
};

TEST(Signers, AlgorithmsOutsideTheFamilyAreRefused) {
  RSAProbe rsa;
  ESProbe es;
  const TBytes rk = Bytes(JWTTestKeys::Private("rsa")), ek = Bytes(JWTTestKeys::Private("p256"));
  ExpectMessage([&] { rsa.DoSign(Bytes("a.b"), rk, jwtES256); }, "Unsupported signing algorithm!");
  ExpectMessage([&] { rsa.DoValidate("a", "b", "c", JWTTestKeys::Public("rsa"), jwtHS256); },
                "[RSA] Unsupported signing algorithm!");
  ExpectMessage([&] { es.DoSign(Bytes("a.b"), ek, jwtRS256); }, "Unsupported signing algorithm!");
}

}  // namespace
