// The side panel's credentials: what the lookup finds, said beside its
// check box; a send on that route through the real component against the
// Google emulator; the service account to send as, mirrored and kept; the
// proxy fields kept with their password protected, the environment
// honoured, and a send through a real tunnelling proxy.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QtTest>
#include <nlohmann/json.hpp>

#include "app/qorQtDispatcher.h"
#include "app_test_support.h"
#include "common/qorIniFile.h"
#include "common/qorProtect.h"
#include "support/google_emulator.h"

namespace {

// The emulator is started knowing this account, this key id and the key file sa.pem, and the tests
// that sign in with a key use the same values together with FKeyPem. The three belong together: a
// change to one must reach both the emulator's options and the credentials the tests hand over.
const std::string kAccount = "sender@demo-project.iam.gserviceaccount.com";
const std::string kKid = "0123456789abcdef";
// The emulator gets this address in its options as the account that may be impersonated, so a test
// that sends as a service account against it has to name this one.
const std::string kTarget = "target@demo-project.iam.gserviceaccount.com";

// Builds a window whose settings, data folder, credential lookup and proxy variables all come from
// the arguments. Two windows made from the same folder share a settings file, which is how the
// tests here check what is kept from one run to the next.
std::unique_ptr<TFRMPellucast> MakeWindowIn(const TAppTestFolder& Folder, std::unique_ptr<TPellucastComponent> C,
                                            const TqorGoogleEnvironment& Env, const TqorEnvironment& ProxyEnv = {}) {
  // The component sits behind a shared_ptr so that the lambda below can be copied, which a
  // std::function requires; a lambda holding the unique_ptr itself could only be moved.
  auto shared = std::make_shared<std::unique_ptr<TPellucastComponent>>(std::move(C));
  TFRMPellucast::TSeams seams;
  // Moves the component out, so only the first call gives one. A second call would return a null
  // pointer.
  seams.Component = [shared] { return std::move(*shared); };
  seams.SettingsFileName = Folder.SettingsFile();
  seams.DataFolder = Folder.DataFolder();
  seams.Environment = Env;
  seams.ProxyEnvironment = ProxyEnv;
  return std::make_unique<TFRMPellucast>(std::move(seams));
}

// Nothing of the caller's: no variable but these, the metadata server a
// closed loopback port.
TqorGoogleEnvironment Env(const TAppTestFolder& Folder, std::map<std::string, std::string> Values) {
  // emplace leaves a key that is already there alone, so a test can pass its own HOME or metadata
  // host and these two only fill the gaps.
  Values.emplace("HOME", Folder.File("home"));
  Values.emplace("GCE_METADATA_HOST", "127.0.0.1:9");
  return TqorGoogleEnvironment(std::move(Values));
}

// Gives the request events of one kind that were written to a JSON-lines record after Offset. The
// emulator's record grows through the whole run, so a test notes the file's size before it acts
// and passes it here, and then counts only its own requests.
std::vector<nlohmann::json> Records(const std::string& File, const std::string& Kind, size_t Offset) {
  std::vector<nlohmann::json> out;
  // The record may not exist yet; that counts as no requests and is no error.
  if (!std::filesystem::exists(File)) return out;
  // Offset is in bytes and must lie on a line boundary. At exactly the file's size the rest is
  // empty; beyond it substr throws.
  std::istringstream in(ReadFile(File).substr(Offset));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    // A missing key reads as an empty string, so events of other shapes are passed over without an
    // exception.
    if (j.value("event", "") == "request" && j.value("kind", "") == Kind) out.push_back(j);
  }
  return out;
}

}  // namespace

