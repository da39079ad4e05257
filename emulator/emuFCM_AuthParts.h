// What the credential endpoints' sources share: replies, form parameters,
// scopes and random token text.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "emulator/emuService.h"

namespace emu::auth {

using Json = nlohmann::ordered_json;

emuReply JsonReply(int Status, const Json& Body);  // pretty JSON, no-store
// {"error","error_description"}, as OAuth 2 endpoints answer.
emuReply OAuthError(int Status, std::string_view Error, std::string_view Description);
std::string RandomText(size_t Bytes);  // base64url of that many random bytes
std::string Param(const std::map<std::string, std::string>& P, const char* Name);
bool HasScope(std::string_view Scopes, std::string_view Want);  // Want among space-separated Scopes
// Whether a token of these (space-separated) scopes may send: firebase.messaging or cloud-platform.
bool SendsMessages(std::string_view Scopes);
std::string HeaderValue(const Fields& H, std::string_view Name);

}  // namespace emu::auth
