#pragma once
// The service-account key-file reader: a JSON object whose member values are
// taken as the text they have in the file, then decoded.

#include <string>
#include <string_view>

class TqorHTTP_Google_Cloud_JWT_Options;

// Every backslash-n pair becomes CR LF; a backslash before anything else stays.
std::string qorConvertLineBreaks(std::string_view Text);

// The JSON string escapes of Raw decoded (\uXXXX as UTF-8, a lone surrogate
// as U+FFFD); a backslash before anything else stays as written.
std::string qorDecodeJSONEscapes(std::string_view Raw);

// Reads a service-account key file into JWT: "project_id" and
// "private_key_id" when present, "client_email" and "private_key" always,
// each with its JSON escapes decoded. A file that is not one JSON object, or
// lacks the email or the key, raises an exception saying so and changes
// nothing. An empty file changes nothing; a file that cannot be opened
// raises EFOpenError "Cannot open file "%s". %s" and changes nothing.
void qorLoadGoogleKeyFile(const std::string& FileName, TqorHTTP_Google_Cloud_JWT_Options& JWT);
