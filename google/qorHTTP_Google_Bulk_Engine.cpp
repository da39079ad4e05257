#include "google/qorHTTP_Google_Bulk_Engine.h"

#include <exception>

#include "google/qorHTTP_Google_Bulk_Replies.h"

TqorFCMBulkEngine::TqorFCMBulkEngine(TqorHTTP_Google_FCM_Bulk& Owner, std::shared_ptr<TqorFCMBulkInbox> Inbox)
    : FOwner(Owner), FOnResult(Owner.OnResult()), FOnNotice(Owner.OnNotice()), FInbox(std::move(Inbox)) {
  FOptions.Assign(Owner.BulkOptions());
  FPolicy = TqorFCMBulkPolicy(FOptions.MaxRetries(), FOptions.MessageDeadlineMs(), FOptions.ReplyTimeoutMs(),
                              FOptions.ResendUnknown());
  FGrowth = TqorFCMBulkGrowth(FOptions.Connections(), FOptions.MaxConnections(), FOptions.IdleCloseMs());
}

TqorFCMBulkEngine::~TqorFCMBulkEngine() {
  {
    std::lock_guard l(FHelperLock);
    FHelperStop = true;
  }
  FHelperWake.notify_all();
  if (FHelper.joinable()) FHelper.join();
  for (auto& link : FLinks)
    if (link.Opener.joinable()) link.Opener.join();
  // The connections go before the inbox they report to.
  for (auto& link : FLinks) {
    link.Connection.reset();
    link.Client.reset();
  }
}

int TqorFCMBulkEngine::NewSlot() {
  int i;
  if (!FFreeSlots.empty()) {
    i = FFreeSlots.back();
    FFreeSlots.pop_back();
  } else {
    i = static_cast<int>(FSlots.size());
    FSlots.emplace_back();
  }
  // Field by field: the strings keep their room.
  TSlot& s = FSlots[i];
  s.Live = true;
  s.Index = 0;
  s.Token.clear();
  s.Retries = 0;
  s.NotProcessed = 0;
  s.Renewed401 = false;
  s.NeedTokenAfter = 0;
  s.WaitingToken = false;
  s.FirstSentMs = 0;
  s.Serial = 0;
  s.LastStatus = 0;
  ++FLive;
  return i;
}

void TqorFCMBulkEngine::FreeSlot(int SlotIndex) {
  TSlot& s = FSlots[SlotIndex];
  s.Live = false;
  // Kept when no stream holds it still (a count of 1 cannot rise again).
  if (s.Body && s.Body.use_count() == 1 && FBodies.size() < kInputBuffer)
    FBodies.push_back(std::move(s.Body));
  else
    s.Body.reset();
  if (!s.LastBody.empty()) std::string().swap(s.LastBody);
  FFreeSlots.push_back(SlotIndex);
  --FLive;
}

void TqorFCMBulkEngine::ForgetAttempt(uint64_t Serial) {
  TqorFCMBulkAttempt* a = FAttempts.Find(Serial);
  if (!a) return;
  TLinkState& link = FLinks[a->Link];
  if (a->Generation == link.Generation && a->Stream != 0) link.Streams.Erase(a->Stream);
  if (a->Slot >= 0 && FSlots[a->Slot].Serial == Serial) FSlots[a->Slot].Serial = 0;
  FAttempts.Erase(Serial);
}

