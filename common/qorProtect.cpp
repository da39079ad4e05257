#include "common/qorProtect.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/qorBase64.h"
#include "common/qorBase_Classes.h"
#include "common/qorFile.h"
#include "common/qorUUID.h"
#include "common/qorUserFolders.h"

namespace {

// Also authenticated along with the ciphertext, so it is part of the format: lines stored under a
// different prefix would be read as plain text.
constexpr std::string_view kPrefix = "pc1:";
// The key length of AES-256; a key file of another size is refused.
constexpr size_t kKeySize = 32;
// GCM's default nonce length, which is why no call sets the length on the cipher context.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
const char* const kKeyFileName = "protect.key";

struct TCipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* P) const { EVP_CIPHER_CTX_free(P); }
};
using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, TCipherCtxDeleter>;

// Bytes that are wiped when released.
class TSecretBytes {
 public:
  explicit TSecretBytes(size_t Size = 0) : FData(Size) {}
  ~TSecretBytes() { Wipe(); }
  TSecretBytes(const TSecretBytes&) = delete;
  TSecretBytes& operator=(const TSecretBytes&) = delete;
  unsigned char* Data() { return FData.data(); }
  const unsigned char* Data() const { return FData.data(); }
  size_t Size() const { return FData.size(); }
  // Wipes first, because assigning may reallocate and would leave the old bytes behind in freed
  // memory. P must not point into this object.
  void Assign(const unsigned char* P, size_t N) {
    Wipe();
    FData.assign(P, P + N);
  }
  void Wipe() {
    // OPENSSL_cleanse is not optimised away as a plain memset could be. It has to come before
    // clear(), which sets the size to 0.
    if (!FData.empty()) OPENSSL_cleanse(FData.data(), FData.size());
    FData.clear();
  }

 private:
  std::vector<unsigned char> FData;
};

// Guards the four globals below. It is not recursive, so code that holds it must not call the
// public functions.
std::mutex GLock;
std::string GFolder;     // as set; empty selects the default
std::string GProgram;    // the program's folder name in the user's data folder
std::string GKeyFolder;  // folder the cached key came from
TSecretBytes GKey;       // empty until read or made

// Empty when neither a folder nor the program's folder name is set.
std::string ResolveFolder() {
  if (!GFolder.empty()) return GFolder;
  if (GProgram.empty()) return {};
  return qorUserDataFolder(GProgram);
}

// Makes the folder and any missing parents, private to the user.
void EnsureFolder(const std::string& Folder) {
  // Grows the path part by part: "/a/b" tries "/", "/a" and "/a/b", and parts that exist are
  // passed over.
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(Folder)) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      throw Exception(
          qorFormat("Cannot create the protection key folder \"%s\". %s", partial.c_str(), std::strerror(errno)));
  }
  // EEXIST is also what mkdir gives for a plain file of that name, so the end result is checked to
  // be a folder.
  struct stat st {};
  const int err = ::stat(Folder.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err)
    throw Exception(
        qorFormat("Cannot create the protection key folder \"%s\". %s", Folder.c_str(), std::strerror(err)));
  // A folder we own but others can enter is closed.
  if (st.st_uid == geteuid() && (st.st_mode & 077)) ::chmod(Folder.c_str(), st.st_mode & 0700);
}

std::string KeyFile(const std::string& Folder) { return (std::filesystem::path(Folder) / kKeyFileName).string(); }

// Reads the key into GKey; false when there is no key file.
bool ReadKey(const std::string& Folder) {
  const std::string file = KeyFile(Folder);
  std::optional<std::string> bytes = qorReadWholeFileIfExists(file);
  if (!bytes) return false;
  const bool ok = bytes->size() == kKeySize;
  if (ok) GKey.Assign(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
  // Wiped before the size is judged, so the file's bytes are cleared on the failing path too.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!ok) throw Exception(qorFormat("The protection key file \"%s\" is damaged", file.c_str()));
  GKeyFolder = Folder;
  return true;
}

// The cached key, read if needed; with Create, made when missing. Returns
// false when there is none and none was to be made. GLock must be held.
bool LoadKey(bool Create) {
  const std::string folder = ResolveFolder();
  // The folder is resolved on each call, so a changed XDG_DATA_HOME or HOME makes the cached key
  // count as stale.
  if (GKey.Size() == kKeySize && GKeyFolder == folder) return true;
  // Dropped before reading, so that a failure below cannot leave the key of another folder in use.
  GKey.Wipe();
  if (folder.empty()) {
    if (!Create) return false;
    throw Exception("Cannot protect the value: no folder for the protection key is set");
  }
  if (ReadKey(folder)) return true;
  if (!Create) return false;
  EnsureFolder(folder);
  TSecretBytes key(kKeySize);
  qorRandomBytes(key.Data(), key.Size());
  // Another process may make its key at the same moment; the first one to
  // land wins and everyone uses that one.
  if (!qorCreateFileExclusive(KeyFile(folder), std::string_view(reinterpret_cast<const char*>(key.Data()), key.Size()),
                              0600))
    return ReadKey(folder);
  // Cached only once the file exists, so nothing is encrypted under a key that was not stored.
  GKey.Assign(key.Data(), key.Size());
  GKeyFolder = folder;
  return true;
}

[[noreturn]] void RaiseCipher() { throw Exception("Cannot protect the value: the cipher failed"); }

}  // namespace

