#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/qorSendCLI_Credentials.h"
#include "cli/qorSendCLI_Message.h"
#include "common/qorUserFolders.h"

using nlohmann::json;

namespace {

struct TLineCase {
  const char* Line;
  const char* Body;  // as parsed, without validate_only; nullptr: invalid
  const char* Token;
};

// Campaign lines of every shape: what goes out must mean the same as the
// line, and the token must be the message's own.
const TLineCase kLines[] = {
    {R"({"message": {"token": "a", "data": {"k": "v"}}})", R"({"message": {"token": "a", "data": {"k": "v"}}})", "a"},
    {R"({"topic": "news"})", R"({"message": {"topic": "news"}})", ""},
    {R"({"token": "b", "data": {"token": "inner"}})", R"({"message": {"token": "b", "data": {"token": "inner"}}})",
     "b"},
    // A top-level token beside "message" is not the message's.
    {R"({"token": "t", "message": {"topic": "x"}})", R"({"token": "t", "message": {"topic": "x"}})", ""},
    {R"({"message": {"data": {"token": "nested"}}})", R"({"message": {"data": {"token": "nested"}}})", ""},
    {R"({"message": {"token": 5}})", R"({"message": {"token": 5}})", ""},
    {R"({"message": {"token": "caf\u00e9", "apns": {"payload": [1, {"token": "x"}]}}})",
     R"({"message": {"token": "café", "apns": {"payload": [1, {"token": "x"}]}}})", "café"},
    // A key given twice: the last one counts, as in a parsed tree.
    {R"({"message": {"token": "first", "token": "last"}})", R"({"message": {"token": "last"}})", "last"},
    {R"({"message": {"token": "a"}, "validate_only": false})", R"({"message": {"token": "a"}, "validate_only": false})",
     "a"},
    {R"({"message": "x"})", nullptr, ""},
    {R"({"message": {"token": "a"}} trailing)", nullptr, ""},
    {R"([1, 2])", nullptr, ""},
    {R"("text")", nullptr, ""},
    {R"({not json)", nullptr, ""},
    {"{\"message\": {\"token\": \"bad\xff\"}}", nullptr, ""},
};

TEST(SendCLIMessage, JsonlLinesBecomeTheirBodies) {
  const std::string file = ::testing::TempDir() + "send_cli_lines_" + std::to_string(getpid()) + ".jsonl";
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& c : kLines) out << c.Line << "\r\n";
  }
  for (const bool validateOnly : {false, true}) {
    SCOPED_TRACE(validateOnly ? "--validate-only" : "plain");
    TqorSendLineReader reader("--jsonl", file);
    auto source = qorJsonlInput(reader, validateOnly, -1);
    TqorSendInput in;
    for (const auto& c : kLines) {
      SCOPED_TRACE(c.Line);
      ASSERT_TRUE(source->Next(in));
      if (!c.Body) {
        EXPECT_FALSE(in.Invalid.empty());
        continue;
      }
      ASSERT_EQ(in.Invalid, "");
      json want = json::parse(c.Body);
      if (validateOnly) want["validate_only"] = true;
      const json got = json::parse(in.Body, nullptr, false);
      EXPECT_EQ(got, want) << in.Body;
      EXPECT_EQ(in.Token, c.Token);
    }
    EXPECT_FALSE(source->Next(in));
  }
  std::filesystem::remove(file);
}

// A file of the test's own, removed at the end.
struct TFile {
  std::string Path;
  explicit TFile(const std::string& Text)
      : Path(::testing::TempDir() + "send_cli_reader_" + std::to_string(getpid()) + ".txt") {
    std::ofstream(Path, std::ios::binary | std::ios::trunc) << Text;
  }
  ~TFile() { std::filesystem::remove(Path); }
};

