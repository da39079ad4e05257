#pragma once
// What the bulk sender keeps of the attempts in flight, and its decisions
// on when a message goes (again), as plain classes with the time passed in.

#include <algorithm>
#include <cstdint>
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
// A connection's streams in flight (stream id, attempt serial): a few
// hundred at most, so a flat vector beats a node per stream.
class TqorFCMBulkStreams {
 public:
  using TEntry = std::pair<int32_t, uint64_t>;
  const uint64_t* Find(int32_t Stream) const {
    for (const auto& e : FEntries)
      if (e.first == Stream) return &e.second;
    return nullptr;
  }
  void Set(int32_t Stream, uint64_t Serial) {
    for (auto& e : FEntries)
      if (e.first == Stream) {
        e.second = Serial;
        return;
      }
    FEntries.emplace_back(Stream, Serial);
  }
  void Erase(int32_t Stream) {
    for (auto& e : FEntries)
      if (e.first == Stream) {
        e = FEntries.back();
        FEntries.pop_back();
        return;
      }
  }
  bool empty() const { return FEntries.empty(); }
  size_t size() const { return FEntries.size(); }
  void clear() { FEntries.clear(); }
  std::vector<TEntry>::const_iterator begin() const { return FEntries.begin(); }
  std::vector<TEntry>::const_iterator end() const { return FEntries.end(); }

 private:
  std::vector<TEntry> FEntries;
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
  // Whether a message may go at NowMs.
  bool Allows(int64_t NowMs) {
    if (FPerMinute <= 0) return true;
    const double perMs = FPerMinute / 60000.0;
    const double capacity = std::max(1.0, FPerMinute / 60.0);
    FBucket = std::min(capacity, FBucket + static_cast<double>(NowMs - FBucketMs) * perMs);
    FBucketMs = NowMs;
    return FBucket >= 1.0;
  }
  // One message went.
  void Take() {
    if (FPerMinute > 0) FBucket -= 1.0;
  }
  // When the next message may go while the bucket is empty; 0 when one may
  // go now or there is no limit.
  int64_t NextMs() const;

 private:
  int FPerMinute = 0;
  double FBucket = 0;
  int64_t FBucketMs = 0;
};
