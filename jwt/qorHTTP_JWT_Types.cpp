/*
 * Translates JWT algorithm values to their "alg" texts and back through one table whose positions
 * are the enumeration's ordinals.
 */
#include "jwt/qorHTTP_JWT_Types.h"

#include <array>

namespace {

// HS256 sits at 1 and ES512 at 9; reordering entries breaks both directions.
constexpr std::array<std::string_view, 10> kNames = {"",      "HS256", "HS384", "HS512", "RS256",
                                                     "RS384", "RS512", "ES256", "ES384", "ES512"};

}  // namespace

std::string GetJWTAlgorithmName(TqorHTTP_JWT_Algorithm alg) {
  const auto index = static_cast<size_t>(alg);
  return index < kNames.size() ? std::string(kNames[index]) : std::string();
}

TqorHTTP_JWT_Algorithm GetJWTAlgorithmFromName(std::string_view text) {
  for (size_t i = 1; i < kNames.size(); ++i)
    if (kNames[i] == text) return static_cast<TqorHTTP_JWT_Algorithm>(i);
  return jwtNone;
}
