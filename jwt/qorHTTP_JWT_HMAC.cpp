/*
 * Signs and checks JWT signing input with HMAC through OpenSSL's EVP_MAC interface. Both
 * directions meet in Mac, which turns the algorithm ordinal into a digest and computes the tag:
 * DoSign returns its raw bytes, DoValidate compares its base64url text with the token's third
 * segment. OpenSSL failures and unknown algorithms throw, while a signature that does not match
 * gives false.
 */
#include "jwt/qorHTTP_JWT_HMAC.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

namespace {

// Same order as Digest(index): the name selects the hash while that digest sizes the output
// buffer, so the two must agree.
const char* const kDigestNames[] = {"SHA256", "SHA384", "SHA512"};
const char* const kUnavailable[] = {"SHA256 hashing is not available!", "SHA384 hashing is not available!",
                                    "SHA512 hashing is not available!"};

// Fetched once and kept for the life of the process; a failed fetch is kept too, as null, and Mac
// checks for it.
EVP_MAC* HMACMethod() {
  static const std::unique_ptr<EVP_MAC, TqorOpenSSLDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac.get();
}

}  // namespace

TBytes TqorHTTP_JWT_HMAC::Mac(const uint8_t* aValue, size_t aValueSize, const uint8_t* aKey, size_t aKeySize,
                              int aAlgorithm) {
  EnsureOpenSSL();
  // jwtHS256 is 1 and jwtHS384 is 2, so HS384 gives index 1.
  const int index = aAlgorithm - jwtHS256;
  if (index < 0 || index > 2) throw Exception("Unsupported signing algorithm!");
  const EVP_MD* md = Digest(index);
  EVP_MAC* mac = HMACMethod();
  if (!md || !mac) {
    ERR_clear_error();
    throw Exception(kUnavailable[index]);
  }
  // A key pointer of null would mean "keep the previous key": an empty secret
  // needs a valid pointer with length 0.
  static const uint8_t kNoKey = 0;
  std::unique_ptr<EVP_MAC_CTX, TqorOpenSSLDeleter> ctx(EVP_MAC_CTX_new(mac));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kDigestNames[index]), 0),
      OSSL_PARAM_construct_end()};
  TBytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  size_t length = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), aKeySize ? aKey : &kNoKey, aKeySize, params) != 1 ||
      EVP_MAC_update(ctx.get(), aValue, aValueSize) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1) {
    ERR_clear_error();
    throw Exception("Unable to compute HMAC");
  }
  out.resize(length);
  return out;
}

TBytes TqorHTTP_JWT_HMAC::DoSign(const TBytes& aValue, const TBytes& aKey, int aAlgorithm) {
  return Mac(aValue.data(), aValue.size(), aKey.data(), aKey.size(), aAlgorithm);
}

bool TqorHTTP_JWT_HMAC::DoValidate(const std::string& aHeader, const std::string& aPayload,
                                   const std::string& aSignature, const std::string& aSecret, int aAlgorithm) {
  // The computed tag is encoded rather than the received text decoded, so malformed base64url is
  // just a mismatch.
  const std::string message = aHeader + "." + aPayload;
  const std::string expected =
      Base64URLEncodeBytes(Mac(reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                               reinterpret_cast<const uint8_t*>(aSecret.data()), aSecret.size(), aAlgorithm));
  // Constant time, so that the comparison tells nothing about the MAC.
  return expected.size() == aSignature.size() &&
         CRYPTO_memcmp(expected.data(), aSignature.data(), expected.size()) == 0;
}
