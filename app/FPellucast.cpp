#include "app/FPellucast.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>

#include "app/PellucastFiles.h"
#include "app/PellucastKey.h"
#include "app/PellucastPayload.h"
#include "common/qorBase_Classes.h"
#include "common/qorIniFile.h"
#include "common/qorProtect.h"
#include "google/qorHTTP_Google_FCMRules.h"
#include "google/qorHTTP_Google_Settings.h"
#include "http/qorHTTP2_Client.h"

namespace {

constexpr int kClientWidth = 506;
constexpr int kClientHeight = 835;
constexpr int kMargin = 3;
constexpr int kTopHeight = 158;
constexpr int kPublisherHeight = 266;
// The side panel right of the window's own 506-wide area.
constexpr int kMoreWidth = 300;
// The request client waits this long for a token, so for the sign-in.
constexpr int kSignInLimitSeconds = 60;
// The words of a payload's title and body a history row shows.
constexpr int kHeadlineChars = 40;

const char* const kDefaultPayload =
    "{\n"
    "  \"message\": {\n"
    "    \"topic\": \"news\",\n"
    "    \"notification\": {\n"
    "      \"title\": \"Breaking News\",\n"
    "      \"body\": \"New news story available.\"\n"
    "    },\n"
    "    \"data\": {\n"
    "      \"story_id\": \"story_12345\"\n"
    "    }\n"
    "  }\n"
    "}";

QString Q(const std::string& Text) { return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size())); }
std::string S(const QString& Text) { return Text.toUtf8().toStdString(); }

template <class T>
T* Make(QWidget* Parent, const char* Name) {
  auto* w = new T(Parent);  // owned by Parent
  w->setObjectName(QString::fromLatin1(Name));
  return w;
}

QString Now() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")); }

QLabel* MakeLabel(QWidget* Parent, const char* Name, const char* Caption, int X, int Y) {
  auto* l = Make<QLabel>(Parent, Name);
  l->setText(QString::fromUtf8(Caption));
  l->adjustSize();
  l->move(X, Y);
  return l;
}

}  // namespace

std::string qorMemoText(const QPlainTextEdit& Memo) {
  const QString text = Memo.toPlainText();
  if (text.isEmpty()) return {};
  std::string result;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    result += S(line);
    result += "\r\n";
  }
  return result;
}

void qorSetMemoText(QPlainTextEdit& Memo, const std::string& Text) {
  QStringList lines;
  for (const std::string& line : qorSplitLines(Text)) lines << Q(line);
  Memo.setPlainText(lines.join(QLatin1Char('\n')));
}

void TWrapButton::paintEvent(QPaintEvent*) {
  QStylePainter p(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  option.text.clear();
  p.drawControl(QStyle::CE_PushButton, option);
  const QRect area = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).adjusted(2, 0, -2, 0);
  p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
  p.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, text());
}

TFRMPellucast::TFRMPellucast(TSeams Seams, QWidget* Parent) : QWidget(Parent), FSeams(std::move(Seams)) {
  setObjectName(QStringLiteral("FRMPellucast"));
  setWindowTitle(QStringLiteral("Google Pub/Sub API Client"));
  setFont(QFont(QStringLiteral("Tahoma"), 8));
  resize(kClientWidth, kClientHeight);

  const auto places = TqorFilePlaces::FromEnvironment(S(QCoreApplication::applicationFilePath()));
  FSettingsFileName =
      FSeams.SettingsFileName.empty() ? qorSettleFilePlace(qorSettingsPlace(places)) : FSeams.SettingsFileName;
  FKeyFileName = qorSettleFilePlace(qorKeyFilePlace(places));
  FPellucast = FSeams.Component();
  ApplyComponentSettings();
  // A token may arrive on any thread; the window only looks at it on its own.
  FDataFolder = FSeams.DataFolder;
  FPellucast->SetOnTokenArrived([this](const std::string& RefreshToken) {
    QMetaObject::invokeMethod(
        this, [this, RefreshToken] { TokenArrived(RefreshToken); }, Qt::QueuedConnection);
  });

  CreateControls();
  ConnectHandlers();
  Layout();

  FStatusTimer.setInterval(200);
  connect(&FStatusTimer, &QTimer::timeout, this, [this] {
    // A cancel pressed before the send thread's request began found no
    // request to end: it is repeated until the send has ended.
    if (FSending && FSignInCancelled) FPellucast->CancelSignIn();
    UpdateStatus();
  });

  Guarded([this] { FormCreate(); });
  FCreating = false;
}

TFRMPellucast::~TFRMPellucast() {
  // Closing waits for a send; this covers a window destroyed without closing.
  if (FSendThread.joinable()) FSendThread.join();
  FPellucast->SetOnTokenArrived(nullptr);
}

QString TFRMPellucast::JSONFilter() { return QStringLiteral("JSON Files (*.json)"); }

void TFRMPellucast::ApplyComponentSettings() {
  auto& o = FPellucast->GoogleCloudOptions();
  o.SetAuthentication(gcaOAuth2);
  o.JWT().SetAlgorithm(jwtRS256);
  o.JWT().SetAPI_Endpoint("https://fcm.googleapis.com/");
  o.JWT().SetExpiry(3600);
  o.OAuth2().SetLocalIP("127.0.0.1");
  o.OAuth2().SetLocalPort(8554);
  FPellucast->LogFile().SetEnabled(false);
}

void TFRMPellucast::CreateControls() {
  memoLog = Make<QPlainTextEdit>(this, "memoLog");
  memoLog->setReadOnly(true);
  memoLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);

  pnlPublisher = Make<QFrame>(this, "pnlPublisher");
  pnlPublisher->setFrameStyle(QFrame::Panel | QFrame::Raised);
  pnlTop = Make<QFrame>(this, "pnlTop");
  pnlTop->setFrameStyle(QFrame::Panel | QFrame::Raised);

  txtProject = Make<QLineEdit>(pnlPublisher, "txtProject");
  txtProject->setGeometry(90, 8, 153, 21);
  Label1 = MakeLabel(pnlPublisher, "Label1", "Project-id", 10, 11);
  // In this order: Qt stacks and tabs through siblings as they were made.
  CreateCredentialTabs();
  CreatePublisherControls();
  CreateMorePanel();
}

