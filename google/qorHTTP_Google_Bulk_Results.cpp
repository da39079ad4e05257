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

void TqorFCMBulkEngine::Finish(int SlotIndex, TqorFCMBulkKind Kind, int Status, const std::string& Body,
                               std::string Message) {
  TSlot& s = FSlots[SlotIndex];
  if (s.Serial) {
    // Its stream stays open until the peer ends it; a late reply is dropped.
    if (TqorFCMBulkAttempt* a = FAttempts.Find(s.Serial)) a->Slot = -1;
    s.Serial = 0;
  }
  // One record for every result: its strings keep their capacity.
  TqorFCMBulkResult& r = FResult;
  r.Index = s.Index;
  r.Kind = Kind;
  r.Status = Status;
  r.Retries = s.Retries;
  r.Name.clear();
  r.ErrorStatus.clear();
  r.ErrorCodes.clear();
  r.FieldViolations.clear();
  r.Message.clear();
  r.RemoveToken = false;
  r.Token.clear();
  r.CredentialsRefused = Kind == fbkFailed && !FRefusal.empty() && Message == FRefusal;
  if (Kind == fbkSent) {
    qorBulkMessageName(Body, r.Name);
  } else if (Status != 0 && !Body.empty()) {
    qorReadFCMError(Body, r);
    if (r.RemoveToken) r.Token = qorBulkMessageToken(*s.Body);
  }
  if (!Message.empty()) r.Message = r.Message.empty() ? std::move(Message) : Message + ": " + r.Message;
  if (Kind == fbkSent && r.Name.empty()) {
    r.Kind = fbkFailed;
    r.Message = "The reply names no message: " + Body.substr(0, 200);
  }
  switch (r.Kind) {
    case fbkSent:
      ++FSummary.Sent;
      break;
    case fbkFailed:
      ++FSummary.Failed;
      ++FSummary.FailedByStatus[!r.ErrorStatus.empty() ? r.ErrorStatus
                                : Status != 0          ? "HTTP " + std::to_string(Status)
                                : r.CredentialsRefused ? std::string("CREDENTIALS_REFUSED")
                                                       : std::string("NO_REPLY")];
      break;
    case fbkUnknown:
      ++FSummary.Unknown;
      break;
    case fbkCancelled:
      ++FSummary.Cancelled;
      break;
  }
  if (r.Retries > 0) ++FSummary.Retried;
  FSummary.Retries += static_cast<uint64_t>(r.Retries);
  if (r.RemoveToken) ++FSummary.TokensToRemove;
  FreeSlot(SlotIndex);
  if (FOnResult) FOnResult(&FOwner, r);
}
