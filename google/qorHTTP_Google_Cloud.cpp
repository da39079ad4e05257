#include "google/qorHTTP_Google_Cloud.h"

#include <map>
#include <optional>

#include "common/qorCharset.h"
#include "common/qorFile.h"
#include "common/qorStream.h"

void TqorHTTP_Google_Cloud_OAuth2_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTP_Google_Cloud_OAuth2_Options*>(&Source)) {
    if (s == this) return;
    FClientId = s->FClientId;
    FClientSecret = s->FClientSecret;
    FScope.SetText(s->FScope.Text());
    FLocalIP = s->FLocalIP;
    FLocalPort = s->FLocalPort;
    FRedirectURL = s->FRedirectURL;
    return;
  }
  TqorPersistent::Assign(Source);
}

void TqorHTTP_Google_Cloud_OAuth2_Options::SetScope(const TqorStringList& Value) { FScope.SetText(Value.Text()); }

void TqorHTTP_Google_Cloud_JWT_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTP_Google_Cloud_JWT_Options*>(&Source)) {
    if (s == this) return;
    FAlgorithm = s->FAlgorithm;
    FAPI_Endpoint = s->FAPI_Endpoint;
    FClientEmail = s->FClientEmail;
    FPrivateKeyId = s->FPrivateKeyId;
    FExpiry = s->FExpiry;
    FPrivateKey.SetText(s->FPrivateKey.Text());
    FSubject = s->FSubject;
    return;
  }
  TqorPersistent::Assign(Source);
}

void TqorHTTP_Google_Cloud_JWT_Options::SetPrivateKey(const TqorStringList& Value) {
  FPrivateKey.SetText(Value.Text());
}

TqorHTTP_Google_Cloud_Options::TqorHTTP_Google_Cloud_Options()
    : FJWT(nullptr), FOAuth2(std::make_unique<TqorHTTP_Google_Cloud_OAuth2_Options>()) {
  FJWT = std::make_unique<TqorHTTP_Google_Cloud_JWT_Options>();
}

TqorHTTP_Google_Cloud_Options::~TqorHTTP_Google_Cloud_Options() {
  FJWT.reset();
  FOAuth2.reset();
}

void TqorHTTP_Google_Cloud_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTP_Google_Cloud_Options*>(&Source)) {
    if (s == this) return;
    FAuthentication = s->FAuthentication;
    FOAuth2->Assign(*s->FOAuth2);
    FJWT->Assign(*s->FJWT);
    return;
  }
  TqorPersistent::Assign(Source);
}

void TqorHTTP_Google_Cloud_Options::SetJWT(const TqorHTTP_Google_Cloud_JWT_Options& Value) {
  if (FJWT) FJWT->Assign(Value);
}

void TqorHTTP_Google_Cloud_Options::SetOAuth2(const TqorHTTP_Google_Cloud_OAuth2_Options& Value) {
  if (FOAuth2) FOAuth2->Assign(Value);
}

// ---------------------------------------------------------------------------

std::string qorConvertLineBreaks(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '\\' && i + 1 < Text.size() && Text[i + 1] == 'n') {
      out += "\r\n";
      ++i;
    } else {
      out += Text[i];
    }
  }
  return out;
}

namespace {

// Reads the top-level members of a JSON object, keeping each value as the
// text it has in the file (strings without their quotes, escapes as written).
// Stops at the first fault; the members completed before it are kept.
class TKeyFileReader {
 public:
  explicit TKeyFileReader(std::string_view Text) : FText(Text) {}

  std::map<std::string, std::string> Members() {
    std::map<std::string, std::string> members;
    SkipBlanks();
    if (!Take('{')) return members;
    SkipBlanks();
    if (Take('}')) return Finish(members);
    for (;;) {
      SkipBlanks();
      std::optional<std::string_view> key = String();
      if (!key) return members;
      SkipBlanks();
      if (!Take(':')) return members;
      SkipBlanks();
      std::optional<std::string_view> value = Value(0);
      if (!value) return members;
      // The first of repeated members counts.
      members.emplace(std::string(*key), std::string(*value));
      SkipBlanks();
      if (Take(',')) continue;
      if (Take('}')) return Finish(members);
      return members;
    }
  }

