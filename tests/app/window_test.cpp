// The window: its controls, captions, sizes and defaults, the mirroring of
// the fields into the component's options, the exception guard, and the
// key-file command.

#include <QAbstractButton>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTabWidget>
#include <QtTest>

#include "app/PellucastFiles.h"
#include "app_test_support.h"

class TWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void controls_data();
  void controls();
  void window();
  void componentSettings();
  void defaultPayload();
  void mirroring_data();
  void mirroring();
  void mirroringPrivateKey();
  void settingsFileName_data();
  void settingsFileName();
  void guardShowsMessageAndKeepsWindow();
  void keyFileCommand();
  void keyFileWithoutProjectId();
  void keyFileCommandCancelled();
  void keyFileDialogFilter();
  void privateKeyCheckedAsEntered_data();
  void privateKeyCheckedAsEntered();
  void keyFileWithoutPEMKeyIsRefused();
  void boxTextsCanBeSelected();
};

void TWindowTest::controls_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("caption");
  QTest::addColumn<int>("width");
  QTest::addColumn<int>("height");
  // 0 = not fixed by the window's table.
  QTest::newRow("pnlTop") << "pnlTop"
                          << "QFrame"
                          << "" << 500 << 158;
  QTest::newRow("PageControl1") << "PageControl1"
                                << "QTabWidget"
                                << "" << 0 << 0;
  QTest::newRow("RadioGroup2") << "RadioGroup2"
                               << "QGroupBox"
                               << "Google API" << 0 << 0;
  QTest::newRow("Label2") << "Label2"
                          << "QLabel"
                          << "Client Id" << 0 << 0;
  QTest::newRow("txtClientId") << "txtClientId"
                               << "QLineEdit"
                               << "" << 285 << 0;
  QTest::newRow("Label3") << "Label3"
                          << "QLabel"
                          << "Client Secret" << 0 << 0;
  QTest::newRow("txtClientSecret") << "txtClientSecret"
                                   << "QLineEdit"
                                   << "" << 285 << 0;
  QTest::newRow("Label8") << "Label8"
                          << "QLabel"
                          << "Client Email:" << 0 << 0;
  QTest::newRow("txtJWTClientEmail") << "txtJWTClientEmail"
                                     << "QLineEdit"
                                     << "" << 390 << 0;
  QTest::newRow("Label9") << "Label9"
                          << "QLabel"
                          << "Private Key Id:" << 0 << 0;
  QTest::newRow("txtJWTPrivateKeyId") << "txtJWTPrivateKeyId"
                                      << "QLineEdit"
                                      << "" << 390 << 0;
  QTest::newRow("Label10") << "Label10"
                           << "QLabel"
                           << "Private Key:" << 0 << 0;
  QTest::newRow("memoJWTPrivateKey") << "memoJWTPrivateKey"
                                     << "QPlainTextEdit"
                                     << "" << 318 << 53;
  QTest::newRow("btnLoadJSONSettings") << "btnLoadJSONSettings"
                                       << "QPushButton"
                                       << "Load JSON Settings" << 66 << 53;
  QTest::newRow("pnlPublisher") << "pnlPublisher"
                                << "QFrame"
                                << "" << 500 << 266;
  QTest::newRow("Label1") << "Label1"
                          << "QLabel"
                          << "Project-id" << 0 << 0;
  QTest::newRow("txtProject") << "txtProject"
                              << "QLineEdit"
                              << "" << 153 << 0;
  QTest::newRow("Label4") << "Label4"
                          << "QLabel"
                          << "Payload" << 0 << 0;
  QTest::newRow("memoPayload") << "memoPayload"
                               << "QPlainTextEdit"
                               << "" << 401 << 169;
  QTest::newRow("btnSendMessage") << "btnSendMessage"
                                  << "QPushButton"
                                  << "Send Message" << 97 << 25;
  QTest::newRow("memoLog") << "memoLog"
                           << "QPlainTextEdit"
                           << "" << 506 << 399;
}

