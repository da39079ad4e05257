// Where the window keeps its files when it runs installed: the settings file
// beside the executable or in the user's configuration folder, the key file
// in the working directory or the user's data folder; and a close whose save
// fails, with someone to answer and without.

#include <sys/stat.h>
#include <unistd.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>
#include <cstdio>
#include <filesystem>
#include <set>

#include "app/PellucastFiles.h"
#include "app_test_support.h"
#include "common/qorIniFile.h"

namespace fs = std::filesystem;

namespace {

// The window keeps whatever text is pasted; no key needs to be valid here.
const char* const kPem = "-----BEGIN PRIVATE KEY-----\nkept-by-the-places-test\n-----END PRIVATE KEY-----";

// Sets environment variables for the life of the object (empty: unset).
class TScopedEnv {
 public:
  TScopedEnv(std::initializer_list<std::pair<const char*, std::string>> Values) {
    for (const auto& [name, value] : Values) {
      const char* old = std::getenv(name);
      FOld.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value.empty())
        unsetenv(name);
      else
        setenv(name, value.c_str(), 1);
    }
  }
  ~TScopedEnv() {
    for (const auto& [name, value] : FOld) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> FOld;
};

// Runs Trigger; in each message box that opens meanwhile, records its text
// and buttons and presses the button captioned Press (or the first when
// none is).
struct TBoxSeen {
  QString Text;
  QStringList Buttons;
};
std::vector<TBoxSeen> AnswerBoxes(const std::function<void()>& Trigger, const QString& Press,
                                  const std::function<void(QMessageBox&)>& Instead = {}) {
  std::vector<TBoxSeen> seen;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box->property("answered").toBool()) return;
    box->setProperty("answered", true);
    TBoxSeen s{box->text(), {}};
    QAbstractButton* target = nullptr;
    for (QAbstractButton* b : box->buttons()) {
      s.Buttons << b->text().remove('&');
      if (b->text().remove('&') == Press) target = b;
    }
    seen.push_back(s);
    if (Instead) {
      Instead(*box);
      return;
    }
    if (!target) target = box->buttons().value(0);
    if (target) target->click();
  });
  poll.start();
  Trigger();
  poll.stop();
  return seen;
}

// What a call writes to stderr.
QString CaptureStderr(const TAppTestFolder& Folder, const std::function<void()>& Call) {
  const std::string file = Folder.File("stderr.txt");
  std::fflush(stderr);
  const int saved = dup(2);
  FILE* out = std::fopen(file.c_str(), "w");
  dup2(fileno(out), 2);
  Call();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(out);
  return QString::fromStdString(ReadFile(file));
}

// A window whose settings file cannot be saved (its folder is a file), so
// every close fails, root or not.
std::unique_ptr<TFRMPellucast> UnsavableWindow(const TAppTestFolder& Folder, std::string& Settings) {
  WriteFile(Folder.File("file"), "");
  Settings = Folder.File("file") + "/pellucast.ini";
  TFRMPellucast::TSeams seams;
  auto shared = std::make_shared<std::unique_ptr<TPellucastComponent>>(std::make_unique<TFakeComponent>());
  seams.Component = [shared] { return std::move(*shared); };
  seams.SettingsFileName = Settings;
  std::unique_ptr<TFRMPellucast> window;
  // Reading a file below a file fails too; that box is not the close's.
  CatchMessageBoxes([&] { window = std::make_unique<TFRMPellucast>(std::move(seams)); });
  window->show();
  return window;
}

}  // namespace

class TPlacesTest : public QObject {
  Q_OBJECT

 private slots:
  void settingsPlace_data();
  void settingsPlace();
  void keyFilePlace_data();
  void keyFilePlace();
  void settleCopiesTheSeedOnce();
  void keyFileInDataFolderWhenStartedInHome();
  void failedSaveOffersCloseWithoutSaving();
  void failedSaveRetried();
  void unattendedCloseThatCannotSave();
  void unattendedCloseEndsTheOpenBox();
};

void TPlacesTest::settingsPlace_data() {
  QTest::addColumn<QString>("writable");  // the folders that can be written, ';'-separated
  QTest::addColumn<QString>("configHome");
  QTest::addColumn<QString>("file");
  QTest::addColumn<QString>("seed");
  QTest::newRow("beside a writable executable") << "/opt/p"
                                                << "/x/cfg"
                                                << "/opt/p/pellucast.ini"
                                                << "";
  QTest::newRow("installed, XDG_CONFIG_HOME set") << ""
                                                  << "/x/cfg"
                                                  << "/x/cfg/pellucast/pellucast.ini"
                                                  << "/opt/p/pellucast.ini";
  QTest::newRow("installed, no XDG_CONFIG_HOME") << ""
                                                 << ""
                                                 << "/home/u/.config/pellucast/pellucast.ini"
                                                 << "/opt/p/pellucast.ini";
  QTest::newRow("installed, relative XDG_CONFIG_HOME is ignored") << ""
                                                                  << "cfg"
                                                                  << "/home/u/.config/pellucast/pellucast.ini"
                                                                  << "/opt/p/pellucast.ini";
}

