// Sends from the window: against the Google emulator through the real FCM
// component (pointed at it by a test subclass), and with a component whose
// send the test holds, for what the window does while a send runs.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTabWidget>
#include <QUrl>
#include <QtTest>
#include <nlohmann/json.hpp>

#include "app/PellucastFiles.h"
#include "app/PellucastHistory.h"
#include "app/qorQtDispatcher.h"
#include "app_test_support.h"
#include "common/qorIniFile.h"
#include "common/qorProtect.h"
#include "google/qorHTTP.h"
#include "support/google_emulator.h"

namespace {

const std::string kAccount = "sender@demo-project.iam.gserviceaccount.com";
const std::string kKid = "0123456789abcdef";

// The emulator's record lines from Offset on.
std::vector<nlohmann::json> Records(const std::string& File, const std::string& Kind, size_t Offset) {
  std::vector<nlohmann::json> out;
  if (!std::filesystem::exists(File)) return out;
  std::istringstream in(ReadFile(File).substr(Offset));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    if (j.value("event", "") == "request" && j.value("kind", "") == Kind) out.push_back(j);
  }
  return out;
}

// A send needs a project id; where a test does not care which, it gets one.
bool Click(TFRMPellucast& W) {
  if (W.txtProject->text().isEmpty()) W.txtProject->setText("demo-project");
  QTest::mouseClick(W.btnSendMessage, Qt::LeftButton);
  return WaitForSendEnd(W);
}

}  // namespace

class TSendTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();

  // Through the real component.
  void serviceAccountSend();
  void oauth2TabSendWithStoredToken();
  void oauth2TabSendWithBrowserSignIn();
  void unreachableServer();
  void unreachableServerNamesWhere();
  void noReplyFromServer_data();
  void noReplyFromServer();
  void secretsAfterSession();
  void tokensListOverOneConnection();
  void busyReplySaysHowLongToWait();
  void cancelSignInDuringCountdown();
  void signInNotCompletedSendsNothing();
  void stalledSendMayHaveBeenDelivered();
  void unknownProjectSaidInPlainWords();

  // While a send runs.
  void windowRepaintsDuringSend();
  void secondClickDoesNothing();
  void fieldChangesReachOptionsAfterSend();
  void signInCountdown();
  void cancelStopsATokenList();
  void closeWaitsForSend();
  void failedSendShowsBoxAndNoLog();
  void failureBoxes_data();
  void failureBoxes();
  void payloadAndProjectAsTyped();
  void emptyProjectIsRefused_data();
  void emptyProjectIsRefused();
  void noReplyNamesServerAndLimit_data();
  void noReplyNamesServerAndLimit();

 private:
  std::unique_ptr<TPellucastComponent> EmulatorComponent(const std::string& GoogleBase = {});
  void FillServiceAccount(TFRMPellucast& W);

  std::unique_ptr<TempDir> FServers;
  std::unique_ptr<GoogleEmulatorPeer> FEmulator;
  std::unique_ptr<TOAuthServer> FOAuth;
  std::string FCAFile, FCert, FKey, FAccountKey, FRecord, FOAuthRecord, FKeyPem;
  std::string FGoogleBase, FOAuthBase, FOAuthHttpBase;
  size_t FRecordOffset = 0;
  std::shared_ptr<TqorQtDispatcher> FDispatcher;
};

