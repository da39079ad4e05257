/*
 * Extracts the refresh token from a token reply and wraps an FCM client as the window's component.
 */
#include <nlohmann/json.hpp>

#include "app/PellucastComponent.h"
#include "google/qorHTTP.h"

// Text that is not JSON, a missing member and a non-string member all give empty text.
std::string qorRefreshTokenOf(const std::string& TokenReply) {
  const nlohmann::json j = nlohmann::json::parse(TokenReply, nullptr, false);
  if (!j.is_object()) return {};
  const auto it = j.find("refresh_token");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::unique_ptr<TPellucastComponent> qorMakePellucastComponent() {
  return std::make_unique<TPellucastComponentOf<TqorHTTPGoogleCloud_FCM_Client>>(
      std::make_unique<TqorHTTPGoogleCloud_FCM_Client>());
}
