#include "emulator/emuFCM_Faults.h"

#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "common/qorFile.h"
#include "emulator/emuFCM_Message.h"

namespace emu {

namespace {

using Json = nlohmann::ordered_json;

bool IsCount(const Json& V) { return V.is_number_integer() && V.get<long long>() >= 0; }

double RandomShare() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace

bool emuParseFault(std::string_view Text, emuFault& F, std::string& Error) {
  const Json j = Json::parse(Text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    Error = "a fault is a JSON object such as {\"status\":503,\"retry_after\":\"10\"}";
    return false;
  }
  F = emuFault{};
  F.Text = j.dump();
  int kinds = 0;
  for (const auto& item : j.items()) {
    const std::string& k = item.key();
    const Json& v = item.value();
    auto bad = [&](const char* Want) {
      Error = "fault member \"" + k + "\" wants " + Want + ", got " + v.dump();
      return false;
    };
    if (k == "status") {
      ++kinds;
      F.Kind = emuFaultKind::Status;
      if (!v.is_number_integer() || (v != 500 && v != 503 && v != 429)) return bad("500, 503 or 429");
      F.Status = v.get<int>();
    } else if (k == "error") {
      ++kinds;
      F.Kind = emuFaultKind::Error;
      if (!v.is_string() || emuFcmErrorFor(v.get<std::string>()).Status == 0)
        return bad(
            "an FCM errorCode (UNREGISTERED, INVALID_ARGUMENT, SENDER_ID_MISMATCH, QUOTA_EXCEEDED, "
            "UNAVAILABLE, INTERNAL, THIRD_PARTY_AUTH_ERROR)");
      F.Error = v.get<std::string>();
    } else if (k == "reset" || k == "goaway") {
      ++kinds;
      F.Kind = k == "reset" ? emuFaultKind::Reset : emuFaultKind::GoAway;
      if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 0xFFFFFFFFLL)
        return bad("an HTTP/2 error code (0 NO_ERROR, 2 INTERNAL_ERROR, 7 REFUSED_STREAM, 11 ENHANCE_YOUR_CALM, ...)");
      F.Code = static_cast<uint32_t>(v.get<long long>());
    } else if (k == "drop" || k == "never") {
      ++kinds;
      F.Kind = k == "drop" ? emuFaultKind::Drop : emuFaultKind::Never;
      if (v != true) return bad("true");
    } else if (k == "trickle" || k == "hold_ms") {
      ++kinds;
      F.Kind = k == "trickle" ? emuFaultKind::Trickle : emuFaultKind::Hold;
      if (!IsCount(v) || (k == "trickle" && v == 0)) return bad("a positive number");
      F.Number = v.get<long long>();
    } else if (k == "date_offset") {
      ++kinds;
      F.Kind = emuFaultKind::DateOffset;
      if (!v.is_number_integer()) return bad("seconds, a whole number");
      F.Number = v.get<long long>();
    } else if (k == "retry_after") {
      if (v.is_number_integer() && v.get<long long>() >= 0)
        F.RetryAfter = std::to_string(v.get<long long>());
      else if (v.is_string() && !v.get<std::string>().empty())
        F.RetryAfter = v.get<std::string>();
      else
        return bad("seconds or an HTTP date");
    } else if (k == "last") {
      if (v.is_number_integer() && v.get<long long>() >= 0)
        F.Last = std::to_string(v.get<long long>());
      else if (v == "this" || v == "before")
        F.Last = v.get<std::string>();
      else
        return bad("\"this\", \"before\" or a stream number");
    } else if (k == "interval_ms") {
      if (!IsCount(v)) return bad("milliseconds");
      F.IntervalMs = v.get<long long>();
    } else if (k == "token") {
      if (!v.is_string() || v.get<std::string>().empty()) return bad("a device token");
      F.Token = v.get<std::string>();
    } else if (k == "on") {
      if (v == "send")
        F.On = emuFaultOn::Send;
      else if (v == "token")
        F.On = emuFaultOn::Token;
      else if (v == "iid")
        F.On = emuFaultOn::IID;
      else if (v == "credentials")
        F.On = emuFaultOn::Credentials;
      else if (v == "any")
        F.On = emuFaultOn::Any;
      else
        return bad("\"send\", \"token\", \"iid\", \"credentials\" or \"any\"");
    } else if (k == "from_stream") {
      if (!IsCount(v)) return bad("a stream number");
      F.FromStream = v.get<long long>();
    } else if (k == "skip" || k == "count") {
      if (!IsCount(v)) return bad("a count");
      (k == "skip" ? F.Skip : F.Count) = v.get<long long>();
    } else if (k == "share") {
      if (!v.is_number() || v.get<double>() <= 0 || v.get<double>() > 1) return bad("a share above 0, at most 1");
      F.Share = v.get<double>();
    } else if (k != "id") {
      Error = "unknown fault member \"" + k + "\"";
      return false;
    }
  }
  if (kinds != 1) {
    Error = kinds == 0 ? "a fault needs one of status, error, reset, goaway, drop, never, trickle, date_offset, hold_ms"
                       : "a fault has one of status, error, reset, goaway, drop, never, trickle, date_offset, hold_ms";
    return false;
  }
  if (!F.RetryAfter.empty() && F.Kind != emuFaultKind::Status) {
    Error = "retry_after goes with status 429 or 503";
    return false;
  }
  return true;
}

std::shared_ptr<const emuFaultTable::List> emuFaultTable::Snapshot() const {
  std::lock_guard lock(FLock);
  return FList;
}

void emuFaultTable::Add(emuFault F) {
  std::lock_guard lock(FLock);
  auto next = std::make_shared<List>(*FList);
  next->push_back(std::make_shared<const emuFault>(std::move(F)));
  FList = std::move(next);
  FAny.store(true, std::memory_order_release);
}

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
    if (f->Count > 0 && f->Used->load(std::memory_order_relaxed) >= f->Count) continue;
    if (f->Seen->fetch_add(1, std::memory_order_relaxed) < f->Skip) continue;
    if (f->Share < 1.0 && RandomShare() >= f->Share) continue;
    if (f->Count > 0 && f->Used->fetch_add(1, std::memory_order_relaxed) >= f->Count) continue;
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
    e["id"] = ++id;
    e["fault"] = Json::parse(f->Text);
    e["seen"] = f->Seen->load();
    e["used"] = f->Used->load();
    out.push_back(std::move(e));
  }
  return out.dump();
}

void emuFaultTable::LoadFile(const std::string& File) {
  const std::string text = qorReadWholeFile(File);
  size_t line = 0, start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++line;
    const std::string_view l(text.data() + start, end - start);
    start = end + 1;
    if (l.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    emuFault f;
    std::string error;
    if (!emuParseFault(l, f, error))
      throw std::runtime_error("Faults file \"" + File + "\", line " + std::to_string(line) + ": " + error);
    Add(std::move(f));
  }
}

}  // namespace emu
