#include "app/FPellucast.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cstdio>

#include "app/PellucastFiles.h"
#include "common/qorBase_Classes.h"
#include "common/qorIniFile.h"
#include "common/qorProtect.h"

namespace {

constexpr int kClientWidth = 506;
constexpr int kClientHeight = 835;
constexpr int kMargin = 3;
constexpr int kTopHeight = 158;
constexpr int kPublisherHeight = 266;
// The request client waits this long for a token, so for the sign-in.
constexpr int kSignInLimitSeconds = 60;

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
  FPellucast->SetOnTokenArrived([this] {
    QMetaObject::invokeMethod(
        this, [this] { TokenArrived(); }, Qt::QueuedConnection);
  });

  CreateControls();
  ConnectHandlers();
  Layout();

  FStatusTimer.setInterval(200);
  connect(&FStatusTimer, &QTimer::timeout, this, [this] { UpdateStatus(); });

  Guarded([this] { FormCreate(); });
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
  memoLog->setLineWrapMode(QPlainTextEdit::NoWrap);

  pnlPublisher = Make<QFrame>(this, "pnlPublisher");
  pnlPublisher->setFrameStyle(QFrame::Panel | QFrame::Raised);
  pnlTop = Make<QFrame>(this, "pnlTop");
  pnlTop->setFrameStyle(QFrame::Panel | QFrame::Raised);

  txtProject = Make<QLineEdit>(pnlPublisher, "txtProject");
  txtProject->setGeometry(90, 8, 153, 21);
  Label1 = MakeLabel(pnlPublisher, "Label1", "Project-id", 10, 11);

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
  btnLoadJSONSettings = Make<TWrapButton>(tabServiceAccount, "btnLoadJSONSettings");
  btnLoadJSONSettings->setText(QStringLiteral("Load JSON Settings"));
  btnLoadJSONSettings->setGeometry(414, 60, 66, 53);
  PageControl1->setCurrentWidget(tabServiceAccount);

  memoPayload = Make<QPlainTextEdit>(pnlPublisher, "memoPayload");
  memoPayload->setGeometry(90, 36, 401, 169);
  memoPayload->setLineWrapMode(QPlainTextEdit::NoWrap);
  memoPayload->setPlainText(QString::fromUtf8(kDefaultPayload));
  Label4 = MakeLabel(pnlPublisher, "Label4", "Payload", 10, 39);
  btnSendMessage = Make<QPushButton>(pnlPublisher, "btnSendMessage");
  btnSendMessage->setText(QStringLiteral("Send Message"));

  lblStatus = Make<QLabel>(pnlPublisher, "lblStatus");
  lblStatus->setWordWrap(true);
}

void TFRMPellucast::ConnectHandlers() {
  connect(btnSendMessage, &QPushButton::clicked, this, [this] { Guarded([this] { btnSendMessageClick(); }); });
  connect(btnLoadJSONSettings, &QPushButton::clicked, this,
          [this] { Guarded([this] { btnLoadJSONSettingsClick(); }); });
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
  const int w = width();
  pnlTop->setGeometry(kMargin, kMargin, w - 2 * kMargin, kTopHeight);
  const int publisherTop = kMargin + kTopHeight + 2 * kMargin;
  pnlPublisher->setGeometry(kMargin, publisherTop, w - 2 * kMargin, kPublisherHeight);
  const int logTop = publisherTop + kPublisherHeight + kMargin;
  memoLog->setGeometry(0, logTop, w, std::max(0, height() - logTop));
  const int pw = pnlPublisher->width();
  btnSendMessage->setGeometry(pw - 97 - 8, kPublisherHeight - 25 - 8, 97, 25);
  lblStatus->setGeometry(10, kPublisherHeight - 25 - 8 - 6, btnSendMessage->x() - 20, 37);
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
  box.exec();
}

void TFRMPellucast::TellUnreadable(const QStringList& Items) {
  if (Items.isEmpty()) return;
  QString text = Items.size() == 1 ? QStringLiteral("A stored secret cannot be read here, so it is not used:\n")
                                   : QStringLiteral("Stored secrets cannot be read here, so they are not used:\n");
  for (const QString& item : Items) text += QStringLiteral("\n- ") + item;
  text += QStringLiteral(
      "\n\nThe files keep the stored values until new ones are entered; the window saves them when it closes.");
  QMessageBox::warning(this, QGuiApplication::applicationDisplayName(), text);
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
    const TqorIniFile ini(FSettingsFileName);
    txtClientId->setText(Q(ini.ReadString("OAUTH2", "ClientId")));
    const std::string storedSecret = ini.ReadString("OAUTH2", "ClientSecret");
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
    txtProject->setText(Q(ini.ReadString("PROJECT", "Project")));
    txtJWTClientEmail->setText(Q(ini.ReadString("JWT", "ClientEmail")));
    txtJWTPrivateKeyId->setText(Q(ini.ReadString("JWT", "PrivateKeyId")));
    // Read here only to say so at start; it is offered at the first OAuth2 send.
    const TqorUnprotected token = qorReadSecret(ini.ReadString("OAUTH2", "Token"));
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
  if (failure) std::rethrow_exception(failure);
}

