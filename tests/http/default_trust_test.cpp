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

void NewKey(const std::string& Path) {
  MustRun({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", Path});
}

// A self-signed CA certificate (File) with subject Subject, made with Key
// when it exists, else with a new key there.
struct MadeCA {
  std::string File, Key;
};

MadeCA MakeCA(const TempDir& Dir, const std::string& Name, const std::string& Subject, std::string Key = {}) {
  if (Key.empty()) {
    Key = Dir.File(Name + ".key");
    NewKey(Key);
  }
  const std::string crt = Dir.File(Name + ".pem");
  MustRun({"openssl", "req", "-x509", "-new", "-multivalue-rdn", "-key", Key, "-out", crt, "-days", "2", "-subj",
           Subject, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  return {crt, Key};
}

std::string OtherCA(const TempDir& Dir, const std::string& Name) { return MakeCA(Dir, Name, "/CN=" + Name).File; }

// An h2 peer whose certificate (for localhost) CA signed.
std::unique_ptr<PeerProcess> PeerSignedBy(const TempDir& Dir, const MadeCA& CA, const std::string& Name) {
  const std::string key = Dir.File(Name + ".key"), csr = Dir.File(Name + ".csr"), crt = Dir.File(Name + ".pem"),
                    ext = Dir.File(Name + ".ext");
  NewKey(key);
  MustRun({"openssl", "req", "-new", "-key", key, "-out", csr, "-subj", "/CN=localhost"});
  WriteFile(ext, "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n");
  MustRun({"openssl", "x509", "-req", "-in", csr, "-CA", CA.File, "-CAkey", CA.Key, "-CAcreateserial", "-out", crt,
           "-days", "2", "-extfile", ext});
  return std::make_unique<PeerProcess>(
      std::vector<std::string>{PeerPython(), PeerScript("h2_peer.py"), "--cert", crt, "--key", key}, Dir.Path());
}

// Writes a bundle file and a hashed folder beside it in a new folder of Dir;
// returns {bundle file, folder}.
std::pair<std::string, std::string> TrustPaths(const TempDir& Dir, const std::string& Name,
                                               const std::vector<std::string>& Bundle,
                                               const std::vector<std::string>& Folder);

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
    const auto [bundle, folder] = TrustPaths(dir, "case" + std::to_string(n++), c.Bundle, c.Folder);
    std::vector<std::string> args = {peer.URL("/echo"), bundle, folder};
    if (!c.CAFile.empty()) args.push_back(c.CAFile);
    const ProbeResult r = RunProbe(args);
    EXPECT_EQ(r.Result, c.Result);
    EXPECT_EQ(r.BundleCertificates, c.BundleCertificates);
    if (c.StoreObjects >= 0) {
      EXPECT_EQ(r.StoreObjects, c.StoreObjects);
    }
  }
}

// The bundle is searched by subject without parsing it whole: what the
// store takes for the same name is found although its bytes differ, and so
// are subjects the quick reading cannot take apart or that lie deep in the
// certificate.
TEST(DefaultTrust, ABundleCAIsFoundByItsSubjectAsTheStoreComparesNames) {
  TempDir dir;
  const std::string one = OtherCA(dir, "Other Root One");
  std::string longSubject;
  for (int i = 0; i < 12; ++i) longSubject += "/OU=" + std::string(60, static_cast<char>('a' + i));
  // Not asked for, so never to be parsed, although its subject lies deep.
  const std::string deep = MakeCA(dir, "deep", longSubject + "/CN=Deep Decoy CA").File;
  const MadeCA signer = MakeCA(dir, "signer", "/CN=Pellucast Name Test CA");
  const MadeCA multi = MakeCA(dir, "multi", "/CN=Multi Valued CA+O=Pellucast Tests");
  struct Case {
    const char* Name;
    MadeCA Signer;  // signs the peer's certificate
    MadeCA InBundle;
  };
  const std::vector<Case> cases = {
      {"a subject past the first kilobyte", MakeCA(dir, "long", longSubject + "/CN=Long Name CA"), {}},
      // These two: the signer's key under its name in another case and spacing.
      {"several attributes in one RDN, respelled", multi,
       MakeCA(dir, "multi-respelled", "/CN=multi valued ca+O=PELLUCAST  tests", multi.Key)},
      {"the signer's name in another case and spacing", signer,
       MakeCA(dir, "respelled", "/CN=pellucast   NAME test ca", signer.Key)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "names" + std::to_string(n++);
    const auto peer = PeerSignedBy(dir, c.Signer, name + "-peer");
    const MadeCA& trusted = c.InBundle.File.empty() ? c.Signer : c.InBundle;
    const auto [bundle, folder] = TrustPaths(dir, name, {one, deep, trusted.File}, {one});
    const ProbeResult r = RunProbe({"https://localhost:" + std::to_string(peer->Port()) + "/echo", bundle, folder});
    EXPECT_EQ(r.Result, "ok");
    EXPECT_EQ(r.BundleCertificates, 1);
    EXPECT_EQ(r.StoreObjects, 1);
  }
}

// The shape of most public chains (a root, an intermediate the server sends,
// the server's certificate), verified from several threads at once on one
// store whose root is only in the bundle: the intermediate's name is asked
// for and missed first, and the root is parsed once.
TEST(DefaultTrust, ConcurrentFirstLookupsThroughAnIntermediateParseTheRootOnce) {
  TempDir dir;
  const MadeCA root = MakeCA(dir, "root", "/CN=Pellucast Chain Root");
  const std::string key = dir.File("inter.key"), csr = dir.File("inter.csr"), inter = dir.File("inter.pem"),
                    ext = dir.File("inter.ext"), leafKey = dir.File("leaf.key"), leafCsr = dir.File("leaf.csr"),
                    leaf = dir.File("leaf.pem");
  NewKey(key);
  MustRun({"openssl", "req", "-new", "-key", key, "-out", csr, "-subj", "/CN=Pellucast Chain Intermediate"});
  WriteFile(ext, "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
  MustRun({"openssl", "x509", "-req", "-in", csr, "-CA", root.File, "-CAkey", root.Key, "-CAcreateserial", "-out",
           inter, "-days", "2", "-extfile", ext});
  NewKey(leafKey);
  MustRun({"openssl", "req", "-new", "-key", leafKey, "-out", leafCsr, "-subj", "/CN=localhost"});
  MustRun({"openssl", "x509", "-req", "-in", leafCsr, "-CA", inter, "-CAkey", key, "-CAcreateserial", "-out", leaf,
           "-days", "2"});
  const std::string chain = dir.File("chain.pem");
  WriteFile(chain, ReadFile(leaf) + ReadFile(inter));
  const std::string one = OtherCA(dir, "Other Root One");
  const auto [bundle, folder] = TrustPaths(dir, "chain", {one, root.File}, {one});
  const ProbeResult r = RunProbe({"--verify", chain, bundle, folder, "8"});
  EXPECT_EQ(r.Result, "ok");
  EXPECT_EQ(r.BundleCertificates, 1);
  EXPECT_EQ(r.StoreObjects, 1);
}

// A bundle the default paths cannot read whole gives no trust at all there:
// the lazy reading must not trust the good blocks of it either.
TEST(DefaultTrust, ABundleWithABrokenBlockTrustsNothingOfIt) {
  TempDir dir;
  const MadeCA root = MakeCA(dir, "root", "/CN=Pellucast Broken Bundle Root");
  const std::string leafKey = dir.File("leaf.key"), leafCsr = dir.File("leaf.csr"), leaf = dir.File("leaf.pem");
  NewKey(leafKey);
  MustRun({"openssl", "req", "-new", "-key", leafKey, "-out", leafCsr, "-subj", "/CN=localhost"});
  MustRun({"openssl", "x509", "-req", "-in", leafCsr, "-CA", root.File, "-CAkey", root.Key, "-CAcreateserial", "-out",
           leaf, "-days", "2"});
  const std::string good = ReadFile(root.File);
  // Base64 that decodes, but not to a certificate.
  const std::string notACert =
      "-----BEGIN CERTIFICATE-----\nMIIBAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n-----END "
      "CERTIFICATE-----\n";
  const std::string noEnd = "-----BEGIN CERTIFICATE-----\nMIIB\n";
  const auto block = [](const std::string& Label) {
    return "-----BEGIN " + Label +
           "-----\nMIIBAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n-----END " + Label + "-----\n";
  };
  struct Case {
    const char* Name;
    std::string Bundle;
    std::string Result;
  };
  const std::vector<Case> cases = {
      {"the bundle whole", good, "ok"},
      {"a block that is no certificate after the root", good + notACert, "unable to get local issuer certificate"},
      {"a block that is no certificate before the root", notACert + good, "unable to get local issuer certificate"},
      {"a block without its end line after the root", good + noEnd, "unable to get local issuer certificate"},
      {"a broken private key after the root", good + block("PRIVATE KEY"), "unable to get local issuer certificate"},
      {"a broken revocation list after the root", good + block("X509 CRL"), "unable to get local issuer certificate"},
      // A label the reader passes over, however broken.
      {"a broken public key after the root", good + block("PUBLIC KEY"), "ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "broken" + std::to_string(n++);
    const auto [bundle, folder] = TrustPaths(dir, name, {}, {});
    WriteFile(bundle, c.Bundle);
    // What the default paths make of the same files.
    std::string openssl;
    const int rc =
        RunProgram({"env", "SSL_CERT_FILE=" + bundle, "SSL_CERT_DIR=" + folder, "openssl", "verify", leaf}, &openssl);
    EXPECT_EQ(rc == 0, c.Result == "ok") << openssl;
    EXPECT_EQ(RunProbe({"--verify", leaf, bundle, folder, "2"}).Result, c.Result);
  }
}

std::pair<std::string, std::string> TrustPaths(const TempDir& Dir, const std::string& Name,
                                               const std::vector<std::string>& Bundle,
                                               const std::vector<std::string>& Folder) {
  const std::filesystem::path folder = Dir.Path() / Name / "certs";
  std::filesystem::create_directories(folder);
  std::string bundle;
  for (const auto& f : Bundle) bundle += ReadFile(f);
  const std::string bundleFile = (Dir.Path() / Name / "bundle.pem").string();
  WriteFile(bundleFile, bundle);
  for (const auto& f : Folder) std::filesystem::copy_file(f, folder / HashedName(f));
  return {bundleFile, folder.string()};
}

}  // namespace
