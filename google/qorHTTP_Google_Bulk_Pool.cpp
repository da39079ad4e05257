#include "google/qorHTTP_Google_Bulk_Engine.h"
#include "google/qorHTTP_Google_Bulk_Replies.h"

int TqorFCMBulkEngine::Capacity(int L) {
  if (!Usable(L)) return 0;
  return std::max(0, FLinks[L].Client->Free());
}

void TqorFCMBulkEngine::ReadFree() {
  FFree.resize(FLinks.size());
  FToStage.resize(FLinks.size());
  for (size_t l = 0; l < FLinks.size(); ++l) FFree[l] = Capacity(static_cast<int>(l));
}

void TqorFCMBulkEngine::AddLink() {
  const int l = static_cast<int>(FLinks.size());
  TLinkState link;
  link.Client = std::make_unique<TqorFCMBulkLink>(*FInbox, l, FPath, FOptions.StreamsPerConnection());
  if (!FRoots.empty()) link.Client->TLSOptions().SetRootCertFile(FRoots);
  link.Client->Proxy().Assign(FOptions.Proxy().For(FURL));
  // PINGs come from here, only while streams wait (CheckAlive), never
  // from the client's heartbeat on an idle connection.
  link.Client->SetPings(FOptions.IdlePingMs() > 0 && !FCalm);
  link.Client->SetConnectTimeout(kConnectBoundMs);
  FLinks.push_back(std::move(link));
}

void TqorFCMBulkEngine::UpdateWindow() {
  size_t open = 0;
  for (const auto& link : FLinks)
    if (link.Up || link.Connecting) ++open;
  open = std::max(open, static_cast<size_t>(FGrowth.Start()));
  FWindow = open * static_cast<size_t>(std::max(1, FOptions.StreamsPerConnection()));
}

void TqorFCMBulkEngine::Grow() {
  if (FGrowth.Fixed() || FCancelling || !FRefusal.empty() || !FAllDeadReason.empty()) return;
  TqorFCMBulkGrowth::TLoad load;
  load.AllFull = true;
  for (int l = 0; l < static_cast<int>(FLinks.size()); ++l) {
    TLinkState& link = FLinks[l];
    if (link.Connecting) {
      ++load.Connecting;
      continue;
    }
    if (!Usable(l)) continue;
    ++load.Usable;
    const size_t staged = link.Client->StagedCount();
    load.Waiting += static_cast<int64_t>(staged);
    // Until its first reply its stream limit is not known: what it may
    // still take counts against what waits.
    if (!link.Client->WindowKnown())
      load.Untried += std::max(0, FOptions.StreamsPerConnection() - static_cast<int>(link.Streams.size()));
    else if (link.Client->Free() > 0)
      load.AllFull = false;
  }
  if (load.Usable + load.Connecting >= FGrowth.Max()) return;
  load.Waiting += static_cast<int64_t>(FReady.size() + FGivenBack.size());
  load.WorkWaiting = load.Waiting > 0;
  const int64_t now = NowMs();
  load.RateReached = !FRate.Unlimited() && (!FRate.Allows(now) || FRate.Reached(now));
  for (int n = FGrowth.ToOpen(load, FGrowBlockedUntilMs, now); n > 0; --n) {
    // A slot of one that closed or was lost, else a new one.
    int pick = -1;
    for (int l = FGrowth.Start(); l < static_cast<int>(FLinks.size()) && pick < 0; ++l) {
      const TLinkState& link = FLinks[l];
      if (!link.Up && !link.Connecting && !link.Dead && now >= link.RetryAtMs) pick = l;
    }
    if (pick < 0) {
      if (static_cast<int>(FLinks.size()) >= FGrowth.Max()) break;
      AddLink();
      pick = static_cast<int>(FLinks.size()) - 1;
    }
    ConnectLinkInBackground(pick);
  }
}

