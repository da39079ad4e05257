/*
 * Decides when a message goes, goes again or ends, and when the engine must next wake. Inputs are
 * pulled into slots and queued as ready; Dispatch stages them on connections as rate, token and
 * free streams allow. What comes back undone is either queued again, parked in FRetries until its
 * time, or finished, with the policy making the choice from counts and clock. OnTimers acts on the
 * times that have come and NextWakeMs names the next one, so a timer added to one belongs in the
 * other too. Queue entries may outlive their slot's message, which is why they are checked when
 * taken out.
 */
#include "google/qorHTTP_Google_Bulk_Engine.h"
#include "google/qorHTTP_Google_Bulk_Replies.h"

// Times one message may come back unprocessed (above a GOAWAY's last stream
// id) when no message deadline bounds it.
constexpr int kNotProcessedLimit = 10;

TqorFCMBulkPolicy::TRetry TqorFCMBulkPolicy::Retry(int Status, int Retries, int64_t RetryAfterMs, double Random01,
                                                   bool CountsAgainstLimit, int64_t FirstSentMs, bool Cancelling,
                                                   int64_t NowMs) const {
  TRetry r;
  r.WaitMs = qorBulkBackoffMs(Status, Retries, RetryAfterMs, Random01);
  r.DueMs = NowMs + r.WaitMs;
  // The order sets which reason is reported: a used-up retry limit comes before the deadline, and
  // the deadline before a cancel. If none applies, Step keeps its default. The deadline is tested
  // at the time the retry would start: at 5000 with a wait of 2000 it is 7000 that must fit, so a
  // hopeless wait is not begun.
  if (CountsAgainstLimit && Retries >= FMaxRetries)
    r.Step = bsGiveUp;
  else if (PastDeadline(FirstSentMs, r.DueMs))
    r.Step = bsPastDeadline;
  else if (Cancelling)
    r.Step = bsCancel;
  return r;
}

TqorFCMBulkPolicy::TStep TqorFCMBulkPolicy::Requeue(int Retries, int64_t FirstSentMs, bool Cancelling,
                                                    int64_t NowMs) const {
  // Tested against the present, unlike Retry, because a requeued message goes without a wait.
  if (Retries >= FMaxRetries || PastDeadline(FirstSentMs, NowMs)) return bsGiveUp;
  return Cancelling ? bsCancel : bsAgain;
}

bool TqorFCMBulkPolicy::GoAwayGivesUp(int NotProcessed, int64_t FirstSentMs, int64_t NowMs) const {
  // Not an attempt, so MaxRetries does not apply: the message deadline ends
  // its turns (a count only when there is none), so a storm of GOAWAYs
  // fails no message that goes first on the next connection.
  return FDeadlineMs > 0 ? PastDeadline(FirstSentMs, NowMs) : NotProcessed > kNotProcessedLimit;
}

int64_t TqorFCMBulkPolicy::ReconnectAtMs(int Failures, int64_t NowMs) {
  // The wait doubles with each failure: 1000 ms at 0, 8000 ms at 3, and 64000 ms from 6 on, where
  // the cap also keeps the shift small.
  return NowMs + (kBulkBackoffBaseMs << std::min(Failures, 6));
}

void TqorFCMBulkRate::Start(int PerMinute, int64_t NowMs) {
  FPerMinute = PerMinute;
  FBucketMs = NowMs;
  // Starts with one second's share but at least one whole message, else a slow rate could not send
  // at once: 600 a minute gives 10, 30 a minute gives 1.
  FBucket = std::max(1.0, PerMinute / 60.0);
  FSecondMs = NowMs;
  FInSecond = 0;
}

int64_t TqorFCMBulkRate::NextMs() const {
  // Zero means there is nothing to wait for; NextWakeMs then sets no timer for the rate.
  if (FPerMinute <= 0 || FBucket >= 1.0) return 0;
  // The time until the bucket holds one whole message. At 120 a minute with 0.25 left, 0.75 takes
  // 375 ms; the extra 1 makes up for the fraction cut off, so the wake-up does not come just too
  // early.
  return FBucketMs + static_cast<int64_t>((1.0 - FBucket) * 60000.0 / FPerMinute) + 1;
}

