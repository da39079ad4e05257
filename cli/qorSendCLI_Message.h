#pragma once
// Messages in and results out: the request bodies the program sends, and the
// one JSON line each input gets.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/qorSendCLI_Options.h"
#include "google/qorHTTP_Google_FCMRules.h"

// A text that should have been JSON and is not, or a message that cannot go.
class EqorSendInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A read of an input stopped by TqorSendCancel (Ctrl-C).
class EqorSendReadCancelled : public EqorSendInput {
 public:
  using EqorSendInput::EqorSendInput;
};

// A payload file, and each line of --jsonl and --tokens, is read up to this
// many bytes and never held beyond it.
inline constexpr size_t qorSendMaxInputBytes = size_t(1) << 20;

// Stops the reads of inputs from another thread (the Ctrl-C handler): every
// reader given it stops waiting at once, and reads nothing once it is set.
class TqorSendCancel {
 public:
  TqorSendCancel();
  ~TqorSendCancel();
  TqorSendCancel(const TqorSendCancel&) = delete;
  TqorSendCancel& operator=(const TqorSendCancel&) = delete;
  // Safe from any thread, any number of times.
  void Cancel();
  int Fd() const { return FFd; }

 private:
  int FFd = -1;  // eventfd
};

// A request body {"message": {...}} from Value, which is one already or a
// bare message object. Raises EqorSendInput for anything else.
nlohmann::json qorSendRequestBody(nlohmann::json Value);

// The template message built from --payload (read already into PayloadText,
// empty when none) and the message flags laid over it. Files named by the
// flags (--apns-json) are read here. Raises EqorSendInput.
// Checked against FCM's payload limit as it will go. Raises EqorSendInput
// (EqorSendReadCancelled when Cancel stopped a read).
nlohmann::json qorSendTemplate(const TqorSendCLI_Options& Options, const std::string& PayloadText,
                               const TqorSendCancel* Cancel = nullptr);

// The whole of a file named by a flag ("-": standard input), read up to
// qorSendMaxInputBytes. Raises EqorSendInput naming Flag, the file and the
// cap when it is longer or cannot be read, EqorSendReadCancelled when Cancel
// stopped the read.
std::string qorReadSendFile(const std::string& Flag, const std::string& FileName,
                            const TqorSendCancel* Cancel = nullptr);

// Body addressed to one device token (any other target dropped).
nlohmann::json qorSendWithToken(const nlohmann::json& Body, const std::string& Token);

// Adds "validate_only": true when asked.
std::string qorSendBodyText(nlohmann::json Body, bool ValidateOnly);

// A template made text once around the place of its device token, so that
// a token list costs a copy per message, not a tree: Body(Token) is the same
// text as qorSendBodyText(qorSendWithToken(Template, Token), ValidateOnly).
class TqorSendTokenSplice {
 public:
  // Raises EqorSendInput when the template holds text that is not UTF-8.
  TqorSendTokenSplice(const nlohmann::json& Template, bool ValidateOnly);
  // Raises EqorSendInput for a token that is not UTF-8.
  std::string Body(std::string_view Token) const;

 private:
  std::string FHead, FTail;  // around the token's quoted value
};

// One input: where it came from and what goes out, or why it cannot.
struct TqorSendInput {
  int64_t Line = 0;     // 1-based line of the input (or index of --token)
  std::string Body;     // the request body, ready to send
  std::string Token;    // the device token when the input names exactly one
  std::string Invalid;  // non-empty: not sent, this is why
};

// Pulls inputs one at a time, never holding more than one line.
class TqorSendInputSource {
 public:
  virtual ~TqorSendInputSource() = default;
  // False at the end.
  virtual bool Next(TqorSendInput& Input) = 0;
  // Number of inputs when known in advance, else -1.
  virtual int64_t Total() const { return -1; }
};

