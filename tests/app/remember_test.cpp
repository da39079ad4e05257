// What the window keeps between runs beyond its entries, and what it says in
// the log: the history and the last payload, a sign-in's refresh token and
// "Sign out", the line before each entry, the plain explanation of a failed
// reply, the JSON check, "Format", "Validate only" and the "Tokens" list.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/PellucastAccounts.h"
#include "app/PellucastHistory.h"
#include "app_test_support.h"
#include "common/qorIniFile.h"
#include "common/qorProtect.h"

namespace fs = std::filesystem;

namespace {

// A send needs a project id; these tests are about what happens around it.
bool SendAndWait(TFRMPellucast& W) {
  if (W.txtProject->text().isEmpty()) W.txtProject->setText("demo-project");
  QTest::mouseClick(W.btnSendMessage, Qt::LeftButton);
  return WaitForSendEnd(W);
}

std::vector<std::string> Sent(const TFakeComponent& Fake) {
  std::vector<std::string> payloads;
  for (const auto& c : Fake.Calls()) {
    if (c.What == "SendMessage") payloads.push_back(c.Arg2);
  }
  return payloads;
}

const std::string kUnregistered =
    "{\n  \"error\": {\n    \"code\": 404,\n    \"message\": \"Requested entity was not found.\",\n    \"status\": "
    "\"NOT_FOUND\",\n    \"details\": [{\"@type\": \"type.googleapis.com/google.firebase.fcm.v1.FcmError\", "
    "\"errorCode\": \"UNREGISTERED\"}]\n  }\n}\n";

std::string Named(int N) { return "{\n  \"name\": \"projects/p/messages/" + std::to_string(N) + "\"\n}\n"; }

}  // namespace

class TRememberTest : public QObject {
  Q_OBJECT

 private slots:
  void logLineBeforeEachEntry();
  void plainLineUnderFailedReply();
  void notJSONIsRefusedWithPlace();
  void formatLaysOutThePayload();
  void validateOnly();
  void tokensListSendsOncePerToken();
  void tokensListStopsWhereSendingFails();
  void historyKeptAndPayloadBack();
  void historyReloadsPayload();
  void signInRememberedAcrossStarts();
  void signOutForgets();
  void sidePanelBesideTheArea();
  void accountsRemembered();
  void accountWithUnreadableKey();
  void accountsFileNotOursIsKeptAside();
};