void TSendTest::initTestCase() {
  // As in the program: the components hand their events to the GUI thread.
  FDispatcher = std::make_shared<TqorQtDispatcher>();
  qorSetMainThreadDispatcher(FDispatcher);
  FServers = std::make_unique<TempDir>();
  TestCA ca(FServers->Path());
  FCAFile = ca.CAFile();
  const auto [cert, key] = ca.IssueServer("server");
  FCert = cert;
  FKey = key;
  const std::string sa = FServers->File("sa.pem");
  FAccountKey = sa;
  QCOMPARE(
      RunProgram({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", sa}),
      0);
  FKeyPem = ReadFile(sa);
  FRecord = FServers->File("google.jsonl");
  // One busy reply with a Retry-After header, for the explanation test.
  const std::string faults = FServers->File("faults.json");
  WriteFile(faults, R"({"dev-busy": [{"status": 503, "retry_after": "7"}], "dev-silent": [{"silent": true}]})");
  FEmulator = std::make_unique<GoogleEmulatorPeer>(
      GoogleEmulatorOptions{cert,
                            key,
                            FRecord,
                            {{kAccount, sa, kKid}},
                            {"--project", "demo-project", "--unregistered-token", "dev-gone", "--invalid-token",
                             "dev-bad", "--faults", faults}},
      FServers->Path());
  FGoogleBase = FEmulator->Base();
  FOAuth = std::make_unique<TOAuthServer>(cert, key, *FServers);
  FOAuthRecord = FOAuth->Record;
  FOAuthBase = FOAuth->Base;
  FOAuthHttpBase = FOAuth->HttpBase;
}

void TSendTest::cleanupTestCase() {
  FDispatcher->Shutdown();
  qorSetMainThreadDispatcher(nullptr);
  FOAuth.reset();
  FEmulator.reset();
  FServers.reset();
}

void TSendTest::init() {
  // The emulator keeps appending; each test reads what came after its start.
  FRecordOffset = std::filesystem::exists(FRecord) ? std::filesystem::file_size(FRecord) : 0;
}

std::unique_ptr<TPellucastComponent> TSendTest::EmulatorComponent(const std::string& GoogleBase) {
  return std::make_unique<TPellucastComponentOf<TEmulatorFCMClient>>(std::make_unique<TEmulatorFCMClient>(
      GoogleBase.empty() ? FGoogleBase : GoogleBase, FOAuthBase, FOAuthHttpBase, FCAFile));
}

void TSendTest::FillServiceAccount(TFRMPellucast& W) {
  W.txtProject->setText("demo-project");
  W.txtJWTClientEmail->setText(QString::fromStdString(kAccount));
  W.txtJWTPrivateKeyId->setText(QString::fromStdString(kKid));
  W.memoJWTPrivateKey->setPlainText(QString::fromStdString(FKeyPem).trimmed());
}

void TSendTest::serviceAccountSend() {
  TAppTestFolder folder;
  auto window = MakeWindow(folder, EmulatorComponent());
  window->show();
  FillServiceAccount(*window);
  QVERIFY(Click(*window));
  QVERIFY(Click(*window));

  // Two entries; the reply (several lines) stands whole under each.
  const QStringList lines = LogEntries(window->memoLog->toPlainText()).split('\n');
  QVERIFY2(lines.size() >= 6, qPrintable(window->memoLog->toPlainText()));
  QCOMPARE(lines[0], QStringLiteral("SendMessage: {"));
  QVERIFY2(lines[1].contains("\"name\": \"projects/demo-project/messages/"), qPrintable(lines[1]));
  QCOMPARE(window->memoLog->toPlainText().count("SendMessage: "), 2);
  QVERIFY(!lines[1].startsWith("SendMessage"));

  // One exchange for both sends, each send with the exchanged token.
  QCOMPARE(Records(FRecord, "token", FRecordOffset).size(), size_t(1));
  const auto sends = Records(FRecord, "send", FRecordOffset);
  QCOMPARE(sends.size(), size_t(2));
  for (const auto& s : sends) {
    QCOMPARE(s.value("auth", ""), std::string("access_token"));
    QCOMPARE(s.value("status", 0), 200);
    const auto body = nlohmann::json::parse(s.value("message", nlohmann::json::object()).dump());
    QCOMPARE(body.value("topic", ""), std::string("news"));
  }
}

void TSendTest::oauth2TabSendWithStoredToken() {
  TAppTestFolder folder;
  WriteFile(folder.SettingsFile(), "[OAUTH2]\nClientId=client-1\nToken=" + qorProtectText("1//stored-refresh-token") +
                                       "\n[PROJECT]\nProject=demo-project\n");
  auto window = MakeWindow(folder, EmulatorComponent());
  window->show();
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  QVERIFY(Click(*window));

  // The stored token was refreshed at the authorization server (no browser),
  // and the send went out with the token it gave; the emulator does not know
  // that token and says so, and its answer is the logged reply.
  const std::string oauth = ReadFile(FOAuthRecord);
  QVERIFY2(oauth.find("refresh_token") != std::string::npos, oauth.c_str());
  const auto sends = Records(FRecord, "send", FRecordOffset);
  QCOMPARE(sends.size(), size_t(1));
  QCOMPARE(sends[0].value("status", 0), 401);
  const QString log = LogEntries(window->memoLog->toPlainText());
  QVERIFY2(log.startsWith("SendMessage: {"), qPrintable(log));
  QVERIFY2(log.contains("UNAUTHENTICATED"), qPrintable(log));
}

void TSendTest::oauth2TabSendWithBrowserSignIn() {
  // No stored token: the send waits for the operator's sign-in in the
  // browser (headless Chromium through xdg-open), and the window says so.
  TAppTestFolder folder;
  UseBrowserWithoutDesktop(PeerScript("browser.sh"), folder.File("dom.html"));
  WriteFile(folder.SettingsFile(), "[OAUTH2]\nClientId=client-1\n[PROJECT]\nProject=demo-project\n");
  auto window = MakeWindow(folder, EmulatorComponent());
  // The loopback listener on a free port instead of the window's 8554.
  window->Pellucast().GoogleCloudOptions().OAuth2().SetLocalPort(0);
  window->show();
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  QTest::mouseClick(window->btnSendMessage, Qt::LeftButton);

  QStringList seen;
  QElapsedTimer clock;
  clock.start();
  while (window->Sending() && clock.elapsed() < 70000) {
    const QString status = window->lblStatus->text();
    if (!status.isEmpty() && (seen.isEmpty() || seen.last() != status)) seen << status;
    QTest::qWait(20);
  }
  QVERIFY(!window->Sending());
  QVERIFY2(!seen.isEmpty() && seen.first().startsWith("Waiting for the sign-in in the browser: 60 s left"),
           qPrintable(seen.join(" | ")));
  const std::string oauth = ReadFile(FOAuthRecord);
  QVERIFY2(oauth.find("authorization_code") != std::string::npos, oauth.c_str());
  const QString log = LogEntries(window->memoLog->toPlainText());
  QVERIFY2(log.startsWith("SendMessage: {"), qPrintable(log));
  QCOMPARE(Records(FRecord, "send", FRecordOffset).size(), size_t(1));

  // The component reported the token: the next send waits for no sign-in.
  QTest::mouseClick(window->btnSendMessage, Qt::LeftButton);
  QVERIFY2(window->lblStatus->text().contains("waiting for the reply"), qPrintable(window->lblStatus->text()));
  QVERIFY(WaitForSendEnd(*window));
  QCOMPARE(Records(FRecord, "send", FRecordOffset).size(), size_t(2));

  // The sign-in's refresh token is kept, protected, and offered by the next
  // start: it refreshes at the authorization server and no browser opens.
  QVERIFY(CloseWindow(*window));
  window.reset();
  const std::string stored = qorUnprotectText(TqorIniFile(folder.SettingsFile()).ReadString("OAUTH2", "Token"));
  QVERIFY2(stored.starts_with("rt-"), stored.c_str());
  QVERIFY(ReadFile(folder.SettingsFile()).find(stored) == std::string::npos);
  const size_t oauthSeen = ReadFile(FOAuthRecord).size();
  // The first browser writes its page after the sign-in has ended: wait for
  // it, so that any file from here on comes from a browser of the next start.
  QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(folder.File("dom.html")), 60000);
  std::filesystem::remove(folder.File("dom.html"));
  std::filesystem::remove(folder.File("dom.html.log"));
  auto second = MakeWindow(folder, EmulatorComponent());
  second->Pellucast().GoogleCloudOptions().OAuth2().SetLocalPort(0);
  second->show();
  second->PageControl1->setCurrentWidget(second->tabOAuth2);
  QVERIFY(Click(*second));
  const std::string later = ReadFile(FOAuthRecord).substr(oauthSeen);
  QVERIFY2(later.find("refresh_token=" + stored) != std::string::npos, later.c_str());
  QVERIFY2(later.find("authorization_code") == std::string::npos, later.c_str());
  // A browser's log file appears as it starts.
  QVERIFY(!std::filesystem::exists(folder.File("dom.html.log")));
  QVERIFY(!std::filesystem::exists(folder.File("dom.html")));
  QCOMPARE(Records(FRecord, "send", FRecordOffset).size(), size_t(3));
  QVERIFY(CloseWindow(*second));
}

void TSendTest::unreachableServer() {
  // A port nobody listens on: the connection fails.
  TAppTestFolder folder;
  auto window = MakeWindow(folder, EmulatorComponent("https://127.0.0.1:1"));
  window->show();
  FillServiceAccount(*window);
  const QStringList boxes = CatchMessageBoxes([&] { QVERIFY(Click(*window)); });
  QCOMPARE(boxes, QStringList{"Cannot connect to server."});
  QCOMPARE(window->memoLog->toPlainText(), QString());
  QVERIFY(window->btnSendMessage->isEnabled());
  QVERIFY(window->isVisible());
}

void TSendTest::unreachableServerNamesWhere() {
  // The box keeps the fixed message and says below it where and why.
  TAppTestFolder folder;
  auto window = MakeWindow(folder, EmulatorComponent("https://127.0.0.1:1"));
  window->show();
  FillServiceAccount(*window);
  QStringList details;
  const QStringList boxes = CatchMessageBoxes([&] { QVERIFY(Click(*window)); }, &details);
  QCOMPARE(boxes, QStringList{"Cannot connect to server."});
  QCOMPARE(details.size(), 1);
  QVERIFY2(details[0].startsWith("127.0.0.1:1: ") && details[0].size() > 13, qPrintable(details[0]));
  QCOMPARE(window->memoLog->toPlainText(), QString());
}

void TSendTest::noReplyFromServer_data() {
  QTest::addColumn<QString>("fault");
  QTest::addColumn<QString>("said");
  QTest::newRow("connection closed with GOAWAY") << "goaway"
                                                 << "GOAWAY";
  QTest::newRow("stream reset") << "reset"
                                << "reset";
}

void TSendTest::noReplyFromServer() {
  // The token exchange is answered, the send itself gets no reply: the box
  // says why and the log stays empty (an empty reply would log "SendMessage: ").
  QFETCH(QString, fault);
  QFETCH(QString, said);
  TempDir dir;
  const std::string record = dir.File("google.jsonl");
  GoogleEmulatorPeer emulator(
      GoogleEmulatorOptions{FCert, FKey, record, {{kAccount, FAccountKey, ""}}, {"--send-fault", fault.toStdString()}},
      dir.Path());
  TAppTestFolder folder;
  auto window = MakeWindow(folder, EmulatorComponent(emulator.Base()));
  window->show();
  FillServiceAccount(*window);
  const QStringList boxes = CatchMessageBoxes([&] { QVERIFY(Click(*window)); });
  QCOMPARE(window->memoLog->toPlainText(), QString());
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(boxes[0].contains(said, Qt::CaseInsensitive), qPrintable(boxes[0]));
  QVERIFY(ReadFile(record).find("\"event\":\"send_fault\"") != std::string::npos);
  QVERIFY(window->btnSendMessage->isEnabled());
}

void TSendTest::secretsAfterSession() {
  // A whole session with known secrets and the traffic log on: nothing the
  // program wrote holds one of them in the clear.
  TAppTestFolder folder;
  const std::string clientSecret = "client-secret-known-to-the-test";
  WriteFile(folder.SettingsFile(),
            "[OAUTH2]\nClientId=client-1\nToken=" + qorProtectText("1//stored-refresh-token") + "\n");
  auto component = EmulatorComponent();
  component->LogFile().SetFileName(folder.File("traffic.log"));
  auto window = MakeWindow(folder, std::move(component));
  window->Pellucast().LogFile().SetEnabled(true);
  window->show();
  FillServiceAccount(*window);
  window->txtClientSecret->setText(QString::fromStdString(clientSecret));
  QVERIFY(Click(*window));
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  QVERIFY(Click(*window));
  QVERIFY(CloseWindow(*window));

  std::vector<std::string> secrets = {clientSecret, "1//stored-refresh-token"};
  for (const std::string& line : qorSplitLines(FKeyPem)) {
    if (line.find("-----") == std::string::npos) secrets.push_back(line);
  }
  // Access tokens the servers issued in this session.
  for (const auto& t : Records(FRecord, "token", FRecordOffset)) {
    if (t.contains("access_token") && t["access_token"].is_string()) secrets.push_back(t["access_token"]);
  }
  QVERIFY(secrets.size() > 3);
  QVERIFY(std::filesystem::exists(folder.File("traffic.log")));
  QVERIFY(std::filesystem::exists(folder.HistoryFile()));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.Path())) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() == "protect") continue;
    const std::string text = ReadFile(entry.path().string());
    for (const std::string& s : secrets) {
      QVERIFY2(text.find(s) == std::string::npos, qPrintable(QString::fromStdString(entry.path().string())));
    }
  }
}