// Lines of a file or of standard input, read in bounded chunks with a buffer
// of its own; a read that waits for a pipe can be cancelled from another
// thread.
class TqorSendLineReader {
 public:
  // "-" is standard input. Raises EqorSendInput naming Flag when the file
  // cannot be opened. Lines longer than MaxLine are skipped, never held.
  TqorSendLineReader(const std::string& Flag, const std::string& FileName, const TqorSendCancel* Cancel = nullptr,
                     size_t MaxLine = qorSendMaxInputBytes);
  ~TqorSendLineReader();
  TqorSendLineReader(const TqorSendLineReader&) = delete;
  TqorSendLineReader& operator=(const TqorSendLineReader&) = delete;
  // The next line without its LF; false at the end, on a read error (see
  // Error) or once cancelled. A line longer than MaxLine is read past: Line
  // is then empty and Overlong() its length.
  bool ReadLine(std::string& Line);
  uint64_t Overlong() const { return FOverlong; }
  // The rest of the input, when it ends within MaxLine bytes; else false,
  // with Error() set (or Cancelled()).
  bool ReadAll(std::string& Text);
  void Cancel();
  bool Cancelled() const { return FCancelled; }
  const std::string& Error() const { return FError; }
  size_t MaxLine() const { return FMaxLine; }
  // Bytes asked of each read (tests and fuzzing try small ones).
  void SetChunkBytes(size_t Value) { FChunkBytes = Value ? Value : 1; }
  // Called before a read that would wait (to flush the output the waiting
  // reader of our results expects).
  void SetOnWait(std::function<void()> Value) { FOnWait = std::move(Value); }

 private:
  // One read into the buffer; false on an error or once cancelled.
  bool Fill();

  int FFd = -1;
  bool FOwnFd = false;
  int FWake = -1;  // eventfd
  const TqorSendCancel* FCancel;
  std::string FFlag;
  std::string FName;  // the file, as the messages name it
  std::string FBuffer;
  size_t FPos = 0;
  size_t FMaxLine;
  size_t FChunkBytes = 65536;
  uint64_t FOverlong = 0;
  bool FEnd = false;
  bool FCancelled = false;
  std::string FError;
  std::function<void()> FOnWait;
};

// --jsonl: a request body or a message object per non-blank line.
// LibraryLexer: every line read by the JSON library's own parser, not the
// quicker reader of plain lines first (tests and fuzzing compare the two).
std::unique_ptr<TqorSendInputSource> qorJsonlInput(TqorSendLineReader& In, bool ValidateOnly, int64_t Total,
                                                   bool LibraryLexer = false);
// --tokens: a device token per non-blank line, each given the template.
std::unique_ptr<TqorSendInputSource> qorTokenListInput(TqorSendLineReader& In, nlohmann::json Template,
                                                       bool ValidateOnly, int64_t Total);
// A fixed list (the single message, or one per --token).
std::unique_ptr<TqorSendInputSource> qorFixedInput(std::vector<TqorSendInput> Inputs);

// Non-blank lines of a regular file (for the progress total), or -1 when it
// cannot be known without reading it (a pipe).
int64_t qorCountInputLines(const std::string& FileName);

// What became of one input.
enum TqorSendStatus { ssSent, ssFailed, ssInvalid, ssUnknown, ssCancelled };
const char* qorSendStatusText(TqorSendStatus Status);

struct TqorSendResult {
  int64_t Line = 0;
  TqorSendStatus Status = ssFailed;
  int HTTPStatus = 0;              // 0: no reply
  std::string Name;                // message name on success
  std::string ErrorStatus;         // FCM's "status" (INVALID_ARGUMENT, ...)
  std::string ErrorCode;           // details[].errorCode (UNREGISTERED, ...)
  std::string Message;             // FCM's message text, or why there was no reply
  nlohmann::json FieldViolations;  // null when none
  int Retries = 0;
  std::string Token;  // the input's device token, when it named one
  // The rule book's verdict on the reply: the token is to be removed.
  bool RemoveToken = false;
  // The rule book's plain words on a failed reply; empty when it has none
  // (no reply came, or an error it does not know).
  std::string Explanation;
  // True when the token should be removed from the sender's list.
  bool TokenToRemove() const { return RemoveToken && !Token.empty(); }
};

// Fills the error fields of Result from an FCM error reply body (Result's
// HTTPStatus set): what the rule book reads, its verdict on the token and
// its plain words.
void qorParseFCMError(const std::string& ReplyBody, TqorSendResult& Result);
// ErrorStatus, ErrorCode (the first), FieldViolations and Explanation of
// Result from Error as the rule book read it.
void qorSetSendError(const TqorFCMError& Error, TqorSendResult& Result);
// The output line (JSON, no line end). A message FCM took under
// --validate-only is "validated", not "sent".
std::string qorSendResultLine(const TqorSendResult& Result, bool ValidateOnly = false);
