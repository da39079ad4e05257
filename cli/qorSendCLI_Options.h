#pragma once
// The command line of pellucast-send: what the caller asked for, read and
// checked before anything is sent.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "http/qorProxyEnvironment.h"

// Exit statuses: scripts branch on these.
enum TqorSendExit : int {
  sexAllSent = 0,
  sexSomeFailed = 1,
  sexUsage = 2,  // usage or credential error: nothing was sent
  sexInterrupted = 3,
};

struct TqorSendCLI_Options {
  // Credentials, first that applies; none given: Application Default
  // Credentials, looked up as Google's libraries look them up.
  std::string KeyFile;
  std::string SettingsFile;
  bool OAuth = false;
  std::string OAuthClientId;
  std::string OAuthClientSecretFile;
  int OAuthPort = 0;  // loopback listener; 0 takes a free port
  std::string Project;
  // Send as this service account, impersonated from the credentials above
  // (or the lookup's) through IAM Credentials.
  std::string ImpersonateServiceAccount;

  // One message, or the template of a token list.
  std::string Payload;  // FILE or "-"
  std::vector<std::string> Tokens;
  std::string Topic;
  std::string Condition;
  std::optional<std::string> Title;
  std::optional<std::string> Body;
  std::vector<std::string> Data;  // key=value
  std::string AndroidPriority;
  std::string ApnsJsonFile;

  // Many.
  std::string Jsonl;       // FILE or "-"
  std::string TokensFile;  // one device token per line
  int Connections = 1;     // opened at the start
  // Connections at most, opened as the load needs them; without
  // --max-connections: 32, or Connections when --connections was given (a
  // fixed count).
  int MaxConnections = 32;
  int Concurrency = 100;
  int RatePerMinute = 0;  // 0: no client-side limit
  int MaxRetries = 5;
  bool ResendUnknown = false;

  bool ValidateOnly = false;
  std::string TokensToRemove;
  bool Quiet = false;
  double ProgressInterval = 10;  // seconds between plain progress lines off a terminal
  bool Check = false;

  // Where the requests go; Google's own endpoints unless set (emulators, tests).
  std::string FCMURL;
  std::string TokenURL;
  std::string OAuthAuthURL;
  std::string OAuthTokenURL;
  std::string IAMCredentialsURL;
  std::string STSURL;
  std::string CAFile;

  // The proxy: --proxy URL and --noproxy LIST in place of the environment's
  // https_proxy / all_proxy / no_proxy (read as curl reads them).
  std::optional<std::string> Proxy;
  std::optional<std::string> NoProxy;
  // Says on stderr which credentials and project were taken, and where the
  // requests go (proxies included).
  bool Verbose = false;

  // True when the message is to come from --payload and/or the message flags.
  bool HasMessageFlags() const;
};

// The proxy settings of the run: --proxy and --noproxy, with
// PELLUCAST_PROXY_PASSWORD as the password of a --proxy user; else the
// [PROXY] section of --settings when its Mode is manual or none; else Env's
// variables as curl reads them. The metadata server always direct. Raises Exception for a
// proxy that cannot be used, or a password in --proxy (the process list
// shows arguments).
TqorProxySettings qorSendProxySettings(const TqorSendCLI_Options& Options, const TqorEnvironment& Env);

// Reads argv into Options. Returns an exit status when the program should
// stop now (--help: 0; a usage error: 2, with the message on Err naming the
// flag), or nothing to go on.
std::optional<int> qorParseSendCommandLine(int argc, const char* const* argv, TqorSendCLI_Options& Options,
                                           std::ostream& Out, std::ostream& Err);
