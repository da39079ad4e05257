/*
 * Builds the JSON text of JWT headers and payloads, converts base64url, and loads the keys that
 * signing and verifying need. JSONText drives the first part: DoBuildJSON clears the document and
 * writes the set fields, the caller's key/value pairs are laid over them, and Text joins the
 * members in insertion order. Values are escaped before they enter the document, which adds just
 * the quotes. The last private key and up to three idle signing contexts are cached in the object
 * under FKeyLock; digests are shared by the whole process.
 */
#include "jwt/qorHTTP_JWT_Classes.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>
#include <climits>

#include "common/qorBase64.h"
#include "common/qorCharset.h"
#include "common/qorOpenSSL.h"

namespace {

void AppendUnitEscape(std::string& Out, unsigned Unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  Out += "\\u";
  Out += kHex[(Unit >> 12) & 0xF];
  Out += kHex[(Unit >> 8) & 0xF];
  Out += kHex[(Unit >> 4) & 0xF];
  Out += kHex[Unit & 0xF];
}

void AppendEscapedUnit(std::string& Out, unsigned Unit) {
  switch (Unit) {
    case 8:
      Out += "\\b";
      return;
    case 9:
      Out += "\\t";
      return;
    case 10:
      Out += "\\n";
      return;
    case 12:
      Out += "\\f";
      return;
    case 13:
      Out += "\\r";
      return;
    case '"':
      Out += "\\\"";
      return;
    case '/':
      Out += "\\/";
      return;
    case '\\':
      Out += "\\\\";
      return;
    default:
      break;
  }
  if (Unit < 32 || Unit > 126)
    AppendUnitEscape(Out, Unit);
  else
    Out += static_cast<char>(Unit);
}

constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character to its 6-bit value, -1 marking one outside the alphabet. The padding sign is -1
// as well, so padding in the middle of a text is refused by the decoder.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Chars[i])] = static_cast<int8_t>(i);
  // The standard alphabet maps onto the same values ("+" is "-", "/" is "_").
  t['+'] = 62;
  t['/'] = 63;
  return t;
}
constexpr auto kDecodeTable = MakeDecodeTable();

}  // namespace