void TRememberTest::logLineBeforeEachEntry() {
  TAppTestFolder folder;
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  fake->OnSend = [](const std::string&, const std::string&) { return Named(1); };
  window->show();
  const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
  QVERIFY(SendAndWait(*window));
  window->memoPayload->setPlainText("{\"message\": {\"token\": \"dev-1\"}}");
  QVERIFY(SendAndWait(*window));
  const QDateTime after = QDateTime::currentDateTime().addSecs(1);

  const QStringList lines = window->memoLog->toPlainText().split('\n');
  // Each reply ends with a line end, so an entry is four lines.
  QCOMPARE(lines.size(), 10);
  for (int at : {0, 5}) {
    const QString time = lines[at].mid(4, 19);
    const QDateTime when = QDateTime::fromString(time, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QVERIFY2(when.isValid() && when >= before && when <= after, qPrintable(lines[at]));
    QCOMPARE(lines[at].left(4), QStringLiteral("--- "));
  }
  QCOMPARE(lines[0].mid(23), QStringLiteral(" to topic \"news\""));
  QCOMPARE(lines[5].mid(23), QStringLiteral(" to token \"dev-1\""));
  // The entry itself as it always was.
  QCOMPARE(lines.mid(1, 4), QString::fromStdString("SendMessage: " + Named(1)).split('\n'));
  QCOMPARE(lines.mid(6, 4), QString::fromStdString("SendMessage: " + Named(1)).split('\n'));
}

void TRememberTest::plainLineUnderFailedReply() {
  TAppTestFolder folder;
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  fake->OnSend = [](const std::string&, const std::string&) { return kUnregistered; };
  window->show();
  QVERIFY(SendAndWait(*window));
  // The reply whole, then one line.
  const QString log = LogEntries(window->memoLog->toPlainText());
  QString reply = QString::fromStdString(kUnregistered);
  QVERIFY2(log.startsWith("SendMessage: " + reply), qPrintable(log));
  const QString rest = log.mid(QString("SendMessage: " + reply).size());
  QVERIFY2(rest.startsWith("\nIn plain words: The device token is no longer valid") && rest.count('\n') == 1,
           qPrintable(rest));
  // A success gets none.
  fake->OnSend = [](const std::string&, const std::string&) { return Named(2); };
  window->memoLog->clear();
  QVERIFY(SendAndWait(*window));
  QVERIFY(!window->memoLog->toPlainText().contains("In plain words"));
}

void TRememberTest::notJSONIsRefusedWithPlace() {
  TAppTestFolder folder;
  WriteFile(folder.SettingsFile(), "[OAUTH2]\nToken=1//stored\n");
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  window->show();
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  window->memoPayload->setPlainText("{\n  \"message\": {\n    \"topic\": \"news\",\n  }\n}");
  const QStringList boxes = CatchMessageBoxes([&] { QVERIFY(SendAndWait(*window)); });
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(boxes[0].startsWith("The payload is not JSON: line 4, column 3: "), qPrintable(boxes[0]));
  QVERIFY2(boxes[0].contains("Nothing was sent"), qPrintable(boxes[0]));
  QVERIFY(fake->Calls().empty());
  QCOMPARE(window->memoLog->toPlainText(), QString());
  QCOMPARE(window->memoPayload->textCursor().blockNumber(), 3);
  QCOMPARE(window->memoPayload->textCursor().positionInBlock(), 2);
  // The refusal did not use up the stored token's one offer.
  window->memoPayload->setPlainText("{\"message\": {}}");
  QVERIFY(SendAndWait(*window));
  const auto calls = fake->Calls();
  QCOMPARE(calls.size(), size_t(2));
  QCOMPARE(calls[0].What, std::string("RefreshToken"));
  QCOMPARE(calls[0].Arg1, std::string("1//stored"));
}

void TRememberTest::formatLaysOutThePayload() {
  TAppTestFolder folder;
  auto window = MakeWindow(folder);
  window->show();
  window->memoPayload->setPlainText("{\"message\":{\"topic\":\"news\",\"data\":{\"k\":\"v\"}}}");
  QTest::mouseClick(window->btnFormat, Qt::LeftButton);
  QCOMPARE(
      window->memoPayload->toPlainText(),
      QStringLiteral("{\n  \"message\": {\n    \"topic\": \"news\",\n    \"data\": {\n      \"k\": \"v\"\n    }\n  "
                     "}\n}"));
  // Not JSON: said with the place, the text stays.
  window->memoPayload->setPlainText("{\"a\" 1}");
  const QStringList boxes = CatchMessageBoxes([&] { QTest::mouseClick(window->btnFormat, Qt::LeftButton); });
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(boxes[0].startsWith("The payload is not JSON: line 1, column 6"), qPrintable(boxes[0]));
  QCOMPARE(window->memoPayload->toPlainText(), QStringLiteral("{\"a\" 1}"));
}

void TRememberTest::validateOnly() {
  TAppTestFolder folder;
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  fake->OnSend = [](const std::string&, const std::string&) {
    return std::string("{\n  \"name\": \"projects/p/messages/fake_message_id\"\n}\n");
  };
  window->show();
  window->chkValidateOnly->setChecked(true);
  QVERIFY(SendAndWait(*window));
  window->chkValidateOnly->setChecked(false);
  QVERIFY(SendAndWait(*window));
  const auto sent = Sent(*fake);
  QCOMPARE(sent.size(), size_t(2));
  const auto dry = nlohmann::json::parse(sent[0]);
  QCOMPARE(dry.value("validate_only", false), true);
  QCOMPARE(dry["message"].value("topic", ""), std::string("news"));
  QVERIFY(!nlohmann::json::parse(sent[1]).contains("validate_only"));
  const QStringList lines = window->memoLog->toPlainText().split('\n');
  QVERIFY2(lines[0].endsWith(" to topic \"news\" (validate only: FCM checks the message and delivers nothing)"),
           qPrintable(lines[0]));
  QVERIFY2(lines[5].endsWith(" to topic \"news\""), qPrintable(lines[5]));
  // The history says which was which.
  const auto history = qorReadHistory(folder.HistoryFile());
  QCOMPARE(history.size(), size_t(2));
  QVERIFY(!history[0].ValidateOnly);
  QVERIFY(history[1].ValidateOnly);
}

void TRememberTest::tokensListSendsOncePerToken() {
  TAppTestFolder folder;
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  fake->OnSend = [](const std::string&, const std::string& Payload) {
    const std::string token = nlohmann::json::parse(Payload)["message"].value("token", "");
    return token == "dev-gone" ? kUnregistered : Named(7);
  };
  window->show();
  window->memoTokens->setPlainText("dev-1\n\n  dev-gone  \ndev-3\n");
  QVERIFY(SendAndWait(*window));
  const auto sent = Sent(*fake);
  QCOMPARE(sent.size(), size_t(3));
  const char* tokens[] = {"dev-1", "dev-gone", "dev-3"};
  for (size_t i = 0; i < 3; ++i) {
    const auto message = nlohmann::json::parse(sent[i])["message"];
    QCOMPARE(message.value("token", ""), std::string(tokens[i]));
    QVERIFY(!message.contains("topic"));
    QCOMPARE(message["notification"].value("title", ""), std::string("Breaking News"));
  }
  const QString log = window->memoLog->toPlainText();
  QCOMPARE(log.count("SendMessage: "), 3);
  QCOMPARE(log.count(QRegularExpression("^--- .* to token \"dev-", QRegularExpression::MultilineOption)), 3);
  // One a line, as the "Tokens" list takes them back.
  QVERIFY2(log.endsWith("\n--- Tokens: 2 sent, 1 failed, 1 to remove:\ndev-gone"), qPrintable(log));
  QCOMPARE(qorReadHistory(folder.HistoryFile()).size(), size_t(3));
}

void TRememberTest::tokensListStopsWhereSendingFails() {
  // No connection for the second: the third is not tried, one box says why.
  TAppTestFolder folder;
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  fake->OnSend = [](const std::string&, const std::string& Payload) -> std::string {
    if (nlohmann::json::parse(Payload)["message"].value("token", "") == "dev-2")
      throw EConnectError("127.0.0.1", 1, "Connection refused");
    return Named(1);
  };
  window->show();
  window->memoTokens->setPlainText("dev-1\ndev-2\ndev-3");
  QStringList details;
  const QStringList boxes = CatchMessageBoxes([&] { QVERIFY(SendAndWait(*window)); }, &details);
  QCOMPARE(boxes, QStringList{"Cannot connect to server."});
  QCOMPARE(details, QStringList{"127.0.0.1:1: Connection refused"});
  QCOMPARE(Sent(*fake).size(), size_t(2));
  const QString log = window->memoLog->toPlainText();
  QCOMPARE(log.count("SendMessage: "), 1);
  QVERIFY2(log.endsWith("\n--- Tokens: 1 sent, 1 failed, 1 not sent, none to remove."), qPrintable(log));
  // Both tries are in the history, the failed one with its reason.
  const auto history = qorReadHistory(folder.HistoryFile());
  QCOMPARE(history.size(), size_t(2));
  QCOMPARE(history[0].Status, 0);
  QCOMPARE(history[0].Error, std::string("Cannot connect to server."));
  QVERIFY(window->btnSendMessage->isEnabled());
}

void TRememberTest::historyKeptAndPayloadBack() {
  TAppTestFolder folder;
  const QString payload = "{\n  \"message\": {\n    \"token\": \"dev-9\"\n  }\n}";
  {
    TFakeComponent* fake = nullptr;
    auto window = MakeWindow(folder, &fake);
    fake->OnSend = [](const std::string&, const std::string&) { return Named(3); };
    window->show();
    window->txtProject->setText("demo-project");
    QVERIFY(SendAndWait(*window));
    window->memoPayload->setPlainText(payload);
    window->PageControl1->setCurrentWidget(window->tabOAuth2);
    fake->OnSend = [](const std::string&, const std::string&) { return kUnregistered; };
    QVERIFY(SendAndWait(*window));
    // Edited after the send: the next start shows what was sent.
    window->memoPayload->setPlainText("{}");
    QVERIFY(CloseWindow(*window));
  }
  const auto history = qorReadHistory(folder.HistoryFile());
  QCOMPARE(history.size(), size_t(2));
  QCOMPARE(history[0].Tab, std::string("OAuth2"));
  QCOMPARE(history[0].Project, std::string("demo-project"));
  QCOMPARE(history[0].Target, std::string("token \"dev-9\""));
  QCOMPARE(history[0].Payload, QString(payload + "\n").replace("\n", "\r\n").toStdString());
  QCOMPARE(history[0].Status, 404);
  QCOMPARE(history[0].Error, std::string("UNREGISTERED: Requested entity was not found."));
  QCOMPARE(history[1].Tab, std::string("Service Account"));
  QCOMPARE(history[1].Status, 200);
  QCOMPARE(history[1].Name, std::string("projects/p/messages/3"));
  QVERIFY(QDateTime::fromString(QString::fromStdString(history[1].Time), Qt::ISODate).isValid());

  auto window = MakeWindow(folder);
  QCOMPARE(window->memoPayload->toPlainText(), payload);
  QCOMPARE(window->txtProject->text(), QStringLiteral("demo-project"));
  QCOMPARE(window->lstHistory->count(), 2);
  QVERIFY2(window->lstHistory->item(0)->text().contains("token \"dev-9\"  404"),
           qPrintable(window->lstHistory->item(0)->text()));
  QVERIFY2(window->lstHistory->item(1)->text().contains("topic \"news\"  200"),
           qPrintable(window->lstHistory->item(1)->text()));
  // What each said, so that rows of one target tell apart.
  QVERIFY2(window->lstHistory->item(1)->text().endsWith("  200\n    Breaking News: New news story available."),
           qPrintable(window->lstHistory->item(1)->text()));
  QVERIFY2(window->lstHistory->item(0)->text().endsWith("  404"), qPrintable(window->lstHistory->item(0)->text()));
}

void TRememberTest::historyReloadsPayload() {
  TAppTestFolder folder;
  TqorHistoryEntry older, newer;
  older.Time = newer.Time = "2026-12-20T10:00:00Z";
  older.Payload = "{\"message\": {\"topic\": \"older\"}}\r\n";
  older.Target = "topic \"older\"";
  newer.Payload = "{\"message\": {\"topic\": \"newer\"}}\r\n";
  newer.Target = "topic \"newer\"";
  qorAppendHistory(folder.HistoryFile(), older);
  qorAppendHistory(folder.HistoryFile(), newer);
  auto window = MakeWindow(folder);
  window->show();
  QCOMPARE(window->memoPayload->toPlainText(), QStringLiteral("{\"message\": {\"topic\": \"newer\"}}"));
  emit window->lstHistory->itemActivated(window->lstHistory->item(1));
  QCOMPARE(window->memoPayload->toPlainText(), QStringLiteral("{\"message\": {\"topic\": \"older\"}}"));
}

void TRememberTest::signInRememberedAcrossStarts() {
  TAppTestFolder folder;
  WriteFile(folder.SettingsFile(), "[OAUTH2]\nClientId=client-1\n");
  {
    TFakeComponent* fake = nullptr;
    auto window = MakeWindow(folder, &fake);
    // The sign-in's token reply brings a refresh token while the send runs.
    fake->OnSend = [fake](const std::string&, const std::string&) {
      fake->TokenArrived()("1//from-the-sign-in");
      return Named(1);
    };
    window->show();
    window->PageControl1->setCurrentWidget(window->tabOAuth2);
    QVERIFY(SendAndWait(*window));
    QVERIFY(CloseWindow(*window));
  }
  const std::string stored = TqorIniFile(folder.SettingsFile()).ReadString("OAUTH2", "Token");
  QVERIFY2(stored.starts_with("pc1:"), stored.c_str());
  QCOMPARE(qorUnprotectText(stored), std::string("1//from-the-sign-in"));
  QVERIFY(ReadFile(folder.SettingsFile()).find("from-the-sign-in") == std::string::npos);

  // The next start offers it at the first OAuth2 send, once.
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  window->show();
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  QVERIFY(SendAndWait(*window));
  QVERIFY(SendAndWait(*window));
  const auto calls = fake->Calls();
  QCOMPARE(calls.size(), size_t(3));
  QCOMPARE(calls[0].What, std::string("RefreshToken"));
  QCOMPARE(calls[0].Arg1, std::string("1//from-the-sign-in"));
  QCOMPARE(calls[1].What, std::string("SendMessage"));
  QCOMPARE(calls[2].What, std::string("SendMessage"));
  // No new sign-in in this run: the stored one stays as it was.
  QVERIFY(CloseWindow(*window));
  QCOMPARE(TqorIniFile(folder.SettingsFile()).ReadString("OAUTH2", "Token"), stored);
}

void TRememberTest::signOutForgets() {
  TAppTestFolder folder;
  WriteFile(folder.SettingsFile(), "[OAUTH2]\nClientId=client-1\nToken=" + qorProtectText("1//old") + "\n");
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  fake->OnSend = [fake](const std::string&, const std::string&) {
    fake->TokenArrived()("1//new-sign-in");
    return Named(1);
  };
  window->show();
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  // A sign-in of this run is forgotten too, not saved at the close.
  QVERIFY(SendAndWait(*window));
  QTest::mouseClick(window->btnSignOut, Qt::LeftButton);
  // Said where the operator looks.
  QVERIFY2(QRegularExpression(
               "\n--- \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d Signed out: the next OAuth2 send signs in again$")
               .match(window->memoLog->toPlainText())
               .hasMatch(),
           qPrintable(window->memoLog->toPlainText()));
  // Gone from the file at once, the rest of it kept.
  const TqorIniFile ini(folder.SettingsFile());
  QVERIFY(!ini.ValueExists("OAUTH2", "Token"));
  QCOMPARE(ini.ReadString("OAUTH2", "ClientId"), std::string("client-1"));
  fake->OnSend = [](const std::string&, const std::string&) { return Named(2); };
  QVERIFY(SendAndWait(*window));
  const auto calls = fake->Calls();
  QCOMPARE(calls.size(), size_t(4));
  QCOMPARE(calls[0].What, std::string("RefreshToken"));
  QCOMPARE(calls[2].What, std::string("SignOut"));
  QCOMPARE(calls[3].What, std::string("SendMessage"));
  QVERIFY(CloseWindow(*window));
  QVERIFY(!TqorIniFile(folder.SettingsFile()).ValueExists("OAUTH2", "Token"));
}

void TRememberTest::sidePanelBesideTheArea() {
  TAppTestFolder folder;
  auto window = MakeWindow(folder);
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  QCOMPARE(window->size(), QSize(506, 835));
  QVERIFY(!window->pnlMore->isVisible());
  // Its toggle sits in free space and covers no control of the area.
  const QRect more = window->btnMore->geometry();
  for (QWidget* w : std::initializer_list<QWidget*>{window->txtProject, window->Label1, window->memoPayload,
                                                    window->Label4, window->btnSendMessage, window->lblStatus}) {
    QVERIFY2(!more.intersects(w->geometry()), qPrintable(w->objectName()));
  }
  const auto geometry = [&] {
    QList<QRect> g;
    for (QWidget* w : std::initializer_list<QWidget*>{window->pnlTop, window->pnlPublisher, window->memoLog,
                                                      window->memoPayload, window->btnSendMessage, window->txtProject})
      g << w->geometry();
    return g;
  };
  const QList<QRect> before = geometry();
  QCOMPARE(window->memoLog->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  QTest::mouseClick(window->btnMore, Qt::LeftButton);
  QVERIFY(window->pnlMore->isVisible());
  QVERIFY(window->width() > 506);
  QCOMPARE(window->height(), 835);
  // The area keeps its place; the log below it takes the window's new width.
  QList<QRect> wider = before;
  wider[2].setWidth(window->width());
  QCOMPARE(geometry(), wider);
  QVERIFY(!window->pnlMore->geometry().intersects(window->memoLog->geometry()));
  QVERIFY(window->pnlMore->x() >= 506);
  for (QWidget* w : std::initializer_list<QWidget*>{window->chkValidateOnly, window->btnFormat, window->btnSignOut,
                                                    window->memoTokens, window->lstHistory}) {
    QVERIFY2(window->pnlMore->rect().contains(w->geometry()), qPrintable(w->objectName()));
  }
  QTest::mouseClick(window->btnMore, Qt::LeftButton);
  QCOMPARE(window->size(), QSize(506, 835));
  QCOMPARE(geometry(), before);
}

void TRememberTest::accountsRemembered() {
  TAppTestFolder folder;
  // Real keys: a key file whose key is no PEM private key is refused.
  const std::string keyA = MakeRSAKeyPEM(folder);
  const std::string keyB = MakeRSAKeyPEM(folder);
  const std::string fileB = WriteKeyFile(folder, "b.json", "project-b", "b@project-b.example", "kid-b", keyB);
  const std::string fileA = WriteKeyFile(folder, "a.json", "", "a@project-a.example", "kid-a", keyA);
  std::string choose;
  const auto dialog = [&choose](QWidget*, const QString&) { return QString::fromStdString(choose); };
  {
    auto window = MakeWindow(folder, std::make_unique<TFakeComponent>(), dialog);
    window->show();
    for (const std::string& f : {fileB, fileA}) {
      choose = f;
      QTest::mouseClick(window->btnLoadJSONSettings, Qt::LeftButton);
    }
    // By email, the one just loaded shown.
    QCOMPARE(window->cmbAccounts->count(), 2);
    QCOMPARE(window->cmbAccounts->itemText(0), QStringLiteral("a@project-a.example"));
    QCOMPARE(window->cmbAccounts->itemText(1), QStringLiteral("b@project-b.example"));
    QCOMPARE(window->cmbAccounts->currentIndex(), 0);
    QVERIFY(CloseWindow(*window));
  }
  // Keys only in protected form, the file private to the user.
  const std::string accountsFile = folder.File("data/accounts.json");
  QCOMPARE(fs::status(accountsFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto stored = qorReadAccounts(accountsFile);
  QCOMPARE(stored.size(), size_t(2));
  for (const std::string& line : {qorSplitLines(keyA)[1], qorSplitLines(keyB)[1]}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder.Path())) {
      // The test's own key files hold the keys in the clear.
      if (!entry.is_regular_file() || (entry.path().extension() == ".json" && entry.path() != accountsFile) ||
          entry.path().extension() == ".pem")
        continue;
      if (entry.path().parent_path().filename() == "protect") continue;
      QVERIFY2(ReadFile(entry.path().string()).find(line) == std::string::npos, entry.path().c_str());
    }
  }
  QVERIFY(stored[0].StoredKey.starts_with("pc1:"));

  // The next start offers both; choosing one fills the fields and the
  // component's options.
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  window->show();
  QCOMPARE(window->cmbAccounts->count(), 2);
  QCOMPARE(window->cmbAccounts->currentText(), QStringLiteral("a@project-a.example"));
  QCOMPARE(window->txtProject->text(), QStringLiteral("project-b"));
  window->cmbAccounts->setCurrentIndex(1);
  emit window->cmbAccounts->activated(1);
  QCOMPARE(window->txtJWTClientEmail->text(), QStringLiteral("b@project-b.example"));
  QCOMPARE(window->txtJWTPrivateKeyId->text(), QStringLiteral("kid-b"));
  QCOMPARE(window->txtProject->text(), QStringLiteral("project-b"));
  QCOMPARE(qorMemoText(*window->memoJWTPrivateKey), TqorStringList(qorSplitLines(keyB)).Text());
  QCOMPARE(fake->GoogleCloudOptions().JWT().Subject(), std::string("b@project-b.example"));
  QCOMPARE(fake->GoogleCloudOptions().JWT().PrivateKey().Lines(), qorSplitLines(keyB));
  emit window->cmbAccounts->activated(0);
  QCOMPARE(window->txtJWTClientEmail->text(), QStringLiteral("a@project-a.example"));
  QCOMPARE(fake->GoogleCloudOptions().JWT().PrivateKeyId(), std::string("kid-a"));
  // a.json had no project id: the project stays.
  QCOMPARE(window->txtProject->text(), QStringLiteral("project-b"));
}

void TRememberTest::accountWithUnreadableKey() {
  TAppTestFolder folder;
  qorWriteAccounts(folder.File("data/accounts.json"),
                   {{"c@x.example", "kid-c", "p", ProtectUnderOtherKey(folder, "-----BEGIN PRIVATE KEY-----")}});
  auto window = MakeWindow(folder);
  window->show();
  window->txtJWTClientEmail->setText("kept@x.example");
  QCOMPARE(window->cmbAccounts->count(), 1);
  const QStringList boxes = CatchMessageBoxes([&] { emit window->cmbAccounts->activated(0); });
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(boxes[0].startsWith("The private key of c@x.example cannot be read here"), qPrintable(boxes[0]));
  QCOMPARE(window->txtJWTClientEmail->text(), QStringLiteral("kept@x.example"));
  QCOMPARE(window->memoJWTPrivateKey->toPlainText(), QString());
}

void TRememberTest::accountsFileNotOursIsKeptAside() {
  // A file that is not a list of accounts is the user's still: it is kept
  // under a name of its own, the box says where, and a new list starts.
  TAppTestFolder folder;
  const std::string file = folder.File("data/accounts.json");
  fs::create_directories(folder.DataFolder());
  WriteFile(file, "[\"something else\"]\n");
  const std::string key = WriteKeyFile(folder, "a.json", "p", "a@x.example", "kid", MakeRSAKeyPEM(folder));
  const auto dialog = [&](QWidget*, const QString&) { return QString::fromStdString(key); };
  std::unique_ptr<TFRMPellucast> window;
  const QStringList boxes =
      CatchMessageBoxes([&] { window = MakeWindow(folder, std::make_unique<TFakeComponent>(), dialog); });
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(folder.DataFolder())) {
    if (entry.path().filename().string().starts_with("accounts.json.unreadable-")) aside.push_back(entry.path());
  }
  QCOMPARE(aside.size(), size_t(1));
  QCOMPARE(ReadFile(aside[0]), std::string("[\"something else\"]\n"));
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(boxes[0].contains(QString::fromStdString(file)) && boxes[0].contains("cannot be read") &&
               boxes[0].contains(QString::fromStdString(aside[0])),
           qPrintable(boxes[0]));
  window->show();
  QTest::mouseClick(window->btnLoadJSONSettings, Qt::LeftButton);
  QCOMPARE(window->txtJWTClientEmail->text(), QStringLiteral("a@x.example"));
  QCOMPARE(qorReadAccounts(file).size(), size_t(1));
  QCOMPARE(ReadFile(aside[0]), std::string("[\"something else\"]\n"));
  window.reset();
  // The next start reads the new list and says nothing.
  QCOMPARE(CatchMessageBoxes([&] { window = MakeWindow(folder, std::make_unique<TFakeComponent>(), dialog); }),
           QStringList());
  QCOMPARE(window->cmbAccounts->count(), 1);
}

QTEST_MAIN(TRememberTest)
#include "remember_test.moc"