void TSendTest::tokensListOverOneConnection() {
  // Three device tokens as a dry run: one message each over the one kept
  // connection, the service's refusals explained, a summary at the end.
  TAppTestFolder folder;
  auto window = MakeWindow(folder, EmulatorComponent());
  window->show();
  FillServiceAccount(*window);
  window->memoTokens->setPlainText("dev-1\ndev-gone\ndev-bad");
  window->chkValidateOnly->setChecked(true);
  QVERIFY(Click(*window));

  const auto sends = Records(FRecord, "send", FRecordOffset);
  QCOMPARE(sends.size(), size_t(3));
  const std::vector<std::pair<std::string, int>> want = {{"dev-1", 200}, {"dev-gone", 404}, {"dev-bad", 400}};
  for (size_t i = 0; i < sends.size(); ++i) {
    QCOMPARE(sends[i]["message"].value("token", ""), want[i].first);
    QCOMPARE(sends[i].value("status", 0), want[i].second);
    QCOMPARE(sends[i].value("conn", -1), sends[0].value("conn", -2));
  }
  // The dry run reached the service (the refused ones are refused first).
  QCOMPARE(sends[0].value("validate_only", false), true);
  const QString log = window->memoLog->toPlainText();
  QVERIFY2(log.contains("projects/demo-project/messages/fake_message_id"), qPrintable(log));
  QCOMPARE(log.count("(validate only: FCM checks the message and delivers nothing)"), 3);
  QVERIFY2(log.contains("\nIn plain words: The device token is no longer valid"), qPrintable(log));
  QVERIFY2(
      log.contains("\nIn plain words: FCM refused the payload: field \"message.token\": Invalid registration token."),
      qPrintable(log));
  // One a line, as the "Tokens" list takes them back.
  QVERIFY2(log.endsWith("\n--- Tokens: 1 sent, 2 failed, 2 to remove:\ndev-gone\ndev-bad"), qPrintable(log));
}

