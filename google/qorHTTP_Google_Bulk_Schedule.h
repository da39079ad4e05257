#pragma once
// What the bulk sender keeps of the attempts in flight, and its decisions
// on when a message goes (again), as plain classes with the time passed in.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

struct TqorFCMBulkAttempt {
  uint64_t Serial = 0;  // 0: the entry is free
  int Slot = -1;        // -1: its slot got its result meanwhile (deadline)
  int Link = 0;
  uint64_t Generation = 0;
  int32_t Stream = 0;
  uint64_t TokenGeneration = 0;
  int64_t SentMs = 0;  // when it went out; 0 while staged
  int64_t SentUs = 0;  // ... on the I/O thread, for the latency
};
// The attempts in flight, in reused entries: a serial names its entry in
// its low bits and is never reused, so a late report of an earlier
// attempt finds nothing. No allocation per attempt.
class TqorFCMBulkAttempts {
 public:
  uint64_t Add(TqorFCMBulkAttempt A) {
    size_t i;
    if (!FFree.empty()) {
      i = FFree.back();
      FFree.pop_back();
    } else {
      i = FEntries.size();
      FEntries.emplace_back();
    }
    A.Serial = (++FSequence << kIndexBits) | i;
    FEntries[i] = A;
    ++FCount;
    return A.Serial;
  }
  TqorFCMBulkAttempt* Find(uint64_t Serial) {
    const size_t i = Serial & kIndexMask;
    if (Serial == 0 || i >= FEntries.size() || FEntries[i].Serial != Serial) return nullptr;
    return &FEntries[i];
  }
  void Erase(uint64_t Serial) {
    if (TqorFCMBulkAttempt* a = Find(Serial)) {
      a->Serial = 0;
      FFree.push_back(Serial & kIndexMask);
      --FCount;
    }
  }
  bool Empty() const { return FCount == 0; }
  void Clear() {
    FEntries.clear();
    FFree.clear();
    FCount = 0;
  }
  template <class F>
  void ForEach(F Visit) {
    for (auto& a : FEntries)
      if (a.Serial != 0) Visit(a);
  }

 private:
  static constexpr int kIndexBits = 24;
  static constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
  std::vector<TqorFCMBulkAttempt> FEntries;
  std::vector<size_t> FFree;
  size_t FCount = 0;
  uint64_t FSequence = 0;
};
// A connection's streams in flight (stream id, attempt serial), looked up
// at every submit and reply: an open-addressed table keyed by the id,
// whose odd, rising values land in neighbouring slots.
class TqorFCMBulkStreams {
 public:
  using TEntry = std::pair<int32_t, uint64_t>;  // stream 0: a free slot; -1: an erased one
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const TEntry*;
    using reference = const TEntry&;
    const_iterator() = default;
    const_iterator(const TEntry* At, const TEntry* End) : FAt(At), FEnd(End) { Skip(); }
    reference operator*() const { return *FAt; }
    pointer operator->() const { return FAt; }
    const_iterator& operator++() {
      ++FAt;
      Skip();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& O) const { return FAt == O.FAt; }
    bool operator!=(const const_iterator& O) const { return FAt != O.FAt; }

