/*
 * Turns the credential choices of the command line into a configured FCM client, sends single
 * messages through it and checks whether the credentials can send at all. The set-up picks one
 * route, fills the client's authentication options and returns a TqorSendCredentials record; the
 * functions for the kept sign-in and the check read that record, so the set-up has to come first.
 * Set-up failures are raised as EqorSendCredentials, naming the option or file at fault, while a
 * message that gets no reply or a refusal comes back as a TqorSendResult. Token replies arrive on
 * a listener's thread, so the client guards the refresh token it takes from them with FLock. The
 * check runs its steps in order and gathers them in one TCheckStep, whose status becomes the exit
 * status.
 */
#include "cli/qorSendCLI_Credentials.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>

#include "common/qorFile.h"
#include "common/qorIniFile.h"
#include "common/qorProtect.h"
#include "common/qorUserFolders.h"
#include "google/qorHTTP_Google_FCM.h"
#include "google/qorHTTP_Google_Settings.h"

namespace {

// Lets unique_ptr free the OpenSSL objects of qorCheckServiceAccountKey on each way out,
// exceptions included.
struct BIODeleter {
  void operator()(BIO* B) const { BIO_free(B); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* K) const { EVP_PKEY_free(K); }
};

// A value written protected, or by hand in plain text, read as the window
// reads it; one it cannot decrypt is a credential error naming Where.
std::string ReadSecret(const std::string& Value, const std::string& Where) {
  TqorUnprotected read = qorReadSecret(Value);
  // Any state but psUnreadable hands its text on as it is; a caller that needs a non-empty secret
  // has to test for that itself.
  if (read.State == psUnreadable)
    throw EqorSendCredentials(Where + " is protected and cannot be read here: " + read.Reason +
                              ". Enter it again in the window, or use --key-file.");
  // Text is a member of the local, which a plain return would copy; the move spares a second copy
  // of the secret.
  return std::move(read.Text);
}

// One file serves every OAuth2 client: the section is the client id and the key is RefreshToken.
// SetupOAuth, KeptRefreshToken and qorKeepRefreshToken have to agree on both, or a kept sign-in is
// no longer found.
std::string RefreshTokenFile() { return (std::filesystem::path(qorSendDataFolder()) / "oauth-tokens.ini").string(); }

// The key file sends as itself here: only the JWT options are filled, and the authentication stays
// at the gcaJWT that qorSetupSendCredentials set before the call.
void SetupKeyFile(const TqorSendCLI_Options& O, TqorSendCLI_FCMClient& C, TqorSendCredentials& Cr) {
  auto& jwt = C.GoogleCloudOptions().JWT();
  try {
    qorLoadGoogleKeyFile(O.KeyFile, jwt);
  } catch (const std::exception& e) {
    throw EqorSendCredentials("--key-file " + O.KeyFile + ": " + e.what());
  }
  // Only a file that gives neither value stops here. With one of the two missing the set-up goes
  // on, and qorCheckServiceAccountKey names the missing one.
  if (jwt.ClientEmail().empty() && jwt.PrivateKey().Empty())
    throw EqorSendCredentials("--key-file " + O.KeyFile + ": the file is empty");
  Cr.Route = "key file";
  Cr.KeySource = O.KeyFile;
  // A project from the command line wins. When the file names none, Project stays empty although
  // ProjectFrom is set, so test Project and not ProjectFrom.
  if (Cr.Project.empty()) {
    Cr.Project = jwt.ProjectId();
    Cr.ProjectFrom = "project_id of " + O.KeyFile;
  }
}

void SetupSettings(const TqorSendCLI_Options& O, TqorSendCLI_FCMClient& C, TqorSendCredentials& Cr) {
  // Also false for a directory, so a wrong path gets this message before the ini reader sees it.
  if (!std::filesystem::is_regular_file(O.SettingsFile))
    throw EqorSendCredentials("--settings " + O.SettingsFile + ": no such file");
  // Held by pointer so that the constructor runs inside the try block while the object lives on
  // after it.
  std::unique_ptr<TqorIniFile> ini;
  try {
    ini = std::make_unique<TqorIniFile>(O.SettingsFile);
  } catch (const std::exception& e) {
    throw EqorSendCredentials("--settings " + O.SettingsFile + ": " + e.what());
  }
  Cr.Route = "settings";
  const TqorGoogleSettings settings = qorReadGoogleSettings(*ini);
  if (Cr.Project.empty()) {
    Cr.Project = settings.Project;
    Cr.ProjectFrom = "[PROJECT] Project of " + O.SettingsFile;
  }
  auto& jwt = C.GoogleCloudOptions().JWT();
  jwt.SetClientEmail(settings.ClientEmail);
  jwt.SetPrivateKeyId(settings.PrivateKeyId);

  // The window keeps its key file in its working folder: beside the settings
  // file when it was started there, else where we are started.
  const std::filesystem::path beside = std::filesystem::path(O.SettingsFile).parent_path() / "private_key.txt";
  // The first file that exists wins. For /srv/app/conf.ini the loop tries
  // /srv/app/private_key.txt, then private_key.txt in the current directory; for a bare conf.ini
  // the parent path is empty and both entries name the same file.
  for (const std::filesystem::path& p : {beside, std::filesystem::path("private_key.txt")}) {
    std::optional<std::string> bytes;
    try {
      bytes = qorReadWholeFileIfExists(p.string());
    } catch (const std::exception& e) {
      throw EqorSendCredentials(std::string("key file ") + p.string() + ": " + e.what());
    }
    // Only an absent file moves the search on. One that raises an error while being read has
    // already ended the set-up above, so a different key is not picked up silently in its place.
    if (!bytes) continue;
    jwt.PrivateKey().SetText(ReadSecret(*bytes, "The key file " + p.string()));
    Cr.KeySource = p.string();
    break;
  }

  // Either value alone keeps the service account route, so a settings file that also has a
  // ClientId still sends as the service account. An address without a key stays here too, and the
  // check then reports the missing key.
  if (!jwt.ClientEmail().empty() || !jwt.PrivateKey().Empty()) return;
  // No service account: the window's OAuth2 sign-in, with its stored refresh token.
  const std::string& id = settings.ClientId;
  if (id.empty())
    throw EqorSendCredentials("--settings " + O.SettingsFile +
                              ": neither a service account ([JWT] ClientEmail with private_key.txt) nor an OAuth2 "
                              "client ([OAUTH2] ClientId)");
  C.GoogleCloudOptions().SetAuthentication(gcaOAuth2);
  auto& oauth = C.GoogleCloudOptions().OAuth2();
  oauth.SetClientId(id);
  oauth.SetClientSecret(ReadSecret(settings.StoredClientSecret, "[OAUTH2] ClientSecret"));
  oauth.SetLocalPort(O.OAuthPort);
  Cr.Route = "settings (OAuth2)";
  // Only the presence of the token is noted. KeptRefreshToken reads and decrypts it when it is
  // needed, so a token that cannot be decrypted does not fail the set-up.
  if (!settings.StoredToken.empty()) {
    Cr.StoredRefreshToken = true;
    Cr.RefreshTokenFile = O.SettingsFile;
  }
}

// The secret comes from the file if one is given, else from the environment variable, else it
// stays empty. The variable is removed from the environment in all three cases.
void SetupOAuth(const TqorSendCLI_Options& O, TqorSendCLI_FCMClient& C, TqorSendCredentials& Cr) {
  std::string secret;
  if (!O.OAuthClientSecretFile.empty()) {
    try {
      secret = qorReadWholeFile(O.OAuthClientSecretFile);
    } catch (const std::exception& e) {
      throw EqorSendCredentials(std::string("--oauth-client-secret-file: ") + e.what());
    }
    // Drops the line end an editor leaves: "abc \r\n" becomes "abc". Leading and inner spaces
    // stay, as they may belong to the secret.
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r' || secret.back() == ' '))
      secret.pop_back();
  } else if (char* env = std::getenv("PELLUCAST_OAUTH_CLIENT_SECRET")) {
    // Has to be copied before the wipe below, since env points into the environment itself and not
    // at a copy.
    secret = env;
    // Wiped where it lies, so that the process's environment as others may
    // read it (/proc/<pid>/environ) no longer holds it.
    explicit_bzero(env, std::strlen(env));
  }
  // Not passed on to the browser or anything else started from here.
  unsetenv("PELLUCAST_OAUTH_CLIENT_SECRET");
  C.GoogleCloudOptions().SetAuthentication(gcaOAuth2);
  auto& oauth = C.GoogleCloudOptions().OAuth2();
  oauth.SetClientId(O.OAuthClientId);
  oauth.SetClientSecret(secret);
  oauth.SetLocalPort(O.OAuthPort);
  Cr.Route = "oauth";
  try {
    // Resolved during the set-up, so that a data folder that cannot be had is reported before the
    // user goes through a sign-in that could not be kept.
    Cr.RefreshTokenFile = RefreshTokenFile();
  } catch (const Exception& e) {
    throw EqorSendCredentials(std::string("--oauth keeps its sign-in in the user's data folder: ") + e.what());
  }
  try {
    // A client id without an entry reads as empty and counts as no kept sign-in. A store that
    // cannot be read is an error instead, so it is not mistaken for a first run.
    TqorIniFile store(Cr.RefreshTokenFile);
    Cr.StoredRefreshToken = !store.ReadString(O.OAuthClientId, "RefreshToken").empty();
  } catch (const std::exception& e) {
    throw EqorSendCredentials("the kept sign-in " + Cr.RefreshTokenFile + ": " + e.what());
  }
}

// The lookup's source (or, with --key-file, that file) on the client's
// gcaADC route; the project from the source when none is given.
void SetupSource(const TqorSendCLI_Options& O, TqorSendCLI_FCMClient& C, TqorSendCredentials& Cr,
                 const std::string& GivenFile) {
  auto& options = C.GoogleCloudOptions();
  options.SetAuthentication(gcaADC);
  options.ADC().SetCredentialsFile(GivenFile);
  options.ADC().SetImpersonateServiceAccount(O.ImpersonateServiceAccount);
  const std::string where = GivenFile.empty() ? "Application Default Credentials" : "--key-file " + GivenFile;
  try {
    // Asked for even when the project is known: an error the source raises here becomes an
    // EqorSendCredentials during the set-up instead of surfacing in the first send.
    Cr.Source = C.CredentialSourceDescription();
  } catch (const std::exception& e) {
    throw EqorSendCredentials(where + ": " + e.what());
  }
  // With a project given, neither the project lookup nor the "no credentials" test at the end
  // runs.
  if (!Cr.Project.empty()) return;
  try {
    const TqorGoogleProject project = C.CredentialSourceProject();
    Cr.Project = project.Id;
    Cr.ProjectFrom = project.From;
  } catch (const std::exception& e) {
    throw EqorSendCredentials(where + ": the project could not be found: " + std::string(e.what()) +
                              "; give --project ID");
  }
  // The lookup ends at the metadata server; off Google Cloud it says nothing.
  const TqorGoogleCredentialSource* source = C.CredentialSource();
  // All the conditions are needed: a missing project means "no credentials" only when the lookup
  // fell through to the metadata server. With a key file or another origin there are credentials,
  // and Project is left empty for later steps to report.
  if (Cr.Project.empty() && GivenFile.empty() && source && source->Found().Origin == gcoMetadataServer)
    throw EqorSendCredentials(
        "no credentials: GOOGLE_APPLICATION_CREDENTIALS is unset, gcloud has no application default credentials, "
        "and no project came from the metadata server (" +
        Cr.ProjectFrom +
        "). Give --key-file FILE, --settings FILE or --oauth, or run gcloud auth application-default login.");
}

void SetupDefaultCredentials(const TqorSendCLI_Options& O, TqorSendCLI_FCMClient& C, TqorSendCredentials& Cr) {
  Cr.Route = "default credentials";
  // The empty file name selects the lookup, and its wording in error messages.
  SetupSource(O, C, Cr, "");
}

// The refresh token of the kept sign-in. Raises EqorSendCredentials.
std::string KeptRefreshToken(const TqorSendCLI_Options& O, const TqorSendCredentials& Cr) {
  // Callers test StoredRefreshToken first. Only the "oauth" and "settings (OAuth2)" routes set it,
  // which is why anything other than "oauth" can be read from the settings file.
  if (Cr.Route == "oauth") {
    TqorIniFile store(Cr.RefreshTokenFile);
    return ReadSecret(store.ReadString(O.OAuthClientId, "RefreshToken"), "The kept sign-in " + Cr.RefreshTokenFile);
  }
  TqorIniFile ini(O.SettingsFile);
  return ReadSecret(qorReadGoogleSettingsToken(ini), "[OAUTH2] Token");
}

}  // namespace