void TSendTest::busyReplySaysHowLongToWait() {
  // The service is busy and says when to come back: the plain line passes
  // the reply's Retry-After on.
  TAppTestFolder folder;
  auto window = MakeWindow(folder, EmulatorComponent());
  window->show();
  FillServiceAccount(*window);
  window->memoTokens->setPlainText("dev-busy");
  QVERIFY(Click(*window));
  const QString log = window->memoLog->toPlainText();
  QVERIFY2(log.contains("\nIn plain words: FCM could not take the message just now: retry later (the server asks to "
                        "wait 7 s)."),
           qPrintable(log));
}

void TSendTest::cancelSignInDuringCountdown() {
  // No stored token and a browser that goes nowhere: the window counts the
  // sign-in down until the operator presses Cancel.
  TAppTestFolder folder;
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                        "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"}) {
    qunsetenv(v);
  }
  const std::string urlFile = folder.File("url.txt");
  const auto script = [&](const std::string& Name, const std::string& Body) {
    const std::string file = folder.File(Name);
    WriteFile(file, "#!/bin/sh\n" + Body);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return QByteArray::fromStdString(file);
  };
  qputenv("BROWSER", script("stay.sh", "printf '%s' \"$1\" > '" + urlFile + "'\nexit 0\n"));
  WriteFile(folder.SettingsFile(), "[OAUTH2]\nClientId=client-1\n[PROJECT]\nProject=demo-project\n");
  const size_t oauthSeen = std::filesystem::exists(FOAuthRecord) ? std::filesystem::file_size(FOAuthRecord) : 0;
  // What the authorization server recorded in this test.
  const auto oauthLater = [&] {
    return std::filesystem::exists(FOAuthRecord) ? ReadFile(FOAuthRecord).substr(oauthSeen) : std::string();
  };
  auto window = MakeWindow(folder, EmulatorComponent());
  window->Pellucast().GoogleCloudOptions().OAuth2().SetLocalPort(0);
  window->show();
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  QVERIFY(!window->btnCancelSignIn->isVisible());
  QTest::mouseClick(window->btnSendMessage, Qt::LeftButton);
  QVERIFY(window->btnCancelSignIn->isVisible());
  QVERIFY2(window->lblStatus->text().startsWith("Waiting for the sign-in in the browser: "),
           qPrintable(window->lblStatus->text()));
  // Beside the status line, on none of the window's own controls.
  const QRect cancel = window->btnCancelSignIn->geometry();
  QVERIFY(window->lblStatus->geometry().right() < cancel.left());
  for (QWidget* w : std::initializer_list<QWidget*>{window->btnSendMessage, window->memoPayload, window->txtProject,
                                                    window->Label1, window->Label4}) {
    QVERIFY2(!cancel.intersects(w->geometry()), qPrintable(w->objectName()));
  }
  // The browser was started: the listener waits for its redirect.
  QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(urlFile), 20000);
  QVERIFY(window->Sending());

  QStringList boxes = CatchMessageBoxes([&] {
    QTest::mouseClick(window->btnCancelSignIn, Qt::LeftButton);
    // At once, not at the end of the 60 s.
    QVERIFY(WaitForSendEnd(*window, 5000));
  });
  QCOMPARE(boxes, QStringList());
  QVERIFY(!window->btnCancelSignIn->isVisible());
  QCOMPARE(window->lblStatus->text(), QString());
  const QString log = window->memoLog->toPlainText();
  QVERIFY2(QRegularExpression(
               "^--- \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d The sign-in was cancelled; nothing was sent\\.$")
               .match(log)
               .hasMatch(),
           qPrintable(log));
  QVERIFY(Records(FRecord, "send", FRecordOffset).empty());
  QVERIFY(oauthLater().find("authorization_code") == std::string::npos);
  QVERIFY(window->btnSendMessage->isEnabled());

  // The next send signs in: a browser that follows the sign-in to its end.
  qputenv("BROWSER",
          script("follow.sh", PeerPython() + " - \"$1\" >/dev/null 2>&1 <<'EOF' &\n"
                                             "import sys, urllib.request\n"
                                             "try:\n    urllib.request.urlopen(sys.argv[1], timeout=20).read()\n"
                                             "except Exception:\n    pass\n"
                                             "EOF\n"
                                             "exit 0\n"));
  boxes = CatchMessageBoxes([&] { QVERIFY(Click(*window)); });
  QCOMPARE(boxes, QStringList());
  QVERIFY2(oauthLater().find("authorization_code") != std::string::npos, oauthLater().c_str());
  QCOMPARE(Records(FRecord, "send", FRecordOffset).size(), size_t(1));
  QVERIFY2(LogEntries(window->memoLog->toPlainText()).contains("\nSendMessage: {"),
           qPrintable(window->memoLog->toPlainText()));
}

