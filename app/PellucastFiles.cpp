/*
 * Decides where the settings file and the key file live, prepares the chosen place, and reads and
 * writes the key file. The two place functions only compute names from a TqorFilePlaces, whose
 * Writable callback answers for the disk; folders are made and an older copy is carried over when
 * qorSettleFilePlace gets their result. An empty Seed marks the preferred place, which needs no
 * preparation.
 */
#include "app/PellucastFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/qorBase_Classes.h"
#include "common/qorFile.h"
#include "common/qorUserFolders.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = "pellucast";

// getenv returns null for an unset variable, and a std::string must not be built from null.
std::string Env(const char* Name) {
  const char* v = std::getenv(Name);
  return v ? v : "";
}

// $XDG_..._HOME when absolute (relative values are to be ignored), else
// Home/Fallback.
fs::path UserFolder(const std::string& XDG, const std::string& Home, const char* Fallback) {
  if (!XDG.empty() && XDG[0] == '/') return fs::path(XDG) / kFolderName;
  return fs::path(Home) / Fallback / kFolderName;
}

// Resolves symbolic links so that two spellings of one folder compare equal. Trailing slashes go
// first because a path ending in one has an extra empty element: "/home/a/" would differ from
// "/home/a". The size test keeps "/" itself.
fs::path Canonical(std::string Folder) {
  while (Folder.size() > 1 && Folder.back() == '/') Folder.pop_back();
  std::error_code ec;
  fs::path p = fs::weakly_canonical(Folder, ec);
  return ec ? fs::path(Folder).lexically_normal() : p;
}

// An unknown folder, such as a working directory that could not be read, matches nothing.
bool SameFolder(const std::string& A, const std::string& B) {
  return !A.empty() && !B.empty() && Canonical(A) == Canonical(B);
}

}  // namespace

std::string qorUserDataFolder() { return qorUserDataFolder(kFolderName); }

TqorFilePlaces TqorFilePlaces::FromEnvironment(const std::string& ExePath) {
  TqorFilePlaces p;
  p.ExePath = ExePath;
  std::error_code ec;
  p.WorkDir = fs::current_path(ec).string();
  p.Home = Env("HOME");
  if (p.Home.empty()) p.Home = TqorUserEnvironment::Current().AccountHome;
  p.ConfigHome = Env("XDG_CONFIG_HOME");
  p.DataHome = Env("XDG_DATA_HOME");
  // Creating a file in a folder takes both write and search permission on it.
  p.Writable = [](const std::string& Folder) { return ::access(Folder.c_str(), W_OK | X_OK) == 0; };
  return p;
}

TqorFilePlace qorSettingsPlace(const TqorFilePlaces& Places) {
  const std::string beside = qorSettingsFileNameFor(Places.ExePath);
  const std::string folder = fs::path(beside).parent_path().string();
  // A bare executable name has no parent path, so the current directory is tested instead.
  if (Places.Writable(folder.empty() ? "." : folder)) return {beside, {}};
  return {(UserFolder(Places.ConfigHome, Places.Home, ".config") / "pellucast.ini").string(), beside};
}

TqorFilePlace qorKeyFilePlace(const TqorFilePlaces& Places) {
  if (Places.Writable(Places.WorkDir) && !SameFolder(Places.WorkDir, Places.Home)) return {qorKeyFileName, {}};
  return {(UserFolder(Places.DataHome, Places.Home, ".local/share") / qorKeyFileName).string(),
          (fs::path(Places.WorkDir) / qorKeyFileName).string()};
}

std::string qorSettleFilePlace(const TqorFilePlace& Place) {
  if (Place.Seed.empty()) return Place.File;
  std::error_code ec;
  // Private: the folder holds protected secrets.
  std::filesystem::path partial;
  // Walks down from the root, making each level in turn. Levels that exist fail harmlessly and
  // keep their mode; any other failure shows up when a file is written there.
  for (const auto& part : fs::path(Place.File).parent_path()) {
    partial /= part;
    ::mkdir(partial.c_str(), 0700);
  }
  // An existing File is never overwritten by the seed, so later saves survive the next start.
  if (fs::exists(Place.File, ec) || !fs::exists(Place.Seed, ec)) return Place.File;
  try {
    qorWriteFileAtomic(Place.File, qorReadWholeFile(Place.Seed), 0600);
    return Place.File;
  } catch (const std::exception&) {
    return Place.Seed;
  }
}

std::string qorSettingsFileNameFor(const std::string& ExePath) {
  const size_t slash = ExePath.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // The dot must lie inside the file name: "/opt/app.bin" gives "/opt/app.ini", but
  // "/opt/v1.2/app" gives "/opt/v1.2/app.ini".
  const size_t dot = ExePath.find_last_of('.');
  // A leading dot names a hidden file, not an extension.
  if (dot != std::string::npos && dot > nameStart) return ExePath.substr(0, dot) + ".ini";
  return ExePath + ".ini";
}

std::optional<TqorUnprotected> qorReadKeyFile(const std::string& FileName) {
  auto bytes = qorReadWholeFileIfExists(FileName);
  if (!bytes) return std::nullopt;
  return qorReadSecret(*bytes);
}

void qorWriteKeyFile(const std::string& FileName, const std::string& Text) {
  qorWriteFileAtomic(FileName, qorProtectText(Text), 0600);
}