// The quick reader of plain lines and the library's parser give each line
// the same fate: the same body byte for byte, token and reason. The lines
// sit where the two could part: escapes in the token and the payload
// (counted undone), text the quick reader leaves to the library, numbers
// and literals at the edge of the grammar, and the payload limit.
TEST(SendCLIMessage, JsonlLinesFareTheSameWithEitherReader) {
  // With the key "k": FCM's limit exactly, the escape "\n" counted as one byte.
  const std::string fill(qorFCMMaxPayloadBytes - 1, 'x');
  const std::string lines[] = {
      R"({"message":{"token":"bench-token-00000001","notification":{"title":"Bench","body":"A message"},)"
      R"("data":{"k1":"v1","k2":"v2"},"android":{"priority":"high"}}})",
      R"(  { "token" : "a\/b\"c\\d" , "data" : { "k\n" : "v\t\r\b\f" } }  )",
      R"({"message":{"token":"tok\u0041en"}})",
      R"({"message":{"token":"café","data":{"k":"naïve 日本"}}})",
      "{\"message\":{\"token\":\"a\",\"data\":{\"k\":\"del\x7f\"}}}",
      "{\"message\":{\"token\":\"a\",\"data\":{\"k\":\"tab\there\"}}}",
      "{\"message\":{\"token\":\"bad\xff\"}}",
      "{\"message\":{\"token\":\"half\xc3\"}}",
      R"({"message":{"token":"a","apns":{"payload":{"aps":{"badge":0,"n":-12,"f":1.5e+3,"g":2E-2,"h":-0.0}}}}})",
      R"({"message":{"token":"a","apns":{"x":[true,false,null,[],{},[{}],""]}}})",
      R"({"message":{"token":"a","apns":{"n":01}}})",
      R"({"message":{"token":"a","apns":{"n":1.}}})",
      R"({"message":{"token":"a","apns":{"n":-}}})",
      R"({"message":{"token":"a","apns":{"n":1e}}})",
      R"({"message":{"token":"a","apns":{"n":tru}}})",
      R"({"message":{"token":"a","apns":{"n":nulls}}})",
      R"({"message":{"token":"a","apns":[1,]}})",
      R"({"message":{"token":"a",}})",
      R"({"message":{"token":"a"}}})",
      R"({"message":{"token":"a"}} {})",
      R"({"message":{"token":"a"})",
      R"({"message":{"token":"a\x"}})",
      R"({"message":{"token":"a"},"message":{"token":"b"}})",
      R"({"token":"a","token":"b"})",
      R"({"message":{"token":"a","token":"b"}})",
      R"({"message":{"token":"a"},"validate_only":true})",
      R"({"message":"text"})",
      R"({"message":{"topic":"news","data":{"k":"v"}}})",
      R"({"message":{"token":"a","data":{"n":5}}})",
      R"({"message":{"token":"a","data":"text"}})",
      R"({"message":{"token":"a","notification":{"title":["x"]}}})",
      R"({"data":{"k":")" + fill + R"("}})",
      R"({"data":{"k":")" + fill + R"(x"}})",
      R"({"data":{"k":")" + fill.substr(1) + R"(\n"}})",
      R"({"data":{"k":")" + fill + R"(\n"}})",
      R"({"token":")" + std::string(qorFCMMaxTokenBytes + 1, 't') + R"("})",
      R"({"token":")" + std::string(qorFCMMaxTokenBytes - 1, 't') + R"(\/"})",
      std::string(qorFCMMaxJSONDepth, '[') + std::string(qorFCMMaxJSONDepth, ']'),
      "{\"a\":" + std::string(qorFCMMaxJSONDepth, '[') + std::string(qorFCMMaxJSONDepth, ']') + "}",
      "{\"a\":" + std::string(qorFCMMaxJSONDepth - 2, '[') + std::string(qorFCMMaxJSONDepth - 2, ']') + "}",
      "[1,2]",
      "\xef\xbb\xbf{\"token\":\"a\"}",
      "{}",
      R"({"message":{}})",
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const TFile file(text);
  for (const bool validateOnly : {false, true}) {
    SCOPED_TRACE(validateOnly ? "--validate-only" : "plain");
    TqorSendLineReader quickIn("--jsonl", file.Path), libraryIn("--jsonl", file.Path);
    auto quick = qorJsonlInput(quickIn, validateOnly, -1);
    auto library = qorJsonlInput(libraryIn, validateOnly, -1, true);
    TqorSendInput q, l;
    int sent = 0;
    for (const std::string& line : lines) {
      SCOPED_TRACE(line.substr(0, 120));
      ASSERT_TRUE(quick->Next(q));
      ASSERT_TRUE(library->Next(l));
      EXPECT_EQ(q.Body, l.Body);
      EXPECT_EQ(q.Token, l.Token);
      EXPECT_EQ(q.Invalid, l.Invalid);
      sent += q.Invalid.empty();
    }
    EXPECT_FALSE(quick->Next(q));
    // Both fates are in the table.
    EXPECT_GT(sent, 10);
    EXPECT_LT(sent, static_cast<int>(std::size(lines)) - 10);
  }
}

