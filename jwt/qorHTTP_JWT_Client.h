#pragma once
// The JWT client: issues compact JSON Web Tokens (header.payload.signature)
// from its options, on the caller's thread, and hands them to token consumers
// through the token-source events.

#include <memory>
#include <string>

#include "common/qorHTTP_Classes.h"
#include "common/qorSocket_Classes.h"
#include "jwt/qorHTTP_JWT_Classes.h"
#include "jwt/qorHTTP_JWT_ES.h"
#include "jwt/qorHTTP_JWT_HMAC.h"
#include "jwt/qorHTTP_JWT_RSA.h"

class TqorHTTP_JWT_Client_Algorithm_Options : public TqorPersistent {};

class TqorHTTP_JWT_Client_HS_Options : public TqorHTTP_JWT_Client_Algorithm_Options {
 public:
  void Assign(const TqorPersistent& Source) override;
  // The shared HMAC secret.
  const std::string& Secret() const { return FSecret; }
  void SetSecret(const std::string& Value) { FSecret = Value; }

 private:
  std::string FSecret;
};

// RS and ES keep a PEM private key, one text line per list line. Writing the
// property copies the list; Assign (from the same class only) copies the text.
template <class Self>
class TqorHTTP_JWT_Client_Key_Options : public TqorHTTP_JWT_Client_Algorithm_Options {
 public:
  void Assign(const TqorPersistent& Source) override {
    if (auto* s = dynamic_cast<const Self*>(&Source)) {
      FPrivateKey->SetText(s->PrivateKey().Text());
      return;
    }
    TqorHTTP_JWT_Client_Algorithm_Options::Assign(Source);
  }
  TqorStringList& PrivateKey() { return *FPrivateKey; }
  const TqorStringList& PrivateKey() const { return *FPrivateKey; }
  void SetPrivateKey(const TqorStringList& Value) { FPrivateKey->Assign(Value); }

 private:
  std::unique_ptr<TqorStringList> FPrivateKey = std::make_unique<TqorStringList>();
};

class TqorHTTP_JWT_Client_RS_Options : public TqorHTTP_JWT_Client_Key_Options<TqorHTTP_JWT_Client_RS_Options> {};
class TqorHTTP_JWT_Client_ES_Options : public TqorHTTP_JWT_Client_Key_Options<TqorHTTP_JWT_Client_ES_Options> {};

// One option object per algorithm family.
class TqorHTTP_JWT_Client_Algorithms_Options : public TqorPersistent {
 public:
  void Assign(const TqorPersistent& Source) override;

  TqorHTTP_JWT_Client_ES_Options& ES() { return *FES; }
  const TqorHTTP_JWT_Client_ES_Options& ES() const { return *FES; }
  void SetES(const TqorHTTP_JWT_Client_ES_Options& Value) { FES->Assign(Value); }
  TqorHTTP_JWT_Client_HS_Options& HS() { return *FHS; }
  const TqorHTTP_JWT_Client_HS_Options& HS() const { return *FHS; }
  void SetHS(const TqorHTTP_JWT_Client_HS_Options& Value) { FHS->Assign(Value); }
  TqorHTTP_JWT_Client_RS_Options& RS() { return *FRS; }
  const TqorHTTP_JWT_Client_RS_Options& RS() const { return *FRS; }
  void SetRS(const TqorHTTP_JWT_Client_RS_Options& Value) { FRS->Assign(Value); }

 private:
  std::unique_ptr<TqorHTTP_JWT_Client_ES_Options> FES = std::make_unique<TqorHTTP_JWT_Client_ES_Options>();
  std::unique_ptr<TqorHTTP_JWT_Client_HS_Options> FHS = std::make_unique<TqorHTTP_JWT_Client_HS_Options>();
  std::unique_ptr<TqorHTTP_JWT_Client_RS_Options> FRS = std::make_unique<TqorHTTP_JWT_Client_RS_Options>();
};

class TqorHTTP_JWT_Client_Options : public TqorPersistent {
 public:
  // Copies the header (alg, typ, kid), the standard claims (not the extra
  // members), the keys, RefreshTokenAfter and the OpenSSL options.
  void Assign(const TqorPersistent& Source) override;

