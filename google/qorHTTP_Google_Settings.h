#pragma once
// The settings file the window keeps and pellucast-send --settings reads:
// its sections and keys named once, and read by one reader.

#include <string>

#include "common/qorIniFile.h"

inline constexpr const char* qorSettingsProject = "PROJECT";  // Project
inline constexpr const char* qorSettingsJWT = "JWT";          // ClientEmail, PrivateKeyId
inline constexpr const char* qorSettingsOAuth2 = "OAUTH2";    // ClientId, ClientSecret, Token

struct TqorGoogleSettings {
  std::string Project;       // [PROJECT] Project
  std::string ClientEmail;   // [JWT] ClientEmail
  std::string PrivateKeyId;  // [JWT] PrivateKeyId
  std::string ClientId;      // [OAUTH2] ClientId
  // As stored, protected or written by hand in plain text: read them with
  // qorReadSecret.
  std::string StoredClientSecret;  // [OAUTH2] ClientSecret
  std::string StoredToken;         // [OAUTH2] Token, the refresh token of a sign-in
};

TqorGoogleSettings qorReadGoogleSettings(const TqorIniFile& Ini);
// The stored refresh token alone.
std::string qorReadGoogleSettingsToken(const TqorIniFile& Ini);
