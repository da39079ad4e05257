/*
 * Turns the words of the command line into a filled TqorSendCLI_Options, or into an exit status
 * with a message. The Add functions bind options to fields of that struct, so the parser writes
 * the caller's values straight into it. Words pass through three stages: a check of raw values
 * before parsing, the parser with its per-option checks and exclusions, then a test of what only
 * the combined options can show. The helpers report a problem as text, with an empty string
 * meaning fine, and the first problem found ends the run as a usage error. The proxy choice is
 * worked out separately from the options and an environment passed in, and the last stage calls it
 * just to learn whether it raises.
 */
#include "cli/qorSendCLI_Options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <map>
#include <ostream>

#include "google/qorHTTP_Google_Proxy.h"
#include "google/qorHTTP_Google_Settings.h"

namespace {

// A raw string, so quotes, backslashes and line breaks reach the help text as they stand here. It
// restates facts kept elsewhere, such as the exit statuses of TqorSendExit and the option names,
// and has to change along with them.
const char* const kExamples = R"(Examples:
  One message to one device, with a service-account key file:
    pellucast-send --key-file sa.json --token "$DEVICE" --title Hello --body "First message"

  The same message to every token of a list (one token per line), the
  template from a payload file, invalid tokens written out for clean-up:
    pellucast-send --key-file sa.json --tokens devices.txt --payload template.json \
                   --tokens-to-remove stale.txt > results.jsonl

  A campaign: one message per line (a request body or a message object),
  four connections at all times, kept under 300,000 messages a minute
  (without --connections, connections open as the load needs them):
    pellucast-send --key-file sa.json --jsonl campaign.jsonl --connections 4 \
                   --rate 300000/min > results.jsonl

  Check that the credentials can send, and the clock, delivering nothing:
    pellucast-send --key-file sa.json --check

  No key file: the credentials of "gcloud auth application-default login"
  (or GOOGLE_APPLICATION_CREDENTIALS, or the metadata server on Google
  Cloud), sending as a service account the user may act for:
    pellucast-send --impersonate-service-account sender@PROJECT.iam.gserviceaccount.com \
                   --project PROJECT --check

A value that begins with -- is written with '=': --token=--x.
Inputs are read up to 1 MiB a line or file; FCM's payload limit (4096
bytes, 2048 to a topic) is checked before anything goes out.

Exit status: 0 all sent, 1 some failed, 2 usage or credential error,
3 interrupted (Ctrl-C: every input read still gets its line) or standard
output closed before the end.
Secrets are never taken as arguments: the OAuth2 client secret comes from
--oauth-client-secret-file or PELLUCAST_OAUTH_CLIENT_SECRET, the password of
a --proxy user from PELLUCAST_PROXY_PASSWORD.)";

// "N/min", "N/s" or a plain N per minute.
std::string ParseRate(const std::string& Text, int& PerMinute) {
  // Returns the error text, or an empty string when the rate is accepted, which is the form a
  // CLI11 check expects. PerMinute is written on success only. Without a slash, substr up to npos
  // takes the whole text as the number.
  const size_t slash = Text.find('/');
  const std::string number = Text.substr(0, slash);
  const std::string unit = slash == std::string::npos ? "min" : Text.substr(slash + 1);
  long long n = 0;
  // from_chars takes neither leading blanks nor a plus sign, and an empty number or one too large
  // for long long sets ec. Comparing end with the end of the text refuses leftovers: "60x" and
  // "1.5" stop early and fail.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || end != number.data() + number.size() || n <= 0)
    return "want a positive number of messages per minute such as 6000/min, got \"" + Text + "\"";
  // The result is per minute: "100/s" becomes 6000, while "6000", "6000/min" and "6000/m" stay
  // 6000. "6000/" has an empty unit and is refused.
  if (unit == "s" || unit == "sec")
    n *= 60;
  else if (unit != "min" && unit != "m")
    return "the unit is /min or /s, got \"" + Text + "\"";
  if (n > 100'000'000) return "more than 100,000,000 a minute is no limit at all: leave --rate out";
  PerMinute = static_cast<int>(n);
  return {};
}

