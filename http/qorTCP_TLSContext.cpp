#include "http/qorTCP_TLSContext.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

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

// ------------------------------------------------------------ default trust

namespace {

std::atomic<uint64_t> gBundleCertsParsed{0};

struct X509NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};

// The subject of a DER certificate (also with trust settings appended), or
// null when the walk does not get there. Reads only the names: parsing the
// whole certificate decodes its public key, the bulk of a bundle's cost.
std::unique_ptr<X509_NAME, X509NameFree> SubjectOf(const unsigned char* Der, long Len) {
  const unsigned char* p = Der;
  const unsigned char* end = Der + Len;
  long len = 0;
  int tag = 0, cls = 0;
  const auto enter = [&] {
    if (ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) return false;
    end = p + len;
    return tag == V_ASN1_SEQUENCE;
  };
  if (!enter() || !enter()) return nullptr;  // certificate, then its signed part
  // Optional [0] version, serial, signature algorithm, issuer, validity, subject.
  for (int field = 0; p < end;) {
    const unsigned char* start = p;
    if (ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) return nullptr;
    if (field == 0 && cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0) {
      p += len;
      continue;
    }
    if (field == 4) {
      const unsigned char* q = start;
      return std::unique_ptr<X509_NAME, X509NameFree>(d2i_X509_NAME(nullptr, &q, (p + len) - start));
    }
    p += len;
    ++field;
  }
  return nullptr;
}

enum class BlockKind { Certificate, CRL };

// One PEM block of a bundle: its text, what it holds, and whether it has
// been added to the store.
struct BundleBlock {
  size_t Begin = 0, End = 0;
  BlockKind Kind = BlockKind::Certificate;
  std::unique_ptr<X509_NAME, X509NameFree> Subject;
  bool Added = false;
};

// The state of one bundle lookup, owned by the lookup. The lock serialises
// the index and the adding; answers come from the store under its own lock.
struct Bundle {
  std::string Path;
  std::mutex Lock;
  bool Indexed = false;
  std::string Text;
  std::vector<BundleBlock> Blocks;
};

// Adds the certificates and revocation lists of one block to Store, parsed as
// OpenSSL parses a bundle file.
void AddBlock(Bundle& B, BundleBlock& Block, X509_STORE* Store) {
  Block.Added = true;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(B.Text.data() + Block.Begin, static_cast<int>(Block.End - Block.Begin)), BIO_free);
  if (!bio) return;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio_ex(bio.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509) {
      X509_STORE_add_cert(Store, info->x509);
      ++gBundleCertsParsed;
    }
    if (info->crl) X509_STORE_add_crl(Store, info->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
}

// The DER of a PEM block's body, or empty when it has headers or is not
// base64.
std::string BlockDer(const std::string& Text, size_t From, size_t To) {
  std::string b64;
  b64.reserve(To - From);
  for (size_t i = From; i < To; ++i) {
    const char c = Text[i];
    if (c == ':') return {};  // an encrypted or annotated block: left to the full parse
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
  }
  if (b64.empty() || b64.size() % 4 != 0) return {};
  std::string der(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n <= 0) return {};
  der.resize(static_cast<size_t>(n));
  return der;
}

