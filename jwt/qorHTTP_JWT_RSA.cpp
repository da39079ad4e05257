#include "jwt/qorHTTP_JWT_RSA.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

namespace {

// Throws after dropping what OpenSSL queued, so that a later TLS call does
// not find stale errors.
[[noreturn]] void Fail(const char* Message) {
  ERR_clear_error();
  throw Exception(Message);
}

// RSA-PSS keys are left out: they would sign with PSS padding, not PKCS#1 v1.5.
bool IsRSAKey(EVP_PKEY* Key) { return EVP_PKEY_is_a(Key, "RSA"); }

}  // namespace

TBytes TqorHTTP_JWT_RSA::DoSign(const TBytes& aValue, const TBytes& aKey, int aAlgorithm) {
  EnsureOpenSSL();
  LoadMethods();
  TqorEVPKeyPtr pkey = LoadPrivateKey(aKey);
  if (!pkey || !IsRSAKey(pkey.get())) Fail("Unable to load private key");
  const int index = aAlgorithm - jwtRS256;
  if (index < 0 || index > 2) Fail("Unsupported signing algorithm!");
  const EVP_MD* md = Digest(index);
  // A context prepared for this key and digest is reused; making one is a
  // good part of the cost of a signature otherwise.
  auto ctx = TakeSignContext(pkey.get(), index);
  if (!ctx) {
    ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    // RSASSA-PKCS1-v1_5 over the DigestInfo of the digest.
    if (!ctx || !md || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)
      Fail("Unable to init context");
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned digestSize = 0;
  if (EVP_Digest(aValue.data(), aValue.size(), digest, &digestSize, md, nullptr) != 1)
    Fail("Unable to update context with payload");
  size_t length = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &length, digest, digestSize) != 1) Fail("Unable to sign RSA");
  TBytes signature(length);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest, digestSize) != 1) Fail("Unable to sign RSA");
  signature.resize(length);
  ReturnSignContext(pkey.get(), index, std::move(ctx));
  return signature;
}

bool TqorHTTP_JWT_RSA::DoValidate(const std::string& aHeader, const std::string& aPayload,
                                  const std::string& aSignature, const std::string& aPublicKey, int aAlgorithm) {
  EnsureOpenSSL();
  LoadMethods();
  TqorEVPKeyPtr pkey = LoadPublicKey(aPublicKey);
  if (!pkey || !IsRSAKey(pkey.get())) Fail("Cannot Load Public Key.");
  const int index = aAlgorithm - jwtRS256;
  if (index < 0 || index > 2) Fail("[RSA] Unsupported signing algorithm!");
  TBytes signature;
  try {
    signature = Base64URLDecodeBytes(aSignature);
  } catch (const EConvertError&) {
    return false;  // not base64url: cannot be a signature
  }
  const std::string message = aHeader + "." + aPayload;
  std::unique_ptr<EVP_MD_CTX, TqorOpenSSLDeleter> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = Digest(index);
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  const bool valid = ctx && md && EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, pkey.get()) == 1 &&
                     EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                     EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                      reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return valid;
}
