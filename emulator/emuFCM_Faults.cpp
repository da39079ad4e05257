/*
 * Turns fault descriptions in JSON into emuFault values and picks the one that answers a request.
 * emuParseFault sends each member of the object through kFaultMembers to a step that checks and
 * stores it. The table keeps the parsed faults in a list that is replaced on a change and not
 * edited, so Take and ListJson walk a snapshot without holding the lock. The hit counters are
 * atomics shared through pointers, which lets them go on counting while lists come and go.
 */
#include "emulator/emuFCM_Faults.h"

#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "common/qorFile.h"
#include "emulator/emuFCM_Message.h"

namespace emu {

namespace {

using Json = nlohmann::ordered_json;

// 3.0 is refused, being a float in JSON. An integer too large for long long turns negative in the
// conversion and is refused too.
bool IsCount(const Json& V) { return V.is_number_integer() && V.get<long long>() >= 0; }

// In [0, 1), so a share of 1 would take every draw. One generator per thread keeps requests from
// contending for a lock.
double RandomShare() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// Each member's step takes its value into the fault and gives what it wants
// instead when the value does not fit (nullptr when it does).
using MemberStep = const char* (*)(std::string_view K, const Json& V, emuFault& F);

// Kind is set before the value is checked, here and in the other steps; a refused value leaves F
// half filled.
const char* TakeStatus(std::string_view, const Json& V, emuFault& F) {
  F.Kind = emuFaultKind::Status;
  if (!V.is_number_integer() || (V != 500 && V != 503 && V != 429)) return "500, 503 or 429";
  F.Status = V.get<int>();
  return nullptr;
}

// A Status of 0 from emuFcmErrorFor marks a name that it does not know.
const char* TakeError(std::string_view, const Json& V, emuFault& F) {
  F.Kind = emuFaultKind::Error;
  if (!V.is_string() || emuFcmErrorFor(V.get<std::string>()).Status == 0)
    return "an FCM errorCode (UNREGISTERED, INVALID_ARGUMENT, SENDER_ID_MISMATCH, QUOTA_EXCEEDED, "
           "UNAVAILABLE, INTERNAL, THIRD_PARTY_AUTH_ERROR)";
  F.Error = V.get<std::string>();
  return nullptr;
}

// "reset" and "goaway".
const char* TakeCode(std::string_view K, const Json& V, emuFault& F) {
  F.Kind = K == "reset" ? emuFaultKind::Reset : emuFaultKind::GoAway;
  // HTTP/2 error codes have 32 bits: 4294967296 is refused here, where the cast below would make
  // it 0.
  if (!V.is_number_integer() || V.get<long long>() < 0 || V.get<long long>() > 0xFFFFFFFFLL)
    return "an HTTP/2 error code (0 NO_ERROR, 2 INTERNAL_ERROR, 7 REFUSED_STREAM, 11 ENHANCE_YOUR_CALM, ...)";
  F.Code = static_cast<uint32_t>(V.get<long long>());
  return nullptr;
}

// "drop" and "never".
const char* TakeFlag(std::string_view K, const Json& V, emuFault& F) {
  F.Kind = K == "drop" ? emuFaultKind::Drop : emuFaultKind::Never;
  // Compared as JSON, so false, 1 and "true" are all refused.
  return V != true ? "true" : nullptr;
}

// "trickle" and "hold_ms".
const char* TakeNumber(std::string_view K, const Json& V, emuFault& F) {
  F.Kind = K == "trickle" ? emuFaultKind::Trickle : emuFaultKind::Hold;
  // hold_ms may be 0, but trickle may not: writing zero bytes at a time makes no progress.
  if (!IsCount(V) || (K == "trickle" && V == 0)) return "a positive number";
  F.Number = V.get<long long>();
  return nullptr;
}

// Negative offsets are allowed. Number is shared with trickle and hold_ms, which works because a
// fault has one kind only.
const char* TakeDateOffset(std::string_view, const Json& V, emuFault& F) {
  F.Kind = emuFaultKind::DateOffset;
  if (!V.is_number_integer()) return "seconds, a whole number";
  F.Number = V.get<long long>();
  return nullptr;
}

const char* TakeRetryAfter(std::string_view, const Json& V, emuFault& F) {
  // A number becomes text, 10 giving "10"; a string is kept as given, with no check that it is a
  // date. An empty one is refused, since empty means no header.
  if (V.is_number_integer() && V.get<long long>() >= 0)
    F.RetryAfter = std::to_string(V.get<long long>());
  else if (V.is_string() && !V.get<std::string>().empty())
    F.RetryAfter = V.get<std::string>();
  else
    return "seconds or an HTTP date";
  return nullptr;
}

const char* TakeLast(std::string_view, const Json& V, emuFault& F) {
  if (V.is_number_integer() && V.get<long long>() >= 0)
    F.Last = std::to_string(V.get<long long>());
  else if (V == "this" || V == "before")
    F.Last = V.get<std::string>();
  else
    return "\"this\", \"before\" or a stream number";
  return nullptr;
}

const char* TakeInterval(std::string_view, const Json& V, emuFault& F) {
  if (!IsCount(V)) return "milliseconds";
  F.IntervalMs = V.get<long long>();
  return nullptr;
}

const char* TakeToken(std::string_view, const Json& V, emuFault& F) {
  // Empty is refused because Take reads an empty Token as no filter.
  if (!V.is_string() || V.get<std::string>().empty()) return "a device token";
  F.Token = V.get<std::string>();
  return nullptr;
}

const char* TakeOn(std::string_view, const Json& V, emuFault& F) {
  static constexpr std::pair<std::string_view, emuFaultOn> kOn[] = {{"send", emuFaultOn::Send},
                                                                    {"token", emuFaultOn::Token},
                                                                    {"iid", emuFaultOn::IID},
                                                                    {"credentials", emuFaultOn::Credentials},
                                                                    {"any", emuFaultOn::Any}};
  // A value that is not a string equals none of the names and falls through to the refusal.
  for (const auto& [name, on] : kOn)
    if (V == name) {
      F.On = on;
      return nullptr;
    }
  return "\"send\", \"token\", \"iid\", \"credentials\" or \"any\"";
}

const char* TakeFromStream(std::string_view, const Json& V, emuFault& F) {
  if (!IsCount(V)) return "a stream number";
  F.FromStream = V.get<long long>();
  return nullptr;
}

// "skip" and "count".
const char* TakeCount(std::string_view K, const Json& V, emuFault& F) {
  // A count of 0 is accepted and means no limit, the same as leaving it out.
  if (!IsCount(V)) return "a count";
  (K == "skip" ? F.Skip : F.Count) = V.get<long long>();
  return nullptr;
}

const char* TakeShare(std::string_view, const Json& V, emuFault& F) {
  // Any JSON number will do, so the integer 1 is taken as well as 0.25.
  if (!V.is_number() || V.get<double>() <= 0 || V.get<double>() > 1) return "a share above 0, at most 1";
  F.Share = V.get<double>();
  return nullptr;
}

struct FaultMember {
  std::string_view Name;
  bool Kind;  // says what the fault does: a fault has exactly one such member
  MemberStep Step;
};

// The one list of accepted names. A new member of a kind also has to go into the two texts at the
// end of emuParseFault.
constexpr FaultMember kFaultMembers[] = {
    {"status", true, TakeStatus},
    {"error", true, TakeError},
    {"reset", true, TakeCode},
    {"goaway", true, TakeCode},
    {"drop", true, TakeFlag},
    {"never", true, TakeFlag},
    {"trickle", true, TakeNumber},
    {"hold_ms", true, TakeNumber},
    {"date_offset", true, TakeDateOffset},
    {"retry_after", false, TakeRetryAfter},
    {"last", false, TakeLast},
    {"interval_ms", false, TakeInterval},
    {"token", false, TakeToken},
    {"on", false, TakeOn},
    {"from_stream", false, TakeFromStream},
    {"skip", false, TakeCount},
    {"count", false, TakeCount},
    {"share", false, TakeShare},
};

const FaultMember* FindFaultMember(std::string_view K) {
  for (const FaultMember& m : kFaultMembers)
    if (m.Name == K) return &m;
  return nullptr;
}

}  // namespace

// On false, Error is set and F may hold part of the fault, so the caller must drop it.
bool emuParseFault(std::string_view Text, emuFault& F, std::string& Error) {
  // Without exceptions: bad JSON comes back as a discarded value.
  const Json j = Json::parse(Text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    Error = "a fault is a JSON object such as {\"status\":503,\"retry_after\":\"10\"}";
    return false;
  }
  F = emuFault{};
  // Rewritten on one line, in the given member order, which ordered_json keeps.
  F.Text = j.dump();
  int kinds = 0;
  for (const auto& item : j.items()) {
    const std::string& k = item.key();
    if (k == "id") continue;  // the control API's list gives it back
    const FaultMember* member = FindFaultMember(k);
    if (member == nullptr) {
      Error = "unknown fault member \"" + k + "\"";
      return false;
    }
    if (member->Kind) ++kinds;
    if (const char* want = member->Step(k, item.value(), F)) {
      Error = "fault member \"" + k + "\" wants " + want + ", got " + item.value().dump();
      return false;
    }
  }
  // {"status":503,"reset":7} counts two kinds and is refused.
  if (kinds != 1) {
    Error = kinds == 0 ? "a fault needs one of status, error, reset, goaway, drop, never, trickle, date_offset, hold_ms"
                       : "a fault has one of status, error, reset, goaway, drop, never, trickle, date_offset, hold_ms";
    return false;
  }
  // Waits for the end of the loop, as retry_after may stand before the member that sets Kind.
  if (!F.RetryAfter.empty() && F.Kind != emuFaultKind::Status) {
    Error = "retry_after goes with status 429 or 503";
    return false;
  }
  return true;
}

// The copied pointer keeps its list alive for the reader after a change has replaced it.
std::shared_ptr<const emuFaultTable::List> emuFaultTable::Snapshot() const {
  std::lock_guard lock(FLock);
  return FList;
}

void emuFaultTable::Add(emuFault F) {
  // Held from the copy to the swap; otherwise two calls at once could start from the same list and
  // one fault would be lost.
  std::lock_guard lock(FLock);
  auto next = std::make_shared<List>(*FList);
  next->push_back(std::make_shared<const emuFault>(std::move(F)));
  FList = std::move(next);
  FAny.store(true, std::memory_order_release);
}

// A Take already under way finishes on the old list and may still return one of its faults.
void emuFaultTable::Clear() {
  std::lock_guard lock(FLock);
  FList = std::make_shared<List>();
  FAny.store(false, std::memory_order_release);
}

std::shared_ptr<const emuFault> emuFaultTable::Take(emuFaultOn On, std::string_view Token, int32_t Stream) const {
  if (!FAny.load(std::memory_order_acquire)) return nullptr;  // the send path without faults: no lock
  const auto list = Snapshot();
  for (const auto& f : *list) {
    if (f->On != emuFaultOn::Any && f->On != On) continue;
    if (!f->Token.empty() && f->Token != Token) continue;
    if (Stream < f->FromStream) continue;
    // A spent fault is passed over before Seen counts the request.
    if (f->Count > 0 && f->Used->load(std::memory_order_relaxed) >= f->Count) continue;
    // fetch_add gives the value before: with skip 2, requests that see 0 and 1 pass and the third,
    // seeing 2, goes on.
    if (f->Seen->fetch_add(1, std::memory_order_relaxed) < f->Skip) continue;
    if (f->Share < 1.0 && RandomShare() >= f->Share) continue;
    // Settles the race for the last use: two threads may both pass the check above, but only one
    // gets a value below Count. Used can therefore end above Count.
    if (f->Count > 0 && f->Used->fetch_add(1, std::memory_order_relaxed) >= f->Count) continue;
    // Without a limit, Used serves the list only.
    if (f->Count == 0) f->Used->fetch_add(1, std::memory_order_relaxed);
    return f;
  }
  return nullptr;
}

std::string emuFaultTable::ListJson() const {
  const auto list = Snapshot();
  Json out = Json::array();
  size_t id = 0;
  for (const auto& f : *list) {
    Json e;
    // The position in the list, from 1, not a lasting identifier.
    e["id"] = ++id;
    e["fault"] = Json::parse(f->Text);
    e["seen"] = f->Seen->load();
    e["used"] = f->Used->load();
    out.push_back(std::move(e));
  }
  return out.dump();
}

// Faults are added as they are read, so those before a bad line stay in the table when this
// throws.
void emuFaultTable::LoadFile(const std::string& File) {
  const std::string text = qorReadWholeFile(File);
  size_t line = 0, start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++line;
    const std::string_view l(text.data() + start, end - start);
    start = end + 1;
    // Blank lines are skipped but counted, so the number in an error matches the file.
    if (l.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    emuFault f;
    std::string error;
    if (!emuParseFault(l, f, error))
      throw std::runtime_error("Faults file \"" + File + "\", line " + std::to_string(line) + ": " + error);
    Add(std::move(f));
  }
}

}  // namespace emu
