#include "app/PellucastFiles.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/qorBase_Classes.h"
#include "common/qorFile.h"

namespace {

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  throw Exception("Cannot find the user's home folder: set HOME or XDG_DATA_HOME");
}

}  // namespace

std::string qorUserDataFolder() {
  // A relative value is ignored, as the base-directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    return (std::filesystem::path(xdg) / "pellucast").string();
  return (std::filesystem::path(HomeFolder()) / ".local" / "share" / "pellucast").string();
}

std::string qorSettingsFileNameFor(const std::string& ExePath) {
  const size_t slash = ExePath.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = ExePath.find_last_of('.');
  // A leading dot names a hidden file, not an extension.
  if (dot != std::string::npos && dot > nameStart) return ExePath.substr(0, dot) + ".ini";
  return ExePath + ".ini";
}

TqorUnprotected qorReadSecret(const std::string& Value) {
  // A protected value is one line; tolerate a line end added by an editor.
  std::string line = Value;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  TqorUnprotected read = qorUnprotect(line);
  if (read.State == psPlain) read.Text = Value;
  return read;
}

std::optional<TqorUnprotected> qorReadKeyFile(const std::string& FileName) {
  auto bytes = qorReadWholeFileIfExists(FileName);
  if (!bytes) return std::nullopt;
  return qorReadSecret(*bytes);
}

void qorWriteKeyFile(const std::string& FileName, const std::string& Text) {
  qorWriteFileAtomic(FileName, qorProtectText(Text), 0600);
}