// A line over the cap is read past and counted, at every read size, and the
// lines after it come as usual; a line of exactly the cap is a line.
TEST(SendCLIMessage, LinesOverTheCapAreReadPastNotHeld) {
  const TFile file("short\n" + std::string(20, 'x') + "\n12345678\n\n" + std::string(9, 'y'));
  const std::pair<std::string, uint64_t> want[] = {{"short", 0}, {"", 20}, {"12345678", 0}, {"", 0}, {"", 9}};
  for (const size_t chunk : {1, 3, 8, 9, 64, 65536}) {
    SCOPED_TRACE(chunk);
    TqorSendLineReader reader("--tokens", file.Path, nullptr, 8);
    reader.SetChunkBytes(chunk);
    std::string line;
    for (const auto& [text, overlong] : want) {
      ASSERT_TRUE(reader.ReadLine(line));
      EXPECT_EQ(line, text);
      EXPECT_EQ(reader.Overlong(), overlong);
    }
    EXPECT_FALSE(reader.ReadLine(line));
    EXPECT_TRUE(reader.Error().empty()) << reader.Error();
  }
}

TEST(SendCLIMessage, AWholeFileIsReadUpToTheCap) {
  for (const size_t size : {0, 7, 8, 9, 100}) {
    SCOPED_TRACE(size);
    const TFile file(std::string(size, 'p'));
    TqorSendLineReader reader("--payload", file.Path, nullptr, 8);
    reader.SetChunkBytes(3);
    std::string text;
    EXPECT_EQ(reader.ReadAll(text), size <= 8);
    if (size <= 8) {
      EXPECT_EQ(text, std::string(size, 'p'));
    } else {
      EXPECT_NE(reader.Error().find("--payload " + file.Path + ": more than 8 bytes"), std::string::npos)
          << reader.Error();
    }
  }
}

// The parser takes a NUL byte for the end of its text: a line with one never
// goes out, neither as it came nor cut short.
TEST(SendCLIMessage, ALineWithANulByteIsInvalid) {
  using namespace std::string_literals;
  const TFile file(
      "{\"message\": {\"token\": \"a\"}}\0junk\n"s
      "{\"token\": \"b\"}\0\n"s
      "{\"message\": {\"token\": \"c\"}}\n"s);
  TqorSendLineReader reader("--jsonl", file.Path);
  auto source = qorJsonlInput(reader, true, -1);
  TqorSendInput in;
  for (int line = 1; line <= 2; ++line) {
    ASSERT_TRUE(source->Next(in));
    EXPECT_EQ(in.Line, line);
    EXPECT_NE(in.Invalid.find("NUL"), std::string::npos) << in.Body;
    EXPECT_TRUE(in.Body.empty()) << in.Body;
  }
  ASSERT_TRUE(source->Next(in));
  EXPECT_EQ(json::parse(in.Body), json::parse(R"({"message": {"token": "c"}, "validate_only": true})"));
}

