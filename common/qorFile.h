#pragma once
// Whole-file reads and crash-safe writes: a file is replaced by writing a
// temporary file in the same folder, flushing it to disk and renaming it over
// the old one, so a crash leaves the old file or the new one, never a mix.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

// Owns a POSIX file descriptor.
class TqorFileHandle {
 public:
  TqorFileHandle() = default;
  explicit TqorFileHandle(int Fd) : FFd(Fd) {}
  ~TqorFileHandle() { Reset(); }
  TqorFileHandle(const TqorFileHandle&) = delete;
  TqorFileHandle& operator=(const TqorFileHandle&) = delete;
  TqorFileHandle(TqorFileHandle&& Other) noexcept : FFd(Other.Release()) {}
  TqorFileHandle& operator=(TqorFileHandle&& Other) noexcept;

  int Fd() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }
  void Reset(int Fd = -1);
  // Closes now and reports close's own failure (errno value, 0 when none).
  int Close();

 private:
  int FFd = -1;
};

// The whole file. Raises EFOpenError "Cannot open file "%s". %s" (name, the
// system's reason) when it cannot be opened or read.
std::string qorReadWholeFile(const std::string& FileName);
// The same, but a file that does not exist gives no value.
std::optional<std::string> qorReadWholeFileIfExists(const std::string& FileName);

// Replaces FileName with Bytes atomically. An existing file keeps its mode
// (and its owner where allowed); a symbolic link is followed and stays a link;
// a new file gets NewFileMode less the umask. Raises EFCreateError
// "Cannot create file "%s". %s" and leaves the old file as it was on failure.
void qorWriteFileAtomic(const std::string& FileName, std::string_view Bytes, mode_t NewFileMode = 0666);

// Replaces the name FileName atomically with a new file holding Bytes, mode
// 0600 (less the umask): for files that hold the user's private data. A
// symbolic link at FileName is replaced, never followed, and an old file's
// mode is not kept. Raises EFCreateError as qorWriteFileAtomic does.
void qorWritePrivateFileAtomic(const std::string& FileName, std::string_view Bytes);

// Creates FileName with Bytes and Mode (less the umask) only if it does not
// exist yet; the file appears complete or not at all. Returns false when it
// already existed. Raises EFCreateError on failure.
bool qorCreateFileExclusive(const std::string& FileName, std::string_view Bytes, mode_t Mode);