// Clock warnings go to stderr until SetClockWarnings says otherwise; a null stream turns them off,
// as the check does.
TqorSendCLI_FCMClient::TqorSendCLI_FCMClient(const TqorSendCLI_Options& Options)
    : FOptions(Options), FClockWarnings(&std::cerr) {
  // Checked with the command line.
  SetProxy(qorSendProxySettings(Options, qorProcessEnvironment()));
  // Raised on the listener's thread with the token reply as Data, before the
  // send that waits for the token goes on.
  SetOnAuthToken([this](TqorPersistent*, const std::string&, const std::string&, const std::string& Data) {
    // With exceptions switched off, malformed text gives a discarded value that is no object, so
    // it is ignored and nothing is thrown out of the handler. A reply without a refresh_token
    // leaves the earlier one in place.
    const auto reply = nlohmann::json::parse(Data, nullptr, false);
    if (!reply.is_object() || !reply.contains("refresh_token") || !reply["refresh_token"].is_string()) return;
    std::lock_guard lock(FLock);
    FRefreshToken = reply["refresh_token"].get<std::string>();
  });
}

// This getter and the ones after it follow one rule: a URL from the options wins, and an empty
// option means Google's own endpoint.
std::string TqorSendCLI_FCMClient::GetFCMBaseURL() const {
  return FOptions.FCMURL.empty() ? qorGoogleFCMBaseURL : FOptions.FCMURL;
}
std::string TqorSendCLI_FCMClient::GetJWTTokenURL() const {
  return FOptions.TokenURL.empty() ? qorGoogleJWTTokenURL : FOptions.TokenURL;
}
std::string TqorSendCLI_FCMClient::GetOAuth2AuthURL() const {
  return FOptions.OAuthAuthURL.empty() ? qorGoogleOAuth2AuthURL : FOptions.OAuthAuthURL;
}
std::string TqorSendCLI_FCMClient::GetOAuth2TokenURL() const {
  return FOptions.OAuthTokenURL.empty() ? qorGoogleOAuth2TokenURL : FOptions.OAuthTokenURL;
}
std::string TqorSendCLI_FCMClient::GetIAMCredentialsURL() const {
  return FOptions.IAMCredentialsURL.empty() ? qorGoogleIAMCredentialsURL : FOptions.IAMCredentialsURL;
}
std::string TqorSendCLI_FCMClient::GetSTSTokenURL() const {
  return FOptions.STSURL.empty() ? qorGoogleSTSTokenURL : FOptions.STSURL;
}

