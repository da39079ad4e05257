#pragma once
// JWT claim sets (header and payload) with their exact JSON text, the base of
// the signers, and the base64url functions shared by signing and verification.

#include <openssl/decoder.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/qorBase_Classes.h"
#include "jwt/qorHTTP_JWT_Types.h"

// Escapes text (UTF-8) to printable ASCII by the claim rules: \b \t \n \f \r
// \" \/ \\, and \uXXXX (upper-case hex) for every other UTF-16 code unit below
// 32 or above 126; code points above U+FFFF become two escapes (a surrogate
// pair). Bytes that are not valid UTF-8 are taken as U+FFFD.
std::string EscapeJSONString(std::string_view Text);

// The ordered JSON object a claim set writes its text into. Members keep the
// order in which they were first added; a name added again replaces the value
// in place.
class TqorJWTJSONDocument {
 public:
  enum class TKind { String, Number, Boolean };

  void Clear() { FMembers.clear(); }
  bool Empty() const { return FMembers.empty(); }
  // Text is written as given (callers escape it first).
  void SetString(const std::string& Name, const std::string& Text);
  // AsText is what a string member already present under Name takes instead
  // (the value's own text, escaped); empty means the value's JSON text.
  void SetNumber(const std::string& Name, int64_t Value, const std::string& AsText = {});
  void SetBoolean(const std::string& Name, bool Value, const std::string& AsText = {});
  // "{", the members separated by ",", "}", with no white space.
  std::string Text() const;

 private:
  struct TMember {
    std::string Name;
    TKind Kind;
    std::string Value;  // string text, decimal number, or true/false
  };
  TMember* Find(const std::string& Name);
  void Set(const std::string& Name, TKind Kind, std::string Value, const std::string& AsString);

  std::vector<TMember> FMembers;
};

// A claim set: typed standard members plus extra name=value members.
class TqorHTTP_JWTBase_JSON : public TqorPersistent {
 public:
  TqorHTTP_JWTBase_JSON() = default;
  ~TqorHTTP_JWTBase_JSON() override = default;

  // Appends the extra member aKey=aValue (duplicates allowed).
  void AddKeyValue(const std::string& aKey, const std::string& aValue);
  void AddKeyValue(const std::string& aKey, bool aValue);
  void AddKeyValue(const std::string& aKey, const char* aValue) { AddKeyValue(aKey, std::string(aValue)); }
  void ClearKeyValues();
  const TqorStringList& KeyValues() const;

  // Rebuilds the document from the properties and the extra members.
  virtual std::string JSONText();

 protected:
  // Empties the document; descendants then write their standard members.
  virtual void DoBuildJSON();
  TqorJWTJSONDocument& JSON();

 private:
  void AddKeyValuesToJSON();

  std::unique_ptr<TqorJWTJSONDocument> FJSON;
  std::unique_ptr<TqorStringList> FKeyValue;
};

class TqorHTTP_JWTHeader : public TqorHTTP_JWTBase_JSON {
 public:
  // Copies alg, typ and kid from another header; extra members are not copied.
  void Assign(const TqorPersistent& Source) override;

  TqorHTTP_JWT_Algorithm alg() const { return Falg; }
  void Setalg(TqorHTTP_JWT_Algorithm Value) { Falg = Value; }
  const std::string& kid() const { return Fkid; }
  void Setkid(const std::string& Value) { Fkid = Value; }
  const std::string& typ() const { return Ftyp; }
  void Settyp(const std::string& Value) { Ftyp = Value; }

 protected:
  void DoBuildJSON() override;

 private:
  TqorHTTP_JWT_Algorithm Falg = jwtNone;
  std::string Fkid;
  std::string Ftyp = "JWT";
};

class TqorHTTP_JWTPayload : public TqorHTTP_JWTBase_JSON {
 public:
  // Copies the seven standard claims from another payload; extra members are
  // not copied.
  void Assign(const TqorPersistent& Source) override;