void TFRMPellucast::CreateCredentialTabs() {
  PageControl1 = Make<QTabWidget>(pnlTop, "PageControl1");
  auto* topLayout = new QVBoxLayout(pnlTop);
  topLayout->setContentsMargins(0, 0, 0, 0);
  topLayout->addWidget(PageControl1);

  tabOAuth2 = Make<QWidget>(PageControl1, "tabOAuth2");
  PageControl1->addTab(tabOAuth2, QStringLiteral("OAuth2"));
  RadioGroup2 = Make<QGroupBox>(tabOAuth2, "RadioGroup2");
  RadioGroup2->setTitle(QStringLiteral("Google API"));
  auto* oauthLayout = new QVBoxLayout(tabOAuth2);
  oauthLayout->setContentsMargins(0, 0, 0, 0);
  oauthLayout->addWidget(RadioGroup2);
  Label2 = MakeLabel(RadioGroup2, "Label2", "Client Id", 12, 27);
  Label3 = MakeLabel(RadioGroup2, "Label3", "Client Secret", 12, 57);
  txtClientId = Make<QLineEdit>(RadioGroup2, "txtClientId");
  txtClientId->setGeometry(90, 24, 285, 21);
  txtClientSecret = Make<QLineEdit>(RadioGroup2, "txtClientSecret");
  txtClientSecret->setGeometry(90, 54, 285, 21);
  txtClientSecret->setEchoMode(QLineEdit::Password);

  tabServiceAccount = Make<QWidget>(PageControl1, "tabServiceAccount");
  PageControl1->addTab(tabServiceAccount, QStringLiteral("Service Account"));
  txtJWTClientEmail = Make<QLineEdit>(tabServiceAccount, "txtJWTClientEmail");
  txtJWTClientEmail->setGeometry(90, 6, 390, 21);
  txtJWTPrivateKeyId = Make<QLineEdit>(tabServiceAccount, "txtJWTPrivateKeyId");
  txtJWTPrivateKeyId->setGeometry(90, 33, 390, 21);
  memoJWTPrivateKey = Make<QPlainTextEdit>(tabServiceAccount, "memoJWTPrivateKey");
  memoJWTPrivateKey->setGeometry(90, 60, 318, 53);
  memoJWTPrivateKey->setLineWrapMode(QPlainTextEdit::NoWrap);
  Label8 = MakeLabel(tabServiceAccount, "Label8", "Client Email:", 8, 9);
  Label9 = MakeLabel(tabServiceAccount, "Label9", "Private Key Id:", 8, 36);
  Label10 = MakeLabel(tabServiceAccount, "Label10", "Private Key:", 8, 63);
  lblKeyCheck = Make<QLabel>(tabServiceAccount, "lblKeyCheck");
  lblKeyCheck->setGeometry(90, 114, 390, 16);
  lblKeyCheck->setStyleSheet(QStringLiteral("color: #b00020;"));
  lblKeyCheck->hide();
  btnLoadJSONSettings = Make<TWrapButton>(tabServiceAccount, "btnLoadJSONSettings");
  btnLoadJSONSettings->setText(QStringLiteral("Load JSON Settings"));
  btnLoadJSONSettings->setGeometry(414, 60, 66, 53);
  PageControl1->setCurrentWidget(tabServiceAccount);
}

void TFRMPellucast::CreatePublisherControls() {
  memoPayload = Make<QPlainTextEdit>(pnlPublisher, "memoPayload");
  memoPayload->setGeometry(90, 36, 401, 169);
  memoPayload->setLineWrapMode(QPlainTextEdit::NoWrap);
  memoPayload->setPlainText(QString::fromUtf8(kDefaultPayload));
  Label4 = MakeLabel(pnlPublisher, "Label4", "Payload", 10, 39);
  btnSendMessage = Make<QPushButton>(pnlPublisher, "btnSendMessage");
  btnSendMessage->setText(QStringLiteral("Send Message"));

  lblStatus = Make<QLabel>(pnlPublisher, "lblStatus");
  lblStatus->setWordWrap(true);
  btnCancelSignIn = Make<QPushButton>(pnlPublisher, "btnCancelSignIn");
  btnCancelSignIn->setText(QStringLiteral("Cancel"));
  btnCancelSignIn->setToolTip(QStringLiteral("Stops waiting for the sign-in in the browser; nothing is sent"));
  btnCancelSignIn->hide();

  // In the free top right corner of the publisher panel; it moves nothing.
  btnMore = Make<QPushButton>(pnlPublisher, "btnMore");
  btnMore->setText(QStringLiteral("More \u00bb"));
  btnMore->setCheckable(true);
}

void TFRMPellucast::CreateMorePanel() {
  pnlMore = Make<QFrame>(this, "pnlMore");
  pnlMore->setFrameStyle(QFrame::Panel | QFrame::Raised);
  pnlMore->hide();
  lblAccounts = MakeLabel(pnlMore, "lblAccounts", "Accounts", 8, 12);
  cmbAccounts = Make<QComboBox>(pnlMore, "cmbAccounts");
  cmbAccounts->setToolTip(
      QStringLiteral("Service accounts loaded with \"Load JSON Settings\"; choosing one fills the "
                     "Service Account fields"));
  chkValidateOnly = Make<QCheckBox>(pnlMore, "chkValidateOnly");
  chkValidateOnly->setText(QStringLiteral("Validate only"));
  chkValidateOnly->setToolTip(QStringLiteral("FCM checks the message and delivers nothing"));
  btnFormat = Make<QPushButton>(pnlMore, "btnFormat");
  btnFormat->setText(QStringLiteral("Format"));
  btnFormat->setToolTip(QStringLiteral("Lays the payload out, two blanks per level"));
  btnSignOut = Make<QPushButton>(pnlMore, "btnSignOut");
  btnSignOut->setText(QStringLiteral("Sign out"));
  btnSignOut->setToolTip(QStringLiteral("Forgets the OAuth2 sign-in; the next OAuth2 send signs in again"));
  lblTokens = MakeLabel(pnlMore, "lblTokens", "Tokens", 8, 70);
  memoTokens = Make<QPlainTextEdit>(pnlMore, "memoTokens");
  memoTokens->setLineWrapMode(QPlainTextEdit::NoWrap);
  memoTokens->setToolTip(QStringLiteral("One device token a line: the payload goes to each of them"));
  lblHistory = MakeLabel(pnlMore, "lblHistory", "History", 8, 0);
  lstHistory = Make<QListWidget>(pnlMore, "lstHistory");
  lstHistory->setToolTip(QStringLiteral("Newest first; double-click or Enter puts the payload back"));
}

