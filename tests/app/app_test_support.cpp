#include "app_test_support.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>
#include <stdexcept>

#include "common/qorProtect.h"

// FOldCwd is taken in the initialiser, before the body changes the directory, so the destructor
// can restore it.
TAppTestFolder::TAppTestFolder() : FOldCwd(QDir::currentPath()) {
  std::filesystem::create_directories(FDir.Path() / "protect");
  qorSetProtectDataFolder((FDir.Path() / "protect").string());
  std::filesystem::create_directories(FDir.Path() / "cwd");
  QDir::setCurrent(QString::fromStdString(FDir.Path().string()));
}

// The body runs before the members are destroyed, so the process has left the folder while FDir
// still exists.
TAppTestFolder::~TAppTestFolder() {
  QDir::setCurrent(FOldCwd);
  qorSetProtectDataFolder("");
}

// The lock ends before OnSend runs, so a hook may block or read Calls() without a deadlock.
// Without a hook the reply is empty.
std::string TFakeComponent::SendMessage(const std::string& aProject, const std::string& aPayload) {
  {
    std::lock_guard lock(FLock);
    FCalls.push_back({"SendMessage", aProject, aPayload, FOptions.Authentication()});
  }
  return OnSend ? OnSend(aProject, aPayload) : std::string();
}

std::string TFakeComponent::NoReplyReason() const { return NoReply; }

void TFakeComponent::LoadSettingsFromFile(const std::string& aFileName) {
  qorLoadGoogleKeyFile(aFileName, FOptions.JWT());
}

bool TFakeComponent::RefreshToken(const std::string& aToken) {
  std::lock_guard lock(FLock);
  FCalls.push_back({"RefreshToken", aToken, "", FOptions.Authentication()});
  return false;
}

void TFakeComponent::SetOnTokenArrived(std::function<void(const std::string&)> Handler) {
  std::lock_guard lock(FLock);
  FTokenArrived = std::move(Handler);
}

void TFakeComponent::SignOut() {
  std::lock_guard lock(FLock);
  FCalls.push_back({"SignOut", "", "", FOptions.Authentication()});
}

void TFakeComponent::CancelSignIn() {
  {
    std::lock_guard lock(FLock);
    FCalls.push_back({"CancelSignIn", "", "", FOptions.Authentication()});
  }
  if (OnCancelSignIn) OnCancelSignIn();
}

// Returns a copy, so the caller can invoke the handler without holding FLock.
std::function<void(const std::string&)> TFakeComponent::TokenArrived() const {
  std::lock_guard lock(FLock);
  return FTokenArrived;
}

std::vector<TFakeComponent::TCall> TFakeComponent::Calls() const {
  std::lock_guard lock(FLock);
  return FCalls;
}

void TGate::Open() {
  std::lock_guard lock(FLock);
  FOpen = true;
  FWake.notify_all();
}

// FReached is set before blocking, which lets a test see that the worker has arrived. False means
// the timeout passed with the gate still shut; once opened, later waits return at once.
bool TGate::Wait(int TimeoutMs) {
  FReached = true;
  std::unique_lock lock(FLock);
  return FWake.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return FOpen; });
}

TOAuthServer::TOAuthServer(const std::string& Cert, const std::string& Key, const TempDir& Dir)
    : Record(Dir.File("oauth.jsonl")) {
  Peer = std::make_unique<PeerProcess>(
      std::vector<std::string>{PeerPython(), PeerScript("oauth2_server.py"), "--cert", Cert, "--key", Key, "--record",
                               Record, "--client-id", "client-1", "--known-refresh-token", "1//stored-refresh-token"},
      Dir.Path());
  Base = "https://127.0.0.1:" + std::to_string(Peer->Port(0));
  HttpBase = "http://127.0.0.1:" + std::to_string(Peer->Port(1));
}

