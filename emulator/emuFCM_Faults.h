// Faults on demand. Each fault is one JSON object (a line of --faults FILE,
// or the body of the control API's POST /faults):
//
//   what it does (exactly one):
//     {"status": 500}                          INTERNAL
//     {"status": 503, "retry_after": "30"}     UNAVAILABLE, Retry-After when given
//     {"status": 429[, "retry_after": "10"]}   QUOTA_EXCEEDED, with or without Retry-After
//     {"error": "UNREGISTERED"}                FCM's reply for that errorCode (INVALID_ARGUMENT,
//                                              SENDER_ID_MISMATCH, THIRD_PARTY_AUTH_ERROR, ...)
//     {"reset": 7}                             RST_STREAM with that code (HTTP/1.1: connection closed)
//     {"goaway": 0, "last": "before"}          GOAWAY; last stream "this" (default), "before" or a number;
//                                              the streams it covers are still answered
//     {"drop": true}                           the connection closed after the request was read
//     {"never": true}                          no reply at all
//     {"trickle": 1, "interval_ms": 100}       the reply written that many bytes at a time
//     {"date_offset": -3600}                   the reply's Date header that many seconds off
//     {"hold_ms": 500}                         the reply held that long
//   which requests it takes (all optional):
//     "token": "T"       sends to that device token only
//     "on": "send"       "send" (default), "token" (the token endpoint), "iid", or "any"
//     "skip": N          lets the first N matching requests pass
//     "count": N         applies N times, then is spent (default: every matching request)
//     "share": 0.25      applies to that share of the matching requests, at random
//     "from_stream": N   only requests on HTTP/2 streams N and above
//
// The first fault that takes a request answers it. The table is read without
// a lock: a change replaces it whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

enum class emuFaultKind { Status, Error, Reset, GoAway, Drop, Never, Trickle, DateOffset, Hold };
enum class emuFaultOn { Send, Token, IID, Credentials, Any };

struct emuFault {
  emuFaultKind Kind = emuFaultKind::Status;
  emuFaultOn On = emuFaultOn::Send;
  std::string Token;
  long long Skip = 0, Count = 0;
  long long FromStream = 0;
  double Share = 1.0;
  int Status = 0;
  std::string Error;
  std::string RetryAfter;  // empty: no Retry-After field
  uint32_t Code = 0;
  std::string Last = "this";  // GoAway: "this", "before" or a stream number
  long long Number = 0;       // trickle bytes, date offset seconds, hold milliseconds
  long long IntervalMs = 100;
  std::string Text;  // as given, for the control API's list
  // Shared by the table's copies, so that a count holds across changes.
  std::shared_ptr<std::atomic<long long>> Seen = std::make_shared<std::atomic<long long>>(0);
  std::shared_ptr<std::atomic<long long>> Used = std::make_shared<std::atomic<long long>>(0);
};

// One fault from its JSON text; an error text (naming the bad member) in Error.
bool emuParseFault(std::string_view Json, emuFault& Out, std::string& Error);

class emuFaultTable {
 public:
  void Add(emuFault F);
  void Clear();
  // The fault that takes a request of kind On to Token on Stream, or nullptr.
  std::shared_ptr<const emuFault> Take(emuFaultOn On, std::string_view Token, int32_t Stream) const;
  // [{"id":..., "fault": <as given>, "seen": N, "used": N}, ...]
  std::string ListJson() const;
  // Loads a JSON-lines file; throws std::runtime_error naming the file and line.
  void LoadFile(const std::string& File);

 private:
  using List = std::vector<std::shared_ptr<const emuFault>>;
  std::shared_ptr<const List> Snapshot() const;
  std::atomic<bool> FAny{false};
  // Guards the pointer, not the rules: held for a copy only, and only while
  // faults are set (FAny). libstdc++ 12's atomic shared_ptr would do without
  // it, but ThreadSanitizer cannot see through its lock bit.
  mutable std::mutex FLock;
  std::shared_ptr<const List> FList = std::make_shared<List>();
};

}  // namespace emu