void TqorSendCLI_FCMClient::DoExchangeJWT(TqorHTTPClient& HTTPClient) {
  // A refusal carries the clock's part in its own text.
  TqorHTTP_Google_Cloud_FCM_Client::DoExchangeJWT(HTTPClient);
  const auto skew = LastTokenExchange().ClockSkew;
  // The exchange has to stay last in the chain: it marks the warning as given, and must do so only
  // when one is about to be printed. Because it returns the old value, a single caller gets
  // through even if several arrive together. A skew of exactly the limit is still silent.
  if (!FClockWarnings || !skew || std::llabs(*skew) <= qorGoogleClockSkewLimit || FClockWarned.exchange(true)) return;
  *FClockWarnings << "pellucast-send: warning: this machine's clock is " << std::llabs(*skew) << " s "
                  << (*skew > 0 ? "ahead of" : "behind") << " the token endpoint's; Google refuses tokens signed more "
                  << "than " << qorGoogleClockSkewLimit << " s off. Set the clock right (for example with NTP).\n";
}

std::string TqorSendCLI_FCMClient::ProxyReport() const {
  std::string out;
  // Proxy().Describe is asked for each URL on its own, as the answer can differ between endpoints.
  // The URLs come from the getters, so overridden ones are reported as they will be used.
  const auto say = [&](const std::string& What, const std::string& URL) {
    out += "pellucast-send: " + What + " " + URL + ": " + Proxy().Describe(URL) + "\n";
  };
  say("FCM", GetFCMBaseURL());
  say("token endpoint", GetJWTTokenURL());
  if (FOptions.OAuth) say("sign-in token endpoint", GetOAuth2TokenURL());
  return out;
}