int64_t TqorFCMBulkEngine::DueMs(const TqorFCMBulkAttempt& A) const {
  // An attempt whose slot was let go has no first sending time to look up, so 0 is passed and no
  // slot is read.
  return FPolicy.DueMs(A.SentMs, A.Slot >= 0, A.Slot >= 0 ? FSlots[A.Slot].FirstSentMs : 0);
}

bool TqorFCMBulkEngine::PastDeadline(const TSlot& S, int64_t AtMs) const {
  return FPolicy.PastDeadline(S.FirstSentMs, AtMs);
}

void TqorFCMBulkEngine::PullInputs(const TqorFCMBulkPull& Pull) {
  // Reads ahead of the window by kInputBuffer, so that messages are at hand when streams come
  // free, without taking in the whole input.
  while (!FInputEnded && !FCancelling && FLive < FWindow + kInputBuffer) {
    // A body of an earlier input, with its room: no allocation per input.
    std::shared_ptr<std::string> body;
    if (!FBodies.empty()) {
      body = std::move(FBodies.back());
      FBodies.pop_back();
      body->clear();
    } else {
      body = std::make_shared<std::string>();
    }
    if (!Pull(*body)) {
      // The body was not used, so it returns to the pool.
      FBodies.push_back(std::move(body));
      FInputEnded = true;
      break;
    }
    const int i = NewSlot();
    TSlot& s = FSlots[i];
    s.Index = FNextIndex++;
    if (FOptions.ValidateOnly()) *body = qorBulkWithValidateOnly(*body);
    s.Body = std::move(body);
    ++FSummary.Inputs;
    // With no connection to be had, inputs are still pulled and failed one by one, so that each
    // gets its result.
    if (!FAllDeadReason.empty()) {
      Finish(i, fbkFailed, 0, {}, FAllDeadReason);
      continue;
    }
    FReady.push_back(i);
  }
}

bool TqorFCMBulkEngine::RateAllows() { return FRate.Unlimited() || FRate.Allows(NowMs()); }

void TqorFCMBulkEngine::Dispatch() {
  // No connection or no token to be had: what comes due fails at once.
  if (!FRefusal.empty()) StopForRefusal(FRefusal);
  if (!FAllDeadReason.empty()) FailAllWaiting(FAllDeadReason);
  // Staged first, then sent per connection in one flush (a burst costs one
  // write). The token is looked at once a round: it runs out in minutes,
  // not within one.
  if (HasReady() && !FCancelling) {
    if (!TokenUsable()) {
      // The ready messages stay queued until a token is there. What was staged earlier is still
      // sent.
      AskToken();
      DrainLinks();
      return;
    }
    ReadFree();
  }
  while (HasReady() && !FCancelling) {
    // Leaving the loop here or for want of a connection does not end the round: what was staged so
    // far still goes out below.
    if (!RateAllows()) break;
    const int l = PickLink();
    if (l < 0) break;
    const int i = TakeReady();
    // A stale entry: it is out of the queue now, so the loop moves on to the next.
    if (i < 0) continue;
    StageOne(i, l);
  }
  StageAll();
  DrainLinks();
}

void TqorFCMBulkEngine::NotProcessed(int SlotIndex) {
  TSlot& s = FSlots[SlotIndex];
  ++s.NotProcessed;
  // Counted apart from Retries. With no message deadline, ten returns are borne and the eleventh
  // fails the message.
  if (FPolicy.GoAwayGivesUp(s.NotProcessed, s.FirstSentMs, NowMs())) {
    const bool deadline = FOptions.MessageDeadlineMs() > 0;
    Finish(
        SlotIndex, fbkFailed, s.LastStatus, s.LastBody,
        "Not sent: the server went away before taking it, " + std::to_string(s.NotProcessed) + " times" +
            (deadline ? ", until the message deadline (" + std::to_string(FOptions.MessageDeadlineMs()) + " ms) passed"
                      : std::string()));
    return;
  }
  if (!FCancelling) ++FSummary.ResentAfterGoAway;
  Unstaged(SlotIndex);
}