// Options whose value may be empty: the texts of the message.
// So are --proxy "" (direct) and --noproxy "" (no exemption), as curl takes them.
bool MayBeEmpty(const CLI::Option& Option) {
  // CheckValues asks this before the parser runs, so an option that should accept an empty value
  // has to be listed here or it is refused early.
  return Option.check_name("--title") || Option.check_name("--body") || Option.check_name("--proxy") ||
         Option.check_name("--noproxy");
}

// A value is the word after its option, unless it reads as an option itself:
// "--token --validate-only" would otherwise send for real to a token named
// "--validate-only". Such a value is given as --token=--x. Checked for every
// option that takes a value, before the parser sees the words; empty values
// too, since the parser drops them or takes the next word instead. An empty
// --title= becomes two words, the form the parser reads as empty.
std::string CheckValues(const CLI::App& App, std::vector<std::string>& Words) {
  // The index steps over an option together with its value, so a value is not looked at again as
  // if it were an option. Words may grow inside the loop, hence the fresh size() test each time.
  for (size_t i = 0; i < Words.size(); ++i) {
    // A copy, not a reference: the branch for an empty value overwrites this element and inserts
    // into the vector, which can move its storage.
    const std::string word = Words[i];
    // After a bare "--" the words are no longer options, so the rest is left to the parser.
    if (word == "--") break;
    // A lone "-" is too short to be an option; it stands for standard input where a FILE is taken.
    if (word.size() < 2 || word[0] != '-') continue;
    const size_t eq = word.find('=');
    const std::string name = word.substr(0, eq);
    const CLI::Option* option = App.get_option_no_throw(name);
    // Unknown names are left for the parser to report. Flags expect no items, so the word after
    // one is examined as an option in its own right.
    if (!option || option->get_items_expected_min() == 0) continue;
    if (eq != std::string::npos) {
      // Something follows the '=', so the value is unmistakable, even one like --token=--x.
      if (eq + 1 < word.size()) continue;
      if (!MayBeEmpty(*option)) return name + " needs a value; got an empty one";
      // Example: {"--title=", "--body", "x"} becomes {"--title", "", "--body", "x"}. The increment
      // inside the insert leaves i on the new empty word, and the loop then moves on to --body.
      Words[i] = name;
      Words.insert(Words.begin() + static_cast<std::ptrdiff_t>(++i), std::string());
      continue;
    }
    if (i + 1 == Words.size()) return name + " needs a value; none follows it";
    // Taking the value advances i. Only a leading double dash is refused below, so "-" and "-x"
    // pass as values.
    const std::string& value = Words[++i];
    // rfind with position 0 is a starts-with test. For "--token --title=Hi" the message names the
    // option as --title, cut at the '='.
    if (value.rfind("--", 0) == 0)
      return name + " needs a value; got the option " + value.substr(0, value.find('=')) +
             " (a value that begins with -- is written " + name + "=" + value + ")";
    if (value.empty() && !MayBeEmpty(*option)) return name + " needs a value; got an empty one";
  }
  return {};
}

// The options of the message's target and payload, which the other groups
// exclude.
struct TTargets {
  // These pointers are borrowed: the CLI::App owns the options. AddMessageOptions fills the first
  // four and AddManyOptions the last two; the functions that declare exclusions need them set by
  // then.
  CLI::Option* Payload = nullptr;
  CLI::Option* Token = nullptr;
  CLI::Option* Topic = nullptr;
  CLI::Option* Condition = nullptr;
  CLI::Option* Jsonl = nullptr;
  // The option --tokens, whose file name goes to O.TokensFile. The field O.Tokens belongs to the
  // similar --token instead.
  CLI::Option* Tokens = nullptr;
};

