/*
 * Exercises two things against real files: an INI reader and writer that leaves untouched bytes
 * alone, and text protection that turns a secret into one "pc1:" line with the help of a key file
 * on disk. The INI tests write a file, open it, change values in memory, call UpdateFile and then
 * compare bytes, file mode and folder contents. The protection tests depend on process-wide
 * settings, the data folder and the program folder, so the fixture and the TKeepUserFolders guard
 * reset them around each test. Saves that are cut short or killed run in forked children, and the
 * parent judges them by exit status and by what is left on disk.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "common/qorBase_Classes.h"
#include "common/qorIniFile.h"
#include "common/qorProtect.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The mask drops the file type bits, so results compare directly with values such as 0600u. stat
// follows links, so a link gives the mode of its target. When stat fails, the zeroed struct makes
// the result 0 and the failure is recorded.
mode_t ModeOf(const std::string& Path) {
  struct stat st {};
  EXPECT_EQ(::stat(Path.c_str(), &st), 0) << Path;
  return st.st_mode & 07777;
}

// Directory iteration has no fixed order, so the names are sorted. Tests compare the whole list,
// which makes a leftover temporary file show up as an extra entry.
std::vector<std::string> FolderEntries(const fs::path& Dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs Body in a child process and gives its exit status (Body's result),
// or -1 when it did not end normally.
int InChild(const std::function<int()>& Body) {
  // The child works on a copy of the captured variables, so changes Body makes in memory do not
  // reach the parent. Only the exit status and files on disk come back.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // 99 remains when Body throws, which keeps an exception apart from the codes Body returns. The
    // child leaves through _exit, so it neither runs the parent's remaining test code nor destroys
    // the fixture's objects a second time.
    int rc = 99;
    try {
      rc = Body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  int status = 0;
  // The order matters: waitpid runs only after a successful fork, and status is examined only once
  // waitpid has filled it. A child ended by a signal gives -1.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// ---------------------------------------------------------------------------
// INI files

const std::string kMessyIni =
    "\xEF\xBB\xBF; leading comment\r\n"
    "orphan = before any section\r\n"
    "\r\n"
    "[OAUTH2]\r\n"
    "ClientId = abc \r\n"
    "  # indented comment\r\n"
    "Token=\"refresh-token\"\r\n"
    "odd line without equals\r\n"
    "\r\n"
    "[Unknown Section]\r\n"
    "Key=Value=with=equals\r\n"
    "Quoted=' spaced '\r\n"
    "[oauth2]\r\n"
    "ClientId=shadowed by the first section\r\n"
    "[JWT]\n"
    "ClientEmail=svc@example.test";

class IniFileTest : public ::testing::Test {
 protected:
  // The text mixes CRLF and LF, starts with a byte order mark, repeats a section in another case
  // and ends without a line break, so a parser that normalises anything on the way through is
  // caught.
  std::string Messy() {
    const std::string file = dir.File("settings.ini");
    WriteFile(file, kMessyIni);
    return file;
  }
  TempDir dir;
};

TEST_F(IniFileTest, UnchangedFileIsWrittenBackByteForByte) {
  const std::string file = Messy();
  TqorIniFile ini(file);
  EXPECT_EQ(ini.Text(), kMessyIni);
  EXPECT_FALSE(ini.Modified());
  // Writing values a file already holds changes nothing either.
  ini.WriteString("oauth2", "clientid", "abc");
  // The file holds this value in quotes, and the ClientId line ends in a blank. The comparison
  // therefore has to use the value as read, not the raw line, or these writes would alter bytes.
  ini.WriteString("OAUTH2", "Token", "refresh-token");
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(file), kMessyIni);
}

TEST_F(IniFileTest, LookupsIgnoreCaseAndTakeTheFirstSection) {
  TqorIniFile ini(Messy());
  // A line before the first header belongs to no section, and comments or lines without "=" are
  // not keys. "Unknown" checks that a section name must match whole, since only "Unknown Section"
  // exists.
  const struct {
    const char* section;
    const char* key;
    const char* value;  // nullptr: not there
  } cases[] = {
      {"OAUTH2", "ClientId", "abc"},
      {"oauth2", "CLIENTID", "abc"},
      {"OAuth2", "token", "refresh-token"},
      {"unknown section", "KEY", "Value=with=equals"},
      {"Unknown Section", "Quoted", " spaced "},
      {"jwt", "clientemail", "svc@example.test"},
      {"OAUTH2", "orphan", nullptr},
      {"OAUTH2", "odd line without equals", nullptr},
      {"OAUTH2", "# indented comment", nullptr},
      {"PROJECT", "Project", nullptr},
      {"Unknown", "Key", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(ini.ValueExists(c.section, c.key), c.value != nullptr);
    // The default is a text that no entry holds, so a missing key cannot pass for an empty value.
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.value ? c.value : "<default>");
  }
  EXPECT_TRUE(ini.SectionExists("unknown SECTION"));
  EXPECT_FALSE(ini.SectionExists("PROJECT"));
}

TEST_F(IniFileTest, WritesTouchOnlyTheirOwnLines) {
  const std::string file = Messy();
  TqorIniFile ini(file);
  // Only the value part is replaced: the line keeps its spelling "ClientId" and the blanks around
  // "=", although the call spells the key differently.
  ini.WriteString("oauth2", "CLIENTID", "new id");
  // A new key goes right after the section's last key line, here Token, and so before the odd line
  // and the blank line that close the section.
  ini.WriteString("OAUTH2", "ClientSecret", "pc1:xyz");
  // The last line of the file has no line break, so one must be added first or the new key would
  // run into the e-mail value. The added breaks are CRLF, although the [JWT] header itself ends in
  // LF.
  ini.WriteString("JWT", "PrivateKeyId", "kid");
  ini.WriteString("PROJECT", "Project", "my-project");
  EXPECT_TRUE(ini.Modified());
  ini.UpdateFile();
  EXPECT_FALSE(ini.Modified());
  EXPECT_EQ(ReadFile(file),
            "\xEF\xBB\xBF; leading comment\r\n"
            "orphan = before any section\r\n"
            "\r\n"
            "[OAUTH2]\r\n"
            "ClientId = new id\r\n"
            "  # indented comment\r\n"
            "Token=\"refresh-token\"\r\n"
            "ClientSecret=pc1:xyz\r\n"
            "odd line without equals\r\n"
            "\r\n"
            "[Unknown Section]\r\n"
            "Key=Value=with=equals\r\n"
            "Quoted=' spaced '\r\n"
            "[oauth2]\r\n"
            "ClientId=shadowed by the first section\r\n"
            "[JWT]\n"
            "ClientEmail=svc@example.test\r\n"
            "PrivateKeyId=kid\r\n"
            "[PROJECT]\r\n"
            "Project=my-project\r\n");
}

TEST_F(IniFileTest, MissingFileStartsEmptyAndIsCreatedOnSave) {
  const std::string file = dir.File("new.ini");
  TqorIniFile ini(file);
  // A missing file is not an error, and opening or reading it creates nothing on disk.
  EXPECT_EQ(ini.ReadString("OAUTH2", "ClientId"), "");
  EXPECT_FALSE(fs::exists(file));
  ini.WriteString("OAUTH2", "ClientId", "id");
  // Writing an empty value to a key that is not there still adds the line "ClientSecret=", because
  // an empty value and a missing key are different states.
  ini.WriteString("OAUTH2", "ClientSecret", "");
  ini.WriteString("PROJECT", "Project", "p");
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(file), "[OAUTH2]\nClientId=id\nClientSecret=\n[PROJECT]\nProject=p\n");
  // New files are private: they may hold secrets entered by hand.
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST_F(IniFileTest, AnyOneLineValueReadsBackAsWritten) {
  // Reading trims blanks at the ends and strips enclosing quotes, so " lead" or "\"quoted\""
  // stored as they stand would come back changed. The writer has to store such values in a form
  // that survives this.
  const std::vector<std::string> values = {
      "",   " lead", "trail ",      "\"quoted\"", "'single'",    "a=b=c", "; not a comment",
      "#x", "[x]",   "caf\xC3\xA9", "\"half",     "tab\tinside", "\"",    " ",
  };
  const std::string file = dir.File("values.ini");
  {
    TqorIniFile ini(file);
    for (size_t i = 0; i < values.size(); ++i) ini.WriteString("S", "k" + std::to_string(i), values[i]);
    ini.UpdateFile();
  }
  // A second object reads from disk, so the check does not rest on values the first one held in
  // memory. The default "<missing>" tells a lost key from the empty value at index 0.
  TqorIniFile back(file);
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(back.ReadString("S", "k" + std::to_string(i), "<missing>"), values[i]) << "value " << i;
}

TEST_F(IniFileTest, NamesAndValuesThatCannotBeStoredAreRefused) {
  TqorIniFile ini(Messy());
  // Each entry would change meaning when read back: a line break splits the line, "]" ends the
  // header early, "=" moves the start of the value, a leading blank is trimmed, and a leading "["
  // or ";" makes the line a header or a comment.
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"S", "k", "secret-line1\nline2"},
      {"S", "k", "secret\rline"},
      {"S", "a\nb", "v"},
      {"S]", "k", "v"},
      {"S\n", "k", "v"},
      {"S", "", "v"},
      {"S", "a=b", "v"},
      {"S", " k", "v"},
      {"S", "[k]", "v"},
      {"S", ";k", "v"},
  };
  for (const auto& c : cases) {
    try {
      ini.WriteString(c.section, c.key, c.value);
      ADD_FAILURE() << "accepted " << c.section << "/" << c.key;
    } catch (const Exception& e) {
      // The refused values contain the word "secret", so finding it in the message would mean that
      // the error repeats the value.
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
  // A refusal must come before any change. Most calls name the new section S, and not even its
  // header may be left behind.
  EXPECT_EQ(ini.Text(), kMessyIni);
  EXPECT_FALSE(ini.Modified());
}

TEST_F(IniFileTest, IntegersReadLikeTheWrittenNumberOrTheDefault) {
  // The default in the loop is -1, so -1 marks a text that is not accepted as a number. 2147483648
  // is one above the largest int and must give the default instead of wrapping, and "12abc" must
  // not be read as 12. "$10" is hexadecimal, so it gives 16.
  const struct {
    const char* text;
    int value;
  } cases[] = {
      {"42", 42},
      {" -7 ", -7},
      {"0x1F", 31},
      {"$10", 16},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", -1},
      {"abc", -1},
      {"", -1},
      {"12abc", -1},
  };
  TqorIniFile ini(dir.File("int.ini"));
  for (const auto& c : cases) {
    ini.WriteString("N", "v", c.text);
    EXPECT_EQ(ini.ReadInteger("N", "v", -1), c.value) << c.text;
  }
  EXPECT_EQ(ini.ReadInteger("N", "missing", 8554), 8554);
  ini.WriteInteger("N", "port", -8554);
  EXPECT_EQ(ini.ReadString("N", "port"), "-8554");
  EXPECT_EQ(ini.ReadInteger("N", "PORT", 0), -8554);
}

TEST_F(IniFileTest, DeleteKeyRemovesOnlyThatKey) {
  const std::string file = Messy();
  TqorIniFile ini(file);
  ini.DeleteKey("oauth2", "TOKEN");
  // Deleting a key or section that does not exist is silently ignored and must not create it. The
  // byte comparison below covers this as well.
  ini.DeleteKey("OAUTH2", "not there");
  ini.DeleteKey("No Section", "Token");
  EXPECT_FALSE(ini.ValueExists("OAUTH2", "Token"));
  EXPECT_TRUE(ini.ValueExists("OAUTH2", "ClientId"));
  EXPECT_TRUE(ini.SectionExists("OAUTH2"));
  std::string expected = kMessyIni;
  // The expected text is the original minus exactly one line with its line break, so neighbouring
  // lines and the second [oauth2] section have to stay as they were.
  expected.erase(expected.find("Token=\"refresh-token\"\r\n"), std::string("Token=\"refresh-token\"\r\n").size());
  EXPECT_EQ(ini.Text(), expected);
}

TEST_F(IniFileTest, SaveKeepsTheModeAndFollowsALink) {
  const std::string real = Messy();
  // 0640 differs from the 0600 that new files get, so the later check shows that the mode was
  // carried over and not set afresh.
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  const std::string link = dir.File("link.ini");
  fs::create_symlink(real, link);
  TqorIniFile ini(link);
  ini.WriteString("PROJECT", "Project", "p");
  ini.UpdateFile();
  // Replacing the file under the name of the link would turn the link into a plain file and leave
  // the real one outdated. The save has to land on the link's target.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ModeOf(real), 0640u);
  EXPECT_EQ(TqorIniFile(real).ReadString("project", "project"), "p");
  EXPECT_EQ(FolderEntries(dir.Path()), (std::vector<std::string>{"link.ini", "settings.ini"}));
}

TEST_F(IniFileTest, FileNameWithoutFolderIsSavedInTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the checks, which
  // use full paths.
  fs::current_path(dir.Path());
  {
    TqorIniFile ini("private.ini");
    ini.WriteString("S", "k", "v");
    ini.UpdateFile();
    // The first save creates the file and the second replaces an existing one. Both have to work
    // with a name that has no folder part.
    ini.WriteString("S", "k", "w");
    ini.UpdateFile();
  }
  fs::current_path(old);
  EXPECT_EQ(ReadFile(dir.File("private.ini")), "[S]\nk=w\n");
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"private.ini"});
}

TEST_F(IniFileTest, FileThatExistsButCannotBeReadRaises) {
  // The path is a folder: it exists but cannot be read as a file. This raises, unlike a missing
  // file, because starting empty would hide existing content.
  EXPECT_THROW(TqorIniFile ini(dir.Path().string()), EFOpenError);
}

TEST_F(IniFileTest, FailedSaveRaisesAndLosesNothing) {
  // No folder to write into.
  const std::string nowhere = dir.File("missing/settings.ini");
  TqorIniFile lost(nowhere);
  lost.WriteString("OAUTH2", "ClientId", "id");
  try {
    lost.UpdateFile();
    ADD_FAILURE() << "saved into a missing folder";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + nowhere + "\". No such file or directory");
  }
  // A failed save must leave the object marked as modified, otherwise the retry below would have
  // nothing to write.
  EXPECT_TRUE(lost.Modified());
  fs::create_directory(dir.File("missing"));
  lost.UpdateFile();  // the values were kept for the next attempt
  EXPECT_EQ(TqorIniFile(nowhere).ReadString("OAUTH2", "ClientId"), "id");

  // A folder where the file should be.
  const std::string folder = dir.File("folder.ini");
  fs::create_directory(folder);
  // Opening a folder directly raises EFOpenError, so the object is made while the name is still
  // free. The folder is moved there afterwards, and only the save meets it.
  TqorIniFile blocked(folder + "x");
  blocked.WriteString("S", "k", "v");
  fs::rename(folder, folder + "x");
  EXPECT_THROW(blocked.UpdateFile(), EFCreateError);
  EXPECT_TRUE(fs::is_directory(folder + "x"));
}

TEST_F(IniFileTest, WriteFailureMidwayLeavesTheOldFileAndNoTemporary) {
  const std::string file = Messy();
  // The write itself fails part of the way (file size limit), in a child so
  // the limit stays there.
  const int rc = InChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The value of 100000 bytes goes far past the limit of 4096, so the write stops partway. With
    // SIGXFSZ ignored, the system reports "File too large" to the caller instead of ending the
    // child.
    rlimit limit{4096, RLIM_INFINITY};
    // Each step returns its own code, so the exit status seen by the parent tells which check
    // failed.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    TqorIniFile ini(file);
    ini.WriteString("JWT", "Big", std::string(100000, 'x'));
    try {
      ini.UpdateFile();
      return 11;
    } catch (const EFCreateError& e) {
      if (std::string(e.what()) != "Cannot create file \"" + file + "\". File too large") return 12;
    }
    if (ReadFile(file) != kMessyIni) return 13;
    // The new value has to survive in memory after the failed save, still marked as unsaved.
    if (!ini.Modified() || ini.ReadString("JWT", "Big").size() != 100000) return 14;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(file), kMessyIni);
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"settings.ini"});
}

TEST_F(IniFileTest, KilledDuringSavesLeavesAWholeFile) {
  const std::string file = dir.File("settings.ini");
  // Large enough that a save takes a while, so the kill lands inside one.
  const std::string a(300000, 'a'), b(300000, 'b');
  // Both expected texts come from Text(), so they are exactly what a finished save writes. Only
  // the version with a is saved here, which gives the first round a whole file to start from.
  std::string textA, textB;
  {
    TqorIniFile ini(file);
    ini.WriteString("S", "v", b);
    textB = ini.Text();
    ini.WriteString("S", "v", a);
    textA = ini.Text();
    ini.UpdateFile();
  }
  // The fixed seed gives the same series of delays on each run, although the point a save has
  // reached at the kill still varies.
  std::mt19937 random(12345);
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      TqorIniFile ini(file);
      // The loop has no end: the child leaves it only through SIGKILL and so never returns into
      // the test code. Alternating the values keeps giving the save something new to write.
      for (int i = 0;; ++i) {
        ini.WriteString("S", "v", i % 2 ? a : b);
        ini.UpdateFile();
      }
    }
    // The delay runs from 1000 to 30999 microseconds, so the kills are spread over different
    // stages of the child's work.
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string now = ReadFile(file);
    // Either text is right, depending on when the kill came. A mixture or a shortened file is not,
    // and the next round starts from whatever this one left.
    EXPECT_TRUE(now == textA || now == textB) << "round " << round << ": torn file of " << now.size() << " bytes";
  }
}

// ---------------------------------------------------------------------------
// Protection of secrets

class ProtectTest : public ::testing::Test {
 protected:
  // The folder does not exist yet, so the first qorProtectText in a test has to create it together
  // with the key.
  void SetUp() override { qorSetProtectDataFolder(Folder()); }
  // The setting outlives the fixture, so it is moved away from this test's key before the next
  // test begins.
  void TearDown() override { qorSetProtectDataFolder(dir.File("unused")); }
  std::string Folder() const { return dir.File("data/pellucast"); }
  std::string KeyFile() const { return dir.File("data/pellucast/protect.key"); }
  TempDir dir;
};

TEST_F(ProtectTest, TextsRoundTripThroughOneLine) {
  // The explicit length of 10 is needed because the string would otherwise end at the nul after
  // three characters. The last entry already looks protected and must still be encrypted like any
  // other text.
  const std::vector<std::string> texts = {
      "s3cr3t",
      "caf\xC3\xA9 \xF0\x9F\x98\x80",
      std::string("nul\0inside", 10),
      "line 1\r\nline 2\r\n",
      std::string(100000, 'k'),
      "pc1:looks like ours",
  };
  for (const auto& t : texts) {
    const std::string line = qorProtectText(t);
    EXPECT_TRUE(line.starts_with("pc1:"));
    // The search starts behind the four characters of the prefix. The rest must be plain base64
    // without line breaks, even for 100000 characters, because the result has to fit in one INI
    // value.
    EXPECT_EQ(line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", 4),
              std::string::npos);
    EXPECT_EQ(line.find(t), std::string::npos);
    EXPECT_EQ(qorUnprotectText(line), t);
    EXPECT_NE(qorProtectText(t), line) << "the nonce must be fresh";
  }
  // Empty text stays empty in both directions, without a prefix.
  EXPECT_EQ(qorProtectText(""), "");
  EXPECT_EQ(qorUnprotectText(""), "");
}

TEST_F(ProtectTest, KeyIsMadeOnceInAPrivateFolder) {
  const mode_t old = ::umask(0);  // the modes must not depend on the umask
  const std::string line = qorProtectText("value");
  ::umask(old);
  EXPECT_EQ(ModeOf(dir.File("data")), 0700u);
  EXPECT_EQ(ModeOf(Folder()), 0700u);
  EXPECT_EQ(ModeOf(KeyFile()), 0600u);
  EXPECT_EQ(fs::file_size(KeyFile()), 32u);
  EXPECT_EQ(FolderEntries(Folder()), std::vector<std::string>{"protect.key"});

  // A later run reads the same key from the file.
  const std::string key = ReadFile(KeyFile());
  qorSetProtectDataFolder(Folder());
  EXPECT_EQ(qorUnprotectText(line), "value");
  // Protecting again must reuse the stored key. A replaced key would make lines protected earlier
  // unreadable.
  qorProtectText("again");
  EXPECT_EQ(ReadFile(KeyFile()), key);
}

TEST_F(ProtectTest, AnIndependentAESGCMReadsAndWritesTheFormat) {
  const std::string line = qorProtectText("from us");
  // The script spells out the format: behind the prefix, base64 holds a 12-byte nonce followed by
  // the ciphertext and its tag. The prefix is also authenticated as associated data, so both sides
  // have to pass the same "pc1:" bytes.
  const char* script =
      "import sys,base64,os\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "key=open(sys.argv[1],'rb').read(); line=sys.argv[2]\n"
      "assert line.startswith('pc1:')\n"
      "b=base64.b64decode(line[4:],validate=True)\n"
      "print(AESGCM(key).decrypt(b[:12],b[12:],b'pc1:').decode())\n"
      "n=os.urandom(12)\n"
      "print('pc1:'+base64.b64encode(n+AESGCM(key).encrypt(n,b'from python',b'pc1:')).decode())\n";
  std::string out;
  ASSERT_EQ(RunProgram({PeerPython(), "-c", script, KeyFile(), line}, &out), 0) << out;
  const std::vector<std::string> lines = qorSplitLines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(lines[0], "from us");
  EXPECT_EQ(qorUnprotectText(lines[1]), "from python");
}

TEST_F(ProtectTest, ValuesThatDoNotDecryptAreReadAsPlainText) {
  const std::string good = qorProtectText("the secret");
  std::string tampered = good;
  // Index 10 is the seventh base64 character after the prefix and falls into bytes 4 and 5 of the
  // nonce, so the tag no longer matches. Choosing between A and B guarantees a real change.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  std::string otherKey;
  {
    qorSetProtectDataFolder(dir.File("other"));
    otherKey = qorProtectText("the secret");
    qorSetProtectDataFolder(Folder());
  }
  // Ten bytes of text with a 12-byte nonce and a 16-byte tag make 38 bytes, or 52 base64
  // characters. The piece of 20 characters decodes to just 15 bytes, too short for nonce and tag.
  // Each of these values must come back unchanged instead of raising.
  const std::vector<std::string> values = {
      "plain value",
      "pc1:",
      "pc1:not base64!",
      "pc1:AAAA",
      "pc1:" + good.substr(4, 20),
      tampered,
      good.substr(0, good.size() - 4),
      "pc2:" + good.substr(4),
      good + "AAAA",
      otherKey,
      " " + good,
      good.substr(0, good.size() - 1) + "?",
  };
  for (const auto& v : values) EXPECT_EQ(qorUnprotectText(v), v);
  EXPECT_EQ(qorUnprotectText(good), "the secret");
}

TEST_F(ProtectTest, OursButUndecryptableIsToldFromPlain) {
  const std::string good = qorProtectText("the secret");
  std::string tampered = good;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  qorSetProtectDataFolder(dir.File("other"));
  const std::string otherKey = qorProtectText("the secret");
  qorSetProtectDataFolder(Folder());
  struct TCase {
    std::string Line;
    TqorProtectedState State;
    std::string Text;
  };
  // The exact prefix at the very start decides. "pc2:" or a leading blank makes a value plain, and
  // it is returned as it is. A value with the prefix that does not decrypt gives an empty Text, so
  // a caller cannot mistake the ciphertext for the secret.
  const std::vector<TCase> cases = {
      {"plain value", psPlain, "plain value"},
      {"", psPlain, ""},
      {"pc2:" + good.substr(4), psPlain, "pc2:" + good.substr(4)},
      {" " + good, psPlain, " " + good},
      {good, psDecrypted, "the secret"},
      {otherKey, psUnreadable, ""},
      {tampered, psUnreadable, ""},
      {good.substr(0, good.size() - 4), psUnreadable, ""},
      {good + "AAAA", psUnreadable, ""},
      {"pc1:", psUnreadable, ""},
      {"pc1:not base64!", psUnreadable, ""},
      {"pc1:AAAA", psUnreadable, ""},
  };
  for (const auto& c : cases) {
    const TqorUnprotected read = qorUnprotect(c.Line);
    EXPECT_EQ(read.State, c.State) << c.Line;
    EXPECT_EQ(read.Text, c.Text) << c.Line;
    EXPECT_EQ(read.Reason.empty(), c.State != psUnreadable) << c.Line;
    // The reason must not quote the protected part. Short lines are skipped because substr(4)
    // throws on an empty line, and for "pc1:" it gives an empty string, which find reports as
    // present.
    if (c.Line.size() > 8) {
      EXPECT_EQ(read.Reason.find(c.Line.substr(4, 8)), std::string::npos) << read.Reason;
    }
  }
  EXPECT_NE(qorUnprotect(otherKey).Reason.find("another protection key"), std::string::npos);

  // The key is gone (another machine, a cleaned data folder): said so, and
  // reading makes no new key.
  fs::remove(KeyFile());
  qorSetProtectDataFolder(Folder());
  const TqorUnprotected lost = qorUnprotect(good);
  EXPECT_EQ(lost.State, psUnreadable);
  EXPECT_EQ(lost.Text, "");
  EXPECT_NE(lost.Reason.find("no protection key \"" + KeyFile() + "\""), std::string::npos) << lost.Reason;
  EXPECT_FALSE(fs::exists(KeyFile()));
}

TEST_F(ProtectTest, ReadingNeverMakesAKey) {
  EXPECT_EQ(qorUnprotectText("plain"), "plain");
  qorSetProtectDataFolder(dir.File("other"));
  const std::string foreign = qorProtectText("x");
  qorSetProtectDataFolder(Folder());
  // This value carries the prefix and so needs a key, unlike "plain" above. The lookup finds none,
  // hands the value back and must not create even the parent folder.
  EXPECT_EQ(qorUnprotectText(foreign), foreign);
  EXPECT_FALSE(fs::exists(dir.File("data")));
}

TEST_F(ProtectTest, ProcessesStartingTogetherShareOneKey) {
  // Nothing is ever written to the pipe. A child's read returns only when every copy of the write
  // end is closed, which is why each child closes its own copy first. The parent closes the last
  // one after all forks, so the children start on the key at nearly the same moment.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns when the parent closes the gate
      int rc = 1;
      try {
        WriteFile(dir.File("line" + std::to_string(i)), qorProtectText("child " + std::to_string(i)));
        rc = 0;
      } catch (...) {
      }
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  qorSetProtectDataFolder(Folder());
  // If two children had each kept a key of their own, the lines of one would not decrypt with the
  // key file that remained, and qorUnprotectText would return them unchanged.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(qorUnprotectText(ReadFile(dir.File("line" + std::to_string(i)))), "child " + std::to_string(i));
  EXPECT_EQ(FolderEntries(Folder()), std::vector<std::string>{"protect.key"});
}

TEST_F(ProtectTest, FailuresNameTheFileButNeverTheSecret) {
  // A damaged key file.
  fs::create_directories(Folder());
  WriteFile(KeyFile(), "short");
  // A damaged key raises in both directions. This differs from a value that does not decrypt,
  // which qorUnprotectText returns as it is.
  for (const auto& call : std::vector<std::function<void()>>{
           [] { qorProtectText("hunter2"); },
           [] { qorUnprotectText("pc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"); }}) {
    try {
      call();
      ADD_FAILURE() << "damaged key accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "The protection key file \"" + KeyFile() + "\" is damaged");
    }
  }
  // A folder that cannot be made: a file stands in its way.
  WriteFile(dir.File("blocker"), "");
  // The parent of this folder is an ordinary file, so creating the folder has to fail. The message
  // should name the path but not the text to protect.
  qorSetProtectDataFolder(dir.File("blocker/pellucast"));
  try {
    qorProtectText("hunter2");
    ADD_FAILURE() << "no folder, yet protected";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("blocker"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
  }
}

// The user's folders of the process, and the program's folder name, as they
// were before a test pointed them elsewhere.
class TKeepUserFolders {
 public:
  TKeepUserFolders() {
    // The values are copied into strings because the pointer from getenv may become invalid once
    // setenv changes the variable. A variable that is not set stays nullopt.
    for (auto& [name, value] : FSaved)
      if (const char* v = std::getenv(name)) value = v;
  }
  ~TKeepUserFolders() {
    for (const auto& [name, value] : FSaved) {
      // An unset variable is removed again and not set to an empty text, since the two are
      // different states.
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
    qorSetProtectProgramFolder("");
    qorSetProtectDataFolder("");
  }
  TKeepUserFolders(const TKeepUserFolders&) = delete;
  TKeepUserFolders& operator=(const TKeepUserFolders&) = delete;

 private:
  std::pair<const char*, std::optional<std::string>> FSaved[2] = {{"HOME", std::nullopt},
                                                                  {"XDG_DATA_HOME", std::nullopt}};
};

TEST(ProtectFolder, DefaultFollowsTheBaseDirectoryRules) {
  TempDir dir;
  // Declared after dir and therefore destroyed first, so the environment is restored before the
  // TempDir goes away.
  TKeepUserFolders keep;
  ::setenv("HOME", dir.File("home").c_str(), 1);
  // An empty data folder means that none is set, so the path is worked out from the environment
  // and the program folder.
  qorSetProtectDataFolder("");
  qorSetProtectProgramFolder("pellucast");
  ::setenv("XDG_DATA_HOME", dir.File("xdg").c_str(), 1);
  EXPECT_EQ(qorProtectDataFolder(), dir.File("xdg") + "/pellucast");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  // The base directory rules require an absolute path in XDG_DATA_HOME, so a relative one counts
  // as unset and HOME with .local/share is used.
  EXPECT_EQ(qorProtectDataFolder(), dir.File("home") + "/.local/share/pellucast");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(qorProtectDataFolder(), dir.File("home") + "/.local/share/pellucast");
  qorSetProtectDataFolder(dir.File("set"));
  // A folder set directly is used as given: it wins over the environment, and the program folder
  // is not appended.
  EXPECT_EQ(qorProtectDataFolder(), dir.File("set"));
}

// The library names no folder of its own: until the program names its
// folder (or a folder is set), no key is made anywhere in the user's data
// folder, and a protected value reads as unreadable with the reason.
TEST(ProtectFolder, WithoutTheProgramsFolderNoKeyIsMade) {
  TempDir dir;
  TKeepUserFolders keep;
  ::setenv("HOME", dir.File("home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", dir.File("xdg").c_str(), 1);
  qorSetProtectProgramFolder("");
  qorSetProtectDataFolder("");
  EXPECT_EQ(qorProtectDataFolder(), "");
  try {
    qorProtectText("hunter2");
    ADD_FAILURE() << "protected without a key folder";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("no folder for the protection key"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
  }
  // The test never creates these two folders, so finding either one would mean that the failed
  // call wrote something.
  EXPECT_FALSE(std::filesystem::exists(dir.File("xdg")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("home")));
  // Forty base64 characters decode to 30 bytes, enough for a 12-byte nonce and a 16-byte tag, so
  // the value is not simply too short and the missing folder is the reason reported.
  const TqorUnprotected read = qorUnprotect("pc1:" + std::string(40, 'A'));
  EXPECT_EQ(read.State, psUnreadable);
  EXPECT_EQ(read.Text, "");
  EXPECT_EQ(read.Reason, "no folder for the protection key is set");

  // Naming the program is enough to make protection work. The data folder is still unset, so the
  // key goes below XDG_DATA_HOME in a folder with that name.
  qorSetProtectProgramFolder("demo-program");
  const std::string line = qorProtectText("hunter2");
  EXPECT_TRUE(std::filesystem::exists(dir.File("xdg/demo-program/protect.key")));
  EXPECT_EQ(qorUnprotectText(line), "hunter2");
}

}  // namespace