void TFRMPellucast::ConnectHandlers() {
  connect(btnSendMessage, &QPushButton::clicked, this, [this] { Guarded([this] { btnSendMessageClick(); }); });
  connect(btnLoadJSONSettings, &QPushButton::clicked, this,
          [this] { Guarded([this] { btnLoadJSONSettingsClick(); }); });
  connect(btnFormat, &QPushButton::clicked, this, [this] { Guarded([this] { btnFormatClick(); }); });
  connect(btnSignOut, &QPushButton::clicked, this, [this] { Guarded([this] { btnSignOutClick(); }); });
  connect(btnCancelSignIn, &QPushButton::clicked, this, [this] { Guarded([this] { btnCancelSignInClick(); }); });
  connect(btnMore, &QPushButton::clicked, this, [this] { Guarded([this] { btnMoreClick(); }); });
  connect(cmbAccounts, &QComboBox::activated, this,
          [this](int Index) { Guarded([this, Index] { cmbAccountsActivated(Index); }); });
  connect(lstHistory, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* Item) { Guarded([this, Item] { lstHistoryActivated(Item); }); });
  // textChanged (not textEdited): the program's own changes are mirrored too.
  connect(txtClientId, &QLineEdit::textChanged, this, [this] { Guarded([this] { txtClientIdChange(); }); });
  connect(txtClientSecret, &QLineEdit::textChanged, this, [this] { Guarded([this] { txtClientSecretChange(); }); });
  connect(txtJWTClientEmail, &QLineEdit::textChanged, this, [this] { Guarded([this] { txtJWTClientEmailChange(); }); });
  connect(txtJWTPrivateKeyId, &QLineEdit::textChanged, this,
          [this] { Guarded([this] { txtJWTPrivateKeyIdChange(); }); });
  connect(memoJWTPrivateKey, &QPlainTextEdit::textChanged, this,
          [this] { Guarded([this] { memoJWTPrivateKeyChange(); }); });
}

void TFRMPellucast::Layout() {
  // The window's own area keeps its width; the side panel takes the rest.
  const int w = !pnlMore->isHidden() ? std::max(0, width() - kMoreWidth) : width();
  pnlTop->setGeometry(kMargin, kMargin, w - 2 * kMargin, kTopHeight);
  const int publisherTop = kMargin + kTopHeight + 2 * kMargin;
  pnlPublisher->setGeometry(kMargin, publisherTop, w - 2 * kMargin, kPublisherHeight);
  const int logTop = publisherTop + kPublisherHeight + kMargin;
  // The log takes the whole width, below the side panel too.
  memoLog->setGeometry(0, logTop, width(), std::max(0, height() - logTop));
  const int pw = pnlPublisher->width();
  btnSendMessage->setGeometry(pw - 97 - 8, kPublisherHeight - 25 - 8, 97, 25);
  // Cancel sits left of the send button while shown; the status line ends before it.
  btnCancelSignIn->setGeometry(btnSendMessage->x() - 8 - 75, btnSendMessage->y(), 75, 25);
  const int statusEnd = btnCancelSignIn->isHidden() ? btnSendMessage->x() : btnCancelSignIn->x();
  lblStatus->setGeometry(10, kPublisherHeight - 25 - 8 - 6, statusEnd - 20, 37);
  btnMore->setGeometry(pw - 72 - 8, 7, 72, 23);

  pnlMore->setGeometry(w, kMargin, std::max(0, width() - w - kMargin), logTop - 2 * kMargin);
  const int mw = pnlMore->width() - 16;
  lblAccounts->move(8, 12);
  cmbAccounts->setGeometry(70, 8, mw - 62, 23);
  chkValidateOnly->setGeometry(8, 40, mw - 90, 23);
  btnFormat->setGeometry(mw + 8 - 80, 40, 80, 25);
  btnSignOut->setGeometry(mw + 8 - 80, 70, 80, 25);
  lblTokens->move(8, 104);
  memoTokens->setGeometry(8, 122, mw, 120);
  lblHistory->move(8, 254);
  lstHistory->setGeometry(8, 272, mw, std::max(40, pnlMore->height() - 280));
}

void TFRMPellucast::btnMoreClick() {
  const bool show = btnMore->isChecked();
  btnMore->setText(show ? QStringLiteral("\u00ab Less") : QStringLiteral("More \u00bb"));
  pnlMore->setVisible(show);
  resize(width() + (show ? kMoreWidth : -kMoreWidth), height());
  Layout();
}

void TFRMPellucast::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  if (FCentred) return;
  FCentred = true;
  // Centred with its frame, which is known once the window is shown.
  if (const QScreen* s = screen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(s->availableGeometry().center());
    move(frame.topLeft());
  }
}

void TFRMPellucast::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  if (pnlTop) Layout();
}

bool TFRMPellucast::Guarded(const std::function<void()>& Handler) {
  QString message, details;
  try {
    Handler();
    return true;
  } catch (const EConnectError& e) {
    message = QString::fromUtf8(e.what());
    details = Q(e.Details());
  } catch (const std::exception& e) {
    message = QString::fromUtf8(e.what());
  } catch (...) {
    message = QStringLiteral("Unknown exception.");
  }
  ShowException(message, details);
  return false;
}