void TqorFCMBulkEngine::CloseIdle(int64_t Now) {
  if (FGrowth.Fixed()) return;
  int usable = 0;
  for (int l = 0; l < static_cast<int>(FLinks.size()); ++l)
    if (Usable(l)) ++usable;
  // The last opened go first: the dispatch fills the first ones first.
  for (int l = static_cast<int>(FLinks.size()) - 1; l >= FGrowth.Start(); --l) {
    TLinkState& link = FLinks[l];
    if (!Usable(l)) {
      link.IdleSinceMs = 0;
      continue;
    }
    if (!link.Streams.empty() || link.Client->StagedCount() > 0) {
      link.IdleSinceMs = 0;
      continue;
    }
    if (link.IdleSinceMs == 0) link.IdleSinceMs = Now;
    if (!FGrowth.Closes(usable, link.IdleSinceMs, Now)) continue;
    link.IdleSinceMs = 0;
    --usable;
    DropLink(l, "The connection was closed: it had no stream for " + std::to_string(FOptions.IdleCloseMs()) + " ms");
  }
}

void TqorFCMBulkEngine::PublishStatsLocked(int64_t At, bool Force) {
  if (!Force && At < FStatsAtMs) return;
  FStatsAtMs = At + kStatsEveryMs;
  TqorFCMBulkStats& s = FInbox->Stats;
  s.Connections =
      static_cast<int>(std::count_if(FLinks.begin(), FLinks.end(), [](const TLinkState& k) { return k.Up; }));
  s.PeakConnections = FSummary.PeakConnections;
  s.LatencyP50Ms = FLatency.PercentileMs(0.50);
  s.LatencyP99Ms = FLatency.PercentileMs(0.99);
}

bool TqorFCMBulkEngine::StageRoom(int L) {
  TLinkState& link = FLinks[L];
  return link.Up && !link.GoingAway && link.Connection &&
         link.Client->StagedCount() + FToStage[L].size() < kInputBuffer;
}

bool TqorFCMBulkEngine::ConnectLink(int L) {
  BeginLink(L);
  return EndLink(L, FLinks[L].Client->Open(FURL, FLinks[L].Generation));
}

void TqorFCMBulkEngine::ConnectLinkInBackground(int L) {
  BeginLink(L);
  TLinkState& link = FLinks[L];
  link.Connecting = true;
  link.Opener = std::thread([client = link.Client.get(), inbox = FInbox, url = FURL, gen = link.Generation, L] {
    TEvent e;
    e.Kind = TEvent::Opened;
    e.Link = L;
    e.Generation = gen;
    try {
      e.Code = client->Open(url, gen) ? 1 : 0;
    } catch (const std::exception&) {
      e.Code = 0;
    }
    inbox->Push(std::move(e));
  });
}

void TqorFCMBulkEngine::BeginLink(int L) {
  TLinkState& link = FLinks[L];
  link.Connection.reset();
  link.Streams.clear();
  link.Up = link.GoingAway = link.GoAwayReceived = link.LostWhileConnecting = false;
  link.DrainUntilMs = 0;
  link.Answered = link.HasAbandoned = false;
  link.GaveBack = 0;
  link.PingAtMs = 0;
  link.PingsUnheard = 0;
  link.DropReason.clear();
  ++link.Generation;
}

bool TqorFCMBulkEngine::EndLink(int L, bool Up) {
  TLinkState& link = FLinks[L];
  if (Up) {
    link.Connection = link.Client->HTTP2Connection();
    link.Up = true;
    link.Failures = 0;
    if (Extra(L)) FGrowFailures = 0;
    link.IdleSinceMs = 0;
    ++FSummary.ConnectionsOpened;
    const int up =
        static_cast<int>(std::count_if(FLinks.begin(), FLinks.end(), [](const TLinkState& k) { return k.Up; }));
    FSummary.PeakConnections = std::max(FSummary.PeakConnections, up);
    return true;
  }
  std::string proto, host, path;
  int port = 443;
  TqorHTTP2CLient_Base::ParseURL(FURL, proto, host, port, path);
  std::string cause = link.Client->ConnectFailure();
  if (cause.empty()) cause = "the connection closed as soon as it was made";
  link.Failure = EConnectError(host, port, cause).Details();
  ++link.Failures;
  link.RetryAtMs = TqorFCMBulkPolicy::ReconnectAtMs(link.Failures, NowMs());
  if (link.Failures >= kConnectAttempts) link.Dead = true;
  // One that the load asked for failed: no more for a while; those up go on.
  if (Extra(L)) FGrowBlockedUntilMs = TqorFCMBulkPolicy::ReconnectAtMs(++FGrowFailures, NowMs());
  CheckAllDead(link.Failure);
  return false;
}