  TqorHTTP_JWT_Client_Algorithms_Options& Algorithms() { return *FAlgorithms; }
  const TqorHTTP_JWT_Client_Algorithms_Options& Algorithms() const { return *FAlgorithms; }
  void SetAlgorithms(const TqorHTTP_JWT_Client_Algorithms_Options& Value) { FAlgorithms->Assign(Value); }
  TqorHTTP_JWTHeader& Header() { return *FHeader; }
  const TqorHTTP_JWTHeader& Header() const { return *FHeader; }
  // OpenSSL is linked at build time: these options are kept and copied but
  // select no library (see TqorSocketOpenSSL_Options).
  TqorSocketOpenSSL_Options& OpenSSL_Options() { return *FOpenSSL_Options; }
  const TqorSocketOpenSSL_Options& OpenSSL_Options() const { return *FOpenSSL_Options; }
  void SetOpenSSL_Options(const TqorSocketOpenSSL_Options& Value) { FOpenSSL_Options->Assign(Value); }
  TqorHTTP_JWTPayload& Payload() { return *FPayload; }
  const TqorHTTP_JWTPayload& Payload() const { return *FPayload; }
  // Seconds; above 0, Sign sets iat to now and exp to now + this.
  int RefreshTokenAfter() const { return FRefreshTokenAfter; }
  void SetRefreshTokenAfter(int Value) { FRefreshTokenAfter = Value; }

 private:
  std::unique_ptr<TqorHTTP_JWT_Client_Algorithms_Options> FAlgorithms =
      std::make_unique<TqorHTTP_JWT_Client_Algorithms_Options>();
  std::unique_ptr<TqorHTTP_JWTHeader> FHeader = std::make_unique<TqorHTTP_JWTHeader>();
  std::unique_ptr<TqorSocketOpenSSL_Options> FOpenSSL_Options = std::make_unique<TqorSocketOpenSSL_Options>();
  std::unique_ptr<TqorHTTP_JWTPayload> FPayload = std::make_unique<TqorHTTP_JWTPayload>();
  int FRefreshTokenAfter = 0;
};

class TqorHTTPComponentClient_JWT : public TqorHTTPComponentClientAuthToken_Base {
 public:
  explicit TqorHTTPComponentClient_JWT(TqorComponent_Base* AOwner = nullptr);
  ~TqorHTTPComponentClient_JWT() override;

  TqorHTTP_JWT_Client_Options& JWTOptions() { return *FJWTOptions; }
  const TqorHTTP_JWT_Client_Options& JWTOptions() const { return *FJWTOptions; }
  void SetJWTOptions(const TqorHTTP_JWT_Client_Options& Value) { FJWTOptions->Assign(Value); }

  // A new compact token; empty text when Header.alg is jwtNone. Raises the
  // signers' exceptions on failure.
  std::string Sign();
  // Signs and delivers the token through OnAuthToken ("Bearer", token, ""), or
  // reports a failure through OnAuthTokenError ("JWT Error", message, ""),
  // before it returns.
  void Start() override;
  // A token may be reused for RefreshTokenAfter seconds.
  int64_t TokenRenewalSeconds() const override { return FJWTOptions->RefreshTokenAfter(); }

 protected:
  virtual std::string DoSignHMAC();
  virtual std::string DoSignRSA();
  virtual std::string DoSignES();
  // OpenSSL is linked at build time: the generation and library folder of the
  // OpenSSL options select nothing, so there is nothing to apply.
  virtual void ApplyOpenSSLOptions() {}

 private:
  // base64url(header) "." base64url(payload).
  std::string SigningInput();
  // Signs with Signer's operation for Header.alg (First is the family's first
  // algorithm); an alg outside the family gives an empty signature.
  template <class TSigner>
  std::string SignWith(std::unique_ptr<TSigner>& Signer, std::string KeyText,
                       TBytes (TSigner::*const (&Operations)[3])(const TBytes&, const TBytes&), int First);

  std::unique_ptr<TqorHTTP_JWT_HMAC> FJWTHMAC;
  std::unique_ptr<TqorHTTP_JWT_RSA> FJWTRSA;
  std::unique_ptr<TqorHTTP_JWT_ES> FJWTES;
  std::unique_ptr<TqorHTTP_JWT_Client_Options> FJWTOptions;
};
