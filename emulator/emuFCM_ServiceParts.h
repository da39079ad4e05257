// What the service's sources share: the service class, its device table,
// rate windows and count slots, and the small reply helpers. Private to the
// emulator's FCM library.
//
// Shared state on the send path is sharded or atomic: device tokens and
// issued access tokens in 64 shards under shared locks, the rates as atomic
// per-minute windows, the counts in per-thread slots summed when read, the
// faults as a table swapped whole. Records are off unless asked for.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "emulator/emuFCM.h"
#include "emulator/emuFCM_Auth.h"
#include "emulator/emuFCM_Faults.h"
#include "emulator/emuFCM_Message.h"
#include "emulator/emuFCM_Records.h"

namespace emu::svc {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kSendPrefix = "/v1/projects/";
inline constexpr std::string_view kSendSuffix = "/messages:send";
inline constexpr const char* kFcmType = "application/json; charset=UTF-8";

inline long long Seconds(Clock::time_point T) {
  return std::chrono::duration_cast<std::chrono::seconds>(T.time_since_epoch()).count();
}
std::string HttpDate(Clock::time_point T);
std::string DayOf(Clock::time_point T);
inline std::string_view PathOnly(std::string_view P) { return P.substr(0, P.find('?')); }
// A path segment's percent escapes decoded ("+" stays).
std::string PercentDecode(std::string_view S);

inline std::string HeaderValue(const Fields& H, std::string_view Name) {
  for (const auto& [n, v] : H)
    if (n == Name) return v;
  return {};
}

inline emuReply JsonReply(int Status, std::string Body, const char* Type = kFcmType) {
  emuReply r;
  r.Status = Status;
  r.Headers.emplace_back("content-type", Type);
  r.Body = std::move(Body);
  return r;
}
emuReply ControlReply(int Status, const Json& Body);
emuReply ControlError(int Status, const std::string& Text);

// A per-minute window: it opens with the first request and lasts a minute;
// the first request after that opens the next.
class MinuteWindow {
 public:
  // True when one more fits into Limit; RetryAfter gets the seconds until the window closes.
  bool Take(long long Limit, Clock::time_point Now, long long& RetryAfter) {
    const long long s = Seconds(Now);
    long long start = FStart.load(std::memory_order_relaxed);
    if ((start == 0 || s - start >= 60 || s < start) &&
        FStart.compare_exchange_strong(start, s, std::memory_order_relaxed)) {
      FCount.store(0, std::memory_order_relaxed);
      start = s;
    }
    if (FCount.fetch_add(1, std::memory_order_relaxed) < Limit) return true;
    RetryAfter = std::max(1LL, start + 60 - s);
    return false;
  }
  void Reset() {
    FStart.store(0);
    FCount.store(0);
  }

 private:
  alignas(64) std::atomic<long long> FStart{0};
  std::atomic<long long> FCount{0};
};

struct Device {
  std::string App = "com.example.app", Platform = "ANDROID";
  std::map<std::string, std::string> Topics;  // name -> the date it was added
  long long RateStart = 0, RateCount = 0;     // the device's own minute window
};

// The error codes counted by name.
inline constexpr std::string_view kErrorNames[] = {
    "UNREGISTERED",      "INVALID_ARGUMENT",   "QUOTA_EXCEEDED",         "UNAVAILABLE", "INTERNAL", "UNAUTHENTICATED",
    "PERMISSION_DENIED", "SENDER_ID_MISMATCH", "THIRD_PARTY_AUTH_ERROR", "NOT_FOUND"};
inline constexpr size_t kErrorCount = std::size(kErrorNames);

struct alignas(64) CountSlot {
  std::atomic<uint64_t> Requests{0}, Delivered{0}, Validated{0}, Tokens{0}, Faults{0};
  std::array<std::atomic<uint64_t>, 600> ByStatus{};
  std::array<std::atomic<uint64_t>, kErrorCount> ByError{};
};

// What a route step fills in besides the reply.
struct RouteOut {
  std::string& Kind;
  std::string& Outcome;
  emuTokenOrigin& Origin;
};

// One control request: the request and its body (an empty object when none).
struct ControlCall {
  const emuRequest& R;
  const Json& Body;
};

class FCMService final : public emuService {
 public:
  explicit FCMService(const emuServiceOptions& O);
  emuReply Handle(const emuRequest& R) override;
  emuReply Control(const emuRequest& R) override;
  emuReply Metadata(const emuRequest& R) override;
  void SetTransport(emuTransportControl C) override {
    std::lock_guard lock(FTransportLock);
    FTransport = std::move(C);
  }