void TWindowTest::controls() {
  QFETCH(QString, name);
  QFETCH(QString, kind);
  QFETCH(QString, caption);
  QFETCH(int, width);
  QFETCH(int, height);
  TAppTestFolder folder;
  auto window = MakeWindow(folder);
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));

  auto* w = window->findChild<QWidget*>(name);
  QVERIFY2(w, qPrintable("no control named " + name));
  QVERIFY2(w->inherits(kind.toLatin1().constData()), w->metaObject()->className());
  if (auto* label = qobject_cast<QLabel*>(w)) QCOMPARE(label->text(), caption);
  if (auto* button = qobject_cast<QAbstractButton*>(w)) QCOMPARE(button->text(), caption);
  if (auto* group = qobject_cast<QGroupBox*>(w)) QCOMPARE(group->title(), caption);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) QCOMPARE(edit->text(), QString());
  if (width) QCOMPARE(w->width(), width);
  if (height) QCOMPARE(w->height(), height);
}

void TWindowTest::window() {
  TAppTestFolder folder;
  auto window = MakeWindow(folder);
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  QCOMPARE(window->windowTitle(), QStringLiteral("Google Pub/Sub API Client"));
  QCOMPARE(window->size(), QSize(506, 835));
  QCOMPARE(window->PageControl1->count(), 2);
  QCOMPARE(window->PageControl1->tabText(0), QStringLiteral("OAuth2"));
  QCOMPARE(window->PageControl1->widget(0), window->tabOAuth2);
  QCOMPARE(window->PageControl1->tabText(1), QStringLiteral("Service Account"));
  QCOMPARE(window->PageControl1->currentWidget(), window->tabServiceAccount);
  QCOMPARE(window->txtClientSecret->echoMode(), QLineEdit::Password);
  // The panels stack from the top with their margins; the log takes the rest.
  QCOMPARE(window->pnlTop->geometry(), QRect(3, 3, 500, 158));
  QCOMPARE(window->pnlPublisher->geometry(), QRect(3, 167, 500, 266));
  QCOMPARE(window->memoLog->geometry(), QRect(0, 436, 506, 399));
  QCOMPARE(window->PageControl1->geometry(), window->pnlTop->contentsRect());
  QVERIFY(window->memoLog->toPlainText().isEmpty());
  // The key-file button sits right of the key memo; send at the lower right.
  QVERIFY(window->btnLoadJSONSettings->x() >= window->memoJWTPrivateKey->geometry().right());
  const QRect send = window->btnSendMessage->geometry();
  QVERIFY(send.right() >= window->pnlPublisher->width() - 12);
  QVERIFY(send.bottom() >= window->pnlPublisher->height() - 12);
  // Centred on the screen.
  const QRect screen = window->screen()->availableGeometry();
  const QPoint offCentre = window->frameGeometry().center() - screen.center();
  QVERIFY2(offCentre.manhattanLength() <= 2, qPrintable(QString("%1,%2").arg(offCentre.x()).arg(offCentre.y())));
}

void TWindowTest::componentSettings() {
  // The window's stored settings override the component's own defaults.
  TAppTestFolder folder;
  auto window = MakeWindow(folder, qorMakePellucastComponent());
  const auto& o = window->Pellucast().GoogleCloudOptions();
  QCOMPARE(o.Authentication(), gcaOAuth2);
  QCOMPARE(o.JWT().Algorithm(), jwtRS256);
  QCOMPARE(o.JWT().API_Endpoint(), std::string("https://fcm.googleapis.com/"));
  QCOMPARE(o.JWT().Expiry(), 3600);
  QCOMPARE(o.OAuth2().LocalIP(), std::string("127.0.0.1"));
  QCOMPARE(o.OAuth2().LocalPort(), 8554);
  QCOMPARE(window->Pellucast().LogFile().Enabled(), false);
}