void TqorFCMBulkEngine::Requeue(int SlotIndex) {
  TSlot& s = FSlots[SlotIndex];
  const TqorFCMBulkPolicy::TStep step = FPolicy.Requeue(s.Retries, s.FirstSentMs, FCancelling, NowMs());
  if (step == TqorFCMBulkPolicy::bsGiveUp) {
    Finish(SlotIndex, fbkFailed, s.LastStatus, s.LastBody,
           "Not sent: the server went away before taking it, " + std::to_string(s.Retries + 1) + " times");
    return;
  }
  // Raised before the cancel is looked at, so a cancelled result counts this turn as well.
  ++s.Retries;
  if (step == TqorFCMBulkPolicy::bsCancel) {
    Finish(SlotIndex, fbkCancelled, s.LastStatus, s.LastBody, "Cancelled before it went again");
    return;
  }
  // To the front, so it goes before the messages already waiting in FReady.
  FReady.push_front(SlotIndex);
}

void TqorFCMBulkEngine::Retry(int SlotIndex, int Status, const std::string& RetryAfter, bool CountsAgainstLimit) {
  TSlot& s = FSlots[SlotIndex];
  const int64_t after = qorRetryAfterMs(RetryAfter, std::chrono::system_clock::now());
  const double random = std::uniform_real_distribution<double>(0, 1)(FRandom);
  const TqorFCMBulkPolicy::TRetry plan =
      FPolicy.Retry(Status, s.Retries, after, random, CountsAgainstLimit, s.FirstSentMs, FCancelling, NowMs());
  // Status 0 stands for a stream that ended with no HTTP reply.
  const std::string what = Status ? "HTTP " + std::to_string(Status) : std::string("the stream was refused");
  switch (plan.Step) {
    case TqorFCMBulkPolicy::bsGiveUp:
      Finish(SlotIndex, fbkFailed, Status, s.LastBody,
             "Gave up after " + std::to_string(s.Retries) + " retries (" + what + ")");
      return;
    case TqorFCMBulkPolicy::bsPastDeadline:
      Finish(SlotIndex, fbkFailed, Status, s.LastBody,
             "No retry within the message deadline (" + what + ", next try in " + std::to_string(plan.WaitMs) + " ms)");
      return;
    case TqorFCMBulkPolicy::bsCancel:
      Finish(SlotIndex, fbkCancelled, Status, s.LastBody, "Cancelled before it went again");
      return;
    case TqorFCMBulkPolicy::bsAgain:
      break;
  }
  ++s.Retries;
  // The slot stays live while it waits here, holding its body; OnTimers moves it to FReady when
  // DueMs comes.
  FRetries.push({plan.DueMs, static_cast<uint64_t>(SlotIndex)});
}

void TqorFCMBulkEngine::Unanswered(int SlotIndex, const std::string& Why, bool Explained) {
  const TSlot& s = FSlots[SlotIndex];
  // Sending again risks a double delivery, as the first request may have been processed. The
  // policy decides whether that is accepted; otherwise the outcome is reported as unknown, not as
  // failed.
  if (FPolicy.ResendsUnknown(s.Retries, s.FirstSentMs, FCancelling, NowMs())) {
    Requeue(SlotIndex);
    return;
  }
  Finish(SlotIndex, fbkUnknown, 0, {}, Explained ? Why : Why + "; FCM may have sent it, so it was not sent again");
}

void TqorFCMBulkEngine::FailAllWaiting(const std::string& Why) {
  // Covers the ready messages alone. Those in FRetries are failed by a later round, once they come
  // due.
  while (HasReady()) {
    const int i = TakeReady();
    if (i >= 0) Finish(i, fbkFailed, FSlots[i].LastStatus, FSlots[i].LastBody, Why);
  }
}