 private:
  static constexpr size_t kShards = 64;
  struct alignas(64) DeviceShard {
    mutable std::shared_mutex Lock;
    std::unordered_map<std::string, Device> Devices;
  };
  DeviceShard& ShardOf(std::string_view T) { return FDevices[std::hash<std::string_view>{}(T) % kShards]; }

  // Construction: the files it was asked to make and to read.
  void LoadCredentials(const emuServiceOptions& O);
  void LoadDevices(const std::string& File);

  // Routing (emuFCM_Service.cpp): each step answers the paths it owns, or
  // gives nothing and the next is asked.
  emuReply Route(const emuRequest& R, RouteOut Out);
  std::optional<emuReply> RouteSend(const emuRequest& R, std::string_view Path, RouteOut Out);
  std::optional<emuReply> RouteSubscription(const emuRequest& R, std::string_view Path, RouteOut Out);
  std::optional<emuReply> RouteToken(const emuRequest& R, std::string_view Path, RouteOut Out);
  std::optional<emuReply> RouteSignIn(const emuRequest& R, std::string_view Path, RouteOut Out);
  std::optional<emuReply> RouteIID(const emuRequest& R, std::string_view Path, RouteOut Out);
  // IAM Credentials and STS (emuFCM_Credentials.cpp).
  std::optional<emuReply> RouteCredentials(const emuRequest& R, std::string_view Path, RouteOut Out);
  // The reply of a fault on On that takes R (with FCM's error bodies when
  // Fcm), or nothing.
  std::optional<emuReply> TakeFault(emuFaultOn On, const emuRequest& R, bool Fcm, std::string& Outcome);
  // Answers R, counts it and records it.
  emuReply Finish(const emuRequest& R, emuReply Reply, const std::string& Kind, const std::string& Outcome,
                  const emuTokenOrigin& Origin);
  emuReply FaultReply(const emuFault& F, const emuRequest& R, bool Fcm);

  // FCM send (emuFCM_Send.cpp). Origin: the origin of the bearer the request
  // carried, when it was one of ours.
  emuReply Send(const emuRequest& R, std::string_view Project, std::string& Outcome, emuTokenOrigin& Origin);
  emuReply Accept(const emuRequest& R, const emuMessageCheck& Check, std::string_view Project, std::string& Outcome,
                  emuTokenOrigin& Origin);
  // The bearer's refusal (401 or 403), or nothing when it may send for Project.
  std::optional<emuReply> CheckSender(const emuRequest& R, std::string_view Project, std::string& Outcome,
                                      emuTokenOrigin& Origin);
  // The project quota's 429, the message's refusal, an unknown device, or the
  // device's or topic rate's 429; nothing when it may be delivered.
  std::optional<emuReply> CheckDelivery(const emuRequest& R, const emuMessageCheck& Check, std::string& Outcome);
  emuReply Delivered(const emuRequest& R, const emuMessageCheck& Check, std::string_view Project, std::string& Outcome);
  // A fault that lets the send be answered shapes its reply.
  void Shape(emuReply& Reply, const emuFault& F, bool Covered, const emuRequest& R);
  emuReply FcmError(std::string_view Code, std::string& Outcome, long long RetryAfter = -1);
  bool KnownDevice(const std::string& Token);
  bool DeviceRateOk(const std::string& Token, Clock::time_point Now, long long& RetryAfter);
  std::string NewMessageId(Clock::time_point Now);