void TFRMPellucast::ShowException(const QString& Message, const QString& Details) {
  // The message stays the exception's own text; where and why go below it.
  QMessageBox box(QMessageBox::Critical, QGuiApplication::applicationDisplayName(), Message, QMessageBox::Ok, this);
  if (!Details.isEmpty()) box.setInformativeText(Details);
  ExecBox(box);
}

void TFRMPellucast::ExecBox(QMessageBox& Box) {
  // So that a path or a reason can be copied into a search or a report,
  // whatever the style's default.
  Box.setTextInteractionFlags(Box.textInteractionFlags() | Qt::TextSelectableByMouse);
  if (FUnattendedClose) {
    // Nobody is there to answer: the text goes where a service manager looks.
    QString text = Box.text();
    if (!Box.informativeText().isEmpty()) text += QLatin1Char(' ') + Box.informativeText();
    std::fprintf(stderr, "pellucast: %s\n", text.toLocal8Bit().constData());
    return;
  }
  FOpenBox = &Box;
  Box.exec();
  FOpenBox = nullptr;
}

void TFRMPellucast::TellUnreadable(const QStringList& Items) {
  if (Items.isEmpty()) return;
  QString text = Items.size() == 1 ? QStringLiteral("A stored secret cannot be read here, so it is not used:\n")
                                   : QStringLiteral("Stored secrets cannot be read here, so they are not used:\n");
  for (const QString& item : Items) text += QStringLiteral("\n- ") + item;
  text += QStringLiteral(
      "\n\nThe files keep the stored values until new ones are entered; the window saves them when it closes.");
  QMessageBox box(QMessageBox::Warning, QGuiApplication::applicationDisplayName(), text, QMessageBox::Ok, this);
  ExecBox(box);
}

// ---------------------------------------------------------------- form events

QString TFRMPellucast::UnreadableTokenItem(const std::string& Reason) const {
  return QStringLiteral(
             "The stored refresh token (\"Token\" in section \"OAUTH2\" of %1): %2. It is not offered; an OAuth2 "
             "send signs in through the browser instead. Replace or remove the entry to use another token.")
      .arg(Q(FSettingsFileName), Q(Reason));
}

