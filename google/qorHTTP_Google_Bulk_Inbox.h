#pragma once
// Where the bulk sender's other threads report to the sending thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "google/qorHTTP_Google_Bulk.h"
#include "http/qorHTTP2_Authentication.h"

// What the connections' I/O threads and the token helper tell the sending
// thread, and Cancel's flag: one lock, one wake-up.
struct TqorFCMBulkInbox {
  struct TEvent {
    // Submitted: a staged attempt went out on Stream; NotSent: the
    // connection refused it before any byte of it left.
    // Opened: a connection opened in the background is up (Code 1) or not.
    enum TKind { Reply, Reset, GoAway, Disconnected, Token, TokenFailed, Submitted, NotSent, Opened } Kind = Reply;
    int Link = -1;
    uint64_t Generation = 0;
    uint64_t Serial = 0;  // Reply: the attempt
    int32_t Stream = 0;   // Reset, GoAway (last stream id)
    uint32_t Code = 0;
    int Status = 0;
    int64_t AtUs = 0;    // Submitted, Reply: when, on the I/O thread (steady clock)
    bool Named = false;  // Reply: Body holds the message's name alone (qorBulkNameInPlace)
    std::string Body, RetryAfter, Message;
    TqorHTTP2_TokenHook::TAuthToken Credential;
  };

  std::mutex Lock;
  std::condition_variable Wake;
  // A vector swapped with the sending thread's: both keep their capacity, so
  // an event costs no allocation of its own.
  std::vector<TEvent> Events;
  bool Cancel = false;
  bool Running = false;
  // The sending thread sleeps on Wake; while it works it finds new events
  // when it looks next, so nobody pays a wake-up for them.
  bool Waiting = false;
  // While nothing is in flight and the sending thread waits for a timer:
  // until when (tick ms) and why; 0 otherwise. Read by Waiting().
  int64_t IdleUntilMs = 0;
  std::string IdleReason;
  // Published by the sending thread for Stats().
  TqorFCMBulkStats Stats;

  void Push(TEvent E) {
    bool wake;
    {
      std::lock_guard l(Lock);
      Events.push_back(std::move(E));
      // One wake-up until it looks: those after it find their events then.
      wake = Waiting;
      Waiting = false;
    }
    if (wake) Wake.notify_one();
  }
  void Push(std::vector<TEvent>& Batch) {
    if (Batch.empty()) return;
    bool wake;
    {
      std::lock_guard l(Lock);
      // Mostly nothing waits: the batch is taken whole, and the caller gets
      // the empty vector with its room.
      if (Events.empty())
        Events.swap(Batch);
      else
        for (auto& e : Batch) Events.push_back(std::move(e));
      // One wake-up until it looks: those after it find their events then.
      wake = Waiting;
      Waiting = false;
    }
    Batch.clear();
    if (wake) Wake.notify_one();
  }
};