  // Instance ID and the send API's topic subscriptions (emuFCM_Topics.cpp).
  emuReply IID(const emuRequest& R, std::string_view Path, std::string& Outcome);
  emuReply IIDInfo(const emuRequest& R, std::string_view Path, std::string& Outcome);
  emuReply IIDBatch(const emuRequest& R, std::string_view Path, std::string& Outcome);
  emuReply Subscription(const emuRequest& R, std::string_view Project, std::string_view Rest, std::string& Outcome);
  // Adds or removes Topic for Token; false when the device is unknown.
  bool SetTopic(const std::string& Token, const std::string& Topic, bool Add, Clock::time_point Now);
  // A device from its JSON; its topics count as added on Now's day.
  void AddDevice(const Json& D, const std::string& Where, Clock::time_point Now);

  // Counts (emuFCM_Service.cpp).
  CountSlot& Slot();
  void CountReply(const emuReply& Reply, int32_t Stream, const std::string& Outcome);
  std::string CountsJson() const;
  void ResetCounts();

  // The control API (emuFCM_Control.cpp), one handler per request.
  using ControlHandler = emuReply (FCMService::*)(const ControlCall&);
  struct ControlRoute {
    std::string_view Method, Path;
    ControlHandler Handler;
  };
  static std::span<const ControlRoute> ControlRoutes();
  emuReply CtlHealth(const ControlCall& C);
  emuReply CtlCounts(const ControlCall& C);
  emuReply CtlReset(const ControlCall& C);
  emuReply CtlDevices(const ControlCall& C);
  emuReply CtlAddDevices(const ControlCall& C);
  emuReply CtlRemoveDevices(const ControlCall& C);
  emuReply CtlFaults(const ControlCall& C);
  emuReply CtlAddFaults(const ControlCall& C);
  emuReply CtlClearFaults(const ControlCall& C);
  emuReply CtlRecords(const ControlCall& C);
  emuReply CtlSetRecords(const ControlCall& C);
  emuReply CtlRates(const ControlCall& C);
  emuReply CtlSetRates(const ControlCall& C);
  emuReply CtlGoAway(const ControlCall& C);
  emuReply CtlLatency(const ControlCall& C);
  emuReply CtlIdleTimeout(const ControlCall& C);
  emuReply CtlConnections(const ControlCall& C);
  emuReply CtlConnectionRecords(const ControlCall& C);
  // The credentials' controls (emuFCM_Credentials.cpp).
  emuReply CtlSignIn(const ControlCall& C);
  emuReply CtlAccessToken(const ControlCall& C);
  emuReply CtlExpireTokens(const ControlCall& C);
  emuReply CtlCredentials(const ControlCall& C);
  emuReply CtlSetCredentials(const ControlCall& C);
  // The transport's command Member, read under its lock.
  template <typename M>
  auto Transport(M emuTransportControl::*Member) {
    std::lock_guard lock(FTransportLock);
    return FTransport.*Member;
  }

  emuServiceOptions FOptions;
  emuAuth FAuth;
  emuFaultTable FFaults;
  std::vector<std::string> FProjects;  // empty: any
  std::atomic<bool> FAcceptAny;
  std::atomic<bool> FRequireQuotaProject;
  std::array<DeviceShard, kShards> FDevices;
  MinuteWindow FQuota, FTopicRate;
  std::atomic<long long> FQuotaLimit, FDeviceLimit, FTopicLimit;  // per minute, 0 for none; the control API sets them
  std::array<CountSlot, 16> FCounts;
  emuRecords FRecords;
  std::mutex FTransportLock;
  emuTransportControl FTransport;
};

}  // namespace emu::svc