// ---------------------------------------------------------------- a held send

namespace {

// Counts the paint events a widget gets.
class TPaintCounter : public QObject {
 public:
  explicit TPaintCounter(QWidget* W) { W->installEventFilter(this); }
  int Count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* E) override {
    if (E->type() == QEvent::Paint) ++Count;
    return false;
  }
};

// A window whose sends wait at Gate.
struct THeldSend {
  TAppTestFolder Folder;
  TGate Gate;
  TFakeComponent* Fake = nullptr;
  std::unique_ptr<TFRMPellucast> Window;

  explicit THeldSend(std::string Reply = "{\n  \"name\": \"projects/p/messages/1\"\n}\n") {
    Window = MakeWindow(Folder, &Fake);
    Window->txtProject->setText("demo-project");
    Fake->OnSend = [this, Reply](const std::string&, const std::string&) {
      Gate.Wait();
      return Reply;
    };
    Window->show();
  }
  ~THeldSend() {
    Gate.Open();
    WaitForSendEnd(*Window);
  }
  bool WaitUntilHeld() {
    QElapsedTimer c;
    c.start();
    while (!Gate.Reached() && c.elapsed() < 5000) QTest::qWait(5);
    return Gate.Reached();
  }
};

}  // namespace

void TSendTest::windowRepaintsDuringSend() {
  THeldSend held;
  TPaintCounter painted(held.Window->lblStatus);
  QTest::mouseClick(held.Window->btnSendMessage, Qt::LeftButton);
  QVERIFY(held.WaitUntilHeld());
  QVERIFY(held.Window->Sending());
  const int before = painted.Count;
  const QString first = held.Window->lblStatus->text();
  QVERIFY2(first.contains("waiting for the reply"), qPrintable(first));
  // The status counts the seconds, so it must be repainted while we wait.
  QTRY_VERIFY_WITH_TIMEOUT(held.Window->lblStatus->text() != first, 3000);
  QTRY_VERIFY_WITH_TIMEOUT(painted.Count > before, 3000);
  // Input is taken too.
  held.Window->txtProject->clear();
  held.Window->txtProject->setFocus();
  QTest::keyClicks(held.Window->txtProject, "typed");
  QCOMPARE(held.Window->txtProject->text(), QStringLiteral("typed"));
  held.Gate.Open();
  QVERIFY(WaitForSendEnd(*held.Window));
  QCOMPARE(held.Window->lblStatus->text(), QString());
}

