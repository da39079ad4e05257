#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/qorFile.h"
#include "common/qorOpenSSL.h"
#include "common/qorUUID.h"
#include "emulator/emuFCM.h"

namespace emu {

namespace {

using Json = nlohmann::ordered_json;

struct BioDeleter {
  void operator()(BIO* B) const { BIO_free(B); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* P) const { EVP_PKEY_free(P); }
};

std::string RandomHex(size_t Bytes) {
  std::vector<unsigned char> b(Bytes);
  qorRandomBytes(b.data(), b.size());
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += hex[c >> 4], s += hex[c & 15];
  return s;
}

std::string RandomDigits(size_t N) {
  std::vector<unsigned char> b(N);
  qorRandomBytes(b.data(), b.size());
  std::string s;
  for (size_t i = 0; i < N; ++i) s += static_cast<char>('0' + (i == 0 ? 1 + b[i] % 9 : b[i] % 10));
  return s;
}

// A secret file: written whole, then readable by its owner only, whatever mode an old file had.
void WriteSecretFile(const std::string& File, const std::string& Text, const char* What) {
  try {
    qorWriteFileAtomic(File, Text, 0600);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Cannot write the ") + What + " \"" + File + "\": " + e.what());
  }
  if (::chmod(File.c_str(), 0600) != 0)
    throw std::runtime_error(std::string("Cannot make the ") + What + " \"" + File +
                             "\" private (chmod 0600): " + std::strerror(errno));
}

}  // namespace

void emuWriteServiceAccount(const std::string& File, const std::string& Project, const std::string& TokenURI) {
  std::unique_ptr<EVP_PKEY, PKeyDeleter> key(EVP_RSA_gen(2048));
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("Cannot make an RSA key for the service account \"" + File + "\": " + qorOpenSSLErrors());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  const std::string email = "pellucast-emulator@" + Project + ".iam.gserviceaccount.com";
  Json j;
  j["type"] = "service_account";
  j["project_id"] = Project;
  j["private_key_id"] = RandomHex(20);
  j["private_key"] = std::string(data, static_cast<size_t>(n));
  j["client_email"] = email;
  j["client_id"] = RandomDigits(21);
  j["auth_uri"] = "https://accounts.google.com/o/oauth2/auth";
  j["token_uri"] = TokenURI;
  j["auth_provider_x509_cert_url"] = "https://www.googleapis.com/oauth2/v1/certs";
  j["client_x509_cert_url"] =
      "https://www.googleapis.com/robot/v1/metadata/x509/pellucast-emulator%40" + Project + ".iam.gserviceaccount.com";
  j["universe_domain"] = "googleapis.com";
  WriteSecretFile(File, j.dump(2) + "\n", "service-account key file");
}

void emuWriteAuthorizedUser(const std::string& File, const std::string& Project) {
  Json j;
  j["account"] = "";
  j["client_id"] = RandomDigits(12) + "-" + RandomHex(16) + ".apps.googleusercontent.com";
  j["client_secret"] = "d-" + RandomHex(12);
  j["quota_project_id"] = Project;
  j["refresh_token"] = "1//0e" + RandomHex(40);
  j["type"] = "authorized_user";
  j["universe_domain"] = "googleapis.com";
  WriteSecretFile(File, j.dump(2) + "\n", "authorized_user file");
}

void emuWriteOAuthClient(const std::string& File, const std::string& Project, const std::string& PublicURL,
                         const std::string& TokenURI) {
  Json c;
  c["client_id"] = RandomDigits(12) + "-" + RandomHex(16) + ".apps.googleusercontent.com";
  c["project_id"] = Project;
  c["auth_uri"] = PublicURL + "/o/oauth2/auth";
  c["token_uri"] = TokenURI;
  c["auth_provider_x509_cert_url"] = "https://www.googleapis.com/oauth2/v1/certs";
  c["client_secret"] = "GOCSPX-" + RandomHex(14);
  c["redirect_uris"] = Json::array({"http://localhost"});
  Json j;
  j["installed"] = c;
  WriteSecretFile(File, j.dump(2) + "\n", "OAuth client file");
}