  // True when the text held one whole object and nothing but blanks after it.
  bool Complete() const { return FComplete; }
  // The first character of the text, after blanks ('\0' for none).
  char First() {
    const size_t pos = FPos;
    FPos = 0;
    SkipBlanks();
    const char c = Peek();
    FPos = pos;
    return c;
  }

 private:
  std::map<std::string, std::string>& Finish(std::map<std::string, std::string>& Members) {
    SkipBlanks();
    FComplete = AtEnd();
    return Members;
  }

  static constexpr int kMaxDepth = 256;

  bool AtEnd() const { return FPos >= FText.size(); }
  char Peek() const { return AtEnd() ? '\0' : FText[FPos]; }
  bool Take(char C) {
    if (Peek() != C || AtEnd()) return false;
    ++FPos;
    return true;
  }
  void SkipBlanks() {
    while (!AtEnd() && (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\r' || FText[FPos] == '\n'))
      ++FPos;
  }

  // The characters between the quotes. A backslash takes the next character
  // with it, whatever it is, so an escaped quote does not end the string.
  std::optional<std::string_view> String() {
    if (!Take('"')) return std::nullopt;
    const size_t start = FPos;
    while (!AtEnd()) {
      const unsigned char c = static_cast<unsigned char>(FText[FPos]);
      if (c == '"') {
        std::string_view s = FText.substr(start, FPos - start);
        ++FPos;
        return s;
      }
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        if (FPos + 1 >= FText.size() || static_cast<unsigned char>(FText[FPos + 1]) < 0x20) return std::nullopt;
        FPos += 2;
      } else {
        ++FPos;
      }
    }
    return std::nullopt;
  }

  bool Digits() {
    const size_t start = FPos;
    while (!AtEnd() && FText[FPos] >= '0' && FText[FPos] <= '9') ++FPos;
    return FPos > start;
  }

  std::optional<std::string_view> Number() {
    const size_t start = FPos;
    Take('-');
    if (Peek() == '0') {
      ++FPos;
    } else if (!Digits()) {
      return std::nullopt;
    }
    if (Take('.') && !Digits()) return std::nullopt;
    if (Peek() == 'e' || Peek() == 'E') {
      ++FPos;
      if (!Take('+')) Take('-');
      if (!Digits()) return std::nullopt;
    }
    return FText.substr(start, FPos - start);
  }

  std::optional<std::string_view> Literal() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (FText.substr(FPos, word.size()) == word) {
        FPos += word.size();
        return FText.substr(FPos - word.size(), word.size());
      }
    }
    return std::nullopt;
  }

  // An object or array: checked for shape, given as its text.
  std::optional<std::string_view> Structure(int Depth) {
    const size_t start = FPos;
    const char open = FText[FPos];
    const char close = open == '{' ? '}' : ']';
    ++FPos;
    SkipBlanks();
    if (Take(close)) return FText.substr(start, FPos - start);
    for (;;) {
      SkipBlanks();
      if (open == '{') {
        if (!String()) return std::nullopt;
        SkipBlanks();
        if (!Take(':')) return std::nullopt;
        SkipBlanks();
      }
      if (!Value(Depth + 1)) return std::nullopt;
      SkipBlanks();
      if (Take(',')) continue;
      if (Take(close)) return FText.substr(start, FPos - start);
      return std::nullopt;
    }
  }

  std::optional<std::string_view> Value(int Depth) {
    if (Depth > kMaxDepth) return std::nullopt;
    const char c = Peek();
    if (c == '"') return String();
    if (c == '{' || c == '[') return Structure(Depth);
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    return Literal();
  }

  std::string_view FText;
  size_t FPos = 0;
  bool FComplete = false;
};