void TFRMPellucast::FormClose() {
  TqorIniFile ini(FSettingsFileName);
  ini.WriteString("OAUTH2", "ClientId", S(txtClientId->text()));
  const std::string secret = S(txtClientSecret->text());
  // A stored secret that could not be read here stays until a new one is entered.
  ini.WriteString(
      "OAUTH2", "ClientSecret",
      secret.empty() && !FUnreadableClientSecret.empty() ? FUnreadableClientSecret : qorProtectText(secret));
  ini.WriteString("PROJECT", "Project", S(txtProject->text()));
  ini.WriteString("JWT", "ClientEmail", S(txtJWTClientEmail->text()));
  ini.WriteString("JWT", "PrivateKeyId", S(txtJWTPrivateKeyId->text()));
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
  FSaveFailedBox = &box;
  box.exec();
  FSaveFailedBox = nullptr;
  if (FUnattendedClose || box.clickedButton() == discard) return TSaveChoice::CloseWithoutSaving;
  if (box.clickedButton() == retry) return TSaveChoice::Retry;
  return TSaveChoice::KeepOpen;
}

void TFRMPellucast::CloseUnattended() {
  FUnattendedClose = true;
  // The close already runs: end its box, and the close goes on without saving.
  if (FSaveFailedBox) {
    FSaveFailedBox->reject();
    return;
  }
  if (!FInCloseEvent) close();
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
    const TqorIniFile ini(FSettingsFileName);
    TqorUnprotected token = qorReadSecret(ini.ReadString("OAUTH2", "Token"));
    if (token.State != psUnreadable) return std::move(token.Text);
    // Never offer the cipher text; say so unless the start did.
    if (!FUnreadableTokenTold) TellUnreadable({UnreadableTokenItem(token.Reason)});
    FUnreadableTokenTold = true;
    return {};
  }
  if (PageControl1->currentWidget() == tabServiceAccount) options.SetAuthentication(gcaJWT);
  return {};
}

void TFRMPellucast::btnSendMessageClick() {
  if (FSending) return;
  const bool oauth2 = PageControl1->currentWidget() == tabOAuth2;
  std::string token = SelectAuthentication();
  std::string payload = qorMemoText(*memoPayload);
  std::string project = S(txtProject->text());
  StartSend(std::move(project), std::move(payload), std::move(token), oauth2);
}

void TFRMPellucast::StartSend(std::string aProject, std::string aPayload, std::string aToken, bool aOAuth2) {
  FSending = true;
  FSendIsOAuth2 = aOAuth2;
  FWaitingForSignIn = aOAuth2 && !FOAuth2TokenSeen;
  SetCommandsEnabled(false);
  FSendClock.start();
  FStatusTimer.start();
  UpdateStatus();

  TPellucastComponent* component = FPellucast.get();
  FSendThread = std::thread([this, component, project = std::move(aProject), payload = std::move(aPayload),
                             token = std::move(aToken)] {
    TSendResult result;
    try {
      if (!token.empty()) component->RefreshToken(token);
      result.Reply = component->SendMessage(project, payload);
      result.NoReplyReason = component->NoReplyReason();
      result.Ok = true;
    } catch (const EConnectError& e) {
      result.Error = e.what();
      result.ErrorDetails = e.Details();
    } catch (const std::exception& e) {
      result.Error = e.what();
    } catch (...) {
      result.Error = "Unknown exception.";
    }
    QMetaObject::invokeMethod(
        this, [this, result = std::move(result)]() mutable { FinishSend(std::move(result)); }, Qt::QueuedConnection);
  });
}

void TFRMPellucast::FinishSend(TSendResult Result) {
  if (FSendThread.joinable()) FSendThread.join();
  FSending = false;
  FStatusTimer.stop();
  lblStatus->clear();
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
  if (!Result.Ok) {
    ShowException(Q(Result.Error), Q(Result.ErrorDetails));
  } else if (!Result.NoReplyReason.empty()) {
    // No reply is not an empty one: no log line for it.
    ShowException(Q(Result.NoReplyReason));
  } else {
    DoLog("SendMessage", Result.Reply);
  }
  emit SendEnded();
  if (FCloseRequested) {
    FCloseRequested = false;
    close();
  }
}

void TFRMPellucast::TokenArrived() {
  // During a service-account send the token is not the sign-in's.
  if (FSending && !FSendIsOAuth2) return;
  FOAuth2TokenSeen = true;
  if (FWaitingForSignIn) {
    FWaitingForSignIn = false;
    UpdateStatus();
  }
}

void TFRMPellucast::UpdateStatus() {
  if (!FSending) {
    lblStatus->clear();
    return;
  }
  const int elapsed = static_cast<int>(FSendClock.elapsed() / 1000);
  QString text;
  if (FWaitingForSignIn && elapsed < kSignInLimitSeconds) {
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
  FPellucast->LoadSettingsFromFile(S(fileName));
  const auto& jwt = FPellucast->GoogleCloudOptions().JWT();
  const std::string project = jwt.ProjectId();
  const std::string email = jwt.ClientEmail();
  const std::string keyId = jwt.PrivateKeyId();
  const std::string key = jwt.PrivateKey().Text();
  txtProject->setText(Q(project));
  txtJWTClientEmail->setText(Q(email));
  txtJWTPrivateKeyId->setText(Q(keyId));
  qorSetMemoText(*memoJWTPrivateKey, key);
}

void TFRMPellucast::DoLog(const std::string& aEvent, const std::string& aText) {
  QString entry = Q(aEvent + ": " + aText);
  entry.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  entry.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  memoLog->appendPlainText(entry);
}