void TWindowTest::defaultPayload() {
  TAppTestFolder folder;
  auto window = MakeWindow(folder);
  const std::string expected =
      "{\r\n"
      "  \"message\": {\r\n"
      "    \"topic\": \"news\",\r\n"
      "    \"notification\": {\r\n"
      "      \"title\": \"Breaking News\",\r\n"
      "      \"body\": \"New news story available.\"\r\n"
      "    },\r\n"
      "    \"data\": {\r\n"
      "      \"story_id\": \"story_12345\"\r\n"
      "    }\r\n"
      "  }\r\n"
      "}\r\n";
  QCOMPARE(qorMemoText(*window->memoPayload), expected);
  QCOMPARE(window->memoPayload->document()->blockCount(), 12);
}

void TWindowTest::mirroring_data() {
  QTest::addColumn<QString>("field");
  QTest::addColumn<QString>("text");
  for (const char* text : {"sender@demo.iam.example", ""}) {
    for (const char* field : {"txtClientId", "txtClientSecret", "txtJWTClientEmail", "txtJWTPrivateKeyId"}) {
      QTest::addRow("%s=%s", field, text) << field << text;
    }
  }
}

void TWindowTest::mirroring() {
  QFETCH(QString, field);
  QFETCH(QString, text);
  TAppTestFolder folder;
  auto window = MakeWindow(folder, qorMakePellucastComponent());
  auto* edit = window->findChild<QLineEdit*>(field);
  QVERIFY(edit);
  // Typed by the operator, then set to the row's text by the program.
  edit->setFocus();
  QTest::keyClicks(edit, QStringLiteral("typed"));
  edit->setText(text);

  const auto& o = window->Pellucast().GoogleCloudOptions();
  const std::string want = text.toStdString();
  const std::map<QString, std::string> mirrored = {{"txtClientId", o.OAuth2().ClientId()},
                                                   {"txtClientSecret", o.OAuth2().ClientSecret()},
                                                   {"txtJWTClientEmail", o.JWT().ClientEmail()},
                                                   {"txtJWTPrivateKeyId", o.JWT().PrivateKeyId()}};
  QCOMPARE(mirrored.at(field), want);
  // The email is the subject too, so a service-account send exchanges.
  if (field == "txtJWTClientEmail")
    QCOMPARE(o.JWT().Subject(), want);
  else
    QCOMPARE(o.JWT().Subject(), std::string());
}

void TWindowTest::mirroringPrivateKey() {
  TAppTestFolder folder;
  auto window = MakeWindow(folder, qorMakePellucastComponent());
  window->memoJWTPrivateKey->setPlainText("-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----");
  QCOMPARE(window->Pellucast().GoogleCloudOptions().JWT().PrivateKey().Lines(),
           (std::vector<std::string>{"-----BEGIN PRIVATE KEY-----", "QUJD", "-----END PRIVATE KEY-----"}));
  window->memoJWTPrivateKey->clear();
  QVERIFY(window->Pellucast().GoogleCloudOptions().JWT().PrivateKey().Empty());
}

void TWindowTest::settingsFileName_data() {
  QTest::addColumn<QString>("exe");
  QTest::addColumn<QString>("ini");
  QTest::newRow("no extension") << "/opt/p/pellucast"
                                << "/opt/p/pellucast.ini";
  QTest::newRow("extension replaced") << "/opt/p/Pellucast.exe"
                                      << "/opt/p/Pellucast.ini";
  QTest::newRow("last extension only") << "/opt/p/pellucast.1.2"
                                       << "/opt/p/pellucast.1.ini";
  QTest::newRow("dot in a folder") << "/opt/p.d/pellucast"
                                   << "/opt/p.d/pellucast.ini";
  QTest::newRow("hidden file") << "/opt/p/.pellucast"
                               << "/opt/p/.pellucast.ini";
}

