// The window's non-visual helpers: the JSON check and the payload's edits,
// the history file and the user's data folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/PellucastAccounts.h"
#include "app/PellucastFiles.h"
#include "app/PellucastHistory.h"
#include "app/PellucastPayload.h"
#include "common/qorBase_Classes.h"
#include "common/qorFile.h"
#include "support/test_support.h"

namespace {

struct TJSONCase {
  const char* Name;
  std::string Text;
  int Line, Column;  // 0: valid
};

TEST(PayloadCheck, FirstErrorByLineAndCharacterColumn) {
  const TJSONCase cases[] = {
      {"valid", "{\n  \"message\": {}\n}\n", 0, 0},
      {"missing value", "{\n  \"a\": ,\n}", 2, 8},
      {"trailing text", "{\"a\":1}x", 1, 8},
      {"empty", "", 1, 1},
      {"unclosed", "{\"a\":1", 1, 7},
      // Columns count characters: the two-byte letter is one.
      {"after a non-ASCII letter", "{\n\"\xC3\xA9\": tru}", 2, 9},
      {"CR LF lines", "{\r\n  \"a\": 1,\r\n  }", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto error = qorCheckJSON(c.Text);
    if (c.Line == 0) {
      EXPECT_FALSE(error.has_value());
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Line, c.Line);
    EXPECT_EQ(error->Column, c.Column);
    EXPECT_EQ(error->Reason.rfind("syntax error", 0), 0u) << error->Reason;
  }
}

TEST(PayloadEdits, FormatKeepsMemberOrderAndValues) {
  EXPECT_EQ(qorFormatJSON("{\"z\":1,\"a\":{\"b\":[1,\"x\"]}}"),
            "{\n  \"z\": 1,\n  \"a\": {\n    \"b\": [\n      1,\n      \"x\"\n    ]\n  }\n}\n");
  EXPECT_THROW(qorFormatJSON("{"), std::exception);
}

TEST(PayloadEdits, ValidateOnlyAtTheTopLevel) {
  const std::string cases[] = {"{\r\n  \"message\": {\"topic\": \"news\"}\r\n}\r\n", "{}",
                               "{\"validate_only\": false, \"message\": {}}", "  {\"message\":{}}"};
  for (const std::string& payload : cases) {
    SCOPED_TRACE(payload);
    const std::string sent = qorWithValidateOnly(payload);
    const auto j = nlohmann::json::parse(sent);
    EXPECT_EQ(j.at("validate_only"), true);
    // Nothing else changed.
    auto without = j;
    without.erase("validate_only");
    auto before = nlohmann::json::parse(payload);
    before.erase("validate_only");
    EXPECT_EQ(without, before);
  }
  // The operator's layout stays when the member is new.
  EXPECT_EQ(qorWithValidateOnly("{\r\n  \"message\": {}\r\n}"), "{\"validate_only\": true, \r\n  \"message\": {}\r\n}");
  EXPECT_THROW(qorWithValidateOnly("[1]"), std::exception);
}

TEST(PayloadEdits, TargetNamed) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"message\":{\"topic\":\"news\"}}", "topic \"news\""},
      {"{\"message\":{\"token\":\"dev-1\",\"data\":{}}}", "token \"dev-1\""},
      {"{\"message\":{\"condition\":\"'a' in topics\"}}", "condition \"'a' in topics\""},
      {"{\"message\":{}}", "no target in the payload"},
      {"not json", "no target in the payload"},
  };
  for (const auto& [payload, target] : cases) EXPECT_EQ(qorPayloadTarget(payload), target) << payload;
}

TEST(PayloadEdits, CopyForOneTokenHasThatTargetOnly) {
  const std::string payload = "{\"message\":{\"topic\":\"news\",\"condition\":\"c\",\"data\":{\"k\":\"v\"}}}";
  const auto j = nlohmann::json::parse(qorPayloadForToken(payload, "dev-2"));
  EXPECT_EQ(j, nlohmann::json::parse("{\"message\":{\"data\":{\"k\":\"v\"},\"token\":\"dev-2\"}}"));
  EXPECT_EQ(qorPayloadTarget(qorPayloadForToken(payload, "dev-2")), "token \"dev-2\"");
  EXPECT_THROW(qorPayloadForToken("{\"topic\":\"news\"}", "dev-2"), std::exception);
}

