// The operator's entries between runs: the settings file beside the
// executable, the key file in the working directory, secrets at rest, the
// stored refresh token, and saves that fail or are cut short.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QtTest>
#include <filesystem>
#include <random>

#include "app/PellucastFiles.h"
#include "app_test_support.h"
#include "common/qorIniFile.h"
#include "common/qorProtect.h"

namespace fs = std::filesystem;

namespace {

const char* const kPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n"
    "-----END PRIVATE KEY-----";

struct TEntries {
  QString ClientId, ClientSecret, Project, ClientEmail, PrivateKeyId, Key;
};

void Fill(TFRMPellucast& W, const TEntries& E) {
  W.txtClientId->setText(E.ClientId);
  W.txtClientSecret->setText(E.ClientSecret);
  W.txtProject->setText(E.Project);
  W.txtJWTClientEmail->setText(E.ClientEmail);
  W.txtJWTPrivateKeyId->setText(E.PrivateKeyId);
  W.memoJWTPrivateKey->setPlainText(E.Key);
}

TEntries Read(const TFRMPellucast& W) {
  return {W.txtClientId->text(),       W.txtClientSecret->text(),    W.txtProject->text(),
          W.txtJWTClientEmail->text(), W.txtJWTPrivateKeyId->text(), W.memoJWTPrivateKey->toPlainText()};
}

bool SameEntries(const TEntries& A, const TEntries& B) {
  return A.ClientId == B.ClientId && A.ClientSecret == B.ClientSecret && A.Project == B.Project &&
         A.ClientEmail == B.ClientEmail && A.PrivateKeyId == B.PrivateKeyId && A.Key == B.Key;
}

// Every file below Dir (the protection key's folder aside) that holds Secret.
QStringList FilesHolding(const fs::path& Dir, const std::string& Secret) {
  QStringList found;
  for (const auto& entry : fs::recursive_directory_iterator(Dir)) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() == "protect") continue;
    if (ReadFile(entry.path().string()).find(Secret) != std::string::npos) {
      found << QString::fromStdString(entry.path().string());
    }
  }
  return found;
}

// A send needs a project id; these tests are about what happens around it.
bool SendAndWait(TFRMPellucast& W) {
  if (W.txtProject->text().isEmpty()) W.txtProject->setText("demo-project");
  QTest::mouseClick(W.btnSendMessage, Qt::LeftButton);
  return WaitForSendEnd(W);
}

}  // namespace

class TSettingsTest : public QObject {
  Q_OBJECT

 private slots:
  void firstStart();
  void roundTrip();
  void secretsAtRest();
  void unknownEntriesAndTokenKept();
  void plainClientSecretSavedProtected();
  void plainPEMKeyFile();
  void keyFileFollowsWorkingDirectory();
  void storedTokenOfferedOnce_data();
  void storedTokenOfferedOnce();
  void noStoredToken();
  void failedSaveKeepsWindowOpen_data();
  void failedSaveKeepsWindowOpen();
  void unreadableKeyFileStillOpens();
  void undecryptableSecrets_data();
  void undecryptableSecrets();
  void undecryptableTokenAtTheOffer();
  void killDuringSave();
};