std::string TqorSendCLI_FCMClient::OAuth2RefreshToken() const {
  {
    // The block ends the lock before OAuth2Client() is called, so FLock is not held during calls
    // into that client. The token of the latest reply comes first, as the endpoint may have
    // replaced the older one.
    std::lock_guard lock(FLock);
    if (!FRefreshToken.empty()) return FRefreshToken;
  }
  return OAuth2Client() ? OAuth2Client()->RefreshToken() : std::string();
}

// Sends one message and sorts the outcome into sent, failed or unknown. Exceptions from DoRequest
// are not caught here, so a caller has to handle connection and authentication errors as CheckSend
// does.
TqorSendResult TqorSendCLI_FCMClient::Send(const std::string& Project, const TqorSendInput& Input) {
  TqorSendResult r;
  r.Line = Input.Line;
  r.Token = Input.Token;
  const std::string url = qorFCMSendURL(GetFCMBaseURL(), Project);
  const std::string reply = DoRequest("POST", url, Input.Body);
  TqorHTTP2Response* response = HTTPClient() ? HTTPClient()->Response() : nullptr;
  // Status 0 means that no reply came. A response object alone does not prove a reply, so a reason
  // from NoReplyReason overrides whatever status it holds.
  r.HTTPStatus = response && NoReplyReason().empty() ? response->Status() : 0;
  if (r.HTTPStatus == 0) {
    const std::string why = NoReplyReason();
    // A value here means that the wait for the reply ran out. Such a message is unknown and not
    // failed, because sending it again could deliver it twice; other reasons count as failed
    // below.
    if (const auto limit = qorNoReplyWithinLimitMs(why)) {
      // The request went out: FCM may have taken it.
      r.Status = ssUnknown;
      r.Message = qorFCMNoReplyExplanation(url, *limit);
      return r;
    }
    r.Status = ssFailed;
    r.Message = why.empty() ? "no reply" : why;
    return r;
  }
  if (r.HTTPStatus == 200) {
    // Status 200 alone is not enough. A body that does not read as an FCM reply falls through and
    // is reported as a failure.
    if (TqorFCMReply read = qorReadFCMReply(reply, r.HTTPStatus); !read.Failed()) {
      r.Status = ssSent;
      r.Name = std::move(read.Name);
      return r;
    }
  }
  r.Status = ssFailed;
  qorParseFCMError(reply, r);
  return r;
}

std::string qorSendDataFolder() { return qorUserDataFolder("pellucast"); }

