// Fetches one URL with the system's trust in a process of its own, whose
// trust paths are set before anything in it makes a TLS context. Prints
//   result ok | result <cause of the connect failure> | result error <text>
//   bundle_certificates_parsed <n>
//   store_objects <n>
// Usage: default_trust_probe <url> <SSL_CERT_FILE> <SSL_CERT_DIR> [CA file]
//        default_trust_probe --verify <PEM chain> <SSL_CERT_FILE> <SSL_CERT_DIR> <threads>
// The second form verifies the chain's first certificate (the rest given as
// untrusted) against one context's store from several threads at once.

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/qorHTTP_Client.h"
#include "http/qorTCP_TLSContext.h"

namespace {

int VerifyFromThreads(const char* ChainFile, int Threads) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx || !qorUseDefaultTrust(ctx.get())) {
    std::printf("result error no context\n");
    return 0;
  }
  std::vector<X509*> chain;
  if (FILE* f = std::fopen(ChainFile, "r")) {
    while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) chain.push_back(x);
    std::fclose(f);
  }
  if (chain.empty()) {
    std::printf("result error no certificate in %s\n", ChainFile);
    return 0;
  }
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i]);
  std::latch start(Threads);
  std::mutex lock;
  std::string failure;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&] {
      X509_STORE_CTX* v = X509_STORE_CTX_new();
      start.arrive_and_wait();
      const bool ok = v && X509_STORE_CTX_init(v, SSL_CTX_get_cert_store(ctx.get()), chain[0], untrusted) == 1 &&
                      X509_verify_cert(v) == 1;
      if (!ok) {
        std::lock_guard g(lock);
        if (failure.empty()) failure = v ? X509_verify_cert_error_string(X509_STORE_CTX_get_error(v)) : "no memory";
      }
      X509_STORE_CTX_free(v);
    });
  }
  for (auto& t : threads) t.join();
  std::printf("result %s\n", failure.empty() ? "ok" : failure.c_str());
  std::printf("bundle_certificates_parsed %llu\n",
              static_cast<unsigned long long>(qorDefaultTrustBundleCertificatesParsed()));
  std::printf("store_objects %d\n", sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()))));
  sk_X509_free(untrusted);
  for (X509* x : chain) X509_free(x);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--verify") {
    setenv("SSL_CERT_FILE", argv[3], 1);
    setenv("SSL_CERT_DIR", argv[4], 1);
    return VerifyFromThreads(argv[2], std::atoi(argv[5]));
  }
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: default_trust_probe <url> <SSL_CERT_FILE> <SSL_CERT_DIR> [CA file]\n");
    return 2;
  }
  setenv("SSL_CERT_FILE", argv[2], 1);
  setenv("SSL_CERT_DIR", argv[3], 1);
  TqorHTTPClient client;
  client.SetNotifyEvents(neNoSync);
  client.TLSOptions().SetRootCertFile(argc == 5 ? argv[4] : "");
  std::string result;
  try {
    result = client.Get(argv[1]).empty() ? "error empty reply" : "ok";
  } catch (const EConnectError& e) {
    result = e.Cause();
  } catch (const std::exception& e) {
    result = std::string("error ") + e.what();
  }
  // The context the client used, kept for its configuration (-1: none kept).
  int objects = -1;
  try {
    auto ctx = qorSharedTLSContext(qorTLSContextKey(client.TLSOptions()), []() -> SSL_CTX* { return nullptr; });
    objects = sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get())));
  } catch (const std::exception&) {
  }
  std::printf("result %s\n", result.c_str());
  std::printf("bundle_certificates_parsed %llu\n",
              static_cast<unsigned long long>(qorDefaultTrustBundleCertificatesParsed()));
  std::printf("store_objects %d\n", objects);
  return 0;
}