// Options are bound by reference, so O and RefusedSecret must stay alive until parsing is over.
// The local pointers serve only to declare the relations at the end, once the options they name
// exist.
void AddCredentialOptions(CLI::App& App, TqorSendCLI_Options& O, std::string& RefusedSecret) {
  const std::string cred = "Credentials (first that applies; none: Application Default Credentials)";
  auto* keyFile =
      App.add_option("--key-file", O.KeyFile, "service-account key file (JSON)")->type_name("FILE")->group(cred);
  auto* settings = App.add_option("--settings", O.SettingsFile,
                                  "the window's settings file; its key file private_key.txt is looked up beside it, "
                                  "then in the current folder")
                       ->type_name("FILE")
                       ->group(cred);
  auto* oauth = App.add_flag("--oauth", O.OAuth,
                             "sign in in the browser; the refresh token is kept protected in the user's data folder")
                    ->group(cred);
  auto* clientId = App.add_option("--oauth-client-id", O.OAuthClientId, "OAuth2 client id")->group(cred);
  auto* secretFile = App.add_option("--oauth-client-secret-file", O.OAuthClientSecretFile,
                                    "file holding the OAuth2 client secret (else PELLUCAST_OAUTH_CLIENT_SECRET)")
                         ->type_name("FILE")
                         ->group(cred);
  auto* port =
      App.add_option("--oauth-port", O.OAuthPort, "loopback port of the sign-in redirect (default: a free one)")
          ->check(CLI::Range(0, 65535))
          ->group(cred);
  // A secret on the command line shows in the process list: refuse it by name.
  App.add_option("--oauth-client-secret", RefusedSecret)->group("");
  App.add_option("--impersonate-service-account", O.ImpersonateServiceAccount,
                 "send as this service account, from any of the credentials (which need "
                 "roles/iam.serviceAccountTokenCreator on it)")
      ->type_name("EMAIL")
      ->group(cred)
      ->check([](const std::string& v) {
        // A check returns its error text, or an empty string to accept. Text is required on both
        // sides of the first '@': "a@b" passes, "@b" and "a@" do not.
        const size_t at = v.find('@');
        return at == std::string::npos || at == 0 || at + 1 == v.size()
                   ? "want a service account's e-mail address, got \"" + v + "\""
                   : std::string();
      });
  App.add_option("--project", O.Project,
                 "project id (default: GOOGLE_CLOUD_PROJECT, the credential file's project, the metadata "
                 "server's; --verbose says which)")
      ->type_name("ID")
      ->group(cred);

  // An exclusion works in both directions, so these two lines make --key-file, --settings and
  // --oauth pairwise exclusive.
  keyFile->excludes(settings, oauth);
  settings->excludes(oauth);
  // A need works in one direction only: --oauth without --oauth-client-id gets past the parser and
  // is caught by MissingOrRefused.
  clientId->needs(oauth);
  secretFile->needs(oauth);
  port->needs(oauth);
}

// --android-priority in any case, as FCM spells it; a word it does not
// know is named with the ones it takes.
CLI::Validator PriorityWord() {
  // The transformer also rewrites the value to the map's spelling, so "HIGH" is stored as "high".
  const CLI::Validator known(CLI::CheckedTransformer(
      std::map<std::string, std::string>{{"normal", "normal"}, {"high", "high"}}, CLI::ignore_case));
  // The wrapper exists to replace the library's error text. It holds its own copy of known,
  // because the validator is used long after this function has returned.
  return CLI::Validator(
      [known](std::string& Value) {
        // Kept before known runs, since that works on Value in place and the message should quote
        // the word as typed.
        const std::string given = Value;
        if (known(Value).empty()) return std::string();
        return "want normal or high, got \"" + given + "\"";
      },
      "");
}

