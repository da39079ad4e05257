/*
 * Checks the helpers between the program and OpenSSL: the protocol range set on a context, the
 * draining of the error queue into a string, and the callback that hands over a key password. Each
 * test runs a helper on real OpenSSL objects and judges it by what OpenSSL then reports or
 * accepts. The error queue belongs to the thread and outlives a test, so the test that reads it
 * clears it first.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "common/qorOpenSSL.h"

namespace {

// The deleters let unique_ptr free OpenSSL objects even when a failed ASSERT leaves the test
// early.
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// Every TLS context of the system, client and server, takes the same range.
TEST(TLSVersionPolicy, UnsetMeansTLS12OrNewerAndAnExplicitVersionIsTheOnlyOne) {
  const struct {
    TwsTLSVersions Version;
    long Min, Max;  // 0: no bound
  } cases[] = {
      {tlsUndefined, TLS1_2_VERSION, 0},        {tls1_0, TLS1_VERSION, TLS1_VERSION},
      {tls1_1, TLS1_1_VERSION, TLS1_1_VERSION}, {tls1_2, TLS1_2_VERSION, TLS1_2_VERSION},
      {tls1_3, TLS1_3_VERSION, TLS1_3_VERSION},
  };
  for (const SSL_METHOD* method : {TLS_client_method(), TLS_server_method()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Version);
      std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(method));
      ASSERT_TRUE(ctx);
      qorApplyTLSVersion(*ctx, c.Version);
      EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), c.Min);
      EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), c.Max);
    }
  }
}

TEST(OpenSSLErrors, TheQueueIsDrainedIntoOneText) {
  // Entries left on this thread by an earlier test would otherwise turn up in the text.
  ERR_clear_error();
  EXPECT_EQ(qorOpenSSLErrors(), "");
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  // Each failed load queues at least one entry, so the joined text must hold a separator.
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx.get(), "/nonexistent/cert.pem", SSL_FILETYPE_PEM), 0);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), "/nonexistent/key.pem", SSL_FILETYPE_PEM), 0);
  const std::string text = qorOpenSSLErrors();
  EXPECT_NE(text.find("error:"), std::string::npos) << text;
  EXPECT_NE(text.find("; "), std::string::npos) << text;  // both failures, in one text
  // ERR_peek_error gives 0 only for an empty queue, so the helper took the entries out and did not
  // just read them.
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(qorOpenSSLErrors(), "");
}

// An encrypted key opens with its password and with nothing else; without
// a password the callback gives none, so nothing prompts on a terminal.
TEST(KeyPasswordCallback, HandsOpenSSLThePasswordAndNothingWithoutOne) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(key);
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  const std::string password = "correct horse";
  ASSERT_EQ(PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(),
                                     reinterpret_cast<const unsigned char*>(password.data()),
                                     static_cast<int>(password.size()), nullptr, nullptr),
            1);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes are copied into pem while out is alive.
  const long size = BIO_get_mem_data(out.get(), &data);
  const std::string pem(data, static_cast<size_t>(size));

  // Reading uses up a memory BIO, so each call makes a new one over the same PEM text. Password
  // travels as the callback's user data, null included.
  auto load = [&](std::string* Password) {
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<EVP_PKEY, KeyFree> read(
        PEM_read_bio_PrivateKey(in.get(), nullptr, qorKeyPasswordCallback, Password));
    // The failing cases leave entries that would otherwise stay queued after the test.
    ERR_clear_error();
    return read != nullptr;
  };
  std::string right = password, wrong = "wrong", empty;
  EXPECT_TRUE(load(&right));
  EXPECT_FALSE(load(&wrong));
  EXPECT_FALSE(load(&empty));
  EXPECT_FALSE(load(nullptr));

  // The password has 13 characters and the buffer 4, so the result is 4 and the buffer holds no
  // closing zero. The string below is therefore built with an explicit length.
  char buf[4];
  EXPECT_EQ(qorKeyPasswordCallback(buf, sizeof buf, 0, &right), 4);  // cut to the buffer
  EXPECT_EQ(std::string(buf, 4), "corr");
  EXPECT_EQ(qorKeyPasswordCallback(buf, sizeof buf, 0, nullptr), -1);
}

}  // namespace
