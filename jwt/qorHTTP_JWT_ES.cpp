/*
 * Makes and checks ECDSA signatures in the form JWT uses, where r and s are fixed-width big-endian
 * numbers placed side by side. OpenSSL works with DER instead, so DoSign hashes, signs and unpacks
 * DER into the two halves, while DoValidate packs the halves into DER before verifying. Both
 * choose the digest by the algorithm's distance from jwtES256. Signing reuses the key and context
 * cached in the base class; validation loads its public key and builds a context on every call.
 */
#include "jwt/qorHTTP_JWT_ES.h"

#include <openssl/bn.h>
#include <openssl/err.h>

namespace {

struct TSigDeleter {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using TSigPtr = std::unique_ptr<ECDSA_SIG, TSigDeleter>;
using TBNPtr = std::unique_ptr<BIGNUM, TSigDeleter>;

[[noreturn]] void Fail(const std::string& Message) {
  // OpenSSL's error queue belongs to the thread, so entries left here could be mistaken for the
  // failure of a later call.
  ERR_clear_error();
  throw Exception(Message);
}

bool IsECKey(EVP_PKEY* Key) { return EVP_PKEY_is_a(Key, "EC"); }

const char* const kUnavailable[] = {"SHA256 hashing is not available!", "SHA384 hashing is not available!",
                                    "SHA512 hashing is not available!"};

// The digest of Data into Out; false when it cannot be made.
bool Hash(const EVP_MD* Md, const uint8_t* Data, size_t Size, uint8_t* Out, unsigned& OutSize) {
  // A digest the provider does not offer arrives as null and gives false before OpenSSL is called.
  return Md && EVP_Digest(Data, Size, Out, &OutSize, Md, nullptr) == 1;
}

}  // namespace

// Twice the byte width of the curve's order: 521 bits need 66 bytes, hence 132 for ES512. Zero
// marks an algorithm outside the family.
size_t TqorHTTP_JWT_ES::SignatureSize(int aAlgorithm) {
  switch (aAlgorithm) {
    case jwtES256:
      return 64;
    case jwtES384:
      return 96;
    case jwtES512:
      return 132;
    default:
      return 0;
  }
}

TBytes TqorHTTP_JWT_ES::DoSign(const TBytes& aValue, const TBytes& aKey, int aAlgorithm) {
  EnsureOpenSSL();
  LoadMethods();
  TqorEVPKeyPtr pkey = LoadPrivateKey(aKey);
  if (!pkey) Fail("Unable to load private key");
  if (!IsECKey(pkey.get())) Fail("Unable to get EC Key");
  const size_t n = SignatureSize(aAlgorithm);
  // This check also keeps the digest index computed below within 0 to 2.
  if (n == 0) Fail("Unsupported signing algorithm!");
  const size_t half = n / 2;
  auto tooLarge = [aAlgorithm] {
    Fail("The EC key's curve is too large for " + GetJWTAlgorithmName(static_cast<TqorHTTP_JWT_Algorithm>(aAlgorithm)));
  };
  // r and s are below the group order, so an order wider than a half cannot be laid out.
  const int orderBits = EVP_PKEY_get_bits(pkey.get());
  // Bits are rounded up to whole bytes. A 384-bit order needs 48, which exceeds the 32 of ES256
  // and fails, while 521 bits give 66 and just fit ES512.
  if (orderBits <= 0 || static_cast<size_t>(orderBits + 7) / 8 > half) tooLarge();

  const int index = aAlgorithm - jwtES256;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned digestSize = 0;
  if (!Hash(Digest(index), aValue.data(), aValue.size(), digest, digestSize)) Fail(kUnavailable[index]);

  // A context prepared for this key is reused (slot 0: ECDSA signs the digest
  // whatever its size).
  auto ctx = TakeSignContext(pkey.get(), 0);
  if (!ctx) {
    ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) Fail("Unable to sign ECDSA");
  }
  size_t derSize = 0;
  // With a null buffer this call only reports the largest possible DER size. The second call
  // stores the real length in derSize, which can be smaller, and parsing must use that one.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &derSize, digest, digestSize) != 1) Fail("Unable to sign ECDSA");
  TBytes der(derSize);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &derSize, digest, digestSize) != 1) Fail("Unable to sign ECDSA");
  const unsigned char* p = der.data();
  TSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSize)));
  if (!sig) Fail("Unable to sign ECDSA");
  // Only a context that has signed successfully goes back to the cache; on the failures above, ctx
  // frees it.
  ReturnSignContext(pkey.get(), 0, std::move(ctx));

  // ECDSASigToBytes: r ends at byte half, s at byte n; shorter numbers keep
  // leading zero bytes inside their half.
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  TBytes out(n, 0);
  // In ES256 a 31-byte r leaves byte 0 zero and fills 1 to 31, and s fills 32 to 63.
  if (static_cast<size_t>(BN_num_bytes(r)) > half || static_cast<size_t>(BN_num_bytes(s)) > half ||
      BN_bn2binpad(r, out.data(), static_cast<int>(half)) < 0 ||
      BN_bn2binpad(s, out.data() + half, static_cast<int>(half)) < 0)
    tooLarge();
  return out;
}