// Forgets the cached key, so the next use reads the one that belongs to the new setting.
void qorSetProtectProgramFolder(const std::string& Name) {
  std::lock_guard lock(GLock);
  GProgram = Name;
  GKey.Wipe();
  GKeyFolder.clear();
}

void qorSetProtectDataFolder(const std::string& Folder) {
  std::lock_guard lock(GLock);
  GFolder = Folder;
  GKey.Wipe();
  GKeyFolder.clear();
}

std::string qorProtectDataFolder() {
  std::lock_guard lock(GLock);
  return ResolveFolder();
}

std::string qorProtectText(const std::string& Plain) {
  if (Plain.empty()) return std::string();
  // The limit of 2^30 bytes keeps the length within the int that OpenSSL's update calls take.
  if (Plain.size() > (size_t{1} << 30)) throw Exception("Cannot protect the value: it is too long");
  std::lock_guard lock(GLock);
  LoadKey(true);
  // Room for nonce, ciphertext and tag in a row. A text of 5 bytes gives 12 + 5 + 16 = 33 bytes,
  // which is 44 characters of base64.
  std::vector<unsigned char> blob(kNonceSize + Plain.size() + kTagSize);
  // GCM breaks down when a nonce repeats under one key, so each call draws a new one; equal texts
  // therefore give different lines.
  qorRandomBytes(blob.data(), kNonceSize);
  TCipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed: key and nonce, the prefix as additional data (null output), the text, the
  // end, then the tag. GCM ciphertext is as long as its text, so the tag goes right behind it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, GKey.Data(), blob.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kPrefix.data()),
                        static_cast<int>(kPrefix.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), blob.data() + kNonceSize, &len, reinterpret_cast<const unsigned char*>(Plain.data()),
                        static_cast<int>(Plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), blob.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          blob.data() + kNonceSize + Plain.size()) != 1)
    RaiseCipher();
  return std::string(kPrefix) + qorBase64Encode(blob.data(), blob.size());
}

TqorUnprotected qorUnprotect(const std::string& Line) {
  TqorUnprotected result;
  if (!std::string_view(Line).starts_with(kPrefix)) {
    result.Text = Line;
    return result;
  }
  // Set ahead, so that each early return below reports an unreadable value.
  result.State = psUnreadable;
  auto blob = qorBase64Decode(std::string_view(Line).substr(kPrefix.size()));
  // 28 bytes is the least a nonce and tag need; without this check the subtraction for cipherSize
  // would wrap around.
  if (!blob || blob->size() < kNonceSize + kTagSize) {
    result.Reason = "the stored value is damaged";
    return result;
  }
  std::lock_guard lock(GLock);
  // No key is made here, since a new one could not open an existing line.
  if (!LoadKey(false)) {
    const std::string folder = ResolveFolder();
    result.Reason = folder.empty() ? std::string("no folder for the protection key is set")
                                   : qorFormat("there is no protection key \"%s\"", KeyFile(folder).c_str());
    return result;
  }
  const size_t cipherSize = blob->size() - kNonceSize - kTagSize;
  TSecretBytes plain(cipherSize + 1);  // never empty, so Data() is valid
  unsigned char* tag = blob->data() + kNonceSize + cipherSize;
  TCipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, total = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, GKey.Data(), blob->data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kPrefix.data()),
                        static_cast<int>(kPrefix.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.Data(), &len, blob->data() + kNonceSize, static_cast<int>(cipherSize)) != 1) {
    result.Reason = "the cipher failed";
    return result;
  }
  // The bytes in plain are not yet authenticated at this point; they reach result.Text only after
  // the final call has accepted the tag.
  total = len;
  // GCM cannot tell another key from an altered value.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.Data() + total, &len) != 1) {
    result.Reason =
        qorFormat("it was protected for another user account or under another protection key than \"%s\", or altered",
                  KeyFile(ResolveFolder()).c_str());
    return result;
  }
  total += len;
  result.State = psDecrypted;
  result.Text.assign(reinterpret_cast<const char*>(plain.Data()), static_cast<size_t>(total));
  return result;
}

std::string qorUnprotectText(const std::string& Line) {
  TqorUnprotected read = qorUnprotect(Line);
  // A plain line equals its own text, so returning Line covers both the plain and the unreadable
  // case. Exceptions from loading the key pass through.
  return read.State == psDecrypted ? std::move(read.Text) : Line;
}

TqorUnprotected qorReadSecret(const std::string& Value) {
  std::string line = Value;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  TqorUnprotected read = qorUnprotect(line);
  if (read.State == psPlain) read.Text = Value;
  return read;
}