void TSendTest::secondClickDoesNothing() {
  THeldSend held;
  QTest::mouseClick(held.Window->btnSendMessage, Qt::LeftButton);
  QVERIFY(held.WaitUntilHeld());
  QVERIFY(!held.Window->btnSendMessage->isEnabled());
  QVERIFY(!held.Window->btnLoadJSONSettings->isEnabled());
  QTest::mouseClick(held.Window->btnSendMessage, Qt::LeftButton);
  held.Window->btnSendMessage->click();
  QTest::qWait(50);
  held.Gate.Open();
  QVERIFY(WaitForSendEnd(*held.Window));
  QCOMPARE(held.Fake->Calls().size(), size_t(1));
  QCOMPARE(held.Window->memoLog->toPlainText().count("SendMessage: "), 1);
  QVERIFY(held.Window->btnSendMessage->isEnabled());
  QVERIFY(held.Window->btnLoadJSONSettings->isEnabled());
  // The multi-line reply: several lines, one entry.
  QCOMPARE(LogEntries(held.Window->memoLog->toPlainText()),
           QStringLiteral("SendMessage: {\n  \"name\": \"projects/p/messages/1\"\n}\n"));
}

void TSendTest::fieldChangesReachOptionsAfterSend() {
  THeldSend held;
  held.Window->txtJWTClientEmail->setText("before@x.example");
  QTest::mouseClick(held.Window->btnSendMessage, Qt::LeftButton);
  QVERIFY(held.WaitUntilHeld());
  // The send thread owns the component's options until it ends.
  held.Window->txtJWTClientEmail->setText("during@x.example");
  held.Window->txtClientId->setText("id-during");
  QCOMPARE(held.Fake->GoogleCloudOptions().JWT().ClientEmail(), std::string("before@x.example"));
  held.Gate.Open();
  QVERIFY(WaitForSendEnd(*held.Window));
  const auto& o = held.Fake->GoogleCloudOptions();
  QCOMPARE(o.JWT().ClientEmail(), std::string("during@x.example"));
  QCOMPARE(o.JWT().Subject(), std::string("during@x.example"));
  QCOMPARE(o.OAuth2().ClientId(), std::string("id-during"));
}

void TSendTest::signInCountdown() {
  THeldSend held;
  held.Window->PageControl1->setCurrentWidget(held.Window->tabOAuth2);
  QTest::mouseClick(held.Window->btnSendMessage, Qt::LeftButton);
  QVERIFY(held.WaitUntilHeld());
  // Seconds left as shown; a loaded machine may already show 59 at the first look.
  const auto secondsLeft = [&] {
    const QString prefix = "Waiting for the sign-in in the browser: ";
    const QString t = held.Window->lblStatus->text();
    return t.startsWith(prefix) ? t.mid(prefix.size()).section(' ', 0, 0).toInt() : -1;
  };
  const int first = secondsLeft();
  QVERIFY2(first >= 58 && first <= 60, qPrintable(held.Window->lblStatus->text()));
  QTRY_VERIFY_WITH_TIMEOUT(secondsLeft() >= 0 && secondsLeft() < first, 3000);
  // The token arrives on another thread; then the window waits for the reply.
  std::thread([f = held.Fake->TokenArrived()] { f(""); }).join();
  QTRY_VERIFY_WITH_TIMEOUT(held.Window->lblStatus->text().contains("waiting for the reply"), 3000);
  held.Gate.Open();
  QVERIFY(WaitForSendEnd(*held.Window));

  // The next OAuth2 send needs no sign-in (the gate stays open now).
  QTest::mouseClick(held.Window->btnSendMessage, Qt::LeftButton);
  QVERIFY2(held.Window->lblStatus->text().contains("waiting for the reply"),
           qPrintable(held.Window->lblStatus->text()));
  QVERIFY(WaitForSendEnd(*held.Window));
}

void TSendTest::cancelStopsATokenList() {
  // Three tokens, the first waiting for its sign-in: Cancel ends that wait
  // (as the component does, with its error) and the other two are not sent.
  THeldSend held;
  held.Fake->OnCancelSignIn = [&held] { held.Gate.Open(); };
  held.Fake->OnSend = [&held](const std::string&, const std::string&) -> std::string {
    held.Gate.Wait();
    throw EAuthenticationError("The sign-in was cancelled. Nothing was sent.", qorSignInCancelledError, "");
  };
  held.Window->PageControl1->setCurrentWidget(held.Window->tabOAuth2);
  held.Window->memoTokens->setPlainText("dev-1\ndev-2\ndev-3");
  QTest::mouseClick(held.Window->btnSendMessage, Qt::LeftButton);
  QVERIFY(held.WaitUntilHeld());
  QVERIFY(held.Window->btnCancelSignIn->isVisible());
  const QStringList boxes = CatchMessageBoxes([&] {
    QTest::mouseClick(held.Window->btnCancelSignIn, Qt::LeftButton);
    QVERIFY(!held.Window->btnCancelSignIn->isVisible());
    QVERIFY(WaitForSendEnd(*held.Window));
  });
  QCOMPARE(boxes, QStringList());
  std::vector<std::string> sends;
  for (const auto& c : held.Fake->Calls())
    if (c.What == "SendMessage") sends.push_back(c.Arg2);
  QCOMPARE(sends.size(), size_t(1));
  QVERIFY(sends[0].find("dev-1") != std::string::npos);
  const QString log = held.Window->memoLog->toPlainText();
  QVERIFY2(log.startsWith("--- Tokens: 0 sent, 0 failed, 3 not sent, none to remove.\n--- "), qPrintable(log));
  QVERIFY2(log.endsWith(" The sign-in was cancelled; nothing was sent."), qPrintable(log));
  // Kept in the history as what it was: not sent.
  const auto history = qorReadHistory(held.Window->HistoryFileName());
  QCOMPARE(history.size(), size_t(1));
  QCOMPARE(history[0].Status, 0);
  QCOMPARE(history[0].Error, std::string("The sign-in was cancelled. Nothing was sent."));
}