// Takes the next ready slot, those given back first, or gives -1 for an entry whose message is
// gone. Call it only when HasReady, as FReady.front() needs an element.
int TqorFCMBulkEngine::TakeReady() {
  if (!FGivenBack.empty()) {
    const auto [index, slot] = FGivenBack.top();
    FGivenBack.pop();
    // A slot may have been reused since the entry was made. Input indexes are handed out once, so
    // a differing index shows that the entry is stale.
    return FSlots[slot].Live && FSlots[slot].Index == index ? slot : -1;
  }
  const int i = FReady.front();
  FReady.pop_front();
  return FSlots[i].Live ? i : -1;
}

// Parts a message from its attempt without finishing it; the caller must then finish the slot or
// queue it again.
void TqorFCMBulkEngine::Abandon(int SlotIndex) {
  TSlot& s = FSlots[SlotIndex];
  // Its stream stays open until the peer ends it (or the connection goes);
  // a late reply finds no slot.
  if (TqorFCMBulkAttempt* a = FAttempts.Find(s.Serial)) {
    a->Slot = -1;
    // An attempt from an earlier connection on the same link must not mark the present one, hence
    // the generation check.
    if (a->Generation == FLinks[a->Link].Generation) FLinks[a->Link].HasAbandoned = true;
  }
  s.Serial = 0;
}

// Ends the Send's new work once the credentials are refused. The first call records the reason and
// shuts the sources; Dispatch calls again in later rounds to fail what has become ready since.
// Passing FRefusal itself as Why is fine, since it is assigned only while empty.
void TqorFCMBulkEngine::StopForRefusal(const std::string& Why) {
  if (FRefusal.empty()) {
    FRefusal = Why;
    FSummary.CredentialsRefused = Why;
    // Nothing new starts: no further input, no renewal; what was staged
    // and has not left stays here.
    FInputEnded = true;
    FTokenRenewAtMs = 0;
    for (size_t l = 0; l < FLinks.size(); ++l) TakeBackStaged(static_cast<int>(l));
  }
  // Every message not in flight fails with the endpoint's answer alone.
  while (HasReady()) {
    const int i = TakeReady();
    // FRefusal goes in word for word, which is how Finish knows to set CredentialsRefused.
    if (i >= 0) Finish(i, fbkFailed, 0, {}, FRefusal);
  }
  while (!FRetries.empty()) {
    const int i = static_cast<int>(FRetries.top().second);
    FRetries.pop();
    if (FSlots[i].Live) Finish(i, fbkFailed, 0, {}, FRefusal);
  }
  for (size_t i = 0; i < FSlots.size(); ++i)
    if (FSlots[i].Live && FSlots[i].WaitingToken) Finish(static_cast<int>(i), fbkFailed, 0, {}, FRefusal);
}

void TqorFCMBulkEngine::NoteIdleLocked(int64_t WaitMs) {
  // Cleared first, so that an early return leaves no old notice standing.
  FInbox->IdleUntilMs = 0;
  // Idle means nothing in flight: while an attempt is open, a reply may come before the time
  // named.
  if (WaitMs <= 0 || FCancelling || !FAttempts.Empty()) return;
  if (!HasReady()) {
    if (FRetries.empty()) return;
    const TSlot& s = FSlots[FRetries.top().second];
    FInbox->IdleUntilMs = FRetries.top().first;
    // Zero here means that no reply came before, which leaves the refused stream as the reason.
    const int status = s.Live ? s.LastStatus : 0;
    FInbox->IdleReason = status == 429 ? std::string("FCM asked to slow down")
                         : status != 0 ? "FCM answered HTTP " + std::to_string(status)
                                       : std::string("the server refused the stream");
    return;
  }
  // Messages ready and no connection to take them: the wait for a reconnect.
  int64_t at = 0;
  for (const auto& link : FLinks) {
    if (link.Up || link.Connecting) return;
    // The soonest reconnect counts: links due at 9000 and 7000 give 7000. Dead links are passed
    // over, and if all are dead the time stays 0 and the test below ends it.
    if (!link.Dead) at = at == 0 ? link.RetryAtMs : std::min(at, link.RetryAtMs);
  }
  if (at <= NowMs()) return;
  FInbox->IdleUntilMs = at;
  FInbox->IdleReason = "reconnecting to " + FHost;
}