namespace {

// Each group's options; CLI11's help lists the groups in the order they first
// appear, so the key files come first and the devices after the keyless ones.
void AddKeyFileOptions(CLI::App& App, emuServiceOptions& O) {
  const std::string fcm = "FCM and credentials";
  App.add_option("--public-url", O.PublicURL,
                 "URL clients reach the emulator at, for token_uri and the sign-in page (default: the listener's)")
      ->group(fcm);
  App.add_option("--token-uri", O.TokenURI, "token_uri written into key files and accepted as a JWT aud")->group(fcm);
  App.add_option("--project", O.Projects, "known project id, repeatable (default: any)")->group(fcm);
  App.add_option("--service-account", O.ServiceAccountFiles, "accept this service-account key file, repeatable")
      ->type_name("FILE")
      ->check(CLI::ExistingFile)
      ->group(fcm);
  App.add_option("--make-service-account", O.MakeServiceAccountFile,
                 "write a key file with a fresh RSA key (mode 0600), then accept it")
      ->type_name("FILE")
      ->group(fcm);
  App.add_option("--make-project", O.MakeServiceAccountProject, "project_id of the made key file and OAuth client")
      ->capture_default_str()
      ->group(fcm);
  App.add_option("--oauth-client", O.OAuthClientFiles, "accept this OAuth client file, repeatable")
      ->type_name("FILE")
      ->check(CLI::ExistingFile)
      ->group(fcm);
  App.add_option("--make-oauth-client", O.MakeOAuthClientFile, "write an OAuth client file, then accept it")
      ->type_name("FILE")
      ->group(fcm);
}

void AddKeylessOptions(CLI::App& App, emuServiceOptions& O) {
  const std::string keyless = "Credentials without key files";
  App.add_option("--authorized-user", O.AuthorizedUserFiles,
                 "take the refresh token of this authorized_user file (gcloud's user credentials), repeatable")
      ->type_name("FILE")
      ->check(CLI::ExistingFile)
      ->group(keyless);
  App.add_option("--make-authorized-user", O.MakeAuthorizedUserFile,
                 "write an authorized_user file (quota_project_id: --make-project), then take it")
      ->type_name("FILE")
      ->group(keyless);
  App.add_flag("--require-quota-project,!--no-require-quota-project", O.RequireQuotaProject,
               "FCM refuses an authorized_user's token without x-goog-user-project (default: on)")
      ->group(keyless);
  App.add_option("--allow-impersonation", O.Impersonation,
                 "PRINCIPAL=SERVICE_ACCOUNT may get its tokens from generateAccessToken, repeatable; either may be "
                 "*; principals as IAM names them: serviceAccount:E, user:E, principal://...")
      ->group(keyless);
  App.add_option("--sts-subject-token", O.StsSubjectTokens, "a subject token the STS exchanges, repeatable")
      ->group(keyless);
  App.add_option("--sts-subject-token-file", O.StsSubjectTokenFiles,
                 "a file whose text (read at each exchange) is a subject token the STS exchanges, repeatable")
      ->type_name("FILE")
      ->group(keyless);
  App.add_option("--sts-audience", O.StsAudience, "the audience the STS expects (default: any)")->group(keyless);
  App.add_option("--metadata-email", O.MetadataEmail,
                 "the metadata server's default service account (default: 123456789012-compute@developer."
                 "gserviceaccount.com)")
      ->group(keyless);
  App.add_option("--metadata-project", O.MetadataProject, "the metadata server's project-id (default: --make-project)")
      ->group(keyless);
}

void AddTokenAndDeviceOptions(CLI::App& App, emuServiceOptions& O) {
  const std::string fcm = "FCM and credentials";
  App.add_flag("--auto-approve", O.AutoApprove, "the sign-in page redirects at once with a code")->group(fcm);
  App.add_option("--token-lifetime", O.TokenLifetimeSeconds, "expires_in of issued access tokens, seconds")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400))
      ->group(fcm);
  App.add_flag("--accept-any-token", O.AcceptAnyToken, "every well-formed device token is a device")->group(fcm);
  App.add_flag("--accept-any-bearer", O.AcceptAnyBearer,
               "take any bearer on sends (benchmarks with h2load); without one it is still 401")
      ->group(fcm);
  App.add_option("--devices", O.DevicesFile, "known device tokens: one a line, or JSON lines {\"token\",\"topics\"}")
      ->type_name("FILE")
      ->check(CLI::ExistingFile)
      ->group(fcm);
}

void AddRateOptions(CLI::App& App, emuServiceOptions& O) {
  const std::string rates = "Rates (per minute, 0 for none)";
  App.add_option("--quota", O.ProjectQuotaPerMinute, "sends a minute before 429 QUOTA_EXCEEDED")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber)
      ->group(rates);
  App.add_option("--device-rate", O.DeviceRatePerMinute, "sends a minute to one device token")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber)
      ->group(rates);
  App.add_option("--topic-rate", O.TopicRatePerMinute, "topic and condition sends (fan-outs) a minute")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber)
      ->group(rates);
}

