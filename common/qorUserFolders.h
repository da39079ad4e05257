#pragma once
// The user's data folder, one rule for every program and the secret
// protection: $XDG_DATA_HOME when it is an absolute path (relative values
// are ignored, as the base-directory rules say), else <home>/.local/share,
// where home is $HOME when absolute, else the home folder of the user's
// account. Never the working folder: when none of these names a folder,
// it is an error that says what to set.

#include <string>

// What the rule looks at; Current() reads the process's own.
struct TqorUserEnvironment {
  std::string Home;         // $HOME
  std::string DataHome;     // $XDG_DATA_HOME
  std::string AccountHome;  // the home folder of the user's account entry
  static TqorUserEnvironment Current();
};

// The user's data folder. Raises Exception when none can be known.
std::string qorUserDataHome(const TqorUserEnvironment& Env);
// Program's own folder in it (nothing is created).
std::string qorUserDataFolder(const std::string& Program, const TqorUserEnvironment& Env);
std::string qorUserDataFolder(const std::string& Program);