TEST(SendCLIMessage, SentResultLines) {
  struct TCase {
    int HTTP;
    const char* Token;
    const char* Name;
    int Retries;
    const char* Want;
  } cases[] = {
      {200, "tok-1", "projects/p/messages/1", 0,
       R"({"http":200,"line":7,"name":"projects/p/messages/1","retries":0,"status":"sent","token":"tok-1"})"},
      {200, "", "projects/p/messages/2", 3,
       R"({"http":200,"line":7,"name":"projects/p/messages/2","retries":3,"status":"sent"})"},
      {0, "t", "", 0, R"({"line":7,"name":"","retries":0,"status":"sent","token":"t"})"},
      {200, "q\"b\\s", "n\x01", 1,
       R"({"http":200,"line":7,"name":"n\u0001","retries":1,"status":"sent","token":"q\"b\\s"})"},
      {200, "caf\xc3\xa9", "bad\xff", 0,
       "{\"http\":200,\"line\":7,\"name\":\"bad\xef\xbf\xbd\",\"retries\":0,\"status\":\"sent\",\"token\":"
       "\"caf\xc3\xa9\"}"},
  };
  for (const auto& c : cases) {
    TqorSendResult r;
    r.Line = 7;
    r.Status = ssSent;
    r.HTTPStatus = c.HTTP;
    r.Token = c.Token;
    r.Name = c.Name;
    r.Retries = c.Retries;
    EXPECT_EQ(qorSendResultLine(r), c.Want);
  }
}

// A failure's explanation fits it: one without a reply (never sent, the
// token endpoint failed) has none, its message says what failed; one with
// a reply gets the rule book's words.
TEST(SendCLIMessage, FailedLinesExplainOnlyWhatAReplySaid) {
  TqorSendResult unsent;
  unsent.Line = 3;
  unsent.Status = ssFailed;
  unsent.Message = "Not sent: cannot connect to 127.0.0.1:1 (connection refused)";
  const json line = json::parse(qorSendResultLine(unsent));
  EXPECT_EQ(line["error"], json({{"message", unsent.Message}})) << line.dump();

  TqorSendResult gone;
  gone.Status = ssFailed;
  gone.HTTPStatus = 404;
  gone.Token = "t-1";
  qorParseFCMError(R"({"error": {"code": 404, "message": "Requested entity was not found.", "status": "NOT_FOUND",
                      "details": [{"errorCode": "SOMETHING_NEW"}, {"errorCode": "UNREGISTERED"}]}})",
                   gone);
  EXPECT_TRUE(gone.TokenToRemove());
  const json said = json::parse(qorSendResultLine(gone))["error"];
  EXPECT_EQ(said["errorCode"], "SOMETHING_NEW");
  TqorFCMError unregistered;
  unregistered.Codes = {"UNREGISTERED"};
  EXPECT_EQ(said["explanation"], qorExplainFCMError(unregistered, 404));
  EXPECT_EQ(said["message"], "Requested entity was not found.");
}

// Started with no HOME and no XDG_DATA_HOME (cron, a service), the program
// keeps its files in the account's home or says what to set: never under
// the working folder.
TEST(SendCLIMessage, NoHomeIsNoWorkingFolder) {
  const char* home = std::getenv("HOME");
  const char* data = std::getenv("XDG_DATA_HOME");
  const std::string keepHome = home ? home : "", keepData = data ? data : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  try {
    const std::string folder = qorSendDataFolder();
    EXPECT_TRUE(std::filesystem::path(folder).is_absolute()) << folder;
    EXPECT_EQ(folder, qorUserDataFolder("pellucast", TqorUserEnvironment::Current()));
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Set HOME"), std::string::npos) << e.what();
  }
  if (home) ::setenv("HOME", keepHome.c_str(), 1);
  if (data) ::setenv("XDG_DATA_HOME", keepData.c_str(), 1);
}

