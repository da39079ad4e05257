/*
 * Reads and writes the settings sections and turns the proxy section into usable proxy settings.
 * Secrets leave the readers still in their stored form; the proxy password is decoded only when
 * the proxy settings are built, and protected on writing. The three proxy modes differ in where
 * URL and exemptions come from, then share a last step that keeps the metadata server off the
 * proxy.
 */
#include "google/qorHTTP_Google_Settings.h"

#include "common/qorCharset.h"
#include "common/qorProtect.h"
#include "google/qorHTTP_Google_Proxy.h"

TqorGoogleSettings qorReadGoogleSettings(const TqorIniFile& Ini) {
  TqorGoogleSettings s;
  s.Project = Ini.ReadString(qorSettingsProject, "Project");
  s.ClientEmail = Ini.ReadString(qorSettingsJWT, "ClientEmail");
  s.PrivateKeyId = Ini.ReadString(qorSettingsJWT, "PrivateKeyId");
  s.ClientId = Ini.ReadString(qorSettingsOAuth2, "ClientId");
  s.StoredClientSecret = Ini.ReadString(qorSettingsOAuth2, "ClientSecret");
  s.StoredToken = qorReadGoogleSettingsToken(Ini);
  return s;
}

std::string qorReadGoogleSettingsToken(const TqorIniFile& Ini) { return Ini.ReadString(qorSettingsOAuth2, "Token"); }

const char* qorProxyModeText(TqorProxyMode Mode) {
  switch (Mode) {
    case pmManual:
      return "manual";
    case pmNone:
      return "none";
    case pmEnvironment:
      break;
  }
  // Reached for pmEnvironment and for a value outside the enumeration, so the result is never
  // null.
  return "environment";
}

TqorGoogleProxySection qorReadGoogleProxySection(const TqorIniFile& Ini) {
  TqorGoogleProxySection s;
  const std::string mode = qorLowerCase(Ini.ReadString(qorSettingsProxy, "Mode"));
  s.Mode = mode == "manual" ? pmManual : mode == "none" ? pmNone : pmEnvironment;
  s.URL = Ini.ReadString(qorSettingsProxy, "URL");
  s.NoProxy = Ini.ReadString(qorSettingsProxy, "NoProxy");
  s.Password = Ini.ReadString(qorSettingsProxy, "Password");
  return s;
}

void qorWriteGoogleProxySection(TqorIniFile& Ini, const TqorGoogleProxySection& Section) {
  // Protected before the first write: if this throws, Ini has not been touched.
  const std::string stored = qorProtectText(Section.Password);
  Ini.WriteString(qorSettingsProxy, "Mode", qorProxyModeText(Section.Mode));
  Ini.WriteString(qorSettingsProxy, "URL", Section.URL);
  Ini.WriteString(qorSettingsProxy, "NoProxy", Section.NoProxy);
  if (stored.empty())
    Ini.DeleteKey(qorSettingsProxy, "Password");
  else
    Ini.WriteString(qorSettingsProxy, "Password", stored);
}

TqorProxySettings qorProxySettingsOfSection(const TqorGoogleProxySection& Section, const TqorEnvironment& Env) {
  TqorProxySettings s;
  if (Section.Mode == pmEnvironment) {
    s.Assign(qorProxySettingsFromEnvironment(Env));
  } else if (Section.Mode == pmNone) {
    s.Assign(qorProxySettingsFromEnvironment(Env, std::string(), std::string()));
  } else {
    // Gives "[PROXY] URL", so both proxies name the settings entry, not an environment variable,
    // as their origin.
    const std::string from = std::string("[") + qorSettingsProxy + "] URL";
    s.Assign(qorProxySettingsFromEnvironment(Env, Section.URL, Section.NoProxy));
    s.SetHTTPSFrom(from);
    s.SetHTTPFrom(from);
    s.SetNoProxyFrom(std::string("[") + qorSettingsProxy + "] NoProxy");
    const TqorUnprotected password = qorReadSecret(Section.Password);
    // Stops here rather than going on without a password; the message is built from the reason,
    // not from the stored text.
    if (password.State == psUnreadable)
      throw Exception("The proxy password in the settings cannot be read here (" + password.Reason +
                      "): enter it again.");
    if (!password.Text.empty()) {
      // A proxy password goes together with a user name, and here only the URL can supply one. An
      // empty password skips this check, so a URL without a user is accepted.
      if (!s.HTTPS().Enabled() || s.HTTPS().Username().empty())
        throw Exception("The proxy password in the settings needs a user name in the proxy URL (user@host).");
      s.HTTPS().SetPassword(password.Text);
      s.HTTP().SetPassword(password.Text);
    }
  }
  return qorWithoutMetadataProxy(s, Env);
}