std::string EscapeJSONString(std::string_view Text) {
  std::string out;
  out.reserve(Text.size() + 8);
  size_t i = 0;
  // The loop has no step of its own: qorNextCodePoint moves i past the bytes it reads.
  while (i < Text.size()) {
    const char32_t cp = qorNextCodePoint(Text, i);
    if (cp > 0xFFFF) {
      // JSON escapes hold 16 bits, so a higher code point becomes a surrogate pair. U+1F600 leaves
      // v = 0xF600; its upper bits 0x3D give D83D and its low ten bits 0x200 give DE00.
      const char32_t v = cp - 0x10000;
      AppendUnitEscape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
      AppendUnitEscape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
      AppendEscapedUnit(out, static_cast<unsigned>(cp));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

TqorJWTJSONDocument::TMember* TqorJWTJSONDocument::Find(const std::string& Name) {
  for (auto& m : FMembers)
    if (m.Name == Name) return &m;
  return nullptr;
}

// Value is the text for a member of the given Kind, AsString the text to use when the name already
// belongs to a string member. With "kid" present as a string, setting the number 42 leaves it a
// string and writes "42" in quotes.
void TqorJWTJSONDocument::Set(const std::string& Name, TKind Kind, std::string Value, const std::string& AsString) {
  if (TMember* m = Find(Name)) {
    // A member already present keeps its place and its kind of output. A
    // string member takes the new value as text; a number or boolean member
    // given a value of another kind takes the new kind, since writing text
    // bare in its place would not be JSON.
    if (m->Kind == TKind::String)
      m->Value = AsString;
    else {
      m->Kind = Kind;
      m->Value = std::move(Value);
    }
    return;
  }
  FMembers.push_back({Name, Kind, std::move(Value)});
}

void TqorJWTJSONDocument::SetString(const std::string& Name, const std::string& Text) {
  Set(Name, TKind::String, Text, Text);
}

// AsText matters just when the name is already a string member: it keeps the caller's spelling
// there, while a number member gets the plain decimal form of Value.
void TqorJWTJSONDocument::SetNumber(const std::string& Name, int64_t Value, const std::string& AsText) {
  const std::string text = std::to_string(Value);
  Set(Name, TKind::Number, text, AsText.empty() ? text : AsText);
}

void TqorJWTJSONDocument::SetBoolean(const std::string& Name, bool Value, const std::string& AsText) {
  const std::string text = Value ? "true" : "false";
  Set(Name, TKind::Boolean, text, AsText.empty() ? text : AsText);
}

// String values must arrive already escaped, as they are copied unchanged between the quotes.
std::string TqorJWTJSONDocument::Text() const {
  std::string out = "{";
  bool previousEndsWithComma = true;  // no separator before the first member
  for (const auto& m : FMembers) {
    if (!previousEndsWithComma) out += ',';
    out += '"';
    out += m.Name;
    out += "\":";
    if (m.Kind == TKind::String) {
      // Text that starts like JSON (a quote, an object or an array) is embedded bare.
      const bool bare = !m.Value.empty() && (m.Value[0] == '"' || m.Value[0] == '{' || m.Value[0] == '[');
      if (bare)
        out += m.Value;
      else {
        out += '"';
        out += m.Value;
        out += '"';
      }
    } else {
      out += m.Value;
    }
    // A value embedded bare may itself end in a comma, which then serves as the separator before
    // the next member.
    previousEndsWithComma = out.back() == ',';
  }
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------

TqorJWTJSONDocument& TqorHTTP_JWTBase_JSON::JSON() {
  if (!FJSON) FJSON = std::make_unique<TqorJWTJSONDocument>();
  return *FJSON;
}

void TqorHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, const std::string& aValue) {
  if (!FKeyValue) FKeyValue = std::make_unique<TqorStringList>();
  FKeyValue->Add(aKey + "=" + aValue);
}

void TqorHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, bool aValue) {
  AddKeyValue(aKey, std::string(aValue ? "true" : "false"));
}

void TqorHTTP_JWTBase_JSON::ClearKeyValues() {
  if (FKeyValue) FKeyValue->Clear();
}

// Before the first AddKeyValue there is no list, so a shared empty one is returned; the reference
// is valid either way.
const TqorStringList& TqorHTTP_JWTBase_JSON::KeyValues() const {
  static const TqorStringList kEmpty;
  return FKeyValue ? *FKeyValue : kEmpty;
}

// Overrides call this first: without the clearing, members from an earlier build would stay in the
// document.
void TqorHTTP_JWTBase_JSON::DoBuildJSON() { JSON().Clear(); }

// Each pair gets its JSON kind from its text: true and false become booleans, whole numbers in the
// int64 range numbers, the rest strings. A name already in the document is overwritten in place,
// so a pair overrides a field of the same name and the last of several equal names wins.
void TqorHTTP_JWTBase_JSON::AddKeyValuesToJSON() {
  if (!FKeyValue) return;
  auto& json = JSON();
  for (const auto& line : *FKeyValue) {
    // Split at the first equals sign, so "a=b=c" gives the name a and the value "b=c". A line
    // without one is a name with an empty string value.
    const size_t eq = line.find('=');
    const std::string name = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    int64_t number = 0;
    if (value == "true")
      json.SetBoolean(name, true);
    else if (value == "false")
      json.SetBoolean(name, false);
    else if (TryStrToInt64(value, number))
      json.SetNumber(name, number, EscapeJSONString(value));
    else
      json.SetString(name, EscapeJSONString(value));
  }
}

// Rebuilt from the fields on each call, so later changes to them show up. The pairs must follow
// DoBuildJSON, which would otherwise clear them away.
std::string TqorHTTP_JWTBase_JSON::JSONText() {
  DoBuildJSON();
  AddKeyValuesToJSON();
  return JSON().Text();
}

// ---------------------------------------------------------------------------

void TqorHTTP_JWTHeader::Assign(const TqorPersistent& Source) {
  // Copies the header fields alone; pairs added through AddKeyValue are not carried over.
  if (auto* s = dynamic_cast<const TqorHTTP_JWTHeader*>(&Source)) {
    Falg = s->Falg;
    Ftyp = s->Ftyp;
    Fkid = s->Fkid;
    return;
  }
  TqorHTTP_JWTBase_JSON::Assign(Source);
}

// "alg" and "typ" are written even when the type is empty; "kid" appears only when set. The order
// of the calls is the order in the output.
void TqorHTTP_JWTHeader::DoBuildJSON() {
  TqorHTTP_JWTBase_JSON::DoBuildJSON();
  auto& json = JSON();
  json.SetString("alg", GetJWTAlgorithmName(Falg));
  json.SetString("typ", EscapeJSONString(Ftyp));
  if (!Fkid.empty()) json.SetString("kid", EscapeJSONString(Fkid));
}

void TqorHTTP_JWTPayload::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTP_JWTPayload*>(&Source)) {
    Faud = s->Faud;
    Fexp = s->Fexp;
    Fiat = s->Fiat;
    Fiss = s->Fiss;
    Fsub = s->Fsub;
    Fnbf = s->Fnbf;
    Fjti = s->Fjti;
    return;
  }
  TqorHTTP_JWTBase_JSON::Assign(Source);
}