void TWindowTest::settingsFileName() {
  QFETCH(QString, exe);
  QFETCH(QString, ini);
  QCOMPARE(QString::fromStdString(qorSettingsFileNameFor(exe.toStdString())), ini);
}

void TWindowTest::guardShowsMessageAndKeepsWindow() {
  TAppTestFolder folder;
  auto window = MakeWindow(folder);
  window->show();
  bool ranAfter = false;
  const QStringList boxes = CatchMessageBoxes([&] {
    QVERIFY(!window->Guarded([] { throw Exception("Cannot connect to server."); }));
    ranAfter = window->Guarded([] {});
  });
  QCOMPARE(boxes, QStringList{"Cannot connect to server."});
  QVERIFY(ranAfter);
  QVERIFY(window->isVisible());
}

void TWindowTest::keyFileCommand() {
  TAppTestFolder folder;
  const std::string pem = MakeRSAKeyPEM(folder);
  const std::string file =
      WriteKeyFile(folder, "sa.json", "demo-project", "sender@demo-project.iam.gserviceaccount.com", "kid-1", pem);
  QString filterSeen;
  // The program's own component reads the key file.
  auto window = MakeWindow(folder, qorMakePellucastComponent(), [&](QWidget*, const QString& filter) {
    filterSeen = filter;
    return QString::fromStdString(file);
  });
  window->txtClientId->setText("kept");
  QTest::mouseClick(window->btnLoadJSONSettings, Qt::LeftButton);

  QCOMPARE(filterSeen, QStringLiteral("JSON Files (*.json)"));
  QCOMPARE(window->txtProject->text(), QStringLiteral("demo-project"));
  QCOMPARE(window->txtJWTClientEmail->text(), QStringLiteral("sender@demo-project.iam.gserviceaccount.com"));
  QCOMPARE(window->txtJWTPrivateKeyId->text(), QStringLiteral("kid-1"));
  QCOMPARE(qorMemoText(*window->memoJWTPrivateKey), TqorStringList(qorSplitLines(pem)).Text());
  const auto& options = window->Pellucast().GoogleCloudOptions();
  QCOMPARE(options.JWT().Subject(), std::string("sender@demo-project.iam.gserviceaccount.com"));
  QCOMPARE(options.JWT().PrivateKey().Lines(), qorSplitLines(pem));
  // Neither the mode nor the tab changes; other fields stay.
  QCOMPARE(window->PageControl1->currentWidget(), window->tabServiceAccount);
  QCOMPARE(options.Authentication(), gcaOAuth2);
  QCOMPARE(window->txtClientId->text(), QStringLiteral("kept"));
}

void TWindowTest::keyFileWithoutProjectId() {
  TAppTestFolder folder;
  // Real keys: a key file whose key is no PEM private key is refused.
  const std::string pem = MakeRSAKeyPEM(folder);
  const std::string first = WriteKeyFile(folder, "a.json", "first-project", "a@x.example", "kid-a", pem);
  const std::string second = WriteKeyFile(folder, "b.json", "", "b@x.example", "kid-b", pem);
  std::string next;
  auto window = MakeWindow(folder, qorMakePellucastComponent(),
                           [&](QWidget*, const QString&) { return QString::fromStdString(next); });

  // None loaded yet with a project id: the field is emptied.
  window->txtProject->setText("typed-project");
  next = second;
  QTest::mouseClick(window->btnLoadJSONSettings, Qt::LeftButton);
  QCOMPARE(window->txtProject->text(), QString());
  QCOMPARE(window->txtJWTClientEmail->text(), QStringLiteral("b@x.example"));

  // Later, the project id of the last file that had one.
  next = first;
  QTest::mouseClick(window->btnLoadJSONSettings, Qt::LeftButton);
  window->txtProject->setText("typed-project");
  next = second;
  QTest::mouseClick(window->btnLoadJSONSettings, Qt::LeftButton);
  QCOMPARE(window->txtProject->text(), QStringLiteral("first-project"));
  QCOMPARE(window->txtJWTPrivateKeyId->text(), QStringLiteral("kid-b"));
}

