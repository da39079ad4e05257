#include "http/qorTCP_TLSContext.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "http/qorLockRanks.h"

namespace {

constexpr size_t kKeptContexts = 16;

std::string FileIdentity(const std::string& Path) {
  if (Path.empty()) return "-";
  struct stat st {};
  if (::stat(Path.c_str(), &st) != 0) return Path + "|missing";
  return Path + "|" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
         ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

std::string Hex(const unsigned char* Bytes, size_t Len) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < Len; ++i) {
    out += kHex[Bytes[i] >> 4];
    out += kHex[Bytes[i] & 15];
  }
  return out;
}

std::string Sha256Hex(const std::string& Text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(Text.data(), Text.size(), md, &len, EVP_sha256(), nullptr) != 1) return "?";
  return Hex(md, len);
}

struct SSLCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

struct Kept {
  std::string Key;
  std::shared_ptr<SSL_CTX> Ctx;
};

TqorRankedMutex gLock{lrTLSContexts, "the shared TLS contexts' lock"};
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

// One DER element: where its contents are, its tag byte, and where the next
// element starts. The contents may run past End (a certificate read only as
// far as its subject); Inside is then false.
struct DerElement {
  const unsigned char* Contents = nullptr;
  const unsigned char* Next = nullptr;
  unsigned char Tag = 0;
  bool Inside = false;
};

bool ReadDer(const unsigned char* At, const unsigned char* End, DerElement& E) {
  if (End - At < 2) return false;
  E.Tag = At[0];
  if ((E.Tag & 0x1f) == 0x1f) return false;  // long-form tags do not occur here
  const unsigned char* p = At + 2;
  size_t len = At[1];
  if (len & 0x80) {
    const size_t bytes = len & 0x7f;
    if (bytes == 0 || bytes > 4 || static_cast<size_t>(End - p) < bytes) return false;
    len = 0;
    for (size_t i = 0; i < bytes; ++i) len = len << 8 | *p++;
  }
  E.Contents = p;
  E.Inside = len <= static_cast<size_t>(End - p);
  E.Next = E.Inside ? p + len : End;
  return true;
}

// The DER of a certificate's subject (also with trust settings appended),
// empty when Der, which may be only the start of the certificate, does not
// reach its end. Parsing the whole certificate would decode its public key,
// the bulk of a bundle's cost.
std::string SubjectDer(const unsigned char* Der, size_t Len) {
  const unsigned char* end = Der + Len;
  DerElement cert, tbs, e;
  if (!ReadDer(Der, end, cert) || cert.Tag != 0x30) return {};
  if (!ReadDer(cert.Contents, end, tbs) || tbs.Tag != 0x30) return {};
  const unsigned char* p = tbs.Contents;
  // Optional [0] version, serial, signature algorithm, issuer, validity, subject.
  for (int field = 0; field <= 4; ++field) {
    if (!ReadDer(p, end, e) || !e.Inside) return {};
    if (field == 0 && e.Tag == 0xa0) {
      p = e.Next;
      if (!ReadDer(p, end, e) || !e.Inside) return {};
    }
    if (field == 4) return e.Tag == 0x30 ? std::string(reinterpret_cast<const char*>(p), e.Next - p) : std::string();
    p = e.Next;
  }
  return {};
}

// What two names equal as OpenSSL compares them (by their canonical form:
// text lower-cased, spaces folded) must share: the attribute types in order,
// and for ASCII-based values their letters and digits, lower-cased. "*"
// stands for a value of another string type (attribute types in hex); empty: no key (a name with
// several attributes in one RDN, or not readable), which matches any.
using NameKey = std::vector<std::string>;