// Has to run before AddManyOptions and AddOutputOptions, which use the pointers it stores in T.
void AddMessageOptions(CLI::App& App, TqorSendCLI_Options& O, TTargets& T) {
  const std::string msg = "One message (or the template of --tokens)";
  T.Payload =
      App.add_option("--payload", O.Payload, "request body as the window sends it, or a message object; - is stdin")
          ->type_name("FILE|-")
          ->group(msg);
  // Repeating the option adds to the vector. One occurrence takes one value, because
  // qorParseSendCommandLine turns extra arguments off for the registered options.
  T.Token = App.add_option("--token", O.Tokens, "device registration token (repeatable)")->type_name("T")->group(msg);
  T.Topic = App.add_option("--topic", O.Topic, "topic name")->type_name("T")->group(msg);
  T.Condition = App.add_option("--condition", O.Condition, "topic condition")->type_name("C")->group(msg);
  App.add_option("--title", O.Title, "notification title")->group(msg);
  App.add_option("--body", O.Body, "notification body")->group(msg);
  App.add_option("--data", O.Data, "data entry (repeatable)")
      ->type_name("KEY=VALUE")
      ->group(msg)
      ->check([](const std::string& v) {
        // The key must not be empty but the value may be: "k=" and "a=b=c" pass, "=x" and "k"
        // fail. An empty string has no '=', so the first test settles it and front() is never
        // called on it.
        return v.find('=') == std::string::npos || v.front() == '=' ? std::string("want KEY=VALUE, got \"") + v + "\""
                                                                    : std::string();
      });
  App.add_option("--android-priority", O.AndroidPriority, "Android delivery priority")
      ->transform(PriorityWord())
      ->type_name("normal|high")
      ->group(msg);
  App.add_option("--apns-json", O.ApnsJsonFile, "APNs override object (the message's \"apns\" member) from a file")
      ->type_name("FILE")
      ->group(msg);
  // The three targets are pairwise exclusive. --payload is left out, so a body from a file can be
  // combined with a target option.
  T.Token->excludes(T.Topic, T.Condition);
  T.Topic->excludes(T.Condition);
}

// Rate holds the text of --rate, which its check reads into O.
void AddManyOptions(CLI::App& App, TqorSendCLI_Options& O, TTargets& T, std::string& Rate) {
  const std::string many = "Many messages";
  T.Jsonl = App.add_option("--jsonl", O.Jsonl, "one message per line: a request body or a message object; - is stdin")
                ->type_name("FILE|-")
                ->group(many);
  T.Tokens = App.add_option("--tokens", O.TokensFile, "one device token per line, each sent the template message")
                 ->type_name("FILE")
                 ->group(many);
  // capture_default_str puts the field's present value into the help, so O must still hold its
  // defaults when the options are added.
  App.add_option("--connections", O.Connections,
                 "HTTP/2 connections to start with; given alone, a fixed count (no more are opened)")
      ->check(CLI::Range(1, 64))
      ->capture_default_str()
      ->group(many);
  // The default of 32 holds only while --connections is absent too. With --connections 4 alone,
  // qorParseSendCommandLine sets this maximum to 4; with --connections 4 --max-connections 8 both
  // values stand.
  App.add_option("--max-connections", O.MaxConnections,
                 "open more connections while all streams are in use, up to N; extra ones close when idle")
      ->check(CLI::Range(1, 64))
      ->capture_default_str()
      ->group(many);
  App.add_option("--concurrency", O.Concurrency, "streams per connection (capped by the server's limit)")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str()
      ->group(many);
  // The number reaches O.RatePerMinute as a side effect of the check; Rate itself only receives
  // the text. Dropping the check would leave the rate at 0, which means no limit. O is captured by
  // reference and must outlive the parse.
  App.add_option("--rate", Rate, "at most this many messages a minute")
      ->type_name("N/min")
      ->group(many)
      ->check([&O](const std::string& v) { return ParseRate(v, O.RatePerMinute); });
  App.add_option("--max-retries", O.MaxRetries, "retries of a message on 429, 500, 503 or a refused stream")
      ->check(CLI::Range(0, 100))
      ->capture_default_str()
      ->group(many);
  App.add_flag("--resend-unknown", O.ResendUnknown,
               "send again a message whose fate is unknown (connection lost after it left): may deliver it twice")
      ->group(many);
  // Token, Topic, Condition and Payload must already be set in T, since excludes records the
  // relation on both options.
  T.Jsonl->excludes(T.Tokens, T.Token, T.Topic, T.Condition, T.Payload);
  // --payload is missing from this list on purpose: it can supply the template that a token list
  // needs.
  T.Tokens->excludes(T.Token, T.Topic, T.Condition);
}

