#include "google/qorHTTP_Google_Bulk_Token.h"

#include "google/qorHTTP_Google_Bulk_Engine.h"
#include "google/qorHTTP_Google_Bulk_Replies.h"

int64_t qorBulkTokenExpiresMs(TDateTime Expiry, TDateTime NowUTC, int64_t NowMs) {
  if (Expiry <= 0) return 0;
  const double left = (Expiry - NowUTC) * 86400000.0;
  return NowMs + static_cast<int64_t>(std::max(left, 0.0));
}

int64_t qorBulkTokenRenewAtMs(int64_t ExpiresMs, int64_t NowMs) { return qorTokenRenewAtMs(ExpiresMs, NowMs); }

void TqorFCMBulkEngine::InstallToken(const TqorHTTP2_TokenHook::TAuthToken& Token) {
  FTokenType = Token.TokenType.empty() ? "Bearer" : Token.TokenType;
  FToken = Token.Token;
  const int64_t now = NowMs();
  FTokenExpiresMs = qorBulkTokenExpiresMs(Token.Expiry, qorNowUTC(), now);
  FTokenRenewAtMs = qorBulkTokenRenewAtMs(FTokenExpiresMs, now);
  ++FTokenGeneration;
  FTokenFailure.clear();
  FRequest.SetBearerAuthentication(true);
  FRequest.SetBearerToken(FToken);
  // User credentials: FCM wants the quota project on every send.
  qorSetGoogleUserProjectLine(FRequest.CustomHeaders(), FOwner.Credentials()->QuotaProject());
  FTemplate.reset();
  // Staged requests carry the old token: they are made again with this one.
  for (size_t l = 0; l < FLinks.size(); ++l) TakeBackStaged(static_cast<int>(l));
  // Messages that got a 401 with the old token go again.
  for (size_t i = 0; i < FSlots.size(); ++i) {
    TSlot& s = FSlots[i];
    if (s.Live && s.WaitingToken && FTokenGeneration > s.NeedTokenAfter) {
      s.WaitingToken = false;
      FReady.push_front(static_cast<int>(i));
    }
  }
}

bool TqorFCMBulkEngine::TokenUsable() const { return qorBulkTokenUsable(!FToken.empty(), FTokenExpiresMs, NowMs()); }

void TqorFCMBulkEngine::AskToken() {
  if (FTokenAsked || !FRefusal.empty()) return;
  FTokenAsked = true;
  {
    std::lock_guard l(FHelperLock);
    FHelperAsked = true;
    FHelperRefused = FToken;
  }
  FHelperWake.notify_all();
}

void TqorFCMBulkEngine::TokenLoop() {
  for (;;) {
    {
      std::unique_lock l(FHelperLock);
      FHelperWake.wait(l, [this] { return FHelperAsked || FHelperStop; });
      if (FHelperStop) return;
      FHelperAsked = false;
    }
    std::string refused;
    {
      std::lock_guard l(FHelperLock);
      refused = std::move(FHelperRefused);
    }
    TEvent e;
    try {
      auto* credentials = FOwner.Credentials();
      if (credentials->GoogleCloudOptions().Authentication() == gcaOAuth2) {
        // Renewed by the refresh token only: a bulk send opens no browser.
        std::string why;
        try {
          e.Credential = credentials->RenewOAuth2TokenWithoutSignIn(refused, why);
        } catch (const std::exception& x) {
          e.Credential = {};
          why = x.what();
        }
        if (e.Credential.Token.empty()) {
          e.Message = "The access token was refused and only a browser sign-in could renew it (" + why +
                      "), which a bulk send does not start: sign in again, then send these messages again.";
          e.Code = 1;  // refused: nothing this Send could do renews it
        }
      } else {
        // A source that renews by itself may hold a newer token already;
        // otherwise a new one is obtained.
        e.Credential = credentials->AccessToken(false);
        if (e.Credential.Token.empty() || e.Credential.Token == refused) e.Credential = credentials->AccessToken(true);
        if (e.Credential.Token.empty()) e.Message = "The token source gave no access token.";
      }
      e.Kind = e.Credential.Token.empty() ? TEvent::TokenFailed : TEvent::Token;
    } catch (const EAuthenticationError& x) {
      e.Kind = TEvent::TokenFailed;
      if (FOwner.Credentials()->GoogleCloudOptions().Authentication() == gcaADC) {
        // The credential source's own words; an endpoint's refusal ends the run.
        e.Code = x.Error().empty() ? 0 : 1;
        e.Message = x.what();
      } else if (x.Error().empty()) {
        e.Message = x.ErrorDescription().empty() ? std::string(x.what())
                                                 : "the token endpoint gave no reply (" + x.ErrorDescription() + ")";
      } else {
        // The endpoint answered, and said no: the key was revoked or
        // disabled. Worded here, as the exchange's own text says nothing
        // was sent, which mid-run is not so.
        e.Code = 1;
        e.Message = "The token endpoint refused the service account: " + x.Error() +
                    (x.ErrorDescription().empty() ? "" : " (" + x.ErrorDescription() + ")") +
                    ". Its key may have been revoked or disabled: check the key and the account, then send the "
                    "messages not sent again.";
      }
    } catch (const EConnectError& x) {
      e.Kind = TEvent::TokenFailed;
      e.Message = "cannot reach the token endpoint " + x.Details();
    } catch (const std::exception& x) {
      e.Kind = TEvent::TokenFailed;
      e.Message = x.what();
    }
    FInbox->Push(std::move(e));
  }
}
