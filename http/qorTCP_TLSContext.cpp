#include "http/qorTCP_TLSContext.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <iterator>
#include <list>
#include <mutex>
#include <utility>

namespace {

constexpr size_t kKeptContexts = 16;

std::string FileIdentity(const std::string& Path) {
  if (Path.empty()) return "-";
  struct stat st {};
  if (::stat(Path.c_str(), &st) != 0) return Path + "|missing";
  return Path + "|" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
         ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

std::string Sha256Hex(const std::string& Text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(Text.data(), Text.size(), md, &len, EVP_sha256(), nullptr) != 1) return "?";
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

struct SSLCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

struct Kept {
  std::string Key;
  std::shared_ptr<SSL_CTX> Ctx;
};

std::mutex gLock;
std::list<Kept> gKept;  // most recently used first
std::atomic<uint64_t> gBuilt{0};

std::shared_ptr<SSL_CTX> FindLocked(const std::string& Key) {
  for (auto it = gKept.begin(); it != gKept.end(); ++it) {
    if (it->Key != Key) continue;
    gKept.splice(gKept.begin(), gKept, it);
    return gKept.front().Ctx;
  }
  return nullptr;
}

}  // namespace

std::string qorTLSContextKey(const TqorSocketTLS_Options& O) {
  std::string key;
  key += "v=" + std::to_string(static_cast<int>(O.Version()));
  key += ";verify=" + std::to_string(O.VerifyCertificate() ? 1 : 0);
  key += ";depth=" + std::to_string(O.VerifyDepth());
  key += ";roots=" + FileIdentity(O.RootCertFile());
  key += ";cert=" + FileIdentity(O.CertFile());
  key += ";key=" + FileIdentity(O.KeyFile());
  // A wrong password must keep failing after a right one has loaded the key.
  if (!O.CertFile().empty() || !O.KeyFile().empty()) key += ";pw=" + Sha256Hex(O.Password());
  key += ";groups=" + O.OpenSSL_Options().CurveList();
  return key;
}

std::shared_ptr<SSL_CTX> qorSharedTLSContext(const std::string& Key, const std::function<SSL_CTX*()>& Build) {
  {
    std::lock_guard lock(gLock);
    if (auto ctx = FindLocked(Key)) return ctx;
  }
  // Built outside the lock: other configurations need not wait for this
  // trust store to load. Two first connects of one configuration may both
  // build; the first kept is the one shared.
  SSL_CTX* made = Build();
  if (!made) throw Exception("Cannot create the TLS context.");
  std::shared_ptr<SSL_CTX> built(made, SSLCtxFree());
  ++gBuilt;
  std::list<Kept> dropped;  // freed outside the lock
  std::lock_guard lock(gLock);
  if (auto ctx = FindLocked(Key)) return ctx;
  gKept.push_front({Key, built});
  if (gKept.size() > kKeptContexts) dropped.splice(dropped.begin(), gKept, std::prev(gKept.end()));
  return built;
}

uint64_t qorSharedTLSContextsBuilt() { return gBuilt.load(); }