   private:
    void Skip() {
      while (FAt != FEnd && FAt->first <= 0) ++FAt;
    }
    const TEntry* FAt = nullptr;
    const TEntry* FEnd = nullptr;
  };

  const uint64_t* Find(int32_t Stream) const {
    const size_t i = Slot(Stream);
    return i == kNone ? nullptr : &FTable[i].second;
  }
  // A stream new to the connection (ids are never reused on one).
  void Add(int32_t Stream, uint64_t Serial) { Set(Stream, Serial); }
  void Set(int32_t Stream, uint64_t Serial) {
    if ((FCount + FGone + 1) * 2 > FTable.size())
      Rehash(FCount * 4 >= FTable.size() ? std::max<size_t>(16, FTable.size() * 2) : FTable.size());
    size_t free = kNone;
    for (size_t i = Home(Stream);; i = (i + 1) & FMask) {
      if (FTable[i].first == Stream) {
        FTable[i].second = Serial;
        return;
      }
      if (FTable[i].first == kGone && free == kNone) free = i;
      if (FTable[i].first == 0) {
        if (free == kNone)
          free = i;
        else
          --FGone;
        FTable[free] = {Stream, Serial};
        ++FCount;
        return;
      }
    }
  }
  void Erase(int32_t Stream) {
    size_t i = Slot(Stream);
    if (i == kNone) return;
    --FCount;
    // A probe may pass this slot on to the next one: then it stays marked
    // as gone; at the end of a run it and the gone ones before it are free.
    if (FTable[(i + 1) & FMask].first != 0) {
      FTable[i].first = kGone;
      ++FGone;
      return;
    }
    FTable[i] = {0, 0};
    for (i = (i - 1) & FMask; FTable[i].first == kGone; i = (i - 1) & FMask) {
      FTable[i] = {0, 0};
      --FGone;
    }
  }
  bool empty() const { return FCount == 0; }
  size_t size() const { return FCount; }
  void clear() {
    std::fill(FTable.begin(), FTable.end(), TEntry{0, 0});
    FCount = FGone = 0;
  }
  const_iterator begin() const { return {FTable.data(), FTable.data() + FTable.size()}; }
  const_iterator end() const { return {FTable.data() + FTable.size(), FTable.data() + FTable.size()}; }

 private:
  static constexpr size_t kNone = ~size_t{0};
  static constexpr int32_t kGone = -1;  // an erased entry a probe goes past
  size_t Home(int32_t Stream) const { return (static_cast<uint32_t>(Stream) >> 1) & FMask; }
  size_t Slot(int32_t Stream) const {
    if (FCount == 0 || Stream <= 0) return kNone;
    for (size_t i = Home(Stream);; i = (i + 1) & FMask) {
      if (FTable[i].first == Stream) return i;
      if (FTable[i].first == 0) return kNone;
    }
  }
  void Rehash(size_t Size) {
    std::vector<TEntry> old(Size, TEntry{0, 0});
    old.swap(FTable);
    FMask = Size - 1;
    FCount = FGone = 0;
    for (const TEntry& e : old)
      if (e.first > 0) Set(e.first, e.second);
  }
  std::vector<TEntry> FTable;
  size_t FMask = 0;
  size_t FCount = 0;
  size_t FGone = 0;
};

// The scheduler's decisions for one message, from the options and what is
// known of the message; time is passed in, so each is a plain function of
// its arguments.
class TqorFCMBulkPolicy {
 public:
  // What becomes of a message that is to go again.
  enum TStep : uint8_t {
    bsAgain,         // it goes again (at DueMs, for a retry)
    bsGiveUp,        // its retries are spent (or, for a resend, its deadline)
    bsPastDeadline,  // the next try would come after its message deadline
    bsCancel,        // a Cancel came: it does not go again
  };
  struct TRetry {
    TStep Step = bsAgain;
    int64_t WaitMs = 0;
    int64_t DueMs = 0;
  };

  TqorFCMBulkPolicy(int MaxRetries, int MessageDeadlineMs, int ReplyTimeoutMs, bool ResendUnknown)
      : FMaxRetries(MaxRetries),
        FDeadlineMs(MessageDeadlineMs),
        FReplyTimeoutMs(ReplyTimeoutMs),
        FResendUnknown(ResendUnknown) {}