// An unusable key, an unsupported algorithm or an unavailable digest raises, whereas a malformed
// or non-matching signature returns false.
bool TqorHTTP_JWT_ES::DoValidate(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                                 const std::string& aPublicKey, int aAlgorithm) {
  EnsureOpenSSL();
  TqorEVPKeyPtr pkey = LoadPublicKey(aPublicKey);
  if (!pkey) Fail("Cannot Load Public Key.");
  LoadMethods();
  if (!IsECKey(pkey.get())) Fail("Cannot get EC_KEY.");
  const int index = aAlgorithm - jwtES256;
  if (index < 0 || index > 2) Fail("Unsupported signing algorithm!");

  TBytes raw;
  try {
    raw = Base64URLDecodeBytes(aSignature);
  } catch (const EConvertError&) {
    return false;  // not base64url: cannot be a signature
  }
  // An empty or odd-sized signature cannot be split into r and s.
  if (raw.empty() || raw.size() % 2 != 0) return false;
  // A 64-byte signature gives r from bytes 0 to 31 and s from 32 to 63.
  const size_t half = raw.size() / 2;
  TSigPtr sig(ECDSA_SIG_new());
  TBNPtr r(BN_bin2bn(raw.data(), static_cast<int>(half), nullptr));
  TBNPtr s(BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) Fail("Error setting ECDSA_SIG values.");
  // Ownership passes only when the set call succeeds, so on failure r and s still free their
  // numbers. Without the release they would be freed twice.
  r.release();  // now owned by sig
  s.release();
  unsigned char* derRaw = nullptr;
  const int derSize = i2d_ECDSA_SIG(sig.get(), &derRaw);
  if (derSize <= 0) Fail("Error setting ECDSA_SIG values.");
  // i2d allocated this buffer, so it must go back through OPENSSL_free, a macro that needs the
  // lambda around it.
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> der(derRaw, [](unsigned char* d) { OPENSSL_free(d); });

  // The two parts are joined exactly as received, since decoding and rebuilding them could change
  // the bytes that were signed.
  const std::string message = aHeader + "." + aPayload;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned digestSize = 0;
  if (!Hash(Digest(index), reinterpret_cast<const uint8_t*>(message.data()), message.size(), digest, digestSize))
    Fail(kUnavailable[index]);
  std::unique_ptr<EVP_PKEY_CTX, TqorOpenSSLDeleter> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  const bool valid = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                     EVP_PKEY_verify(ctx.get(), der.get(), static_cast<size_t>(derSize), digest, digestSize) == 1;
  // A rejected signature can leave entries in the error queue, so it is emptied on this normal
  // path too.
  ERR_clear_error();
  return valid;
}