void TFRMPellucast::FormCreate() {
  QStringList unreadable;
  {
    const TqorGoogleSettings settings = qorReadGoogleSettings(TqorIniFile(FSettingsFileName));
    txtClientId->setText(Q(settings.ClientId));
    const std::string& storedSecret = settings.StoredClientSecret;
    const TqorUnprotected secret = qorReadSecret(storedSecret);
    if (secret.State == psUnreadable) {
      FUnreadableClientSecret = storedSecret;
      unreadable << QStringLiteral(
                        "The client secret (\"ClientSecret\" in section \"OAUTH2\" of %1): %2. Enter it again in "
                        "\"Client Secret\" on the OAuth2 tab.")
                        .arg(Q(FSettingsFileName), Q(secret.Reason));
    } else {
      txtClientSecret->setText(Q(secret.Text));
    }
    txtProject->setText(Q(settings.Project));
    txtJWTClientEmail->setText(Q(settings.ClientEmail));
    txtJWTPrivateKeyId->setText(Q(settings.PrivateKeyId));
    // Read here only to say so at start; it is offered at the first OAuth2 send.
    const TqorUnprotected token = qorReadSecret(settings.StoredToken);
    if (token.State == psUnreadable) {
      FUnreadableTokenTold = true;
      unreadable << UnreadableTokenItem(token.Reason);
    }
  }
  // A key file that cannot be opened is reported after what did not decrypt.
  std::exception_ptr failure;
  try {
    if (const auto key = qorReadKeyFile(FKeyFileName)) {
      if (key->State == psUnreadable) {
        FUnreadableKeyFile = true;
        unreadable << QStringLiteral(
                          "The private key (%1): %2. Load it again with \"Load JSON Settings\" or paste it into "
                          "\"Private Key:\" on the Service Account tab.")
                          .arg(QDir::current().absoluteFilePath(Q(FKeyFileName)), Q(key->Reason));
      } else {
        qorSetMemoText(*memoJWTPrivateKey, key->Text);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  TellUnreadable(unreadable);
  // Each file is read whatever became of the one before: an account list
  // not read would be overwritten by the next one remembered.
  try {
    // The last payload sent comes back; the first start keeps the default.
    FHistory = qorReadHistory(HistoryFileName());
    if (!FHistory.empty()) qorSetMemoText(*memoPayload, FHistory.front().Payload);
    ShowHistory();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  ReadAccounts();
  if (failure) std::rethrow_exception(failure);
}

void TFRMPellucast::ReadAccounts() {
  const std::string file = AccountsFileName();
  try {
    FAccounts = qorReadAccounts(file);
    ShowAccounts();
    return;
  } catch (const std::exception& e) {
    // Nothing is remembered into it; it is kept aside, under a name of its own.
    FAccountsUnreadable = true;
    QString text = QString::fromUtf8(e.what());
    try {
      const std::string aside =
          qorSetAccountsAside(file, S(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
      FAccountsUnreadable = false;
      text += QStringLiteral(
                  "\n\nIt was kept as \"%1\". The accounts loaded from now on are remembered in a new list; move "
                  "the old file back once it is mended.")
                  .arg(Q(aside));
    } catch (const std::exception& aside) {
      text += QStringLiteral("\n\nIt could not be kept aside (%1), so no account is remembered in this run.")
                  .arg(QString::fromUtf8(aside.what()));
    }
    ShowException(text);
  }
}

void TFRMPellucast::FormClose() {
  TqorIniFile ini(FSettingsFileName);
  ini.WriteString(qorSettingsOAuth2, "ClientId", S(txtClientId->text()));
  const std::string secret = S(txtClientSecret->text());
  // A stored secret that could not be read here stays until a new one is entered.
  ini.WriteString(
      qorSettingsOAuth2, "ClientSecret",
      secret.empty() && !FUnreadableClientSecret.empty() ? FUnreadableClientSecret : qorProtectText(secret));
  ini.WriteString(qorSettingsProject, "Project", S(txtProject->text()));
  ini.WriteString(qorSettingsJWT, "ClientEmail", S(txtJWTClientEmail->text()));
  ini.WriteString(qorSettingsJWT, "PrivateKeyId", S(txtJWTPrivateKeyId->text()));
  // A browser sign-in of this run is offered at the next start.
  if (!FSignInRefreshToken.empty()) ini.WriteString(qorSettingsOAuth2, "Token", qorProtectText(FSignInRefreshToken));
  ini.UpdateFile();
  const std::string key = qorMemoText(*memoJWTPrivateKey);
  if (key.empty() && FUnreadableKeyFile) return;
  qorWriteKeyFile(FKeyFileName, key);
}

void TFRMPellucast::closeEvent(QCloseEvent* Event) {
  if (FSending) {
    // The send owns the component until it ends within its limits; the
    // window closes then.
    FCloseRequested = true;
    UpdateStatus();
    Event->ignore();
    return;
  }
  FInCloseEvent = true;
  for (;;) {
    QString message;
    try {
      FormClose();
      break;
    } catch (const std::exception& e) {
      message = QString::fromUtf8(e.what());
    } catch (...) {
      message = QStringLiteral("Unknown exception.");
    }
    const TSaveChoice choice = FUnattendedClose ? TSaveChoice::CloseWithoutSaving : AskAfterFailedSave(message);
    if (choice == TSaveChoice::CloseWithoutSaving) {
      // Nobody saw a box: the reason goes where a service manager looks.
      if (FUnattendedClose)
        std::fprintf(stderr, "pellucast: %s Closing without saving.\n", message.toLocal8Bit().constData());
      break;
    }
    if (choice == TSaveChoice::KeepOpen) {
      FInCloseEvent = false;
      Event->ignore();
      return;
    }
  }
  FInCloseEvent = false;
  Event->accept();
}

TFRMPellucast::TSaveChoice TFRMPellucast::AskAfterFailedSave(const QString& Message) {
  // The message stays the save's own text.
  QMessageBox box(QMessageBox::Critical, QGuiApplication::applicationDisplayName(), Message, QMessageBox::NoButton,
                  this);
  box.setInformativeText(QStringLiteral("The entries of this session are not saved."));
  QPushButton* retry = box.addButton(QMessageBox::Retry);
  QPushButton* discard = box.addButton(QStringLiteral("Close without saving"), QMessageBox::DestructiveRole);
  box.addButton(QMessageBox::Cancel);
  box.setDefaultButton(retry);
  ExecBox(box);
  if (FUnattendedClose || box.clickedButton() == discard) return TSaveChoice::CloseWithoutSaving;
  if (box.clickedButton() == retry) return TSaveChoice::Retry;
  return TSaveChoice::KeepOpen;
}

void TFRMPellucast::CloseUnattended() {
  FUnattendedClose = true;
  // An open box ends; one of the close itself lets the close go on without saving.
  if (FOpenBox) FOpenBox->reject();
  // The start's loading goes on to its end; closing then saves what it loaded.
  if (FCreating || FInCloseEvent) return;
  close();
}

// ---------------------------------------------------------------- mirroring

bool TFRMPellucast::DeferWhileSending() {
  if (FSending) FMirrorPending = true;
  return FSending;
}

void TFRMPellucast::txtClientIdChange() {
  if (DeferWhileSending()) return;
  FPellucast->GoogleCloudOptions().OAuth2().SetClientId(S(txtClientId->text()));
}

void TFRMPellucast::txtClientSecretChange() {
  if (DeferWhileSending()) return;
  FPellucast->GoogleCloudOptions().OAuth2().SetClientSecret(S(txtClientSecret->text()));
}

void TFRMPellucast::txtJWTClientEmailChange() {
  if (DeferWhileSending()) return;
  auto& jwt = FPellucast->GoogleCloudOptions().JWT();
  jwt.SetClientEmail(S(txtJWTClientEmail->text()));
  jwt.SetSubject(S(txtJWTClientEmail->text()));
}

void TFRMPellucast::txtJWTPrivateKeyIdChange() {
  if (DeferWhileSending()) return;
  FPellucast->GoogleCloudOptions().JWT().SetPrivateKeyId(S(txtJWTPrivateKeyId->text()));
}

void TFRMPellucast::memoJWTPrivateKeyChange() {
  // Said at once, also while a send runs; the options follow after it.
  CheckPrivateKeyField();
  if (DeferWhileSending()) return;
  FPellucast->GoogleCloudOptions().JWT().PrivateKey().SetText(qorMemoText(*memoJWTPrivateKey));
}

// ---------------------------------------------------------------- commands

std::string TFRMPellucast::SelectAuthentication() {
  auto& options = FPellucast->GoogleCloudOptions();
  if (PageControl1->currentWidget() == tabOAuth2) {
    options.SetAuthentication(gcaOAuth2);
    // The stored refresh token is offered once per run, present or not.
    if (FRefreshToken) return {};
    FRefreshToken = true;
    TqorUnprotected token = qorReadSecret(qorReadGoogleSettingsToken(TqorIniFile(FSettingsFileName)));
    if (token.State != psUnreadable) return std::move(token.Text);
    // Never offer the cipher text; say so unless the start did.
    if (!FUnreadableTokenTold) TellUnreadable({UnreadableTokenItem(token.Reason)});
    FUnreadableTokenTold = true;
    return {};
  }
  if (PageControl1->currentWidget() == tabServiceAccount) options.SetAuthentication(gcaJWT);
  return {};
}

void TFRMPellucast::CheckPayload() {
  const std::string text = S(memoPayload->toPlainText());
  const auto error = qorCheckJSON(text);
  if (!error) return;
  // The cursor goes to the first error, so the operator sees it at once.
  QTextCursor cursor(memoPayload->document()->findBlockByNumber(error->Line - 1));
  cursor.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, error->Column - 1);
  memoPayload->setTextCursor(cursor);
  throw Exception(
      qorFormat("The payload is not JSON: line %d, column %d: %s. Nothing was sent (FCM would answer "
                "\"Invalid JSON payload received\").",
                error->Line, error->Column, error->Reason.c_str()));
}

void TFRMPellucast::btnSendMessageClick() {
  if (FSending) return;
  // Checked first: a refused payload must not use up the stored-token offer.
  CheckPayload();
  if (txtProject->text().trimmed().isEmpty()) {
    txtProject->setFocus();
    // FCM would be asked for "projects//messages:send".
    throw Exception(
        "The Project-id is empty. Nothing was sent: enter the id of the Firebase project (its Project settings in "
        "the Firebase console show it) in \"Project-id\".");
  }
  if (PageControl1->currentWidget() == tabServiceAccount) {
    if (const std::string problem = qorPrivateKeyProblem(qorMemoText(*memoJWTPrivateKey)); !problem.empty())
      throw Exception("The private key in \"Private Key:\" cannot sign: " + problem + " Nothing was sent.");
  }
  const std::string payload = qorMemoText(*memoPayload);
  std::vector<std::string> tokens;
  for (const QString& line : memoTokens->toPlainText().split(QLatin1Char('\n'))) {
    const QString token = line.trimmed();
    if (!token.isEmpty()) tokens.push_back(S(token));
  }
  const bool validateOnly = chkValidateOnly->isChecked();
  std::vector<TSendItem> items;
  const auto add = [&](const std::string& Payload, const std::string& Token) {
    items.push_back({validateOnly ? qorWithValidateOnly(Payload) : Payload, qorPayloadTarget(Payload), Token});
  };
  if (tokens.empty()) add(payload, {});
  for (const std::string& token : tokens) add(qorPayloadForToken(payload, token), token);

  const bool oauth2 = PageControl1->currentWidget() == tabOAuth2;
  std::string token = SelectAuthentication();
  FRun = TSendRun{};
  FRun.Payload = payload;
  FRun.Tab = oauth2 ? "OAuth2" : "Service Account";
  FRun.ValidateOnly = validateOnly;
  FRun.TokenList = !tokens.empty();
  FRun.Items = items.size();
  std::string project = S(txtProject->text());
  FRun.Project = project;
  StartSend(std::move(project), std::move(items), std::move(token), oauth2);
}

void TFRMPellucast::StartSend(std::string aProject, std::vector<TSendItem> aItems, std::string aToken, bool aOAuth2) {
  FSending = true;
  FSendIsOAuth2 = aOAuth2;
  FWaitingForSignIn = aOAuth2 && !FOAuth2TokenSeen;
  FSignInCancelled = false;
  SetCommandsEnabled(false);
  FSendClock.start();
  FStatusTimer.start();
  UpdateStatus();

  TPellucastComponent* component = FPellucast.get();
  FSendThread = std::thread(
      [this, component, project = std::move(aProject), items = std::move(aItems), token = std::move(aToken)] {
        // One message after the other, over the component's one connection.
        bool offer = !token.empty();
        for (const TSendItem& item : items) {
          // After a cancel nothing more goes out, also when the token came first.
          if (FSignInCancelled) break;
          TSendResult result;
          try {
            if (offer) component->RefreshToken(token);
            offer = false;
            result.Reply = component->SendMessage(project, item.Payload);
            result.NoReplyReason = component->NoReplyReason();
            result.RetryAfter = component->RetryAfter();
            result.Status = component->ReplyStatus();
            result.Ok = true;
          } catch (const EConnectError& e) {
            result.Error = e.what();
            result.ErrorDetails = e.Details();
          } catch (const EAuthenticationError& e) {
            result.Error = e.what();
            result.Cancelled = e.Error() == qorSignInCancelledError;
          } catch (const std::exception& e) {
            result.Error = e.what();
          } catch (...) {
            result.Error = "Unknown exception.";
          }
          const bool stop = !result.Ok;
          QMetaObject::invokeMethod(
              this, [this, item, result = std::move(result)]() mutable { ItemEnded(item, std::move(result)); },
              Qt::QueuedConnection);
          // What stopped one message (no connection, no token) stops the rest.
          if (stop) break;
        }
        QMetaObject::invokeMethod(
            this, [this] { FinishSend(); }, Qt::QueuedConnection);
      });
}

void TFRMPellucast::ItemEnded(const TSendItem& Item, TSendResult Result) {
  TqorHistoryEntry entry;
  entry.Time = qorHistoryNow();
  entry.Tab = FRun.Tab;
  entry.Project = FRun.Project;
  entry.Target = Item.Target;
  entry.Payload = FRun.Payload;
  entry.ValidateOnly = FRun.ValidateOnly;
  if (Result.Cancelled) {
    // Not sent, and the operator's own doing: no box, a log line at the end.
    FRun.Cancelled = true;
    entry.Error = Result.Error;
    AddHistory(entry);
    return;
  }
  ++FRun.Done;
  // The box comes when the send has ended, as for a single message.
  if (!Result.Ok) {
    ++FRun.Failed;
    entry.Error = Result.Error;
    FRun.Box = Result.Error;
    FRun.BoxDetails = Result.ErrorDetails;
    AddHistory(entry);
    return;
  }
  if (!Result.NoReplyReason.empty()) {
    ++FRun.Failed;
    entry.Error = NoReplyText(Result.NoReplyReason);
    // No reply is not an empty one: no log line for it.
    FRun.Box = entry.Error;
    AddHistory(entry);
    return;
  }
  const TqorFCMReply reply = qorReadFCMReply(Result.Reply, Result.Status);
  std::string header = S(Now()) + " to " + Item.Target;
  if (FRun.ValidateOnly) header += " (validate only: FCM checks the message and delivers nothing)";
  memoLog->appendPlainText(QStringLiteral("--- ") + Q(header));
  DoLog("SendMessage", Result.Reply);
  const std::string plain = qorExplainFCMReply(reply, Result.RetryAfter);
  if (!plain.empty()) memoLog->appendPlainText(QStringLiteral("In plain words: ") + Q(plain));
  if (reply.Failed()) {
    ++FRun.Failed;
  } else {
    ++FRun.Sent;
  }
  if (reply.TokenToRemove()) FRun.TokensToRemove.push_back(Item.Token.empty() ? Item.Target : Item.Token);
  entry.Status = reply.Status;
  entry.Name = reply.Name;
  if (reply.Failed()) {
    entry.Error = reply.Error.Precise();
    if (!reply.Error.Message.empty()) entry.Error += (entry.Error.empty() ? "" : ": ") + reply.Error.Message;
    if (entry.Error.empty()) entry.Error = "no message name in the reply";
  }
  AddHistory(entry);
}

void TFRMPellucast::FinishSend() {
  if (FSendThread.joinable()) FSendThread.join();
  FSending = false;
  FStatusTimer.stop();
  UpdateStatus();
  if (FMirrorPending) {
    FMirrorPending = false;
    Guarded([this] {
      txtClientIdChange();
      txtClientSecretChange();
      txtJWTClientEmailChange();
      txtJWTPrivateKeyIdChange();
      memoJWTPrivateKeyChange();
    });
  }
  SetCommandsEnabled(true);
  if (FRun.TokenList) {
    QString summary = QStringLiteral("--- Tokens: %1 sent, %2 failed").arg(FRun.Sent).arg(FRun.Failed);
    if (FRun.Done < FRun.Items) summary += QStringLiteral(", %1 not sent").arg(FRun.Items - FRun.Done);
    if (FRun.TokensToRemove.empty()) {
      summary += QStringLiteral(", none to remove.");
    } else {
      // One a line, as the "Tokens" list takes them, so they can be copied out.
      summary += QStringLiteral(", %1 to remove:").arg(FRun.TokensToRemove.size());
      for (const std::string& t : FRun.TokensToRemove) summary += QLatin1Char('\n') + Q(t);
    }
    memoLog->appendPlainText(summary);
  }
  // A cancel that came after the token has stopped nothing of the message under way.
  if (const size_t notSent = FRun.Items - FRun.Done; (FRun.Cancelled || FSignInCancelled) && notSent > 0) {
    LogNote(QStringLiteral("The sign-in was cancelled; ") +
            (notSent == FRun.Items ? QStringLiteral("nothing was sent.")
                                   : QStringLiteral("%1 of %2 messages were not sent.").arg(notSent).arg(FRun.Items)));
  }
  if (!FRun.Box.empty()) ShowException(Q(FRun.Box), Q(FRun.BoxDetails));
  emit SendEnded();
  if (FCloseRequested) {
    FCloseRequested = false;
    close();
  }
}

std::string TFRMPellucast::DataFile(const char* Name) const {
  const std::string folder = FDataFolder.empty() ? qorUserDataFolder() : FDataFolder;
  return (std::filesystem::path(folder) / Name).string();
}

std::string TFRMPellucast::HistoryFileName() const { return DataFile(qorHistoryFileName); }

void TFRMPellucast::AddHistory(const TqorHistoryEntry& Entry) {
  FHistory.insert(FHistory.begin(), Entry);
  if (FHistory.size() > qorHistoryLimit) FHistory.resize(qorHistoryLimit);
  ShowHistory();
  // The send itself went well; a history that cannot be written says so.
  Guarded([this, &Entry] { qorAppendHistory(HistoryFileName(), Entry); });
}

void TFRMPellucast::ShowHistory() {
  lstHistory->clear();
  for (const TqorHistoryEntry& e : FHistory) {
    const QDateTime when = QDateTime::fromString(Q(e.Time), Qt::ISODate).toLocalTime();
    QString text = when.toString(QStringLiteral("yyyy-MM-dd HH:mm")) + QStringLiteral("  ") + Q(e.Target);
    text += e.Status ? QStringLiteral("  %1").arg(e.Status) : QStringLiteral("  no reply");
    if (e.ValidateOnly) text += QStringLiteral(" (validate only)");
    // What the message said, on a line of its own, so that rows of the same
    // target differ and the list's width does not cut it off.
    if (const std::string headline = qorPayloadHeadline(e.Payload, kHeadlineChars); !headline.empty())
      text += QStringLiteral("\n    ") + Q(headline);
    auto* item = new QListWidgetItem(text, lstHistory);  // owned by the list
    item->setToolTip(Q(e.Project + (e.Name.empty() ? "" : "\n" + e.Name) + (e.Error.empty() ? "" : "\n" + e.Error)));
  }
}

void TFRMPellucast::lstHistoryActivated(QListWidgetItem* Item) {
  const int row = lstHistory->row(Item);
  if (row < 0 || static_cast<size_t>(row) >= FHistory.size()) return;
  qorSetMemoText(*memoPayload, FHistory[static_cast<size_t>(row)].Payload);
}

void TFRMPellucast::btnFormatClick() {
  CheckPayload();
  qorSetMemoText(*memoPayload, qorFormatJSON(S(memoPayload->toPlainText())));
}

void TFRMPellucast::btnSignOutClick() {
  if (FSending) return;
  FSignInRefreshToken.clear();
  FOAuth2TokenSeen = false;
  // Nothing stored is left to offer in this run.
  FRefreshToken = true;
  FPellucast->SignOut();
  TqorIniFile ini(FSettingsFileName);
  if (ini.ValueExists(qorSettingsOAuth2, "Token")) {
    ini.DeleteKey(qorSettingsOAuth2, "Token");
    ini.UpdateFile();
  }
  LogNote(QStringLiteral("Signed out: the next OAuth2 send signs in again"));
}

void TFRMPellucast::btnCancelSignInClick() {
  if (!FSending || !FWaitingForSignIn || FSignInCancelled) return;
  FSignInCancelled = true;
  FPellucast->CancelSignIn();
  UpdateStatus();
}

void TFRMPellucast::TokenArrived(const std::string& RefreshToken) {
  // During a service-account send the token is not the sign-in's.
  if (FSending && !FSendIsOAuth2) return;
  FOAuth2TokenSeen = true;
  // A refresh reply may bring a new refresh token too; the latest is kept.
  if (!RefreshToken.empty()) FSignInRefreshToken = RefreshToken;
  if (FWaitingForSignIn) {
    FWaitingForSignIn = false;
    UpdateStatus();
  }
}

void TFRMPellucast::UpdateStatus() {
  const int elapsed = FSending ? static_cast<int>(FSendClock.elapsed() / 1000) : 0;
  const bool countdown = FSending && FWaitingForSignIn && !FSignInCancelled && elapsed < kSignInLimitSeconds;
  if (btnCancelSignIn->isHidden() == countdown) {
    btnCancelSignIn->setVisible(countdown);
    Layout();
  }
  if (!FSending) {
    lblStatus->clear();
    return;
  }
  QString text;
  if (FSignInCancelled) {
    text = QStringLiteral("Cancelling the sign-in; nothing is sent");
  } else if (countdown) {
    text = QStringLiteral("Waiting for the sign-in in the browser: %1 s left").arg(kSignInLimitSeconds - elapsed);
  } else {
    text = QStringLiteral("Sending the message, waiting for the reply (%1 s)").arg(elapsed);
  }
  if (FCloseRequested) text += QStringLiteral("; the window closes when the send has ended.");
  lblStatus->setText(text);
}

void TFRMPellucast::SetCommandsEnabled(bool Enabled) {
  btnSendMessage->setEnabled(Enabled);
  btnLoadJSONSettings->setEnabled(Enabled);
  btnSignOut->setEnabled(Enabled);
  cmbAccounts->setEnabled(Enabled);
}

void TFRMPellucast::btnLoadJSONSettingsClick() {
  const QString fileName = FSeams.OpenFileDialog ? FSeams.OpenFileDialog(this, JSONFilter()) : [this] {
    QFileDialog dialog(this);  // made for this command, released after it
    dialog.setNameFilter(JSONFilter());
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles().value(0) : QString();
  }();
  if (fileName.isEmpty()) return;
  auto& options = FPellucast->GoogleCloudOptions().JWT();
  TqorHTTP_Google_Cloud_JWT_Options before;
  before.Assign(options);
  const std::string beforeProject = options.ProjectId();
  FPellucast->LoadSettingsFromFile(S(fileName));
  if (const std::string problem = qorPrivateKeyProblem(options.PrivateKey().Text()); !problem.empty()) {
    // Refused whole, as the loader refuses a file that lacks a member.
    options.Assign(before);
    options.SetProjectId(beforeProject);
    throw Exception("The \"private_key\" of \"" + S(fileName) + "\" is not usable: " + problem +
                    " Nothing was loaded: choose the service account's JSON key file as the Cloud console gave it.");
  }
  const auto& jwt = options;
  const std::string project = jwt.ProjectId();
  const std::string email = jwt.ClientEmail();
  const std::string keyId = jwt.PrivateKeyId();
  const std::string key = jwt.PrivateKey().Text();
  txtProject->setText(Q(project));
  txtJWTClientEmail->setText(Q(email));
  txtJWTPrivateKeyId->setText(Q(keyId));
  qorSetMemoText(*memoJWTPrivateKey, key);
  // Remembered by its email, so the drop-down can bring it back.
  if (email.empty() || FAccountsUnreadable) return;
  qorRememberAccount(FAccounts, email, keyId, project, key);
  ShowAccounts();
  qorWriteAccounts(AccountsFileName(), FAccounts);
}

std::string TFRMPellucast::AccountsFileName() const { return DataFile(qorAccountsFileName); }

void TFRMPellucast::ShowAccounts() {
  cmbAccounts->clear();
  for (const TqorAccount& a : FAccounts) cmbAccounts->addItem(Q(a.ClientEmail));
  cmbAccounts->setCurrentIndex(cmbAccounts->findText(txtJWTClientEmail->text()));
}

void TFRMPellucast::cmbAccountsActivated(int Index) {
  if (FSending || Index < 0 || static_cast<size_t>(Index) >= FAccounts.size()) return;
  const TqorAccount& account = FAccounts[static_cast<size_t>(Index)];
  const TqorUnprotected key = qorReadSecret(account.StoredKey);
  if (key.State == psUnreadable) {
    cmbAccounts->setCurrentIndex(cmbAccounts->findText(txtJWTClientEmail->text()));
    throw Exception(
        qorFormat("The private key of %s cannot be read here: %s. Load its key file again with \"Load "
                  "JSON Settings\".",
                  account.ClientEmail.c_str(), key.Reason.c_str()));
  }
  // The same order as the key-file command; the change handlers mirror them.
  if (!account.ProjectId.empty()) txtProject->setText(Q(account.ProjectId));
  txtJWTClientEmail->setText(Q(account.ClientEmail));
  txtJWTPrivateKeyId->setText(Q(account.PrivateKeyId));
  qorSetMemoText(*memoJWTPrivateKey, key.Text);
}

void TFRMPellucast::LogNote(const QString& Text) {
  memoLog->appendPlainText(QStringLiteral("--- ") + Now() + QLatin1Char(' ') + Text);
}

std::string TFRMPellucast::NoReplyText(const std::string& Reason) const {
  // The request client's wait ran out, whatever its words; the rest (a
  // reset, a closed connection) is said as it stands.
  const auto limit = qorNoReplyWithinLimitMs(Reason);
  return limit ? qorFCMNoReplyExplanation(FPellucast->FCMBaseURL(), *limit) : Reason;
}

void TFRMPellucast::CheckPrivateKeyField() {
  const std::string problem = qorPrivateKeyProblem(qorMemoText(*memoJWTPrivateKey));
  if (problem.empty()) {
    lblKeyCheck->hide();
    lblKeyCheck->clear();
    lblKeyCheck->setToolTip(QString());
    return;
  }
  // A few words here; the whole sentence in the tool tip and at Send.
  lblKeyCheck->setToolTip(Q(problem));
  lblKeyCheck->setText(lblKeyCheck->fontMetrics().elidedText(Q(qorPrivateKeyProblemShort(problem)), Qt::ElideRight,
                                                             lblKeyCheck->width()));
  lblKeyCheck->show();
}

void TFRMPellucast::DoLog(const std::string& aEvent, const std::string& aText) {
  QString entry = Q(aEvent + ": " + aText);
  entry.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  entry.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  memoLog->appendPlainText(entry);
}
