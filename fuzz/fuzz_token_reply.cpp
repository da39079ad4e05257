// The four token-reply parsers of the browser sign-in client. Properties:
// they raise nothing but the components' own exceptions; a JSON object is a
// token reply (the token event fires) and anything else is refused with an
// exception; the error parsers never raise and always report an error.

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "oauth/qorHTTP_OAuth2_Client.h"

namespace {

struct TProbe {
  int Tokens = 0;
  int Errors = 0;
};

TProbe GProbe;

// One client for the whole run: it owns a timer and a listener.
TqorHTTPComponentClient_OAuth2& Client() {
  static TqorHTTPComponentClient_OAuth2 c;
  static const bool ready = [] {
    // A refresh timer armed by a reply must never reach a server.
    c.AuthorizationServerOptions().SetTokenURL("https://127.0.0.1:9/token");
    c.SetOnBeforeRefreshToken([](TqorPersistent*, std::string&, std::string&, bool& Handled) { Handled = true; });
    auto token = [](TqorPersistent*, const std::string&, const std::string&, const std::string&, const std::string&,
                    const std::string&, const std::string&, bool&) { ++GProbe.Tokens; };
    auto error = [](TqorPersistent*, const std::string&, const std::string&, const std::string&, const std::string&) {
      ++GProbe.Errors;
    };
    c.SetOnAfterAccessToken(token);
    c.SetOnAfterRefreshToken(token);
    c.SetOnErrorAccessToken(error);
    c.SetOnErrorRefreshToken(error);
    return true;
  }();
  (void)ready;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const int which = Data[0] % 4;
  const std::string body(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  auto& client = Client();
  GProbe = {};
  const TProbe& probe = GProbe;
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  const bool object = !doc.is_discarded() && doc.is_object();

  switch (which) {
    case 0:
    case 1: {
      const bool ok = fuzz::OnlyOwnExceptions("token reply", [&] {
        if (which == 0)
          client.ParseAccessToken(body);
        else
          client.ParseRefreshToken(body);
      });
      fuzz::Check(object || !ok, "a reply that is not a JSON object is refused", body);
      fuzz::Check(probe.Tokens == (object ? 1 : 0), "the token event fires once for an object", body);
      break;
    }
    default: {
      const bool ok = fuzz::OnlyOwnExceptions("error reply", [&] {
        if (which == 2)
          client.ParseAccessTokenError(body);
        else
          client.ParseRefreshTokenError(body);
      });
      fuzz::Check(ok, "an error reply raises nothing", body);
      fuzz::Check(probe.Errors == 1, "the error event fires once", body);
      break;
    }
  }
  return 0;
}
