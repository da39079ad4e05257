#pragma once
// The main window: project id, payload, the two ways of signing in, the send
// command and its log, and the persistence of the operator's entries.

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/PellucastComponent.h"

class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTabWidget;

// A push button whose caption wraps onto several lines.
class TWrapButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void paintEvent(QPaintEvent* Event) override;
};

class TFRMPellucast : public QWidget {
  Q_OBJECT

 public:
  // Where the window finds what it stands on; a test replaces these.
  struct TSeams {
    // Makes the component (the program passes qorMakePellucastComponent).
    TPellucastComponentFactory Component;
    // The settings file; empty means the one beside the executable, or the
    // user's when that folder cannot be written.
    std::string SettingsFileName;
    // Shows the open-file dialog of the key-file command and returns the
    // chosen file, or empty text when the operator cancels. Empty means the
    // window's own dialog.
    std::function<QString(QWidget* Parent, const QString& Filter)> OpenFileDialog;
  };

  explicit TFRMPellucast(TSeams Seams, QWidget* Parent = nullptr);
  ~TFRMPellucast() override;

  TPellucastComponent& Pellucast() { return *FPellucast; }
  const std::string& SettingsFileName() const { return FSettingsFileName; }
  const std::string& KeyFileName() const { return FKeyFileName; }
  bool Sending() const { return FSending; }

  // Closes with nobody to answer (SIGTERM): a save that fails closes
  // without saving and says so on stderr; an open save-failure box closes.
  void CloseUnattended();

  // The filter of the key-file command's dialog.
  static QString JSONFilter();

  // Every handler runs inside this guard: an exception shows its message in
  // a critical message box and the window stays usable. Returns false when
  // one was raised.
  bool Guarded(const std::function<void()>& Handler);
  // The guard's error box; Details (where and why) go below the message.
  void ShowException(const QString& Message, const QString& Details = QString());

 signals:
  // Raised when a send has ended and its log line or error box is done.
  void SendEnded();

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void showEvent(QShowEvent* Event) override;

 private:
  struct TSendResult {
    bool Ok = false;
    std::string Reply;
    // Set when the send ended without a reply (Reply is then empty).
    std::string NoReplyReason;
    std::string Error;
    std::string ErrorDetails;
  };

  void CreateControls();
  void ApplyComponentSettings();
  void ConnectHandlers();
  void Layout();

  // Form events.
  void FormCreate();
  void FormClose();
  enum class TSaveChoice { Retry, CloseWithoutSaving, KeepOpen };
  // After a failed save: retry, close without saving, or keep the window.
  TSaveChoice AskAfterFailedSave(const QString& Message);
  // Command handlers.
  void btnSendMessageClick();
  void btnLoadJSONSettingsClick();
  // Change handlers: each mirrors its field into the component's options.
  void txtClientIdChange();
  void txtClientSecretChange();
  void txtJWTClientEmailChange();
  void txtJWTPrivateKeyIdChange();
  void memoJWTPrivateKeyChange();
  // The send thread owns the options while it runs: a change made then is
  // mirrored when the send has ended.
  bool DeferWhileSending();

  // Sets the authentication mode from the active tab; with the OAuth2 tab,
  // returns the stored refresh token when it is offered (once per run).
  std::string SelectAuthentication();
  void DoLog(const std::string& aEvent, const std::string& aText);
  // Tells the operator which stored secrets cannot be read here (each item
  // once per run).
  void TellUnreadable(const QStringList& Items);
  QString UnreadableTokenItem(const std::string& Reason) const;

  void StartSend(std::string aProject, std::string aPayload, std::string aToken, bool aOAuth2);
  void FinishSend(TSendResult Result);
  void TokenArrived();
  void UpdateStatus();
  void SetCommandsEnabled(bool Enabled);

  // Controls, in the order of the window's table.
 public:
  QPlainTextEdit* memoLog = nullptr;
  QFrame* pnlPublisher = nullptr;
  QFrame* pnlTop = nullptr;
  QLineEdit* txtProject = nullptr;
  QLabel* Label1 = nullptr;
  QTabWidget* PageControl1 = nullptr;
  QWidget* tabOAuth2 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QGroupBox* RadioGroup2 = nullptr;
  QLineEdit* txtClientId = nullptr;
  QLineEdit* txtClientSecret = nullptr;
  QWidget* tabServiceAccount = nullptr;
  QLineEdit* txtJWTClientEmail = nullptr;
  QLineEdit* txtJWTPrivateKeyId = nullptr;
  QPlainTextEdit* memoJWTPrivateKey = nullptr;
  QLabel* Label8 = nullptr;
  QLabel* Label9 = nullptr;
  QLabel* Label10 = nullptr;
  TWrapButton* btnLoadJSONSettings = nullptr;
  QPlainTextEdit* memoPayload = nullptr;
  QLabel* Label4 = nullptr;
  QPushButton* btnSendMessage = nullptr;
  // Says what a running send waits for.
  QLabel* lblStatus = nullptr;

 private:
  TSeams FSeams;
  std::unique_ptr<TPellucastComponent> FPellucast;
  std::string FSettingsFileName;
  std::string FKeyFileName;
  // The choice after a failed save, while its box is open.
  QPointer<QMessageBox> FSaveFailedBox;
  bool FUnattendedClose = false;
  bool FInCloseEvent = false;
  // The stored refresh token has been offered in this run.
  bool FRefreshToken = false;
  // Stored secrets that did not decrypt here: kept in their files as they
  // are until the operator enters new values.
  std::string FUnreadableClientSecret;
  bool FUnreadableKeyFile = false;
  bool FUnreadableTokenTold = false;

  // The running send, if any. The component is the send thread's while it
  // runs; field changes reach its options when the send has ended.
  std::thread FSendThread;
  bool FSending = false;
  bool FMirrorPending = false;
  bool FCloseRequested = false;
  bool FSendIsOAuth2 = false;
  bool FWaitingForSignIn = false;
  // An OAuth2 token has arrived in this run, so a send needs no sign-in.
  bool FOAuth2TokenSeen = false;
  QElapsedTimer FSendClock;
  QTimer FStatusTimer;
  bool FCentred = false;
};

// The lines of a multi-line field, each followed by CR LF.
std::string qorMemoText(const QPlainTextEdit& Memo);
// Puts Text's lines into the field.
void qorSetMemoText(QPlainTextEdit& Memo, const std::string& Text);
