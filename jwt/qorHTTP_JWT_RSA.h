#pragma once
// RS256, RS384 and RS512: RSASSA-PKCS1-v1_5 with SHA-2 (RFC 7518 section 3.3).

#include <string>

#include "jwt/qorHTTP_JWT_Classes.h"

class TqorHTTP_JWT_RSA : public TqorHTTP_JWT_Base {
 public:
  // The signature of aValue under the PEM private key aKey (PKCS#1 or
  // unencrypted PKCS#8); as many bytes as the modulus.
  TBytes SignRSA256(const TBytes& aValue, const TBytes& aKey) { return DoSign(aValue, aKey, jwtRS256); }
  TBytes SignRSA384(const TBytes& aValue, const TBytes& aKey) { return DoSign(aValue, aKey, jwtRS384); }
  TBytes SignRSA512(const TBytes& aValue, const TBytes& aKey) { return DoSign(aValue, aKey, jwtRS512); }

  // aPublicKey is PEM, SubjectPublicKeyInfo or PKCS#1.
  bool ValidateRSA256(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                      const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, aSignature, aPublicKey, jwtRS256);
  }
  bool ValidateRSA384(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                      const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, aSignature, aPublicKey, jwtRS384);
  }
  bool ValidateRSA512(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                      const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, aSignature, aPublicKey, jwtRS512);
  }

 protected:
  // OpenSSL is linked at build time, so every function the signer needs is
  // bound by the linker and there is nothing to resolve by name: this check
  // always succeeds.
  virtual void LoadMethods() {}
  // aAlgorithm is the ordinal of jwtRS256 (4) to jwtRS512 (6).
  virtual TBytes DoSign(const TBytes& aValue, const TBytes& aKey, int aAlgorithm);
  virtual bool DoValidate(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                          const std::string& aPublicKey, int aAlgorithm);
};