std::unique_ptr<TFRMPellucast> MakeWindow(const TAppTestFolder& Folder, std::unique_ptr<TPellucastComponent> Component,
                                          std::function<QString(QWidget*, const QString&)> Dialog) {
  // std::function needs a copyable callable, and a lambda holding a unique_ptr is not, hence the
  // shared holder. The component can be handed out once; a second call would yield null.
  auto shared = std::make_shared<std::unique_ptr<TPellucastComponent>>(std::move(Component));
  TFRMPellucast::TSeams seams;
  seams.Component = [shared] { return std::move(*shared); };
  seams.SettingsFileName = Folder.SettingsFile();
  seams.OpenFileDialog = std::move(Dialog);
  seams.DataFolder = Folder.DataFolder();
  return std::make_unique<TFRMPellucast>(std::move(seams));
}

std::unique_ptr<TFRMPellucast> MakeWindow(const TAppTestFolder& Folder, TFakeComponent** Fake) {
  auto fake = std::make_unique<TFakeComponent>();
  // The caller's pointer is borrowed, since ownership moves on with the next line.
  if (Fake) *Fake = fake.get();
  return MakeWindow(Folder, std::move(fake));
}

QStringList CatchMessageBoxes(const std::function<void()>& Trigger, QStringList* Details) {
  QStringList texts;
  QTimer poll;
  poll.setInterval(5);
  // A modal box blocks Trigger in a nested event loop, where this timer still fires. It notes the
  // text and ends the box with Ok, so Trigger continues; successive boxes are caught the same way.
  QObject::connect(&poll, &QTimer::timeout, [&texts, Details] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      texts << box->text();
      if (Details) *Details << box->informativeText();
      box->done(QMessageBox::Ok);
    }
  });
  poll.start();
  Trigger();
  poll.stop();
  return texts;
}

std::string ProtectUnderOtherKey(const TAppTestFolder& Folder, const std::string& Plain) {
  qorSetProtectDataFolder((Folder.Path() / "other-protect").string());
  const std::string line = qorProtectText(Plain);
  // Back to the folder TAppTestFolder chose, so the returned text was protected under a different
  // folder than the one now in use.
  qorSetProtectDataFolder((Folder.Path() / "protect").string());
  return line;
}

bool CloseWindow(TFRMPellucast& Window) {
  Window.close();
  // A window may refuse to close, so visibility decides the result.
  return !Window.isVisible();
}

bool WaitForSendEnd(TFRMPellucast& Window, int TimeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (Window.Sending() && clock.elapsed() < TimeoutMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // Asked again after the loop, so a send that ends in the last pass still counts.
  return !Window.Sending();
}

QString LogEntries(const QString& Log) {
  // Drops the timestamped target headers, whose time varies between runs. A line that starts with
  // dashes but has no timestamp stays.
  static const QRegularExpression header(QStringLiteral(
      "^--- \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d to (token \"|topic \"|condition \"|no target in the payload)"));
  QStringList kept;
  for (const QString& line : Log.split(QLatin1Char('\n'))) {
    if (!header.match(line).hasMatch()) kept << line;
  }
  return kept.join(QLatin1Char('\n'));
}

std::string MakeRSAKeyPEM(const TAppTestFolder& Folder) {
  const std::string file = Folder.File("sa.pem");
  if (RunProgram({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                  file}) != 0) {
    throw std::runtime_error("openssl genpkey failed");
  }
  return ReadFile(file);
}

std::string WriteKeyFile(const TAppTestFolder& Folder, const std::string& Name, const std::string& Project,
                         const std::string& Email, const std::string& KeyId, const std::string& Pem) {
  std::string json = "{\n  \"type\": \"service_account\",\n";
  // An empty Project leaves the field out altogether, giving a key file without a project.
  if (!Project.empty()) json += "  \"project_id\": " + JSONString(Project) + ",\n";
  json += "  \"private_key_id\": " + JSONString(KeyId) + ",\n";
  json += "  \"private_key\": " + JSONString(Pem) + ",\n";
  json += "  \"client_email\": " + JSONString(Email) + ",\n";
  json += "  \"client_id\": \"1234567890\"\n}\n";
  const std::string file = Folder.File(Name);
  WriteFile(file, json);
  return file;
}

// The PEM text needs this, as a raw line break is invalid inside a JSON string: a, line break, b
// becomes the six characters "a\nb", quotes included. Other control characters pass unchanged, so
// Text must not hold them.
std::string JSONString(const std::string& Text) {
  std::string out = "\"";
  for (char c : Text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}
