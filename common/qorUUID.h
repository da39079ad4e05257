#pragma once
#include <string>

// A random (version 4) UUID as 32 upper-case hexadecimal digits, no dashes.
std::string qorNewUUIDHex();
// The same form for identifiers that are no secret (queued requests): unique
// but not unpredictable, from a fast generator per thread seeded by the
// strong one (again in a forked child).
std::string qorNewIdentifierUUIDHex();
// The same into a buffer (not terminated), with no string to allocate.
void qorNewIdentifierUUIDHex(char (&Out)[32]);
// The same UUID in its usual form with braces: "{XXXXXXXX-XXXX-...}".
std::string qorNewUUIDText();
// Fills Buffer with cryptographically strong random bytes; throws Exception on failure.
void qorRandomBytes(void* Buffer, size_t Count);
