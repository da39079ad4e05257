#include "http/qorHTTP2_ConnectionState.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint8_t kEndings = TqorHTTP2ConnectionState::csEndedGraceful | TqorHTTP2ConnectionState::csEndedFailed;
constexpr uint8_t kEvery = kEndings | TqorHTTP2ConnectionState::csGoAway | TqorHTTP2ConnectionState::csDisconnected;

[[noreturn]] void Refuse(TqorHTTP2ConnectionState::TValue From, TqorHTTP2ConnectionState::TValue To) {
  std::fprintf(stderr, "HTTP/2 connection state: no move from \"%s\" to \"%s\"\n",
               TqorHTTP2ConnectionState::Name(From).c_str(), TqorHTTP2ConnectionState::Name(To).c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

TqorHTTP2Ending TqorHTTP2ConnectionState::Ending() const {
  const TValue v = Value();
  if (v & csEndedFailed) return heFailed;
  if (v & csEndedGraceful) return heGraceful;
  return heNone;
}

bool TqorHTTP2ConnectionState::Allowed(TValue From, TValue To) {
  if ((From | To) & ~kEvery) return false;
  if ((To & kEndings) == kEndings) return false;
  const uint8_t kept = From & ~kEndings;
  if ((To & kept) != kept) return false;
  return !(From & kEndings) || (To & kEndings);
}

TqorHTTP2ConnectionState::TValue TqorHTTP2ConnectionState::Move(const std::function<TValue(TValue)>& To) {
  TValue from = FValue.load();
  for (;;) {
    const TValue to = To(from);
    if (!Allowed(from, to)) {
      if (PELLUCAST_CHECK_CONNECTION_STATE) Refuse(from, to);
      return from;
    }
    if (to == from || FValue.compare_exchange_weak(from, to)) return from;
  }
}

TqorHTTP2ConnectionState::TValue TqorHTTP2ConnectionState::Add(TValue Facts) {
  return Move([Facts](TValue v) { return static_cast<TValue>(v | Facts); });
}

void TqorHTTP2ConnectionState::SetEnding(TqorHTTP2Ending How) {
  const uint8_t ending = How == heGraceful ? csEndedGraceful : How == heFailed ? csEndedFailed : 0;
  Move([ending](TValue v) { return static_cast<TValue>((v & ~kEndings) | ending); });
}

std::string TqorHTTP2ConnectionState::Name(TValue Value) {
  if (Value == csOpen) return "open";
  std::string name;
  const auto add = [&](TValue Fact, const char* Text) {
    if (!(Value & Fact)) return;
    if (!name.empty()) name += ", ";
    name += Text;
  };
  add(csGoAway, "going away");
  add(csEndedGraceful, "ended gracefully");
  add(csEndedFailed, "ended failed");
  add(csDisconnected, "disconnected");
  if (Value & ~kEvery) name += (name.empty() ? "" : ", ") + std::string("unknown ") + std::to_string(Value);
  return name;
}