void TqorFCMBulkEngine::Handle(TEvent& E) {
  if (E.Kind == TEvent::Token) {
    FTokenAsked = false;
    InstallToken(E.Credential);
    return;
  }
  if (E.Kind == TEvent::TokenFailed) {
    FTokenAsked = false;
    FTokenFailure = E.Message;
    if (E.Code == 1) {
      StopForRefusal(E.Message);
      return;
    }
    if (FTokenRenewAtMs > 0) FTokenRenewAtMs = NowMs() + 5000;
    // Messages that wait for a new token fail; the held one serves the rest
    // while it lasts. Their text is the token's trouble alone: FCM's 401
    // text after it would only blur it.
    bool refused = false;
    for (size_t i = 0; i < FSlots.size(); ++i)
      if (FSlots[i].Live && FSlots[i].WaitingToken) {
        refused = true;
        Finish(static_cast<int>(i), fbkFailed, FSlots[i].LastStatus, {}, "No new access token: " + E.Message);
      }
    // A refused user token that only a sign-in could replace serves nobody.
    if (refused && FOAuth2Route) FToken.clear();
    if (!TokenUsable()) {
      const std::string why = "Not sent: no access token (" + E.Message + ")";
      FailAllWaiting(why);
      FAllDeadReason = why;
    }
    return;
  }
  if (E.Link < 0 || E.Link >= static_cast<int>(FLinks.size())) return;
  TLinkState& link = FLinks[E.Link];
  if (E.Generation != link.Generation) return;  // an earlier connection of the link
  switch (E.Kind) {
    case TEvent::Reply:
      OnReply(E);
      break;
    case TEvent::Submitted:
    case TEvent::NotSent:
      OnSubmitted(E);
      break;
    case TEvent::Opened:
      if (link.Opener.joinable()) link.Opener.join();
      link.Connecting = false;
      // A connection that closed as soon as it was made is not up, whatever Open saw.
      EndLink(E.Link, E.Code == 1 && !link.LostWhileConnecting);
      break;
    case TEvent::Reset:
      OnReset(E);
      break;
    case TEvent::GoAway:
      link.GoingAway = link.GoAwayReceived = true;
      link.GoAwayLast = E.Stream;
      link.DrainUntilMs = NowMs() + kGoAwayDrainMs;
      if (E.Code == kBulkEnhanceYourCalm && !FCalm) {
        // "too_many_pings": a close like any graceful one, and no PING from
        // here on; unanswered streams are then bounded by their reply limit.
        FCalm = true;
        for (auto& k : FLinks) k.Client->SetPings(false);
      }
      OnGoAway(E.Link);
      break;
    case TEvent::Disconnected:
      if (link.Connecting) link.LostWhileConnecting = true;
      OnLinkDown(E.Link, !link.DropReason.empty() ? link.DropReason
                         : link.GoAwayReceived    ? "The server closed the connection (GOAWAY) after taking the request"
                                                  : "The connection was lost after the request was written");
      break;
    default:
      break;
  }
}

void TqorFCMBulkEngine::OnReply(TEvent& E) {
  const TqorFCMBulkAttempt* found = FAttempts.Find(E.Serial);
  if (!found) return;
  const TqorFCMBulkAttempt attempt = *found;
  ForgetAttempt(E.Serial);
  if (attempt.SentUs > 0 && E.AtUs >= attempt.SentUs) FLatency.Add(E.AtUs - attempt.SentUs);
  TLinkState& link = FLinks[E.Link];
  link.Answered = true;
  link.Barren = 0;
  // A connection left with only given-up streams is replaced.
  if (link.HasAbandoned) CheckAbandoned(E.Link);
  if (attempt.Slot < 0) return;  // already reported (deadline)
  TSlot& s = FSlots[attempt.Slot];
  const int status = E.Status;
  if (status >= 200 && status < 300) {
    if (E.Named)
      FinishSent(attempt.Slot, status, E.Body);
    else
      Finish(attempt.Slot, fbkSent, status, E.Body, {});
    return;
  }
  s.LastStatus = status;
  s.LastBody = std::move(E.Body);
  if (status == 401 && !FRefusal.empty()) {
    // No token is to be had any more.
    Finish(attempt.Slot, fbkFailed, 0, {}, FRefusal);
    return;
  }
  if (status == 401 && !s.Renewed401) {
    // The token was refused (revoked, expired early): one new token, one more try.
    s.Renewed401 = true;
    ++s.Retries;
    if (attempt.TokenGeneration < FTokenGeneration) {
      FReady.push_front(attempt.Slot);
      return;
    }
    s.WaitingToken = true;
    s.NeedTokenAfter = attempt.TokenGeneration;
    AskToken();
    return;
  }
  if (qorFCMRetryable(status)) {
    Retry(attempt.Slot, status, E.RetryAfter, true);
    return;
  }
  Finish(attempt.Slot, fbkFailed, status, s.LastBody, {});
}

void TqorFCMBulkEngine::OnReset(const TEvent& E) {
  TLinkState& link = FLinks[E.Link];
  const uint64_t* st = link.Streams.Find(E.Stream);
  if (!st) return;
  const uint64_t serial = *st;
  const TqorFCMBulkAttempt* a = FAttempts.Find(serial);
  const int slot = a ? a->Slot : -1;
  ForgetAttempt(serial);
  if (link.HasAbandoned) CheckAbandoned(E.Link);
  if (slot < 0) return;
  if (E.Code == kBulkRefusedStream) {
    Retry(slot, 0, {}, true);
    return;
  }
  Unanswered(slot, "The server reset the stream (code " + std::to_string(E.Code) + ")");
}

