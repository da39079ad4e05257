// Fetches one URL with the system's trust in a process of its own, whose
// trust paths are set before anything in it makes a TLS context. Prints
//   result ok | result <cause of the connect failure> | result error <text>
//   bundle_certificates_parsed <n>
//   store_objects <n>
// Usage: default_trust_probe <url> <SSL_CERT_FILE> <SSL_CERT_DIR> [CA file]

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "http/qorHTTP_Client.h"
#include "http/qorTCP_TLSContext.h"

int main(int argc, char** argv) {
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
