// The side panel's credentials: what the lookup finds, said beside its
// check box; a send on that route through the real component against the
// Google emulator; the service account to send as, mirrored and kept.

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QtTest>
#include <nlohmann/json.hpp>

#include "app/qorQtDispatcher.h"
#include "app_test_support.h"
#include "common/qorIniFile.h"
#include "support/google_emulator.h"

namespace {

const std::string kAccount = "sender@demo-project.iam.gserviceaccount.com";
const std::string kKid = "0123456789abcdef";

std::unique_ptr<TFRMPellucast> MakeWindowIn(const TAppTestFolder& Folder, std::unique_ptr<TPellucastComponent> C,
                                            const TqorGoogleEnvironment& Env) {
  auto shared = std::make_shared<std::unique_ptr<TPellucastComponent>>(std::move(C));
  TFRMPellucast::TSeams seams;
  seams.Component = [shared] { return std::move(*shared); };
  seams.SettingsFileName = Folder.SettingsFile();
  seams.DataFolder = Folder.DataFolder();
  seams.Environment = Env;
  return std::make_unique<TFRMPellucast>(std::move(seams));
}

// Nothing of the caller's: no variable but these, the metadata server a
// closed loopback port.
TqorGoogleEnvironment Env(const TAppTestFolder& Folder, std::map<std::string, std::string> Values) {
  Values.emplace("HOME", Folder.File("home"));
  Values.emplace("GCE_METADATA_HOST", "127.0.0.1:9");
  return TqorGoogleEnvironment(std::move(Values));
}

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

}  // namespace

class TSourcesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void foundSaysWhatTheLookupFinds_data();
  void foundSaysWhatTheLookupFinds();
  void defaultCredentialsSend();
  void sendAsServiceAccountIsMirroredAndKept();
  void sendAsServiceAccountNeedsTheLookupsRoute();

 private:
  std::unique_ptr<TempDir> FServers;
  std::unique_ptr<GoogleEmulatorPeer> FEmulator;
  std::string FCAFile, FRecord, FKeyPem;
  std::shared_ptr<TqorQtDispatcher> FDispatcher;
};

