#pragma once
// Where the window keeps the operator's entries, and how secrets are read
// back from them.

#include <functional>
#include <optional>
#include <string>

#include "common/qorProtect.h"

// The executable's path with its extension replaced by ".ini" (appended when
// the name has none; a dot in a folder name is no extension).
std::string qorSettingsFileNameFor(const std::string& ExePath);

// The program's folder in the user's data folder (common/qorUserFolders).
// Only named here; nothing is created.
std::string qorUserDataFolder();

// The key file, looked up in the current working directory.

// The key file's name, in the working directory or the user's data folder.
inline constexpr const char* qorKeyFileName = "private_key.txt";

// What decides where the program's files go.
struct TqorFilePlaces {
  std::string ExePath;     // the executable
  std::string WorkDir;     // the working directory
  std::string Home;        // the user's home folder
  std::string ConfigHome;  // $XDG_CONFIG_HOME; ignored unless absolute
  std::string DataHome;    // $XDG_DATA_HOME; ignored unless absolute
  // Whether a file can be made in Folder.
  std::function<bool(const std::string& Folder)> Writable;

  // The running program's places.
  static TqorFilePlaces FromEnvironment(const std::string& ExePath);
};

// A file read and saved at File; when File does not exist yet, Seed (when
// given) is where an earlier copy may be found.
struct TqorFilePlace {
  std::string File;
  std::string Seed;
};

// Beside the executable when that folder is writable; otherwise the user's
// configuration folder, seeded from a settings file beside the executable.
TqorFilePlace qorSettingsPlace(const TqorFilePlaces& Places);
// In the working directory (as a relative name) when it is writable and not
// the home folder; otherwise the user's data folder, seeded from a key file
// in the working directory.
TqorFilePlace qorKeyFilePlace(const TqorFilePlaces& Places);

// The file to use for Place: makes File's folder (0700) when missing and
// copies Seed to File (0600) when File is missing and Seed exists. When the
// copy cannot be made, returns Seed, so what is there is read and a save
// says why it fails.
std::string qorSettleFilePlace(const TqorFilePlace& Place);

// The key file's content read as qorReadSecret does, or no value when it
// does not exist. A file that exists but cannot be read raises EFOpenError.
std::optional<TqorUnprotected> qorReadKeyFile(const std::string& FileName);
// Replaces the key file atomically with Text in protected form; a new file
// is made 0600. Raises EFCreateError.
void qorWriteKeyFile(const std::string& FileName, const std::string& Text);
