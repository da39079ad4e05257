#pragma once
// ES256, ES384 and ES512: ECDSA with SHA-2 (RFC 7518 section 3.4), signatures
// in the JWS form r || s, each half left-padded to its fixed size.

#include <openssl/ec.h>

#include <string>

#include "jwt/qorHTTP_JWT_Classes.h"

class TqorHTTP_JWT_ES : public TqorHTTP_JWT_Base {
 public:
  // The signature of aValue under the PEM private key aKey: 64, 96 or 132
  // bytes. The curve comes from the key; a curve whose numbers do not fit the
  // algorithm's halves is refused.
  TBytes SignES256(const TBytes& aValue, const TBytes& aKey) { return DoSign(aValue, aKey, jwtES256); }
  TBytes SignES384(const TBytes& aValue, const TBytes& aKey) { return DoSign(aValue, aKey, jwtES384); }
  TBytes SignES512(const TBytes& aValue, const TBytes& aKey) { return DoSign(aValue, aKey, jwtES512); }

  // aPublicKey is a PEM SubjectPublicKeyInfo.
  bool ValidateES256(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                     const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, aSignature, aPublicKey, jwtES256);
  }
  bool ValidateES384(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                     const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, aSignature, aPublicKey, jwtES384);
  }
  bool ValidateES512(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                     const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, aSignature, aPublicKey, jwtES512);
  }

  // Size of the JWS signature for ES256..ES512 (ordinals 7..9), 0 otherwise.
  static size_t SignatureSize(int aAlgorithm);

 protected:
  // OpenSSL is linked at build time, so there is nothing to resolve by name:
  // this check always succeeds.
  virtual void LoadMethods() {}
  // aAlgorithm is the ordinal of jwtES256 (7) to jwtES512 (9).
  virtual TBytes DoSign(const TBytes& aValue, const TBytes& aKey, int aAlgorithm);
  virtual bool DoValidate(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                          const std::string& aPublicKey, int aAlgorithm);
};