void TSendTest::closeWaitsForSend() {
  THeldSend held;
  held.Window->txtProject->setText("saved-after-send");
  QTest::mouseClick(held.Window->btnSendMessage, Qt::LeftButton);
  QVERIFY(held.WaitUntilHeld());
  QVERIFY(!held.Window->close());
  QVERIFY(held.Window->isVisible());
  QVERIFY2(held.Window->lblStatus->text().contains("closes when the send has ended"),
           qPrintable(held.Window->lblStatus->text()));
  QVERIFY(!std::filesystem::exists(held.Folder.SettingsFile()));
  held.Gate.Open();
  QTRY_VERIFY_WITH_TIMEOUT(!held.Window->isVisible(), 5000);
  // The send finished as usual, then the close saved.
  QCOMPARE(held.Window->memoLog->toPlainText().count("SendMessage: "), 1);
  QCOMPARE(TqorIniFile(held.Folder.SettingsFile()).ReadString("PROJECT", "Project"), std::string("saved-after-send"));
}

void TSendTest::failedSendShowsBoxAndNoLog() {
  TAppTestFolder folder;
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  fake->OnSend = [](const std::string&, const std::string&) -> std::string {
    throw Exception("Error invalid_grant. Bad Request");
  };
  window->show();
  QStringList boxes = CatchMessageBoxes([&] { QVERIFY(Click(*window)); });
  QCOMPARE(boxes, QStringList{"Error invalid_grant. Bad Request"});
  QCOMPARE(window->memoLog->toPlainText(), QString());
  // Usable afterwards: the next send logs.
  fake->OnSend = [](const std::string&, const std::string&) { return std::string("ok"); };
  boxes = CatchMessageBoxes([&] { QVERIFY(Click(*window)); });
  QCOMPARE(boxes, QStringList());
  QCOMPARE(LogEntries(window->memoLog->toPlainText()), QStringLiteral("SendMessage: ok"));
}

void TSendTest::failureBoxes_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("details");
  QTest::newRow("connection failed") << "connect"
                                     << "Cannot connect to server."
                                     << "127.0.0.1:1: Connection refused";
  QTest::newRow("no reply") << "noreply"
                            << "The server reset the stream (code 2)"
                            << "";
  QTest::newRow("other exception") << "plain"
                                   << "Unable to load private key"
                                   << "";
}

void TSendTest::failureBoxes() {
  // What the box says for each way a send can end without a reply; none of
  // them writes a log line.
  QFETCH(QString, kind);
  QFETCH(QString, text);
  QFETCH(QString, details);
  TAppTestFolder folder;
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  const std::string message = text.toStdString();
  if (kind == "noreply") fake->NoReply = message;
  fake->OnSend = [kind, message](const std::string&, const std::string&) -> std::string {
    if (kind == "connect") throw EConnectError("127.0.0.1", 1, "Connection refused");
    if (kind == "plain") throw Exception(message);
    return {};
  };
  window->show();
  QStringList shownDetails;
  const QStringList boxes = CatchMessageBoxes([&] { QVERIFY(Click(*window)); }, &shownDetails);
  QCOMPARE(boxes, QStringList{text});
  QCOMPARE(shownDetails, QStringList{details});
  QCOMPARE(window->memoLog->toPlainText(), QString());
  QVERIFY(window->btnSendMessage->isEnabled());
}

void TSendTest::payloadAndProjectAsTyped() {
  // Every line of the payload ends with CR LF, empty ones at the end too;
  // the project id goes as typed, blanks and all.
  TAppTestFolder folder;
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  window->show();
  window->memoPayload->setPlainText("{\"message\": {}}\n\n");
  window->txtProject->setText(" spaced id ");
  QVERIFY(Click(*window));
  const auto calls = fake->Calls();
  QCOMPARE(calls.size(), size_t(1));
  QCOMPARE(calls[0].Arg1, std::string(" spaced id "));
  QCOMPARE(calls[0].Arg2, std::string("{\"message\": {}}\r\n\r\n\r\n"));
  QCOMPARE(LogEntries(window->memoLog->toPlainText()), QStringLiteral("SendMessage: "));
}

void TSendTest::emptyProjectIsRefused_data() {
  QTest::addColumn<QString>("project");
  QTest::newRow("empty") << "";
  QTest::newRow("blanks only") << "   ";
}