void TqorFCMBulkEngine::CheckAllDead(const std::string& Failure) {
  if (!FAllDeadReason.empty()) return;
  // Those opened for the load are not opened again with nothing up, so the
  // ones of the start decide; the grown ones count while they are up.
  for (int l = 0; l < static_cast<int>(FLinks.size()); ++l) {
    const TLinkState& link = FLinks[l];
    if (link.Up || link.Connecting || (!Extra(l) && !link.Dead)) return;
  }
  FAllDeadReason = "Not sent: cannot connect to FCM (" + Failure + ")";
  FailAllWaiting(FAllDeadReason);
}

int TqorFCMBulkEngine::PickLink() {
  const int n = static_cast<int>(FLinks.size());
  const int start = std::min(n, FGrowth.Start());
  // Of those of the start, the one with the most free streams: the load
  // spreads over all, and each still gets its share in one burst (sent
  // after the dispatch).
  int most = -1, free = 0;
  for (int l = 0; l < start; ++l)
    if (FFree[l] > free) most = l, free = FFree[l];
  if (most >= 0) return most;
  // Then those opened for the load, the first first: when it ebbs, the
  // last ones go idle and close.
  for (int l = start; l < n; ++l)
    if (FFree[l] > 0) return l;
  // Every open connection is full: one of the start that is down opens
  // again (those beyond it open in the background, Grow).
  const int64_t now = NowMs();
  for (int l = 0; l < start; ++l) {
    TLinkState& link = FLinks[l];
    if (link.Up || link.Connecting || link.Dead || now < link.RetryAtMs) continue;
    if (ConnectLink(l) && (FFree[l] = Capacity(l)) > 0) return l;
    if (!FAllDeadReason.empty()) return -1;
  }
  // All full: staged on the connection with the fewest waiting, ready for
  // the first stream that comes free.
  int best = -1;
  size_t fewest = 0;
  for (int l = 0; l < n; ++l) {
    if (!StageRoom(l)) continue;
    const size_t staged = FLinks[l].Client->StagedCount();
    if (best < 0 || staged < fewest) best = l, fewest = staged;
  }
  return best;
}

void TqorFCMBulkEngine::StageOne(int SlotIndex, int L) {
  TLinkState& link = FLinks[L];
  TSlot& s = FSlots[SlotIndex];
  // Its stream is known once it went out (Submitted).
  const uint64_t serial = FAttempts.Add(TqorFCMBulkAttempt{0, SlotIndex, L, link.Generation, 0, FTokenGeneration});
  TqorFCMBulkLink::TStaged staged;
  staged.Serial = serial;
  if (!FTemplate) {
    auto t = std::make_shared<TqorHTTP2Request>();
    t->Assign(FRequest);
    FTemplate = std::move(t);
  }
  staged.Template = FTemplate;
  staged.Body = s.Body;
  FRate.Take(FRate.Unlimited() ? 0 : NowMs());
  if (FFree[L] > 0) --FFree[L];
  s.Serial = serial;
  FToStage[L].push_back(std::move(staged));
}