NameKey KeyOfName(const std::string& Der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(Der.data());
  const unsigned char* end = begin + Der.size();
  DerElement name, rdn, atv, type, value;
  if (!ReadDer(begin, end, name) || !name.Inside || name.Tag != 0x30) return {};
  NameKey key{"name"};
  for (const unsigned char* p = name.Contents; p < name.Next; p = rdn.Next) {
    if (!ReadDer(p, name.Next, rdn) || !rdn.Inside || rdn.Tag != 0x31) return {};
    if (!ReadDer(rdn.Contents, rdn.Next, atv) || !atv.Inside || atv.Tag != 0x30 || atv.Next != rdn.Next) return {};
    if (!ReadDer(atv.Contents, atv.Next, type) || !type.Inside || type.Tag != 0x06) return {};
    if (!ReadDer(type.Next, atv.Next, value) || !value.Inside) return {};
    std::string part = Hex(type.Contents, static_cast<size_t>(type.Next - type.Contents)) + "=";
    switch (value.Tag) {
      case 0x0c:  // UTF8String
      case 0x13:  // PrintableString
      case 0x16:  // IA5String
      case 0x1a:  // VisibleString
        for (const unsigned char* c = value.Contents; c < value.Next; ++c) {
          if (*c >= 'A' && *c <= 'Z') part += static_cast<char>(*c - 'A' + 'a');
          if ((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9')) part += static_cast<char>(*c);
        }
        break;
      default:
        part += '*';
    }
    key.push_back(std::move(part));
  }
  return key;
}

bool KeysMayMatch(const NameKey& A, const NameKey& B) {
  if (A.empty() || B.empty()) return true;
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    if (A[i] == B[i]) continue;
    const size_t at = A[i].find('=');
    if (A[i].compare(0, at + 1, B[i], 0, at + 1) != 0) return false;
    if (A[i].compare(at + 1, std::string::npos, "*") != 0 && B[i].compare(at + 1, std::string::npos, "*") != 0)
      return false;
  }
  return true;
}

enum class BlockKind { Certificate, CRL };

// One PEM block of a bundle: its text, what it holds, and whether it has
// been added to the store.
struct BundleBlock {
  size_t Begin = 0, End = 0;
  BlockKind Kind = BlockKind::Certificate;
  std::string SubjectDer;
  NameKey Key;
  std::unique_ptr<X509_NAME, X509NameFree> Subject;  // parsed when first compared
  bool Added = false;
};

// The state of one bundle lookup, owned by the lookup. The lock serialises
// the index and the adding; answers come from the store under its own lock.
struct Bundle {
  std::string Path;
  TqorRankedMutex Lock{lrTLSBundle, "the trust bundle's lock"};
  bool Indexed = false;
  // A block the PEM reader refuses: read whole, the bundle would give no
  // trust at all, so from then on it gives none here either.
  bool Failed = false;
  std::string Text;
  std::vector<BundleBlock> Blocks;
};

// The certificates and revocation lists of one block, parsed as OpenSSL
// parses a bundle file; null when the reader refuses the block.
STACK_OF(X509_INFO) * ParseBlock(const Bundle& B, size_t Begin, size_t End) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(B.Text.data() + Begin, static_cast<int>(End - Begin)),
                                                BIO_free);
  STACK_OF(X509_INFO)* infos =
      bio ? PEM_X509_INFO_read_bio_ex(bio.get(), nullptr, nullptr, nullptr, nullptr, nullptr) : nullptr;
  ERR_clear_error();
  return infos;
}

