// Token decoding and the validators. Properties: base64url decoding raises
// only EConvertError and round-trips the bytes it encodes; a token we sign
// validates; a token changed anywhere (header, payload, signature bytes, or a
// public key that is not ours) neither crashes a validator nor validates.

#include <openssl/pem.h>

#include "fuzz/fuzz_support.h"
#include "jwt/qorHTTP_JWT_ES.h"
#include "jwt/qorHTTP_JWT_HMAC.h"
#include "jwt/qorHTTP_JWT_RSA.h"

namespace {

// Each run signs one token built from fuzzed text, expects it to validate, then replaces or
// extends one part and expects the result to be rejected. Sign, Validate and OurKey choose the
// HMAC, RSA or EC family from the same ordinal, so signer, key and validator stay matched. Key
// pairs and signer objects are function-local statics, created on first use and shared by later
// runs.
struct TKeyPair {
  TBytes Private;
  std::string Public;
};

// The pointer leads into the BIO's own buffer, which has no terminating NUL, so the text is copied
// by length and must be taken before the BIO is freed.
std::string BioText(BIO* Bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(Bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// Takes ownership of Key and frees it after both halves are written as PEM. The private half is
// unencrypted because no cipher is passed. A null key or failed export aborts in Fail, so callers
// never get an empty pair.
TKeyPair MakeKey(EVP_PKEY* Key) {
  if (!Key) fuzz::Fail("key generation");
  std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), &BIO_free);
  if (!PEM_write_bio_PrivateKey(priv.get(), Key, nullptr, nullptr, 0, nullptr, nullptr) ||
      !PEM_write_bio_PUBKEY(pub.get(), Key))
    fuzz::Fail("key export");
  EVP_PKEY_free(Key);
  const std::string p = BioText(priv.get());
  return {TBytes(p.begin(), p.end()), BioText(pub.get())};
}

const TKeyPair& RSAKey() {
  // The key size is a variadic argument that OpenSSL reads as size_t, so the cast is needed; a
  // plain int would have the wrong type there.
  static const TKeyPair k = MakeKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  return k;
}

// Index must be 0 to 2, in the order ES256, ES384, ES512. The first call creates all three keys,
// whichever is asked for.
const TKeyPair& ECKey(int Index) {
  static const TKeyPair k[3] = {MakeKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")),
                                MakeKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")),
                                MakeKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"))};
  return k[Index];
}

// The validators' protected steps, reachable for one call each.
struct THMAC : TqorHTTP_JWT_HMAC {
  using TqorHTTP_JWT_HMAC::DoSign;
  using TqorHTTP_JWT_HMAC::DoValidate;
};
struct TRSA : TqorHTTP_JWT_RSA {
  using TqorHTTP_JWT_RSA::DoSign;
  using TqorHTTP_JWT_RSA::DoValidate;
};
struct TES : TqorHTTP_JWT_ES {
  using TqorHTTP_JWT_ES::DoSign;
  using TqorHTTP_JWT_ES::DoValidate;
};

THMAC& HMAC() {
  static THMAC s;
  return s;
}
TRSA& RSA() {
  static TRSA s;
  return s;
}
TES& ES() {
  static TES s;
  return s;
}

TBytes BytesOf(const std::string& S) { return TBytes(S.begin(), S.end()); }

// Alg is the ordinal 1..9 (HS, RS, ES; 256, 384, 512 each).
std::string Sign(int Alg, const std::string& Signing, const std::string& Secret) {
  // The tests rely on the ordinals being grouped by family. Ordinal 5 fails this one and passes
  // the next, so it signs with RSA; ordinal 8 falls through to EC with index 8 - 7 = 1, the P-384
  // key.
  if (Alg <= jwtHS512) return Base64URLEncodeBytes(HMAC().DoSign(BytesOf(Signing), BytesOf(Secret), Alg));
  if (Alg <= jwtRS512) return Base64URLEncodeBytes(RSA().DoSign(BytesOf(Signing), RSAKey().Private, Alg));
  return Base64URLEncodeBytes(ES().DoSign(BytesOf(Signing), ECKey(Alg - jwtES256).Private, Alg));
}

bool Validate(int Alg, const std::string& H, const std::string& P, const std::string& S, const std::string& Key) {
  if (Alg <= jwtHS512) return HMAC().DoValidate(H, P, S, Key, Alg);
  if (Alg <= jwtRS512) return RSA().DoValidate(H, P, S, Key, Alg);
  return ES().DoValidate(H, P, S, Key, Alg);
}

// HMAC validates with the secret it signed with, while RSA and EC validate with the public half of
// the pair whose private half Sign uses.
std::string OurKey(int Alg, const std::string& Secret) {
  if (Alg <= jwtHS512) return Secret;
  if (Alg <= jwtRS512) return RSAKey().Public;
  return ECKey(Alg - jwtES256).Public;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzedDataProvider in(Data, Size);
  const int alg = in.ConsumeIntegralInRange<int>(jwtHS256, jwtES512);
  const int change = in.ConsumeIntegralInRange<int>(0, 4);
  const std::string secret = in.ConsumeRandomLengthString(40);
  const std::string header = Base64URLEncodeText(in.ConsumeRandomLengthString(80));
  const std::string payload = Base64URLEncodeText(in.ConsumeRandomLengthString(200));
  const std::string other = in.ConsumeRemainingBytesAsString();

  // Decoding arbitrary text: EConvertError or bytes that encode back to an
  // equivalent text.
  try {
    const TBytes bytes = Base64URLDecodeBytes(other);
    // Bytes are compared, not text, since several spellings can decode to the same bytes.
    const TBytes again = Base64URLDecodeBytes(Base64URLEncodeBytes(bytes));
    fuzz::Check(again == bytes, "base64url decode of the re-encoded bytes");
  } catch (const EConvertError&) {
  } catch (const std::exception& e) {
    fuzz::Fail("Base64URLDecodeBytes raised something else", e.what());
  }
  const TBytes raw = BytesOf(other);
  fuzz::Check(Base64URLDecodeBytes(Base64URLEncodeBytes(raw)) == raw, "base64url round-trip", other);

  const std::string signature = Sign(alg, header + "." + payload, secret);
  const std::string key = OurKey(alg, secret);
  bool valid = false;
  // A false return means one of the components' own exceptions, which is also a failure here
  // because the token is intact.
  if (!fuzz::OnlyOwnExceptions("validate own token", [&] { valid = Validate(alg, header, payload, signature, key); }))
    fuzz::Fail("validating our own token raised");
  fuzz::Check(valid, "a token we sign validates", header + "." + payload + "." + signature);

  std::string h = header, p = payload, s = signature, k = key;
  switch (change) {
    case 0:
      s = other;
      break;
    case 1:
      h = other;
      break;
    case 2:
      p = other;
      break;
    case 3:
      k = other;
      break;
    default:
      s = signature + other;
      break;
  }
  // The replacement may happen to equal the original, or be empty when appended, and then the
  // token must not be expected to fail.
  bool sameToken = h == header && p == payload && k == key;
  if (sameToken && s != signature) {
    // Another spelling of the same signature bytes (trailing "=") is the
    // same signature for the validators that decode it.
    try {
      // For HMAC any difference in the signature text counts as a change. Text that cannot be
      // decoded counts as one for every family.
      sameToken = alg > jwtHS512 && Base64URLDecodeBytes(s) == Base64URLDecodeBytes(signature);
    } catch (const EConvertError&) {
      sameToken = false;
    }
  }
  // Reset first, because a validator that throws assigns nothing and the true from the intact
  // token would remain.
  valid = false;
  fuzz::OnlyOwnExceptions("validate changed token", [&] { valid = Validate(alg, h, p, s, k); });
  // An own exception counts as rejection. With a replaced key the verdict is not checked, only
  // what escapes the validator.
  if (!sameToken && k == key) fuzz::Check(!valid, "a changed token does not validate", h + "." + p + "." + s);
  return 0;
}