// T is const, but the options it points to are not, so exclusions can still be added through it.
// Both earlier functions must have filled it.
void AddOutputOptions(CLI::App& App, TqorSendCLI_Options& O, const TTargets& T) {
  const std::string out = "Output";
  App.add_flag("--validate-only", O.ValidateOnly, "dry run: FCM checks each message and delivers none")->group(out);
  App.add_option("--tokens-to-remove", O.TokensToRemove, "write the tokens FCM reported as no longer valid to FILE")
      ->type_name("FILE")
      ->group(out);
  App.add_flag("-q,--quiet", O.Quiet, "no progress and no summary on stderr")->group(out);
  // The lower bound keeps the wait between progress lines above zero: TProgress turns seconds into
  // whole milliseconds, so 0.1 becomes 100, while 0 would make its loop draw without pause.
  App.add_option("--progress-interval", O.ProgressInterval, "seconds between progress lines when stderr is no terminal")
      ->check(CLI::Range(0.1, 86400.0))
      ->capture_default_str()
      ->group(out);
  auto* check =
      App.add_flag("--check", O.Check, "check the credentials can send, and the clock; delivers nothing")->group(out);
  // Naming something to send together with --check is refused by the parser, so MissingOrRefused
  // can return early for a check.
  check->excludes(T.Jsonl, T.Tokens, T.Payload, T.Token, T.Topic, T.Condition);
}

// The URLs are stored as typed, with no check at this point.
void AddEndpointOptions(CLI::App& App, TqorSendCLI_Options& O) {
  const std::string ends = "Endpoints (emulators and proxies; Google's by default)";
  App.add_option("--fcm-url", O.FCMURL, "FCM base URL")->type_name("URL")->group(ends);
  App.add_option("--token-url", O.TokenURL, "service-account token endpoint")->type_name("URL")->group(ends);
  App.add_option("--oauth-auth-url", O.OAuthAuthURL, "OAuth2 authorization endpoint")->type_name("URL")->group(ends);
  App.add_option("--oauth-token-url", O.OAuthTokenURL, "OAuth2 token endpoint")->type_name("URL")->group(ends);
  App.add_option("--iam-credentials-url", O.IAMCredentialsURL,
                 "IAM Credentials base URL (--impersonate-service-account)")
      ->type_name("URL")
      ->group(ends);
  App.add_option("--sts-url", O.STSURL, "STS token endpoint of an external_account file that names none")
      ->type_name("URL")
      ->group(ends);
  App.add_option("--ca-file", O.CAFile, "trust these CA certificates (PEM) instead of the system's")
      ->type_name("FILE")
      ->group(ends);
}

// The parser does not judge the proxy URL. MissingOrRefused tries it after parsing, by building
// the proxy settings from it.
void AddProxyOptions(CLI::App& App, TqorSendCLI_Options& O) {
  const std::string proxy = "Proxy (else https_proxy, all_proxy and no_proxy, read as curl reads them)";
  App.add_option("--proxy", O.Proxy,
                 "every connection through this proxy: http://, socks4://, socks4a://, socks5:// (names resolved "
                 "here) or socks5h:// (at the proxy), [user@]host[:port] (the password from PELLUCAST_PROXY_PASSWORD), "
                 "port 1080 by default; \"\" for "
                 "none")
      ->type_name("URL")
      ->group(proxy);
  App.add_option("--noproxy", O.NoProxy,
                 "hosts reached directly: names (their subdomains too), addresses, CIDR ranges, comma-separated; * "
                 "for all; \"\" for none")
      ->type_name("LIST")
      ->group(proxy);
  App.add_flag("-v,--verbose", O.Verbose,
               "say on stderr which credentials and project were taken and from where, and where the requests "
               "go, through which proxy")
      ->group(proxy);
}

