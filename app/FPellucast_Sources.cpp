// The side panel's credentials beside the two tabs' routes: Application
// Default Credentials as the lookup finds them, the service account a send
// goes out as, and the proxy every request goes through.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTabWidget>

#include "app/FPellucast.h"
#include "app/FPellucastShared.h"
#include "common/qorIniFile.h"
#include "common/qorProtect.h"
#include "google/qorHTTP_Google_Proxy.h"

using pellucast_window::Q;
using pellucast_window::S;

namespace {

// The check box's caption, on as many lines as the side panel needs: a
// press on it toggles the box, as on the box's own caption.
class TCaptionLabel : public QLabel {
 public:
  TCaptionLabel(QCheckBox* Box, QWidget* Parent) : QLabel(Parent), FBox(Box) {}

 protected:
  void mousePressEvent(QMouseEvent*) override {
    if (FBox->isEnabled()) FBox->toggle();
  }

 private:
  QCheckBox* FBox;
};

// Kept beside the window's own sections; written only when set, so a settings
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
  lblADC = new TCaptionLabel(chkADC, pnlMore);
  lblADC->setObjectName(QStringLiteral("lblADC"));
  lblADC->setWordWrap(true);
  lblImpersonate = new QLabel(QStringLiteral("Send as service account"), pnlMore);
  lblImpersonate->setObjectName(QStringLiteral("lblImpersonate"));
  txtImpersonate = new QLineEdit(pnlMore);
  txtImpersonate->setObjectName(QStringLiteral("txtImpersonate"));
  txtImpersonate->setPlaceholderText(QStringLiteral("sender@project.iam.gserviceaccount.com"));
  txtImpersonate->setToolTip(
      QStringLiteral("Sends as this service account, with the OAuth2 sign-in or Application Default Credentials: "
                     "your credentials ask IAM for its token (you need the role Service Account Token Creator on "
                     "it). Empty: as yourself"));
  lblProxy = new QLabel(QStringLiteral("Proxy"), pnlMore);
  lblProxy->setObjectName(QStringLiteral("lblProxy"));
  cmbProxyMode = new QComboBox(pnlMore);
  cmbProxyMode->setObjectName(QStringLiteral("cmbProxyMode"));
  // In the order of TqorProxyMode.
  cmbProxyMode->addItems({QStringLiteral("Environment"), QStringLiteral("Manual"), QStringLiteral("None")});
  cmbProxyMode->setToolTip(
      QStringLiteral("Environment: https_proxy, all_proxy and no_proxy as curl reads them; Manual: the proxy "
                     "entered here; None: every request goes direct"));
  txtProxyURL = new QLineEdit(pnlMore);
  txtProxyURL->setObjectName(QStringLiteral("txtProxyURL"));
  txtProxyURL->setPlaceholderText(QStringLiteral("socks5h://user@proxy:1080"));
  txtProxyURL->setToolTip(
      QStringLiteral("http://, socks4://, socks4a://, socks5:// or socks5h:// (names resolved at the proxy), "
                     "with the user name; the password goes in its own field"));
  txtNoProxy = new QLineEdit(pnlMore);
  txtNoProxy->setObjectName(QStringLiteral("txtNoProxy"));
  txtNoProxy->setPlaceholderText(QStringLiteral("direct: localhost,.example.com"));
  txtProxyPassword = new QLineEdit(pnlMore);
  txtProxyPassword->setObjectName(QStringLiteral("txtProxyPassword"));
  txtProxyPassword->setEchoMode(QLineEdit::Password);
  txtProxyPassword->setPlaceholderText(QStringLiteral("password"));
  lblProxyRoute = new QLabel(pnlMore);
  lblProxyRoute->setObjectName(QStringLiteral("lblProxyRoute"));
  ShowFoundCredentials();
  ShowProxyRoute();
}

void TFRMPellucast::LayoutSourceControls(int Top, int Width) {
  chkADC->setGeometry(8, Top, 20, 23);
  lblADC->setGeometry(28, Top + 3, Width - 20, 30);
  lblImpersonate->adjustSize();
  lblImpersonate->move(8, Top + 39);
  const int fieldX = 8 + lblImpersonate->width() + 6;
  txtImpersonate->setGeometry(fieldX, Top + 36, std::max(40, Width + 8 - fieldX), 21);
  lblProxy->adjustSize();
  lblProxy->move(8, Top + 66);
  cmbProxyMode->setGeometry(50, Top + 63, 100, 23);
  txtProxyURL->setGeometry(156, Top + 64, std::max(40, Width - 148), 21);
  const int half = (Width - 6) / 2;
  txtNoProxy->setGeometry(8, Top + 89, half, 21);
  txtProxyPassword->setGeometry(14 + half, Top + 89, Width - 6 - half, 21);
  lblProxyRoute->setGeometry(8, Top + 113, Width, 16);
}

