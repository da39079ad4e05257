// The side panel's credentials beside the two tabs' routes: Application
// Default Credentials as the lookup finds them, and the service account a
// send goes out as.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>

#include "app/FPellucast.h"
#include "app/FPellucastShared.h"
#include "common/qorIniFile.h"

using pellucast_window::Q;
using pellucast_window::S;

namespace {

// Kept beside the specified sections; written only when set, so a settings
// file of someone who never uses them keeps its five keys.
constexpr const char* kSourcesSection = "CREDENTIALS";
constexpr const char* kUseADCKey = "ApplicationDefault";
constexpr const char* kImpersonateKey = "SendAsServiceAccount";

void WriteOrRemove(TqorIniFile& Ini, const char* Key, const std::string& Value) {
  if (!Value.empty())
    Ini.WriteString(kSourcesSection, Key, Value);
  else if (Ini.ValueExists(kSourcesSection, Key))
    Ini.DeleteKey(kSourcesSection, Key);
}

}  // namespace

void TFRMPellucast::CreateSourceControls() {
  chkADC = new QCheckBox(pnlMore);  // owned by the panel
  chkADC->setObjectName(QStringLiteral("chkADC"));
  chkADC->setToolTip(
      QStringLiteral("Sends with the credentials Google's tools find (GOOGLE_APPLICATION_CREDENTIALS, gcloud's "
                     "application-default login, the metadata server) instead of the tab's"));
  lblImpersonate = new QLabel(QStringLiteral("Send as service account"), pnlMore);
  lblImpersonate->setObjectName(QStringLiteral("lblImpersonate"));
  txtImpersonate = new QLineEdit(pnlMore);
  txtImpersonate->setObjectName(QStringLiteral("txtImpersonate"));
  txtImpersonate->setPlaceholderText(QStringLiteral("sender@project.iam.gserviceaccount.com"));
  txtImpersonate->setToolTip(
      QStringLiteral("Sends as this service account: your credentials ask IAM for its token (you need the role "
                     "Service Account Token Creator on it). Empty: as yourself"));
  ShowFoundCredentials();
}

void TFRMPellucast::LayoutSourceControls(int Top, int Width) {
  chkADC->setGeometry(8, Top, Width, 23);
  lblImpersonate->adjustSize();
  lblImpersonate->move(8, Top + 30);
  const int fieldX = 8 + lblImpersonate->width() + 6;
  txtImpersonate->setGeometry(fieldX, Top + 27, std::max(40, Width + 8 - fieldX), 21);
}

void TFRMPellucast::ConnectSourceHandlers() {
  connect(txtImpersonate, &QLineEdit::textChanged, this, [this] { Guarded([this] { txtImpersonateChange(); }); });
  // Looked up again when asked for: the operator may have signed in with
  // gcloud since the window opened.
  connect(chkADC, &QCheckBox::toggled, this, [this] { Guarded([this] { ShowFoundCredentials(); }); });
}

void TFRMPellucast::ShowFoundCredentials() {
  const TqorGoogleEnvironment env = FSeams.Environment ? *FSeams.Environment : TqorGoogleEnvironment::FromProcess();
  QString found, details;
  try {
    const TqorGoogleCredentialsFound f = qorFindGoogleCredentials(env);
    found = Q(qorGoogleCredentialTypeText(f.Type));
    switch (f.Origin) {
      case gcoGivenFile:
      case gcoEnvironment:
        found += QStringLiteral(" from GOOGLE_APPLICATION_CREDENTIALS");
        break;
      case gcoGcloud:
        found += QStringLiteral(" from gcloud");
        break;
      case gcoMetadataServer:
        // Not contacted here: the lookup ends there when nothing else is set.
        found += QStringLiteral(" at ") + Q(f.MetadataHost) + QStringLiteral(", if on Google Cloud");
        break;
    }
    details = Q(f.Description());
  } catch (const std::exception& e) {
    found = QStringLiteral("nothing usable");
    details = QString::fromUtf8(e.what());
  }
  chkADC->setText(QStringLiteral("Application Default Credentials (found: %1)").arg(found));
  chkADC->setToolTip(details);
}

bool TFRMPellucast::UsesDefaultCredentials() const { return chkADC && chkADC->isChecked(); }

void TFRMPellucast::txtImpersonateChange() {
  if (DeferWhileSending()) return;
  FPellucast->GoogleCloudOptions().ADC().SetImpersonateServiceAccount(S(txtImpersonate->text().trimmed()));
}

void TFRMPellucast::LoadSourceSettings(const TqorIniFile& Ini) {
  chkADC->setChecked(Ini.ReadString(kSourcesSection, kUseADCKey) == "1");
  txtImpersonate->setText(Q(Ini.ReadString(kSourcesSection, kImpersonateKey)));
}

void TFRMPellucast::SaveSourceSettings(TqorIniFile& Ini) {
  WriteOrRemove(Ini, kUseADCKey, chkADC->isChecked() ? "1" : "");
  WriteOrRemove(Ini, kImpersonateKey, S(txtImpersonate->text().trimmed()));
}