TEST(PayloadEdits, HeadlineOfTitleAndBody) {
  const struct {
    const char* Name;
    std::string Payload;
    size_t MaxChars;
    std::string Headline;
  } cases[] = {
      {"title and body", R"({"message":{"notification":{"title":"Sale","body":"Half price today"}}})", 48,
       "Sale: Half price today"},
      {"body only, on one line", R"({"message":{"notification":{"body":"Line one\nline two"}}})", 48,
       "Line one line two"},
      {"cut at a blank", R"({"message":{"notification":{"title":"Alpha beta gamma delta"}}})", 14, "Alpha beta\u2026"},
      {"cut between characters", R"({"message":{"notification":{"title":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}}})", 5,
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u2026"},
      {"no notification", R"({"message":{"data":{"k":"v"}}})", 48, ""},
      {"not JSON", "{", 48, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(qorPayloadHeadline(c.Payload, c.MaxChars), c.Headline);
  }
}

TqorHistoryEntry Entry(int N) {
  TqorHistoryEntry e;
  e.Time = "2026-12-20T13:45:07Z";
  e.Tab = N % 2 ? "OAuth2" : "Service Account";
  e.Project = "demo";
  e.Target = "token \"dev-" + std::to_string(N) + "\"";
  e.Payload = "{\r\n  \"n\": " + std::to_string(N) + "\r\n}\r\n";
  e.Status = N % 3 ? 200 : 404;
  if (e.Status == 200)
    e.Name = "projects/demo/messages/" + std::to_string(N);
  else
    e.Error = "UNREGISTERED: gone";
  e.ValidateOnly = N == 104;
  return e;
}

TEST(History, NewestFirstLastTwoHundredKept) {
  TempDir dir;
  const std::string file = dir.File("data/sub/history.jsonl");
  EXPECT_TRUE(qorReadHistory(file).empty());
  for (int n = 1; n <= 205; ++n) qorAppendHistory(file, Entry(n));
  const auto entries = qorReadHistory(file);
  ASSERT_EQ(entries.size(), qorHistoryLimit);
  EXPECT_EQ(entries.front(), Entry(205));
  EXPECT_EQ(entries.back(), Entry(6));
  EXPECT_TRUE(entries[205 - 104].ValidateOnly);
  EXPECT_EQ(entries[205 - 104], Entry(104));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.File("data/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(History, LinesThatAreNoEntryAreSkipped) {
  TempDir dir;
  const std::string file = dir.File("history.jsonl");
  qorAppendHistory(file, Entry(1));
  WriteFile(file, ReadFile(file) + "not json\n{\"payload\": 3}\n\n");
  qorAppendHistory(file, Entry(2));
  const auto entries = qorReadHistory(file);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], Entry(2));
  EXPECT_EQ(entries[1], Entry(1));
}

// Bytes this process has read so far (the kernel's count).
uint64_t BytesRead() {
  std::istringstream in(ReadFile("/proc/self/io"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("rchar: ", 0) == 0) return std::stoull(line.substr(7));
  }
  return 0;
}

TEST(History, OnlyTheTailOfALargeFileIsRead) {
  // A history grown far beyond what is shown (a 128 MiB hole, then 250
  // entries): reading it and adding to it cost its tail only.
  TempDir dir;
  // Written by the writer itself, in two files (each keeps 200 at most).
  for (int n = 1; n <= 250; ++n) qorAppendHistory(dir.File(n <= 125 ? "a.jsonl" : "b.jsonl"), Entry(n));
  const std::string lines = "\n" + ReadFile(dir.File("a.jsonl")) + ReadFile(dir.File("b.jsonl"));
  const std::string file = dir.File("history.jsonl");
  {
    TqorFileHandle fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.Valid());
    ASSERT_EQ(::ftruncate(fd.Fd(), off_t(128) << 20), 0);
    ASSERT_EQ(::pwrite(fd.Fd(), lines.data(), lines.size(), off_t(128) << 20), static_cast<ssize_t>(lines.size()));
  }
  uint64_t before = BytesRead();
  const auto read = qorReadHistory(file);
  EXPECT_LT(BytesRead() - before, uint64_t(8) << 20);
  ASSERT_EQ(read.size(), qorHistoryLimit);
  EXPECT_EQ(read.front(), Entry(250));
  EXPECT_EQ(read.back(), Entry(51));
  before = BytesRead();
  qorAppendHistory(file, Entry(251));
  EXPECT_LT(BytesRead() - before, uint64_t(8) << 20);
  const auto after = qorReadHistory(file);
  ASSERT_EQ(after.size(), qorHistoryLimit);
  EXPECT_EQ(after.front(), Entry(251));
  EXPECT_EQ(after.back(), Entry(52));
  EXPECT_LT(std::filesystem::file_size(file), uintmax_t(1) << 20);
}

