#pragma once
// The FCM client: the Google Cloud client for Firebase Cloud Messaging,
// HTTP v1 API.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/qorPercent.h"
#include "google/qorHTTP_Google_Cloud.h"
#include "google/qorHTTP_Google_FCMRules.h"

inline constexpr const char* qorGoogleFCMBaseURL = "https://fcm.googleapis.com";
inline constexpr const char* qorGoogleFCMScope = "https://www.googleapis.com/auth/firebase.messaging";

class TqorHTTP_Google_Cloud_FCM_Client : public TqorHTTP_Google_Cloud_Client {
 public:
  // API_Endpoint (the audience of a self-signed JWT) starts as the FCM base URL.
  explicit TqorHTTP_Google_Cloud_FCM_Client(TqorComponent_Base* AOwner = nullptr);

  // Posts aPayload, unchanged, to the project's send endpoint and returns
  // the service's reply text (error replies included).
  std::string SendMessage(const std::string& aProject, const std::string& aPayload);
  // The base URL the messages go to.
  std::string FCMBaseURL() const { return GetFCMBaseURL(); }

 protected:
  std::string GetAPIScope() override { return qorGoogleFCMScope; }
  // The FCM service's base URL; a test build overrides it to reach an emulator.
  virtual std::string GetFCMBaseURL() const { return qorGoogleFCMBaseURL; }
};
