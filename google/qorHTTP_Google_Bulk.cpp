/*
 * Starts a bulk Send on the calling thread and lets other threads watch or cancel it through one
 * shared inbox, read and written under its lock. Send checks its preconditions, claims the inbox,
 * then hands the work to an engine. Cancel only sets a flag there and wakes that engine, which
 * winds down itself.
 */
#include "google/qorHTTP_Google_Bulk.h"

#include "google/qorHTTP_Google_Bulk_Engine.h"

// The engine takes its own copy of the options through here, so a field left out would run every
// Send on its default.
void TqorHTTP_Google_FCM_Bulk_Options::Assign(const TqorPersistent& Source) {
  if (auto* s = dynamic_cast<const TqorHTTP_Google_FCM_Bulk_Options*>(&Source)) {
    FConnections = s->FConnections;
    FMaxConnections = s->FMaxConnections;
    FIdleCloseMs = s->FIdleCloseMs;
    FStreamsPerConnection = s->FStreamsPerConnection;
    FMaxRetries = s->FMaxRetries;
    FMessageDeadlineMs = s->FMessageDeadlineMs;
    FRatePerMinute = s->FRatePerMinute;
    FValidateOnly = s->FValidateOnly;
    FResendUnknown = s->FResendUnknown;
    FReplyTimeoutMs = s->FReplyTimeoutMs;
    FIdlePingMs = s->FIdlePingMs;
    FProxy.Assign(s->FProxy);
    return;
  }
  TqorPersistent::Assign(Source);
}

// ================================================================ component

TqorHTTP_Google_FCM_Bulk::TqorHTTP_Google_FCM_Bulk(TqorComponent_Base* AOwner)
    : TqorComponent_Base(AOwner),
      FBulkOptions(std::make_unique<TqorHTTP_Google_FCM_Bulk_Options>()),
      FInbox(std::make_shared<TqorFCMBulkInbox>()) {}

TqorHTTP_Google_FCM_Bulk::~TqorHTTP_Google_FCM_Bulk() = default;

TqorFCMBulkWait TqorHTTP_Google_FCM_Bulk::Waiting() const {
  TqorFCMBulkWait w;
  std::lock_guard l(FInbox->Lock);
  if (!FInbox->Running || FInbox->IdleUntilMs == 0) return w;
  // At least 1, because 0 means no wait: a deadline passed 5 ms ago still gives 1.
  w.LeftMs = std::max<int64_t>(1, FInbox->IdleUntilMs - NowMs());
  w.Reason = FInbox->IdleReason;
  return w;
}

TqorFCMBulkStats TqorHTTP_Google_FCM_Bulk::Stats() const {
  std::lock_guard l(FInbox->Lock);
  return FInbox->Stats;
}

bool TqorHTTP_Google_FCM_Bulk::Cancelled() const {
  std::lock_guard l(FInbox->Lock);
  return FInbox->Cancel;
}

void TqorHTTP_Google_FCM_Bulk::Cancel() {
  {
    std::lock_guard l(FInbox->Lock);
    if (!FInbox->Running) return;
    FInbox->Cancel = true;
  }
  FInbox->Wake.notify_all();
}

TqorFCMBulkSummary TqorHTTP_Google_FCM_Bulk::Send(const TqorFCMBulkPull& Pull) {
  if (!FCredentials) throw Exception("The bulk sender has no credentials: set Credentials to a configured FCM client.");
  if (FProject.empty()) throw Exception("The bulk sender has no project: set Project to the Google Cloud project id.");
  if (!Pull) throw Exception("The bulk sender has no input: give Send a pull function.");
  {
    std::lock_guard l(FInbox->Lock);
    if (FInbox->Running) throw Exception("The bulk sender is already sending.");
    FInbox->Running = true;
    FInbox->Cancel = false;
    FInbox->Events.clear();
    // Cleared here and not at the end, so the last figures and the Cancel flag stay readable after
    // a Send.
    FInbox->Stats = {};
  }
  // Releases the claim on exceptions too; otherwise the next Send would be refused as already
  // sending.
  struct TDone {
    TqorFCMBulkInbox& Inbox;
    ~TDone() {
      std::lock_guard l(Inbox.Lock);
      Inbox.Running = false;
      Inbox.Events.clear();
      Inbox.IdleUntilMs = 0;
    }
  } done{*FInbox};
  // Declared after the guard, so it is destroyed first: its threads are joined before Running
  // drops and another Send can start.
  TqorFCMBulkEngine engine(*this, FInbox);
  return engine.Run(Pull);
}