TEST(PrivateFiles, NewFileInPlaceOfALinkOrAnOpenFile) {
  // History and accounts: a symbolic link at the name is replaced, not
  // written through; a file others may read becomes the user's alone.
  const std::function<void(const std::string&)> writers[] = {
      [](const std::string& File) { qorAppendHistory(File, Entry(1)); },
      [](const std::string& File) {
        qorWriteAccounts(File, {{"a@x.example", "kid", "p", "pc1:stored"}});
      },
  };
  for (const auto& write : writers) {
    TempDir dir;
    const std::string victim = dir.File("victim.txt");
    WriteFile(victim, "not to be touched\n");
    ::chmod(victim.c_str(), 0644);
    const std::string file = dir.File("data.file");
    std::filesystem::create_symlink(victim, file);
    write(file);
    EXPECT_EQ(ReadFile(victim), "not to be touched\n");
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::chmod(file.c_str(), 0666);
    write(file);
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(PrivateFiles, UnreadableAccountsSetAside) {
  TempDir dir;
  const std::string file = dir.File("accounts.json");
  WriteFile(file, "garbage\n");
  EXPECT_THROW(qorReadAccounts(file), Exception);
  const std::string first = qorSetAccountsAside(file, "20270104-101500");
  EXPECT_EQ(first, file + ".unreadable-20270104-101500");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(ReadFile(first), "garbage\n");
  // A second in the same second keeps the first as it was.
  WriteFile(file, "other\n");
  const std::string second = qorSetAccountsAside(file, "20270104-101500");
  EXPECT_EQ(second, first + "-2");
  EXPECT_EQ(ReadFile(first), "garbage\n");
  EXPECT_EQ(ReadFile(second), "other\n");
}

TEST(UserDataFolder, FollowsTheBaseDirectoryRule) {
  const char* oldXdg = std::getenv("XDG_DATA_HOME");
  const char* oldHome = std::getenv("HOME");
  const std::string keepXdg = oldXdg ? oldXdg : "", keepHome = oldHome ? oldHome : "";
  struct TCase {
    const char* Xdg;  // nullptr: unset
    const char* Home;
    const char* Want;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data/pellucast"},
      {nullptr, "/home/u", "/home/u/.local/share/pellucast"},
      {"relative/data", "/home/u", "/home/u/.local/share/pellucast"},
      {"", "/home/u", "/home/u/.local/share/pellucast"},
  };
  for (const auto& c : cases) {
    if (c.Xdg)
      setenv("XDG_DATA_HOME", c.Xdg, 1);
    else
      unsetenv("XDG_DATA_HOME");
    setenv("HOME", c.Home, 1);
    EXPECT_EQ(qorUserDataFolder(), c.Want) << (c.Xdg ? c.Xdg : "(unset)");
  }
  if (oldXdg)
    setenv("XDG_DATA_HOME", keepXdg.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  setenv("HOME", keepHome.c_str(), 1);
}

}  // namespace
