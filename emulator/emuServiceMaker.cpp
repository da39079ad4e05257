// Until the FCM service lands: canned answers, as bench/'s stand-in gives.
#include "emulator/emuServiceMaker.h"

#include <CLI/CLI.hpp>
#include <atomic>

namespace emu {
namespace {

class CannedService final : public emuService {
 public:
  emuReply Handle(const emuRequest& R) override {
    emuReply r;
    r.Headers = {{"content-type", "application/json; charset=UTF-8"}};
    const std::string_view p = R.Path;
    constexpr std::string_view send = "/messages:send";
    if (p.rfind("/v1/projects/", 0) == 0 && p.size() > send.size() && p.substr(p.size() - send.size()) == send) {
      r.Body = "{\"name\": \"" + std::string(p.substr(4, p.size() - 4 - send.size())) + "/messages/" +
               std::to_string(++FCount) + "\"}";
    } else if (p == "/token") {
      r.Body = "{\"access_token\":\"ya29.emulator-canned-access-token\",\"expires_in\":3599,\"token_type\":\"Bearer\"}";
    } else {
      r.Status = 404;
      r.Body = "{\"error\":{\"code\":404,\"message\":\"not here\",\"status\":\"NOT_FOUND\"}}";
    }
    return r;
  }
  emuReply Control(const emuRequest& R) override {
    emuReply r;
    r.Headers = {{"content-type", "application/json"}};
    if (R.Path == "/connections" && FT.ConnectionsJson) {
      r.Body = FT.ConnectionsJson();
    } else if (R.Path == "/goaway" && R.Method == "POST") {
      FT.GoAwayAll(true);
      r.Body = "{}";
    } else {
      r.Status = 404;
      r.Body = "{\"error\":\"no such control call\"}";
    }
    return r;
  }
  void SetTransport(emuTransportControl C) override { FT = std::move(C); }

 private:
  std::atomic<uint64_t> FCount{0};
  emuTransportControl FT;
};

}  // namespace

struct emuServiceMaker::Impl {};

emuServiceMaker::emuServiceMaker() : FImpl(std::make_unique<Impl>()) {}
emuServiceMaker::~emuServiceMaker() = default;
void emuServiceMaker::AddOptions(CLI::App&) {}
std::unique_ptr<emuService> emuServiceMaker::Make(const std::string&) { return std::make_unique<CannedService>(); }

}  // namespace emu