void TqorFCMBulkEngine::OnTimers() {
  const int64_t now = NowMs();
  // The earliest time is on top, so the loop can stop at the first entry not yet due.
  while (!FRetries.empty() && FRetries.top().first <= now) {
    const int slot = static_cast<int>(FRetries.top().second);
    FRetries.pop();
    if (FSlots[slot].Live) FReady.push_back(slot);
  }
  if (FNextDeadlineMs > 0 && now >= FNextDeadlineMs) {
    // The attempts in flight are few (the window): a scan finds the overdue ones.
    FNextDeadlineMs = 0;
    // Gathered first and handled after the walk, because finishing or requeueing changes the
    // attempts being walked.
    std::vector<std::pair<int, bool>> overdue;  // slot, and whether its own reply bound ran out
    FAttempts.ForEach([&](const TqorFCMBulkAttempt& attempt) {
      // Not yet sent (staged): its time starts when it goes out.
      if (attempt.Slot < 0 || attempt.Stream == 0) return;
      const int64_t due = DueMs(attempt);
      if (due == 0) return;
      // The flag is true when the message deadline still has time left, so the reply timeout is
      // what ran out. Such a message may go again; one past its deadline can only end as unknown.
      // Attempts not yet due set the next scan time.
      if (due <= now)
        overdue.emplace_back(attempt.Slot, !PastDeadline(FSlots[attempt.Slot], now));
      else
        FNextDeadlineMs = FNextDeadlineMs == 0 ? due : std::min(FNextDeadlineMs, due);
    });
    for (const auto& [slot, byReply] : overdue) {
      if (!FSlots[slot].Live) continue;
      // Must come before Unanswered, which may queue the slot again: a late reply to the old
      // attempt would otherwise reach the new one.
      Abandon(slot);
      if (byReply)
        Unanswered(slot, qorFCMNoReplyExplanation(FURL, FOptions.ReplyTimeoutMs()), true);
      else
        Finish(slot, fbkUnknown, 0, {},
               "No reply within the message deadline (" + std::to_string(FOptions.MessageDeadlineMs()) +
                   " ms); FCM may have sent it, so it was not sent again");
    }
    for (size_t l = 0; l < FLinks.size(); ++l) CheckAbandoned(static_cast<int>(l));
  }
  if (PingsAllowed())
    for (size_t l = 0; l < FLinks.size(); ++l) CheckAlive(static_cast<int>(l), now);
  CloseIdle(now);
  // A server that went away gracefully but does not finish its streams does
  // not hold the connection (and its slot) for ever: its end reports them.
  for (auto& link : FLinks)
    if (link.Up && link.DrainUntilMs > 0 && now >= link.DrainUntilMs) {
      // Cleared so that the disconnect is asked for once, not at each later timer turn.
      link.DrainUntilMs = 0;
      link.Client->Disconnect();
    }
  if (FTokenRenewAtMs > 0 && now >= FTokenRenewAtMs) AskToken();
  if (FCancelling && now >= FCancelDeadlineMs && !FAttempts.Empty()) {
    // The grace is over: the streams still open are reset with their connections.
    for (size_t l = 0; l < FLinks.size(); ++l) {
      if (!FLinks[l].Up) continue;
      FLinks[l].Client->Disconnect(10000);
      OnLinkDown(static_cast<int>(l), "Cancelled while the request was in flight");
    }
    // Messages still tied to an attempt after the links went down. Listed before they are
    // finished, as Finish writes to the attempts.
    std::vector<int> open;
    FAttempts.ForEach([&](const TqorFCMBulkAttempt& a) {
      if (a.Slot >= 0) open.push_back(a.Slot);
    });
    for (const int slot : open)
      Finish(slot, fbkUnknown, 0, {}, "Cancelled while the request was in flight; FCM may have sent it");
    // Drops the attempts without a slot as well; with none left, this branch does not run again.
    FAttempts.Clear();
  }
}

