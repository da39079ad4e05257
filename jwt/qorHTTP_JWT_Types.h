#pragma once
// The JWT algorithm enumeration (declared with the token-source base) and its
// "alg" texts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/qorHTTP_Classes.h"

// Byte arrays handed to and returned by the signers.
using TBytes = std::vector<uint8_t>;

// The "alg" text of an algorithm; jwtNone (and any value outside the
// enumeration) gives empty text.
std::string GetJWTAlgorithmName(TqorHTTP_JWT_Algorithm alg);
// Exact, case-sensitive match against the nine texts; anything else is jwtNone.
TqorHTTP_JWT_Algorithm GetJWTAlgorithmFromName(std::string_view text);
