// The service-account key file loader: any file content loads or raises the
// components' own exceptions, and for a well-formed key file the members it
// takes are the ones a full JSON parser sees.

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "google/qorHTTP_Google_Cloud.h"

namespace {

size_t Count(std::string_view Text, std::string_view Word) {
  size_t n = 0;
  for (size_t at = Text.find(Word); at != std::string_view::npos; at = Text.find(Word, at + 1)) ++n;
  return n;
}

// The loader keeps the text between the quotes; compare only where that
// equals the decoded value (no escapes) and the name occurs once.
void Compare(const nlohmann::json& Doc, std::string_view Text, const char* Name, const std::string& Loaded) {
  auto it = Doc.find(Name);
  if (it == Doc.end() || !it->is_string()) return;
  const std::string expected = it->get<std::string>();
  if (expected.find_first_of("\\\"") != std::string::npos) return;
  if (Count(Text, std::string("\"") + Name + "\"") != 1) return;
  if (Text.find('\\') != std::string_view::npos) return;
  fuzz::Check(Loaded == expected, Name, Loaded, expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  static const std::filesystem::path file = fuzz::ScratchDir() / "key.json";
  fuzz::WriteFile(file, text);

  TqorHTTP_Google_Cloud_JWT_Options jwt;
  if (!fuzz::OnlyOwnExceptions("qorLoadGoogleKeyFile", [&] { qorLoadGoogleKeyFile(file.string(), jwt); })) return 0;

  if (text.empty()) {
    fuzz::Check(jwt.ProjectId().empty() && jwt.ClientEmail().empty() && jwt.PrivateKeyId().empty(),
                "an empty file changes nothing");
    return 0;
  }
  if (text.starts_with("\xEF\xBB\xBF") || text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) return 0;
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return 0;
  Compare(doc, text, "project_id", jwt.ProjectId());
  Compare(doc, text, "client_email", jwt.ClientEmail());
  Compare(doc, text, "private_key_id", jwt.PrivateKeyId());
  return 0;
}