void TqorFCMBulkEngine::OnSubmitted(const TEvent& E) {
  TqorFCMBulkAttempt* a = FAttempts.Find(E.Serial);
  if (!a) return;
  TLinkState& link = FLinks[E.Link];
  if (E.Kind == TEvent::Submitted) {
    a->Stream = E.Stream;
    a->SentUs = E.AtUs;
    a->SentMs = E.AtUs > 0 ? E.AtUs / 1000 : NowMs();
    link.Streams.Add(E.Stream, E.Serial);
    if (a->Slot < 0) return;
    TSlot& s = FSlots[a->Slot];
    if (s.FirstSentMs == 0) s.FirstSentMs = a->SentMs;
    if (const int64_t due = DueMs(*a); due > 0)
      FNextDeadlineMs = FNextDeadlineMs == 0 ? due : std::min(FNextDeadlineMs, due);
    return;
  }
  // Refused before it left: not an attempt; it goes again elsewhere, and the
  // connection is closed so that its end is reported.
  const int slot = a->Slot;
  ForgetAttempt(E.Serial);
  if (!link.GoingAway) {
    link.GoingAway = true;
    link.Client->Disconnect();
  }
  if (slot >= 0) Unstaged(slot);
}

void TqorFCMBulkEngine::Unstaged(int SlotIndex) {
  TSlot& s = FSlots[SlotIndex];
  s.Serial = 0;
  if (FCancelling) {
    Finish(SlotIndex, fbkCancelled, s.LastStatus, s.LastBody, "Cancelled before it was sent");
    return;
  }
  FGivenBack.push({s.Index, SlotIndex});
}

void TqorFCMBulkEngine::TakeBackStaged(int L) {
  TLinkState& link = FLinks[L];
  if (!link.Client) return;
  std::vector<uint64_t> serials = link.Client->TakeStaged();
  // Back to the front in their order.
  for (auto it = serials.rbegin(); it != serials.rend(); ++it) {
    const TqorFCMBulkAttempt* a = FAttempts.Find(*it);
    if (!a) continue;
    const int slot = a->Slot;
    ForgetAttempt(*it);
    if (slot >= 0) Unstaged(slot);
  }
}

void TqorFCMBulkEngine::StageAll() {
  for (size_t l = 0; l < FToStage.size(); ++l)
    if (!FToStage[l].empty()) FLinks[l].Client->Stage(FToStage[l]);
}

void TqorFCMBulkEngine::DrainLinks() {
  // The connection's own thread sends them: the sending thread stays free
  // for the replies and the next inputs.
  for (auto& link : FLinks)
    if (link.Up && !link.GoingAway && link.Connection && link.Client->CanDrain()) link.Client->Kick();
}

void TqorFCMBulkEngine::OnGoAway(int L) {
  TLinkState& link = FLinks[L];
  // Above the last stream id the server did not process them: they go again
  // at once; those at or below it may still be answered here.
  std::vector<std::pair<int32_t, uint64_t>> above;
  for (const auto& st : link.Streams)
    if (st.first > link.GoAwayLast) above.push_back(st);
  std::sort(above.begin(), above.end(), std::greater<>());
  for (const auto& [stream, serial] : above) {
    const TqorFCMBulkAttempt* a = FAttempts.Find(serial);
    const int slot = a ? a->Slot : -1;
    ForgetAttempt(serial);
    if (slot >= 0) {
      ++link.GaveBack;
      NotProcessed(slot);
    }
  }
  TakeBackStaged(L);
}

void TqorFCMBulkEngine::OnLinkDown(int L, const std::string& Why) {
  TLinkState& link = FLinks[L];
  link.IdleSinceMs = 0;
  // Only a GOAWAY says which streams the server did not process.
  const bool goAway = link.GoAwayReceived;
  const int32_t last = link.GoAwayLast;
  std::vector<std::pair<int32_t, uint64_t>> streams(link.Streams.begin(), link.Streams.end());
  // In sending order, so that requeued messages keep theirs.
  std::sort(streams.begin(), streams.end(), std::greater<>());
  link.Up = false;
  link.Connection.reset();
  // Staged and never sent: they go on another connection as they are.
  TakeBackStaged(L);
  // Taken by the I/O thread as the connection ended: it may have left.
  std::vector<uint64_t> leaving;
  FAttempts.ForEach([&](const TqorFCMBulkAttempt& a) {
    if (a.Link == L && a.Generation == link.Generation && a.Stream == 0) leaving.push_back(a.Serial);
  });
  for (const uint64_t serial : leaving) {
    const int slot = FAttempts.Find(serial)->Slot;
    ForgetAttempt(serial);
    if (slot >= 0) Unanswered(slot, Why);
  }
  for (const auto& [stream, serial] : streams) {
    const TqorFCMBulkAttempt* a = FAttempts.Find(serial);
    const int slot = a ? a->Slot : -1;
    ForgetAttempt(serial);
    if (slot < 0) continue;
    if (goAway && stream > last) {
      ++link.GaveBack;
      NotProcessed(slot);
    } else {
      Unanswered(slot, Why);
    }
  }
  link.Streams.clear();
  CheckAllDead(FLinks[0].Failure);
  // A server that gives every stream back and answers none is not called
  // again at once, lest the connections spin until the messages' deadline.
  if (link.GaveBack > 0 && !link.Answered) {
    ++link.Barren;
    link.RetryAtMs = TqorFCMBulkPolicy::ReconnectAtMs(link.Barren, NowMs());
  }
}

