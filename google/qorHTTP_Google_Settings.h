#pragma once
// The settings file the window keeps and pellucast-send --settings reads:
// its sections and keys named once, and read by one reader.

#include <string>

#include "common/qorIniFile.h"
#include "http/qorProxyEnvironment.h"

inline constexpr const char* qorSettingsProject = "PROJECT";  // Project
inline constexpr const char* qorSettingsJWT = "JWT";          // ClientEmail, PrivateKeyId
inline constexpr const char* qorSettingsOAuth2 = "OAUTH2";    // ClientId, ClientSecret, Token
inline constexpr const char* qorSettingsProxy = "PROXY";      // Mode, URL, NoProxy, Password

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

// [PROXY]: how the window reaches Google. Mode "environment" (also when the
// section or the key is missing, or the word is unknown) takes
// https_proxy / all_proxy / no_proxy as curl does; "manual" takes URL
// (http://, socks4://, socks4a://, socks5://, socks5h://, with the user
// name but not the password) and NoProxy in their place; "none" goes direct.
enum TqorProxyMode { pmEnvironment, pmManual, pmNone };

struct TqorGoogleProxySection {
  TqorProxyMode Mode = pmEnvironment;
  std::string URL;      // [PROXY] URL
  std::string NoProxy;  // [PROXY] NoProxy
  // [PROXY] Password as stored (protected, or written by hand in plain
  // text) when read; the plain password when written.
  std::string Password;
};

// "environment", "manual", "none".
const char* qorProxyModeText(TqorProxyMode Mode);

TqorGoogleProxySection qorReadGoogleProxySection(const TqorIniFile& Ini);
// Writes the section; the password protected (qorProtectText), an empty
// one removes the key. Raises what qorProtectText raises.
void qorWriteGoogleProxySection(TqorIniFile& Ini, const TqorGoogleProxySection& Section);

// The proxy settings a section read by qorReadGoogleProxySection gives, with
// Env for the environment mode and the metadata server always direct.
// Raises Exception for a URL that cannot be used, a password without a user
// name in the URL, or a stored password that does not decrypt here (enter
// it again); no text carries the password.
TqorProxySettings qorProxySettingsOfSection(const TqorGoogleProxySection& Section, const TqorEnvironment& Env);