// Qt Test runs the private slots in the order declared, with initTestCase before them and
// cleanupTestCase after, and calls a slot once for each row of its _data partner. The servers and
// their record are shared by the tests, while each test makes a settings folder of its own, so no
// stored setting leaks from one to the next.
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
  void signInSendsAsServiceAccount();
  void proxyFieldsKeptPasswordProtected();
  void proxyChoiceOfEachMode_data();
  void proxyChoiceOfEachMode();
  void sendThroughTunnellingProxy();

 private:
  // Declared before the servers because members are destroyed in reverse order: the directory
  // holding their files then outlives them even if cleanupTestCase did not reset them.
  std::unique_ptr<TempDir> FServers;
  std::unique_ptr<GoogleEmulatorPeer> FEmulator;
  std::unique_ptr<TOAuthServer> FOAuth;
  // FKeyPem holds the text of the same private key whose file the emulator is given, so an
  // assertion signed with it can be checked there.
  std::string FCAFile, FRecord, FKeyPem, FOAuthRecord, FOAuthBase, FOAuthHttpBase;
  std::shared_ptr<TqorQtDispatcher> FDispatcher;
};

// Sets up what the tests share, in order of need: the dispatcher, the directory, the certificates
// in it, the account's key, then the servers that are given them. If a check fails here, Qt Test
// runs none of the tests.
void TSourcesTest::initTestCase() {
  FDispatcher = std::make_shared<TqorQtDispatcher>();
  qorSetMainThreadDispatcher(FDispatcher);
  FServers = std::make_unique<TempDir>();
  TestCA ca(FServers->Path());
  FCAFile = ca.CAFile();
  const auto [cert, key] = ca.IssueServer("server");
  const std::string sa = FServers->File("sa.pem");
  // The key is made fresh for each run, and openssl must be on the path. An exit code other than 0
  // stops the set-up before the file is read.
  QCOMPARE(
      RunProgram({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", sa}),
      0);
  FKeyPem = ReadFile(sa);
  FRecord = FServers->File("google.jsonl");
  // The at- prefix and the impersonable account serve signInSendsAsServiceAccount, which looks for
  // both in the emulator's record.
  FEmulator = std::make_unique<GoogleEmulatorPeer>(
      GoogleEmulatorOptions{cert,
                            key,
                            FRecord,
                            {{kAccount, sa, kKid}},
                            {"--project", "demo-project", "--accept-token-prefix", "at-", "--impersonable", kTarget}},
      FServers->Path());
  FOAuth = std::make_unique<TOAuthServer>(cert, key, *FServers);
  FOAuthRecord = FOAuth->Record;
  FOAuthBase = FOAuth->Base;
  FOAuthHttpBase = FOAuth->HttpBase;
}

// Undoes the set-up: the dispatcher is shut down before it is taken out of use, and the servers go
// before the directory they were started with.
void TSourcesTest::cleanupTestCase() {
  FDispatcher->Shutdown();
  qorSetMainThreadDispatcher(nullptr);
  FOAuth.reset();
  FEmulator.reset();
  FServers.reset();
}

// Each row names the variable to set, the file's content and the words expected after "found:".
// The credentials hold placeholder values, because these rows only look and never send.
void TSourcesTest::foundSaysWhatTheLookupFinds_data() {
  QTest::addColumn<QString>("variable");  // "" none, "GAC" or "CLOUDSDK"
  QTest::addColumn<QString>("content");   // of the file it names; "" no file
  QTest::addColumn<QString>("found");

  const QString user = R"({"type": "authorized_user", "client_id": "c", "client_secret": "s", "refresh_token": "r"})";
  const QString account = R"({"type": "service_account", "client_email": "a@b.example", "private_key": "k"})";
  QTest::newRow("gcloud's user") << "CLOUDSDK" << user << "authorized user from gcloud";
  QTest::newRow("the variable's account") << "GAC" << account << "service account from GOOGLE_APPLICATION_CREDENTIALS";
  // With neither variable set the lookup ends at the metadata server, and the address in the text
  // is the one Env puts in.
  QTest::newRow("nothing set") << ""
                               << ""
                               << "metadata server at 127.0.0.1:9, if on Google Cloud";
  QTest::newRow("a type not taken") << "GAC"
                                    << R"({"type": "odd_account"})"
                                    << "nothing usable";
  // The variable is set but no file is written. The expected text shows that a named file that
  // cannot be read ends the lookup, which does not go on to the metadata server as in the row
  // where nothing is set.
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
  // One path serves both variables: CLOUDSDK_CONFIG names the gcloud directory, in which the
  // lookup expects this file name, while GOOGLE_APPLICATION_CREDENTIALS names the file itself.
  const std::string file = folder.File("gcloud/application_default_credentials.json");
  if (variable == "CLOUDSDK") values["CLOUDSDK_CONFIG"] = folder.File("gcloud");
  if (variable == "GAC") values["GOOGLE_APPLICATION_CREDENTIALS"] = file;
  if (!content.isEmpty()) {
    std::filesystem::create_directories(folder.File("gcloud"));
    WriteFile(file, content.toStdString());
  }
  // The file and the variables have to be in place before the window is made, since the label is
  // read straight afterwards with no further step.
  auto window = MakeWindowIn(folder, std::make_unique<TFakeComponent>(), Env(folder, values));
  QCOMPARE(window->lblADC->text(), QStringLiteral("Application Default Credentials (found: %1)").arg(found));
  // The whole finding, the file or the reason, is in the tool tip.
  QVERIFY2(!window->lblADC->toolTip().isEmpty(), qPrintable(window->lblADC->text()));
  // For a type that is not taken the label only says "nothing usable", so the tool tip has to name
  // the type that was refused.
  if (variable == "GAC" && content.contains("odd_account"))
    QVERIFY2(window->lblADC->toolTip().contains("odd_account"), qPrintable(window->lblADC->toolTip()));
}

void TSourcesTest::defaultCredentialsSend() {
  TAppTestFolder folder;
  const std::string file = folder.File("sa.json");
  // token_uri points at the emulator, so the token exchange goes there and not to Google.
  WriteFile(file, nlohmann::json{{"type", "service_account"},
                                 {"project_id", "demo-project"},
                                 {"private_key_id", kKid},
                                 {"private_key", FKeyPem},
                                 {"client_email", kAccount},
                                 {"token_uri", FEmulator->Base() + "/token"}}
                      .dump());
  // The record does not exist until something has been written to it, for instance when this test
  // is run alone, and file_size would throw then; hence the 0.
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
  // Exactly one exchange and, below, one send: a repeated request would fail here even though the
  // log shows success.
  QCOMPARE(tokens.size(), size_t(1));
  // This grant type belongs to a signed assertion, so it shows that the service account's key from
  // the file was used.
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
    // The inner scope destroys the first window before the second is made, so the second can know
    // the values only from the settings file.
    auto window = MakeWindowIn(folder, std::make_unique<TFakeComponent>(), env);
    window->txtImpersonate->setText("target@demo-project.iam.gserviceaccount.com");
    // The caption toggles the box as the box's own would.
    QTest::mouseClick(window->lblADC, Qt::LeftButton);
    QVERIFY(window->chkADC->isChecked());
    QCOMPARE(window->Pellucast().GoogleCloudOptions().ADC().ImpersonateServiceAccount(),
             std::string("target@demo-project.iam.gserviceaccount.com"));
    // Closing is the step by which the fields reach the settings file, so its result is checked
    // before the next window reads them.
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
  // Emptied fields must leave no key at all, which is why the test asks ValueExists; reading an
  // empty value would not tell the two cases apart.
  const TqorIniFile ini(folder.SettingsFile());
  QVERIFY(!ini.ValueExists("CREDENTIALS", "SendAsServiceAccount"));
  QVERIFY(!ini.ValueExists("CREDENTIALS", "ApplicationDefault"));
}

// An account to send as is entered while the Service Account tab is in front and the default
// credentials are not ticked. That route cannot act for another account, so the window must refuse
// with one message box.
void TSourcesTest::sendAsServiceAccountNeedsTheLookupsRoute() {
  TAppTestFolder folder;
  TFakeComponent* fake = nullptr;
  // The window owns the fake, and this plain pointer to it is good only as long as the window
  // lives.
  auto window = MakeWindow(folder, &fake);
  window->show();
  window->PageControl1->setCurrentWidget(window->tabServiceAccount);
  window->txtProject->setText("demo-project");
  window->txtImpersonate->setText("target@demo-project.iam.gserviceaccount.com");
  const QStringList boxes = CatchMessageBoxes([&] { QTest::mouseClick(window->btnSendMessage, Qt::LeftButton); });
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(boxes[0].contains("OAuth2 sign-in") && boxes[0].contains("Nothing was sent"), qPrintable(boxes[0]));
  // The refusal comes before the component is called, so nothing could have gone out.
  QVERIFY(fake->Calls().empty());
}

// With nothing but a Google account: the stored sign-in (refreshed at the
// authorization server) asks IAM Credentials for the service account's
// token, and FCM gets that one.
void TSourcesTest::signInSendsAsServiceAccount() {
  TAppTestFolder folder;
  // Written before the window exists, so that it starts up with a sign-in already stored and needs
  // no browser.
  WriteFile(folder.SettingsFile(), "[OAUTH2]\nClientId=client-1\nToken=1//stored-refresh-token\n");
  const size_t offset = std::filesystem::exists(FRecord) ? std::filesystem::file_size(FRecord) : 0;
  auto window =
      MakeWindowIn(folder,
                   std::make_unique<TPellucastComponentOf<TEmulatorFCMClient>>(
                       std::make_unique<TEmulatorFCMClient>(FEmulator->Base(), FOAuthBase, FOAuthHttpBase, FCAFile)),
                   Env(folder, {}));
  window->show();
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  window->txtProject->setText("demo-project");
  window->txtImpersonate->setText(QString::fromStdString(kTarget));
  bool ended = false;
  // The wait is inside the lambda so that a box opened at any time during the send is caught, not
  // only one opened by the click. The result goes into ended and is checked outside, because a
  // QVERIFY in the lambda would return from the lambda alone.
  const QStringList boxes = CatchMessageBoxes([&] {
    QTest::mouseClick(window->btnSendMessage, Qt::LeftButton);
    ended = WaitForSendEnd(*window);
  });
  QVERIFY(ended);
  QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
  QVERIFY2(window->memoLog->toPlainText().contains("\"name\": \"projects/demo-project/messages/"),
           qPrintable(window->memoLog->toPlainText()));
  const auto iam = Records(FRecord, "iam", offset);
  QCOMPARE(iam.size(), size_t(1));
  QCOMPARE(iam[0].value("email", ""), kTarget);
  // The token shown to IAM carries the prefix of the user's own access token, so the refreshed
  // sign-in was what asked for the target's token.
  QVERIFY2(iam[0].value("source_token", "").starts_with("at-"), iam[0].dump().c_str());
  const auto sends = Records(FRecord, "send", offset);
  QCOMPARE(sends.size(), size_t(1));
  QCOMPARE(sends[0].value("status", 0), 200);
  // FCM never saw the user's own token.
  QVERIFY2(sends[0].dump().find("at-") == std::string::npos, sends[0].dump().c_str());
}

void TSourcesTest::proxyFieldsKeptPasswordProtected() {
  TAppTestFolder folder;
  const TqorGoogleEnvironment env = Env(folder, {});
  {
    auto window = MakeWindowIn(folder, std::make_unique<TFakeComponent>(), env);
    window->cmbProxyMode->setCurrentIndex(1);
    // The URL carries the user name only; the password has a field of its own, which lets it be
    // stored apart and protected.
    window->txtProxyURL->setText("http://alice@proxy.example:3128");
    window->txtNoProxy->setText("localhost,.internal.example");
    window->txtProxyPassword->setText("pw-s3cret");
    QVERIFY(CloseWindow(*window));
  }
  // The raw text of the file is searched, so the password would be found under whatever key it had
  // been written.
  const std::string text = ReadFile(folder.SettingsFile());
  QVERIFY2(text.find("pw-s3cret") == std::string::npos, text.c_str());
  const TqorIniFile ini(folder.SettingsFile());
  QCOMPARE(ini.ReadString("PROXY", "Mode"), std::string("manual"));
  QCOMPARE(ini.ReadString("PROXY", "URL"), std::string("http://alice@proxy.example:3128"));
  // Unprotecting the stored value must give the password back; its absence from the file alone
  // would also be true had it been lost.
  QCOMPARE(qorUnprotectText(ini.ReadString("PROXY", "Password")), std::string("pw-s3cret"));
  auto window = MakeWindowIn(folder, std::make_unique<TFakeComponent>(), env);
  QCOMPARE(window->cmbProxyMode->currentIndex(), 1);
  QCOMPARE(window->txtNoProxy->text(), QStringLiteral("localhost,.internal.example"));
  QCOMPARE(window->txtProxyPassword->text(), QStringLiteral("pw-s3cret"));
  // What the window says of the route names the user, never the password.
  QVERIFY2(window->lblProxyRoute->text().contains("alice@proxy.example:3128"),
           qPrintable(window->lblProxyRoute->text()));
  QVERIFY(!window->lblProxyRoute->text().contains("pw-s3cret"));
}

// The modes are the combo box's indexes: 0 takes the environment's proxy, 1 the fields, 2 none. An
// empty host means that FCM is reached directly.
void TSourcesTest::proxyChoiceOfEachMode_data() {
  QTest::addColumn<int>("mode");
  QTest::addColumn<QString>("url");
  QTest::addColumn<QString>("noProxy");
  QTest::addColumn<QString>("host");  // of the proxy FCM goes through; "" direct

  QTest::newRow("the environment's") << 0 << ""
                                     << ""
                                     << "env-proxy.example";
  // This row's columns differ from the one above only in the host; the word "exempt" in its name
  // makes the test set NO_PROXY, so renaming the row changes what it tests.
  QTest::newRow("the environment's, FCM exempt") << 0 << ""
                                                 << ""
                                                 << "";
  QTest::newRow("entered") << 1 << "socks5h://bob@socks.example:1080"
                           << ""
                           << "socks.example";
  // The leading dot exempts every host under googleapis.com. The host fcm.googleapis.com falls
  // under it, so the proxy entered is passed by and the expected host is empty.
  QTest::newRow("entered, FCM exempt") << 1 << "socks5h://socks.example"
                                       << ".googleapis.com"
                                       << "";
  QTest::newRow("none, the environment set") << 2 << ""
                                             << ""
                                             << "";
}

void TSourcesTest::proxyChoiceOfEachMode() {
  QFETCH(int, mode);
  QFETCH(QString, url);
  QFETCH(QString, noProxy);
  QFETCH(QString, host);
  TAppTestFolder folder;
  // HTTPS_PROXY is set for every row, so modes 1 and 2 also prove that the environment is ignored
  // when it was not chosen.
  TqorEnvironment proxyEnv = {{"HTTPS_PROXY", "http://env-proxy.example:3128"}};
  if (QString(QTest::currentDataTag()).contains("exempt") && mode == 0) proxyEnv["NO_PROXY"] = "fcm.googleapis.com";
  auto fake = std::make_unique<TFakeComponent>();
  // Kept because the window takes the fake over below, and the test still has to ask it which
  // proxy it was given.
  TFakeComponent* component = fake.get();
  // Answers with an empty JSON object, so the send ends without a network and none of the example
  // proxies is ever contacted.
  component->OnSend = [](const std::string&, const std::string&) { return std::string("{}"); };
  auto window = MakeWindowIn(folder, std::move(fake), Env(folder, {}), proxyEnv);
  window->show();
  window->cmbProxyMode->setCurrentIndex(mode);
  window->txtProxyURL->setText(url);
  window->txtNoProxy->setText(noProxy);
  window->PageControl1->setCurrentWidget(window->tabOAuth2);
  window->txtProject->setText("demo-project");
  QTest::mouseClick(window->btnSendMessage, Qt::LeftButton);
  QVERIFY(WaitForSendEnd(*window));
  // The choice depends on the host of the URL asked about, so any path will do. For "entered" this
  // gives socks.example and Enabled is true; for "entered, FCM exempt" Enabled is false.
  const TqorTCPProxy_Options used = component->Proxy().For(std::string(qorGoogleFCMBaseURL) + "/v1/projects/x");
  QCOMPARE(used.Enabled(), !host.isEmpty());
  if (!host.isEmpty()) QCOMPARE(QString::fromStdString(used.Host()), host);
  // The label must agree with the choice the component was given: it begins with "FCM: direct"
  // exactly when no host is expected.
  QCOMPARE(window->lblProxyRoute->text().startsWith("FCM: direct"), host.isEmpty());
}

void TSourcesTest::sendThroughTunnellingProxy() {
  TAppTestFolder folder;
  const std::string proxyRecord = FServers->File("proxy.jsonl");
  // The proxy is a process of its own that asks for a login and keeps its own record, apart from
  // the emulator's, so each side of the tunnel can be checked.
  PeerProcess proxy({PeerPython(), PeerScript("proxy_peer.py"), "--mode", "connect", "--username", "carol",
                     "--password", "tunnel-pw", "--record", proxyRecord},
                    FServers->Path());
  const size_t offset = std::filesystem::exists(FRecord) ? std::filesystem::file_size(FRecord) : 0;
  auto window = MakeWindowIn(folder,
                             std::make_unique<TPellucastComponentOf<TEmulatorFCMClient>>(
                                 std::make_unique<TEmulatorFCMClient>(FEmulator->Base(), "", "", FCAFile)),
                             Env(folder, {}));
  window->show();
  window->txtProject->setText("demo-project");
  window->txtJWTClientEmail->setText(QString::fromStdString(kAccount));
  window->txtJWTPrivateKeyId->setText(QString::fromStdString(kKid));
  window->memoJWTPrivateKey->setPlainText(QString::fromStdString(FKeyPem).trimmed());
  window->cmbProxyMode->setCurrentIndex(1);
  // The port is known only once the proxy runs, so the URL is put together here, again with the
  // user name but no password.
  window->txtProxyURL->setText(QStringLiteral("http://carol@127.0.0.1:%1").arg(proxy.Port()));
  window->txtProxyPassword->setText("tunnel-pw");
  QTest::mouseClick(window->btnSendMessage, Qt::LeftButton);
  QVERIFY(WaitForSendEnd(*window));
  QVERIFY2(window->memoLog->toPlainText().contains("\"name\": \"projects/demo-project/messages/"),
           qPrintable(window->memoLog->toPlainText()));
  // The emulator got the send exactly once; the proxy's record, read next, shows the way it took.
  QCOMPARE(Records(FRecord, "send", offset).size(), size_t(1));
  // The exchange and the send (one connection to the emulator) went
  // through the proxy, logged in.
  std::istringstream lines(ReadFile(proxyRecord));
  std::vector<nlohmann::json> tunnels;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) tunnels.push_back(nlohmann::json::parse(line));
  // Without this check the loop below would pass with no tunnel at all, as it would if the proxy
  // had been bypassed.
  QVERIFY(!tunnels.empty());
  for (const auto& t : tunnels) {
    QCOMPARE(t.value("auth_user", ""), std::string("carol"));
    QCOMPARE(t.value("auth_ok", false), true);
    // The target is the emulator's port, so the tunnel led to it and not to some other server.
    QCOMPARE(t.value("target_port", 0), FEmulator->Port());
    QCOMPARE(t.value("result", ""), std::string("ok"));
  }
  // The log is shown to the user, so the proxy's password must not turn up in it even after a send
  // that used it.
  QVERIFY(window->memoLog->toPlainText().indexOf("tunnel-pw") < 0);
}

// Supplies main with the application object the widgets need. The moc file is included below
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TSourcesTest)
#include "sources_test.moc"
