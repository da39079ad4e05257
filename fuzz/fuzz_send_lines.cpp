// pellucast-send's line reader and the two line inputs (--jsonl, --tokens).
// The first bytes choose the input, --validate-only, the line cap and the
// read size; the rest is the file. Properties, against a model of our own:
// the lines are the file's, split at LF, with their physical numbers; a line
// over the cap is invalid with its length and never given whole; a JSON line
// goes out meaning the same as the line, or is invalid exactly when it is no
// object, nests deeper than the limit or is over FCM's payload limit; a token
// line goes out only as a printable-ASCII token; nothing raises; every result
// line is JSON.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/qorSendCLI_Message.h"
#include "fuzz/fuzz_support.h"
#include "google/qorHTTP_Google_FCMRules.h"

namespace {

using nlohmann::json;

std::string Trim(const std::string& Text) {
  size_t b = 0, e = Text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (b < e && blank(Text[b])) ++b;
  while (e > b && blank(Text[e - 1])) --e;
  return Text.substr(b, e - b);
}

// The request body a JSON line should become, or discarded when it cannot go.
json ExpectedBody(const std::string& Line, bool ValidateOnly) {
  // JSON has no raw NUL; the parser below would take one for the end.
  if (Line.find('\0') != std::string::npos) return json::value_t::discarded;
  int depth = 0;
  json value = json::parse(
      Line,
      [&depth](int Depth, json::parse_event_t Event, json&) {
        if (Event == json::parse_event_t::object_start || Event == json::parse_event_t::array_start)
          depth = std::max(depth, Depth + 1);
        return true;
      },
      false);
  if (value.is_discarded() || depth > qorFCMMaxJSONDepth || !value.is_object()) return json::value_t::discarded;
  if (!value.contains("message")) value = json{{"message", std::move(value)}};
  const json& m = value["message"];
  if (!m.is_object() || !qorFCMCheckPayload(m).empty() ||
      (m.contains("token") && m["token"].is_string() && m["token"].get<std::string>().size() > qorFCMMaxTokenBytes))
    return json::value_t::discarded;
  if (ValidateOnly) value["validate_only"] = true;
  return value;
}

bool TokenCanGo(const std::string& Token) {
  if (Token.size() > qorFCMMaxTokenBytes) return false;
  for (const char c : Token)
    if (c < '!' || c > '~' || c == '"' || c == '\\') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  const bool tokens = Data[0] & 1, validateOnly = Data[0] & 2;
  const size_t cap = Data[1] ? size_t(Data[1]) * 16 : qorSendMaxInputBytes;
  const size_t chunk = Data[2] ? size_t(Data[2]) : 65536;
  const std::string text(reinterpret_cast<const char*>(Data) + 3, Size - 3);
  const auto file = fuzz::ScratchDir() / "lines.txt";
  fuzz::WriteFile(file, text);

  // The model: physical lines, a last one without LF counted when not empty.
  std::vector<std::string> model;
  for (size_t at = 0; at < text.size();) {
    const size_t lf = text.find('\n', at);
    model.push_back(text.substr(at, lf == std::string::npos ? std::string::npos : lf - at));
    at = lf == std::string::npos ? text.size() : lf + 1;
  }

  const json templ = {{"message", {{"notification", {{"title", "t"}}}}}};
  try {
    TqorSendLineReader reader("--fuzz", file.string(), nullptr, cap);
    reader.SetChunkBytes(chunk);
    auto source = tokens ? qorTokenListInput(reader, templ, validateOnly, -1) : qorJsonlInput(reader, validateOnly, -1);
    TqorSendInput in;
    size_t next = 0;  // index into model
    while (source->Next(in)) {
      // Blank lines give no input.
      while (next < model.size() && model[next].size() <= cap && Trim(model[next]).empty()) ++next;
      fuzz::Check(next < model.size(), "an input beyond the file's lines", in.Body);
      const std::string& raw = model[next];
      fuzz::Check(in.Line == static_cast<int64_t>(next + 1), "the input's line number is its physical line", raw);
      ++next;
      fuzz::Check(in.Invalid.empty() != in.Body.empty(), "an input is either a body or invalid", in.Invalid);
      if (raw.size() > cap) {
        fuzz::Check(in.Invalid.find("the line is " + std::to_string(raw.size()) + " bytes") != std::string::npos,
                    "an overlong line is invalid with its length", in.Invalid);
        fuzz::Check(in.Token.size() <= cap, "an overlong line is not held", in.Token);
      } else if (tokens) {
        const std::string token = Trim(raw);
        fuzz::Check(TokenCanGo(token) == in.Invalid.empty(), "a token goes exactly when it can be one", token,
                    in.Invalid);
        if (in.Invalid.empty()) {
          json want = templ;
          want["message"]["token"] = token;
          if (validateOnly) want["validate_only"] = true;
          fuzz::Check(json::parse(in.Body) == want, "a token's body is the template to it", in.Body);
          fuzz::Check(in.Token == token, "the input names its token", in.Token);
        }
      } else {
        const json want = ExpectedBody(Trim(raw), validateOnly);
        fuzz::Check(want.is_discarded() != in.Invalid.empty(), "a line is invalid exactly when it cannot go", raw,
                    in.Invalid);
        if (!want.is_discarded()) {
          const json got = json::parse(in.Body, nullptr, false);
          fuzz::Check(got == want, "the body means the same as the line", raw, in.Body);
          const json& m = want["message"];
          const std::string token = m.contains("token") && m["token"].is_string() ? m["token"].get<std::string>() : "";
          fuzz::Check(in.Token == token, "the input names the message's token", raw, in.Token);
        }
      }
      TqorSendResult r;
      r.Line = in.Line;
      r.Token = in.Token;
      r.Status = in.Invalid.empty() ? ssSent : ssInvalid;
      r.Message = in.Invalid;
      const json line = json::parse(qorSendResultLine(r, validateOnly), nullptr, false);
      fuzz::Check(line.is_object() && line["line"] == in.Line, "a result line is JSON with its line", r.Message);
    }
    while (next < model.size() && model[next].size() <= cap && Trim(model[next]).empty()) ++next;
    fuzz::Check(next == model.size(), "every line of the file gives an input", text);
    fuzz::Check(reader.Error().empty(), "a file reads without error", reader.Error());
  } catch (const std::exception& e) {
    fuzz::Fail("an exception escaped the line inputs", e.what());
  }
  return 0;
}
