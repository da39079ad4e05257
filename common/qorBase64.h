#pragma once
// Base64 in its two alphabets: the standard one with padding (Basic
// credentials, stored secrets) and the URL-safe one without padding (JWT,
// PKCE).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

std::string qorBase64Encode(std::string_view Bytes);
std::string qorBase64Encode(const unsigned char* Data, size_t Size);
// Strict: only the canonical padded form of the standard alphabet decodes.
std::optional<std::vector<unsigned char>> qorBase64Decode(std::string_view Text);

std::string qorBase64URLEncode(const unsigned char* Data, size_t Size);
