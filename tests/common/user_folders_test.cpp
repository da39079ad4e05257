// The user's data folder: one rule for the window, pellucast-send and the
// protection key.

#include <gtest/gtest.h>

#include <string>

#include "common/qorBase_Classes.h"
#include "common/qorUserFolders.h"

namespace {

TEST(UserFolders, DataFolderFollowsTheBaseDirectoryRules) {
  // Env holds HOME, XDG_DATA_HOME and the account's home folder, in that order. The first absolute
  // path wins, with XDG_DATA_HOME tried before HOME. XDG_DATA_HOME takes the program's name
  // directly, while the two homes get .local/share in between.
  const struct {
    const char* Name;
    TqorUserEnvironment Env;
    const char* Want;  // "" when no folder can be known
  } cases[] = {
      {"XDG_DATA_HOME wins", {"/home/u", "/x/data", "/home/acct"}, "/x/data/pellucast"},
      {"HOME", {"/home/u", "", "/home/acct"}, "/home/u/.local/share/pellucast"},
      {"a relative XDG_DATA_HOME is ignored", {"/home/u", "rel/data", "/home/acct"}, "/home/u/.local/share/pellucast"},
      {"no HOME: the account's", {"", "", "/home/acct"}, "/home/acct/.local/share/pellucast"},
      {"a relative HOME: the account's", {"rel", "", "/home/acct"}, "/home/acct/.local/share/pellucast"},
      {"no HOME, XDG_DATA_HOME set", {"", "/x/data", ""}, "/x/data/pellucast"},
      // Never the working folder.
      {"nothing known", {"", "", ""}, ""},
      {"only relative ones", {".", "data", "rel"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // An empty Want marks a row that must throw, so the rows with a folder are compared here and
    // skip the part below.
    if (*c.Want) {
      EXPECT_EQ(qorUserDataFolder("pellucast", c.Env), c.Want);
      continue;
    }
    // Reached when no absolute path is given. Returning any folder at all is the failure, and the
    // message has to tell the user which variables to set.
    try {
      const std::string got = qorUserDataFolder("pellucast", c.Env);
      ADD_FAILURE() << "a folder where none is known: " << got;
    } catch (const Exception& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("Cannot find the user's data folder"), std::string::npos) << what;
      EXPECT_NE(what.find("Set HOME (or XDG_DATA_HOME)"), std::string::npos) << what;
    }
  }
}

}  // namespace
