// The window's entries: loading them at start, saving them at the close,
// the history of sends and the remembered accounts.
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <cstdio>
#include <filesystem>

#include "app/FPellucast.h"
#include "app/FPellucastShared.h"
#include "app/PellucastFiles.h"
#include "app/PellucastKey.h"
#include "app/PellucastPayload.h"
#include "common/qorIniFile.h"
#include "common/qorProtect.h"
#include "google/qorHTTP_Google_Settings.h"

using pellucast_window::kHeadlineChars;
using pellucast_window::Now;
using pellucast_window::Q;
using pellucast_window::S;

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
  unreadable << LoadSourceSettings(TqorIniFile(FSettingsFileName));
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
  SaveSourceSettings(ini);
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

// ---------------------------------------------------------------- history and accounts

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