void TSendTest::emptyProjectIsRefused() {
  // It would go out as "projects//messages:send": refused before anything
  // is sent, and the stored refresh token is still to be offered.
  QFETCH(QString, project);
  TAppTestFolder folder;
  WriteFile(folder.SettingsFile(), "[OAUTH2]\nToken=" + qorProtectText("1//stored") + "\n");
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  window->show();
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  window->txtProject->setText(project);
  const QStringList boxes = CatchMessageBoxes([&] { QTest::mouseClick(window->btnSendMessage, Qt::LeftButton); });
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(boxes[0].startsWith("The Project-id is empty. Nothing was sent"), qPrintable(boxes[0]));
  QVERIFY(!window->Sending());
  QVERIFY(fake->Calls().empty());
  window->txtProject->setText("demo-project");
  QVERIFY(Click(*window));
  const auto calls = fake->Calls();
  QCOMPARE(calls.size(), size_t(2));
  QCOMPARE(calls[0].What, std::string("RefreshToken"));
  QCOMPARE(calls[1].Arg1, std::string("demo-project"));
}

void TSendTest::noReplyNamesServerAndLimit_data() {
  QTest::addColumn<QString>("reason");
  QTest::newRow("the request client's old text") << "No reply within 10000 ms";
  QTest::newRow("one that names the server") << "No reply from fcm.googleapis.com:443 within 10 s.";
}

void TSendTest::noReplyNamesServerAndLimit() {
  // Whatever the request client's words, the box names the server the
  // message went to and the limit, and warns before a second send.
  QFETCH(QString, reason);
  TAppTestFolder folder;
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  fake->NoReply = reason.toStdString();
  window->show();
  const QStringList boxes = CatchMessageBoxes([&] { QVERIFY(Click(*window)); });
  QCOMPARE(boxes, QStringList{"No reply from fcm.googleapis.com:443 within 10 s. The message may have been delivered: "
                              "check before sending it again."});
  QCOMPARE(window->memoLog->toPlainText(), QString());
  const auto history = qorReadHistory(window->HistoryFileName());
  QCOMPARE(history.size(), size_t(1));
  QCOMPARE(QString::fromStdString(history[0].Error), boxes[0]);
}

void TSendTest::stalledSendMayHaveBeenDelivered() {
  // The emulator takes the message and never answers: the wait ends at the
  // request client's limit, and the box says where and that it may be there.
  TAppTestFolder folder;
  auto window = MakeWindow(folder, EmulatorComponent());
  window->show();
  FillServiceAccount(*window);
  window->memoTokens->setPlainText("dev-silent");
  const QStringList boxes = CatchMessageBoxes([&] { QVERIFY(Click(*window)); });
  const int port = QUrl(QString::fromStdString(FGoogleBase)).port();
  QCOMPARE(boxes, QStringList{QStringLiteral("No reply from 127.0.0.1:%1 within 10 s. The message may have been "
                                             "delivered: check before sending it again.")
                                  .arg(port)});
  QVERIFY(ReadFile(FRecord).substr(FRecordOffset).find("\"fault\":\"silent\"") != std::string::npos);
  QVERIFY(window->btnSendMessage->isEnabled());
}

void TSendTest::signInNotCompletedSendsNothing() {
  // A browser that opens nothing: the sign-in wait (shortened here) ends
  // like a refused sign-in. Nothing reaches FCM, and the box says why.
  TAppTestFolder folder;
  const std::string browser = folder.File("nowhere.sh");
  WriteFile(browser, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  UseBrowserWithoutDesktop(browser, "");
  WriteFile(folder.SettingsFile(), "[OAUTH2]\nClientId=client-1\n[PROJECT]\nProject=demo-project\n");
  auto component = std::make_unique<TPellucastComponentOf<TEmulatorFCMClient>>(
      std::make_unique<TEmulatorFCMClient>(FGoogleBase, FOAuthBase, FOAuthHttpBase, FCAFile));
  component->Component().SetSignInWaitMs(2000);
  auto window = MakeWindow(folder, std::move(component));
  window->Pellucast().GoogleCloudOptions().OAuth2().SetLocalPort(0);
  window->show();
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  const QStringList boxes = CatchMessageBoxes([&] { QVERIFY(Click(*window)); });
  const QStringList want{
      "The browser sign-in was not completed within 2 s. Nothing was sent: send again and "
      "finish the sign-in in the browser within that time."};
  QCOMPARE(boxes, want);
  QVERIFY(Records(FRecord, "send", FRecordOffset).empty());
  QCOMPARE(window->memoLog->toPlainText(), QString());
  QVERIFY(window->btnSendMessage->isEnabled());
  // Sending again signs in again, and ends the same way.
  QCOMPARE(CatchMessageBoxes([&] { QVERIFY(Click(*window)); }), want);
  QVERIFY(Records(FRecord, "send", FRecordOffset).empty());
}

void TSendTest::unknownProjectSaidInPlainWords() {
  // FCM's 404 for a project it does not know gets a plain line too.
  TAppTestFolder folder;
  auto window = MakeWindow(folder, EmulatorComponent());
  window->show();
  FillServiceAccount(*window);
  window->txtProject->setText("no-such-project");
  QVERIFY(Click(*window));
  const auto sends = Records(FRecord, "send", FRecordOffset);
  QCOMPARE(sends.size(), size_t(1));
  QCOMPARE(sends[0].value("status", 0), 404);
  const QString log = window->memoLog->toPlainText();
  QVERIFY2(log.contains("\nIn plain words: The project id is not a Firebase project this account can reach"),
           qPrintable(log));
}

QTEST_MAIN(TSendTest)
#include "send_test.moc"