void TqorFCMBulkEngine::CheckAbandoned(int L) {
  TLinkState& link = FLinks[L];
  if (!link.Up || !link.HasAbandoned || link.Streams.empty()) return;
  size_t given = 0;
  for (const auto& st : link.Streams) {
    const TqorFCMBulkAttempt* a = FAttempts.Find(st.second);
    if (!a || a->Slot < 0) ++given;
  }
  if (given == link.Streams.size()) {
    // Nothing left to wait for on it: another one takes its place.
    DropLink(L, "The connection was closed: its streams got no reply in time");
  } else if (!link.GoingAway && given * 2 >= static_cast<size_t>(std::max(1, FOptions.StreamsPerConnection()))) {
    // Half its streams held by a server that does not answer them: no new
    // ones start here; the rest finish, then it is replaced.
    link.GoingAway = true;
    TakeBackStaged(L);
  }
}

void TqorFCMBulkEngine::CheckAlive(int L, int64_t Now) {
  TLinkState& link = FLinks[L];
  // Only while streams wait: a connection without any is never pinged.
  if (!link.Up || link.GoingAway || !link.Connection || link.Streams.empty()) return;
  const int64_t limit = FOptions.IdlePingMs();
  if (const int64_t sent = link.Connection->PingSentTick(); sent != 0) {
    if (Now - sent >= limit)
      DropLink(L, "The server did not answer a PING within " + std::to_string(limit) +
                      " ms (it stopped reading, or the way to it is gone); the connection was replaced");
    return;
  }
  const int64_t heard = link.Connection->LastPeerFrameTick();
  if (heard > link.PingAtMs) link.PingsUnheard = 0;
  if (Now - heard < limit || Now - link.PingAtMs < limit || link.PingsUnheard >= kPingsUnheard) return;
  link.Connection->Ping();
  link.PingAtMs = Now;
  ++link.PingsUnheard;
}

void TqorFCMBulkEngine::DropLink(int L, const std::string& Why) {
  TLinkState& link = FLinks[L];
  if (!link.DropReason.empty()) return;
  link.DropReason = Why;
  link.GoingAway = true;
  TakeBackStaged(L);
  // Its end (Disconnected) reports the streams still open.
  link.Client->Disconnect();
}

void TqorFCMBulkEngine::NoteLinks() {
  const bool up = std::any_of(FLinks.begin(), FLinks.end(), [](const TLinkState& k) { return k.Up; });
  if (FDownNoted) {
    if (!up) return;
    FDownNoted = false;
    if (FOnNotice) FOnNotice(&FOwner, "connected to " + FHost + " again");
    return;
  }
  if (up) return;
  // Down is worth a word once a reconnect failed: the wait for the next one
  // begins.
  const TLinkState* failed = nullptr;
  for (const auto& link : FLinks) {
    if (link.Connecting) return;
    if (!failed && link.Failures > 0) failed = &link;
  }
  if (!failed) return;
  std::string cause = failed->Client->ConnectFailure();
  if (cause.empty()) cause = "the connection closed as soon as it was made";
  FDownNoted = true;
  if (FOnNotice) FOnNotice(&FOwner, "all connections to " + FHost + " are down (" + cause + "); reconnecting");
}
