#pragma once
// Fixtures of the window's tests: a private folder for every file the window
// reads or writes, a component whose operations a test controls, and a
// catcher for the window's message boxes.

#include <QDir>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/FPellucast.h"
#include "google/qorHTTP.h"
#include "support/test_support.h"

// A temporary folder holding the settings file, the working directory (so
// the key file) and the key of the secret protection. Restores the working
// directory at the end.
class TAppTestFolder {
 public:
  TAppTestFolder();
  ~TAppTestFolder();
  std::string File(const std::string& Name) const { return FDir.File(Name); }
  const std::filesystem::path& Path() const { return FDir.Path(); }
  std::string SettingsFile() const { return File("pellucast.ini"); }
  std::string KeyFile() const { return File("private_key.txt"); }
  // The user's data folder the window is given (the history).
  std::string DataFolder() const { return File("data"); }
  std::string HistoryFile() const { return File("data/history.jsonl"); }

 private:
  TempDir FDir;
  QString FOldCwd;
};

// A component that sends nothing: SendMessage runs the test's handler, the
// key-file loader is the library's own.
class TFakeComponent : public TPellucastComponent {
 public:
  TqorHTTP_Google_Cloud_Options& GoogleCloudOptions() override { return FOptions; }
  TqorGoogleCloudLogFile& LogFile() override { return FLogFile; }
  std::string SendMessage(const std::string& aProject, const std::string& aPayload) override;
  std::string NoReplyReason() const override;
  void LoadSettingsFromFile(const std::string& aFileName) override;
  bool RefreshToken(const std::string& aToken) override;
  void SetOnTokenArrived(std::function<void(const std::string&)> Handler) override;
  void SignOut() override;
  // Runs OnCancelSignIn, on the window's thread.
  void CancelSignIn() override;
  void SetProxy(const TqorProxySettings& Proxy) override {
    std::lock_guard lock(FLock);
    FProxy.Assign(Proxy);
  }
  // The proxy the window set last.
  TqorProxySettings Proxy() const {
    std::lock_guard lock(FLock);
    return FProxy;
  }

  // What the test sees; read after the send has ended.
  struct TCall {
    std::string What;  // "SendMessage", "RefreshToken", "SignOut" or "CancelSignIn"
    std::string Arg1, Arg2;
    TqorGoogleCloudAuthentication Authentication = gcaOAuth2;
  };
  std::vector<TCall> Calls() const;

  std::function<std::string(const std::string& Project, const std::string& Payload)> OnSend;
  std::function<void()> OnCancelSignIn;
  // What NoReplyReason says after a send; set before the send.
  std::string NoReply;
  // Raises the token event as the component would, with a refresh token.
  std::function<void(const std::string&)> TokenArrived() const;

 private:
  TqorHTTP_Google_Cloud_Options FOptions;
  TqorGoogleCloudLogFile FLogFile;
  TqorProxySettings FProxy;
  mutable std::mutex FLock;
  std::vector<TCall> FCalls;
  std::function<void(const std::string&)> FTokenArrived;
};

// The FCM component with Google's addresses replaced by the test's servers;
// certificate checks stay on, against the test's own CA.
class TEmulatorFCMClient : public TqorHTTPGoogleCloud_FCM_Client {
 public:
  TEmulatorFCMClient(std::string GoogleBase, std::string OAuthBase, std::string OAuthHttpBase, std::string CAFile)
      : FGoogleBase(std::move(GoogleBase)),
        FOAuthBase(std::move(OAuthBase)),
        FOAuthHttpBase(std::move(OAuthHttpBase)),
        FCAFile(std::move(CAFile)) {}

 protected:
  std::string GetFCMBaseURL() const override { return FGoogleBase; }
  std::string GetJWTTokenURL() const override { return FGoogleBase + "/token"; }
  std::string GetJWTTokenAudience() const override { return qorGoogleJWTTokenURL; }
  std::string GetIAMCredentialsURL() const override { return FGoogleBase; }
  std::string GetSTSTokenURL() const override { return FGoogleBase + "/v1/token"; }
  // The browser's leg runs over plain HTTP on loopback: the browser does
  // not know the test's CA.
  std::string GetOAuth2AuthURL() const override { return FOAuthHttpBase + "/authorize"; }
  std::string GetOAuth2TokenURL() const override { return FOAuthBase + "/token"; }
  std::string GetRootCertFile() const override { return FCAFile; }

 private:
  std::string FGoogleBase, FOAuthBase, FOAuthHttpBase, FCAFile;
};

// The OAuth2 authorization-server peer (tests/peers/oauth2_server.py) of the
// window's sends: client "client-1", the stored refresh token
// "1//stored-refresh-token" known; its token endpoint over TLS, the
// browser's leg over plain HTTP.
struct TOAuthServer {
  TOAuthServer(const std::string& Cert, const std::string& Key, const TempDir& Dir);
  std::string Record, Base, HttpBase;
  std::unique_ptr<PeerProcess> Peer;
};

// A gate a fake send waits at until the test opens it (bounded).
class TGate {
 public:
  void Open();
  bool Wait(int TimeoutMs = 10000);
  bool Reached() const { return FReached; }

 private:
  std::mutex FLock;
  std::condition_variable FWake;
  bool FOpen = false;
  std::atomic<bool> FReached{false};
};

// Makes a window on the test folder's settings with the given component.
std::unique_ptr<TFRMPellucast> MakeWindow(const TAppTestFolder& Folder, std::unique_ptr<TPellucastComponent> Component,
                                          std::function<QString(QWidget*, const QString&)> Dialog = {});
std::unique_ptr<TFRMPellucast> MakeWindow(const TAppTestFolder& Folder, TFakeComponent** Fake = nullptr);

// Runs Trigger; every message box that opens meanwhile is read and closed.
// Returns their texts in order; Details, when given, gets their informative
// texts in the same order.
QStringList CatchMessageBoxes(const std::function<void()>& Trigger, QStringList* Details = nullptr);

// Value protected under a protection key other than the folder's own (as
// another user account would have it); the folder's key stays in use.
std::string ProtectUnderOtherKey(const TAppTestFolder& Folder, const std::string& Plain);

// Closes the window as the operator would; true when it closed.
bool CloseWindow(TFRMPellucast& Window);

// Waits (bounded, pumping events) until the running send has ended.
bool WaitForSendEnd(TFRMPellucast& Window, int TimeoutMs = 30000);

// The log without the line the window writes before each entry
// ("--- <local time> to <target>"); a line that only looks like one stays,
// so a test that compares the entries sees it.
QString LogEntries(const QString& Log);

// An RSA key in PEM made by the openssl program, and a service-account key
// file (JSON) holding it.
std::string MakeRSAKeyPEM(const TAppTestFolder& Folder);
std::string JSONString(const std::string& Text);
// Writes a service-account key file in the folder; an empty project id
// leaves that member out. Returns its path.
std::string WriteKeyFile(const TAppTestFolder& Folder, const std::string& Name, const std::string& Project,
                         const std::string& Email, const std::string& KeyId, const std::string& Pem);