// What the parsed options lack or give that is not taken; empty when fine.
std::string MissingOrRefused(const CLI::App& App, const TqorSendCLI_Options& O, const std::string& RefusedSecret) {
  // The option is known to the parser so that it gets this explanation instead of an
  // unknown-option error.
  if (!RefusedSecret.empty() || App.count("--oauth-client-secret"))
    return "--oauth-client-secret is not taken: a secret in the arguments shows in the process list. Put it in a file "
           "for --oauth-client-secret-file, or in the variable PELLUCAST_OAUTH_CLIENT_SECRET.";
  if (O.OAuth && O.OAuthClientId.empty()) return "--oauth needs --oauth-client-id";
  try {
    // The result is dropped: the call is made for its exceptions, so that an unusable proxy ends
    // as a usage error before any connection is tried. It stands before the return for --check, as
    // a check needs a working proxy too.
    qorSendProxySettings(O, qorProcessEnvironment());
  } catch (const Exception& e) {
    return e.what();
  }
  // A check delivers nothing, so the tests below for a target, a template, shared standard input
  // and the connection count do not apply.
  if (O.Check) return {};
  // A title or body alone is no target, so --title Hi by itself is refused. A payload file is
  // enough here because its message may name the target; MakeSource looks for one once the file is
  // read.
  if (O.Jsonl.empty() && O.TokensFile.empty() && O.Payload.empty() && O.Tokens.empty() && O.Topic.empty() &&
      O.Condition.empty())
    return "nothing to send: give a target (--token, --topic or --condition), --payload, --tokens or --jsonl";
  // Only these four count as a template: --android-priority or --apns-json alone would leave the
  // message without content.
  if (!O.TokensFile.empty() && O.Payload.empty() && !O.Title && !O.Body && O.Data.empty())
    return "--tokens needs a template message: --payload FILE, or --title / --body / --data";
  // Standard input can be consumed only once. --jsonl needs no such test, since the parser already
  // keeps it apart from both options.
  if (O.Payload == "-" && O.TokensFile == "-") return "--payload - and --tokens - cannot both read standard input";
  // Compared only when the maximum was given. Otherwise --connections 40 would fail against the
  // default of 32, although the caller is about to raise the maximum to 40. Equal numbers pass; 8
  // with a maximum of 4 does not.
  if (App.count("--max-connections") && O.MaxConnections < O.Connections)
    return "--max-connections " + std::to_string(O.MaxConnections) + " is below --connections " +
           std::to_string(O.Connections) + ": give a maximum at least the number to start with";
  return {};
}

}  // namespace

