// The system's trust, read lazily: a CA in the hashed folder is found without
// parsing the bundle, a CA only in the bundle is still found, a CA in neither
// fails as before, and a CA file given as an option means only that file.
// Each case runs in a process of its own (tests/http/default_trust_probe),
// since the trust paths are read from the environment when the first context
// of a process is made.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "h2_peer_fixture.h"
#include "support/test_support.h"

namespace {

// A self-signed CA certificate with its own subject; returns its file.
std::string OtherCA(const TempDir& Dir, const std::string& Name) {
  const std::string key = Dir.File(Name + ".key"), crt = Dir.File(Name + ".pem");
  MustRun({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key});
  MustRun({"openssl", "req", "-x509", "-new", "-key", key, "-out", crt, "-days", "2", "-subj", "/CN=" + Name, "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  return crt;
}

// The name a hashed folder gives a certificate: <subject hash>.0.
std::string HashedName(const std::string& CertFile) {
  std::string hash;
  EXPECT_EQ(RunProgram({"openssl", "x509", "-hash", "-noout", "-in", CertFile}, &hash), 0);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return hash + ".0";
}

struct ProbeResult {
  std::string Result;
  long BundleCertificates = -1, StoreObjects = -1;
};

ProbeResult RunProbe(const std::vector<std::string>& Args) {
  std::vector<std::string> argv = {DEFAULT_TRUST_PROBE};
  argv.insert(argv.end(), Args.begin(), Args.end());
  std::string out;
  EXPECT_EQ(RunProgram(argv, &out), 0) << out;
  ProbeResult r;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "result") r.Result = value;
    if (key == "bundle_certificates_parsed") r.BundleCertificates = std::stol(value);
    if (key == "store_objects") r.StoreObjects = std::stol(value);
  }
  return r;
}

constexpr const char* kUntrusted = "TLS certificate verification failed: unable to get local issuer certificate";

struct TrustCase {
  const char* Name;
  std::vector<std::string> Bundle;  // certificates of the bundle file, in order
  std::vector<std::string> Folder;  // certificates of the hashed folder
  std::string CAFile;               // the CA-file option; empty: the system's trust
  std::string Result;
  long BundleCertificates;  // parsed from the bundle
  long StoreObjects;        // -1: not checked
};

TEST(DefaultTrust, TheFolderAndTheBundleAreReadOnlyAsFarAsNeeded) {
  H2Peer peer;
  TempDir dir;
  const std::string ca = peer.CA->CAFile();
  const std::string one = OtherCA(dir, "Other Root One"), two = OtherCA(dir, "Other Root Two");
  const std::vector<TrustCase> cases = {
      {"in the folder only", {one, two}, {ca, one}, "", "ok", 0, 1},
      {"in the bundle only", {one, ca, two}, {two}, "", "ok", 1, 1},
      {"in neither", {one, two}, {one, two}, "", kUntrusted, 0, -1},
      {"a CA file that holds it, the system's trust without it", {one}, {two}, ca, "ok", 0, 1},
      {"a CA file without it, the system's trust with it", {ca}, {ca}, one, kUntrusted, 0, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::filesystem::path caseDir = dir.Path() / ("case" + std::to_string(n++));
    const std::filesystem::path folder = caseDir / "certs";
    std::filesystem::create_directories(folder);
    std::string bundle;
    for (const auto& f : c.Bundle) bundle += ReadFile(f);
    WriteFile((caseDir / "bundle.pem").string(), bundle);
    for (const auto& f : c.Folder) std::filesystem::copy_file(f, folder / HashedName(f));
    std::vector<std::string> args = {peer.URL("/echo"), (caseDir / "bundle.pem").string(), folder.string()};
    if (!c.CAFile.empty()) args.push_back(c.CAFile);
    const ProbeResult r = RunProbe(args);
    EXPECT_EQ(r.Result, c.Result);
    EXPECT_EQ(r.BundleCertificates, c.BundleCertificates);
    if (c.StoreObjects >= 0) {
      EXPECT_EQ(r.StoreObjects, c.StoreObjects);
    }
  }
}

}  // namespace
