/*
 * Runs the openssl command line to produce PEM keys and hands back their text, doing the work once
 * for each pair of kind and form. The public accessors pick a form and go through Make, which
 * holds one mutex while it looks in the cache, writes a file in the shared temporary folder and
 * stores the text it read. Converted forms start from the kind's pkcs8 or other file, so that file
 * is generated first.
 */
#include "jwt_test_keys.h"

#include <mutex>
#include <stdexcept>

namespace {

std::mutex gLock;

// Created on the first call. C++ makes this initialisation thread-safe, which matters because File
// calls here without taking gLock.
TempDir& Dir() {
  static TempDir dir;
  return dir;
}

std::map<std::string, std::string>& Cache() {
  static std::map<std::string, std::string> cache;
  return cache;
}

std::vector<std::string> GenArgs(const std::string& Kind, const std::string& Out) {
  if (Kind == "rsa")
    return {"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", Out};
  const std::string curve = Kind == "p256" ? "P-256" : Kind == "p384" ? "P-384" : "P-521";
  return {"openssl", "genpkey", "-quiet", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve, "-out", Out};
}

}  // namespace

std::string JWTTestKeys::File(const std::string& Name) { return Dir().File(Name); }

// Generates Kind's key file (or its second key) once; returns the file.
std::string JWTTestKeys::Make(const std::string& Kind, const std::string& Form) {
  // Held through the openssl runs, so two threads that ask for the same key cannot both generate
  // it.
  std::lock_guard lock(gLock);
  auto& cache = Cache();
  const std::string id = Kind + "." + Form;
  if (auto it = cache.find(id); it != cache.end()) return it->second;
  // Returns the path, not the text, because the conversions need a file for -in. The text is
  // cached as well, so a later Private("rsa") matches a Public("rsa") made before it.
  auto generated = [&](const std::string& Name) {
    const std::string file = Dir().File(Kind + "." + Name + ".pem");
    if (!cache.count(Kind + "." + Name)) {
      MustRun(GenArgs(Kind, file));
      cache[Kind + "." + Name] = ReadFile(file);
    }
    return file;
  };
  const std::string out = Dir().File(id + ".pem");
  // For these two forms id is the very key that generated stores under, so cache[id] is filled by
  // the return.
  if (Form == "pkcs8" || Form == "other") {
    generated(Form);
    return cache[id];
  }
  if (Form == "traditional")
    MustRun({"openssl", "pkey", "-in", generated("pkcs8"), "-traditional", "-out", out});
  else if (Form == "public")
    MustRun({"openssl", "pkey", "-in", generated("pkcs8"), "-pubout", "-out", out});
  else if (Form == "public1")
    MustRun({"openssl", "rsa", "-in", generated("pkcs8"), "-RSAPublicKey_out", "-out", out});
  else if (Form == "encrypted")
    MustRun({"openssl", "pkey", "-in", generated("pkcs8"), "-aes256", "-passout", "pass:secret-pass", "-out", out});
  else if (Form == "otherpub")
    MustRun({"openssl", "pkey", "-in", generated("other"), "-pubout", "-out", out});
  else
    throw std::logic_error("unknown key form " + Form);
  cache[id] = ReadFile(out);
  return cache[id];
}

std::string JWTTestKeys::Private(const std::string& Kind) { return Make(Kind, "pkcs8"); }
std::string JWTTestKeys::Traditional(const std::string& Kind) { return Make(Kind, "traditional"); }
std::string JWTTestKeys::Public(const std::string& Kind) { return Make(Kind, "public"); }
std::string JWTTestKeys::PublicPKCS1(const std::string& Kind) { return Make(Kind, "public1"); }
std::string JWTTestKeys::Encrypted(const std::string& Kind) { return Make(Kind, "encrypted"); }
std::string JWTTestKeys::Other(const std::string& Kind) { return Make(Kind, "other"); }
std::string JWTTestKeys::OtherPublic(const std::string& Kind) { return Make(Kind, "otherpub"); }

// Expects bare LF: a CR already in front of an LF stays, so CR LF would become CR CR LF.
std::string WithCRLF(const std::string& Text) {
  std::string out;
  for (char c : Text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TBytes Bytes(const std::string& Text) { return TBytes(Text.begin(), Text.end()); }
