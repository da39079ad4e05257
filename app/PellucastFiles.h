#pragma once
// Where the window keeps the operator's entries, and how secrets are read
// back from them.

#include <optional>
#include <string>

#include "common/qorProtect.h"

// The executable's path with its extension replaced by ".ini" (appended when
// the name has none; a dot in a folder name is no extension).
std::string qorSettingsFileNameFor(const std::string& ExePath);

// The user's data folder: $XDG_DATA_HOME/pellucast when that is an absolute
// path, else ~/.local/share/pellucast. Only named here; nothing is created.
std::string qorUserDataFolder();

// The key file, looked up in the current working directory.
inline constexpr const char* qorKeyFileName = "private_key.txt";

// A value written protected, or by hand in plain text: the plain text, or
// psUnreadable when it is ours but does not decrypt for this user here.
TqorUnprotected qorReadSecret(const std::string& Value);

// The key file's content read as qorReadSecret does, or no value when it
// does not exist. A file that exists but cannot be read raises EFOpenError.
std::optional<TqorUnprotected> qorReadKeyFile(const std::string& FileName);
// Replaces the key file atomically with Text in protected form; a new file
// is made 0600. Raises EFCreateError.
void qorWriteKeyFile(const std::string& FileName, const std::string& Text);