// The routes are tried in a fixed order: key file, settings, sign-in, default credentials. The
// chosen helper fills the client and the record, and the code after it goes by the authentication
// type that the helper left in the client.
TqorSendCredentials qorSetupSendCredentials(const TqorSendCLI_Options& O, TqorSendCLI_FCMClient& C) {
  TqorSendCredentials cr;
  cr.Project = O.Project;
  if (!cr.Project.empty()) cr.ProjectFrom = "--project";
  // The starting value for all routes. SetupKeyFile and the service account case of SetupSettings
  // rely on it and do not set it themselves.
  C.GoogleCloudOptions().SetAuthentication(gcaJWT);
  // With impersonation the key only obtains the token that is used to act as the other account, so
  // it goes through gcaADC. Through SetupKeyFile the route would stay gcaJWT and be turned down
  // further below.
  if (!O.KeyFile.empty() && !O.ImpersonateServiceAccount.empty()) {
    cr.Route = "key file";
    cr.KeySource = O.KeyFile;
    SetupSource(O, C, cr, O.KeyFile);
  } else if (!O.KeyFile.empty())
    SetupKeyFile(O, C, cr);
  else if (!O.SettingsFile.empty())
    SetupSettings(O, C, cr);
  else if (O.OAuth)
    SetupOAuth(O, C, cr);
  else
    SetupDefaultCredentials(O, C, cr);
  auto& jwt = C.GoogleCloudOptions().JWT();
  if (!O.ImpersonateServiceAccount.empty()) {
    // The sign-in's user token only reaches IAM Credentials; a service
    // account of the window's settings signs as itself.
    if (C.GoogleCloudOptions().Authentication() == gcaJWT)
      throw EqorSendCredentials("--impersonate-service-account with --settings " + O.SettingsFile +
                                ": its service account sends as itself; give its key with --key-file to act as "
                                "another account from it");
    // For the gcaADC routes this repeats the value SetupSource set; for the OAuth2 sign-in it is
    // set here for the first time.
    C.GoogleCloudOptions().ADC().SetImpersonateServiceAccount(O.ImpersonateServiceAccount);
  }
  if (C.GoogleCloudOptions().Authentication() == gcaJWT) {
    // The exchange route, as the window takes it: the account is its own subject.
    jwt.SetSubject(jwt.ClientEmail());
    cr.ClientEmail = jwt.ClientEmail();
    // A key file reads "from --key-file sa.json", a key beside the settings file shows just its
    // path, and a settings file without a key shows "(no key)". The gcaADC routes keep the text
    // that SetupSource stored.
    cr.Source = "service account " + cr.ClientEmail + " from " + (cr.Route == "key file" ? "--key-file " : "") +
                (cr.KeySource.empty() ? "(no key)" : cr.KeySource);
  } else if (C.GoogleCloudOptions().Authentication() == gcaOAuth2) {
    cr.Source = "browser sign-in of OAuth2 client " + C.GoogleCloudOptions().OAuth2().ClientId() +
                (cr.StoredRefreshToken ? " (kept in " + cr.RefreshTokenFile + ")" : "") +
                (O.ImpersonateServiceAccount.empty() ? "" : ", as " + O.ImpersonateServiceAccount);
  }
  return cr;
}

bool qorUseStoredRefreshToken(const TqorSendCLI_Options& O, TqorSendCLI_FCMClient& C, TqorSendCredentials& Cr,
                              std::ostream& Err) {
  // False tells the caller that no token was obtained and a browser sign-in is needed.
  if (!Cr.StoredRefreshToken) return false;
  // Outside the try block on purpose: a kept token that cannot be decrypted goes up as
  // EqorSendCredentials, while a refusal by the endpoint only leads to a new sign-in.
  const std::string token = KeptRefreshToken(O, Cr);
  bool ok = false;
  try {
    ok = C.RefreshToken(token);
  } catch (const std::exception& e) {
    Err << "pellucast-send: the kept sign-in was refused (" << e.what() << "); signing in in the browser\n";
    return false;
  }
  if (!ok) Err << "pellucast-send: the kept sign-in gave no token; signing in in the browser\n";
  return ok;
}

void qorKeepRefreshToken(const TqorSendCLI_Options& O, TqorSendCLI_FCMClient& C, const TqorSendCredentials& Cr) {
  // Only the "oauth" route owns its token file. On the settings route RefreshTokenFile is the
  // window's settings file, which must not be written from here.
  if (Cr.Route != "oauth") return;
  const std::string token = C.OAuth2RefreshToken();
  // Without a new token the stored one is left as it is, not overwritten with an empty value.
  if (token.empty()) return;
  std::filesystem::create_directories(qorSendDataFolder());
  // Replaces the folder's mode with 0700 each time, even if the folder was there before with wider
  // permissions.
  std::filesystem::permissions(qorSendDataFolder(), std::filesystem::perms::owner_all);
  TqorIniFile store(Cr.RefreshTokenFile);
  // Set before the token goes in, so that a file created here belongs to its owner alone from the
  // start.
  store.SetNewFileMode(0600);
  store.WriteString(O.OAuthClientId, "RefreshToken", qorProtectText(token));
  store.UpdateFile();
}

const TqorHTTP_Google_Cloud_JWT_Options& qorClientJWT(TqorSendCLI_FCMClient& Client) {
  return Client.GoogleCloudOptions().JWT();
}

std::string qorCheckServiceAccount(const TqorHTTP_Google_Cloud_JWT_Options& JWT, const std::string& Project) {
  // The key's problems are also available without the project's, because the check can still try
  // out a key when only the project is missing.
  std::string problems = qorCheckServiceAccountKey(JWT);
  if (Project.empty()) problems += "no project: the key file has no project_id; give --project ID\n";
  return problems;
}

// Returns one line for each problem, each ending in a newline, or an empty string when none was
// found. Address and key are judged separately, so a single call can report both.
std::string qorCheckServiceAccountKey(const TqorHTTP_Google_Cloud_JWT_Options& JWT) {
  std::string problems;
  const std::string& email = JWT.ClientEmail();
  // A test of form only: "a", "@b" and "a@" are refused, "a@b" passes.
  if (email.empty())
    problems += "no client_email\n";
  else if (email.find('@') == std::string::npos || email.find('@') == 0 || email.back() == '@')
    problems += "client_email \"" + email + "\" is no e-mail address\n";
  const std::string pem = JWT.PrivateKey().Text();
  // Looking for the PEM header first keeps "no key" and "not PEM" apart from a damaged or
  // encrypted key, which OpenSSL turns down below.
  if (pem.find("-----BEGIN") == std::string::npos) {
    problems += pem.empty() ? "no private key\n" : "the private key is not PEM text (no -----BEGIN line)\n";
  } else {
    // BIO_new_mem_buf reads pem in place without copying it, so pem has to outlive the BIO; being
    // declared earlier, it does.
    std::unique_ptr<BIO, BIODeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // No password prompt on the terminal: an encrypted key is refused.
    auto noPassword = [](char*, int, int, void*) -> int { return 0; };
    // If the BIO could not be made the key is null too, and both cases end in the same message.
    std::unique_ptr<EVP_PKEY, PKeyDeleter> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr)
                                                   : nullptr);
    if (!key)
      problems += "the private key does not read as a PEM private key\n";
    else if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA)
      problems += "the private key is not an RSA key (service accounts sign with RS256)\n";
  }
  return problems;
}