int64_t TqorFCMBulkEngine::NextWakeMs() const {
  // Wakes after a minute at the latest, even with no timer set. A result in the past means that
  // work is due now.
  int64_t next = NowMs() + 60000;
  if (!FRetries.empty()) next = std::min(next, FRetries.top().first);
  if (FNextDeadlineMs > 0) next = std::min(next, FNextDeadlineMs);
  if (FTokenRenewAtMs > 0) next = std::min(next, FTokenRenewAtMs);
  if (FCancelling) next = std::min(next, FCancelDeadlineMs);
  for (const auto& link : FLinks) {
    if (link.Up && link.DrainUntilMs > 0) next = std::min(next, link.DrainUntilMs);
    // One that could not close when due waits for a change, not a timer.
    if (const int64_t close = FGrowth.CloseAtMs(link.IdleSinceMs); close > NowMs()) next = std::min(next, close);
    if (PingsAllowed() && link.Up && !link.GoingAway && link.Connection && !link.Streams.empty()) {
      // With a PING unanswered the time runs from its sending, else from the last sign of the
      // peer. Quiet since 10000 with an idle limit of 30000, the wake-up is at 40000.
      const int64_t sent = link.Connection->PingSentTick();
      const int64_t quiet = std::max(link.Connection->LastPeerFrameTick(), link.PingAtMs);
      next = std::min(next, (sent != 0 ? sent : quiet) + FOptions.IdlePingMs());
    }
  }
  // Rate, reconnect and growth times matter only while a message waits for them; without one they
  // would wake the engine for nothing.
  if (HasReady()) {
    if (const int64_t at = FRate.NextMs(); at > 0) next = std::min(next, at);
    // Of the links that are down, only the first FGrowth.Start() set a reconnect time here.
    for (int l = 0; l < std::min(static_cast<int>(FLinks.size()), FGrowth.Start()); ++l) {
      const TLinkState& link = FLinks[l];
      if (!link.Up && !link.Connecting && !link.Dead) next = std::min(next, link.RetryAtMs);
    }
    if (FGrowBlockedUntilMs > NowMs()) next = std::min(next, FGrowBlockedUntilMs);
  }
  return next;
}

// Ends at once whatever is not in flight, and gives open requests kCancelGraceMs to be answered;
// OnTimers closes what is left after that.
void TqorFCMBulkEngine::BeginCancel() {
  FCancelling = true;
  FCancelDeadlineMs = NowMs() + kCancelGraceMs;
  // Staged requests have not left, so they are taken back to end as cancelled and not as unknown.
  for (size_t l = 0; l < FLinks.size(); ++l) TakeBackStaged(static_cast<int>(l));
  while (HasReady()) {
    const int i = TakeReady();
    if (i >= 0) Finish(i, fbkCancelled, FSlots[i].LastStatus, FSlots[i].LastBody, "Cancelled before it was sent");
  }
  while (!FRetries.empty()) {
    const int i = static_cast<int>(FRetries.top().second);
    FRetries.pop();
    if (FSlots[i].Live)
      Finish(i, fbkCancelled, FSlots[i].LastStatus, FSlots[i].LastBody, "Cancelled while waiting to go again");
  }
  // Messages waiting for a token are found by their flag, with a scan of the slots.
  for (size_t i = 0; i < FSlots.size(); ++i)
    if (FSlots[i].Live && FSlots[i].WaitingToken)
      Finish(static_cast<int>(i), fbkCancelled, FSlots[i].LastStatus, FSlots[i].LastBody,
             "Cancelled while waiting for a new token");
}
