// Test helper: opens and closes the window over and over, saving entries
// that alternate between two versions, until it is killed.
// Usage: app_save_helper <settings file> <protection folder>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "app_test_support.h"
#include "common/qorProtect.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  QApplication application(argc, argv);
  qorSetProtectDataFolder(std::string(argv[2]) + "/protect");
  QDir::setCurrent(QString::fromLocal8Bit(argv[2]));
  for (unsigned n = 0;; ++n) {
    const QString v = (n % 2) ? QStringLiteral("b") : QStringLiteral("a");
    TFRMPellucast::TSeams seams;
    seams.Component = [] { return std::make_unique<TFakeComponent>(); };
    seams.SettingsFileName = argv[1];
    TFRMPellucast window(std::move(seams));
    window.txtClientId->setText("id-" + v);
    window.txtClientSecret->setText("secret-" + v);
    window.txtProject->setText("version-" + v);
    window.txtJWTClientEmail->setText(v + "@x.example");
    window.txtJWTPrivateKeyId->setText("kid-" + v);
    window.memoJWTPrivateKey->setPlainText("KEY-" + v.toUpper());
    if (!window.close()) return 1;
  }
}