void TSourcesTest::initTestCase() {
  FDispatcher = std::make_shared<TqorQtDispatcher>();
  qorSetMainThreadDispatcher(FDispatcher);
  FServers = std::make_unique<TempDir>();
  TestCA ca(FServers->Path());
  FCAFile = ca.CAFile();
  const auto [cert, key] = ca.IssueServer("server");
  const std::string sa = FServers->File("sa.pem");
  QCOMPARE(
      RunProgram({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", sa}),
      0);
  FKeyPem = ReadFile(sa);
  FRecord = FServers->File("google.jsonl");
  FEmulator = std::make_unique<GoogleEmulatorPeer>(
      GoogleEmulatorOptions{cert, key, FRecord, {{kAccount, sa, kKid}}, {"--project", "demo-project"}},
      FServers->Path());
}

void TSourcesTest::cleanupTestCase() {
  FDispatcher->Shutdown();
  qorSetMainThreadDispatcher(nullptr);
  FEmulator.reset();
  FServers.reset();
}

void TSourcesTest::foundSaysWhatTheLookupFinds_data() {
  QTest::addColumn<QString>("variable");  // "" none, "GAC" or "CLOUDSDK"
  QTest::addColumn<QString>("content");   // of the file it names; "" no file
  QTest::addColumn<QString>("found");

  const QString user = R"({"type": "authorized_user", "client_id": "c", "client_secret": "s", "refresh_token": "r"})";
  const QString account = R"({"type": "service_account", "client_email": "a@b.example", "private_key": "k"})";
  QTest::newRow("gcloud's user") << "CLOUDSDK" << user << "authorized user from gcloud";
  QTest::newRow("the variable's account") << "GAC" << account << "service account from GOOGLE_APPLICATION_CREDENTIALS";
  QTest::newRow("nothing set") << ""
                               << ""
                               << "metadata server at 127.0.0.1:9, if on Google Cloud";
  QTest::newRow("a type not taken") << "GAC"
                                    << R"({"type": "odd_account"})"
                                    << "nothing usable";
  QTest::newRow("a named file missing") << "GAC"
                                        << ""
                                        << "nothing usable";
}

void TSourcesTest::foundSaysWhatTheLookupFinds() {
  QFETCH(QString, variable);
  QFETCH(QString, content);
  QFETCH(QString, found);
  TAppTestFolder folder;
  std::map<std::string, std::string> values;
  const std::string file = folder.File("gcloud/application_default_credentials.json");
  if (variable == "CLOUDSDK") values["CLOUDSDK_CONFIG"] = folder.File("gcloud");
  if (variable == "GAC") values["GOOGLE_APPLICATION_CREDENTIALS"] = file;
  if (!content.isEmpty()) {
    std::filesystem::create_directories(folder.File("gcloud"));
    WriteFile(file, content.toStdString());
  }
  auto window = MakeWindowIn(folder, std::make_unique<TFakeComponent>(), Env(folder, values));
  QCOMPARE(window->chkADC->text(), QStringLiteral("Application Default Credentials (found: %1)").arg(found));
  // The whole finding, the file or the reason, is in the tool tip.
  QVERIFY2(!window->chkADC->toolTip().isEmpty(), qPrintable(window->chkADC->text()));
  if (variable == "GAC" && content.contains("odd_account"))
    QVERIFY2(window->chkADC->toolTip().contains("odd_account"), qPrintable(window->chkADC->toolTip()));
}

void TSourcesTest::defaultCredentialsSend() {
  TAppTestFolder folder;
  const std::string file = folder.File("sa.json");
  WriteFile(file, nlohmann::json{{"type", "service_account"},
                                 {"project_id", "demo-project"},
                                 {"private_key_id", kKid},
                                 {"private_key", FKeyPem},
                                 {"client_email", kAccount},
                                 {"token_uri", FEmulator->Base() + "/token"}}
                      .dump());
  const size_t offset = std::filesystem::exists(FRecord) ? std::filesystem::file_size(FRecord) : 0;
  auto window = MakeWindowIn(folder,
                             std::make_unique<TPellucastComponentOf<TEmulatorFCMClient>>(
                                 std::make_unique<TEmulatorFCMClient>(FEmulator->Base(), "", "", FCAFile)),
                             Env(folder, {{"GOOGLE_APPLICATION_CREDENTIALS", file}}));
  window->show();
  // The Service Account tab is empty: the send takes the lookup's route.
  window->chkADC->setChecked(true);
  window->txtProject->setText("demo-project");
  QTest::mouseClick(window->btnSendMessage, Qt::LeftButton);
  QVERIFY(WaitForSendEnd(*window));
  QVERIFY2(window->memoLog->toPlainText().contains("\"name\": \"projects/demo-project/messages/"),
           qPrintable(window->memoLog->toPlainText()));
  const auto tokens = Records(FRecord, "token", offset);
  QCOMPARE(tokens.size(), size_t(1));
  QCOMPARE(tokens[0].value("grant_type", ""), std::string("urn:ietf:params:oauth:grant-type:jwt-bearer"));
  const auto sends = Records(FRecord, "send", offset);
  QCOMPARE(sends.size(), size_t(1));
  QCOMPARE(sends[0].value("auth", ""), std::string("access_token"));
  QCOMPARE(sends[0].value("status", 0), 200);
  QCOMPARE(window->Pellucast().GoogleCloudOptions().Authentication(), gcaADC);
}

void TSourcesTest::sendAsServiceAccountIsMirroredAndKept() {
  TAppTestFolder folder;
  const TqorGoogleEnvironment env = Env(folder, {});
  {
    auto window = MakeWindowIn(folder, std::make_unique<TFakeComponent>(), env);
    window->txtImpersonate->setText("target@demo-project.iam.gserviceaccount.com");
    window->chkADC->setChecked(true);
    QCOMPARE(window->Pellucast().GoogleCloudOptions().ADC().ImpersonateServiceAccount(),
             std::string("target@demo-project.iam.gserviceaccount.com"));
    QVERIFY(CloseWindow(*window));
  }
  {
    auto window = MakeWindowIn(folder, std::make_unique<TFakeComponent>(), env);
    QCOMPARE(window->txtImpersonate->text(), QStringLiteral("target@demo-project.iam.gserviceaccount.com"));
    QVERIFY(window->chkADC->isChecked());
    QCOMPARE(window->Pellucast().GoogleCloudOptions().ADC().ImpersonateServiceAccount(),
             std::string("target@demo-project.iam.gserviceaccount.com"));
    // Emptied, they leave the settings file as it was before them.
    window->txtImpersonate->clear();
    window->chkADC->setChecked(false);
    QVERIFY(CloseWindow(*window));
  }
  const TqorIniFile ini(folder.SettingsFile());
  QVERIFY(!ini.ValueExists("CREDENTIALS", "SendAsServiceAccount"));
  QVERIFY(!ini.ValueExists("CREDENTIALS", "ApplicationDefault"));
}

void TSourcesTest::sendAsServiceAccountNeedsTheLookupsRoute() {
  TAppTestFolder folder;
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  window->show();
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  window->txtProject->setText("demo-project");
  window->txtImpersonate->setText("target@demo-project.iam.gserviceaccount.com");
  const QStringList boxes = CatchMessageBoxes([&] { QTest::mouseClick(window->btnSendMessage, Qt::LeftButton); });
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(boxes[0].contains("Application Default Credentials") && boxes[0].contains("Nothing was sent"),
           qPrintable(boxes[0]));
  QVERIFY(fake->Calls().empty());
}

QTEST_MAIN(TSourcesTest)
#include "sources_test.moc"