  // Whether AtMs lies past the deadline of a message first sent at
  // FirstSentMs (0: never sent, so never).
  bool PastDeadline(int64_t FirstSentMs, int64_t AtMs) const {
    return FDeadlineMs > 0 && FirstSentMs > 0 && AtMs > FirstSentMs + FDeadlineMs;
  }
  // When an attempt sent at SentMs is given up unanswered: its reply bound
  // or its message's deadline, whichever comes first (HasInput false: the
  // message has its result, only the reply bound counts); 0: never.
  int64_t DueMs(int64_t SentMs, bool HasInput, int64_t FirstSentMs) const {
    int64_t due = 0;
    if (FReplyTimeoutMs > 0) due = SentMs + FReplyTimeoutMs;
    if (FDeadlineMs > 0 && HasInput) {
      const int64_t deadline = FirstSentMs + FDeadlineMs;
      due = due == 0 ? deadline : std::min(due, deadline);
    }
    return due;
  }
  // A 429, 500, 503 (Status) or a refused stream (0) after Retries retries;
  // CountsAgainstLimit: MaxRetries bounds it.
  TRetry Retry(int Status, int Retries, int64_t RetryAfterMs, double Random01, bool CountsAgainstLimit,
               int64_t FirstSentMs, bool Cancelling, int64_t NowMs) const;
  // A message whose request may have reached FCM goes again at once
  // (ResendUnknown): bsAgain, bsGiveUp or bsCancel.
  TStep Requeue(int Retries, int64_t FirstSentMs, bool Cancelling, int64_t NowMs) const;
  // Whether a message that got no reply is sent again at all.
  bool ResendsUnknown(int Retries, int64_t FirstSentMs, bool Cancelling, int64_t NowMs) const {
    return FResendUnknown && Retries < FMaxRetries && !PastDeadline(FirstSentMs, NowMs) && !Cancelling;
  }
  // Whether a message a GOAWAY gave back untaken for the NotProcessed-th
  // time fails: by its deadline, or by a count when there is none.
  bool GoAwayGivesUp(int NotProcessed, int64_t FirstSentMs, int64_t NowMs) const;
  // When a link that failed Failures times in a row is tried again.
  static int64_t ReconnectAtMs(int Failures, int64_t NowMs);

 private:
  int FMaxRetries;
  int FDeadlineMs;
  int FReplyTimeoutMs;
  bool FResendUnknown;
};

// The rate limit as a token bucket: a second's worth of messages at most
// goes in one burst.
class TqorFCMBulkRate {
 public:
  // PerMinute 0 or less: no limit.
  void Start(int PerMinute, int64_t NowMs);
  bool Unlimited() const { return FPerMinute <= 0; }
  // Whether a message may go at NowMs.
  bool Allows(int64_t NowMs) {
    if (FPerMinute <= 0) return true;
    const double perMs = FPerMinute / 60000.0;
    const double capacity = std::max(1.0, FPerMinute / 60.0);
    FBucket = std::min(capacity, FBucket + static_cast<double>(NowMs - FBucketMs) * perMs);
    FBucketMs = NowMs;
    return FBucket >= 1.0;
  }
  // One message went at NowMs.
  void Take(int64_t NowMs) {
    if (FPerMinute <= 0) return;
    FBucket -= 1.0;
    if (NowMs - FSecondMs >= 1000) FSecondMs = NowMs, FInSecond = 0;
    ++FInSecond;
  }
  // Whether the messages of the current second came near the rate (9 in
  // 10 of it): then the rate, not the streams, holds the rest back, even
  // while the bucket still has its first second's burst to give.
  bool Reached(int64_t NowMs) const {
    if (FPerMinute <= 0) return false;
    if (NowMs - FSecondMs >= 1000) return false;
    return static_cast<double>(FInSecond) * 60.0 >= 0.9 * FPerMinute;
  }
  // When the next message may go while the bucket is empty; 0 when one may
  // go now or there is no limit.
  int64_t NextMs() const;

 private:
  int FPerMinute = 0;
  double FBucket = 0;
  int64_t FBucketMs = 0;
  int64_t FSecondMs = 0;  // start of the second counted in FInSecond
  int64_t FInSecond = 0;
};

// How many connections a Send keeps: the decisions to open more and to
// close those it opened beyond the start, with the time passed in.
class TqorFCMBulkGrowth {
 public:
  // What the connections are doing, as the decisions see it.
  struct TLoad {
    int Usable = 0;            // up and taking new streams
    int Connecting = 0;        // opening
    bool AllFull = false;      // no usable one has a stream free
    bool WorkWaiting = false;  // messages ready that no stream took
    bool RateReached = false;  // the rate limit holds them back
    // Streams that usable ones whose stream limit is not known yet (before
    // the first reply or PING ACK, one stream each) are still to take, and
    // the messages waiting: more waiting than those could ever take makes
    // them count as full, so a far server's first round trip is not lost.
    int Untried = 0;
    int64_t Waiting = 0;
  };