// Changes neither O nor Env, so it can be called once just to validate and again for the real
// settings.
TqorProxySettings qorSendProxySettings(const TqorSendCLI_Options& O, const TqorEnvironment& Env) {
  // The window's choice, when it made one, unless the options make theirs.
  if (!O.SettingsFile.empty() && !O.Proxy && !O.NoProxy) {
    // Either proxy option skips this section entirely: with --noproxy alone, the proxy comes from
    // the environment and not from the settings file. A section in mode pmEnvironment also falls
    // through to the code below.
    const TqorGoogleProxySection section = qorReadGoogleProxySection(TqorIniFile(O.SettingsFile));
    if (section.Mode != pmEnvironment) {
      try {
        return qorProxySettingsOfSection(section, Env);
      } catch (const Exception& e) {
        // The file is named because the bad value appears nowhere on the command line.
        throw Exception(std::string(e.what()) + " (in " + O.SettingsFile + ")");
      }
    }
  }
  TqorProxySettings s(qorProxySettingsFromEnvironment(Env, O.Proxy, O.NoProxy));
  // The password rules concern --proxy only. A URL with a password in HTTPS_PROXY is accepted,
  // since environment variables are not arguments.
  if (O.Proxy && s.HTTPS().Enabled()) {
    if (!s.HTTPS().Password().empty())
      throw Exception(
          "--proxy does not take a password: a secret in the arguments shows in the process list. Give "
          "the user in --proxy and the password in PELLUCAST_PROXY_PASSWORD, or the whole URL in "
          "HTTPS_PROXY.");
    // At this point the proxy has no password yet. The variable is used only when the URL names a
    // user; otherwise it is ignored.
    auto it = Env.find("PELLUCAST_PROXY_PASSWORD");
    if (it != Env.end() && !it->second.empty() && !s.HTTPS().Username().empty()) {
      // Set on both, because --proxy covers HTTP as well as HTTPS connections.
      s.HTTPS().SetPassword(it->second);
      s.HTTP().SetPassword(it->second);
    }
  }
  return qorWithoutMetadataProxy(s, Env);
}

// Title and Body count as soon as they hold a value, even an empty text. The inputs of --jsonl and
// --tokens do not count.
bool TqorSendCLI_Options::HasMessageFlags() const {
  return !Payload.empty() || !Tokens.empty() || !Topic.empty() || !Condition.empty() || Title || Body ||
         !Data.empty() || !AndroidPriority.empty() || !ApnsJsonFile.empty();
}

// O may be partly filled when a status is returned, so it should be used only after an empty
// result.
std::optional<int> qorParseSendCommandLine(int argc, const char* const* argv, TqorSendCLI_Options& O, std::ostream& Out,
                                           std::ostream& Err) {
  CLI::App app{
      "Sends push messages through Firebase Cloud Messaging (HTTP v1): one message, a token list or a "
      "JSON-lines campaign, over kept HTTP/2 connections.",
      "pellucast-send"};
  app.footer(kExamples);
  app.set_version_flag("--version", std::string("pellucast-send ") + PELLUCAST_VERSION);
  app.get_formatter()->column_width(34);
  // Bound to options by reference, so they are declared here, where they outlive the parse.
  std::string refusedSecret, rate;
  TTargets targets;
  AddCredentialOptions(app, O, refusedSecret);
  AddMessageOptions(app, O, targets);
  AddManyOptions(app, O, targets, rate);
  AddOutputOptions(app, O, targets);
  AddEndpointOptions(app, O);
  AddProxyOptions(app, O);

  // Returns the status already wrapped, so that a caller can report and leave in one statement.
  auto usage = [&Err](const std::string& Text) {
    Err << "pellucast-send: " << Text << "\nRun 'pellucast-send --help' for the options and examples.\n";
    return std::optional<int>(sexUsage);
  };
  // One value per occurrence: a stray word after --token is an error, not a second token.
  for (CLI::Option* option : app.get_options()) option->allow_extra_args(false);
  // Skips the program name. The min keeps the range valid when argc is 0, giving an empty list.
  std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  // Needs the options registered, as it looks them up by name, and the words still in typed order,
  // so it comes before the reversal.
  if (const std::string why = CheckValues(app, words); !why.empty()) return usage(why);
  try {
    // The parser takes the words last first.
    std::reverse(words.begin(), words.end());
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must come before the general one or they would end as usage errors.
    Out << app.help();
    return sexAllSent;
  } catch (const CLI::CallForVersion&) {
    Out << app.version() << "\n";
    return sexAllSent;
  } catch (const CLI::ParseError& e) {
    return usage(e.what());
  }
  // Runs after the parse because it compares options with one another and asks which were given.
  if (const std::string why = MissingOrRefused(app, O, refusedSecret); !why.empty()) return usage(why);
  // --connections alone asks for that many, no more.
  if (app.count("--connections") && !app.count("--max-connections")) O.MaxConnections = O.Connections;
  return std::nullopt;
}
