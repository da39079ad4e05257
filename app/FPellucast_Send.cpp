// The send command: what one press of "Send Message" sends, the thread
// that sends it, and what the window says while and after it runs.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "app/FPellucast.h"
#include "app/FPellucastShared.h"
#include "app/PellucastKey.h"
#include "app/PellucastPayload.h"
#include "common/qorBase_Classes.h"
#include "common/qorIniFile.h"
#include "common/qorProtect.h"
#include "google/qorHTTP_Google_FCMRules.h"
#include "google/qorHTTP_Google_Settings.h"
#include "http/qorHTTP2_Client.h"

using pellucast_window::kSignInLimitSeconds;
using pellucast_window::Now;
using pellucast_window::Q;
using pellucast_window::S;

// ---------------------------------------------------------------- commands

std::string TFRMPellucast::SelectAuthentication() {
  auto& options = FPellucast->GoogleCloudOptions();
  if (UsesDefaultCredentials()) {
    options.SetAuthentication(gcaADC);
    return {};
  }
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
  const bool adc = UsesDefaultCredentials();
  if (!adc && PageControl1->currentWidget() == tabServiceAccount && !txtImpersonate->text().trimmed().isEmpty())
    throw Exception(
        "\"Send as service account\" is used with the OAuth2 sign-in or \"Application Default Credentials\"; the "
        "Service Account tab sends as its own account. Nothing was sent: choose the OAuth2 tab, or empty \"Send as "
        "service account\".");
  if (!adc && PageControl1->currentWidget() == tabServiceAccount) {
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

  // Every request of the send, the token exchanges too; a proxy that cannot
  // be used stops it here.
  FPellucast->SetProxy(ProxyChoice());
  const bool oauth2 = !adc && PageControl1->currentWidget() == tabOAuth2;
  std::string token = SelectAuthentication();
  FRun = TSendRun{};
  FRun.Payload = payload;
  FRun.Tab = adc ? "Application Default Credentials" : oauth2 ? "OAuth2" : "Service Account";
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
      txtImpersonateChange();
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

std::string TFRMPellucast::NoReplyText(const std::string& Reason) const {
  // The request client's wait ran out, whatever its words; the rest (a
  // reset, a closed connection) is said as it stands.
  const auto limit = qorNoReplyWithinLimitMs(Reason);
  return limit ? qorFCMNoReplyExplanation(FPellucast->FCMBaseURL(), *limit) : Reason;
}
