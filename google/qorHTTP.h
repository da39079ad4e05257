#pragma once
// The FCM component the main window holds; its settings are the ones stored
// with the window.

#include "google/qorHTTP_Google_FCM.h"

// Published: GoogleCloudOptions, LogFile, OnAuthToken, OnAuthTokenError, Version.
class TqorHTTPGoogleCloud_FCM_Client : public TqorHTTP_Google_Cloud_FCM_Client {
 public:
  using TqorHTTP_Google_Cloud_FCM_Client::TqorHTTP_Google_Cloud_FCM_Client;
};