bool Hex4(std::string_view Text, size_t Pos, uint32_t& Value) {
  if (Pos + 4 > Text.size()) return false;
  Value = 0;
  for (size_t i = Pos; i < Pos + 4; ++i) {
    const char c = Text[i];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return false;
    Value = Value * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

}  // namespace

std::string qorDecodeJSONEscapes(std::string_view Raw) {
  std::string out;
  out.reserve(Raw.size());
  for (size_t i = 0; i < Raw.size(); ++i) {
    if (Raw[i] != '\\' || i + 1 >= Raw.size()) {
      out += Raw[i];
      continue;
    }
    const char e = Raw[i + 1];
    const char* simple = nullptr;
    switch (e) {
      case '"':
        simple = "\"";
        break;
      case '\\':
        simple = "\\";
        break;
      case '/':
        simple = "/";
        break;
      case 'b':
        simple = "\b";
        break;
      case 'f':
        simple = "\f";
        break;
      case 'n':
        simple = "\n";
        break;
      case 'r':
        simple = "\r";
        break;
      case 't':
        simple = "\t";
        break;
      default:
        break;
    }
    if (simple) {
      out += simple;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    if (e == 'u' && Hex4(Raw, i + 2, cp)) {
      size_t used = 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t low = 0;
        if (i + 7 < Raw.size() && Raw[i + 6] == '\\' && Raw[i + 7] == 'u' && Hex4(Raw, i + 8, low) && low >= 0xDC00 &&
            low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          used = 12;
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      qorAppendUTF8(out, static_cast<char32_t>(cp));
      i += used - 1;
      continue;
    }
    // Not an escape JSON knows: kept as written.
    out += Raw[i];
  }
  return out;
}

namespace {

// The whole file as UTF-8 text: a byte-order mark selects UTF-8 or UTF-16,
// none means UTF-8.
std::string ReadKeyFileText(const std::string& FileName) {
  const std::string bytes = qorReadWholeFile(FileName);
  std::string_view b(bytes);
  if (b.starts_with("\xEF\xBB\xBF")) return qorDecodeCharset(b.substr(3), "utf-8");
  if (b.starts_with("\xFF\xFE")) return qorDecodeCharset(b.substr(2), "utf-16le");
  if (b.starts_with("\xFE\xFF")) return qorDecodeCharset(b.substr(2), "utf-16be");
  return b.empty() ? std::string() : qorDecodeCharset(b, "utf-8");
}

// The exchange's failure, for a person: what the token endpoint said, or
// that it said nothing, and what to check.
[[noreturn]] void RaiseExchangeError(const std::map<std::string, std::string>& Members,
                                     const std::string& NoReplyReason) {
  auto text = [&](const char* Name) {
    auto it = Members.find(Name);
    return it == Members.end() ? std::string() : qorDecodeJSONEscapes(it->second);
  };
  const std::string error = text("error"), description = text("error_description");
  if (!error.empty()) {
    const std::string said = description.empty() ? error : error + " (" + description + ")";
    throw EAuthenticationError(
        "The token endpoint refused the service account: " + said +
            ". Check the key file (client email, key id and private key) and that the service account exists "
            "and may act for the subject. Nothing was sent.",
        error, description);
  }
  if (!NoReplyReason.empty())
    throw EAuthenticationError("The token endpoint gave no reply: " + NoReplyReason +
                                   ". Check the connection and send again. Nothing was sent.",
                               "", NoReplyReason);
  throw EAuthenticationError(
      "The token endpoint's reply holds no access token. Check the key file and the service account, then send "
      "again. Nothing was sent.",
      "", "");
}

}  // namespace

void qorLoadGoogleKeyFile(const std::string& FileName, TqorHTTP_Google_Cloud_JWT_Options& JWT) {
  TqorStringList lines;
  lines.SetText(ReadKeyFileText(FileName));
  if (lines.Empty()) return;
  const std::string text = lines.Text();
  TKeyFileReader reader(text);
  const std::map<std::string, std::string> members = reader.Members();
  auto member = [&](const char* Name) -> std::optional<std::string> {
    auto it = members.find(Name);
    if (it == members.end()) return std::nullopt;
    return qorDecodeJSONEscapes(it->second);
  };
  auto refuse = [&](const std::string& Why) {
    throw Exception(qorFormat("\"%s\" is not a service-account key file: %s", FileName.c_str(), Why.c_str()));
  };
  const std::string choose = " Choose the JSON key file of the service account.";
  if (!reader.Complete())
    refuse((reader.First() == '{' || reader.First() == '[' ? "it is not a JSON object, or the JSON is damaged."
                                                           : "it is not JSON.") +
           choose);
  const std::optional<std::string> email = member("client_email");
  const std::optional<std::string> key = member("private_key");
  if (!email && !key && (members.contains("installed") || members.contains("web")))
    refuse(
        "it looks like an OAuth client file. Use its client ID and secret on the OAuth2 tab, or choose the key "
        "file of a service account.");
  if (!email || email->empty() || *email == "null") refuse("it has no \"client_email\"." + choose);
  if (!key || key->empty() || *key == "null") refuse("it has no \"private_key\"." + choose);
  // Checked first, applied together: a refused file changes nothing.
  if (auto v = member("project_id")) JWT.SetProjectId(*v);
  JWT.SetClientEmail(*email);
  if (auto v = member("private_key_id")) JWT.SetPrivateKeyId(*v);
  JWT.PrivateKey().SetText(*key);
}

// ---------------------------------------------------------------------------

TqorHTTP_Google_Cloud_Client::TqorHTTP_Google_Cloud_Client(TqorComponent_Base* AOwner)
    : TqorHTTP_Google_Cloud_Base(AOwner) {
  FGoogleCloudOptions = std::make_unique<TqorHTTP_Google_Cloud_Options>();
  FLogFile = std::make_unique<TqorGoogleCloudLogFile>();
}

TqorHTTP_Google_Cloud_Client::~TqorHTTP_Google_Cloud_Client() {
  DetachOAuth2();
  FJWT.reset();
  FLogFile.reset();
  FGoogleCloudOptions.reset();
  FHTTPClient.reset();
  FExchangeClient.reset();
  FOAuth2.reset();
}

void TqorHTTP_Google_Cloud_Client::OnAuthTokenEvent(TqorPersistent*, const std::string& TokenType,
                                                    const std::string& Token, const std::string& Data) {
  if (auto handler = OnAuthToken()) handler(this, TokenType, Token, Data);
}

void TqorHTTP_Google_Cloud_Client::OnAuthTokenErrorEvent(TqorPersistent*, const std::string& Error,
                                                         const std::string& ErrorDescription, const std::string& Data) {
  if (auto handler = OnAuthTokenError()) handler(this, Error, ErrorDescription, Data);
}

std::unique_ptr<TqorHTTPClient> TqorHTTP_Google_Cloud_Client::NewRequestClient() {
  auto client = std::make_unique<TqorHTTPClient>();
  client->SetOnAuthToken([this](TqorPersistent* Sender, const std::string& TokenType, const std::string& Token,
                                const std::string& Data) { OnAuthTokenEvent(Sender, TokenType, Token, Data); });
  client->SetOnAuthTokenError(
      [this](TqorPersistent* Sender, const std::string& Error, const std::string& ErrorDescription,
             const std::string& Data) { OnAuthTokenErrorEvent(Sender, Error, ErrorDescription, Data); });
  const std::string roots = GetRootCertFile();
  if (!roots.empty()) client->TLSOptions().SetRootCertFile(roots);
  return client;
}

TqorHTTPClient& TqorHTTP_Google_Cloud_Client::GetHTTPClient() {
  if (!FHTTPClient) FHTTPClient = NewRequestClient();
  FHTTPClient->LogFile().SetEnabled(FLogFile->Enabled());
  FHTTPClient->LogFile().SetFileName(FLogFile->FileName());
  DoAuthentication(*FHTTPClient);
  return *FHTTPClient;
}

TqorHTTPClient& TqorHTTP_Google_Cloud_Client::GetExchangeClient() {
  if (!FExchangeClient) FExchangeClient = NewRequestClient();
  FExchangeClient->LogFile().SetEnabled(FLogFile->Enabled());
  FExchangeClient->LogFile().SetFileName(FLogFile->FileName());
  return *FExchangeClient;
}

TqorHTTP_Google_Cloud_Client::TJWTSettings TqorHTTP_Google_Cloud_Client::CurrentJWTSettings() const {
  const auto& o = FGoogleCloudOptions->JWT();
  return {o.Algorithm(),    o.PrivateKeyId(),      o.ClientEmail(), o.Subject(),
          o.API_Endpoint(), o.PrivateKey().Text(), o.Expiry()};
}

TqorHTTP_Google_Cloud_Client::TOAuth2Settings TqorHTTP_Google_Cloud_Client::CurrentOAuth2Settings() const {
  const auto& o = FGoogleCloudOptions->OAuth2();
  return {o.ClientId(), o.ClientSecret(), o.LocalIP(), o.RedirectURL(), o.LocalPort()};
}

TqorHTTP_Google_Cloud_Client::TTokenOwner TqorHTTP_Google_Cloud_Client::OwnerOf(const TJWTSettings& Settings) {
  return {Settings.Algorithm, Settings.ClientEmail, Settings.PrivateKeyId, Settings.PrivateKey};
}

void TqorHTTP_Google_Cloud_Client::DropCachedToken(TqorHTTPClient& HTTPClient) {
  FJWTToken.clear();
  FJWTExpires = 0;
  if (HTTPClient.AuthToken().Origin == atoInstalled) HTTPClient.ClearAuthToken();
}

void TqorHTTP_Google_Cloud_Client::DropOutdatedSources(TqorHTTPClient& HTTPClient) {
  auto& token = HTTPClient.Authentication().Token();
  if (FGoogleCloudOptions->Authentication() == gcaOAuth2) {
    if (!FOAuth2 || CurrentOAuth2Settings() == FOAuth2Settings) return;
    // Another client id or secret: a new client with no sign-in state, and
    // the user's token of the old one is not sent again.
    token.SetOAuth(nullptr);
    DetachOAuth2();
    if (HTTPClient.AuthToken().Origin == atoOAuth) HTTPClient.ClearAuthToken();
    FOAuth2.reset();
    return;
  }
  const TJWTSettings now = CurrentJWTSettings();
  if (!FJWTToken.empty() && OwnerOf(now) != FJWTTokenOwner) DropCachedToken(HTTPClient);
  if (!FJWT || now == FJWTSettings) return;
  token.SetJWT(nullptr);
  // A JWT signed with the old claims or key is not sent again.
  if (HTTPClient.AuthToken().Origin == atoJWT) HTTPClient.ClearAuthToken();
  FJWT.reset();
}

void TqorHTTP_Google_Cloud_Client::DoAuthentication(TqorHTTPClient& HTTPClient) {
  FCachedTokenInstalled = false;
  DropOutdatedSources(HTTPClient);
  // A held token belongs to the route that produced it. Dropped before the
  // other route's source goes into its slot, so a token that source reports
  // meanwhile (from its own thread) is not dropped with it.
  auto& token = HTTPClient.Authentication().Token();
  if (FGoogleCloudOptions->Authentication() == gcaOAuth2) {
    const TqorHTTP2AuthTokenOrigin held = HTTPClient.AuthToken().Origin;
    if (held == atoJWT || held == atoInstalled) HTTPClient.ClearAuthToken();
    token.SetOAuth(&GetOAuth2());
    token.SetJWT(nullptr);
    return;
  }
  token.SetOAuth(nullptr);
  if (HTTPClient.AuthToken().Origin == atoOAuth) HTTPClient.ClearAuthToken();
  token.SetJWT(&GetJWT());
  if (!FJWTToken.empty() && FJWTExpires > qorNowUTC()) {
    HTTPClient.SetAuthToken(FJWTToken, "Bearer", FJWTExpires);
    FCachedTokenInstalled = true;
    return;
  }
  if (!FGoogleCloudOptions->JWT().Subject().empty()) DoExchangeJWT(HTTPClient);
}

TqorHTTPComponentClient_OAuth2& TqorHTTP_Google_Cloud_Client::GetOAuth2() {
  if (FOAuth2) return *FOAuth2;
  auto& options = FGoogleCloudOptions->OAuth2();
  options.Scope().SetText(GetAPIScope());
  auto oauth2 = std::make_unique<TqorHTTPComponentClient_OAuth2>();
  oauth2->OAuth2Options().SetGrantType(auth2CodePKCE);
  oauth2->AuthorizationServerOptions().SetAuthURL(GetOAuth2AuthURL());
  oauth2->AuthorizationServerOptions().SetTokenURL(GetOAuth2TokenURL());
  oauth2->AuthorizationServerOptions().Scope().SetText(options.Scope().Text());
  oauth2->OAuth2Options().SetClientId(options.ClientId());
  oauth2->OAuth2Options().SetClientSecret(options.ClientSecret());
  oauth2->LocalServerOptions().SetIP(options.LocalIP());
  oauth2->LocalServerOptions().SetPort(options.LocalPort());
  oauth2->LocalServerOptions().SetRedirectURL(options.RedirectURL());
  const std::string roots = GetRootCertFile();
  if (!roots.empty()) oauth2->HTTPClientOptions().TLSOptions().SetRootCertFile(roots);
  FOAuth2Settings = CurrentOAuth2Settings();
  FOAuth2 = std::move(oauth2);
  return *FOAuth2;
}

TqorHTTPComponentClient_JWT& TqorHTTP_Google_Cloud_Client::GetJWT() {
  if (FJWT) return *FJWT;
  const auto& options = FGoogleCloudOptions->JWT();
  auto jwt = std::make_unique<TqorHTTPComponentClient_JWT>();
  auto& claims = jwt->JWTOptions();
  claims.Header().Setalg(options.Algorithm());
  claims.Header().Setkid(options.PrivateKeyId());
  claims.Payload().Setiss(options.ClientEmail());
  if (!options.Subject().empty()) {
    claims.Payload().Setsub(options.Subject());
    claims.Payload().Setaud(GetJWTTokenAudience());
    TqorStringList scope;
    scope.SetText(GetAPIScope());
    scope.SetDelimiter(' ');
    claims.Payload().AddKeyValue("scope", scope.DelimitedText());
  } else {
    claims.Payload().Setsub(options.ClientEmail());
    claims.Payload().Setaud(options.API_Endpoint());
  }
  claims.SetRefreshTokenAfter(options.Expiry() / 2);
  const int family = static_cast<int>(options.Algorithm());
  if (family >= jwtHS256 && family <= jwtHS512)
    claims.Algorithms().HS().SetSecret(options.PrivateKey().Text());
  else if (family >= jwtRS256 && family <= jwtRS512)
    claims.Algorithms().RS().SetPrivateKey(options.PrivateKey());
  else if (family >= jwtES256 && family <= jwtES512)
    claims.Algorithms().ES().SetPrivateKey(options.PrivateKey());
  FJWTSettings = CurrentJWTSettings();
  FJWT = std::move(jwt);
  return *FJWT;
}

void TqorHTTP_Google_Cloud_Client::DoExchangeJWT(TqorHTTPClient& HTTPClient) {
  auto* source = dynamic_cast<TqorHTTPComponentClient_JWT*>(HTTPClient.Authentication().Token().JWT());
  if (!source) throw Exception("No JWT client is attached to the request client.");
  const std::string assertion = source->Sign();
  TqorMemoryStream body("{\"assertion\": \"" + assertion +
                        "\", \"grant_type\": \"urn:ietf:params:oauth:grant-type:jwt-bearer\"}");
  // The token request carries a self-signed JWT of the same source, signed
  // afresh for each exchange.
  TqorHTTPClient& exchange = GetExchangeClient();
  exchange.Authentication().Token().SetJWT(source);
  exchange.ClearAuthToken();
  std::string reply;
  try {
    reply = exchange.Post(GetJWTTokenURL(), &body);
  } catch (const Exception&) {
    exchange.Authentication().Token().SetJWT(nullptr);
    FJWTToken.clear();
    FJWTExpires = 0;
    throw;
  }
  exchange.Authentication().Token().SetJWT(nullptr);
  const std::map<std::string, std::string> members = TKeyFileReader(reply).Members();
  auto it = members.find("access_token");
  if (it == members.end() || it->second.empty()) {
    // No credential for the API: the send stops here rather than carry the
    // JWT meant for the token endpoint, and the user reads why.
    FJWTToken.clear();
    FJWTExpires = 0;
    HTTPClient.ClearAuthToken();
    qorRemoveAuthorizationLines(HTTPClient.Request().CustomHeaders());
    RaiseExchangeError(members, exchange.NoReplyReason());
  }
  FJWTToken = it->second;
  FJWTTokenOwner = OwnerOf(FJWTSettings);
  if (auto e = members.find("expires_in"); e != members.end())
    FJWTExpires = qorIncMilliSecond(qorNowUTC(), qorTokenLifetimeSeconds(e->second) * 1000);
  else
    FJWTExpires = qorIncMilliSecond(qorNowUTC(), 1000);
  qorRemoveAuthorizationLines(HTTPClient.Request().CustomHeaders());
  HTTPClient.SetAuthToken(FJWTToken, "Bearer", FJWTExpires);
}

bool TqorHTTP_Google_Cloud_Client::IsUnauthenticated(TqorHTTPClient& HTTPClient, const std::string& Reply) {
  if (!HTTPClient.NoReplyReason().empty() || Reply.find("UNAUTHENTICATED") == std::string::npos) return false;
  const TqorHTTP2Response* response = HTTPClient.Response();
  return response && response->Status() == 401;
}

std::string TqorHTTP_Google_Cloud_Client::DoRequest(const std::string& Method, const std::string& URL,
                                                    const std::string& Body) {
  FRequestFailure.clear();
  try {
    return DoVerb(Method, URL, Body);
  } catch (const EConnectError& e) {
    FRequestFailure = std::string(e.what()) + " " + e.Details();
    throw;
  } catch (const std::exception& e) {
    FRequestFailure = e.what();
    throw;
  }
}

std::string TqorHTTP_Google_Cloud_Client::DoVerb(const std::string& Method, const std::string& URL,
                                                 const std::string& Body) {
  const bool get = Method == "GET", del = Method == "DELETE";
  if (!get && !del && Method != "POST" && Method != "PUT" && Method != "PATCH") {
    FRequestFailure = "Not sent: unknown request method \"" + Method + "\"";
    return {};
  }
  auto send = [&]() -> std::string {
    // The text is UTF-8 already: the body goes out byte for byte.
    TqorMemoryStream stream(Body);
    auto& client = GetHTTPClient();
    if (get) return client.Get(URL);
    if (del) return client.Delete(URL);
    if (Method == "POST") return client.Post(URL, &stream);
    if (Method == "PUT") return client.Put(URL, &stream);
    return client.Patch(URL, &stream);
  };
  std::string reply = send();
  // A cached exchange token the API refuses (revoked, or the account
  // changed behind us) is dropped: one new exchange, one more try.
  if (FCachedTokenInstalled && FHTTPClient && IsUnauthenticated(*FHTTPClient, reply)) {
    DropCachedToken(*FHTTPClient);
    reply = send();
  }
  return reply;
}

std::string TqorHTTP_Google_Cloud_Client::NoReplyReason() const {
  if (!FRequestFailure.empty()) return FRequestFailure;
  return FHTTPClient ? FHTTPClient->NoReplyReason() : std::string();
}

void TqorHTTP_Google_Cloud_Client::DetachOAuth2() {
  if (!FOAuth2) return;
  FOAuth2->SetOnAuthToken(nullptr);
  FOAuth2->SetOnAuthTokenError(nullptr);
}

void TqorHTTP_Google_Cloud_Client::DoClear() {
  // A late report of the OAuth2 client's refresh timer must reach nothing
  // that is gone.
  DetachOAuth2();
  FJWT.reset();
  FHTTPClient.reset();
  FExchangeClient.reset();
}

TqorHTTP2_TokenHook::TAuthToken TqorHTTP_Google_Cloud_Client::AccessToken(bool Renew) {
  if (Renew) {
    FJWTToken.clear();
    FJWTExpires = 0;
    if (FHTTPClient) FHTTPClient->ClearAuthToken();
  }
  TqorHTTP2_TokenHook::TAuthToken token = GetHTTPClient().AcquireAuthToken();
  if (token.Origin == atoOAuth) token.Expiry = 0;
  return token;
}

bool TqorHTTP_Google_Cloud_Client::RefreshToken(const std::string& aToken) {
  return GetHTTPClient().RefreshToken(aToken);
}

void TqorHTTP_Google_Cloud_Client::DoLoadSettingsFromFile(const std::string& aFileName) {
  qorLoadGoogleKeyFile(aFileName, FGoogleCloudOptions->JWT());
}