void TPlacesTest::settingsPlace() {
  QFETCH(QString, writable);
  QFETCH(QString, configHome);
  QFETCH(QString, file);
  QFETCH(QString, seed);
  TqorFilePlaces p;
  p.ExePath = "/opt/p/pellucast";
  p.WorkDir = "/home/u/work";
  p.Home = "/home/u";
  p.ConfigHome = configHome.toStdString();
  p.DataHome = "/x/data";
  const QStringList open = writable.split(';', Qt::SkipEmptyParts);
  p.Writable = [open](const std::string& F) { return open.contains(QString::fromStdString(F)); };
  const TqorFilePlace place = qorSettingsPlace(p);
  QCOMPARE(QString::fromStdString(place.File), file);
  QCOMPARE(QString::fromStdString(place.Seed), seed);
}

void TPlacesTest::keyFilePlace_data() {
  QTest::addColumn<QString>("workDir");
  QTest::addColumn<bool>("workWritable");
  QTest::addColumn<QString>("dataHome");
  QTest::addColumn<QString>("file");
  QTest::addColumn<QString>("seed");
  QTest::newRow("writable working directory") << "/srv/w" << true << "/x/data"
                                              << "private_key.txt"
                                              << "";
  QTest::newRow("working directory not writable") << "/srv/w" << false << "/x/data"
                                                  << "/x/data/pellucast/private_key.txt"
                                                  << "/srv/w/private_key.txt";
  QTest::newRow("started in the home folder") << "/home/u" << true << "/x/data"
                                              << "/x/data/pellucast/private_key.txt"
                                              << "/home/u/private_key.txt";
  QTest::newRow("home folder written with a trailing slash") << "/home/u/" << true << ""
                                                             << "/home/u/.local/share/pellucast/private_key.txt"
                                                             << "/home/u/private_key.txt";
  QTest::newRow("no XDG_DATA_HOME") << "/srv/w" << false << ""
                                    << "/home/u/.local/share/pellucast/private_key.txt"
                                    << "/srv/w/private_key.txt";
}

void TPlacesTest::keyFilePlace() {
  QFETCH(QString, workDir);
  QFETCH(bool, workWritable);
  QFETCH(QString, dataHome);
  QFETCH(QString, file);
  QFETCH(QString, seed);
  TqorFilePlaces p;
  p.ExePath = "/usr/bin/pellucast";
  p.WorkDir = workDir.toStdString();
  p.Home = "/home/u";
  p.DataHome = dataHome.toStdString();
  p.Writable = [workWritable](const std::string&) { return workWritable; };
  const TqorFilePlace place = qorKeyFilePlace(p);
  QCOMPARE(QString::fromStdString(fs::path(place.File).lexically_normal().string()), file);
  QCOMPARE(QString::fromStdString(fs::path(place.Seed).lexically_normal().string()), seed);
}