  // Start: Connections; Max: MaxConnections (at or below Start: fixed).
  TqorFCMBulkGrowth(int Start, int Max, int IdleCloseMs)
      : FStart(std::max(1, Start)), FMax(std::max(FStart, Max)), FIdleCloseMs(IdleCloseMs) {}
  int Start() const { return FStart; }
  int Max() const { return FMax; }
  bool Fixed() const { return FMax == FStart; }

  // Connections to open at NowMs. AllFull: no usable one whose stream limit
  // is known has a stream free. Each usable connection that is full may
  // bring two more handshakes under way, so the count triples per round
  // trip of a handshake rather than growing by one (a far server needs
  // twenty); none while a handshake of a grown one failed lately
  // (BlockedUntilMs).
  int ToOpen(const TLoad& L, int64_t BlockedUntilMs, int64_t NowMs) const {
    const bool full = L.AllFull && (L.Untried == 0 || L.Waiting > L.Untried);
    if (Fixed() || L.Usable == 0 || !full || !L.WorkWaiting || L.RateReached || NowMs < BlockedUntilMs) return 0;
    const int room = FMax - L.Usable - L.Connecting;
    const int parallel = 2 * L.Usable - L.Connecting;
    return std::max(0, std::min(room, parallel));
  }
  // Whether a connection beyond the start without a stream since
  // IdleSinceMs (0: it has some) closes at NowMs, Usable being up.
  bool Closes(int Usable, int64_t IdleSinceMs, int64_t NowMs) const {
    return FIdleCloseMs > 0 && Usable > FStart && IdleSinceMs > 0 && NowMs - IdleSinceMs >= FIdleCloseMs;
  }
  // When such a connection closes; 0: never.
  int64_t CloseAtMs(int64_t IdleSinceMs) const {
    return FIdleCloseMs > 0 && IdleSinceMs > 0 ? IdleSinceMs + FIdleCloseMs : 0;
  }

 private:
  int FStart;
  int FMax;
  int FIdleCloseMs;
};

// Times from a request's write to its reply, in microseconds, kept in
// buckets 1/16 of a power of two wide: percentiles within about 3 %,
// without keeping every sample.
class TqorFCMBulkLatency {
 public:
  void Add(int64_t Us) {
    ++FCount;
    ++FBuckets[Bucket(static_cast<uint64_t>(std::max<int64_t>(0, Us)))];
  }
  uint64_t Count() const { return FCount; }
  // The time at or below which a fraction Q of the samples lie, in
  // milliseconds (the middle of its bucket); 0 without samples.
  double PercentileMs(double Q) const {
    if (FCount == 0) return 0;
    const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(Q * static_cast<double>(FCount) + 0.999999));
    uint64_t seen = 0;
    for (size_t i = 0; i < FBuckets.size(); ++i) {
      seen += FBuckets[i];
      if (seen >= rank) return (static_cast<double>(Low(i)) + static_cast<double>(Low(i + 1))) / 2000.0;
    }
    return static_cast<double>(Low(FBuckets.size())) / 1000.0;
  }
  void Clear() {
    FBuckets.fill(0);
    FCount = 0;
  }

  static size_t Bucket(uint64_t Us) {
    if (Us < kSub) return static_cast<size_t>(Us);
    const int msb = std::bit_width(Us) - 1;
    const size_t i = static_cast<size_t>(msb - 3) * kSub + ((Us >> (msb - 4)) & (kSub - 1));
    return std::min(i, kBuckets - 1);
  }
  // The lowest time of bucket I.
  static uint64_t Low(size_t I) {
    if (I < kSub) return I;
    return (kSub + I % kSub) << (I / kSub - 1);
  }

 private:
  static constexpr size_t kSub = 16;
  static constexpr size_t kBuckets = 40 * kSub;  // up to about 2^39 us
  std::array<uint64_t, kBuckets> FBuckets{};
  uint64_t FCount = 0;
};
