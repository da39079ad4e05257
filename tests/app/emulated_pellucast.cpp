// The program's own run and window in a real X window, on the FCM component
// pointed at the test emulators, driven by a list of steps instead of a
// mouse (the display has no input tool):
//   emulated_pellucast GOOGLE_BASE OAUTH_BASE OAUTH_HTTP_BASE CA_FILE STEP...
// Steps: keyfile=PATH (the key-file command with PATH chosen), account=EMAIL
// (chosen in the drop-down), payload=PATH (the payload memo from a file),
// tab=oauth2|sa, send (waits for its end), close. A failed step, or an error
// box, ends the program with status 3 and says why on stderr.

#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "app/PellucastRun.h"
#include "app_test_support.h"

namespace {

struct TDriver {
  TFRMPellucast* Window = nullptr;
  QStringList Steps;
  std::shared_ptr<QString> Chosen = std::make_shared<QString>();

  [[noreturn]] static void Fail(const QString& Why) {
    std::fprintf(stderr, "emulated_pellucast: %s\n", qPrintable(Why));
    std::fflush(stderr);
    std::_Exit(3);
  }

  void Next() {
    if (Steps.isEmpty()) return;
    const QString step = Steps.takeFirst();
    const QString value = step.section('=', 1);
    std::fprintf(stderr, "step %s\n", qPrintable(step));
    if (step.startsWith("keyfile=")) {
      *Chosen = value;
      Window->btnLoadJSONSettings->click();
    } else if (step.startsWith("account=")) {
      auto* accounts = Window->cmbAccounts;
      const int i = accounts->findText(value);
      if (i < 0) Fail("no remembered account " + value);
      accounts->setCurrentIndex(i);
      emit accounts->activated(i);
    } else if (step.startsWith("payload=")) {
      Window->memoPayload->setPlainText(QString::fromStdString(ReadFile(value.toStdString())));
    } else if (step == "tab=oauth2") {
      Window->PageControl1->setCurrentWidget(Window->tabOAuth2);
    } else if (step == "tab=sa") {
      Window->PageControl1->setCurrentWidget(Window->tabServiceAccount);
    } else if (step == "send") {
      // The next step runs when this send has ended.
      Window->btnSendMessage->click();
      return;
    } else if (step == "close") {
      Window->close();
      return;
    } else {
      Fail("unknown step " + step);
    }
    QTimer::singleShot(0, Window, [this] { Next(); });
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s GOOGLE_BASE OAUTH_BASE OAUTH_HTTP_BASE CA_FILE STEP...\n", argv[0]);
    return 2;
  }
  const std::string google = argv[1], oauth = argv[2], oauthHttp = argv[3], ca = argv[4];
  TDriver driver;
  for (int i = 5; i < argc; ++i) driver.Steps << QString::fromLocal8Bit(argv[i]);
  TFRMPellucast::TSeams seams;
  seams.Component = [=] {
    return std::make_unique<TPellucastComponentOf<TEmulatorFCMClient>>(
        std::make_unique<TEmulatorFCMClient>(google, oauth, oauthHttp, ca));
  };
  seams.OpenFileDialog = [chosen = driver.Chosen](QWidget*, const QString&) { return *chosen; };
  int qtArgc = 1;
  return qorRunPellucast(qtArgc, argv, std::move(seams), [&driver](TFRMPellucast& Window) {
    driver.Window = &Window;
    // A free loopback port for the sign-in's redirect.
    Window.Pellucast().GoogleCloudOptions().OAuth2().SetLocalPort(0);
    QObject::connect(&Window, &TFRMPellucast::SendEnded, &Window, [&driver] { driver.Next(); });
    // An error box would wait for a click that never comes: say it and stop.
    auto* watch = new QTimer(&Window);  // owned by the window
    QObject::connect(watch, &QTimer::timeout, [] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
        TDriver::Fail("message box: " + box->text() + " " + box->informativeText());
    });
    watch->start(50);
    QTimer::singleShot(0, &Window, [&driver] { driver.Next(); });
  });
}
