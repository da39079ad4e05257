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
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/PellucastAccounts.h"
#include "app/PellucastComponent.h"
#include "app/PellucastHistory.h"
#include "google/qorHTTP_Google_Credentials.h"
#include "google/qorHTTP_Google_Settings.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QListWidget;
class QListWidgetItem;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTabWidget;
class TqorIniFile;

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
    // The user's data folder (the history); empty means qorUserDataFolder().
    std::string DataFolder;
    // What the credential lookup reads; none means this process's variables.
    std::optional<TqorGoogleEnvironment> Environment;
    // The proxy variables the window honours; none means this process's.
    std::optional<TqorEnvironment> ProxyEnvironment;
  };

  explicit TFRMPellucast(TSeams Seams, QWidget* Parent = nullptr);
  ~TFRMPellucast() override;

  TPellucastComponent& Pellucast() { return *FPellucast; }
  const std::string& SettingsFileName() const { return FSettingsFileName; }
  std::string HistoryFileName() const;
  std::string AccountsFileName() const;
  const std::string& KeyFileName() const { return FKeyFileName; }
  bool Sending() const { return FSending; }

  // Closes with nobody to answer (SIGTERM): a save that fails closes
  // without saving and says so on stderr; an open box closes, and boxes
  // from then on go to stderr. While the window is being made (its start's
  // boxes) it only marks the close: the caller closes it once it is made.
  void CloseUnattended();
  bool ClosingUnattended() const { return FUnattendedClose; }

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
  // One message of a send: the whole payload, or its copy for one token.
  struct TSendItem {
    std::string Payload;
    std::string Target;
    std::string Token;  // the device token of the "Tokens" list, as entered
  };
  struct TSendResult {
    bool Ok = false;
    std::string Reply;
    // Set when the send ended without a reply (Reply is then empty).
    std::string NoReplyReason;
    std::string RetryAfter;  // the reply's Retry-After header, if any
    int Status = 0;          // the reply's HTTP status, if known
    std::string Error;
    std::string ErrorDetails;
    // The operator cancelled the sign-in this message waited for.
    bool Cancelled = false;
  };
  // What the operator started with one press of "Send Message".
  struct TSendRun {
    std::string Project, Payload, Tab;
    bool ValidateOnly = false;
    bool TokenList = false;
    size_t Items = 0, Done = 0, Sent = 0, Failed = 0;
    std::vector<std::string> TokensToRemove;
    // What stopped the run or got no reply, shown when it has ended.
    std::string Box, BoxDetails;
    bool Cancelled = false;
  };

  void CreateControls();
  // Parts of CreateControls: the OAuth2 and service-account tabs, the
  // payload and send controls, the "More" panel.
  void CreateCredentialTabs();
  void CreatePublisherControls();
  void CreateMorePanel();
  // The side panel's credentials: the lookup's route, the account to send
  // as, the proxy (FPellucast_Sources.cpp).
  void CreateSourceControls();
  void LayoutSourceControls(int Top, int Width);
  void ConnectSourceHandlers();
  // Says what the lookup finds now beside its check box.
  void ShowFoundCredentials();
  // Returns the stored secrets that cannot be read here.
  QStringList LoadSourceSettings(const TqorIniFile& Ini);
  void SaveSourceSettings(TqorIniFile& Ini);
  void txtImpersonateChange();
  // The proxy fields as the settings file keeps them, and what they give.
  TqorGoogleProxySection ProxySection() const;
  TqorProxySettings ProxyChoice() const;
  // Says beside the fields where FCM is reached through.
  void ShowProxyRoute();
  // True when the send takes the lookup's route, not the tab's.
  bool UsesDefaultCredentials() const;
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
  void btnFormatClick();
  void btnSignOutClick();
  void btnCancelSignInClick();
  void btnMoreClick();
  void lstHistoryActivated(QListWidgetItem* Item);
  void cmbAccountsActivated(int Index);
  // A file in the user's data folder.
  std::string DataFile(const char* Name) const;
  void ShowAccounts();
  // Reads the remembered accounts at start; an unreadable file is set aside.
  void ReadAccounts();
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
  // A line of the window's own, after the local time.
  void LogNote(const QString& Text);
  // Every box of the window: its text selectable, closed by CloseUnattended.
  void ExecBox(QMessageBox& Box);
  // What the operator reads for a send without a reply.
  std::string NoReplyText(const std::string& Reason) const;
  // Shows or hides the line under the private key that says what is wrong.
  void CheckPrivateKeyField();
  // Tells the operator which stored secrets cannot be read here (each item
  // once per run).
  void TellUnreadable(const QStringList& Items);
  QString UnreadableTokenItem(const std::string& Reason) const;

  // Raises Exception, with the place of the first error, when the payload
  // is not JSON; the cursor goes there.
  void CheckPayload();
  void StartSend(std::string aProject, std::vector<TSendItem> aItems, std::string aToken, bool aOAuth2);
  // One message's result, in the order they were sent.
  void ItemEnded(const TSendItem& Item, TSendResult Result);
  void FinishSend();
  void AddHistory(const TqorHistoryEntry& Entry);
  void ShowHistory();
  void TokenArrived(const std::string& RefreshToken);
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
  // Under the key memo: says when its text is not a PEM private key.
  QLabel* lblKeyCheck = nullptr;
  TWrapButton* btnLoadJSONSettings = nullptr;
  QPlainTextEdit* memoPayload = nullptr;
  QLabel* Label4 = nullptr;
  QPushButton* btnSendMessage = nullptr;
  // Says what a running send waits for.
  QLabel* lblStatus = nullptr;
  // Beside the status line while it counts down the sign-in.
  QPushButton* btnCancelSignIn = nullptr;
  // Shows or hides the side panel of the commands below.
  QPushButton* btnMore = nullptr;
  // Beside the window's own area.
  QFrame* pnlMore = nullptr;
  QLabel* lblAccounts = nullptr;
  QComboBox* cmbAccounts = nullptr;
  QCheckBox* chkValidateOnly = nullptr;
  QPushButton* btnFormat = nullptr;
  QPushButton* btnSignOut = nullptr;
  QLabel* lblTokens = nullptr;
  QPlainTextEdit* memoTokens = nullptr;
  QLabel* lblHistory = nullptr;
  QListWidget* lstHistory = nullptr;
  // "Application Default Credentials (found: ...)": the third route.
  QCheckBox* chkADC = nullptr;
  QLabel* lblADC = nullptr;  // its caption, wrapped
  QLabel* lblImpersonate = nullptr;
  QLineEdit* txtImpersonate = nullptr;
  // The proxy of every request: the environment's, one entered, or none.
  QLabel* lblProxy = nullptr;
  QComboBox* cmbProxyMode = nullptr;
  QLineEdit* txtProxyURL = nullptr;
  QLineEdit* txtNoProxy = nullptr;
  QLineEdit* txtProxyPassword = nullptr;
  QLabel* lblProxyRoute = nullptr;

 private:
  TSeams FSeams;
  std::unique_ptr<TPellucastComponent> FPellucast;
  std::string FSettingsFileName;
  std::string FKeyFileName;
  // The box that is open, if any.
  QPointer<QMessageBox> FOpenBox;
  bool FUnattendedClose = false;
  // The constructor runs (the start's loading and its boxes).
  bool FCreating = true;
  bool FInCloseEvent = false;
  // The stored refresh token has been offered in this run.
  bool FRefreshToken = false;
  // Stored secrets that did not decrypt here: kept in their files as they
  // are until the operator enters new values.
  std::string FUnreadableClientSecret;
  bool FUnreadableKeyFile = false;
  bool FUnreadableTokenTold = false;
  // The same for the proxy password.
  std::string FUnreadableProxyPassword;
  // A sign-in's refresh token, saved under "Token" at the close.
  std::string FSignInRefreshToken;
  std::string FDataFolder;
  // Newest first, as the history list shows it.
  std::vector<TqorHistoryEntry> FHistory;
  // Ordered by client email, as the drop-down shows them.
  std::vector<TqorAccount> FAccounts;
  bool FAccountsUnreadable = false;
  TSendRun FRun;

  // The running send, if any. The component is the send thread's while it
  // runs; field changes reach its options when the send has ended.
  std::thread FSendThread;
  bool FSending = false;
  bool FMirrorPending = false;
  bool FCloseRequested = false;
  bool FSendIsOAuth2 = false;
  bool FWaitingForSignIn = false;
  // The operator cancelled the sign-in of the running send; the send thread
  // sends nothing more.
  std::atomic<bool> FSignInCancelled{false};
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
