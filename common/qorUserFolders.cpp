/*
 * Works out where a user's program data belongs. Current() takes a snapshot of the environment and
 * the account entry, qorUserDataHome picks a base folder from it, and qorUserDataFolder appends
 * the program's name. Paths are only composed here, not checked for existence.
 */
#include "common/qorUserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/qorBase_Classes.h"

namespace {

std::string Env(const char* Name) {
  const char* v = std::getenv(Name);
  return v ? v : "";
}

bool Absolute(const std::string& Path) { return !Path.empty() && Path[0] == '/'; }

}  // namespace

TqorUserEnvironment TqorUserEnvironment::Current() {
  TqorUserEnvironment e;
  e.Home = Env("HOME");
  e.DataHome = Env("XDG_DATA_HOME");
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r can return 0 with a null result when the user has no entry, so both are tested.
  // pw_dir points into buffer, so it is copied before buffer goes.
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
    e.AccountHome = result->pw_dir;
  return e;
}

std::string qorUserDataHome(const TqorUserEnvironment& E) {
  if (Absolute(E.DataHome)) return E.DataHome;
  const std::string& home = Absolute(E.Home) ? E.Home : E.AccountHome;
  if (!Absolute(home))
    throw Exception(
        "Cannot find the user's data folder: neither XDG_DATA_HOME nor HOME is set to an absolute path, and the "
        "user's account names no home folder. Set HOME (or XDG_DATA_HOME) to the folder to use.");
  return (std::filesystem::path(home) / ".local" / "share").string();
}

std::string qorUserDataFolder(const std::string& Program, const TqorUserEnvironment& Env) {
  return (std::filesystem::path(qorUserDataHome(Env)) / Program).string();
}

std::string qorUserDataFolder(const std::string& Program) {
  return qorUserDataFolder(Program, TqorUserEnvironment::Current());
}