void AddInfos(STACK_OF(X509_INFO) * infos, X509_STORE* Store) {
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

// Adds one block to Store; a block the reader refuses fails the bundle.
void AddBlock(Bundle& B, BundleBlock& Block, X509_STORE* Store) {
  Block.Added = true;
  STACK_OF(X509_INFO)* infos = ParseBlock(B, Block.Begin, Block.End);
  if (!infos) {
    B.Failed = true;
    return;
  }
  AddInfos(infos, Store);
}

// The subject of a PEM certificate block, decoding only as much of the body
// as it takes; empty when the block has headers or is not plain base64.
std::string BlockSubject(const std::string& Text, size_t From, size_t To) {
  // A subject ends within the first few hundred bytes of nearly every
  // certificate; the rest is decoded only when it does not.
  for (size_t want : {size_t{1024}, std::string::npos}) {
    std::string b64;
    size_t at = From;
    for (; at < To && b64.size() < want;) {
      size_t eol = Text.find('\n', at);
      if (eol == std::string::npos || eol > To) eol = To;
      std::string_view line(Text.data() + at, eol - at);
      if (line.find(':') != std::string_view::npos) return {};  // encrypted or annotated: left to the full parse
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      b64 += line;
      at = eol + 1;
    }
    const bool all = at >= To;
    b64.resize(b64.size() / 4 * 4);
    if (b64.empty()) return {};
    std::string der(b64.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n <= 0) return {};
    std::string subject = SubjectDer(reinterpret_cast<const unsigned char*>(der.data()), static_cast<size_t>(n));
    if (!subject.empty() || all) return subject;
  }
  return {};
}

bool ReadWholeFile(const std::string& Path, std::string& Out) {
  const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    Out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < Out.size()) {
      const ssize_t n = ::read(fd, Out.data() + got, Out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    Out.resize(got);
  }
  ::close(fd);
  return ok;
}

// Reads the bundle once and notes each block's subject. A certificate block
// whose subject cannot be read here is added at once, so that nothing the
// bundle holds goes untrusted.
void IndexBundle(Bundle& B, X509_STORE* Store) {
  B.Indexed = true;
  if (!ReadWholeFile(B.Path, B.Text)) return;
  // Blocks that are checked now: a failure among them must come before any
  // of the bundle's certificates is trusted.
  std::vector<size_t> now;
  static const std::string kBegin = "-----BEGIN ", kDashes = "-----";
  for (size_t at = B.Text.find(kBegin); at != std::string::npos; at = B.Text.find(kBegin, at)) {
    const size_t labelAt = at + kBegin.size();
    const size_t labelEnd = B.Text.find(kDashes, labelAt);
    const size_t eol = B.Text.find('\n', labelAt);
    // As the PEM reader: a block starts at the start of a line.
    if ((at > 0 && B.Text[at - 1] != '\n') || labelEnd == std::string::npos || eol == std::string::npos ||
        labelEnd > eol) {
      at = labelAt;
      continue;
    }
    const std::string label = B.Text.substr(labelAt, labelEnd - labelAt);
    const std::string endLine = kDashes + "END " + label + kDashes;
    const size_t endAt = B.Text.find(endLine, eol);
    if (endAt == std::string::npos) {
      B.Failed = true;  // the reader refuses a block without its end line
      break;
    }
    BundleBlock block;
    block.Begin = at;
    block.End = endAt + endLine.size();
    at = block.End;
    if (label == "X509 CRL") {
      block.Kind = BlockKind::CRL;
    } else if (label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE") {
      block.SubjectDer = BlockSubject(B.Text, eol + 1, endAt);
      block.Key = KeyOfName(block.SubjectDer);
    } else {
      // Keys and the like give no trust, but the reader must take them.
      if (STACK_OF(X509_INFO)* infos = ParseBlock(B, block.Begin, block.End))
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
      else
        B.Failed = true;
      continue;
    }
    B.Blocks.push_back(std::move(block));
    const BundleBlock& kept = B.Blocks.back();
    if (kept.Kind == BlockKind::CRL || kept.SubjectDer.empty()) now.push_back(B.Blocks.size() - 1);
  }
  // Revocation lists are only checked here (added when asked for);
  // certificates whose subject could not be read are added, so that nothing
  // the bundle holds goes untrusted.
  std::vector<STACK_OF(X509_INFO)*> parsed;
  for (size_t i : now) {
    if (B.Failed) break;
    STACK_OF(X509_INFO)* infos = ParseBlock(B, B.Blocks[i].Begin, B.Blocks[i].End);
    if (!infos) B.Failed = true;
    parsed.push_back(infos);
  }
  for (size_t k = 0; k < parsed.size(); ++k) {
    BundleBlock& block = B.Blocks[now[k]];
    if (B.Failed || block.Kind == BlockKind::CRL) {
      sk_X509_INFO_pop_free(parsed[k], X509_INFO_free);
      continue;
    }
    block.Added = true;
    AddInfos(parsed[k], Store);
  }
  if (B.Failed) B.Blocks.clear();
}

// Whether a certificate block's subject equals Name as the store compares
// names; Der and Key are Name's.
bool SubjectIs(BundleBlock& Block, const X509_NAME* Name, const std::string& Der, const NameKey& Key) {
  if (Block.SubjectDer == Der) return true;
  if (!KeysMayMatch(Block.Key, Key)) return false;
  if (!Block.Subject) {
    const auto* p = reinterpret_cast<const unsigned char*>(Block.SubjectDer.data());
    Block.Subject.reset(d2i_X509_NAME(nullptr, &p, static_cast<long>(Block.SubjectDer.size())));
    if (!Block.Subject) return true;  // unreadable here: let the full parse decide
  }
  return X509_NAME_cmp(Block.Subject.get(), Name) == 0;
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
    if (b->Failed) return 0;
    std::string der;
    NameKey key;
    if (Type == X509_LU_X509) {
      const unsigned char* bytes = nullptr;
      size_t len = 0;
      if (X509_NAME_get0_der(Name, &bytes, &len) == 1) der.assign(reinterpret_cast<const char*>(bytes), len);
      key = KeyOfName(der);
    }
    for (auto& block : b->Blocks) {
      if (block.Added) continue;
      // Revocation lists are few and asked for only when checking is on.
      const bool wanted = Type == X509_LU_CRL
                              ? block.Kind == BlockKind::CRL
                              : block.Kind == BlockKind::Certificate && SubjectIs(block, Name, der, key);
      if (wanted) AddBlock(*b, block, store);
      if (b->Failed) return 0;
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
