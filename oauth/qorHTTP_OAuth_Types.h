/*
 * Gives the OAuth sign-in its grant kinds and the callback shapes for each stage. A Before event
 * gets the URL, and for tokens the parameters, by mutable reference, so a handler can rewrite the
 * request; After and Error events only read the result. The refresh events are aliases of the
 * access token ones, so one handler can serve both. An unset std::function throws
 * std::bad_function_call when invoked, so test it before raising the event.
 */
#pragma once
// Grant types and event types of the OAuth clients.

#include <functional>
#include <string>

#include "common/qorBase_Classes.h"

// The enumerators are unscoped and share the surrounding namespace. auth2CodePKCE is a value of
// its own, so a check for auth2Code alone does not cover it.
enum TqorOAuth2GrantTypes { auth2Code, auth2CodePKCE, auth2ClientCredentials, auth2ResourceOwnerPassword };

// Handled starts false in every event; in/out parameters are references.
using TqorOnAuth2BeforeAuthorizeCode = std::function<void(TqorPersistent* Sender, std::string& URL, bool& Handled)>;
using TqorOnAuth2AfterAuthorizeCode =
    std::function<void(TqorPersistent* Sender, const std::string& Code, const std::string& State,
                       const std::string& Scope, const std::string& RawParams, bool& Handled)>;
using TqorOnAuth2ErrorAuthorizeCode =
    std::function<void(TqorPersistent* Sender, const std::string& Error, const std::string& Error_Description,
                       const std::string& Error_URI, const std::string& State, const std::string& RawParams)>;
using TqorOnAuth2BeforeAccessToken =
    std::function<void(TqorPersistent* Sender, std::string& URL, std::string& Parameters, bool& Handled)>;
using TqorOnAuth2AfterAccessToken =
    std::function<void(TqorPersistent* Sender, const std::string& Access_Token, const std::string& Token_Type,
                       const std::string& Expires_In, const std::string& Refresh_Token, const std::string& Scope,
                       const std::string& RawParams, bool& Handled)>;
using TqorOnAuth2ErrorAccessToken =
    std::function<void(TqorPersistent* Sender, const std::string& Error, const std::string& Error_Description,
                       const std::string& Error_URI, const std::string& RawParams)>;
using TqorOnAuth2BeforeRefreshToken = TqorOnAuth2BeforeAccessToken;
using TqorOnAuth2AfterRefreshToken = TqorOnAuth2AfterAccessToken;
using TqorOnAuth2ErrorRefreshToken = TqorOnAuth2ErrorAccessToken;
using TqorOnAuth2HTTPResponse = std::function<void(TqorPersistent* Sender, int& Code, std::string& Text)>;
