#pragma once
// The check of the service account's private key as the operator enters or
// loads it: the window signs with RS256, so it needs an RSA key in PEM.

#include <string>

// The PEM text the window expects, for the messages that say what was expected.
inline constexpr const char* qorExpectedPrivateKey =
    "the lines from \"-----BEGIN PRIVATE KEY-----\" to \"-----END PRIVATE KEY-----\", as the \"private_key\" of "
    "the service account's JSON key file holds them";

// Empty when Text is an RSA private key in PEM (unencrypted); otherwise one
// sentence on what it is not and what was expected. Empty text is no key
// and no problem here.
std::string qorPrivateKeyProblem(const std::string& Text);
// The same problem in a few words, for one line beside the field.
std::string qorPrivateKeyProblemShort(const std::string& Problem);
