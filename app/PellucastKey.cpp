#include "app/PellucastKey.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>

namespace {

struct TBIODeleter {
  void operator()(BIO* B) const { BIO_free(B); }
};
struct TPKeyDeleter {
  void operator()(EVP_PKEY* K) const { EVP_PKEY_free(K); }
};

// Never asks for a password: an encrypted key is refused.
int NoPassword(char*, int, int, void*) { return 0; }

}  // namespace

namespace {

const char* const kEncrypted = "It is an encrypted private key";
const char* const kNotPEM = "It is not a PEM private key";

}  // namespace

std::string qorPrivateKeyProblemShort(const std::string& Problem) {
  if (Problem.empty()) return {};
  if (Problem.starts_with(kNotPEM)) return "Not a PEM private key: expected -----BEGIN PRIVATE KEY----- \u2026";
  if (Problem.starts_with(kEncrypted)) return "An encrypted key: expected one without a password";
  return "Not an RSA key: a service account signs with RS256";
}

std::string qorPrivateKeyProblem(const std::string& Text) {
  if (Text.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  if (Text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos)
    return std::string(kEncrypted) + ", which cannot be used without its password: expected " + qorExpectedPrivateKey +
           ".";
  std::unique_ptr<EVP_PKEY, TPKeyDeleter> key;
  if (Text.size() <= static_cast<size_t>(INT_MAX)) {
    std::unique_ptr<BIO, TBIODeleter> bio(BIO_new_mem_buf(Text.data(), static_cast<int>(Text.size())));
    if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
    ERR_clear_error();
  }
  if (!key) return std::string(kNotPEM) + ": expected " + qorExpectedPrivateKey + ".";
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA)
    return "It is a PEM private key, but not an RSA key: a service account signs with RS256, so its key is an RSA "
           "key.";
  return {};
}
