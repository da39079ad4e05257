#include "google/qorHTTP_Google_Settings.h"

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