// An empty text or a time of zero or less counts as not set and leaves its claim out.
void TqorHTTP_JWTPayload::DoBuildJSON() {
  TqorHTTP_JWTBase_JSON::DoBuildJSON();
  auto& json = JSON();
  if (!Fiss.empty()) json.SetString("iss", EscapeJSONString(Fiss));
  if (!Fsub.empty()) json.SetString("sub", EscapeJSONString(Fsub));
  if (!Faud.empty()) json.SetString("aud", EscapeJSONString(Faud));
  if (!Fjti.empty()) json.SetString("jti", EscapeJSONString(Fjti));
  if (Fiat > 0) json.SetNumber("iat", Fiat);
  if (Fexp > 0) json.SetNumber("exp", Fexp);
  if (Fnbf > 0) json.SetNumber("nbf", Fnbf);
}

// ---------------------------------------------------------------------------

std::string Base64URLEncodeBytes(const uint8_t* Data, size_t Size) { return qorBase64URLEncode(Data, Size); }

std::string Base64URLEncodeBytes(const TBytes& Bytes) { return Base64URLEncodeBytes(Bytes.data(), Bytes.size()); }

std::string Base64URLEncodeText(std::string_view Text) {
  return Base64URLEncodeBytes(reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
}

TBytes Base64URLDecodeBytes(std::string_view Text) {
  // Padding is optional; once it starts, only padding may follow.
  size_t end = Text.size();
  while (end > 0 && Text[end - 1] == '=') --end;
  // The length the text would have with full padding. "TQ==" has end = 2 and padded = 4 and
  // passes, as does "TQ" alone, while "TQ===" is too long. A remainder of one character holds just
  // 6 bits, too few for a byte.
  const size_t padded = (end + 3) / 4 * 4;
  if (end % 4 == 1 || Text.size() > padded) throw EConvertError("Invalid base64url text");
  TBytes out;
  out.reserve(end * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    const int v = kDecodeTable[static_cast<unsigned char>(Text[i])];
    if (v < 0) throw EConvertError("Invalid base64url text");
    // At most 12 bits are pending here, so older bits shifted out of acc were already written. For
    // "TQ", 19 and 16 make 1232 in 12 bits; shifting right by 4 gives 77, the letter M, and the
    // last 4 bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

void TqorOpenSSLDeleter::operator()(BIO* p) const { BIO_free(p); }

// Wipes the cached PEM text of the private key before its memory is released.
TqorHTTP_JWT_Base::~TqorHTTP_JWT_Base() { OPENSSL_cleanse(FKeyBytes.data(), FKeyBytes.size()); }

// The outcome is settled by the first call: after a failure, later calls raise as well without
// trying again.
void TqorHTTP_JWT_Base::EnsureOpenSSL() {
  // OpenSSL is linked; initialising libcrypto is the only load step left.
  static const bool loaded = OPENSSL_init_crypto(0, nullptr) == 1;
  if (!loaded) throw EOpenSSLLoadError("Could not load SSL library.");
}

// Index 0, 1 and 2 select SHA-256, SHA-384 and SHA-512. The digest stays owned by the static
// table, so callers must not free it. Null means an index out of range or a digest no provider
// offers.
const EVP_MD* TqorHTTP_JWT_Base::Digest(int Index) {
  using TMDPtr = std::unique_ptr<EVP_MD, TqorOpenSSLDeleter>;
  // Fetched once: a digest looked up by name on every call costs a provider search.
  static const std::array<TMDPtr, 3> digests = {TMDPtr(EVP_MD_fetch(nullptr, "SHA256", nullptr)),
                                                TMDPtr(EVP_MD_fetch(nullptr, "SHA384", nullptr)),
                                                TMDPtr(EVP_MD_fetch(nullptr, "SHA512", nullptr))};
  if (Index < 0 || Index > 2) return nullptr;
  if (!digests[static_cast<size_t>(Index)]) ERR_clear_error();
  return digests[static_cast<size_t>(Index)].get();
}

// Returns a reference of the caller's own, which stays valid after another key replaces the cached
// one. Null reports a failure, and a key that cannot be parsed leaves the cache as it was.
TqorEVPKeyPtr TqorHTTP_JWT_Base::LoadPrivateKey(const TBytes& aKey) {
  std::lock_guard lock(FKeyLock);
  if (FKey && FKeyBytes == aKey) {
    // Cache and caller each free the same key, so the count must go up before a second owner is
    // made.
    if (EVP_PKEY_up_ref(FKey.get()) == 1) return TqorEVPKeyPtr(FKey.get());
    return nullptr;
  }
  // The BIO takes an int length and treats a negative one as a request to measure a C string, so
  // larger sizes must not reach the cast.
  if (aKey.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  std::unique_ptr<BIO, TqorOpenSSLDeleter> bio(BIO_new_mem_buf(aKey.data(), static_cast<int>(aKey.size())));
  if (!bio) return nullptr;
  // Giving a callback keeps OpenSSL from its default of asking for a passphrase on the terminal.
  TqorEVPKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, qorKeyPasswordCallback, nullptr));
  if (!key) {
    ERR_clear_error();
    return nullptr;
  }
  if (EVP_PKEY_up_ref(key.get()) != 1) return nullptr;
  OPENSSL_cleanse(FKeyBytes.data(), FKeyBytes.size());
  FKeyBytes = aKey;
  FKey.reset(key.get());
  // These contexts are bound to the key just replaced and must not sign for the new one.
  for (auto& c : FSignContexts) c.reset();
  return key;
}

// Moves the context out, so two threads cannot sign with the same one. Null means none is idle or
// Key is no longer the cached key. Keys are compared by address, so the caller must hold its
// reference to Key until ReturnSignContext.
std::unique_ptr<EVP_PKEY_CTX, TqorOpenSSLDeleter> TqorHTTP_JWT_Base::TakeSignContext(const EVP_PKEY* Key, int Slot) {
  std::lock_guard lock(FKeyLock);
  if (Slot < 0 || Slot > 2 || Key != FKey.get()) return nullptr;
  return std::move(FSignContexts[Slot]);
}

void TqorHTTP_JWT_Base::ReturnSignContext(const EVP_PKEY* Key, int Slot,
                                          std::unique_ptr<EVP_PKEY_CTX, TqorOpenSSLDeleter> Context) {
  std::lock_guard lock(FKeyLock);
  // Kept only for the key still cached; a context for a replaced key is freed.
  if (Slot >= 0 && Slot <= 2 && Key == FKey.get() && !FSignContexts[Slot]) FSignContexts[Slot] = std::move(Context);
}

// Parses afresh on each call, without the cache or its lock. Null means the text could not be
// read.
TqorEVPKeyPtr TqorHTTP_JWT_Base::LoadPublicKey(std::string_view aKey) {
  if (aKey.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  std::unique_ptr<BIO, TqorOpenSSLDeleter> bio(BIO_new_mem_buf(aKey.data(), static_cast<int>(aKey.size())));
  if (!bio) return nullptr;
  EVP_PKEY* raw = nullptr;
  static constexpr std::string_view kPKCS1Header = "-----BEGIN RSA PUBLIC KEY-----";
  // A PKCS#1 key holds the bare RSA numbers without an algorithm identifier, which
  // PEM_read_bio_PUBKEY does not accept, so it goes through a decoder told to expect RSA. The
  // header must be the very start of the text.
  if (aKey.substr(0, kPKCS1Header.size()) == kPKCS1Header) {
    std::unique_ptr<OSSL_DECODER_CTX, TqorOpenSSLDeleter> dctx(OSSL_DECODER_CTX_new_for_pkey(
        &raw, "PEM", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr));
    if (!dctx || OSSL_DECODER_from_bio(dctx.get(), bio.get()) != 1) raw = nullptr;
  } else {
    raw = PEM_read_bio_PUBKEY(bio.get(), nullptr, qorKeyPasswordCallback, nullptr);
  }
  TqorEVPKeyPtr key(raw);
  if (!key) ERR_clear_error();
  return key;
}