namespace {

// One step of the check: what it found, and the exit status it asks for.
struct TCheckStep {
  int Status = sexAllSent;
  std::string Why;  // the first failure, for the last line
  // Why keeps the first reason while Status keeps the gravest. A failure with status 1 followed by
  // one with status 2 gives 2 with the first one's text, and a later 1 does not lower it.
  void Fail(int AStatus, const std::string& AWhy) {
    if (Why.empty()) Why = AWhy;
    Status = std::max(Status, AStatus);
  }
};

// Refusals of the credentials are exit 2, as in a run; a step that could
// not be completed (no reply, unreachable, the endpoint failing) is 1.
bool RefusesCredentials(int HTTPStatus) { return HTTPStatus >= 400 && HTTPStatus < 500 && HTTPStatus != 429; }

// The token exchange, as a send makes it; true when a token came. Refused:
// the endpoint turned the key down.
bool CheckExchange(TqorSendCLI_FCMClient& Client, std::ostream& Out, TCheckStep& Step, bool& Refused) {
  Refused = false;
  std::string failure;
  int status = sexSomeFailed;
  try {
    const auto token = Client.AccessToken(true);
    if (!token.Token.empty()) {
      Out << "token endpoint: accepted the key (token valid " << Client.LastTokenExchange().ExpiresIn << " s)\n";
      return true;
    }
    failure = "gave no access token";
  } catch (const EAuthenticationError& e) {
    const TqorGoogleTokenExchange seen = Client.LastTokenExchange();
    // An error named by the endpoint is a refusal, status 2. A reply without one is judged by its
    // HTTP status: 403 gives 2, while 429 or 503 gives 1. No reply at all also gives 1.
    if (!e.Error().empty()) {
      failure =
          "refused the key: " + e.Error() + (e.ErrorDescription().empty() ? "" : " (" + e.ErrorDescription() + ")");
      status = sexUsage;
    } else if (seen.Replied) {
      failure = "answered HTTP " + std::to_string(seen.HTTPStatus) + " without an access token";
      if (RefusesCredentials(seen.HTTPStatus)) status = sexUsage;
    } else {
      failure = "gave no reply: " + (e.ErrorDescription().empty() ? std::string(e.what()) : e.ErrorDescription());
    }
  } catch (const EConnectError& e) {
    failure = std::string("could not be reached: ") + e.what() + " " + e.Details();
  } catch (const std::exception& e) {
    failure = std::string("could not be asked: ") + e.what();
  }
  // Each failure text is a predicate such as "gave no access token", because it has to read well
  // both after "token endpoint: " and after "the token endpoint ".
  Out << "token endpoint: " << failure << "\n";
  Step.Fail(status, "the token endpoint " + failure);
  Refused = status == sexUsage;
  return false;
}

// Against the Date of the exchange's reply. TokenRefused: the clock, when
// off, is named as the likely cause.
void CheckClock(TqorSendCLI_FCMClient& Client, bool TokenRefused, std::ostream& Out, TCheckStep& Step) {
  // Has to run after CheckExchange, whose reply supplies the skew. A refused exchange can supply
  // it as well.
  const TqorGoogleTokenExchange seen = Client.LastTokenExchange();
  if (!seen.ClockSkew) {
    const std::string why = seen.Replied ? "the token endpoint's reply has no Date header" : "no reply to read it from";
    Out << "clock: not checked: " << why << "\n";
    // An unchecked clock counts as a failure, so the verdict cannot be "looks right". If the
    // exchange failed before it, that reason stays the one shown.
    Step.Fail(sexSomeFailed, "the clock was not checked");
    return;
  }
  const int64_t skew = *seen.ClockSkew;
  const bool ok = std::llabs(skew) <= qorGoogleClockSkewLimit;
  // Positive means that this machine is ahead. Only the plus sign is added, since a negative
  // number prints its own: +12, +0, -40.
  Out << "clock: " << (skew >= 0 ? "+" : "") << skew << " s against the token endpoint's clock ("
      << (ok ? "within" : "outside") << " " << qorGoogleClockSkewLimit << " s)\n";
  if (ok) return;
  const std::string advice = "set it right (for example with NTP)";
  // Overwrites the first reason directly, which Fail would not do: after a refusal the clock is
  // the more useful thing to name. Status keeps the 2 of the refusal.
  if (TokenRefused) Step.Why = "the token endpoint refused the key, most likely for this machine's clock: " + advice;
  Step.Fail(sexSomeFailed, "this machine's clock is outside the limit: " + advice);
}

// A validate_only message to a topic: FCM checks the account's right to
// send for the project and delivers nothing.
void CheckSend(TqorSendCLI_FCMClient& Client, const std::string& Project, std::ostream& Out, TCheckStep& Step) {
  const std::string what =
      "a validate_only message to topic \"" + std::string(qorSendCheckTopic) + "\" of project " + Project;
  TqorSendInput input;
  input.Line = 1;
  // The final true makes the message validate_only; without it the check would send a real message
  // to the topic.
  input.Body = qorSendBodyText(nlohmann::json{{"message", {{"topic", qorSendCheckTopic}}}}, true);
  TqorSendResult r;
  try {
    r = Client.Send(Project, input);
  } catch (const EConnectError& e) {
    r.Status = ssFailed;
    r.Message = std::string(e.what()) + " " + e.Details();
  } catch (const std::exception& e) {
    r.Status = ssFailed;
    r.Message = e.what();
  }
  if (r.Status == ssSent) {
    Out << "FCM: accepted " << what << " (nothing is delivered)\n";
    return;
  }
  // Covers failed and unknown results alike. Neither says anything about the account, so the
  // status is 1 and not 2.
  if (r.HTTPStatus == 0) {
    Out << "FCM: no reply to " << what << ": " << r.Message << "\n";
    Step.Fail(sexSomeFailed, "FCM gave no reply");
    return;
  }
  std::string said = "HTTP " + std::to_string(r.HTTPStatus);
  if (!r.ErrorStatus.empty()) said += " " + r.ErrorStatus;
  // The code is added only when it says more than the status, as in "HTTP 403 PERMISSION_DENIED
  // SENDER_ID_MISMATCH"; equal names appear once.
  if (!r.ErrorCode.empty() && r.ErrorCode != r.ErrorStatus) said += " " + r.ErrorCode;
  std::string message = r.Message;
  // Closes the message so that the explanation starts a new sentence: "Denied" and "Check the
  // role." become "Denied. Check the role."
  if (!message.empty() && message.back() != '.') message += '.';
  if (!r.Explanation.empty()) message += (message.empty() ? "" : " ") + r.Explanation;
  Out << "FCM: refused " << what << " (" << said << ")" << (message.empty() ? "" : ": " + message) << "\n";
  // A 403 gives 2, while 429 and 503 give 1. A 200 whose body could not be read also ends up here
  // and gives 1.
  Step.Fail(RefusesCredentials(r.HTTPStatus) ? sexUsage : sexSomeFailed,
            "FCM refused the account for project " + Project);
}

// FCM's step, when the token step gave a token and a project is known.
void CheckSendWithToken(bool Token, TqorSendCLI_FCMClient& Client, const std::string& Project, std::ostream& Out,
                        TCheckStep& Step) {
  // The skipped cases do not call Step.Fail. Callers have to record a missing token or project
  // themselves beforehand, or the verdict would still be "looks right".
  if (!Token)
    Out << "FCM: not checked: no access token\n";
  else if (Project.empty())
    Out << "FCM: not checked: no project\n";
  else
    CheckSend(Client, Project, Out, Step);
}

// The source's own token (its grant, exchange or metadata request, and the
// impersonation); true when one came. A refusal is the source's, in its words.
bool CheckSourceToken(TqorSendCLI_FCMClient& Client, std::ostream& Out, TCheckStep& Step) {
  try {
    if (!Client.AccessToken(true).Token.empty()) {
      Out << "token: the credentials gave an access token\n";
      return true;
    }
    Out << "token: the credentials gave no access token\n";
    // An empty token without an exception is not a refusal and asks for status 1; only
    // EAuthenticationError below asks for 2.
    Step.Fail(sexSomeFailed, "the credentials gave no access token");
  } catch (const EAuthenticationError& e) {
    Out << "token: refused: " << e.what() << "\n";
    Step.Fail(sexUsage, std::string("the credentials were refused: ") + e.what());
  } catch (const EConnectError& e) {
    Out << "token: could not be asked: " << e.what() << " " << e.Details() << "\n";
    Step.Fail(sexSomeFailed, std::string("the token could not be asked for: ") + e.what());
  } catch (const std::exception& e) {
    Out << "token: could not be asked: " << e.what() << "\n";
    Step.Fail(sexSomeFailed, std::string("the token could not be asked for: ") + e.what());
  }
  return false;
}

// The kept sign-in's refresh, the OAuth2 route's exchange; true when it gave
// a token. A check never opens the browser.
bool CheckKeptSignIn(const TqorSendCLI_Options& O, TqorSendCLI_FCMClient& Client, const TqorSendCredentials& Cr,
                     std::ostream& Out, TCheckStep& Step) {
  if (!Cr.StoredRefreshToken) {
    Out << "token endpoint: not checked: no kept sign-in (the first run signs in in the browser)\n";
    Step.Fail(sexSomeFailed, "no kept sign-in to check: send once to sign in, then check again");
    return false;
  }
  // The endpoint's error as it reported it, not as the exception words it.
  std::mutex lock;
  std::string refusal;
  // The handler writes to the locals lock and refusal by reference, so it must not stay registered
  // after this function returns.
  Client.SetOnAuthTokenError(
      [&](TqorPersistent*, const std::string& Error, const std::string& Description, const std::string&) {
        std::lock_guard l(lock);
        refusal = Error + (Description.empty() ? "" : " (" + Description + ")");
      });
  // Unregisters the handler on each way out. It is declared after lock and refusal, so it is
  // destroyed before them.
  struct TUnset {
    TqorSendCLI_FCMClient& C;
    ~TUnset() { C.SetOnAuthTokenError(nullptr); }
  } unset{Client};
  std::string failure;
  int status = sexSomeFailed;
  try {
    // Reading the kept token is inside the try block here, unlike in qorUseStoredRefreshToken, so
    // an unreadable one becomes a line of the report with status 2 and the check carries on.
    if (Client.RefreshToken(KeptRefreshToken(O, Cr))) {
      Out << "token endpoint: accepted the kept sign-in\n";
      return true;
    }
    failure = "gave no access token for the kept sign-in";
  } catch (const EqorSendCredentials& e) {
    failure = std::string("not asked: ") + e.what();
    status = sexUsage;
  } catch (const std::exception& e) {
    std::lock_guard l(lock);
    // An empty refusal means that the handler saw no error from the endpoint, so the failure lies
    // on the way there and gives 1. A reported error gives 2.
    if (refusal.empty()) {
      failure = std::string("could not be asked: ") + e.what();
    } else {
      failure = "refused the kept sign-in: " + refusal;
      status = sexUsage;
    }
  }
  Out << "token endpoint: " << failure << "\n";
  Step.Fail(status, "the token endpoint " + failure);
  return false;
}

}  // namespace