// Reads the bundle once and notes each block's subject. A certificate block
// whose subject cannot be read here is added at once, so that nothing the
// bundle holds goes untrusted.
void IndexBundle(Bundle& B, X509_STORE* Store) {
  B.Indexed = true;
  std::ifstream in(B.Path, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  B.Text = text.str();
  static const std::string kBegin = "-----BEGIN ", kDashes = "-----";
  for (size_t at = B.Text.find(kBegin); at != std::string::npos; at = B.Text.find(kBegin, at)) {
    const size_t labelAt = at + kBegin.size();
    const size_t labelEnd = B.Text.find(kDashes, labelAt);
    const size_t eol = B.Text.find('\n', labelAt);
    if (labelEnd == std::string::npos || eol == std::string::npos || labelEnd > eol) {
      at = labelAt;
      continue;
    }
    const std::string label = B.Text.substr(labelAt, labelEnd - labelAt);
    const std::string endLine = kDashes + "END " + label + kDashes;
    const size_t endAt = B.Text.find(endLine, eol);
    if (endAt == std::string::npos) break;
    BundleBlock block;
    block.Begin = at;
    block.End = endAt + endLine.size();
    at = block.End;
    if (label == "X509 CRL") {
      block.Kind = BlockKind::CRL;
    } else if (label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE") {
      const std::string der = BlockDer(B.Text, eol + 1, endAt);
      block.Subject = SubjectOf(reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
    } else {
      continue;  // keys and the like: no trust in them
    }
    B.Blocks.push_back(std::move(block));
    if (B.Blocks.back().Kind == BlockKind::Certificate && !B.Blocks.back().Subject) AddBlock(B, B.Blocks.back(), Store);
  }
}

// A store lookup answers with an object the store holds; the caller takes
// its own reference.
int AnswerFromStore(X509_STORE* Store, X509_LOOKUP_TYPE Type, const X509_NAME* Name, X509_OBJECT* Ret) {
  if (X509_STORE_lock(Store) != 1) return 0;
  int found = 0;
  if (X509_OBJECT* o = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(Store), Type, Name)) {
    if (Type == X509_LU_X509) {
      X509* x = X509_OBJECT_get0_X509(o);
      found = X509_OBJECT_set1_X509(Ret, x);
      if (found) X509_free(x);
    } else {
      X509_CRL* crl = X509_OBJECT_get0_X509_CRL(o);
      found = X509_OBJECT_set1_X509_CRL(Ret, crl);
      if (found) X509_CRL_free(crl);
    }
  }
  X509_STORE_unlock(Store);
  return found;
}

int BundleBySubject(X509_LOOKUP* Lookup, X509_LOOKUP_TYPE Type, const X509_NAME* Name, X509_OBJECT* Ret) {
  auto* b = static_cast<Bundle*>(X509_LOOKUP_get_method_data(Lookup));
  X509_STORE* store = X509_LOOKUP_get_store(Lookup);
  if (!b || !store || !Name || (Type != X509_LU_X509 && Type != X509_LU_CRL)) return 0;
  {
    std::lock_guard lock(b->Lock);
    if (!b->Indexed) IndexBundle(*b, store);
    for (auto& block : b->Blocks) {
      if (block.Added) continue;
      // Revocation lists are few and asked for only when checking is on.
      const bool wanted = Type == X509_LU_CRL ? block.Kind == BlockKind::CRL
                                              : block.Kind == BlockKind::Certificate && block.Subject &&
                                                    X509_NAME_cmp(block.Subject.get(), Name) == 0;
      if (wanted) AddBlock(*b, block, store);
    }
  }
  return AnswerFromStore(store, Type, Name, Ret);
}

void FreeBundle(X509_LOOKUP* Lookup) {
  delete static_cast<Bundle*>(X509_LOOKUP_get_method_data(Lookup));
  X509_LOOKUP_set_method_data(Lookup, nullptr);
}

// One method for the process; lookups made from it live in the stores.
X509_LOOKUP_METHOD* BundleMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("lazily indexed bundle");
    if (m) {
      X509_LOOKUP_meth_set_free(m, FreeBundle);
      X509_LOOKUP_meth_set_get_by_subject(m, BundleBySubject);
    }
    return m;
  }();
  return method;
}

// The bundle OpenSSL's default paths load: SSL_CERT_FILE when set (and the
// process is not set-user-id), else the built-in file.
std::string DefaultBundlePath() {
  if (const char* env = secure_getenv(X509_get_default_cert_file_env())) return env;
  return X509_get_default_cert_file();
}

}  // namespace

bool qorUseDefaultTrust(SSL_CTX* Ctx) {
  X509_STORE* store = Ctx ? SSL_CTX_get_cert_store(Ctx) : nullptr;
  X509_LOOKUP_METHOD* method = BundleMethod();
  if (!store || !method) return false;
  // The order the default paths give their answers: the bundle's certificates
  // (which the default holds in the store from the start), then the folder,
  // then the default store URI (the same folder, searched as a store).
  X509_LOOKUP* bundle = X509_STORE_add_lookup(store, method);
  if (!bundle) return false;
  if (!X509_LOOKUP_get_method_data(bundle)) {
    auto state = std::make_unique<Bundle>();
    state->Path = DefaultBundlePath();
    if (X509_LOOKUP_set_method_data(bundle, state.get()) != 1) return false;
    state.release();
  }
  X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (!folder) return false;
  // As the default paths do: SSL_CERT_DIR when set, else the built-in folder;
  // a folder that cannot be added adds nothing.
  X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
  if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store())) X509_LOOKUP_add_store(uri, nullptr);
  ERR_clear_error();
  return true;
}

uint64_t qorDefaultTrustBundleCertificatesParsed() { return gBundleCertsParsed.load(); }