void TWindowTest::keyFileCommandCancelled() {
  TAppTestFolder folder;
  int asked = 0;
  auto window = MakeWindow(folder, std::make_unique<TFakeComponent>(), [&](QWidget*, const QString&) {
    ++asked;
    return QString();
  });
  window->txtProject->setText("stays");
  window->txtJWTClientEmail->setText("stays@x.example");
  QTest::mouseClick(window->btnLoadJSONSettings, Qt::LeftButton);
  QCOMPARE(asked, 1);
  QCOMPARE(window->txtProject->text(), QStringLiteral("stays"));
  QCOMPARE(window->txtJWTClientEmail->text(), QStringLiteral("stays@x.example"));

  // A file that cannot be opened: the guard's box, nothing changed.
  TFRMPellucast* w = nullptr;
  auto missing = MakeWindow(folder, qorMakePellucastComponent(), [&](QWidget*, const QString&) {
    return QString::fromStdString(folder.File("missing.json"));
  });
  w = missing.get();
  w->txtProject->setText("stays");
  const QStringList boxes = CatchMessageBoxes([&] { QTest::mouseClick(w->btnLoadJSONSettings, Qt::LeftButton); });
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(boxes[0].contains("missing.json"), qPrintable(boxes[0]));
  QCOMPARE(w->txtProject->text(), QStringLiteral("stays"));
}

void TWindowTest::keyFileDialogFilter() {
  // The window's own dialog: a file dialog filtering on *.json; cancelling
  // it changes nothing.
  TAppTestFolder folder;
  auto window = MakeWindow(folder, qorMakePellucastComponent());
  window->show();
  QStringList filters;
  QTimer poll;
  poll.setInterval(10);
  connect(&poll, &QTimer::timeout, [&] {
    if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      filters = dialog->nameFilters();
      dialog->reject();
    }
  });
  poll.start();
  QTimer::singleShot(5000, [&] {
    if (auto* modal = QApplication::activeModalWidget()) modal->close();
  });
  QTest::mouseClick(window->btnLoadJSONSettings, Qt::LeftButton);
  poll.stop();
  QCOMPARE(filters, QStringList{"JSON Files (*.json)"});
  QCOMPARE(window->Pellucast().GoogleCloudOptions().JWT().ClientEmail(), std::string());
}

void TWindowTest::privateKeyCheckedAsEntered_data() {
  QTest::addColumn<QString>("key");
  QTest::addColumn<QString>("says");  // empty: the key is fine, nothing is said
  QTest::newRow("garbage") << "not a key at all"
                           << "It is not a PEM private key: expected the lines from \"-----BEGIN PRIVATE KEY-----\"";
  QTest::newRow("PEM frame, no key inside") << "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----"
                                            << "It is not a PEM private key";
  QTest::newRow("a public key") << "-----BEGIN PUBLIC KEY-----\nQUJD\n-----END PUBLIC KEY-----"
                                << "It is not a PEM private key";
  QTest::newRow("encrypted") << "-----BEGIN ENCRYPTED PRIVATE KEY-----\nQUJD\n-----END ENCRYPTED PRIVATE KEY-----"
                             << "encrypted private key";
  QTest::newRow("EC key") << "ec"
                          << "not an RSA key";
  QTest::newRow("RSA key") << "rsa"
                           << "";
}

