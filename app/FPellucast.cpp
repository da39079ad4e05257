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

#include "app/FPellucastShared.h"
#include "app/PellucastFiles.h"
#include "app/PellucastKey.h"
#include "app/PellucastPayload.h"
#include "common/qorBase_Classes.h"
#include "common/qorIniFile.h"
#include "common/qorProtect.h"
#include "google/qorHTTP_Google_FCMRules.h"
#include "google/qorHTTP_Google_Settings.h"
#include "http/qorHTTP2_Client.h"

using pellucast_window::Now;
using pellucast_window::Q;
using pellucast_window::S;

namespace {

constexpr int kClientWidth = 506;
constexpr int kClientHeight = 835;
constexpr int kMargin = 3;
constexpr int kTopHeight = 158;
constexpr int kPublisherHeight = 266;
// The side panel right of the window's own 506-wide area.
constexpr int kMoreWidth = 300;

// Stands in the payload memo until the history holds an entry; FormCreate then puts the newest
// sent payload in its place.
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

template <class T>
T* Make(QWidget* Parent, const char* Name) {
  auto* w = new T(Parent);  // owned by Parent
  w->setObjectName(QString::fromLatin1(Name));
  return w;
}

// No layout manages these labels, so adjustSize has to give them the size of their caption; a
// later move changes only the position.
QLabel* MakeLabel(QWidget* Parent, const char* Name, const char* Caption, int X, int Y) {
  auto* l = Make<QLabel>(Parent, Name);
  l->setText(QString::fromUtf8(Caption));
  l->adjustSize();
  l->move(X, Y);
  return l;
}

}  // namespace

// Gives every line a CRLF, the last one included: "a" and "b" on two lines become "a\r\nb\r\n".
// Empty text returns early because splitting it would still yield one empty part and so a lone
// "\r\n"; FormClose relies on an empty memo giving an empty string.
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

// Replaces the whole text and thereby fires textChanged. For the private key memo this is what
// carries a loaded key into the component.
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
  // The callback captures this window, so it is taken off before the members go away.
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
  if (FSeams.Environment) o.ADC().SetEnvironment(*FSeams.Environment);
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
  CreateSourceControls();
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
  ConnectSourceHandlers();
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
  memoTokens->setGeometry(8, 122, mw, 70);
  LayoutSourceControls(200, mw);
  lblHistory->move(8, 335);
  lstHistory->setGeometry(8, 353, mw, std::max(40, pnlMore->height() - 361));
}

void TFRMPellucast::btnMoreClick() {
  // A checkable button has already toggled when clicked arrives, so this is the new state.
  const bool show = btnMore->isChecked();
  btnMore->setText(show ? QStringLiteral("\u00ab Less") : QStringLiteral("More \u00bb"));
  // Must come before the resize: the resize event runs Layout, which takes the side panel's width
  // off only if the panel is no longer hidden. The Layout call at the end covers a resize that
  // brings no event.
  pnlMore->setVisible(show);
  resize(width() + (show ? kMoreWidth : -kMoreWidth), height());
  Layout();
}

void TFRMPellucast::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  // Centring happens once, so a window hidden and shown again stays where the operator moved it.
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
  // A resize can arrive before CreateControls has made the panels; there is nothing to place then.
  if (pnlTop) Layout();
}

// Keeps exceptions from leaving a slot, which Qt does not support. EConnectError is caught ahead
// of std::exception because the first matching clause wins and only this one passes the details
// on. The box opens after the handler has unwound.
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

// ---------------------------------------------------------------- mirroring

bool TFRMPellucast::DeferWhileSending() {
  // The worker uses the component during a send, so a change in a field is not written but only
  // marked. One mark is enough for any number of edits: FinishSend runs all five mirror handlers,
  // and each reads its field's current text.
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

// One field feeds two settings: the email serves as the client email and as the subject of the
// JWT.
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

void TFRMPellucast::LogNote(const QString& Text) {
  memoLog->appendPlainText(QStringLiteral("--- ") + Now() + QLatin1Char(' ') + Text);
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
  // CRLF has to be replaced before the lone CR, or each CRLF would turn into two line breaks.
  entry.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  entry.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  memoLog->appendPlainText(entry);
}
