/*
 * Turns the JWT options into a compact token and hands it on. Start calls Sign, which may stamp
 * the payload times, then picks an HMAC, RSA or ES path from the header's alg. The three paths
 * differ only in key source and operation table; SignWith does the shared work of building the
 * signing input, running the signer and appending the signature. The options object is shared
 * state: Sign writes into its payload, so those times must be set before the JSON is built. The
 * Assign methods copy option trees by value into existing sub-objects.
 */
#include "jwt/qorHTTP_JWT_Client.h"

#include <openssl/crypto.h>

#include "common/qorDateTime.h"

namespace {

TBytes ToBytes(const std::string& Text) { return TBytes(Text.begin(), Text.end()); }

// Copies of key and secret bytes are wiped once the signature is made.
struct TWipedBytes {
  TBytes Bytes;
  explicit TWipedBytes(std::string Text) : Bytes(ToBytes(Text)) { OPENSSL_cleanse(Text.data(), Text.size()); }
  ~TWipedBytes() { OPENSSL_cleanse(Bytes.data(), Bytes.size()); }
};

}  // namespace

// A source of another class falls through to the inherited Assign, so the secret is left untouched
// here.
void TqorHTTP_JWT_Client_HS_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTP_JWT_Client_HS_Options*>(&Source)) {
    FSecret = s->FSecret;
    return;
  }
  TqorHTTP_JWT_Client_Algorithm_Options::Assign(Source);
}

void TqorHTTP_JWT_Client_Algorithms_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTP_JWT_Client_Algorithms_Options*>(&Source)) {
    // The owned objects stay in place and only their contents change, so references handed out by
    // ES(), HS() and RS() remain valid.
    FES->Assign(*s->FES);
    FHS->Assign(*s->FHS);
    FRS->Assign(*s->FRS);
    return;
  }
  TqorPersistent::Assign(Source);
}

void TqorHTTP_JWT_Client_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTP_JWT_Client_Options*>(&Source)) {
    FHeader->Assign(*s->FHeader);
    FPayload->Assign(*s->FPayload);
    FAlgorithms->Assign(*s->FAlgorithms);
    FRefreshTokenAfter = s->FRefreshTokenAfter;
    FOpenSSL_Options->Assign(*s->FOpenSSL_Options);
    return;
  }
  TqorPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------

TqorHTTPComponentClient_JWT::TqorHTTPComponentClient_JWT(TqorComponent_Base* AOwner)
    : TqorHTTPComponentClientAuthToken_Base(AOwner), FJWTOptions(std::make_unique<TqorHTTP_JWT_Client_Options>()) {}

TqorHTTPComponentClient_JWT::~TqorHTTPComponentClient_JWT() = default;

std::string TqorHTTPComponentClient_JWT::Sign() {
  auto& options = *FJWTOptions;
  // With 3600 and a clock at 1000, iat becomes 1000 and exp 4600, overwriting what the caller set.
  // At 0 or below, both keep the caller's values.
  if (options.RefreshTokenAfter() > 0) {
    // Two clock readings, as issued-at and expiry are taken one after the other.
    options.Payload().Setiat(qorUnixNow());
    options.Payload().Setexp(qorUnixNow() + options.RefreshTokenAfter());
  }
  const int alg = static_cast<int>(options.Header().alg());
  // The range tests need each family's three enum values to be consecutive, in the order 256, 384,
  // 512.
  if (alg >= jwtHS256 && alg <= jwtHS512) return DoSignHMAC();
  if (alg >= jwtRS256 && alg <= jwtRS512) return DoSignRSA();
  if (alg >= jwtES256 && alg <= jwtES512) return DoSignES();
  return std::string();
}

// Each call rebuilds both JSON texts from the current properties, so SignWith calls it once and
// reuses the result.
std::string TqorHTTPComponentClient_JWT::SigningInput() {
  auto& options = *FJWTOptions;
  return Base64URLEncodeText(options.Header().JSONText()) + "." + Base64URLEncodeText(options.Payload().JSONText());
}

template <class TSigner>
std::string TqorHTTPComponentClient_JWT::SignWith(std::unique_ptr<TSigner>& Signer, std::string KeyText,
                                                  TBytes (TSigner::*const (&Operations)[3])(const TBytes&,
                                                                                            const TBytes&),
                                                  int First) {
  ApplyOpenSSLOptions();
  // The destructor wipes this copy on every exit from the function, including when a signer
  // throws.
  const TWipedBytes key(std::move(KeyText));
  const std::string signingInput = SigningInput();
  const TBytes input = ToBytes(signingInput);
  // The signer is created on first use and then kept, so the parsed key and contexts it caches
  // serve later tokens.
  if (!Signer) Signer = std::make_unique<TSigner>();
  // For jwtRS384 with First jwtRS256 the index is 1, the second entry of the table. The order of
  // each table must therefore match the enum.
  const int index = static_cast<int>(FJWTOptions->Header().alg()) - First;
  TBytes signature;
  if (index >= 0 && index < 3) signature = ((*Signer).*Operations[index])(input, key.Bytes);
  // The token carries the very texts that were signed.
  return signingInput + "." + Base64URLEncodeBytes(signature);
}

std::string TqorHTTPComponentClient_JWT::DoSignHMAC() {
  static TBytes (TqorHTTP_JWT_HMAC::*const ops[3])(const TBytes&, const TBytes&) = {
      &TqorHTTP_JWT_HMAC::SignHMAC256, &TqorHTTP_JWT_HMAC::SignHMAC384, &TqorHTTP_JWT_HMAC::SignHMAC512};
  return SignWith(FJWTHMAC, FJWTOptions->Algorithms().HS().Secret(), ops, jwtHS256);
}

std::string TqorHTTPComponentClient_JWT::DoSignRSA() {
  static TBytes (TqorHTTP_JWT_RSA::*const ops[3])(const TBytes&, const TBytes&) = {
      &TqorHTTP_JWT_RSA::SignRSA256, &TqorHTTP_JWT_RSA::SignRSA384, &TqorHTTP_JWT_RSA::SignRSA512};
  // The key text ends every line, the last included, with CR LF.
  return SignWith(FJWTRSA, FJWTOptions->Algorithms().RS().PrivateKey().Text(), ops, jwtRS256);
}

std::string TqorHTTPComponentClient_JWT::DoSignES() {
  static TBytes (TqorHTTP_JWT_ES::*const ops[3])(const TBytes&, const TBytes&) = {
      &TqorHTTP_JWT_ES::SignES256, &TqorHTTP_JWT_ES::SignES384, &TqorHTTP_JWT_ES::SignES512};
  return SignWith(FJWTES, FJWTOptions->Algorithms().ES().PrivateKey().Text(), ops, jwtES256);
}

void TqorHTTPComponentClient_JWT::Start() {
  try {
    const std::string token = Sign();
    // Sign returns empty text when alg belongs to no family, so that case is reported as an error
    // and not delivered.
    if (!token.empty())
      DoAuthToken("Bearer", token, "");
    else
      DoAuthTokenError("JWT Error", "JWT Token cannot be empty.", "");
  } catch (const Exception& e) {
    // Failures of signing and of the handlers become an error event; an
    // exception raised by that report itself leaves Start.
    DoAuthTokenError("JWT Error", e.Message(), "");
  }
}