void TWindowTest::privateKeyCheckedAsEntered() {
  // Pasted or typed: the line under the key says at once what is wrong and
  // what was expected; Send then refuses to send with it.
  QFETCH(QString, key);
  QFETCH(QString, says);
  TAppTestFolder folder;
  TFakeComponent* fake = nullptr;
  auto window = MakeWindow(folder, &fake);
  window->show();
  QString text = key;
  if (key == "rsa") text = QString::fromStdString(MakeRSAKeyPEM(folder));
  if (key == "ec") {
    QCOMPARE(RunProgram({"openssl", "genpkey", "-quiet", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-out", folder.File("ec.pem")}),
             0);
    text = QString::fromStdString(ReadFile(folder.File("ec.pem")));
  }
  QVERIFY(!window->lblKeyCheck->isVisible());
  window->memoJWTPrivateKey->setPlainText(text);
  window->txtProject->setText("p");
  const QStringList boxes = CatchMessageBoxes([&] {
    QTest::mouseClick(window->btnSendMessage, Qt::LeftButton);
    QVERIFY(WaitForSendEnd(*window));
  });
  if (says.isEmpty()) {
    QVERIFY(!window->lblKeyCheck->isVisible());
    QCOMPARE(boxes, QStringList());
    QCOMPARE(fake->Calls().size(), size_t(1));
    return;
  }
  QVERIFY(window->lblKeyCheck->isVisible());
  QVERIFY2(window->lblKeyCheck->toolTip().contains(says), qPrintable(window->lblKeyCheck->toolTip()));
  QVERIFY(!window->lblKeyCheck->text().isEmpty());
  QVERIFY(window->lblKeyCheck->fontMetrics().horizontalAdvance(window->lblKeyCheck->text()) <=
          window->lblKeyCheck->width());
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(boxes[0].contains(says) && boxes[0].endsWith("Nothing was sent."), qPrintable(boxes[0]));
  QVERIFY(fake->Calls().empty());
  // Cleared: nothing to say.
  window->memoJWTPrivateKey->clear();
  QVERIFY(!window->lblKeyCheck->isVisible());
}

void TWindowTest::keyFileWithoutPEMKeyIsRefused() {
  // The key file's other members are right, its key is not: the box says so
  // and nothing of the file is taken.
  TAppTestFolder folder;
  const std::string file = WriteKeyFile(folder, "sa.json", "other-project", "new@x.example", "kid-new", "KEY-NEW");
  auto window = MakeWindow(folder, qorMakePellucastComponent(),
                           [&](QWidget*, const QString&) { return QString::fromStdString(file); });
  window->show();
  window->txtProject->setText("kept-project");
  window->txtJWTClientEmail->setText("kept@x.example");
  const QStringList boxes = CatchMessageBoxes([&] { QTest::mouseClick(window->btnLoadJSONSettings, Qt::LeftButton); });
  QCOMPARE(boxes.size(), 1);
  QVERIFY2(
      boxes[0].contains(QString::fromStdString(file)) && boxes[0].contains("It is not a PEM private key: expected"),
      qPrintable(boxes[0]));
  QCOMPARE(window->txtProject->text(), QStringLiteral("kept-project"));
  QCOMPARE(window->txtJWTClientEmail->text(), QStringLiteral("kept@x.example"));
  QCOMPARE(window->memoJWTPrivateKey->toPlainText(), QString());
  const auto& jwt = window->Pellucast().GoogleCloudOptions().JWT();
  QCOMPARE(jwt.ClientEmail(), std::string("kept@x.example"));
  QVERIFY(jwt.PrivateKey().Empty());
  QCOMPARE(jwt.ProjectId(), std::string());
}

void TWindowTest::boxTextsCanBeSelected() {
  // A path or a reason in a box can be copied out.
  TAppTestFolder folder;
  auto window = MakeWindow(folder);
  window->show();
  Qt::TextInteractionFlags flags;
  QTimer poll;
  poll.setInterval(5);
  connect(&poll, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      flags = box->textInteractionFlags();
      box->done(QMessageBox::Ok);
    }
  });
  poll.start();
  window->Guarded([] { throw Exception("Cannot open file \"/x/y\". Permission denied"); });
  poll.stop();
  QVERIFY(flags.testFlag(Qt::TextSelectableByMouse));
}

QTEST_MAIN(TWindowTest)
#include "window_test.moc"
