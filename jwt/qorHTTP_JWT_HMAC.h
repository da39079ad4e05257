#pragma once
// HS256, HS384 and HS512: HMAC with SHA-2 (RFC 7518 section 3.2).

#include <string>

#include "jwt/qorHTTP_JWT_Classes.h"

class TqorHTTP_JWT_HMAC : public TqorHTTP_JWT_Base {
 public:
  // The MAC of the signing input aValue under the shared secret aKey.
  TBytes SignHMAC256(const TBytes& aValue, const TBytes& aKey) { return DoSign(aValue, aKey, jwtHS256); }
  TBytes SignHMAC384(const TBytes& aValue, const TBytes& aKey) { return DoSign(aValue, aKey, jwtHS384); }
  TBytes SignHMAC512(const TBytes& aValue, const TBytes& aKey) { return DoSign(aValue, aKey, jwtHS512); }

  // aHeader and aPayload are the first two segments of a compact token as they
  // appear in it, aSignature the third; true when the MAC matches.
  bool ValidateHMAC256(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aSecret) {
    return DoValidate(aHeader, aPayload, aSignature, aSecret, jwtHS256);
  }
  bool ValidateHMAC384(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aSecret) {
    return DoValidate(aHeader, aPayload, aSignature, aSecret, jwtHS384);
  }
  bool ValidateHMAC512(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aSecret) {
    return DoValidate(aHeader, aPayload, aSignature, aSecret, jwtHS512);
  }

 protected:
  // aAlgorithm is the ordinal of jwtHS256 (1) to jwtHS512 (3).
  virtual TBytes DoSign(const TBytes& aValue, const TBytes& aKey, int aAlgorithm);
  virtual bool DoValidate(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                          const std::string& aSecret, int aAlgorithm);

 private:
  TBytes Mac(const uint8_t* aValue, size_t aValueSize, const uint8_t* aKey, size_t aKeySize, int aAlgorithm);
};