  const std::string& aud() const { return Faud; }
  void Setaud(const std::string& Value) { Faud = Value; }
  int64_t exp() const { return Fexp; }
  void Setexp(int64_t Value) { Fexp = Value; }
  int64_t iat() const { return Fiat; }
  void Setiat(int64_t Value) { Fiat = Value; }
  int64_t nbf() const { return Fnbf; }
  void Setnbf(int64_t Value) { Fnbf = Value; }
  const std::string& iss() const { return Fiss; }
  void Setiss(const std::string& Value) { Fiss = Value; }
  const std::string& sub() const { return Fsub; }
  void Setsub(const std::string& Value) { Fsub = Value; }
  const std::string& jti() const { return Fjti; }
  void Setjti(const std::string& Value) { Fjti = Value; }

 protected:
  void DoBuildJSON() override;

 private:
  std::string Faud;
  int64_t Fexp = 0;
  int64_t Fiat = 0;
  int64_t Fnbf = 0;
  std::string Fiss;
  std::string Fsub;
  std::string Fjti;
};

// ---------------------------------------------------------------------------
// base64url (RFC 4648 section 5, without padding)

std::string Base64URLEncodeBytes(const uint8_t* Data, size_t Size);
std::string Base64URLEncodeBytes(const TBytes& Bytes);
// The bytes of the text (UTF-8) encoded as above.
std::string Base64URLEncodeText(std::string_view Text);
// Accepts the text with or without trailing "="; raises EConvertError
// "Invalid base64url text" for anything else that is not base64url.
TBytes Base64URLDecodeBytes(std::string_view Text);

// ---------------------------------------------------------------------------
// OpenSSL handles

struct TqorOpenSSLDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
  void operator()(BIO* p) const;
};
using TqorEVPKeyPtr = std::unique_ptr<EVP_PKEY, TqorOpenSSLDeleter>;

// Groups the three signers. The parsed private key is kept by its exact PEM
// bytes, with signing contexts prepared for it, so that signing the next token
// with the same key costs only the signature; a changed key text is parsed
// anew and failures are not kept.
class TqorHTTP_JWT_Base {
 public:
  TqorHTTP_JWT_Base() = default;
  TqorHTTP_JWT_Base(const TqorHTTP_JWT_Base&) = delete;
  TqorHTTP_JWT_Base& operator=(const TqorHTTP_JWT_Base&) = delete;
  virtual ~TqorHTTP_JWT_Base();

 protected:
  // Raises EOpenSSLLoadError "Could not load SSL library." when libcrypto
  // cannot be initialised.
  static void EnsureOpenSSL();
  // The PEM private key in aKey (no pass phrase is ever asked for), or null.
  TqorEVPKeyPtr LoadPrivateKey(const TBytes& aKey);
  // A signing context prepared earlier for Key in Slot (0..2), or null when
  // there is none (another key, or in use by another call). Hand it back with
  // ReturnSignContext once the signature is made.
  std::unique_ptr<EVP_PKEY_CTX, TqorOpenSSLDeleter> TakeSignContext(const EVP_PKEY* Key, int Slot);
  void ReturnSignContext(const EVP_PKEY* Key, int Slot, std::unique_ptr<EVP_PKEY_CTX, TqorOpenSSLDeleter> Context);
  // A PEM public key (SubjectPublicKeyInfo, or PKCS#1 for RSA), or null.
  static TqorEVPKeyPtr LoadPublicKey(std::string_view aKey);
  // SHA-256, SHA-384 or SHA-512 for index 0, 1, 2 (fetched once); null when
  // the provider does not offer it.
  static const EVP_MD* Digest(int Index);

 private:
  std::mutex FKeyLock;
  TBytes FKeyBytes;
  TqorEVPKeyPtr FKey;
  std::unique_ptr<EVP_PKEY_CTX, TqorOpenSSLDeleter> FSignContexts[3];
};