void TSettingsTest::firstStart() {
  TAppTestFolder folder;
  auto window = MakeWindow(folder);
  window->show();
  QVERIFY(SameEntries(Read(*window), TEntries{}));
  QVERIFY(window->memoPayload->toPlainText().startsWith("{\n  \"message\": {"));
  QVERIFY(!fs::exists(folder.SettingsFile()));
  QVERIFY(CloseWindow(*window));

  const TqorIniFile ini(folder.SettingsFile());
  for (const auto& [section, key] : std::vector<std::pair<std::string, std::string>>{{"OAUTH2", "ClientId"},
                                                                                     {"OAUTH2", "ClientSecret"},
                                                                                     {"PROJECT", "Project"},
                                                                                     {"JWT", "ClientEmail"},
                                                                                     {"JWT", "PrivateKeyId"}}) {
    QVERIFY2(ini.ValueExists(section, key), key.c_str());
    QCOMPARE(ini.ReadString(section, key, "absent"), std::string());
  }
  QVERIFY(!ini.ValueExists("OAUTH2", "Token"));
  QVERIFY(fs::exists(folder.KeyFile()));
  QCOMPARE(fs::file_size(folder.KeyFile()), uintmax_t(0));
  QCOMPARE(fs::status(folder.KeyFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  QCOMPARE(fs::status(folder.SettingsFile()).permissions() & (fs::perms::group_all | fs::perms::others_all),
           fs::perms::none);
}

void TSettingsTest::roundTrip() {
  TAppTestFolder folder;
  const TEntries entries{
      "client-id.apps.example", " secret with blanks ", "demo-project", "sender@demo.iam.example", "kid-42", kPem};
  {
    TFakeComponent* fake = nullptr;
    auto window = MakeWindow(folder, &fake);
    window->show();
    Fill(*window, entries);
    QVERIFY(CloseWindow(*window));
  }
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  QVERIFY(SameEntries(Read(*window), entries));
  // Loading went through the change handlers.
  const auto& o = fake->GoogleCloudOptions();
  QCOMPARE(o.OAuth2().ClientId(), std::string("client-id.apps.example"));
  QCOMPARE(o.OAuth2().ClientSecret(), std::string(" secret with blanks "));
  QCOMPARE(o.JWT().ClientEmail(), std::string("sender@demo.iam.example"));
  QCOMPARE(o.JWT().Subject(), std::string("sender@demo.iam.example"));
  QCOMPARE(o.JWT().PrivateKeyId(), std::string("kid-42"));
  QCOMPARE(o.JWT().PrivateKey().Lines(), qorSplitLines(kPem));
}

void TSettingsTest::secretsAtRest() {
  TAppTestFolder folder;
  const std::string secret = "s3cr3t-client-value";
  const std::string keyLine = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj";
  const std::string token = "1//refresh-token-known-to-the-test";
  WriteFile(folder.SettingsFile(), "[OAUTH2]\r\nToken=" + qorProtectText(token) + "\r\n");
  {
    TFakeComponent* fake = nullptr;
    auto window = MakeWindow(folder, &fake);
    window->show();
    Fill(*window, {"id", QString::fromStdString(secret), "p", "e@x.example", "kid", kPem});
    window->PageControl1->setCurrentWidget(window->tabOAuth2);
    QVERIFY(SendAndWait(*window));
    QCOMPARE(fake->Calls().front().Arg1, token);
    QVERIFY(CloseWindow(*window));
  }
  for (const std::string& s : {secret, keyLine, token}) {
    QCOMPARE(FilesHolding(folder.Path(), s), QStringList());
  }
  // Protected, not lost: one line each that decrypts for this user.
  const TqorIniFile ini(folder.SettingsFile());
  QVERIFY(ini.ReadString("OAUTH2", "ClientSecret").starts_with("pc1:"));
  QCOMPARE(qorUnprotectText(ini.ReadString("OAUTH2", "ClientSecret")), secret);
  const std::string keyFile = ReadFile(folder.KeyFile());
  QVERIFY(keyFile.starts_with("pc1:"));
  QVERIFY(keyFile.find('\n') == std::string::npos);
  QCOMPARE(qorUnprotectText(keyFile), TqorStringList(qorSplitLines(kPem)).Text());
}

void TSettingsTest::unknownEntriesAndTokenKept() {
  TAppTestFolder folder;
  const std::string before =
      "; written by hand\r\n"
      "[OAUTH2]\r\n"
      "ClientId=old-id\r\n"
      "Token=1//hand-written-token\r\n"
      "Extra = kept as it is\r\n"
      "\r\n"
      "[OTHER]\r\n"
      "Anything=1\r\n";
  WriteFile(folder.SettingsFile(), before);
  auto window = MakeWindow(folder);
  window->show();
  QCOMPARE(window->txtClientId->text(), QStringLiteral("old-id"));
  window->txtClientId->setText("new-id");
  QVERIFY(CloseWindow(*window));

  const std::string after = ReadFile(folder.SettingsFile());
  for (const char* line : {"; written by hand\r\n", "Token=1//hand-written-token\r\n", "Extra = kept as it is\r\n",
                           "[OTHER]\r\nAnything=1\r\n", "ClientId=new-id\r\n"}) {
    QVERIFY2(after.find(line) != std::string::npos, line);
  }
  QCOMPARE(TqorIniFile(folder.SettingsFile()).ReadString("OAUTH2", "Token"), std::string("1//hand-written-token"));
}

void TSettingsTest::plainClientSecretSavedProtected() {
  TAppTestFolder folder;
  WriteFile(folder.SettingsFile(), "[OAUTH2]\nClientSecret=plain-secret\n");
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  window->show();
  QCOMPARE(window->txtClientSecret->text(), QStringLiteral("plain-secret"));
  QCOMPARE(fake->GoogleCloudOptions().OAuth2().ClientSecret(), std::string("plain-secret"));
  QVERIFY(CloseWindow(*window));
  const std::string stored = TqorIniFile(folder.SettingsFile()).ReadString("OAUTH2", "ClientSecret");
  QVERIFY(stored != "plain-secret");
  QCOMPARE(qorUnprotectText(stored), std::string("plain-secret"));
  QVERIFY(ReadFile(folder.SettingsFile()).find("plain-secret") == std::string::npos);

  // An empty secret is written as an empty value.
  auto again = MakeWindow(folder);
  again->show();
  again->txtClientSecret->clear();
  QVERIFY(CloseWindow(*again));
  const TqorIniFile ini(folder.SettingsFile());
  QVERIFY(ini.ValueExists("OAUTH2", "ClientSecret"));
  QCOMPARE(ini.ReadString("OAUTH2", "ClientSecret", "absent"), std::string());
}

void TSettingsTest::plainPEMKeyFile() {
  TAppTestFolder folder;
  WriteFile(folder.KeyFile(), TqorStringList(qorSplitLines(kPem)).Text());
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  QCOMPARE(window->memoJWTPrivateKey->toPlainText(), QString::fromLatin1(kPem));
  QCOMPARE(fake->GoogleCloudOptions().JWT().PrivateKey().Lines(), qorSplitLines(kPem));
}

void TSettingsTest::keyFileFollowsWorkingDirectory() {
  TAppTestFolder folder;
  {
    auto window = MakeWindow(folder);
    window->show();
    Fill(*window, {"id", "", "demo-project", "e@x.example", "kid", kPem});
    QVERIFY(CloseWindow(*window));
  }
  // Another working directory: the same settings, no key file there.
  const fs::path other = folder.Path() / "cwd";
  QVERIFY(QDir::setCurrent(QString::fromStdString(other.string())));
  {
    auto window = MakeWindow(folder);
    QCOMPARE(window->txtProject->text(), QStringLiteral("demo-project"));
    QCOMPARE(window->memoJWTPrivateKey->toPlainText(), QString());
  }
  WriteFile((other / "private_key.txt").string(), "OTHER KEY\r\n");
  auto window = MakeWindow(folder);
  QCOMPARE(window->txtJWTClientEmail->text(), QStringLiteral("e@x.example"));
  QCOMPARE(window->memoJWTPrivateKey->toPlainText(), QStringLiteral("OTHER KEY"));
}

void TSettingsTest::storedTokenOfferedOnce_data() {
  QTest::addColumn<bool>("protectedToken");
  QTest::newRow("protected") << true;
  QTest::newRow("plain, entered by hand") << false;
}

void TSettingsTest::storedTokenOfferedOnce() {
  QFETCH(bool, protectedToken);
  TAppTestFolder folder;
  const std::string token = "1//stored-refresh-token";
  WriteFile(folder.SettingsFile(), "[OAUTH2]\nToken=" + (protectedToken ? qorProtectText(token) : token) + "\n");
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  window->show();

  // A service-account send first: no offer.
  QVERIFY(SendAndWait(*window));
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  QVERIFY(SendAndWait(*window));
  // Changed on disk after the offer: not read again in this run.
  WriteFile(folder.SettingsFile(), "[OAUTH2]\nToken=1//changed\n");
  window->PageControl1->setCurrentWidget(window->tabServiceAccount);
  QVERIFY(SendAndWait(*window));
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  QVERIFY(SendAndWait(*window));

  const auto calls = fake->Calls();
  QCOMPARE(calls.size(), size_t(5));
  QCOMPARE(calls[0].What, std::string("SendMessage"));
  QCOMPARE(calls[0].Authentication, gcaJWT);
  // The offer comes before the message, in OAuth2 mode.
  QCOMPARE(calls[1].What, std::string("RefreshToken"));
  QCOMPARE(calls[1].Arg1, token);
  QCOMPARE(calls[1].Authentication, gcaOAuth2);
  QCOMPARE(calls[2].What, std::string("SendMessage"));
  QCOMPARE(calls[2].Authentication, gcaOAuth2);
  QCOMPARE(calls[3].Authentication, gcaJWT);
  QCOMPARE(calls[4].What, std::string("SendMessage"));
  QCOMPARE(calls[4].Authentication, gcaOAuth2);
}

void TSettingsTest::noStoredToken() {
  TAppTestFolder folder;
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  window->show();
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  QVERIFY(SendAndWait(*window));
  // Placed there later in the run: the one offer has been made already.
  WriteFile(folder.SettingsFile(), "[OAUTH2]\nToken=1//late\n");
  QVERIFY(SendAndWait(*window));
  for (const auto& call : fake->Calls()) QCOMPARE(call.What, std::string("SendMessage"));
  QCOMPARE(fake->Calls().size(), size_t(2));
}

void TSettingsTest::failedSaveKeepsWindowOpen_data() {
  QTest::addColumn<QString>("blocked");
  QTest::newRow("settings folder is not a folder") << "settings";
  QTest::newRow("settings folder read-only") << "readonly";
  QTest::newRow("no room for the temporary settings file") << "longname";
  QTest::newRow("key file cannot be replaced") << "keyfile";
}

void TSettingsTest::failedSaveKeepsWindowOpen() {
  QFETCH(QString, blocked);
  TAppTestFolder folder;
  std::string settings = folder.SettingsFile();
  const fs::path roDir = folder.Path() / "ro";
  if (blocked == "settings") {
    WriteFile(folder.File("file"), "");
    settings = folder.File("file") + "/pellucast.ini";
  } else if (blocked == "longname") {
    // Readable (absent), but the temporary file beside it would exceed the
    // longest file name: the save fails for root too.
    settings = folder.File(std::string(250, 'p') + ".ini");
  } else if (blocked == "readonly") {
    if (geteuid() == 0) QSKIP("a read-only folder does not stop root; the other rows cover the failure");
    fs::create_directory(roDir);
    fs::permissions(roDir, fs::perms::owner_read | fs::perms::owner_exec);
    settings = (roDir / "pellucast.ini").string();
  } else {
    fs::create_directory(folder.KeyFile());  // a folder where the key file goes
  }
  auto component = std::make_unique<TFakeComponent>();
  TFRMPellucast::TSeams seams;
  auto shared = std::make_shared<std::unique_ptr<TPellucastComponent>>(std::move(component));
  seams.Component = [shared] { return std::move(*shared); };
  seams.SettingsFileName = settings;
  std::unique_ptr<TFRMPellucast> owned;
  // A settings path below a file cannot even be read: the load says so.
  CatchMessageBoxes([&] { owned = std::make_unique<TFRMPellucast>(std::move(seams)); });
  TFRMPellucast& window = *owned;
  window.show();
  window.txtProject->setText("unsaved");

  bool closed = true;
  const QStringList boxes = CatchMessageBoxes([&] { closed = window.close(); });
  QVERIFY(!closed);
  QVERIFY(window.isVisible());
  QCOMPARE(boxes.size(), 1);
  // A folder that is no folder fails already at reading the old file.
  QVERIFY2(boxes[0].startsWith(blocked == "settings" ? "Cannot open file" : "Cannot create file"),
           qPrintable(boxes[0]));
  // Every further attempt tries again; once the way is free it closes.
  const QStringList again = CatchMessageBoxes([&] { closed = window.close(); });
  QCOMPARE(again.size(), 1);
  QVERIFY(window.isVisible());
  if (blocked == "keyfile") {
    // The settings were written before the key file failed.
    QCOMPARE(TqorIniFile(settings).ReadString("PROJECT", "Project"), std::string("unsaved"));
    fs::remove(folder.KeyFile());
    QVERIFY(window.close());
    QVERIFY(!window.isVisible());
    QVERIFY(fs::exists(folder.KeyFile()));
  }
  if (blocked == "readonly") fs::permissions(roDir, fs::perms::owner_all);
}

void TSettingsTest::unreadableKeyFileStillOpens() {
  TAppTestFolder folder;
  WriteFile(folder.SettingsFile(), "[PROJECT]\nProject=loaded-first\n");
  fs::create_directory(folder.KeyFile());  // exists, cannot be read as a file
  std::unique_ptr<TFRMPellucast> window;
  const QStringList boxes = CatchMessageBoxes([&] { window = MakeWindow(folder); });
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(boxes[0].contains("private_key.txt"), qPrintable(boxes[0]));
  QVERIFY(window);
  QCOMPARE(window->txtProject->text(), QStringLiteral("loaded-first"));
}

void TSettingsTest::undecryptableSecrets_data() {
  QTest::addColumn<QString>("cause");
  QTest::addColumn<bool>("onlyToken");
  QTest::newRow("another protection key") << "other" << false;
  QTest::newRow("protection key lost") << "lost" << false;
  QTest::newRow("only the refresh token") << "other" << true;
}

void TSettingsTest::undecryptableSecrets() {
  // Stored secrets that carry our protection but do not decrypt here: the
  // fields stay empty, nothing is offered, the operator is told once, and the
  // files keep the stored values until new ones are entered.
  QFETCH(QString, cause);
  QFETCH(bool, onlyToken);
  TAppTestFolder folder;
  const auto stored = [&](const std::string& plain) {
    return cause == "other" ? ProtectUnderOtherKey(folder, plain) : qorProtectText(plain);
  };
  const std::string secretLine = onlyToken ? qorProtectText("readable-secret") : stored("lost-client-secret");
  const std::string tokenLine = stored("1//lost-refresh-token");
  const std::string keyLine = onlyToken ? qorProtectText(kPem) : stored(kPem);
  const std::string settings = "[OAUTH2]\r\nClientId=id-1\r\nClientSecret=" + secretLine + "\r\nToken=" + tokenLine +
                               "\r\n[PROJECT]\r\nProject=p-1\r\n";
  WriteFile(folder.SettingsFile(), settings);
  WriteFile(folder.KeyFile(), keyLine);
  if (cause == "lost") {
    fs::remove(folder.Path() / "protect" / "protect.key");
    qorSetProtectDataFolder((folder.Path() / "protect").string());  // forget the key read so far
  }

  TFakeComponent* fake = nullptr;
  std::unique_ptr<TFRMPellucast> window;
  const QStringList boxes = CatchMessageBoxes([&] { window = MakeWindow(folder, &fake); });
  QCOMPARE(boxes.size(), 1);
  const QString told = boxes[0];
  QVERIFY2(told.contains("\"Token\"") && told.contains("not offered"), qPrintable(told));
  QCOMPARE(told.contains("\"ClientSecret\""), !onlyToken);
  QCOMPARE(told.contains("private_key.txt"), !onlyToken);
  if (cause == "lost") QVERIFY2(told.contains("no protection key"), qPrintable(told));
  for (const std::string& line : {secretLine, tokenLine, keyLine}) {
    QVERIFY(!told.contains(QString::fromStdString(line.substr(4, 16))));
  }
  // Nothing else changes.
  QCOMPARE(window->txtClientId->text(), QStringLiteral("id-1"));
  QCOMPARE(window->txtProject->text(), QStringLiteral("p-1"));
  const auto& o = fake->GoogleCloudOptions();
  if (onlyToken) {
    QCOMPARE(window->txtClientSecret->text(), QStringLiteral("readable-secret"));
    QCOMPARE(window->memoJWTPrivateKey->toPlainText(), QString::fromLatin1(kPem));
  } else {
    QCOMPARE(window->txtClientSecret->text(), QString());
    QCOMPARE(window->memoJWTPrivateKey->toPlainText(), QString());
    QCOMPARE(o.OAuth2().ClientSecret(), std::string());
    QVERIFY(o.JWT().PrivateKey().Lines().empty());
  }

  // The stored token is not offered, and the start has said so already.
  window->show();
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  QCOMPARE(CatchMessageBoxes([&] { QVERIFY(SendAndWait(*window)); }), QStringList());
  QCOMPARE(fake->Calls().size(), size_t(1));
  QCOMPARE(fake->Calls()[0].What, std::string("SendMessage"));

  // Closed without new values: both files keep what they held.
  QVERIFY(CloseWindow(*window));
  const TqorIniFile ini(folder.SettingsFile());
  QCOMPARE(ini.ReadString("OAUTH2", "Token"), tokenLine);
  if (onlyToken) return;
  QCOMPARE(ini.ReadString("OAUTH2", "ClientSecret"), secretLine);
  QCOMPARE(ReadFile(folder.KeyFile()), keyLine);

  // New values entered: saved, protected for this user.
  std::unique_ptr<TFRMPellucast> again;
  QCOMPARE(CatchMessageBoxes([&] { again = MakeWindow(folder); }).size(), 1);
  again->show();
  again->txtClientSecret->setText("new-secret");
  again->memoJWTPrivateKey->setPlainText("NEW KEY");
  QVERIFY(CloseWindow(*again));
  QCOMPARE(qorUnprotect(TqorIniFile(folder.SettingsFile()).ReadString("OAUTH2", "ClientSecret")).Text,
           std::string("new-secret"));
  QCOMPARE(qorUnprotect(ReadFile(folder.KeyFile())).Text, std::string("NEW KEY\r\n"));
}

void TSettingsTest::undecryptableTokenAtTheOffer() {
  // Placed there after the start, before the one offer: not offered, and
  // said at that send since the start could not.
  TAppTestFolder folder;
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  window->show();
  WriteFile(folder.SettingsFile(), "[OAUTH2]\nToken=" + ProtectUnderOtherKey(folder, "1//late-foreign") + "\n");
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  const QStringList boxes = CatchMessageBoxes([&] { QVERIFY(SendAndWait(*window)); });
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(boxes[0].startsWith("A stored secret cannot be read here") && boxes[0].contains("\"Token\""),
           qPrintable(boxes[0]));
  QCOMPARE(fake->Calls().size(), size_t(1));
  QCOMPARE(fake->Calls()[0].What, std::string("SendMessage"));
  // The send itself went ahead and logged its reply.
  QCOMPARE(LogEntries(window->memoLog->toPlainText()), QStringLiteral("SendMessage: "));
}

void TSettingsTest::killDuringSave() {
  // A helper saves over and over with alternating entries; killed at random
  // moments it must leave one whole version of each file.
  TAppTestFolder folder;
  const std::string helper = QCoreApplication::applicationDirPath().toStdString() + "/app_save_helper";
  std::mt19937 random(12345);
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
      execl(helper.c_str(), helper.c_str(), folder.SettingsFile().c_str(), folder.Path().c_str(), nullptr);
      _exit(127);
    }
    // Wait for the first save, then kill somewhere in the following ones.
    QElapsedTimer clock;
    clock.start();
    while (!fs::exists(folder.KeyFile()) && clock.elapsed() < 20000) QTest::qWait(5);
    QTest::qWait(static_cast<int>(random() % 60));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    QVERIFY2(WIFSIGNALED(status), "the helper ended before it was killed");

    const TqorIniFile ini(folder.SettingsFile());
    const std::string project = ini.ReadString("PROJECT", "Project");
    QVERIFY2(project == "version-a" || project == "version-b", project.c_str());
    const std::string v = project.substr(8);
    QCOMPARE(ini.ReadString("OAUTH2", "ClientId"), "id-" + v);
    QCOMPARE(qorUnprotectText(ini.ReadString("OAUTH2", "ClientSecret")), "secret-" + v);
    QCOMPARE(ini.ReadString("JWT", "ClientEmail"), v + "@x.example");
    QCOMPARE(ini.ReadString("JWT", "PrivateKeyId"), "kid-" + v);
    const std::string key = qorUnprotectText(ReadFile(folder.KeyFile()));
    QVERIFY2(key == "KEY-A\r\n" || key == "KEY-B\r\n", key.c_str());
  }
}

QTEST_MAIN(TSettingsTest)
#include "settings_test.moc"
