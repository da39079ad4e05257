/*
 * Turns the end of a message into its one result, counts it and hands it to the callback. Both
 * ways to finish run the same three steps: Begin cuts the slot loose from its attempt and sets
 * index and retries, a fill function writes the rest, and Report counts, frees the slot and calls
 * back. The engine's single result record is refilled for the next message, so its contents hold
 * until then.
 */
#include "google/qorHTTP_Google_Bulk_Results.h"

#include "google/qorHTTP_Google_Bulk_Engine.h"
#include "google/qorHTTP_Google_Bulk_Replies.h"

const char* qorFCMBulkKindText(TqorFCMBulkKind Kind) {
  switch (Kind) {
    case fbkSent:
      return "sent";
    case fbkFailed:
      return "failed";
    case fbkUnknown:
      return "unknown";
    case fbkCancelled:
      return "cancelled";
  }
  return "failed";
}

namespace {

// R as a fresh result of Kind and Status; one record serves every result,
// so its strings keep their room.
void Reset(TqorFCMBulkResult& R, TqorFCMBulkKind Kind, int Status, bool CredentialsRefused) {
  R.Kind = Kind;
  R.Status = Status;
  R.Name.clear();
  R.ErrorStatus.clear();
  R.ErrorCodes.clear();
  R.FieldViolations.clear();
  R.Message.clear();
  R.RemoveToken = false;
  R.Token.clear();
  R.CredentialsRefused = CredentialsRefused;
}

}  // namespace

void qorBulkFillResult(TqorFCMBulkResult& R, TqorFCMBulkKind Kind, int Status, const std::string& Body,
                       std::string Message, const std::string& RequestBody, bool CredentialsRefused) {
  TqorFCMBulkResult& r = R;
  Reset(r, Kind, Status, CredentialsRefused);
  if (Kind == fbkSent) {
    qorBulkMessageName(Body, r.Name);
  } else if (Status != 0 && !Body.empty()) {
    qorReadFCMError(Body, r);
    if (r.RemoveToken) r.Token = qorBulkMessageToken(RequestBody);
  }
  // The sender's own words come first, then the server's: "Gave up after 3 retries (HTTP 503): "
  // followed by the text of the reply.
  if (!Message.empty()) r.Message = r.Message.empty() ? std::move(Message) : Message + ": " + r.Message;
  // Success needs a name as proof. Status keeps its 2xx value here, so a failed result may carry
  // one.
  if (Kind == fbkSent && r.Name.empty()) {
    r.Kind = fbkFailed;
    r.Message = "The reply names no message: " + Body.substr(0, 200);
  }
}

void qorBulkFillSent(TqorFCMBulkResult& R, int Status, std::string& Name) {
  Reset(R, fbkSent, Status, false);
  R.Name.swap(Name);
}

void qorBulkCountResult(TqorFCMBulkSummary& Summary, const TqorFCMBulkResult& R) {
  switch (R.Kind) {
    case fbkSent:
      ++Summary.Sent;
      break;
    case fbkFailed:
      ++Summary.Failed;
      // The key is the most telling fact at hand: the error status of the reply, else "HTTP 502"
      // for a reply without one, else why there was no reply.
      ++Summary.FailedByStatus[!R.ErrorStatus.empty() ? R.ErrorStatus
                               : R.Status != 0        ? "HTTP " + std::to_string(R.Status)
                               : R.CredentialsRefused ? std::string("CREDENTIALS_REFUSED")
                                                      : std::string("NO_REPLY")];
      break;
    case fbkUnknown:
      ++Summary.Unknown;
      break;
    case fbkCancelled:
      ++Summary.Cancelled;
      break;
  }
  // A message that went again three times adds 1 to Retried and 3 to Retries.
  if (R.Retries > 0) ++Summary.Retried;
  Summary.Retries += static_cast<uint64_t>(R.Retries);
  if (R.RemoveToken) ++Summary.TokensToRemove;
}

void TqorFCMBulkEngine::Finish(int SlotIndex, TqorFCMBulkKind Kind, int Status, const std::string& Body,
                               std::string Message) {
  const TSlot& s = Begin(SlotIndex);
  // A refusal is recognised by its exact text, so callers must pass FRefusal unchanged. Compared
  // before Message is moved away.
  const bool refused = Kind == fbkFailed && !FRefusal.empty() && Message == FRefusal;
  qorBulkFillResult(FResult, Kind, Status, Body, std::move(Message), *s.Body, refused);
  Report(SlotIndex);
}

void TqorFCMBulkEngine::FinishSent(int SlotIndex, int Status, std::string& Name) {
  Begin(SlotIndex);
  qorBulkFillSent(FResult, Status, Name);
  Report(SlotIndex);
}

const TqorFCMBulkEngine::TSlot& TqorFCMBulkEngine::Begin(int SlotIndex) {
  TSlot& s = FSlots[SlotIndex];
  if (s.Serial) {
    // Its stream stays open until the peer ends it; a late reply is dropped.
    if (TqorFCMBulkAttempt* a = FAttempts.Find(s.Serial)) a->Slot = -1;
    s.Serial = 0;
  }
  FResult.Index = s.Index;
  FResult.Retries = s.Retries;
  return s;
}

void TqorFCMBulkEngine::Report(int SlotIndex) {
  qorBulkCountResult(FSummary, FResult);
  // Freed before the callback runs; FResult already holds what the callback is given.
  FreeSlot(SlotIndex);
  if (FOnResult) FOnResult(&FOwner, FResult);
}
