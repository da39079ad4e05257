#pragma once
// Keys made with the openssl command line for one test program run, in its
// own temporary folder, each made on first use.

#include <map>
#include <memory>
#include <string>

#include "jwt/qorHTTP_JWT_Types.h"
#include "support/test_support.h"

class JWTTestKeys {
 public:
  // Kinds: "rsa" (2048-bit), "p256", "p384", "p521".
  // PKCS#8 private key (BEGIN PRIVATE KEY), LF line ends.
  static std::string Private(const std::string& Kind);
  // The traditional form: PKCS#1 (BEGIN RSA PRIVATE KEY) or SEC 1 (BEGIN EC PRIVATE KEY).
  static std::string Traditional(const std::string& Kind);
  // SubjectPublicKeyInfo (BEGIN PUBLIC KEY).
  static std::string Public(const std::string& Kind);
  // PKCS#1 RSA public key (BEGIN RSA PUBLIC KEY); "rsa" only.
  static std::string PublicPKCS1(const std::string& Kind);
  // The PKCS#8 key encrypted with a pass phrase.
  static std::string Encrypted(const std::string& Kind);
  // A second, different key of the kind.
  static std::string Other(const std::string& Kind);
  static std::string OtherPublic(const std::string& Kind);

  // Path of a file in the program's temporary folder.
  static std::string File(const std::string& Name);

 private:
  static std::string Make(const std::string& Kind, const std::string& Form);
};

// Text with every LF turned into CR LF.
std::string WithCRLF(const std::string& Text);
TBytes Bytes(const std::string& Text);
