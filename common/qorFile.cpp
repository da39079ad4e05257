#include "common/qorFile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/qorBase_Classes.h"
#include "common/qorUUID.h"

TqorFileHandle& TqorFileHandle::operator=(TqorFileHandle&& Other) noexcept {
  if (this != &Other) Reset(Other.Release());
  return *this;
}

void TqorFileHandle::Reset(int Fd) {
  if (FFd >= 0) ::close(FFd);
  FFd = Fd;
}

int TqorFileHandle::Close() {
  if (FFd < 0) return 0;
  const int rc = ::close(Release());
  return rc == 0 ? 0 : errno;
}

namespace {

[[noreturn]] void RaiseOpen(const std::string& FileName, int Error) {
  throw EFOpenError(qorFormat("Cannot open file \"%s\". %s", FileName.c_str(), std::strerror(Error)));
}

[[noreturn]] void RaiseCreate(const std::string& FileName, int Error) {
  throw EFCreateError(qorFormat("Cannot create file \"%s\". %s", FileName.c_str(), std::strerror(Error)));
}

// errno of the failure, 0 on success.
int ReadAll(int Fd, std::string& Out) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(Fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    Out.append(buffer, static_cast<size_t>(n));
  }
}

int WriteAll(int Fd, std::string_view Bytes) {
  while (!Bytes.empty()) {
    const ssize_t n = ::write(Fd, Bytes.data(), Bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    Bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::optional<std::string> ReadFile(const std::string& FileName, bool MissingIsEmpty) {
  TqorFileHandle fd(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (MissingIsEmpty && errno == ENOENT) return std::nullopt;
    RaiseOpen(FileName, errno);
  }
  std::string bytes;
  if (const int err = ReadAll(fd.Fd(), bytes)) RaiseOpen(FileName, err);
  return bytes;
}

std::string FolderOf(const std::string& Path) {
  const std::filesystem::path parent = std::filesystem::path(Path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Flushes a folder's entries (the rename) to disk. Some file systems cannot
// sync a folder; the file itself is already on disk then.
void SyncFolder(const std::string& Folder) {
  TqorFileHandle dir(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) ::fsync(dir.Fd());
}

// A temporary file beside Target holding Bytes, flushed to disk.
class TTempFile {
 public:
  TTempFile(const std::string& Target, std::string_view Bytes, mode_t Mode, const struct stat* Keep) {
    const std::filesystem::path t(Target);
    for (int attempt = 0; attempt < 16 && !FFd.Valid(); ++attempt) {
      std::string suffix = qorNewUUIDHex().substr(0, 12);
      FPath = (t.parent_path() / ("." + t.filename().string() + "." + suffix + ".tmp")).string();
      FFd.Reset(::open(FPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, Mode));
      if (!FFd.Valid() && errno != EEXIST) break;
    }
    if (!FFd.Valid()) {
      const int err = errno;
      FPath.clear();
      RaiseCreate(Target, err);
    }
    if (Keep) {
      // Best effort: only the owner or root may hand a file to another owner.
      (void)!::fchown(FFd.Fd(), Keep->st_uid, Keep->st_gid);
      if (::fchmod(FFd.Fd(), Keep->st_mode & 07777) != 0) Fail(Target, errno);
    }
    if (int err = WriteAll(FFd.Fd(), Bytes)) Fail(Target, err);
    if (::fsync(FFd.Fd()) != 0) Fail(Target, errno);
    if (int err = FFd.Close()) Fail(Target, err);
  }
  ~TTempFile() {
    FFd.Reset();
    if (!FPath.empty()) ::unlink(FPath.c_str());
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;

  const std::string& Path() const { return FPath; }
  // The file now has its final name (or was linked there); nothing to remove.
  void Keep() { FPath.clear(); }

 private:
  [[noreturn]] void Fail(const std::string& Target, int Error) {
    FFd.Reset();
    ::unlink(FPath.c_str());
    FPath.clear();
    RaiseCreate(Target, Error);
  }

  std::string FPath;
  TqorFileHandle FFd;
};

}  // namespace

std::string qorReadWholeFile(const std::string& FileName) { return *ReadFile(FileName, false); }

std::optional<std::string> qorReadWholeFileIfExists(const std::string& FileName) { return ReadFile(FileName, true); }

void qorWriteFileAtomic(const std::string& FileName, std::string_view Bytes, mode_t NewFileMode) {
  // Write through a symbolic link to the file it names, so the link survives.
  std::string target = FileName;
  struct stat link {};
  if (::lstat(FileName.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(FileName.c_str(), resolved) != nullptr) target = resolved;
  }
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) RaiseCreate(FileName, S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
  TTempFile temp(target, Bytes, exists ? (old.st_mode & 07777) : NewFileMode, exists ? &old : nullptr);
  if (::rename(temp.Path().c_str(), target.c_str()) != 0) RaiseCreate(FileName, errno);
  temp.Keep();
  SyncFolder(FolderOf(target));
}

void qorWritePrivateFileAtomic(const std::string& FileName, std::string_view Bytes) {
  struct stat old {};
  if (::lstat(FileName.c_str(), &old) == 0 && S_ISDIR(old.st_mode)) RaiseCreate(FileName, EISDIR);
  TTempFile temp(FileName, Bytes, 0600, nullptr);
  // rename() replaces the directory entry itself: a link there is not followed.
  if (::rename(temp.Path().c_str(), FileName.c_str()) != 0) RaiseCreate(FileName, errno);
  temp.Keep();
  SyncFolder(FolderOf(FileName));
}

bool qorCreateFileExclusive(const std::string& FileName, std::string_view Bytes, mode_t Mode) {
  TTempFile temp(FileName, Bytes, Mode, nullptr);
  // link() refuses an existing name, so of two racing creators one wins and
  // the other reads the winner's file; the temporary name is removed either way.
  if (::link(temp.Path().c_str(), FileName.c_str()) != 0) {
    if (errno == EEXIST) return false;
    RaiseCreate(FileName, errno);
  }
  SyncFolder(FolderOf(FileName));
  return true;
}