void TFRMPellucast::ConnectSourceHandlers() {
  connect(txtImpersonate, &QLineEdit::textChanged, this, [this] { Guarded([this] { txtImpersonateChange(); }); });
  // Looked up again when asked for: the operator may have signed in with
  // gcloud since the window opened.
  connect(chkADC, &QCheckBox::toggled, this, [this] { Guarded([this] { ShowFoundCredentials(); }); });
  const auto route = [this] { Guarded([this] { ShowProxyRoute(); }); };
  connect(cmbProxyMode, &QComboBox::currentIndexChanged, this, route);
  connect(txtProxyURL, &QLineEdit::textChanged, this, route);
  connect(txtNoProxy, &QLineEdit::textChanged, this, route);
  // A new password replaces the stored one that could not be read.
  connect(txtProxyPassword, &QLineEdit::textEdited, this, [this] { FUnreadableProxyPassword.clear(); });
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
  lblADC->setText(QStringLiteral("Application Default Credentials (found: %1)").arg(found));
  // The whole finding (the file, or why none is usable), and what the box does.
  const QString tip =
      details + QStringLiteral(
                    "\n\nTicked, sends use the credentials Google's tools find (GOOGLE_APPLICATION_CREDENTIALS, "
                    "gcloud's application-default login, the metadata server) instead of the tab's.");
  chkADC->setToolTip(tip);
  lblADC->setToolTip(tip);
}

bool TFRMPellucast::UsesDefaultCredentials() const { return chkADC && chkADC->isChecked(); }

void TFRMPellucast::txtImpersonateChange() {
  if (DeferWhileSending()) return;
  FPellucast->GoogleCloudOptions().ADC().SetImpersonateServiceAccount(S(txtImpersonate->text().trimmed()));
}

QStringList TFRMPellucast::LoadSourceSettings(const TqorIniFile& Ini) {
  chkADC->setChecked(Ini.ReadString(kSourcesSection, kUseADCKey) == "1");
  txtImpersonate->setText(Q(Ini.ReadString(kSourcesSection, kImpersonateKey)));
  const TqorGoogleProxySection proxy = qorReadGoogleProxySection(Ini);
  cmbProxyMode->setCurrentIndex(static_cast<int>(proxy.Mode));
  txtProxyURL->setText(Q(proxy.URL));
  txtNoProxy->setText(Q(proxy.NoProxy));
  const TqorUnprotected password = qorReadSecret(proxy.Password);
  if (password.State != psUnreadable) {
    txtProxyPassword->setText(Q(password.Text));
    return {};
  }
  FUnreadableProxyPassword = proxy.Password;
  return {QStringLiteral("The proxy password (\"Password\" in section \"%1\" of %2): %3. Enter it again in the "
                         "side panel's proxy fields.")
              .arg(QString::fromLatin1(qorSettingsProxy), Q(FSettingsFileName), Q(password.Reason))};
}

void TFRMPellucast::SaveSourceSettings(TqorIniFile& Ini) {
  WriteOrRemove(Ini, kUseADCKey, chkADC->isChecked() ? "1" : "");
  WriteOrRemove(Ini, kImpersonateKey, S(txtImpersonate->text().trimmed()));
  const TqorGoogleProxySection proxy = ProxySection();
  // Nothing entered and nothing kept: the file stays as it was.
  if (proxy.Mode == pmEnvironment && proxy.URL.empty() && proxy.NoProxy.empty() && proxy.Password.empty() &&
      FUnreadableProxyPassword.empty() && !Ini.SectionExists(qorSettingsProxy))
    return;
  qorWriteGoogleProxySection(Ini, proxy);
  // A stored password that could not be read here stays until a new one is entered.
  if (proxy.Password.empty() && !FUnreadableProxyPassword.empty())
    Ini.WriteString(qorSettingsProxy, "Password", FUnreadableProxyPassword);
}

TqorGoogleProxySection TFRMPellucast::ProxySection() const {
  TqorGoogleProxySection section;
  section.Mode = static_cast<TqorProxyMode>(std::max(0, cmbProxyMode->currentIndex()));
  section.URL = S(txtProxyURL->text().trimmed());
  section.NoProxy = S(txtNoProxy->text().trimmed());
  section.Password = S(txtProxyPassword->text());
  return section;
}

TqorProxySettings TFRMPellucast::ProxyChoice() const {
  const TqorEnvironment env = FSeams.ProxyEnvironment ? *FSeams.ProxyEnvironment : qorProcessEnvironment();
  TqorGoogleProxySection section = ProxySection();
  // The section's reader takes the password as stored: plain text stays
  // plain unless it looks protected, which only protecting keeps intact.
  if (section.Password.empty()) {
    section.Password = FUnreadableProxyPassword;
  } else if (const TqorUnprotected read = qorReadSecret(section.Password);
             read.State != psPlain || read.Text != section.Password) {
    section.Password = qorProtectText(section.Password);
  }
  return qorProxySettingsOfSection(section, env);
}

void TFRMPellucast::ShowProxyRoute() {
  const std::string url = FPellucast->FCMBaseURL();
  try {
    lblProxyRoute->setText(QStringLiteral("FCM: ") + Q(ProxyChoice().Describe(url)));
    lblProxyRoute->setStyleSheet(QString());
  } catch (const std::exception& e) {
    lblProxyRoute->setText(QString::fromUtf8(e.what()));
    lblProxyRoute->setStyleSheet(QStringLiteral("color: #b00020;"));
  }
  lblProxyRoute->setToolTip(lblProxyRoute->text());
}
