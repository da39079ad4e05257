// The control API on the loopback port: JSON over HTTP/1.1, one handler per
// method and path (README.md lists them). The credentials' handlers are in
// emuFCM_Credentials.cpp.
#include <array>

#include "common/qorMask.h"
#include "emulator/emuFCM_ServiceParts.h"

namespace emu::svc {

std::span<const FCMService::ControlRoute> FCMService::ControlRoutes() {
  static constexpr std::array<ControlRoute, 24> kRoutes{{
      {"GET", "/health", &FCMService::CtlHealth},
      {"GET", "/counts", &FCMService::CtlCounts},
      {"POST", "/reset", &FCMService::CtlReset},
      {"GET", "/devices", &FCMService::CtlDevices},
      {"POST", "/devices", &FCMService::CtlAddDevices},
      {"POST", "/devices/remove", &FCMService::CtlRemoveDevices},
      {"GET", "/faults", &FCMService::CtlFaults},
      {"POST", "/faults", &FCMService::CtlAddFaults},
      {"DELETE", "/faults", &FCMService::CtlClearFaults},
      {"POST", "/faults/clear", &FCMService::CtlClearFaults},
      {"GET", "/records", &FCMService::CtlRecords},
      {"POST", "/records", &FCMService::CtlSetRecords},
      {"POST", "/access-tokens", &FCMService::CtlAccessToken},
      {"GET", "/rates", &FCMService::CtlRates},
      {"POST", "/rates", &FCMService::CtlSetRates},
      {"POST", "/signin", &FCMService::CtlSignIn},
      {"GET", "/credentials", &FCMService::CtlCredentials},
      {"POST", "/credentials", &FCMService::CtlSetCredentials},
      {"POST", "/expire-tokens", &FCMService::CtlExpireTokens},
      {"POST", "/goaway", &FCMService::CtlGoAway},
      {"POST", "/latency", &FCMService::CtlLatency},
      {"POST", "/idle-timeout", &FCMService::CtlIdleTimeout},
      {"GET", "/connections", &FCMService::CtlConnections},
      {"GET", "/connections/records", &FCMService::CtlConnectionRecords},
  }};
  return kRoutes;
}

emuReply FCMService::Control(const emuRequest& R) {
  const std::string_view path = PathOnly(R.Path);
  const Json body = R.Body.empty() ? Json::object() : Json::parse(R.Body, nullptr, false);
  if (R.Method != "GET" && body.is_discarded())
    return ControlError(400, "the body is not JSON: see emulator/README.md");
  for (const ControlRoute& route : ControlRoutes())
    if (route.Method == R.Method && route.Path == path) return (this->*route.Handler)(ControlCall{R, body});
  return ControlError(404, "no control " + std::string(R.Method) + " " + std::string(path) +
                               ": see emulator/README.md for the control API");
}

emuReply FCMService::CtlHealth(const ControlCall&) { return ControlReply(200, Json{{"ok", true}}); }

emuReply FCMService::CtlCounts(const ControlCall&) { return JsonReply(200, CountsJson(), "application/json"); }

emuReply FCMService::CtlReset(const ControlCall&) {
  ResetCounts();
  FFaults.Clear();
  FRecords.Clear();
  FQuota.Reset();
  FTopicRate.Reset();
  for (auto& s : FDevices) {
    std::unique_lock lock(s.Lock);
    for (auto& [_, d] : s.Devices) d.RateStart = 0, d.RateCount = 0;
  }
  if (const auto clear = Transport(&emuTransportControl::ClearConnectionRecords)) clear();
  return ControlReply(200, Json{{"reset", true}});
}

emuReply FCMService::CtlDevices(const ControlCall&) {
  Json list = Json::array();
  for (const auto& s : FDevices) {
    std::shared_lock lock(s.Lock);
    for (const auto& [t, d] : s.Devices) {
      Json topics = Json::array();
      for (const auto& [name, _] : d.Topics) topics.push_back(name);
      list.push_back(Json{{"token", t}, {"app", d.App}, {"platform", d.Platform}, {"topics", topics}});
    }
  }
  return ControlReply(200, Json{{"accept_any", FAcceptAny.load()}, {"devices", list}});
}

emuReply FCMService::CtlAddDevices(const ControlCall& C) {
  const Json& body = C.Body;
  if (!body.is_object()) return ControlError(400, "want {\"devices\":[{\"token\":...}], \"accept_any\":bool}");
  try {
    if (body.contains("accept_any")) {
      if (!body["accept_any"].is_boolean()) return ControlError(400, "accept_any wants true or false");
      FAcceptAny = body["accept_any"].get<bool>();
    }
    size_t n = 0;
    if (body.contains("devices")) {
      if (!body["devices"].is_array()) return ControlError(400, "devices wants an array");
      for (const auto& d : body["devices"])
        AddDevice(d.is_string() ? Json{{"token", d}} : d, "devices[" + std::to_string(n++) + "]", C.R.Received);
    }
    return ControlReply(200, Json{{"added", n}, {"accept_any", FAcceptAny.load()}});
  } catch (const std::runtime_error& e) {
    return ControlError(400, e.what());
  }
}

emuReply FCMService::CtlRemoveDevices(const ControlCall& C) {
  const Json& body = C.Body;
  if (!body.is_object() || !body.contains("tokens") || !body["tokens"].is_array())
    return ControlError(400, "want {\"tokens\":[\"...\"]}");
  size_t n = 0;
  for (const auto& t : body["tokens"]) {
    if (!t.is_string()) continue;
    DeviceShard& s = ShardOf(t.get<std::string>());
    std::unique_lock lock(s.Lock);
    n += s.Devices.erase(t.get<std::string>());
  }
  return ControlReply(200, Json{{"removed", n}});
}

emuReply FCMService::CtlFaults(const ControlCall&) {
  return JsonReply(200, FFaults.ListJson() + "\n", "application/json");
}

emuReply FCMService::CtlAddFaults(const ControlCall& C) {
  const Json& body = C.Body;
  const Json list = body.is_object() && body.contains("faults") ? body["faults"] : Json::array({body});
  if (!list.is_array()) return ControlError(400, "faults wants an array of faults");
  std::vector<emuFault> parsed;
  for (const auto& f : list) {
    emuFault fault;
    std::string error;
    if (!emuParseFault(f.dump(), fault, error)) return ControlError(400, error);
    parsed.push_back(std::move(fault));
  }
  for (auto& f : parsed) FFaults.Add(std::move(f));
  return ControlReply(200, Json{{"added", parsed.size()}});
}

emuReply FCMService::CtlClearFaults(const ControlCall&) {
  FFaults.Clear();
  return ControlReply(200, Json{{"cleared", true}});
}

emuReply FCMService::CtlRecords(const ControlCall&) { return JsonReply(200, FRecords.Lines(), "application/x-ndjson"); }

emuReply FCMService::CtlSetRecords(const ControlCall& C) {
  const Json& body = C.Body;
  if (!body.is_object() || !body.contains("enabled") || !body["enabled"].is_boolean())
    return ControlError(400, "want {\"enabled\":true|false}");
  FRecords.SetEnabled(body["enabled"].get<bool>());
  return ControlReply(200, Json{{"enabled", FRecords.Enabled()}});
}

emuReply FCMService::CtlRates(const ControlCall&) {
  return ControlReply(
      200, Json{{"quota", FQuotaLimit.load()}, {"device", FDeviceLimit.load()}, {"topic", FTopicLimit.load()}});
}

emuReply FCMService::CtlSetRates(const ControlCall& C) {
  const Json& body = C.Body;
  if (!body.is_object()) return ControlError(400, "want {\"quota\":N, \"device\":N, \"topic\":N} (per minute)");
  for (const auto& [k, v] : body.items())
    if ((k != "quota" && k != "device" && k != "topic") || !v.is_number_integer() || v.get<long long>() < 0)
      return ControlError(400, "rates are quota, device and topic, each a count per minute (0: none); got " + k);
  if (body.contains("quota")) FQuotaLimit = body["quota"].get<long long>();
  if (body.contains("device")) FDeviceLimit = body["device"].get<long long>();
  if (body.contains("topic")) FTopicLimit = body["topic"].get<long long>();
  FQuota.Reset();
  FTopicRate.Reset();
  return CtlRates(C);
}

emuReply FCMService::CtlGoAway(const ControlCall& C) {
  const auto f = Transport(&emuTransportControl::GoAwayAll);
  if (!f) return ControlError(503, "no transport to send GOAWAY on");
  f(!C.Body.is_object() || C.Body.value("graceful", true));
  return ControlReply(200, Json{{"goaway", true}});
}

emuReply FCMService::CtlLatency(const ControlCall& C) {
  const Json& body = C.Body;
  const auto f = Transport(&emuTransportControl::SetLatency);
  if (!f) return ControlError(503, "no transport to set the latency of");
  if (!body.is_object() || !body.contains("ms") || !body["ms"].is_number_integer() || body["ms"].get<long long>() < 0 ||
      (body.contains("handshake") && !body["handshake"].is_boolean()))
    return ControlError(400, "want {\"ms\":50[, \"jitter_ms\":5][, \"handshake\":true]}");
  f(std::chrono::milliseconds(body["ms"].get<long long>()), std::chrono::milliseconds(body.value("jitter_ms", 0)));
  if (body.contains("handshake")) {
    const auto h = Transport(&emuTransportControl::SetHandshakeLatency);
    if (h) h(body["handshake"].get<bool>());
  }
  return ControlReply(200, Json{{"latency_ms", body["ms"]}});
}

emuReply FCMService::CtlIdleTimeout(const ControlCall& C) {
  const Json& body = C.Body;
  const auto f = Transport(&emuTransportControl::SetIdleTimeout);
  if (!f) return ControlError(503, "no transport to set the idle timeout of");
  if (!body.is_object() || !body.contains("ms") || !body["ms"].is_number_integer() || body["ms"].get<long long>() < 0)
    return ControlError(400, "want {\"ms\":180000}");
  f(std::chrono::milliseconds(body["ms"].get<long long>()));
  return ControlReply(200, Json{{"idle_ms", body["ms"]}});
}

emuReply FCMService::CtlConnections(const ControlCall&) {
  const auto f = Transport(&emuTransportControl::ConnectionsJson);
  if (!f) return ControlError(503, "no transport to count connections of");
  return JsonReply(200, f() + "\n", "application/json");
}

emuReply FCMService::CtlConnectionRecords(const ControlCall& C) {
  const auto f = Transport(&emuTransportControl::ConnectionRecordsJson);
  if (!f) return ControlError(503, "no transport to report connections of");
  uint64_t since = 0;
  const size_t q = C.R.Path.find('?');
  for (const std::string& part : qorDecodeQuery(q == std::string::npos ? std::string() : C.R.Path.substr(q + 1)))
    if (part.starts_with("since=")) {
      try {
        since = std::stoull(part.substr(6));
      } catch (const std::exception&) {
        return ControlError(400, "since wants a connection number, e.g. /connections/records?since=12");
      }
    }
  return JsonReply(200, f(since) + "\n", "application/json");
}

}  // namespace emu::svc