TEST(SendCLIMessage, CountsNonBlankLines) {
  const std::string file = ::testing::TempDir() + "send_cli_count_" + std::to_string(getpid()) + ".txt";
  const struct {
    std::string Text;
    int64_t Want;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {"a\n", 1},
      {"a\n\n \t\r\nb\r\n", 2},
      {" \n\t\n", 0},
      {std::string(70000, 'x') + "\ny", 2},
      // Blanks up to a read's end, the line's text (or its end) in the next.
      {std::string(65535, ' ') + "x\n\n", 1},
      {std::string(65536, ' ') + "\n \nz", 1},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.Text;
    EXPECT_EQ(qorCountInputLines(file), c.Want) << c.Text.substr(0, 20);
  }
  std::filesystem::remove(file);
  EXPECT_EQ(qorCountInputLines(file), -1);
  EXPECT_EQ(qorCountInputLines("-"), -1);
}

// The token spliced into the template's text must be byte for byte what the
// tree written again per message gave: every template shape (token absent,
// present, nested, another target, a text that holds the splice's own
// stand-in), tokens that need escapes, with and without validate_only.
TEST(SendCLIMessage, SplicedTokensMatchTheTreeWrittenAgain) {
  const char* templates[] = {
      R"({"message": {}})",
      R"({"message": {"token": "old", "notification": {"title": "T", "body": "B"}}})",
      R"({"message": {"topic": "news", "data": {"k": "v"}}})",
      R"({"message": {"condition": "'a' in topics", "data": {"token": "nested"}, "android": {"priority": "high"}}})",
      R"({"message": {"data": {"k": "pellucast-token-0", "pellucast-token-1": "x"}}})",
      R"({"message": {"token": "pellucast-token-0"}, "validate_only": false, "x": {"message": {"token": "deep"}}})",
      R"({"message": {"notification": {"title": "caf\u00e9 \"q\" back\\slash\nline\u0001"}}})",
  };
  const std::string tokens[] = {
      "bench-token-00000001", "",        "with\"quote",       "back\\slash", "nl\n\ttab\x01\x1f",
      "caf\xc3\xa9",          "del\x7f", "pellucast-token-0",
  };
  for (const char* t : templates) {
    const json tmpl = json::parse(t);
    for (const bool validateOnly : {false, true}) {
      const TqorSendTokenSplice splice(tmpl, validateOnly);
      for (const std::string& token : tokens)
        EXPECT_EQ(splice.Body(token), qorSendBodyText(qorSendWithToken(tmpl, token), validateOnly))
            << t << " token " << json(token).dump() << (validateOnly ? " validate_only" : "");
      // Not UTF-8: refused on either path.
      EXPECT_THROW(splice.Body("bad\xff"), EqorSendInput) << t;
      EXPECT_THROW(qorSendBodyText(qorSendWithToken(tmpl, "bad\xff"), validateOnly), EqorSendInput) << t;
    }
  }
  json notUtf8 = json::parse(templates[1]);
  notUtf8["message"]["notification"]["title"] = "bad\xff";
  EXPECT_THROW(TqorSendTokenSplice(notUtf8, false), EqorSendInput);
}

// A token list through the reader: the bodies of the template path.
TEST(SendCLIMessage, TokenListLinesGetTheTemplate) {
  const std::string file = ::testing::TempDir() + "send_cli_tokens_" + std::to_string(getpid()) + ".txt";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "tok-a\n\n bad token\ntok-b\r\n";
  const json tmpl = json::parse(R"({"message": {"topic": "news", "data": {"token": "inner"}}})");
  TqorSendLineReader in("--tokens", file);
  auto source = qorTokenListInput(in, tmpl, true, -1);
  TqorSendInput input;
  std::vector<std::string> bodies, invalid;
  while (source->Next(input)) (input.Invalid.empty() ? bodies : invalid).push_back(input.Body);
  std::filesystem::remove(file);
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"message":{"data":{"token":"inner"},"token":"tok-a"},"validate_only":true})",
                        R"({"message":{"data":{"token":"inner"},"token":"tok-b"},"validate_only":true})"}));
}

}  // namespace