TqorFCMBulkSummary TqorFCMBulkEngine::Run(const TqorFCMBulkPull& Pull) {
  const auto started = std::chrono::steady_clock::now();
  auto* credentials = FOwner.Credentials();
  FURL = qorFCMSendURL(credentials->FCMBaseURL(), FOwner.Project());
  std::string proto, host;
  int port = 443;
  if (!TqorHTTP2CLient_Base::ParseURL(FURL, proto, host, port, FPath))
    throw Exception("The FCM base URL \"" + credentials->FCMBaseURL() + "\" names no server.");
  FHost = EConnectError(host, port, "").Details();
  FOAuth2Route = credentials->GoogleCloudOptions().Authentication() == gcaOAuth2;
  FRequest.SetAccept("application/json");
  FRequest.SetContentType("application/json");
  FRequest.SetCharSet("UTF-8");

  const int connections = FGrowth.Start();
  FRoots = credentials->RootCertFile();
  FLinks.reserve(static_cast<size_t>(FGrowth.Max()));
  for (int l = 0; l < connections; ++l) AddLink();
  UpdateWindow();

  // The first token and the first connection, before anything is pulled:
  // either failing ends the Send with its reason.
  // The first handshake goes on while the token comes: at a distance each
  // costs round trips of its own. Through a proxy one after the other, so
  // that a proxy refusing the login is tried once.
  BeginLink(0);
  bool firstUp = false;
  std::exception_ptr openFailed;
  const auto open = [&, client = FLinks[0].Client.get(), gen = FLinks[0].Generation] {
    try {
      firstUp = client->Open(FURL, gen);
    } catch (...) {
      openFailed = std::current_exception();
    }
  };
  if (FOptions.Proxy().For(FURL).Enabled()) {
    InstallToken(credentials->AccessToken(false));
    if (!FToken.empty()) open();
  } else {
    std::thread opener(open);
    struct TJoin {
      std::thread& T;
      ~TJoin() { T.join(); }
    } join{opener};
    InstallToken(credentials->AccessToken(false));
  }
  if (FToken.empty()) throw EAuthenticationError("The token source gave no access token. Nothing was sent.", "", "");
  if (openFailed) std::rethrow_exception(openFailed);
  if (!EndLink(0, firstUp)) {
    std::string cause = FLinks[0].Client->ConnectFailure();
    throw EConnectError(host, port, cause.empty() ? "the connection closed as soon as it was made" : cause);
  }
  FLinks[0].Failures = 0;
  // The others open meanwhile, so the first messages need not wait for them.
  for (int l = 1; l < connections; ++l) ConnectLinkInBackground(l);
  FHelper = std::thread([this] { TokenLoop(); });
  FRate.Start(FOptions.RatePerMinute(), NowMs());

  std::vector<TEvent> events;
  for (;;) {
    PullInputs(Pull);
    Dispatch();
    Grow();
    NoteLinks();
    if ((FInputEnded || FCancelling) && FLive == 0) break;
    {
      std::unique_lock l(FInbox->Lock);
      PublishStatsLocked(NowMs(), false);
      // More input to take (a slot came free meanwhile): no wait.
      const bool more = !FInputEnded && !FCancelling && FLive < FWindow + kInputBuffer;
      const int64_t wait = more ? 0 : std::max<int64_t>(0, NextWakeMs() - NowMs());
      FInbox->Waiting = true;
      NoteIdleLocked(wait);
      FInbox->Wake.wait_for(l, std::chrono::milliseconds(wait),
                            [&] { return !FInbox->Events.empty() || (FInbox->Cancel && !FCancelling); });
      FInbox->Waiting = false;
      FInbox->IdleUntilMs = 0;
      events.swap(FInbox->Events);
      if (FInbox->Cancel && !FCancelling) {
        l.unlock();
        BeginCancel();
      }
    }
    for (auto& e : events) Handle(e);
    events.clear();
    OnTimers();
    UpdateWindow();
  }
  {
    std::lock_guard l(FInbox->Lock);
    PublishStatsLocked(NowMs(), true);
  }
  FSummary.LatencyP50Ms = FLatency.PercentileMs(0.50);
  FSummary.LatencyP99Ms = FLatency.PercentileMs(0.99);
  FSummary.GaveUp = FAllDeadReason;
  FSummary.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return FSummary;
}