// Prints what the record and the client hold, then tries the token and a send, going by the
// authentication type. Failures are collected instead of ending the check early, and the gravest
// status is returned.
int qorRunSendCheck(const TqorSendCLI_Options& O, TqorSendCLI_FCMClient& Client, const TqorSendCredentials& Cr,
                    std::ostream& Out) {
  TCheckStep step;
  // "Looks right" only when it can send.
  auto verdict = [&](const char* What) {
    if (step.Status == sexAllSent)
      Out << What << ": looks right (it can send for project " << Cr.Project << ")\n";
    else
      Out << "cannot send: " << step.Why << "\n";
    return step.Status;
  };
  Out << "credentials: " << (Cr.Source.empty() ? Cr.Route : Cr.Source) << "\n";
  if (Client.GoogleCloudOptions().Authentication() == gcaADC) {
    Out << "project: " << (Cr.Project.empty() ? "(none)" : Cr.Project + " (" + Cr.ProjectFrom + ")") << "\n";
    if (Cr.Project.empty())
      step.Fail(sexUsage, "no project: none given and the credentials name none; give --project ID");
    // The inner call is an argument and so runs first: the token line is printed, and its failure
    // recorded, before the FCM line.
    CheckSendWithToken(CheckSourceToken(Client, Out, step), Client, Cr.Project, Out, step);
    return verdict("credentials");
  }
  if (Client.GoogleCloudOptions().Authentication() != gcaJWT) {
    Out << "oauth2 client: " << Client.GoogleCloudOptions().OAuth2().ClientId() << "\n";
    // Says only whether a secret is set; its value must not reach the output.
    Out << "client secret: " << (Client.GoogleCloudOptions().OAuth2().ClientSecret().empty() ? "none" : "given")
        << "\n";
    Out << "kept sign-in: " << (Cr.StoredRefreshToken ? "yes" : "no") << " (" << Cr.RefreshTokenFile << ")\n";
    Out << "project: " << (Cr.Project.empty() ? "(none)" : Cr.Project) << "\n";
    if (Cr.Project.empty()) step.Fail(sexUsage, "no project: give --project ID");
    CheckSendWithToken(CheckKeptSignIn(O, Client, Cr, Out, step), Client, Cr.Project, Out, step);
    return verdict("sign-in");
  }
  Out << "key: " << (Cr.KeySource.empty() ? "(none)" : Cr.KeySource) << "\n";
  Out << "client_email: " << Cr.ClientEmail << "\n";
  Out << "project: " << (Cr.Project.empty() ? "(none)" : Cr.Project) << "\n";
  const std::string problems = qorCheckServiceAccount(qorClientJWT(Client), Cr.Project);
  if (!problems.empty()) {
    // The text already ends in a newline, so none is added. The check continues after it, because
    // a missing project alone does not keep the key from being tried.
    Out << "key file: " << problems;
    step.Fail(sexUsage, "the key file has problems (above)");
  } else {
    Out << "key file: well formed\n";
  }
  // A key that cannot sign asks the endpoint nothing.
  if (qorCheckServiceAccountKey(qorClientJWT(Client)).empty()) {
    // The check prints the clock itself.
    Client.SetClockWarnings(nullptr);
    bool refused = false;
    // The order of these steps matters: the exchange fills refused and the skew that CheckClock
    // reads, and the clock is judged before the send so that a refused key can be put down to it.
    const bool token = CheckExchange(Client, Out, step, refused);
    CheckClock(Client, refused, Out, step);
    CheckSendWithToken(token, Client, Cr.Project, Out, step);
  }
  return verdict("key file");
}