void AddFaultAndRecordOptions(CLI::App& App, emuServiceOptions& O) {
  const std::string testing = "Faults and records";
  App.add_option("--faults", O.FaultsFile, "faults to inject, JSON lines (see emulator/README.md)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile)
      ->group(testing);
  App.add_option("--records", O.RecordsFile, "write every request and its reply as JSON lines, secrets masked")
      ->type_name("FILE")
      ->group(testing);
  App.add_flag("--keep-records", O.Records, "keep the last records in memory for GET /records")->group(testing);
  App.add_option("--records-kept", O.RecordsKept, "how many records GET /records keeps")
      ->capture_default_str()
      ->group(testing);
  App.add_option("--date-offset", O.DateOffsetSeconds, "every reply's Date header this many seconds off")
      ->capture_default_str()
      ->group(testing);
}

}  // namespace

void emuAddServiceOptions(CLI::App& App, emuServiceOptions& O) {
  AddKeyFileOptions(App, O);
  AddKeylessOptions(App, O);
  AddTokenAndDeviceOptions(App, O);
  AddRateOptions(App, O);
  AddFaultAndRecordOptions(App, O);
}

std::string emuParseServiceOptions(const std::vector<std::string>& Args, emuServiceOptions& O) {
  CLI::App app{"pellucast-emulator service options", "pellucast-emulator"};
  emuAddServiceOptions(app, O);
  std::vector<std::string> reversed(Args.rbegin(), Args.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return e.what();
  }
  return {};
}

std::string emuServiceHelp() {
  return R"(What it answers, and where each behaviour comes from: [doc] Google's documentation,
[obs] what Google's servers answer as clients (firebase-admin 14.5.1) read it. Where
neither names the exact text of a refusal, the emulator's own text says what is wrong.
  POST /v1/projects/P/messages:send   FCM HTTP v1 [doc]
    exactly one of token, topic, condition (or fid, which firebase-admin sends [obs]);
      none: "Recipient of the message is not set." [obs]
    data values are strings; reserved data keys from, message_type, google*, gcm* [doc]
      (collapse_key is allowed as a data key [doc])
    payload over 4,096 bytes (2,048 for topics and conditions): 400 INVALID_ARGUMENT with
      fieldViolations [doc: the limits]; the payload is the message as compact JSON
      without its target, name and fcm_options
    android.ttl a Duration such as "3.5s", 0 to 2,419,200 s [doc]; android.priority NORMAL
      or HIGH [doc], in any case (firebase-admin sends "high" [obs])
    condition: 'topic' in topics with && || ! ( ), at most five topics [doc]
    unknown members: Unknown name "x" at 'message': Cannot find field. [obs]
    a token it does not know: 404 NOT_FOUND, FcmError errorCode UNREGISTERED [doc]
    validate_only: checked, named projects/P/messages/fake_message_id, counted as
      validated, not delivered [obs]
    a bearer it did not issue, or expired: 401 UNAUTHENTICATED with Google's text [obs]
    a token of another project: 403 PERMISSION_DENIED [obs]
    --quota: 429 QUOTA_EXCEEDED with Retry-After until the minute closes [doc: 600,000]
    --device-rate, --topic-rate: 429 QUOTA_EXCEEDED [doc: per-device and topic fan-out
      limits exist; the figures are yours to set, e.g. 240 a minute to one Android device]
  POST /token  (also /o/oauth2/token, /oauth2/v4/token)      [doc: RFC 7523, 6749, 7636]
    jwt-bearer: RS256 signature against the key files it knows, kid, aud (token_uri or
      Google's token URLs), iat/exp within an hour, scope firebase.messaging or cloud-platform
    authorization_code with PKCE (S256 or plain), refresh_token, client_credentials
    errors {"error":"invalid_grant","error_description":"Invalid JWT Signature."} etc. [obs]
  GET /o/oauth2/auth   sign-in page with Approve and Deny; --auto-approve redirects at once
  POST /iid/v1:batchAdd, /iid/v1:batchRemove   at most 1,000 tokens [doc];
    results [{} | {"error":"NOT_FOUND"}] [doc]
  GET /iid/info/TOKEN?details=true   application, platform, rel.topics [doc]
  POST/DELETE /v1/projects/P/registrations/TOKEN/topicSubscriptions   as firebase-admin 14
    subscribes [obs]
  POST /token refresh_token of an authorized_user file (--authorized-user): a user's token;
    FCM refuses it without x-goog-user-project: 403 "... requires a quota project ..." [obs]
  POST /v1/projects/-/serviceAccounts/EMAIL:generateAccessToken   IAM Credentials [doc]:
    {"accessToken","expireTime"} for principals --allow-impersonation names; others 403
    "Permission 'iam.serviceAccounts.getAccessToken' denied on resource ..." [obs]
  POST /v1/token   STS token exchange [doc: RFC 8693]: the subject tokens of --sts-subject-token
  --metadata-port: the metadata server [doc]: .../service-accounts/default/token, email,
    project/project-id; Metadata-Flavor: Google required (403 otherwise) and answered [doc]
Faults, records and the control API: see emulator/README.md.)";
}

}  // namespace emu