void TPlacesTest::settleCopiesTheSeedOnce() {
  TAppTestFolder folder;
  const std::string seed = folder.File("seed.ini");
  const std::string file = folder.File("cfg/pellucast/pellucast.ini");
  WriteFile(seed, "[PROJECT]\r\nProject=seeded\r\n");
  QCOMPARE(qorSettleFilePlace({file, seed}), file);
  QCOMPARE(ReadFile(file), ReadFile(seed));
  QCOMPARE(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  QCOMPARE(fs::status(folder.File("cfg/pellucast")).permissions() & fs::perms::all, fs::perms::owner_all);
  // The user's own copy wins from then on.
  WriteFile(file, "[PROJECT]\nProject=mine\n");
  QCOMPARE(qorSettleFilePlace({file, seed}), file);
  QCOMPARE(TqorIniFile(file).ReadString("PROJECT", "Project"), std::string("mine"));
  // No seed: nothing is made.
  const std::string lone = folder.File("lone/pellucast/pellucast.ini");
  QCOMPARE(qorSettleFilePlace({lone, folder.File("absent.ini")}), lone);
  QVERIFY(!fs::exists(lone));
  // A copy that cannot be made: the seed is read where it is.
  WriteFile(folder.File("blocker"), "");
  const std::string blocked = folder.File("blocker") + "/pellucast.ini";
  QCOMPARE(qorSettleFilePlace({blocked, seed}), seed);
}

void TPlacesTest::keyFileInDataFolderWhenStartedInHome() {
  // A desktop starts programs in the home folder: the key file goes to the
  // data folder, not into the home folder, and is found there next time.
  TAppTestFolder folder;
  const std::string data = folder.File("data");
  TScopedEnv env{{"HOME", folder.Path().string()}, {"XDG_DATA_HOME", data}};
  {
    auto window = MakeWindow(folder);
    window->show();
    window->memoJWTPrivateKey->setPlainText(QString::fromLatin1(kPem));
    QVERIFY(CloseWindow(*window));
  }
  QVERIFY(!fs::exists(folder.KeyFile()));
  const std::string key = data + "/pellucast/private_key.txt";
  QVERIFY(fs::exists(key));
  QCOMPARE(ReadFile(key).substr(0, 4), std::string("pc1:"));
  auto window = MakeWindow(folder);
  QCOMPARE(window->memoJWTPrivateKey->toPlainText(), QString::fromLatin1(kPem));
  QCOMPARE(QString::fromStdString(window->KeyFileName()), QString::fromStdString(key));
}

void TPlacesTest::failedSaveOffersCloseWithoutSaving() {
  TAppTestFolder folder;
  std::string settings;
  auto window = UnsavableWindow(folder, settings);
  window->txtProject->setText("unsaved");
  const auto boxes = AnswerBoxes([&] { window->close(); }, "Close without saving");
  QCOMPARE(boxes.size(), size_t(1));
  QVERIFY2(boxes[0].Text.startsWith("Cannot open file"), qPrintable(boxes[0].Text));
  const std::set<QString> buttons(boxes[0].Buttons.begin(), boxes[0].Buttons.end());
  QVERIFY2(buttons == (std::set<QString>{"Retry", "Close without saving", "Cancel"}),
           qPrintable(boxes[0].Buttons.join(" | ")));
  QVERIFY(!window->isVisible());
  QVERIFY(!fs::exists(folder.KeyFile()));
}

void TPlacesTest::failedSaveRetried() {
  // Retry tries the save again; once the way is free the window saves and closes.
  TAppTestFolder folder;
  fs::create_directory(folder.KeyFile());  // a folder where the key file goes
  std::unique_ptr<TFRMPellucast> window;
  CatchMessageBoxes([&] { window = MakeWindow(folder); });  // it cannot be read either
  window->show();
  window->txtProject->setText("kept");
  window->memoJWTPrivateKey->setPlainText(QString::fromLatin1(kPem));
  int answered = 0;
  const auto boxes = AnswerBoxes([&] { window->close(); }, "Retry",
                                 [&](QMessageBox& Box) {
                                   if (++answered == 2) fs::remove(folder.KeyFile());
                                   for (QAbstractButton* b : Box.buttons())
                                     if (b->text().remove('&') == "Retry") b->click();
                                 });
  QCOMPARE(boxes.size(), size_t(2));
  QVERIFY2(boxes[0].Text.startsWith("Cannot create file"), qPrintable(boxes[0].Text));
  QVERIFY(!window->isVisible());
  QCOMPARE(TqorIniFile(folder.SettingsFile()).ReadString("PROJECT", "Project"), std::string("kept"));
  QVERIFY(fs::is_regular_file(folder.KeyFile()));
}

void TPlacesTest::unattendedCloseThatCannotSave() {
  // SIGTERM with nobody to answer: the window closes, stderr says why.
  TAppTestFolder folder;
  std::string settings;
  auto window = UnsavableWindow(folder, settings);
  QStringList boxes;
  const QString err = CaptureStderr(folder, [&] { boxes = CatchMessageBoxes([&] { window->CloseUnattended(); }); });
  QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(" | ")));
  QVERIFY(!window->isVisible());
  QVERIFY2(err.contains("Cannot open file") && err.contains(QString::fromStdString(settings)) &&
               err.contains("Closing without saving."),
           qPrintable(err));
}

void TPlacesTest::unattendedCloseEndsTheOpenBox() {
  // SIGTERM while the operator has the save-failure box open: the box goes
  // and the window closes without saving.
  TAppTestFolder folder;
  std::string settings;
  auto window = UnsavableWindow(folder, settings);
  QString err;
  const auto boxes = AnswerBoxes([&] { err = CaptureStderr(folder, [&] { window->close(); }); }, "",
                                 [&](QMessageBox&) { window->CloseUnattended(); });
  QCOMPARE(boxes.size(), size_t(1));
  QVERIFY(!window->isVisible());
  QVERIFY2(err.contains("Closing without saving."), qPrintable(err));
}

QTEST_MAIN(TPlacesTest)
#include "places_test.moc"
